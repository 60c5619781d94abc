// The stream core's byte source and sink over memory, for the tests that drive compress_stream.
#ifndef VELORINTH_MEMORY_BYTE_IO_H
#define VELORINTH_MEMORY_BYTE_IO_H

#include <algorithm>
#include <cstring>

#include "byte_io.h"
#include "support.h"

namespace velorinth::test {

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(const Bytes& data, size_t step = SIZE_MAX) : data_(data), step_(step) {}
  int64_t read(uint8_t* out, size_t n) override {
    // Hands out at most `step` bytes a call, as a pipe would, but reads until n or the end.
    size_t got = 0;
    while (got < n && at_ < data_.size()) {
      const size_t k = std::min({n - got, step_, data_.size() - at_});
      std::memcpy(out + got, data_.data() + at_, k);
      at_ += k;
      got += k;
    }
    return static_cast<int64_t>(got);
  }

 private:
  const Bytes& data_;
  size_t step_;
  size_t at_ = 0;
};

class MemorySink final : public ByteSink {
 public:
  bool write(const uint8_t* data, size_t n) override {
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
  Bytes bytes;
};

}  // namespace velorinth::test

#endif  // VELORINTH_MEMORY_BYTE_IO_H
