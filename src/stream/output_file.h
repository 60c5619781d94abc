// Writing an output file without ever losing an existing one or leaving a partial one behind.
#ifndef VELORINTH_STREAM_OUTPUT_FILE_H
#define VELORINTH_STREAM_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "file_meta.h"

namespace velorinth {

// How the temporary file is made. kUnnamedWherePossible: a file without a name in the target's
// folder (O_TMPFILE), which nothing, not even SIGKILL, can leave behind, given its name by a
// link at the commit; where the file system has no such files, a named one as with kNamed.
// kNamed: a file of a temporary name (kTemporaryPrefix and six characters) in the folder,
// removed on the signals of install_cleanup_handlers().
enum class TemporaryKind { kUnnamedWherePossible, kNamed };

// The kind programs use: kUnnamedWherePossible, or kNamed when the environment variable
// VELORINTH_NAMED_TEMPORARY_FILES is set to 1, which lets tests run the named files on a file
// system that offers unnamed ones. Neither kind changes a byte or a message of a run.
TemporaryKind default_temporary_kind();

// A temporary file in the output's folder that takes the output's place only when commit()
// succeeds. Until then an existing file of that name stays as it was, and the temporary file is
// removed by discard(), by the destructor, or by the handlers of install_cleanup_handlers()
// (process_guard.h) on SIGINT, SIGTERM and SIGHUP, which should be installed first; an unnamed
// one (TemporaryKind) leaves nothing on any end of the process.
//
// Nothing is synced to the device: after a power loss or a crash of the system (not of the
// program) shortly after a commit, depending on the file system, the output may be missing,
// empty or partly written, while the input is always intact.
//
// write() may be called from a thread other than the one that creates and commits, one thread
// at a time; create(), commit() and discard() belong to one thread.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file (mode 0600) in the folder of `target`, so that a folder that
  // refuses a new file shows before any work is done. False with errno set when it cannot be
  // created, when `target` names no file (empty, or ending in '/'), or when a folder of that
  // name is in the way (EISDIR). The folder is held open: should it be renamed meanwhile, the
  // output is still written into it, under its new name.
  bool create(const std::string& target, TemporaryKind kind = default_temporary_kind());

  // Appends data[0, size): the whole block, however the kernel splits it or a signal interrupts
  // it. False with errno set when the block cannot be written (a full disk: ENOSPC).
  bool write(const void* data, size_t size);

  // Gives the file its permissions and times, closes it and renames it over the target.
  // With an input (meta.from_input): the input's permission bits mode & 0777, never the special
  // bits (set-user-ID, set-group-ID, sticky), and its access and modification times; the input's
  // owner and group where the process may set them, and where the group cannot be the input's,
  // no permission for the group. Without an input: 0666 less the umask, and the current time.
  // False with errno set when the file cannot be closed or renamed; the temporary file is then
  // removed. Permissions and times that the file system refuses leave the file at 0600 or
  // narrower, and the commit goes on. Without `replace`, a file that has the target's name by
  // then, even one that appeared during the work, is kept and the commit fails with EEXIST.
  // An unnamed file is linked before it is closed (it could not be named after): should the
  // close then fail, the output is in place and the failure is still reported.
  bool commit(const FileMeta& meta, bool replace = true);

  // Removes the temporary file, if there is one. Safe to call more than once.
  void discard();

  // True between a successful create() and commit() or discard().
  bool is_open() const { return fd_ >= 0; }
  // The temporary file's descriptor, for callers that write with their own calls.
  int fd() const { return fd_; }
  // Whether the temporary file has no name (O_TMPFILE), while is_open().
  bool is_unnamed() const { return fd_ >= 0 && slot_ < 0; }
  // The temporary file's name in the target's folder (valid while is_open()); "" for an unnamed
  // one.
  const char* temporary_name() const;

 private:
  void close_folder();

  int dirfd_ = -1;
  int fd_ = -1;
  int slot_ = -1;
  mode_t umask_ = 022;
  std::string base_;  // the target's name within its folder
};

// The process's umask, read where Linux shows it (/proc/self/status), so that it never changes,
// not even for a moment that another thread could create a file in; without that, by setting it
// and setting it back.
mode_t current_umask();

// Writes all of data[0, size) to `fd`, continuing writes that the kernel cuts short or a signal
// interrupts. False with errno set on the first write that fails.
bool write_all(int fd, const void* data, size_t size);

}  // namespace velorinth

#endif  // VELORINTH_STREAM_OUTPUT_FILE_H
