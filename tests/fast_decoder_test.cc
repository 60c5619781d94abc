// Every decoder form against the plain loop and against a byte-at-a-time checker, with the stream
// and the output placed so that the bytes the contract allows past their ends (kDecodeSlack) touch
// an inaccessible page: any read or write beyond them faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "codec.h"
#include "decoder_fast.h"
#include "decoder_window.h"
#include "reference_decode.h"
#include "stream_format.h"
#include "support.h"

namespace velorinth::test {
namespace {

// The byte-at-a-time reference decoder's verdict and bytes: what every checked form must agree
// with.
DecodeStatus reference_checked(const Bytes& s, size_t capacity, Bytes* out) {
  reference::Decoding d = reference::decode_under(s.data(), s.size(), capacity);
  switch (d.outcome) {
    case reference::Outcome::kDecoded: *out = std::move(d.bytes); return DecodeStatus::kOk;
    case reference::Outcome::kMalformed: return DecodeStatus::kBadStream;
    case reference::Outcome::kTooLong: return DecodeStatus::kOutputTooSmall;
  }
  return DecodeStatus::kBadStream;
}

// The forms under test: every instantiated form, and the two public entry points.
std::vector<DecoderForm> all_forms() {
  std::vector<DecoderForm> forms(decoder_forms(), decoder_forms() + decoder_form_count());
  forms.push_back({"decode_stream_fast", decode_stream_fast, nullptr});
  forms.push_back({"decode_stream_checked", nullptr, decode_stream_checked});
  return forms;
}

Bytes run_unchecked(const DecoderForm& f, const Bytes& stream, size_t decoded_size,
                    uint32_t* decoded) {
  GuardedBuffer in_area(stream.size() + kDecodeSlack), out_area(decoded_size + kDecodeSlack);
  uint8_t* in = in_area.at_end(stream.size(), kDecodeSlack);
  if (!stream.empty()) std::memcpy(in, stream.data(), stream.size());
  std::memset(in + stream.size(), 0xEE, kDecodeSlack);
  uint8_t* out = out_area.at_end(decoded_size, kDecodeSlack);
  *decoded = f.unchecked(in, static_cast<uint32_t>(stream.size()), out);
  return Bytes(out, out + std::min<size_t>(*decoded, decoded_size));
}

DecodeStatus run_checked(const DecoderForm& f, const Bytes& stream, size_t capacity,
                         Bytes* result) {
  GuardedBuffer in_area(stream.size() + kDecodeSlack), out_area(capacity + kDecodeSlack);
  uint8_t* in = in_area.at_end(stream.size(), kDecodeSlack);
  if (!stream.empty()) std::memcpy(in, stream.data(), stream.size());
  std::memset(in + stream.size(), 0xEE, kDecodeSlack);
  uint8_t* out = out_area.at_end(capacity, kDecodeSlack);
  uint32_t decoded = 0xDEADBEEF;
  const DecodeStatus status =
      f.checked(in, static_cast<uint32_t>(stream.size()), out, capacity, &decoded);
  if (status == DecodeStatus::kOk) {
    EXPECT_LE(decoded, capacity);
    *result = Bytes(out, out + std::min<size_t>(decoded, capacity));
  } else {
    EXPECT_EQ(decoded, 0xDEADBEEF) << "a rejected stream must leave *decoded as it was";
  }
  return status;
}

// Every form on a well-formed stream: the plain loop's bytes, and for the checked forms the same
// with the capacity exactly the decoded size.
void expect_all_forms_agree(const std::string& name, const Bytes& stream) {
  SCOPED_TRACE(name);
  Bytes expected;
  ASSERT_EQ(reference_checked(stream, SIZE_MAX, &expected), DecodeStatus::kOk);
  for (const DecoderForm& f : all_forms()) {
    SCOPED_TRACE(f.name);
    Bytes got;
    if (f.unchecked) {
      uint32_t decoded = 0;
      got = run_unchecked(f, stream, expected.size(), &decoded);
      EXPECT_EQ(decoded, expected.size());
    } else {
      ASSERT_EQ(run_checked(f, stream, expected.size(), &got), DecodeStatus::kOk);
    }
    EXPECT_EQ(got, expected);
  }
}

// Every checked form on a stream and capacity: the reference's verdict, and its bytes on kOk.
void expect_checked_forms_judge_alike(const std::string& name, const Bytes& stream,
                                      size_t capacity) {
  SCOPED_TRACE(name);
  Bytes expected;
  const DecodeStatus want = reference_checked(stream, capacity, &expected);
  for (const DecoderForm& f : all_forms()) {
    if (!f.checked) continue;
    SCOPED_TRACE(f.name);
    Bytes got;
    ASSERT_EQ(run_checked(f, stream, capacity, &got), want);
    if (want == DecodeStatus::kOk) {
      EXPECT_EQ(got, expected);
    }
  }
}

void put_match(Bytes& s, uint32_t offset, uint32_t length, uint32_t token_size) {
  const uint32_t v = match_token_value(offset, length, token_size);
  for (uint32_t k = 0; k < token_size; ++k) s.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void put_literals(Bytes& s, const Bytes& bytes) {
  s.push_back(static_cast<uint8_t>(bytes.size() << 4));
  s.insert(s.end(), bytes.begin(), bytes.end());
}

// A well-formed stream of `tokens` tokens of every kind, offsets often 4 to 16 (overlapping the
// 16-byte store) and none above max_reach, also the defined odd forms. Token boundaries go to
// *ends when given.
Bytes random_stream(uint32_t seed, int tokens, std::vector<size_t>* ends = nullptr,
                    size_t max_reach = SIZE_MAX) {
  std::mt19937 rng(seed);
  Bytes s;
  size_t decoded = 0;
  for (int i = 0; i < tokens; ++i) {
    const uint32_t kind = rng() % 8;
    if (decoded < 16 || kind < 3) {
      const uint32_t n = (rng() % 10 == 0) ? 0 : 1 + rng() % 15;
      s.push_back(static_cast<uint8_t>((n << 4) | ((rng() % 4 == 0) ? (rng() % 4) << 2 : 0)));
      for (uint32_t k = 0; k < n; ++k) s.push_back(static_cast<uint8_t>(rng() % 4));
      decoded += n;
    } else {
      const uint32_t length = 4 * (1 + rng() % 4);
      const uint32_t token_size = 2 + rng() % 3;
      const size_t max_offset =
          std::min({decoded, size_t{(1u << (8 * token_size - 4)) - 1}, max_reach});
      const uint32_t offset =
          static_cast<uint32_t>(rng() % 2 ? length + rng() % (17 - length)
                                          : length + rng() % (max_offset - length + 1));
      put_match(s, std::min<uint32_t>(offset, static_cast<uint32_t>(max_offset)), length,
                token_size);
      decoded += length;
    }
    if (ends) ends->push_back(s.size());
  }
  return s;
}

TEST(FastDecoderTest, FormatExamplesAndOddForms) {
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"empty", {}},
      {"one_literal", {0x10, 0x41}},
      {"three_literals", {0x30, 0x61, 0x62, 0x63}},
      {"literal_count_zero", {0x00, 0x10, 0x41}},
      {"literal_bits_2_3", {0x1C, 0x41}},
      // 40 'abcd', then a 4-byte token with length code 0 at offset 4.
      {"four_byte_token_length_code_0", {0x40, 0x61, 0x62, 0x63, 0x64, 0x43, 0x00, 0x00, 0x00}},
      {"offset_equals_length", {0x40, 1, 2, 3, 4, 0x41, 0x00}},
      {"final_literal_count_zero", {0x40, 1, 2, 3, 4, 0x00}},
  };
  for (const auto& c : cases) expect_all_forms_agree(c.name, c.stream);
}

TEST(FastDecoderTest, EveryTokenKindAtEveryLengthAndShortOffset) {
  Bytes prefix;
  for (int i = 0; i < 3; ++i) put_literals(prefix, random_bytes(15, static_cast<uint32_t>(i)));
  for (uint32_t header = 0; header < 256; header += 4) {  // every literal header, bits 2-3 too
    Bytes s = prefix;
    s.push_back(static_cast<uint8_t>(header));
    const Bytes lits = random_bytes(header >> 4, header);
    s.insert(s.end(), lits.begin(), lits.end());
    // Followed by enough tokens that the header is met in the fast loop as well.
    for (int i = 0; i < 8; ++i) put_match(s, 40, 16, 2);
    expect_all_forms_agree("literal header " + std::to_string(header), s);
  }
  for (uint32_t token_size = 2; token_size <= 4; ++token_size) {
    for (uint32_t length = 4; length <= 16; length += 4) {
      for (uint32_t offset = length; offset <= 16; ++offset) {
        Bytes s = prefix;
        for (int i = 0; i < 8; ++i) put_match(s, offset, length, token_size);
        expect_all_forms_agree("match size " + std::to_string(token_size) + " length " +
                                   std::to_string(length) + " offset " + std::to_string(offset),
                               s);
      }
    }
  }
}

TEST(FastDecoderTest, StreamsEndingAtEveryDistanceFromTheMargins) {
  // Every token boundary of the last 80 stream bytes ends a well-formed stream, so the switch
  // from the fast loop to the exact one happens at every distance from the stream's end and,
  // with the capacity exactly the decoded size, from the output's end.
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::vector<size_t> ends;
    const Bytes full = random_stream(seed, 200, &ends);
    for (size_t end : ends) {
      if (end + 80 < full.size()) continue;
      expect_all_forms_agree("seed " + std::to_string(seed) + " end " + std::to_string(end),
                             Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(end)));
    }
  }
}

