// The tick clock, the throughput lines of both modes and the memory-copy benchmark. The rate
// formulas are kept in small pure functions so that their single-precision arithmetic and
// truncations can be checked on fixed figures.
#ifndef VELORINTH_TIMING_H
#define VELORINTH_TIMING_H

#include <cstdint>

namespace velorinth {

// Milliseconds of a monotonic clock since the program started, as a signed 32-bit reading.
int32_t read_tick_clock();
// Spins until the tick clock steps.
void wait_for_clock_edge();
// Waits for a clock edge, then returns a fresh reading: the start of a measurement.
int32_t start_timing();
// Ticks since start, counting the start tick itself, so never below 1 for a forward clock.
int32_t elapsed_ticks(int32_t start);
// The same for two readings taken before: end - start + 1.
int32_t ticks_spanned(int32_t start, int32_t end);

// MB/s of `passes` decodes of decoded_size bytes in `elapsed` ticks: the one-pass rate in single
// precision, truncated and shifted to whole MB, times the pass count.
uint64_t decode_figure(uint64_t decoded_size, int32_t elapsed, uint32_t passes);
// Bytes/s of compressing `size` bytes in `elapsed` ticks, in single precision, truncated.
uint64_t compression_figure(uint64_t size, int32_t elapsed);
// MB copied per tick by the benchmark's 1024 copies of 512 MiB.
float megabytes_per_clock(int32_t clocks);
// MB/s of the benchmark's copies, truncated.
int32_t copy_rate(int32_t clocks);
// The program's figure as a percentage of the copy rate, truncated.
int64_t memcpy_ratio(uint64_t figure, int32_t copy_rate);
// The benchmark's 64-byte aligned block: between 1 and 64 bytes into the pool.
uint8_t* pool_block(uint8_t* pool);

inline constexpr uint32_t kBenchmarkPasses = 64;
inline constexpr uint64_t kCopyBlockSize = 536870912;  // 512 MiB
inline constexpr int kCopyCount = 1024;
// The block and its destination 512 MiB further on, starting up to 64 bytes into the pool.
inline constexpr uint64_t kCopyPoolSize = 2 * kCopyBlockSize + 64;

enum class DecodeResult { kOk, kBadStream };

// Decodes the stream `passes` times into out (out_capacity usable bytes plus slack), timing the
// passes alone, and stops at the first pass that refuses the stream. On success sets *decoded and
// *elapsed (the ticks of all passes); prints nothing. With `parallel`, each pass is
// decode_stream_parallel on every CPU this process may run on (a stream with a chunk index
// decodes from it on all of them), else decode_stream_checked.
DecodeResult run_decode_passes(const uint8_t* in, uint32_t in_size, uint8_t* out,
                               uint64_t out_capacity, uint32_t passes, uint32_t* decoded,
                               int32_t* elapsed, bool parallel = false);

// Prints "RAM-to-RAM performance: N MB/s." for `passes` decodes of decoded_size bytes in
// `elapsed` ticks and returns the figure.
uint64_t report_decode_throughput(uint64_t decoded_size, int32_t elapsed, uint32_t passes);

// Reads the clock, prints "RAM-to-RAM performance: N bytes/s." and returns the figure.
uint64_t report_compression_throughput(uint64_t size, int32_t start);

// Times 1024 memcpy calls of 512 MiB inside the pool (kCopyPoolSize bytes from its start) and
// prints the copy rate and the program's figure as a percentage of it.
void run_copy_benchmark(uint8_t* pool, uint64_t figure);

}  // namespace velorinth

#endif  // VELORINTH_TIMING_H
