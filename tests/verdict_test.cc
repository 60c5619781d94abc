// One table of streams, every path that reads a stream, one verdict each: the whole-buffer
// decoders, the stream core from a file (by index for a chunked stream), from a file at an offset
// and from a pipe, vlz -t from a file, from a pipe and after a read that moved the offset, vlz -l,
// and the program Velorinth. A path names the rule a stream broke the way judge_stream does;
// the only difference the format allows is a chunk that does not match its record, which only a
// reader by index sees (kChunk).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chunked_stream_util.h"
#include "cli_shell.h"
#include "codec.h"
#include "chunked.h"
#include "compress.h"
#include "decompress.h"
#include "marked_stream_util.h"
#include "support.h"

namespace velorinth::test {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  Bytes stream;
  Bytes decoded;              // what an accepted stream decodes to
  StreamRule rule;            // the verdict of every path
  StreamRule indexed = rule;  // ... but a reader by index, where it differs
  bool marked = true;
  bool parts = false;  // marked streams back to back, which the program Velorinth refuses
};

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes marker() {
  Bytes m(kStartMarkerSize);
  write_start_marker(m.data());
  return m;
}

// head (marker and tokens) and a trailer written for it, signed for what the arguments say.
Bytes signed_stream(const Bytes& head, const Bytes& signed_head, uint64_t decoded_size,
                    uint64_t checksum) {
  Checksum sum;
  sum.update(signed_head.data(), signed_head.size());
  Bytes s = head;
  s.resize(head.size() + trailer_size(0));
  EXPECT_NE(write_trailer(signed_head.size(), sum, decoded_size, checksum, nullptr, 0,
                          s.data() + head.size()),
            0u);
  return s;
}

Bytes marked_stream(const Bytes& input) {
  Bytes s(max_marked_stream_size(input.size()));
  CompressionStats stats;
  s.resize(encode_marked_stream(input.data(), static_cast<uint32_t>(input.size()), s.data(),
                                &stats));
  return s;
}

Bytes chunked_stream(const Bytes& input, uint32_t chunk) {
  Bytes s(max_chunked_stream_size(input.size(), chunk));
  s.resize(encode_chunked_stream(input.data(), input.size(), chunk, s.data(), nullptr, 2));
  return s;
}

