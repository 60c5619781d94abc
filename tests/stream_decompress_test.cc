// The streaming decompressor against the whole-buffer decoders: streams from files and pipes,
// input blocks that end every few bytes, windows that slide every few KiB, a sink that is slow
// or fails, inputs that cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "decompress.h"
#include "reference_decode.h"
#include "stream_format.h"
#include "support.h"

namespace velorinth::test {
namespace {

// A well-formed stream of about `size` decoded bytes: literal runs and matches that reach at
// most `reach` bytes back, often fewer than 16 (a copy that overlaps its source), in the
// smallest token that holds the offset.
Bytes local_stream(uint32_t seed, size_t size, uint32_t reach) {
  std::mt19937 rng(seed);
  Bytes s;
  size_t decoded = 0;
  while (decoded < size) {
    if (decoded < 16 || rng() % 3 == 0) {
      const uint32_t n = 1 + rng() % kMaxLiteralRun;
      s.push_back(static_cast<uint8_t>(n << 4));
      for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<uint8_t>(rng() % 7));
      decoded += n;
      continue;
    }
    uint32_t length = 4 * (1 + rng() % 4);
    const uint32_t far = static_cast<uint32_t>(std::min<size_t>(decoded, reach));
    const uint32_t offset = rng() % 2 ? length + rng() % (17 - length)
                                      : length + rng() % (far - length + 1);
    const uint32_t token_size = offset <= kMaxShortOffset ? 2 : offset <= kMaxMediumOffset ? 3 : 4;
    if (token_size == 4 && length == 4) length = 8;  // no 4-byte token carries length 4
    const uint32_t v = match_token_value(offset, length, token_size);
    for (uint32_t k = 0; k < token_size; ++k) s.push_back(static_cast<uint8_t>(v >> (8 * k)));
    decoded += length;
  }
  return s;
}

// Collects what it is given; fails with `error` once it holds `fail_after` bytes or more, and
// sleeps `pause` on each of its first calls.
class TestSink final : public ByteSink {
 public:
  bool write(const uint8_t* data, size_t n) override {
    EXPECT_FALSE(failed_) << "written to after failing";
    if (calls_++ < kSlowCalls) std::this_thread::sleep_for(pause);
    if (bytes.size() >= fail_after) {
      failed_ = true;
      errno = error;
      return false;
    }
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
  static constexpr int kSlowCalls = 20;
  Bytes bytes;
  size_t fail_after = SIZE_MAX;
  int error = ENOSPC;
  std::chrono::milliseconds pause{0};

 private:
  bool failed_ = false;
  int calls_ = 0;
};

// A file of the given bytes, open for reading; removed when the object goes.
class StreamFile {
 public:
  explicit StreamFile(const Bytes& bytes) {
    char name[] = "/tmp/velorinth-stream-XXXXXX";
    fd_ = ::mkstemp(name);
    EXPECT_GE(fd_, 0);
    ::unlink(name);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  }
  ~StreamFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Outcome {
  DecompressStatus status;
  DecompressSummary summary;
};

// Decompresses `stream` from a pipe that a thread fills in random pieces (keeping its end open
// until the decompression has returned, when hold_open), or from a file.
Outcome decompress_bytes(const Bytes& stream, const DecompressSettings& settings, TestSink& sink,
                         bool from_pipe, bool hold_open = false) {
  Outcome o{};
  if (!from_pipe) {
    const StreamFile file(stream);
    o.status = decompress_stream(file.fd(), sink, settings, &o.summary);
    return o;
  }
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::atomic<bool> returned{false};
  std::thread feeder([&] {
    std::mt19937 rng(static_cast<uint32_t>(stream.size()));
    for (size_t at = 0; at < stream.size() && !returned;) {
      const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 70000);
      const ssize_t w = ::write(p[1], stream.data() + at, n);
      if (w <= 0) break;  // the reading end is gone
      at += static_cast<size_t>(w);
    }
    while (hold_open && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(p[1]);
  });
  o.status = decompress_stream(p[0], sink, settings, &o.summary);
  returned = true;
  ::close(p[0]);
  feeder.join();
  return o;
}

struct Sizes {
  const char* name;
  size_t window, history, block;
};

// The program's sizes; blocks that cut nearly every token; windows that slide every few hundred
// bytes, or every few KiB with whole blocks.
constexpr Sizes kSizes[] = {
    {"program's sizes", kDecodeWindowSize, kMatchReach, kInputBlockSize},
    {"1-byte blocks", kDecodeWindowSize, kMatchReach, 1},
    {"7-byte blocks, sliding every 300 bytes", 5000 + 300, 5000, 7},
    {"4 KiB blocks, sliding every 20 KiB", 5000 + 20000, 5000, 4096},
};

DecompressSettings settings_for(const Sizes& sizes) {
  DecompressSettings s;
  s.window_size = sizes.window;
  s.history_size = sizes.history;
  s.input_block_size = sizes.block;
  return s;
}

TEST(StreamDecompress, StreamsDecodeAsTheCheckedDecoderDoes) {
  Bytes mixed = random_bytes(20000, 3);
  mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 15000);
  const struct {
    const char* name;
    Bytes stream;
  } streams[] = {
      {"local matches", local_stream(1, 40000, 5000)},
      {"encoded text", expect_round_trip(read_file(std::string(VELORINTH_SOURCE_DIR) +
                                                   "/tests/data/sample.txt"))},
      {"encoded random and repeated", expect_round_trip(mixed)},
      {"one literal", {0x10, 0x41}},
      {"empty", {}},
  };
  for (const auto& st : streams) {
    const auto expected = reference::decode(st.stream.data(), st.stream.size(), SIZE_MAX);
    ASSERT_TRUE(expected.has_value());
    // Far matches need the whole history: only the local stream goes through small windows.
    const bool local = std::string(st.name) == "local matches";
    for (const Sizes& sizes : kSizes) {
      if (!local && sizes.history < kMatchReach) continue;
      for (const bool pipe : {false, true}) {
        SCOPED_TRACE(std::string(st.name) + ", " + sizes.name + (pipe ? ", pipe" : ", file"));
        TestSink sink;
        const Outcome o = decompress_bytes(st.stream, settings_for(sizes), sink, pipe);
        EXPECT_EQ(o.status, DecompressStatus::kOk);
        EXPECT_EQ(sink.bytes, *expected);
        EXPECT_EQ(o.summary.in_bytes, st.stream.size());
        EXPECT_EQ(o.summary.out_bytes, expected->size());
      }
    }
  }
}

TEST(StreamDecompress, SlowSinkBehindASlidingWindow) {
  // The decoder must not write over window bytes the sink has not taken yet.
  const Bytes stream = local_stream(2, 400000, 3000);
  const auto expected = reference::decode(stream.data(), stream.size(), SIZE_MAX);
  ASSERT_TRUE(expected.has_value());
  TestSink sink;
  sink.pause = std::chrono::milliseconds(2);
  DecompressSettings s;
  s.window_size = 3000 + 9000;
  s.history_size = 3000;
  s.input_block_size = 100;
  const Outcome o = decompress_bytes(stream, s, sink, false);
  EXPECT_EQ(o.status, DecompressStatus::kOk);
  EXPECT_EQ(sink.bytes, *expected);
}

TEST(StreamDecompress, MalformedStreamsAreRefused) {
  const Bytes good = local_stream(3, 50000, 5000);
  std::vector<Bytes> bad;
  for (size_t cut : {size_t{1}, size_t{2}, good.size() / 2, good.size() - 1}) {
    bad.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
  }
  Bytes far = good;  // a match reaching one byte before the first decoded one
  const auto decoded = reference::decode(good.data(), good.size(), SIZE_MAX);
  ASSERT_TRUE(decoded.has_value());
  const uint32_t v = match_token_value(static_cast<uint32_t>(decoded->size() + 1), 16, 4);
  for (int k = 0; k < 4; ++k) far.push_back(static_cast<uint8_t>(v >> (8 * k)));
  far.insert(far.end(), {0x10, 0x41});
  bad.push_back(far);
  bad.push_back(Bytes(4096, 0));   // a zero-filled file: literal headers that count 0
  bad.push_back(Bytes{0x00});
  for (size_t i = 0; i < bad.size(); ++i) {
    const Bytes& stream = bad[i];
    // Refused: what the reference refuses, and a stream that is not empty but decodes to
    // nothing. A cut that falls between two tokens leaves a well-formed stream: not a case here.
    const auto reference = reference::decode(stream.data(), stream.size(), SIZE_MAX);
    if (reference.has_value() && !reference->empty()) continue;
    for (const Sizes& sizes : kSizes) {
      SCOPED_TRACE("bad stream " + std::to_string(i) + ", " + sizes.name);
      TestSink sink;
      EXPECT_EQ(decompress_bytes(stream, settings_for(sizes), sink, false).status,
                DecompressStatus::kBadStream);
    }
  }
}

// A stream with the start marker must end in the trailer that matches it: a sample of its cuts
// and of single-bit flips are refused, in whole blocks and in blocks of a few bytes.
TEST(StreamDecompress, MarkedStreamsAreChecked) {
  const Bytes input = read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt");
  Bytes marked(max_marked_stream_size(input.size()));
  CompressionStats stats;
  marked.resize(encode_marked_stream(input.data(), static_cast<uint32_t>(input.size()),
                                     marked.data(), &stats));
  ASSERT_TRUE(has_start_marker(marked.data(), marked.size()));
  for (const Sizes& sizes : kSizes) {
    SCOPED_TRACE(sizes.name);
    TestSink sink;
    const Outcome o = decompress_bytes(marked, settings_for(sizes), sink, false);
    EXPECT_EQ(o.status, DecompressStatus::kOk);
    EXPECT_EQ(sink.bytes, input);
  }
  std::mt19937 rng(8);
  int tried = 0;
  for (size_t cut = 0; cut < marked.size(); cut += 1 + rng() % 20, ++tried) {
    const Sizes& sizes = kSizes[static_cast<size_t>(tried) % 4 == 3 ? 2 : 0];
    TestSink sink;
    const Bytes s(marked.begin(), marked.begin() + static_cast<ptrdiff_t>(cut));
    // The empty stream is the one cut that stands: it is a stream of its own.
    EXPECT_EQ(decompress_bytes(s, settings_for(sizes), sink, false).status,
              cut == 0 ? DecompressStatus::kOk : DecompressStatus::kBadStream)
        << "cut at " << cut;
  }
  for (int flip = 0; flip < 200; ++flip) {
    Bytes s = marked;
    const size_t at = rng() % s.size();
    s[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    TestSink sink;
    EXPECT_EQ(decompress_bytes(s, {}, sink, false).status, DecompressStatus::kBadStream)
        << "bit flipped at " << at;
  }
  // Without its marker the stream still ends in a trailer: refused as a damaged marked one.
  Bytes unmarked(marked.begin() + kStartMarkerSize, marked.end());
  TestSink sink;
  EXPECT_EQ(decompress_bytes(unmarked, {}, sink, false).status, DecompressStatus::kBadStream);
}

TEST(StreamDecompress, OffsetsBeyondTheHistoryKeptAreRefused) {
  // Matches up to 6000 bytes back with a window that keeps 5000: sound for the whole-buffer
  // decoder, refused once the window has slid.
  const Bytes stream = local_stream(4, 200000, 6000);
  ASSERT_TRUE(reference::decode(stream.data(), stream.size(), SIZE_MAX).has_value());
  TestSink sink;
  EXPECT_EQ(decompress_bytes(stream, settings_for(kSizes[2]), sink, false).status,
            DecompressStatus::kBadStream);
}

TEST(StreamDecompress, BadStreamFromAPipeThatStaysOpen) {
  // The decompression returns as soon as the stream is known to be bad, though the pipe's
  // writer neither writes nor closes it.
  Bytes stream = local_stream(5, 10000, 4000);
  stream.insert(stream.end(), {0x0F, 0xFF, 0xFF, 0xFF});  // 16 bytes from 2^28 - 1 back
  TestSink sink;
  EXPECT_EQ(decompress_bytes(stream, {}, sink, true, true).status, DecompressStatus::kBadStream);
}

// Which rule a refused stream broke, from a file and from a pipe: the stream's end, read on
// after refused tokens, tells a cut stream from a damaged one; a pipe that stays open past the
// patience leaves it unknown (a marked stream: damaged).
TEST(StreamDecompress, RefusalsSayWhichRuleBroke) {
  const Bytes input = random_bytes(200000, 9);
  Bytes marked(max_marked_stream_size(input.size()));
  CompressionStats stats;
  marked.resize(encode_marked_stream(input.data(), static_cast<uint32_t>(input.size()),
                                     marked.data(), &stats));
  Bytes bad_token = local_stream(5, 10000, 4000);
  bad_token.insert(bad_token.end(), {0x0F, 0xFF, 0xFF, 0xFF});  // 16 bytes from 2^28 - 1 back
  Bytes marked_bad_token = marked;
  marked_bad_token[kStartMarkerSize] = 0x0D;  // a match before any decoded byte
  Bytes marked_flipped = marked;
  marked_flipped[marked.size() / 2] ^= 0x40;
  const struct {
    const char* name;
    Bytes stream;
    bool marked;
    StreamRefusal refusal;
    bool hold_open;
  } cases[] = {
      {"bad tokens", bad_token, false, StreamRefusal::kMalformed, false},
      {"marked, cut", Bytes(marked.begin(), marked.begin() + 100001), true,
       StreamRefusal::kTruncated, false},
      {"marked, trailer cut", Bytes(marked.begin(), marked.end() - 10), true,
       StreamRefusal::kTruncated, false},
      {"marked, bad tokens", marked_bad_token, true, StreamRefusal::kDamaged, false},
      {"marked, flipped", marked_flipped, true, StreamRefusal::kDamaged, false},
      {"zero-filled", Bytes(4096, 0), false, StreamRefusal::kMalformed, false},
      {"bad tokens, pipe held open", bad_token, false, StreamRefusal::kUnknown, true},
      {"marked, bad tokens, pipe held open", marked_bad_token, true, StreamRefusal::kDamaged,
       true},
  };
  for (const auto& c : cases) {
    for (const bool from_pipe : {false, true}) {
      if (c.hold_open && !from_pipe) continue;
      SCOPED_TRACE(testing::Message() << c.name << (from_pipe ? ", from a pipe" : ", from a file"));
      TestSink sink;
      const Outcome o = decompress_bytes(c.stream, {}, sink, from_pipe, c.hold_open);
      EXPECT_EQ(o.status, DecompressStatus::kBadStream);
      EXPECT_EQ(o.summary.marked, c.marked);
      EXPECT_EQ(o.summary.refusal, c.refusal);
    }
  }
  TestSink sink;
  const Outcome good = decompress_bytes(marked, {}, sink, true);
  EXPECT_EQ(good.status, DecompressStatus::kOk);
  EXPECT_TRUE(good.summary.marked);
  EXPECT_EQ(good.summary.refusal, StreamRefusal::kNone);
}

TEST(StreamDecompress, FailingSinkEndsTheRun) {
  const Bytes stream = local_stream(6, 3000000, 100000);
  for (const size_t fail_after : {size_t{0}, size_t{1} << 20}) {
    SCOPED_TRACE(fail_after);
    TestSink sink;
    sink.fail_after = fail_after;
    const Outcome o = decompress_bytes(stream, {}, sink, false);
    EXPECT_EQ(o.status, DecompressStatus::kWriteError);
    EXPECT_EQ(o.summary.error, ENOSPC);
    EXPECT_LT(sink.bytes.size(), fail_after + kOutputPieceSize);
  }
}

TEST(StreamDecompress, UnreadableInputIsAReadError) {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  TestSink sink;
  DecompressSummary summary;
  EXPECT_EQ(decompress_stream(fd, sink, {}, &summary), DecompressStatus::kReadError);
  EXPECT_EQ(summary.error, EISDIR);
  ::close(fd);
}

// The decoding thread's clock readings bound the decoding, and on_start comes first.
int32_t g_clock = 0;
std::thread::id g_clock_thread;
int32_t fake_clock() {
  g_clock_thread = std::this_thread::get_id();
  return ++g_clock;
}

TEST(StreamDecompress, EventsAndClockReadings) {
  const Bytes stream = local_stream(7, 100000, 5000);
  TestSink sink;
  int started = 0;
  DecompressSettings s;
  s.on_start = [&] {
    ++started;
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_EQ(g_clock, 0);
  };
  s.start_clock = fake_clock;
  s.end_clock = fake_clock;
  const Outcome o = decompress_bytes(stream, s, sink, false);
  EXPECT_EQ(o.status, DecompressStatus::kOk);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(o.summary.start_tick, 1);
  EXPECT_EQ(o.summary.end_tick, 2);
  EXPECT_EQ(g_clock_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace velorinth::test
