// Opening and reading an input file without hanging on it or trusting its measured size.
#ifndef VELORINTH_STREAM_INPUT_FILE_H
#define VELORINTH_STREAM_INPUT_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "file_meta.h"

namespace velorinth {

// An input file open for reading, with what fstat said about it at the opening.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `name` for reading without blocking (O_NONBLOCK, cleared once open), so that a FIFO
  // with no writer or a device that waits for a peer does not hang the opening, and reads its
  // metadata. False with errno set when it cannot be opened or measured. Whether a kind of file
  // is acceptable (is_regular()) is the caller's choice.
  bool open(const std::string& name);

  // For a FIFO (a named one, or a pipe such as bash's <(...)): waits until a writer has it open
  // and reads from then on, so that the reading gets the writer's bytes to their end. Read as
  // opened, a FIFO whose writer comes late would end at once, empty. The FIFO is opened again,
  // through /proc/self/fd, in blocking mode, which waits for a writer as open(2) does; where
  // /proc is missing, by its name. True at once for any other kind of file; false with errno
  // set when the opening fails (the file stays open as it was).
  bool wait_for_writer(const std::string& name);

  bool is_regular() const { return S_ISREG(stat_.st_mode); }
  // The size fstat gave at the opening: a first guess only. A file may grow while it is read,
  // and files of /proc read bytes where their size says 0; read_to_end reads what is there.
  uint64_t measured_size() const { return static_cast<uint64_t>(stat_.st_size); }
  FileMeta meta() const { return file_meta_of(stat_); }
  int fd() const { return fd_; }

  void close();

 private:
  int fd_ = -1;
  struct stat stat_ {};
};

// Reads into buf[0, size) until it is full or the file ends, continuing reads that come back
// short or are interrupted by a signal. Returns the number of bytes read (less than `size` only
// at end of file), or -1 with errno set when a read fails.
int64_t read_full(int fd, void* buf, size_t size);

// Reads `fd` from its position to the end of the file into the heap block *data (from malloc,
// *capacity bytes long), growing the block with realloc when it fills up, so that `slack` bytes
// stay free past the data for the caller. Sets *size to the number of bytes read. Returns false
// with errno set when a read fails, when more than max_size bytes are there (EFBIG) or when the
// block cannot grow (ENOMEM). In every case *data and *capacity describe the block, which the
// caller frees. A block that already holds the whole file plus the slack is never moved: the
// end of the file is confirmed by a read into a small buffer of its own.
bool read_to_end(int fd, uint8_t** data, uint64_t* capacity, uint64_t slack, uint64_t max_size,
                 uint64_t* size);

// Reads exactly `size` bytes at `offset` of fd with pread, leaving the file offset as it is.
// False at the end of the file (errno 0) or on a read error (errno set).
bool read_at(int fd, uint8_t* data, size_t size, uint64_t offset);

}  // namespace velorinth

#endif  // VELORINTH_STREAM_INPUT_FILE_H
