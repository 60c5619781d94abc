// The integrity trailer: the start marker, the checksum, writing and reading the trailer, the
// rules a checking decoder applies, and the whole-buffer forms. Layout: docs/trailer.md.
//
// Every byte of the marker and the trailer is a literal header that counts 0 with two bits of
// payload in bits 2-3 (0x00, 0x04, 0x08 or 0x0C), so every decoder reads them as nothing. A
// "logical" byte of the layout takes four such stream bytes, its lowest two bits first.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>

#include "checksum_kernels.h"
#include "codec.h"

namespace velorinth {

// ---------------------------------------------------------------------------------------------
// Checksum

namespace {

static_assert(sizeof(XXH3_state_t) <= 576 && alignof(XXH3_state_t) <= 64,
              "Checksum's storage holds an XXH3_state_t");

bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

void xxh3_update_sse2(void* state, const uint8_t* data, size_t size) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

uint64_t xxh3_hash_sse2(const uint8_t* data, size_t size) { return XXH3_64bits(data, size); }

using UpdateFn = void (*)(void*, const uint8_t*, size_t);
using HashFn = uint64_t (*)(const uint8_t*, size_t);

UpdateFn update_fn() {
  static const UpdateFn f = cpu_has_avx2() ? xxh3_update_avx2 : xxh3_update_sse2;
  return f;
}

HashFn hash_fn() {
  static const HashFn f = cpu_has_avx2() ? xxh3_hash_avx2 : xxh3_hash_sse2;
  return f;
}

}  // namespace

void Checksum::reset() { XXH3_64bits_reset(reinterpret_cast<XXH3_state_t*>(state_)); }

void Checksum::update(const uint8_t* data, size_t size) {
  if (size != 0) update_fn()(state_, data, size);
}

uint64_t Checksum::digest() const {
  return XXH3_64bits_digest(reinterpret_cast<const XXH3_state_t*>(state_));
}

uint64_t checksum_of(const uint8_t* data, size_t size) {
  return size == 0 ? XXH3_64bits(nullptr, 0) : hash_fn()(data, size);
}

// ---------------------------------------------------------------------------------------------
// Layout

namespace {

// The start marker's two logical bytes: every 2-bit value once in each (stream bytes 0C 08 04 00
// 00 04 08 0C).
constexpr uint8_t kMarker[2] = {0x1B, 0xE4};
static_assert(kStartMarkerSize == 4 * sizeof(kMarker));

// "VZTR" as a little-endian 32-bit number: the footer's last field.
constexpr uint32_t kFooterMagic = 0x52545A56;

// In logical bytes: the fixed fields before the index (stream size, decoded size, checksum,
// chunk count), one chunk record (stream size, decoded size, checksum, stream checksum), and the
// footer (trailer size, version, reserved, stream checksum, trailer checksum, magic).
constexpr size_t kHeadFields = 8 + 8 + 8 + 4;
constexpr size_t kRecordBytes = 4 + 4 + 8 + 8;
constexpr size_t kFooterBytes = 4 + 2 + 2 + 8 + 8 + 4;
// The footer's fields before the two checksums, and the fields that the stream checksum does not
// cover (itself, the trailer checksum and the magic). The trailer checksum covers the stream
// checksum, so that a reader that checks the trailer and a chunk index but not the whole stream
// still has every byte of the stream checked.
constexpr size_t kFooterFields = 4 + 2 + 2;
constexpr size_t kUncoveredTail = 8 + 8 + 4;
static_assert(kTrailerFooterSize == 4 * kFooterBytes);
static_assert(kStreamChecksumTail == 4 * kUncoveredTail);
static_assert(trailer_size(0) == 4 * (kHeadFields + kFooterBytes));
static_assert(trailer_size(1) - trailer_size(0) == 4 * kRecordBytes);

// True when `decoded` bytes are more than any `tokens` stream bytes decode to: no token stands
// for more than 8 bytes per stream byte (a 2-byte token for 16).
constexpr bool too_many_decoded(uint64_t decoded, uint64_t tokens) {
  return decoded / 8 + (decoded % 8 != 0) > tokens;
}

// The stream bytes of a logical byte x: its 2-bit digits in bits 2-3, lowest first.
inline void spread_byte(uint8_t x, uint8_t* out) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(((x >> (2 * k)) & 3) << 2);
}

// The logical byte of four stream bytes, or false when one is not a trailer byte.
inline bool gather_byte(const uint8_t* in, uint8_t* x) {
  uint32_t v = 0, stray = 0;
  for (int k = 0; k < 4; ++k) {
    stray |= in[k] & ~0x0Cu;
    v |= (uint32_t{in[k]} >> 2) << (2 * k);
  }
  *x = static_cast<uint8_t>(v);
  return stray == 0;
}

// Writes little-endian fields as stream bytes, feeding the trailer checksum (logical bytes) and
// the stream checksum (stream bytes) as it goes.
class FieldWriter {
 public:
  FieldWriter(uint8_t* out, const Checksum& stream) : op_(out), stream_(stream) {}
  void put(uint64_t v, size_t bytes) {
    uint8_t logical[8];
    for (size_t i = 0; i < bytes; ++i) {
      logical[i] = static_cast<uint8_t>(v >> (8 * i));
      spread_byte(logical[i], op_ + 4 * i);
    }
    trailer_.update(logical, bytes);
    stream_.update(op_, 4 * bytes);
    op_ += 4 * bytes;
  }
  uint64_t trailer_checksum() const { return trailer_.digest(); }
  uint64_t stream_checksum() const { return stream_.digest(); }

