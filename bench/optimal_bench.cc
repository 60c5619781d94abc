// Ratio and speed of the optimal parse's presets on the corpus, cut into segments the way the
// level encoder drives it: segments of the preset's size, each with up to its history before it
// (clipped at the chunk's start when --chunk is given), coded side by side on a pool of threads
// and laid end to end. Beside them liblz4's level 12 and libzstd's level 19 on one thread, in
// the same run.
//
//   optimal_bench [--files a,b,...] [--presets best,9,exact] [--threads N] [--max-bytes N]
//                 [--segment N] [--history N] [--hash-bits N] [--candidates N] [--near N]
//                 [--stride N] [--reach4 N] [--combined 0|1] [--lengths MASK] [--chunk N]
//                 [--no-peers] [CORPUS_DIR]
//
// --threads defaults to one per core; every preset also runs on one thread unless --threads is
// given. --segment, --history, --hash-bits, --candidates, --near, --stride, --reach4,
// --combined and --lengths replace the presets' values (optimal_parse.h). Every stream is
// checked to decode back to its file with decode_stream_verified. Printed beside each: the
// process's CPU time over the run and optimal_segment_memory with 4 threads.
#include <lz4hc.h>
#include <time.h>
#include <zstd.h>

#include <atomic>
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
#include "optimal_parse.h"
#include "threads.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using velorinth::bench::read_file;
using velorinth::bench::split;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Run {
  uint64_t stream_size = 0;
  double seconds = 0;
  double cpu = 0;
  bool decodes = false;
};

// The segmented encoding of input on `threads` threads, checked by decoding.
Run run_segments(const Bytes& input, const velorinth::OptimalParams& params, unsigned threads,
                 uint64_t chunk) {
  const uint64_t size = input.size();
  const uint64_t seg = params.segment_size;
  const uint64_t segments = (size + seg - 1) / seg;
  std::vector<Bytes> streams(segments);
  const unsigned workers = static_cast<unsigned>(std::min<uint64_t>(threads, segments));
  const unsigned inner = std::max(1u, threads / std::max(1u, workers));
  std::atomic<uint64_t> next{0};
  const auto t = Clock::now();
  const double cpu = cpu_seconds();
  velorinth::run_shares(workers, [&](unsigned) {
    for (uint64_t k; (k = next.fetch_add(1)) < segments;) {
      const uint64_t start = k * seg;
      const uint64_t len = std::min(seg, size - start);
      const uint64_t floor = chunk == 0 ? 0 : start / chunk * chunk;
      const uint64_t history = std::min(params.history, start - floor);
      streams[k].resize(velorinth::max_stream_size(len));
      const uint64_t n = velorinth::encode_segment_optimal(input.data() + start - history, history,
                                                           len, params, inner, streams[k].data());
      streams[k].resize(n);
    }
  });
  Run r;
  r.seconds = seconds_since(t);
  r.cpu = cpu_seconds() - cpu;
  Bytes all;
  for (const Bytes& s : streams) all.insert(all.end(), s.begin(), s.end());
  r.stream_size = all.size();
  all.resize(all.size() + velorinth::kBufferSlack);
  Bytes back(size + velorinth::kBufferSlack);
  uint64_t decoded = 0;
  r.decodes = velorinth::decode_stream_verified(all.data(), r.stream_size, back.data(), size,
                                                &decoded) == velorinth::DecodeStatus::kOk &&
              decoded == size && std::memcmp(back.data(), input.data(), size) == 0;
  return r;
}

