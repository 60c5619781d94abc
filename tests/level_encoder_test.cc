// The compression levels: every level's stream is well formed, read alike by the plain loop and
// the checked decoder, within the stream bound, and the same for any thread count; the exact
// level is encode_stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec.h"
#include "compress.h"
#include "levels.h"
#include "memory_byte_io.h"
#include "support.h"

namespace velorinth {
namespace {

using test::Bytes;

// The rules of a well-formed stream (docs/format.md): literal counts 1 to 15, every match's
// offset at least its length and at most the bytes decoded before it, a 4-byte token never of
// length 4, and the stream ending where a token ends.
void expect_well_formed(const Bytes& stream) {
  uint64_t consumed = 0;
  int faults = 0;
  test::for_each_token(stream, [&](const test::Token& t) {
    consumed = t.at + t.size + (t.literal ? t.count : 0);
    const bool sound = t.literal ? t.count >= 1 && t.count <= 15
                                 : t.offset >= t.length && t.offset <= t.position &&
                                       !(t.size == 4 && t.length == 4);
    if (!sound && ++faults <= 3) {
      ADD_FAILURE() << "token at " << t.at << ": literal " << t.literal << " count " << t.count
                    << " offset " << t.offset << " length " << t.length << " after "
                    << t.position;
    }
  });
  EXPECT_EQ(consumed, stream.size()) << "the stream does not end at a token's end";
}

Bytes encode_level(const Bytes& input, int level, unsigned threads) {
  Bytes out(max_stream_size(input.size()));
  const uint64_t n = encode_at_level(input.data(), input.size(), out.data(), level, threads);
  EXPECT_LE(n, max_stream_size(input.size()));
  out.resize(n);
  return out;
}

Bytes text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ", "stream ", "of ", "tokens ", "copy ", "bytes ",
                                       "offset ", "length ", "literal ", "run ", "\n", "match "};
  Bytes b;
  uint32_t x = seed;
  while (b.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = kWords[(x >> 16) % 12];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(size);
  return b;
}

struct Case {
  std::string name;
  Bytes input;
};

// Inputs of up to a few hundred KiB: cheap enough for every level in every build.
[[maybe_unused]] std::vector<Case> cases() {
  std::vector<Case> c;
  for (size_t n : {0, 1, 3, 4, 5, 15, 16, 17, 33, 34, 63, 64}) {
    c.push_back({"text" + std::to_string(n), text(n, 7)});
    c.push_back({"zeros" + std::to_string(n), Bytes(n, 0)});
  }
  for (size_t n : {16383, 16384, 16385, 65535, 65536, 65537}) {
    c.push_back({"text" + std::to_string(n), text(n, 11)});
  }
  c.push_back({"random", test::random_bytes(200000, 3)});
  c.push_back({"zeros", Bytes(300000, 0)});
  for (size_t period : {1, 2, 3, 5, 7, 12, 16, 17, 100}) {
    c.push_back({"period" + std::to_string(period), test::periodic(100000, period, 5)});
  }
  // Runs of one value between random stretches, and text around the segments' edges.
  Bytes runs = test::random_bytes(50000, 9);
  runs.insert(runs.end(), 70000, 0x41);
  const Bytes more = test::random_bytes(30000, 10);
  runs.insert(runs.end(), more.begin(), more.end());
  runs.insert(runs.end(), 5000, 0);
  c.push_back({"runs", runs});
  // Long copies at one offset broken every 37 bytes (the parsed levels offer the positions
  // inside such a copy its offset without searching them; they must stop where it breaks).
  Bytes broken = test::random_bytes(60000, 12);
  for (size_t i = 0; i < 60000; ++i) broken.push_back(broken[i] ^ (i % 37 == 36 ? 0x5A : 0));
  c.push_back({"broken", broken});
  return c;
}

// Inputs around the segments' edges and a copy more than 2^20 bytes back: megabytes, for the
// release build only.
[[maybe_unused]] std::vector<Case> large_cases() {
  std::vector<Case> c;
  const uint32_t unit = level_params(kFastestLevel).segment_size;
  for (size_t n : {size_t{unit} - 1, size_t{unit}, size_t{unit} + 1, 2 * size_t{unit} + 40}) {
    c.push_back({"edge" + std::to_string(n), text(n, 13)});
  }
  // A copy more than 2^20 bytes back: random bytes repeated after 1.1 MiB of others.
  Bytes far = test::random_bytes(70000, 21);
  const Bytes gap = test::random_bytes(1100000, 22);
  far.insert(far.end(), gap.begin(), gap.end());
  far.insert(far.end(), far.begin(), far.begin() + 70000);
  c.push_back({"far", far});
  return c;
}

void expect_round_trips(const std::vector<Case>& all) {
  for (int level = kExactLevel; level <= kBestLevel; ++level) {
    for (const Case& c : all) {
      if (level == kExactLevel && c.input.size() > 300000) continue;  // the cascade is slow
      SCOPED_TRACE("level " + std::to_string(level) + ", " + c.name);
      const Bytes stream = encode_level(c.input, level, 2);
      expect_well_formed(stream);
      EXPECT_TRUE(test::decode(stream) == c.input);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Built twice: the quick tests for every build, and (VELORINTH_SLOW_TESTS) the ones on megabytes
// of input, labelled slow and left out of the sanitizer builds.
#ifndef VELORINTH_SLOW_TESTS

TEST(LevelEncoder, EveryLevelRoundTripsWellFormedStreams) { expect_round_trips(cases()); }

// Segments side by side (an input of several), and one segment's own threads (an input of
// one): the same stream for 1, 3 and all threads.
TEST(LevelEncoder, SameStreamForAnyThreadCount) {
  for (int level = kFastestLevel; level <= kBestLevel; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const size_t unit = level_params(level).segment_size;
    Bytes input = text(unit < 2000000 ? 2 * unit + 12345 : 300000, 17);
    const Bytes noise = test::random_bytes(100000, 18);
    input.insert(input.begin() + input.size() / 3, noise.begin(), noise.end());
    const Bytes one = encode_level(input, level, 1);
    EXPECT_TRUE(encode_level(input, level, 3) == one);
    EXPECT_TRUE(encode_level(input, level, available_cpus()) == one);
  }
}

TEST(LevelEncoder, ExactLevelIsTheCascade) {
  const Bytes input = text(100000, 23);
  Bytes cascade(max_stream_size(input.size()));
  CompressionStats stats;
  cascade.resize(encode_stream(input.data(), static_cast<uint32_t>(input.size()), cascade.data(),
                               &stats));
  EXPECT_TRUE(encode_level(input, kExactLevel, 3) == cascade);
}

// The stream core codes a level in batches of whole segments, from a file (size known) or a
// pipe (handed out in odd pieces): the same bytes as encode_at_level on the whole input, also
// when the input takes more than one batch.
TEST(LevelEncoder, StreamCoreWritesTheSameStream) {
  const Bytes big = text(9u << 20, 41);
  const Bytes small = text(1u << 20, 42);
  for (const auto& [level, input] : {std::pair<int, const Bytes&>{1, big}, {3, big}, {6, small}}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Bytes whole = encode_level(input, level, 2);
    for (const bool known : {true, false}) {
      CompressSettings settings;
      settings.level = level;
      settings.threads = 1;
      settings.size_hint = known ? input.size() : kUnknownSize;
      test::MemorySource source(input, known ? SIZE_MAX : 77777);
      test::MemorySink sink;
      CompressSummary summary;
      ASSERT_EQ(compress_stream(source, sink, settings, &summary), CompressStatus::kOk);
      EXPECT_EQ(summary.in_bytes, input.size());
      EXPECT_EQ(summary.out_bytes, sink.bytes.size());
      EXPECT_TRUE(sink.bytes == whole) << (known ? "size known" : "from a pipe");
    }
  }
}

// The encoders read only input[0, size): the input ends at a guard page.
TEST(LevelEncoder, ReadsNothingPastTheInput) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{40}, size_t{5000}, size_t{70001}}) {
    const Bytes input = test::periodic(n, 13, 31);
    test::GuardedBuffer guarded(n);
    uint8_t* at = guarded.at_end(n);
    std::copy(input.begin(), input.end(), at);
    for (int level = kFastestLevel; level <= kBestLevel; ++level) {
      Bytes out(max_stream_size(n));
      out.resize(encode_at_level(at, n, out.data(), level, 1));
      EXPECT_TRUE(test::decode(out) == input) << "level " << level << ", " << n << " bytes";
    }
  }
}

// On real data, each level's stream is no larger than the one before it.
#else

TEST(LevelEncoderSlow, EveryLevelRoundTripsLargeInputs) { expect_round_trips(large_cases()); }

TEST(LevelEncoderSlow, LevelsAreMonotoneInSizeOnRealData) {
  for (const char* name : {"linux100.tar.4m", "cc1plus.bin.4m"}) {
    const Bytes input = test::corpus_file(name);
    if (input.empty()) GTEST_SKIP() << name << " missing";
    uint64_t previous = UINT64_MAX;
    for (int level = kFastestLevel; level <= kBestLevel; ++level) {
      const uint64_t size = encode_level(input, level, 0).size();
      EXPECT_LE(size, previous) << name << ", level " << level;
      previous = size;
    }
  }
}

#endif  // VELORINTH_SLOW_TESTS

}  // namespace
}  // namespace velorinth
