#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process_guard.h"

namespace velorinth {

mode_t current_umask() {
  // Linux shows it in the process's status ("Umask:\t0022") since 4.7.
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[4096];
    size_t got = 0;
    for (ssize_t n; got < sizeof text - 1 &&
                    (n = ::read(fd, text + got, sizeof text - 1 - got)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    text[got] = '\0';
    if (const char* line = std::strstr(text, "\nUmask:")) {
      char* end = nullptr;
      const unsigned long mask = std::strtoul(line + 7, &end, 8);
      if (end != line + 7 && mask <= 0777) return static_cast<mode_t>(mask);
    }
  }
  // Without it: reading means setting, which leaves it 0 for every thread for a moment.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // One call for the whole block; the loop only continues a write the kernel cut short
    // (Linux moves at most about 2 GiB per call) or a signal interrupted.
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

TemporaryKind default_temporary_kind() {
  const char* named = std::getenv("VELORINTH_NAMED_TEMPORARY_FILES");
  return named != nullptr && std::strcmp(named, "1") == 0 ? TemporaryKind::kNamed
                                                          : TemporaryKind::kUnnamedWherePossible;
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::create(const std::string& target, TemporaryKind kind) {
  discard();
  // An empty name, or one that ends in a slash, names no file.
  if (target.empty() || target.back() == '/') {
    errno = ENOENT;
    return false;
  }
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  base_ = slash == std::string::npos ? target : target.substr(slash + 1);
  dirfd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd_ < 0) return false;
  // A folder of the target's name would make the final rename fail; say so now.
  struct stat st;
  if (::fstatat(dirfd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    close_folder();
    errno = EISDIR;
    return false;
  }
  umask_ = current_umask();
  if (kind == TemporaryKind::kUnnamedWherePossible) {
    // Any refusal (no such files here, or a folder that takes no file at all) goes on to the
    // named file, whose own error is the one reported.
    fd_ = create_unnamed_file(dirfd_);
    if (fd_ >= 0) return true;
  }
  slot_ = create_temporary_file(dirfd_, &fd_);
  if (slot_ < 0) {
    const int saved = errno;
    close_folder();
    errno = saved;
    return false;
  }
  return true;
}

bool OutputFile::write(const void* data, size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return write_all(fd_, data, size);
}

bool OutputFile::commit(const FileMeta& meta, bool replace) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  mode_t mode = 0666 & ~umask_;
  if (meta.from_input) {
    mode = meta.mode & 0777;
    struct stat st;
    if (::fstat(fd_, &st) == 0 && (st.st_uid != meta.uid || st.st_gid != meta.gid)) {
      // Owner and group together where the process may give both (as root), otherwise the
      // group alone (a group the user belongs to). Before fchmod: a change of owner may clear
      // mode bits.
      if (::fchown(fd_, meta.uid, meta.gid) != 0 && ::fchown(fd_, static_cast<uid_t>(-1), meta.gid) != 0) {
        mode &= ~static_cast<mode_t>(070);
      }
    }
  }
  // Refusals (some file systems have no modes or times) leave the file at 0600 or narrower.
  (void)::fchmod(fd_, mode);
  if (meta.from_input) {
    const timespec times[2] = {meta.atime, meta.mtime};
    (void)::futimens(fd_, times);
  }
  bool ok = true;
  if (slot_ < 0) {
    // Named before it is closed: an unnamed file, once closed, is gone.
    ok = link_unnamed_file(fd_, dirfd_, base_.c_str(), replace);
    const int link_errno = errno;
    const bool closed = ::close(fd_) == 0;
    if (!ok) errno = link_errno;
    ok = ok && closed;
    fd_ = -1;
  } else {
    ok = ::close(fd_) == 0;
    fd_ = -1;
    ok = ok && rename_temporary_file(slot_, base_.c_str(), replace);
  }
  const int saved = errno;
  if (ok) {
    slot_ = -1;
    close_folder();
  } else {
    discard();
  }
  errno = saved;
  return ok;
}

void OutputFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (slot_ >= 0) {
    remove_temporary_file(slot_);
    slot_ = -1;
  }
  close_folder();
}

const char* OutputFile::temporary_name() const {
  return slot_ >= 0 ? temporary_file_name(slot_) : "";
}

void OutputFile::close_folder() {
  if (dirfd_ >= 0) ::close(dirfd_);
  dirfd_ = -1;
}

}  // namespace velorinth
