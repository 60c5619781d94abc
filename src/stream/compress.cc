#include "compress.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "chunked.h"

namespace velorinth {
namespace {

// The window's estimate samples every kSampleStride-th position's bucket, the bucket of its first
// 4 bytes as the match index forms it at its finest (2^16 buckets).
constexpr uint64_t kSampleStride = 8;
constexpr unsigned kEstimateBits = 16;
constexpr uint64_t kEstimateBlock = uint64_t{8} << 20;

// What the match index holds per position (its answers), and per position of a group being
// refined: the largest groups, one per thread, are refined at the same time and set the peak.
// The work space of a group (build_match_index's Scratch), per member at most: a group that
// reads its keys from the input, 13 bytes (order, answer, rank, key) and 12 more while a radix
// sort runs; a gathered one, with its 16 bytes side by side (groups of up to 65,536 positions,
// or up to 1/32 of the positions per thread), 37 bytes and 16 more while a class is grouped
// or swept. A group that holds the key of a byte value repeated also lists its members outside
// the value's long stretches (position, slot, answer, rank: 13 bytes) and its runs (8 bytes
// each, at most one per member) in arrays grown as they fill; 16 bytes a member cover them on
// the tests' inputs (tests/encoder_memory_test.cc), though not an array just doubled for
// members that each end a run.
constexpr uint64_t kAnswerBytes = 4;
constexpr uint64_t kLargeBucketBytes = 25;
constexpr uint64_t kGatheredBucketBytes = 53;
constexpr uint64_t kRunBucketBytes = 16;
constexpr uint64_t kGatherLimit = 65536;
constexpr uint64_t kGatherShare = 32;
// Each thread's fixed work space: that of the groups up to 65,536 positions it keeps from one
// to the next (53 bytes a member), its grouping table (768 KiB), with room for arrays grown by
// doubling.
constexpr uint64_t kThreadBytes = uint64_t{8} << 20;

// The index's groups for `positions` positions: 2^bits of them, the bit width of the positions
// less 13, within 10 to 16 (build_match_index), each the positions whose hash has those top bits.
unsigned index_bits(uint64_t positions) {
  return static_cast<unsigned>(std::clamp(static_cast<int>(std::bit_width(positions)) - 13, 10,
                                          static_cast<int>(kEstimateBits)));
}

// The index's rows for `positions` positions, as build_match_index lays them out: chunks of at
// least 2^16 positions and at most 512 of them, a row of 4 bytes per group per chunk, and three
// more 4-byte tables per group.
uint64_t index_rows_bytes(uint64_t positions) {
  if (positions == 0) return 0;
  const uint64_t chunk = std::max<uint64_t>(uint64_t{1} << 16, (positions + 511) / 512);
  const uint64_t chunks = (positions + chunk - 1) / chunk;
  return 4 * (uint64_t{1} << index_bits(positions)) * (chunks + 3);
}

// The encoder's memory for `positions` positions whose largest groups are largest[0, ...)
// (the largest first), on `threads` threads: as many of the largest groups as the index runs
// threads, at the work space their size and keys give them.
uint64_t work_bytes(uint64_t positions, const std::vector<EncoderMemory::Group>& largest,
                    unsigned threads) {
  // The index runs no more threads than it has 2^16 positions for each.
  const uint64_t t = std::clamp<uint64_t>(positions >> 16, 1, std::max(threads, 1u));
  const uint64_t gathered = std::max(kGatherLimit, positions / (kGatherShare * t));
  uint64_t groups = 0;
  for (size_t i = 0; i < std::min<size_t>(t, largest.size()); ++i) {
    const EncoderMemory::Group& g = largest[i];
    groups += g.positions * ((g.positions > gathered ? kLargeBucketBytes : kGatheredBucketBytes) +
                             (g.runs ? kRunBucketBytes : 0));
  }
  return kAnswerBytes * positions + index_rows_bytes(positions) + t * kThreadBytes + groups;
}

constexpr uint32_t estimate_bucket_of_key(uint32_t key) {
  return (key * 2654435761u) >> (32 - kEstimateBits);
}
inline uint32_t estimate_bucket(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return estimate_bucket_of_key(v);
}

// A position whose 16 bytes are one byte value repeated: the index answers such positions from
// the value's list of runs, with no work space of their own beyond their answer.
inline bool inside_run(const uint8_t* p) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return a == b && a == uint64_t{p[0]} * 0x0101010101010101u;
}

// Counts the sampled positions of data[from, to) into their buckets, leaving out those inside
// runs; `to` is at most the data's size less 15, so that every sampled position has 16 bytes.
// Returns where the next sample is.
uint64_t sample_buckets(const uint8_t* data, uint64_t from, uint64_t to,
                        std::vector<uint32_t>& counts) {
  uint64_t p = from;
  for (; p < to; p += kSampleStride) {
    if (!inside_run(data + p)) ++counts[estimate_bucket(data + p)];
  }
  return p;
}

// The `k` largest of the index's groups for `positions` positions by the sample's counts, the
// largest first: the sample's buckets merged into the index's coarser ones.
std::vector<EncoderMemory::Group> largest_groups(const std::vector<uint32_t>& counts,
                                                 uint64_t positions, size_t k) {
  const unsigned shift = kEstimateBits - index_bits(positions);
  std::vector<EncoderMemory::Group> groups(counts.size() >> shift, EncoderMemory::Group{0, false});
  for (size_t b = 0; b < counts.size(); ++b) groups[b >> shift].positions += counts[b];
  for (uint32_t v = 0; v < 256; ++v) {
    const uint32_t b = estimate_bucket_of_key(v * 0x01010101u);
    if (counts[b] > 0) groups[b >> shift].runs = true;
  }
  k = std::min(k, groups.size());
  const auto larger = [](const EncoderMemory::Group& x, const EncoderMemory::Group& y) {
    return x.positions > y.positions;
  };
  std::partial_sort(groups.begin(), groups.begin() + static_cast<ptrdiff_t>(k), groups.end(),
                    larger);
  groups.resize(k);
  while (!groups.empty() && groups.back().positions == 0) groups.pop_back();
  for (EncoderMemory::Group& g : groups) g.positions *= kSampleStride;
  return groups;
}

// Shows the encoder's progress from a thread of its own while the window's index is built and
// the pass runs: the progress lines that can be printed ahead, and the on_progress callback.
class ProgressTicker {
 public:
  ProgressTicker(SegmentEncoder& encoder, const CompressSettings& settings)
      : encoder_(encoder), settings_(settings) {
    if (settings.progress_lines == nullptr && !settings.on_progress) return;
    thread_ = std::thread([this] { run(); });
  }
  ~ProgressTicker() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) {
      encoder_.print_lines_ahead();
      if (settings_.on_progress) settings_.on_progress(encoder_.progress(), encoder_.size());
    }
  }

  SegmentEncoder& encoder_;
  const CompressSettings& settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

