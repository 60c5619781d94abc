#include "decompress.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "chunked.h"
#include "codec.h"
#include "decoder_window.h"

namespace velorinth {
namespace {

// The window keeps exactly the bytes a match may reach; what lies before them is never read.
static_assert(kDecodeWindowSize > kMatchReach + kOutputPieceSize + kDecodeSlack,
              "the window holds the reach and room to decode ahead of it");
// Room the window must leave after its history, for a token and the stores past it.
constexpr size_t kLeastRoom = 64;

// A token cut short by the end of a block is at most 15 bytes; they are put again in front of
// the next block's bytes.
constexpr size_t kCarryRoom = 16;

// Anonymous memory, past its first 2 MiB advised for 2 MiB pages when `huge`: the decoder's far
// match sources miss the TLB far less (bench/results.md, Decoder), while a small output costs the
// zeroing of a few small pages, not of a whole large one. Pages are touched, and so count, only as
// they are used.
class Region {
 public:
  Region(size_t size, bool huge) {
    constexpr size_t kHugePage = size_t{2} << 20;
    mapped_ = size + kHugePage;
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      mapping_ = nullptr;
      return;
    }
    mapping_ = static_cast<uint8_t*>(p);
    const uintptr_t at = reinterpret_cast<uintptr_t>(mapping_);
    data_ = mapping_ + (((at + kHugePage - 1) & ~(kHugePage - 1)) - at);
    if (huge && size > 2 * kHugePage) {
      ::madvise(data_ + kHugePage, (size & ~(kHugePage - 1)) - kHugePage, MADV_HUGEPAGE);
    }
  }
  ~Region() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  uint8_t* data() const { return mapping_ != nullptr ? data_ : nullptr; }

 private:
  uint8_t* mapping_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t mapped_ = 0;
};

// A block of input as the reader hands it over: `size` stream bytes at `data`, with kCarryRoom
// bytes free before them and kDecodeSlack readable bytes after them.
struct InputBlock {
  uint8_t* data;
  size_t size;
  bool last;        // the input ends with this block
  bool head_known;  // the stream's first kStartMarkerSize bytes, or all of it, have been read
  bool marked;      // ... and they are the start marker
  // Where marked parts end inside the block (StreamBytes), in order: offsets from data.
  std::vector<size_t> part_ends;
};

// A marked part of the stream that has ended in its trailer, as the reader saw it.
struct EndedPart {
  uint64_t stream_size;
  uint64_t stream_checksum;
  TrailerInfo info;
};

// What the trailer's rules need to know of the stream's bytes, gathered as they are read: its
// first bytes (is it marked?), for a marked stream the checksum of all but its last
// kStreamChecksumTail bytes, and the run of bytes at its end that decode to nothing, which holds
// the trailer if there is one. That run is kept whole up to kTailLimit bytes (more than the
// largest trailer, kMaxTrailerSize); past that, at least its last kTailLimit bytes (a longer run, such
// as a zero-filled file, is trimmed once it holds twice that, so that trimming costs little).
class StreamBytes {
 public:
  static constexpr size_t kTailLimit = size_t{8} << 20;
  static_assert(kTailLimit >= kMaxTrailerSize, "the largest trailer the format allows is held");

  // split: marked streams back to back are taken as parts (DecompressSettings::concatenated).
  explicit StreamBytes(bool split) : split_(split) {}

