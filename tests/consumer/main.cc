// Uses the installed codec through its public header only: checks the version, compresses a
// buffer, decodes it with both decoders and checks the byte-exact round trip, the stream bound,
// the checked decoder's capacity rule, the marked and the chunked stream, the report and the
// match finder. Exits 0 only if all hold.
#include <velorinth/codec.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#ifndef VELORINTH_EXPECTED_VERSION
#error "build with -DVELORINTH_EXPECTED_VERSION=\"<version of the installed package>\""
#endif

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

// Text from a small vocabulary drawn by a fixed generator: matches at many distances.
std::vector<uint8_t> sample_input(size_t size) {
  static const char* const kWords[] = {"velvet ", "orbit ",  "tollemar ", "brisk ", "vane ",
                                       "stone ",  "river ",  "lantern ",  "\n",     "seventy ",
                                       "quartz ", "hollow ", "meadow ",   "42 ",    "ember "};
  std::vector<uint8_t> out;
  uint32_t state = 12345;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    const char* word = kWords[(state >> 16) % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), word, word + std::strlen(word));
  }
  out.resize(size);
  return out;
}

}  // namespace

int main() {
  using namespace velorinth;
  check(std::strcmp(version_string(), VELORINTH_EXPECTED_VERSION) == 0,
        "version_string() equals the installed package's version");
  static_assert(max_stream_size(16) == 18, "16 literals cost 16 bytes and 2 headers");

  const std::vector<uint8_t> input = sample_input(20000);
  const auto size = static_cast<uint32_t>(input.size());
  // The encoder writes at most max_stream_size(size) bytes and needs no slack.
  std::vector<uint8_t> stream(max_stream_size(size));
  CompressionStats stats;
  const uint32_t stream_size = encode_stream(input.data(), size, stream.data(), &stats);
  check(stream_size > 0 && stream_size < size / 2, "the text compresses to less than half");
  check(stats.NumberOfLongMatchesShortWindow > 0, "some 16-byte matches in 2-byte tokens");

  std::vector<uint8_t> plain(max_stream_size(size));
  CompressionStats plain_stats;
  const uint32_t plain_size = encode_stream_plain(input.data(), size, plain.data(), &plain_stats);
  check(plain_size == stream_size &&
            std::memcmp(plain.data(), stream.data(), stream_size) == 0 && plain_stats == stats,
        "the fast and the plain encoder write the same stream and counters");

  // The decoders read up to kDecodeSlack bytes past the stream and write past the decoded end.
  stream.resize(stream_size + kDecodeSlack);
  std::vector<uint8_t> out(size + kDecodeSlack);
  uint32_t decoded = 0;
  check(decode_stream_checked(stream.data(), stream_size, out.data(), size, &decoded) ==
            DecodeStatus::kOk,
        "the checked decoder accepts the stream");
  check(decoded == size && std::memcmp(out.data(), input.data(), size) == 0,
        "the checked decoder gives back the input");
  decoded = 7;
  check(decode_stream_checked(stream.data(), stream_size, out.data(), size - 1, &decoded) ==
                DecodeStatus::kOutputTooSmall &&
            decoded == 7,
        "one byte too little capacity is too small an output, *decoded untouched");
  std::vector<uint8_t> out_plain(size + kDecodeSlack);
  check(decode_stream(stream.data(), stream_size, out_plain.data()) == size &&
            std::memcmp(out_plain.data(), input.data(), size) == 0,
        "the plain decoder gives back the input");

  // The marked stream: the same tokens between marker and trailer, checked on decoding; the
  // checksum's code is inside the library, so users link nothing more.
  std::vector<uint8_t> marked(max_marked_stream_size(size) + kDecodeSlack);
  const uint64_t marked_size = encode_marked_stream(input.data(), size, marked.data(), &stats);
  check(marked_size == kStartMarkerSize + stream_size + trailer_size(0) &&
            std::memcmp(marked.data() + kStartMarkerSize, stream.data(), stream_size) == 0,
        "the marked stream holds the encoder's tokens between marker and trailer");
  uint64_t verified = 0;
  check(decode_stream_verified(marked.data(), marked_size, out.data(), size, &verified) ==
                DecodeStatus::kOk &&
            verified == size && std::memcmp(out.data(), input.data(), size) == 0 &&
            checksum_of(out.data(), size) == checksum_of(input.data(), size),
        "the marked stream decodes back to the input, size and checksum verified");
  marked[marked_size / 2] ^= 0x10;
  check(decode_stream_verified(marked.data(), marked_size, out.data(), size, &verified) ==
            DecodeStatus::kBadStream,
        "a flipped bit in the marked stream is refused");

  // The chunked stream, decoded from its index on several threads.
  std::vector<uint8_t> chunked(max_chunked_stream_size(size, 4096) + kDecodeSlack);
  const uint64_t chunked_size =
      encode_chunked_stream(input.data(), size, 4096, chunked.data(), nullptr, 3);
  std::fill(out.begin(), out.end(), 0);
  check(decode_stream_parallel(chunked.data(), chunked_size, out.data(), size, &verified, 3) ==
                DecodeStatus::kOk &&
            verified == size && std::memcmp(out.data(), input.data(), size) == 0,
        "the chunked stream decodes back to the input on several threads");

  FILE* report = std::tmpfile();
  check(report != nullptr, "a temporary file for the report");
  if (report != nullptr) {
    print_compression_report(stats, report);
    std::rewind(report);
    int lines = 0;
    for (int c; (c = std::fgetc(report)) != EOF;) lines += c == '\n';
    std::fclose(report);
    check(lines == 13, "the report has 13 lines");
  }

  const uint8_t region[] = "xxabcdyyabcdzz";
  const uint8_t needle[] = "abcd";
  check(find_match(region, needle, 14, 4) == region + 2, "find_match returns the nearest-start copy");

  if (failures != 0) return 1;
  std::printf("consumer: velorinth %s: %u bytes -> %u bytes and back\n", version_string(), size,
              stream_size);
  return 0;
}
