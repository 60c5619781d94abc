// Fuzz target: arbitrary small inputs through both encoders and back through the decoder.
//
// For every input: the fast encoder and the plain encoder write the same stream, the same
// counters and the same progress lines; a second fast run (with another thread count) writes
// the same bytes again; the stream stays within max_stream_size and the checked decoder, given
// exactly the input's size as capacity, gives the input back. The plain encoder runs through
// reference_search.h, select_match's searches with a pair table kept between calls (the same
// stream as encode_stream_plain, which clears 64 KiB for every search). Inputs are cut at
// kMaxInput bytes because the plain encoder's cost grows with the square of the size.
//
// Matches more than 4095 bytes back, coded in 3-byte tokens, need longer inputs than that: an
// input whose first byte is kFarMode is taken as a gap length g (second byte) and a body of at
// most kMaxFarBody bytes, and expanded to body, 4096 + 16 * g zero bytes, body. The zeros cost
// the plain encoder little, since every search there succeeds at once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "reference_search.h"

namespace {

constexpr size_t kMaxInput = 1024;
constexpr uint8_t kFarMode = 0xFE;
constexpr size_t kMaxFarBody = 256;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round_trip_fuzz: %s\n", what);
    std::abort();
  }
}

struct Encoded {
  std::unique_ptr<uint8_t[]> stream;
  uint32_t size;
  velorinth::CompressionStats stats;
  std::string progress;
};

// Runs one encoder into an area of exactly max_stream_size bytes, which is all it may write.
template <typename Encode>
Encoded encode_with(const uint8_t* input, uint32_t size, Encode encode) {
  Encoded e;
  e.stream = std::make_unique<uint8_t[]>(velorinth::max_stream_size(size));
  char* text = nullptr;
  size_t text_size = 0;
  FILE* progress = open_memstream(&text, &text_size);
  check(progress != nullptr, "open_memstream failed");
  std::memset(&e.stats, 0xCC, sizeof e.stats);  // the encoder must zero the counters itself
  e.size = encode(input, size, e.stream.get(), &e.stats, progress);
  std::fclose(progress);
  e.progress.assign(text, text_size);
  std::free(text);
  return e;
}

bool same_stream(const Encoded& a, const Encoded& b) {
  return a.size == b.size && std::memcmp(a.stream.get(), b.stream.get(), a.size) == 0;
}

}  // namespace

constexpr int kFuzzedLevels = 6;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes;
  if (size >= 2 && data[0] == kFarMode) {
    const size_t body = std::min(size - 2, kMaxFarBody);
    bytes.assign(data + 2, data + 2 + body);
    bytes.resize(body + 4096 + 16 * size_t{data[1]}, 0);
    bytes.insert(bytes.end(), data + 2, data + 2 + body);
  } else {
    bytes.assign(data, data + std::min(size, kMaxInput));
  }
  size = bytes.size();
  const auto n = static_cast<uint32_t>(size);
  // Exactly the input's bytes: the encoders may read nothing else.
  auto input = std::make_unique<uint8_t[]>(size);
  if (size > 0) std::memcpy(input.get(), bytes.data(), size);

  const Encoded fast = encode_with(input.get(), n, [](auto... a) {
    return velorinth::encode_stream(a..., 1);
  });
  const Encoded again = encode_with(input.get(), n, [](auto... a) {
    return velorinth::encode_stream(a..., 3);
  });
  const Encoded plain = encode_with(input.get(), n, [](auto... a) {
    return velorinth::reference::encode_stream(a...);
  });

  check(fast.size <= velorinth::max_stream_size(n), "stream longer than its bound");
  check(same_stream(fast, plain), "fast and plain encoders wrote different streams");
  check(fast.stats == plain.stats, "fast and plain encoders counted differently");
  check(fast.progress == plain.progress, "fast and plain encoders printed different lines");
  check(same_stream(fast, again), "two fast runs wrote different streams");
  check(fast.stats == again.stats, "two fast runs counted differently");

  auto in = std::make_unique<uint8_t[]>(fast.size + velorinth::kDecodeSlack);
  if (fast.size > 0) std::memcpy(in.get(), fast.stream.get(), fast.size);
  auto out = std::make_unique<uint8_t[]>(size + velorinth::kDecodeSlack);
  uint32_t decoded = 0;
  check(velorinth::decode_stream_checked(in.get(), fast.size, out.get(), size, &decoded) ==
            velorinth::DecodeStatus::kOk,
        "the decoder rejected an encoder's stream");
  check(decoded == n, "decoded size differs from the input's");
  check(size == 0 || std::memcmp(out.get(), input.get(), size) == 0,
        "decoded bytes differ from the input");

  // The other levels: a well-formed stream within the bound that both decoders read back. The
  // levels above kFuzzedLevels differ only in their tables' sizes (up to 2^24 heads), which
  // would make each run slow.
  for (int level = velorinth::kFastestLevel; level <= kFuzzedLevels; ++level) {
    auto stream = std::make_unique<uint8_t[]>(velorinth::max_stream_size(n) +
                                              velorinth::kDecodeSlack);
    const uint64_t length = velorinth::encode_at_level(input.get(), n, stream.get(), level, 1);
    check(length <= velorinth::max_stream_size(n), "a level's stream is longer than its bound");
    std::memset(stream.get() + length, 0, velorinth::kDecodeSlack);
    check(velorinth::decode_stream_checked(stream.get(), static_cast<uint32_t>(length), out.get(),
                                           size, &decoded) == velorinth::DecodeStatus::kOk &&
              decoded == n && (n == 0 || std::memcmp(out.get(), input.get(), n) == 0),
          "a level's stream does not decode back to the input");
    auto looped = std::make_unique<uint8_t[]>(n + velorinth::kDecodeSlack);
    check(velorinth::decode_stream(stream.get(), static_cast<uint32_t>(length), looped.get()) == n &&
              (n == 0 || std::memcmp(looped.get(), input.get(), n) == 0),
          "the plain loop reads a level's stream differently");
  }
  return 0;
}
