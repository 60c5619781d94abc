// The optimal parse (optimal_parse.h): every stream well formed and decoding back, with and
// without history; with the exact finder, exactly as short as the shortest stream over all
// parses found by brute force; the same bytes for any number of threads; nothing read past the
// window's end and nothing written past max_stream_size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "optimal_parse.h"
#include "support.h"

namespace velorinth::test {
namespace {

// A capped finder with few heads, so that chains hold many strings and walks give up, and a
// short near history with sparse links before it.
constexpr OptimalParams kCrowded{.hash_bits = 10,
                                 .max_candidates = 2,
                                 .near_history = 3000,
                                 .far_stride = 3,
                                 .segment_size = 1u << 20,
                                 .history = 1u << 20};
// The exact finder with one chain for 8, 12 and 16 bytes: still exact, walking on until it has
// all three.
constexpr OptimalParams kExactCombined{.hash_bits = 22, .max_candidates = 0,
                                       .combined_lengths = true};
// The same chain capped, crowded and sparse before a short near history.
// Chains for 16 and 4 bytes only: 12 and 8 take the 16-byte copies.
constexpr OptimalParams kTwoChains{.hash_bits = 12, .max_candidates = 1, .lengths = 0x9};
constexpr OptimalParams kCrowdedCombined{.hash_bits = 10,
                                         .max_candidates = 2,
                                         .near_history = 3000,
                                         .far_stride = 3,
                                         .reach4 = 2000,
                                         .combined_lengths = true};

// window[history, end) coded with the window placed against a guard page (any read past its
// end faults) and the stream written against another (any write past max_stream_size faults).
Bytes encode_guarded(const Bytes& window, size_t history, const OptimalParams& params,
                     unsigned threads = 1) {
  const size_t size = window.size() - history;
  GuardedBuffer in(window.size());
  uint8_t* w = in.at_end(window.size());
  if (!window.empty()) std::memcpy(w, window.data(), window.size());
  const size_t bound = max_stream_size(size);
  GuardedBuffer out(bound);
  uint8_t* o = out.at_end(bound);
  const uint64_t n = encode_segment_optimal(w, history, size, params, threads, o);
  EXPECT_LE(n, bound);
  return Bytes(o, o + n);
}

// The history as literal runs: a stream that decodes to it, for putting before a segment's.
Bytes literal_stream(const Bytes& bytes, size_t n) {
  Bytes s;
  for (size_t i = 0; i < n; i += 15) {
    const size_t k = std::min<size_t>(15, n - i);
    s.push_back(static_cast<uint8_t>(k << 4));
    s.insert(s.end(), bytes.begin() + static_cast<ptrdiff_t>(i),
             bytes.begin() + static_cast<ptrdiff_t>(i + k));
  }
  return s;
}

// Checks the segment's stream against the format's rules beyond what decoding checks (no
// 4-byte token of length 4, offsets within `reach`) and that the history's literals followed
// by it decode to the window with both decoders and the byte-at-a-time reference.
void expect_decodes(const Bytes& window, size_t history, const Bytes& stream, uint32_t reach) {
  bool tokens_ok = true;
  for_each_token(stream, [&](const Token& t) {
    if (t.literal) {
      tokens_ok &= t.count >= 1 && t.count <= 15;
    } else {
      tokens_ok &= !(t.size == 4 && t.length == 4) && t.offset <= reach;
      tokens_ok &= t.size == 4 || t.offset <= (t.size == 2 ? 4095u : 1048575u);
    }
  });
  EXPECT_TRUE(tokens_ok);
  Bytes whole = literal_stream(window, history);
  whole.insert(whole.end(), stream.begin(), stream.end());
  EXPECT_EQ(decode(whole), window);
  const auto reference = reference::decode(whole.data(), whole.size(), window.size());
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(*reference, window);
}

Bytes round_trip(const Bytes& window, size_t history, const OptimalParams& params) {
  Bytes stream = encode_guarded(window, history, params);
  expect_decodes(window, history, stream, params.reach);
  return stream;
}

Bytes text(size_t n) {
  static const char* const words[] = {"the ", "stream ", "token ", "match ", "offset ",
                                      "literal ", "window ", "of ", "a ", "run\n"};
  Bytes b;
  uint32_t x = 7;
  while (b.size() < n) {
    x = x * 1103515245 + 12345;
    const char* w = words[(x >> 16) % 10];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

// Runs of one byte value of varied lengths, some between random stretches.
Bytes runs(size_t n) {
  Bytes b;
  uint32_t x = 3;
  while (b.size() < n) {
    x = x * 1103515245 + 12345;
    const size_t len = 1 + (x >> 16) % 70;
    const uint8_t value = (x >> 8) % 3 == 0 ? static_cast<uint8_t>(x >> 24) : 0;
    b.insert(b.end(), len, value);
    const Bytes noise = random_bytes((x >> 12) % 9, x);
    b.insert(b.end(), noise.begin(), noise.end());
  }
  b.resize(n);
  return b;
}

Bytes binary(size_t n) {
  Bytes b = corpus_file("cc1plus.bin.1m", n);
  if (b.size() < n) {  // no corpus: structured stand-in with repeats at many distances
    b = text(n);
    for (size_t i = 0; i < n; i += 7) b[i] = static_cast<uint8_t>(i >> 5);
  }
  return b;
}

struct Kind {
  const char* name;
  Bytes (*make)(size_t n);
};

const Kind kKinds[] = {
    {"text", text},
    {"binary", binary},
    {"random", [](size_t n) { return random_bytes(n, 11); }},
    {"zeros", [](size_t n) { return Bytes(n, 0); }},
    {"runs", runs},
    {"period2", [](size_t n) { return periodic(n, 2, 5); }},
    {"period3", [](size_t n) { return periodic(n, 3, 6); }},
    {"period17", [](size_t n) { return periodic(n, 17, 7); }},
};

TEST(OptimalParse, SmallInputsOfEveryKindRoundTrip) {
  for (const Kind& k : kKinds) {
    for (size_t n = 0; n <= 64; ++n) {
      SCOPED_TRACE(std::string(k.name) + " size " + std::to_string(n));
      round_trip(k.make(n), 0, kOptimalExact);
      round_trip(k.make(n), 0, kCrowded);
      round_trip(k.make(n), 0, kCrowdedCombined);
      round_trip(k.make(n), 0, kTwoChains);
    }
  }
}

TEST(OptimalParse, SizesAround16And64KiBRoundTrip) {
  for (const Kind& k : kKinds) {
    for (const size_t n : {16383u, 16384u, 16385u, 65535u, 65536u, 65537u}) {
      SCOPED_TRACE(std::string(k.name) + " size " + std::to_string(n));
      const Bytes input = k.make(n);
      const Bytes exact = round_trip(input, 0, kOptimalExact);
      const Bytes capped = round_trip(input, 0, kOptimalLevel9);
      EXPECT_LE(exact.size(), capped.size());
    }
  }
}

TEST(OptimalParse, MatchesReachIntoTheHistory) {
  for (const Kind& k : kKinds) {
    for (const size_t history : {1u, 15u, 4096u, 20000u}) {
      SCOPED_TRACE(std::string(k.name) + " history " + std::to_string(history));
      const Bytes window = k.make(history + 30000);
      round_trip(window, history, kOptimalExact);
      round_trip(window, history, kCrowded);
      round_trip(window, history, kCrowdedCombined);
      round_trip(window, history, kTwoChains);
    }
  }
  // A segment that repeats its history: a few tokens per 16 bytes, all reaching into it.
  const Bytes half = random_bytes(50000, 21);
  Bytes window = half;
  window.insert(window.end(), half.begin(), half.end());
  const Bytes stream = round_trip(window, half.size(), kOptimalExact);
  EXPECT_LE(stream.size(), half.size() / 16 * 3 + 16);
}

TEST(OptimalParse, CopiesPastTwoToTheTwentyBackTakeFourByteTokens) {
  // 1.2 MB of random history, then a segment repeating its first 4 KiB: only 4-byte tokens of
  // 8 to 16 bytes reach it (a 4-byte match that far back has no token).
  const Bytes history = random_bytes(1200000, 31);
  Bytes window = history;
  window.insert(window.end(), history.begin(), history.begin() + 4096);
  const Bytes stream = round_trip(window, history.size(), kOptimalExact);
  size_t long_tokens = 0;
  for_each_token(stream, [&](const Token& t) {
    if (!t.literal && t.size == 4) ++long_tokens;
  });
  EXPECT_EQ(long_tokens, 4096u / 16);
  EXPECT_EQ(stream.size(), 4096u / 16 * 4);
}

TEST(OptimalParse, FarHistoryLinkedSparselyStillGivesLongRepeats) {
  // 4 KiB copied from 100,000 bytes back, where only every fourth position is linked: one
  // alignment of 16-byte matches covers it but for fewer than 16 literals at each end.
  OptimalParams sparse = kOptimalExact;
  sparse.near_history = 1000;
  sparse.far_stride = 4;
  const Bytes history = random_bytes(100000, 61);
  for (const size_t from : {1000u, 1001u, 1003u}) {
    SCOPED_TRACE(from);
    Bytes window = history;
    window.insert(window.end(), history.begin() + from, history.begin() + from + 4096);
    const Bytes stream = round_trip(window, history.size(), sparse);
    EXPECT_LE(stream.size(), 4096u / 16 * 3 + 2 * 16);
    // Without the far links, the copy is out of sight.
    sparse.far_stride = 0;
    EXPECT_EQ(round_trip(window, history.size(), sparse).size(), max_stream_size(4096));
    sparse.far_stride = 4;
  }
}

TEST(OptimalParse, ReachLimitsTheOffsets) {
  OptimalParams near = kOptimalExact;
  near.reach = 1000;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    round_trip(k.make(40000), 3000, near);
  }
  // The only copy lies 2000 bytes back: with reach 1000 the segment is all literals.
  Bytes window = random_bytes(2000, 41);
  window.insert(window.end(), window.begin(), window.begin() + 64);
  EXPECT_EQ(round_trip(window, 2000, near).size(), max_stream_size(64));
  EXPECT_LT(round_trip(window, 2000, kOptimalExact).size(), 16u);
}

// The shortest stream over all parses, by a program over the positions that looks at every
// earlier copy of every length: its size.
uint64_t brute_force_optimum(const Bytes& window, size_t history) {
  const size_t n = window.size() - history;
  std::vector<uint64_t> best(n + 1, UINT64_MAX);
  best[n] = 0;
  for (size_t i = n; i-- > 0;) {
    for (size_t k = 1; k <= 15 && i + k <= n; ++k) best[i] = std::min(best[i], 1 + k + best[i + k]);
    const size_t p = history + i;
    for (size_t length = 4; length <= 16 && i + length <= n; length += 4) {
      for (size_t q = 0; q + length <= p; ++q) {
        const size_t offset = p - q;
        if (offset > (length == 4 ? 1048575u : 268435455u)) continue;
        if (std::memcmp(&window[q], &window[p], length) != 0) continue;
        const uint64_t token = offset <= 4095 ? 2 : offset <= 1048575 ? 3 : 4;
        best[i] = std::min(best[i], token + best[i + length]);
      }
    }
  }
  return best[0];
}

TEST(OptimalParse, ExactFinderGivesTheShortestStreamOverAllParses) {
  for (const Kind& k : kKinds) {
    for (const size_t n : {0u, 5u, 17u, 33u, 64u, 200u, 700u}) {
      for (const size_t history : {0u, 40u}) {
        SCOPED_TRACE(std::string(k.name) + " size " + std::to_string(n) + " history " +
                     std::to_string(history));
        const Bytes window = k.make(history + n);
        const uint64_t shortest = brute_force_optimum(window, history);
        EXPECT_EQ(round_trip(window, history, kOptimalExact).size(), shortest);
        EXPECT_EQ(round_trip(window, history, kExactCombined).size(), shortest);
      }
    }
  }
  // Offsets in all three token bands: repeats 100, 5000 and 70000 bytes back.
  Bytes window = random_bytes(80000, 51);
  for (const size_t back : {100u, 5000u, 70000u}) {
    window.insert(window.end(), window.end() - back, window.end() - back + 40);
    const Bytes noise = random_bytes(30, static_cast<uint32_t>(back));
    window.insert(window.end(), noise.begin(), noise.end());
  }
  const size_t history = 80000;
  const uint64_t shortest = brute_force_optimum(window, history);
  EXPECT_EQ(round_trip(window, history, kOptimalExact).size(), shortest);
  EXPECT_EQ(round_trip(window, history, kExactCombined).size(), shortest);
}

// Below twice the passes, threads take whole passes; from there on every pass is split into
// parts by hash: 8 threads give 2 parts of each of 4 passes, 15 give 3 (or 7 of 2).
TEST(OptimalParse, SameBytesForAnyNumberOfThreads) {
  const Bytes window = [] {
    Bytes w = binary(300000);
    const Bytes t = text(200000);
    w.insert(w.end(), t.begin(), t.end());
    return w;
  }();
  for (const OptimalParams& params :
       {kOptimalExact, kOptimalLevel9, kOptimalBest, kCrowded, kCrowdedCombined, kTwoChains}) {
    const Bytes one = encode_guarded(window, 100000, params, 1);
    expect_decodes(window, 100000, one, params.reach);
    for (const unsigned threads : {2u, 3u, 8u, 15u}) {
      EXPECT_EQ(encode_guarded(window, 100000, params, threads), one) << threads << " threads";
    }
  }
}

TEST(OptimalParse, SegmentsOfManyBlocksGiveTheSameBytesForAnyNumberOfThreads) {
  // Past 2^20 positions the passes go block by block when they run side by side (one member per
  // chain, or as many threads as passes), and in one block when threads take whole passes in
  // turn: the same stream either way.
  const Bytes window = [] {
    Bytes w = text(1200000);
    const Bytes b = binary(1000000);
    w.insert(w.end(), b.begin(), b.end());
    const Bytes r = runs(400000);
    w.insert(w.end(), r.begin(), r.end());
    w.insert(w.end(), w.begin() + 5000, w.begin() + 305000);
    return w;
  }();
  const size_t history = 200000;
  for (const OptimalParams& params : {kOptimalBest, kOptimalLevel9, kCrowded}) {
    const Bytes one = encode_guarded(window, history, params, 1);
    expect_decodes(window, history, one, params.reach);
    for (const unsigned threads : {2u, 4u, 9u}) {
      EXPECT_EQ(encode_guarded(window, history, params, threads), one) << threads << " threads";
    }
  }
}

TEST(OptimalParse, SegmentsLaidEndToEndAreOneStream) {
  // As the level encoder drives it: segments with the bytes before them as history, their
  // streams back to back decode to the whole input.
  const Bytes input = [] {
    Bytes b = text(150000);
    const Bytes r = runs(60000);
    b.insert(b.end(), r.begin(), r.end());
    b.insert(b.end(), b.begin(), b.begin() + 50000);
    return b;
  }();
  const size_t segment = 37000;
  const size_t history = 60000;
  Bytes stream;
  for (size_t start = 0; start < input.size(); start += segment) {
    const size_t len = std::min(segment, input.size() - start);
    const size_t h = std::min(history, start);
    const Bytes window(input.begin() + static_cast<ptrdiff_t>(start - h),
                       input.begin() + static_cast<ptrdiff_t>(start + len));
    const Bytes s = encode_guarded(window, h, kOptimalBest, 2);
    stream.insert(stream.end(), s.begin(), s.end());
  }
  EXPECT_EQ(decode(stream), input);
}

TEST(OptimalParse, NeverLongerThanTheCascadesStream) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const Bytes input = k.make(100000);
    const Bytes cascade = expect_round_trip(input);
    const Bytes optimal = round_trip(input, 0, kOptimalExact);
    EXPECT_LE(optimal.size(), cascade.size());
  }
}

TEST(OptimalParse, MemoryEstimateCoversTheLargestArrays) {
  // The nearest copies (16 bytes per segment byte) and the chains (4 bytes per window byte and
  // the heads) at least; more with more passes at once.
  const uint64_t one = optimal_segment_memory(1u << 20, 1u << 20, kOptimalBest, 1);
  EXPECT_GE(one, 16u * (1u << 20) + 4u * (2u << 20) + 4u * (1u << kOptimalBest.hash_bits));
  EXPECT_GT(optimal_segment_memory(1u << 20, 1u << 20, kOptimalBest, 4), one);
  EXPECT_EQ(optimal_segment_memory(1u << 20, 1u << 20, kOptimalBest, 4),
            optimal_segment_memory(1u << 20, 1u << 20, kOptimalBest));
  EXPECT_EQ(optimal_segment_memory(5, 0, kOptimalBest), 0u);
}

}  // namespace
}  // namespace velorinth::test
