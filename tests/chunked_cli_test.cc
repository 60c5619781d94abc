// Chunked files through the whole programs, as a user meets them: vlz --chunk-size writes the
// library's chunked stream from a file or a pipe on any thread count, vlz and Velorinth decode it
// (from the index in a file, in order from a pipe) to the same bytes, and a damaged chunk or
// index, a cut or a lying record is refused with the usual message, leaving no output behind.
// Each table case is a bash command run in a fresh folder of fixtures with its exact standard
// output, standard error and status (ShellFixture in cli_shell.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chunked_stream_util.h"
#include "cli_shell.h"
#include "codec.h"
#include "engine.h"
#include "marked_stream_util.h"
#include "progress.h"
#include "support.h"
#include "version.h"

namespace velorinth::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChunk = 4096;

class ChunkedCliTest : public ShellFixture<ChunkedCliTest> {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempFolder();
    const TempFolder& f = *fixtures_;
    const Bytes text = text_input(60000, 1);
    f.write("text", text);
    // The library's chunked stream, and its whole-input marked stream, made in this process at
    // vlz's default level.
    Bytes chunked(max_chunked_stream_size(text.size(), kChunk));
    chunked.resize(encode_chunked_stream(text.data(), text.size(), kChunk, chunked.data(), nullptr,
                                         0, kDefaultLevel));
    f.write("lib.Velorinth", chunked);
    Bytes marked(max_marked_stream_size(text.size()));
    CompressionStats stats;
    marked.resize(encode_marked_stream(text.data(), static_cast<uint32_t>(text.size()),
                                       marked.data(), &stats, nullptr, 0, kDefaultLevel));
    f.write("marked.Velorinth", marked);

    TrailerInfo info;
    ASSERT_EQ(find_trailer(chunked.data(), chunked.size(), &info), TrailerStatus::kValid);
    ASSERT_EQ(info.chunk_count, 15u);
    const size_t trailer_at = chunked.size() - info.trailer_size;
    uint64_t third_chunk = kStartMarkerSize;
    for (uint32_t i = 0; i < 2; ++i) {
      third_chunk += read_chunk_record(chunked.data(), chunked.size(), info, i).stream_size;
    }
    const auto with_flip = [&](size_t at) {
      Bytes s = chunked;
      s[at] ^= 0x10;
      return s;
    };
    f.write("chunk.Velorinth", with_flip(third_chunk + 50));
    f.write("index.Velorinth", with_flip(trailer_at + 4 * 28 + 96 * 3 + 9));
    f.write("cut.Velorinth", Bytes(chunked.begin(), chunked.end() - 1));
    const Bytes a = text_input(5000, 2), b = text_input(7000, 3);
    Bytes whole;
    f.write("lying.Velorinth",
            chunked_with_a_lying_record(a, b, bare_stream(a), bare_stream(b), &whole));
  }
};

using Case = ShellCase;

class ChunkedCliCaseTest : public ChunkedCliTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ChunkedCliCaseTest, Transcript) { expect_transcript(GetParam()); }

const std::string kDamaged = ": damaged: it does not match its integrity trailer\n";

