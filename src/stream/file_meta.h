// The metadata an output file takes over from its input.
#ifndef VELORINTH_STREAM_FILE_META_H
#define VELORINTH_STREAM_FILE_META_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace velorinth {

// What OutputFile::commit gives the output. Default-constructed: no input file (standard input),
// so the output gets 0666 less the umask and the time of writing, as a newly created file does.
struct FileMeta {
  bool from_input = false;
  mode_t mode = 0;  // the input's st_mode; only its permission bits (& 0777) are used
  uid_t uid = 0;
  gid_t gid = 0;
  timespec atime{};
  timespec mtime{};
};

// The metadata of an input described by `st` (from stat or fstat).
inline FileMeta file_meta_of(const struct stat& st) {
  FileMeta m;
  m.from_input = true;
  m.mode = st.st_mode;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.atime = st.st_atim;
  m.mtime = st.st_mtim;
  return m;
}

}  // namespace velorinth

#endif  // VELORINTH_STREAM_FILE_META_H
