// vlz, the whole program, in the style of a shell transcript: each case is a bash command run in
// a fresh folder of fixture files with vlz and Velorinth on PATH, and its exact standard output,
// standard error and exit status. Sizes in the expected text are read from the files themselves:
// {size:F} is human_size of file F (in the case's folder, or the fixture if F is gone) and
// {pct:A:B} the percentage of A's size in B's.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "options.h"
#include "progress.h"
#include "cli_shell.h"
#include "support.h"
#include "version.h"

namespace velorinth::test {
namespace {

namespace fs = std::filesystem;

// Runs `command` with standard error on a pseudo-terminal (and standard input and output too,
// unless the command redirects them), typing `typed` on it. The terminal neither echoes nor
// turns "\n" into "\r\n", so the text read back is what the program wrote.
Transcript run_on_terminal(const fs::path& dir, const std::string& command, const std::string& typed = "") {
  // Starting from zeroed modes keeps the terminal independent of the one the tests are run from,
  // if there is one. cfmakeraw adds 8-bit characters and leaves echo and output processing off.
  struct termios modes {};
  ::cfmakeraw(&modes);
  // Set after cfmakeraw, which clears this flag.
  modes.c_lflag |= ICANON;  // lines, so that an answer arrives whole
  int master = -1;
  // The child gets the terminal as its standard input, output and error at once, so whatever the
  // command does not redirect arrives mixed on master.
  const pid_t pid = ::forkpty(&master, nullptr, &modes, nullptr);
  // exec_shell does not return, so everything below runs in the parent alone.
  if (pid == 0) exec_shell(dir, command);
  // The answer is written before any question is asked and waits in the terminal's input queue
  // until the program reads a line.
  if (!typed.empty()) {
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  }
  // The out field stays empty: what the command writes to standard output on the terminal lands in
  // err, and callers compare it there.
  Transcript run;
  // Reading has to come before waiting. A child that filled the terminal's buffer would block on
  // its next write, and a parent already in waitpid would never drain it.
  run.err = read_fd(master);  // ends with EIO once the child and its children are gone
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(master);
  // A child ended by a signal gives the negated signal number here, as it does in run_shell.
  run.status = status_of(wstatus);
  return run;
}

// Text that compresses as real text does: words of a small vocabulary in a random order.
Bytes text_bytes(size_t size, uint32_t seed) {
  // The separators are part of the words, and "length\n" is the one that breaks lines.
  static const char* const kWords[] = {"stream ", "token ", "match ", "offset ", "literal ",
                                       "window ", "the ", "of ", "a ", "length\n", "decoder, "};
  // The standard fixes the sequence of mt19937, and taking the raw number modulo the word count
  // avoids the library's own distributions, so a size and a seed give the same bytes with any
  // standard library.
  std::mt19937 rng(seed);
  Bytes b;
  // The loop stops at the first word that reaches size, and the longest word has 9 bytes, so the
  // text overshoots by at most 8 bytes and never outgrows this reservation.
  b.reserve(size + 16);
  while (b.size() < size) {
    const char* w = kWords[rng() % std::size(kWords)];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  // Cuts the last word so that the length is exactly size, which the tests rely on when they
  // expect 200000 or 4.00 MB.
  b.resize(size);
  return b;
}

// The first literal byte of a stream: the byte after its first literal header that counts some
// bytes (headers counting 0, as in a start marker, are passed over).
size_t first_literal(const Bytes& stream) {
  // A header with its low two bits 0 is a literal header, and its high four bits are tested for a
  // count. 0x50 gives kind 0 and count 5, so the next index is returned; 0x0C gives kind 0 and
  // count 0 and is passed over. The bound i + 1 < size keeps the returned index inside the stream.
  for (size_t i = 0; i + 1 < stream.size(); ++i) {
    if ((stream[i] & 3) == 0 && (stream[i] >> 4) != 0) return i + 1;
    // Any other kind of token before the first literal means the layout is not the expected one,
    // and reading further bytes as headers would be meaningless.
    if ((stream[i] & 3) != 0) break;
  }
  // ADD_FAILURE records the failure without leaving the function, so an index still has to be
  // returned.
  ADD_FAILURE() << "the stream does not start with literals";
  return 0;
}

// Passing itself as the template argument gives this fixture its own static fixtures_. CliCaseTest
// inherits that same pointer; this works because suites run one after another and each tear-down
// deletes the folder and resets the pointer before the next set-up fills it.
class CliTest : public ShellFixture<CliTest> {
 protected:
  // The fixture files, made once: text, rand, empty, and compressed forms of text.
  static void SetUpTestSuite() {
    // Owned by the static pointer until ShellFixture's TearDownTestSuite deletes it. Tests work on
    // copies, so nothing they do to a file reaches this folder.
    fixtures_ = new TempFolder();
    const TempFolder& f = *fixtures_;
    // The sizes of text and rand are repeated as plain numbers in BenchPrintsRatesOnStandardOutput
    // and have to be changed together with it.
    f.write("text", text_bytes(200000, 1));
    f.write("rand", random_bytes(3000, 2));
    f.write("empty", {});
    // vlz makes its own fixtures: text.Velorinth carries the integrity trailer, while
    // plain.Velorinth, made with --no-check, has none. On failure the assertion ends the set-up
    // before the missing file would be read.
    const Transcript made = run_shell(f.work(), "vlz -q text && vlz -q --no-check -c text > plain.Velorinth");
    ASSERT_EQ(made.status, 0) << made.err;
    Bytes marked = f.read("text.Velorinth");
    f.write("junk.Velorinth", {0x0D, 0x01});  // a 16-byte match 16 bytes back, at the start
    Bytes flipped = marked;
    // Changing one bit of a literal alters a decoded byte but no token, so the stream still
    // decodes to the full length and only the checksum can reveal the damage. That is what
    // separates this file from junk.Velorinth, which does not decode at all.
    flipped[first_literal(flipped)] ^= 0x01;
    f.write("flipped.Velorinth", flipped);
    // Dropping the last byte leaves the trailer incomplete. The flipped copy was taken earlier, so
    // it keeps its whole trailer and the two files fail for different reasons.
    marked.pop_back();
    f.write("cut.Velorinth", marked);
  }
};

using Case = ShellCase;

// Inherits the fixture files and the per-test copying, and adds one table entry as the parameter,
// so that a single test body serves all four tables.
class CliCaseTest : public CliTest, public ::testing::WithParamInterface<Case> {};

// The placeholders are expanded after the command has run, so a case may ask for the size of a
// file that the command itself creates, such as {size:x} in decompress_one.
TEST_P(CliCaseTest, Transcript) { expect_transcript(GetParam()); }

const Case kPipes[] = {
    {"round_trip", "cat text | vlz | vlz -d | cmp - text", 0, "", ""},
    {"dash_both_ways", "vlz - < text | vlz -d - | cmp - text", 0, "", ""},
    {"stdout_both_ways", "vlz -c text | vlz -dc | cmp - text", 0, "", ""},
    {"empty_input", "vlz < empty | vlz -d | wc -c", 0, "0\n", ""},
    {"random_input", "vlz < rand | vlz -d | cmp - rand", 0, "", ""},
    {"no_check_is_the_velorinth_stream",
     "cp text t && Velorinth t > /dev/null && vlz --exact --no-check < text | cmp - t.Velorinth", 0,
     "",
     ""},
    {"trailer_by_default", "vlz < text > t && cmp -s t plain.Velorinth || echo differs", 0,
     "differs\n", ""},
    {"same_stream_for_any_thread_count",
     "vlz -T1 -c text > a && vlz --threads=3 -c text > b && vlz -T 0 -c text | cmp - a && cmp a b",
     0, "", ""},
    {"many_files_to_stdout", "vlz -dc plain.Velorinth - < text.Velorinth | cmp - <(cat text text)",
     0, "", ""},
    {"summary_on_stdout_only_with_v", "vlz -v -T2 < text > /dev/null", 0,
     "", "vlz: 2 threads (-T)\n(stdin): {pct:text.Velorinth:text} ({size:text} => {size:text.Velorinth}, (stdout))\n"},
    {"threads_default_to_the_affinity_mask", "taskset -c 0 vlz -v -c text > /dev/null", 0, "",
     "vlz: 1 thread (the CPUs this process may run on)\n"
     "text: {pct:text.Velorinth:text} ({size:text} => {size:text.Velorinth}, (stdout))\n"},
    {"several_inputs_to_stdout_need_plain_streams", "vlz -c text rand", 1, "",
     "vlz: several inputs to one output would not decode as one stream; compress them one by one, "
     "or use --no-check\n"},
    {"plain_streams_laid_end_to_end_decode_as_one",
     "vlz --no-check -c text rand | vlz -d | cmp - <(cat text rand)", 0, "", ""},
    // A reader that goes ends vlz quietly, by SIGPIPE (141 in the shell), as it ends zstd.
    // 200000 decoded bytes are more than the pipe holds, so the reader is gone before the end.
    {"reader_gone", "vlz -dc text.Velorinth | head -c 1 > /dev/null; exit ${PIPESTATUS[0]}", 141,
     "", ""},
    {"reader_gone_compressing",
     "head -c 1000000 /dev/urandom | vlz | head -c 1 > /dev/null; exit ${PIPESTATUS[1]}", 141, "",
     ""},
    {"full_disk", "vlz -c text > /dev/full", 1, "",
     "vlz: (stdout): write error: No space left on device\n"},
    {"stdin_read_error", "vlz < .", 1, "", "vlz: (stdin): read error: Is a directory\n"},
};
// The case's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique within its table.
INSTANTIATE_TEST_SUITE_P(Pipes, CliCaseTest, ::testing::ValuesIn(kPipes),
                         [](const auto& param_info) { return param_info.param.name; });

// Standard input and output closed, full or limited: vlz's data never goes nowhere unnoticed.
// A closed descriptor fails as zstd and gzip say; a write past `ulimit -f` (1 KiB blocks in
// bash; text.Velorinth is some 50 KiB) fails as a write error and leaves no temporary file.
const Case kDescriptors[] = {
    {"closed_stdout_compressing", "vlz < text >&-", 1, "",
     "vlz: (stdout): write error: Bad file descriptor\n"},
    {"closed_stdout_decompressing", "vlz -dc text.Velorinth >&-", 1, "",
     "vlz: (stdout): write error: Bad file descriptor\n"},
    {"closed_stdin_compressing", "vlz -c - <&- > out; s=$?; wc -c < out; exit $s", 1, "0\n",
     "vlz: (stdin): read error: Bad file descriptor\n"},
    {"closed_stdin_decompressing", "vlz -d <&- > out; s=$?; wc -c < out; exit $s", 1, "0\n",
     "vlz: (stdin): read error: Bad file descriptor\n"},
    {"closed_stdout_for_the_table", "vlz -l text.Velorinth >&-", 1, "",
     "vlz: (stdout): write error: Bad file descriptor\n"},
    {"test_needs_no_stdout", "vlz -q -t text.Velorinth >&-", 0, "", ""},
    {"messages_into_a_closed_stderr", "vlz -d junk.Velorinth 2>&-", 1, "", ""},
    {"version_into_a_full_device", "vlz -V > /dev/full", 1, "",
     "vlz: (stdout): write error: No space left on device\n"},
    {"help_into_a_full_device", "vlz -h > /dev/full", 1, "",
     "vlz: (stdout): write error: No space left on device\n"},
    {"table_into_a_full_device", "vlz -l text.Velorinth > /dev/full", 1, "",
     "vlz: (stdout): write error: No space left on device\n"},
    {"file_size_limit_compressing",
     "rm text.Velorinth; (ulimit -f 20; exec vlz text); s=$?; ls text*; exit $s", 1, "text\n",
     "vlz: text.Velorinth: write error: File too large\n"},
    {"file_size_limit_decompressing",
     "(ulimit -f 20; exec vlz -d -o back text.Velorinth); s=$?; ls back; exit $s", 1, "",
     "vlz: back: write error: File too large\n"
     "ls: cannot access 'back': No such file or directory\n"},
    {"file_size_limit_on_stdout", "(ulimit -f 20; exec vlz -dc text.Velorinth > out)", 1, "",
     "vlz: (stdout): write error: File too large\n"},
};
INSTANTIATE_TEST_SUITE_P(Descriptors, CliCaseTest, ::testing::ValuesIn(kDescriptors),
                         [](const auto& param_info) { return param_info.param.name; });

// A shell loop that waits (10 s at most) until vlz, the last job started, has its temporary
// file: a named one in the folder, or an unnamed one among its descriptors.
constexpr char kTemporaryFileSeen[] =
    "for i in $(seq 1000); do { ls -A | grep -q '^[.]Velorinth-' || ls -l /proc/$!/fd 2>/dev/null "
    "| grep -q '/#[0-9]* (deleted)$'; } && break; sleep 0.01; done";
// The same for the named temporary file alone.
constexpr char kNamedTemporaryFileSeen[] =
    "for i in $(seq 1000); do ls -A | grep -q '^[.]Velorinth-' && break; sleep 0.01; done";

const Case kFiles[] = {
    {"compress_one", "rm text.Velorinth && vlz text && vlz -dc text.Velorinth | cmp - text", 0, "",
     "text: {pct:text.Velorinth:text} ({size:text} => {size:text.Velorinth}, text.Velorinth)\n"},
    {"decompress_one", "mv text.Velorinth x.Velorinth && vlz -d x.Velorinth && cmp x text", 0, "",
     "x.Velorinth: {size:x.Velorinth} => {size:x}, x\n"},
    {"many_files", "rm text.Velorinth && vlz text rand empty && ls *.Velorinth", 0,
     "cut.Velorinth\nempty.Velorinth\nflipped.Velorinth\njunk.Velorinth\nplain.Velorinth\n"
     "rand.Velorinth\ntext.Velorinth\n",
     "text: {pct:text.Velorinth:text} ({size:text} => {size:text.Velorinth}, text.Velorinth)\n"
     "rand: {pct:rand.Velorinth:rand} ({size:rand} => {size:rand.Velorinth}, rand.Velorinth)\n"
     "empty: (0 B => {size:empty.Velorinth}, empty.Velorinth)\n"},
    {"many_files_one_missing", "rm text.Velorinth && vlz -q text missing rand; echo $?; ls text.* rand.*",
     0, "1\nrand.Velorinth\ntext.Velorinth\n", "vlz: missing: No such file or directory\n"},
    {"overwrite_refused", "cp text.Velorinth before; vlz text; s=$?; cmp before text.Velorinth && exit $s",
     1, "", "vlz: text.Velorinth already exists; not overwritten\n"},
    {"overwrite_refused_decompressing", "echo old > plain; vlz -d plain.Velorinth; s=$?; cat plain; exit $s", 1,
     "old\n", "vlz: plain already exists; not overwritten\n"},
    {"overwrite_forced", "echo old > plain; chmod 444 plain; vlz -df plain.Velorinth && cmp plain text",
     0, "", "plain.Velorinth: {size:plain.Velorinth} => {size:plain}, plain\n"},
    // A file that takes the output's name while vlz works (once vlz's temporary file exists,
    // before its input ends) is kept, unless -f.
    // The temporary file is unnamed (O_TMPFILE) where the file system offers it, and seen then
    // among vlz's descriptors; VELORINTH_NAMED_TEMPORARY_FILES=1 makes it the named one that the
    // other file systems get.
    {"output_appearing_during_the_run_is_kept",
     "mkfifo go; (cat text; cat go) | vlz -o out & " + std::string(kTemporaryFileSeen) +
         "; echo other > out; echo > go; wait $!; echo $?; cat out",
     0, "1\nother\n", "vlz: out already exists; not overwritten\n"},
    {"output_appearing_during_the_run_is_replaced_with_force",
     "mkfifo go; (cat text; cat go) | vlz -q -f -o out & " + std::string(kTemporaryFileSeen) +
         "; echo other > out; echo > go; wait $!; echo $?; vlz -q -dc out > back; "
         "(cat text; echo) | cmp - back",
     0, "0\n", ""},
    {"named_temporary_output_appearing_during_the_run_is_kept",
     "export VELORINTH_NAMED_TEMPORARY_FILES=1; mkfifo go; (cat text; cat go) | vlz -o out & " +
         std::string(kNamedTemporaryFileSeen) + "; echo other > out; echo > go; wait $!; echo $?; cat out",
     0, "1\nother\n", "vlz: out already exists; not overwritten\n"},
    {"named_temporary_output_appearing_during_the_run_is_replaced_with_force",
     "export VELORINTH_NAMED_TEMPORARY_FILES=1; mkfifo go; (cat text; cat go) | vlz -q -f -o out & " +
         std::string(kNamedTemporaryFileSeen) + "; echo other > out; echo > go; wait $!; echo $?; "
         "vlz -q -dc out > back; (cat text; echo) | cmp - back",
     0, "0\n", ""},
    {"output_named", "vlz -q -o out text && vlz -q -d -o back out && cmp back text", 0, "", ""},
    {"output_named_exists", "vlz -o rand text", 1, "", "vlz: rand already exists; not overwritten\n"},
    {"output_is_the_input", "vlz -f -o text text", 1, "",
     "vlz: text: the output text is the input itself -- ignored\n"},
    {"output_folder_missing", "vlz -o nowhere/x text", 1, "",
     "vlz: nowhere/x: No such file or directory\n"},
    {"output_is_a_folder", "mkdir d && vlz -f -o d text", 1, "", "vlz: d: Is a directory\n"},
    {"unknown_suffix", "vlz -d text", 1, "",
     "vlz: text: unknown suffix (.Velorinth expected); name the output with -o or write it with -c "
     "-- ignored\n"},
    {"suffix_alone_names_nothing", "mkdir s && cp text.Velorinth s/.Velorinth && vlz -d s/.Velorinth",
     1, "",
     "vlz: s/.Velorinth: unknown suffix (.Velorinth expected); name the output with -o or write it "
     "with -c -- ignored\n"},
    {"any_name_with_c", "cp plain.Velorinth noext && vlz -dc noext | cmp - text", 0, "", ""},
    {"other_suffix",
     "cp text t && vlz -q --suffix .v t && rm t && vlz -q -d -S .v t.v && cmp t text && ls t*", 0,
     "t\nt.v\ntext\ntext.Velorinth\n", ""},
    {"rm_after_success", "cp text t && vlz -q --rm t && ls t*", 0, "t.Velorinth\ntext\ntext.Velorinth\n",
     ""},
    {"rm_decompressing", "cp text.Velorinth t.Velorinth && vlz -q -d --rm t.Velorinth && cmp t text && ls t*",
     0, "t\ntext\ntext.Velorinth\n", ""},
    {"rm_not_when_refused", "cp text t && touch t.Velorinth && vlz --rm t; ls t*", 0,
     "t\nt.Velorinth\ntext\ntext.Velorinth\n", "vlz: t.Velorinth already exists; not overwritten\n"},
    {"rm_not_when_damaged", "cp junk.Velorinth j.Velorinth && vlz -d --rm j.Velorinth; ls j*", 0,
     "j.Velorinth\njunk.Velorinth\n", "vlz: j.Velorinth: not a valid compressed stream\n"},
    {"rm_not_with_stdout", "cp text t && vlz --rm -c t > /dev/null && ls t", 0, "t\n", ""},
    {"keep_undoes_rm", "cp text t && vlz -q --rm -k t && ls t", 0, "t\n", ""},
    {"quiet", "cp text t && vlz -q t", 0, "", ""},
    {"quieter_hides_errors", "vlz -qq missing", 1, "", ""},
    {"directory", "mkdir d && vlz d", 1, "", "vlz: d is a directory -- ignored\n"},
    {"not_a_regular_file", "vlz /dev/null", 1, "", "vlz: /dev/null is not a regular file -- ignored\n"},
    {"fifo_forced", "vlz -q -f -c <(cat text) | vlz -d | cmp - text", 0, "", ""},
    {"name_too_long", "vlz $(printf 'n%.0s' {1..300})", 1, "",
     std::string("vlz: ").append(300, 'n').append(": File name too long\n")},
    {"modes_and_times_kept",
     "for m in 600 640 755; do cp text t$m; chmod $m t$m; touch -d '2001-02-03 04:05:06 UTC' t$m;"
     " vlz -q --rm t$m && stat -c '%a %Y' t$m.Velorinth && vlz -q -d --rm t$m.Velorinth &&"
     " stat -c '%a %Y' t$m && cmp t$m text; done",
     0, "600 981173106\n600 981173106\n640 981173106\n640 981173106\n755 981173106\n755 981173106\n",
     ""},
    {"names_beginning_with_dash",
     "cp text ./-x && vlz -- -x && vlz -d -c -- -x.Velorinth | cmp - text", 0, "",
     "-x: {pct:-x.Velorinth:-x} ({size:-x} => {size:-x.Velorinth}, -x.Velorinth)\n"},
    {"dash_after_double_dash_is_stdin", "vlz -c -- - < text | vlz -d | cmp - text", 0, "", ""},
    {"dash_name_is_an_option_without_double_dash", "cp text ./-x && vlz -x", 1, "",
     "vlz: unknown option '-x'\nTry 'vlz -h' for help.\n"},
};
// Each instantiation is a suite of its own to GoogleTest, so the fixture folder is built anew for
// this table.
INSTANTIATE_TEST_SUITE_P(Files, CliCaseTest, ::testing::ValuesIn(kFiles),
                         [](const auto& param_info) { return param_info.param.name; });

// A regular file whose size changes while vlz works on it is refused at any size. The reader
// of vlz's output takes one byte, which shows that vlz has the file open, changes the file, and
// only then takes the rest: vlz, whose output (random bytes) is far more than the pipe holds,
// is still at work. In one stream the file has been read whole by then; in chunks of 64 KiB it
// is cut while it is read.
const Case kChangingFiles[] = {
    {"shrinks_in_one_stream",
     "head -c 1000000 /dev/urandom > f; vlz -T1 -c f | { head -c 1 > /dev/null; truncate -s 1000 f; "
     "cat > /dev/null; }; exit ${PIPESTATUS[0]}",
     1, "", "vlz: f: changed size while it was read\n"},
    {"shrinks_in_chunks",
     "head -c 8000000 /dev/urandom > f; vlz -T1 --chunk-size=65536 -c f | { head -c 1 > /dev/null; "
     "truncate -s 100000 f; cat > /dev/null; }; exit ${PIPESTATUS[0]}",
     1, "", "vlz: f: changed size while it was read\n"},
    {"grows_in_one_stream",
     "head -c 1000000 /dev/urandom > f; vlz -T1 -c f | { head -c 1 > /dev/null; echo more >> f; "
     "cat > /dev/null; }; exit ${PIPESTATUS[0]}",
     1, "", "vlz: f: changed size while it was read\n"},
    {"shrinks_from_stdin",
     "head -c 1000000 /dev/urandom > f; vlz -T1 < f | { head -c 1 > /dev/null; truncate -s 1000 f; "
     "cat > /dev/null; }; exit ${PIPESTATUS[0]}",
     1, "", "vlz: (stdin): changed size while it was read\n"},
};
INSTANTIATE_TEST_SUITE_P(ChangingFiles, CliCaseTest, ::testing::ValuesIn(kChangingFiles),
                         [](const auto& param_info) { return param_info.param.name; });

// FIFOs and devices, as zstd treats them. A FIFO given as an input waits for its writer: here
// the writer starts only once vlz holds the FIFO open, so it always comes late (the timeout only
// keeps a failing vlz, which would not read, from holding the writer for ever). An existing
// output that is a FIFO or a device is written into and stays what it was; the devices are
// reached through links in the folder, so that a failure could replace nothing but the link.
const Case kNodes[] = {
    {"fifo_input_with_a_late_writer",
     "mkfifo f; vlz -q -c f > out & p=$!; for i in $(seq 1000); do ls -l /proc/$p/fd 2>/dev/null | "
     "grep -q '/f$' && break; sleep 0.01; done; timeout 10 cat text > f; wait $p; s=$?; vlz -dc out | cmp - text && exit $s",
     0, "", ""},
    {"fifo_input_to_a_file",
     "mkfifo f; vlz -q f & p=$!; timeout 10 cat text > f; wait $p; s=$?; vlz -dc f.Velorinth | "
     "cmp - text && exit $s",
     0, "", ""},
    {"process_substitution_without_force", "vlz -c <(cat text) | vlz -dc <(cat /dev/stdin) | cmp - text",
     0, "", ""},
    {"fifo_output_is_written_into",
     "mkfifo o; timeout 10 cat o > got & vlz -q -o o text; s=$?; wait; test -p o && vlz -dc got | "
     "cmp - text && exit $s",
     0, "", ""},
    {"fifo_output_decompressing",
     "mkfifo o; timeout 10 cat o > got & vlz -q -d -o o text.Velorinth; s=$?; wait; test -p o && "
     "cmp got text && exit $s",
     0, "", ""},
    {"device_output_is_written_into", "ln -s /dev/null n; vlz -o n text && test -L n && test -c n",
     0, "", "text: {pct:text.Velorinth:text} ({size:text} => {size:text.Velorinth}, n)\n"},
    {"device_output_with_force", "ln -s /dev/null n; vlz -q -f -o n text && test -L n", 0, "", ""},
    {"full_device_output", "ln -s /dev/full n; vlz -d -o n text.Velorinth; s=$?; test -L n && exit $s",
     1, "", "vlz: n: write error: No space left on device\n"},
    {"device_output_keeps_the_input_with_rm", "cp text t; ln -s /dev/null n; vlz -q --rm -o n t; ls t",
     0, "t\n", ""},
    {"device_input_still_refused", "vlz -c /dev/null", 1, "",
     "vlz: /dev/null is not a regular file -- ignored\n"},
};
INSTANTIATE_TEST_SUITE_P(Nodes, CliCaseTest, ::testing::ValuesIn(kNodes),
                         [](const auto& param_info) { return param_info.param.name; });

// As root, device nodes of the folder's own (mknod), which a vlz that replaced nodes would turn
// into files, and a run as another user, for whom no temporary file could be made in /dev.
TEST_F(CliTest, DeviceNodesAsRoot) {
  const fs::path probe = folder_.work() / "probe";
  if (::geteuid() != 0 || ::mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "making device nodes needs root";
  }
  ::unlink(probe.c_str());
  const Case cases[] = {
      {"full", "mknod full c 1 7 && vlz -f -o full text; s=$?; test -c full && exit $s", 1, "",
       "vlz: full: write error: No space left on device\n"},
      {"no_driver", "mknod none c 0 0 && vlz -o none text; s=$?; test -c none && exit $s", 1, "",
       "vlz: none: No such device or address\n"},
      {"another_user",
       "setpriv --reuid=65534 --regid=65534 --clear-groups vlz -q -f -o /dev/null < text", 0, "", ""},
  };
  for (const Case& c : cases) expect_transcript(c);
}

const Case kChecks[] = {
    {"test_marked", "vlz -t text.Velorinth", 0, "",
     "text.Velorinth: OK, {size:text.Velorinth} => {size:text}, checksum matches\n"},
    {"test_plain", "vlz -t plain.Velorinth", 0, "",
     "plain.Velorinth: decodes, {size:plain.Velorinth} => {size:text}, no trailer to check\n"},
    {"test_stdin", "vlz -t < plain.Velorinth", 0, "",
     "(stdin): decodes, {size:plain.Velorinth} => {size:text}, no trailer to check\n"},
    {"test_junk", "vlz -t junk.Velorinth", 1, "", "vlz: junk.Velorinth: not a valid compressed stream\n"},
    {"test_flipped", "vlz -t flipped.Velorinth", 1, "",
     "vlz: flipped.Velorinth: damaged: it does not match its integrity trailer\n"},
    {"test_cut", "vlz -t cut.Velorinth", 1, "",
     "vlz: cut.Velorinth: truncated: the stream ends before its trailer\n"},
    {"test_many_goes_on_after_failure", "vlz -q -t junk.Velorinth plain.Velorinth; echo $?", 0, "1\n",
     "vlz: junk.Velorinth: not a valid compressed stream\n"},
    {"decompress_flipped_writes_nothing", "vlz -d flipped.Velorinth; ls flipped*", 0,
     "flipped.Velorinth\n",
     "vlz: flipped.Velorinth: damaged: it does not match its integrity trailer\n"},
    {"decompress_cut_keeps_existing", "echo old > cut; vlz -df cut.Velorinth; cat cut", 0, "old\n",
     "vlz: cut.Velorinth: truncated: the stream ends before its trailer\n"},
    {"list_junk", "vlz -l junk.Velorinth", 1, "", "vlz: junk.Velorinth: not a valid compressed stream\n"},
    // Every stream vlz writes has at least its start marker: an empty file is none (a marked
    // file cut to nothing), unless --no-check asks for the plain streams, of which it is one.
    {"empty_file_is_no_stream",
     "cp empty e.Velorinth; vlz -t e.Velorinth; vlz -d e.Velorinth; vlz -d < empty; ls e*", 0,
     "e.Velorinth\nempty\n",
     "vlz: e.Velorinth: not a valid compressed stream\n"
     "vlz: e.Velorinth: not a valid compressed stream\n"
     "vlz: (stdin): not a valid compressed stream\n"},
    {"empty_stream_with_no_check",
     "cp empty e.Velorinth && vlz --no-check -t e.Velorinth && vlz -q --no-check -d e.Velorinth && "
     "wc -c < e && vlz -l e.Velorinth",
     0,
     "0\nCompressed     Decoded    Ratio  Trailer  File\n"
     "       0 B         0 B        -  no       e.Velorinth\n",
     "e.Velorinth: decodes, 0 B => 0 B, no trailer to check\n"},
    {"list_cut", "vlz -l cut.Velorinth", 1, "",
     "vlz: cut.Velorinth: truncated: the stream ends before its trailer\n"},
    {"zero_filled_file_is_no_stream", "head -c 4096 /dev/zero > z.Velorinth; vlz -d z.Velorinth; ls z*",
     0, "z.Velorinth\n", "vlz: z.Velorinth: not a valid compressed stream\n"},
    // From a pipe the same verdicts as from a file: the stream's end, read after a refusal,
    // tells a cut stream from a damaged one. One whose end does not come within a second gets
    // the verdict that covers all three.
    {"cut_stream_from_a_pipe", "head -c 9999 text.Velorinth | vlz -t", 1, "",
     "vlz: (stdin): truncated: the stream ends before its trailer\n"},
    {"test_from_a_pipe", "cat text.Velorinth | vlz -t", 0, "",
     "(stdin): OK, {size:text.Velorinth} => {size:text}, checksum matches\n"},
    {"test_plain_from_a_pipe", "cat plain.Velorinth | vlz -t", 0, "",
     "(stdin): decodes, {size:plain.Velorinth} => {size:text}, no trailer to check\n"},
    {"junk_from_a_pipe", "cat junk.Velorinth | vlz -t", 1, "",
     "vlz: (stdin): not a valid compressed stream\n"},
    {"damaged_stream_from_a_pipe_writes_nothing", "cat flipped.Velorinth | vlz -d -o x; ls x", 2, "",
     "vlz: (stdin): damaged: it does not match its integrity trailer\n"
     "ls: cannot access 'x': No such file or directory\n"},
    {"junk_from_a_pipe_that_stays_open", "(cat junk.Velorinth; sleep 2) | vlz -t", 1, "",
     "vlz: (stdin): not a valid compressed stream, or damaged, or cut short\n"},
};
INSTANTIATE_TEST_SUITE_P(Checks, CliCaseTest, ::testing::ValuesIn(kChecks),
                         [](const auto& param_info) { return param_info.param.name; });

// Every level writes a stream that vlz and the plain loop of Velorinth decode; the exact level
// without the trailer is Velorinth's own stream; a level given while decompressing is ignored.
const Case kLevels[] = {
    {"every_level_round_trips",
     "for l in -1 -2 -3 -4 -5 -6 -7 -8 -9 --fast --best --exact; do"
     " vlz $l -c text | vlz -d | cmp - text || echo $l;"
     " vlz $l --no-check -c text > l.Velorinth && Velorinth l.Velorinth > /dev/null && cmp l text"
     " || echo plain $l; rm -f l l.Velorinth; done",
     0, "", ""},
    {"exact_is_the_velorinth_stream",
     "cp text t && Velorinth t > /dev/null && vlz --exact --no-check -c text | cmp - t.Velorinth", 0,
     "", ""},
    {"the_last_level_given_counts", "vlz -9 -1 -c text | cmp - <(vlz -1 -c text) && echo same", 0,
     "same\n", ""},
    {"levels_write_different_streams",
     "vlz -1 -c text > a; vlz --best -c text > b; cmp -s a b || echo differ", 0, "differ\n", ""},
    {"level_ignored_when_decompressing", "vlz -9 -dc text.Velorinth | cmp - text && vlz -1 -t -q text.Velorinth",
     0, "", ""},
    {"bench_one_line_per_level", "vlz -b -i0 -T2 -2 -e4 text | cut -d: -f1", 0,
     "text, -2\ntext, -3\ntext, -4\n", ""},
    {"bench_exact_and_best", "vlz -b -i0 --exact text | cut -d: -f1; vlz -b -i0 --best text | cut -d: -f1",
     0, "text, --exact\ntext, --best\n", ""},
};
INSTANTIATE_TEST_SUITE_P(Levels, CliCaseTest, ::testing::ValuesIn(kLevels),
                         [](const auto& param_info) { return param_info.param.name; });

const Case kUsage[] = {
    {"version", "vlz -V && vlz --version", 0,
     std::string("vlz ") + kVersion + "\nvlz " + kVersion + "\n", ""},
    {"unknown_long_option", "vlz --foo text", 1, "",
     "vlz: unknown option '--foo'\nTry 'vlz -h' for help.\n"},
    {"unknown_short_option_in_a_group", "vlz -dcx text", 1, "",
     "vlz: unknown option '-x'\nTry 'vlz -h' for help.\n"},
    {"flag_with_a_value", "vlz --rm=yes text", 1, "",
     "vlz: option '--rm' takes no value\nTry 'vlz -h' for help.\n"},
    {"output_without_name", "vlz text -o", 1, "", "vlz: option '-o' needs a value\nTry 'vlz -h' for help.\n"},
    {"output_empty_name", "vlz -o '' text", 1, "",
     "vlz: option '-o' needs a file name\nTry 'vlz -h' for help.\n"},
    {"suffix_without_value", "vlz text --suffix", 1, "",
     "vlz: option '--suffix' needs a value\nTry 'vlz -h' for help.\n"},
    {"suffix_empty", "vlz --suffix= text", 1, "",
     "vlz: the suffix must not be empty\nTry 'vlz -h' for help.\n"},
    {"suffix_with_slash", "vlz -S a/b text", 1, "",
     "vlz: the suffix must not hold a '/'\nTry 'vlz -h' for help.\n"},
    {"threads_not_a_number", "vlz -T x text", 1, "",
     "vlz: invalid thread count 'x' (0 to 1024; 0: every CPU)\nTry 'vlz -h' for help.\n"},
    {"bench_time_not_a_number", "vlz -b -i 1s text", 1, "",
     "vlz: invalid benchmark time '1s' (0 to 3600 seconds)\nTry 'vlz -h' for help.\n"},
    {"bench_time_without_bench", "vlz -i 3 text; vlz -d -i3 text.Velorinth", 1, "",
     "vlz: option '-i' times the measurements of -b; it has no use without -b\n"
     "Try 'vlz -h' for help.\n"
     "vlz: option '-i' times the measurements of -b; it has no use without -b\n"
     "Try 'vlz -h' for help.\n"},
    {"threads_too_many", "vlz --threads=1025 text", 1, "",
     "vlz: invalid thread count '1025' (0 to 1024; 0: every CPU)\nTry 'vlz -h' for help.\n"},
    {"level_zero", "vlz -0 text", 1, "",
     "vlz: compression level '-0' is not one of -1 to -9\nTry 'vlz -h' for help.\n"},
    {"level_ten", "vlz -10 text", 1, "",
     "vlz: compression level '-10' is not one of -1 to -9\nTry 'vlz -h' for help.\n"},
    {"fast_takes_no_value", "vlz --fast=3 text", 1, "",
     "vlz: option '--fast' takes no value\nTry 'vlz -h' for help.\n"},
    {"last_level_needs_bench", "vlz -e9 text", 1, "",
     "vlz: -e gives the last level of a -b range; it needs -b\n"},
    {"last_level_out_of_range", "vlz -b -e 12 text", 1, "",
     "vlz: -e takes a level from 1 to 9, not '12'\nTry 'vlz -h' for help.\n"},
    {"one_output_for_many_inputs", "vlz -o x text rand", 1, "",
     "vlz: -o names one output file, but 2 inputs are given\n"},
    {"list_of_stdin", "vlz -l < text.Velorinth", 1, "",
     "vlz: -l lists files; it cannot read standard input\n"},
    {"bench_without_files", "vlz -b", 1, "", "vlz: -b needs at least one FILE\nTry 'vlz -h' for help.\n"},
    {"bench_missing_file", "vlz -b missing", 1, "", "vlz: missing: No such file or directory\n"},
    {"bench_of_stdin", "vlz -b - < text", 1, "", "vlz: -b measures files; it cannot read standard input\n"},
};
INSTANTIATE_TEST_SUITE_P(Usage, CliCaseTest, ::testing::ValuesIn(kUsage),
                         [](const auto& param_info) { return param_info.param.name; });

// A run that memory or threads fail, in the calling thread or in the encoder's own, ends with
// the message and status 1 and leaves no temporary file and the old output as it was. (Under
// AddressSanitizer, whose shadow memory needs far more address space, it cannot run.) The
// input's match index alone (4 bytes a position for its 20 MB) passes the limit, so the run
// fails however many of its threads could be started.
TEST_F(CliTest, LackOfMemoryOrThreads) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address space limit and AddressSanitizer do not mix";
#endif
  const Transcript run = run_shell(
      folder_.work(),
      "seq 1 3000000 > s; echo old > s.Velorinth; (ulimit -v 60000; exec vlz --exact -T15 -f s);"
      " st=$?;"
      " cat s.Velorinth; exit $st");
  EXPECT_EQ(run.out, "old\n");
  EXPECT_EQ(run.err, "vlz: s: not enough memory or threads\n");
  EXPECT_EQ(run.status, 1);
  expect_no_temporary_files();
}

// A chunked run from a pipe that memory fails before its first chunk is coded writes nothing,
// not even the start marker.
TEST_F(CliTest, LackOfMemoryBeforeTheFirstChunkWritesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address space limit and AddressSanitizer do not mix";
#endif
  expect_transcript({"", "seq 1 1000000 | (ulimit -v 60000; exec vlz -T15 --chunk-size=1048576 -c) "
                         "> out; s=$?; wc -c < out; exit $s",
                     1, "0\n", "vlz: (stdin): not enough memory or threads\n"});
}

TEST_F(CliTest, HelpGoesToStandardOutput) {
  // In the last command -h is grouped with -d and followed by a file, and still only the help is
  // printed.
  for (const char* command : {"vlz -h", "vlz --help", "vlz -dh text"}) {
    const Transcript run = run_shell(folder_.work(), command);
    EXPECT_EQ(run.out, cli::usage_text()) << command;
    EXPECT_EQ(run.err, "") << command;
    EXPECT_EQ(run.status, 0) << command;
  }
}

// Every stream vlz writes is read by the plain decoding loop to exactly the input.
TEST_F(CliTest, PlainDecoderReadsEveryStream) {
  // One stream has a trailer and the other has none; both must give the same text.
  for (const char* name : {"text.Velorinth", "plain.Velorinth"}) {
    Bytes stream = folder_.read(name);
    const size_t size = stream.size();
    // The size is read before the padding is added, so decode_stream is told where the stream
    // really ends and the zero bytes after it are not taken for tokens.
    stream.resize(size + kBufferSlack, 0);
    const Bytes text = folder_.read("text");
    Bytes out(text.size() + kBufferSlack);
    // The trailer is handed over together with the stream, so equal sizes also show that it adds
    // nothing to the decoded output.
    EXPECT_EQ(decode_stream(stream.data(), static_cast<uint32_t>(size), out.data()), text.size());
    // Removes the slack, which would otherwise make the comparison fail.
    out.resize(text.size());
    EXPECT_EQ(out, text) << name;
  }
}

// Builds one expected line of the -l table. Header, file rows and total row share these column
// widths, and an empty trailer field still fills its 7 columns, so the name starts at the same
// place. Lines over 255 characters would be cut, which the short names used here never reach.
std::string row(const std::string& compressed, const std::string& decoded, const char* ratio,
                const char* trailer, const std::string& name) {
  char line[256];
  std::snprintf(line, sizeof line, "%10s  %10s  %7s  %-7s  %s\n", compressed.c_str(), decoded.c_str(),
                ratio, trailer, name.c_str());
  return line;
}

// Decoded over compressed, the inverse of what cli::percent shows: 200000 bytes packed into 50000
// give "4.000" here and 25.00% there. The compressed size must not be 0; the table shows "-" for
// an empty stream, and that row is written out in kChecks instead.
std::string ratio_of(uint64_t decoded, uint64_t compressed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(decoded) / static_cast<double>(compressed));
  return text;
}

TEST_F(CliTest, ListShowsSizesRatioAndTrailer) {
  // Read from the files, so the expected rows follow the encoder when its output size changes.
  const uint64_t text = size_of("text"), marked = size_of("text.Velorinth"),
                 plain = size_of("plain.Velorinth");
  const std::string header = row("Compressed", "Decoded", "Ratio", "Trailer", "File");
  const Transcript one = run_shell(folder_.work(), "vlz -l text.Velorinth");
  EXPECT_EQ(one.out, header + row(cli::human_size(marked), cli::human_size(text),
                                  ratio_of(text, marked).c_str(), "yes", "text.Velorinth"));
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(one.status, 0);

  // The missing file stands in the middle to show that the listing goes on after it, leaves it out
  // of the total's count and still ends with status 1.
  const Transcript two = run_shell(folder_.work(), "vlz -l plain.Velorinth missing text.Velorinth");
  // The total's ratio comes from the summed sizes, 2 * text over plain + marked, and is not the
  // mean of the two rows' ratios.
  EXPECT_EQ(two.out,
            header +
                row(cli::human_size(plain), cli::human_size(text), ratio_of(text, plain).c_str(), "no",
                    "plain.Velorinth") +
                row(cli::human_size(marked), cli::human_size(text), ratio_of(text, marked).c_str(),
                    "yes", "text.Velorinth") +
                std::string(56, '-') + "\n" +
                row(cli::human_size(plain + marked), cli::human_size(2 * text),
                    ratio_of(2 * text, plain + marked).c_str(), "", "2 files"));
  EXPECT_EQ(two.err, "vlz: missing: No such file or directory\n");
  EXPECT_EQ(two.status, 1);
}

TEST_F(CliTest, BenchPrintsRatesOnStandardOutput) {
  const Transcript run = run_shell(folder_.work(), "vlz -b -i0 -T2 text rand empty");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  const std::string level = ", -" + std::to_string(kDefaultLevel) + ": ";
  const std::string text_prefix =
      "text" + level + "200000 -> " + std::to_string(size_of("text.Velorinth")) + " (x";
  EXPECT_EQ(run.out.rfind(text_prefix, 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\nrand" + level + "3000 -> "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nempty" + level +
                         "0 -> 232 (x0.000), compression 0.0 MB/s, decoding 0.0 MB/s, "
                         "memcpy 0.0 MB/s (decoding 0.00% of memcpy)\n"),
            std::string::npos)
      << run.out;
  for (const char* field : {"compression ", "decoding ", "memcpy ", "% of memcpy)\n"}) {
    EXPECT_NE(run.out.find(field), std::string::npos) << field;
  }
}

TEST(CliFormatTest, SizesAndRatios) {
  // Units are steps of 1024, but the switch to the next one comes where rounding would show
  // 1000.0. 1023487 / 1024 is 999.499 and prints as "999.5 KB"; 1023949 / 1024 is 999.9502, which
  // would round to 1000.0, so it becomes 0.98 MB. Values under 10 get two decimals and larger ones
  // get one, except for plain bytes.
  const struct {
    uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1.00 KB"},
               {3891, "3.80 KB"},    {1023487, "999.5 KB"},     {1023949, "0.98 MB"},
               {104857600, "100.0 MB"}, {25899827, "24.7 MB"}, {1370624000, "1.28 GB"}};
  for (const auto& s : sizes) EXPECT_EQ(cli::human_size(s.bytes), s.text) << s.bytes;
  EXPECT_EQ(cli::percent(247, 1000), "24.70%");
  // A whole of 0 has no percentage, so a dash stands in for the division.
  EXPECT_EQ(cli::percent(1, 0), "-");
  EXPECT_EQ(cli::clock_time(0), "0:00");
  EXPECT_EQ(cli::clock_time(75), "1:15");
  // 3725 is 3600 + 2 * 60 + 5. Minutes are padded to two digits only when an hour stands before
  // them, as 1:15 above shows.
  EXPECT_EQ(cli::clock_time(3725), "1:02:05");
}

// ---------------------------------------------------------------------------------------------
// On a terminal

// Enough text for the encoder to report its position many times (every 64 KiB).
constexpr size_t kSlowInputSize = 4 << 20;

// The progress line redrawn on every event, not four times a second: what a run draws then
// depends on the events alone, never on how fast the machine is (progress.h).
constexpr char kEveryRedraw[] = "export VLZ_PROGRESS_INTERVAL_MS=0; ";

TEST_F(CliTest, ProgressOnlyOnATerminal) {
  folder_.write("big", text_bytes(kSlowInputSize, 3));
  // Each command runs with standard error on a terminal, unless it redirects it to a file, which
  // it then shows on the terminal. The exact level: its events are the cascade's progress lines,
  // one per 64 KiB, which the count below relies on.
  const struct {
    const char* command;
    bool progress;
  } cases[] = {
      {"vlz --exact -T1 -c big > out", true},
      {"vlz --exact -T1 -c big > out 2> err; cat err", false},
      {"vlz --exact -T1 --progress -c big > out 2> err; cat err", true},
      {"vlz --exact -T1 -q -c big > out", false},
      {"vlz --exact -T1 --no-progress -c big > out", false},
      {"cat big | vlz --exact -T1 > out", true},
  };
  for (const auto& c : cases) {
    const Transcript run = run_on_terminal(folder_.work(), kEveryRedraw + std::string(c.command));
    EXPECT_EQ(run.status, 0) << c.command << "\n" << run.err;
    if (!c.progress) {
      EXPECT_EQ(run.err, "") << c.command;
      continue;
    }
    // Lines redrawn in place: "\rbig: N MB of 4.00 MB (P%), R MB/s, m:ss left", then erased.
    // A pipe whose whole input fits the encoder's first window has its size known too.
    const bool piped = c.command[0] == 'c';
    EXPECT_EQ(run.err.rfind(piped ? "\r(stdin): " : "\rbig: ", 0), 0u) << c.command << "\n" << run.err;
    // Once the size is known every line shows it: the position is the encoder's, never the
    // bytes read. Before, a pipe shows the bytes read while its size is learned.
    bool sized = false;
    size_t sized_lines = 0;
    for (size_t at = 1, next; at < run.err.size(); at = next + 1) {
      next = std::min(run.err.find('\r', at), run.err.size());
      const std::string line = run.err.substr(at, next - at);
      if (line.find_first_not_of(' ') == std::string::npos) continue;
      const bool shows_size = line.find(" of 4.00 MB (") != std::string::npos;
      sized = sized || shows_size || !piped;
      sized_lines += shows_size;
      EXPECT_TRUE(shows_size || !sized) << c.command << ": " << line;
      EXPECT_TRUE(shows_size || line.find(" of ") == std::string::npos) << c.command << ": " << line;
    }
    // The encoder's 64 positions, and the one before it starts.
    EXPECT_GE(sized_lines, kSlowInputSize >> 16) << c.command;
    EXPECT_NE(run.err.find(" MB/s, "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" left"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
    const size_t last = run.err.rfind('\r');
    ASSERT_NE(last, 0u) << run.err;
    const size_t blank = run.err.rfind('\r', last - 1);
    EXPECT_EQ(run.err.substr(blank + 1, last - blank - 1).find_first_not_of(' '), std::string::npos)
        << "the line is erased at the end";
  }
  EXPECT_EQ(run_shell(folder_.work(), "vlz -dc out | cmp - big").status, 0);
}

// Decoding reports the decoded bytes; from a pipe the total is not known, so the line has no
// percentage and no time left. Every event redraws the line, so that it is drawn at least once.
TEST_F(CliTest, DecodingProgressFromAPipe) {
  folder_.write("big", text_bytes(kSlowInputSize, 5));
  ASSERT_EQ(run_shell(folder_.work(), "vlz -q --no-check -c big > big.Velorinth").status, 0);
  const std::string command = kEveryRedraw + std::string(
      "cat big.Velorinth | vlz -d --progress -o out && cmp out big");
  const Transcript run = run_shell(folder_.work(), command);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.rfind("\r(stdin): ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(" MB/s"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(" of "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(" left"), std::string::npos) << run.err;
  // After the line is erased, the summary.
  const std::string summary = "\r(stdin): " + cli::human_size(size_of("big.Velorinth")) + " => " +
                              cli::human_size(size_of("big")) + ", out\n";
  EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), summary.size())), summary);
}