  // Adds the next n bytes of the stream; the ends of marked parts among them go to *part_ends
  // (offsets from p). A part ends where the footer's magic number ends a valid trailer whose
  // stream size is the part's bytes; the search runs only while the stream's first part is
  // marked or not yet known.
  void add(const uint8_t* p, size_t n, std::vector<size_t>* part_ends) {
    total_ += n;
    if (!split_ || (first_known_ && !first_marked_)) {
      add_to_part(p, n);
      return;
    }
    size_t at = 0;
    for (const size_t end : magic_ends(p, n)) {
      add_to_part(p + at, end - at);
      at = end;
      if (!marked_ || !ends_marked_part(tail_.data(), tail_.size(), size_)) continue;
      EndedPart part{size_, checksum_.digest(), {}};
      find_trailer(tail_.data(), tail_.size(), &part.info);
      ended_.push_back(part);
      part_ends->push_back(end);
      start_part();
    }
    add_to_part(p + at, n - at);
  }
  // The parts that ended in their trailers, in order; the bytes after the last are the current
  // part (size(), marked(), checksum(), tail()).
  const std::vector<EndedPart>& ended_parts() const { return ended_; }
  uint64_t total() const { return total_; }

 private:
  // Where the magic number ends in p[0, n), the bytes before p included (magic_carry_).
  std::vector<size_t> magic_ends(const uint8_t* p, size_t n) {
    uint8_t magic[kFooterMagicSize];
    write_footer_magic(magic);
    std::vector<size_t> ends;
    // Across the edge: the last bytes before p and the first of p.
    uint8_t edge[2 * kFooterMagicSize];
    const size_t from_p = std::min(n, kFooterMagicSize - 1);
    std::memcpy(edge, carry_, carry_size_);
    std::memcpy(edge + carry_size_, p, from_p);
    for (size_t i = 0; i + kFooterMagicSize <= carry_size_ + from_p; ++i) {
      if (std::memcmp(edge + i, magic, kFooterMagicSize) == 0 &&
          i + kFooterMagicSize > carry_size_) {
        ends.push_back(i + kFooterMagicSize - carry_size_);
      }
    }
    for (size_t at = 0; at + kFooterMagicSize <= n;) {
      const void* hit = ::memmem(p + at, n - at, magic, kFooterMagicSize);
      if (hit == nullptr) break;
      const auto found = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
      ends.push_back(found + kFooterMagicSize);
      at = found + 1;
    }
    // The last kFooterMagicSize - 1 bytes seen, for the next call.
    const size_t keep = kFooterMagicSize - 1;
    if (n >= keep) {
      std::memcpy(carry_, p + n - keep, keep);
      carry_size_ = keep;
    } else {
      const size_t old = std::min(carry_size_, keep - n);
      std::memmove(carry_, carry_ + carry_size_ - old, old);
      std::memcpy(carry_ + old, p, n);
      carry_size_ = old + n;
    }
    return ends;
  }

  // A new part starts: its head, checksum and tail begin anew.
  void start_part() {
    head_size_ = 0;
    marked_ = false;
    size_ = 0;
    checksum_.reset();
    held_size_ = 0;
    tail_.clear();
  }

  void add_to_part(const uint8_t* p, size_t n) {
    size_ += n;
    add_to_tail(p, n);
    if (head_size_ < kStartMarkerSize) {
      const size_t k = std::min(n, kStartMarkerSize - head_size_);
      std::memcpy(head_ + head_size_, p, k);
      head_size_ += k;
      if (head_size_ < kStartMarkerSize) return;
      marked_ = has_start_marker(head_, kStartMarkerSize);
      if (!first_known_) {
        first_known_ = true;
        first_marked_ = marked_;
      }
      if (!marked_) return;
      add_to_checksum(head_, kStartMarkerSize);
      p += k;
      n -= k;
    }
    if (marked_) add_to_checksum(p, n);
  }

 public:
  // Of the stream's first part.
  bool head_known(bool ended) const { return ended || first_known_; }
  bool first_marked() const { return first_marked_; }
  // Of the current part.
  bool marked() const { return marked_; }
  uint64_t size() const { return size_; }
  uint64_t checksum() const { return checksum_.digest(); }
  // The part's last bytes: at least its final run of bytes that decode to nothing (from its
  // end, up to kTailLimit bytes of it).
  const std::vector<uint8_t>& tail() const { return tail_; }

