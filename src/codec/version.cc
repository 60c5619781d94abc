// The library's version, from the project's one version number (VELORINTH_VERSION_STRING is
// defined for this file by src/codec/CMakeLists.txt).
#include "codec.h"

#ifndef VELORINTH_VERSION_STRING
#error "VELORINTH_VERSION_STRING must be defined by the build"
#endif

namespace velorinth {

const char* version_string() { return VELORINTH_VERSION_STRING; }

}  // namespace velorinth
