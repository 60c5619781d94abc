// The integrity trailer: marked streams decode to their tokens' bytes in every decoder form,
// round trip through decode_stream_verified, and every flipped bit and every cut is refused;
// streams without the marker decode as before; the layout matches docs/trailer.md.
#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include "codec.h"
#include "decoder_fast.h"
#include "marked_stream_util.h"
#include "support.h"

namespace velorinth::test {
namespace {

// Allocates the worst case first, because the encoder writes straight into the buffer, then
// shrinks to the size it returned. Comparing that size with max_marked_stream_size on each call
// also tests the bound itself.
Bytes marked_stream(const Bytes& input) {
  Bytes s(max_marked_stream_size(input.size()));
  CompressionStats stats;
  const uint64_t n =
      encode_marked_stream(input.data(), static_cast<uint32_t>(input.size()), s.data(), &stats);
  EXPECT_LE(n, max_marked_stream_size(input.size()));
  s.resize(n);
  return s;
}

// The default capacity of SIZE_MAX leaves the output limit out of play, so a test that passes no
// capacity sees only the verdict on the stream.
DecodeStatus verify(const Bytes& stream, Bytes* out, size_t capacity = SIZE_MAX) {
  return decode_with(decode_stream_verified, stream, out, capacity);
}

bool refused(const Bytes& stream) { return refused_by(decode_stream_verified, stream); }

struct Input {
  std::string name;
  Bytes bytes;
};

// Mixes the smallest sizes, long repeats, bytes with little to match, and text, so both literal
// runs and matches come before the trailer.
std::vector<Input> inputs() {
  Bytes abc = {'a', 'b', 'c'};
  return {{"empty", {}},
          {"one byte", {0x41}},
          {"abc", abc},
          {"zeros", Bytes(5000, 0)},
          {"random", random_bytes(3000, 5)},
          {"text", text_input(20000, 1)},
          {"sample.txt", read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt")},
          // A marked stream as input: its stream ends in the literals of a trailer's last bytes.
          {"a marked stream", marked_stream(text_input(3000, 2))}};
}

TEST(TrailerTest, MarkedStreamsRoundTripAndHoldTheEncodersTokens) {
  for (const Input& in : inputs()) {
    SCOPED_TRACE(in.name);
    const Bytes marked = marked_stream(in.bytes), bare = bare_stream(in.bytes);
    // With no chunk index the overhead is constant. For "abc" the layout test below gives 8 bytes
    // of marker, 4 of tokens and 224 of trailer, 236 together.
    ASSERT_EQ(marked.size(), kStartMarkerSize + bare.size() + trailer_size(0));
    EXPECT_TRUE(has_start_marker(marked.data(), marked.size()));
    EXPECT_EQ(Bytes(marked.begin() + kStartMarkerSize, marked.begin() + kStartMarkerSize +
                                                           static_cast<ptrdiff_t>(bare.size())),
              bare);
    Bytes out;
    ASSERT_EQ(verify(marked, &out), DecodeStatus::kOk);
    EXPECT_EQ(out, in.bytes);
    // The capacity needs to hold the decoded bytes, and no more.
    EXPECT_EQ(verify(marked, &out, in.bytes.size()), DecodeStatus::kOk);
    // An empty input has no smaller capacity to try: size() - 1 would wrap round to SIZE_MAX and
    // the call would succeed.
    if (!in.bytes.empty()) {
      EXPECT_EQ(verify(marked, &out, in.bytes.size() - 1), DecodeStatus::kOutputTooSmall);
    }
    TrailerInfo info;
    ASSERT_EQ(find_trailer(marked.data(), marked.size(), &info), TrailerStatus::kValid);
    EXPECT_EQ(info.version, kTrailerVersion);
    EXPECT_EQ(info.trailer_size, trailer_size(0));
    EXPECT_EQ(info.chunk_count, 0u);
    EXPECT_EQ(info.stream_size, marked.size());
    EXPECT_EQ(info.decoded_size, in.bytes.size());
    EXPECT_EQ(info.checksum, XXH3_64bits(in.bytes.data(), in.bytes.size()));
    // The stream checksum cannot cover itself or what follows it. In the layout written out below,
    // that tail is the two checksums and the closing magic: (8 + 8 + 4) logical bytes at 4 stream
    // bytes each, 80 in all.
    EXPECT_EQ(info.stream_checksum,
              XXH3_64bits(marked.data(), marked.size() - kStreamChecksumTail));
  }
}

TEST(TrailerTest, EveryDecoderFormReadsTheMarkerAndTrailerAsNothing) {
  for (const Input& in : inputs()) {
    SCOPED_TRACE(in.name);
    Bytes marked = marked_stream(in.bytes);
    // Taken before the resize, so the decoders are told the true stream length and the zeros
    // appended next serve only as readable slack.
    const auto size = static_cast<uint32_t>(marked.size());
    marked.resize(marked.size() + kDecodeSlack, 0);
    for (size_t i = 0; i < decoder_form_count(); ++i) {
      const DecoderForm& f = decoder_forms()[i];
      SCOPED_TRACE(f.name);
      Bytes out(in.bytes.size() + kDecodeSlack);
      uint32_t decoded = 0;
      // An unchecked form returns the decoded size directly. A checked form returns a status and
      // stores the size through its last argument, so the two branches meet in the same variable.
      if (f.unchecked) {
        decoded = f.unchecked(marked.data(), size, out.data());
      } else {
        // The capacity is exactly the input's size although the buffer has slack. The output is
        // therefore full when the trailer is reached, and its bytes, literal headers with a count
        // of 0, must still pass without asking for room.
        ASSERT_EQ(f.checked(marked.data(), size, out.data(), in.bytes.size(), &decoded),
                  DecodeStatus::kOk);
      }
      ASSERT_EQ(decoded, in.bytes.size());
      out.resize(decoded);
      EXPECT_EQ(out, in.bytes);
    }
    // The reference loop by name, as every program that only knows the tokens runs it.
    Bytes out(in.bytes.size() + kDecodeSlack);
    ASSERT_EQ(decode_stream(marked.data(), size, out.data()), in.bytes.size());
    out.resize(in.bytes.size());
    EXPECT_EQ(out, in.bytes);
  }
}

TEST(TrailerTest, EveryBitFlipAndEveryCutOfASmallStreamIsRefused) {
  for (const Input& in : {Input{"text", text_input(12000, 3)}, Input{"one byte", {0x41}}}) {
    SCOPED_TRACE(in.name);
    const Bytes marked = marked_stream(in.bytes);
    std::vector<size_t> all;
    for (size_t i = 0; i < marked.size(); ++i) all.push_back(i);
    // Position 0 is left out: cutting there leaves an empty stream, which is accepted as an
    // unmarked stream of nothing. The remaining values run from 1 to size - 1.
    std::vector<size_t> cuts(all.begin() + 1, all.end());
    expect_damage_refused(decode_stream_verified, marked, all, cuts);
  }
}

// Trying each position of a stream made from 1 MiB of text would cost too many decodes, so
// positions are drawn at random. The fixed seed makes a failure repeatable.
TEST(TrailerTest, SampledBitFlipsAndCutsOfALargeStreamAreRefused) {
  const Bytes marked = marked_stream(text_input(size_t{1} << 20, 4));
  std::mt19937 rng(9);
  std::vector<size_t> positions, cuts;
  for (int i = 0; i < 150; ++i) positions.push_back(rng() % marked.size());
  // The marker and the whole trailer, where the bytes carry their own meaning.
  for (size_t i = 0; i < kStartMarkerSize; ++i) positions.push_back(i);
  for (size_t i = marked.size() - trailer_size(0); i < marked.size(); ++i) positions.push_back(i);
  // The remainder lies between 0 and size - 2, so adding 1 gives cuts from 1 to size - 1, never
  // the empty or the whole stream.
  for (int i = 0; i < 200; ++i) cuts.push_back(1 + rng() % (marked.size() - 1));
  // Starting 20 bytes ahead of the trailer also covers cuts inside the last tokens and the cut
  // exactly at the trailer's start, which takes away the trailer and nothing else.
  for (size_t i = marked.size() - trailer_size(0) - 20; i < marked.size(); ++i) cuts.push_back(i);
  expect_damage_refused(decode_stream_verified, marked, positions, cuts);
}

// The checked decoder serves as the oracle: for an unmarked stream the verified decoder must
// return the same status, be it success or an error, and the same bytes on success.
TEST(TrailerTest, StreamsWithoutTheMarkerDecodeAsBefore) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  // The literal headers here hold the count in the high four bits, so 0x10 announces one byte and
  // 0x40 four. 0x1C differs from 0x10 only in bits 2-3, the bits the marker and trailer use to
  // carry data, and must still announce one literal.
  const Case cases[] = {
      {"empty", {}},
      {"one literal", {0x10, 0x41}},
      {"literal count zero first", {0x00, 0x10, 0x41}},
      {"literal bits 2-3", {0x1C, 0x41}},
      {"final literal count zero", {0x40, 1, 2, 3, 4, 0x00}},
      {"four-byte token with length code 0", {0x40, 0x61, 0x62, 0x63, 0x64, 0x43, 0x00, 0x00, 0x00}},
      {"offset beyond decoded", {0x10, 0x41, 0x41, 0x00}},
      {"cut literal run", {0x30, 0x61}},
      {"half a marker, then a literal", {0x0C, 0x08, 0x04, 0x00, 0x10, 0x41}},
      {"the encoder's stream of text", bare_stream(text_input(20000, 6))},
      {"the encoder's stream of a marked stream", bare_stream(marked_stream(text_input(900, 7)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in(c.stream);
    in.resize(c.stream.size() + kDecodeSlack, 0);
    // Eight output bytes per stream byte is also the limit write_trailer applies further down, and
    // the 16 keep the capacity above zero for the empty stream. It has to be ample: verify runs
    // without a limit, so a kOutputTooSmall here would make the two statuses differ.
    const size_t capacity = c.stream.size() * 8 + 16;
    Bytes expected(capacity + kDecodeSlack);
    uint32_t decoded = 0;
    const DecodeStatus want = decode_stream_checked(
        in.data(), static_cast<uint32_t>(c.stream.size()), expected.data(), capacity, &decoded);
    expected.resize(decoded);
    Bytes got;
    ASSERT_EQ(verify(c.stream, &got), want);
    if (want == DecodeStatus::kOk) {
      EXPECT_EQ(got, expected);
    }
    // The unmarked streams must not be mistaken for ones with a trailer, not even the last case,
    // whose tokens encode a stream that has one.
    TrailerInfo info;
    EXPECT_EQ(find_trailer(c.stream.data(), c.stream.size(), &info), TrailerStatus::kNone);
  }
}

// A run of zeros is a valid sequence of literal headers with count 0, so by its tokens alone a
// zeroed file would decode successfully to nothing. Refusing it keeps such a file from passing as
// an empty input.
TEST(TrailerTest, StreamsThatDecodeToNothingWithoutATrailerAreRefused) {
  Bytes marker(kStartMarkerSize);
  write_start_marker(marker.data());
  const Bytes marked_empty = marked_stream({});
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"one zero", Bytes(1, 0)},
      {"4 KiB of zeros", Bytes(4096, 0)},
      {"zeros the size of an empty input's marked stream", Bytes(marked_empty.size(), 0)},
      {"literal headers counting 0 of every kind", {0x00, 0x04, 0x08, 0x0C, 0x0C, 0x00}},
      {"the marker alone", marker},
      {"an empty input's trailer without its marker",
       Bytes(marked_empty.begin() + kStartMarkerSize, marked_empty.end())},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused(c.stream)) << c.name;
  // Whereas the marked stream of an empty input is the checked form of nothing.
  Bytes out = {1};
  ASSERT_EQ(verify(marked_empty, &out), DecodeStatus::kOk);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(has_start_marker(Bytes(64, 0).data(), 64));
}

// Follows the path of a reader that has only the end of a stream: the fixed-size footer gives the
// trailer's size, and that many last bytes then give the whole trailer.
TEST(TrailerTest, ATrailerIsFoundFromTheStreamsLastBytesAlone) {
  const Bytes marked = marked_stream(text_input(5000, 8));
  TrailerInfo whole;
  ASSERT_EQ(find_trailer(marked.data(), marked.size(), &whole), TrailerStatus::kValid);
  const uint8_t* end = marked.data() + marked.size();
  uint64_t size = 0;
  ASSERT_EQ(read_trailer_footer(end - kTrailerFooterSize, kTrailerFooterSize, &size),
            TrailerStatus::kValid);
  EXPECT_EQ(size, trailer_size(0));
  TrailerInfo from_tail;
  // The tokens are not passed in, yet the result is kValid. That status therefore vouches for the
  // trailer alone; comparing the stream checksum with the actual bytes is left to whoever reads
  // the whole stream.
  ASSERT_EQ(find_trailer(end - size, size, &from_tail), TrailerStatus::kValid);
  // memcmp looks at each byte of the struct, padding included, so this comparison relies on
  // TrailerInfo having no padding with differing contents.
  EXPECT_EQ(std::memcmp(&from_tail, &whole, sizeof whole), 0);
  // Too few of the last bytes: the footer alone is no trailer, fewer bytes are not a footer.
  EXPECT_EQ(find_trailer(end - size + 4, size - 4, &from_tail), TrailerStatus::kMalformed);
  EXPECT_EQ(read_trailer_footer(end - kTrailerFooterSize + 1, kTrailerFooterSize - 1, &size),
            TrailerStatus::kNone);
}

// The layout of docs/trailer.md, written here field by field with xxhash.h's own XXH3, for the
// stream of "abc": the marker, the tokens 30 61 62 63 and the 224 bytes of the trailer.
class LayoutWriter {
 public:
  // Keeps a pointer to the caller's vector, which must outlive the writer. The caller may append
  // to the vector directly as well; such bytes, like the marker, stay out of the logical checksum.
  explicit LayoutWriter(Bytes* out) : out_(out) {}
  // Writes v with its low byte first, and each byte as four stream bytes holding two bits apiece
  // in bits 2-3, lowest pair first. 224 is 0xE0, with pairs 0, 0, 2, 3, and becomes 00 00 08 0C.
  // Such bytes have a zero high half, so a token decoder reads them as empty literal runs. At most
  // 8 bytes may be asked for, since a larger shift of a 64-bit value is undefined.
  void field(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const auto b = static_cast<uint8_t>(v >> (8 * i));
      logical_.push_back(b);
      for (int k = 0; k < 4; ++k) out_->push_back(static_cast<uint8_t>(((b >> (2 * k)) & 3) << 2));
    }
  }
  // Hashes the logical bytes, before their expansion to four stream bytes, of the fields written
  // so far. It must be taken after the stream checksum field and before its own.
  uint64_t logical_checksum() const { return XXH3_64bits(logical_.data(), logical_.size()); }

 private:
  Bytes* out_;
  Bytes logical_;
};

TEST(TrailerTest, LayoutOfTheDocumentsExample) {
  const Bytes abc = {'a', 'b', 'c'};
  Bytes want = {0x0C, 0x08, 0x04, 0x00, 0x00, 0x04, 0x08, 0x0C,  // marker: logical 1B E4
                0x30, 0x61, 0x62, 0x63};                          // literal run "abc"
  // The ten fields below add up to 56 logical bytes, 224 when expanded, so with the 12 bytes
  // already present the stream is 236 bytes long.
  const uint64_t stream_size = want.size() + 224;
  LayoutWriter w(&want);
  w.field(stream_size, 8);
  w.field(3, 8);                            // decoded size
  w.field(XXH3_64bits(abc.data(), 3), 8);   // checksum of "abc"
  w.field(0, 4);                            // no chunk index
  w.field(224, 4);                          // trailer size
  w.field(1, 2);                            // version
  w.field(0, 2);                            // reserved
  // The argument is evaluated before field() appends anything, so the hash covers the 156 stream
  // bytes up to here: 12 of marker and tokens and 36 logical bytes of fields times 4. Moving this
  // line changes what is covered.
  w.field(XXH3_64bits(want.data(), want.size()), 8);  // stream checksum
  w.field(w.logical_checksum(), 8);         // trailer checksum
  w.field(0x52545A56, 4);                   // "VZTR"
  EXPECT_EQ(marked_stream(abc), want);
}

TEST(TrailerTest, ChecksumInPiecesIsXxh3OfTheWhole) {
  const Bytes data = random_bytes(100000, 11);
  // The sizes sit at points where XXH3 changes its method: inputs up to 16 and up to 240 bytes
  // have short paths, and longer ones are hashed in blocks of 1024, which 1025 just passes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{240}, size_t{1025}, data.size()}) {
    SCOPED_TRACE(size);
    const uint64_t want = XXH3_64bits(data.data(), size);
    EXPECT_EQ(checksum_of(data.data(), size), want);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, size_t{65536}}) {
      Checksum c;
      for (size_t at = 0; at < size; at += piece) {
        // The last piece is cut to what remains: for size 240 in pieces of 64, three full pieces
        // and one of 48. For size 0 the loop does not run, and the digest must be that of empty
        // input.
        c.update(data.data() + at, std::min(piece, size - at));
      }
      EXPECT_EQ(c.digest(), want) << "pieces of " << piece;
      // The original must accept more data after a digest, and a copy that already holds data must
      // return to the empty state on reset.
      Checksum copy = c;
      c.update(data.data(), 5);
      copy.reset();
      EXPECT_EQ(copy.digest(), XXH3_64bits(nullptr, 0));
    }
  }
}

