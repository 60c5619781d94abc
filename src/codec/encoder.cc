// The fast encoder: the greedy pass reading select_match's choices from the match index, over a
// whole buffer (encode_stream) or over an input of any size one window at a time
// (SegmentEncoder).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "codec.h"
#include "greedy_pass.h"
#include "match_index.h"
#include "threads.h"
#include "velorinth_assert.h"

namespace velorinth {
namespace {

// The slot of a position that has none: inside a long run (LongRunTracker).
constexpr uint32_t kNoSlot = UINT32_MAX;

// Pieces of at least this many positions have their pass run in stretches on several threads.
constexpr uint64_t kStretchedPass = uint64_t{1} << 22;

// total += part - prefix, counter by counter.
void add_stats(CompressionStats& total, const CompressionStats& part,
               const CompressionStats& prefix) {
  constexpr size_t kCounters = sizeof(CompressionStats) / sizeof(uint64_t);
  static_assert(sizeof(CompressionStats) == kCounters * sizeof(uint64_t));
  uint64_t t[kCounters], a[kCounters], b[kCounters];
  std::memcpy(t, &total, sizeof t);
  std::memcpy(a, &part, sizeof a);
  std::memcpy(b, &prefix, sizeof b);
  for (size_t i = 0; i < kCounters; ++i) t[i] += a[i] - b[i];
  std::memcpy(&total, t, sizeof t);
}

// The answers in position order, from the index's first answered position or from any chunk
// boundary on: the answer of position p is the next unread one of p's bucket, so walking every
// position in order keeps one cursor per bucket. The walk runs up to kAhead positions ahead of
// the asks, in batches with its state in locals (the cursors' stores could otherwise alias it),
// and prefetches the answers it locates, which lie far apart.
class AnswerWalker {
 public:
  // From the index's first answered position.
  AnswerWalker(const uint8_t* window, const MatchIndex& index)
      : window_(window), answers_(index.answers.get()), bits_(index.bucket_bits),
        positions_(index.positions),
        cursor_(index.first_slot.get(), index.first_slot.get() + (size_t{1} << bits_)),
        walked_(index.first), runs_(window, index.first), stretch_end_(index.first) {}

  // From the start of the chunk that holds `from`.
  AnswerWalker(const uint8_t* window, const MatchIndex& index, uint32_t from)
      : window_(window), answers_(index.answers.get()), bits_(index.bucket_bits),
        positions_(index.positions) {
    const uint32_t c = from / index.chunk_positions;
    const size_t buckets = size_t{1} << bits_;
    const uint32_t* row =
        c == 0 ? index.bucket_start.get() : index.chunk_cursor.data() + size_t{c - 1} * buckets;
    cursor_.assign(row, row + buckets);
    walked_ = c * index.chunk_positions;
    runs_ = LongRunTracker(window, walked_);
    stretch_end_ = walked_;
  }

  // The choice at window position p; asks come in increasing order, each at most kAhead past
  // the one before.
  std::optional<MatchChoice> at(uint32_t p) {
    const uint32_t end = walked_ > p + kAhead / 2 ? walked_ : std::min(positions_, p + kAhead);
    uint32_t w = walked_;
    uint32_t c = stretch_end_;
    bool in = inside_;
    while (w < end) {
      if (w == c) c = runs_.stretch(positions_, &in);
      const uint32_t stop = std::min(end, c);
      if (in) {
        for (; w < stop; ++w) slot_of_[w & (kAhead - 1)] = kNoSlot;
        continue;
      }
      for (; w < stop; ++w) {
        const uint32_t slot = cursor_[match_bucket(window_ + w, bits_)]++;
        __builtin_prefetch(answers_ + slot);
        slot_of_[w & (kAhead - 1)] = slot;
      }
    }
    walked_ = w;
    stretch_end_ = c;
    inside_ = in;
    // The ring holds the slots of the kAhead positions from p on.
    VELORINTH_ASSERT(p < walked_ && walked_ <= p + kAhead);
    const uint32_t slot = slot_of_[p & (kAhead - 1)];
    return choice_from_answer(slot == kNoSlot ? kLongRunAnswer : answers_[slot]);
  }

