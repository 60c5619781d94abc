// Writes a well-formed token stream: literal runs of 1 to 15 bytes and match tokens whose
// offset is at least their length (docs/format.md, "Rules of a well-formed stream"). Shared by
// the level encoders, which choose the tokens; this only lays them down.
#ifndef VELORINTH_TOKEN_WRITER_H
#define VELORINTH_TOKEN_WRITER_H

#include <cstdint>
#include <cstring>

#include "stream_format.h"
#include "velorinth_assert.h"

namespace velorinth {

// The match-token size an offset needs: 2 bytes up to 4095, 3 up to 1048575, else 4.
static inline uint32_t token_size_for(uint64_t offset) {
  return offset <= kMaxShortOffset ? 2 : offset <= kMaxMediumOffset ? 3 : 4;
}

// Bytes a token stream writer may store past the stream's end: a literal run is copied as one
// 16-byte store from its header's byte on (at most 15 bytes of it are the run's).
inline constexpr size_t kTokenWriterSlack = 16;

class TokenWriter {
 public:
  // out needs max_stream_size(coded bytes) + kTokenWriterSlack writable bytes.
  explicit TokenWriter(uint8_t* out) : op_(out) {}

  // Literals src[0, n) in runs of 15 and a last shorter one. Reads src[0, n) only, and up to 16
  // bytes from src when src_end - src >= 16 (the fast copy).
  void literals(const uint8_t* src, uint64_t n, const uint8_t* src_end) {
    while (n >= kMaxLiteralRun) {
      *op_++ = static_cast<uint8_t>(kFullLiteralHeader);
      copy_run(src, kMaxLiteralRun, src_end);
      src += kMaxLiteralRun;
      n -= kMaxLiteralRun;
    }
    if (n > 0) {
      *op_++ = static_cast<uint8_t>(n << 4);
      copy_run(src, static_cast<uint32_t>(n), src_end);
    }
  }

  // One match token: length 4, 8, 12 or 16 at an offset of at least the length, in the smallest
  // token the offset fits (a 4-byte token never carries length 4).
  void match(uint32_t offset, uint32_t length) {
    VELORINTH_ASSERT(length >= 4 && length <= 16 && length % 4 == 0);
    VELORINTH_ASSERT(offset >= length && offset <= kMaxLongOffset);
    const uint32_t size = token_size_for(offset);
    VELORINTH_ASSERT(!(size == 4 && length == 4));
    const uint32_t v = match_token_value(offset, length, size);
    std::memcpy(op_, &v, 4);  // the bytes past the token's own are overwritten or slack
    op_ += size;
  }

  uint8_t* position() const { return op_; }

 private:
  void copy_run(const uint8_t* src, uint32_t n, const uint8_t* src_end) {
    if (src_end - src >= 16) {
      copy16(op_, src);
    } else {
      std::memcpy(op_, src, n);
    }
    op_ += n;
  }

  uint8_t* op_;
};

}  // namespace velorinth

#endif  // VELORINTH_TOKEN_WRITER_H
