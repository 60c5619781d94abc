// Running vlz the way a user does, through bash, for the whole-program tests of vlz.
#ifndef VELORINTH_CLI_SHELL_H
#define VELORINTH_CLI_SHELL_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "progress.h"
#include "support.h"

namespace velorinth::test {

struct Transcript {
  int status = -1;  // exit status, or -(signal) when a signal ended it
  std::string out;
  std::string err;
};

inline std::string read_fd(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

inline int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : -1000;
}

// In the child: the programs' folder first on PATH, then bash -c `command` in `dir`.
[[noreturn]] inline void exec_shell(const std::filesystem::path& dir, const std::string& command) {
  const std::string path =
      std::filesystem::path(VELORINTH_VLZ_PATH).parent_path().string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  ::execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// Runs `command` with standard input from /dev/null and both outputs captured.
inline Transcript run_shell(const std::filesystem::path& dir, const std::string& command) {
  char out_name[] = "/tmp/vlz-test-out-XXXXXX";
  char err_name[] = "/tmp/vlz-test-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    exec_shell(dir, command);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Transcript run{status_of(wstatus), read_text(out_name), read_text(err_name)};
  ::close(out_fd);
  ::close(err_fd);
  ::unlink(out_name);
  ::unlink(err_name);
  return run;
}

// One case of a transcript table: a bash command and its exact standard output, standard error
// and status.
struct ShellCase {
  std::string name;
  std::string command;
  int status;
  std::string out;
  std::string err;
};

inline void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.command; }

// A fixture whose folder of fixture files is made once for the suite (by the derived class's
// SetUpTestSuite, into fixtures_) and copied into a fresh folder for every test. Expected texts
// may hold {size:F}, human_size of file F, and {pct:A:B}, the percentage of A's size to B's.
template <class Suite>
class ShellFixture : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    for (const auto& e : std::filesystem::directory_iterator(fixtures_->work())) {
      std::filesystem::copy(e.path(), folder_.work() / e.path().filename());
    }
  }

  // The expected text with its {size:F} and {pct:A:B} fields filled in.
  std::string expand(const std::string& pattern) const {
    std::string s;
    for (size_t at = 0; at < pattern.size();) {
      const size_t open = pattern.find('{', at);
      if (open == std::string::npos) {
        s.append(pattern, at);
        break;
      }
      const size_t close = pattern.find('}', open);
      s.append(pattern, at, open - at);
      const std::string field = pattern.substr(open + 1, close - open - 1);
      const size_t colon = field.find(':');
      const std::string kind = field.substr(0, colon);
      const std::string args = field.substr(colon + 1);
      if (kind == "size") {
        s += cli::human_size(size_of(args));
      } else if (kind == "pct") {
        const size_t c = args.find(':');
        s += cli::percent(size_of(args.substr(0, c)), size_of(args.substr(c + 1)));
      } else {
        ADD_FAILURE() << "unknown field " << field;
      }
      at = close + 1;
    }
    return s;
  }
  uint64_t size_of(const std::string& name) const {
    const std::filesystem::path here = folder_.work() / name;
    return std::filesystem::exists(here) ? std::filesystem::file_size(here)
                                         : std::filesystem::file_size(fixtures_->work() / name);
  }
  // No unfinished output is ever left behind.
  void expect_no_temporary_files() const {
    for (const auto& name : folder_.listing()) {
      EXPECT_EQ(name.find(".Velorinth-"), std::string::npos) << "left behind: " << name;
    }
  }
  // Runs a case in the test's folder and checks its transcript.
  void expect_transcript(const ShellCase& c) const {
    const Transcript run = run_shell(folder_.work(), c.command);
    EXPECT_EQ(run.out, expand(c.out)) << c.command;
    EXPECT_EQ(run.err, expand(c.err)) << c.command;
    EXPECT_EQ(run.status, c.status) << c.command;
    expect_no_temporary_files();
  }

  static inline TempFolder* fixtures_ = nullptr;
  TempFolder folder_;
};

}  // namespace velorinth::test

#endif  // VELORINTH_CLI_SHELL_H