const Case kCases[] = {
    // Compression: the library's bytes, whatever the thread count and the input's kind.
    {"file", "vlz -q --chunk-size=4K text -o t && cmp t lib.Velorinth", 0, "", ""},
    {"threads", "vlz -T1 --chunk-size 4096 -c text | cmp - lib.Velorinth && vlz -T7 "
                "--chunk-size=4k -c text | cmp - lib.Velorinth",
     0, "", ""},
    {"pipe", "cat text | vlz --chunk-size=4K | cmp - lib.Velorinth", 0, "", ""},
    {"zero_is_the_whole_input_stream", "vlz --chunk-size=0 -c text | cmp - marked.Velorinth", 0,
     "", ""},
    // Decompression: from the index in a file, in order from a pipe.
    {"decompress_file", "vlz -d lib.Velorinth -o back && cmp back text", 0, "",
     "lib.Velorinth: {size:lib.Velorinth} => {size:text}, back\n"},
    {"decompress_stdin_file", "vlz -d < lib.Velorinth | cmp - text", 0, "", ""},
    {"decompress_pipe", "cat lib.Velorinth | vlz -d | cmp - text", 0, "", ""},
    {"decompress_one_thread", "vlz -T1 -dc lib.Velorinth | cmp - text", 0, "", ""},
    {"test", "vlz -t lib.Velorinth", 0, "",
     "lib.Velorinth: OK, {size:lib.Velorinth} => {size:text}, checksum matches\n"},
    {"velorinth_decodes_it",
     "cp lib.Velorinth v.Velorinth && Velorinth v.Velorinth > /dev/null && cmp v text", 0, "", ""},
    // Refusals: the message of a damaged or cut stream, and no output, or the old one kept.
    {"damaged_chunk", "vlz -d chunk.Velorinth; echo $?; ls chunk*", 0, "1\nchunk.Velorinth\n",
     "vlz: chunk.Velorinth" + kDamaged},
    {"damaged_chunk_keeps_the_old_output", "echo old > chunk; vlz -df chunk.Velorinth; cat chunk",
     0, "old\n", "vlz: chunk.Velorinth" + kDamaged},
    {"damaged_index", "vlz -d index.Velorinth; echo $?; ls index*", 0, "1\nindex.Velorinth\n",
     "vlz: index.Velorinth" + kDamaged},
    {"cut", "vlz -d cut.Velorinth; echo $?; ls cut*", 0, "1\ncut.Velorinth\n",
     "vlz: cut.Velorinth: truncated: the stream ends before its trailer\n"},
    {"lying_record", "vlz -t lying.Velorinth", 1, "", "vlz: lying.Velorinth" + kDamaged},
    {"damaged_chunk_from_a_pipe", "cat chunk.Velorinth | vlz -d -o x; ls x", 2, "",
     "vlz: (stdin): damaged: it does not match its integrity trailer\n"
     "ls: cannot access 'x': No such file or directory\n"},
    {"velorinth_refuses_a_damaged_chunk",
     "for f in chunk index cut lying; do cp $f.Velorinth v$f.Velorinth; Velorinth v$f.Velorinth "
     "> ../out; echo $?; tail -n 1 ../out; done; ls v*",
     0,
     "13\nVelorinth: Can't decode 'vchunk.Velorinth' file.\n"
     "13\nVelorinth: Can't decode 'vindex.Velorinth' file.\n"
     "13\nVelorinth: Can't decode 'vcut.Velorinth' file.\n"
     "13\nVelorinth: Can't decode 'vlying.Velorinth' file.\n"
     "vchunk.Velorinth\nvcut.Velorinth\nvindex.Velorinth\nvlying.Velorinth\n",
     ""},
    // The option.
    {"size_too_small", "vlz --chunk-size=100 text", 1, "",
     "vlz: invalid chunk size '100' (4K to 1G, 0 for one stream, or auto)\nTry 'vlz -h' for help.\n"},
    {"size_too_large", "vlz --chunk-size=2G text", 1, "",
     "vlz: invalid chunk size '2G' (4K to 1G, 0 for one stream, or auto)\nTry 'vlz -h' for help.\n"},
    {"unknown_unit", "vlz --chunk-size=4X text", 1, "",
     "vlz: invalid chunk size '4X' (4K to 1G, 0 for one stream, or auto)\nTry 'vlz -h' for help.\n"},
    {"no_value", "vlz text --chunk-size", 1, "",
     "vlz: option '--chunk-size' needs a value\nTry 'vlz -h' for help.\n"},
    {"chunks_need_the_trailer", "vlz --no-check --chunk-size=4K text", 1, "",
     "vlz: --chunk-size needs the trailer's chunk index, which --no-check leaves out\n"},
    {"exact_without_check_is_the_plain_stream",
     "cp text t && Velorinth t > /dev/null && vlz --exact --no-check -c text | cmp - t.Velorinth",
     0, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Chunks, ChunkedCliCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return param_info.param.name; });