TEST(FastDecoderTest, RandomAndRealStreamsRoundTrip) {
  for (uint32_t seed = 10; seed < 20; ++seed) {
    expect_all_forms_agree("random stream " + std::to_string(seed), random_stream(seed, 3000));
  }
  // Long enough for the fast loop's stretches (64 KiB of stream, a doubling decoded size).
  expect_all_forms_agree("long random stream", random_stream(99, 60000));
  // Streams the encoder writes, of crafted and real data.
  Bytes zeros(5000, 0), text = read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt");
  Bytes mixed = random_bytes(3000, 7);
  mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 2000);
  for (const Bytes* input : {&zeros, &text, &mixed}) {
    expect_all_forms_agree("encoded input of " + std::to_string(input->size()),
                           expect_round_trip(*input));
  }
}

// A bad match in place of token t of `good` (token boundaries `ends`), then the rest of the
// stream: offsets beyond the decoded bytes (also reaching before the output), below the length,
// 0; every checked form must judge each as the reference does.
void expect_bad_matches_rejected(const std::string& tag, const Bytes& good,
                                 const std::vector<size_t>& ends, size_t t, size_t capacity) {
  const size_t start = ends[t - 1];
  Bytes before_token(good.begin(), good.begin() + static_cast<ptrdiff_t>(start));
  Bytes done;
  ASSERT_EQ(reference_checked(before_token, SIZE_MAX, &done), DecodeStatus::kOk);
  const Bytes rest(good.begin() + static_cast<ptrdiff_t>(ends[t]), good.end());
  const uint32_t d = static_cast<uint32_t>(done.size());
  const struct {
    const char* what;
    uint32_t offset, length, token_size;
  } bad[] = {{"offset beyond decoded", d + 1, 4, 4},
             {"offset equal to decoded", d, 4, 4},  // sound: the first byte of the output
             {"offset far beyond", (1u << 28) - 1, 16, 4},
             {"offset below length", 12, 16, 2},
             {"offset 4 length 8", 4, 8, 2},
             {"offset 0", 0, 4, 2}};
  for (const auto& b : bad) {
    Bytes s = before_token;
    put_match(s, b.offset, b.length, b.token_size);
    s.insert(s.end(), rest.begin(), rest.end());
    expect_checked_forms_judge_alike(tag + " token " + std::to_string(t) + " " + b.what, s,
                                     capacity);
  }
}

