// Compression past 32 bits: an input of more than 2^32 bytes, generated on the fly, is coded by
// compress_stream in windows, and the tokens around data planted below 2^31, across 2^31 and
// across 2^32 (each after more than 2^28 bytes of background) must be those that the same data
// gets in a small file holding the same 2^28 bytes before it. The planted data also repeats
// 2^28 - 4096 bytes back, within a match's reach, and 2^28 + 64 bytes back, just beyond it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "codec.h"
#include "compress.h"
#include "support.h"

namespace velorinth::test {
namespace {

constexpr uint64_t kSize = (uint64_t{1} << 32) + (uint64_t{1} << 26);
constexpr uint64_t kPlanted = 65536;
constexpr uint64_t kNearEcho = kMatchReach + 1 - 4096;  // distance of the first half's copy
constexpr uint64_t kFarEcho = kMatchReach + 1 + 64;     // distance of the second half's copy
constexpr uint64_t kAnchors[] = {(uint64_t{1} << 31) - (uint64_t{2} << 20),
                                 (uint64_t{1} << 31) - kPlanted / 2,
                                 (uint64_t{1} << 32) - kPlanted / 2};

// Copies the part of data, placed at input position at, that falls in [from, from + n).
void patch(uint64_t from, uint8_t* out, size_t n, uint64_t at, const uint8_t* data, size_t size) {
  const uint64_t lo = std::max(from, at);
  const uint64_t hi = std::min(from + n, at + size);
  if (lo < hi) std::memcpy(out + (lo - from), data + (lo - at), hi - lo);
}

// The input: pseudo-random background (a hash of the position's 8-byte word) with the planted
// data and its two echoes at fixed places.
class Generated {
 public:
  explicit Generated(Bytes planted) : planted_(std::move(planted)) {}

  static uint64_t background_word(uint64_t w) {
    uint64_t z = w * 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

  // Input bytes [from, from + n).
  void fill(uint64_t from, uint8_t* out, size_t n) const {
    for (size_t i = 0; i < n;) {
      const uint64_t p = from + i;
      const uint64_t z = background_word(p >> 3);
      const size_t k = std::min<size_t>(8 - (p & 7), n - i);
      std::memcpy(out + i, reinterpret_cast<const uint8_t*>(&z) + (p & 7), k);
      i += k;
    }
    for (uint64_t x : kAnchors) {
      patch(from, out, n, x, planted_.data(), kPlanted);
      patch(from, out, n, x - kNearEcho, planted_.data(), kPlanted / 2);
      patch(from, out, n, x + kPlanted / 2 - kFarEcho, planted_.data() + kPlanted / 2,
            kPlanted / 2);
    }
  }

 private:
  Bytes planted_;
};

class GeneratedSource final : public ByteSource {
 public:
  GeneratedSource(const Generated& g, uint64_t size) : g_(g), size_(size) {}
  int64_t read(uint8_t* out, size_t n) override {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, size_ - at_));
    g_.fill(at_, out, k);
    at_ += k;
    return static_cast<int64_t>(k);
  }

 private:
  const Generated& g_;
  uint64_t size_;
  uint64_t at_ = 0;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : sink_(fd) {}
  bool write(const uint8_t* data, size_t n) override {
    bytes += n;
    return sink_.write(data, n);
  }
  uint64_t bytes = 0;

