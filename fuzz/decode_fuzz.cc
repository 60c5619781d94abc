// Fuzz target: arbitrary bytes through the checked decoder, under a capacity taken from the input.
//
// Input layout: two bytes of capacity (little-endian, 0 to 65535), then the stream. The checked
// decoder must agree with the byte-at-a-time reference on every stream: the same verdict, and
// for an accepted stream the same bytes, which the plain loop must also produce, and so must the
// resumable decoder when the stream is handed over in pieces. Buffers are sized exactly (stream
// + kDecodeSlack, capacity + kDecodeSlack, each piece + kDecodeSlack) so that AddressSanitizer
// sees any access past what the decoders' contracts allow.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec.h"
#include "decoder_window.h"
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

// Decodes stream[0, size) as a streaming caller does, with decode_window: in pieces of
// `piece` bytes, each in a heap block of its own that ends kDecodeSlack bytes after it (and
// begins with the bytes of a token the last piece cut short), into an output of exactly
// capacity + kDecodeSlack bytes, `room` bytes at a time. Returns the decoded size, or -1 for a
// stream refused (a bad one, or one that needs more than capacity bytes).
int64_t decode_in_pieces(const uint8_t* stream, size_t size, size_t capacity, size_t piece,
                         size_t room, uint8_t* out) {
  using velorinth::WindowStop;
  uint8_t carry[16];
  size_t carried = 0;
  uint8_t* op = out;
  uint8_t* const out_end = out + capacity;
  for (size_t at = 0;;) {
    const size_t n = std::min(piece, size - at);
    const bool last = at + n == size;
    auto in = block(carried + n + velorinth::kDecodeSlack, 0xEE);
    std::memcpy(in.get(), carry, carried);
    if (n > 0) std::memcpy(in.get() + carried, stream + at, n);
    at += n;
    const uint8_t* ip = in.get();
    const uint8_t* const ip_end = in.get() + carried + n;
    for (;;) {
      uint8_t* const limit = static_cast<size_t>(out_end - op) > room ? op + room : out_end;
      const WindowStop stop = velorinth::decode_window(ip, ip_end, !last, op, limit, out);
      if (stop == WindowStop::kBadStream) return -1;
      if (stop == WindowStop::kInputEnd) break;
      if (limit == out_end) return -1;  // more than capacity bytes
    }
    carried = static_cast<size_t>(ip_end - ip);
    check(carried <= 15, "decode_window left more than a token's bytes");
    std::memcpy(carry, ip, carried);
    if (last) return op - out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velorinth::kDecodeSlack;
  if (size < 2) return 0;
  const size_t capacity = size_t{data[0]} | size_t{data[1]} << 8;
  const uint8_t* stream = data + 2;
  const auto stream_size = static_cast<uint32_t>(size - 2);

  using velorinth::reference::Outcome;
  const velorinth::reference::Decoding reference =
      velorinth::reference::decode_under(stream, stream_size, capacity);
  const std::vector<uint8_t>* expected =
      reference.outcome == Outcome::kDecoded ? &reference.bytes : nullptr;

  // The bytes after the stream's end must not matter: try two fills.
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    auto in = block(stream_size + kDecodeSlack, fill);
    if (stream_size > 0) std::memcpy(in.get(), stream, stream_size);
    auto out = block(capacity + kDecodeSlack, 0xA5);
    uint32_t decoded = 0xDEADBEEF;
    const auto status =
        velorinth::decode_stream_checked(in.get(), stream_size, out.get(), capacity, &decoded);
    if (!expected) {
      check(status == (reference.outcome == Outcome::kTooLong
                           ? velorinth::DecodeStatus::kOutputTooSmall
                           : velorinth::DecodeStatus::kBadStream),
            "accepted a malformed stream, or a wrong verdict");
      check(decoded == 0xDEADBEEF, "set the decoded size of a rejected stream");
      auto window = block(capacity + kDecodeSlack, 0xA5);
      check(decode_in_pieces(stream, stream_size, capacity, 1 + (capacity & 63),
                             16 + (capacity >> 10), window.get()) == -1,
            "decode_window: accepted a malformed stream");
      continue;
    }
    check(status == velorinth::DecodeStatus::kOk, "rejected a well-formed stream");
    check(decoded == expected->size(), "wrong decoded size");
    check(decoded == 0 || std::memcmp(out.get(), expected->data(), decoded) == 0,
          "wrong decoded bytes");

    // The same stream handed over in pieces, with pieces and rooms taken from the capacity.
    if (fill == 0x00) {
      auto window = block(capacity + kDecodeSlack, 0xA5);
      const int64_t got = decode_in_pieces(stream, stream_size, capacity, 1 + (capacity & 63),
                                           16 + (capacity >> 10), window.get());
      check(got == static_cast<int64_t>(expected->size()), "decode_window: wrong verdict or size");
      check(got == 0 || std::memcmp(window.get(), expected->data(), expected->size()) == 0,
            "decode_window: wrong decoded bytes");
    }

    // A stream the checked decoder accepts is one the plain loop may be handed.
    auto plain_out = block(expected->size() + kDecodeSlack, 0x5A);
    const uint32_t plain = velorinth::decode_stream(in.get(), stream_size, plain_out.get());
    check(plain == decoded, "plain loop: wrong decoded size");
    check(plain == 0 || std::memcmp(plain_out.get(), expected->data(), plain) == 0,
          "plain loop: wrong decoded bytes");
  }
  return 0;
}
