// The stream core's chunked compressor: chunks read in order, coded on workers, written in order
// with the chunk index in the trailer (compress_chunked in chunked.h).
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "chunked.h"
#include "levels.h"
#include "threads.h"

namespace velorinth {
namespace {

// Advises 2 MiB pages for the whole 2 MiB pages inside data[0, size): a chunk's buffer is filled
// by one read, whose page faults on 4 KiB pages take longer than the read itself.
void advise_huge_pages(uint8_t* data, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Chunks being read and written besides those being coded.
constexpr unsigned kChunksInTransit = 2;

void add_counters(CompressionStats& sum, const CompressionStats& s) {
  static_assert(sizeof(CompressionStats) % sizeof(uint64_t) == 0, "counters only");
  uint64_t a[sizeof(CompressionStats) / sizeof(uint64_t)];
  uint64_t b[sizeof a / sizeof a[0]];
  std::memcpy(a, &sum, sizeof a);
  std::memcpy(b, &s, sizeof b);
  for (size_t i = 0; i < sizeof a / sizeof a[0]; ++i) a[i] += b[i];
  std::memcpy(&sum, a, sizeof a);
}

// One chunk on its way through: read into `input`, coded into `stream` by a worker, written.
struct ChunkSlot {
  std::unique_ptr<uint8_t[]> input;
  std::unique_ptr<uint8_t[]> stream;
  uint32_t size = 0;  // input bytes
  // The encoder's estimated memory for it (estimate_encoder_memory).
  EncoderMemory work{0, {}};
  ChunkRecord record{};
  bool coded = false;
};

// The workers that code the chunks queued to them, each chunk by one encode_chunk call, and the
// ticker that reports progress; the destructor stops and joins them all.
class ChunkCoders {
 public:
  // work_budget: the memory the chunks being coded may take at once, by their estimates; one
  // chunk is always coded, whatever its estimate.
  ChunkCoders(const CompressSettings& settings, uint64_t size, uint64_t work_budget)
      : settings_(settings), size_(size), work_budget_(work_budget) {}
  ~ChunkCoders() { stop(); }
  ChunkCoders(const ChunkCoders&) = delete;
  ChunkCoders& operator=(const ChunkCoders&) = delete;

  // Starts `workers` threads that code each chunk with `each` threads, `threads` in all (at
  // least workers * each), and the ticker when progress is wanted. Once the input has ended
  // (input_ended), the idle workers share out the threads the others do not use among the
  // chunks left, so that the last chunks, or an input of fewer chunks than threads, get the
  // spare ones for their match index and pass. A worker that cannot be started leaves the work
  // to the others; none at all throws std::system_error.
  void start(unsigned workers, unsigned each, unsigned threads) {
    {
      // Held while the workers start: they read workers_.size() (share) under the lock.
      const std::lock_guard<std::mutex> lock(mutex_);
      each_ = each;
      threads_ = threads;
      workers_.reserve(workers);
      while (workers_.size() < workers && try_start_thread(workers_, [this] { work(); })) {
      }
      if (workers_.empty()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
    }
    if (settings_.on_progress) ticker_ = std::thread([this] { tick(); });
  }

  // No more chunks will be queued.
  void input_ended() {
    const std::lock_guard<std::mutex> lock(mutex_);
    input_ended_ = true;
    changed_.notify_all();
  }

  void queue(ChunkSlot* slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(slot);
    changed_.notify_all();
  }

  // Waits until the slot is coded; false when a worker failed (rethrow() then throws).
  bool wait_coded(const ChunkSlot& slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return slot.coded || error_ != nullptr; });
    return error_ == nullptr;
  }

  void rethrow() {
    stop();
    if (error_ != nullptr) std::rethrow_exception(error_);
  }

  CompressionStats stats() const { return stats_; }

  void stop() {
    stop_workers(mutex_, changed_, stopping_, workers_);
    if (ticker_.joinable()) ticker_.join();
  }

 private:
  // The threads the next chunk is coded with (under the lock): the same for every chunk, so
  // that none lags behind the others and holds up the writing, until the input has ended; then
  // a share of the free ones by the size of the chunk among those about to be taken, rounded
  // up, so that a short last chunk does not hold threads that a whole one needs, and the odd
  // ones go to the earlier chunks, which the writing waits for first.
  unsigned share() const {
    if (!input_ended_) return each_;
    const size_t idle = workers_.size() - coders_busy_;
    const size_t takers = std::max<size_t>(1, std::min(idle, queued_.size()));
    const uint64_t free = threads_ - threads_busy_;
    uint64_t bytes = 0;
    for (size_t i = 0; i < std::min(takers, queued_.size()); ++i) bytes += queued_[i]->size;
    const uint64_t front = queued_.empty() ? 0 : queued_.front()->size;
    const uint64_t share = bytes > 0 ? (free * front + bytes - 1) / bytes : free;
    // Leaves a thread for each other taker, when there are enough.
    const uint64_t most = free >= takers ? free - (takers - 1) : 1;
    return std::max<unsigned>(each_, static_cast<unsigned>(std::clamp<uint64_t>(share, 1, most)));
  }

  void work() {
    for (;;) {
      ChunkSlot* slot = nullptr;
      unsigned threads = 1;
      uint64_t work = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          if (stopping_) return true;
          if (queued_.empty() || threads_busy_ + share() > threads_) return false;
          return working_ == 0 || working_ + queued_.front()->work.bytes(share()) <= work_budget_;
        });
        if (stopping_ || error_ != nullptr) return;
        slot = queued_.front();
        threads = share();
        work = slot->work.bytes(threads);
        queued_.pop_front();
        working_ += work;
        threads_busy_ += threads;
        ++coders_busy_;
      }
      try {
        code(*slot, threads);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (error_ == nullptr) error_ = std::current_exception();
        changed_.notify_all();
        return;
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      working_ -= work;
      threads_busy_ -= threads;
      --coders_busy_;
      done_bytes_ += slot->size;
      slot->coded = true;
      changed_.notify_all();
    }
  }

