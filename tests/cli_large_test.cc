// vlz on the 1.37 GB Linux source tar through pipes both ways, each side held to an address
// space well below what the tar would need if it were held whole with the encoder's index over
// it (skipped when the corpus has no linux.tar); and a listing past 2^31 decoded bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli_shell.h"
#include "support.h"

namespace velorinth::test {
namespace {

// Compression holds a window and its index within the stream core's budget (5 GiB), plus the
// threads' stacks and heaps; the whole tar with its index would take over 10 GiB.
constexpr unsigned long long kCompressAddressSpaceKiB = 8ull << 20;
// Decompression holds the stream, the decoded bytes (1.28 GiB) and a reserved output area.
constexpr unsigned long long kDecompressAddressSpaceKiB = 6ull << 20;

std::string corpus_path(const std::string& name) {
  const char* dir = std::getenv("VELORINTH_CORPUS");
  return (dir != nullptr ? std::string(dir) : std::string(VELORINTH_SOURCE_DIR) + "/corpus") + "/" + name;
}

TEST(CliLargeTest, LinuxTarThroughPipes) {
  const std::string tar = corpus_path("linux.tar");
  if (!std::filesystem::exists(tar)) GTEST_SKIP() << "no " << tar;
  TempFolder folder;
  const std::string command =
      "set -o pipefail; cat '" + tar + "' | (ulimit -v " + std::to_string(kCompressAddressSpaceKiB) +
      "; vlz) | (ulimit -v " + std::to_string(kDecompressAddressSpaceKiB) + "; vlz -d) | cmp - '" +
      tar + "'";
  const Transcript run = run_shell(folder.work(), command);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// vlz -l and -t of a stream without a trailer that decodes past 2^31 bytes: listed through the
// stream core, in its bounded memory (a 1 GiB address space), as -t tests it; before, -l read
// the stream whole and refused it as "not a valid compressed stream".
TEST(CliLargeTest, ListsAnUnmarkedStreamPast2GiB) {
  TempFolder folder;
  const std::string limit = "ulimit -v " + std::to_string(1ull << 20) + "; ";
  const Transcript made = run_shell(
      folder.work(), "head -c 2147483648 /dev/zero | vlz --no-check -c > z.Velorinth");
  ASSERT_EQ(made.status, 0) << made.err;
  const Transcript list = run_shell(folder.work(), limit + "vlz -l z.Velorinth");
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("     2.00 GB  "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  no       z.Velorinth\n"), std::string::npos) << list.out;
  const Transcript test = run_shell(folder.work(), limit + "vlz -t -v z.Velorinth");
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_NE(test.err.find("=> 2.00 GB, no trailer to check"), std::string::npos) << test.err;
}

}  // namespace
}  // namespace velorinth::test
