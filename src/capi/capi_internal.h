// What the C interface's files share: the one place that maps a level to an encoder, and the
// translation of the library's statuses and exceptions into the header's codes.
#ifndef VELORINTH_CAPI_INTERNAL_H
#define VELORINTH_CAPI_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <system_error>

#include "codec.h"
#include "compress.h"
#include "decompress.h"
#include "velorinth.h"

namespace velorinth::capi {

// True for VELORINTH_LEVEL_DEFAULT and VELORINTH_LEVEL_EXACT to VELORINTH_LEVEL_MAX.
constexpr bool valid_level(int level) {
  return level == VELORINTH_LEVEL_DEFAULT ||
         (level >= VELORINTH_LEVEL_EXACT && level <= VELORINTH_LEVEL_MAX);
}

// The codec's level (codec.h) a level of velorinth.h stands for: VELORINTH_LEVEL_DEFAULT is
// kDefaultLevel, the others are the codec's own numbers. The one-shot forms, the streaming
// contexts and the Python package all go through here.
constexpr int codec_level(int level) {
  return level == VELORINTH_LEVEL_DEFAULT ? kDefaultLevel : level;
}

// The bare stream of input[0, size) (size at most kMaxInputSize) at `level`: at most
// max_stream_size(size) bytes at output[0]; returns the length.
uint64_t encode_bare(const uint8_t* input, uint32_t size, uint8_t* output, int level,
                     unsigned threads);
// The marked stream, at most max_marked_stream_size(size) bytes.
uint64_t encode_marked(const uint8_t* input, uint32_t size, uint8_t* output, int level,
                       unsigned threads);
// The chunked stream, at most max_chunked_stream_size(size, chunk_size) bytes.
uint64_t encode_chunked(const uint8_t* input, uint64_t size, uint32_t chunk_size, uint8_t* output,
                        int level, unsigned threads);

// The stream core's settings for a level and a form (the streaming contexts).
CompressSettings stream_settings(int level, int flags, size_t chunk_size, unsigned threads);

// The status of a refused stream from its verdict: TRUNCATED for a marked stream that ends in no
// trailer, DAMAGED otherwise.
int refusal_status(const Verdict& verdict);
int status_of(StreamRefusal refusal);

// Runs f and turns what it throws into a status: NO_MEMORY for memory and threads that could not
// be had, INTERNAL for anything else.
template <typename F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return VELORINTH_ERROR_NO_MEMORY;
  } catch (const std::system_error&) {
    return VELORINTH_ERROR_NO_MEMORY;
  } catch (...) {
    return VELORINTH_ERROR_INTERNAL;
  }
}

}  // namespace velorinth::capi

#endif  // VELORINTH_CAPI_INTERNAL_H
