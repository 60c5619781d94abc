// Chunked streams: every decoder reads one as the input, each chunk is the encoder's stream of
// that chunk, parallel and sequential decoding give the same bytes, and a damaged index or chunk,
// a cut, or a chunk whose checksum or reach is wrong is refused; a chunk decodes into exactly its
// place, with a guard page right after it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "codec.h"
#include "decoder_fast.h"
#include "chunked_stream_util.h"
#include "marked_stream_util.h"
#include "support.h"

namespace velorinth::test {
namespace {

// Allocates the worst case for this size and chunk size, encodes into it, then trims to the length
// the encoder returns. A null stats is passed on as it is.
Bytes chunked_stream(const Bytes& input, uint32_t chunk_size, unsigned threads = 0,
                     CompressionStats* stats = nullptr) {
  Bytes s(max_chunked_stream_size(input.size(), chunk_size));
  const uint64_t n =
      encode_chunked_stream(input.data(), input.size(), chunk_size, s.data(), stats, threads);
  // Checked before the resize, since an n above the bound would make resize append zeros and hide
  // the overrun.
  EXPECT_LE(n, s.size());
  s.resize(n);
  return s;
}

// Adds the counters of encode_stream on chunk to sum, all twelve taken as one array.
void add_counters(CompressionStats& sum, const Bytes& chunk) {
  CompressionStats one;
  // The encoded bytes are thrown away; only the counters in one are used.
  Bytes scratch(max_stream_size(chunk.size()));
  encode_stream(chunk.data(), static_cast<uint32_t>(chunk.size()), scratch.data(), &one);
  // Ties the literal 12 in the arrays and the loop to the struct: a counter added to
  // CompressionStats stops the build here instead of being left out of the sum.
  static_assert(sizeof(CompressionStats) == 12 * sizeof(uint64_t));
  uint64_t a[12], b[12];
  std::memcpy(a, &sum, sizeof a);
  std::memcpy(b, &one, sizeof b);
  for (int i = 0; i < 12; ++i) a[i] += b[i];
  std::memcpy(&sum, a, sizeof a);
}

// Binds a thread count so that decode_stream_parallel fits the StreamDecoder signature. The count
// is captured by value, so the decoder stays valid after this call returns.
StreamDecoder parallel(unsigned threads) {
  return [threads](const uint8_t* in, size_t in_size, uint8_t* out, size_t capacity,
                   uint64_t* decoded) {
    return decode_stream_parallel(in, in_size, out, capacity, decoded, threads);
  };
}

// Every decoder form of the library, the plain loop first, on the whole stream.
void expect_every_form_decodes(const Bytes& stream, const Bytes& input) {
  Bytes in(stream);
  in.resize(stream.size() + kDecodeSlack, 0);
  // Taken from the stream before padding, so the zeros appended to in are never passed off as
  // input.
  const auto size = static_cast<uint32_t>(stream.size());
  for (size_t i = 0; i < decoder_form_count(); ++i) {
    const DecoderForm& f = decoder_forms()[i];
    SCOPED_TRACE(f.name);
    Bytes out(input.size() + kDecodeSlack);
    uint32_t decoded = 0;
    if (f.unchecked) {
      decoded = f.unchecked(in.data(), size, out.data());
    } else {
      // The capacity told is exactly the input's size although the buffer is kDecodeSlack longer,
      // so a checked form must succeed without claiming more room than the output needs.
      ASSERT_EQ(f.checked(in.data(), size, out.data(), input.size(), &decoded), DecodeStatus::kOk);
    }
    // Compared before the resize, which would otherwise cut or pad the output to a wrong length. A
    // failed ASSERT leaves only this helper; the calling test goes on with its next case.
    ASSERT_EQ(decoded, input.size());
    out.resize(decoded);
    EXPECT_EQ(out, input);
  }
  // The first element names its pair type so that the list's type can be deduced; the other
  // entries convert to it.
  for (const auto& [name, decoder] :
       {std::pair<const char*, StreamDecoder>{"decode_stream_verified", decode_stream_verified},
        {"parallel, 1 thread", parallel(1)},
        {"parallel, 3 threads", parallel(3)},
        {"parallel, all CPUs", parallel(0)}}) {
    SCOPED_TRACE(name);
    Bytes out;
    ASSERT_EQ(decode_with(decoder, stream, &out, input.size()), DecodeStatus::kOk);
    EXPECT_EQ(out, input);
  }
}

struct Case {
  std::string name;
  Bytes input;
  uint32_t chunk_size;
};

// Covers the edges of the chunk arithmetic: no chunk at all, one-byte chunks, exact division and a
// short last chunk. For example, 50 bytes in chunks of 17 give 17, 17 and 16, and 300000 bytes
// give 3 chunks of 100000 but 5 of 65536.
std::vector<Case> cases() {
  const Bytes text = text_input(300000, 21);
  return {{"empty", {}, 4096},
          {"one byte, chunk 1", {0x41}, 1},
          {"one byte, chunk 4096", {0x41}, 4096},
          {"50 bytes, chunk 1", text_input(50, 22), 1},
          {"50 bytes, chunk 16", text_input(50, 22), 16},
          {"50 bytes, chunk 17", text_input(50, 22), 17},
          {"text, chunk dividing it", text, 100000},
          {"text, chunk not dividing it", text, 65536},
          {"text, one chunk larger than it", text, 1 << 20},
          {"zeros, small chunks", Bytes(70000, 0), 1000},
          {"random, chunk not dividing it", random_bytes(50000, 23), 12345}};
}

TEST(ChunkedTest, EveryDecoderReadsAChunkedStreamAsTheInput) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes s = chunked_stream(c.input, c.chunk_size);
    EXPECT_TRUE(has_start_marker(s.data(), s.size()));
    expect_every_form_decodes(s, c.input);
  }
}

