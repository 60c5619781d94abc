// Decode rates of this format's decoders on real files, beside lz4's decoder on its own level-1
// stream of the same file and memcpy of the same decoded size, all in one run.
//
//   decode_bench [--reps N] [--source encoder|tokenizer] [--cache DIR] FILE...
//
// Every figure is the best of N runs (default 9). The Velorinth stream comes from encode_stream
// (--source encoder) or, by default, from the cascade-like tokenizer below, which writes the
// same kinds of token with the same preference order (longest length first, nearest region
// first, and within a region the occurrence farthest back) in a fraction of the time. The stream
// source is printed with the figures. With --cache DIR the stream of FILE is kept as
// DIR/<name>.Velorinth and reused while it still decodes to FILE.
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
    std::memset(data, 0, n);
  }
  ~Buffer() { munmap(data, size); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

// ---------------------------------------------------------------------------------------------
// The tokenizer: the encoder's tries in its order, each answered from hash chains of the
// positions whose first L bytes hash alike (L = 16, 12, 8, 4), kept in increasing order with one
// cursor per region that walks forward to the first position still inside the region. Collisions
// are verified; a chain walk stops after a few steps, so a rare match is missed, not wrong.
class Tokenizer {
 public:
  Tokenizer(const uint8_t* data, uint32_t size) : data_(data), size_(size) {
    for (auto& c : chains_) {
      c.next.assign(size, kNone);
      c.first.assign(kBuckets, kNone);
      c.last.assign(kBuckets, kNone);
      c.cursor.assign(size_t{kBuckets} * 4, kNone);
    }
  }

  uint32_t run(uint8_t* out) {
    uint32_t op = 0;
    uint32_t p = 0;
    uint32_t run_start = 0;
    auto flush_literals = [&](uint32_t end) {
      while (run_start < end) {
        const uint32_t n = std::min<uint32_t>(end - run_start, velorinth::kMaxLiteralRun);
        out[op++] = static_cast<uint8_t>(n << 4);
        std::memcpy(out + op, data_ + run_start, n);
        op += n;
        run_start += n;
      }
    };
    while (p < size_) {
      uint32_t offset = 0, length = 0, token_size = 0;
      if (size_ > p + velorinth::kMatchTailGuard) find(p, &offset, &length, &token_size);
      if (length == 0) {
        insert(p);
        ++p;
        continue;
      }
      flush_literals(p);
      const uint32_t v = velorinth::match_token_value(offset, length, token_size);
      for (uint32_t i = 0; i < token_size; ++i) out[op++] = static_cast<uint8_t>(v >> (8 * i));
      for (uint32_t i = 0; i < length; ++i) insert(p + i);
      p += length;
      run_start = p;
    }
    flush_literals(p);
    return op;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kBucketBits = 22;
  static constexpr uint32_t kBuckets = 1u << kBucketBits;
  static constexpr uint32_t kReach[4] = {4095, 262143, 1048575, 268435455};
  struct Chain {
    std::vector<uint32_t> next, first, last, cursor;
  };
  // The encoder's tries that can succeed: region index, length, token size.
  struct Try {
    uint8_t region, length, token_size;
  };
  static constexpr Try kTries[] = {{0, 16, 2}, {0, 12, 2}, {1, 16, 3}, {2, 16, 3}, {0, 8, 2},
                                   {1, 12, 3}, {2, 12, 3}, {3, 16, 4}, {3, 12, 4}, {1, 8, 3},
                                   {2, 8, 3},  {0, 4, 2},  {3, 8, 4},  {1, 4, 3},  {2, 4, 3}};

  uint32_t hash(uint32_t p, uint32_t length) const {
    uint64_t a, b = 0;
    std::memcpy(&a, data_ + p, 8);
    if (length == 4) a &= 0xFFFFFFFFu;
    if (length > 8) std::memcpy(&b, data_ + p + 8, 8);
    if (length == 12) b &= 0xFFFFFFFFu;
    const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ ((b + length) * 0xC2B2AE3D27D4EB4Full);
    return static_cast<uint32_t>((h ^ (h >> 29)) >> (64 - kBucketBits - 3)) & (kBuckets - 1);
  }

  void insert(uint32_t p) {
    if (p + 16 > size_) return;
    for (uint32_t k = 0; k < 4; ++k) {
      Chain& c = chains_[k];
      const uint32_t b = hash(p, 4 * (k + 1));
      if (c.last[b] == kNone) {
        c.first[b] = p;
      } else {
        c.next[c.last[b]] = p;
      }
      c.last[b] = p;
    }
  }

  void find(uint32_t p, uint32_t* offset, uint32_t* length, uint32_t* token_size) {
    uint32_t bucket[4];
    for (uint32_t k = 0; k < 4; ++k) bucket[k] = hash(p, 4 * (k + 1));
    for (const Try& t : kTries) {
      const uint32_t k = t.length / 4 - 1;
      Chain& c = chains_[k];
      const uint32_t b = bucket[k];
      if (c.first[b] == kNone) continue;
      const uint32_t lo = p > kReach[t.region] ? p - kReach[t.region] : 0;
      uint32_t& cur = c.cursor[size_t{b} * 4 + t.region];
      if (cur == kNone) cur = c.first[b];
      while (cur < lo && c.next[cur] != kNone) cur = c.next[cur];
      uint32_t m = cur;
      for (int steps = 0; m != kNone && m >= lo && m + t.length <= p && steps < 8; ++steps) {
        if (std::memcmp(data_ + m, data_ + p, t.length) == 0) {
          *offset = p - m;
          *length = t.length;
          *token_size = t.token_size;
          return;
        }
        m = c.next[m];
      }
    }
  }

  const uint8_t* data_;
  uint32_t size_;
  Chain chains_[4];
};

// ---------------------------------------------------------------------------------------------

struct Row {
  std::string name;
  double gbps;
};

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int bench_file(const std::string& path, int reps, bool use_encoder, const std::string& cache,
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
    const auto t0 = std::chrono::steady_clock::now();
    if (use_encoder) {
      velorinth::CompressionStats stats;
      stream_size = velorinth::encode_stream(input.data, size, stream.data, &stats);
      source = "encode_stream";
    } else {
      stream_size = Tokenizer(input.data, size).run(stream.data);
      source = "bench tokenizer";
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    source += " (" + std::to_string(static_cast<int>(s)) + " s)";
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
  double best_unchecked = 0, best_checked = 0;
  std::string best_unchecked_name, best_checked_name;
  for (size_t i = 0; i < measured.size(); ++i) {
    const double gbps = bytes / measured[i].best / 1e9;
    rows.push_back({measured[i].name, gbps});
    if (i < 2) continue;
    double& best = measured[i].checked ? best_checked : best_unchecked;
    std::string& best_name = measured[i].checked ? best_checked_name : best_unchecked_name;
    if (gbps > best) {
      best = gbps;
      best_name = measured[i].name;
    }
  }

  std::printf("\n%s: %u bytes; Velorinth stream %u bytes (%.3f) from %s; lz4 level 1 %d bytes "
              "(%.3f); best of %d\n",
              path.c_str(), size, stream_size, stream_size / bytes, source.c_str(), lz4_size,
              lz4_size / bytes, reps);
  std::printf("  %-44s %8s %10s %10s\n", "decoder", "GB/s", "vs lz4", "vs memcpy");
  for (const Row& r : rows) {
    std::printf("  %-44s %8.3f %9.3fx %9.3fx\n", r.name.c_str(), r.gbps, r.gbps / lz4_gbps,
                r.gbps / rows[0].gbps);
  }
  std::printf("  checked %s / unchecked %s: %.3fx\n", best_checked_name.c_str(),
              best_unchecked_name.c_str(), best_checked / best_unchecked);
  std::printf("  decode_stream_checked (the program's decoder: %s) vs lz4: %.3fx\n",
              velorinth::checked_form_in_use(), best_checked / lz4_gbps);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 9;
  bool use_encoder = false;
  std::string cache, only;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--source" && i + 1 < argc) {
      use_encoder = std::string(argv[++i]) == "encoder";
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--cache" && i + 1 < argc) {
      cache = argv[++i];
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::printf("usage: decode_bench [--reps N] [--source encoder|tokenizer] [--cache DIR] "
                "FILE...\n");
    return 2;
  }
  int status = 0;
  for (const std::string& f : files) status |= bench_file(f, reps, use_encoder, cache, only);
  return status;
}