TEST(FastDecoderTest, MalformedMatchesDeepInALongStream) {
  // Past the fast loop's first stretches, whose cheap offset test sends offsets above the
  // decoded size at the stretch's start to the exact test.
  std::vector<size_t> ends;
  const Bytes good = random_stream(77, 20000, &ends);
  Bytes decoded;
  ASSERT_EQ(reference_checked(good, SIZE_MAX, &decoded), DecodeStatus::kOk);
  for (size_t t : {1000, 5003, 12007, 19001}) {
    expect_bad_matches_rejected("long stream", good, ends, t, decoded.size() + 64);
  }
}

TEST(FastDecoderTest, MalformedStreamsAtEveryDistanceFromTheEnd) {
  for (uint32_t seed = 30; seed < 33; ++seed) {
    std::vector<size_t> ends;
    const Bytes good = random_stream(seed, 150, &ends);
    Bytes decoded;
    ASSERT_EQ(reference_checked(good, SIZE_MAX, &decoded), DecodeStatus::kOk);
    const std::string tag = "seed " + std::to_string(seed);
    // Cut short at every byte of the last 48: inside a literal run or a match token.
    for (size_t cut = good.size() - 48; cut < good.size(); ++cut) {
      expect_checked_forms_judge_alike(tag + " cut at " + std::to_string(cut),
                                       Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)),
                                       decoded.size());
    }
    // Capacity short by 1 to 40 bytes.
    for (size_t less = 1; less <= 40; ++less) {
      expect_checked_forms_judge_alike(tag + " capacity less " + std::to_string(less), good,
                                       decoded.size() - less);
    }
    // A bad match in place of each of the last 40 tokens.
    for (size_t t = ends.size() - 40; t < ends.size(); ++t) {
      expect_bad_matches_rejected(tag, good, ends, t, decoded.size() + 64);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The resumable checked decoder, decode_window, driven the way a streaming caller drives it.

// How a caller hands the stream over and makes room.
struct Feeding {
  std::vector<size_t> pieces;  // sizes of the stream's pieces, cycled until the stream is given
  size_t window;               // decoded bytes the window holds
  size_t keep;                 // history kept when the window is full and slides
  std::vector<size_t> rooms;   // room offered to successive calls, cycled; 0: to the window's end
};

struct PieceDecode {
  WindowStop stop;  // kInputEnd once the whole stream is decoded, or kBadStream
  Bytes out;
};

// Decodes `stream` as a streaming caller does: each piece follows the bytes of a token that the
// previous one cut short, and ends (with kDecodeSlack bytes after it) at a guard page; the
// window begins right after a guard page; a full window is flushed and its last `keep` bytes are
// moved to its start. Checks what every stop promises on the way.
PieceDecode decode_in_pieces(const Bytes& stream, const Feeding& f) {
  const size_t largest = *std::max_element(f.pieces.begin(), f.pieces.end());
  GuardedBuffer in_area(largest + 16 + kDecodeSlack), window_area(f.window + kDecodeSlack);
  uint8_t* const base = window_area.at_start();
  uint8_t* const window_end = base + f.window;
  uint8_t* op = base;
  uint8_t* flushed = base;
  PieceDecode result{WindowStop::kInputEnd, {}};
  Bytes carry;
  size_t given = 0, piece = 0, call = 0;
  for (;;) {
    const size_t n = std::min(f.pieces[piece++ % f.pieces.size()], stream.size() - given);
    const bool last = given + n == stream.size();
    Bytes data = carry;
    data.insert(data.end(), stream.begin() + static_cast<ptrdiff_t>(given),
                stream.begin() + static_cast<ptrdiff_t>(given + n));
    given += n;
    uint8_t* const in = in_area.at_end(data.size(), kDecodeSlack);
    if (!data.empty()) std::memcpy(in, data.data(), data.size());
    std::memset(in + data.size(), 0xEE, kDecodeSlack);
    const uint8_t* ip = in;
    for (;;) {
      const size_t room = f.rooms[call++ % f.rooms.size()];
      uint8_t* const limit =
          room == 0 || room > static_cast<size_t>(window_end - op) ? window_end : op + room;
      const uint8_t* const ip_was = ip;
      uint8_t* const op_was = op;
      const WindowStop stop = decode_window(ip, in + data.size(), !last, op, limit, base);
      if (stop == WindowStop::kBadStream) {
        result.stop = stop;
        return result;
      }
      EXPECT_LE(op, limit);
      EXPECT_GE(ip, ip_was);
      EXPECT_GE(op, op_was);
      if (stop == WindowStop::kInputEnd) break;
      // Full: the next token needs more than the room left, and a token needs at most 16.
      EXPECT_LT(limit - op, 16);
      if (limit < window_end) continue;
      result.out.insert(result.out.end(), flushed, op);
      const size_t kept = std::min(f.keep, static_cast<size_t>(op - base));
      std::memmove(base, op - kept, kept);
      op = base + kept;
      flushed = op;
    }
    carry.assign(in + (ip - in), in + data.size());
    // Only a token cut short is left over, and only while more of the stream follows.
    EXPECT_LE(carry.size(), last ? 0u : 15u);
    if (last) break;
  }
  result.out.insert(result.out.end(), flushed, op);
  return result;
}

// Piece sizes from 1 byte to a few KiB, and the rooms of tight windows: many calls end inside a
// token, and many before a token that does not fit.
std::vector<size_t> random_sizes(uint32_t seed, size_t count, size_t largest) {
  std::mt19937 rng(seed);
  std::vector<size_t> sizes(count);
  for (size_t& n : sizes) n = rng() % 4 == 0 ? 1 + rng() % largest : 1 + rng() % 40;
  return sizes;
}

const std::vector<size_t> kWholeWindow{0};
const std::vector<size_t> kTightRooms{16, 17, 1, 23, 40, 0, 31, 16, 2};

TEST(WindowDecoderTest, StreamsInPiecesDecodeAsTheReferenceDoes) {
  for (uint32_t seed = 40; seed < 46; ++seed) {
    const Bytes stream = random_stream(seed, seed == 40 ? 60000 : 3000);
    const auto expected = reference::decode(stream.data(), stream.size(), SIZE_MAX);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(decode(stream), *expected);  // and decode_stream agrees, through the helper
    const struct {
      const char* name;
      std::vector<size_t> pieces, rooms;
    } feedings[] = {
        {"whole stream, whole window", {stream.size()}, kWholeWindow},
        {"random pieces, whole window", random_sizes(seed, 97, 5000), kWholeWindow},
        {"random pieces, tight rooms", random_sizes(seed + 1, 89, 300), kTightRooms},
        {"1-byte pieces", {1}, kWholeWindow},
        {"1-byte pieces, tight rooms", {1}, kTightRooms},
    };
    for (const auto& feeding : feedings) {
      SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ", " + feeding.name);
      // A window that never fills: all history stays, as in decode_stream_checked.
      const PieceDecode got = decode_in_pieces(
          stream, {feeding.pieces, expected->size() + 16, SIZE_MAX, feeding.rooms});
      EXPECT_EQ(got.stop, WindowStop::kInputEnd);
      EXPECT_EQ(got.out, *expected);
    }
  }
}