 private:
  // Feeds every byte but the last kStreamChecksumTail seen so far, which wait in held_.
  void add_to_checksum(const uint8_t* p, size_t n) {
    const size_t total = held_size_ + n;
    if (total <= kStreamChecksumTail) {
      std::memcpy(held_ + held_size_, p, n);
      held_size_ = total;
      return;
    }
    const size_t feed = total - kStreamChecksumTail;
    const size_t from_held = std::min(held_size_, feed);
    checksum_.update(held_, from_held);
    checksum_.update(p, feed - from_held);
    std::memmove(held_, held_ + from_held, held_size_ - from_held);
    const size_t kept = held_size_ - from_held;
    std::memcpy(held_ + kept, p + (feed - from_held), n - (feed - from_held));
    held_size_ = kStreamChecksumTail;
  }

  // A byte whose low nibble is 0, 4, 8 or 12 decodes to nothing where a token starts at it.
  static bool decodes_to_nothing(uint8_t b) { return (b & 0xF3) == 0; }

  void add_to_tail(const uint8_t* p, size_t n) {
    size_t run = 0;  // bytes at the end of p[0, n) that decode to nothing
    while (run < n && decodes_to_nothing(p[n - 1 - run])) ++run;
    if (run < n) tail_.clear();
    tail_.insert(tail_.end(), p + (n - run), p + n);
    if (tail_.size() > 2 * kTailLimit) {
      tail_.erase(tail_.begin(), tail_.end() - static_cast<ptrdiff_t>(kTailLimit));
    }
  }

  const bool split_;
  bool first_known_ = false;
  bool first_marked_ = false;
  uint64_t total_ = 0;
  std::vector<EndedPart> ended_;
  uint8_t carry_[kFooterMagicSize] = {};
  size_t carry_size_ = 0;
  uint8_t head_[kStartMarkerSize] = {};
  size_t head_size_ = 0;
  bool marked_ = false;
  uint64_t size_ = 0;
  Checksum checksum_;
  uint8_t held_[kStreamChecksumTail] = {};
  size_t held_size_ = 0;
  std::vector<uint8_t> tail_;
};

// Reads the input into a ring of blocks on a thread of its own, ahead of the decoder.
class BlockReader {
 public:
  // memory holds kInputBlockCount blocks of stride(block_size) bytes.
  // split: as StreamBytes takes it.
  BlockReader(int fd, uint8_t* memory, size_t block_size, bool split)
      : fd_(fd), block_size_(block_size), bytes_(split) {
    for (int i = 0; i < kInputBlockCount; ++i) {
      free_.push_back(memory + i * stride(block_size) + kCarryRoom);
    }
    // A read from a regular file always ends soon; one from a pipe or a terminal may wait for
    // ever, so there the reader waits in poll() beside an event that stop() raises.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) wake_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~BlockReader() {
    stop();
    if (wake_ >= 0) ::close(wake_);
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  static constexpr size_t stride(size_t block_size) {
    return kCarryRoom + block_size + kDecodeSlack;
  }

  void start() { thread_ = std::thread([this] { run(); }); }

  // The next block, waiting for it; a failed read gives a last block of no bytes and sets
  // *error to its errno.
  InputBlock next(int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !filled_.empty(); });
    const InputBlock b = filled_.front();
    filled_.pop_front();
    *error = error_;
    return b;
  }

  // Gives a block back once its bytes are no longer needed.
  void release(const InputBlock& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(b.data);
    changed_.notify_all();
  }

  // What was read; for the caller once stop() has returned.
  const StreamBytes& bytes() const { return bytes_; }

