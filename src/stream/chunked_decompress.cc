// The stream core's chunked decompressor: a chunked stream in a regular file decoded from its
// index, chunks read with pread and decoded on workers, written in order (decompress_chunked in
// chunked.h).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "chunked.h"
#include "input_file.h"
#include "threads.h"

namespace velorinth {
namespace {

struct IndexedChunk {
  ChunkRecord record;
  uint64_t stream_at;  // from the stream's start
  uint64_t out_at;
};

// The trailer of the stream [base, base + size) of fd, read from its first and last bytes with
// pread, when its marker, its trailer and its stream size hold (judge_stream on them): *tail
// receives the trailer's bytes and *info what find_trailer read there. read_trailer_footer holds
// the trailer to kMaxTrailerSize bytes, so that no footer makes this allocate more.
bool read_marked_ends(int fd, uint64_t base, uint64_t size, std::vector<uint8_t>* tail,
                      TrailerInfo* info) {
  if (size < kStartMarkerSize + trailer_size(0)) return false;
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
  if (!read_at(fd, tail->data(), tail->size(), base + size - tail_size)) return false;
  StreamEvidence e;
  e.marked = true;
  e.trailer = find_trailer(tail->data(), tail->size(), &e.info);
  e.stream_size = size;
  if (!judge_stream(e).accepted()) return false;
  *info = e.info;
  return true;
}

// The chunk index of the stream [base, base + size) of fd, when its ends hold
// (read_marked_ends) and its trailer has chunk records.
bool read_index(int fd, uint64_t base, uint64_t size, std::vector<IndexedChunk>* chunks,
                std::vector<uint8_t>* tail, TrailerInfo* info) {
  if (!read_marked_ends(fd, base, size, tail, info) || info->chunk_count == 0) return false;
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

bool read_marked_sizes(int fd, uint64_t* stream_size, uint64_t* decoded_size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0 || offset > st.st_size) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size) - static_cast<uint64_t>(offset);
  std::vector<uint8_t> tail;
  TrailerInfo info{};
  if (!read_marked_ends(fd, static_cast<uint64_t>(offset), size, &tail, &info)) return false;
  *stream_size = size;
  *decoded_size = info.decoded_size;
  return true;
}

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