 private:
  uint8_t* op_;
  Checksum trailer_;
  Checksum stream_;
};

// Reads little-endian fields from stream bytes, feeding the trailer checksum; ok() is false once
// a byte that no trailer holds was met.
class FieldReader {
 public:
  explicit FieldReader(const uint8_t* in) : ip_(in) {}
  uint64_t get(size_t bytes) {
    uint8_t logical[8];
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) {
      ok_ &= gather_byte(ip_ + 4 * i, &logical[i]);
      v |= uint64_t{logical[i]} << (8 * i);
    }
    trailer_.update(logical, bytes);
    ip_ += 4 * bytes;
    return v;
  }
  bool ok() const { return ok_; }
  uint64_t trailer_checksum() const { return trailer_.digest(); }

 private:
  const uint8_t* ip_;
  bool ok_ = true;
  Checksum trailer_;
};

struct Footer {
  uint64_t trailer_size;
  uint32_t version;
};

// The footer's fields before the checksums, at `footer`; kNone when the magic number is not at
// its end.
TrailerStatus read_footer(const uint8_t* footer, Footer* f) {
  FieldReader magic(footer + 4 * (kFooterBytes - 4));
  if (magic.get(4) != kFooterMagic || !magic.ok()) return TrailerStatus::kNone;
  FieldReader r(footer);
  f->trailer_size = r.get(4);
  f->version = static_cast<uint32_t>(r.get(2));
  const uint64_t reserved = r.get(2);
  if (!r.ok() || f->version != kTrailerVersion || reserved != 0) return TrailerStatus::kMalformed;
  if (f->trailer_size < trailer_size(0) || f->trailer_size > kMaxTrailerSize ||
      (f->trailer_size - trailer_size(0)) % (4 * kRecordBytes) != 0) {
    return TrailerStatus::kMalformed;
  }
  return TrailerStatus::kValid;
}

}  // namespace

void write_footer_magic(uint8_t* out) {
  static_assert(kFooterMagicSize == 4 * 4);
  for (int i = 0; i < 4; ++i) {
    spread_byte(static_cast<uint8_t>(kFooterMagic >> (8 * i)), out + 4 * i);
  }
}

void write_start_marker(uint8_t* out) {
  for (size_t i = 0; i < sizeof(kMarker); ++i) spread_byte(kMarker[i], out + 4 * i);
}

bool has_start_marker(const uint8_t* in, size_t size) {
  if (size < kStartMarkerSize) return false;
  uint8_t marker[kStartMarkerSize];
  write_start_marker(marker);
  return std::memcmp(in, marker, kStartMarkerSize) == 0;
}

uint64_t write_trailer(uint64_t head_size, const Checksum& head_checksum, uint64_t decoded_size,
                       uint64_t checksum, const ChunkRecord* chunks, uint32_t chunk_count,
                       uint8_t* out) {
  if (head_size < kStartMarkerSize || chunk_count > kMaxChunkRecords) return 0;
  const uint64_t tokens = head_size - kStartMarkerSize;
  if (too_many_decoded(decoded_size, tokens)) return 0;
  if (chunk_count > 0) {
    uint64_t stream_sum = 0, decoded_sum = 0;
    for (uint32_t i = 0; i < chunk_count; ++i) {
      if (too_many_decoded(chunks[i].decoded_size, chunks[i].stream_size)) return 0;
      stream_sum += chunks[i].stream_size;
      decoded_sum += chunks[i].decoded_size;
    }
    if (stream_sum != tokens || decoded_sum != decoded_size) return 0;
  }
  const uint64_t size = trailer_size(chunk_count);
  FieldWriter w(out, head_checksum);
  w.put(head_size + size, 8);
  w.put(decoded_size, 8);
  w.put(checksum, 8);
  w.put(chunk_count, 4);
  for (uint32_t i = 0; i < chunk_count; ++i) {
    w.put(chunks[i].stream_size, 4);
    w.put(chunks[i].decoded_size, 4);
    w.put(chunks[i].checksum, 8);
    w.put(chunks[i].stream_checksum, 8);
  }
  w.put(size, 4);
  w.put(kTrailerVersion, 2);
  w.put(0, 2);
  w.put(w.stream_checksum(), 8);
  w.put(w.trailer_checksum(), 8);
  w.put(kFooterMagic, 4);
  return size;
}

