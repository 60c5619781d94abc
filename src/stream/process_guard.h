// What a run that writes files needs from the process around it: no temporary file outlives a
// SIGINT, SIGTERM or SIGHUP; a closed standard output never kills the run; a write past the
// file size limit fails instead of ending the process; no file the run opens takes the place of
// a closed standard descriptor.
//
// Temporary files live in a fixed table of kMaxTemporaryFiles slots (a folder descriptor and a
// short name each), registered without a lock, so that the signal handler can remove them with
// async-signal-safe calls only. OutputFile (output_file.h) is the ordinary user of the table.
#ifndef VELORINTH_STREAM_PROCESS_GUARD_H
#define VELORINTH_STREAM_PROCESS_GUARD_H

#include <cstddef>

namespace velorinth {

// Temporary files that may exist at once in one process.
inline constexpr int kMaxTemporaryFiles = 16;
// ".Velorinth-" and six random letters or digits. The name is short and fixed, not derived from
// the output's name: an output name may take all 255 bytes a folder entry holds.
inline constexpr char kTemporaryPrefix[] = ".Velorinth-";
inline constexpr size_t kTemporaryNameLength = sizeof kTemporaryPrefix - 1 + 6;

// Installs the handlers of SIGINT, SIGTERM and SIGHUP. On any of them every registered temporary
// file is removed, the default action is restored and the signal raised again, so the process
// ends by that signal as it would without the handler. A signal that arrives while a slot is
// being created, renamed or removed takes effect as soon as that step is done (microseconds).
// A signal the process started with ignored (nohup, a background job of a shell) stays ignored.
// Call early, before threads start; later calls do nothing.
void install_cleanup_handlers();

// Ignores SIGPIPE, so that printing to a closed pipe fails (EPIPE) instead of ending the process:
// the work and its output file complete. Inherited by programs the process executes.
void ignore_broken_pipes();

// Ignores SIGXFSZ, so that a write past the file size limit (ulimit -f) fails (EFBIG) instead
// of ending the process with the temporary file left behind: the write error is reported and
// the temporary file removed as for a full disk. Inherited by programs the process executes.
void ignore_file_size_limit();

// Standard descriptors by bit: 1 << 0 for standard input, 1 << 1 for output, 1 << 2 for error.
inline constexpr unsigned kStandardInputAndOutput = 0b011;

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file opened
// later gets one of those numbers (printing would otherwise land in an output file). A closed
// descriptor whose bit is in `unusable` gets /dev/null open the other way (for writing on 0, for
// reading on 1 and 2), so that every read or write on it fails with EBADF, as on the closed
// descriptor: for data, which must not vanish unnoticed, where messages may. False when
// /dev/null cannot be opened.
bool keep_standard_descriptors_open(unsigned unusable = 0);

// Removes every registered temporary file, then ends the process by `sig` with its default
// action (SIGPIPE for a reader that has gone). Async-signal-safe.
[[noreturn]] void end_by_signal(int sig);

// Removes every registered temporary file now. Async-signal-safe; for a path that ends the
// process with _exit or _Exit, where no destructor runs.
void remove_temporary_files();

// The registry itself. A slot is claimed, gets a file, and is later renamed or removed; the
// signal handler removes the files of all slots that hold one.

// Creates a new file of a fresh temporary name (kTemporaryPrefix and six random characters) in
// the folder `dirfd`, open for writing with mode 0600 (before the umask), and registers it.
// Returns the slot (0 or more) and the descriptor in *fd, or -1 with errno set (EMFILE when every
// slot is taken). The slot keeps `dirfd`; it must stay open until the slot is released.
int create_temporary_file(int dirfd, int* fd);

// Creates a file without a name in the folder `dirfd` (O_TMPFILE), open for writing with mode
// 0600 (before the umask): nothing can be left of it, not even by SIGKILL, until
// link_unnamed_file gives it a name. Returns the descriptor, or -1 with errno set, as where the
// file system offers no such files (EOPNOTSUPP) or /proc, through which it is linked, is missing
// (ENOENT), which the caller meets with create_temporary_file. Takes no slot.
int create_unnamed_file(int dirfd);

// Gives the unnamed file open at `fd` the name `name` in the folder `dirfd`. With `replace`, a
// file of that name is replaced in one step (the file is linked under a temporary name in a
// slot, which a signal removes, and renamed over it); without, one is never replaced (EEXIST).
// False with errno set when it cannot be linked.
bool link_unnamed_file(int fd, int dirfd, const char* name, bool replace);

// The temporary name held by a slot: kTemporaryNameLength characters, NUL-terminated.
const char* temporary_file_name(int slot);

// Renames the slot's file to `name` in the same folder and releases the slot. With `replace`, a
// file of that name is replaced; without, one is never replaced, even if it appeared a moment
// before (EEXIST; on a file system that can neither rename without replacing nor link, the
// rename replaces as with `replace`). False with errno set when the rename fails; the file and
// the slot then stay.
bool rename_temporary_file(int slot, const char* name, bool replace = true);

// Removes the slot's file and releases the slot.
void remove_temporary_file(int slot);

}  // namespace velorinth

#endif  // VELORINTH_STREAM_PROCESS_GUARD_H
