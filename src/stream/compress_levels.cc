// Compression at a level other than the exact one, from a byte source to a byte sink: the input
// read in batches of whole segments, each batch coded on all threads while the next is read,
// with the level's history carried from one batch to the next. The stream is encode_at_level's
// for the whole input, since batches are whole segments and each keeps the history its first
// segment needs.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "compress.h"
#include "levels.h"
#include "token_writer.h"

namespace velorinth {

namespace {

// Input bytes a batch holds beyond its history: enough segments for every thread to take
// several, within kMaxBatch.
constexpr uint64_t kMaxBatch = uint64_t{128} << 20;

uint64_t batch_bytes(const LevelParams& params, unsigned threads) {
  const uint64_t segments = std::max<uint64_t>(4 * uint64_t{threads}, 8);
  const uint64_t fit = std::max<uint64_t>(1, kMaxBatch / params.segment_size);
  return std::min(segments, fit) * params.segment_size;
}

// Anonymous memory advised for 2 MiB pages: a batch's buffer is filled by one read, whose
// page faults on 4 KiB pages would take longer than the read itself. Pages count only once
// touched.
class HugeBuffer {
 public:
  HugeBuffer() = default;
  explicit HugeBuffer(size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    ::madvise(data_, size, MADV_HUGEPAGE);
  }
  ~HugeBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  HugeBuffer(HugeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  HugeBuffer& operator=(HugeBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One batch: history (the bytes before it) and then its own input.
struct Batch {
  HugeBuffer data;
  uint64_t history = 0;
  uint64_t size = 0;
  bool last = false;  // the source ended within it
  bool failed = false;
};

// Fills `next` with the history taken from the end of `prev` (or nothing for the first) and up
// to `want` bytes from the source.
void read_batch(ByteSource& in, const Batch* prev, uint64_t keep, uint64_t want, Batch* next) {
  next->history = 0;
  if (prev != nullptr) {
    const uint64_t held = prev->history + prev->size;
    next->history = std::min(keep, held);
    std::memcpy(next->data.get(), prev->data.get() + held - next->history, next->history);
  }
  next->size = 0;
  next->last = false;
  next->failed = false;
  while (next->size < want) {
    const int64_t got = in.read(next->data.get() + next->history + next->size, want - next->size);
    if (got < 0) {
      next->failed = true;
      return;
    }
    if (got == 0) break;
    next->size += static_cast<uint64_t>(got);
  }
  next->last = next->size < want;
}

}  // namespace

CompressStatus compress_stream_at_level(ByteSource& in, ByteSink& out,
                                        const CompressSettings& settings,
                                        CompressSummary* summary) {
  *summary = CompressSummary{};
  const LevelParams& params = level_params(settings.level);
  const unsigned threads = settings.threads != 0 ? settings.threads : available_cpus();
  uint64_t want = batch_bytes(params, threads);
  if (settings.size_hint != kUnknownSize) {
    // A small file takes little memory: one batch of its size, in whole segments.
    const uint64_t segments = (settings.size_hint + 1 + params.segment_size - 1) / params.segment_size;
    want = std::min(want, std::max<uint64_t>(1, segments) * params.segment_size);
  }
  const uint64_t keep = params.history;
  Batch batches[2];
  for (Batch& b : batches) b.data = HugeBuffer(keep + want);
  // The segments' streams, one slot each, kept for every batch and written out in order.
  const uint64_t segments = want / params.segment_size;
  const HugeBuffer slots(segments * segment_slot_size(params));
  std::vector<uint64_t> sizes(segments);
  // What the segments' work space may take: the level's memory less the two batches and the
  // slots.
  const uint64_t fixed = 2 * (keep + want) + segments * segment_slot_size(params);
  const uint64_t work_memory = params.memory > fixed ? params.memory - fixed : 0;

  // The first batches are smaller, a segment per thread and then twice as many each time, so
  // that the coding starts soon after the first bytes are read; all are whole segments.
  uint64_t ramp = std::min<uint64_t>(want, uint64_t{threads} * params.segment_size);
  read_batch(in, nullptr, keep, ramp, &batches[0]);
  if (batches[0].failed) return CompressStatus::kReadError;
  const uint64_t size = batches[0].last ? batches[0].size : settings.size_hint;
  if (settings.on_start) settings.on_start(size);
  // Progress: the bytes of the segments coded, read a few times a second by a thread of its own.
  std::atomic<uint64_t> coded{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread ticker;
  if (settings.on_progress) {
    ticker = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      while (!wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
        settings.on_progress(coded.load(std::memory_order_relaxed), size);
      }
    });
  }
  struct StopTicker {
    std::thread& t;
    std::mutex& mutex;
    std::condition_variable& wake;
    bool& done;
    ~StopTicker() {
      if (!t.joinable()) return;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
      }
      wake.notify_all();
      t.join();
    }
  } stop_ticker{ticker, mutex, wake, done};
  for (unsigned k = 0;; k ^= 1) {
    Batch& now = batches[k];
    Batch& next = batches[k ^ 1];
    // The next batch is read while this one is coded; it takes its history from this one,
    // which nothing writes while it is coded.
    std::thread reader;
    std::exception_ptr read_error;
    if (!now.last) {
      ramp = std::min(want, 2 * ramp);
      reader = std::thread([&] {
        try {
          read_batch(in, &now, keep, ramp, &next);
        } catch (...) {
          read_error = std::current_exception();
        }
      });
    }
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{reader};
    encode_segments_to_slots(now.data.get(), now.history, now.size, params, threads, slots.get(),
                             sizes.data(), work_memory, &coded);
    const uint64_t count = (now.size + params.segment_size - 1) / params.segment_size;
    for (uint64_t i = 0; i < count; ++i) {
      if (!out.write(slots.get() + i * segment_slot_size(params), sizes[i])) {
        return CompressStatus::kWriteError;
      }
      summary->out_bytes += sizes[i];
    }
    summary->in_bytes += now.size;
    if (now.last) break;
    reader.join();
    if (read_error) std::rethrow_exception(read_error);
    if (next.failed) return CompressStatus::kReadError;
  }
  if (settings.size_hint != kUnknownSize && summary->in_bytes != settings.size_hint) {
    return CompressStatus::kSizeChanged;
  }
  return CompressStatus::kOk;
}

}  // namespace velorinth
