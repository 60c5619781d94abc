// A byte-at-a-time decoder of the token stream, written for clarity and not speed: the yardstick
// that the fuzz targets and the malformed-file test hold the checked decoder against.
#ifndef VELORINTH_REFERENCE_DECODE_H
#define VELORINTH_REFERENCE_DECODE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velorinth::reference {

// Decodes stream[0, size) token by token, copying matches one byte at a time. Gives nothing for
// a stream that no encoder writes: a token or literal run cut short by the stream's end, a match
// reaching before the first decoded byte or with an offset below its length, or more than
// `capacity` decoded bytes. A literal header counting 0 adds nothing, bits 2-3 of a literal
// header are ignored, and a 4-byte token with length code 0 copies 4 bytes.
inline std::optional<std::vector<uint8_t>> decode(const uint8_t* stream, size_t size,
                                                  size_t capacity) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < size) {
    const uint8_t first = stream[pos];
    const size_t type = first & 3u;
    if (type == 0) {
      const size_t n = first >> 4;
      if (size - pos < 1 + n || out.size() + n > capacity) return std::nullopt;
      out.insert(out.end(), stream + pos + 1, stream + pos + 1 + n);
      pos += 1 + n;
      continue;
    }
    const size_t token_size = type + 1;
    if (size - pos < token_size) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < token_size; ++i) v |= uint32_t{stream[pos + i]} << (8 * i);
    const size_t offset = v >> 4;
    const size_t length = 4 + 4 * ((v >> 2) & 3u);
    if (offset < length || offset > out.size() || out.size() + length > capacity) {
      return std::nullopt;
    }
    for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - offset]);
    pos += token_size;
  }
  return out;
}

}  // namespace velorinth::reference

#endif  // VELORINTH_REFERENCE_DECODE_H
