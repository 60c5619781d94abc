# The codec is written for x86-64: unaligned 16-byte loads and stores through SSE2 intrinsics,
# conditional moves in inline assembly, and an AVX2/BMI2 build of the fast decoder that it picks
# at run time. Say so at configure time, instead of failing deep inside an internal header.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
# Compile only: the question is the target processor, not whether a program links.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles([=[
#if !defined(__x86_64__) || !defined(__SSE2__)
#error not x86-64 with SSE2
#endif
#include <emmintrin.h>
int copy16(const unsigned char* src, unsigned char* dst) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  return 0;
}
]=] VELORINTH_TARGET_IS_X86_64_SSE2)
cmake_pop_check_state()
if(NOT VELORINTH_TARGET_IS_X86_64_SSE2)
  message(FATAL_ERROR
    "Velorinth's codec needs an x86-64 processor with SSE2; the compiler "
    "${CMAKE_CXX_COMPILER} does not target one (CMAKE_SYSTEM_PROCESSOR: "
    "${CMAKE_SYSTEM_PROCESSOR}, flags: ${CMAKE_CXX_FLAGS}).")
endif()
