// Running the built program as a child process that the test can act on while it runs (its
// output arrives through a pipe), for the fault, malformed-file and large-file tests.
#ifndef VELORINTH_TOOL_PROCESS_H
#define VELORINTH_TOOL_PROCESS_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"
#include "version.h"

namespace velorinth::test {

namespace fs = std::filesystem;

inline std::string read_text(const std::string& path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

struct ProcessRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// Runs the program with `args` in folder `dir`, standard input closed. `on_output` sees the
// standard output read so far, each time more arrives; the program runs on meanwhile. A
// non-zero `address_space` caps the program's virtual memory at that many bytes.
inline ProcessRun run_program(const fs::path& dir, const std::vector<std::string>& args,
                              const std::function<void(const std::string&)>& on_output = {},
                              rlim_t address_space = 0) {
  int out_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  char err_name[] = "/tmp/velorinth-stderr-XXXXXX";
  const int err_fd = ::mkstemp(err_name);
  EXPECT_GE(err_fd, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const rlimit limit{address_space, address_space};
    if (address_space != 0 && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_fd, 2);
    ::close(0);
    ::close(out_pipe[0]);
    std::vector<char*> argv{const_cast<char*>(VELORINTH_TOOL_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ProcessRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.out.append(buf, static_cast<size_t>(n));
    if (on_output) on_output(run.out);
  }
  ::close(out_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  run.err = read_text(err_name);
  ::close(err_fd);
  ::unlink(err_name);
  return run;
}

// Hides the figures that depend on time: the digits after each "RAM-to-RAM performance: ".
inline std::string mask_rates(const std::string& out) {
  static const std::string prefix = "RAM-to-RAM performance: ";
  std::string masked;
  size_t from = 0;
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, from)) {
    at += prefix.size();
    masked.append(out, from, at - from).push_back('N');
    from = std::min(out.find_first_not_of("0123456789", at), out.size());
  }
  return masked.append(out, from, std::string::npos);
}

inline std::string banner() { return std::string(kBanner) + "\n"; }

inline std::string cant(const char* what, const std::string& name) {
  return "Velorinth: Can't " + std::string(what) + " '" + name + "' file.\n";
}

// The console text of a decompression run of a `size`-byte stream up to its throughput line.
inline std::string decompression_lines(size_t size) {
  return "Decompressing " + std::to_string(size) + " bytes ...\nRAM-to-RAM performance: N MB/s.\n";
}

// 16 distinct bytes, then `copies` 16-byte matches at offset 16 (token 0D 01): decodes to
// 16 * (copies + 1) bytes from a stream of 18 + 2 * copies.
inline Bytes repeating_stream(size_t copies) {
  Bytes s{0xF0};
  for (uint8_t i = 0; i < 15; ++i) s.push_back(static_cast<uint8_t>('a' + i));
  s.push_back(0x10);
  s.push_back('p');
  s.reserve(s.size() + 2 * copies);
  for (size_t i = 0; i < copies; ++i) {
    s.push_back(0x0D);
    s.push_back(0x01);
  }
  return s;
}

inline std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

}  // namespace velorinth::test

#endif  // VELORINTH_TOOL_PROCESS_H