  // The chunk's stream, exactly encode_chunk's: the whole chunk as the encoder's one and last
  // window, so that the ticker can read how far its index and pass have got.
  void code(ChunkSlot& slot, unsigned threads) {
    if (settings_.level != kExactLevel) {
      // encode_chunk's bytes, with the segments' work space held to this worker's share of
      // the budget: the threads a chunk gets once the input has ended may be many.
      const uint64_t share = work_budget_ / std::max<size_t>(1, workers_.size());
      const uint64_t n = encode_segments(slot.input.get(), 0, slot.size,
                                         level_params(settings_.level), threads,
                                         slot.stream.get(), share);
      slot.record = {static_cast<uint32_t>(n), slot.size, checksum_of(slot.input.get(), slot.size),
                     checksum_of(slot.stream.get(), n)};
      return;
    }
    SegmentEncoder encoder(slot.size, threads);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      coding_.push_back(&encoder);
    }
    struct Unlist {
      ChunkCoders& coders;
      const SegmentEncoder* encoder;
      ~Unlist() {
        const std::lock_guard<std::mutex> lock(coders.mutex_);
        coders.coding_.erase(std::find(coders.coding_.begin(), coders.coding_.end(), encoder));
      }
    } unlist{*this, &encoder};
    encoder.encode(slot.input.get(), 0, slot.size, slot.size, slot.stream.get());
    const auto stream_size = static_cast<uint32_t>(encoder.stream_bytes());
    slot.record = {stream_size, slot.size, checksum_of(slot.input.get(), slot.size),
                   checksum_of(slot.stream.get(), stream_size)};
    const std::lock_guard<std::mutex> lock(mutex_);
    add_counters(stats_, encoder.stats());
  }

  // The input bytes coded: the chunks done, and the estimates of those being coded.
  void tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; })) {
      uint64_t done = done_bytes_;
      for (const SegmentEncoder* e : coding_) done += e->progress();
      lock.unlock();
      settings_.on_progress(done, size_);
      lock.lock();
    }
  }

  const CompressSettings& settings_;
  const uint64_t size_;
  const uint64_t work_budget_;
  uint64_t working_ = 0;  // the estimates of the chunks being coded
  unsigned each_ = 1;
  unsigned threads_ = 1;
  unsigned threads_busy_ = 0;  // the threads of the chunks being coded
  size_t coders_busy_ = 0;     // the workers coding a chunk
  bool input_ended_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ChunkSlot*> queued_;
  std::vector<std::thread> workers_;
  std::thread ticker_;
  std::vector<const SegmentEncoder*> coding_;
  uint64_t done_bytes_ = 0;
  CompressionStats stats_{};
  std::exception_ptr error_;
  bool stopping_ = false;
};

