// The stream core's memory estimate held to the real allocation: this program counts every byte
// that operator new hands out and keeps the peak, and the encoder's estimate for an input, and a
// compression under a budget, must stay at or above what was really held.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "compress.h"
#include "memory_byte_io.h"
#include "support.h"

namespace {

std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void count(int64_t bytes) {
  const int64_t now = g_held.fetch_add(bytes) + bytes;
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  count(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  count(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace velorinth::test {
namespace {

// The most bytes held at once while `work` runs, beyond those held when it starts.
template <class Work>
uint64_t peak_during(Work&& work) {
  const int64_t base = g_held.load();
  g_peak.store(base);
  work();
  return static_cast<uint64_t>(g_peak.load() - base);
}

struct Case {
  std::string name;
  Bytes input;
};

// Inputs whose positions fall into a few giant groups (short periods: every group one class at
// every level), into many small ones (random bytes), and real data where there is some.
std::vector<Case> cases() {
  constexpr size_t kSize = size_t{24} << 20;
  std::vector<Case> c;
  c.push_back({"period 3", periodic(kSize, 3, 1)});
  c.push_back({"period 5", periodic(kSize, 5, 2)});
  c.push_back({"random", random_bytes(kSize, 3)});
  Bytes tar = corpus_file("linux100.tar", kSize);
  if (tar.size() == kSize) c.push_back({"linux100.tar", std::move(tar)});
  return c;
}

TEST(EncoderMemory, EstimateHoldsWhatTheEncoderAllocates) {
  for (const Case& c : cases()) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
      const uint64_t estimate =
          estimate_encoder_memory(c.input.data(), c.input.size()).bytes(threads);
      Bytes out(max_stream_size(c.input.size()));
      CompressionStats stats;
      const uint64_t peak = peak_during([&] {
        encode_stream(c.input.data(), static_cast<uint32_t>(c.input.size()), out.data(), &stats,
                      nullptr, threads);
      });
      EXPECT_LE(peak, estimate);
      // An estimate many times the real figure would cut windows for nothing.
      EXPECT_LE(estimate, 4 * peak + (uint64_t{80} << 20));
    }
  }
}

// A period-3 input under a budget that the windows' index, with history indexed again each time,
// passes when four threads refine its three giant groups at once: the core takes fewer threads,
// stays inside the budget and writes the same stream.
TEST(EncoderMemory, CompressionStaysInsideItsBudgetOnAShortPeriod) {
  const Bytes input = periodic(size_t{48} << 20, 3, 7);
  CompressSettings settings;
  settings.threads = 4;
  settings.size_hint = input.size();
  settings.memory_budget = uint64_t{768} << 20;
  const uint64_t stream_size = max_stream_size(input.size());
  MemorySink sink;
  sink.bytes.reserve(stream_size);  // held before the count starts: the sink is not the core's
  CompressSummary summary;
  CompressStatus status = CompressStatus::kReadError;
  const uint64_t peak = peak_during([&] {
    MemorySource source(input);
    status = compress_stream(source, sink, settings, &summary);
  });
  ASSERT_EQ(status, CompressStatus::kOk);
  EXPECT_LE(peak, settings.memory_budget);
  Bytes whole(stream_size);
  CompressionStats stats;
  whole.resize(encode_stream(input.data(), static_cast<uint32_t>(input.size()), whole.data(),
                             &stats, nullptr, 4));
  EXPECT_EQ(sink.bytes, whole);

  // The last window, the whole input, is where the threads give way.
  const SegmentChoice last = choose_segment_end(input.data(), 0, input.size(),
                                                input.size() - kMinSegment, true,
                                                settings.memory_budget, 4);
  EXPECT_EQ(last.end, input.size());
  EXPECT_LT(last.threads, 4u);
}

}  // namespace
}  // namespace velorinth::test
