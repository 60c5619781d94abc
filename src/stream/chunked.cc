#include "chunked.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "threads.h"

namespace velorinth {
namespace {

// ---------------------------------------------------------------------------------------------
// Compression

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

// Raises `stopping` under the lock and wakes its waiters, then joins the workers, which return
// once they see it.
void stop_workers(std::mutex& mutex, std::condition_variable& changed, bool& stopping,
                  std::vector<std::thread>& workers) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    changed.notify_all();
  }
  for (std::thread& t : workers) t.join();
  workers.clear();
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
  if (chunks_read > 0) {
    const EncoderMemory first = estimate_encoder_memory(slots[0].input.get(), slots[0].size);
    const uint64_t transit = kChunksInTransit * slot_bytes;
    const uint64_t room = settings.memory_budget > transit ? settings.memory_budget - transit : 0;
    const uint64_t fit = std::max<uint64_t>(1, room / (slot_bytes + first.bytes(1)));
    if (fit < coders) {
      each = static_cast<unsigned>((threads + fit - 1) / fit);
      coders = std::max<uint64_t>(1, threads / each);
      while (coders > 1 && coders * (slot_bytes + first.bytes(each)) > room) --coders;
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
  const uint64_t work_budget = settings.memory_budget > held ? settings.memory_budget - held : 0;

  StreamWriter writer(out);
  std::vector<ChunkRecord> records;
  ChunkCoders workers(settings, size, work_budget);
  const auto queue = [&](ChunkSlot& slot) {
    slot.work = estimate_encoder_memory(slot.input.get(), slot.size);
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

// ---------------------------------------------------------------------------------------------
// Decompression

namespace {

// Reads exactly size bytes at offset; false at the end of the file or on an error (errno set;
// 0 at the end).
bool read_at(int fd, uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

struct IndexedChunk {
  ChunkRecord record;
  uint64_t stream_at;  // from the stream's start
  uint64_t out_at;
};

// The chunk index of the stream [base, base + size) of fd, when it starts with the marker and
// ends in a valid trailer with chunk records whose stream size is `size`; *tail receives the
// trailer's bytes and *info what find_trailer read there. read_trailer_footer holds the trailer
// to kMaxTrailerSize bytes.
bool read_index(int fd, uint64_t base, uint64_t size, std::vector<IndexedChunk>* chunks,
                std::vector<uint8_t>* tail, TrailerInfo* info) {
  if (size < kStartMarkerSize + trailer_size(1)) return false;
  uint8_t head[kStartMarkerSize];
  uint8_t footer[kTrailerFooterSize];
  uint64_t tail_size = 0;
  if (!read_at(fd, head, sizeof head, base) || !has_start_marker(head, sizeof head) ||
      !read_at(fd, footer, sizeof footer, base + size - sizeof footer) ||
      read_trailer_footer(footer, sizeof footer, &tail_size) != TrailerStatus::kValid ||
      tail_size > size - kStartMarkerSize) {
    return false;
  }
  tail->resize(tail_size);
  if (!read_at(fd, tail->data(), tail->size(), base + size - tail_size) ||
      find_trailer(tail->data(), tail->size(), info) != TrailerStatus::kValid ||
      info->chunk_count == 0 || info->stream_size != size) {
    return false;
  }
  // find_trailer has checked that the records add up to the tokens and the decoded size.
  chunks->resize(info->chunk_count);
  uint64_t stream_at = kStartMarkerSize, out_at = 0;
  for (uint32_t i = 0; i < info->chunk_count; ++i) {
    (*chunks)[i] = {read_chunk_record(tail->data(), tail->size(), *info, i), stream_at, out_at};
    stream_at += (*chunks)[i].record.stream_size;
    out_at += (*chunks)[i].record.decoded_size;
  }
  return true;
}

// Anonymous memory for the chunk buffers, advised for 2 MiB pages: the decoder's far match
// sources miss the TLB far less. Pages count only once touched.
class Mapping {
 public:
  explicit Mapping(size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<uint8_t*>(p);
    ::madvise(data_, size, MADV_HUGEPAGE);
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_;
};

constexpr uint64_t round_up(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// The chunks decoded by worker threads into a ring of buffers, chunk i in buffer i % buffers,
// and handed to the sink in order by the calling thread.
class ChunkDecoders {
 public:
  ChunkDecoders(int fd, uint64_t base, const std::vector<IndexedChunk>& chunks, uint8_t* memory,
                size_t buffers, uint64_t in_stride, uint64_t out_stride,
                const DecompressSettings& settings)
      : fd_(fd), base_(base), chunks_(chunks), memory_(memory), buffers_(buffers),
        in_stride_(in_stride), out_stride_(out_stride), settings_(settings),
        decoded_(chunks.size(), 0) {}
  ~ChunkDecoders() { stop(); }
  ChunkDecoders(const ChunkDecoders&) = delete;
  ChunkDecoders& operator=(const ChunkDecoders&) = delete;

  // False when not one worker could be started.
  bool start(unsigned workers) {
    workers_.reserve(workers);
    while (workers_.size() < workers && try_start_thread(workers_, [this] { work(); })) {
    }
    return !workers_.empty();
  }

  // Writes the chunks in order, feeding stream_checksum (fed the marker before) and
  // decoded_checksum with each chunk's bytes. kBadStream: a chunk did not match its record.
  DecompressStatus write_all(ByteSink& out, DecompressSummary* summary, Checksum& stream_checksum,
                             Checksum& decoded_checksum) {
    stream_checksum_ = stream_checksum;
    for (size_t i = 0; i < chunks_.size(); ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return decoded_[i] != 0 || status_ != DecompressStatus::kOk; });
        if (status_ != DecompressStatus::kOk) break;
      }
      // The whole-stream checksums, in order on this thread: the chunk's stream bytes as read
      // and its decoded bytes as written.
      stream_checksum_.update(input(i), chunks_[i].record.stream_size);
      decoded_checksum_.update(output(i), chunks_[i].record.decoded_size);
      // In pieces of kOutputPieceSize, as the in-order decoder hands them over: writing a 64 MiB
      // chunk to a file in one call took about twice as long (0.82 s against 0.44 s for the
      // whole tar, median of 8 runs each, alternating).
      const uint32_t n = chunks_[i].record.decoded_size;
      bool wrote = true;
      for (size_t at = 0; at < n && wrote; at += kOutputPieceSize) {
        wrote = out.write(output(i) + at, std::min<size_t>(kOutputPieceSize, n - at));
      }
      if (!wrote) {
        fail(DecompressStatus::kWriteError, errno);
        break;
      }
      summary->out_bytes += n;
      const std::lock_guard<std::mutex> lock(mutex_);
      written_ = i + 1;
      changed_.notify_all();
    }
    stop();
    summary->error = error_;
    summary->end_tick = end_tick_;
    // A chunk that did not match its record: the stream checksum is still taken, over the
    // stream bytes from the first chunk not written, so that the verdict names the rule every
    // reader names (a stream checksum that fails comes before the chunk).
    if (status_ == DecompressStatus::kBadStream && written_ < chunks_.size() &&
        !checksum_rest(chunks_[written_].stream_at) && errno != 0) {
      status_ = DecompressStatus::kReadError;  // (a file cut short leaves the checksum short)
      summary->error = errno;
    }
    stream_checksum = stream_checksum_;
    decoded_checksum = decoded_checksum_;
    return status_;
  }

  // The stream's bytes from `from` to the start of its trailer, fed to the stream checksum.
  bool checksum_rest(uint64_t from) {
    const uint64_t to = chunks_.back().stream_at + chunks_.back().record.stream_size;
    std::vector<uint8_t> piece(std::min<uint64_t>(to - from, kOutputPieceSize));
    for (uint64_t at = from; at < to;) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(piece.size(), to - at));
      if (!read_at(fd_, piece.data(), n, base_ + at)) return false;
      stream_checksum_.update(piece.data(), n);
      at += n;
    }
    return true;
  }

 private:
  uint8_t* input(size_t i) const { return memory_ + (i % buffers_) * (in_stride_ + out_stride_); }
  uint8_t* output(size_t i) const { return input(i) + in_stride_; }

  void fail(DecompressStatus status, int error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == DecompressStatus::kOk) {
      status_ = status;
      error_ = error;
    }
    changed_.notify_all();
  }

  bool ended() const { return stopping_ || status_ != DecompressStatus::kOk; }

  void work() {
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= chunks_.size()) return;
      {
        // Chunk i takes the buffer of chunk i - buffers_ once that one is written.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return i < written_ + buffers_ || ended(); });
        if (ended()) return;
      }
      const IndexedChunk& c = chunks_[i];
      uint8_t* in = input(i);
      if (!read_at(fd_, in, c.record.stream_size, base_ + c.stream_at)) {
        // The end of the file before the chunk's end: the file was cut after its trailer was read.
        if (errno == 0) {
          fail(DecompressStatus::kBadStream, 0);
        } else {
          fail(DecompressStatus::kReadError, errno);
        }
        return;
      }
      std::memset(in + c.record.stream_size, 0, kDecodeSlack);
      if (decode_chunk(in, c.record, output(i)) != DecodeStatus::kOk) {
        fail(DecompressStatus::kBadStream, 0);
        return;
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      decoded_[i] = 1;
      if (++decoded_count_ == chunks_.size() && settings_.end_clock != nullptr) {
        end_tick_ = settings_.end_clock();
      }
      changed_.notify_all();
    }
  }

  // Ends the workers once the chunks they are decoding are done, and waits for them.
  void stop() { stop_workers(mutex_, changed_, stopping_, workers_); }

  const int fd_;
  const uint64_t base_;
  const std::vector<IndexedChunk>& chunks_;
  uint8_t* const memory_;
  const size_t buffers_;
  const uint64_t in_stride_;
  const uint64_t out_stride_;
  const DecompressSettings& settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> decoded_;
  size_t decoded_count_ = 0;
  size_t written_ = 0;
  std::atomic<size_t> next_{0};
  DecompressStatus status_ = DecompressStatus::kOk;
  int error_ = 0;
  int32_t end_tick_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  Checksum stream_checksum_;   // the calling thread's own
  Checksum decoded_checksum_;
};

}  // namespace