SegmentChoice choose_segment_end(const uint8_t* window, uint64_t window_start,
                                 uint64_t available, uint64_t position, bool input_ended,
                                 uint64_t budget, unsigned threads) {
  const uint64_t from = position - window_start;
  // A piece that the input goes on after needs kTailGuardBytes after its end; only the last
  // piece ends at the input's end.
  const uint64_t last = input_ended ? available : available - kTailGuardBytes;
  const uint64_t last_partial =
      available > kTailGuardBytes ? available - kTailGuardBytes : 0;
  const auto allowed = [&](uint64_t e) { return e == last || e <= last_partial; };
  const uint64_t least = std::min(last, from + kMinSegment);
  unsigned t = threads == 0 ? available_cpus() : threads;
  std::vector<uint32_t> counts(size_t{1} << kEstimateBits, 0);
  const uint64_t sampled_end = available >= 16 ? available - 15 : 0;  // 16 readable bytes
  uint64_t best = least;
  bool first = true;
  uint64_t sampled = 0;
  for (uint64_t e = std::min(last, kEstimateBlock);; e = std::min(last, e + kEstimateBlock)) {
    sampled = sample_buckets(window, sampled, std::min(e, sampled_end), counts);
    if (e >= least && allowed(e)) {
      // The stream's buffer, and as much again for the pass's stretches run ahead.
      const uint64_t held = available + 2 * max_stream_size(e - from);
      const std::vector<EncoderMemory::Group> largest = largest_groups(counts, e, t);
      const auto peak = [&](unsigned n) { return held + work_bytes(e, largest, n); };
      // The threads are chosen at the first end looked at, the least one or just past it.
      if (first) {
        while (t > 1 && peak(t) > budget) --t;
        first = false;
      }
      if (peak(t) > budget) break;
      best = e;
    }
    if (e == last) break;
  }
  return SegmentChoice{window_start + best, t};
}

