/*
 * Measures the codec on whole files held in memory, so that disk speed stays out of the figures.
 * For each file and level the input is loaded once, encoded, decoded, compared with the input, and
 * then copied with memcpy as a yardstick. Each phase works on the buffer the one before it filled,
 * so their order is fixed. A single timing helper runs all the phases, and a failure in one ends
 * that measurement with a message instead of a result line.
 */
#include "bench_mode.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "codec.h"
#include "engine.h"

namespace velorinth::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMinRuns = 3;
// Rates count 2^20 bytes as one MB: 10485760 bytes in 0.5 seconds print as 20.0 MB/s.
constexpr double kMegabyte = 1048576.0;

// The blocks come from malloc, including the one read_to_end works on through a raw pointer, so
// they must be released with free and not with delete.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeDeleter>;

// Returns null when memory runs out instead of throwing, so callers must test the result. The
// bytes are uninitialized.
Block allocate(uint64_t bytes) { return Block(static_cast<uint8_t*>(std::malloc(bytes))); }

// The fastest of repeated runs of `work`, in seconds: at least kMinRuns runs and min_seconds in
// all, unless one run alone takes longer than that; one run when min_seconds is 0.
double fastest(double min_seconds, const std::function<void()>& work) {
  double best = 0;
  double total = 0;
  for (int runs = 0;; ++runs) {
    // The test comes before each run and needs runs > 0, so the work is done at least once. With
    // min_seconds 1, runs of 0.4 s stop after the third (1.2 s in all), while a single run of 2 s
    // is enough alone.
    if (runs > 0 && (min_seconds == 0 || (total >= min_seconds &&
                                          (runs >= kMinRuns || best >= min_seconds)))) {
      break;
    }
    const Clock::time_point start = Clock::now();
    work();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total += seconds;
    if (runs == 0 || seconds < best) best = seconds;
  }
  // A run too short for the clock would give 0 and make rate() divide by zero. A result above 0
  // also leaves negative values free to mean failure in bench_file.
  return best > 0 ? best : 1e-9;
}

double rate(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / kMegabyte / seconds; }

std::string rate_text(double mb_per_second) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB/s", mb_per_second);
  return text;
}

bool read_whole(const std::string& name, Block* data, uint64_t* size) {
  InputFile in;
  struct stat st;
  int error = 0;
  // Pipes are not accepted here, so a FIFO ends up as kNotRegular. The default case covers the
  // statuses for which open_input sets error.
  switch (open_input(name, false, &in, &st, &error)) {
    case OpenStatus::kOk: break;
    case OpenStatus::kDirectory:
      std::fprintf(stderr, "vlz: %s is a directory -- ignored\n", name.c_str());
      return false;
    case OpenStatus::kNotRegular:
      std::fprintf(stderr, "vlz: %s is not a regular file -- ignored\n", name.c_str());
      return false;
    default: std::fprintf(stderr, "vlz: %s: %s\n", name.c_str(), std::strerror(error)); return false;
  }
  // Allocated even for an empty file, whose slack must exist too.
  const uint64_t measured = static_cast<uint64_t>(st.st_size);
  // The measured size is only a starting capacity. One beyond kMaxInputSize is not allocated up
  // front: the block starts with the slack alone, and the limit is left to read_to_end.
  uint64_t capacity = (measured <= kMaxInputSize ? measured : 0) + kBufferSlack;
  auto* block = static_cast<uint8_t*>(std::malloc(capacity));
  if (block == nullptr) capacity = 0;
  // block and capacity are passed by address, so the pointer from before the call must not be used
  // afterwards. Ownership passes to data before ok is tested, which frees the block on the error
  // path too.
  const bool ok = read_to_end(in.fd(), &block, &capacity, kBufferSlack, kMaxInputSize, size);
  data->reset(block);
  if (!ok) {
    if (errno == EFBIG) {
      std::fprintf(stderr, "vlz: %s: more than 2147483647 bytes, the most -b takes\n", name.c_str());
    } else if (errno == ENOMEM) {
      std::fprintf(stderr, "vlz: %s: not enough memory or threads\n", name.c_str());
    } else {
      std::fprintf(stderr, "vlz: %s: read error: %s\n", name.c_str(), std::strerror(errno));
    }
    return false;
  }
  // malloc leaves the slack undefined, so it is zeroed once the true end of the data is known.
  std::memset(block + *size, 0, kBufferSlack);
  return true;
}

// "4M", "64K" or the bytes: a chunk size as --chunk-size takes it.
std::string chunk_size_text(uint32_t size) {
  // The largest unit that divides evenly wins: 4194304 gives "4M", 1572864 gives "1536K", and 1500
  // stays "1500".
  if (size % (1u << 20) == 0) return std::to_string(size >> 20) + "M";
  if (size % (1u << 10) == 0) return std::to_string(size >> 10) + "K";
  return std::to_string(size);
}

// How a level is written on the command line.
std::string level_text(int level) {
  if (level == kExactLevel) return "--exact";
  if (level == kBestLevel) return "--best";
  char text[16];
  std::snprintf(text, sizeof text, "-%d", level);
  return text;
}

