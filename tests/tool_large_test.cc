// The program's decompression past 32 bits: a stream that decodes to more than 4 GiB under an
// address-space limit of 1 GiB, a malformed stream that is found bad after more than 2 GiB of
// decoded bytes, and benchmark mode past the 2,147,483,647 bytes it holds in memory. The streams
// are 16 distinct bytes, then 16-byte matches at offset 16 (two stream bytes each), then a tail;
// they are written in pieces and the outputs checked against the pattern in blocks, so that no
// large buffer is held. Each run writes up to 4.3 GB to disk: these tests carry the `large` label.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec.h"
#include "support.h"

namespace velorinth::test {
namespace {

const std::string kPattern = "abcdefghijklmnop";

// Writes repeating_stream(copies) followed by `tail`, without holding it: it decodes to
// 16 * (copies + 1) pattern bytes and then what the tail decodes to.
void write_long_stream(const fs::path& path, uint64_t copies, const Bytes& tail) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const Bytes head = repeating_stream(0);
  ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());
  Bytes matches(size_t{1} << 20);
  for (size_t i = 0; i < matches.size(); i += 2) {
    matches[i] = 0x0D;  // a 16-byte match at offset 16, 2-byte token
    matches[i + 1] = 0x01;
  }
  for (uint64_t left = copies; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, matches.size() / 2));
    ASSERT_EQ(std::fwrite(matches.data(), 2, n, f), n);
    left -= n;
  }
  if (!tail.empty()) {
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// True when the file holds `body` pattern bytes and then exactly `tail`.
void expect_pattern_file(const fs::path& path, uint64_t body, const std::string& tail) {
  ASSERT_EQ(fs::file_size(path), body + tail.size());
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  constexpr size_t kBlock = size_t{16} << 20;
  std::string want;
  while (want.size() < kBlock) want += kPattern;
  std::vector<char> got(kBlock);
  uint64_t mismatched_blocks = 0;
  for (uint64_t at = 0; at < body; at += kBlock) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, body - at));
    ASSERT_EQ(std::fread(got.data(), 1, n, f), n);
    mismatched_blocks += std::memcmp(got.data(), want.data(), n) != 0;
  }
  std::string rest(tail.size() + 1, '\0');
  rest.resize(std::fread(rest.data(), 1, rest.size(), f));
  std::fclose(f);
  EXPECT_EQ(mismatched_blocks, 0u);
  EXPECT_EQ(rest, tail);
}

using ToolLargeTest = TempFolderTest;

const std::string kTail = "ABCDEFGHIJKLMNO";

Bytes literal_tail() {
  Bytes t{0xF0};
  t.insert(t.end(), kTail.begin(), kTail.end());
  return t;
}

TEST_F(ToolLargeTest, PastFourGiBInAnAddressSpaceOfOneGiB) {
  // 2^28 + 2^20 copies: 4,311,744,528 pattern bytes; then the farthest match there is, 16 bytes
  // from 268,435,455 back (one more than a multiple of 16 before the pattern's start, so
  // "bcdefghijklmnopa"), long after the window first slid; then the literal tail.
  constexpr uint64_t kCopies = (uint64_t{1} << 28) + (uint64_t{1} << 20);
  constexpr uint64_t kBody = 16 * (kCopies + 1);
  static_assert(kBody > (uint64_t{1} << 32));
  Bytes tail{0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes literals = literal_tail();
  tail.insert(tail.end(), literals.begin(), literals.end());
  write_long_stream(dir_ / "big.Velorinth", kCopies, tail);
  const uint64_t stream_size = fs::file_size(dir_ / "big.Velorinth");
  const ProgramRun run = run_program(dir_, {"big.Velorinth"}, {}, rlim_t{1} << 30);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(mask_times(run.out), banner() + decompression_lines(stream_size));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"big", "big.Velorinth"}));
  expect_pattern_file(dir_ / "big", kBody, "bcdefghijklmnopa" + kTail);
}

TEST_F(ToolLargeTest, MalformedPastTwoGiBReplacesNothing) {
  // 2^27 + 2^20 copies (2,164,260,880 bytes), then a literal run that the stream's end cuts
  // short.
  const Bytes bad{0xF0, 'A', 'B'};
  write_long_stream(dir_ / "bad.Velorinth", (uint64_t{1} << 27) + (uint64_t{1} << 20), bad);
  const Bytes old{'o', 'l', 'd', '\n'};
  write_bytes(dir_ / "bad", old);
  const ProgramRun run = run_program(dir_, {"bad.Velorinth"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 13);
  EXPECT_EQ(run.out, banner() + "Decompressing " +
                         std::to_string(fs::file_size(dir_ / "bad.Velorinth")) + " bytes ...\n" +
                         cant("decode", "bad.Velorinth"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"bad", "bad.Velorinth"}));
  EXPECT_EQ(read_file(dir_ / "bad"), old);
}

TEST_F(ToolLargeTest, BenchmarkModePastTheBytesHeldInMemory) {
  // 2^27 copies: 2,147,483,664 bytes, 17 more than benchmark mode's passes hold in memory, so
  // the 64 passes stream: the first into the file, the others into nothing.
  constexpr uint64_t kCopies = uint64_t{1} << 27;
  constexpr uint64_t kBody = 16 * (kCopies + 1);
  static_assert(kBody > kMaxInputSize);
  write_long_stream(dir_ / "b.Velorinth", kCopies, {});
  const ProgramRun run = run_program(dir_, {"b.Velorinth", "bench"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string out = mask_times(run.out);
  const std::string start = banner() + decompression_lines(fs::file_size(dir_ / "b.Velorinth")) +
                            "Memory pool starting address: ";
  EXPECT_EQ(out.substr(0, start.size()), start);
  EXPECT_NE(out.find("\nRAM-to-RAM performance vs memcpy() ratio (bigger-the-better): "),
            std::string::npos);
  // 64 passes multiply a whole MB/s figure.
  const size_t at = run.out.find("RAM-to-RAM performance: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(std::stoull(run.out.substr(at + 24)) % 64, 0u);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"b", "b.Velorinth"}));
  expect_pattern_file(dir_ / "b", kBody, "");
}

}  // namespace
}  // namespace velorinth::test
