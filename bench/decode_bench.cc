// Decode rates of every decoder form of this build on real files, beside lz4's decoder
// (LZ4_decompress_safe) on its own level-1 stream (LZ4_compress_default) of the same file and
// memcpy of the same decoded size, all in one run.
//
//   decode_bench [--reps N] [--only TEXT] [--cache DIR] [--huge-pages] FILE...
//
// The Velorinth stream is encode_stream's. Every figure is the best of N rounds (default 9), each
// round running every measured code once, so that a slow spell of the machine costs all rows
// alike. --only keeps the decoder forms whose name holds TEXT. With --cache DIR the stream of
// FILE is kept as DIR/<name>.Velorinth and reused while it still decodes to FILE. With
// --huge-pages every buffer (those of lz4 and memcpy too) is advised to the kernel for 2 MiB
// pages, as the program advises its own buffers; far match sources then miss the TLB far less.
#include <lz4.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codec.h"
#include "decoder_fast.h"
#include "decoder_window.h"
#include "stream_format.h"

namespace {

using velorinth::DecodeStatus;
using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

bool g_huge_pages = false;

// A zero-filled, page-backed buffer; touched once so that first-touch faults stay out of timing.
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  explicit Buffer(size_t n) : size(n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    data = static_cast<uint8_t*>(p);
    if (g_huge_pages) {
      constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
      const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
      const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
      if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    std::memset(data, 0, n);
  }
  ~Buffer() { munmap(data, size); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

struct Row {
  std::string name;
  double gbps;
};

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int bench_file(const std::string& path, int reps, const std::string& cache,
               const std::string& only) {
  const Bytes original = read_file(path);
  if (original.empty() || original.size() > velorinth::kMaxInputSize) {
    std::printf("%s: cannot read or empty\n", path.c_str());
    return 1;
  }
  const uint32_t size = static_cast<uint32_t>(original.size());
  Buffer input(size + velorinth::kBufferSlack);
  std::memcpy(input.data, original.data(), size);

  // The Velorinth stream, followed by the decoders' slack.
  Buffer stream(velorinth::max_stream_size(size) + velorinth::kBufferSlack);
  Buffer out(size_t{size} + velorinth::kBufferSlack);
  uint32_t stream_size = 0;
  std::string source;
  const std::string cache_path = cache.empty() ? "" : cache + "/" + base_name(path) + ".Velorinth";
  if (!cache_path.empty()) {
    const Bytes cached = read_file(cache_path);
    uint32_t decoded = 0;
    if (!cached.empty() && cached.size() <= velorinth::max_stream_size(size)) {
      std::memcpy(stream.data, cached.data(), cached.size());
      if (velorinth::decode_stream_checked(stream.data, static_cast<uint32_t>(cached.size()),
                                           out.data, size, &decoded) == DecodeStatus::kOk &&
          decoded == size && std::memcmp(out.data, input.data, size) == 0) {
        stream_size = static_cast<uint32_t>(cached.size());
        source = "cached " + cache_path;
      }
    }
  }
  if (stream_size == 0) {
    velorinth::CompressionStats stats;
    stream_size = velorinth::encode_stream(input.data, size, stream.data, &stats);
    source = "encode_stream";
    if (!cache_path.empty()) write_file(cache_path, stream.data, stream_size);
  }

  // Every decoder must give back the file before it is timed.
  const velorinth::DecoderForm* forms = velorinth::decoder_forms();
  const size_t form_count = velorinth::decoder_form_count();
  for (size_t i = 0; i < form_count; ++i) {
    std::memset(out.data, 0x5A, size);
    uint32_t decoded = 0;
    const bool ok = forms[i].checked
                        ? forms[i].checked(stream.data, stream_size, out.data, size, &decoded) ==
                              DecodeStatus::kOk
                        : (decoded = forms[i].unchecked(stream.data, stream_size, out.data), true);
    if (!ok || decoded != size || std::memcmp(out.data, input.data, size) != 0) {
      std::printf("%s: decoder %s does not give back the file\n", path.c_str(), forms[i].name);
      return 1;
    }
  }

  // lz4's level-1 stream and its safe decoder.
  const int lz4_bound = LZ4_compressBound(static_cast<int>(size));
  Buffer lz4_stream(static_cast<size_t>(lz4_bound));
  const int lz4_size = LZ4_compress_default(reinterpret_cast<const char*>(input.data),
                                            reinterpret_cast<char*>(lz4_stream.data),
                                            static_cast<int>(size), lz4_bound);
  if (LZ4_decompress_safe(reinterpret_cast<const char*>(lz4_stream.data),
                          reinterpret_cast<char*>(out.data), lz4_size,
                          static_cast<int>(size)) != static_cast<int>(size) ||
      std::memcmp(out.data, input.data, size) != 0) {
    std::printf("%s: lz4 round trip failed\n", path.c_str());
    return 1;
  }

  // Rounds: each round runs every measured code once, so a slow spell of the machine costs every
  // row alike; a row's figure is its best round.
  struct Measured {
    std::string name;
    bool checked;
    std::function<void()> run;
    double best = 1e30;
  };
  std::vector<Measured> measured;
  measured.push_back({"memcpy (decoded size)", false, [&] {
                        std::memcpy(out.data, input.data, size);
                        asm volatile("" : : "r"(out.data) : "memory");
                      }});
  measured.push_back({"lz4 level 1, LZ4_decompress_safe", false, [&] {
                        LZ4_decompress_safe(reinterpret_cast<const char*>(lz4_stream.data),
                                            reinterpret_cast<char*>(out.data), lz4_size,
                                            static_cast<int>(size));
                        asm volatile("" : : "r"(out.data) : "memory");
                      }});
  for (size_t i = 0; i < form_count; ++i) {
    if (!only.empty() && std::string(forms[i].name).find(only) == std::string::npos) continue;
    const velorinth::DecoderForm f = forms[i];
    measured.push_back({f.name, f.checked != nullptr, [&, f] {
                          uint32_t decoded = 0;
                          if (f.checked) {
                            f.checked(stream.data, stream_size, out.data, size, &decoded);
                          } else {
                            decoded = f.unchecked(stream.data, stream_size, out.data);
                          }
                          asm volatile("" : : "r"(out.data), "r"(decoded) : "memory");
                        }});
  }
  // The resumable decoder as the streaming decompressor drives it: the stream in pieces of
  // kStreamPiece bytes and the output in rooms of kStreamRoom; the pieces lie end to end here,
  // so a token cut short by a piece's end is simply taken up again by the next call. Returns
  // the end of the decoded bytes, or null for a stream refused.
  constexpr size_t kStreamPiece = size_t{1} << 20, kStreamRoom = size_t{8} << 20;
  auto decode_in_pieces = [&]() -> const uint8_t* {
    const uint8_t* ip = stream.data;
    const uint8_t* const stream_end = stream.data + stream_size;
    uint8_t* op = out.data;
    const uint8_t* const out_end = out.data + size;
    for (;;) {
      const uint8_t* const piece_end = std::min(stream_end, ip + kStreamPiece);
      const uint8_t* const limit = std::min<const uint8_t*>(out_end, op + kStreamRoom);
      const velorinth::WindowStop stop =
          velorinth::decode_window(ip, piece_end, piece_end < stream_end, op, limit, out.data);
      if (stop == velorinth::WindowStop::kBadStream) return nullptr;
      if (stop == velorinth::WindowStop::kInputEnd && piece_end == stream_end) return op;
    }
  };
  std::memset(out.data, 0x5A, size);
  if (decode_in_pieces() != out.data + size || std::memcmp(out.data, input.data, size) != 0) {
    std::printf("%s: decode_window in pieces does not give back the file\n", path.c_str());
    return 1;
  }
  measured.push_back({"decode_window, 1 MiB pieces, 8 MiB rooms", true, [&] {
                        const uint8_t* end = decode_in_pieces();
                        asm volatile("" : : "r"(out.data), "r"(end) : "memory");
                      }});
  // The program's decoder through its public entry point.
  measured.push_back({"decode_stream_checked", true, [&] {
                        uint32_t decoded = 0;
                        velorinth::decode_stream_checked(stream.data, stream_size, out.data, size,
                                                         &decoded);
                        asm volatile("" : : "r"(out.data), "r"(decoded) : "memory");
                      }});
  for (int r = 0; r < reps; ++r) {
    for (Measured& m : measured) {
      const auto t0 = std::chrono::steady_clock::now();
      m.run();
      const auto t1 = std::chrono::steady_clock::now();
      m.best = std::min(m.best, std::chrono::duration<double>(t1 - t0).count());
    }
  }
  const double bytes = static_cast<double>(size);
  const double lz4_gbps = bytes / measured[1].best / 1e9;
  std::vector<Row> rows;
  double best_unchecked = 0;
  std::string best_unchecked_name;
  for (size_t i = 0; i < measured.size(); ++i) {
    const double gbps = bytes / measured[i].best / 1e9;
    rows.push_back({measured[i].name, gbps});
    if (i >= 2 && !measured[i].checked && gbps > best_unchecked) {
      best_unchecked = gbps;
      best_unchecked_name = measured[i].name;
    }
  }

  std::printf("\n%s: %u bytes; Velorinth stream %u bytes (%.3f) from %s; lz4 level 1 %d bytes "
              "(%.3f); best of %d; %s pages\n",
              path.c_str(), size, stream_size, stream_size / bytes, source.c_str(), lz4_size,
              lz4_size / bytes, reps, g_huge_pages ? "2 MiB (advised)" : "4 KiB");
  std::printf("  %-40s %8s %10s %10s\n", "decoder", "GB/s", "vs lz4", "vs memcpy");
  for (const Row& r : rows) {
    std::printf("  %-40s %8.3f %9.3fx %9.3fx\n", r.name.c_str(), r.gbps, r.gbps / lz4_gbps,
                r.gbps / rows[0].gbps);
  }
  const double program_gbps = rows.back().gbps;
  std::printf("  decode_stream_checked runs: %s\n", velorinth::checked_form_in_use());
  std::printf("  decode_stream_checked / lz4:                           %.3fx\n",
              program_gbps / lz4_gbps);
  // With --only, no unchecked form may have been timed: then there is nothing to compare with.
  if (best_unchecked > 0) {
    std::printf("  decode_stream_checked / fastest unchecked form:        %.3fx  (%s)\n",
                program_gbps / best_unchecked, best_unchecked_name.c_str());
    std::printf("  fastest unchecked form / lz4:                          %.3fx\n",
                best_unchecked / lz4_gbps);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 9;
  std::string cache, only;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--cache" && i + 1 < argc) {
      cache = argv[++i];
    } else if (a == "--huge-pages") {
      g_huge_pages = true;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::printf(
        "usage: decode_bench [--reps N] [--only TEXT] [--cache DIR] [--huge-pages] FILE...\n");
    return 2;
  }
  int status = 0;
  for (const std::string& f : files) status |= bench_file(f, reps, cache, only);
  return status;
}