uint64_t EncoderMemory::bytes(unsigned threads) const {
  return work_bytes(positions_, largest_, threads);
}

EncoderMemory estimate_encoder_memory(const uint8_t* data, uint64_t size) {
  constexpr size_t kKept = 64;  // more threads than this on one piece gain nothing
  std::vector<uint32_t> counts(size_t{1} << kEstimateBits, 0);
  sample_buckets(data, 0, size >= 16 ? size - 15 : 0, counts);
  return EncoderMemory(size, largest_groups(counts, size, kKept));
}

namespace {

// The input of a marked stream, its checksum taken as it is read, for the trailer.
class ChecksummedSource final : public ByteSource {
 public:
  explicit ChecksummedSource(ByteSource& in) : in_(in) {}
  int64_t read(uint8_t* data, size_t n) override {
    const int64_t got = in_.read(data, n);
    if (got > 0) checksum_.update(data, static_cast<size_t>(got));
    return got;
  }
  uint64_t digest() const { return checksum_.digest(); }

 private:
  ByteSource& in_;
  Checksum checksum_;
};

// The head of a marked stream on its way to the sink: the start marker before the first bytes,
// and the count and checksum of everything written, for the trailer.
class MarkedSink final : public ByteSink {
 public:
  explicit MarkedSink(ByteSink& out) : out_(out) {}
  bool write(const uint8_t* data, size_t n) override {
    return write_marker() && put(data, n);
  }
  // Writes the marker if no bytes have come to carry it (an empty input).
  bool write_marker() {
    if (marker_written_) return true;
    marker_written_ = true;
    uint8_t marker[kStartMarkerSize];
    write_start_marker(marker);
    return put(marker, sizeof marker);
  }
  uint64_t written() const { return written_; }
  const Checksum& checksum() const { return checksum_; }

 private:
  bool put(const uint8_t* data, size_t n) {
    checksum_.update(data, n);
    written_ += n;
    return out_.write(data, n);
  }

  ByteSink& out_;
  bool marker_written_ = false;
  uint64_t written_ = 0;
  Checksum checksum_;
};

CompressStatus compress_tokens(ByteSource& in, ByteSink& out, const CompressSettings& settings,
                               CompressSummary* summary);

}  // namespace

CompressStatus compress_stream(ByteSource& in, ByteSink& out, const CompressSettings& settings,
                               CompressSummary* summary) {
  if (settings.chunk_size > 0) {
    return compress_chunked(in, out, settings, settings.chunk_size, summary);
  }
  if (!settings.marked) return compress_tokens(in, out, settings, summary);
  ChecksummedSource source(in);
  MarkedSink head(out);
  const CompressStatus status = compress_tokens(source, head, settings, summary);
  if (status != CompressStatus::kOk) return status;
  if (!head.write_marker()) return CompressStatus::kWriteError;
  uint8_t trailer[trailer_size(0)];
  const uint64_t n = write_trailer(head.written(), head.checksum(), summary->in_bytes,
                                   source.digest(), nullptr, 0, trailer);
  // (write_trailer refuses no stream the encoder writes: its tokens never stand for more than 8
  // bytes each.)
  if (n == 0 || !out.write(trailer, n)) return CompressStatus::kWriteError;
  summary->out_bytes = head.written() + n;
  return CompressStatus::kOk;
}

