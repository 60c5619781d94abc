// A thousand malformed .Velorinth files through the program: random bytes, truncations and
// single-byte corruptions of real streams. Each run must end either with status 13, exactly the
// "Can't decode" message and no file written, or, where the bytes happen to form a well-formed
// stream, with status 0 and the bytes that the byte-at-a-time reference decoder gives; never with
// a signal, never with anything on standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec.h"
#include "reference_decode.h"
#include "support.h"

namespace velorinth::test {
namespace {

// Under AddressSanitizer each run of the program costs about half a second (the sanitizer's
// bookkeeping for the 2 GiB decoding buffer), so there only every tenth file is tried; the
// release build tries them all.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kStride = 10;
#else
constexpr int kStride = 1;
#endif

// Streams the encoder writes for small inputs of different kinds, and a few hand-made ones
// with 3- and 4-byte match tokens, which the first 4096 positions of an encoded input never hold.
std::vector<Bytes> real_streams() {
  std::vector<Bytes> inputs;
  inputs.push_back(read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt"));
  Bytes phrases;
  std::mt19937 rng(11);
  const std::string words[] = {"token ", "stream ", "offset ", "literal ", "match "};
  while (phrases.size() < 1500) {
    for (char ch : words[rng() % 5]) phrases.push_back(static_cast<uint8_t>(ch));
  }
  inputs.push_back(phrases);
  inputs.push_back(Bytes(200, 0));
  inputs.push_back(random_bytes(300, 12));
  std::vector<Bytes> streams;
  for (const Bytes& input : inputs) {
    Bytes out(max_stream_size(input.size()) + kBufferSlack);
    CompressionStats stats;
    out.resize(encode_stream(input.data(), static_cast<uint32_t>(input.size()), out.data(),
                             &stats));
    streams.push_back(out);
  }
  const Bytes sixteen{0xF0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                      'n',  'o', 0x10, 'p'};
  Bytes tokens = sixteen;
  for (const Bytes& t : {Bytes{0x0E, 0x01, 0x00},        // 16 bytes at offset 16, 3-byte token
                         Bytes{0x0F, 0x01, 0x00, 0x00},  // the same in a 4-byte token
                         Bytes{0xCA, 0x02, 0x00},        // 12 bytes at offset 44, 3-byte token
                         Bytes{0x87, 0x01, 0x00, 0x00},  // 8 bytes at offset 24, 4-byte token
                         Bytes{0x20, 'q', 'r'}}) {
    tokens.insert(tokens.end(), t.begin(), t.end());
  }
  streams.push_back(tokens);
  for (const Bytes& s : streams) {
    EXPECT_TRUE(reference::decode(s.data(), s.size(), kMaxInputSize).has_value());
  }
  return streams;
}

class MalformedFilesTest : public TempFolderTest {
 protected:
  // Runs the program on `bytes` as a .Velorinth file and checks the outcome against the
  // reference decoder, with the program's capacity of 2,147,483,647 bytes.
  void expect_outcome(const Bytes& bytes, int index) {
    if (index % kStride != 0) return;
    const std::string output = std::string("m").append(std::to_string(index));
    const std::string name = output + ".Velorinth";
    write_bytes(dir_ / name, bytes);
    const auto expected = reference::decode(bytes.data(), bytes.size(), kMaxInputSize);
    const ProgramRun run = run_program(dir_, {name});
    SCOPED_TRACE(name + ", " + std::to_string(bytes.size()) + " bytes");
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    if (expected) {
      ++accepted_;
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(mask_times(run.out), banner() + decompression_lines(bytes.size()));
      EXPECT_EQ(read_file(dir_ / output), *expected);
    } else {
      ++refused_;
      EXPECT_EQ(run.status, 13);
      EXPECT_EQ(run.out, banner() + "Decompressing " + std::to_string(bytes.size()) +
                             " bytes ...\n" + cant("decode", name));
    }
    // Nothing beside the input: no output on refusal, no temporary file in either case.
    const std::set<std::string> expected_files =
        expected ? std::set<std::string>{name, output} : std::set<std::string>{name};
    EXPECT_EQ(listing(dir_), expected_files);
    fs::remove(dir_ / name);
    fs::remove(dir_ / output);
  }

  void report(const char* kind) {
    std::printf("%s: %d files, %d refused, %d well-formed\n", kind, accepted_ + refused_,
                refused_, accepted_);
    RecordProperty("refused", refused_);
    RecordProperty("well_formed", accepted_);
  }

  int accepted_ = 0;
  int refused_ = 0;
};

// 300 strings of random bytes: 250 of up to 64 bytes, 50 of up to 600.
TEST_F(MalformedFilesTest, RandomBytes) {
  std::mt19937 rng(1);
  for (int i = 0; i < 300; ++i) {
    const size_t size = rng() % (i < 250 ? 65 : 601);
    expect_outcome(random_bytes(size, static_cast<uint32_t>(rng())), i);
  }
  report("random bytes");
  // Short random strings are mostly refused; all of them passing would mean no check at all.
  EXPECT_GT(refused_, 200 / kStride);
}

// 300 real streams cut short at a random length.
TEST_F(MalformedFilesTest, Truncations) {
  const std::vector<Bytes> streams = real_streams();
  std::mt19937 rng(2);
  for (int i = 0; i < 300; ++i) {
    const Bytes& s = streams[static_cast<size_t>(i) % streams.size()];
    expect_outcome(Bytes(s.begin(), s.begin() + static_cast<long>(rng() % s.size())), i);
  }
  report("truncations");
  EXPECT_GT(refused_, 0);
}

// The positions of a well-formed stream's token bytes (literal headers and match tokens), as
// opposed to the literal bytes that follow a header.
std::vector<size_t> token_bytes(const Bytes& s) {
  std::vector<size_t> at;
  for_each_token(s, [&](const Token& t) {
    for (size_t i = 0; i < t.size; ++i) at.push_back(t.at + i);
  });
  return at;
}

// 400 real streams with one byte changed, to a random other value or by one bit; every other
// file has the change in a token byte, which literal bytes, the most of a stream, would dilute.
TEST_F(MalformedFilesTest, SingleByteCorruptions) {
  const std::vector<Bytes> streams = real_streams();
  std::mt19937 rng(3);
  for (int i = 0; i < 400; ++i) {
    Bytes s = streams[static_cast<size_t>(i) % streams.size()];
    const std::vector<size_t> tokens = token_bytes(s);
    const size_t at = i % 2 == 0 ? rng() % s.size() : tokens[rng() % tokens.size()];
    if (i % 4 < 2) {
      s[at] = static_cast<uint8_t>(s[at] + 1 + rng() % 255);
    } else {
      s[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    expect_outcome(s, i);
  }
  report("single-byte corruptions");
  EXPECT_GT(refused_, 0);
}

}  // namespace
}  // namespace velorinth::test