  // Takes the blocks that come and gives them back unread, until the input's end, more than
  // `limit` bytes or `patience` of waiting; true when the end was seen with no read error.
  bool drain(uint64_t limit, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    uint64_t drained = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!changed_.wait_until(lock, deadline, [&] { return !filled_.empty() || done_; })) {
        return false;
      }
      if (filled_.empty()) return error_ == 0;
      const InputBlock b = filled_.front();
      filled_.pop_front();
      free_.push_back(b.data);
      changed_.notify_all();
      if (b.last) return error_ == 0;
      drained += b.size;
      if (drained > limit) return false;
    }
  }

  // Ends the reading thread and waits for it: at once, or once the read under way from a
  // regular file is done.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (wake_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      uint8_t* data = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
        if (stopping_) return;
        data = free_.front();
        free_.pop_front();
      }
      bool eof = false;
      const int64_t n = read_block(data, want_, &eof);
      want_ = block_size_;
      const int error = n < 0 ? errno : 0;
      const size_t got = n < 0 ? 0 : static_cast<size_t>(n);
      // Bytes past the block's end are read by the decoder but never decoded; clearing them
      // keeps runs repeatable.
      std::memset(data + got, 0, kDecodeSlack);
      const bool last = eof || n < 0;
      std::vector<size_t> part_ends;
      bytes_.add(data, got, &part_ends);
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = error;
      filled_.push_back({data, got, last, bytes_.head_known(last), bytes_.first_marked(),
                         std::move(part_ends)});
      done_ = last;
      changed_.notify_all();
      if (last) return;
    }
  }

  // Reads `want` bytes into the block, or to the end of the input (*eof). From a pipe, whose
  // writer may pause, the block also ends when nothing more is there at once, so that the decoder
  // sees the bytes that have come; and a stop() meanwhile ends it where it is.
  int64_t read_block(uint8_t* data, size_t want, bool* eof) {
    size_t got = 0;
    while (got < want) {
      if (wake_ >= 0) {
        if (got > 0 && !ready_now()) break;
        if (!wait_for_input()) break;
      }
      const ssize_t r = ::read(fd_, data + got, want - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) {
        *eof = true;
        break;
      }
      got += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(got);
  }

  // True when a read would not wait.
  bool ready_now() const {
    pollfd fds = {fd_, POLLIN, 0};
    return ::poll(&fds, 1, 0) > 0;
  }

  // False when stop() came first.
  bool wait_for_input() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) >= 0) return (fds[1].revents & POLLIN) == 0;
      if (errno != EINTR) return true;  // the read that follows reports the trouble
    }
  }

  const int fd_;
  const size_t block_size_;
  // The first block is short, so that the decoding starts before a whole block has come (and
  // before the block's fresh pages have all been faulted in).
  static constexpr size_t kFirstBlockSize = size_t{64} << 10;
  size_t want_ = std::min(block_size_, kFirstBlockSize);
  int wake_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<uint8_t*> free_;
  std::deque<InputBlock> filled_;
  StreamBytes bytes_;  // the reading thread's own until it ends
  int error_ = 0;
  bool stopping_ = false;
  bool done_ = false;  // the last block has been read
  std::thread thread_;
};