TEST_F(CliTest, OverwriteIsAskedOnATerminal) {
  // An empty answer counts as no. The typed newline is not echoed, so the text that follows the
  // answer stands on the same line as the question.
  const struct {
    const char* typed;
    int status;
    const char* err;
  } cases[] = {
      {"n\n", 1, "vlz: plain already exists; overwrite (y/n) ?     not overwritten\n"},
      {"\n", 1, "vlz: plain already exists; overwrite (y/n) ?     not overwritten\n"},
      {"y\n", 0, "vlz: plain already exists; overwrite (y/n) ? plain.Velorinth: {size:plain.Velorinth} => {size:text}, plain\n"},
  };
  for (const auto& c : cases) {
    // Written anew for each round, since a "y" leaves the decoded text under this name.
    folder_.write("plain", {'o', 'l', 'd'});
    const Transcript run = run_on_terminal(folder_.work(), "vlz -d plain.Velorinth", c.typed);
    EXPECT_EQ(run.err, expand(c.err)) << c.typed;
    EXPECT_EQ(run.status, c.status) << c.typed;
    // One check for both outcomes: plain holds the decoded text exactly when the run succeeded,
    // and otherwise must still differ from it.
    EXPECT_EQ(folder_.read("plain") == folder_.read("text"), c.status == 0) << c.typed;
  }
  // Standard input holding the data cannot answer: refused without a question.
  const Transcript piped = run_on_terminal(folder_.work(), "vlz -d -o plain < plain.Velorinth");
  // plain is still there from the last round. Standard error remains a terminal in this run, so it
  // is the redirected input alone that rules out asking.
  EXPECT_EQ(piped.err, "vlz: plain already exists; not overwritten\n");
  EXPECT_EQ(piped.status, 1);
}

