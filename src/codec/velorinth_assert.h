// VELORINTH_ASSERT(condition): a check of the codec's own invariants (a margin a loop relies on, a table
// sized by a clamp), made in debug builds and gone from release ones. It is never a check of its
// input: a malformed stream is an error the checked decoder returns, not an assertion.
//
// Debug builds (no NDEBUG, as CMake's Debug configuration) print the failed condition with its
// place to standard error and abort. Otherwise the condition is compiled but never evaluated, so
// it can neither cost time nor leave a variable unused. The condition may hold commas (template
// arguments).
#ifndef VELORINTH_ASSERT_H
#define VELORINTH_ASSERT_H

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>

namespace velorinth {
// Static, like stream_format.h's helpers: each translation unit keeps its own copy, compiled for
// its own instruction set.
[[noreturn]] static inline void assertion_failed(const char* condition, const char* file,
                                                 int line) {
  std::fprintf(stderr, "%s:%d: VELORINTH_ASSERT(%s) failed\n", file, line, condition);
  std::abort();
}
}  // namespace velorinth

#define VELORINTH_ASSERT(...)            \
  ((__VA_ARGS__) ? static_cast<void>(0) \
                 : ::velorinth::assertion_failed(#__VA_ARGS__, __FILE__, __LINE__))
#else
#define VELORINTH_ASSERT(...) static_cast<void>(sizeof(static_cast<bool>(__VA_ARGS__)))
#endif

#endif  // VELORINTH_ASSERT_H
