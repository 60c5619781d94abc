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

namespace velorinth::cli {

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
  kSizeChanged,   // a regular file grew or shrank while it was read
};

struct CodingResult {
  Outcome outcome = Outcome::kOk;
  int error = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  bool trailer_checked = false;  // decoding: a trailer was present and matched
};

// Compresses everything in_fd holds, to its end, into out_fd. size_hint is the input's size
// when known (a regular file), for the progress events, else 0.
CodingResult compress(int in_fd, uint64_t size_hint, int out_fd, const CodingSettings& settings,
                      const ProgressCallback& progress);

// Decodes the stream in_fd holds into out_fd, or only checks it when out_fd is -1. Nothing is
// written past the point where the stream shows itself bad, but bytes before it may have been.
CodingResult decompress(int in_fd, uint64_t size_hint, int out_fd,
                        const ProgressCallback& progress);

struct StreamListing {
  uint64_t compressed = 0;
  uint64_t decoded = 0;
  bool has_trailer = false;
};

// The sizes of the stream in_fd holds, from its trailer when it has one, else by decoding it.
CodingResult list_stream(int in_fd, StreamListing* listing);

// ---------------------------------------------------------------------------------------------
// Files

enum class OpenStatus { kOk, kMissing, kDirectory, kNotRegular, kFailed };

struct InputFile {
  int fd = -1;
  struct stat meta {};
};

// Opens `name` for reading without blocking (a FIFO without a writer is refused at once, not
// waited for), and keeps its metadata. *error is errno for kMissing and kFailed.
OpenStatus open_input(const std::string& name, InputFile* file, int* error);

// An output under construction: a temporary file in the target's folder that becomes the
// target only at commit. Interrupting signals (SIGINT, SIGTERM, SIGHUP) remove it before the
// process ends; install_signal_handling() must have run once.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file for `target`; false with *error set when it cannot.
  bool create(const std::string& target, int* error);
  int fd() const { return fd_; }
  // Flushes the data to the device, gives the file the mode bits and modification time of
  // `meta` (when not null), and renames it over the target, replacing an existing file only when
  // `replace` is set. False with *error (EEXIST when the target appeared meanwhile) on failure,
  // when the temporary file is removed.
  bool commit(const struct stat* meta, bool replace, int* error);
  // Removes the temporary file.
  void discard();

 private:
  int fd_ = -1;
  std::string target_;
  std::string temp_;
};

// Ignores SIGPIPE (a closed standard output then fails a write with EPIPE instead of killing the
// process) and installs the handlers that remove an unfinished output on SIGINT, SIGTERM and
// SIGHUP before the signal ends the process as it would have.
void install_signal_handling();

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();

}  // namespace velorinth::cli

#endif  // VELORINTH_CLI_ENGINE_H
