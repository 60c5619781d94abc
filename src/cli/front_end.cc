#include "front_end.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bench_mode.h"
#include "engine.h"
#include "options.h"
#include "process_guard.h"
#include "progress.h"
#include "version.h"

namespace velorinth::cli {

namespace {

constexpr char kStdinName[] = "(stdin)";
constexpr char kStdoutName[] = "(stdout)";

// Standard error at the run's verbosity: errors at 1 and up, summaries at 2 and up.
class Console {
 public:
  explicit Console(int verbosity) : verbosity_(verbosity) {}
  int verbosity() const { return verbosity_; }

  void error(const std::string& text) const { line(1, "vlz: " + text); }
  void summary(const std::string& text) const { line(2, text); }
  void line(int level, const std::string& text) const {
    if (verbosity_ >= level) std::fprintf(stderr, "%s\n", text.c_str());
  }

 private:
  int verbosity_;
};

std::string system_error(int error) { return std::strerror(error); }

// The input being worked on, for the message of a run that memory or threads fail inside the
// stream core's threads, where no error can be returned: the core then ends the process through
// std::terminate, and the handler says what happened, removes the unfinished output and exits
// with status 1, as any failure does.
std::string g_current_input;
int g_verbosity = kDefaultVerbosity;

[[noreturn]] void exit_for_lack_of_resources() {
  remove_temporary_files();
  if (g_verbosity >= 1) {
    std::fprintf(stderr, "vlz: %s: not enough memory or threads\n", g_current_input.c_str());
  }
  std::_Exit(kExitError);
}

// A reader of standard output that has gone (EPIPE) ends the run quietly, by SIGPIPE, as it
// ends zstd and gzip: the status a shell shows is 128 + 13. SIGPIPE itself is ignored
// (install_signal_handling), so that the run gets here with its temporary files known.
void end_if_reader_gone(int error) {
  if (error == EPIPE) end_by_signal(SIGPIPE);
}

// The first error of a write of vlz's texts (help, version, the -l table) to standard output,
// noted after each print, where errno still holds the failed write's reason.
int g_stdout_error = 0;

void note_stdout_error() {
  if (g_stdout_error == 0 && std::ferror(stdout)) g_stdout_error = errno != 0 ? errno : EIO;
}

// Flushes standard output; the status of the run, made an error when a print failed (a full
// device). A reader that has gone ends the run as above.
int finish_stdout(int status) {
  errno = 0;
  if (std::fflush(stdout) != 0 && g_stdout_error == 0) g_stdout_error = errno != 0 ? errno : EIO;
  note_stdout_error();
  if (g_stdout_error == 0) return status;
  end_if_reader_gone(g_stdout_error);
  if (g_verbosity >= 1) {
    std::fprintf(stderr, "vlz: %s: write error: %s\n", kStdoutName, std::strerror(g_stdout_error));
  }
  return kExitError;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Everything one file's run needs to know beyond the options.
struct Job {
  std::string input;    // as given; "-" for standard input
  std::string output;   // "-" for standard output, "" for no output (test)
  bool input_is_stdin = false;
  bool output_is_stdout = false;
  std::string input_label() const { return input_is_stdin ? kStdinName : input; }
  std::string output_label() const { return output_is_stdout ? kStdoutName : output; }
};

class Runner {
 public:
  Runner(const Options& options, const Console& console)
      : o_(options),
        console_(console),
        settings_{threads_for(options), options.level, options.trailer, options.chunk_size} {}

  // Runs the operation on every file; returns whether all succeeded.
  bool run_all() {
    bool ok = true;
    for (const std::string& name : o_.files) ok = run_one(name) && ok;
    return ok;
  }

 private:
  static unsigned threads_for(const Options& o) {
    return o.threads != 0 ? o.threads : available_cpus();
  }

  bool to_stdout_for(bool input_is_stdin) const {
    return o_.to_stdout || o_.output == kStandardStream || (input_is_stdin && o_.output.empty());
  }

  // The output name for `input`, or false with the error printed.
  bool plan(const std::string& input, Job* job) const {
    job->input = input;
    job->input_is_stdin = input == kStandardStream;
    if (o_.operation == Operation::kTest || o_.operation == Operation::kList) return true;
    job->output_is_stdout = to_stdout_for(job->input_is_stdin);
    if (job->output_is_stdout) {
      job->output = std::string(kStandardStream);
    } else if (!o_.output.empty()) {
      job->output = o_.output;
    } else if (o_.operation == Operation::kCompress) {
      job->output = input;
      job->output += o_.suffix;
    } else if (ends_with(input, o_.suffix) && input.size() > o_.suffix.size() &&
               input[input.size() - o_.suffix.size() - 1] != '/') {
      job->output = input.substr(0, input.size() - o_.suffix.size());
    } else {
      console_.error(input + ": unknown suffix (" + o_.suffix +
                     " expected); name the output with -o or write it with -c -- ignored");
      return false;
    }
    return true;
  }

  // The input, open: standard input or a file that open_input accepts.
  struct Input {
    InputFile file;
    int fd = -1;
    struct stat st {};
  };

  bool open(const Job& job, Input* in) const {
    if (job.input_is_stdin) {
      in->fd = STDIN_FILENO;
      if (::fstat(in->fd, &in->st) != 0) in->st = {};
      return true;
    }
    int error = 0;
    // FIFOs are read as zstd reads them, waiting for their writer.
    switch (open_input(job.input, /*accept_fifo=*/true, &in->file, &in->st, &error)) {
      case OpenStatus::kOk: in->fd = in->file.fd(); return true;
      case OpenStatus::kDirectory: console_.error(job.input + " is a directory -- ignored"); break;
      case OpenStatus::kNotRegular:
        console_.error(job.input + " is not a regular file -- ignored");
        break;
      case OpenStatus::kMissing:
      case OpenStatus::kFailed: console_.error(job.input + ": " + system_error(error)); break;
    }
    return false;
  }

  // Asks on the terminal whether to replace `name`; true for an answer starting with y or Y.
  bool may_overwrite(const std::string& name, bool input_is_stdin) const {
    const bool can_ask = console_.verbosity() >= 2 && !input_is_stdin && ::isatty(STDIN_FILENO) &&
                         ::isatty(STDERR_FILENO);
    if (!can_ask) {
      console_.error(name + " already exists; not overwritten");
      return false;
    }
    std::fprintf(stderr, "vlz: %s already exists; overwrite (y/n) ? ", name.c_str());
    std::fflush(stderr);
    char answer[64] = "";
    const bool yes = std::fgets(answer, sizeof answer, stdin) != nullptr &&
                     (answer[0] == 'y' || answer[0] == 'Y');
    if (!yes) console_.summary("    not overwritten");
    return yes;
  }

  // Checks the output's name before any work: an existing file is kept unless -f or the
  // user says so; the input itself is never the output. *replace says whether the output may
  // replace a file of its name when it is put in place: with -f or the user's yes. Otherwise a
  // file that appears at that name while the work runs is kept too.
  bool output_allowed(const Job& job, const Input& in, bool* replace) const {
    *replace = o_.force;
    struct stat st;
    if (::stat(job.output.c_str(), &st) != 0) return true;
    if (!job.input_is_stdin && st.st_dev == in.st.st_dev && st.st_ino == in.st.st_ino) {
      console_.error(job.input + ": the output " + job.output + " is the input itself -- ignored");
      return false;
    }
    *replace = o_.force || may_overwrite(job.output, job.input_is_stdin);
    return *replace;
  }

  // The message for a failed run of the engine.
  void report_failure(const Job& job, const CodingResult& r) const {
    const std::string in = job.input_label();
    switch (r.outcome) {
      case Outcome::kOk: break;
      case Outcome::kReadFailed: console_.error(in + ": read error: " + system_error(r.error)); break;
      case Outcome::kWriteFailed:
        if (job.output_is_stdout) end_if_reader_gone(r.error);
        console_.error(job.output_label() + ": write error: " + system_error(r.error));
        break;
      case Outcome::kNoMemory: console_.error(in + ": not enough memory or threads"); break;
      case Outcome::kBadStream: console_.error(in + ": not a valid compressed stream"); break;
      case Outcome::kDamaged:
        console_.error(in + ": damaged: it does not match its integrity trailer");
        break;
      case Outcome::kSizeChanged: console_.error(in + ": changed size while it was read"); break;
      case Outcome::kRefused:
        console_.error(in + ": not a valid compressed stream, or damaged, or cut short");
        break;
      case Outcome::kTruncated:
        console_.error(in + ": truncated: the stream ends before its trailer");
        break;
      case Outcome::kTooManyChunks:
        console_.error(in + ": more than 65536 chunks, the most a trailer holds; "
                       "give a larger --chunk-size");
        break;
      case Outcome::kTrailingBytes:
        console_.error(in + ": trailing garbage: bytes after the stream's trailer");
        break;
    }
  }

  bool show_progress() const {
    if (o_.progress == ProgressMode::kNever) return false;
    if (o_.progress == ProgressMode::kAlways) return true;
    return console_.verbosity() >= 2 && ::isatty(STDERR_FILENO);
  }

  CodingResult code(const Job& job, const Input& in, int out_fd) const {
    std::unique_ptr<ProgressLine> line;
    ProgressCallback callback;
    if (show_progress()) {
      line = std::make_unique<ProgressLine>(stderr, job.input_label());
      callback = line->callback();
    }
    const uint64_t size_hint = S_ISREG(in.st.st_mode) ? static_cast<uint64_t>(in.st.st_size) : 0;
    if (o_.operation == Operation::kCompress) {
      CodingResult r = compress(in.fd, size_hint, out_fd, settings_, callback);
      // A regular file whose size at the end is not its size at the opening changed while it
      // was read, whatever its size: what was read may be a mix of two files. (Files that
      // measure other than they hold, such as those of /proc, keep their measure.)
      struct stat now;
      if (r.outcome == Outcome::kOk && S_ISREG(in.st.st_mode) &&
          (::fstat(in.fd, &now) != 0 || now.st_size != in.st.st_size)) {
        r.outcome = Outcome::kSizeChanged;
      }
      return r;
    }
    CodingResult r = decompress(in.fd, out_fd, callback, settings_.threads);
    // An empty input is no stream vlz writes: every stream it writes has at least its start
    // marker, unless --no-check. A marked file cut to nothing is refused, as zstd, gzip and xz
    // refuse an empty file.
    if (r.outcome == Outcome::kOk && r.bytes_in == 0 && o_.trailer) r.outcome = Outcome::kBadStream;
    return r;
  }

  // The summary: sizes in, sizes out and where the output went.
  void summarize(const Job& job, const CodingResult& r) const {
    if (summaries_off_for(job)) return;
    const std::string sizes = human_size(r.bytes_in) + " => " + human_size(r.bytes_out);
    if (o_.operation == Operation::kCompress) {
      const std::string ratio = r.bytes_in > 0 ? percent(r.bytes_out, r.bytes_in) + " " : "";
      console_.line(2, job.input_label() + ": " + ratio + "(" + sizes + ", " + job.output_label() + ")");
    } else if (o_.operation == Operation::kDecompress) {
      console_.line(2, job.input_label() + ": " + sizes + ", " + job.output_label());
    } else if (r.trailer == TrailerCheck::kChecked) {
      console_.line(2, job.input_label() + ": OK, " + sizes + ", checksum matches");
    } else {
      console_.line(2, job.input_label() + ": decodes, " + sizes + ", no trailer to check");
    }
  }

  // As zstd does, a run that writes to standard output prints no summary unless -q or -v
  // set the level.
  bool summaries_off_for(const Job& job) const {
    return job.output_is_stdout && !o_.verbosity_set;
  }

  bool removes_input(const Job& job) const {
    return o_.remove_input && !job.input_is_stdin && !job.output_is_stdout;
  }

  bool remove_input(const Job& job) const {
    if (!removes_input(job)) return true;
    if (::unlink(job.input.c_str()) == 0) return true;
    console_.error(job.input + ": can't remove: " + system_error(errno));
    return false;
  }

  bool run_one(const std::string& name) {
    Job job;
    if (!plan(name, &job)) return false;
    g_current_input = job.input_label();
    Input in;
    if (!open(job, &in)) return false;
    return o_.operation == Operation::kList ? list(job, in) : run_open(job, in);
  }

  bool run_open(const Job& job, const Input& in) {
    if (o_.operation == Operation::kTest || job.output_is_stdout) {
      const CodingResult r = code(job, in, o_.operation == Operation::kTest ? -1 : STDOUT_FILENO);
      if (r.outcome != Outcome::kOk) {
        report_failure(job, r);
        return false;
      }
      summarize(job, r);
      return true;
    }
    struct stat target;
    if (::stat(job.output.c_str(), &target) == 0 && !S_ISREG(target.st_mode) &&
        !S_ISDIR(target.st_mode)) {
      return write_into_node(job, in, target);
    }
    bool replace = false;
    if (!output_allowed(job, in, &replace)) return false;
    OutputFile out;
    if (!out.create(job.output)) {
      console_.error(job.output + ": " + system_error(errno));
      return false;
    }
    const CodingResult r = code(job, in, out.fd());
    if (r.outcome != Outcome::kOk) {
      out.discard();
      report_failure(job, r);
      return false;
    }
    // The input goes only once its output is on the device, not just in the page cache.
    if (removes_input(job) && ::fsync(out.fd()) != 0) {
      console_.error(job.output + ": " + system_error(errno));
      return false;
    }
    if (!out.commit(job.input_is_stdin ? FileMeta{} : velorinth::file_meta_of(in.st), replace)) {
      console_.error(errno == EEXIST ? job.output + " already exists; not overwritten"
                                     : job.output + ": " + system_error(errno));
      return false;
    }
    summarize(job, r);
    return remove_input(job);
  }

  // An output name that stands for an existing file other than a regular file or a folder (a
  // character device such as /dev/null, a FIFO, a block device) is written into, as zstd does,
  // and never replaced by a new file: the node stays as it was. A character device or a FIFO
  // holds nothing that the bytes could overwrite, so it needs no -f; a block device does (or a
  // yes on a terminal). A failure to open it is the failure reported (no temporary file is made
  // beside it). The input is kept even with --rm: its bytes went to no file.
  bool write_into_node(const Job& job, const Input& in, const struct stat& target) {
    if (!job.input_is_stdin && target.st_dev == in.st.st_dev && target.st_ino == in.st.st_ino) {
      console_.error(job.input + ": the output " + job.output + " is the input itself -- ignored");
      return false;
    }
    if (S_ISBLK(target.st_mode) && !o_.force && !may_overwrite(job.output, job.input_is_stdin)) {
      return false;
    }
    int fd = -1;
    do {
      fd = ::open(job.output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      console_.error(job.output + ": " + system_error(errno));
      return false;
    }
    const CodingResult r = code(job, in, fd);
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (r.outcome != Outcome::kOk) {
      report_failure(job, r);
      return false;
    }
    if (close_error != 0) {
      console_.error(job.output + ": write error: " + system_error(close_error));
      return false;
    }
    summarize(job, r);
    return true;
  }

  bool list(const Job& job, const Input& in) {
    StreamListing listing;
    const CodingResult r = list_stream(in.fd, &listing);
    if (r.outcome != Outcome::kOk) {
      report_failure(job, r);
      return false;
    }
    if (!listed_header_) {
      std::printf("%10s  %10s  %7s  %-7s  %s\n", "Compressed", "Decoded", "Ratio", "Trailer",
                  "File");
      note_stdout_error();
      listed_header_ = true;
    }
    print_listing_row(listing.compressed, listing.decoded, listing.has_trailer ? "yes" : "no",
                      job.input);
    totals_.compressed += listing.compressed;
    totals_.decoded += listing.decoded;
    ++listed_;
    return true;
  }

  // One line of the -l table: sizes, ratio of decoded to compressed, trailer, name.
  static void print_listing_row(uint64_t compressed, uint64_t decoded, const char* trailer,
                                const std::string& name) {
    char ratio[32] = "-";
    if (compressed > 0) {
      std::snprintf(ratio, sizeof ratio, "%.3f",
                    static_cast<double>(decoded) / static_cast<double>(compressed));
    }
    std::printf("%10s  %10s  %7s  %-7s  %s\n", human_size(compressed).c_str(),
                human_size(decoded).c_str(), ratio, trailer, name.c_str());
    note_stdout_error();
  }

 public:
  // After a list of several files: their totals.
  void finish_listing() const {
    if (listed_ < 2) return;
    std::printf("%s\n", std::string(56, '-').c_str());
    note_stdout_error();
    print_listing_row(totals_.compressed, totals_.decoded, "",
                      std::to_string(listed_) + " files");
  }

 private:
  const Options& o_;
  const Console& console_;
  const CodingSettings settings_;
  bool listed_header_ = false;
  size_t listed_ = 0;
  StreamListing totals_;
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "vlz: %s\nTry 'vlz -h' for help.\n", message.c_str());
  return kExitError;
}

// Refusals that concern the whole call, checked before any file is touched.
bool call_allowed(const Options& o, const Console& console) {
  const bool any_stdin = [&] {
    for (const auto& f : o.files) {
      if (f == kStandardStream) return true;
    }
    return false;
  }();
  if (o.last_level != 0 && o.operation != Operation::kBench) {
    console.error("-e gives the last level of a -b range; it needs -b");
    return false;
  }
  if (!o.trailer && o.chunk_size > 0 && o.operation == Operation::kCompress) {
    console.error("--chunk-size needs the trailer's chunk index, which --no-check leaves out");
    return false;
  }
  if (!o.output.empty() && o.files.size() > 1 && o.output != kStandardStream) {
    console.error("-o names one output file, but " + std::to_string(o.files.size()) +
                  " inputs are given");
    return false;
  }
  if (o.operation == Operation::kList && any_stdin) {
    console.error("-l lists files; it cannot read standard input");
    return false;
  }
  if (o.operation == Operation::kBench && any_stdin) {
    console.error("-b measures files; it cannot read standard input");
    return false;
  }
  if (any_stdin && !o.force && ::isatty(STDIN_FILENO)) {
    console.error("stdin is a terminal, aborting (use -f to force)");
    return false;
  }
  const bool writes_stdout = o.to_stdout || o.output == kStandardStream || (any_stdin && o.output.empty());
  // Marked streams laid end to end are not one marked stream: the first one's marker would
  // demand a trailer that covers them all. Plain streams laid end to end decode as one.
  if (o.operation == Operation::kCompress && writes_stdout && o.files.size() > 1 && o.trailer) {
    console.error("several inputs to one output would not decode as one stream; compress them "
                  "one by one, or use --no-check");
    return false;
  }
  if (o.operation == Operation::kCompress && writes_stdout && !o.force && ::isatty(STDOUT_FILENO)) {
    console.error("stdout is a terminal, aborting (use -f to force)");
    return false;
  }
  return true;
}

}  // namespace

int run_vlz(int argc, char** argv) {
  install_signal_handling();
  ParseResult parsed = parse_options(argc, argv);
  switch (parsed.status) {
    case ParseStatus::kError: return usage_error(parsed.error);
    case ParseStatus::kHelp:
      errno = 0;
      std::fputs(usage_text().c_str(), stdout);
      note_stdout_error();
      return finish_stdout(kExitSuccess);
    case ParseStatus::kVersion:
      errno = 0;
      std::printf("vlz %s\n", kVersion);
      note_stdout_error();
      return finish_stdout(kExitSuccess);
    case ParseStatus::kRun: break;
  }
  Options& o = parsed.options;
  const Console console(o.verbosity);
  g_verbosity = o.verbosity;
  std::set_terminate(exit_for_lack_of_resources);
  if (o.operation == Operation::kBench) {
    if (!call_allowed(o, console)) return kExitError;
    if (o.files.empty()) return usage_error("-b needs at least one FILE");
    const unsigned threads = o.threads != 0 ? o.threads : available_cpus();
    BenchLevels levels{o.level, o.last_level != 0 ? o.last_level : o.level};
    if (levels.last < levels.first) std::swap(levels.first, levels.last);
    return finish_stdout(run_bench(o.files, threads, o.bench_seconds, o.chunk_size, levels)
                             ? kExitSuccess
                             : kExitError);
  }
  if (o.files.empty()) o.files.emplace_back(kStandardStream);
  if (!call_allowed(o, console)) return kExitError;
  if (o.operation == Operation::kCompress) {
    const unsigned threads = o.threads != 0 ? o.threads : available_cpus();
    console.line(3, "vlz: " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                        (o.threads != 0 ? " (-T)" : " (the CPUs this process may run on)"));
  }
  Runner runner(o, console);
  const bool ok = runner.run_all();
  runner.finish_listing();
  return finish_stdout(ok ? kExitSuccess : kExitError);
}

}  // namespace velorinth::cli
