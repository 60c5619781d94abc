// Decode rates of every decoder form of this build on real files, beside lz4's decoder
// (LZ4_decompress_safe) on its own level-1 stream (LZ4_compress_default) of the same file and
// memcpy of the same decoded size, all in one run.
//
//   decode_bench [--reps N] [--only TEXT] [--cache DIR] [--huge-pages] [--chunks SIZES]
//                [--threads N] [--encode-threads N] FILE...
//
// The Velorinth stream is encode_stream's. Every figure is the best of N rounds (default 9), each
// round running every measured code once, so that a slow spell of the machine costs all rows
// alike. --only keeps the decoder forms whose name holds TEXT. With --cache DIR the stream of
// FILE is kept as DIR/<name>.Velorinth and reused while it still decodes to FILE. With
// --huge-pages every buffer (those of lz4 and memcpy too) is advised to the kernel for 2 MiB
// pages, as the program advises its own buffers; far match sources then miss the TLB far less.
//
// The marked stream (the same tokens with the start marker and trailer) is timed through
// decode_stream_verified, which adds both checksums. --chunks 1M,4M,16M (K and M suffixes) adds,
// for each chunk size, the chunked stream of FILE (encode_chunked_stream, kept in --cache DIR
// too) decoded by decode_stream_parallel on --threads threads (default: every CPU this process
// may run on) and on 1; its header line gives its size against the one stream. The chunks are
// encoded on --encode-threads threads (default: every CPU), each holding the encoder's work space
// for its chunk: fewer of them keep large chunks within the machine's memory.
#include <lz4.h>
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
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

// A chunked stream of the file for one chunk size, and its size.
struct Chunked {
  uint32_t chunk_size;
  std::unique_ptr<Buffer> stream;
  uint64_t size = 0;
  std::string source;
};

// The chunked stream of input[0, size) cut every chunk_size bytes, from the cache when a stream
// there decodes to the input, else encoded (on every CPU) and cached. Null when it fails to
// decode back.
std::unique_ptr<Chunked> chunked_stream(const std::string& path, const uint8_t* input,
                                        uint32_t size, uint32_t chunk_size,
                                        const std::string& cache, unsigned encode_threads,
                                        uint8_t* out) {
  auto c = std::make_unique<Chunked>();
  c->chunk_size = chunk_size;
  const uint64_t bound = velorinth::max_chunked_stream_size(size, chunk_size);
  c->stream = std::make_unique<Buffer>(bound + velorinth::kBufferSlack);
  auto decodes_back = [&](uint64_t stream_size) {
    uint64_t decoded = 0;
    std::memset(out, 0x5A, size);
    return velorinth::decode_stream_parallel(c->stream->data, stream_size, out, size,
                                             &decoded) == DecodeStatus::kOk &&
           decoded == size && std::memcmp(out, input, size) == 0;
  };
  const std::string cache_path =
      cache.empty() ? ""
                    : cache + "/" + base_name(path) + ".chunk" + std::to_string(chunk_size) +
                          ".Velorinth";
  if (!cache_path.empty()) {
    const Bytes cached = read_file(cache_path);
    if (!cached.empty() && cached.size() <= bound) {
      std::memcpy(c->stream->data, cached.data(), cached.size());
      if (decodes_back(cached.size())) {
        c->size = cached.size();
        c->source = "cached";
      }
    }
  }
  if (c->size == 0) {
    c->size = velorinth::encode_chunked_stream(input, size, chunk_size, c->stream->data, nullptr,
                                               encode_threads);
    c->source = "encode_chunked_stream";
    if (!decodes_back(c->size)) return nullptr;
    if (!cache_path.empty()) write_file(cache_path, c->stream->data, c->size);
  }
  // Kept in a buffer of its own size: the bound's buffer of each of several chunk sizes would
  // hold the file's size again.
  auto fitted = std::make_unique<Buffer>(c->size + velorinth::kBufferSlack);
  std::memcpy(fitted->data, c->stream->data, c->size);
  c->stream = std::move(fitted);
  return c;
}