// Hands decoded bytes to the sink on a thread of its own, in the order given. The bytes of a
// piece must stay as they are until the piece is written: the decoder asks before it writes
// over a part of the window (wait_until_written).
class PieceWriter {
 public:
  explicit PieceWriter(ByteSink& sink) : sink_(sink) {}
  ~PieceWriter() { finish(false); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  void start() { thread_ = std::thread([this] { run(); }); }

  void add(const uint8_t* data, size_t size) {
    if (size == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.push_back({data, data + size, checksum_on_, false});
    changed_.notify_all();
  }

  // From now on the pieces' bytes are fed to checksum() as they are written (a marked stream's
  // decoded bytes, whose checksum its trailer holds).
  void keep_checksum() {
    std::lock_guard<std::mutex> lock(mutex_);
    checksum_on_ = true;
  }
  // The checksum of the pieces added so far is set aside (the decoded checksum of a marked part
  // that has ended) and the next pieces' begins anew.
  void split_checksum() {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.push_back({nullptr, nullptr, checksum_on_, true});
    changed_.notify_all();
  }
  // For the caller once finish() has returned: the checksum since the last split, and those set
  // aside at each split, in order.
  uint64_t checksum() const { return checksum_.digest(); }
  const std::vector<uint64_t>& split_checksums() const { return split_checksums_; }

  // Waits until no piece still to be written overlaps [begin, end).
  void wait_until_written(const uint8_t* begin, const uint8_t* end) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return std::none_of(pieces_.begin(), pieces_.end(),
                          [&](const Piece& p) { return p.begin < end && p.end > begin; });
    });
  }

  // True once the sink has refused a piece; *error is then its errno.
  bool failed(int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    *error = error_;
    return failed_;
  }

  // Writes what is left (write_rest) or drops it, and ends the thread. Returns true when every
  // piece was written.
  bool finish(bool write_rest) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      if (!write_rest) dropping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return !failed_ && !dropping_;
  }

 private:
  struct Piece {
    const uint8_t* begin;
    const uint8_t* end;
    bool checked;
    bool split;  // no bytes: split_checksum()
  };

  void run() {
    for (;;) {
      Piece p;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || !pieces_.empty(); });
        if (dropping_ || failed_) pieces_.clear();
        if (pieces_.empty()) {
          changed_.notify_all();
          if (closing_) return;
          continue;
        }
        p = pieces_.front();
      }
      if (p.split) {
        split_checksums_.push_back(checksum_.digest());
        checksum_.reset();
        const std::lock_guard<std::mutex> lock(mutex_);
        pieces_.pop_front();
        changed_.notify_all();
        continue;
      }
      const size_t size = static_cast<size_t>(p.end - p.begin);
      if (p.checked) checksum_.update(p.begin, size);
      const bool ok = sink_.write(p.begin, size);
      const int error = errno;
      std::lock_guard<std::mutex> lock(mutex_);
      pieces_.pop_front();
      if (!ok) {
        failed_ = true;
        error_ = error;
      }
      changed_.notify_all();
    }
  }

  ByteSink& sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> pieces_;
  bool checksum_on_ = false;
  Checksum checksum_;  // the writing thread's own until it ends
  std::vector<uint64_t> split_checksums_;  // likewise
  bool closing_ = false;
  bool dropping_ = false;
  bool failed_ = false;
  int error_ = 0;
  std::thread thread_;
};

// Makes the window's pages ahead of the decoder on a thread of its own. The first use of a page
// costs its zeroing (and, on a virtual machine, often the host's own fault), which is more time
// than decoding the bytes; done here, it runs beside the decoding. MADV_POPULATE_WRITE changes
// no byte, so it may run over pages the decoder is about to write; a kernel without it (before
// Linux 5.14) leaves the faults to the decoder. Runs at most kPrefaultAhead bytes ahead, and
// never past `end` (the most a stream of known size can decode to), so that a small output
// touches little more memory than it needs.
class WindowPrefaulter {
 public:
  static constexpr size_t kPrefaultAhead = size_t{16} << 20;
  static constexpr size_t kPrefaultStep = size_t{2} << 20;

  WindowPrefaulter(uint8_t* window, uint8_t* end)
      : done_(window),
        wanted_(window + std::min(kPrefaultAhead, static_cast<size_t>(end - window))),
        end_(end) {}
  ~WindowPrefaulter() { stop(); }
  WindowPrefaulter(const WindowPrefaulter&) = delete;
  WindowPrefaulter& operator=(const WindowPrefaulter&) = delete;

  void start() { thread_ = std::thread([this] { run(); }); }