void print_line(const char* file, const std::string& coder, uint64_t size, uint64_t stream,
                double seconds, const char* note) {
  std::printf("%-16s %-34s %8.4f %9.2f MB/s %8.2f s  %s\n", file, coder.c_str(),
              static_cast<double>(size) / static_cast<double>(stream),
              static_cast<double>(size) / 1e6 / seconds, seconds, note);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files{"linux100.tar", "cc1plus.bin", "icudata.bin"};
  std::vector<std::string> presets{"9", "best"};
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool threads_given = false;
  size_t max_bytes = SIZE_MAX;
  int64_t segment = -1, history = -1, hash_bits = -1, candidates = -1, near = -1, stride = -1,
          reach4 = -1, combined = -1, lengths = -1;
  uint64_t chunk = 0;
  bool peers = true;
  std::string dir = velorinth::test::corpus_dir();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--files")
      files = split(value());
    else if (a == "--presets")
      presets = split(value());
    else if (a == "--threads")
      threads = static_cast<unsigned>(std::stoul(value())), threads_given = true;
    else if (a == "--max-bytes")
      max_bytes = std::stoull(value());
    else if (a == "--segment")
      segment = std::stoll(value());
    else if (a == "--history")
      history = std::stoll(value());
    else if (a == "--hash-bits")
      hash_bits = std::stoll(value());
    else if (a == "--candidates")
      candidates = std::stoll(value());
    else if (a == "--near")
      near = std::stoll(value());
    else if (a == "--stride")
      stride = std::stoll(value());
    else if (a == "--reach4")
      reach4 = std::stoll(value());
    else if (a == "--combined")
      combined = std::stoll(value());
    else if (a == "--lengths")
      lengths = std::stoll(value());
    else if (a == "--chunk")
      chunk = std::stoull(value());
    else if (a == "--no-peers")
      peers = false;
    else
      dir = a;
  }
  std::printf("%-16s %-34s %8s %14s %10s\n", "file", "coder", "ratio", "speed", "time");
  for (const std::string& name : files) {
    const Bytes input = read_file(dir + "/" + name, max_bytes);
    if (input.empty()) {
      std::printf("%-16s missing\n", name.c_str());
      continue;
    }
    for (const std::string& p : presets) {
      velorinth::OptimalParams params = p == "best"    ? velorinth::kOptimalBest
                                        : p == "exact" ? velorinth::kOptimalExact
                                                       : velorinth::kOptimalLevel9;
      if (segment >= 0) params.segment_size = static_cast<uint64_t>(segment);
      if (history >= 0) params.history = static_cast<uint64_t>(history);
      if (hash_bits >= 0) params.hash_bits = static_cast<unsigned>(hash_bits);
      if (candidates >= 0) params.max_candidates = static_cast<uint32_t>(candidates);
      if (near >= 0) params.near_history = static_cast<uint32_t>(near);
      if (stride >= 0) params.far_stride = static_cast<uint32_t>(stride);
      if (reach4 >= 0) params.reach4 = static_cast<uint32_t>(reach4);
      if (combined >= 0) params.combined_lengths = combined != 0;
      if (lengths >= 0) params.lengths = static_cast<uint8_t>(lengths);
      char label[128];
      std::snprintf(label, sizeof label, "%s s%lluM h%lluM n%uM/%u b%u c%u r%uK L%x%s", p.c_str(),
                    static_cast<unsigned long long>(params.segment_size >> 20),
                    static_cast<unsigned long long>(params.history >> 20),
                    std::min(params.near_history, 4095u << 20) >> 20, params.far_stride,
                    params.hash_bits, params.max_candidates, params.reach4 >> 10, params.lengths,
                    params.combined_lengths ? " comb" : "");
      std::vector<unsigned> counts{threads};
      if (!threads_given && threads > 1) counts.insert(counts.begin(), 1u);
      for (unsigned t : counts) {
        const Run r = run_segments(input, params, t, chunk);
        char note[96];
        std::snprintf(note, sizeof note, "%u threads, %.1f cpu-s, %.0f MiB/segment%s", t, r.cpu,
                      static_cast<double>(velorinth::optimal_segment_memory(
                          params.history, params.segment_size, params)) /
                          (1 << 20),
                      r.decodes ? "" : ", DOES NOT DECODE");
        print_line(name.c_str(), label, input.size(), r.stream_size, r.seconds, note);
      }
    }
    if (!peers) continue;
    {
      Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(input.size()))));
      const auto t = Clock::now();
      const int n = LZ4_compress_HC(
          reinterpret_cast<const char*>(input.data()), reinterpret_cast<char*>(out.data()),
          static_cast<int>(input.size()), static_cast<int>(out.size()), 12);
      print_line(name.c_str(), "lz4 -12 (liblz4)", input.size(), static_cast<uint64_t>(n),
                 seconds_since(t), "1 thread");
    }
    {
      Bytes out(ZSTD_compressBound(input.size()));
      const auto t = Clock::now();
      const size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 19);
      print_line(name.c_str(), "zstd -19 (libzstd)", input.size(), n, seconds_since(t), "1 thread");
    }
  }
  return 0;
}
