// Benchmark mode end to end: one extra argument makes 64 decode passes and then the 1024 copies
// of 512 MiB (about a minute), after the output file has been written.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "codec.h"
#include "run_tool.h"
#include "test_util.h"
#include "version.h"

namespace velorinth::test {
namespace {

TEST(ToolBenchmarkTest, DecompressionWithOneExtraArgument) {
  // 16 literal zeros, then 65,536 matches of 16 bytes at offset 16 (0D 01): 1 MiB + 16 decoded,
  // enough for a figure above 0.
  Bytes stream = {0xF0};
  stream.resize(16, 0);
  stream.insert(stream.end(), {0x10, 0x00});
  for (int i = 0; i < 65536; ++i) stream.insert(stream.end(), {0x0D, 0x01});
  const Bytes decoded(16 + 16 * 65536, 0);

  ToolFolder folder;
  folder.write("big.Velorinth", stream);
  const ToolRun run = run_tool(folder, {"big.Velorinth", "bench"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(mask_times(run.out),
            std::string(kBanner) + "\n" + "Decompressing " + std::to_string(stream.size()) +
                " bytes ...\n"
                "RAM-to-RAM performance: # MB/s.\n"
                "Memory pool starting address: # ... 64 byte aligned, OK\n"
                "Copying a 512MB block 1024 times i.e. 512GB READ + 512GB WRITTEN ...\n"
                "memcpy(): (512MB block); 524288MB copied in # clocks or #MB per clock\n"
                "RAM-to-RAM performance vs memcpy() ratio (bigger-the-better): #%\n");
  // The same file as a plain run.
  EXPECT_TRUE(folder.read("big") == decoded);

  std::smatch m;
  // 64 passes multiply a whole MB/s figure.
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex(R"(performance: ([0-9]+) MB/s\.)")));
  EXPECT_EQ(std::stoull(m[1]) % 64, 0u);
  // The block is the pool's first multiple of 64.
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex(R"(address: 0x([0-9a-f]+) )")));
  EXPECT_EQ(std::stoull(m[1], nullptr, 16) % 64, 0u);
  // The MB per clock is 524288 / clocks.
  ASSERT_TRUE(std::regex_search(run.out, m,
                                std::regex(R"(copied in ([0-9]+) clocks or ([0-9.]+)MB)")));
  const int clocks = std::stoi(m[1]);
  EXPECT_GE(clocks, 1);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.3f",
                static_cast<double>(524288.0f / static_cast<float>(clocks)));
  EXPECT_EQ(m[2].str(), expected);
}

}  // namespace
}  // namespace velorinth::test