TEST(WindowDecoderTest, SlidingWindowKeepsTheReach) {
  // Offsets up to 3000 (and 16-byte runs that overlap their source), a window of 3000 bytes of
  // history and a little more, so that it slides every few hundred bytes.
  constexpr size_t kReach = 3000;
  for (uint32_t seed = 50; seed < 53; ++seed) {
    const Bytes stream = random_stream(seed, 20000, nullptr, kReach);
    Bytes expected(stream.size() * 8 + kDecodeSlack);
    expected.resize(decode_stream(stream.data(), static_cast<uint32_t>(stream.size()),
                                  expected.data()));
    for (const size_t slide : {size_t{16}, size_t{200}, size_t{5000}}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", slides by " + std::to_string(slide));
      const PieceDecode got = decode_in_pieces(
          stream, {random_sizes(seed, 61, 2000), kReach + slide, kReach, kTightRooms});
      EXPECT_EQ(got.stop, WindowStop::kInputEnd);
      EXPECT_EQ(got.out, expected);
    }
  }
}

TEST(WindowDecoderTest, OffsetsAreCheckedAgainstTheHistoryGiven) {
  // 1000 bytes of history, then 20 matches, so that the fast loop runs, then a match reaching
  // exactly to history_start, or one byte further.
  const Bytes history = random_bytes(1000, 5);
  constexpr size_t kBefore = 20 * 16;
  for (const size_t beyond : {0u, 1u}) {
    for (const uint32_t token_size : {3u, 4u}) {
      SCOPED_TRACE("beyond " + std::to_string(beyond) + ", token " + std::to_string(token_size));
      Bytes stream;
      for (int i = 0; i < 20; ++i) put_match(stream, 16, 16, 2);
      put_match(stream, static_cast<uint32_t>(history.size() + kBefore + beyond), 8, token_size);
      for (int i = 0; i < 20; ++i) put_match(stream, 16, 16, 2);
      const size_t stream_size = stream.size();
      stream.resize(stream_size + kDecodeSlack);
      const size_t decoded = kBefore + 8 + kBefore;
      GuardedBuffer area(history.size() + decoded + kDecodeSlack);
      uint8_t* const start = area.at_start();
      std::memcpy(start, history.data(), history.size());
      const uint8_t* ip = stream.data();
      uint8_t* op = start + history.size();
      const WindowStop stop =
          decode_window(ip, stream.data() + stream_size, false, op, op + decoded, start);
      EXPECT_EQ(stop, beyond == 0 ? WindowStop::kInputEnd : WindowStop::kBadStream);
      if (beyond == 0) {
        EXPECT_EQ(op, start + history.size() + decoded);
        EXPECT_TRUE(std::equal(start, start + 8, start + history.size() + kBefore));
      }
    }
  }
}