// Rebuilds the expected stream independently: cuts the input itself, encodes each piece alone with
// bare_stream, and compares records, tokens and counters with what the chunked encoder wrote.
TEST(ChunkedTest, EachChunkIsTheEncodersStreamOfThatChunk) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    CompressionStats stats{};
    const Bytes s = chunked_stream(c.input, c.chunk_size, 0, &stats);
    TrailerInfo info;
    ASSERT_EQ(find_trailer(s.data(), s.size(), &info), TrailerStatus::kValid);
    // An ASSERT, because this count drives the loop below, which slices the input by it.
    ASSERT_EQ(info.chunk_count, chunk_count(c.input.size(), c.chunk_size));
    EXPECT_EQ(info.stream_size, s.size());
    EXPECT_EQ(info.decoded_size, c.input.size());
    EXPECT_EQ(info.checksum, checksum_of(c.input.data(), c.input.size()));
    // The stream checksum covers the marker, the chunks and the trailer up to its last
    // kStreamChecksumTail bytes.
    EXPECT_EQ(info.stream_checksum, checksum_of(s.data(), s.size() - kStreamChecksumTail));
    // The chunks back to back after the marker, then the trailer, and nothing else.
    size_t at = kStartMarkerSize;
    // Must start at zero, since add_counters only adds to it.
    CompressionStats sum{};
    for (uint32_t i = 0; i < info.chunk_count; ++i) {
      // Widened before multiplying, so the product is not computed in 32 bits.
      const size_t start = size_t{i} * c.chunk_size;
      // The end is clipped to the input for a short last chunk: with 300000 bytes and chunks of
      // 65536, chunk 4 starts at 262144 and holds 37856 bytes.
      const Bytes chunk(c.input.begin() + static_cast<ptrdiff_t>(start),
                        c.input.begin() + static_cast<ptrdiff_t>(
                                              std::min(c.input.size(), start + c.chunk_size)));
      const Bytes want = bare_stream(chunk);
      const ChunkRecord r = read_chunk_record(s.data(), s.size(), info, i);
      EXPECT_EQ(r, (ChunkRecord{static_cast<uint32_t>(want.size()),
                                static_cast<uint32_t>(chunk.size()),
                                checksum_of(chunk.data(), chunk.size()),
                                checksum_of(want.data(), want.size())}));
      // Guards the comparison below, which reads want.size() bytes from s without a bound of its
      // own.
      ASSERT_LE(at + want.size(), s.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), s.begin() + static_cast<ptrdiff_t>(at)))
          << "chunk " << i;
      at += want.size();
      add_counters(sum, chunk);
    }
    EXPECT_EQ(at + info.trailer_size, s.size());
    // Counters gathered by the encoder's threads must add up to those of the chunks encoded one by
    // one.
    EXPECT_EQ(stats, sum);
  }
}

// 200000 bytes in chunks of 30000 make 7 chunks, so the thread counts lie both below and above the
// number of chunks.
TEST(ChunkedTest, TheStreamIsTheSameForAnyNumberOfThreads) {
  const Bytes input = text_input(200000, 24);
  const Bytes one = chunked_stream(input, 30000, 1);
  for (unsigned threads : {2u, 5u, 16u}) EXPECT_EQ(chunked_stream(input, 30000, threads), one);
}

