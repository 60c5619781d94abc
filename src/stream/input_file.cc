/*
 * Opens an input without blocking and reads it through free functions that take a plain
 * descriptor. InputFile owns its descriptor, -1 meaning closed, and wait_for_writer compares
 * against the stat_ that open filled in, so open comes first. read_to_end builds on read_full and
 * relies on a short count meaning end of file.
 */
#include "input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velorinth {

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string& name) {
  close();
  fd_ = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (::fstat(fd_, &stat_) != 0 || flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // close() may overwrite errno, so the first failure's value is kept across it.
    const int saved = errno;
    close();
    errno = saved;
    return false;
  }
  return true;
}

bool InputFile::wait_for_writer(const std::string& name) {
  if (fd_ < 0 || !S_ISFIFO(stat_.st_mode)) return true;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int blocking = -1;
  do {
    blocking = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  } while (blocking < 0 && errno == EINTR);
  if (blocking < 0 && errno == ENOENT) {
    do {
      blocking = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (blocking < 0 && errno == EINTR);
  }
  if (blocking < 0) return false;
  struct stat st {};
  // Device and inode together identify the file, which matters after the fallback by name. The old
  // descriptor is closed only once this matches, so a failure leaves fd_ usable; on success fd()
  // may return a different number.
  if (::fstat(blocking, &st) != 0 || st.st_dev != stat_.st_dev || st.st_ino != stat_.st_ino) {
    // The name now stands for another file: read none of it.
    ::close(blocking);
    errno = ESTALE;
    return false;
  }
  ::close(fd_);
  fd_ = blocking;
  return true;
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t read_full(int fd, void* buf, size_t size) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool read_to_end(int fd, uint8_t** data, uint64_t* capacity, uint64_t slack, uint64_t max_size,
                 uint64_t* size) {
  uint64_t have = 0;
  *size = 0;
  for (;;) {
    // Compared before subtracting, since the unsigned difference would wrap when the block is
    // smaller than the data plus slack.
    const uint64_t room = *capacity > have + slack ? *capacity - have - slack : 0;
    if (room > 0) {
      const int64_t n = read_full(fd, *data + have, room);
      if (n < 0) return false;
      have += static_cast<uint64_t>(n);
      *size = have;
      if (have > max_size) {
        errno = EFBIG;
        return false;
      }
      if (static_cast<uint64_t>(n) < room) return true;  // end of file
    }
    // The block is full: a small read tells the end of the file from more data to come.
    uint8_t probe[65536];
    const int64_t extra = read_full(fd, probe, sizeof probe);
    if (extra < 0) return false;
    if (extra == 0) return true;
    if (have + static_cast<uint64_t>(extra) > max_size) {
      errno = EFBIG;
      return false;
    }
    // Doubles, but always makes room for a full probe: with have 0 and slack 16 it asks for 65552
    // bytes, next time 131104. The cap still holds the probe's bytes, and its one byte beyond
    // max_size lets the next read detect an oversized file.
    const uint64_t wanted = std::min(std::max(2 * (have + slack), have + slack + sizeof probe),
                                     max_size + 1 + slack);
    auto* grown = static_cast<uint8_t*>(std::realloc(*data, wanted));
    if (grown == nullptr) {
      errno = ENOMEM;
      return false;
    }
    *data = grown;
    *capacity = wanted;
    std::memcpy(*data + have, probe, static_cast<size_t>(extra));
    have += static_cast<uint64_t>(extra);
    *size = have;
  }
}

bool read_at(int fd, uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // pread leaves errno alone at end of file, so a stale value would look like a read error.
      if (n == 0) errno = 0;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace velorinth
