// The engine over the stream core: vlz's choices (chunk sizes, progress events, outcomes) turned
// into the core's settings and back. The core frames, codes, decodes and judges every stream; a
// listing reads a marked file's ends, or decodes through the core.
#include "engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "byte_io.h"
#include "chunked.h"
#include "codec.h"
#include "compress.h"
#include "decompress.h"
#include "process_guard.h"

namespace velorinth::cli {

namespace {

bool write_all(int fd, const uint8_t* data, uint64_t size, int* error) {
  if (velorinth::write_all(fd, data, size)) return true;
  *error = errno;
  return false;
}

// The input read through the core, recording the error of a failed read and, until told to
// stop, reporting the bytes consumed as progress (for inputs whose size is not known).
class CountingSource final : public ByteSource {
 public:
  CountingSource(int fd, ProgressCallback progress) : fd_(fd), progress_(std::move(progress)) {}
  int64_t read(uint8_t* data, size_t n) override {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, data + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error_ = errno;
        return -1;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
      consumed_ += static_cast<uint64_t>(r);
      if (progress_ && reporting_) progress_(ProgressEvent{consumed_, 0});
    }
    return static_cast<int64_t>(got);
  }
  void stop_reporting() { reporting_ = false; }
  int error() const { return error_; }

 private:
  int fd_;
  ProgressCallback progress_;
  uint64_t consumed_ = 0;
  bool reporting_ = true;
  int error_ = 0;
};

// The stream written through the core, recording the error of a failed write.
class StreamSink final : public ByteSink {
 public:
  explicit StreamSink(int fd) : fd_(fd) {}
  bool write(const uint8_t* data, size_t n) override { return write_all(fd_, data, n, &error_); }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// The encoder reports its progress as text lines, one "\r"-ended line each time it passes
// another 64 KiB of input; counting them gives the position for the progress events.
struct EncoderProgress {
  const ProgressCallback* callback;
  uint64_t total;
  uint64_t lines = 0;
};

ssize_t count_progress_lines(void* cookie, const char* text, size_t size) {
  auto* p = static_cast<EncoderProgress*>(cookie);
  for (size_t i = 0; i < size; ++i) p->lines += text[i] == '\r';
  const uint64_t done = p->lines << 16;
  (*p->callback)(ProgressEvent{done < p->total ? done : p->total, p->total});
  return static_cast<ssize_t>(size);
}

// The message for a refused stream: the rule it broke, or, from a pipe whose end did not come
// soon, one message for all three.
Outcome outcome_of(StreamRefusal refusal) {
  switch (refusal) {
    case StreamRefusal::kMalformed: return Outcome::kBadStream;
    case StreamRefusal::kTruncated: return Outcome::kTruncated;
    case StreamRefusal::kDamaged: return Outcome::kDamaged;
    case StreamRefusal::kTrailingBytes: return Outcome::kTrailingBytes;
    case StreamRefusal::kNone:
    case StreamRefusal::kUnknown: break;
  }
  return Outcome::kRefused;
}

}  // namespace

uint32_t default_chunk_size(uint64_t size) {
  return size == kUnknownSize || size > kDefaultChunkSize ? kDefaultChunkSize : 0;
}

uint32_t chunk_size_for(const CodingSettings& settings, uint64_t size) {
  if (!settings.trailer) return 0;
  if (settings.chunk_size == kDefaultChunking) return default_chunk_size(size);
  uint64_t chunk = std::min<uint64_t>(static_cast<uint64_t>(settings.chunk_size), kMaxChunkSize);
  if (chunk != 0 && size != kUnknownSize) {
    chunk = std::max(chunk, (size + kMaxChunkCount - 1) / kMaxChunkCount);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(chunk, kMaxChunkSize));
}

namespace {

// The input through `rest`, whose first bytes may be read ahead (read_head), before the chunk
// size is chosen; they are handed out first, and their buffer goes once they all are.
class ReplaySource final : public ByteSource {
 public:
  explicit ReplaySource(ByteSource& rest) : rest_(rest) {}
  // Reads up to n bytes ahead: the bytes read, or -1 on a read error.
  int64_t read_head(size_t n) {
    head_.reset(new uint8_t[n]);
    const int64_t got = rest_.read(head_.get(), n);
    head_size_ = got > 0 ? static_cast<size_t>(got) : 0;
    return got;
  }
  int64_t read(uint8_t* data, size_t n) override {
    const size_t k = std::min(n, head_size_ - at_);
    if (k > 0) std::memcpy(data, head_.get() + at_, k);
    at_ += k;
    if (at_ == head_size_) head_.reset();
    if (k == n) return static_cast<int64_t>(k);
    const int64_t more = rest_.read(data + k, n - k);
    return more < 0 ? -1 : static_cast<int64_t>(k) + more;
  }

