// The streaming contexts of the C interface: the stream core's pull-based compress_stream,
// compress_chunked and decompress_stream driven by pushed pieces.
//
// Each context runs the core on a worker thread of its own. The input reaches the worker through
// a local socket pair (the core reads it as it reads a pipe: in blocks, waiting for what has not
// come), into which the caller's calls send what the socket's buffer takes without waiting; the
// output reaches the caller through a hand-off of the caller's own buffer: the worker's sink
// copies into it until it is full, then waits for the next call's buffer. So nothing is queued
// but the socket's buffer (a few hundred KiB of the kernel's) and what the core itself holds,
// and a call returns as soon as its piece is taken or its buffer is full, or the stream is done.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "byte_io.h"
#include "capi_internal.h"
#include "chunked.h"
#include "codec.h"
#include "compress.h"
#include "decompress.h"
#include "velorinth.h"

namespace velorinth::capi {

namespace {

// The caller's side and the worker's side of one context.
class Pump {
 public:
  // Starts the worker, which runs work(input_fd, sink) and returns a status of velorinth.h.
  // Throws std::system_error when the socket, the event or the thread cannot be had.
  explicit Pump(std::function<int(int, ByteSink&)> work) : work_(std::move(work)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_errno();
    worker_fd_ = fds[0];
    caller_fd_ = fds[1];
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      close_fds();
      throw_errno();
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      close_fds();
      throw;
    }
  }

