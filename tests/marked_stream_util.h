// Helpers of the tests of marked and chunked streams: inputs, the encoder's bare stream, and one
// way of running a whole-stream checking decoder on a stream.
#ifndef VELORINTH_MARKED_STREAM_UTIL_H
#define VELORINTH_MARKED_STREAM_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec.h"
#include "support.h"

namespace velorinth::test {

// Text from a small vocabulary with random numbers: matches at every distance, some literals.
inline Bytes text_input(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"marker ", "trailer ", "chunk ", "index ", "\n",
                                       "stream ", "token ",   "byte ",  "check ", "sum "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const std::string w = rng() % 4 ? kWords[rng() % 10] : std::to_string(rng() % 100000) + " ";
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(size);
  return out;
}

// The encoder's stream of input, as encode_stream writes it.
inline Bytes bare_stream(const Bytes& input) {
  Bytes s(max_stream_size(input.size()));
  CompressionStats stats;
  s.resize(encode_stream(input.data(), static_cast<uint32_t>(input.size()), s.data(), &stats));
  return s;
}

// A decoder of whole streams with decode_stream_verified's arguments.
using StreamDecoder =
    std::function<DecodeStatus(const uint8_t*, size_t, uint8_t*, size_t, uint64_t*)>;

// Runs `decoder` on stream, with the slack decoders need after it, into a buffer of `capacity`
// bytes (by default the most that stream's tokens can stand for) plus slack; *out receives the
// decoded bytes on kOk. A refused stream must leave the decoded size as it was.
inline DecodeStatus decode_with(const StreamDecoder& decoder, const Bytes& stream, Bytes* out,
                                size_t capacity = SIZE_MAX) {
  Bytes in(stream);
  in.resize(stream.size() + kDecodeSlack, 0xEE);
  if (capacity == SIZE_MAX) capacity = stream.size() * 8 + 16;
  Bytes buffer(capacity + kDecodeSlack);
  uint64_t decoded = 0xDEADBEEF;
  const DecodeStatus status = decoder(in.data(), stream.size(), buffer.data(), capacity, &decoded);
  if (status == DecodeStatus::kOk) {
    buffer.resize(decoded);
    *out = buffer;
  } else {
    EXPECT_EQ(decoded, 0xDEADBEEFu) << "a refused stream leaves *decoded as it was";
  }
  return status;
}

inline bool refused_by(const StreamDecoder& decoder, const Bytes& stream) {
  Bytes out;
  return decode_with(decoder, stream, &out) == DecodeStatus::kBadStream;
}

// Every change of a marked stream is refused by decoder: each bit of `positions` flipped, and a
// cut at each of `cuts` (a cut to nothing leaves the empty stream, which is an empty file's).
inline void expect_damage_refused(const StreamDecoder& decoder, const Bytes& marked,
                                  const std::vector<size_t>& positions,
                                  const std::vector<size_t>& cuts) {
  Bytes damaged = marked;
  for (size_t i : positions) {
    for (int bit = 0; bit < 8; ++bit) {
      damaged[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_TRUE(refused_by(decoder, damaged))
          << "bit " << bit << " of byte " << i << " of " << marked.size();
      damaged[i] = marked[i];
    }
  }
  for (size_t cut : cuts) {
    EXPECT_TRUE(
        refused_by(decoder, Bytes(marked.begin(), marked.begin() + static_cast<ptrdiff_t>(cut))))
        << "cut to " << cut << " of " << marked.size();
  }
}

}  // namespace velorinth::test

#endif  // VELORINTH_MARKED_STREAM_UTIL_H
