// The encoder's output pinned to checked-in data, so that a change to the list of tries, the
// regions or the greedy pass shows even where the fast and the plain encoder would change
// together (they are otherwise only held to each other):
//   - the shipped sample: its stream (tests/data/sample.txt.Velorinth) and its counters, as the
//     report prints them (tests/data/sample.txt.report), from both encoders and from the program;
//   - the corpus files, when present: the size and XXH3-64 of encode_stream's stream of each,
//     taken from the program's output files at commit 28625aa, before the segmented encoder and
//     the stream core existed.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "codec.h"
#include "support.h"

namespace velorinth::test {
namespace {

const std::string kData = std::string(VELORINTH_SOURCE_DIR) + "/tests/data/";

std::string report_of(const CompressionStats& stats) {
  return captured([&](FILE* f) { print_compression_report(stats, f); });
}

TEST(Golden, SampleStreamAndCounters) {
  const Bytes sample = read_file(kData + "sample.txt");
  const Bytes stream = read_file(kData + "sample.txt.Velorinth");
  const std::string report = read_text(kData + "sample.txt.report");
  ASSERT_EQ(sample.size(), 2450u);
  ASSERT_EQ(stream.size(), 1692u);
  ASSERT_FALSE(report.empty());

  const auto n = static_cast<uint32_t>(sample.size());
  Bytes out(max_stream_size(n));
  CompressionStats stats;
  out.resize(encode_stream_plain(sample.data(), n, out.data(), &stats));
  EXPECT_TRUE(out == stream) << "encode_stream_plain: " << out.size() << " bytes";
  EXPECT_EQ(report_of(stats), report) << "encode_stream_plain";
  for (unsigned threads : {1u, 0u}) {
    SCOPED_TRACE(threads);
    out.assign(max_stream_size(n), 0);
    out.resize(encode_stream(sample.data(), n, out.data(), &stats, nullptr, threads));
    EXPECT_TRUE(out == stream) << "encode_stream: " << out.size() << " bytes";
    EXPECT_EQ(report_of(stats), report) << "encode_stream";
  }
  EXPECT_TRUE(decode(stream) == sample);

  // The program writes the same file and prints the same report.
  TempFolder folder;
  folder.write("sample.txt", sample);
  const ProgramRun run = run_tool(folder, {"sample.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(mask_times(run.out), banner() + "Compressing 2450 bytes ...\n"
                                            "|; Each rotation means 64KB are encoded; Done 100%\n" +
                                     report + "RAM-to-RAM performance: # bytes/s.\n");
  EXPECT_TRUE(folder.read("sample.txt.Velorinth") == stream);
}

struct CorpusCase {
  const char* name;
  uint64_t size;          // the input's
  uint64_t input_xxh3;    // the input's, to tell another file of the same name
  uint64_t stream_size;   // encode_stream's stream
  uint64_t stream_xxh3;
};

// Streams of the corpus files; skips the files that are missing or are not the ones pinned.
void expect_pinned_streams(std::initializer_list<CorpusCase> cases) {
  int checked = 0;
  for (const CorpusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = corpus_file(c.name);
    if (input.size() != c.size || XXH3_64bits(input.data(), input.size()) != c.input_xxh3) {
      std::printf("%s: %s, not checked\n", c.name,
                  input.empty() ? "missing from the corpus" : "another file than the pinned one");
      continue;
    }
    Bytes stream(max_stream_size(input.size()));
    CompressionStats stats;
    stream.resize(encode_stream(input.data(), static_cast<uint32_t>(input.size()), stream.data(),
                                &stats));
    EXPECT_EQ(stream.size(), c.stream_size);
    EXPECT_EQ(XXH3_64bits(stream.data(), stream.size()), c.stream_xxh3)
        << std::hex << "0x" << XXH3_64bits(stream.data(), stream.size());
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no pinned corpus file in " << corpus_dir();
}

TEST(Golden, CorpusSlices) {
  expect_pinned_streams({
      {"linux100.tar.1m", 1048576, 0xf22e1ff894281ae0, 326180, 0xf2ac75cf9d5b9c6d},
      {"cc1plus.bin.1m", 1048576, 0x4d3138111aeeea4e, 673909, 0xa33e42608365dcab},
      {"icudata.bin.1m", 1048576, 0xd9d315367938bd81, 786598, 0x3e8d7652b88abc39},
      {"linux100.tar.4m", 4194304, 0x1996028204c6a834, 1148753, 0xa59e2629fe957ea3},
      {"cc1plus.bin.4m", 4194304, 0xce3fb2dceb895e3f, 2223219, 0xeadd3ee73390f979},
      {"icudata.bin.4m", 4194304, 0x88ff8f839bdc9835, 3198258, 0x6e69d278f8265295},
  });
}

TEST(Golden, CorpusFiles) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
  GTEST_SKIP() << "166 MB of input is for optimized builds; the slices are checked here";
#endif
  expect_pinned_streams({
      {"linux100.tar", 100000000, 0x5d97c594161d0768, 24696371, 0x2a342a5c6cdd324d},
      {"cc1plus.bin", 35464168, 0xf1408f656b8e04fa, 17484606, 0x0f9d51ad150b561a},
      {"icudata.bin", 31262256, 0xb6d1057b4d9748d5, 13987966, 0x253c2f2ea189826e},
  });
}

}  // namespace
}  // namespace velorinth::test