  // The decoder has reached op.
  void reached(const uint8_t* op) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (op >= end_) return;
    const size_t left = static_cast<size_t>(end_ - op);
    uint8_t* const wanted = const_cast<uint8_t*>(op) + std::min(left, kPrefaultAhead);
    if (wanted > wanted_) {
      wanted_ = wanted;
      changed_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      uint8_t* from = nullptr;
      size_t size = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || done_ < wanted_; });
        if (stopping_) return;
        from = done_;
        size = std::min(kPrefaultStep, static_cast<size_t>(end_ - done_));
      }
      if (size > 0 && ::madvise(from, size, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) return;
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = from + size;
      if (done_ >= end_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint8_t* done_;
  uint8_t* wanted_;
  uint8_t* const end_;
  bool stopping_ = false;
  std::thread thread_;
};

// The decoding loop over the blocks the reader hands over, on the calling thread.
class WindowDecoder {
 public:
  WindowDecoder(uint8_t* window, size_t window_size, size_t history_size, BlockReader& reader,
                PieceWriter& writer, WindowPrefaulter& prefaulter)
      : window_(window), window_end_(window + window_size), history_size_(history_size),
        op_(window), handed_(window), reader_(reader), writer_(writer), prefaulter_(prefaulter) {}

  // The bytes decoded so far: all of them once run() returns kOk, those before the refused
  // token on kBadStream.
  uint64_t decoded() const { return decoded_; }
  // The decoded bytes at the end of each marked part that ended in its trailer.
  const std::vector<uint64_t>& part_ends() const { return part_ends_; }

  DecompressStatus run(const DecompressSettings& settings, DecompressSummary* summary) {
    uint8_t carry[kCarryRoom];
    size_t carried = 0;
    int error = 0;
    InputBlock block = reader_.next(&error);
    if (settings.start_clock != nullptr) summary->start_tick = settings.start_clock();
    bool head_seen = false;
    for (;;) {
      if (error != 0) {
        summary->error = error;
        return DecompressStatus::kReadError;
      }
      // A marked stream's first bytes are its start marker, which decodes to nothing: the
      // verdict comes before any decoded byte of it reaches the writer.
      if (!head_seen && block.head_known) {
        head_seen = true;
        if (block.marked) writer_.keep_checksum();
      }
      // The bytes of a token the last block cut short go before this block's.
      const uint8_t* ip = block.data - carried;
      std::memcpy(block.data - carried, carry, carried);
      const uint8_t* const ip_end = block.data + block.size;
      // Each marked part that ends in the block: its decoded bytes end where its trailer does.
      DecompressStatus status = DecompressStatus::kOk;
      for (const size_t end : block.part_ends) {
        status = decode_block(ip, block.data + end, true);
        if (status != DecompressStatus::kOk) break;
        part_ends_.push_back(decoded_before_window_ + static_cast<uint64_t>(op_ - window_));
        writer_.split_checksum();
      }
      if (status == DecompressStatus::kOk) status = decode_block(ip, ip_end, !block.last);
      decoded_ = decoded_before_window_ + static_cast<uint64_t>(op_ - window_);
      if (status != DecompressStatus::kOk) {
        if (status == DecompressStatus::kWriteError) writer_.failed(&summary->error);
        return status;
      }
      carried = static_cast<size_t>(ip_end - ip);
      std::memcpy(carry, ip, carried);
      const bool last = block.last;
      reader_.release(block);
      if (last) break;
      block = reader_.next(&error);
    }
    if (settings.end_clock != nullptr) summary->end_tick = settings.end_clock();
    writer_.add(handed_, static_cast<size_t>(op_ - handed_));
    summary->out_bytes = decoded_before_window_ + static_cast<uint64_t>(op_ - window_);
    return DecompressStatus::kOk;
  }

 private:
  // Decodes the tokens of one block, handing the bytes to the writer a piece at a time and
  // sliding the window when it is full; leaves ip at a token the block's end cuts short.
  DecompressStatus decode_block(const uint8_t*& ip, const uint8_t* ip_end, bool more_input) {
    for (;;) {
      int error = 0;
      if (writer_.failed(&error)) return DecompressStatus::kWriteError;
      uint8_t* const limit = std::min(window_end_, op_ + kOutputPieceSize);
      // Bytes still to be written may lie ahead after a slide; the stores reach past limit.
      writer_.wait_until_written(op_, limit + kDecodeSlack);
      const WindowStop stop = decode_window(ip, ip_end, more_input, op_, limit, window_);
      if (stop == WindowStop::kBadStream) return DecompressStatus::kBadStream;
      writer_.add(handed_, static_cast<size_t>(op_ - handed_));
      handed_ = op_;
      prefaulter_.reached(op_);
      if (stop == WindowStop::kInputEnd) return DecompressStatus::kOk;
      if (limit == window_end_) slide();
    }
  }

  // Moves the last history_size_ decoded bytes to the window's start, once the bytes they take
  // the place of are written.
  void slide() {
    const size_t keep = std::min(static_cast<size_t>(op_ - window_), history_size_);
    writer_.wait_until_written(window_, window_ + keep);
    std::memmove(window_, op_ - keep, keep);
    decoded_before_window_ += static_cast<uint64_t>(op_ - window_) - keep;
    op_ = window_ + keep;
    handed_ = op_;
  }

  uint8_t* const window_;
  uint8_t* const window_end_;
  const size_t history_size_;
  uint8_t* op_;
  uint8_t* handed_;  // bytes before it have gone to the writer
  uint64_t decoded_before_window_ = 0;
  uint64_t decoded_ = 0;  // bytes decoded by the end of the last block
  std::vector<uint64_t> part_ends_;  // the decoded bytes at the end of each marked part
  BlockReader& reader_;
  PieceWriter& writer_;
  WindowPrefaulter& prefaulter_;
};

// What the reader saw of the stream, for the verdict: its first and last bytes, its size and
// checksum, and what the decoder made of its tokens (end_seen: the last bytes read are the
// stream's last).
StreamEvidence evidence_of(const StreamBytes& read, bool end_seen, bool tokens_sound,
                           uint64_t decoded_size, uint64_t decoded_checksum);

// The verdict on the stream: each marked part that ended in its trailer judged on its own, then
// the rest; bytes after a part that are not another marked stream are trailing bytes.
Verdict verdict_of(const StreamBytes& read, bool end_seen, bool tokens_sound, uint64_t decoded,
                   uint64_t decoded_checksum, const std::vector<uint64_t>& part_ends,
                   const std::vector<uint64_t>& part_checksums) {
  const std::vector<EndedPart>& parts = read.ended_parts();
  uint64_t before = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    StreamEvidence e;
    e.marked = true;
    e.trailer = TrailerStatus::kValid;
    e.info = parts[i].info;
    e.stream_size = parts[i].stream_size;
    e.have_stream_checksum = true;
    e.stream_checksum = parts[i].stream_checksum;
    e.decoded = true;
    // The decoding stopped inside this part: its tokens were refused.
    e.tokens_sound = i < part_ends.size();
    e.decoded_size = (e.tokens_sound ? part_ends[i] : decoded) - before;
    // (A refusal later drops the decoded bytes still to be written, and their checksums.)
    e.have_checksum = e.tokens_sound && i < part_checksums.size();
    e.checksum = e.have_checksum ? part_checksums[i] : 0;
    const Verdict v = judge_stream(e);
    if (!v.accepted()) return v;
    before = part_ends[i];
  }
  if (parts.empty()) {
    return judge_stream(evidence_of(read, end_seen, tokens_sound, decoded, decoded_checksum));
  }
  // After the parts: nothing, another marked part, or bytes that are none.
  if (read.size() == 0) return Verdict{true, kCheckedTrailer, StreamRule::kNone};
  if (!read.marked()) return Verdict{true, 0, StreamRule::kTrailingBytes};
  Verdict v = judge_stream(
      evidence_of(read, end_seen, tokens_sound, decoded - before, decoded_checksum));
  v.marked = true;
  return v;
}