 private:
  FdSink sink_;
};

struct Token {
  uint64_t position;  // input position it starts at
  uint64_t offset;    // stream offset it starts at
  uint32_t size;      // stream bytes
};

// The tokens of a stream whose input positions lie in [from, to), each with where it starts.
std::vector<Token> tokens_between(const uint8_t* s, uint64_t n, uint64_t base, uint64_t from,
                                  uint64_t to) {
  std::vector<Token> t;
  uint64_t position = base;
  for (uint64_t i = 0; i < n && position < to;) {
    const uint8_t b = s[i];
    const uint32_t type = b & 3;
    const uint32_t size = type == 0 ? 1 + (b >> 4) : type + 1;
    const uint64_t produced = type == 0 ? (b >> 4) : (b & 0xC) + 4;
    if (position >= from) t.push_back({position, i, size});
    position += produced;
    i += size;
  }
  return t;
}

// Compares the tokens of both streams from the first input position at or after `from` where both
// start a token, up to `to`; returns how many matched tokens were 4-byte tokens.
int expect_same_tokens(const uint8_t* big, const std::vector<Token>& a, const uint8_t* small,
                       const std::vector<Token>& b, uint64_t sync_limit) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size() && a[i].position != b[j].position) {
    if (a[i].position < b[j].position) ++i; else ++j;
  }
  EXPECT_TRUE(i < a.size() && j < b.size() && a[i].position <= sync_limit)
      << "the passes never start a token at the same position before the planted data";
  int long_tokens = 0;
  for (; i < a.size() && j < b.size(); ++i, ++j) {
    EXPECT_EQ(a[i].position, b[j].position);
    EXPECT_EQ(a[i].size, b[j].size);
    if (a[i].position != b[j].position || a[i].size != b[j].size) return long_tokens;
    EXPECT_EQ(0, std::memcmp(big + a[i].offset, small + b[j].offset, a[i].size))
        << "token at input position " << a[i].position;
    long_tokens += (big[a[i].offset] & 3) == 3;
  }
  return long_tokens;
}

TEST(AnySize, TokensPast32BitsAreThoseOfASmallFile) {
  Bytes planted = corpus_file("linux100.tar.1m");
  if (planted.size() < kPlanted) planted = random_bytes(kPlanted, 9);
  planted.resize(kPlanted);
  const Generated input(planted);

  const TempFolder folder;
  const std::string path = (folder.root() / "stream").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());
  GeneratedSource source(input, kSize);
  FileSink sink(fd);
  CompressSettings settings;
  settings.size_hint = kSize;
  CompressSummary summary;
  ASSERT_EQ(compress_stream(source, sink, settings, &summary), CompressStatus::kOk);
  EXPECT_EQ(summary.in_bytes, kSize);
  ASSERT_EQ(summary.out_bytes, sink.bytes);
  auto* big = static_cast<const uint8_t*>(
      ::mmap(nullptr, sink.bytes, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_NE(big, MAP_FAILED);

  // The whole stream decodes to the input's size.
  uint64_t decoded = 0;
  for (uint64_t i = 0; i < sink.bytes;) {
    const uint8_t b = big[i];
    const uint32_t type = b & 3;
    decoded += type == 0 ? (b >> 4) : (b & 0xC) + 4;
    i += type == 0 ? 1 + (b >> 4) : type + 1;
  }
  EXPECT_EQ(decoded, kSize);

  for (uint64_t x : kAnchors) {
    SCOPED_TRACE(x);
    // The small file: the 2^28 bytes before the planted data and a little more on both sides.
    const uint64_t start = x - kFarEcho - 4096;
    const uint64_t end = x + kPlanted + 4096;
    Bytes small_input(end - start);
    input.fill(start, small_input.data(), small_input.size());
    Bytes small(max_stream_size(small_input.size()) + kBufferSlack);
    CompressionStats stats;
    const uint32_t n = encode_stream(small_input.data(), static_cast<uint32_t>(small_input.size()),
                                     small.data(), &stats);
    const auto a = tokens_between(big, sink.bytes, 0, x - 4096, x + kPlanted);
    const auto b = tokens_between(small.data(), n, start, x - 4096, x + kPlanted);
    const int long_tokens = expect_same_tokens(big, a, small.data(), b, x);
    // The first half repeats within the reach: 4-byte tokens code it.
    EXPECT_GT(long_tokens, 100);
  }
  ::munmap(const_cast<uint8_t*>(big), sink.bytes);
  ::close(fd);
}

}  // namespace
}  // namespace velorinth::test