TEST(TrailerTest, AChunkIndexIsWrittenAndReadBack) {
  // Two chunks' streams back to back after the marker.
  const Bytes a = text_input(3000, 12), b = text_input(1000, 13);
  const Bytes sa = bare_stream(a), sb = bare_stream(b);
  Bytes s(kStartMarkerSize);
  write_start_marker(s.data());
  s.insert(s.end(), sa.begin(), sa.end());
  s.insert(s.end(), sb.begin(), sb.end());
  // Each record holds the chunk's stream size, decoded size, checksum of the decoded bytes and
  // checksum of its tokens. The stream sizes must add up to the bytes after the marker and the
  // decoded sizes to the total, here 3000 + 1000 = 4000.
  const ChunkRecord chunks[2] = {
      {static_cast<uint32_t>(sa.size()), 3000, checksum_of(a.data(), 3000),
       checksum_of(sa.data(), sa.size())},
      {static_cast<uint32_t>(sb.size()), 1000, checksum_of(b.data(), 1000),
       checksum_of(sb.data(), sb.size())}};
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  Checksum head;
  // Must run before the resize below, so that the hash covers the marker and tokens and not the
  // zeros that make room for the trailer.
  head.update(s.data(), s.size());
  const size_t head_size = s.size();
  s.resize(head_size + trailer_size(2));
  ASSERT_EQ(write_trailer(head_size, head, 4000, checksum_of(whole.data(), 4000), chunks, 2,
                          s.data() + head_size),
            trailer_size(2));
  TrailerInfo info;
  ASSERT_EQ(find_trailer(s.data(), s.size(), &info), TrailerStatus::kValid);
  EXPECT_EQ(info.chunk_count, 2u);
  EXPECT_EQ(info.trailer_size, trailer_size(2));
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(read_chunk_record(s.data(), s.size(), info, i), chunks[i]);
  Bytes out;
  ASSERT_EQ(verify(s, &out), DecodeStatus::kOk);
  EXPECT_EQ(out, whole);

  // Arguments that describe no acceptable stream write nothing.
  Bytes spare(trailer_size(2), 0x55);
  ChunkRecord wrong[2] = {chunks[0], chunks[1]};
  // The decoded sizes now add up to 4001 against the 4000 passed in.
  wrong[1].decoded_size += 1;
  EXPECT_EQ(write_trailer(head_size, head, 4000, 0, wrong, 2, spare.data()), 0u);
  // Restores the record first, so that the next call is refused for the stream sizes alone, which
  // fall one byte short of the tokens.
  wrong[1] = chunks[1];
  wrong[1].stream_size -= 1;
  EXPECT_EQ(write_trailer(head_size, head, 4000, 0, wrong, 2, spare.data()), 0u);
  // One byte more than eight times the token bytes, just past the largest decoded size allowed for
  // a stream of this length. The call after it has a head too short to hold the marker.
  EXPECT_EQ(write_trailer(head_size, head, 8 * (head_size - kStartMarkerSize) + 1, 0, nullptr, 0,
                          spare.data()),
            0u);
  EXPECT_EQ(write_trailer(kStartMarkerSize - 1, head, 0, 0, nullptr, 0, spare.data()), 0u);
  EXPECT_EQ(spare, Bytes(trailer_size(2), 0x55));
}

