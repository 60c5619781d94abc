// Exact compression of an input of any size from a byte source to a byte sink, in memory that
// does not grow with the input: the stream the whole-input greedy pass defines, computed one
// window at a time (see SegmentEncoder in codec.h).
#ifndef VELORINTH_STREAM_COMPRESS_H
#define VELORINTH_STREAM_COMPRESS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "byte_io.h"
#include "codec.h"

namespace velorinth {

// What a compression may hold at once, the input window, the match index and the output
// included: the peak stays below this on every input (see README, "Limits and memory").
inline constexpr uint64_t kCompressMemoryBudget = uint64_t{5} << 30;

struct CompressSettings {
  // The compression level (codec.h): kExactLevel is the exact greedy pass, a window at a time;
  // the others are coded in batches of whole segments (compress_stream_at_level).
  int level = kExactLevel;
  unsigned threads = 0;                // 0: the CPUs this process may run on
  uint64_t size_hint = kUnknownSize;   // the input's size when known beforehand (a regular file)
  uint64_t memory_budget = kCompressMemoryBudget;
  uint64_t max_window = uint64_t{768} << 20;  // input bytes held at once, history included
  // The exact progress lines of the greedy pass ("...; Done N%\r"), or null; each reaches it
  // about when that share of the work is done (see SegmentEncoder::print_lines_ahead). They
  // need the size: with an unknown one none is printed.
  FILE* progress_lines = nullptr;
  // Called once, before any coding, with the size the run will code: what was read when the
  // whole input fits in the first window, else size_hint (kUnknownSize from a pipe).
  std::function<void(uint64_t size)> on_start;
  // Called a few times a second from a thread of its own while the coding runs: an estimate of
  // the input bytes coded so far (SegmentEncoder::progress) and the size (or kUnknownSize).
  std::function<void(uint64_t done, uint64_t size)> on_progress;
  // The stream's framing (docs/trailer.md): the bare tokens (the default); a marked stream, the
  // start marker, the tokens and a trailer with the input's size and checksum and no index; or,
  // with chunk_size above 0 (1 to kMaxChunkSize, chunked.h), the chunked stream of
  // compress_chunked, marked whatever `marked` says.
  bool marked = false;
  uint32_t chunk_size = 0;
};

enum class CompressStatus {
  kOk,
  kReadError,    // the source failed
  kWriteError,   // the sink failed
  kSizeChanged,  // a large input ended before or after the size announced to on_start
  kTooManyChunks,  // a chunked stream of more chunks than a trailer holds (kMaxChunkRecords)
};

struct CompressSummary {
  uint64_t in_bytes = 0;   // input bytes coded
  uint64_t out_bytes = 0;  // stream bytes written to the sink
  CompressionStats stats{};
};

// Reads `in` to its end and writes its stream to `out`, framed as settings say: the bare tokens,
// the same bytes as encode_marked_stream writes for the whole input, or compress_chunked's. A
// marked stream's start marker goes to the sink with the first tokens (or, for an empty input,
// once the input has ended), so that nothing is written before the input could be read. Memory
// and thread failures inside the encoder throw std::bad_alloc or std::system_error, as
// encode_stream does; nothing is then promised about what the sink received. summary->out_bytes
// counts every byte written, marker and trailer included.
CompressStatus compress_stream(ByteSource& in, ByteSink& out, const CompressSettings& settings,
                               CompressSummary* summary);

// The bare tokens of compress_stream at a level other than kExactLevel: the input read in
// batches of whole segments (up to 128 MiB, and no more than a small file's size), each coded on
// all threads
// while the next is read, so that the memory is two batches with the level's history, the
// batch's stream and the segments' tables, whatever the input's size. The stream equals
// encode_at_level's on the whole input. on_start is called once the first batch is read;
// on_progress a few times a second from a thread of its own, with the bytes of the segments coded; progress_lines, memory_budget and
// max_window are not used. kSizeChanged when size_hint is known and is not the size read.
CompressStatus compress_stream_at_level(ByteSource& in, ByteSink& out,
                                        const CompressSettings& settings,
                                        CompressSummary* summary);

// Where the next window ends and the threads its index is built with.
struct SegmentChoice {
  uint64_t end;
  unsigned threads;
};

// The next window when it holds `available` bytes from window_start and the coding continues at
// `position`: the most threads, up to `threads` (0: available_cpus()), with which the window's
// estimated peak memory stays within `budget` at its least end (position + kMinSegment while the
// bytes allow), or one thread when none does; and with them the largest end whose peak stays
// within the budget, at least that least end. The window's history (up to kMatchReach bytes) is
// indexed again with every window, so on an input whose positions fall into a few large groups
// (a short period) the least window's work space alone can pass the budget with every thread
// refining a group at once; the stream does not depend on the threads. Exposed for the tests.
SegmentChoice choose_segment_end(const uint8_t* window, uint64_t window_start, uint64_t available,
                                 uint64_t position, bool input_ended, uint64_t budget,
                                 unsigned threads);

inline constexpr uint64_t kMinSegment = uint64_t{16} << 20;

// The memory encode_stream takes beyond its input and output for a piece coded whole, by the
// threads it runs on: the answers, the index's rows, each thread's work space and the largest
// groups of positions its threads refine at once (see estimate_encoder_memory).
class EncoderMemory {
 public:
  struct Group {
    uint64_t positions;  // the sample's estimate of the group's positions
    bool runs;           // it holds the key of a byte value repeated
  };
  // positions: the piece's size; largest: its largest groups, the largest first.
  EncoderMemory(uint64_t positions, std::vector<Group> largest)
      : positions_(positions), largest_(std::move(largest)) {}
  uint64_t bytes(unsigned threads) const;

 private:
  uint64_t positions_;
  std::vector<Group> largest_;
};

// The encoder's memory for data[0, size) coded whole, from a sample of its groups as
// choose_segment_end takes it. Reads data[0, size).
EncoderMemory estimate_encoder_memory(const uint8_t* data, uint64_t size);

}  // namespace velorinth

#endif  // VELORINTH_STREAM_COMPRESS_H