// The stream as it goes to the sink: its size, its checksum and the first failure.
class StreamWriter {
 public:
  explicit StreamWriter(ByteSink& sink) : sink_(sink) {}
  bool write(const uint8_t* data, size_t n) {
    if (failed_) return false;
    checksum_.update(data, n);
    written_ += n;
    failed_ = !sink_.write(data, n);
    return !failed_;
  }
  uint64_t written() const { return written_; }
  const Checksum& checksum() const { return checksum_; }

 private:
  ByteSink& sink_;
  Checksum checksum_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

}  // namespace

CompressStatus compress_chunked(ByteSource& in, ByteSink& out, const CompressSettings& settings,
                                uint32_t chunk_size, CompressSummary* summary) {
  *summary = CompressSummary{};
  chunk_size = std::clamp<uint32_t>(chunk_size, 1, kMaxChunkSize);
  const unsigned threads = settings.threads != 0 ? settings.threads : available_cpus();
  const uint64_t slot_bytes = chunk_size + max_stream_size(chunk_size);
  // The ring of chunks: those being coded and two in transit, being read and written. It holds
  // one chunk until the first is read, whose estimate says how many fit the budget.
  std::vector<ChunkSlot> slots(1);
  Checksum input_checksum;
  uint64_t read_bytes = 0;
  uint64_t chunks_read = 0;
  bool ended = false;
  // Reads the next chunk into its slot: 1 when one was read, 0 at the input's end (no bytes
  // came), -1 on a read error, -2 for a chunk past the trailer's kMaxChunkRecords.
  const auto read_chunk = [&]() -> int {
    ChunkSlot& slot = slots[chunks_read % slots.size()];
    if (!slot.input) {
      slot.input.reset(new uint8_t[chunk_size]);
      slot.stream.reset(new uint8_t[max_stream_size(chunk_size)]);
      advise_huge_pages(slot.input.get(), chunk_size);
      advise_huge_pages(slot.stream.get(), max_stream_size(chunk_size));
    }
    const int64_t got = in.read(slot.input.get(), chunk_size);
    if (got < 0) return -1;
    ended = static_cast<uint64_t>(got) < chunk_size;
    if (got == 0) return 0;
    if (chunks_read == kMaxChunkRecords) return -2;
    slot.size = static_cast<uint32_t>(got);
    slot.coded = false;
    input_checksum.update(slot.input.get(), slot.size);
    read_bytes += slot.size;
    ++chunks_read;
    return 1;
  };
  const auto failure = [](int got) {
    return got == -2 ? CompressStatus::kTooManyChunks : CompressStatus::kReadError;
  };
  if (settings.size_hint != kUnknownSize &&
      chunk_count(settings.size_hint, chunk_size) > kMaxChunkRecords) {
    return CompressStatus::kTooManyChunks;
  }
  if (const int got = read_chunk(); got < 0) return failure(got);
  // As many chunks are coded at once as there are threads, or chunks, or as the first chunk's
  // estimate says the budget holds beside the ring. When the budget holds fewer chunks than
  // threads, each chunk gets as many threads as share them out, and fewer chunks are coded:
  // a chunk on two threads takes some 60% of its time on one.
  uint64_t coders = threads;
  if (settings.size_hint != kUnknownSize) {
    coders = std::min<uint64_t>(coders, chunk_count(settings.size_hint, chunk_size));
  }
  unsigned each = 1;
  // The exact level's work space per chunk comes from a sample of the first chunk; another
  // level's is that of its segments, one per thread, and its stream held in pieces (about the
  // chunk's stream again), within the level's own bound.
  const bool exact = settings.level == kExactLevel;
  const uint64_t budget =
      exact ? settings.memory_budget
            : std::min(settings.memory_budget, level_params(settings.level).memory);
  const auto level_work = [&](unsigned t) {
    return t * level_segment_memory(level_params(settings.level)) + max_stream_size(chunk_size);
  };
  if (chunks_read > 0) {
    const EncoderMemory first = exact ? estimate_encoder_memory(slots[0].input.get(), slots[0].size)
                                      : EncoderMemory(0, {});
    const auto work = [&](unsigned t) { return exact ? first.bytes(t) : level_work(t); };
    const uint64_t transit = kChunksInTransit * slot_bytes;
    const uint64_t room = budget > transit ? budget - transit : 0;
    const uint64_t fit = std::max<uint64_t>(1, room / (slot_bytes + work(1)));
    if (fit < coders) {
      each = static_cast<unsigned>((threads + fit - 1) / fit);
      coders = std::max<uint64_t>(1, threads / each);
      while (coders > 1 && coders * (slot_bytes + work(each)) > room) --coders;
    }
  }
  coders = std::max<uint64_t>(coders, 1);
  slots.resize(coders + kChunksInTransit);
  // The first chunks, before any coding: an input that ends among them has its size told, and
  // its chunks get every thread between them.
  while (!ended && chunks_read < slots.size()) {
    if (const int got = read_chunk(); got < 0) return failure(got);
  }
  const uint64_t size = ended ? read_bytes : settings.size_hint;
  if (settings.on_start) settings.on_start(size);
  if (ended) coders = std::clamp<uint64_t>(chunks_read, 1, coders);
  const uint64_t held = slots.size() * slot_bytes;
  const uint64_t work_budget = budget > held ? budget - held : 0;

  StreamWriter writer(out);
  std::vector<ChunkRecord> records;
  ChunkCoders workers(settings, size, work_budget);
  const auto queue = [&](ChunkSlot& slot) {
    // (Another level's chunks are held to the budget by the number coded at once alone.)
    slot.work = exact ? estimate_encoder_memory(slot.input.get(), slot.size) : EncoderMemory(0, {});
    workers.queue(&slot);
  };
  // An input that has ended has all its chunks queued before the workers start, so that the
  // first of them do not take the threads that the others' chunks need.
  if (ended) {
    for (uint64_t i = 0; i < chunks_read; ++i) queue(slots[i]);
    workers.input_ended();
    workers.start(static_cast<unsigned>(coders), each, threads);
  } else {
    workers.start(static_cast<unsigned>(coders), each, threads);
    for (uint64_t i = 0; i < chunks_read; ++i) queue(slots[i]);
  }
  // The start marker goes out with the first chunk (or the trailer of an empty input), so that a
  // run that fails before a chunk is coded (for memory, in a worker) has written nothing.
  uint8_t marker[kStartMarkerSize];
  write_start_marker(marker);
  // In order: the next chunk to write, once it is coded; then its slot takes the next chunk read.
  for (uint64_t next = 0; next < chunks_read; ++next) {
    ChunkSlot& slot = slots[next % slots.size()];
    if (!workers.wait_coded(slot)) workers.rethrow();
    if (next == 0) writer.write(marker, sizeof marker);  // a failure shows at the next write
    if (!writer.write(slot.stream.get(), slot.record.stream_size)) {
      return CompressStatus::kWriteError;
    }
    records.push_back(slot.record);
    // The ring is full while the input goes on: the chunk read next takes this slot.
    if (!ended) {
      const int got = read_chunk();
      if (got < 0) return failure(got);
      if (got > 0) queue(slot);
      if (ended) workers.input_ended();
    }
  }
  workers.stop();
  if (size != kUnknownSize && size != read_bytes) return CompressStatus::kSizeChanged;
  if (records.empty()) writer.write(marker, sizeof marker);
  std::vector<uint8_t> trailer(trailer_size(static_cast<uint32_t>(records.size())));
  const uint64_t n = write_trailer(writer.written(), writer.checksum(), read_bytes,
                                   input_checksum.digest(), records.data(),
                                   static_cast<uint32_t>(records.size()), trailer.data());
  if (n == 0 || !writer.write(trailer.data(), n)) return CompressStatus::kWriteError;
  summary->in_bytes = read_bytes;
  summary->out_bytes = writer.written();
  summary->stats = workers.stats();
  return CompressStatus::kOk;
}

}  // namespace velorinth