bool decompress_chunked(int fd, ByteSink& out, const DecompressSettings& settings,
                        DecompressSummary* summary, DecompressStatus* status) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0 || offset > st.st_size) return false;
  const auto base = static_cast<uint64_t>(offset);
  const uint64_t size = static_cast<uint64_t>(st.st_size) - base;
  std::vector<IndexedChunk> chunks;
  std::vector<uint8_t> tail;
  TrailerInfo info{};
  if (!read_index(fd, base, size, &chunks, &tail, &info)) return false;

  // Each buffer holds a chunk's stream and the decoder's slack, then its decoded bytes.
  uint64_t most_in = 0, most_out = 0;
  for (const IndexedChunk& c : chunks) {
    most_in = std::max<uint64_t>(most_in, c.record.stream_size);
    most_out = std::max<uint64_t>(most_out, c.record.decoded_size);
  }
  constexpr uint64_t kPage = 4096;
  const uint64_t in_stride = round_up(most_in + kDecodeSlack, kPage);
  const uint64_t out_stride = round_up(std::max<uint64_t>(most_out, 1), kPage);
  const unsigned threads = settings.threads != 0 ? settings.threads : available_cpus();
  // One buffer per thread, two more for the chunk being written and the next being read, and a
  // thread more's worth for chunks that take longer than their neighbours.
  const uint64_t wanted = std::min<uint64_t>(chunks.size(), 2 * uint64_t{threads} + 2);
  const uint64_t fit = kChunkedDecodeMemory / (in_stride + out_stride);
  const uint64_t buffers = std::min(wanted, fit);
  if (buffers < std::min<uint64_t>(chunks.size(), 2)) return false;

  *summary = DecompressSummary{};
  const Mapping memory(buffers * (in_stride + out_stride));
  if (memory.data() == nullptr) {
    *status = DecompressStatus::kNoMemory;
    return true;
  }
  if (settings.on_start) settings.on_start();
  const unsigned workers =
      static_cast<unsigned>(std::min<uint64_t>({threads, buffers, chunks.size()}));
  ChunkDecoders decoders(fd, base, chunks, memory.data(), buffers, in_stride, out_stride, settings);
  if (settings.start_clock != nullptr) summary->start_tick = settings.start_clock();
  if (!decoders.start(workers)) {
    *status = DecompressStatus::kNoMemory;
    return true;
  }
  Checksum stream_checksum, decoded_checksum;
  uint8_t marker[kStartMarkerSize];
  write_start_marker(marker);
  stream_checksum.update(marker, sizeof marker);
  *status = decoders.write_all(out, summary, stream_checksum, decoded_checksum);
  summary->in_bytes = size;
  summary->marked = true;
  if (*status == DecompressStatus::kOk || *status == DecompressStatus::kBadStream) {
    // The verdict on what was read: the marker and trailer (read_index), every chunk against
    // its record, and the two whole-stream checksums.
    StreamEvidence e;
    e.marked = true;
    e.trailer = TrailerStatus::kValid;
    e.info = info;
    e.stream_size = size;
    e.chunks_decoded = true;
    e.chunks_sound = *status == DecompressStatus::kOk;
    stream_checksum.update(tail.data(), tail.size() - kStreamChecksumTail);
    e.have_stream_checksum = true;
    e.stream_checksum = stream_checksum.digest();
    if (e.chunks_sound) {
      e.decoded = true;
      e.decoded_size = summary->out_bytes;
      e.have_checksum = true;
      e.checksum = decoded_checksum.digest();
    }
    summary->verdict = judge_stream(e);
    summary->refusal = refusal_for(summary->verdict);
    if (!summary->verdict.accepted()) *status = DecompressStatus::kBadStream;
  }
  return true;
}

}  // namespace velorinth