TEST_F(CliTest, TerminalsAreNoPlaceForCompressedData) {
  // With both ends on the terminal, standard input is the one reported. "-o -" is refused just as
  // -c is. In the last command the compressed bytes pass only between the two programs, and
  // decoded text may go to a terminal; "hello" appears in err because the terminal carries both
  // outputs.
  const struct {
    const char* command;
    int status;
    const char* err;
  } cases[] = {
      {"vlz", 1, "vlz: stdin is a terminal, aborting (use -f to force)\n"},
      {"vlz -d", 1, "vlz: stdin is a terminal, aborting (use -f to force)\n"},
      {"vlz -c text", 1, "vlz: stdout is a terminal, aborting (use -f to force)\n"},
      {"vlz -o - text", 1, "vlz: stdout is a terminal, aborting (use -f to force)\n"},
      {"printf hello | vlz -c | vlz -d", 0, "hello"},
  };
  for (const auto& c : cases) {
    const Transcript run = run_on_terminal(folder_.work(), c.command);
    EXPECT_EQ(run.err, c.err) << c.command;
    EXPECT_EQ(run.status, c.status) << c.command;
  }
}

// ---------------------------------------------------------------------------------------------
// Signals

// A signal while the output is being written leaves the folder as it was, and ends the program
// as the signal would have: with the named temporary file (as on file systems without unnamed
// ones), on SIGINT, SIGTERM and SIGHUP; with the unnamed one, on these and SIGKILL too.
TEST_F(CliTest, SignalLeavesNoTemporaryFile) {
  const bool unnamed_offered = offers_unnamed_files(folder_.work());
  for (const bool named : {true, false}) {
    if (!named && !unnamed_offered) continue;  // the named file is all there is here
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      if (named && sig == SIGKILL) continue;  // nothing can remove a named file then
      SCOPED_TRACE(std::string(named ? "named " : "unnamed ") + std::to_string(sig));
      const std::vector<std::string> before = folder_.listing();
      int feed[2];
      ASSERT_EQ(::pipe(feed), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(feed[0], 0);
        ::close(feed[1]);
        exec_shell(folder_.work(), named ? "VELORINTH_NAMED_TEMPORARY_FILES=1 exec vlz -o out"
                                         : "exec vlz -o out");
      }
      ::close(feed[0]);
      // The temporary file appears while vlz still waits for the rest of its input.
      const Bytes some = text_bytes(4096, 4);
      ASSERT_EQ(::write(feed[1], some.data(), some.size()), static_cast<ssize_t>(some.size()));
      bool temporary_seen = false;
      for (int i = 0; i < 500 && !temporary_seen; ++i) {
        if (named) {
          for (const auto& name : folder_.listing()) temporary_seen |= name.rfind(".Velorinth-", 0) == 0;
        } else {
          temporary_seen = holds_unnamed_file(pid, folder_.work());
        }
        if (!temporary_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(temporary_seen) << ::testing::PrintToString(folder_.listing());
      ::kill(pid, sig);
      int wstatus = 0;
      ::waitpid(pid, &wstatus, 0);
      ::close(feed[1]);
      EXPECT_EQ(status_of(wstatus), -sig);
      EXPECT_EQ(folder_.listing(), before);
    }
  }
}

}  // namespace
}  // namespace velorinth::test