TrailerStatus read_trailer_footer(const uint8_t* tail, size_t tail_size, uint64_t* trailer_size) {
  if (tail_size < kTrailerFooterSize) return TrailerStatus::kNone;
  Footer f;
  const TrailerStatus status = read_footer(tail + tail_size - kTrailerFooterSize, &f);
  if (status == TrailerStatus::kValid) *trailer_size = f.trailer_size;
  return status;
}

TrailerStatus find_trailer(const uint8_t* tail, size_t tail_size, TrailerInfo* info) {
  uint64_t size = 0;
  const TrailerStatus status = read_trailer_footer(tail, tail_size, &size);
  if (status != TrailerStatus::kValid) return status;
  if (size > tail_size) return TrailerStatus::kMalformed;
  const uint64_t count = (size - trailer_size(0)) / (4 * kRecordBytes);
  FieldReader r(tail + tail_size - size);
  TrailerInfo t;
  t.version = kTrailerVersion;
  t.trailer_size = size;
  t.stream_size = r.get(8);
  t.decoded_size = r.get(8);
  t.checksum = r.get(8);
  if (r.get(4) != count) return TrailerStatus::kMalformed;
  t.chunk_count = static_cast<uint32_t>(count);
  uint64_t stream_sum = 0, decoded_sum = 0;
  bool records_possible = true;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t chunk_stream = r.get(4), chunk_decoded = r.get(4);
    r.get(8);
    r.get(8);
    records_possible &= !too_many_decoded(chunk_decoded, chunk_stream);
    stream_sum += chunk_stream;
    decoded_sum += chunk_decoded;
  }
  r.get(kFooterFields);  // read and judged by read_trailer_footer; the checksum covers them
  t.stream_checksum = r.get(8);
  const uint64_t expected_trailer_checksum = r.trailer_checksum();
  const uint64_t trailer_checksum = r.get(8);
  if (!r.ok() || trailer_checksum != expected_trailer_checksum || !records_possible ||
      t.stream_size < kStartMarkerSize + size) {
    return TrailerStatus::kMalformed;
  }
  const uint64_t tokens = t.stream_size - kStartMarkerSize - size;
  if (too_many_decoded(t.decoded_size, tokens) ||
      (count > 0 && (stream_sum != tokens || decoded_sum != t.decoded_size))) {
    return TrailerStatus::kMalformed;
  }
  *info = t;
  return TrailerStatus::kValid;
}

ChunkRecord read_chunk_record(const uint8_t* tail, size_t tail_size, const TrailerInfo& info,
                              uint32_t index) {
  FieldReader r(tail + tail_size - info.trailer_size + 4 * (kHeadFields + kRecordBytes * index));
  ChunkRecord c;
  c.stream_size = static_cast<uint32_t>(r.get(4));
  c.decoded_size = static_cast<uint32_t>(r.get(4));
  c.checksum = r.get(8);
  c.stream_checksum = r.get(8);
  return c;
}

bool accept_stream(bool marked, TrailerStatus status, const TrailerInfo& info,
                   const StreamReading& reading) {
  StreamEvidence e;
  e.marked = marked;
  e.trailer = status;
  e.info = info;
  e.stream_size = reading.stream_size;
  e.have_stream_checksum = marked;
  e.stream_checksum = reading.stream_checksum;
  e.decoded = true;
  e.decoded_size = reading.decoded_size;
  e.have_checksum = marked;
  e.checksum = reading.checksum;
  return judge_stream(e).accepted();
}

// ---------------------------------------------------------------------------------------------
// Whole buffers

