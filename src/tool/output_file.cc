#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velorinth {

namespace {

bool write_all(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    // One call for the whole block; the loop only continues a write the kernel cut short
    // (Linux moves at most about 2 GiB per call).
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

mode_t default_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool write_file_replacing(const std::string& name, const uint8_t* data, uint64_t size) {
  // An empty name, or one that ends in a slash, names no file.
  if (name.empty() || name.back() == '/') return false;
  // The temporary file's name is short and fixed, not derived from `name`: an output name may
  // take all 255 bytes a folder entry holds, which a suffix would push over the limit.
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string tmp_template = folder + ".Velorinth-XXXXXX";
  std::vector<char> tmp(tmp_template.begin(), tmp_template.end());
  tmp.push_back('\0');
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, default_file_mode()) == 0;
  ok = ok && write_all(fd, data, size);
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmp.data(), name.c_str()) == 0;
  if (!ok) ::unlink(tmp.data());
  return ok;
}

}  // namespace velorinth
