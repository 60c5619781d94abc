// Chunked streams through the stream core: compress_chunked writes the library's chunked stream
// from a source of known or unknown size (a pipe) on any number of threads, the plain loop reads
// it back, decompress_stream decodes it from its index in a regular file and in order from a
// pipe with the same bytes, and a damaged index or chunk, a cut, a chunk that does not match its
// record, a failing source or sink are reported, never decoded to other bytes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chunked.h"
#include "chunked_stream_util.h"
#include "codec.h"
#include "decompress.h"
#include "marked_stream_util.h"
#include "support.h"

namespace velorinth::test {
namespace {

// The input in memory, handed out as a ByteSource does; fails from `fail_at` bytes on.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(const Bytes& data, size_t fail_at = SIZE_MAX)
      : data_(data), fail_at_(fail_at) {}
  int64_t read(uint8_t* out, size_t n) override {
    if (at_ + n > fail_at_) return -1;
    const size_t k = std::min(n, data_.size() - at_);
    if (k > 0) std::memcpy(out, data_.data() + at_, k);  // an empty input has no data()
    at_ += k;
    return static_cast<int64_t>(k);
  }

 private:
  const Bytes& data_;
  size_t at_ = 0;
  size_t fail_at_;
};

// Keeps what it is given; refuses everything once it holds `fail_after` bytes.
class CollectingSink final : public ByteSink {
 public:
  bool write(const uint8_t* data, size_t n) override {
    if (bytes.size() + n > fail_after) {
      errno = ENOSPC;
      return false;
    }
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
  Bytes bytes;
  size_t fail_after = SIZE_MAX;
};

// The library's chunked stream of the whole input, and its counters.
Bytes library_stream(const Bytes& input, uint32_t chunk_size, CompressionStats* stats = nullptr) {
  Bytes s(max_chunked_stream_size(input.size(), chunk_size));
  CompressionStats ignored;
  s.resize(encode_chunked_stream(input.data(), input.size(), chunk_size, s.data(),
                                 stats != nullptr ? stats : &ignored, 1));
  return s;
}

CompressSettings settings_for(const Bytes& input, unsigned threads, bool size_known) {
  CompressSettings s;
  s.threads = threads;
  s.size_hint = size_known ? input.size() : kUnknownSize;
  return s;
}

Bytes core_stream(const Bytes& input, uint32_t chunk_size, const CompressSettings& settings,
                  CompressSummary* summary = nullptr) {
  MemorySource source(input);
  CollectingSink sink;
  CompressSummary ignored;
  EXPECT_EQ(compress_chunked(source, sink, settings, chunk_size,
                             summary != nullptr ? summary : &ignored),
            CompressStatus::kOk);
  return sink.bytes;
}

struct Case {
  const char* name;
  Bytes input;
  uint32_t chunk_size;
};

std::vector<Case> cases() {
  return {{"empty", {}, 4096},
          {"one byte", {0x5A}, 4096},
          {"one byte, one-byte chunks", {0x5A}, 1},
          {"chunks that divide the input", text_input(120000, 1), 20000},
          {"chunks that do not divide it", text_input(120000, 2), 7001},
          {"one chunk larger than the input", text_input(30000, 3), 1 << 20},
          {"random bytes, many small chunks", random_bytes(20000, 4), 999}};
}

TEST(ChunkedStreamTest, CompressionWritesTheLibrarysChunkedStream) {
  for (const Case& c : cases()) {
    CompressionStats want_stats;
    const Bytes want = library_stream(c.input, c.chunk_size, &want_stats);
    for (const unsigned threads : {1u, 3u, 0u}) {
      for (const bool size_known : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads" +
                     (size_known ? "" : ", size unknown"));
        CompressSummary summary;
        EXPECT_EQ(core_stream(c.input, c.chunk_size, settings_for(c.input, threads, size_known),
                              &summary),
                  want);
        EXPECT_EQ(summary.in_bytes, c.input.size());
        EXPECT_EQ(summary.out_bytes, want.size());
        EXPECT_EQ(summary.stats, want_stats);
      }
    }
  }
}

TEST(ChunkedStreamTest, ThePlainLoopReadsTheStreamAsTheInput) {
  const Bytes input = text_input(300000, 5);
  Bytes stream = core_stream(input, 65536, settings_for(input, 0, true));
  TrailerInfo info;
  ASSERT_EQ(find_trailer(stream.data(), stream.size(), &info), TrailerStatus::kValid);
  EXPECT_EQ(info.chunk_count, 5u);
  const size_t size = stream.size();
  stream.resize(size + kDecodeSlack, 0);
  Bytes out(input.size() + kDecodeSlack);
  ASSERT_EQ(decode_stream(stream.data(), static_cast<uint32_t>(size), out.data()), input.size());
  out.resize(input.size());
  EXPECT_EQ(out, input);
}

// A pipe whose writer sends `data` in random pieces with pauses, as a slow producer does.
class FeedingPipe {
 public:
  explicit FeedingPipe(const Bytes& data) {
    // The reader may close its end before the writer is done: a write then fails with EPIPE
    // instead of killing the test.
    ::signal(SIGPIPE, SIG_IGN);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    read_end_ = p[0];
    writer_ = std::thread([this, &data, fd = p[1]] {
      std::mt19937 rng(static_cast<uint32_t>(data.size()));
      for (size_t at = 0; at < data.size() && !closing_;) {
        const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 30000);
        const ssize_t w = ::write(fd, data.data() + at, n);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
        if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
    });
  }
  ~FeedingPipe() {
    closing_ = true;
    ::close(read_end_);
    writer_.join();
  }
  int fd() const { return read_end_; }

