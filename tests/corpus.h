// Where the corpus of real files lies (linux100.tar, cc1plus.bin, icudata.bin and their first
// 1 MiB and 4 MiB as *.1m, *.4m; built by ../shared/corpus.sh): $VELORINTH_CORPUS, else corpus/
// in the source tree. The one rule for the tests, the benchmark programs and the scripts (which
// write it as ${VELORINTH_CORPUS:-$root/corpus}). Needs VELORINTH_SOURCE_DIR defined.
#ifndef VELORINTH_TEST_CORPUS_H
#define VELORINTH_TEST_CORPUS_H

#include <cstdlib>
#include <string>

namespace velorinth::test {

inline std::string corpus_dir() {
  const char* dir = std::getenv("VELORINTH_CORPUS");
  return dir != nullptr && *dir != '\0' ? dir : std::string(VELORINTH_SOURCE_DIR) + "/corpus";
}

}  // namespace velorinth::test

#endif  // VELORINTH_TEST_CORPUS_H