uint64_t encode_marked_stream(const uint8_t* input, uint32_t size, uint8_t* output,
                              CompressionStats* stats, FILE* progress, unsigned threads,
                              int level) {
  write_start_marker(output);
  uint64_t tokens = 0;
  if (level == kExactLevel) {
    tokens = encode_stream(input, size, output + kStartMarkerSize, stats, progress, threads);
  } else {
    if (stats != nullptr) *stats = CompressionStats{};
    tokens = encode_at_level(input, size, output + kStartMarkerSize, level, threads);
  }
  const uint64_t head = kStartMarkerSize + tokens;
  Checksum head_checksum;
  head_checksum.update(output, head);
  return head + write_trailer(head, head_checksum, size, checksum_of(input, size), nullptr, 0,
                              output + head);
}

DecodeStatus decode_stream_verified(const uint8_t* in, size_t in_size, uint8_t* out,
                                    size_t out_capacity, uint64_t* decoded) {
  Verdict verdict;
  return decode_stream_judged(in, in_size, out, out_capacity, decoded, &verdict);
}

namespace {

// One stream, marked or not, concatenated parts aside.
DecodeStatus decode_part(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_capacity,
                         uint64_t* decoded, Verdict* verdict) {
  StreamEvidence e = ends_evidence(in, in_size);
  const auto judged = [&]() -> DecodeStatus {
    const Verdict v = judge_stream(e);
    *verdict = v;
    if (!v.accepted()) return DecodeStatus::kBadStream;
    *decoded = e.decoded_size;
    return DecodeStatus::kOk;
  };
  uint32_t size = 0;
  if (!e.marked) {
    if (e.trailer != TrailerStatus::kNone) return judged();
    e.decoded = true;
    // A stream past 32 bits is no stream this decoder's tokens can take.
    e.tokens_sound = in_size <= UINT32_MAX;
    if (e.tokens_sound) {
      const DecodeStatus decoding =
          decode_stream_checked(in, static_cast<uint32_t>(in_size), out, out_capacity, &size);
      if (decoding == DecodeStatus::kOutputTooSmall) return decoding;
      e.tokens_sound = decoding == DecodeStatus::kOk;
      e.decoded_size = size;
    }
    return judged();
  }
  // The stream's bytes are checked before any is decoded, so that a damaged stream costs only
  // the checksum's pass.
  if (e.trailer != TrailerStatus::kValid || e.info.stream_size != in_size) return judged();
  e.have_stream_checksum = true;
  e.stream_checksum = checksum_of(in, in_size - kStreamChecksumTail);
  if (e.stream_checksum != e.info.stream_checksum) return judged();
  if (e.info.decoded_size > out_capacity) return DecodeStatus::kOutputTooSmall;
  const uint64_t tokens = in_size - kStartMarkerSize - e.info.trailer_size;
  e.decoded = true;
  const DecodeStatus decoding =
      tokens <= UINT32_MAX && e.info.decoded_size <= UINT32_MAX
          ? decode_stream_checked(in + kStartMarkerSize, static_cast<uint32_t>(tokens), out,
                                  e.info.decoded_size, &size)
          : DecodeStatus::kBadStream;
  e.tokens_sound = decoding == DecodeStatus::kOk;
  // Tokens that pass the trailer's decoded size: more bytes than it says.
  if (decoding == DecodeStatus::kOutputTooSmall) e.decoded_size = e.info.decoded_size + 1;
  if (e.tokens_sound) {
    e.decoded_size = size;
    e.have_checksum = true;
    e.checksum = checksum_of(out, size);
  }
  return judged();
}

}  // namespace

DecodeStatus decode_stream_judged(const uint8_t* in, size_t in_size, uint8_t* out,
                                  size_t out_capacity, uint64_t* decoded, Verdict* verdict) {
  // One stream, the common case, is judged without a search for the ends of parts.
  TrailerInfo info{};
  if (!has_start_marker(in, in_size) ||
      (find_trailer(in, in_size, &info) == TrailerStatus::kValid && info.stream_size == in_size)) {
    return decode_part(in, in_size, out, out_capacity, decoded, verdict);
  }
  // Marked parts back to back, each judged on its own and decoded after the one before.
  size_t at = 0;
  uint64_t total = 0;
  for (;;) {
    const auto part = static_cast<size_t>(first_part_size(in + at, in_size - at));
    uint64_t n = 0;
    const DecodeStatus status =
        decode_part(in + at, part, out + total, out_capacity - total, &n, verdict);
    if (status != DecodeStatus::kOk) {
      verdict->marked = true;
      return status;
    }
    total += n;
    at += part;
    if (at == in_size) break;
    if (!has_start_marker(in + at, in_size - at)) {
      *verdict = Verdict{true, verdict->checked, StreamRule::kTrailingBytes};
      return DecodeStatus::kBadStream;
    }
  }
  *decoded = total;
  return DecodeStatus::kOk;
}

}  // namespace velorinth
