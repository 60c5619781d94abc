// Compression rates of encode_stream on one thread and on all cores, beside liblz4's
// high-compression level 12 and libzstd's level 19 on the same files in the same run.
//
//   compress_bench [--files a,b,...] [--max-bytes N] [--no-zstd] [CORPUS_DIR]
//
// CORPUS_DIR defaults to $VELORINTH_CORPUS, else corpus/ in the source tree, and the files to linux100.tar, cc1plus.bin, icudata.bin;
// --max-bytes keeps the first N bytes of each (a smoke run), --no-zstd leaves out the slowest
// peer. Every Velorinth stream is checked to decode back to its file with decode_stream_checked,
// and the one-thread and all-core streams to be equal. Each figure is one timed run: the slowest
// coders take tens of seconds on the full files.
//
// Also printed per file: the peak resident memory of a child process that only allocates the
// buffers the program uses (input + 512, input + 32 MiB + 512), reads the file and runs
// encode_stream on all cores, per input byte; and the time from the start of encode_stream to
// its first progress line on all cores.
#include <lz4hc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "bench_files.h"
#include "corpus.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using velorinth::bench::read_file;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A console that notes when the first progress line arrives and drops the text.
struct FirstLine {
  Clock::time_point start;
  double first = -1;
};

FILE* first_line_console(FirstLine* state) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char*, size_t n) -> ssize_t {
    auto* s = static_cast<FirstLine*>(cookie);
    if (s->first < 0) s->first = seconds_since(s->start);
    return static_cast<ssize_t>(n);
  };
  return fopencookie(state, "w", io);
}

struct VelorinthRun {
  Bytes stream;
  double seconds = 0;
  double first_line = -1;
};

VelorinthRun run_velorinth(const Bytes& input, unsigned threads) {
  const auto size = static_cast<uint32_t>(input.size());
  Bytes in(input);
  in.resize(input.size() + velorinth::kBufferSlack, 0);
  VelorinthRun r;
  r.stream.resize(input.size() + (32u << 20) + velorinth::kBufferSlack);
  velorinth::CompressionStats stats;
  FirstLine first;
  FILE* console = first_line_console(&first);
  setvbuf(console, nullptr, _IONBF, 0);
  first.start = Clock::now();
  const uint32_t n = velorinth::encode_stream(in.data(), size, r.stream.data(), &stats, console,
                                              threads);
  r.seconds = seconds_since(first.start);
  std::fclose(console);
  r.first_line = first.first;
  r.stream.resize(n);
  return r;
}

bool round_trips(const Bytes& stream, const Bytes& input) {
  Bytes in(stream);
  in.resize(stream.size() + velorinth::kBufferSlack, 0);
  Bytes out(input.size() + velorinth::kBufferSlack);
  uint32_t decoded = 0;
  const auto status = velorinth::decode_stream_checked(
      in.data(), static_cast<uint32_t>(stream.size()), out.data(), input.size(), &decoded);
  return status == velorinth::DecodeStatus::kOk && decoded == input.size() &&
         std::memcmp(out.data(), input.data(), input.size()) == 0;
}