TEST(WindowDecoderTest, StopsLeaveTheTokenWhereItIs) {
  // 16 bytes of history, then the token under test; `cut` stream bytes of it are at hand and
  // `room` decoded bytes may be written.
  const Bytes history = random_bytes(16, 9);
  const struct {
    const char* name;
    Bytes token;
    size_t cut, room;
    WindowStop more, last;  // with more input to follow, and without
  } cases[] = {
      {"literal run cut short", {0x30, 1, 2, 3}, 3, 16, WindowStop::kInputEnd,
       WindowStop::kBadStream},
      {"literal header alone", {0x30, 1, 2, 3}, 1, 16, WindowStop::kInputEnd,
       WindowStop::kBadStream},
      {"2-byte token cut short", {0x0D, 0x01}, 1, 16, WindowStop::kInputEnd,
       WindowStop::kBadStream},
      {"3-byte token cut short", {0x0E, 0x01, 0x00}, 2, 16, WindowStop::kInputEnd,
       WindowStop::kBadStream},
      {"4-byte token cut short", {0x0F, 0x01, 0x00, 0x00}, 3, 16, WindowStop::kInputEnd,
       WindowStop::kBadStream},
      {"literal run past the room", {0x30, 1, 2, 3}, 4, 2, WindowStop::kOutputFull,
       WindowStop::kOutputFull},
      {"match past the room", {0x0D, 0x01}, 2, 15, WindowStop::kOutputFull,
       WindowStop::kOutputFull},
      {"bad offset without room", {0x1D, 0x01}, 2, 0, WindowStop::kBadStream,
       WindowStop::kBadStream},  // offset 17 with 16 bytes of history
  };
  for (const auto& c : cases) {
    for (const bool more : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (more ? ", more to follow" : ", last piece"));
      Bytes in = c.token;
      in.resize(c.token.size() + kDecodeSlack, 0xEE);
      Bytes window(history.size() + 16 + kDecodeSlack, 0);
      std::memcpy(window.data(), history.data(), history.size());
      const uint8_t* ip = in.data();
      uint8_t* op = window.data() + history.size();
      const WindowStop want = more ? c.more : c.last;
      EXPECT_EQ(decode_window(ip, in.data() + c.cut, more, op, op + c.room, window.data()), want);
      if (want != WindowStop::kBadStream) {
        EXPECT_EQ(ip, in.data());
        EXPECT_EQ(op, window.data() + history.size());
        EXPECT_TRUE(std::equal(history.begin(), history.end(), window.begin()));
      }
    }
  }
  // A literal header counting 0 fits any room, none included.
  const Bytes zero_header{0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                          0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  Bytes window(16 + kDecodeSlack);
  const uint8_t* ip = zero_header.data();
  uint8_t* op = window.data();
  EXPECT_EQ(decode_window(ip, zero_header.data() + 1, false, op, op, window.data()),
            WindowStop::kInputEnd);
  EXPECT_EQ(ip, zero_header.data() + 1);
  EXPECT_EQ(op, window.data());
}