 private:
  ByteSource& rest_;
  std::unique_ptr<uint8_t[]> head_;
  size_t head_size_ = 0;
  size_t at_ = 0;
};

}  // namespace

CodingResult compress(int in_fd, uint64_t size_hint, int out_fd, const CodingSettings& settings,
                      const ProgressCallback& progress) {
  // Progress: the bytes consumed while the size is not known (a pipe); the encoder's position,
  // from its progress lines, once it is (a file, or a pipe whose whole input fits the first
  // window); for chunks, the input whose chunks are coded.
  CountingSource source(in_fd, size_hint > 0 ? ProgressCallback{} : progress);
  // Whether the default chunks apply depends on the input's size: of a pipe, the first
  // kSizeProbe bytes are read to learn it, or that the input is larger.
  ReplaySource input(source);
  uint64_t input_size = size_hint > 0 ? size_hint : kUnknownSize;
  CodingResult r;
  if (input_size == kUnknownSize && settings.trailer && settings.chunk_size == kDefaultChunking) {
    const int64_t got = input.read_head(kSizeProbe);
    if (got < 0) {
      r.outcome = Outcome::kReadFailed;
      r.error = source.error();
      return r;
    }
    if (static_cast<uint64_t>(got) < kSizeProbe) input_size = static_cast<uint64_t>(got);
  }
  // The stream core frames the stream: the marker and the trailer, with the index for chunks.
  CompressSettings core;
  core.threads = settings.threads;
  core.level = settings.level;
  core.size_hint = input_size;
  core.marked = settings.trailer;
  core.chunk_size = chunk_size_for(settings, input_size);
  EncoderProgress lines_seen{&progress, 0};
  FILE* lines = nullptr;
  if (progress && core.chunk_size != 0) {
    source.stop_reporting();
    core.on_start = [&](uint64_t known) {
      progress(ProgressEvent{0, known == kUnknownSize ? 0 : known});
    };
    core.on_progress = [&](uint64_t done, uint64_t known) {
      progress(ProgressEvent{done, known == kUnknownSize ? 0 : known});
    };
  } else if (progress) {
    core.on_start = [&](uint64_t size) {
      lines_seen.total = size;
      if (size == kUnknownSize) return;
      source.stop_reporting();
      progress(ProgressEvent{0, size});  // the line shows the size while the index is built
    };
    lines = ::fopencookie(&lines_seen, "w", cookie_io_functions_t{nullptr, count_progress_lines,
                                                                  nullptr, nullptr});
    core.progress_lines = lines;
    // The other levels have no progress lines: the bytes of their segments coded, once the
    // size is known (before, the bytes read).
    if (settings.level != kExactLevel) {
      core.on_progress = [&](uint64_t done, uint64_t size) {
        if (size != kUnknownSize) progress(ProgressEvent{done, size});
      };
    }
  }
  StreamSink sink(out_fd);
  CompressSummary summary;
  CompressStatus status = CompressStatus::kOk;
  try {
    status = compress_stream(input, sink, core, &summary);
  } catch (const std::exception&) {
    r.outcome = Outcome::kNoMemory;
  }
  if (lines != nullptr) std::fclose(lines);
  if (r.outcome != Outcome::kOk) return r;
  switch (status) {
    case CompressStatus::kOk: break;
    case CompressStatus::kReadError: r.outcome = Outcome::kReadFailed; r.error = source.error(); break;
    case CompressStatus::kWriteError: r.outcome = Outcome::kWriteFailed; r.error = sink.error(); break;
    case CompressStatus::kSizeChanged: r.outcome = Outcome::kSizeChanged; break;
    case CompressStatus::kTooManyChunks: r.outcome = Outcome::kTooManyChunks; break;
  }
  if (r.outcome != Outcome::kOk) return r;
  r.bytes_in = summary.in_bytes;
  r.bytes_out = summary.out_bytes;
  return r;
}

namespace {

// A marked stream in a regular file, listed from its ends by the core (read_marked_sizes).
bool list_from_ends(int fd, StreamListing* listing) {
  uint64_t stream_size = 0, decoded_size = 0;
  if (!read_marked_sizes(fd, &stream_size, &decoded_size)) return false;
  *listing = StreamListing{stream_size, decoded_size, true};
  return true;
}

}  // namespace

CodingResult list_stream(int in_fd, StreamListing* listing) {
  CodingResult r;
  // A whole marked stream is listed from its trailer, without decoding.
  if (list_from_ends(in_fd, listing)) {
    r.bytes_in = listing->compressed;
    r.bytes_out = listing->decoded;
    r.trailer = TrailerCheck::kChecked;
    return r;
  }
  // Any other stream is decoded through the core, in its bounded memory, and sized by it.
  r = decompress(in_fd, -1, ProgressCallback{});
  if (r.outcome == Outcome::kOk) {
    *listing = StreamListing{r.bytes_in, r.bytes_out, r.trailer == TrailerCheck::kChecked};
  }
  return r;
}

namespace {

// The decoded bytes on their way to out_fd (or nowhere, for a test), counted for the progress
// events. Called from the core's writing thread.
class DecodedSink final : public ByteSink {
 public:
  DecodedSink(int fd, uint64_t total, const ProgressCallback& progress)
      : fd_(fd), total_(total), progress_(progress) {}
  bool write(const uint8_t* data, size_t n) override {
    if (fd_ >= 0 && !velorinth::write_all(fd_, data, n)) return false;
    written_ += n;
    if (progress_) progress_(ProgressEvent{written_, total_});
    return true;
  }

