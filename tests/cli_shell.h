// Running vlz the way a user does, through bash, for the whole-program tests of vlz.
#ifndef VELORINTH_CLI_SHELL_H
#define VELORINTH_CLI_SHELL_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace velorinth::test

#endif  // VELORINTH_CLI_SHELL_H
