// The whole program and the files around it: the output keeps the input's permissions and
// times, a signal leaves no temporary file, odd inputs neither hang nor lose bytes, and a closed
// standard output does not stop the work.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "support.h"

namespace velorinth::test {
namespace {

using Names = std::vector<std::string>;

// Starts the program in folder.work() with `args`, standard input closed, standard output on
// `out_fd` (closed when -1) and standard error in folder.root()/stderr. With `one_cpu`, the
// program may run on one CPU only, which makes its work last longer. A non-zero `file_size`
// limits the files it writes to that many bytes (ulimit -f). With `named_temporary`, the output's
// temporary file is the named one, as on file systems without unnamed files.
pid_t start_tool(const TempFolder& folder, const std::vector<std::string>& args, int out_fd,
                 bool one_cpu = false, rlim_t file_size = 0, bool named_temporary = false) {
  const std::string err_path = (folder.root() / "stderr").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.work().c_str()) != 0) ::_exit(127);
    cpu_set_t cpus;
    if (one_cpu && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &cpus)) ++first;
      CPU_ZERO(&cpus);
      CPU_SET(first, &cpus);
      ::sched_setaffinity(0, sizeof cpus, &cpus);
    }
    if (named_temporary) ::setenv("VELORINTH_NAMED_TEMPORARY_FILES", "1", 1);
    const rlimit limit{file_size, file_size};
    if (file_size != 0 && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(err, 2);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
    } else {
      ::close(1);
    }
    ::close(0);
    std::vector<char*> argv{const_cast<char*>(VELORINTH_TOOL_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the program; its exit status, or -(signal number) when a signal ended it.
int wait_tool(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

std::string stderr_of(const TempFolder& folder) { return read_text((folder.root() / "stderr").string()); }

bool has_temporary_file(const TempFolder& folder) {
  for (const auto& name : folder.listing()) {
    if (name.rfind(".Velorinth-", 0) == 0) return true;
  }
  return false;
}

Bytes stream_of(const Bytes& input) {
  Bytes stream(max_stream_size(input.size()) + kBufferSlack);
  CompressionStats stats;
  stream.resize(encode_stream(input.data(), static_cast<uint32_t>(input.size()), stream.data(),
                              &stats));
  return stream;
}

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(ToolFilesTest, PermissionsAndTimeSurviveBothDirections) {
  const struct {
    mode_t input_mode;
    mode_t output_mode;
  } cases[] = {
      {0600, 0600}, {0640, 0640}, {0755, 0755}, {0444, 0444},
      {04755, 0755},  // the set-user-ID bit is never passed on
      {03775, 0775},  // nor the set-group-ID and sticky bits
  };
  // An old time with nanoseconds, far from the time of the run.
  const timespec old_time{1000000000, 123456789};
  const timespec times[2] = {old_time, old_time};
  const Bytes input = random_bytes(5000, 3);
  // A umask that would narrow a new file: the output takes the input's mode, not the umask's.
  const mode_t saved_umask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input_mode);
    TempFolder folder;
    folder.write("f", input);
    const auto in = folder.work() / "f";
    ASSERT_EQ(::chmod(in.c_str(), c.input_mode), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, in.c_str(), times, 0), 0);
    ASSERT_EQ(run_tool(folder, {"f"}).status, 0);
    const struct stat compressed = stat_of(folder.work() / "f.Velorinth");
    EXPECT_EQ(compressed.st_mode & 07777, c.output_mode);
    EXPECT_EQ(compressed.st_mtim.tv_sec, old_time.tv_sec);
    EXPECT_EQ(compressed.st_mtim.tv_nsec, old_time.tv_nsec);

    // Back in another folder; the rename keeps the stream file's mode and time.
    std::filesystem::create_directory(folder.work() / "back");
    std::filesystem::rename(folder.work() / "f.Velorinth", folder.work() / "back/f.Velorinth");
    ASSERT_EQ(run_tool(folder, {"back/f.Velorinth"}).status, 0);
    const struct stat restored = stat_of(folder.work() / "back/f");
    EXPECT_EQ(restored.st_mode & 07777, c.output_mode & 0777);
    EXPECT_EQ(restored.st_mtim.tv_sec, old_time.tv_sec);
    EXPECT_EQ(restored.st_mtim.tv_nsec, old_time.tv_nsec);
    EXPECT_TRUE(folder.read("back/f") == input);
  }
  ::umask(saved_umask);
}

// The signal comes while the compression of 8 MiB of random bytes runs (on one CPU, about a
// second), once the temporary file is seen: the folder is left as it was (the old output
// intact) and the process ends by that signal. The named temporary file (as on file systems
// without unnamed ones) is seen in the folder and removed on SIGINT, SIGTERM and SIGHUP; the
// unnamed one is seen among the program's descriptors and leaves nothing, SIGKILL included.
TEST(ToolFilesTest, SignalsLeaveTheFolderAsItWas) {
  const Bytes input = random_bytes(size_t{8} << 20, 11);
  const Bytes old_output{'o', 'l', 'd'};
  for (const bool named : {true, false}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      if (named && sig == SIGKILL) continue;  // nothing can remove a named file then
      SCOPED_TRACE(std::string(named ? "named " : "unnamed ") + std::to_string(sig));
      TempFolder folder;
      if (!named && !offers_unnamed_files(folder.work())) continue;
      folder.write("r.bin", input);
      folder.write("r.bin.Velorinth", old_output);
      const Names before = folder.listing();
      const int null_fd = ::open("/dev/null", O_WRONLY);
      const pid_t pid = start_tool(folder, {"r.bin"}, null_fd, /*one_cpu=*/true, 0, named);
      ::close(null_fd);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      const auto seen_now = [&] {
        return named ? has_temporary_file(folder) : holds_unnamed_file(pid, folder.work());
      };
      bool seen = false;
      while (!(seen = seen_now()) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      EXPECT_TRUE(seen) << "no temporary file appeared";
      ::kill(pid, sig);
      EXPECT_EQ(wait_tool(pid), -sig);
      EXPECT_EQ(folder.listing(), before);
      EXPECT_EQ(folder.read("r.bin.Velorinth"), old_output);
      EXPECT_EQ(stderr_of(folder), "");
    }
  }
}