TEST(WindowDecoderTest, MalformedStreamsInPiecesAreJudgedAsTheReferenceDoes) {
  // Each malformed variant of a long stream, handed over in random pieces with tight rooms: bad
  // exactly when the reference refuses it.
  std::vector<size_t> ends;
  const Bytes good = random_stream(61, 4000, &ends);
  std::mt19937 rng(62);
  int refused = 0;
  for (int trial = 0; trial < 60; ++trial) {
    Bytes s(good.begin(), good.begin() + static_cast<ptrdiff_t>(ends[rng() % ends.size()]));
    const size_t at = rng() % s.size();
    switch (trial % 3) {
      case 0:  // cut anywhere, also inside a token
        s.resize(at);
        break;
      case 1:  // one byte changed
        s[at] = static_cast<uint8_t>(s[at] + 1 + rng() % 255);
        break;
      case 2:  // a match reaching one byte before the output's start, put in at a token's end
        const size_t end = ends[rng() % ends.size()];
        if (end > s.size()) break;
        const auto done = reference::decode(s.data(), end, SIZE_MAX);
        ASSERT_TRUE(done.has_value());
        Bytes bad;
        put_match(bad, static_cast<uint32_t>(std::min<size_t>(done->size() + 1, kMaxLongOffset)),
                  8, 4);
        s.insert(s.begin() + static_cast<ptrdiff_t>(end), bad.begin(), bad.end());
        break;
    }
    const auto expected = reference::decode(s.data(), s.size(), SIZE_MAX);
    SCOPED_TRACE("trial " + std::to_string(trial));
    const size_t window = (expected ? expected->size() : s.size() * 8) + 16;
    const PieceDecode got =
        decode_in_pieces(s, {random_sizes(rng(), 31, 3000), window, SIZE_MAX, kTightRooms});
    refused += !expected;
    ASSERT_EQ(got.stop, expected ? WindowStop::kInputEnd : WindowStop::kBadStream);
    if (expected) {
      EXPECT_EQ(got.out, *expected);
    }
  }
  EXPECT_GT(refused, 20);
}

}  // namespace
}  // namespace velorinth::test
