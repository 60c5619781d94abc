// What vlz asks of the stream core, in the shape the front end needs: compress, decompress, test
// and list over file descriptors, the input file's opening and metadata, and the output file
// written beside its target and renamed over it once complete. The front end only parses,
// chooses and prints; everything that touches data or files goes through here.
#ifndef VELORINTH_CLI_ENGINE_H
#define VELORINTH_CLI_ENGINE_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "codec.h"
#include "input_file.h"
#include "output_file.h"

namespace velorinth::cli {

using velorinth::FileMeta;
using velorinth::InputFile;
using velorinth::OutputFile;

// How far a run has got: input bytes consumed, of `total` (0 when the size is not known, as for
// a pipe). Reported a few times a second at most by the caller's own throttle; the callback may
// be called far more often.
struct ProgressEvent {
  uint64_t done = 0;
  uint64_t total = 0;
};
using ProgressCallback = std::function<void(const ProgressEvent&)>;

// The chunk size that asks for vlz's default (default_chunk_size).
inline constexpr int64_t kDefaultChunking = -1;

struct CodingSettings {
  unsigned threads = 1;  // at least 1
  int level = kDefaultLevel;  // the compression level (codec.h)
  bool trailer = true;   // append the integrity trailer (and its start marker)
  // Bytes per chunk of a chunked stream (chunked.h), 0 for the whole-input stream, or
  // kDefaultChunking. Chunks need the trailer's index: without the trailer the stream is whole.
  int64_t chunk_size = kDefaultChunking;
};

// vlz's default chunks: 64 MiB, for inputs larger than that; an input of at most 64 MiB keeps
// the whole-input stream. The smallest power of two whose size cost on the 1.37 GB Linux tar is
// about 3% (+3.19%; 32 MiB +4.40%, 16 MiB +5.80%), with the compression several times as fast
// there (bench/results.md, "Chunked streams"). The thread count plays no part, so that the
// stream does not depend on it.
inline constexpr uint32_t kDefaultChunkSize = uint32_t{64} << 20;
// Of an input of unknown size (a pipe), this much is read before the chunking is chosen: one
// byte more than a chunk, so that an input of at most a chunk is known to be one.
inline constexpr uint64_t kSizeProbe = uint64_t{kDefaultChunkSize} + 1;

// vlz's chunk size for an input of `size` bytes (kUnknownSize when it is not known), or 0 for
// the whole-input stream.
uint32_t default_chunk_size(uint64_t size);

// The most chunks vlz cuts an input of known size into, the most a trailer holds: a larger chunk
// size is taken when the one asked for would give more. An input of unknown size (a pipe) that
// passes it fails with kTooManyChunks.
inline constexpr uint64_t kMaxChunkCount = kMaxChunkRecords;

// The chunk size a run uses for an input of `size` bytes (or kUnknownSize): settings.chunk_size
// resolved (and raised to keep kMaxChunkCount), 0 without the trailer.
uint32_t chunk_size_for(const CodingSettings& settings, uint64_t size);

enum class Outcome {
  kOk,
  kReadFailed,    // error: errno of the failed read
  kWriteFailed,   // error: errno of the failed write
  kNoMemory,      // memory or a thread could not be had
  kBadStream,     // not a stream the encoder writes
  kDamaged,       // a trailer whose size or checksum does not match the decoded bytes
  kTruncated,     // the stream announces a trailer that is missing: it was cut short
  kRefused,       // one of the three above, from a pipe whose end did not come soon to tell
  kSizeChanged,   // a regular file grew or shrank while it was read
  kTrailingBytes, // bytes after a marked stream's trailer that are no marked stream
  kTooManyChunks, // an input of more chunks than a trailer holds (kMaxChunkRecords)
};

// Whether decoding checked a trailer: the stream had one (and it matched, on kOk) or had none.
enum class TrailerCheck { kChecked, kAbsent };

struct CodingResult {
  Outcome outcome = Outcome::kOk;
  int error = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  TrailerCheck trailer = TrailerCheck::kAbsent;
};

// Compresses everything in_fd holds, to its end, into out_fd. size_hint is the input's size
// when known (a regular file), for the progress events, else 0.
CodingResult compress(int in_fd, uint64_t size_hint, int out_fd, const CodingSettings& settings,
                      const ProgressCallback& progress);

// Decodes the stream in_fd holds into out_fd, or only checks it when out_fd is -1, by the
// trailer's rules; a chunked stream in a regular file is decoded on `threads` threads (0: every
// CPU this process may run on). On a refusal out_fd may have received part of the bytes, which
// the caller must discard.
CodingResult decompress(int in_fd, int out_fd, const ProgressCallback& progress,
                        unsigned threads = 0);

struct StreamListing {
  uint64_t compressed = 0;
  uint64_t decoded = 0;
  bool has_trailer = false;
};

// The sizes of the stream in_fd holds (from its offset), from its ends when it is a marked stream
// in a regular file, else by decoding it through the stream core in bounded memory (as
// decompress does, with its verdicts).
CodingResult list_stream(int in_fd, StreamListing* listing);

// ---------------------------------------------------------------------------------------------
// Files: the stream core's InputFile and OutputFile (input_file.h, output_file.h), and
// process_guard.h for signals, serve as they are.

enum class OpenStatus { kOk, kMissing, kDirectory, kNotRegular, kFailed };

// Opens `name` with InputFile::open and accepts it when it is a regular file, or a FIFO when
// accept_fifo is set: one whose writer comes late is waited for (InputFile::wait_for_writer) and
// read to its end like a pipe. *error is errno for kMissing and kFailed; *st is fstat's answer.
OpenStatus open_input(const std::string& name, bool accept_fifo, InputFile* file, struct stat* st,
                      int* error);

// The signal handling every run needs: temporary files removed on SIGINT, SIGTERM and SIGHUP,
// SIGPIPE and SIGXFSZ ignored (the write fails instead), closed standard descriptors kept from
// being reused, and closed standard input and output left failing every read and write (EBADF).
void install_signal_handling();

}  // namespace velorinth::cli

#endif  // VELORINTH_CLI_ENGINE_H