TEST(ChunkedTest, ParallelAndSequentialDecodingGiveTheSameBytes) {
  const Bytes input = text_input(1 << 20, 25);
  const Bytes s = chunked_stream(input, 50000);
  // The input is 1048576 bytes, hence 21 chunks of at most 50000: the counts include one thread
  // per chunk (21) and more threads than chunks (64).
  for (unsigned threads : {1u, 2u, 7u, 21u, 64u}) {
    SCOPED_TRACE(threads);
    Bytes out;
    ASSERT_EQ(decode_with(parallel(threads), s, &out), DecodeStatus::kOk);
    EXPECT_EQ(out, input);
  }
  Bytes out;
  ASSERT_EQ(decode_with(decode_stream_verified, s, &out), DecodeStatus::kOk);
  EXPECT_EQ(out, input);
  // The output's capacity must hold the decoded size.
  EXPECT_EQ(decode_with(parallel(4), s, &out, input.size() - 1), DecodeStatus::kOutputTooSmall);
}

TEST(ChunkedTest, EveryBitFlipAndCutOfASmallChunkedStreamIsRefused) {
  const Bytes s = chunked_stream(text_input(12000, 26), 2500);
  std::vector<size_t> all;
  for (size_t i = 0; i < s.size(); ++i) all.push_back(i);
  // Every byte position is damaged, while the cuts run from 1 to size - 1, leaving out both 0 and
  // the full size. The stream is kept small, 5 chunks, because the work grows with each position.
  expect_damage_refused(parallel(1), s, all, std::vector<size_t>(all.begin() + 1, all.end()));
}

TEST(ChunkedTest, SampledDamageOfALargeChunkedStreamIsRefused) {
  const Bytes s = chunked_stream(text_input(2 << 20, 27), 1 << 17);
  TrailerInfo info;
  ASSERT_EQ(find_trailer(s.data(), s.size(), &info), TrailerStatus::kValid);
  // A fixed seed, so a failure can be repeated with the same positions and cuts.
  std::mt19937 rng(28);
  std::vector<size_t> positions, cuts;
  for (int i = 0; i < 40; ++i) positions.push_back(rng() % s.size());
  // The index: every byte of the first record and of the last.
  const size_t index = s.size() - info.trailer_size + 4 * 28;
  // Random positions could easily miss the small index, so its two end records are covered byte by
  // byte. With 16 chunks the last record begins 96 * 15 = 1440 bytes after the first.
  for (size_t i = 0; i < 96; ++i) {
    positions.push_back(index + i);
    positions.push_back(index + 96 * (info.chunk_count - 1) + i);
  }
  for (int i = 0; i < 60; ++i) cuts.push_back(1 + rng() % (s.size() - 1));
  expect_damage_refused(parallel(0), s, positions, cuts);
}

TEST(ChunkedTest, ChunksThatDoNotMatchTheirRecordsAreRefused) {
  const Bytes a = text_input(3000, 29), b = text_input(2000, 30);
  const Bytes sa = bare_stream(a), sb = bare_stream(b);
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  const std::vector<ChunkRecord> right = {record_of(sa, a), record_of(sb, b)};
  Bytes out;
  // The control: the same chunks with true records must decode, so that each refusal below is due
  // to the lie alone.
  ASSERT_EQ(decode_with(parallel(2), assemble_chunked({sa, sb}, right, whole), &out), DecodeStatus::kOk);
  EXPECT_EQ(out, whole);

  struct Lie {
    const char* name;
    void (*change)(std::vector<ChunkRecord>&);
  };
  // The two size lies keep the totals unchanged: decoded sizes 3000 and 2000 become 2993 and 2007,
  // still 5000 together. Only a check of each chunk can notice them.
  const Lie lies[] = {
      {"decoded checksum", [](std::vector<ChunkRecord>& r) { r[1].checksum ^= 1; }},
      {"stream checksum", [](std::vector<ChunkRecord>& r) { r[0].stream_checksum ^= 1; }},
      {"boundary moved by a byte",
       [](std::vector<ChunkRecord>& r) { --r[0].stream_size, ++r[1].stream_size; }},
      {"decoded sizes swapped between chunks",
       [](std::vector<ChunkRecord>& r) { r[0].decoded_size -= 7, r[1].decoded_size += 7; }},
  };
  for (const Lie& lie : lies) {
    // A fresh copy for each lie, so that the changes do not pile up.
    std::vector<ChunkRecord> records = right;
    lie.change(records);
    const Bytes s = assemble_chunked({sa, sb}, records, whole);
    TrailerInfo info;
    // Shows that the trailer itself is accepted, so the refusal that follows must come from
    // comparing the chunks with their records.
    ASSERT_EQ(find_trailer(s.data(), s.size(), &info), TrailerStatus::kValid) << lie.name;
    for (unsigned threads : {1u, 2u}) {
      EXPECT_EQ(decode_with(parallel(threads), s, &out), DecodeStatus::kBadStream) << lie.name;
    }
  }
}

