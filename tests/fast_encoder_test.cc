// The fast encoder against the plain definition: whole streams, counters and progress lines on
// small inputs, and the per-position answers of the match index against select_match on larger
// ones (select_match is pure, so it is evaluated at every position in parallel).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "codec.h"
#include "match_index.h"
#include "stream_format.h"
#include "answer_check.h"
#include "support.h"

namespace velorinth::test {
namespace {

// Under a sanitizer, and unoptimized, the plain cascade runs several times slower (under
// ThreadSanitizer some 30 times): sample fewer positions.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kSampleScale = 64;
#elif defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr uint32_t kSampleScale = 8;
#else
constexpr uint32_t kSampleScale = 1;
#endif

struct EncoderRun {
  Bytes stream;
  CompressionStats stats;
  std::string console;
};

template <class Encode>
EncoderRun run_encoder(const Bytes& input, Encode&& encode) {
  const Bytes in = padded(input);
  EncoderRun r;
  r.stream.resize(max_stream_size(input.size()) + kBufferSlack);
  ConsoleCapture console;
  const uint32_t n = encode(in.data(), static_cast<uint32_t>(input.size()), r.stream.data(),
                            &r.stats, console.file());
  r.console = console.text();
  r.stream.resize(n);
  return r;
}

EncoderRun run_fast(const Bytes& input, unsigned threads) {
  return run_encoder(input, [threads](const uint8_t* i, uint32_t s, uint8_t* o,
                                      CompressionStats* st, FILE* f) {
    return encode_stream(i, s, o, st, f, threads);
  });
}

EncoderRun run_plain(const Bytes& input) {
  return run_encoder(input, [](const uint8_t* i, uint32_t s, uint8_t* o, CompressionStats* st,
                               FILE* f) { return encode_stream_plain(i, s, o, st, f); });
}

void expect_same_run(const EncoderRun& fast, const EncoderRun& plain) {
  EXPECT_EQ(fast.stream.size(), plain.stream.size());
  EXPECT_TRUE(fast.stream == plain.stream);
  EXPECT_TRUE(fast.stats == plain.stats);
  EXPECT_EQ(fast.console, plain.console);
}

Bytes slice(const std::string& name, size_t size) { return corpus_file(name, size); }

// ---------------------------------------------------------------------------------------------
// Whole runs: stream, counters and console text equal to the plain encoder's.

struct RunCase {
  std::string name;
  Bytes input;
};

std::vector<RunCase> run_cases() {
  std::vector<RunCase> cases = {
      {"empty", {}},
      {"one_byte", {0x41}},
      {"thirty_four_bytes", random_bytes(34, 1)},
      {"fifty_zeros", Bytes(50, 0)},
      {"zeros_65536", Bytes(65536, 0)},
      {"zeros_200000", Bytes(200000, 0)},
      {"random_70000", random_bytes(70000, 2)},
      {"text_sample", read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt")},
  };
  for (uint32_t period : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u,
                          17u, 4095u, 4096u, 4097u}) {
    cases.push_back({"period_" + std::to_string(period), periodic(20000, period, period)});
  }
  return cases;
}

TEST(FastEncoder, WritesThePlainStreamCountersAndLines) {
  for (const RunCase& c : run_cases()) {
    SCOPED_TRACE(c.name);
    const EncoderRun plain = run_plain(c.input);
    expect_same_run(run_fast(c.input, 1), plain);
    expect_same_run(run_fast(c.input, 3), plain);
    EXPECT_EQ(decode(plain.stream), c.input);
  }
}

TEST(FastEncoder, WritesThePlainRunOnRealSlices) {
  for (const char* name : {"linux100.tar", "cc1plus.bin", "icudata.bin"}) {
    SCOPED_TRACE(name);
    const Bytes input = slice(name, 65536 / kSampleScale);
    if (input.empty()) GTEST_SKIP() << "corpus file missing: " << name;
    const EncoderRun plain = run_plain(input);
    expect_same_run(run_fast(input, 2), plain);
  }
}

// ---------------------------------------------------------------------------------------------
// Per-position answers against select_match.

TEST(FastMatchAnswers, EqualSelectMatchOnRealSlices) {
  struct Slice {
    const char* name;
    size_t size;
    uint32_t stride;
  };
  for (const Slice& s : {Slice{"linux100.tar", 1 << 20, 3}, Slice{"cc1plus.bin", 1 << 18, 1},
                         Slice{"icudata.bin", 1 << 18, 1}}) {
    SCOPED_TRACE(s.name);
    const Bytes input = slice(s.name, s.size);
    if (input.empty()) GTEST_SKIP() << "corpus file missing: " << s.name;
    expect_same_answers(input, s.stride * kSampleScale);
  }
}

TEST(FastMatchAnswers, EqualSelectMatchOnRandomZerosAndPeriods) {
  expect_same_answers(random_bytes(1 << 16, 7));
  Bytes zeros_and_random = random_bytes(300000, 8);
  std::fill(zeros_and_random.begin() + 1000, zeros_and_random.begin() + 280000, 0);
  expect_same_answers(zeros_and_random);
  for (uint32_t period : {1u, 3u, 16u, 17u, 4095u, 4096u, 4097u}) {
    SCOPED_TRACE(period);
    expect_same_answers(periodic(300000, period, 100 + period));
  }
}

// Copies planted at the edges of the four regions, for every length: the needle's first
// `length` bytes are copied `distance` bytes back and the byte after the copy differs from the
// needle's, so that no longer match exists there.
struct Plant {
  uint32_t distance;
  uint32_t length;
};

Bytes planted(size_t size, uint32_t target, const std::vector<Plant>& plants, uint32_t seed) {
  Bytes b = random_bytes(size, seed);
  for (const Plant& pl : plants) {
    const uint32_t q = target - pl.distance;
    std::copy(b.begin() + target, b.begin() + target + pl.length, b.begin() + q);
    if (pl.length < 16) b[q + pl.length] = static_cast<uint8_t>(b[target + pl.length] ^ 0x5A);
  }
  return b;
}

void expect_answer_at(const Bytes& input, uint32_t target, uint32_t expected) {
  const Bytes in = padded(input);
  const std::vector<uint32_t> fast =
      fast_match_answers(in.data(), static_cast<uint32_t>(input.size()), 4);
  const uint32_t plain = answer_of(select_match(in.data(), target));
  EXPECT_EQ(fast[target], plain) << "at " << target;
  EXPECT_EQ(plain, expected) << "at " << target;
}

TEST(FastMatchAnswers, RegionEdgesForEveryLength) {
  struct Edge {
    uint32_t inside;  // the reach: the farthest offset the region holds
    uint32_t token_inside;
    uint32_t token_outside;  // token size of the next region, 0 when a length has none
  };
  const uint32_t target = 2050000;
  const size_t size = target + 1000;
  for (const Edge& e : {Edge{4095, 2, 3}, Edge{262143, 3, 3}, Edge{1048575, 3, 4}}) {
    for (uint32_t length : {4u, 8u, 12u, 16u}) {
      SCOPED_TRACE(::testing::Message() << "reach " << e.inside << " length " << length);
      const Bytes in_reach = planted(size, target, {{e.inside, length}}, length);
      expect_answer_at(in_reach, target, match_token_value(e.inside, length, e.token_inside));
      const Bytes past = planted(size, target, {{e.inside + 1, length}}, length);
      // A 4-byte copy farther back than 1048575 is never coded.
      const bool coded = !(length == 4 && e.inside == 1048575);
      expect_answer_at(past, target,
                       coded ? match_token_value(e.inside + 1, length, e.token_outside) : 0);
    }
  }
}

TEST(FastMatchAnswers, EarliestCopyInsideTheWinningRegion) {
  const uint32_t target = 2050000;
  const size_t size = target + 1000;
  struct Case {
    const char* name;
    std::vector<Plant> plants;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"three_in_r4k", {{100, 16}, {2000, 16}, {4095, 16}}, match_token_value(4095, 16, 2)},
      {"two_in_r256k_one_past", {{100000, 16}, {200000, 16}, {262144, 16}},
       match_token_value(200000, 16, 3)},
      {"r1m_beyond_r256k", {{300000, 12}, {1000000, 12}, {1048576, 12}},
       match_token_value(1000000, 12, 3)},
      // The nearer 8-byte copy wins over a 16-byte copy that only the 4-byte token reaches.
      {"short_near_beats_long_far", {{2000000, 16}, {100, 8}},
       match_token_value(100, 8, 2)},
      // A 12-byte copy inside R4K comes before a 16-byte one in R256K.
      {"twelve_near_beats_sixteen", {{5000, 16}, {100, 12}}, match_token_value(100, 12, 2)},
      {"sixteen_medium_before_eight_short", {{5000, 16}, {6000, 16}, {100, 8}},
       match_token_value(6000, 16, 3)},
      {"four_only_far", {{1048576, 4}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer_at(planted(size, target, c.plants, 77), target, c.expected);
  }
}

// More than 2^20 positions in one class of zeros: the index reads and sweeps such a class with
// several threads, on every level.
TEST(FastMatchAnswers, EqualSelectMatchOnAGiantClass) {
  Bytes input;
  for (const auto& [random, zeros] : {std::pair{3000u, 900000u}, std::pair{2000u, 800000u},
                                      std::pair{3000u, 0u}}) {
    const Bytes r = random_bytes(random, random + zeros);
    input.insert(input.end(), r.begin(), r.end());
    input.insert(input.end(), zeros, 0);
  }
  expect_same_answers(input, kSampleScale, 4);
  expect_same_answers(input, kSampleScale, 1);
}

TEST(FastMatchAnswers, OverlappingNearestCopyIsSkipped) {
  // "abcabcabc...": the nearest equal 16 bytes start 3 back and overlap the needle; the copy
  // coded must end before the position.
  Bytes b = random_bytes(5000, 9);
  for (uint32_t i = 2000; i < 2100; ++i) b[i] = static_cast<uint8_t>("abc"[i % 3]);
  expect_same_answers(b);
}

// ---------------------------------------------------------------------------------------------
// Runs of one byte value, which the index answers from lists of runs.

// Runs of 3 to 40 bytes of a few values from position 0 on, some side by side, between short
// stretches of bytes of a small alphabet, so that the strings of a run's tail followed by other
// bytes recur at many distances.
Bytes with_runs(size_t size, uint32_t seed) {
  const uint8_t values[] = {0x00, 0x20, 0xFF, 0x41, 0x01};
  std::mt19937 rng(seed);
  Bytes b(size);
  size_t p = 0;
  while (p < size) {
    const size_t length = std::min<size_t>(3 + rng() % 38, size - p);
    std::fill_n(b.begin() + static_cast<ptrdiff_t>(p), length, values[rng() % 5]);
    p += length;
    if (rng() % 4 == 0) continue;  // the next run side by side
    for (size_t gap = 1 + rng() % 24; gap > 0 && p < size; --gap, ++p) {
      b[p] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 1 + rng() % 3);
    }
  }
  return b;
}

// Also with history: positions below `first` only serve as copies, inside runs too, as in the
// windows of SegmentEncoder.
TEST(FastMatchAnswers, EqualSelectMatchOnRunsOfEveryLength) {
  Bytes input = with_runs(100000, 21);
  std::fill(input.begin() + 20000, input.begin() + 30000, 0);
  const std::vector<uint32_t> plain = plain_answers(input, kSampleScale);
  expect_equal_answers(fast_answers(input, 1), plain, kSampleScale);
  expect_equal_answers(fast_answers(input, 4), plain, kSampleScale);
  for (uint32_t first : {1u, 15000u, 20003u, 25000u, 29990u, 60000u}) {
    SCOPED_TRACE(first);
    expect_equal_answers(fast_answers(input, 2, first), plain, kSampleScale,
                         (first + kSampleScale - 1) / kSampleScale * kSampleScale);
  }
}

TEST(FastEncoder, WritesThePlainRunOnRuns) {
  // Inputs that end inside or just after a run, around the 33 bytes no match is sought in.
  for (uint32_t tail = 0; tail < 60; ++tail) {
    SCOPED_TRACE(tail);
    Bytes input = with_runs(3000, tail);
    Bytes run(40, 0x20);
    input.insert(input.end() - std::min<size_t>(tail, input.size()), run.begin(), run.end());
    const EncoderRun plain = run_plain(input);
    expect_same_run(run_fast(input, 1), plain);
    expect_same_run(run_fast(input, 3), plain);
  }
  // Runs just too short and just long enough to have positions with 4095 bytes of the value
  // before them and 16 at them, which the index holds no answer for, ending around the tail
  // guard too.
  for (uint32_t length : {4110u, 4111u, 4112u}) {
    for (uint32_t tail : {0u, 17u, 33u, 34u, 49u}) {
      SCOPED_TRACE(::testing::Message() << "run " << length << " tail " << tail);
      Bytes input = with_runs(2000, length + tail);
      input.insert(input.end(), length, uint8_t{0x77});  // a value with_runs has no runs of
      const Bytes after = with_runs(tail, tail);
      input.insert(input.end(), after.begin(), after.end());
      const EncoderRun plain = run_plain(input);
      expect_same_run(run_fast(input, 1), plain);
      expect_same_run(run_fast(input, 3), plain);
      expect_same_answers(input);  // also where the pass does not stop
    }
  }
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const Bytes input = with_runs(20000, seed);
    expect_same_run(run_fast(input, 2), run_plain(input));
  }
}

// Pairs of runs of one value, the later run's first byte the region's reach (give or take a few
// bytes) after the earlier run's first byte, of lengths on both sides of the 4, 8, 12 and 16 bytes
// of a match: the nearest copy and the earliest copy in a region lie on both sides of its start.
TEST(FastMatchAnswers, RunsAcrossRegionEdges) {
  struct Pair {
    uint32_t earlier, later, length, later_length;
  };
  std::vector<Pair> pairs;
  std::vector<std::pair<uint32_t, uint32_t>> taken;  // the runs so far, a byte of margin around
  const auto is_free = [&](uint32_t begin, uint32_t end) {
    for (const auto& [b, e] : taken) {
      if (begin < e && b < end) return false;
    }
    return true;
  };
  uint32_t later = (1u << 20) + 200;
  for (uint32_t reach : {4095u, 262143u, 1048575u}) {
    for (uint32_t length : {3u, 4u, 5u, 12u, 15u, 16u, 17u, 40u, 5000u}) {
      for (int shift : {-40, -17, -16, -4, 0, 1, 4, 16}) {
        const uint32_t distance = reach + static_cast<uint32_t>(shift);
        if (length >= distance) continue;  // the runs would touch
        const uint32_t later_length = pairs.size() % 3 == 0 ? 4200 : 41;
        for (;; later += 4400) {
          const uint32_t earlier = later - distance;
          if (is_free(later - 1, later + later_length + 1) &&
              is_free(earlier - 1, earlier + length + 1)) {
            break;
          }
        }
        pairs.push_back({later - distance, later, length, later_length});
        taken.emplace_back(later - 1, later + later_length + 1);
        taken.emplace_back(later - distance - 1, later - distance + length + 1);
        later += 4400;
      }
    }
  }
  ASSERT_LE(pairs.size(), 255u);
  Bytes input = random_bytes(later + 1000, 31);
  std::vector<uint32_t> positions;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& pr = pairs[i];
    const auto value = static_cast<uint8_t>(i + 1);
    std::fill_n(input.begin() + pr.earlier, pr.length, value);
    std::fill_n(input.begin() + pr.later, pr.later_length, value);
    // The heads, the positions where the 4095-byte region's start enters the run, the tails.
    for (uint32_t p = pr.later - 2; p < pr.later + 45; ++p) positions.push_back(p);
    if (pr.later_length > 4095) {
      for (uint32_t p = pr.later + 4095 - 20; p < pr.later + 4095 + 20; ++p) positions.push_back(p);
    }
    for (uint32_t p = pr.later + pr.later_length - 20; p < pr.later + pr.later_length + 2; ++p) {
      positions.push_back(p);
    }
  }
  expect_same_answers_at(input, positions, 4);
}

// ---------------------------------------------------------------------------------------------
// Thread counts.

TEST(FastEncoder, SameStreamForAnyThreadCount) {
  Bytes input = slice("linux100.tar", 3 << 20);
  if (input.empty()) input = random_bytes(3 << 20, 5);
  // A run of zeros makes one giant class.
  std::fill(input.begin() + 1000000, input.begin() + 1400000, 0);
  const EncoderRun one = run_fast(input, 1);
  EXPECT_EQ(decode(one.stream), input);
  for (unsigned threads : {2u, 5u, 15u, 0u}) {
    SCOPED_TRACE(threads);
    expect_same_run(run_fast(input, threads), one);
  }
}

}  // namespace
}  // namespace velorinth::test