 private:
  int fd_;
  uint64_t total_;
  const ProgressCallback& progress_;
  uint64_t written_ = 0;
};

}  // namespace

CodingResult decompress(int in_fd, int out_fd, const ProgressCallback& progress,
                        unsigned threads) {
  CodingResult r;
  // A whole marked stream tells its decoded size, which gives the progress line its total.
  StreamListing known;
  const uint64_t total = progress && list_from_ends(in_fd, &known) ? known.decoded : 0;
  DecodedSink sink(out_fd, total, progress);
  DecompressSummary summary;
  DecompressSettings core;
  core.threads = threads;
  switch (decompress_stream(in_fd, sink, core, &summary)) {
    case DecompressStatus::kOk: break;
    case DecompressStatus::kBadStream: r.outcome = outcome_of(summary.refusal); break;
    case DecompressStatus::kReadError: r.outcome = Outcome::kReadFailed; break;
    case DecompressStatus::kWriteError: r.outcome = Outcome::kWriteFailed; break;
    case DecompressStatus::kNoMemory: r.outcome = Outcome::kNoMemory; break;
  }
  r.error = summary.error;
  r.bytes_in = summary.in_bytes;
  r.bytes_out = summary.out_bytes;
  r.trailer = summary.verdict.marked ? TrailerCheck::kChecked : TrailerCheck::kAbsent;
  return r;
}

OpenStatus open_input(const std::string& name, bool accept_fifo, InputFile* file, struct stat* st,
                      int* error) {
  if (!file->open(name) || ::fstat(file->fd(), st) != 0) {
    *error = errno;
    file->close();
    return *error == ENOENT ? OpenStatus::kMissing : OpenStatus::kFailed;
  }
  if (S_ISREG(st->st_mode)) return OpenStatus::kOk;
  if (accept_fifo && S_ISFIFO(st->st_mode)) {
    if (file->wait_for_writer(name)) return OpenStatus::kOk;
    *error = errno;
    file->close();
    return OpenStatus::kFailed;
  }
  file->close();
  return S_ISDIR(st->st_mode) ? OpenStatus::kDirectory : OpenStatus::kNotRegular;
}

void install_signal_handling() {
  install_cleanup_handlers();
  ignore_broken_pipes();
  ignore_file_size_limit();
  // A closed standard input or output is vlz's data lost: every read or write on it fails
  // (EBADF), as zstd and gzip report. Standard error is for messages only.
  keep_standard_descriptors_open(kStandardInputAndOutput);
}

}  // namespace velorinth::cli
