// find_match: the occurrence nearest the region's start, on hand-made regions, and the same
// answer as a plain scan on random ones, with the bytes laid against inaccessible pages so that
// any read outside region[0, L) or needle[0, n) crashes the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "codec.h"
#include "reference_search.h"
#include "support.h"

namespace velorinth::test {
namespace {

constexpr long kNotFound = -1;

// Offset of the hit from the region's start, or kNotFound.
long offset_of(const uint8_t* hit, const uint8_t* region) {
  return hit == nullptr ? kNotFound : hit - region;
}

struct Case {
  const char* name;
  std::string region;
  std::string needle;
  long expected;  // offset of the hit in the region, or kNotFound
};

TEST(MatchFinder, Cases) {
  const std::string sixteen = "abcdefghijklmnoa";  // first and last byte equal
  const Case cases[] = {
      {"empty_region", "", "abcd", kNotFound},
      {"region_3_needle_4", "abc", "abcd", kNotFound},
      {"region_15_needle_16", "abcdefghijklmno", "abcdefghijklmnop", kNotFound},
      {"region_is_the_needle_4", "abcd", "abcd", 0},
      {"region_is_the_needle_16", sixteen, sixteen, 0},
      {"region_of_needle_length_last_byte_differs", "abce", "abcd", kNotFound},
      {"region_of_needle_length_first_byte_differs", "xbcd", "abcd", kNotFound},
      {"nearest_the_start_wins", "xxabcdyyabcdzz", "abcd", 2},
      // The region's last two bytes and the needle's first two read "abab" together, but that
      // copy would reach into the needle.
      {"copy_reaching_into_the_needle", "zzzzzzab", "abab", kNotFound},
      {"copy_inside_the_region", "zzababzz", "abab", 2},
      {"100_equal_bytes_needle_4", std::string(100, 'q'), "qqqq", 0},
      {"100_equal_bytes_needle_16", std::string(100, 'q'), std::string(16, 'q'), 0},
      {"copy_ends_on_the_last_byte", "xxx" + sixteen, sixteen, 3},
      // Moved one byte later: the copy's last byte would be the needle's first.
      {"copy_one_byte_too_late", "xxxx" + sixteen.substr(0, 15), sixteen, kNotFound},
      {"needle_8_second_group_differs", "abcdXXXXabcdefgh", "abcdefgh", 8},
      {"needle_12_found_after_near_misses", "abcdefghijkXabcdefghijkl", "abcdefghijkl", 12},
      {"needle_12_middle_group_differs", "abcdefgXijkl", "abcdefghijkl", kNotFound},
      {"high_bytes", "\x01\x02\xff\x80\xc3\x9a\x7f", "\xff\x80\xc3\x9a", 2},
      {"high_bytes_differ_only_in_top_bit", "\x7f\x01\x43\x1a", "\xff\x81\xc3\x9a", kNotFound},
      {"high_bytes_needle_16", "\x10\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff",
       "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Laid out as the cascade hands them in: the needle begins where the region ends.
    const std::string joined = c.region + c.needle;
    const auto* region = reinterpret_cast<const uint8_t*>(joined.data());
    const uint8_t* needle = region + c.region.size();
    const uint8_t* hit = find_match(region, needle, static_cast<uint32_t>(c.region.size()),
                                    static_cast<uint32_t>(c.needle.size()));
    EXPECT_EQ(offset_of(hit, region), c.expected);
  }
}

long plain_scan(const uint8_t* region, uint32_t l, const uint8_t* needle, uint32_t n) {
  for (uint32_t p = 0; p + n <= l; ++p) {
    if (std::memcmp(region + p, needle, n) == 0) return p;
  }
  return kNotFound;
}

// find_match, and the reference search that keeps its pair table across all the trials.
TEST(MatchFinder, MatchesAPlainScanAndReadsNothingOutside) {
  // One page each, between pages that must not be touched (600 bytes at most are used).
  const GuardedBuffer region_page(600), needle_page(16);
  reference::Search search;
  std::mt19937 rng(7);
  const uint32_t needle_lengths[] = {4, 8, 12, 16};
  int found = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const uint32_t n = needle_lengths[rng() % 4];
    const uint32_t l = rng() % 600;
    // Few distinct byte values make near-misses and repeats common; some trials use all 256,
    // the high ones included.
    const uint32_t alphabet = (trial % 4 == 3) ? 256 : 2 + rng() % 3;
    const uint8_t base = (trial % 2 == 0) ? 0x00 : 0xFE - 3;
    auto next_byte = [&] { return static_cast<uint8_t>(base + rng() % alphabet); };

    const bool region_first = rng() % 2 == 0;
    const bool needle_first = rng() % 2 == 0;
    uint8_t* region = region_first ? region_page.at_start() : region_page.at_end(l);
    uint8_t* needle = needle_first ? needle_page.at_start() : needle_page.at_end(n);
    for (uint32_t i = 0; i < l; ++i) region[i] = next_byte();
    for (uint32_t i = 0; i < n; ++i) needle[i] = next_byte();
    // Plant a copy of the needle half of the time, often ending on the region's last byte.
    if (l >= n && rng() % 2 == 0) {
      const uint32_t at = (rng() % 3 == 0) ? l - n : rng() % (l - n + 1);
      std::memcpy(region + at, needle, n);
    }
    const long expected = plain_scan(region, l, needle, n);
    const long got = offset_of(find_match(region, needle, l, n), region);
    ASSERT_EQ(got, expected) << "trial " << trial << ", region length " << l << ", needle " << n;
    ASSERT_EQ(offset_of(search.find(region, needle, l, n), region), expected) << "trial " << trial;
    if (trial % 16 == 0) {
      ASSERT_TRUE(search.clear()) << "trial " << trial;
    }
    found += expected != kNotFound;
  }
  // The trials must exercise both outcomes.
  EXPECT_GT(found, 5000);
  EXPECT_LT(found, 15000);
}

}  // namespace
}  // namespace velorinth::test
