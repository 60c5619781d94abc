// The fast encoder where the largest region slides (inputs above 2^28 bytes) and on 4 MiB real
// slices, where the 1 MiB region slides: too large for the plain encoder, so the stream's tokens
// are read back and checked at planted positions, and the index's answers are compared with
// select_match at a sample of positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "codec.h"
#include "match_index.h"
#include "stream_format.h"
#include "answer_check.h"
#include "support.h"

namespace velorinth::test {
namespace {

// Random bytes, fast: a 64-bit xorshift.
Bytes cheap_random(size_t n, uint64_t seed) {
  Bytes b(n + kBufferSlack, 0);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&b[i], &x, 8);
  }
  return b;
}

// The match tokens of a stream, by the input position where each one starts.
std::map<uint32_t, MatchChoice> match_tokens(const Bytes& stream) {
  std::map<uint32_t, MatchChoice> tokens;
  for_each_token(stream, [&](const Token& t) {
    if (!t.literal) {
      tokens.emplace(static_cast<uint32_t>(t.position),
                     MatchChoice{t.offset, t.length, static_cast<uint32_t>(t.size)});
    }
  });
  return tokens;
}

TEST(RegionEdge, LargestRegionPastTwoTo28) {
  const uint32_t size = (1u << 28) + (3u << 20);
  Bytes input = cheap_random(size, 28);
  struct Plant {
    uint32_t distance;
    uint32_t length;
  };
  struct Case {
    const char* name;
    uint32_t position;
    std::vector<Plant> plants;
    std::optional<MatchChoice> expected;
  };
  const uint32_t base = size - (1u << 20);
  const std::vector<Case> cases = {
      {"sixteen_at_the_reach", base, {{268435455, 16}}, MatchChoice{268435455, 16, 4}},
      {"sixteen_one_past_the_reach", base + 100000, {{268435456, 16}}, std::nullopt},
      {"twelve_at_the_reach", base + 200000, {{268435455, 12}}, MatchChoice{268435455, 12, 4}},
      {"eight_one_past_the_reach", base + 300000, {{268435456, 8}}, std::nullopt},
      // The copy one past the reach is left out; of the two inside, the earlier one wins.
      {"earliest_inside_the_window",
       base + 400000,
       {{268435456, 16}, {268435000, 16}, {2000000, 16}},
       MatchChoice{268435000, 16, 4}},
      // A copy at the reach loses to a nearer 8-byte one only in the 4-byte class's order.
      {"eight_medium_before_eight_long",
       base + 500000,
       {{268435455, 8}, {150000, 8}},
       MatchChoice{150000, 8, 3}},
  };
  for (const Case& c : cases) {
    for (const Plant& pl : c.plants) {
      const uint32_t q = c.position - pl.distance;
      std::copy(input.begin() + c.position, input.begin() + c.position + pl.length,
                input.begin() + q);
      if (pl.length < 16) {
        input[q + pl.length] = static_cast<uint8_t>(input[c.position + pl.length] ^ 0x5A);
      }
    }
  }

  // Pairs of 40-byte runs of one value, the later one's first byte the largest region's reach,
  // give or take a few bytes, after the earlier one's: the run heads' copies lie on both sides
  // of the region's start.
  std::vector<uint32_t> run_heads;
  const int shifts[] = {-40, -17, -16, -4, 0, 1, 4, 16};
  for (size_t i = 0; i < std::size(shifts); ++i) {
    const uint32_t later = base + 600000 + static_cast<uint32_t>(i) * 1000;
    const uint32_t earlier = later - (kMaxLongOffset + static_cast<uint32_t>(shifts[i]));
    const auto value = static_cast<uint8_t>(0x30 + i);
    std::fill_n(input.begin() + earlier, 40, value);
    std::fill_n(input.begin() + later, 40, value);
    run_heads.push_back(later);
  }

  Bytes stream(max_stream_size(size) + kBufferSlack);
  CompressionStats stats;
  stream.resize(encode_stream(input.data(), size, stream.data(), &stats, nullptr, 0));
  const std::map<uint32_t, MatchChoice> tokens = match_tokens(stream);
  // Every token that starts in a later run is select_match's choice there.
  std::vector<uint32_t> in_runs;
  std::vector<uint32_t> coded_there;
  for (const uint32_t head : run_heads) {
    EXPECT_TRUE(tokens.count(head)) << "no token at the run's first byte " << head;
    for (auto it = tokens.lower_bound(head); it != tokens.end() && it->first < head + 40; ++it) {
      in_runs.push_back(it->first);
      coded_there.push_back(answer_of(it->second));
    }
  }
  const std::vector<uint32_t> plain = plain_answers_at(input.data(), in_runs);
  for (size_t i = 0; i < in_runs.size(); ++i) {
    EXPECT_EQ(coded_there[i], plain[i]) << "at " << in_runs[i];
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto it = tokens.find(c.position);
    const std::optional<MatchChoice> coded =
        it == tokens.end() ? std::nullopt : std::optional<MatchChoice>(it->second);
    EXPECT_EQ(answer_of(coded), answer_of(c.expected));
    // The definition agrees (one select_match call scans the whole 2^28 region).
    EXPECT_EQ(answer_of(select_match(input.data(), c.position)), answer_of(c.expected));
    if (!c.expected) {
      // No token starts there: the position was coded as a literal, not skipped by a match.
      const auto before = tokens.lower_bound(c.position - 16);
      EXPECT_TRUE(before == tokens.end() || before->first >= c.position ||
                  before->first + before->second.length <= c.position);
    }
  }
  // Every coded match reaches back at most 268435455 bytes and decodes.
  for (const auto& [position, c] : tokens) {
    ASSERT_LE(c.offset, kMaxLongOffset);
    ASSERT_LE(c.offset, position);
  }
  Bytes decoded(size + kBufferSlack);
  uint32_t n = 0;
  ASSERT_EQ(decode_stream_checked(stream.data(), static_cast<uint32_t>(stream.size()),
                                  decoded.data(), size, &n),
            DecodeStatus::kOk);
  ASSERT_EQ(n, size);
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.begin() + size, input.begin()));
}

// Answers against select_match at every 61st position of 4 MiB slices: positions past 1 MiB see
// the 1 MiB region slide.
TEST(RegionEdge, AnswersOnFourMebibyteSlices) {
  for (const char* name : {"linux100.tar", "cc1plus.bin", "icudata.bin"}) {
    SCOPED_TRACE(name);
    const Bytes input = corpus_file(name, 4u << 20);
    if (input.empty()) GTEST_SKIP() << "corpus file missing: " << name;
    expect_same_answers(input, 61);
  }
}

}  // namespace
}  // namespace velorinth::test