// A FIFO with no writer, under either mode's name: "Can't read" at once, not a hang in open().
// Should the program hang after all, a writer opens the FIFO after 10 s, which frees it, and the
// time bound fails.
TEST(ToolFilesTest, FifoWithoutWriterIsRefusedAtOnce) {
  for (const std::string name : {"pipe", "pipe.Velorinth"}) {
    SCOPED_TRACE(name);
    TempFolder folder;
    const auto fifo = folder.work() / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread rescue([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = run_tool(folder, {name});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();
    rescue.join();
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(run.out, banner() + cant("read", name));
    EXPECT_EQ(run.status, 13);
    EXPECT_EQ(folder.listing(), Names{name});
  }
}

// Files whose size says less than they hold: /proc files measure 0 bytes, sysfs attributes a
// whole page whatever they hold. Reached through a link in the folder, so that the output can be
// written beside it; the whole content is compressed, "Compressing" says how much, and it comes
// back whole.
TEST(ToolFilesTest, FilesWhoseSizeIsNotTheirLengthAreReadWhole) {
  int tried = 0;
  for (const std::string source : {"/proc/version", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(source);
    const Bytes content = read_file(source);
    struct stat st {};
    if (content.empty() || ::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) == content.size()) {
      continue;  // missing here, or it measures what it holds
    }
    ++tried;
    TempFolder folder;
    std::filesystem::create_symlink(source, folder.work() / "f");
    const ProgramRun run = run_tool(folder, {"f"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(field_after(run.out, "Compressing ", "0123456789"), std::to_string(content.size()));
    EXPECT_EQ(folder.read("f.Velorinth"), stream_of(content));
    std::filesystem::create_directory(folder.work() / "back");
    std::filesystem::rename(folder.work() / "f.Velorinth", folder.work() / "back/f.Velorinth");
    EXPECT_EQ(run_tool(folder, {"back/f.Velorinth"}).status, 0);
    EXPECT_EQ(folder.read("back/f"), content);
  }
  if (tried == 0) GTEST_SKIP() << "no file here measures other than it holds";
}

// Standard output closed (`>&-`), a pipe whose reader is gone before the start (`| true`) and
// one whose reader goes after the first lines (`| head -2`): the output file is complete and the
// status 0.
TEST(ToolFilesTest, ClosedStandardOutputStillCompletesTheOutput) {
  const Bytes input = random_bytes(size_t{2} << 20, 5);
  const Bytes expected = stream_of(input);
  enum class Out { kClosed, kPipeGoneBefore, kPipeGoneAfterFirstLines };
  for (const Out how : {Out::kClosed, Out::kPipeGoneBefore, Out::kPipeGoneAfterFirstLines}) {
    SCOPED_TRACE(static_cast<int>(how));
    TempFolder folder;
    folder.write("in.bin", input);
    int fds[2] = {-1, -1};
    // Close-on-exec, so that the program holds no end of the pipe but its standard output.
    if (how != Out::kClosed) {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    if (how == Out::kPipeGoneBefore) ::close(fds[0]);
    const pid_t pid = start_tool(folder, {"in.bin"}, fds[1]);
    if (how != Out::kClosed) ::close(fds[1]);
    if (how == Out::kPipeGoneAfterFirstLines) {
      // The first flush holds the banner and the "Compressing" line; the encoding follows.
      char buf[256];
      EXPECT_GT(::read(fds[0], buf, sizeof buf), 0);
      ::close(fds[0]);
    }
    EXPECT_EQ(wait_tool(pid), 0);
    EXPECT_EQ(stderr_of(folder), "");
    EXPECT_TRUE(folder.read("in.bin.Velorinth") == expected);
    EXPECT_EQ(folder.listing(), (Names{"in.bin", "in.bin.Velorinth"}));
  }
}

// A write past the file size limit (ulimit -f) fails as a write error instead of ending the
// program by SIGXFSZ: "Can't write", status 13, and no temporary file or output left, in both
// directions. The limit of 64 KiB is far below either output.
TEST(ToolFilesTest, FileSizeLimitIsAWriteError) {
  const Bytes input = random_bytes(size_t{1} << 20, 8);
  const struct {
    std::string input, output;
    Bytes content;
  } cases[] = {{"r.bin", "r.bin.Velorinth", input}, {"s.Velorinth", "s", stream_of(input)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TempFolder folder;
    folder.write(c.input, c.content);
    const std::string out_path = (folder.root() / "stdout").string();
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out_fd, 0);
    const pid_t pid = start_tool(folder, {c.input}, out_fd, false, rlim_t{64} << 10);
    ::close(out_fd);
    EXPECT_EQ(wait_tool(pid), 13);
    const std::string out = read_text(out_path);
    const std::string last = cant("write", c.output);
    ASSERT_GE(out.size(), last.size()) << out;
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    EXPECT_EQ(stderr_of(folder), "");
    EXPECT_EQ(folder.listing(), Names{c.input});
  }
}

}  // namespace
}  // namespace velorinth::test
