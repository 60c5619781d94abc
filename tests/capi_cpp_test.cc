// The C interface seen from C++: its level 0 streams are the codec's own (the exact cascade, the
// stream the program Velorinth writes, marked and chunked as encode_marked_stream and
// encode_chunked_stream write them), every level's stream is read by the plain loop, and the
// RAII owners of codec.h drive the same contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "velorinth.h"

namespace velorinth {
namespace {

// Failure is reported with EXPECT, which doesn't stop the caller: if the call fails before setting
// n, the result is an empty vector and the caller's own comparison fails too. The buffer starts at
// the bound for this input and chunk size and is cut to the n bytes produced.
std::vector<uint8_t> compress_c(const std::vector<uint8_t>& in, int level, int flags,
                                size_t chunk) {
  std::vector<uint8_t> out(velorinth_compress_bound(in.size(), chunk));
  size_t n = 0;
  EXPECT_EQ(velorinth_compress(in.data(), in.size(), out.data(), out.size(), &n, level, flags,
                               chunk, 0),
            VELORINTH_OK);
  out.resize(n);
  return out;
}

// Deterministic, compressible input: the fixed seed gives the same bytes on each run, so two
// separately built streams can be compared byte for byte.
std::vector<uint8_t> text(size_t size) {
  std::vector<uint8_t> out;
  uint32_t state = 99;
  static const char* const kWords[] = {"orbit ", "lantern ", "meadow ", "\n", "quartz "};
  while (out.size() < size) {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The low bits of such a generator repeat
    // with short periods, so the word is picked from the high half: seed 99 steps to 1873839200,
    // whose top 16 bits are 28592, and 28592 % 5 = 2 picks "meadow ".
    state = state * 1103515245u + 12345u;
    const char* w = kWords[(state >> 16) % 5];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  // The loop can overshoot by up to 7 bytes, so the last word may be cut short to meet the exact
  // size.
  out.resize(size);
  return out;
}

TEST(CApi, LevelZeroIsTheCodecsOwnStream) {
  const std::vector<uint8_t> input = text(300000);
  const auto size = static_cast<uint32_t>(input.size());
  std::vector<uint8_t> bare(max_stream_size(size));
  CompressionStats stats;
  // The encoder runs first, into the full-size buffer; only then does resize shrink it to the
  // returned length.
  bare.resize(encode_stream(input.data(), size, bare.data(), &stats));
  EXPECT_EQ(compress_c(input, VELORINTH_LEVEL_EXACT, VELORINTH_BARE, 0), bare);
  std::vector<uint8_t> marked(max_marked_stream_size(size));
  marked.resize(encode_marked_stream(input.data(), size, marked.data(), &stats));
  EXPECT_EQ(compress_c(input, VELORINTH_LEVEL_EXACT, VELORINTH_MARKED, 0), marked);
  // 300000 bytes in chunks of 65536 make four full chunks and a last one of 37856, so a short
  // final chunk is covered as well.
  std::vector<uint8_t> chunked(max_chunked_stream_size(size, 65536));
  chunked.resize(encode_chunked_stream(input.data(), size, 65536, chunked.data()));
  EXPECT_EQ(compress_c(input, VELORINTH_LEVEL_EXACT, VELORINTH_MARKED, 65536), chunked);
}

TEST(CApi, EachLevelIsTheCodecsLevel) {
  const std::vector<uint8_t> input = text(300000);
  for (int level = kFastestLevel; level <= kBestLevel; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::vector<uint8_t> bare(max_stream_size(input.size()));
    bare.resize(encode_at_level(input.data(), input.size(), bare.data(), level));
    EXPECT_EQ(compress_c(input, level, VELORINTH_BARE, 0), bare);
  }
  // The default level goes through its own constant in the C interface, so it is compared
  // separately with kDefaultLevel.
  std::vector<uint8_t> fallback(max_stream_size(input.size()));
  fallback.resize(encode_at_level(input.data(), input.size(), fallback.data(), kDefaultLevel));
  EXPECT_EQ(compress_c(input, VELORINTH_LEVEL_DEFAULT, VELORINTH_BARE, 0), fallback);
}

TEST(CApi, EveryLevelsStreamIsReadByThePlainLoop) {
  const std::vector<uint8_t> input = text(200000);
  for (int level : {VELORINTH_LEVEL_DEFAULT, 0, 1, 3, 6, 9, 10}) {
    for (size_t chunk : {size_t{0}, size_t{50000}}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", chunk " + std::to_string(chunk));
      std::vector<uint8_t> stream = compress_c(input, level, VELORINTH_MARKED, chunk);
      const size_t n = stream.size();
      // The slack is added after n is saved, so the decoder gets the true stream length while both
      // buffers have kDecodeSlack spare bytes behind their data.
      stream.resize(n + kDecodeSlack);
      std::vector<uint8_t> out(input.size() + kDecodeSlack);
      ASSERT_EQ(decode_stream(stream.data(), static_cast<uint32_t>(n), out.data()),
                input.size());
      out.resize(input.size());
      EXPECT_EQ(out, input);
    }
  }
}

// Streams `in` through a context's write and finish, in pieces of `piece` bytes.
template <typename Stream>
int pump(Stream& s, const std::vector<uint8_t>& in, size_t piece, std::vector<uint8_t>* out) {
  // Smaller than the pieces passed in by the tests that use 65536, so output has to be drained
  // over many calls.
  std::vector<uint8_t> room(4099);
  size_t at = 0, used = 0, produced = 0;
  while (at < in.size()) {
    const int status = s.write(in.data() + at, std::min(piece, in.size() - at), &used,
                               room.data(), room.size(), &produced);
    if (status != VELORINTH_OK) return status;
    // Advance by what was consumed, not by what was offered; the rest of the piece is offered
    // again on the next turn.
    at += used;
    out->insert(out->end(), room.begin(), room.begin() + produced);
  }
  for (;;) {
    const int status = s.finish(room.data(), room.size(), &produced);
    // Appended before the status is looked at, because the call that ends the loop can deliver
    // bytes too.
    out->insert(out->end(), room.begin(), room.begin() + produced);
    if (status != VELORINTH_MORE) return status;
  }
}

TEST(CppWrappers, StreamsRoundTripAndMove) {
  const std::vector<uint8_t> input = text(500000);
  CompressStream first(0, VELORINTH_MARKED, 0, 2);
  CompressStream moved = std::move(first);
  // Reading the moved-from object is intended: a move must leave its source without a context, so
  // that only one owner remains.
  EXPECT_EQ(first.get(), nullptr);
  std::vector<uint8_t> stream;
  ASSERT_EQ(pump(moved, input, 65536, &stream), VELORINTH_OK);
  // Feeding the input in pieces must not change the stream: it equals the one-shot result byte for
  // byte.
  EXPECT_EQ(stream, compress_c(input, 0, VELORINTH_MARKED, 0));
  DecompressStream d;
  std::vector<uint8_t> back;
  ASSERT_EQ(pump(d, stream, 1000, &back), VELORINTH_OK);
  EXPECT_EQ(back, input);
  // A constructor has no status to return, so a refused level or flags value arrives as an
  // exception.
  EXPECT_THROW(CompressStream(11), std::invalid_argument);
  EXPECT_THROW(CompressStream(0, 5), std::invalid_argument);
}

TEST(CppWrappers, ChunkIndexReadsARange) {
  const std::vector<uint8_t> input = text(400000);
  const std::vector<uint8_t> stream = compress_c(input, 0, VELORINTH_MARKED, 32768);
  ChunkIndex index;
  EXPECT_FALSE(index);
  ASSERT_EQ(ChunkIndex::open_memory(stream.data(), stream.size(), &index), VELORINTH_OK);
  ASSERT_TRUE(index);
  // 400000 / 32768 is 12 full chunks plus 6784 bytes, hence 13.
  EXPECT_EQ(index.chunk_count(), 13u);
  EXPECT_EQ(index.decoded_size(), input.size());
  std::vector<uint8_t> part(70000);
  size_t produced = 0;
  // The range starts on the last byte of chunk 0 and ends 4463 bytes into chunk 3, so it crosses
  // three chunk boundaries and needs only part of the chunks at both ends.
  ASSERT_EQ(index.read(32767, part.data(), part.size(), &produced, 2), VELORINTH_OK);
  EXPECT_EQ(produced, part.size());
  EXPECT_TRUE(std::equal(part.begin(), part.end(), input.begin() + 32767));
  EXPECT_EQ(index.chunks_decoded(), 4u);  // 32767 to 102767: chunks 0 to 3
  ChunkIndex other = std::move(index);
  EXPECT_FALSE(index);
  EXPECT_EQ(other.chunk_count(), 13u);
  // Chunk size 0 writes a stream without an index; opening it must give the specific error and
  // leave the object empty.
  const std::vector<uint8_t> whole = compress_c(input, 0, VELORINTH_MARKED, 0);
  ChunkIndex none;
  EXPECT_EQ(ChunkIndex::open_memory(whole.data(), whole.size(), &none), VELORINTH_ERROR_NO_INDEX);
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace velorinth