bool bench_file(const std::string& name, unsigned threads, double seconds, long long chunking,
                int level) {
  Block input;
  uint64_t size = 0;
  if (!read_whole(name, &input, &size)) return false;
  // The narrowing loses nothing, since read_whole has refused anything above kMaxInputSize.
  const auto size32 = static_cast<uint32_t>(size);
  CodingSettings coding;
  coding.threads = threads;
  coding.chunk_size = chunking;
  // 0 means one whole stream. The bound, the encoder, the decoder and the printed form all branch
  // on this value and must agree.
  const uint32_t chunk = chunk_size_for(coding, size);
  // The stream as vlz writes it: marked, with its trailer, whole or in chunks.
  const uint64_t bound =
      chunk != 0 ? max_chunked_stream_size(size, chunk) : max_marked_stream_size(size);
  // All buffers are allocated once, outside the timed work, and reused by every run.
  Block stream = allocate(bound + kBufferSlack);
  Block decoded = allocate(size + kBufferSlack);
  Block copy = allocate(size + kBufferSlack);
  if (stream == nullptr || decoded == nullptr || copy == nullptr) {
    std::fprintf(stderr, "vlz: %s: not enough memory or threads\n", name.c_str());
    return false;
  }
  uint64_t stream_size = 0;
  double compress_seconds = 0;
  try {
    CompressionStats stats;
    compress_seconds = fastest(seconds, [&] {
      // Each run overwrites the same stream, and stream_size keeps the last run's value. Only the
      // whole-stream encoder has level 0 replaced by kExactLevel.
      stream_size = chunk != 0 ? encode_chunked_stream(input.get(), size, chunk, stream.get(),
                                                       &stats, threads, level)
                               : encode_marked_stream(input.get(), size32, stream.get(), &stats,
                                                      nullptr, threads,
                                                      level != 0 ? level : kExactLevel);
    });
  } catch (const std::exception&) {
    std::fprintf(stderr, "vlz: %s: not enough memory or threads\n", name.c_str());
    return false;
  }
  std::memset(stream.get() + stream_size, 0, kBufferSlack);
  // Decoded and checked as vlz -d reads it: a chunked stream from its index, on one thread and
  // on all; a whole one on one, both checksums included.
  const auto decode_seconds = [&](unsigned decode_threads) {
    uint64_t decoded_size = 0;
    bool decoded_ok = true;
    const double best = fastest(seconds, [&] {
      const DecodeStatus status =
          chunk != 0 ? decode_stream_parallel(stream.get(), stream_size, decoded.get(), size,
                                              &decoded_size, decode_threads)
                     : decode_stream_verified(stream.get(), stream_size, decoded.get(), size,
                                              &decoded_size);
      // One failed run marks the whole measurement as failed, even if later runs succeed.
      decoded_ok = status == DecodeStatus::kOk && decoded_ok;
    });
    // The comparison sits outside the timed work, so it does not lower the decoding rate. It sees
    // the output of the last run.
    const bool same = decoded_ok && decoded_size == size &&
                      std::memcmp(decoded.get(), input.get(), size) == 0;
    return same ? best : -1.0;
  };
  const double one_thread = decode_seconds(1);
  // After a failed first decode the second is skipped and the -1 is carried over, so the check
  // below catches both cases.
  const double all_threads =
      chunk != 0 && threads > 1 && one_thread > 0 ? decode_seconds(threads) : one_thread;
  if (one_thread < 0 || all_threads < 0) {
    std::fprintf(stderr, "vlz: %s: the stream does not decode back to the input\n", name.c_str());
    return false;
  }
  const double copy_seconds = fastest(seconds, [&] { std::memcpy(copy.get(), decoded.get(), size); });
  const double ratio = stream_size > 0 ? static_cast<double>(size) / static_cast<double>(stream_size) : 0;
  const double copy_rate = rate(size, copy_seconds);
  std::string form;
  std::string decoding = "decoding " + rate_text(rate(size, one_thread));
  if (chunk != 0) {
    form = ", " + std::to_string(chunk_count(size, chunk)) + " chunks of " + chunk_size_text(chunk);
    decoding += " (1 thread)";
    if (threads > 1) {
      decoding += ", " + rate_text(rate(size, all_threads)) + " (" + std::to_string(threads) +
                  " threads)";
    }
  }
  // The percentage uses the threaded decoding rate where there is one: 2000 MB/s against a memcpy
  // of 10000 MB/s prints 20.00%. An empty file has a copy rate of 0 and prints 0.00%.
  std::printf("%s, %s: %llu -> %llu (x%.3f%s), compression %.1f MB/s, %s, memcpy %.1f MB/s "
              "(decoding %.2f%% of memcpy)\n",
              name.c_str(), level_text(level).c_str(), static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(stream_size), ratio, form.c_str(),
              rate(size, compress_seconds), decoding.c_str(), copy_rate,
              copy_rate > 0 ? 100.0 * rate(size, all_threads) / copy_rate : 0.0);
  // Shows each result as soon as it is measured, even when standard output is a pipe or a file.
  std::fflush(stdout);
  return true;
}

}  // namespace

bool run_bench(const std::vector<std::string>& files, unsigned threads, unsigned seconds,
               long long chunk_size, BenchLevels levels) {
  bool ok = true;
  for (const std::string& name : files) {
    for (int level = levels.first; level <= levels.last; ++level) {
      // bench_file stands left of && so that it still runs after an earlier failure. The other
      // order would skip every remaining file and level.
      ok = bench_file(name, threads, seconds, chunk_size, level) && ok;
    }
  }
  return ok;
}

}  // namespace velorinth::cli