TEST(ChunkedTest, AChunkThatReachesIntoTheChunkBeforeIsRefused) {
  // Chunk 0: 16 literals. Chunk 1: a 16-byte match at offset 16, sound only with chunk 0 before
  // it: the plain loop and decode_stream_verified read the whole as one stream, the index says
  // the chunks stand alone.
  Bytes lits = random_bytes(16, 31);
  // The 16 literals are split into a run of 15 after 0xF0 and a run of one after 0x10.
  Bytes s0 = {0xF0};
  s0.insert(s0.end(), lits.begin(), lits.begin() + 15);
  s0.push_back(0x10);
  s0.push_back(lits[15]);
  const Bytes s1 = {0x0D, 0x01};
  Bytes whole = lits;
  whole.insert(whole.end(), lits.begin(), lits.end());
  const Bytes s = assemble_chunked({s0, s1}, {record_of(s0, lits), record_of(s1, lits)}, whole);
  Bytes out;
  // Accepted because this decoder takes the tokens as one stream, where the match finds chunk 0's
  // bytes, and the trailer describes that whole correctly.
  ASSERT_EQ(decode_with(decode_stream_verified, s, &out), DecodeStatus::kOk);
  EXPECT_EQ(out, whole);
  // Even one thread must keep the chunks apart, so the verdict does not depend on how the work is
  // shared out.
  EXPECT_EQ(decode_with(parallel(1), s, &out), DecodeStatus::kBadStream);
  // Exactly the chunk's 16 bytes: a match 16 back from its start would read before the buffer, so
  // decode_chunk has to refuse it.
  Bytes place(16);
  EXPECT_EQ(decode_chunk(s1.data(), record_of(s1, lits), place.data()), DecodeStatus::kBadStream);
}

TEST(ChunkedTest, AChunkDecodesIntoExactlyItsPlace) {
  // Chunks of every size around the 16 bytes of the fast loop's last store, and large ones whose
  // fast loop runs up to the end; any write past a chunk's last byte faults.
  for (size_t size : {0, 1, 15, 16, 17, 31, 32, 33, 100, 4096, 100000}) {
    SCOPED_TRACE(size);
    const Bytes chunk = text_input(size, static_cast<uint32_t>(size));
    Bytes stream = bare_stream(chunk);
    // Made before the padding below, so that the record's stream size and checksum cover the
    // tokens only.
    const ChunkRecord r = record_of(stream, chunk);
    stream.resize(stream.size() + kDecodeSlack, 0);
    GuardedBuffer area(size);
    // Places the output so that its last byte is directly before the guard page, leaving no slack
    // after it.
    uint8_t* out = area.at_end(size);
    ASSERT_EQ(decode_chunk(stream.data(), r, out), DecodeStatus::kOk);
    EXPECT_EQ(Bytes(out, out + size), chunk);
  }
}

TEST(ChunkedTest, StreamsWithoutAnIndexDecodeAsDecodeStreamVerifiedDecodesThem) {
  const Bytes text = text_input(5000, 32);
  Bytes marked(max_marked_stream_size(text.size()));
  CompressionStats stats;
  marked.resize(encode_marked_stream(text.data(), static_cast<uint32_t>(text.size()),
                                     marked.data(), &stats));
  // Sound and unsound streams together: the expected status is not written down but taken from
  // decode_stream_verified, and the parallel decoder must match it.
  const Bytes streams[] = {{}, {0x10, 0x41}, Bytes(300, 0), bare_stream(text), marked,
                           Bytes(marked.begin(), marked.end() - 1)};
  for (const Bytes& s : streams) {
    Bytes want, got;
    const DecodeStatus status = decode_with(decode_stream_verified, s, &want);
    ASSERT_EQ(decode_with(parallel(4), s, &got), status) << s.size();
    // Compared whatever the status was, so the two decoders must also leave the same output when
    // they refuse a stream.
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace velorinth::test
