// Helpers shared by the test programs.
#ifndef VELORINTH_TEST_UTIL_H
#define VELORINTH_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec.h"

namespace velorinth::test {

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The benchmark corpus (scripts: ../shared/corpus.sh), when present: $VELORINTH_CORPUS or
// ./corpus beside the source tree. Returns an empty vector when the file is missing.
inline Bytes corpus_file(const std::string& name, size_t max_size = SIZE_MAX) {
  const char* dir = std::getenv("VELORINTH_CORPUS");
  std::string base = dir ? dir : std::string(VELORINTH_SOURCE_DIR) + "/corpus";
  Bytes b = read_file(base + "/" + name);
  if (b.size() > max_size) b.resize(max_size);
  return b;
}

// Decodes a stream with both decoders into buffers with slack; returns the checked result.
inline Bytes decode(const Bytes& stream) {
  Bytes in(stream);
  in.resize(stream.size() + kBufferSlack, 0);
  // Upper bound on the decoded size: a 2-byte token stands for at most 16 bytes.
  const size_t capacity = stream.size() * 8 + 16;
  Bytes out(capacity + kBufferSlack);
  uint32_t decoded = 0;
  EXPECT_EQ(decode_stream_checked(in.data(), static_cast<uint32_t>(stream.size()), out.data(),
                                  capacity, &decoded),
            DecodeStatus::kOk);
  out.resize(decoded);
  return out;
}

// Encodes with the fast encoder and checks the stream's bound and that it decodes back.
inline Bytes expect_round_trip(const Bytes& input) {
  Bytes out(max_stream_size(input.size()) + kBufferSlack);
  CompressionStats stats;
  const uint32_t n =
      encode_stream(input.data(), static_cast<uint32_t>(input.size()), out.data(), &stats);
  EXPECT_LE(n, max_stream_size(input.size()));
  out.resize(n);
  EXPECT_EQ(decode(out), input);
  return out;
}

}  // namespace velorinth::test

#endif  // VELORINTH_TEST_UTIL_H
