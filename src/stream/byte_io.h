// Where the stream core reads its input from and writes its output to: a file descriptor, a
// temporary output file, or nothing at all (a test that only checks). Plain interfaces, so that
// the core's loops know nothing of files.
#ifndef VELORINTH_BYTE_IO_H
#define VELORINTH_BYTE_IO_H

#include <cstddef>
#include <cstdint>

namespace velorinth {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into data, blocking until n bytes or the end of the input: returns the
  // bytes read (fewer than n only at the end), or -1 on a read error.
  virtual int64_t read(uint8_t* data, size_t n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all n bytes; false on a write error.
  virtual bool write(const uint8_t* data, size_t n) = 0;
};

// A file descriptor read to its end, retrying interrupted and short reads.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  int64_t read(uint8_t* data, size_t n) override;

 private:
  int fd_;
};

// A file descriptor written whole, retrying interrupted and short writes.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(const uint8_t* data, size_t n) override;

 private:
  int fd_;
};

// Accepts and drops everything: decoding only to check a stream.
class NullSink final : public ByteSink {
 public:
  bool write(const uint8_t*, size_t) override { return true; }
};

}  // namespace velorinth

#endif  // VELORINTH_BYTE_IO_H
