// Compression in pieces against the whole-input encoder: SegmentEncoder with pieces of any
// length, and compress_stream from a source to a sink with windows forced small by its memory
// budget, must give the same stream bytes, counters and progress lines as encode_stream.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec.h"
#include "compress.h"
#include "memory_byte_io.h"
#include "support.h"

namespace velorinth::test {
namespace {

struct Encoded {
  Bytes stream;
  CompressionStats stats{};
  std::string console;
};

Encoded whole(const Bytes& input, unsigned threads) {
  Encoded e;
  ConsoleCapture console;
  e.stream.resize(max_stream_size(input.size()) + kBufferSlack);
  const uint32_t n = encode_stream(input.data(), static_cast<uint32_t>(input.size()),
                                   e.stream.data(), &e.stats, console.file(), threads);
  e.stream.resize(n);
  e.console = console.text();
  return e;
}

// Pieces ending at the given positions (then at the input's end), the window always the whole
// input so far plus what a piece needs after its end.
Encoded in_pieces(const Bytes& input, const std::vector<uint64_t>& ends, unsigned threads) {
  Encoded e;
  ConsoleCapture console;
  SegmentEncoder encoder(input.size(), threads, console.file());
  Bytes out(max_stream_size(input.size()) + 64);
  std::vector<uint64_t> all(ends);
  all.push_back(input.size());
  for (uint64_t end : all) {
    if (end < encoder.position()) continue;
    const bool last = end == input.size();
    const uint64_t held = last ? input.size() : end + kTailGuardBytes;
    encoder.encode(input.data(), 0, held, end, out.data());
    e.stream.insert(e.stream.end(), out.begin(),
                    out.begin() + static_cast<ptrdiff_t>(encoder.settled_bytes()));
    encoder.take_settled(out.data());
  }
  EXPECT_EQ(encoder.pending_bytes(), 0u);
  EXPECT_EQ(encoder.stream_bytes(), e.stream.size());
  e.stats = encoder.stats();
  e.console = console.text();
  return e;
}

void expect_same(const Encoded& got, const Encoded& want) {
  EXPECT_EQ(got.stream, want.stream);
  EXPECT_TRUE(got.stats == want.stats);
  EXPECT_EQ(got.console, want.console);
}

// Pseudo-random bytes with repeats at every distance class, so that pieces cut through literal
// runs, short and long matches alike.
Bytes mixed(size_t n, uint32_t seed) {
  Bytes b = random_bytes(n, seed);
  for (size_t p = 300; p + 40 < n; p += 97) {
    const size_t back = (p / 97) % 4 == 0 ? 5000 : (p / 97) % 4 == 1 ? 70000 : 40;
    if (p >= back) std::memcpy(&b[p], &b[p - back], 20);
  }
  return b;
}

TEST(SegmentEncoder, PiecesGiveTheWholeInputsStream) {
  const Bytes sample = read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt");
  const Bytes data = mixed(400000, 7);
  // Runs of one byte value, the pieces' ends (where the history of the next window ends) inside
  // them, at their edges and 4095 bytes in.
  Bytes runs = mixed(300000, 8);
  std::fill(runs.begin() + 100000, runs.begin() + 180000, 0);
  for (size_t p = 190000, length = 3; p + length < 290000; p += 2 * length + 7, ++length) {
    std::fill_n(runs.begin() + static_cast<ptrdiff_t>(p), length % 41, uint8_t{0x20});
  }
  struct Case {
    const char* name;
    const Bytes& input;
    std::vector<uint64_t> ends;
  };
  const Case cases[] = {
      {"sample, pieces of 1 to 700 bytes", sample, {0, 1, 2, 17, 40, 700, 1400, 2000}},
      {"mixed, at and around multiples of 65536", data, {65535, 65536, 65537, 131072, 300000}},
      {"mixed, many short pieces", data, {1000, 1016, 1017, 1033, 5000, 5001, 70000, 399966}},
      {"runs, pieces ending in them", runs,
       {99990, 100000, 100003, 100016, 104095, 104111, 150000, 179990, 180001, 200000, 200013}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(threads);
      expect_same(in_pieces(c.input, c.ends, threads), whole(c.input, threads));
    }
  }
}

TEST(SegmentEncoder, EmptyAndTinyInputs) {
  for (size_t n : {0u, 1u, 33u, 34u, 35u}) {
    SCOPED_TRACE(n);
    const Bytes input = random_bytes(n, 3);
    expect_same(in_pieces(input, {}, 1), whole(input, 1));
  }
}

// A budget too small for anything makes every window the least one (kMinSegment positions), so
// a few dozen MiB are coded in several windows.
TEST(CompressStream, SmallWindowsGiveTheWholeInputsStream) {
  // Unoptimized builds (assertions on) code less: still more than one window.
#ifdef NDEBUG
  constexpr size_t kSize = size_t{40} << 20;
#else
  constexpr size_t kSize = size_t{20} << 20;
#endif
  Bytes input = corpus_file("linux100.tar", kSize);
  if (input.empty()) input = mixed(kSize, 11);
  const Encoded want = whole(input, 0);
  struct Run {
    uint64_t hint;
    unsigned threads;
  };
  for (const Run run : {Run{input.size(), 0}, Run{kUnknownSize, 1}}) {
    SCOPED_TRACE(run.threads);
    const uint64_t hint = run.hint;
    MemorySource source(input, 1 << 20);
    MemorySink sink;
    ConsoleCapture console;
    CompressSettings settings;
    settings.memory_budget = 1;
    settings.size_hint = hint;
    settings.threads = run.threads;
    settings.progress_lines = console.file();
    uint64_t started = 0;
    int windows = 0;
    settings.on_start = [&](uint64_t size) { started = size; };
    settings.on_progress = [&](uint64_t, uint64_t) { ++windows; };
    CompressSummary summary;
    ASSERT_EQ(compress_stream(source, sink, settings, &summary), CompressStatus::kOk);
    EXPECT_EQ(started, input.size());
    EXPECT_GE(windows, 2);
    EXPECT_EQ(sink.bytes, want.stream);
    EXPECT_TRUE(summary.stats == want.stats);
    EXPECT_EQ(summary.in_bytes, input.size());
    EXPECT_EQ(summary.out_bytes, want.stream.size());
    EXPECT_EQ(console.text(), want.console);
  }
}

// The core frames every kind of stream itself: its bytes are the library's whole-buffer ones
// for each framing, and the plain loop reads each back to the input.
TEST(CompressStream, FramesEveryKindOfStream) {
  for (const Bytes& input : {Bytes{}, Bytes{'a'}, mixed(20000, 5), mixed(size_t{3} << 20, 6)}) {
    const auto size32 = static_cast<uint32_t>(input.size());
    CompressionStats stats;
    Bytes bare(max_stream_size(input.size()));
    bare.resize(encode_stream(input.data(), size32, bare.data(), &stats));
    Bytes marked(max_marked_stream_size(input.size()));
    marked.resize(encode_marked_stream(input.data(), size32, marked.data(), &stats));
    Bytes chunked(max_chunked_stream_size(input.size(), 4096));
    chunked.resize(encode_chunked_stream(input.data(), input.size(), 4096, chunked.data()));
    const struct {
      const char* name;
      bool marked;
      uint32_t chunk_size;
      const Bytes& want;
    } framings[] = {{"bare", false, 0, bare}, {"marked", true, 0, marked},
                    {"chunked", false, 4096, chunked}, {"chunked, marked", true, 4096, chunked}};
    for (const auto& f : framings) {
      for (const uint64_t hint : {uint64_t{input.size()}, kUnknownSize}) {
        SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(input.size()) + " bytes" +
                     (hint == kUnknownSize ? ", size unknown" : ""));
        MemorySource source(input, 1 << 16);
        MemorySink sink;
        CompressSettings settings;
        settings.threads = 2;
        settings.size_hint = hint;
        settings.marked = f.marked;
        settings.chunk_size = f.chunk_size;
        CompressSummary summary;
        ASSERT_EQ(compress_stream(source, sink, settings, &summary), CompressStatus::kOk);
        EXPECT_EQ(sink.bytes, f.want);
        EXPECT_EQ(summary.in_bytes, input.size());
        EXPECT_EQ(summary.out_bytes, f.want.size());
        Bytes in = sink.bytes;
        in.resize(in.size() + kDecodeSlack, 0);
        Bytes out(input.size() + kDecodeSlack);
        EXPECT_EQ(decode_stream(in.data(), static_cast<uint32_t>(sink.bytes.size()), out.data()),
                  input.size());
        out.resize(input.size());
        EXPECT_EQ(out, input);
      }
    }
  }
}

// From 2^22 positions on, the pass runs in stretches on several threads and meets each stretch
// where both stand with no literal run open; inputs where that comes at once, late (long literal
// runs: random bytes) or never must all give the one-thread stream.
TEST(SegmentEncoder, PassInStretchesGivesTheOneThreadStream) {
  const size_t n = (size_t{5} << 20) + 12345;
  Bytes text = corpus_file("linux100.tar", n);
  if (text.size() < n) text = mixed(n, 21);
  Bytes zeros_then_random(n, 0);
  const Bytes r = random_bytes(n / 2, 22);
  std::copy(r.begin(), r.end(), zeros_then_random.begin() + static_cast<ptrdiff_t>(n / 2));
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {{"text", text}, {"mixed", mixed(n, 23)}, {"random", random_bytes(n, 24)},
               {"zeros then random", zeros_then_random}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded one = whole(c.input, 1);
    for (unsigned threads : {3u, 8u}) {
      SCOPED_TRACE(threads);
      expect_same(whole(c.input, threads), one);
    }
  }
}

// Thread count 0 follows the affinity mask, not the machine's core count.
TEST(AvailableCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(available_cpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(available_cpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace velorinth::test