// A footer with one field changed: refused for the field itself, before any checksum is read.
TEST(TrailerTest, UnknownVersionsAndReservedBitsAreMalformed) {
  const Bytes marked = marked_stream(text_input(2000, 14));
  // The offset counts logical bytes from the footer's start, where the trailer size is at 0, the
  // version at 4 and the reserved field at 6. Only that field's low byte is replaced, and the
  // checksums keep their old values.
  auto rewritten = [&](size_t footer_offset, uint8_t logical_value) {
    Bytes s = marked;
    uint8_t* footer = s.data() + s.size() - kTrailerFooterSize;
    for (int k = 0; k < 4; ++k) {
      footer[4 * footer_offset + k] = static_cast<uint8_t>(((logical_value >> (2 * k)) & 3) << 2);
    }
    return s;
  };
  // The value 225 replaces the low byte of 224. Since each logical byte takes four stream bytes,
  // no trailer can have that size.
  for (const auto& [what, offset, value] :
       {std::tuple{"version 2", 4, 2}, std::tuple{"version 0", 4, 0},
        std::tuple{"reserved bits", 6, 1}, std::tuple{"trailer size not a record's multiple", 0, 225}}) {
    SCOPED_TRACE(what);
    const Bytes s = rewritten(static_cast<size_t>(offset), static_cast<uint8_t>(value));
    uint64_t size = 0;
    EXPECT_EQ(read_trailer_footer(s.data(), s.size(), &size), TrailerStatus::kMalformed);
    TrailerInfo info;
    EXPECT_EQ(find_trailer(s.data(), s.size(), &info), TrailerStatus::kMalformed);
    EXPECT_TRUE(refused(s));
  }
}