  ~Pump() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
      changed_.notify_all();
    }
    // The worker's reads see the input's end, its writes a refusal: it ends soon.
    if (caller_fd_ >= 0) ::shutdown(caller_fd_, SHUT_RDWR);
    thread_.join();
    close_fds();
  }

  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // One call of *_write (last false) or *_finish (last true).
  int call(const uint8_t* src, size_t src_size, size_t* src_used, uint8_t* dst, size_t dst_capacity,
           size_t* dst_produced, bool last) {
    *src_used = 0;
    *dst_produced = 0;
    if (failure_ != VELORINTH_OK) return failure_;
    if (done_ || (ended_ && !last)) return VELORINTH_ERROR_ARGUMENT;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dst_ = dst;
      dst_capacity_ = dst_capacity;
      dst_used_ = 0;
      ++generation_;
      changed_.notify_all();
    }
    size_t sent = 0;
    int result = VELORINTH_OK;
    for (;;) {
      bool input_closed = false;
      while (sent < src_size) {
        const ssize_t n =
            ::send(caller_fd_, src + sent, src_size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          input_closed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
          break;
        }
      }
      if (last && !ended_ && sent == src_size) {
        ::shutdown(caller_fd_, SHUT_WR);
        ended_ = true;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
          result = status_;
          break;
        }
        if (writer_waiting_) {  // dst is full and more output waits
          result = last ? VELORINTH_MORE : VELORINTH_OK;
          break;
        }
        if (sent == src_size && !last) break;
      }
      // Wait for room in the socket or for news from the worker.
      pollfd fds[2] = {{wake_, POLLIN, 0}, {caller_fd_, POLLOUT, 0}};
      const nfds_t count = sent < src_size && !input_closed ? 2 : 1;
      if (::poll(fds, count, -1) < 0 && errno != EINTR) {
        result = VELORINTH_ERROR_INTERNAL;
        break;
      }
      uint64_t events;
      [[maybe_unused]] const ssize_t r = ::read(wake_, &events, sizeof events);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      *dst_produced = dst_used_;
      dst_ = nullptr;
      dst_capacity_ = 0;
      dst_used_ = 0;
      writer_waiting_ = false;
    }
    *src_used = sent;
    if (result < 0) {
      failure_ = result;
    } else if (last && result == VELORINTH_OK) {
      done_ = true;
    }
    return result;
  }

 private:
  // What the worker's core writes: copied into the caller's buffer as far as it goes.
  class HandOff final : public ByteSink {
   public:
    explicit HandOff(Pump& pump) : pump_(pump) {}
    bool write(const uint8_t* data, size_t n) override { return pump_.give(data, n); }

   private:
    Pump& pump_;
  };

  bool give(const uint8_t* data, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (n > 0) {
      if (cancelled_) return false;
      const size_t room = dst_capacity_ - dst_used_;
      if (dst_ == nullptr || room == 0) {
        // Between calls, or the call's buffer is full (which its caller is told): the next
        // call's buffer is waited for.
        if (dst_ != nullptr) {
          writer_waiting_ = true;
          signal();
        }
        const uint64_t seen = generation_;
        changed_.wait(lock, [&] { return cancelled_ || generation_ != seen; });
        continue;
      }
      const size_t take = std::min(room, n);
      std::memcpy(dst_ + dst_used_, data, take);
      dst_used_ += take;
      data += take;
      n -= take;
    }
    return true;
  }

  void run() {
    HandOff sink(*this);
    const int status = guarded([&] { return work_(worker_fd_, sink); });
    // Nothing more is read: a caller still sending is told at once.
    ::shutdown(worker_fd_, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    finished_ = true;
    signal();
  }

  void signal() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  [[noreturn]] static void throw_errno() {
    throw std::system_error(errno, std::generic_category());
  }

  void close_fds() {
    for (int* fd : {&worker_fd_, &caller_fd_, &wake_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  std::function<int(int, ByteSink&)> work_;
  int worker_fd_ = -1;
  int caller_fd_ = -1;
  int wake_ = -1;  // raised by the worker when the caller's buffer is full or the work ends

  std::mutex mutex_;
  std::condition_variable changed_;
  uint8_t* dst_ = nullptr;  // the caller's buffer while a call runs
  size_t dst_capacity_ = 0;
  size_t dst_used_ = 0;
  uint64_t generation_ = 0;       // calls so far: a new buffer
  bool writer_waiting_ = false;  // the buffer is full and the worker has more
  bool cancelled_ = false;
  bool finished_ = false;
  int status_ = VELORINTH_OK;

  // The caller's own.
  bool ended_ = false;  // the input's end was sent
  bool done_ = false;   // the last byte was given
  int failure_ = VELORINTH_OK;

  std::thread thread_;  // last: started once everything above is set
};

int compress_status(CompressStatus status) {
  switch (status) {
    case CompressStatus::kOk:
      return VELORINTH_OK;
    case CompressStatus::kReadError:
      return VELORINTH_ERROR_READ;
    case CompressStatus::kTooManyChunks:
      return VELORINTH_ERROR_SRC_TOO_LARGE;
    case CompressStatus::kWriteError:  // only when the context is freed
    case CompressStatus::kSizeChanged:
      break;
  }
  return VELORINTH_ERROR_INTERNAL;
}

// The stream of `in`, bare, marked or chunked, framed by the stream core (compress_stream).
int compress_piped(int fd, ByteSink& out, int level, int flags, size_t chunk_size,
                   unsigned threads) {
  FdSource source(fd);
  CompressSummary summary;
  return compress_status(
      compress_stream(source, out, stream_settings(level, flags, chunk_size, threads), &summary));
}

int decompress_piped(int fd, ByteSink& out) {
  DecompressSettings settings;
  DecompressSummary summary;
  switch (decompress_stream(fd, out, settings, &summary)) {
    case DecompressStatus::kOk:
      return VELORINTH_OK;
    case DecompressStatus::kBadStream:
      return status_of(summary.refusal);
    case DecompressStatus::kReadError:
      return VELORINTH_ERROR_READ;
    case DecompressStatus::kNoMemory:
      return VELORINTH_ERROR_NO_MEMORY;
    case DecompressStatus::kWriteError:  // only when the context is freed
      break;
  }
  return VELORINTH_ERROR_INTERNAL;
}

}  // namespace

}  // namespace velorinth::capi

struct velorinth_cstream {
  velorinth::capi::Pump pump;
};
struct velorinth_dstream {
  velorinth::capi::Pump pump;
};

using namespace velorinth;
using namespace velorinth::capi;

namespace {

template <typename Stream>
int call(Stream* stream, const void* src, size_t src_size, size_t* src_used, void* dst,
         size_t dst_capacity, size_t* dst_produced, bool last) {
  size_t unused = 0;
  if (src_used == nullptr) src_used = &unused;
  if (stream == nullptr || dst_produced == nullptr || (src == nullptr && src_size > 0) ||
      (dst == nullptr && dst_capacity > 0)) {
    return VELORINTH_ERROR_ARGUMENT;
  }
  return stream->pump.call(static_cast<const uint8_t*>(src), src_size, src_used,
                           static_cast<uint8_t*>(dst), dst_capacity, dst_produced, last);
}

}  // namespace

extern "C" {

velorinth_cstream* velorinth_cstream_create(int level, int flags, size_t chunk_size,
                                            unsigned threads) {
  if (!valid_level(level) || (flags != VELORINTH_BARE && flags != VELORINTH_MARKED) ||
      chunk_size > kMaxChunkSize) {
    return nullptr;
  }
  try {
    return new velorinth_cstream{Pump([=](int fd, ByteSink& out) {
      return compress_piped(fd, out, level, flags, chunk_size, threads);
    })};
  } catch (...) {
    return nullptr;
  }
}

void velorinth_cstream_free(velorinth_cstream* stream) { delete stream; }

int velorinth_cstream_write(velorinth_cstream* stream, const void* src, size_t src_size,
                            size_t* src_used, void* dst, size_t dst_capacity,
                            size_t* dst_produced) {
  if (src_used == nullptr) return VELORINTH_ERROR_ARGUMENT;
  return call(stream, src, src_size, src_used, dst, dst_capacity, dst_produced, false);
}

int velorinth_cstream_finish(velorinth_cstream* stream, void* dst, size_t dst_capacity,
                             size_t* dst_produced) {
  return call(stream, nullptr, 0, nullptr, dst, dst_capacity, dst_produced, true);
}

velorinth_dstream* velorinth_dstream_create(void) {
  try {
    return new velorinth_dstream{Pump([](int fd, ByteSink& out) { return decompress_piped(fd, out); })};
  } catch (...) {
    return nullptr;
  }
}

void velorinth_dstream_free(velorinth_dstream* stream) { delete stream; }

int velorinth_dstream_write(velorinth_dstream* stream, const void* src, size_t src_size,
                            size_t* src_used, void* dst, size_t dst_capacity,
                            size_t* dst_produced) {
  if (src_used == nullptr) return VELORINTH_ERROR_ARGUMENT;
  return call(stream, src, src_size, src_used, dst, dst_capacity, dst_produced, false);
}

int velorinth_dstream_finish(velorinth_dstream* stream, void* dst, size_t dst_capacity,
                             size_t* dst_produced) {
  return call(stream, nullptr, 0, nullptr, dst, dst_capacity, dst_produced, true);
}

}  // extern "C"