// Every stream vlz writes in chunks is read by the plain decoding loop to exactly the input.
TEST_F(ChunkedCliTest, ThePlainLoopReadsVlzsChunkedFile) {
  ASSERT_EQ(run_shell(folder_.work(), "vlz -q --chunk-size=8K -o c text").status, 0);
  Bytes stream = folder_.read("c");
  const size_t size = stream.size();
  stream.resize(size + kDecodeSlack, 0);
  const Bytes text = folder_.read("text");
  Bytes out(text.size() + kDecodeSlack);
  ASSERT_EQ(decode_stream(stream.data(), static_cast<uint32_t>(size), out.data()), text.size());
  out.resize(text.size());
  EXPECT_EQ(out, text);
}

// Velorinth's lines for a chunked file are those of any stream: the banner, the size line and the
// rate; and the output is the input.
TEST_F(ChunkedCliTest, VelorinthPrintsItsUsualLines) {
  for (const char* name : {"lib", "marked"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string(name) + ".Velorinth";
    const ProgramRun run = run_program(folder_.work(), {file});
    EXPECT_EQ(mask_times(run.out), banner() + "Decompressing " + std::to_string(size_of(file)) +
                                       " bytes ...\nRAM-to-RAM performance: # MB/s.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(folder_.read(name), folder_.read("text"));
  }
}

// vlz's default: 64 MiB chunks for an input larger than that, from a file or a pipe, on any
// thread count; an input that one chunk holds keeps the whole-input stream.
TEST_F(ChunkedCliTest, TheDefaultChunksOnlyInputsLargerThanAChunk) {
  // A chunk and 1000 bytes: two chunks, the second of 1000 bytes.
  const Bytes big = periodic(cli::kDefaultChunkSize + 1000, 65536, 4);
  folder_.write("big", big);
  const Transcript run = run_shell(folder_.work(),
                                   "vlz -q -T2 big && cat big | vlz -T3 | cmp - big.Velorinth && "
                                   "cat text | vlz | cmp - marked.Velorinth && vlz -q text && "
                                   "cmp text.Velorinth marked.Velorinth");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const Bytes stream = folder_.read("big.Velorinth");
  TrailerInfo info;
  ASSERT_EQ(find_trailer(stream.data(), stream.size(), &info), TrailerStatus::kValid);
  ASSERT_EQ(info.chunk_count, 2u);
  EXPECT_EQ(read_chunk_record(stream.data(), stream.size(), info, 0).decoded_size,
            cli::kDefaultChunkSize);
  EXPECT_EQ(read_chunk_record(stream.data(), stream.size(), info, 1).decoded_size, 1000u);
  Bytes padded(stream);
  padded.resize(stream.size() + kDecodeSlack, 0);
  Bytes out(big.size() + kDecodeSlack);
  ASSERT_EQ(decode_stream(padded.data(), static_cast<uint32_t>(stream.size()), out.data()),
            big.size());
  out.resize(big.size());
  EXPECT_EQ(out, big);
  EXPECT_EQ(cli::default_chunk_size(cli::kDefaultChunkSize), 0u);
  EXPECT_EQ(cli::default_chunk_size(kUnknownSize), cli::kDefaultChunkSize);
}

TEST_F(ChunkedCliTest, BenchShowsTheRateOnOneThreadAndOnAll) {
  const Transcript run = run_shell(folder_.work(), "vlz -b -i0 -T2 --chunk-size=16K text");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run_shell(folder_.work(), "vlz -q --chunk-size=16K -o c text").status, 0);
  const std::string prefix = "text, -" + std::to_string(kDefaultLevel) + ": 60000 -> " +
                             std::to_string(size_of("c")) + " (x";
  EXPECT_EQ(run.out.rfind(prefix, 0), 0u) << run.out;
  for (const char* field : {", 4 chunks of 16K), compression ", " MB/s (1 thread), ",
                            " MB/s (2 threads), memcpy "}) {
    EXPECT_NE(run.out.find(field), std::string::npos) << field << "\n" << run.out;
  }
  // On one thread the one rate there is, once.
  const Transcript one = run_shell(folder_.work(), "vlz -b -i0 -T1 --chunk-size=16K text");
  ASSERT_EQ(one.status, 0) << one.err;
  const size_t at = one.out.find(" MB/s (1 thread), memcpy ");
  EXPECT_NE(at, std::string::npos) << one.out;
  EXPECT_EQ(one.out.find("thread", at + 12), std::string::npos) << one.out;
}

}  // namespace
}  // namespace velorinth::test