TEST(TrailerTest, TheRulesOnWhatWasRead) {
  // The two structs order their values differently: the trailer ends with decoded size 40,
  // checksum 7 and stream checksum 9, while a reading gives the stream checksum directly after the
  // stream size of 300.
  TrailerInfo info{kTrailerVersion, 0, trailer_size(0), 300, 40, 7, 9};
  const StreamReading right{300, 9, 40, 7};
  struct Case {
    const char* name;
    bool marked;
    TrailerStatus status;
    StreamReading reading;
    bool accepted;
  };
  // Each refused marked row departs from the accepted one in a single respect, so it pins one
  // rule. In the unmarked rows the zero checksums differ from info and are still accepted, since
  // without a trailer there is nothing to compare; what counts is that a non-empty stream decodes
  // to something.
  const Case cases[] = {
      {"marked, all agree", true, TrailerStatus::kValid, right, true},
      {"marked, other stream size", true, TrailerStatus::kValid, {301, 9, 40, 7}, false},
      {"marked, other stream checksum", true, TrailerStatus::kValid, {300, 8, 40, 7}, false},
      {"marked, other decoded size", true, TrailerStatus::kValid, {300, 9, 41, 7}, false},
      {"marked, other checksum", true, TrailerStatus::kValid, {300, 9, 40, 6}, false},
      {"marked, no trailer", true, TrailerStatus::kNone, right, false},
      {"marked, malformed trailer", true, TrailerStatus::kMalformed, right, false},
      {"unmarked, valid trailer", false, TrailerStatus::kValid, right, false},
      {"unmarked, malformed trailer", false, TrailerStatus::kMalformed, right, false},
      {"unmarked, no trailer", false, TrailerStatus::kNone, {300, 0, 40, 0}, true},
      {"unmarked, empty", false, TrailerStatus::kNone, {0, 0, 0, 0}, true},
      {"unmarked, decodes to nothing", false, TrailerStatus::kNone, {300, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_stream(c.marked, c.status, info, c.reading), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace velorinth::test
