// The whole program, run in a temporary folder: exact standard output (figures that depend on
// time masked), exit status, nothing on standard error, and exactly the files it should leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codec.h"
#include "support.h"
#include "version.h"

namespace velorinth::test {
namespace {

using Names = std::vector<std::string>;

const std::string kBannerLine = banner();
// The # stands for the figure that mask_times removes, so this line can be compared with masked
// output alone. EmptyInputs looks at raw output and spells out its rate of 0 instead.
const std::string kCompressionRate = "RAM-to-RAM performance: # bytes/s.\n";
const std::string kFinalProgressLine = "|; Each rotation means 64KB are encoded; Done 100%\n";

std::string report_text(const CompressionStats& stats) {
  // The expected report comes from the library's own printer, so a comparison with it shows that
  // the program prints the right counts, not that the wording is right.
  // CompressionRunTranscriptAndWayBack pins the wording as literal text.
  return captured([&](FILE* f) { print_compression_report(stats, f); });
}

// Also the expected report for a one-byte input: its lone literal leaves the printed counts as
// they are in fresh stats.
const std::string kZeroReport = report_text(CompressionStats{});

// The size is that of the compressed file, not of what it decodes to: callers pass 2 for the
// stream 10 41, which decodes to one byte.
std::string decompression_transcript(size_t size) { return banner() + decompression_lines(size); }

// Expects the run to succeed quietly; returns its masked standard output.
std::string expect_success(const ProgramRun& run) {
  // EXPECT rather than ASSERT, since a fatal assertion needs a void function and this one returns
  // the text. After a failed check the caller still goes on to compare output and files.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  return mask_times(run.out);
}

TEST(ToolTest, BannerNamesTheVariant) {
  EXPECT_EQ(std::string(kBanner).rfind("Velorinth 'Brisvane-Tollemar', ", 0), 0u);
}

TEST(ToolTest, NoArgumentPrintsUsage) {
  TempFolder folder;
  const ProgramRun run = run_tool(folder, {});
  EXPECT_EQ(run.out, kBannerLine + "Usage: Velorinth filename\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 13);
  EXPECT_EQ(folder.listing(), Names{});
}

// Errors go to standard output after the banner, with standard error left empty, and the exit
// status is 13. The message repeats the argument as given, folder part included.
TEST(ToolTest, InputThatCannotBeOpenedOrRead) {
  const struct {
    const char* name;
    std::string argument;
    std::string message;
  } cases[] = {
      {"missing_plain", "missing.txt", "Velorinth: Can't open 'missing.txt' file.\n"},
      {"missing_compressed", "missing.Velorinth", "Velorinth: Can't open 'missing.Velorinth' file.\n"},
      {"missing_with_folder", "no/such.Velorinth", "Velorinth: Can't open 'no/such.Velorinth' file.\n"},
      {"folder", "sub", "Velorinth: Can't read 'sub' file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // Made for each case, so that one listing fits them all. The "folder" case names it as input:
    // it gets as far as the read, fails there, and must leave no sub.Velorinth behind.
    std::filesystem::create_directory(folder.work() / "sub");
    const ProgramRun run = run_tool(folder, {c.argument});
    EXPECT_EQ(run.out, kBannerLine + c.message);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 13);
    EXPECT_EQ(folder.listing(), Names{"sub"});
  }
}

TEST(ToolTest, NameRules) {
  // The header's low four bits are 0 for a literal run and its high four bits count the bytes:
  // 0x10 is a run of one, followed by 0x41.
  const Bytes stream = {0x10, 0x41};  // one literal, 'A'
  const Bytes plain = {0x41};
  const std::string compression_transcript = kBannerLine + "Compressing 1 bytes ...\n" +
                                             kFinalProgressLine + kZeroReport + kCompressionRate;
  // The extension is matched with its dot and its exact case. "Velorinth" has nine characters
  // against the extension's ten, so it cannot end in it and is compressed like a plain name.
  const struct {
    const char* name;
    std::string input;
    std::string output;
    bool decompress;
  } cases[] = {
      {"extension_removed", "x.Velorinth", "x", true},
      {"beside_the_input", "dir/x.Velorinth", "dir/x", true},
      {"only_the_last_extension", "a.Velorinth.Velorinth", "a.Velorinth", true},
      {"lower_case_is_compressed", "x.velorinth", "x.velorinth.Velorinth", false},
      {"upper_case_is_compressed", "x.VELORINTH", "x.VELORINTH.Velorinth", false},
      {"shorter_than_the_extension", "Velorinth", "Velorinth.Velorinth", false},
      {"plain_name", "notes.txt", "notes.txt.Velorinth", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // The contents are the same stream-shaped bytes either way: the name alone picks the mode.
    folder.write(c.input, c.decompress ? stream : plain);
    const std::string out = expect_success(run_tool(folder, {c.input}));
    EXPECT_EQ(out, c.decompress ? decompression_transcript(stream.size()) : compression_transcript);
    EXPECT_EQ(folder.read(c.output), c.decompress ? plain : stream);
    Names expected = {c.input, c.output};
    // The listing names folders as well as files, so an input under dir/ adds the entry "dir"
    // itself. The order of the expected names is settled by the sort that follows.
    if (c.input.starts_with("dir/")) expected.push_back("dir");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.listing(), expected);
  }
}

TEST(ToolTest, OutputNamesOfTheLongestLengthAreWritten) {
  // 255 bytes is the longest name a Linux folder entry holds; the output of either mode may be
  // that long, and writing it must not need a longer name on the way.
  const std::string compressed_output = std::string(245, 'c') + ".Velorinth";
  // 245 characters and the ten of ".Velorinth" make 255. Here the input already has the longest
  // name, so a working name made by lengthening it could not be created.
  const std::string decompressed_input = std::string(245, 'd') + ".Velorinth";
  TempFolder folder;
  folder.write(std::string(245, 'c'), {0x41});
  folder.write(decompressed_input, {0x10, 0x41});
  expect_success(run_tool(folder, {std::string(245, 'c')}));
  expect_success(run_tool(folder, {decompressed_input}));
  EXPECT_EQ(folder.read(compressed_output), (Bytes{0x10, 0x41}));
  EXPECT_EQ(folder.read(std::string(245, 'd')), Bytes{0x41});
  // Two inputs and two outputs. A temporary file left by either run would raise the count.
  EXPECT_EQ(folder.listing().size(), 4u);
}

// The output name is empty: no temporary file can stand for it, so the run stops before the work.
TEST(ToolTest, FileNamedOnlyTheExtensionCannotBeWritten) {
  TempFolder folder;
  folder.write(".Velorinth", {0x10, 0x41});
  const ProgramRun run = run_tool(folder, {".Velorinth"});
  // There is no "Decompressing 2 bytes ..." line between banner and message, which is how the test
  // sees that the run stopped before the work.
  EXPECT_EQ(run.out, kBannerLine + "Velorinth: Can't write '' file.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 13);
  EXPECT_EQ(folder.listing(), Names{".Velorinth"});
}

// A single extra argument "b" asks for benchmark mode. With two or more, the transcript and the
// files must be those of a run given the file name alone.
TEST(ToolTest, TwoOrMoreExtraArgumentsMakeAPlainRun) {
  TempFolder folder;
  folder.write("x.Velorinth", {0x10, 0x41});
  folder.write("y.txt", {0x41});
  EXPECT_EQ(expect_success(run_tool(folder, {"x.Velorinth", "a", "b"})),
            decompression_transcript(2));
  EXPECT_EQ(expect_success(run_tool(folder, {"y.txt", "a", "b", "c"})),
            kBannerLine + "Compressing 1 bytes ...\n" + kFinalProgressLine + kZeroReport +
                kCompressionRate);
  EXPECT_EQ(folder.read("x"), Bytes{0x41});
  EXPECT_EQ(folder.read("y.txt.Velorinth"), (Bytes{0x10, 0x41}));
}

TEST(ToolTest, EmptyInputs) {
  TempFolder folder;
  folder.write("e.Velorinth", {});
  folder.write("e.txt", {});
  // Nothing decoded or compressed: the rate is 0 whatever the time.
  const ProgramRun decompression = run_tool(folder, {"e.Velorinth"});
  // Called for its checks of status and standard error. The returned text is dropped because the
  // comparison below uses the unmasked output, where the rate of 0 must show.
  expect_success(decompression);
  EXPECT_EQ(decompression.out,
            kBannerLine + "Decompressing 0 bytes ...\nRAM-to-RAM performance: 0 MB/s.\n");
  const ProgramRun compression = run_tool(folder, {"e.txt"});
  expect_success(compression);
  EXPECT_EQ(compression.out,
            kBannerLine + "Compressing 0 bytes ...\n" + kFinalProgressLine + kZeroReport +
                "RAM-to-RAM performance: 0 bytes/s.\n");
  // Empty results are still written as files. The names stand in byte order, where the capital V
  // of "e.Velorinth" comes before the small t of "e.txt".
  EXPECT_EQ(folder.listing(), (Names{"e", "e.Velorinth", "e.txt", "e.txt.Velorinth"}));
  EXPECT_EQ(folder.read("e"), Bytes{});
  EXPECT_EQ(folder.read("e.txt.Velorinth"), Bytes{});
}

TEST(ToolTest, ExistingOutputIsReplaced) {
  TempFolder folder;
  folder.write("x.Velorinth", {0x10, 0x41});
  // The old output is far longer than the new one-byte result, so writing over it without cutting
  // it to length would leave 0x55 bytes behind and fail the comparison.
  folder.write("x", Bytes(1000, 0x55));
  folder.write("y", {0x42});
  folder.write("y.Velorinth", Bytes(1000, 0x55));
  expect_success(run_tool(folder, {"x.Velorinth"}));
  expect_success(run_tool(folder, {"y"}));
  EXPECT_EQ(folder.read("x"), Bytes{0x41});
  EXPECT_EQ(folder.read("y.Velorinth"), (Bytes{0x10, 0x42}));
  EXPECT_EQ(folder.listing(), (Names{"x", "x.Velorinth", "y", "y.Velorinth"}));
}

// The marked stream (start marker, tokens, trailer) of the shipped sample, as the library writes it.
Bytes marked_sample() {
  const Bytes input = read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt");
  // The buffer is made for the worst case, then cut to the size the encoder returns. Without the
  // cut, unused bytes would follow the trailer and the stream would no longer be valid.
  Bytes marked(max_marked_stream_size(input.size()));
  CompressionStats stats;
  marked.resize(encode_marked_stream(input.data(), static_cast<uint32_t>(input.size()),
                                     marked.data(), &stats));
  return marked;
}

Bytes with_bit_flipped(Bytes b, size_t at) {
  // The copy is the parameter itself, so the caller's stream stays intact for the other cases. The
  // index must lie inside the stream; an empty one has no valid index.
  b[at] ^= 0x10;
  return b;
}

TEST(ToolTest, MarkedStreamsAreDecodedAndChecked) {
  const Bytes marked = marked_sample();
  TempFolder folder;
  folder.write("m.Velorinth", marked);
  // The console counts the whole file, marker and trailer included, while the decoded file must
  // hold the sample's bytes alone.
  EXPECT_EQ(expect_success(run_tool(folder, {"m.Velorinth"})),
            decompression_transcript(marked.size()));
  EXPECT_EQ(folder.read("m"), read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt"));
}

TEST(ToolTest, MalformedStreamsAreNotDecoded) {
  const Bytes marked = marked_sample();
  // In a match token the low two bits give the bytes that follow the header. Read low byte first,
  // a two-byte token holds its length in bits 2 and 3 and its offset above them: 45 00 is 0x0045,
  // length 8 and offset 4. It is refused because an offset may not be smaller than the length.
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"zero_filled", Bytes(4096, 0)},  // literal headers counting 0: decodes to nothing
      {"marked_stream_cut_short", Bytes(marked.begin(), marked.end() - 1)},
      {"marked_stream_with_a_bit_flipped", with_bit_flipped(marked, marked.size() / 2)},
      {"match_before_any_output", {0x41, 0x00}},
      {"offset_beyond_decoded", {0x40, 1, 2, 3, 4, 0x51, 0x00}},    // offset 5 after 4 bytes
      {"offset_below_length", {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0x45, 0x00}},  // 8 bytes, offset 4
      {"long_window_offset_beyond_decoded", {0x40, 1, 2, 3, 4, 0xF3, 0xFF, 0xFF, 0xFF}},
      {"literal_run_cut_short", {0x30, 0x61, 0x62}},
      {"two_byte_token_cut_short", {0x40, 1, 2, 3, 4, 0x41}},
      {"three_byte_token_cut_short", {0x40, 1, 2, 3, 4, 0x42, 0x00}},
      {"four_byte_token_cut_short", {0x40, 1, 2, 3, 4, 0x43, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    // Each stream is tried with and without an earlier output file: a refusal must neither create
    // "bad" nor touch the one that is there.
    for (const bool output_exists : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (output_exists ? ", output exists" : ""));
      TempFolder folder;
      folder.write("bad.Velorinth", c.stream);
      if (output_exists) folder.write("bad", {0x11, 0x22});
      const ProgramRun run = run_tool(folder, {"bad.Velorinth"});
      // The size line comes first, so the file has been read by the time the stream is refused.
      // The message names the input, not the output.
      EXPECT_EQ(run.out, kBannerLine + "Decompressing " + std::to_string(c.stream.size()) +
                             " bytes ...\nVelorinth: Can't decode 'bad.Velorinth' file.\n");
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.status, 13);
      if (output_exists) {
        EXPECT_EQ(folder.read("bad"), (Bytes{0x11, 0x22}));
        EXPECT_EQ(folder.listing(), (Names{"bad", "bad.Velorinth"}));
      } else {
        EXPECT_EQ(folder.listing(), Names{"bad.Velorinth"});
      }
    }
  }
}

TEST(ToolTest, CompressionRunTranscriptAndWayBack) {
  TempFolder folder;
  folder.write("z.bin", Bytes(50, 0));
  EXPECT_EQ(expect_success(run_tool(folder, {"z.bin"})),
            kBannerLine +
                "Compressing 50 bytes ...\n"
                "|; Each rotation means 64KB are encoded; Done 100%\n"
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
                "NumberOf(Long)Matches[Long]Window (16)[4]: 0\n"
                "RAM-to-RAM performance: # bytes/s.\n");
  // Four literal zeros, then matches of 4, 8 and 16 bytes at offsets 4, 8 and 16, each as long as
  // its offset: 4 + 4 + 8 + 16 = 32 bytes. These are the one Tiny, one Short and one Long match of
  // the report.
  Bytes expected = {0x40, 0, 0, 0, 0, 0x41, 0x00, 0x85, 0x00, 0x0D, 0x01, 0xF0};
  // The zeros fill the run of 15 that 0xF0 opened, the report's one full literal run. The last run
  // of 3 brings the output to 32 + 15 + 3 = 50 bytes and the stream to 31.
  expected.resize(expected.size() + 15, 0);
  expected.insert(expected.end(), {0x30, 0, 0, 0});
  ASSERT_EQ(folder.read("z.bin.Velorinth"), expected);

  // Decompressed elsewhere, so that the original stays to compare with.
  std::filesystem::create_directory(folder.work() / "back");
  std::filesystem::rename(folder.work() / "z.bin.Velorinth", folder.work() / "back/z.bin.Velorinth");
  EXPECT_EQ(expect_success(run_tool(folder, {"back/z.bin.Velorinth"})),
            decompression_transcript(31));
  EXPECT_EQ(folder.read("back/z.bin"), Bytes(50, 0));
  EXPECT_EQ(folder.listing(), (Names{"back", "back/z.bin", "back/z.bin.Velorinth", "z.bin"}));
}

// Compresses and decompresses real text with the program; the console lines and the stream must
// be those of the library's encoder.
void expect_program_round_trip(const Bytes& input) {
  TempFolder folder;
  folder.write("in.dat", input);
  CompressionStats stats;
  Bytes stream(max_stream_size(input.size()) + kBufferSlack);
  uint32_t n = 0;
  // The capture runs the encoder, which also sets n and fills stats, so it must come before the
  // resize and the report. Progress is put into the expected text unmasked and must hold nothing
  // that mask_times would change.
  const std::string progress = captured([&](FILE* f) {
    n = encode_stream(input.data(), static_cast<uint32_t>(input.size()), stream.data(), &stats, f);
  });
  stream.resize(n);
  EXPECT_EQ(expect_success(run_tool(folder, {"in.dat"})),
            kBannerLine + "Compressing " + std::to_string(input.size()) + " bytes ...\n" +
                progress + report_text(stats) + kCompressionRate);
  // A fatal check, which this helper can use because it returns nothing. It leaves the helper
  // alone, not the test that called it, and skips the way back when the stream is wrong.
  ASSERT_EQ(folder.read("in.dat.Velorinth"), stream);

  std::filesystem::create_directory(folder.work() / "back");
  // Moved first, because the output goes beside its input: left in place, the stream would be
  // decoded over in.dat.
  std::filesystem::rename(folder.work() / "in.dat.Velorinth",
                          folder.work() / "back/in.dat.Velorinth");
  EXPECT_EQ(expect_success(run_tool(folder, {"back/in.dat.Velorinth"})),
            decompression_transcript(n));
  EXPECT_TRUE(folder.read("back/in.dat") == input);
}

TEST(ToolTest, ShippedSampleRoundTrip) {
  const Bytes sample = read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt");
  ASSERT_FALSE(sample.empty());
  expect_program_round_trip(sample);
}

// The README's console session is the program's own: the shipped sample compressed, then the
// stream decompressed, each run's lines as the README shows them (rates masked).
TEST(ToolTest, TheReadmesSessionIsTheProgramsOutput) {
  const std::string readme = read_text(std::string(VELORINTH_SOURCE_DIR) + "/README.md");
  const size_t session = readme.find("## A console session");
  ASSERT_NE(session, std::string::npos);
  // Finds the opening fence after the heading and steps past its three marks and the newline. That
  // fence must carry no language tag, or the search would run on to a closing one.
  const size_t begin = readme.find("```\n", session) + 4;
  const std::string block = readme.substr(begin, readme.find("```", begin) - begin);
  // The block's runs: each "$ " line and the lines after it.
  std::vector<std::string> shown;
  for (size_t at = 0; at < block.size();) {
    // The end is one past the newline, or the block's size when the last line has none: for "ab"
    // the search fails, the minimum is 1 and the end 2. It is always beyond the start, so the loop
    // ends.
    const size_t end = std::min(block.find('\n', at), block.size() - 1) + 1;
    const std::string line = block.substr(at, end - at);
    if (line.rfind("$ ", 0) == 0) {
      // A command line opens a new, empty transcript and is itself dropped. Lines before the first
      // command belong to no run and are ignored.
      shown.emplace_back();
    } else if (!shown.empty()) {
      shown.back() += line;
    }
    at = end;
  }
  // Fatal, because both entries are indexed below. The block is printed on failure to show what
  // was parsed.
  ASSERT_EQ(shown.size(), 2u) << block;
  TempFolder folder;
  folder.write("sample.txt",
               read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt"));
  // The order matters: this run writes the sample.txt.Velorinth that the next one reads. Both
  // sides are masked, since the README shows real rates.
  EXPECT_EQ(expect_success(run_tool(folder, {"sample.txt"})), mask_times(shown[0]));
  EXPECT_EQ(expect_success(run_tool(folder, {"sample.txt.Velorinth"})), mask_times(shown[1]));
}

TEST(ToolTest, RealDataRoundTrip) {
  // Past two multiples of 65,536, so the transcript holds progress lines too.
  const Bytes input = corpus_file("linux100.tar", 140000);
  // A shorter file is skipped like a missing one: 140,000 bytes go 8,928 past 2 x 65,536 =
  // 131,072, and less might not reach the second multiple.
  if (input.size() < 140000) GTEST_SKIP() << "corpus file linux100.tar missing";
  expect_program_round_trip(input);
}

}  // namespace
}  // namespace velorinth::test
