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

struct CodingSettings {
  unsigned threads = 1;  // at least 1
  bool trailer = true;   // append the integrity trailer (and its start marker)
};

enum class Outcome {
  kOk,
  kReadFailed,    // error: errno of the failed read
  kWriteFailed,   // error: errno of the failed write
  kTooLarge,      // more input than the engine takes
  kNoMemory,
  kBadStream,     // not a stream the encoder writes
  kDamaged,       // a trailer whose size or checksum does not match the decoded bytes
  kTruncated,     // the stream announces a trailer that is missing: it was cut short
  kRefused,       // one of the three above, from an input that cannot be read again to tell
  kSizeChanged,   // a regular file grew or shrank while it was read
};

// Whether decoding checked a trailer: the stream had one (and it matched, on kOk), had none, or
// came from an input that cannot be read again to tell.
enum class TrailerCheck { kChecked, kAbsent, kUnknown };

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
// trailer's rules. On a refusal out_fd may have received part of the bytes, which the caller
// must discard.
CodingResult decompress(int in_fd, int out_fd, const ProgressCallback& progress);

struct StreamListing {
  uint64_t compressed = 0;
  uint64_t decoded = 0;
  bool has_trailer = false;
};

// The sizes of the stream in_fd holds, from its trailer when it has one, else by decoding it.
CodingResult list_stream(int in_fd, StreamListing* listing);

// ---------------------------------------------------------------------------------------------
// Files: the stream core's InputFile and OutputFile (input_file.h, output_file.h), and
// process_guard.h for signals, serve as they are.

enum class OpenStatus { kOk, kMissing, kDirectory, kNotRegular, kFailed };

// Opens `name` with InputFile::open and accepts it when it is a regular file, or a FIFO when
// accept_fifo is set (read to its end like a pipe; one without a writer reads as empty, since
// the opening does not wait for one). *error is errno for kMissing and kFailed; *st is fstat's
// answer.
OpenStatus open_input(const std::string& name, bool accept_fifo, InputFile* file, struct stat* st,
                      int* error);

// The signal handling every run needs: temporary files removed on SIGINT, SIGTERM and SIGHUP,
// SIGPIPE ignored, closed standard descriptors kept from being reused.
void install_signal_handling();

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();

}  // namespace velorinth::cli

#endif  // VELORINTH_CLI_ENGINE_H
