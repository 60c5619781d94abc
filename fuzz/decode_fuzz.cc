// Fuzz target: arbitrary bytes through the checked decoder, under a capacity taken from the input.
//
// Input layout: two bytes of capacity (little-endian, 0 to 65535), then the stream. The checked
// decoder must agree with the byte-at-a-time reference on every stream: the same verdict, and
// for an accepted stream the same bytes, which the plain loop must also produce. Buffers are
// sized exactly (stream + kDecodeSlack, capacity + kDecodeSlack) so that AddressSanitizer sees
// any access past what the decoder's contract allows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec.h"
#include "reference_decode.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "decode_fuzz: %s\n", what);
    std::abort();
  }
}

// A heap block of exactly `size` bytes, filled so that stray reads are repeatable.
std::unique_ptr<uint8_t[]> block(size_t size, uint8_t fill) {
  auto p = std::make_unique<uint8_t[]>(size);
  std::memset(p.get(), fill, size);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velorinth::kDecodeSlack;
  if (size < 2) return 0;
  const size_t capacity = size_t{data[0]} | size_t{data[1]} << 8;
  const uint8_t* stream = data + 2;
  const auto stream_size = static_cast<uint32_t>(size - 2);

  const auto expected = velorinth::reference::decode(stream, stream_size, capacity);

  // The bytes after the stream's end must not matter: try two fills.
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    auto in = block(stream_size + kDecodeSlack, fill);
    if (stream_size > 0) std::memcpy(in.get(), stream, stream_size);
    auto out = block(capacity + kDecodeSlack, 0xA5);
    uint32_t decoded = 0xDEADBEEF;
    const auto status =
        velorinth::decode_stream_checked(in.get(), stream_size, out.get(), capacity, &decoded);
    if (!expected) {
      check(status == velorinth::DecodeStatus::kBadStream, "accepted a malformed stream");
      check(decoded == 0xDEADBEEF, "set the decoded size of a rejected stream");
      continue;
    }
    check(status == velorinth::DecodeStatus::kOk, "rejected a well-formed stream");
    check(decoded == expected->size(), "wrong decoded size");
    check(decoded == 0 || std::memcmp(out.get(), expected->data(), decoded) == 0,
          "wrong decoded bytes");

    // A stream the checked decoder accepts is one the plain loop may be handed.
    auto plain_out = block(expected->size() + kDecodeSlack, 0x5A);
    const uint32_t plain = velorinth::decode_stream(in.get(), stream_size, plain_out.get());
    check(plain == decoded, "plain loop: wrong decoded size");
    check(plain == 0 || std::memcmp(plain_out.get(), expected->data(), plain) == 0,
          "plain loop: wrong decoded bytes");
  }
  return 0;
}