std::string size_name(uint64_t bytes) {
  if (bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

int bench_file(const std::string& path, int reps, const std::string& cache,
               const std::string& only, const std::vector<uint32_t>& chunk_sizes,
               unsigned threads, unsigned encode_threads) {
  Bytes original = read_file(path);
  if (original.empty() || original.size() > velorinth::kMaxInputSize) {
    std::printf("%s: cannot read or empty\n", path.c_str());
    return 1;
  }
  const uint32_t size = static_cast<uint32_t>(original.size());
  Buffer input(size + velorinth::kBufferSlack);
  std::memcpy(input.data, original.data(), size);
  Bytes().swap(original);  // the file's bytes live on in input; a 1.37 GB tar is held once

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
  // `checked` rows check their stream; neither kind may be a decoder at all (memcpy, lz4, the
  // checksum), and only decoders are compared with the fastest unchecked one.
  struct Measured {
    std::string name;
    bool checked;
    std::function<void()> run;
    bool ours = true;
    double best = 1e30;
  };
  std::vector<Measured> measured;
  measured.push_back({"memcpy (decoded size)", false, [&] {
                        std::memcpy(out.data, input.data, size);
                        asm volatile("" : : "r"(out.data) : "memory");
                      },
                      false});
  measured.push_back({"lz4 level 1, LZ4_decompress_safe", false, [&] {
                        LZ4_decompress_safe(reinterpret_cast<const char*>(lz4_stream.data),
                                            reinterpret_cast<char*>(out.data), lz4_size,
                                            static_cast<int>(size));
                        asm volatile("" : : "r"(out.data) : "memory");
                      },
                      false});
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
  // The same tokens as a marked stream, checked with both checksums on one thread.
  Buffer marked(velorinth::kStartMarkerSize + stream_size + velorinth::trailer_size(0) +
                velorinth::kBufferSlack);
  velorinth::write_start_marker(marked.data);
  std::memcpy(marked.data + velorinth::kStartMarkerSize, stream.data, stream_size);
  const uint64_t marked_head = velorinth::kStartMarkerSize + stream_size;
  velorinth::Checksum marked_checksum;
  marked_checksum.update(marked.data, marked_head);
  const uint64_t marked_size =
      marked_head + velorinth::write_trailer(marked_head, marked_checksum, size,
                                             velorinth::checksum_of(input.data, size), nullptr, 0,
                                             marked.data + marked_head);
  uint64_t verified = 0;
  std::memset(out.data, 0x5A, size);
  if (velorinth::decode_stream_verified(marked.data, marked_size, out.data, size, &verified) !=
          DecodeStatus::kOk ||
      verified != size || std::memcmp(out.data, input.data, size) != 0) {
    std::printf("%s: the marked stream does not give back the file\n", path.c_str());
    return 1;
  }
  measured.push_back({"marked stream, decode_stream_verified", true, [&] {
                        uint64_t decoded = 0;
                        velorinth::decode_stream_verified(marked.data, marked_size, out.data,
                                                          size, &decoded);
                        asm volatile("" : : "r"(out.data), "r"(decoded) : "memory");
                      }});
  measured.push_back({"checksum_of (XXH3-64) of the decoded size", false, [&] {
                        const uint64_t h = velorinth::checksum_of(input.data, size);
                        asm volatile("" : : "r"(h) : "memory");
                      },
                      false});
  // Chunked streams, decoded from their index on `threads` threads and on one.
  std::vector<std::unique_ptr<Chunked>> chunked;
  for (uint32_t chunk_size : chunk_sizes) {
    chunked.push_back(
        chunked_stream(path, input.data, size, chunk_size, cache, encode_threads, out.data));
    if (!chunked.back()) {
      std::printf("%s: the chunked stream of %u-byte chunks does not give back the file\n",
                  path.c_str(), chunk_size);
      return 1;
    }
    const Chunked* c = chunked.back().get();
    for (unsigned t : {threads, 1u}) {
      measured.push_back({"chunks of " + size_name(c->chunk_size) + ", parallel, " +
                              std::to_string(t) + (t == 1 ? " thread" : " threads"),
                          true, [&, c, t] {
                            uint64_t decoded = 0;
                            velorinth::decode_stream_parallel(c->stream->data, c->size, out.data,
                                                              size, &decoded, t);
                            asm volatile("" : : "r"(out.data), "r"(decoded) : "memory");
                          }});
    }
  }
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
    if (measured[i].ours && !measured[i].checked && gbps > best_unchecked) {
      best_unchecked = gbps;
      best_unchecked_name = measured[i].name;
    }
  }

  std::printf("\n%s: %u bytes; Velorinth stream %u bytes (%.3f) from %s; lz4 level 1 %d bytes "
              "(%.3f); best of %d; %s pages\n",
              path.c_str(), size, stream_size, stream_size / bytes, source.c_str(), lz4_size,
              lz4_size / bytes, reps, g_huge_pages ? "2 MiB (advised)" : "4 KiB");
  for (const auto& c : chunked) {
    std::printf("  chunks of %s: %" PRIu64 " bytes (%.3f), %+.2f%% against the one stream, "
                "from %s\n",
                size_name(c->chunk_size).c_str(), c->size, c->size / bytes,
                100.0 * (static_cast<double>(c->size) / stream_size - 1), c->source.c_str());
  }
  std::printf("  %-44s %8s %10s %10s\n", "decoder", "GB/s", "vs lz4", "vs memcpy");
  for (const Row& r : rows) {
    std::printf("  %-44s %8.3f %9.3fx %9.3fx\n", r.name.c_str(), r.gbps, r.gbps / lz4_gbps,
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
  unsigned threads = velorinth::available_cpus(), encode_threads = 0;
  std::vector<uint32_t> chunk_sizes;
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
    } else if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--encode-threads" && i + 1 < argc) {
      encode_threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--chunks" && i + 1 < argc) {
      // Sizes with K or M suffixes, separated by commas.
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        uint64_t n = std::strtoull(p, &end, 10);
        if (*end == 'K') n <<= 10, ++end;
        if (*end == 'M') n <<= 20, ++end;
        if (n == 0 || n > velorinth::kMaxInputSize || (*end != ',' && *end != '\0')) {
          std::printf("decode_bench: bad chunk size in %s\n", argv[i]);
          return 2;
        }
        chunk_sizes.push_back(static_cast<uint32_t>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::printf(
        "usage: decode_bench [--reps N] [--only TEXT] [--cache DIR] [--huge-pages] "
        "[--chunks SIZES] [--threads N] [--encode-threads N] FILE...\n");
    return 2;
  }
  int status = 0;
  for (const std::string& f : files) {
    status |= bench_file(f, reps, cache, only, chunk_sizes, threads, encode_threads);
  }
  return status;
}
