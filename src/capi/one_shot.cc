// The C interface's version, status names and one-shot functions.
#include <cstring>
#include <vector>

#include "capi_internal.h"
#include "chunked.h"
#include "codec.h"
#include "velorinth.h"

namespace velorinth::capi {

// velorinth_compress refuses inputs by VELORINTH_MAX_CHUNKS, so the two constants must stay equal
// for that check to match the format's own limit.
static_assert(VELORINTH_MAX_CHUNKS == kMaxChunkRecords, "the C interface's limit is the format's");

// codec_level passes every level but the default through unchanged, which is right only while both
// sides use the same numbers.
static_assert(VELORINTH_LEVEL_EXACT == kExactLevel && VELORINTH_LEVEL_MIN == kFastestLevel &&
                  VELORINTH_LEVEL_MAX == kBestLevel,
              "the C interface's levels are the codec's");

uint64_t encode_bare(const uint8_t* input, uint32_t size, uint8_t* output, int level,
                     unsigned threads) {
  return encode_at_level(input, size, output, codec_level(level), threads);
}

uint64_t encode_marked(const uint8_t* input, uint32_t size, uint8_t* output, int level,
                       unsigned threads) {
  // The encoder needs somewhere to put its counters; they are dropped when this returns.
  CompressionStats stats;
  return encode_marked_stream(input, size, output, &stats, nullptr, threads, codec_level(level));
}

uint64_t encode_chunked(const uint8_t* input, uint64_t size, uint32_t chunk_size, uint8_t* output,
                        int level, unsigned threads) {
  return encode_chunked_stream(input, size, chunk_size, output, nullptr, threads,
                               codec_level(level));
}

// The cast to 32 bits drops high bits without a word (2^32 + 1 would become 1), so the caller must
// have checked chunk_size against kMaxChunkSize first.
CompressSettings stream_settings(int level, int flags, size_t chunk_size, unsigned threads) {
  CompressSettings settings;
  settings.threads = threads;
  settings.level = codec_level(level);
  settings.marked = flags == VELORINTH_MARKED;
  settings.chunk_size = static_cast<uint32_t>(chunk_size);
  return settings;
}

int refusal_status(const Verdict& verdict) { return status_of(refusal_for(verdict)); }

// Every refusal except kTruncated counts as damage, including kinds added to StreamRefusal later.
int status_of(StreamRefusal refusal) {
  return refusal == StreamRefusal::kTruncated ? VELORINTH_ERROR_TRUNCATED
                                              : VELORINTH_ERROR_DAMAGED;
}

namespace {

// The bound as a 64-bit figure; 0 for a chunk size out of range.
uint64_t bound_of(uint64_t size, size_t chunk_size) {
  if (chunk_size == 0) return max_marked_stream_size(size);
  // Tested before the cast below, which could otherwise wrap an oversized chunk size into the
  // valid range.
  if (chunk_size > kMaxChunkSize) return 0;
  return max_chunked_stream_size(size, static_cast<uint32_t>(chunk_size));
}

// The status of a decoding, a refusal's from the decoder's verdict.
int from_decode(DecodeStatus status, const Verdict& verdict) {
  // The verdict is read for kBadStream only; a full output buffer is the caller's matter and says
  // nothing against the stream.
  switch (status) {
    case DecodeStatus::kOk:
      return VELORINTH_OK;
    case DecodeStatus::kOutputTooSmall:
      return VELORINTH_ERROR_DST_TOO_SMALL;
    case DecodeStatus::kBadStream:
      break;
  }
  return refusal_status(verdict);
}

// Decodes a stream that is not decoded from its index, from a copy with the decoders' input
// slack: into dst when it has the slack beyond the decoded size (`known`: the trailer's), else
// into a buffer of its own and copied.
int decode_copied(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_capacity,
                  size_t* dst_size, bool known, uint64_t known_size) {
  // The trailer already tells the size, so a dst that cannot hold it is refused before anything is
  // allocated or decoded.
  if (known && known_size > dst_capacity) return VELORINTH_ERROR_DST_TOO_SMALL;
  // The caller promises only src_size readable bytes, while the decoder may read up to
  // kDecodeSlack further. The vector starts zeroed, so those extra bytes are defined.
  std::vector<uint8_t> in(src_size + kDecodeSlack);
  if (src_size > 0) std::memcpy(in.data(), src, src_size);
  uint64_t decoded = 0;
  // The direct path needs room for the slack as well, because the decoder may write past the
  // decoded bytes. The capacity is compared with kDecodeSlack first so that the unsigned
  // subtraction cannot wrap.
  if (dst_capacity >= kDecodeSlack && (!known || known_size <= dst_capacity - kDecodeSlack)) {
    const uint64_t room = known ? known_size : dst_capacity - kDecodeSlack;
    Verdict verdict;
    const DecodeStatus status =
        decode_stream_judged(in.data(), src_size, dst, room, &decoded, &verdict);
    if (status == DecodeStatus::kOk) {
      *dst_size = decoded;
      return VELORINTH_OK;
    }
    // Unknown sizes only: the last kDecodeSlack bytes of dst may still hold it.
    if (status != DecodeStatus::kOutputTooSmall || known) return from_decode(status, verdict);
  }
  // With an unknown size the whole stream is decoded again, now with all of dst_capacity as the
  // limit. For a dst of kDecodeSlack + 100 bytes, a stream of 101 bytes fails the first attempt,
  // whose room is 100, and succeeds here. As room never exceeds dst_capacity, the final copy
  // always fits.
  const uint64_t room = known ? known_size : dst_capacity;
  std::vector<uint8_t> out(room + kDecodeSlack);
  Verdict verdict;
  const DecodeStatus status =
      decode_stream_judged(in.data(), src_size, out.data(), room, &decoded, &verdict);
  if (status != DecodeStatus::kOk) return from_decode(status, verdict);
  if (decoded > 0) std::memcpy(dst, out.data(), decoded);
  *dst_size = decoded;
  return VELORINTH_OK;
}

}  // namespace

}  // namespace velorinth::capi

