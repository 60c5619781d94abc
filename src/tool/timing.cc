/*
 * Measures coding speed in whole milliseconds and prints it as rates. A measurement starts on a
 * clock edge and ends in elapsed_ticks, whose count becomes the divisor in the rate formulas.
 * Decoding is timed and reported in separate steps, while compression is reported straight from
 * its start reading. The copy benchmark takes an already computed figure and relates it to the
 * speed of memcpy.
 */
#include "timing.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "codec.h"

namespace velorinth {

namespace {
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();
}  // namespace

int32_t read_tick_clock() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - kProgramStart);
  // Going through uint32_t keeps the low 32 bits, so the reading turns negative after 2^31 ms,
  // about 24.8 days.
  return static_cast<int32_t>(static_cast<uint32_t>(ms.count()));
}

void wait_for_clock_edge() {
  const int32_t r0 = read_tick_clock();
  // Busy-waits rather than sleeps, so the measurement begins right at a new tick instead of
  // partway through one.
  while (read_tick_clock() == r0) {
  }
}

int32_t start_timing() {
  wait_for_clock_edge();
  return read_tick_clock();
}

int32_t elapsed_ticks(int32_t start) { return ticks_spanned(start, read_tick_clock()); }

// Equal readings give 1, which keeps the divisors below from being zero; start 100 and end 149
// give 50.
int32_t ticks_spanned(int32_t start, int32_t end) {
  // Wrapping arithmetic: the clock is 32 bits wide and only differences are used.
  return static_cast<int32_t>(static_cast<uint32_t>(end) - static_cast<uint32_t>(start) + 1u);
}

uint64_t decode_figure(uint64_t decoded_size, int32_t elapsed, uint32_t passes) {
  // Below 2^31 this is the signed 32-bit size's value; larger sizes convert in full.
  const float bytes_ms = static_cast<float>(decoded_size) * 1000.0f;
  const float rate = bytes_ms / static_cast<float>(elapsed);
  // The shift drops the fraction before the multiplication, so the figure is a multiple of passes:
  // 100000000 bytes in 50 ticks is about 2e9 bytes/s, 1907 after the shift, and 64 passes give
  // 122048. A one-pass rate below 2^20 bytes/s gives 0.
  return static_cast<uint64_t>(passes) * (static_cast<uint64_t>(rate) >> 20);
}

uint64_t compression_figure(uint64_t size, int32_t elapsed) {
  // Below 2^31 this is the signed 32-bit size's value; larger sizes convert in full.
  const float bytes_ms = static_cast<float>(size) * 1000.0f;
  return static_cast<uint64_t>(bytes_ms / static_cast<float>(elapsed));
}

float megabytes_per_clock(int32_t clocks) { return 524288.0f / static_cast<float>(clocks); }

// The total of 1024 * 512 MB times 1000 ms: 65536 clocks give 8000.
int32_t copy_rate(int32_t clocks) {
  return static_cast<int32_t>(524288000.0f / static_cast<float>(clocks));
}

int64_t memcpy_ratio(uint64_t figure, int32_t rate) {
  if (rate <= 0) return 0;  // a copy slower than 1 MB/s: no meaningful ratio, avoid dividing by 0
  const float percent = static_cast<float>(figure) * 100.0f / static_cast<float>(rate);
  return static_cast<int64_t>(percent);
}

uint8_t* pool_block(uint8_t* pool) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(pool);
  // Rounds down to a multiple of 64, then adds 64, so an aligned pool still moves on: addresses
  // 128 and 130 both give 192.
  return pool + ((address & ~uintptr_t{63}) + 64 - address);
}

DecodeResult run_decode_passes(const uint8_t* in, uint32_t in_size, uint8_t* out,
                               uint64_t out_capacity, uint32_t passes, uint32_t* decoded,
                               int32_t* elapsed, bool parallel) {
  uint32_t size = 0;
  bool ok = true;
  const int32_t start = start_timing();
  for (uint32_t i = 0; i < passes && ok; ++i) {
    if (parallel) {
      uint64_t n = 0;
      ok = decode_stream_parallel(in, in_size, out, out_capacity, &n) == DecodeStatus::kOk;
      size = static_cast<uint32_t>(n);
    } else {
      ok = decode_stream_checked(in, in_size, out, out_capacity, &size) == DecodeStatus::kOk;
    }
  }
  // Read before the status check and any printing, so only the passes are timed.
  const int32_t ticks = elapsed_ticks(start);
  // A refused stream leaves *decoded and *elapsed untouched.
  if (!ok) return DecodeResult::kBadStream;
  *decoded = size;
  *elapsed = ticks;
  return DecodeResult::kOk;
}

uint64_t report_decode_throughput(uint64_t decoded_size, int32_t elapsed, uint32_t passes) {
  const uint64_t figure = decode_figure(decoded_size, elapsed, passes);
  std::printf("RAM-to-RAM performance: %llu MB/s.\n", static_cast<unsigned long long>(figure));
  std::fflush(stdout);
  return figure;
}

uint64_t report_compression_throughput(uint64_t size, int32_t start) {
  const uint64_t figure = compression_figure(size, elapsed_ticks(start));
  std::printf("RAM-to-RAM performance: %llu bytes/s.\n", static_cast<unsigned long long>(figure));
  std::fflush(stdout);
  return figure;
}

void run_copy_benchmark(uint8_t* pool, uint64_t figure) {
  uint8_t* const block = pool_block(pool);
  std::printf("Memory pool starting address: %p ... ", static_cast<void*>(block));
  std::puts("64 byte aligned, OK");
  std::fflush(stdout);
  const int32_t start = start_timing();
  std::printf("Copying a %dMB block 1024 times i.e. %dGB READ + %dGB WRITTEN ...\n", 512, 512, 512);
  std::fflush(stdout);
  for (int i = 0; i < kCopyCount; ++i) {
    // Source and destination are adjacent halves that never overlap, as memcpy requires.
    std::memcpy(block + kCopyBlockSize, block, kCopyBlockSize);
    // Tells the compiler the copied bytes may be read, so no copy is merged or dropped.
    asm volatile("" : : "r"(block) : "memory");
  }
  const int32_t clocks = elapsed_ticks(start);
  std::printf("memcpy(): (%dMB block); %dMB copied in %d clocks or %.3fMB per clock\n", 512,
              524288, clocks, static_cast<double>(megabytes_per_clock(clocks)));
  std::printf("RAM-to-RAM performance vs memcpy() ratio (bigger-the-better): %lld%%\n",
              static_cast<long long>(memcpy_ratio(figure, copy_rate(clocks))));
  std::fflush(stdout);
}

}  // namespace velorinth
