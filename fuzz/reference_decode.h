// A byte-at-a-time decoder of the token stream, written for clarity and not speed: the yardstick
// that the fuzz targets and the malformed-file test hold the checked decoder against.
#ifndef VELORINTH_REFERENCE_DECODE_H
#define VELORINTH_REFERENCE_DECODE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velorinth::reference {

// How a stream decodes under a capacity: wholly, refused as one no encoder writes (a token or
// literal run cut short by the stream's end, a match reaching before the first decoded byte or
// with an offset below its length), or sound up to a token whose bytes would pass `capacity`
// (the stream's later bytes not read).
enum class Outcome { kDecoded, kMalformed, kTooLong };

struct Decoding {
  Outcome outcome = Outcome::kDecoded;
  std::vector<uint8_t> bytes;  // the stream's decoded bytes on kDecoded
};

// Decodes stream[0, size) token by token, copying matches one byte at a time. A literal header
// counting 0 adds nothing, bits 2-3 of a literal header are ignored, and a 4-byte token with
// length code 0 copies 4 bytes.
inline Decoding decode_under(const uint8_t* stream, size_t size, size_t capacity) {
  Decoding d;
  std::vector<uint8_t>& out = d.bytes;
  const auto fail = [&d](Outcome why) {
    d.outcome = why;
    d.bytes.clear();
    return d;
  };
  size_t pos = 0;
  while (pos < size) {
    const uint8_t first = stream[pos];
    const size_t type = first & 3u;
    if (type == 0) {
      const size_t n = first >> 4;
      if (size - pos < 1 + n) return fail(Outcome::kMalformed);
      if (out.size() + n > capacity) return fail(Outcome::kTooLong);
      out.insert(out.end(), stream + pos + 1, stream + pos + 1 + n);
      pos += 1 + n;
      continue;
    }
    const size_t token_size = type + 1;
    if (size - pos < token_size) return fail(Outcome::kMalformed);
    uint32_t v = 0;
    for (size_t i = 0; i < token_size; ++i) v |= uint32_t{stream[pos + i]} << (8 * i);
    const size_t offset = v >> 4;
    const size_t length = 4 + 4 * ((v >> 2) & 3u);
    if (offset < length || offset > out.size()) return fail(Outcome::kMalformed);
    if (out.size() + length > capacity) return fail(Outcome::kTooLong);
    for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - offset]);
    pos += token_size;
  }
  return d;
}

// The decoded bytes of a stream that decodes wholly within `capacity`, else nothing.
inline std::optional<std::vector<uint8_t>> decode(const uint8_t* stream, size_t size,
                                                  size_t capacity) {
  Decoding d = decode_under(stream, size, capacity);
  if (d.outcome != Outcome::kDecoded) return std::nullopt;
  return std::move(d.bytes);
}

}  // namespace velorinth::reference

#endif  // VELORINTH_REFERENCE_DECODE_H
