// The encoder: golden streams and counters, the progress lines, the statistics report, and
// round trips. Every stream is made by both encode_stream_plain and encode_stream, which must
// agree byte for byte, in their counters and in their console lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec.h"
#include "reference_search.h"
#include "support.h"

namespace velorinth::test {
namespace {

std::string stats_string(const CompressionStats& s) {
  const uint64_t counters[] = {
      s.NumberOfFullLiterals,
      s.NumberOfTinyMatchesShortWindow,    s.NumberOfShortMatchesShortWindow,
      s.NumberOfMediumMatchesShortWindow,  s.NumberOfLongMatchesShortWindow,
      s.NumberOfTinyMatchesMediumWindow,   s.NumberOfShortMatchesMediumWindow,
      s.NumberOfMediumMatchesMediumWindow, s.NumberOfLongMatchesMediumWindow,
      s.NumberOfShortMatchesLongWindow,    s.NumberOfMediumMatchesLongWindow,
      s.NumberOfLongMatchesLongWindow};
  std::string out;
  for (uint64_t c : counters) out += std::to_string(c) + " ";
  return out;
}

constexpr uint8_t kUnwritten = 0xEE;

struct Encoded {
  Bytes stream;
  CompressionStats stats;
  std::string progress;
};

// Encodes with one encoder into an area of exactly the stream bound plus guard bytes, and checks
// that nothing past the returned length was written.
template <class Encoder>
Encoded encode_with(Encoder encoder, const Bytes& input) {
  const size_t bound = max_stream_size(input.size());
  Bytes area(bound + 64, kUnwritten);
  Encoded e;
  ConsoleCapture progress;
  const uint32_t n = encoder(input.data(), static_cast<uint32_t>(input.size()), area.data(),
                             &e.stats, progress.file());
  e.progress = progress.text();
  EXPECT_LE(n, bound);
  for (size_t i = n; i < area.size(); ++i) {
    if (area[i] != kUnwritten) {
      ADD_FAILURE() << "byte " << i << " written past the stream's end " << n;
      break;
    }
  }
  e.stream.assign(area.begin(), area.begin() + n);
  return e;
}

// Both encoders on one input: same stream, counters and lines; the stream decodes back.
Encoded encode_both(const Bytes& input) {
  const Encoded plain = encode_with(
      [](const uint8_t* in, uint32_t size, uint8_t* out, CompressionStats* stats, FILE* p) {
        return encode_stream_plain(in, size, out, stats, p);
      },
      input);
  const Encoded fast = encode_with(
      [](const uint8_t* in, uint32_t size, uint8_t* out, CompressionStats* stats, FILE* p) {
        return encode_stream(in, size, out, stats, p);
      },
      input);
  EXPECT_TRUE(fast.stream == plain.stream) << "fast and plain streams differ";
  EXPECT_EQ(stats_string(fast.stats), stats_string(plain.stats));
  EXPECT_EQ(fast.progress, plain.progress);
  // The tests' and fuzz targets' reference search, which keeps its pair table, too.
  const Encoded reference = encode_with(
      [](const uint8_t* in, uint32_t size, uint8_t* out, CompressionStats* stats, FILE* p) {
        return reference::encode_stream(in, size, out, stats, p);
      },
      input);
  EXPECT_TRUE(reference.stream == plain.stream) << "the reference search's stream differs";
  EXPECT_EQ(stats_string(reference.stats), stats_string(plain.stats));
  EXPECT_EQ(reference.progress, plain.progress);
  EXPECT_TRUE(decode(plain.stream) == input) << "stream does not decode back";
  return plain;
}

Bytes range(uint8_t first, uint8_t last) {
  Bytes b;
  for (int v = first; v <= last; ++v) b.push_back(static_cast<uint8_t>(v));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

CompressionStats counters(uint32_t full_literals, uint32_t tiny_short, uint32_t short_short,
                          uint32_t medium_short, uint32_t long_short) {
  CompressionStats s{};
  s.NumberOfFullLiterals = full_literals;
  s.NumberOfTinyMatchesShortWindow = tiny_short;
  s.NumberOfShortMatchesShortWindow = short_short;
  s.NumberOfMediumMatchesShortWindow = medium_short;
  s.NumberOfLongMatchesShortWindow = long_short;
  return s;
}

struct Case {
  const char* name;
  Bytes input;
  Bytes expected;
  CompressionStats stats;
};

TEST(EncoderTest, GoldenStreams) {
  const Case cases[] = {
      {"empty", {}, {}, counters(0, 0, 0, 0, 0)},
      {"one_byte", {0x41}, {0x10, 0x41}, counters(0, 0, 0, 0, 0)},
      {"16_different_bytes", range(0, 15),
       cat({{0xF0}, range(0, 14),  // full run of 15, counted: a literal follows
            {0x10, 0x0F}}),        // run of 1
       counters(1, 0, 0, 0, 0)},
      // 34 bytes: position 0 has no region, every later one lies in the last 33.
      {"34_bytes_no_match", range(0x00, 0x21),
       cat({{0xF0}, range(0x00, 0x0E),  // run of 15
            {0xF0}, range(0x0F, 0x1D),  // run of 15
            {0x40}, range(0x1E, 0x21)}),  // run of 4
       counters(2, 0, 0, 0, 0)},
      {"50_zero_bytes", Bytes(50, 0),
       cat({{0x40, 0, 0, 0, 0},  // positions 0-3: no region holds a needle yet
            {0x41, 0x00},        // position 4: length 4, offset 4, 2-byte token
            {0x85, 0x00},        // position 8: length 8, offset 8
            {0x0D, 0x01},        // position 16: length 16, offset 16
            {0xF0}, Bytes(15, 0),  // positions 32-46: the last 33 are literals
            {0x30, 0, 0, 0}}),     // positions 47-49
       counters(1, 1, 1, 0, 1)},
      // Bytes 1..15 twice, then 20 new bytes: the second copy starts with a match.
      {"15_literals_then_a_match", cat({range(1, 15), range(1, 15), range(0x80, 0x93)}),
       cat({{0xF0}, range(1, 15),  // run of 15 closed by a match: 0xF0, not counted
            {0xF9, 0x00},          // position 15: length 12, offset 15, 2-byte token
            {0xF0}, range(13, 15), range(0x80, 0x8B),  // position 27 on: in the last 33
            {0x80}, range(0x8C, 0x93)}),
       counters(1, 0, 0, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = encode_both(c.input);
    EXPECT_TRUE(e.stream == c.expected) << "stream of " << e.stream.size() << " bytes, expected "
                                        << c.expected.size();
    EXPECT_EQ(stats_string(e.stats), stats_string(c.stats));
  }
}

std::string progress_line(const char* spinner, int percent, char end) {
  return std::string(spinner) + "; Each rotation means 64KB are encoded; Done " +
         std::to_string(percent) + "%" + end;
}

TEST(EncoderTest, ProgressLines) {
  const struct {
    const char* name;
    size_t size;
    std::string expected;
  } cases[] = {
      {"empty", 0, progress_line("|", 100, '\n')},
      {"65535_bytes_no_crossing", 65535, progress_line("|", 100, '\n')},
      {"65536_bytes_crossing_on_the_last_byte", 65536,
       progress_line("|", 100, '\r') + progress_line("/", 100, '\n')},
      {"262143_bytes", 262143,
       progress_line("|", 25, '\r') + progress_line("/", 50, '\r') +
           progress_line("-", 75, '\r') + progress_line("\\", 100, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_both(Bytes(c.size, 0)).progress, c.expected);
  }
}

std::string report_of(const CompressionStats& stats) {
  ConsoleCapture out;
  print_compression_report(stats, out.file());
  return out.text();
}

TEST(EncoderTest, ReportLines) {
  EXPECT_EQ(report_of(encode_both({}).stats),
            "NumberOfFullLiterals (lower-the-better): 0\n"
            "Legend: MatchLengths: 4=Tiny, 8=Short, 12=Medium, 16=Long; "
            "WindowSizes: 2/3/4=Short/Medium/Long\n"
            "NumberOf(Tiny)Matches[Short]Window (4)[2]: 0\n"
            "NumberOf(Short)Matches[Short]Window (8)[2]: 0\n"
            "NumberOf(Medium)Matches[Short]Window (12)[2]: 0\n"
            "NumberOf(Long)Matches[Short]Window (16)[2]: 0\n"
            "NumberOf(Tiny)Matches[Medium]Window (4)[3]: 0\n"
            "NumberOf(Short)Matches[Medium]Window (8)[3]: 0\n"
            "NumberOf(Medium)Matches[Medium]Window (12)[3]: 0\n"
            "NumberOf(Long)Matches[Medium]Window (16)[3]: 0\n"
            "NumberOf(Short)Matches[Long]Window (8)[4]: 0\n"
            "NumberOf(Medium)Matches[Long]Window (12)[4]: 0\n"
            "NumberOf(Long)Matches[Long]Window (16)[4]: 0\n");
  EXPECT_EQ(report_of(encode_both(Bytes(50, 0)).stats),
            "NumberOfFullLiterals (lower-the-better): 1\n"
            "Legend: MatchLengths: 4=Tiny, 8=Short, 12=Medium, 16=Long; "
            "WindowSizes: 2/3/4=Short/Medium/Long\n"
            "NumberOf(Tiny)Matches[Short]Window (4)[2]: 1\n"
            "NumberOf(Short)Matches[Short]Window (8)[2]: 1\n"
            "NumberOf(Medium)Matches[Short]Window (12)[2]: 0\n"
            "NumberOf(Long)Matches[Short]Window (16)[2]: 1\n"
            "NumberOf(Tiny)Matches[Medium]Window (4)[3]: 0\n"
            "NumberOf(Short)Matches[Medium]Window (8)[3]: 0\n"
            "NumberOf(Medium)Matches[Medium]Window (12)[3]: 0\n"
            "NumberOf(Long)Matches[Medium]Window (16)[3]: 0\n"
            "NumberOf(Short)Matches[Long]Window (8)[4]: 0\n"
            "NumberOf(Medium)Matches[Long]Window (12)[4]: 0\n"
            "NumberOf(Long)Matches[Long]Window (16)[4]: 0\n");
  // Each line's length and token size are fixed by the line, whatever the count.
  CompressionStats s{};
  s.NumberOfLongMatchesMediumWindow = 7;
  s.NumberOfMediumMatchesLongWindow = 2147483647;
  const std::string report = report_of(s);
  EXPECT_NE(report.find("\nNumberOf(Long)Matches[Medium]Window (16)[3]: 7\n"), std::string::npos);
  EXPECT_NE(report.find("\nNumberOf(Medium)Matches[Long]Window (12)[4]: 2147483647\n"),
            std::string::npos);
}

TEST(EncoderTest, RoundTripsOnCraftedData) {
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"zeros", Bytes(100000, 0)},
      {"period_2", periodic(20000, 2, 1)},
      {"period_3", periodic(20000, 3, 2)},
      {"period_5", periodic(20000, 5, 3)},
      {"period_7", periodic(20000, 7, 4)},
      {"period_4097", periodic(20000, 4097, 5)},
      {"random", random_bytes(8192, 6)},
      {"few_symbols", [] {
         Bytes b = random_bytes(8192, 7);
         for (auto& x : b) x = static_cast<uint8_t>(0x80 | (x & 3));
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encode_both(c.input);
  }
}

TEST(EncoderTest, RoundTripWithAllThreeTokenSizes) {
  // A random block repeated after runs of short periods, at distances that only R256K, then R1M,
  // then R256M reach; the periods themselves match cheaply within R4K.
  const Bytes block = random_bytes(4096, 11);
  const Bytes input = cat({block, periodic(8000, 7, 12), block, periodic(300000, 5, 13), block,
                           periodic(1050000, 3, 14), block, random_bytes(64, 15)});
  const Encoded e = encode_both(input);
  EXPECT_GT(e.stats.NumberOfLongMatchesShortWindow, 0u);
  EXPECT_GT(e.stats.NumberOfLongMatchesMediumWindow, 0u);
  EXPECT_GT(e.stats.NumberOfLongMatchesLongWindow, 0u);
}

TEST(EncoderTest, RoundTripOnRealData) {
  const Bytes input = corpus_file("linux100.tar", 65536);
  if (input.size() < 65536) GTEST_SKIP() << "corpus file linux100.tar missing";
  const Encoded e = encode_both(input);
  EXPECT_LT(e.stream.size(), input.size());
}

}  // namespace
}  // namespace velorinth::test
