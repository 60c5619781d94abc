// The decoders on hand-written streams: the format's examples, the defined odd forms, and the
// malformed streams that the checked decoder must reject.
#include <gtest/gtest.h>

#include "codec.h"
#include "support.h"

namespace velorinth::test {
namespace {

struct Case {
  const char* name;
  Bytes stream;
  Bytes expected;
};

Bytes bytes_0_to(uint8_t n) {
  Bytes b;
  for (uint8_t i = 0; i < n; ++i) b.push_back(i);
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Case> well_formed_cases() {
  const Bytes sixteen = bytes_0_to(16);
  Bytes sixteen_stream = concat(concat({0xF0}, Bytes(sixteen.begin(), sixteen.begin() + 15)),
                                {0x10, sixteen[15]});
  return {
      {"empty", {}, {}},
      {"one_literal", {0x10, 0x41}, {0x41}},
      {"three_literals", {0x30, 0x61, 0x62, 0x63}, {0x61, 0x62, 0x63}},
      {"sixteen_literals", sixteen_stream, sixteen},
      {"sixteen_then_long_match_offset_16", concat(sixteen_stream, {0x0D, 0x01}),
       concat(sixteen, sixteen)},
      // 40 'abcd', then 43 00 00 00: a 4-byte token with length code 0 and offset 4.
      {"four_byte_token_length_code_0", {0x40, 0x61, 0x62, 0x63, 0x64, 0x43, 0x00, 0x00, 0x00},
       {0x61, 0x62, 0x63, 0x64, 0x61, 0x62, 0x63, 0x64}},
      // 41 00: 2-byte token, length 4, offset 4: copies exactly the 4 bytes before.
      {"offset_equals_length", {0x40, 1, 2, 3, 4, 0x41, 0x00}, {1, 2, 3, 4, 1, 2, 3, 4}},
      {"literal_count_zero_skipped", {0x00, 0x10, 0x41}, {0x41}},
      {"literal_bits_2_3_ignored", {0x1C, 0x41}, {0x41}},
      // 12 bytes, then CA 00 00: 3-byte token, length 12, offset 12.
      {"medium_match_3_byte_token", concat(concat({0xC0}, bytes_0_to(12)), {0xCA, 0x00, 0x00}),
       concat(bytes_0_to(12), bytes_0_to(12))},
      // 8 bytes, then 87 00 00 00: 4-byte token, length 8, offset 8.
      {"short_match_4_byte_token", concat(concat({0x80}, bytes_0_to(8)), {0x87, 0x00, 0x00, 0x00}),
       concat(bytes_0_to(8), bytes_0_to(8))},
  };
}

TEST(DecoderTest, WellFormedStreamsDecodeExactly) {
  for (const Case& c : well_formed_cases()) {
    SCOPED_TRACE(c.name);
    Bytes in(c.stream);
    in.resize(c.stream.size() + kBufferSlack, 0xAA);
    Bytes plain_out(c.expected.size() + kBufferSlack);
    const uint32_t plain_size =
        decode_stream(in.data(), static_cast<uint32_t>(c.stream.size()), plain_out.data());
    ASSERT_EQ(plain_size, c.expected.size());
    EXPECT_EQ(Bytes(plain_out.begin(), plain_out.begin() + plain_size), c.expected);
    EXPECT_EQ(decode(c.stream), c.expected);

    // Decoding again into the same area gives the same bytes and size.
    EXPECT_EQ(decode_stream(in.data(), static_cast<uint32_t>(c.stream.size()), plain_out.data()),
              plain_size);
    EXPECT_EQ(Bytes(plain_out.begin(), plain_out.begin() + plain_size), c.expected);
  }
}

TEST(DecoderTest, BytesAfterTheStreamChangeNothing) {
  for (const Case& c : well_formed_cases()) {
    SCOPED_TRACE(c.name);
    for (uint8_t fill : {0x00, 0x55, 0xFF}) {
      Bytes in(c.stream);
      in.resize(c.stream.size() + kBufferSlack, fill);
      Bytes out(c.expected.size() + kBufferSlack);
      uint32_t decoded = 0;
      ASSERT_EQ(decode_stream_checked(in.data(), static_cast<uint32_t>(c.stream.size()),
                                      out.data(), c.expected.size(), &decoded),
                DecodeStatus::kOk);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + decoded), c.expected);
    }
  }
}

// A stream no encoder writes is kBadStream; one that is sound up to a token that passes the
// capacity is kOutputTooSmall, whatever follows that token.
TEST(DecoderTest, CheckedDecoderRejectsMalformedStreams) {
  constexpr DecodeStatus kBad = DecodeStatus::kBadStream;
  constexpr DecodeStatus kSmall = DecodeStatus::kOutputTooSmall;
  const struct {
    const char* name;
    Bytes stream;
    size_t capacity;
    DecodeStatus status;
  } cases[] = {
      {"offset_beyond_decoded", {0x40, 1, 2, 3, 4, 0x51, 0x00}, 64, kBad},  // 5 after 4 bytes
      {"match_at_start", {0x41, 0x00}, 64, kBad},
      {"offset_below_length", {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0x45, 0x00}, 64, kBad},  // 8 at 4
      {"literal_run_cut_short", {0x30, 0x61, 0x62}, 64, kBad},
      {"two_byte_token_cut_short", {0x40, 1, 2, 3, 4, 0x41}, 64, kBad},
      {"three_byte_token_cut_short", {0x40, 1, 2, 3, 4, 0x42, 0x00}, 64, kBad},
      {"four_byte_token_cut_short", {0x40, 1, 2, 3, 4, 0x43, 0x00, 0x00}, 64, kBad},
      {"literals_beyond_capacity", {0x30, 0x61, 0x62, 0x63}, 2, kSmall},
      {"match_beyond_capacity", {0x40, 1, 2, 3, 4, 0x41, 0x00}, 7, kSmall},
      // A bad offset that fits the capacity is found; one past a token that does not fit, never.
      {"bad_offset_before_the_capacity", {0x40, 1, 2, 3, 4, 0x51, 0x00, 0x30, 7, 8, 9}, 6, kBad},
      {"bad_offset_after_the_capacity", {0x40, 1, 2, 3, 4, 0x30, 7, 8, 9, 0x51, 0x00}, 6, kSmall},
      {"offset_beyond_decoded_bigger_than_capacity", {0x40, 1, 2, 3, 4, 0x51, 0x00}, 6, kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in(c.stream);
    in.resize(c.stream.size() + kBufferSlack, 0);
    Bytes out(c.capacity + kDecodeSlack);
    uint32_t decoded = 12345;
    EXPECT_EQ(decode_stream_checked(in.data(), static_cast<uint32_t>(c.stream.size()),
                                    out.data(), c.capacity, &decoded),
              c.status);
    EXPECT_EQ(decoded, 12345u);
    uint64_t verified = 12345;
    EXPECT_EQ(decode_stream_verified(in.data(), c.stream.size(), out.data(), c.capacity,
                                     &verified),
              c.status);
    EXPECT_EQ(verified, 12345u);
  }
}

TEST(DecoderTest, CapacityExactlyTheDecodedSizeIsEnough) {
  Bytes in = {0x40, 1, 2, 3, 4, 0x41, 0x00};
  in.resize(in.size() + kBufferSlack, 0);
  Bytes out(8 + kDecodeSlack);
  uint32_t decoded = 0;
  ASSERT_EQ(decode_stream_checked(in.data(), 7, out.data(), 8, &decoded), DecodeStatus::kOk);
  EXPECT_EQ(decoded, 8u);
}

}  // namespace
}  // namespace velorinth::test
