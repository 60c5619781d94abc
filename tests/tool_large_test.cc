// The program at the edge of the largest decoded size, 2,147,483,647 bytes: a stream that
// decodes to exactly that many is written in full, one that decodes to one byte more is refused
// before anything is written. Each needs a 268 MB stream and up to 2 GiB of memory and disk, so
// these tests carry the `large` label.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "codec.h"
#include "test_util.h"
#include "tool_process.h"

namespace velorinth::test {
namespace {

// repeating_stream(k) decodes to 16 * (k + 1) bytes: k = 2^27 - 1 reaches 2^31, one byte over.
constexpr size_t kCopiesToTheLimit = (size_t{1} << 27) - 2;

class ToolLargeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/velorinth-large-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ToolLargeTest, OneByteOverTheLargestDecodedSizeIsRefused) {
  const Bytes stream = repeating_stream(kCopiesToTheLimit + 1);
  ASSERT_EQ(16 * (kCopiesToTheLimit + 2), uint64_t{kMaxInputSize} + 1);
  write_bytes(dir_ / "over.Velorinth", stream);
  const ProcessRun run = run_program(dir_, {"over.Velorinth"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 13);
  EXPECT_EQ(run.out, banner() + "Decompressing " + std::to_string(stream.size()) +
                         " bytes ...\n" + cant("decode", "over.Velorinth"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listing(dir_), std::set<std::string>{"over.Velorinth"});
}

TEST_F(ToolLargeTest, ExactlyTheLargestDecodedSizeIsWritten) {
  // 16 + 16 * kCopiesToTheLimit bytes, then a run of 15 literals: 2,147,483,647 in all.
  Bytes stream = repeating_stream(kCopiesToTheLimit);
  const std::string tail = "ABCDEFGHIJKLMNO";
  stream.push_back(0xF0);
  stream.insert(stream.end(), tail.begin(), tail.end());
  write_bytes(dir_ / "edge.Velorinth", stream);
  const ProcessRun run = run_program(dir_, {"edge.Velorinth"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(mask_rates(run.out), banner() + decompression_lines(stream.size()));
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(fs::file_size(dir_ / "edge"), kMaxInputSize);

  // "abcdefghijklmnop" over and over, then the tail; read back in blocks.
  FILE* f = std::fopen((dir_ / "edge").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const std::string pattern = "abcdefghijklmnop";
  std::vector<char> block(1 << 24);
  uint64_t pos = 0;
  uint64_t mismatches = 0;
  const uint64_t body = kMaxInputSize - tail.size();
  for (size_t n; (n = std::fread(block.data(), 1, block.size(), f)) > 0;) {
    for (size_t i = 0; i < n; ++i, ++pos) {
      const char want = pos < body ? pattern[pos % 16] : tail[pos - body];
      mismatches += block[i] != want;
    }
  }
  std::fclose(f);
  EXPECT_EQ(pos, kMaxInputSize);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace velorinth::test
