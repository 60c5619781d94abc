// The fast encoder: the greedy pass reading select_match's choices from the match index.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "codec.h"
#include "greedy_pass.h"
#include "match_index.h"

namespace velorinth {
namespace {

// One thread: the answer of position p is the next unread one of p's bucket, so walking every
// position in order keeps one cursor per bucket. The walk runs kAhead positions ahead of the
// pass and prefetches the answers it locates, which lie far apart.
uint32_t pass_walking_buckets(const uint8_t* input, uint32_t size, uint8_t* output,
                              CompressionStats* stats, FILE* progress, const MatchIndex& index) {
  constexpr uint32_t kAhead = 32;
  static_assert((kAhead & (kAhead - 1)) == 0);
  const unsigned bits = index.bucket_bits;
  const uint32_t* answers = index.answers.get();
  std::vector<uint32_t> cursor(index.bucket_start.get(),
                               index.bucket_start.get() + (size_t{1} << bits));
  uint32_t slot_of[kAhead];
  uint32_t walked = 0;  // positions below it have their slot in slot_of
  const uint32_t positions = index.positions;
  return run_greedy_pass(input, size, output, stats, progress, [&](uint32_t position) {
    const uint32_t end = std::min(positions, position + kAhead);
    for (; walked < end; ++walked) {
      const uint32_t slot = cursor[match_bucket(input + walked, bits)]++;
      __builtin_prefetch(answers + slot);
      slot_of[walked & (kAhead - 1)] = slot;
    }
    return choice_from_answer(answers[slot_of[position & (kAhead - 1)]]);
  });
}

// Several threads: helpers put the answers of whole chunks of positions in position order, each
// chunk starting from its own cursor row, into a ring of buffers a few chunks ahead of the pass;
// the pass reads them in order (linux100.tar on 15 threads: 0.2 s after the index instead of
// the 0.5 s of the walk on one thread).
uint32_t pass_reading_chunks(const uint8_t* input, uint32_t size, uint8_t* output,
                             CompressionStats* stats, FILE* progress, MatchIndex& index) {
  const unsigned bits = index.bucket_bits;
  const uint32_t buckets = 1u << bits;
  const uint32_t chunk = index.chunk_positions;
  const uint32_t chunks = index.chunks;
  const unsigned helpers = std::max(1u, index.threads - 1);
  const uint32_t ring = std::min<uint32_t>(chunks, helpers + 2);
  std::unique_ptr<uint32_t[]> buffers(new uint32_t[size_t{ring} * chunk]);
  std::unique_ptr<std::atomic<uint32_t>[]> filled(new std::atomic<uint32_t>[ring]);
  for (uint32_t i = 0; i < ring; ++i) filled[i].store(0);  // chunk number + 1 held by the slot
  std::atomic<uint32_t> consumed{0};  // the pass is done with the chunks below it
  std::atomic<uint32_t> next_chunk{0};

  const auto help = [&] {
    std::vector<uint32_t> cursor(buckets);
    for (;;) {
      const uint32_t c = next_chunk.fetch_add(1);
      if (c >= chunks) return;
      for (uint32_t done = consumed.load(std::memory_order_acquire); c >= done + ring;
           done = consumed.load(std::memory_order_acquire)) {
        consumed.wait(done);
      }
      const uint32_t* row =
          c == 0 ? index.bucket_start.get() : index.chunk_cursor.data() + size_t{c - 1} * buckets;
      std::copy(row, row + buckets, cursor.begin());
      uint32_t* out = buffers.get() + size_t{c % ring} * chunk;
      const uint32_t begin = c * chunk;
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{begin} + chunk,
                                                                    index.positions));
      const uint32_t* answers = index.answers.get();
      for (uint32_t p = begin; p < end; ++p) {
        out[p - begin] = answers[cursor[match_bucket(input + p, bits)]++];
      }
      filled[c % ring].store(c + 1, std::memory_order_release);
      filled[c % ring].notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < helpers; ++t) pool.emplace_back(help);

  uint32_t current = UINT32_MAX;
  const uint32_t* buffer = nullptr;  // the answers of chunk `current`
  uint32_t base = 0;                 // its first position
  const uint32_t written = run_greedy_pass(
      input, size, output, stats, progress, [&](uint32_t position) {
        const uint32_t c = position / chunk;
        if (c != current) {
          consumed.store(c, std::memory_order_release);
          consumed.notify_all();
          std::atomic<uint32_t>& slot = filled[c % ring];
          for (uint32_t v = slot.load(std::memory_order_acquire); v != c + 1;
               v = slot.load(std::memory_order_acquire)) {
            slot.wait(v);
          }
          current = c;
          buffer = buffers.get() + size_t{c % ring} * chunk;
          base = c * chunk;
        }
        return choice_from_answer(buffer[position - base]);
      });
  // Let the helpers finish the chunks the pass did not need.
  consumed.store(chunks, std::memory_order_release);
  consumed.notify_all();
  for (auto& th : pool) th.join();
  return written;
}

}  // namespace

uint32_t encode_stream(const uint8_t* input, uint32_t size, uint8_t* output,
                       CompressionStats* stats, FILE* progress, unsigned threads) {
  MatchIndex index;
  build_match_index(input, size, threads, &index);
  if (index.threads <= 1 || index.chunks <= 1) {
    return pass_walking_buckets(input, size, output, stats, progress, index);
  }
  return pass_reading_chunks(input, size, output, stats, progress, index);
}

}  // namespace velorinth