 private:
  static constexpr uint32_t kAhead = 32;
  const uint8_t* window_;
  const uint32_t* answers_;
  unsigned bits_;
  uint32_t positions_;
  std::vector<uint32_t> cursor_;
  uint32_t walked_ = 0;
  LongRunTracker runs_{nullptr, 0};
  uint32_t stretch_end_ = 0;  // the walk's stretch: inside a long run or not up to here
  bool inside_ = false;
  uint32_t slot_of_[kAhead] = {};
};

// One thread: the pass asks the walker for each position in turn. `window` holds the indexed
// bytes, input position window_start + i at window[i].
void pass_walking_buckets(const uint8_t* window, uint64_t window_start, uint64_t limit,
                          uint8_t* out, FILE* progress, const MatchIndex& index,
                          GreedyPass& pass) {
  AnswerWalker walker(window, index);
  pass.run(window, window_start, limit, out, progress, [&](uint64_t global) {
    return walker.at(static_cast<uint32_t>(global - window_start));
  });
}

// Several threads: helpers put the answers of whole chunks of positions in position order, each
// chunk starting from its own cursor row, into a ring of buffers a few chunks ahead of the pass;
// the pass reads them in order.
void pass_reading_chunks(const uint8_t* window, uint64_t window_start, uint64_t limit,
                         uint8_t* out, FILE* progress, const MatchIndex& index,
                         GreedyPass& pass) {
  const unsigned bits = index.bucket_bits;
  const uint32_t buckets = 1u << bits;
  const uint32_t chunk = index.chunk_positions;
  const uint32_t chunks = index.chunks;
  const uint32_t first_chunk = index.first / chunk;
  const unsigned helpers = std::max(1u, index.threads - 1);
  const uint32_t ring = std::min<uint32_t>(chunks - first_chunk, helpers + 2);
  std::unique_ptr<uint32_t[]> buffers(new uint32_t[size_t{ring} * chunk]);
  std::unique_ptr<std::atomic<uint32_t>[]> filled(new std::atomic<uint32_t>[ring]);
  for (uint32_t i = 0; i < ring; ++i) filled[i].store(0);  // chunk number + 1 held by the slot
  std::atomic<uint32_t> consumed{first_chunk};  // the pass is done with the chunks below it
  std::atomic<uint32_t> next_chunk{first_chunk};

  // Each helper's cursors, allocated here so that a helper cannot fail once started.
  std::vector<std::vector<uint32_t>> cursors(helpers, std::vector<uint32_t>(buckets));
  const auto help = [&](std::vector<uint32_t>& cursor) {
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
      uint32_t* slot_out = buffers.get() + size_t{c % ring} * chunk;
      const uint32_t begin = c * chunk;
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{begin} + chunk,
                                                                    index.positions));
      const uint32_t* answers = index.answers.get();
      // Positions of the first chunk below index.first are history; their slots are read but
      // never asked for.
      LongRunTracker runs(window, begin);
      for (uint32_t p = begin; p < end;) {
        bool inside;
        const uint32_t stop = runs.stretch(end, &inside);
        if (inside) {
          std::fill(slot_out + (p - begin), slot_out + (stop - begin), kLongRunAnswer);
          p = stop;
        }
        for (; p < stop; ++p) slot_out[p - begin] = answers[cursor[match_bucket(window + p, bits)]++];
      }
      filled[c % ring].store(c + 1, std::memory_order_release);
      filled[c % ring].notify_all();
    }
  };
  std::vector<std::jthread> pool;
  pool.reserve(helpers);
  while (pool.size() < helpers &&
         try_start_thread(pool, [&help, &cursor = cursors[pool.size()]] { help(cursor); })) {
  }
  if (pool.empty()) {
    // Not one helper: the one-thread walk gives the same answers.
    pass_walking_buckets(window, window_start, limit, out, progress, index, pass);
    return;
  }
  // However the pass ends, the helpers are let go before they are joined: they claim no more
  // chunks and wait for no slot.
  struct Release {
    std::atomic<uint32_t>& next_chunk;
    std::atomic<uint32_t>& consumed;
    uint32_t chunks;
    ~Release() {
      next_chunk.store(chunks);
      consumed.store(chunks, std::memory_order_release);
      consumed.notify_all();
    }
  } release{next_chunk, consumed, chunks};

  uint32_t current = UINT32_MAX;
  const uint32_t* buffer = nullptr;  // the answers of chunk `current`
  uint32_t base = 0;                 // its first position
  pass.run(window, window_start, limit, out, progress, [&](uint64_t global) {
    const auto position = static_cast<uint32_t>(global - window_start);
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
}

// A stretch of the pass run ahead of its turn from a chunk boundary, as if a token began there
// with no literal run open: its stream bytes, counters, the positions of its progress lines, and
// the positions where it stood with no run open (its start and every match's end), where the
// pass in its turn, arriving with no run open either, takes the same tokens from then on.
struct PassAhead {
  uint32_t begin = 0;
  uint32_t end = 0;
  GreedyPass pass;
  std::vector<uint8_t> stream;
  std::vector<uint64_t> crossings;
  std::vector<uint64_t> clean;  // bit p - begin: no run open at position p

  bool is_clean(uint64_t local) const {
    if (local < begin) return false;
    const uint64_t i = local - begin;
    return i / 64 < clean.size() && ((clean[i / 64] >> (i % 64)) & 1) != 0;
  }
  void mark(uint64_t local) {
    const uint64_t i = local - begin;
    if (i / 64 < clean.size()) clean[i / 64] |= uint64_t{1} << (i % 64);
  }
};

// The pass over a large piece on several threads: stretches starting at chunk boundaries are run
// ahead at once, then the pass goes through them in order, taking each stretch's tokens from the
// first position where both stand with no run open after a match (usually within a few tokens of
// the stretch's start), and coding the stretch itself where there is none. Same bytes, counters
// and progress lines as the pass on one thread.
void pass_in_stretches(const uint8_t* window, uint64_t window_start, uint64_t limit, uint8_t* out,
                       FILE* progress, const MatchIndex& index, GreedyPass& pass) {
  const uint32_t chunk = index.chunk_positions;
  const auto from = static_cast<uint32_t>(pass.position - window_start);
  const auto to = static_cast<uint32_t>(limit - window_start);
  const unsigned parts = index.threads;
  std::vector<PassAhead> ahead;
  for (unsigned i = 1; i < parts; ++i) {
    uint64_t b = from + uint64_t{to - from} * i / parts;
    b = (b + chunk - 1) / chunk * chunk;
    if (b >= to || (!ahead.empty() && b <= ahead.back().begin) || b <= from) continue;
    ahead.emplace_back();
    ahead.back().begin = static_cast<uint32_t>(b);
  }
  for (size_t k = 0; k < ahead.size(); ++k) {
    ahead[k].end = k + 1 < ahead.size() ? ahead[k + 1].begin : to;
  }
  const auto choice = [window_start](AnswerWalker& w) {
    return [&w, window_start](uint64_t p) { return w.at(static_cast<uint32_t>(p - window_start)); };
  };
  const auto run_ahead = [&](PassAhead& a) {
    GreedyPass& p = a.pass;
    p.size = pass.size;
    p.position = window_start + a.begin;
    p.crossings = &a.crossings;
    // A stretch's last match may reach 15 positions past its end.
    const uint64_t span = uint64_t{a.end - a.begin} + 16;
    a.stream.resize(max_stream_size(span) + 16);
    a.clean.assign(span / 64 + 1, 0);
    a.mark(a.begin);
    AnswerWalker walker(window, index, a.begin);
    p.run_until(window, window_start, window_start + a.end, a.stream.data(), nullptr,
                choice(walker), [&](uint64_t position) {
                  a.mark(position - window_start);
                  return false;
                });
  };
  // Stretch k > 0 runs ahead on thread k - 1. One whose thread cannot be started is not run
  // ahead: it has no clean position, so the pass codes it itself. What a thread throws goes on
  // once it is joined.
  FirstError error;
  std::vector<std::jthread> pool;
  pool.reserve(ahead.size());
  for (size_t k = 1; k < ahead.size(); ++k) {
    const auto run = [&run_ahead, &error, &a = ahead[k]] { error.run([&] { run_ahead(a); }); };
    if (!try_start_thread(pool, run)) break;
  }
  if (!ahead.empty()) run_ahead(ahead[0]);
  {
    AnswerWalker walker(window, index, from);
    pass.run(window, window_start, window_start + (ahead.empty() ? to : ahead[0].begin), out,
             progress, choice(walker));
  }
  for (size_t k = 0; k < ahead.size(); ++k) {
    if (k > 0 && k - 1 < pool.size()) {
      pool[k - 1].join();
      error.rethrow();
    }
    PassAhead& a = ahead[k];
    const uint64_t end = window_start + a.end;
    if (pass.position >= end) continue;  // the last match carried the pass over the stretch
    bool met = pass.run_length == 0 && a.is_clean(pass.position - window_start);
    if (!met) {
      AnswerWalker walker(window, index, a.begin);
      met = pass.run_until(window, window_start, end, out, progress, choice(walker),
                           [&](uint64_t position) { return a.is_clean(position - window_start); });
    }
    if (!met) continue;  // coded the stretch itself
    // Where the stretch stood at the meeting point: run it again from its start up to there.
    const uint64_t meet = pass.position;
    GreedyPass upto;
    upto.size = pass.size;
    upto.position = window_start + a.begin;
    std::vector<uint64_t> upto_crossings;
    upto.crossings = &upto_crossings;
    if (meet > upto.position) {
      std::vector<uint8_t> scratch(max_stream_size(meet - upto.position + 16) + 16);
      AnswerWalker walker(window, index, a.begin);
      upto.run_until(window, window_start, end, scratch.data(), nullptr, choice(walker),
                     [meet](uint64_t position) { return position == meet; });
    }
    const uint64_t at = pass.written;
    const uint64_t taken = a.pass.written - upto.written;
    std::memcpy(out + (at - pass.flushed), a.stream.data() + upto.written, taken);
    pass.written = at + taken;
    add_stats(pass.stats, a.pass.stats, upto.stats);
    pass.position = a.pass.position;
    pass.run_length = a.pass.run_length;
    if (pass.run_length != 0) pass.header_place = at + (a.pass.header_place - upto.written);
    for (size_t i = upto_crossings.size(); i < a.crossings.size(); ++i) {
      pass.crossed(a.crossings[i], progress);
    }
  }
}

// Runs the pass from its position while below `limit` with the answers of `index`, built over
// window[0, n) with index.first = pass.position - window_start.
void pass_with_index(const uint8_t* window, uint64_t window_start, uint64_t limit, uint8_t* out,
                     FILE* progress, const MatchIndex& index, GreedyPass& pass) {
  if (index.threads > 1 && limit - pass.position >= kStretchedPass) {
    pass_in_stretches(window, window_start, limit, out, progress, index, pass);
    return;
  }
  if (index.threads <= 1 || index.chunks <= index.first / std::max(1u, index.chunk_positions) + 1) {
    pass_walking_buckets(window, window_start, limit, out, progress, index, pass);
  } else {
    pass_reading_chunks(window, window_start, limit, out, progress, index, pass);
  }
}

}  // namespace

