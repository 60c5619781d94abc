// The level table measured: for each level, the ratio, the compression rate on one thread and on
// all threads, and the in-memory decoding rate of its stream, beside lz4 (-1 and -12) and zstd
// (-1, -3, -19 with all threads) on the same files in the same run.
//
//   level_bench [--files a,b,...] [--levels 1,3,9] [--max-bytes N] [--reps N] [--no-peers]
//               [--one-thread] [CORPUS_DIR]
//
// CORPUS_DIR defaults to $VELORINTH_CORPUS, else corpus/ in the source tree. Every stream is
// decoded back with decode_stream_verified and compared with its file, and the all-thread
// stream is checked to equal the one-thread one. Each figure is the best of --reps runs (3).
#include <lz4.h>
#include <lz4hc.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "bench_files.h"
#include "corpus.h"
#include "levels.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using velorinth::bench::read_file;
using velorinth::bench::split;

// The best time of `reps` runs of fn, in seconds.
double best_of(int reps, const std::function<void()>& fn) {
  // The starting value is far above any real run, so the first timing always replaces it. It comes
  // back unchanged when reps is 0, which main rules out by raising --reps to at least 1.
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return best;
}

// Megabytes here are 10^6 bytes: 50,000,000 bytes in 0.25 s give 200. A time of 0 gives 0 instead
// of a division by zero, and main relies on that for a column it did not measure.
double mbps(size_t bytes, double s) { return s > 0 ? bytes / s / 1e6 : 0; }