 private:
  int read_end_ = -1;
  std::atomic<bool> closing_{false};
  std::thread writer_;
};

TEST(ChunkedStreamTest, CompressionFromAPipe) {
  const Bytes input = text_input(250000, 6);
  FeedingPipe pipe(input);
  FdSource source(pipe.fd());
  CollectingSink sink;
  CompressSettings settings;
  settings.threads = 2;
  uint64_t announced = 0;
  settings.on_start = [&](uint64_t size) { announced = size; };
  CompressSummary summary;
  ASSERT_EQ(compress_chunked(source, sink, settings, 16384, &summary), CompressStatus::kOk);
  EXPECT_EQ(sink.bytes, library_stream(input, 16384));
  // Far more chunks than the few read before the coding starts (two threads, two chunks each
  // way): the size is not known then.
  EXPECT_EQ(announced, kUnknownSize);
  EXPECT_EQ(summary.in_bytes, input.size());
}

TEST(ChunkedStreamTest, TheBudgetAndTheThreadsChangeOnlyTheSchedule) {
  const Bytes input = text_input(200000, 7);
  const Bytes want = library_stream(input, 10000);
  for (const uint64_t budget : {uint64_t{1}, uint64_t{300} << 20, kCompressMemoryBudget}) {
    for (const unsigned threads : {1u, 2u, 16u}) {
      CompressSettings s = settings_for(input, threads, true);
      s.memory_budget = budget;
      EXPECT_EQ(core_stream(input, 10000, s), want) << budget << " " << threads;
    }
  }
}

TEST(ChunkedStreamTest, StartAndProgressReportTheSize) {
  const Bytes input = text_input(400000, 8);
  for (const bool size_known : {true, false}) {
    SCOPED_TRACE(size_known);
    CompressSettings s = settings_for(input, 2, size_known);
    std::vector<uint64_t> starts;
    std::atomic<uint64_t> most{0};
    std::atomic<bool> other_size{false};
    const uint64_t told = size_known ? input.size() : kUnknownSize;
    s.on_start = [&](uint64_t size) { starts.push_back(size); };
    s.on_progress = [&](uint64_t done, uint64_t size) {
      most = std::max<uint64_t>(most, done);
      if (size != told) other_size = true;
    };
    core_stream(input, 8192, s);
    EXPECT_EQ(starts, std::vector<uint64_t>{told});
    EXPECT_LE(most.load(), input.size());
    EXPECT_FALSE(other_size.load());
  }
  // An input that ends among the first chunks read has its size told, pipe or not.
  CompressSettings s = settings_for(input, 4, false);
  uint64_t announced = 0;
  s.on_start = [&](uint64_t size) { announced = size; };
  core_stream(input, 1 << 20, s);
  EXPECT_EQ(announced, input.size());
}

TEST(ChunkedStreamTest, FailuresOfTheSourceAndTheSinkAndAChangedSize) {
  const Bytes input = text_input(100000, 9);
  CompressSummary summary;
  {
    MemorySource source(input, 50000);
    CollectingSink sink;
    EXPECT_EQ(compress_chunked(source, sink, settings_for(input, 2, true), 4096, &summary),
              CompressStatus::kReadError);
  }
  for (const size_t fail_after : {size_t{0}, size_t{20000}, library_stream(input, 4096).size() - 1}) {
    MemorySource source(input);
    CollectingSink sink;
    sink.fail_after = fail_after;
    EXPECT_EQ(compress_chunked(source, sink, settings_for(input, 2, true), 4096, &summary),
              CompressStatus::kWriteError)
        << fail_after;
  }
  // A file measured at one size that reads at another, past the chunks read before coding.
  for (const uint64_t measured : {input.size() / 2, input.size() * 2}) {
    MemorySource source(input);
    CollectingSink sink;
    CompressSettings s = settings_for(input, 1, true);
    s.size_hint = measured;
    EXPECT_EQ(compress_chunked(source, sink, s, 4096, &summary), CompressStatus::kSizeChanged)
        << measured;
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

// A file holding `prefix` bytes of other data, then the stream, open and positioned at the
// stream; removed when the object goes.
class StreamFile {
 public:
  explicit StreamFile(const Bytes& stream, size_t prefix = 0) {
    char name[] = "/tmp/velorinth-chunked-XXXXXX";
    fd_ = ::mkstemp(name);
    EXPECT_GE(fd_, 0);
    ::unlink(name);
    const Bytes junk(prefix, 0x11);
    EXPECT_EQ(::write(fd_, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    EXPECT_EQ(::write(fd_, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    EXPECT_EQ(::lseek(fd_, static_cast<off_t>(prefix), SEEK_SET), static_cast<off_t>(prefix));
  }
  ~StreamFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Decoded {
  DecompressStatus status;
  DecompressSummary summary;
  Bytes bytes;
  bool from_index = false;
};

DecompressSettings threads_setting(unsigned threads) {
  DecompressSettings s;
  s.threads = threads;
  return s;
}

// decompress_chunked on a file of the stream: whether it took the stream, and what it gave.
Decoded from_index(const Bytes& stream, const DecompressSettings& settings, size_t prefix = 0) {
  const StreamFile file(stream, prefix);
  Decoded d{};
  CollectingSink sink;
  d.from_index = decompress_chunked(file.fd(), sink, settings, &d.summary, &d.status);
  d.bytes = sink.bytes;
  return d;
}

// decompress_stream on a file of the stream, or on a pipe.
Decoded decompressed(const Bytes& stream, bool from_pipe, unsigned threads = 0) {
  Decoded d{};
  CollectingSink sink;
  if (from_pipe) {
    const FeedingPipe pipe(stream);
    d.status = decompress_stream(pipe.fd(), sink, threads_setting(threads), &d.summary);
  } else {
    const StreamFile file(stream);
    d.status = decompress_stream(file.fd(), sink, threads_setting(threads), &d.summary);
  }
  d.bytes = sink.bytes;
  return d;
}

int g_clock_reads = 0;
int32_t counting_clock() { return ++g_clock_reads; }

TEST(ChunkedStreamTest, DecodingFromTheIndexAndInOrderGiveTheSameBytes) {
  for (const Case& c : cases()) {
    const Bytes stream = library_stream(c.input, c.chunk_size);
    for (const unsigned threads : {1u, 2u, 7u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      DecompressSettings s = threads_setting(threads);
      s.start_clock = counting_clock;
      s.end_clock = counting_clock;
      g_clock_reads = 0;
      const Decoded d = from_index(stream, s);
      // An empty input has no chunks, hence no index: the in-order decoder takes it.
      ASSERT_EQ(d.from_index, !c.input.empty());
      if (!d.from_index) continue;
      ASSERT_EQ(d.status, DecompressStatus::kOk);
      EXPECT_EQ(d.bytes, c.input);
      EXPECT_EQ(d.summary.in_bytes, stream.size());
      EXPECT_EQ(d.summary.out_bytes, c.input.size());
      EXPECT_EQ(g_clock_reads, 2);
      EXPECT_EQ(d.summary.start_tick, 1);
      EXPECT_EQ(d.summary.end_tick, 2);
    }
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pipe ? ", decompress_stream, pipe" : ", decompress_stream, file"));
      const Decoded d = decompressed(stream, pipe);
      ASSERT_EQ(d.status, DecompressStatus::kOk);
      EXPECT_EQ(d.bytes, c.input);
      EXPECT_EQ(d.summary.in_bytes, stream.size());
      EXPECT_EQ(d.summary.out_bytes, c.input.size());
    }
  }
}

TEST(ChunkedStreamTest, AStreamAfterTheFileOffsetIsDecodedFromThere) {
  const Bytes input = text_input(90000, 10);
  const Decoded d = from_index(library_stream(input, 10000), DecompressSettings{}, 12345);
  ASSERT_TRUE(d.from_index);
  EXPECT_EQ(d.status, DecompressStatus::kOk);
  EXPECT_EQ(d.bytes, input);
}

TEST(ChunkedStreamTest, StreamsWithoutAnIndexAreLeftToTheInOrderDecoder) {
  const Bytes text = text_input(50000, 11);
  Bytes marked(max_marked_stream_size(text.size()));
  CompressionStats stats;
  marked.resize(encode_marked_stream(text.data(), static_cast<uint32_t>(text.size()),
                                     marked.data(), &stats));
  const Bytes chunked = library_stream(text, 8192);
  const struct {
    const char* name;
    Bytes stream;
  } streams[] = {
      {"empty file", {}},
      {"plain stream", bare_stream(text)},
      {"marked stream without an index", marked},
      {"chunked stream without its marker", Bytes(chunked.begin() + kStartMarkerSize, chunked.end())},
      {"chunked stream cut by a byte", Bytes(chunked.begin(), chunked.end() - 1)},
      {"chunked stream with a byte more", [&] {
         Bytes b = chunked;
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(from_index(s.stream, DecompressSettings{}).from_index);
  }
  // Nor is a pipe read for an index.
  const FeedingPipe pipe(chunked);
  CollectingSink sink;
  DecompressSummary summary;
  DecompressStatus status;
  EXPECT_FALSE(decompress_chunked(pipe.fd(), sink, DecompressSettings{}, &summary, &status));
}

TEST(ChunkedStreamTest, DamageIsRefusedFromTheIndexAndInOrder) {
  const Bytes input = text_input(200000, 12);
  const Bytes good = library_stream(input, 30000);
  TrailerInfo info;
  ASSERT_EQ(find_trailer(good.data(), good.size(), &info), TrailerStatus::kValid);
  const size_t trailer_at = good.size() - info.trailer_size;
  const size_t second_chunk = kStartMarkerSize + read_chunk_record(good.data(), good.size(), info, 0).stream_size;

  // Two chunks whose records lie: a checksum that the trailer's own checksum covers, so the
  // trailer is valid and only the chunk's decoding can tell.
  const Bytes a = text_input(3000, 13), b = text_input(2000, 14);
  Bytes ab;
  const Bytes lying = chunked_with_a_lying_record(a, b, bare_stream(a), bare_stream(b), &ab);
  // A second chunk that is sound only after the first: a 16-byte match 16 bytes back.
  const Bytes lits = random_bytes(16, 15);
  Bytes s0(lits.begin(), lits.begin() + 15);
  s0.insert(s0.begin(), 0xF0);
  s0.insert(s0.end(), {uint8_t{0x10}, lits[15]});
  const Bytes s1 = {0x0D, 0x01};
  Bytes twice = lits;
  twice.insert(twice.end(), lits.begin(), lits.end());

  const auto flipped = [&](size_t at) {
    Bytes s = good;
    s[at] ^= 0x20;
    return s;
  };
  // from_index: decoded from the index (the damage is in a chunk), not left to the in-order
  // decoder. whole_sound: the stream is sound as one stream, whose whole checksums match: only a
  // reader of the index, which checks each chunk against its record, refuses it.
  const struct {
    const char* name;
    Bytes stream;
    bool from_index;
    bool whole_sound;
  } damaged[] = {
      {"a token byte of the second chunk", flipped(second_chunk + 100), true, false},
      {"a byte of the last chunk", flipped(trailer_at - 3), true, false},
      {"a byte of the index's first record", flipped(trailer_at + 4 * 28 + 5), false, false},
      {"a byte of the index's last record", flipped(trailer_at + 4 * 28 + 96 * 6 + 40), false,
       false},
      {"the file cut in its middle", Bytes(good.begin(), good.begin() + good.size() / 2), false,
       false},
      {"the file cut before its last byte", Bytes(good.begin(), good.end() - 1), false, false},
      {"a record whose checksum does not match its chunk", lying, true, true},
      {"a chunk whose match reaches into the chunk before",
       assemble_chunked({s0, s1}, {record_of(s0, lits), record_of(s1, lits)}, twice), true,
       true},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    for (const unsigned threads : {1u, 0u}) {
      const Decoded r = from_index(d.stream, threads_setting(threads));
      EXPECT_EQ(r.from_index, d.from_index);
      if (r.from_index) {
        EXPECT_EQ(r.status, DecompressStatus::kBadStream);
      }
      EXPECT_EQ(decompressed(d.stream, false, threads).status, DecompressStatus::kBadStream);
    }
    const Decoded in_order = decompressed(d.stream, true);
    EXPECT_EQ(in_order.status, d.whole_sound ? DecompressStatus::kOk : DecompressStatus::kBadStream);
  }
}

TEST(ChunkedStreamTest, ASinkThatFailsEndsTheDecoding) {
  const Bytes input = text_input(300000, 16);
  const Bytes stream = library_stream(input, 20000);
  for (const size_t fail_after : {size_t{0}, size_t{150000}, input.size() - 1}) {
    const StreamFile file(stream);
    CollectingSink sink;
    sink.fail_after = fail_after;
    DecompressSummary summary;
    EXPECT_EQ(decompress_stream(file.fd(), sink, DecompressSettings{}, &summary),
              DecompressStatus::kWriteError)
        << fail_after;
    EXPECT_EQ(summary.error, ENOSPC);
    EXPECT_LE(sink.bytes.size(), fail_after);
  }
}

}  // namespace
}  // namespace velorinth::test