namespace {

// The bare tokens of the input: the whole-input greedy pass, a window at a time.
CompressStatus compress_tokens(ByteSource& in, ByteSink& out, const CompressSettings& settings,
                               CompressSummary* summary) {
  if (settings.level != kExactLevel) return compress_stream_at_level(in, out, settings, summary);
  *summary = CompressSummary{};
  const uint64_t capacity = std::max<uint64_t>(settings.max_window, kMatchReach + 2 * kMinSegment);
  // The window: input bytes [window_start, window_start + held) at window[0]. It starts at the
  // size the input is expected to have, so a small input takes little memory, and grows up to
  // `capacity` while the input goes on.
  uint64_t allocated = std::min(capacity, settings.size_hint != kUnknownSize
                                              ? settings.size_hint + 4096
                                              : uint64_t{64} << 20);
  std::unique_ptr<uint8_t[]> window(new uint8_t[allocated]);
  uint64_t window_start = 0;
  uint64_t held = 0;
  bool ended = false;
  const auto fill = [&]() -> bool {
    while (!ended && held < capacity) {
      if (held == allocated) {
        const uint64_t larger = std::min(capacity, 2 * allocated);
        std::unique_ptr<uint8_t[]> grown(new uint8_t[larger]);
        std::memcpy(grown.get(), window.get(), held);
        window = std::move(grown);
        allocated = larger;
      }
      const int64_t got = in.read(window.get() + held, allocated - held);
      if (got < 0) return false;
      held += static_cast<uint64_t>(got);
      if (held < allocated) ended = true;  // the source reads until full or at its end
    }
    return true;
  };
  if (!fill()) return CompressStatus::kReadError;

  uint64_t size = ended ? held : settings.size_hint;
  if (ended && settings.size_hint != kUnknownSize && settings.size_hint != held) {
    // A small input is coded as read: what was there when it was read whole.
    size = held;
  }
  if (settings.on_start) settings.on_start(size);
  SegmentEncoder encoder(size, settings.threads, size == kUnknownSize ? nullptr
                                                                      : settings.progress_lines);
  std::unique_ptr<uint8_t[]> output;
  uint64_t output_capacity = 0;
  const ProgressTicker ticker(encoder, settings);

  for (;;) {
    if (ended) {
      const uint64_t end_of_input = window_start + held;
      if (encoder.size() == kUnknownSize) {
        encoder.set_size(end_of_input);
      } else if (encoder.size() != end_of_input) {
        return CompressStatus::kSizeChanged;
      }
    }
    const SegmentChoice choice = choose_segment_end(window.get(), window_start, held,
                                                    encoder.position(), ended,
                                                    settings.memory_budget, settings.threads);
    const uint64_t end = choice.end;
    encoder.set_threads(choice.threads);
    const uint64_t need = encoder.pending_bytes() + max_stream_size(end - encoder.position()) + 16;
    if (need > output_capacity) {
      std::unique_ptr<uint8_t[]> larger(new uint8_t[need]);
      if (output) std::memcpy(larger.get(), output.get(), encoder.pending_bytes());
      output = std::move(larger);
      output_capacity = need;
    }
    encoder.encode(window.get(), window_start, held, end, output.get());
    if (!out.write(output.get(), encoder.settled_bytes())) return CompressStatus::kWriteError;
    summary->out_bytes += encoder.settled_bytes();
    encoder.take_settled(output.get());
    if (ended && end == window_start + held) break;
    // Keep the reach of history before the next position, drop the rest, read on.
    const uint64_t keep_from = encoder.window_start_needed();
    const uint64_t drop = keep_from - window_start;
    std::memmove(window.get(), window.get() + drop, held - drop);
    held -= drop;
    window_start = keep_from;
    if (!fill()) return CompressStatus::kReadError;
  }
  summary->in_bytes = encoder.size();
  summary->stats = encoder.stats();
  return CompressStatus::kOk;
}

}  // namespace

}  // namespace velorinth
