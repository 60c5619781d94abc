// Benchmark mode end to end: one extra argument makes 64 decode passes, and in both modes the
// 1024 copies of 512 MiB (about half a minute each) after the output file has been written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "codec.h"
#include "support.h"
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

  TempFolder folder;
  folder.write("big.Velorinth", stream);
  const ProgramRun run = run_tool(folder, {"big.Velorinth", "bench"});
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

  // 64 passes multiply a whole MB/s figure.
  const std::string figure = field_after(run.out, "RAM-to-RAM performance: ", "0123456789");
  ASSERT_FALSE(figure.empty());
  EXPECT_EQ(std::stoull(figure) % 64, 0u);
  // The block is the pool's first multiple of 64.
  const std::string address = field_after(run.out, "starting address: 0x", "0123456789abcdef");
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(std::stoull(address, nullptr, 16) % 64, 0u);
  // The MB per clock is 524288 / clocks, in single precision.
  const std::string clocks = field_after(run.out, "copied in ", "0123456789");
  ASSERT_FALSE(clocks.empty());
  EXPECT_GE(std::stoi(clocks), 1);
  char per_clock[32];
  std::snprintf(per_clock, sizeof per_clock, "%.3f",
                static_cast<double>(524288.0f / static_cast<float>(std::stoi(clocks))));
  EXPECT_EQ(field_after(run.out, " clocks or ", "0123456789."), per_clock);
}

TEST(ToolBenchmarkTest, CompressionOfASmallInput) {
  // 50 bytes: the compression buffer alone would be far below the copies' 1 GiB + 64 pool.
  TempFolder folder;
  folder.write("z.bin", Bytes(50, 0));
  const ProgramRun run = run_tool(folder, {"z.bin", "bench"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string out = mask_times(run.out);
  const std::string tail =
      "RAM-to-RAM performance: # bytes/s.\n"
      "Memory pool starting address: # ... 64 byte aligned, OK\n"
      "Copying a 512MB block 1024 times i.e. 512GB READ + 512GB WRITTEN ...\n"
      "memcpy(): (512MB block); 524288MB copied in # clocks or #MB per clock\n"
      "RAM-to-RAM performance vs memcpy() ratio (bigger-the-better): #%\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(out.rfind(std::string(kBanner) + "\nCompressing 50 bytes ...\n", 0), 0u);
  EXPECT_EQ(folder.read("z.bin.Velorinth").size(), 31u);
}

}  // namespace
}  // namespace velorinth::test
