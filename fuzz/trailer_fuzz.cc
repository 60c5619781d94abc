// Fuzz target: marked and chunked streams through decode_stream_verified and
// decode_stream_parallel.
//
// Input layout: a mode byte, two bytes of capacity (little-endian, 0 to 65535), then
//   - even mode: a stream, decoded as it is. Both decoders must give the same verdict (the same
//     rule broken) and bytes, except that the parallel decoder, which reads a chunked stream by
//     its index, may refuse a chunk that does not match its record (kChunk) where the other
//     accepts or names another rule.
//   - odd mode: a chunk byte, two bytes of position, a change byte, then at most 4096 bytes of
//     input. The input's marked stream (chunk byte 255) or chunked stream (chunks of 1 + 16 x
//     chunk byte bytes) must decode back to the input in both decoders; the same stream with the
//     change byte xor-ed into the byte at the position (modulo the size), or cut there when the
//     change byte is 0, must be refused by both.
// Buffers are sized exactly (stream + kDecodeSlack, capacity + kDecodeSlack), so that
// AddressSanitizer sees any access past what the contracts allow.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec.h"

namespace {

using velorinth::DecodeStatus;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "trailer_fuzz: %s\n", what);
    std::abort();
  }
}

struct Result {
  DecodeStatus status;
  velorinth::Verdict verdict;
  std::vector<uint8_t> bytes;
};

// Runs both decoders (the parallel one on two threads) on stream[0, size) with exact buffers.
void decode_both(const uint8_t* stream, size_t size, size_t capacity, Result* verified,
                 Result* parallel) {
  std::vector<uint8_t> in(size + velorinth::kDecodeSlack, 0xEE);
  std::copy(stream, stream + size, in.begin());
  for (int k = 0; k < 2; ++k) {
    Result* r = k == 0 ? verified : parallel;
    std::vector<uint8_t> out(capacity + velorinth::kDecodeSlack, 0xA5);
    uint64_t decoded = 0xDEADBEEF;
    r->verdict = velorinth::Verdict{};
    r->status = k == 0 ? velorinth::decode_stream_judged(in.data(), size, out.data(), capacity,
                                                         &decoded, &r->verdict)
                       : velorinth::decode_stream_parallel_judged(in.data(), size, out.data(),
                                                                  capacity, &decoded, 2,
                                                                  &r->verdict);
    if (r->status == DecodeStatus::kOk) {
      check(decoded <= capacity, "decoded more than the capacity");
      r->bytes.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(decoded));
    } else {
      check(decoded == 0xDEADBEEF, "set the decoded size of a refused stream");
    }
  }
}

void judge_stream(const uint8_t* stream, size_t size, size_t capacity) {
  Result verified, parallel;
  decode_both(stream, size, capacity, &verified, &parallel);
  if (parallel.verdict.broken != velorinth::StreamRule::kChunk) {
    check(verified.status == parallel.status, "the decoders judge a stream apart");
    check(verified.verdict.broken == parallel.verdict.broken,
          "the decoders name different rules");
  }
  if (verified.status == DecodeStatus::kOk && parallel.status == DecodeStatus::kOk) {
    check(verified.bytes == parallel.bytes, "the decoders give different bytes");
  }
}

void judge_damage(const uint8_t* header, const uint8_t* input, size_t size) {
  const uint8_t chunk_byte = header[0];
  const size_t position = size_t{header[1]} | size_t{header[2]} << 8;
  const uint8_t change = header[3];
  const auto input_size = static_cast<uint32_t>(size);
  std::vector<uint8_t> s;
  velorinth::CompressionStats stats;
  if (chunk_byte == 255) {
    s.resize(velorinth::max_marked_stream_size(input_size));
    s.resize(velorinth::encode_marked_stream(input, input_size, s.data(), &stats, nullptr, 1));
  } else {
    const uint32_t chunk = 1 + 16u * chunk_byte;
    s.resize(velorinth::max_chunked_stream_size(input_size, chunk));
    s.resize(velorinth::encode_chunked_stream(input, input_size, chunk, s.data(), nullptr, 2));
  }
  Result verified, parallel;
  decode_both(s.data(), s.size(), size, &verified, &parallel);
  for (const Result* r : {&verified, &parallel}) {
    check(r->status == DecodeStatus::kOk && r->bytes.size() == size &&
              (size == 0 || std::memcmp(r->bytes.data(), input, size) == 0),
          "a marked or chunked stream does not decode back");
  }
  const size_t at = position % s.size();
  if (change == 0) {
    if (at == 0) return;  // the empty stream: an empty file's
    s.resize(at);
  } else {
    s[at] ^= change;
  }
  decode_both(s.data(), s.size(), size + 64, &verified, &parallel);
  check(verified.status != DecodeStatus::kOk, "decode_stream_verified accepts damage");
  check(parallel.status != DecodeStatus::kOk, "decode_stream_parallel accepts damage");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t capacity = size_t{data[1]} | size_t{data[2]} << 8;
  if (data[0] % 2 == 0) {
    judge_stream(data + 3, size - 3, capacity);
  } else if (size >= 7) {
    judge_damage(data + 3, data + 7, std::min<size_t>(size - 7, 4096));
  }
  return 0;
}
