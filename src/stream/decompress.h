// Decompression of a stream of any decoded size from a file descriptor to a byte sink, in memory
// that does not grow with the decoded size, with the checked decoder's guarantees: a stream no
// encoder writes is refused, and then nothing the sink received may be kept.
#ifndef VELORINTH_STREAM_DECOMPRESS_H
#define VELORINTH_STREAM_DECOMPRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "byte_io.h"
#include "codec.h"

namespace velorinth {

// The memory of a decompression, whatever the stream. The window holds the decoded bytes that a
// match may still reach (kMatchReach, 2^28 - 1) and the room to decode ahead of them; when it is
// full, the last kMatchReach bytes move to its start (the only copy, once per room's worth of
// decoding). The input is read in kInputBlockCount blocks of kInputBlockSize bytes.
inline constexpr size_t kDecodeWindowSize = (size_t{448} << 20);
inline constexpr size_t kInputBlockSize = size_t{1} << 20;
inline constexpr int kInputBlockCount = 4;
// The decoded bytes are handed to the writer in pieces of at most this size.
inline constexpr size_t kOutputPieceSize = size_t{1} << 20;

enum class DecompressStatus {
  kOk,
  kBadStream,   // a stream no encoder writes (see decode_stream_checked)
  kReadError,   // reading the input failed
  kWriteError,  // the sink refused bytes
  kNoMemory,    // the window, the input blocks or a thread could not be had
};

struct DecompressSettings {
  // Called once on the calling thread when the memory is had, before the input is read.
  std::function<void()> on_start;
  // The window, the history it keeps when it slides (offsets that reach further back are
  // refused) and the size of the input blocks. Other values than these are for tests, which
  // need windows that slide and blocks that end every few bytes; window_size must exceed
  // history_size by at least 64 bytes, and input_block_size be at least 1.
  size_t window_size = kDecodeWindowSize;
  size_t history_size = kMatchReach;
  size_t input_block_size = kInputBlockSize;
  // Readings of the caller's clock, taken on the decoding thread right before the first token is
  // decoded and right after the last, so that their span is the decoding's (reading and writing
  // overlap it). start_clock may wait, for instance for the clock to step. Null: no reading.
  int32_t (*start_clock)() = nullptr;
  int32_t (*end_clock)() = nullptr;
  // Threads that decode the chunks of a stream with a chunk index (decompress_chunked in
  // chunked.h); 0: the CPUs this process may run on.
  unsigned threads = 0;
  // Marked streams back to back are taken as parts, each checked by its own trailer, and decode
  // to their outputs back to back; bytes after a part that are no marked stream are refused as
  // trailing bytes (StreamRule::kTrailingBytes). False: the whole input is one stream, judged by
  // the trailer at its end (the program Velorinth, whose verdicts stay as they were).
  bool concatenated = true;
};

// The kind of refusal a front end names, from the verdict's rule (refusal_for).
enum class StreamRefusal {
  kNone,       // not refused
  kMalformed,  // no marker, no trailer: not a stream an encoder writes
  kTruncated,  // a marked stream that ends with no trailer
  kDamaged,    // a trailer that does not match the stream, or a marked stream's bad tokens
  kUnknown,    // refused before its end was seen
  kTrailingBytes,  // bytes after a marked stream's trailer that are no marked stream
};

struct DecompressSummary {
  uint64_t in_bytes = 0;   // stream bytes read
  uint64_t out_bytes = 0;  // decoded bytes (all of them handed to the sink on kOk)
  int32_t start_tick = 0;  // the readings of DecompressSettings (on kOk)
  int32_t end_tick = 0;
  int error = 0;  // errno of the read or write that failed (kReadError, kWriteError)
  // From the in-order decoder (every input but a regular file with a chunk index): whether the
  // stream starts with the start marker, and on kBadStream which rule it broke. A stream whose
  // tokens are refused is read on, unused, for at most kRefusalReadAhead more bytes and
  // kRefusalPatience of waiting for them, so that its end tells a cut stream from a damaged
  // one; past either it is kUnknown (or, marked, kDamaged).
  bool marked = false;
  StreamRefusal refusal = StreamRefusal::kNone;
  // The verdict (judge_stream) on kOk and kBadStream, from whichever decoder read the stream.
  Verdict verdict;
};

// The kind of refusal of a verdict.
constexpr StreamRefusal refusal_for(const Verdict& v) {
  switch (v.broken) {
    case StreamRule::kNone: return StreamRefusal::kNone;
    case StreamRule::kBadTokens: return v.marked ? StreamRefusal::kDamaged : StreamRefusal::kMalformed;
    case StreamRule::kDecodesToNothing: return StreamRefusal::kMalformed;
    case StreamRule::kTrailerMissing: return StreamRefusal::kTruncated;
    case StreamRule::kTrailingBytes: return StreamRefusal::kTrailingBytes;
    case StreamRule::kUnknown: return StreamRefusal::kUnknown;
    default: return StreamRefusal::kDamaged;
  }
}

inline constexpr uint64_t kRefusalReadAhead = uint64_t{64} << 20;
inline constexpr std::chrono::milliseconds kRefusalPatience{1000};

// Reads the stream from `fd` to its end and writes the bytes it decodes to `out`, in order.
// Threads work at once: one reads the input in blocks, this one decodes, one writes (the sink is
// called from that thread only, one call at a time, and never after this returns) and one makes
// the window's pages ahead of the decoder. The stream is checked as decode_stream_checked checks
// it, and by the integrity trailer's rules (codec.h): a marked stream must end in a trailer that
// matches what was read and decoded, an unmarked one must not end in a trailer, and one that is
// not empty must decode to something (a zero-filled file is refused). On any status but kOk the
// sink may have received part of the bytes, which the caller must then discard. Memory:
// kDecodeWindowSize + kInputBlockCount * kInputBlockSize bytes, the stream's last bytes while
// they decode to nothing (up to 16 MiB) and the threads' stacks, touched only as far as the
// stream needs. A stream with a chunk index in a regular file is decoded from its index instead,
// on several threads (decompress_chunked).
DecompressStatus decompress_stream(int fd, ByteSink& out, const DecompressSettings& settings,
                                   DecompressSummary* summary);

}  // namespace velorinth

#endif  // VELORINTH_STREAM_DECOMPRESS_H
