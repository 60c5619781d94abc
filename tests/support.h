// The one test-support header: what more than one test program needs, written once.
//   - bytes: Bytes, random_bytes, periodic, read_file, read_text, write_bytes
//   - the corpus of real files: corpus_dir (corpus.h), corpus_file
//   - the codec: decode (both decoders), expect_round_trip, for_each_token, and the byte-at-a-time
//     reference decoder that the fuzz targets share (fuzz/reference_decode.h)
//   - memory: GuardedBuffer, an area between two pages that must not be touched
//   - files: TempFolder and the fixture TempFolderTest
//   - console text: ConsoleCapture and captured, mask_times
//   - the program Velorinth: run_program, and the fixed lines of its transcripts
#ifndef VELORINTH_TEST_SUPPORT_H
#define VELORINTH_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.h"
#include "corpus.h"
#include "reference_decode.h"
#include "version.h"

namespace velorinth::test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Bytes

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// `size` bytes repeating a random unit of `period` bytes.
inline Bytes periodic(size_t size, size_t period, uint32_t seed) {
  const Bytes unit = random_bytes(period, seed);
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = unit[i % period];
  return b;
}

// The file's bytes; empty when it cannot be read.
inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

// Creates or replaces the file with exactly `bytes`.
inline void write_bytes(const fs::path& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// ---------------------------------------------------------------------------------------------
// The corpus of real files (linux100.tar, cc1plus.bin, icudata.bin and their *.1m, *.4m slices)

// The first max_size bytes of a corpus file; empty when the file is missing, so that a test can
// skip.
inline Bytes corpus_file(const std::string& name, size_t max_size = SIZE_MAX) {
  Bytes b = read_file(corpus_dir() + "/" + name);
  if (b.size() > max_size) b.resize(max_size);
  return b;
}

// ---------------------------------------------------------------------------------------------
// The codec

// Decodes a well-formed stream with both decoders, decode_stream_checked and the plain loop
// decode_stream, into buffers with slack; expects them to agree and returns the decoded bytes.
inline Bytes decode(const Bytes& stream) {
  Bytes in(stream);
  in.resize(stream.size() + kBufferSlack, 0);
  // Upper bound on the decoded size: a 2-byte token stands for at most 16 bytes.
  const size_t capacity = stream.size() * 8 + 16;
  Bytes out(capacity + kBufferSlack);
  uint32_t decoded = 0;
  EXPECT_EQ(decode_stream_checked(in.data(), static_cast<uint32_t>(stream.size()), out.data(),
                                  capacity, &decoded),
            DecodeStatus::kOk);
  out.resize(decoded);
  Bytes plain(capacity + kBufferSlack);
  plain.resize(decode_stream(in.data(), static_cast<uint32_t>(stream.size()), plain.data()));
  EXPECT_TRUE(plain == out) << "decode_stream and decode_stream_checked differ";
  return out;
}

// Encodes with the fast encoder and checks the stream's bound and that it decodes back.
inline Bytes expect_round_trip(const Bytes& input) {
  Bytes out(max_stream_size(input.size()) + kBufferSlack);
  CompressionStats stats;
  const uint32_t n =
      encode_stream(input.data(), static_cast<uint32_t>(input.size()), out.data(), &stats);
  EXPECT_LE(n, max_stream_size(input.size()));
  out.resize(n);
  EXPECT_EQ(decode(out), input);
  return out;
}

// One token of a stream, as for_each_token reads it (written for clarity, like the reference
// decoder, not with the codec's own helpers).
struct Token {
  size_t at;          // stream offset of its first byte
  size_t size;        // its bytes: 1 for a literal header (without its literals), 2 to 4 for a match
  bool literal;
  uint32_t count;     // a literal header's count (bits 4-7)
  uint32_t offset;    // a match's offset
  uint32_t length;    // a match's length
  uint64_t position;  // decoded bytes before it
};

// Calls fn(token) for each token of stream, in order, and returns the decoded size. Stops at a
// token, or a literal run's bytes, cut short by the stream's end; checks nothing else.
template <class Fn>
uint64_t for_each_token(const Bytes& stream, Fn&& fn) {
  uint64_t position = 0;
  size_t i = 0;
  while (i < stream.size()) {
    const uint32_t type = stream[i] & 3u;
    Token t{i, type == 0 ? 1 : type + size_t{1}, type == 0, 0, 0, 0, position};
    if (i + t.size > stream.size()) break;
    if (t.literal) {
      t.count = stream[i] >> 4;
      if (i + 1 + t.count > stream.size()) break;
      fn(t);
      position += t.count;
      i += 1 + t.count;
      continue;
    }
    uint32_t v = 0;
    for (size_t k = 0; k < t.size; ++k) v |= uint32_t{stream[i + k]} << (8 * k);
    t.offset = v >> 4;
    t.length = 4 + 4 * ((v >> 2) & 3u);
    fn(t);
    position += t.length;
    i += t.size;
  }
  return position;
}

// ---------------------------------------------------------------------------------------------
// Memory

// A read-write area between two pages that must not be touched, for tests about what a function
// reads and writes: at_start() is right after the leading guard page, at_end(n, slack) the place
// where n bytes and then `slack` more end exactly at the trailing one. Any access outside the area
// faults.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    usable_ = (size + page_ - 1) / page_ * page_;
    if (usable_ == 0) usable_ = page_;
    void* m = ::mmap(nullptr, usable_ + 2 * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap of a guarded buffer failed");
    mapping_ = static_cast<uint8_t*>(m);
    if (::mprotect(mapping_, page_, PROT_NONE) != 0 ||
        ::mprotect(mapping_ + page_ + usable_, page_, PROT_NONE) != 0) {
      throw std::runtime_error("mprotect of a guard page failed");
    }
  }
  ~GuardedBuffer() { ::munmap(mapping_, usable_ + 2 * page_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  size_t size() const { return usable_; }
  uint8_t* at_start() const { return mapping_ + page_; }
  uint8_t* at_end(size_t n, size_t slack = 0) const { return at_start() + usable_ - slack - n; }

 private:
  uint8_t* mapping_ = nullptr;
  size_t page_ = 0;
  size_t usable_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Files

// A fresh folder under $TMPDIR (or /tmp) holding `work`, where a test puts its files and runs
// the program, and room beside it (root()) for what must stay out of work's listing. Removed
// with everything in it when the object goes, also after a test made parts of it read-only. A
// folder that cannot be created fails the test.
class TempFolder {
 public:
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/velorinth-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a folder from " + pattern);
    }
    root_ = pattern;
    fs::create_directory(work());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(root_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(root_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  fs::path work() const { return root_ / "work"; }
  const fs::path& root() const { return root_; }

  // Writes `data` as work/name (folders on the way are created).
  void write(const std::string& name, const Bytes& data) const {
    const fs::path p = work() / name;
    fs::create_directories(p.parent_path());
    write_bytes(p, data);
  }
  Bytes read(const std::string& name) const { return read_file((work() / name).string()); }
  bool exists(const std::string& name) const { return fs::exists(work() / name); }

  // Every file and folder in work, as sorted relative names.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(work())) {
      names.push_back(fs::relative(e.path(), work()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path root_;
};

// Whether the file system of `folder` offers files without a name (O_TMPFILE), which the
// programs' outputs are written to where it does.
inline bool offers_unnamed_files(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether process `pid` holds a file without a name (O_TMPFILE, an output's temporary file) in
// `folder` open: the link of its descriptor reads "FOLDER/#INODE (deleted)".
inline bool holds_unnamed_file(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  const std::string prefix = fs::canonical(folder, ec).string() + "/#";
  const std::string deleted = " (deleted)";
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind(prefix, 0) == 0 && target.size() > prefix.size() + deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
      return true;
    }
  }
  return false;
}

// The fixture of the tests that work in a folder of their own: folder_, and dir_ its work().
class TempFolderTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  const fs::path dir_ = folder_.work();
};

// ---------------------------------------------------------------------------------------------
// Console text

// A FILE* whose text is kept in memory, for the codec's progress and report lines.
class ConsoleCapture {
 public:
  ConsoleCapture() : file_(::open_memstream(&data_, &size_)) {
    if (file_ == nullptr) throw std::runtime_error("open_memstream failed");
  }
  ~ConsoleCapture() {
    std::fclose(file_);
    std::free(data_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  FILE* file() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// What `print` writes to a FILE*.
inline std::string captured(const std::function<void(FILE*)>& print) {
  ConsoleCapture c;
  print(c.file());
  return c.text();
}

// The run of `chars` that follows the first `prefix` in `text`, or "" when there is none.
inline std::string field_after(const std::string& text, const std::string& prefix,
                               const char* chars) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  const size_t from = at + prefix.size();
  return text.substr(from, text.find_first_not_of(chars, from) - from);
}

// Replaces the figures that depend on time (and the copy pool's address) with '#'.
// (Written out by hand: <regex> trips GCC 12's uninitialized-use warning under the sanitizers.)
inline std::string mask_times(const std::string& text) {
  static const struct {
    const char* prefix;
    const char* chars;
  } fields[] = {
      {"RAM-to-RAM performance: ", "0123456789"},
      {"starting address: ", "0123456789abcdefx"},
      {"copied in ", "0123456789"},
      {" clocks or ", "0123456789."},
      {"(bigger-the-better): ", "0123456789"},
  };
  std::string s = text;
  for (const auto& f : fields) {
    const std::string prefix = f.prefix;
    for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at)) {
      at += prefix.size();
      const size_t end = std::min(s.find_first_not_of(f.chars, at), s.size());
      if (end > at) s.replace(at, end - at, "#");
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The program Velorinth

struct ProgramRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// Runs the built program with `args` (after its own name) in folder `dir`, standard input
// closed, and captures both outputs. `on_output` sees the standard output read so far, each time
// more arrives, while the program runs on. A non-zero `address_space` caps the program's virtual
// memory at that many bytes.
inline ProgramRun run_program(const fs::path& dir, const std::vector<std::string>& args,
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
  ProgramRun run;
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

// Runs the program with `args` in folder.work().
inline ProgramRun run_tool(const TempFolder& folder, const std::vector<std::string>& args) {
  return run_program(folder.work(), args);
}

inline std::string banner() { return std::string(kBanner) + "\n"; }

inline std::string cant(const char* what, const std::string& name) {
  return "Velorinth: Can't " + std::string(what) + " '" + name + "' file.\n";
}

// The console text of a decompression run of a `size`-byte stream up to its throughput line,
// with the rate masked.
inline std::string decompression_lines(uint64_t size) {
  return "Decompressing " + std::to_string(size) + " bytes ...\nRAM-to-RAM performance: # MB/s.\n";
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

// The names directly in `dir`.
inline std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace velorinth::test

#endif  // VELORINTH_TEST_SUPPORT_H
