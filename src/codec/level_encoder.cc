// The level table and the one entry point that codes an input at a level: the exact level
// through encode_stream, every other level as segments coded side by side on threads.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "codec.h"
#include "levels.h"
#include "optimal_parse.h"
#include "threads.h"
#include "token_writer.h"
#include "velorinth_assert.h"

namespace velorinth {

namespace {

// Segments are whole multiples of 15 bytes, so that the literal runs the segments' streams
// close at their ends never cost more headers than one stream of all the bytes would: the
// segments' streams together stay within max_stream_size of the input.
constexpr uint32_t kSegmentUnit = 15 << 16;  // 983,040 bytes

constexpr uint32_t kKiB = 1024;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr unsigned kAllKeys = kKey4 | kKey8 | kKey16;

constexpr OptimalParams optimal(unsigned bits, uint32_t candidates) {
  OptimalParams o;
  o.hash_bits = bits;
  o.max_candidates = candidates;
  return o;
}

// One row per level (bench/results.md, "Compression levels", has what each gives). The hash
// encoders' settings: tables, table bits, chain depth, lazy steps, skip shift, the bytes a
// candidate is weighed over, the farthest offset; the optimal parse's: table bits and the walk's
// limit; then the segment and its history.
constexpr LevelParams kLevels[] = {
    // 0: the exact cascade, the whole input at once.
    {LevelStrategy::kExact, {}, {}, 0, 0, 0},
    // 1: greedy over the nearest 4- and 8-byte copies of the positions searched, skipping
    // through data that does not compress.
    {LevelStrategy::kHash, {kKey4 | kKey8, 15, 1, 0, 6, 32, kMaxMediumOffset}, {}, kSegmentUnit,
     64 * kKiB, kGiB},
    // 2: greedy over the nearest 4-, 8- and 16-byte copies of every position.
    {LevelStrategy::kHash, {kAllKeys, 14, 1, 0, 6, 16, kMaxMediumOffset}, {}, kSegmentUnit,
     64 * kKiB, kGiB},
    // 3: the cheapest stream over the nearest 4- and 8-byte copies.
    {LevelStrategy::kParse, {kKey4 | kKey8, 15, 1, 0, 0, 16, kMaxMediumOffset}, {}, kSegmentUnit,
     128 * kKiB, kGiB},
    // 4, 5: and 16-byte copies, larger tables, more history.
    {LevelStrategy::kParse, {kAllKeys, 16, 1, 0, 0, 16, kMaxMediumOffset}, {}, kSegmentUnit,
     256 * kKiB, kGiB},
    {LevelStrategy::kParse, {kAllKeys, 18, 1, 0, 0, 16, kMaxMediumOffset}, {}, 2 * kSegmentUnit,
     1024 * kKiB, 2 * kGiB},
    // 6 to 9: the optimal parse over a chain per length, longer segments and history.
    {LevelStrategy::kOptimal, {}, optimal(18, 1), 2 * kSegmentUnit, 1024 * kKiB, 2 * kGiB},
    {LevelStrategy::kOptimal, {}, optimal(20, 1), 4 * kSegmentUnit, 2048 * kKiB, 2 * kGiB},
    {LevelStrategy::kOptimal, {}, optimal(21, 1), 8 * kSegmentUnit, 2048 * kKiB, 2 * kGiB},
    {LevelStrategy::kOptimal, {}, optimal(21, 2), 8 * kSegmentUnit, 4096 * kKiB, 2 * kGiB},
    // 10 (--best): walks of up to 16 members, 30 MiB segments and 32 MiB of history.
    {LevelStrategy::kOptimal, {}, optimal(24, 16), 32 * kSegmentUnit, 32768 * kKiB, 5 * kGiB},
};
static_assert(sizeof(kLevels) / sizeof(kLevels[0]) == kBestLevel + 1);

constexpr bool rows_are_sound() {
  for (int level = kFastestLevel; level <= kBestLevel; ++level) {
    const LevelParams& p = kLevels[level];
    if (p.strategy == LevelStrategy::kExact) return false;
    if (p.segment_size == 0 || p.segment_size % kMaxLiteralRun != 0) return false;
    if (uint64_t{p.segment_size} + p.history >= (uint64_t{1} << 31)) return false;
  }
  return kLevels[kExactLevel].strategy == LevelStrategy::kExact;
}
static_assert(rows_are_sound());

}  // namespace

const LevelParams& level_params(int level) {
  VELORINTH_ASSERT(is_valid_level(level));
  return kLevels[std::clamp(level, kExactLevel, kBestLevel)];
}

uint64_t encode_level_segment(const uint8_t* window, uint64_t history, uint64_t size,
                              const LevelParams& params, uint8_t* out, unsigned threads) {
  VELORINTH_ASSERT(params.strategy != LevelStrategy::kExact);
  VELORINTH_ASSERT(history <= params.history && size <= params.segment_size);
  switch (params.strategy) {
    case LevelStrategy::kOptimal:
      return encode_segment_optimal(window, history, size, params.optimal, threads, out);
    case LevelStrategy::kParse:
      return encode_segment_parsed(window, history, size, params.hash, out);
    default:
      return encode_segment_hash(window, history, size, params.hash, out);
  }
}

uint64_t level_segment_memory(const LevelParams& params, unsigned threads) {
  uint64_t tables = 0;
  if (params.strategy == LevelStrategy::kOptimal) {
    tables = optimal_segment_memory(params.history, params.segment_size, params.optimal, threads);
  } else {
    tables = hash_segment_memory(params.history, params.segment_size, params.hash);
    if (params.strategy == LevelStrategy::kParse) tables += 8 * uint64_t{params.segment_size};
  }
  return tables + max_stream_size(params.segment_size) + kTokenWriterSlack;
}

uint64_t segment_slot_size(const LevelParams& params) {
  return max_stream_size(params.segment_size) + kTokenWriterSlack;
}

void encode_segments_to_slots(const uint8_t* data, uint64_t history, uint64_t size,
                              const LevelParams& params, unsigned threads, uint8_t* slots,
                              uint64_t* sizes, uint64_t work_memory,
                              std::atomic<uint64_t>* coded) {
  VELORINTH_ASSERT(history <= params.history);
  const uint64_t count = (size + params.segment_size - 1) / params.segment_size;
  if (count == 0) return;
  // Workers: a segment each at a time, as many as there are segments, threads and room; the
  // threads left over go to each segment's own coding.
  uint64_t workers = std::clamp<uint64_t>(threads, 1, count);
  workers = std::clamp<uint64_t>(work_memory / level_segment_memory(params), 1, workers);
  const unsigned segment_threads = static_cast<unsigned>(std::max<uint64_t>(1, threads / workers));
  const uint64_t stride = segment_slot_size(params);
  std::atomic<uint64_t> next{0};
  std::atomic<bool> stop{false};
  run_shares(static_cast<unsigned>(workers), [&](unsigned) {
    for (uint64_t i; !stop.load(std::memory_order_relaxed) &&
                     (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        const uint64_t start = history + i * params.segment_size;
        const uint64_t length = std::min<uint64_t>(params.segment_size, history + size - start);
        const uint64_t reach = std::min<uint64_t>(params.history, start);
        sizes[i] = encode_level_segment(data + start - reach, reach, length, params,
                                        slots + i * stride, segment_threads);
        if (coded != nullptr) coded->fetch_add(length, std::memory_order_relaxed);
      } catch (...) {
        stop = true;
        throw;
      }
    }
  });
}

uint64_t encode_segments(const uint8_t* data, uint64_t history, uint64_t size,
                         const LevelParams& params, unsigned threads, uint8_t* output,
                         uint64_t work_memory, std::atomic<uint64_t>* coded) {
  const uint64_t count = (size + params.segment_size - 1) / params.segment_size;
  if (count == 0) return 0;
  // Each segment's stream in a slot of its bound, then laid end to end.
  const uint64_t stride = segment_slot_size(params);
  std::unique_ptr<uint8_t[]> slots(new uint8_t[count * stride]);
  std::vector<uint64_t> sizes(count);
  encode_segments_to_slots(data, history, size, params, threads, slots.get(), sizes.data(),
                           work_memory, coded);
  uint64_t written = 0;
  for (uint64_t i = 0; i < count; ++i) {
    std::copy_n(slots.get() + i * stride, sizes[i], output + written);
    written += sizes[i];
  }
  return written;
}

uint64_t encode_at_level(const uint8_t* input, uint64_t size, uint8_t* output, int level,
                         unsigned threads) {
  const LevelParams& params = level_params(level);
  if (threads == 0) threads = available_cpus();
  if (params.strategy == LevelStrategy::kExact) {
    VELORINTH_ASSERT(size <= kMaxInputSize);
    CompressionStats stats;
    return encode_stream(input, static_cast<uint32_t>(size), output, &stats, nullptr, threads);
  }
  // The level's memory, less what the segments' streams take until they are placed.
  const uint64_t held = std::min(max_stream_size(size), params.memory / 2);
  return encode_segments(input, 0, size, params, threads, output, params.memory - held);
}

}  // namespace velorinth