// Peak resident bytes of a child that does what the program does around encode_stream.
long peak_memory(const std::string& path, size_t max_bytes) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fd[0]);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    long peak = -1;
    if (f != nullptr) {
      std::fseek(f, 0, SEEK_END);
      size_t size = static_cast<size_t>(std::ftell(f));
      std::fseek(f, 0, SEEK_SET);
      if (size > max_bytes) size = max_bytes;
      auto* input = static_cast<uint8_t*>(std::malloc(size + velorinth::kBufferSlack));
      auto* output =
          static_cast<uint8_t*>(std::malloc(size + (32u << 20) + velorinth::kBufferSlack));
      if (input != nullptr && output != nullptr && std::fread(input, 1, size, f) == size) {
        std::memset(input + size, 0, velorinth::kBufferSlack);
        velorinth::CompressionStats stats;
        velorinth::encode_stream(input, static_cast<uint32_t>(size), output, &stats, nullptr, 0);
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        peak = u.ru_maxrss * 1024L;
      }
      std::fclose(f);
    }
    const ssize_t w = write(fd[1], &peak, sizeof peak);
    _exit(w == sizeof peak ? 0 : 1);
  }
  close(fd[1]);
  long peak = -1;
  if (read(fd[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(fd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return peak;
}

struct PeerRun {
  size_t compressed = 0;
  double seconds = 0;
};

PeerRun run_lz4(const Bytes& input) {
  const int bound = LZ4_compressBound(static_cast<int>(input.size()));
  Bytes out(static_cast<size_t>(bound));
  const auto t = Clock::now();
  const int n = LZ4_compress_HC(reinterpret_cast<const char*>(input.data()),
                                reinterpret_cast<char*>(out.data()),
                                static_cast<int>(input.size()), bound, 12);
  return {static_cast<size_t>(n), seconds_since(t)};
}

PeerRun run_zstd(const Bytes& input) {
  Bytes out(ZSTD_compressBound(input.size()));
  const auto t = Clock::now();
  const size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 19);
  return {ZSTD_isError(n) ? 0 : n, seconds_since(t)};
}

double mb_per_s(size_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = velorinth::test::corpus_dir();
  std::vector<std::string> files = {"linux100.tar", "cc1plus.bin", "icudata.bin"};
  size_t max_bytes = velorinth::kMaxInputSize;
  bool zstd = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      files = split(argv[++i]);
    } else if (a == "--max-bytes" && i + 1 < argc) {
      max_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--no-zstd") {
      zstd = false;
    } else {
      dir = a;
    }
  }
  const unsigned cores = velorinth::available_cpus();
  std::printf("compress_bench: MB = 10^6 bytes; all cores = %u threads; one timed run each\n",
              cores);
  std::printf("%-14s %11s | %6s %8s %8s | %6s %8s | %6s %8s | %7s %7s | %8s %7s\n", "file",
              "size", "V ratio", "V 1t", "V all", "lz4-12", "MB/s", "zstd19", "MB/s",
              "1t/lz4", "all/lz4", "mem B/B", "1st ln");
  // Memory first, for every file, while this process has run no encoder: a child shares the
  // pages its parent holds, the heaps of finished threads included, and would count them.
  std::vector<long> peaks;
  for (const std::string& name : files) peaks.push_back(peak_memory(dir + "/" + name, max_bytes));
  int failures = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string& name = files[f];
    const std::string path = dir + "/" + name;
    const long peak = peaks[f];
    const Bytes input = read_file(path, max_bytes);
    if (input.empty()) {
      std::printf("%-14s missing or empty: %s\n", name.c_str(), path.c_str());
      continue;
    }
    const VelorinthRun one = run_velorinth(input, 1);
    const VelorinthRun all = run_velorinth(input, 0);
    const bool ok = one.stream == all.stream && round_trips(all.stream, input);
    if (!ok) ++failures;
    const PeerRun lz4 = run_lz4(input);
    const PeerRun zs = zstd ? run_zstd(input) : PeerRun{};
    const double v1 = mb_per_s(input.size(), one.seconds);
    const double va = mb_per_s(input.size(), all.seconds);
    const double l = mb_per_s(input.size(), lz4.seconds);
    std::printf(
        "%-14s %11zu | %7.3f %8.2f %8.2f | %6.3f %8.2f | %6.3f %8.2f | %6.2fx %6.2fx | %8.2f "
        "%6.2fs%s\n",
        name.c_str(), input.size(), double(input.size()) / all.stream.size(), v1, va,
        double(input.size()) / lz4.compressed, l,
        zs.compressed ? double(input.size()) / zs.compressed : 0.0,
        mb_per_s(input.size(), zs.seconds), v1 / l, va / l, double(peak) / input.size(),
        all.first_line, ok ? "" : "  ROUND TRIP OR THREAD MISMATCH");
    std::fflush(stdout);
  }
  std::printf("V 1t, V all: Velorinth compression MB/s on one thread and on all cores (the index "
              "build included); 1t/lz4, all/lz4: those rates over lz4-12's; mem B/B: peak "
              "resident bytes per input byte with the program's buffers; 1st ln: seconds from "
              "the start of encode_stream to its first progress line on all cores\n");
  return failures == 0 ? 0 : 1;
}
