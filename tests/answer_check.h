// Checks the match index's per-position answers against select_match, which is pure and so is
// evaluated at many positions in parallel. Shared by the fast-encoder and window-edge tests.
#ifndef VELORINTH_ANSWER_CHECK_H
#define VELORINTH_ANSWER_CHECK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "codec.h"
#include "match_index.h"
#include "stream_format.h"
#include "support.h"

namespace velorinth::test {

inline unsigned test_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 12u);
}

inline uint32_t indexed_positions(const Bytes& input) {
  return input.size() > kMatchTailGuard ? static_cast<uint32_t>(input.size()) - kMatchTailGuard : 0;
}

inline uint32_t answer_of(const std::optional<MatchChoice>& c) {
  return c ? match_token_value(c->offset, c->length, c->token_size) : 0;
}

// The input with the slack the encoders' callers give it (select_match reads 16 bytes at a
// position, which the tail guard keeps inside the input anyway).
inline Bytes padded(const Bytes& input) {
  Bytes b(input);
  b.resize(input.size() + kBufferSlack, 0);
  return b;
}

// select_match at the positions p in [0, limit) with p % stride == phase, in parallel.
inline std::vector<uint32_t> plain_answers(const Bytes& input, uint32_t stride = 1,
                                           uint32_t phase = 0) {
  const Bytes in = padded(input);
  const uint32_t n = indexed_positions(input);
  std::vector<uint32_t> out(n, 0);
  const unsigned threads = test_threads();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Interleaved so that every thread gets near and far positions alike.
      for (uint64_t p = phase + uint64_t{stride} * t; p < n; p += uint64_t{stride} * threads) {
        out[p] = answer_of(select_match(in.data(), static_cast<uint32_t>(p)));
      }
    });
  }
  for (auto& th : pool) th.join();
  return out;
}

// Compares the fast answers with the plain ones at every stride-th position from `first` on
// (positions below it are the index's history); reports the first few differences with their
// position.
inline void expect_equal_answers(const std::vector<uint32_t>& fast,
                                 const std::vector<uint32_t>& plain, uint32_t stride = 1,
                                 uint32_t first = 0) {
  ASSERT_EQ(fast.size(), plain.size());
  int reported = 0;
  for (uint32_t p = first; p < fast.size() && reported < 5; p += stride) {
    if (fast[p] != plain[p]) {
      ADD_FAILURE() << "position " << p << ": fast " << std::hex << fast[p] << ", plain "
                    << plain[p];
      ++reported;
    }
  }
}

inline std::vector<uint32_t> fast_answers(const Bytes& input, unsigned threads = 0,
                                          uint32_t first = 0) {
  const Bytes in = padded(input);
  return fast_match_answers(in.data(), static_cast<uint32_t>(input.size()), threads, first);
}

// The fast answers against select_match at every stride-th position.
inline void expect_same_answers(const Bytes& input, uint32_t stride = 1, unsigned threads = 0) {
  expect_equal_answers(fast_answers(input, threads), plain_answers(input, stride), stride);
}

// select_match at the given positions of the input at `in` (with its slack), in parallel.
inline std::vector<uint32_t> plain_answers_at(const uint8_t* in,
                                              const std::vector<uint32_t>& positions) {
  std::vector<uint32_t> plain(positions.size());
  std::vector<std::thread> pool;
  const unsigned workers = test_threads();
  for (unsigned t = 0; t < workers; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = t; i < positions.size(); i += workers) {
        plain[i] = answer_of(select_match(in, positions[i]));
      }
    });
  }
  for (auto& th : pool) th.join();
  return plain;
}

// The same at the given positions only (each below indexed_positions(input)), for inputs where
// select_match at every position would take too long.
inline void expect_same_answers_at(const Bytes& input, const std::vector<uint32_t>& positions,
                                   unsigned threads = 0) {
  const Bytes in = padded(input);
  const std::vector<uint32_t> fast = fast_answers(input, threads);
  const std::vector<uint32_t> plain = plain_answers_at(in.data(), positions);
  int reported = 0;
  for (size_t i = 0; i < positions.size() && reported < 5; ++i) {
    ASSERT_LT(positions[i], fast.size());
    if (fast[positions[i]] != plain[i]) {
      ADD_FAILURE() << "position " << positions[i] << ": fast " << std::hex
                    << fast[positions[i]] << ", plain " << plain[i];
      ++reported;
    }
  }
}

}  // namespace velorinth::test

#endif  // VELORINTH_ANSWER_CHECK_H