std::vector<Case> cases() {
  const Bytes a = text_input(20000, 1);
  const Bytes b = text_input(9000, 2);
  const Bytes bare = bare_stream(a);
  const Bytes head = concat(marker(), bare);
  const uint64_t sum_a = checksum_of(a.data(), a.size());
  std::vector<Case> t;
  t.push_back({"marked", marked_stream(a), a, StreamRule::kNone});
  t.push_back({"chunked", chunked_stream(a, 4096), a, StreamRule::kNone});
  t.push_back({"bare", bare, a, StreamRule::kNone, StreamRule::kNone, false});
  t.push_back({"empty", {}, {}, StreamRule::kNone, StreamRule::kNone, false});
  // A 2-byte match with offset 1 at the start: it reaches before the output.
  const Bytes bad_tokens = {0x11, 0x00, 0x10, 0x41};
  t.push_back({"bad tokens", bad_tokens, {}, StreamRule::kBadTokens, StreamRule::kBadTokens, false});
  t.push_back({"zero-filled", Bytes(4096, 0), {}, StreamRule::kDecodesToNothing,
               StreamRule::kDecodesToNothing, false});
  const Bytes marked = marked_stream(a);
  t.push_back({"trailer without marker", concat(bare, Bytes(marked.end() - trailer_size(0),
                                                            marked.end())),
               {}, StreamRule::kMarkerMissing, StreamRule::kMarkerMissing, false});
  t.push_back({"cut", Bytes(marked.begin(), marked.begin() + 3000), {}, StreamRule::kTrailerMissing});
  Bytes malformed = marked;
  malformed[malformed.size() - 150] |= 1;  // no longer one of the four trailer bytes
  t.push_back({"malformed trailer", malformed, {}, StreamRule::kTrailerMalformed});
  t.push_back({"stream size", signed_stream(concat(head, {0x00}), head, a.size(), sum_a), {},
               StreamRule::kStreamSize});
  Bytes other_head = head;
  other_head.back() ^= 0x04;
  t.push_back({"stream checksum", signed_stream(head, other_head, a.size(), sum_a), {},
               StreamRule::kStreamChecksum});
  // Re-signed forgeries: the trailer's own checksums hold, what it says of the output does not.
  t.push_back({"re-signed, bad tokens", signed_stream(concat(marker(), bad_tokens),
                                                      concat(marker(), bad_tokens), 1, 0),
               {}, StreamRule::kBadTokens});
  t.push_back({"re-signed, decoded size short", signed_stream(head, head, a.size() - 1, sum_a), {},
               StreamRule::kDecodedSize});
  t.push_back({"re-signed, decoded size long", signed_stream(head, head, a.size() + 1, sum_a), {},
               StreamRule::kDecodedSize});
  t.push_back({"re-signed, checksum", signed_stream(head, head, a.size(), sum_a ^ 1), {},
               StreamRule::kChecksum});
  // Chunks whose records are right under a whole-stream checksum that is wrong.
  const Bytes a1(a.begin(), a.begin() + 12000), a2(a.begin() + 12000, a.end());
  const Bytes s1 = bare_stream(a1), s2 = bare_stream(a2);
  Bytes not_a = a;
  not_a[5] ^= 1;
  t.push_back({"chunked, re-signed checksum",
               assemble_chunked({s1, s2}, {record_of(s1, a1), record_of(s2, a2)}, not_a), {},
               StreamRule::kChecksum});
  Bytes whole;
  const Bytes lying = chunked_with_a_lying_record(a1, a2, s1, s2, &whole);
  t.push_back({"chunked, lying record", lying, whole, StreamRule::kNone, StreamRule::kChunk});
  // The most records a trailer holds: 65,536 chunks of one byte.
  const Bytes most = text_input(kMaxChunkRecords, 3);
  t.push_back({"most records", chunked_stream(most, 1), most, StreamRule::kNone});
  // Marked streams back to back decode as their outputs back to back, each checked; bytes after
  // a trailer are named for what they are.
  const Bytes marked_b = marked_stream(b);
  const Bytes empty_marked = marked_stream({});
  t.push_back({"concatenated", concat(marked, marked_b), concat(a, b), StreamRule::kNone,
               StreamRule::kNone, true, true});
  t.push_back({"concatenated, chunked and empty", concat(concat(chunked_stream(a, 4096),
                                                                empty_marked), marked_b),
               concat(a, b), StreamRule::kNone, StreamRule::kNone, true, true});
  Bytes b_damaged = marked_b;
  b_damaged[100] ^= 0x20;
  t.push_back({"concatenated, second damaged", concat(marked, b_damaged), {},
               StreamRule::kStreamChecksum, StreamRule::kStreamChecksum, true, true});
  t.push_back({"concatenated, second cut", concat(marked, Bytes(marked_b.begin(),
                                                                 marked_b.begin() + 500)),
               {}, StreamRule::kTrailerMissing, StreamRule::kTrailerMissing, true, true});
  t.push_back({"appended bytes", concat(marked, {'x', 'y', 'z', '\n'}), {},
               StreamRule::kTrailingBytes});
  t.push_back({"appended bare stream", concat(marked, bare_stream(b)), {},
               StreamRule::kTrailingBytes});
  return t;
}

// Every case's chunked "most records" stream holds kMaxChunkRecords chunks; the writer refuses one
// more.
TEST(Verdict, TheWriterKeepsToTheFormatsLimits) {
  const Bytes input(kMaxChunkRecords + 1, 'x');
  Bytes out(max_chunked_stream_size(input.size(), 1));
  EXPECT_EQ(encode_chunked_stream(input.data(), input.size(), 1, out.data()), 0u);
  EXPECT_EQ(encode_chunked_stream(input.data(), kMaxChunkRecords, 1, out.data()),
            kStartMarkerSize + 2 * uint64_t{kMaxChunkRecords} + kMaxTrailerSize);
  Checksum none;
  std::vector<ChunkRecord> records(kMaxChunkRecords + 1, ChunkRecord{1, 1, 0, 0});
  Bytes trailer(trailer_size(kMaxChunkRecords + 1));
  EXPECT_EQ(write_trailer(kStartMarkerSize + records.size(), none, records.size(), 0,
                          records.data(), kMaxChunkRecords + 1, trailer.data()),
            0u);
}

class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(const Bytes& bytes) : bytes_(bytes) {}
  int64_t read(uint8_t* data, size_t n) override {
    const size_t k = std::min(n, bytes_.size() - at_);
    std::memcpy(data, bytes_.data() + at_, k);
    at_ += k;
    return static_cast<int64_t>(k);
  }

 private:
  const Bytes& bytes_;
  size_t at_ = 0;
};

