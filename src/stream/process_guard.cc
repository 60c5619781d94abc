#include "process_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace velorinth {

namespace {

// Slot states. A busy slot is one whose file is being created, renamed or removed: its name may
// be half written, or the file may be on its way to its final name, so the handler must not touch
// it. The handler instead records the signal and returns; the thread that made the slot busy
// acts on the signal as soon as the slot leaves that state. Every access is sequentially
// consistent: a thread that leaves the busy state stores the new state and then reads the pending
// signal, the handler stores the pending signal and then reads the states, so at least one of
// them sees the other and the signal is never lost.
enum SlotState : int { kFree = 0, kBusy = 1, kHeld = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  int dirfd = -1;
  char name[kTemporaryNameLength + 1] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

Slot g_slots[kMaxTemporaryFiles];
std::atomic<int> g_pending_signal{0};
std::atomic<bool> g_handlers_installed{false};

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void unlink_held_files() {
  for (Slot& s : g_slots) {
    if (s.state.load() == kHeld) ::unlinkat(s.dirfd, s.name, 0);
  }
}

}  // namespace

// Removes the files, then lets the signal end the process with its default action. Only
// async-signal-safe calls: this runs inside the handler or right after a busy slot is released.
void end_by_signal(int sig) {
  unlink_held_files();
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the signal did not end the process
}

namespace {

void leave_busy(Slot& s, int state) {
  s.state.store(state);
  if (const int sig = g_pending_signal.load(); sig != 0) end_by_signal(sig);
}

void on_cleanup_signal(int sig) {
  const int saved_errno = errno;
  g_pending_signal.store(sig);
  for (const Slot& s : g_slots) {
    if (s.state.load() == kBusy) {
      errno = saved_errno;
      return;  // the busy slot's thread ends the process once the slot is released
    }
  }
  end_by_signal(sig);
}

// Six characters from [0-9A-Za-z]: from getrandom where it answers at once, otherwise from the
// clock, the process id and a counter (a clash only costs another try).
void fill_random_suffix(char* out) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
           (static_cast<uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
  }
  for (int i = 0; i < 6; ++i) {
    out[i] = kAlphabet[bits % 62];
    bits /= 62;
  }
}

}  // namespace

void install_cleanup_handlers() {
  if (g_handlers_installed.exchange(true)) return;
  for (const int sig : kCleanupSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_cleanup_signal;
    // The other cleanup signals wait while the handler runs; interrupted calls resume.
    sigemptyset(&sa.sa_mask);
    for (const int other : kCleanupSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_limit() { ::signal(SIGXFSZ, SIG_IGN); }

bool keep_standard_descriptors_open(unsigned unusable) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const bool reads = (fd == 0) != ((unusable >> fd & 1) != 0);
    // The lowest free number is `fd` itself, since every lower one is open by now.
    const int opened = ::open("/dev/null", reads ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return true;
}

void remove_temporary_files() { unlink_held_files(); }

namespace {

// Claims a slot and gives a file of a fresh temporary name in `dirfd` through make(name), which
// returns 0 or more on success and -1 with errno set (EEXIST: try another name). Returns the
// slot, with make's result in *made, or -1 with errno set.
template <class Make>
int claim_temporary_name(int dirfd, Make make, int* made) {
  for (int i = 0; i < kMaxTemporaryFiles; ++i) {
    Slot& s = g_slots[i];
    int expected = kFree;
    if (!s.state.compare_exchange_strong(expected, kBusy)) continue;
    // A signal that came before the claim found nothing of this slot to remove; end now,
    // before a file exists.
    if (const int sig = g_pending_signal.load(); sig != 0) leave_busy(s, kFree);
    s.dirfd = dirfd;
    std::memcpy(s.name, kTemporaryPrefix, sizeof kTemporaryPrefix - 1);
    s.name[kTemporaryNameLength] = '\0';
    int result = -1;
    for (int attempt = 0; attempt < 100 && result < 0; ++attempt) {
      fill_random_suffix(s.name + sizeof kTemporaryPrefix - 1);
      result = make(s.name);
      if (result < 0 && errno != EEXIST) break;
    }
    const int saved_errno = errno;
    leave_busy(s, result >= 0 ? kHeld : kFree);
    if (result < 0) {
      errno = saved_errno;
      return -1;
    }
    *made = result;
    return i;
  }
  errno = EMFILE;
  return -1;
}

// The name of the descriptor's file in /proc/self/fd.
std::string descriptor_path(int fd) {
  std::string path = "/proc/self/fd/";
  path += std::to_string(fd);
  return path;
}

// Links the unnamed file open at `fd` as `name` in `dirfd`: through /proc/self/fd, which any
// user may do with a file made by O_TMPFILE without O_EXCL, else by the descriptor itself
// (AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH). EEXIST when the name is taken.
bool link_descriptor(int fd, int dirfd, const char* name) {
  const std::string path = descriptor_path(fd);
  if (::linkat(AT_FDCWD, path.c_str(), dirfd, name, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  const int saved_errno = errno;
  if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return true;
  if (errno != EEXIST) errno = saved_errno;
  return false;
}

}  // namespace

int create_temporary_file(int dirfd, int* fd) {
  return claim_temporary_name(
      dirfd,
      [dirfd](const char* name) {
        return ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      },
      fd);
}

int create_unnamed_file(int dirfd) {
  const int fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Without /proc the file could be named only with CAP_DAC_READ_SEARCH: not made at all then.
  if (::access(descriptor_path(fd).c_str(), F_OK) != 0 && ::geteuid() != 0) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

bool link_unnamed_file(int fd, int dirfd, const char* name, bool replace) {
  if (link_descriptor(fd, dirfd, name)) return true;
  if (errno != EEXIST || !replace) return false;
  // The name is taken and may be replaced: linked under a temporary name, registered so that a
  // signal removes it, then renamed over the name in one step.
  int linked = -1;
  const int slot = claim_temporary_name(
      dirfd, [fd, dirfd](const char* temporary) { return link_descriptor(fd, dirfd, temporary) ? 0 : -1; },
      &linked);
  if (slot < 0) return false;
  if (rename_temporary_file(slot, name, true)) return true;
  const int saved_errno = errno;
  remove_temporary_file(slot);
  errno = saved_errno;
  return false;
}

const char* temporary_file_name(int slot) { return g_slots[slot].name; }

namespace {

// Gives `from` the name `to` in the folder unless a file has that name (EEXIST): an atomic
// rename that never replaces where the file system has one, else a hard link and an unlink,
// else (neither works there) a plain rename.
bool rename_without_replacing(int dirfd, const char* from, const char* to) {
  if (::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(dirfd, from, dirfd, to, 0) == 0) {
    ::unlinkat(dirfd, from, 0);
    return true;
  }
  if (errno == EEXIST) return false;
  return ::renameat(dirfd, from, dirfd, to) == 0;
}

}  // namespace

bool rename_temporary_file(int slot, const char* name, bool replace) {
  Slot& s = g_slots[slot];
  s.state.store(kBusy);
  const bool renamed = replace ? ::renameat(s.dirfd, s.name, s.dirfd, name) == 0
                               : rename_without_replacing(s.dirfd, s.name, name);
  const int saved_errno = errno;
  leave_busy(s, renamed ? kFree : kHeld);
  errno = saved_errno;
  return renamed;
}

void remove_temporary_file(int slot) {
  Slot& s = g_slots[slot];
  s.state.store(kBusy);
  ::unlinkat(s.dirfd, s.name, 0);
  leave_busy(s, kFree);
}

}  // namespace velorinth
