// select_match: which try of the fixed list wins, on inputs built here from random bytes (in
// which no 4-byte string repeats by chance at these sizes) with copies planted at chosen
// distances. Covers the first positions, the priority of the list over length and nearness,
// and the edges of the four search regions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "codec.h"
#include "reference_search.h"
#include "stream_format.h"
#include "support.h"

namespace velorinth::test {
namespace {

std::string describe(const std::optional<MatchChoice>& m) {
  if (!m) return "none";
  return "offset " + std::to_string(m->offset) + ", length " + std::to_string(m->length) +
         ", token size " + std::to_string(m->token_size);
}

// Random input of position + 64 bytes with the first `length` bytes at `position` copied to
// each of the given distances back.
Bytes planted(uint32_t position, std::initializer_list<std::pair<uint32_t, uint32_t>> copies,
              uint32_t seed = 1) {
  Bytes b = random_bytes(position + 64, seed);
  for (const auto& [distance, length] : copies) {
    std::memcpy(&b[position - distance], &b[position], length);
    // The byte after a partial copy differs from the needle's, so the copy is exactly this long.
    if (length < 16) b[position - distance + length] = static_cast<uint8_t>(~b[position + length]);
  }
  return b;
}

Bytes token_bytes(const MatchChoice& m) {
  const uint32_t v = match_token_value(m.offset, m.length, m.token_size);
  Bytes t;
  for (uint32_t i = 0; i < m.token_size; ++i) t.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return t;
}

struct Case {
  const char* name;
  Bytes input;
  uint32_t position;
  std::optional<MatchChoice> expected;
  Bytes token;  // the match token that codes it, when the format's examples give it
};

TEST(MatchSelect, FirstPositions) {
  const Bytes zeros(50, 0);
  for (uint32_t position = 0; position < 4; ++position) {
    SCOPED_TRACE(position);
    EXPECT_EQ(describe(select_match(zeros.data(), position)), "none");
  }
  // Tries 1 to 15 need more than the 4 bytes before position 4; try 16 finds them.
  const auto m = select_match(zeros.data(), 4);
  EXPECT_EQ(describe(m), describe(MatchChoice{4, 4, 2}));
  if (m) {
    EXPECT_EQ(token_bytes(*m), (Bytes{0x41, 0x00}));
  }
}

TEST(MatchSelect, PriorityAndRegions) {
  const Case cases[] = {
      // 16 bytes 5,000 back, their first 12 bytes 100 back: try 2 (R4K, 12) comes before try 3.
      {"12_near_beats_16_far", planted(10000, {{5000, 16}, {100, 12}}), 10000,
       MatchChoice{100, 12, 2}, {0x49, 0x06}},
      // Two copies inside R256K: the one nearest the region's start, farthest back, wins.
      {"farthest_copy_in_region", planted(300000, {{100000, 16}, {200000, 16}}), 300000,
       MatchChoice{200000, 16, 3}, {0x0E, 0xD4, 0x30}},
      // 16 bytes 2,000,000 back (try 10) lose to 8 bytes 100 back (try 5).
      {"8_short_window_beats_16_long_window", planted(2000100, {{2000000, 16}, {100, 8}}),
       2000100, MatchChoice{100, 8, 2}, {0x45, 0x06}},
      // No try of length 4 reaches past R1M.
      {"4_bytes_only_2000000_back", planted(2000100, {{2000000, 4}}), 2000100, std::nullopt, {}},
      {"nothing_anywhere", planted(5000, {}), 5000, std::nullopt, {}},

      // Region edges: the reach is 2^k - 1, so an offset of 2^k needs the next region.
      {"16_at_4095_R4K", planted(5000, {{4095, 16}}), 5000, MatchChoice{4095, 16, 2}, {}},
      {"16_at_4096_R256K", planted(5000, {{4096, 16}}), 5000, MatchChoice{4096, 16, 3}, {}},
      {"4_at_4095_R4K", planted(5000, {{4095, 4}}), 5000, MatchChoice{4095, 4, 2}, {}},
      {"4_at_4096_R256K", planted(5000, {{4096, 4}}), 5000, MatchChoice{4096, 4, 3}, {}},
      {"12_at_4096_R256K", planted(5000, {{4096, 12}}), 5000, MatchChoice{4096, 12, 3}, {}},
      {"16_at_262143_R256K", planted(263000, {{262143, 16}}), 263000,
       MatchChoice{262143, 16, 3}, {}},
      {"16_at_262144_R1M", planted(263000, {{262144, 16}}), 263000, MatchChoice{262144, 16, 3},
       {}},
      {"8_at_262144_R1M", planted(263000, {{262144, 8}}), 263000, MatchChoice{262144, 8, 3}, {}},
      {"16_at_1048575_R1M", planted(1049000, {{1048575, 16}}), 1049000,
       MatchChoice{1048575, 16, 3}, {}},
      {"16_at_1048576_R256M", planted(1049000, {{1048576, 16}}), 1049000,
       MatchChoice{1048576, 16, 4}, {}},
      {"12_at_1048576_R256M", planted(1049000, {{1048576, 12}}), 1049000,
       MatchChoice{1048576, 12, 4}, {}},
      {"8_at_1048576_R256M", planted(1049000, {{1048576, 8}}), 1049000,
       MatchChoice{1048576, 8, 4}, {0x07, 0x00, 0x00, 0x01}},
      {"4_at_1048575_R1M", planted(1049000, {{1048575, 4}}), 1049000, MatchChoice{1048575, 4, 3},
       {0xF2, 0xFF, 0xFF}},
      {"4_at_1048576_not_coded", planted(1049000, {{1048576, 4}}), 1049000, std::nullopt, {}},
      // 12 bytes in R4K (try 2) beat 16 bytes in R1M (try 4).
      {"12_R4K_beats_16_R1M", planted(600000, {{500000, 16}, {200, 12}}), 600000,
       MatchChoice{200, 12, 2}, {}},
      // But 16 bytes in R256K (try 3) beat 8 bytes in R4K (try 5).
      {"16_R256K_beats_8_R4K", planted(10000, {{5000, 16}, {200, 8}}), 10000,
       MatchChoice{5000, 16, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = select_match(c.input.data(), c.position);
    ASSERT_EQ(describe(m), describe(c.expected));
    if (m && !c.token.empty()) {
      EXPECT_EQ(token_bytes(*m), c.token);
    }
  }
}

TEST(MatchSelect, ChoiceIsAnExactCopyBehindThePosition) {
  // Short periods and repeats in a small random input: whatever is chosen copies the needle,
  // from a distance that its token can hold and that never overlaps it; and the reference
  // search of the tests and fuzz targets chooses the same.
  Bytes b = random_bytes(3000, 3);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(b[i] % 3);
  reference::Search search;
  for (uint32_t position = 0; position + 16 <= b.size(); ++position) {
    const auto m = select_match(b.data(), position);
    ASSERT_EQ(describe(search.select(b.data(), position)), describe(m)) << position;
    if (!m) continue;
    SCOPED_TRACE(position);
    ASSERT_LE(m->offset, position);
    ASSERT_GE(m->offset, m->length);
    EXPECT_EQ(std::memcmp(&b[position - m->offset], &b[position], m->length), 0);
    EXPECT_EQ(m->token_size, 2u);  // within 4095 bytes every region is the same
  }
}

}  // namespace
}  // namespace velorinth::test