class ByteCollector final : public ByteSink {
 public:
  bool write(const uint8_t* data, size_t n) override {
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
  Bytes bytes;
};

// The stream core's chunked compressor keeps to the limit too: of a known size before anything
// is written, of an unknown one (a pipe) at the chunk past it.
TEST(Verdict, TheStreamCoreWritesNoMoreRecordsThanATrailerHolds) {
  const Bytes most(kMaxChunkRecords, 'y');
  const Bytes more(kMaxChunkRecords + 1, 'y');
  for (const bool sized : {false, true}) {
    for (const Bytes* input : {&most, &more}) {
      if (sized && input == &most) continue;  // the same stream as unsized
      BytesSource in(*input);
      ByteCollector out;
      CompressSettings settings;
      settings.threads = 2;
      settings.size_hint = sized ? input->size() : kUnknownSize;
      CompressSummary summary;
      const CompressStatus status = compress_chunked(in, out, settings, 1, &summary);
      SCOPED_TRACE(std::to_string(input->size()) + (sized ? " sized" : " unsized"));
      if (input == &most) {
        EXPECT_EQ(status, CompressStatus::kOk);
        Bytes decoded;
        EXPECT_EQ(decode_with(decode_stream_verified, out.bytes, &decoded), DecodeStatus::kOk);
        EXPECT_EQ(decoded, most);
      } else {
        EXPECT_EQ(status, CompressStatus::kTooManyChunks);
        EXPECT_TRUE(!sized || out.bytes.empty());
      }
    }
  }
}

struct CoreResult {
  DecompressStatus status;
  DecompressSummary summary;
  Bytes bytes;
};

// The stream core on the stream from a file (after `skip` bytes of something else, the file's
// offset left past them) or from a pipe.
CoreResult core(const Bytes& stream, bool from_pipe, size_t skip = 0, size_t block = 0) {
  CoreResult r{};
  ByteCollector sink;
  DecompressSettings settings;
  settings.threads = 3;
  if (block != 0) settings.input_block_size = block;
  if (!from_pipe) {
    char name[] = "/tmp/velorinth-verdict-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    const Bytes file = concat(Bytes(skip, 0x5A), stream);
    EXPECT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    EXPECT_EQ(::lseek(fd, static_cast<off_t>(skip), SEEK_SET), static_cast<off_t>(skip));
    r.status = decompress_stream(fd, sink, settings, &r.summary);
    ::close(fd);
  } else {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    std::thread feeder([&] {
      for (size_t at = 0; at < stream.size();) {
        const ssize_t w = ::write(p[1], stream.data() + at, stream.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      ::close(p[1]);
    });
    r.status = decompress_stream(p[0], sink, settings, &r.summary);
    ::close(p[0]);
    feeder.join();
  }
  r.bytes = sink.bytes;
  return r;
}

bool is_chunked(const Bytes& s) {
  TrailerInfo info;
  return has_start_marker(s.data(), s.size()) &&
         find_trailer(s.data(), s.size(), &info) == TrailerStatus::kValid &&
         info.chunk_count > 0 && info.stream_size == s.size();
}

TEST(Verdict, EveryLibraryPathGivesTheTablesVerdict) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const StreamRule indexed = is_chunked(c.stream) ? c.indexed : c.rule;
    // Whole buffers.
    Bytes in = c.stream;
    in.resize(c.stream.size() + kDecodeSlack, 0);
    const size_t capacity = c.stream.size() * 8 + 16;
    for (int path = 0; path < 2; ++path) {
      Bytes out(capacity + kDecodeSlack);
      uint64_t decoded = 0;
      Verdict v;
      const DecodeStatus status =
          path == 0
              ? decode_stream_judged(in.data(), c.stream.size(), out.data(), capacity, &decoded, &v)
              : decode_stream_parallel_judged(in.data(), c.stream.size(), out.data(), capacity,
                                              &decoded, 3, &v);
      const StreamRule want = path == 0 ? c.rule : indexed;
      EXPECT_EQ(rule_name(v.broken), std::string(rule_name(want))) << "whole buffer, path " << path;
      EXPECT_EQ(v.marked, c.marked);
      EXPECT_EQ(status == DecodeStatus::kOk, want == StreamRule::kNone);
      if (status == DecodeStatus::kOk) {
        out.resize(decoded);
        EXPECT_EQ(out, c.decoded);
      }
    }
    // The stream core: from a file (by index when it has one), at an offset, from a pipe.
    // Blocks of 7 bytes cut every trailer and marker, and the magic number, at every place.
    const struct {
      const char* name;
      bool pipe;
      size_t skip;
      size_t block;
      StreamRule want;
    } core_paths[] = {{"file", false, 0, 0, indexed},
                      {"file at offset 100", false, 100, 0, indexed},
                      {"pipe", true, 0, 0, c.rule},
                      {"pipe, blocks of 7 bytes", true, 0, 7, c.rule}};
    for (const auto& p : core_paths) {
      if (p.block != 0 && c.stream.size() > 100000) continue;  // (the most records: slow)
      const CoreResult r = core(c.stream, p.pipe, p.skip, p.block);
      EXPECT_EQ(rule_name(r.summary.verdict.broken), std::string(rule_name(p.want))) << p.name;
      EXPECT_EQ(r.summary.verdict.marked, c.marked) << p.name;
      EXPECT_EQ(r.status == DecompressStatus::kOk, p.want == StreamRule::kNone) << p.name;
      if (r.status == DecompressStatus::kOk) {
        EXPECT_EQ(r.bytes, c.decoded) << p.name;
      }
    }
  }
}

// vlz's line for a refusal, after "vlz: NAME: ".
std::string vlz_refusal(StreamRule rule, bool marked) {
  switch (refusal_for(Verdict{marked, 0, rule})) {
    case StreamRefusal::kMalformed: return "not a valid compressed stream";
    case StreamRefusal::kTruncated: return "truncated: the stream ends before its trailer";
    case StreamRefusal::kDamaged: return "damaged: it does not match its integrity trailer";
    case StreamRefusal::kTrailingBytes: return "trailing garbage: bytes after the stream's trailer";
    default: return "?";
  }
}

// The checks of a listing: a marked stream whose ends hold (marker, trailer, stream size) is
// listed from them; any other (parts back to back included) goes through the core.
StreamRule listing_rule(const Case& c, StreamRule read) {
  if (!c.marked || c.parts) return read;
  switch (read) {
    case StreamRule::kTrailerMissing:
    case StreamRule::kTrailerMalformed:
    case StreamRule::kStreamSize:
    case StreamRule::kTrailingBytes:
      return read;
    default:
      return StreamRule::kNone;
  }
}

TEST(Verdict, EveryProgramPathGivesTheTablesVerdict) {
  const std::vector<Case> table = cases();
  TempFolder folder;
  for (size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    SCOPED_TRACE(c.name);
    if (c.stream.empty()) continue;  // an empty file: vlz's own rule (front_end.cc)
    const std::string name = std::string("s").append(std::to_string(i));
    folder.write(name + ".Velorinth", c.stream);
    folder.write(name + ".offset", concat(Bytes(100, 0x5A), c.stream));
    const StreamRule indexed = is_chunked(c.stream) ? c.indexed : c.rule;
    const struct {
      std::string command;
      std::string label;
      StreamRule want;
    } paths[] = {
        {"vlz -t -v " + name + ".Velorinth", name + ".Velorinth", indexed},
        {"cat " + name + ".Velorinth | vlz -t -v", std::string("(stdin)"), c.rule},
        {"(dd bs=100 count=1 of=/dev/null status=none; vlz -t -v) < " + name + ".offset",
         "(stdin)", indexed},
        {"vlz -l " + name + ".Velorinth", name + ".Velorinth", listing_rule(c, indexed)},
    };
    for (const auto& p : paths) {
      const Transcript run = run_shell(folder.work(), p.command);
      if (p.want == StreamRule::kNone) {
        EXPECT_EQ(run.status, 0) << p.command << "\n" << run.err;
        if (p.command.rfind("vlz -l", 0) != 0) {
          EXPECT_NE(run.err.find(c.marked ? "checksum matches" : "no trailer to check"),
                    std::string::npos)
              << p.command << "\n" << run.err;
        }
      } else {
        EXPECT_EQ(run.status, 1) << p.command;
        EXPECT_EQ(run.err, "vlz: " + p.label + ": " + vlz_refusal(p.want, c.marked) + "\n")
            << p.command;
      }
    }
    // Velorinth decodes the file beside it; benchmark mode only for refused streams, which end
    // before its copy benchmark.
    for (const bool bench : {false, true}) {
      if (bench && indexed == StreamRule::kNone && !c.parts) continue;
      const Transcript run =
          run_shell(folder.work(), std::string(VELORINTH_TOOL_PATH) + " " + name + ".Velorinth" +
                                       (bench ? " b" : ""));
      const bool refused = run.out.find("Can't decode '" + name + ".Velorinth' file.") !=
                           std::string::npos;
      EXPECT_EQ(refused, indexed != StreamRule::kNone || c.parts)
          << (bench ? "bench " : "") << run.out;
      EXPECT_EQ(run.status, refused ? 13 : 0);
      if (!refused) {
        EXPECT_EQ(folder.read(name), c.decoded);
      }
      fs::remove(folder.work() / name);
    }
  }
}

}  // namespace
}  // namespace velorinth::test