uint32_t encode_stream(const uint8_t* input, uint32_t size, uint8_t* output,
                       CompressionStats* stats, FILE* progress, unsigned threads) {
  MatchIndex index;
  build_match_index(input, size, threads, &index);
  GreedyPass pass;
  pass.size = size;
  pass_with_index(input, 0, size, output, progress, index, pass);
  pass.finish(output, progress);
  *stats = pass.stats;
  return static_cast<uint32_t>(pass.written);
}

// ---------------------------------------------------------------------------------------------

struct SegmentEncoder::State {
  GreedyPass pass;
  unsigned threads = 0;
  FILE* progress = nullptr;
  bool finished = false;
  std::unique_ptr<ProgressLines> lines;
  // What progress() reads from other threads: the piece being coded, its index's positions and
  // how many of them are answered, and the pass's last multiple of 65,536.
  std::atomic<uint64_t> piece_begin{0};
  std::atomic<uint64_t> piece_end{0};
  std::atomic<uint64_t> index_positions{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> reached{0};
};

SegmentEncoder::SegmentEncoder(uint64_t size, unsigned threads, FILE* progress)
    : state_(new State) {
  state_->pass.size = size;
  state_->threads = threads;
  state_->progress = progress;
  if (progress != nullptr) {
    state_->lines = std::make_unique<ProgressLines>(progress, size);
    state_->pass.lines = state_->lines.get();
  }
  state_->pass.reached = &state_->reached;
}

uint64_t SegmentEncoder::progress() const {
  const State& s = *state_;
  const uint64_t begin = s.piece_begin.load(std::memory_order_relaxed);
  const uint64_t end = s.piece_end.load(std::memory_order_relaxed);
  if (end <= begin) return begin;
  // Building the index takes most of a piece's time on all cores, the pass the rest.
  const double positions = static_cast<double>(s.index_positions.load(std::memory_order_relaxed));
  const double indexed =
      positions > 0 ? static_cast<double>(s.answered.load(std::memory_order_relaxed)) / positions
                    : 1.0;
  const uint64_t reached = s.reached.load(std::memory_order_relaxed);
  const double passed =
      reached > begin ? static_cast<double>(reached - begin) / static_cast<double>(end - begin)
                      : 0.0;
  const double done = 0.8 * std::min(indexed, 1.0) + 0.2 * std::min(passed, 1.0);
  return begin + static_cast<uint64_t>(done * static_cast<double>(end - begin));
}

void SegmentEncoder::print_lines_ahead() {
  if (state_->lines) state_->lines->print_ahead(progress());
}

SegmentEncoder::~SegmentEncoder() = default;
SegmentEncoder::SegmentEncoder(SegmentEncoder&&) noexcept = default;
SegmentEncoder& SegmentEncoder::operator=(SegmentEncoder&&) noexcept = default;
static_assert(kTailGuardBytes == kMatchTailGuard);

uint64_t SegmentEncoder::position() const { return state_->pass.position; }

uint64_t SegmentEncoder::window_start_needed() const {
  const uint64_t p = state_->pass.position;
  return p > kMatchReach ? p - kMatchReach : 0;
}

void SegmentEncoder::set_size(uint64_t size) { state_->pass.size = size; }

uint64_t SegmentEncoder::size() const { return state_->pass.size; }

void SegmentEncoder::set_threads(unsigned threads) { state_->threads = threads; }

void SegmentEncoder::encode(const uint8_t* window, uint64_t window_start, uint64_t window_size,
                            uint64_t end, uint8_t* out) {
  GreedyPass& pass = state_->pass;
  const bool final = window_start + window_size == pass.size && end == pass.size;
  if (pass.position < end) encode_piece(window, window_start, window_size, end, final, out);
  if (final && pass.position == pass.size && !state_->finished) {
    pass.finish(out, state_->progress);
    state_->finished = true;
  }
}

void SegmentEncoder::encode_piece(const uint8_t* window, uint64_t window_start,
                                  uint64_t window_size, uint64_t end, bool final, uint8_t* out) {
  GreedyPass& pass = state_->pass;
  // A non-final piece indexes the bytes up to end + kMatchTailGuard, so that every position
  // below `end` is indexed and sees its 16 needle bytes; the final one indexes the whole rest,
  // with the tail guard at the input's true end.
  const uint64_t indexed = final ? window_size : end - window_start + kMatchTailGuard;
  State& s = *state_;
  s.index_positions.store(indexed > kMatchTailGuard ? indexed - kMatchTailGuard : 0,
                          std::memory_order_relaxed);
  s.answered.store(0, std::memory_order_relaxed);
  s.piece_end.store(end, std::memory_order_relaxed);
  s.piece_begin.store(pass.position, std::memory_order_relaxed);
  MatchIndex index;
  build_match_index(window, static_cast<uint32_t>(indexed), state_->threads, &index,
                    static_cast<uint32_t>(pass.position - window_start), &s.answered);
  pass_with_index(window, window_start, end, out, state_->progress, index, pass);
  s.piece_begin.store(pass.position, std::memory_order_relaxed);
}

uint64_t SegmentEncoder::settled_bytes() const {
  return state_->pass.settled() - state_->pass.flushed;
}

uint64_t SegmentEncoder::pending_bytes() const {
  return state_->pass.written - state_->pass.settled();
}

void SegmentEncoder::take_settled(uint8_t* out) {
  GreedyPass& pass = state_->pass;
  const uint64_t settled = pass.settled() - pass.flushed;
  std::memmove(out, out + settled, pass.written - pass.settled());
  pass.flushed += settled;
}

uint64_t SegmentEncoder::stream_bytes() const { return state_->pass.written; }

const CompressionStats& SegmentEncoder::stats() const { return state_->pass.stats; }

}  // namespace velorinth
