// The verdict: the acceptance rules of docs/trailer.md applied, in one order, to what a reader
// saw of a stream. Every reader of the library, the stream core and both programs goes through
// judge_stream, so that the same bytes get the same verdict and the same named rule whichever way
// they are read.
#include <string.h>

#include "codec.h"

namespace velorinth {

Verdict judge_stream(const StreamEvidence& e) {
  Verdict v;
  v.marked = e.marked;
  const auto refuse = [&v](StreamRule rule) {
    v.broken = rule;
    return v;
  };
  if (!e.marked) {
    // Tokens refused before the end came: whether the stream ends in a trailer is not known.
    if (!e.end_seen) return refuse(StreamRule::kUnknown);
    if (e.trailer != TrailerStatus::kNone) return refuse(StreamRule::kMarkerMissing);
    if (e.decoded) {
      if (!e.tokens_sound) return refuse(StreamRule::kBadTokens);
      v.checked |= kCheckedTokens;
      if (e.stream_size > 0 && e.decoded_size == 0) return refuse(StreamRule::kDecodesToNothing);
    }
    return v;
  }
  // A marked stream whose tokens were refused before its end: its end cannot clear it.
  if (!e.end_seen) return refuse(StreamRule::kBadTokens);
  if (e.trailer == TrailerStatus::kNone) return refuse(StreamRule::kTrailerMissing);
  if (e.trailer == TrailerStatus::kMalformed) return refuse(StreamRule::kTrailerMalformed);
  v.checked |= kCheckedTrailer;
  if (e.info.stream_size != e.stream_size) return refuse(StreamRule::kStreamSize);
  v.checked |= kCheckedStreamSize;
  if (e.have_stream_checksum) {
    if (e.stream_checksum != e.info.stream_checksum) return refuse(StreamRule::kStreamChecksum);
    v.checked |= kCheckedStreamChecksum;
  }
  // Only a reader by index sees the chunks apart; it checks them before the whole output's
  // checksum, which it can only finish once every chunk is decoded.
  if (e.chunks_decoded) {
    if (!e.chunks_sound) return refuse(StreamRule::kChunk);
    v.checked |= kCheckedChunks | kCheckedTokens;
  }
  if (e.decoded) {
    // Tokens that decode past the trailer's decoded size before they fail contradict the size
    // first: a reader that decodes into exactly that size stops there.
    if (!e.tokens_sound) {
      return refuse(e.decoded_size > e.info.decoded_size ? StreamRule::kDecodedSize
                                                         : StreamRule::kBadTokens);
    }
    v.checked |= kCheckedTokens;
    if (e.decoded_size != e.info.decoded_size) return refuse(StreamRule::kDecodedSize);
    if (e.have_checksum) {
      if (e.checksum != e.info.checksum) return refuse(StreamRule::kChecksum);
      v.checked |= kCheckedDecoded;
    }
  }
  return v;
}

StreamEvidence ends_evidence(const uint8_t* in, uint64_t in_size) {
  StreamEvidence e;
  e.marked = has_start_marker(in, in_size);
  e.trailer = find_trailer(in, in_size, &e.info);
  e.stream_size = in_size;
  return e;
}

bool ends_marked_part(const uint8_t* tail, size_t tail_size, uint64_t part_size) {
  TrailerInfo info{};
  return find_trailer(tail, tail_size, &info) == TrailerStatus::kValid &&
         info.stream_size == part_size;
}

uint64_t first_part_size(const uint8_t* in, uint64_t size) {
  uint8_t magic[kFooterMagicSize];
  write_footer_magic(magic);
  for (uint64_t from = 0; from + kFooterMagicSize <= size;) {
    const void* hit = ::memmem(in + from, size - from, magic, sizeof magic);
    if (hit == nullptr) break;
    const uint64_t end = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - in) +
                         kFooterMagicSize;
    if (ends_marked_part(in, end, end)) return end;
    from = end - kFooterMagicSize + 1;
  }
  return size;
}

const char* rule_name(StreamRule rule) {
  switch (rule) {
    case StreamRule::kNone: return "accepted";
    case StreamRule::kBadTokens: return "bad tokens";
    case StreamRule::kDecodesToNothing: return "decodes to nothing";
    case StreamRule::kMarkerMissing: return "trailer without marker";
    case StreamRule::kTrailerMissing: return "no trailer";
    case StreamRule::kTrailerMalformed: return "malformed trailer";
    case StreamRule::kStreamSize: return "stream size";
    case StreamRule::kStreamChecksum: return "stream checksum";
    case StreamRule::kDecodedSize: return "decoded size";
    case StreamRule::kChecksum: return "checksum";
    case StreamRule::kChunk: return "chunk record";
    case StreamRule::kTrailingBytes: return "trailing bytes";
    case StreamRule::kUnknown: return "refused before its end";
  }
  return "?";
}

}  // namespace velorinth
