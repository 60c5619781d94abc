// The encoders in a process that cannot start all the threads they ask for: every step goes on
// with the threads it has, down to none but the caller's, and writes the same stream. Thread
// starts are refused by this program's own pthread_create, which stands in front of the C
// library's and lets a set number through.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "codec.h"
#include "support.h"

namespace {

std::atomic<int> g_starts_left{INT_MAX};  // thread starts still let through
std::atomic<int> g_refused{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_starts_left.fetch_sub(1) <= 0) {
    g_refused.fetch_add(1);
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

namespace velorinth::test {
namespace {

// Lets `starts` thread starts through while it lives; then every start again.
class StartLimit {
 public:
  explicit StartLimit(int starts) {
    g_refused.store(0);
    g_starts_left.store(starts);
  }
  ~StartLimit() { g_starts_left.store(INT_MAX); }
  int refused() const { return g_refused.load(); }
};

// A slice of real data where there is one, with a run of zeros that makes one giant class (swept
// by several threads).
Bytes test_input(size_t size) {
  Bytes input = corpus_file("linux100.tar", size);
  if (input.size() < size) input = random_bytes(size, 11);
  std::fill(input.begin() + size / 3, input.begin() + size / 3 + 300000, 0);
  return input;
}

Bytes fast_stream(const Bytes& input, unsigned threads) {
  Bytes out(max_stream_size(input.size()));
  CompressionStats stats;
  out.resize(encode_stream(input.data(), static_cast<uint32_t>(input.size()), out.data(), &stats,
                           nullptr, threads));
  return out;
}

Bytes chunked_stream(const Bytes& input, uint32_t chunk, unsigned threads) {
  Bytes out(max_chunked_stream_size(input.size(), chunk));
  out.resize(encode_chunked_stream(input.data(), input.size(), chunk, out.data(), nullptr,
                                   threads));
  return out;
}

// 3 MiB: the pass reads the answers from helper threads; 5 MiB: the pass runs ahead in
// stretches on threads of their own.
TEST(ThreadStart, EncoderWritesTheSameStreamWithTheThreadsItCanStart) {
  for (const size_t size : {size_t{3} << 20, size_t{5} << 20}) {
    const Bytes input = test_input(size);
    const Bytes one = fast_stream(input, 1);
    for (const int starts : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << starts << " thread starts");
      StartLimit limit(starts);
      const Bytes stream = fast_stream(input, 8);
      EXPECT_GT(limit.refused(), 0);
      EXPECT_TRUE(stream == one);
    }
  }
}

TEST(ThreadStart, ChunkedEncoderWritesTheSameStreamWithTheThreadsItCanStart) {
  const Bytes input = test_input(size_t{3} << 20);
  const uint32_t chunk = 1u << 19;
  const Bytes one = chunked_stream(input, chunk, 1);
  EXPECT_EQ(decode(one), input);
  for (const int starts : {0, 2}) {
    SCOPED_TRACE(testing::Message() << starts << " thread starts");
    StartLimit limit(starts);
    const Bytes stream = chunked_stream(input, chunk, 8);
    EXPECT_GT(limit.refused(), 0);
    EXPECT_TRUE(stream == one);
  }
}

}  // namespace
}  // namespace velorinth::test