StreamEvidence evidence_of(const StreamBytes& read, bool end_seen, bool tokens_sound,
                           uint64_t decoded_size, uint64_t decoded_checksum) {
  StreamEvidence e;
  e.marked = read.marked();
  e.end_seen = end_seen;
  if (end_seen) e.trailer = find_trailer(read.tail().data(), read.tail().size(), &e.info);
  e.stream_size = read.size();
  e.have_stream_checksum = read.marked();
  e.stream_checksum = read.checksum();
  e.decoded = true;
  e.tokens_sound = tokens_sound;
  e.decoded_size = decoded_size;
  e.have_checksum = read.marked() && tokens_sound;
  e.checksum = decoded_checksum;
  return e;
}

}  // namespace

DecompressStatus decompress_stream(int fd, ByteSink& out, const DecompressSettings& settings,
                                   DecompressSummary* summary) {
  *summary = DecompressSummary{};
  // A stream with a chunk index in its trailer, read from a file that can be read anywhere, is
  // decoded chunk by chunk on several threads; every other stream is decoded in order, here.
  DecompressStatus chunked_status;
  if (decompress_chunked(fd, out, settings, summary, &chunked_status)) return chunked_status;
  const size_t window_size = std::max(settings.window_size, settings.history_size + kLeastRoom);
  const size_t block_size = std::max<size_t>(settings.input_block_size, 1);
  const Region window(window_size + kDecodeSlack, true);
  const Region blocks(kInputBlockCount * BlockReader::stride(block_size), false);
  if (window.data() == nullptr || blocks.data() == nullptr) return DecompressStatus::kNoMemory;
  if (settings.on_start) settings.on_start();
  BlockReader reader(fd, blocks.data(), block_size, settings.concatenated);
  PieceWriter writer(out);
  // No token decodes to more than 8 bytes per stream byte (16 from a 2-byte match).
  struct stat st;
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t most = sized ? 8 * static_cast<uint64_t>(st.st_size) + kLeastRoom : UINT64_MAX;
  WindowPrefaulter prefaulter(window.data(), window.data() + std::min<uint64_t>(window_size, most));
  DecompressStatus status;
  uint64_t decoded = 0;
  std::vector<uint64_t> part_ends;
  try {
    prefaulter.start();
    reader.start();
    writer.start();
    WindowDecoder decoder(window.data(), window_size, settings.history_size, reader, writer,
                          prefaulter);
    status = decoder.run(settings, summary);
    decoded = decoder.decoded();
    part_ends = decoder.part_ends();
  } catch (const std::system_error&) {  // a thread that cannot be started
    status = DecompressStatus::kNoMemory;
  } catch (const std::bad_alloc&) {
    status = DecompressStatus::kNoMemory;
  }
  prefaulter.stop();
  // Refused tokens: the stream's end, if it comes soon, says whether it was cut.
  bool end_seen = status != DecompressStatus::kBadStream;
  if (!end_seen) end_seen = reader.drain(kRefusalReadAhead, kRefusalPatience);
  reader.stop();
  const StreamBytes& read = reader.bytes();
  summary->in_bytes = read.total();
  summary->marked = read.first_marked();
  const bool written = writer.finish(status == DecompressStatus::kOk);
  if (status == DecompressStatus::kOk && !written) {
    writer.failed(&summary->error);
    status = DecompressStatus::kWriteError;
  }
  if (status == DecompressStatus::kOk || status == DecompressStatus::kBadStream) {
    summary->verdict = verdict_of(read, end_seen, status == DecompressStatus::kOk, decoded,
                                  writer.checksum(), part_ends, writer.split_checksums());
    if (!summary->verdict.accepted()) status = DecompressStatus::kBadStream;
    summary->refusal = refusal_for(summary->verdict);
  }
  return status;
}

}  // namespace velorinth