// The ratio is input over output, so larger is better. All three rates divide the uncompressed
// size, decoding included, which makes them comparable between coders whatever their stream sizes.
void peer_row(const char* name, size_t in, size_t out, double c1, double cn, double d) {
  std::printf("  %-12s %7.3f  %9.1f  %9.1f  %9.1f\n", name, static_cast<double>(in) / out,
              mbps(in, c1), mbps(in, cn), mbps(in, d));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files = {"linux100.tar", "cc1plus.bin", "icudata.bin"};
  std::vector<int> levels;
  for (int l = velorinth::kFastestLevel; l <= velorinth::kBestLevel; ++l) levels.push_back(l);
  size_t max_bytes = SIZE_MAX;
  int reps = 3;
  bool peers = true;
  bool all_threads = true;
  std::string dir;
  // --params keys,bits,depth,lazy,skip,eval,max_offset,segment,history: one row of the hash encoders
  // tried in place of the table's (for tuning), run as level 1.
  std::vector<velorinth::LevelParams> custom;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--params" && i + 1 < argc) {
      const auto v = split(argv[++i]);
      if (v.size() != 9) return 2;
      // Base 0 accepts decimal, 0x hex and leading-0 octal. With keys given as 10, the strategy
      // becomes kParse and the stored value is 10 & 7 = 2.
      auto u = [&](int k) { return static_cast<unsigned>(std::strtoul(v[k].c_str(), nullptr, 0)); };
      // keys >= 8: the parsed form with keys - 8.
      custom.push_back({u(0) >= 8 ? velorinth::LevelStrategy::kParse : velorinth::LevelStrategy::kHash,
                        {u(0) & 7, u(1), u(2), u(3), u(4), u(5), u(6)}, {}, u(7), u(8), uint64_t{1} << 30});
      // Drops the table's levels so that just the custom rows run. Order matters: a --levels given
      // later puts levels back beside them, while one given earlier is discarded. Repeated
      // --params add further rows.
      levels = {};
    } else if (a == "--optimal" && i + 1 < argc) {
      // --optimal bits,candidates,segment,history[,lengths]: an optimal-parse row.
      const auto v = split(argv[++i]);
      if (v.size() < 4) return 2;
      auto u = [&](int k) { return static_cast<unsigned>(std::strtoul(v[k].c_str(), nullptr, 0)); };
      velorinth::OptimalParams o;
      o.hash_bits = u(0);
      o.max_candidates = u(1);
      // The fifth field is optional; without it the default in OptimalParams stays.
      if (v.size() > 4) o.lengths = static_cast<uint8_t>(u(4));
      custom.push_back({velorinth::LevelStrategy::kOptimal, {}, o, u(2), u(3), uint64_t{2} << 30});
      levels = {};
    } else if (a == "--files" && i + 1 < argc) {
      files = split(argv[++i]);
    } else if (a == "--levels" && i + 1 < argc) {
      levels.clear();
      for (const auto& l : split(argv[++i])) levels.push_back(std::atoi(l.c_str()));
    } else if (a == "--max-bytes" && i + 1 < argc) {
      max_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--reps" && i + 1 < argc) {
      // At least one run is needed, since the lambdas passed to best_of also set the stream size
      // and decode status read afterwards.
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-peers") {
      peers = false;
    } else if (a == "--one-thread") {
      all_threads = false;
    } else {
      // Whatever no branch above accepts is taken as the corpus directory, the last such argument
      // winning.
      dir = a;
    }
  }
  if (dir.empty()) dir = velorinth::test::corpus_dir();
  const unsigned cpus = velorinth::available_cpus();
  std::printf("level table, %u threads; MB/s of input; best of %d\n", cpus, reps);
  for (const auto& name : files) {
    const Bytes in = read_file(dir + "/" + name, max_bytes);
    // An empty result covers a zero-length file as well, so the code below can count on at least
    // one input byte.
    if (in.empty()) {
      std::printf("%s: missing, skipped\n", name.c_str());
      continue;
    }
    std::printf("%s (%zu bytes)\n  %-12s %7s  %9s  %9s  %9s\n", name.c_str(), in.size(), "level",
                "ratio", "comp 1T", "comp all", "decode");
    Bytes stream(velorinth::max_stream_size(in.size()));
    // A second buffer keeps the one-thread stream intact for the comparison with the all-thread
    // one.
    Bytes again(stream.size());
    Bytes out(in.size() + velorinth::kDecodeSlack);
    std::vector<int> rows = levels;
    // Custom rows share the list with levels as negative numbers: index 0 becomes -1, index 1
    // becomes -2. The encode lambda reverses this with -1 - level, so -2 gives index 1 again, and
    // its label reads "params 2".
    for (size_t k = 0; k < custom.size(); ++k) rows.push_back(-1 - static_cast<int>(k));
    for (int level : rows) {
      if (level >= 0 && !velorinth::is_valid_level(level)) continue;
      const auto encode = [&](uint8_t* dst, unsigned threads) -> uint64_t {
        if (level >= 0) return velorinth::encode_at_level(in.data(), in.size(), dst, level, threads);
        return velorinth::encode_segments(in.data(), 0, in.size(), custom[-1 - level], threads, dst,
                                          custom[-1 - level].memory);
      };
      uint64_t n = 0;
      const double c1 = best_of(reps, [&] { n = encode(stream.data(), 1); });
      // Stays 0 under --one-thread, so the "comp all" column prints 0.0.
      double cn = 0;
      if (all_threads) {
        uint64_t m = 0;
        cn = best_of(reps, [&] { m = encode(again.data(), cpus); });
        // Sizes are compared first, so memcmp reads n bytes only when both streams have that
        // length.
        if (m != n || std::memcmp(stream.data(), again.data(), n) != 0) {
          std::printf("  level %d: the %u-thread stream differs from the one-thread one\n", level,
                      cpus);
          return 1;
        }
      }
      // The decoder gets a copy with kDecodeSlack extra bytes behind it, but is told the length n,
      // so the padding does not count as stream. The copy is made outside the timed part.
      Bytes padded(stream.begin(), stream.begin() + n);
      padded.resize(n + velorinth::kDecodeSlack);
      uint64_t decoded = 0;
      velorinth::DecodeStatus status = velorinth::DecodeStatus::kOk;
      const double d = best_of(reps, [&] {
        status = velorinth::decode_stream_verified(padded.data(), n, out.data(), in.size(),
                                                   &decoded);
      });
      if (status != velorinth::DecodeStatus::kOk || decoded != in.size() ||
          std::memcmp(out.data(), in.data(), in.size()) != 0) {
        std::printf("  level %d: the stream does not decode back\n", level);
        return 1;
      }
      char label[32];
      if (level < 0) {
        std::snprintf(label, sizeof label, "params %d", -level);
      } else {
        // The "--best" format has no conversion, so the level argument is simply ignored there.
        std::snprintf(label, sizeof label, level == velorinth::kBestLevel ? "--best" : "-%d", level);
      }
      peer_row(label, in.size(), n, c1, cn, d);
    }
    if (!peers) continue;
    // lz4 -1 and -12 (one thread: lz4 has no threads), zstd -1, -3 and -19 on one and all.
    Bytes p(std::max<size_t>(LZ4_compressBound(static_cast<int>(std::min<size_t>(in.size(), 1 << 30))),
                             ZSTD_compressBound(in.size())));
    Bytes back(in.size());
    // lz4 takes sizes as int, so inputs of 1 GiB (1,073,741,824 bytes) or more get no lz4 rows;
    // the bound above is clamped at the same size.
    if (in.size() < (size_t{1} << 30)) {
      for (int lvl : {1, 12}) {
        int n = 0;
        const double c = best_of(reps, [&] {
          n = lvl == 1 ? LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                              reinterpret_cast<char*>(p.data()),
                                              static_cast<int>(in.size()), static_cast<int>(p.size()))
                       : LZ4_compress_HC(reinterpret_cast<const char*>(in.data()),
                                         reinterpret_cast<char*>(p.data()),
                                         static_cast<int>(in.size()), static_cast<int>(p.size()), lvl);
        });
        const double d = best_of(reps, [&] {
          LZ4_decompress_safe(reinterpret_cast<const char*>(p.data()),
                              reinterpret_cast<char*>(back.data()), n, static_cast<int>(in.size()));
        });
        // One timing fills both compression columns, as the call runs on one thread.
        peer_row(lvl == 1 ? "lz4 -1" : "lz4 -12", in.size(), n, c, c, d);
      }
    }
    for (int lvl : {1, 3, 19}) {
      size_t n = 0;
      double c[2] = {0, 0};
      // Pass 0 sets no workers, which compresses in the calling thread; pass 1 uses one worker per
      // available CPU. Both run even with --one-thread.
      for (int t = 0; t < 2; ++t) {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, lvl);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, t == 0 ? 0 : static_cast<int>(cpus));
        // Level 19 is timed once whatever --reps says, so its compression figures are not a best
        // of several. The context keeps its parameters between repeated calls.
        c[t] = best_of(lvl == 19 ? 1 : reps, [&] {
          n = ZSTD_compress2(cctx, p.data(), p.size(), in.data(), in.size());
        });
        ZSTD_freeCCtx(cctx);
      }
      // Both passes wrote to p and n, so the decoding rate and the printed ratio belong to the
      // multi-worker stream.
      const double d = best_of(reps, [&] { ZSTD_decompress(back.data(), back.size(), p.data(), n); });
      char label[32];
      std::snprintf(label, sizeof label, "zstd -%d", lvl);
      peer_row(label, in.size(), n, c[0], c[1], d);
    }
  }
  return 0;
}