using namespace velorinth;
using namespace velorinth::capi;

extern "C" {

unsigned velorinth_version_number(void) { return VELORINTH_VERSION_NUMBER; }
const char* velorinth_version_string(void) { return version_string(); }

// Returns string literals, so the caller never frees the result, and any unlisted number still
// gets a name and not null.
const char* velorinth_error_name(int status) {
  switch (status) {
    case VELORINTH_OK:
      return "ok";
    case VELORINTH_MORE:
      return "more output to come";
    case VELORINTH_ERROR_DAMAGED:
      return "damaged stream";
    case VELORINTH_ERROR_TRUNCATED:
      return "truncated stream";
    case VELORINTH_ERROR_DST_TOO_SMALL:
      return "output buffer too small";
    case VELORINTH_ERROR_SRC_TOO_LARGE:
      return "input too large";
    case VELORINTH_ERROR_ARGUMENT:
      return "invalid argument";
    case VELORINTH_ERROR_NO_MEMORY:
      return "out of memory";
    case VELORINTH_ERROR_READ:
      return "read error";
    case VELORINTH_ERROR_NO_INDEX:
      return "no trailer or chunk index";
    case VELORINTH_ERROR_INTERNAL:
      return "internal error";
    default:
      return "unknown status";
  }
}

size_t velorinth_compress_bound(size_t src_size, size_t chunk_size) {
  const uint64_t bound = bound_of(src_size, chunk_size);
  // A bound that size_t cannot hold, possible where size_t is 32 bits, is reported as 0 and not
  // cut down to a smaller, wrong figure.
  return bound > SIZE_MAX ? 0 : static_cast<size_t>(bound);
}

int velorinth_compress(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                       size_t* dst_size, int level, int flags, size_t chunk_size,
                       unsigned threads) {
  // A null pointer is accepted only with a size of 0. The flags must be valid even when chunk_size
  // is above 0, although they then have no effect on the output.
  if ((src == nullptr && src_size > 0) || (dst == nullptr && dst_capacity > 0) ||
      dst_size == nullptr || !valid_level(level) ||
      (flags != VELORINTH_BARE && flags != VELORINTH_MARKED) || chunk_size > kMaxChunkSize) {
    return VELORINTH_ERROR_ARGUMENT;
  }
  // The unchunked encoders take a 32-bit size, so this check is what makes the casts of src_size
  // below lossless. Chunked input is limited by its number of chunks instead.
  if (chunk_size == 0 && src_size > kMaxInputSize) return VELORINTH_ERROR_SRC_TOO_LARGE;
  if (chunk_size > 0 &&
      chunk_count(src_size, static_cast<uint32_t>(chunk_size)) > VELORINTH_MAX_CHUNKS) {
    return VELORINTH_ERROR_SRC_TOO_LARGE;
  }
  // The allocations and encoder threads may throw, and no exception may cross into a C caller.
  return guarded([&] {
    const auto* in = static_cast<const uint8_t*>(src);
    const uint64_t bound = bound_of(src_size, chunk_size);
    std::vector<uint8_t> own;
    uint8_t* out = static_cast<uint8_t*>(dst);
    // The encoders may write up to the bound, so a smaller dst gets a temporary buffer. That alone
    // is no error: with a bound of 1000, a dst of 600 and a result of 500 bytes, the call succeeds
    // by copying.
    if (bound > dst_capacity) {
      own.resize(bound);
      out = own.data();
    }
    uint64_t size;
    if (chunk_size > 0) {
      size = encode_chunked(in, src_size, static_cast<uint32_t>(chunk_size), out, level, threads);
    } else if (flags == VELORINTH_MARKED) {
      size = encode_marked(in, static_cast<uint32_t>(src_size), out, level, threads);
    } else {
      size = encode_bare(in, static_cast<uint32_t>(src_size), out, level, threads);
    }
    if (out != dst) {
      if (size > dst_capacity) return VELORINTH_ERROR_DST_TOO_SMALL;
      if (size > 0) std::memcpy(dst, out, size);
    }
    *dst_size = size;
    return VELORINTH_OK;
  });
}

int velorinth_decompress(const void* src, size_t src_size, void* dst, size_t dst_capacity,
                         size_t* dst_size, unsigned threads) {
  if ((src == nullptr && src_size > 0) || (dst == nullptr && dst_capacity > 0) ||
      dst_size == nullptr) {
    return VELORINTH_ERROR_ARGUMENT;
  }
  return guarded([&] {
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    const bool marked = has_start_marker(in, src_size);
    // Zeroed because find_trailer is skipped when there is no start marker, yet info.decoded_size
    // is still passed on below.
    TrailerInfo info{};
    // The trailer must describe exactly src_size bytes; otherwise its size and index are not used
    // and the stream is decoded as one of unknown size.
    const bool valid = marked && find_trailer(in, src_size, &info) == TrailerStatus::kValid &&
                       info.stream_size == src_size;
    if (valid && info.chunk_count > 0) {
      // From the index: every chunk's reads stay inside the stream (the trailer follows the last
      // one) and its writes inside its own decoded bytes, so neither buffer needs slack.
      uint64_t decoded = 0;
      Verdict verdict;
      // Only this path uses `threads`. It writes straight into dst, so a refused stream may leave
      // part of its output there, with *dst_size untouched.
      const DecodeStatus status = decode_stream_parallel_judged(in, src_size, out, dst_capacity,
                                                                &decoded, threads, &verdict);
      if (status != DecodeStatus::kOk) return from_decode(status, verdict);
      *dst_size = decoded;
      return VELORINTH_OK;
    }
    // Takes bare streams, marked streams without chunks, and those whose trailer did not hold up,
    // which the decoder then judges itself.
    return decode_copied(in, src_size, out, dst_capacity, dst_size, valid, info.decoded_size);
  });
}

// Reads the trailer alone and decodes nothing, so success does not show that the tokens are sound.
// Unlike velorinth_decompress, it does not compare info.stream_size with src_size.
int velorinth_decoded_size(const void* src, size_t src_size, size_t* decoded_size) {
  if ((src == nullptr && src_size > 0) || decoded_size == nullptr) return VELORINTH_ERROR_ARGUMENT;
  const auto* in = static_cast<const uint8_t*>(src);
  uint64_t trailer = 0;
  switch (read_trailer_footer(in, src_size, &trailer)) {
    case TrailerStatus::kNone:
      return VELORINTH_ERROR_NO_INDEX;
    case TrailerStatus::kMalformed:
      return VELORINTH_ERROR_DAMAGED;
    case TrailerStatus::kValid:
      break;
  }
  // This must precede find_trailer, whose every failure is reported as damage: a footer that gives
  // 5000 bytes in a src of 3000 is a truncated stream.
  if (trailer > src_size) return VELORINTH_ERROR_TRUNCATED;
  TrailerInfo info{};
  if (find_trailer(in, src_size, &info) != TrailerStatus::kValid) return VELORINTH_ERROR_DAMAGED;
  *decoded_size = info.decoded_size;
  return VELORINTH_OK;
}

}  // extern "C"
