// The decoder's internal entry points, for the tests and bench/decode_bench: the careful loops
// that finish a stream near its ends, and every instantiated form of the fast loop, so that
// each can be checked against the plain loop and timed beside it.
#ifndef VELORINTH_DECODER_FAST_H
#define VELORINTH_DECODER_FAST_H

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "decoder_window.h"

namespace velorinth {

// The plain loop from ip and op, out the first byte of the output (decode_stream's tail).
uint32_t decode_tail_plain(const uint8_t* ip, const uint8_t* ip_end, uint8_t* op,
                           const uint8_t* out);

// The exact checked loop, every test made on every token: decode_window's contract, and it
// also stops, returning kInputEnd with tokens left, once op - history_start reaches `until`.
WindowStop decode_window_careful(const uint8_t*& ip, const uint8_t* ip_end, bool more_input,
                                 uint8_t*& op, const uint8_t* op_limit,
                                 const uint8_t* history_start, size_t until);

// The checked loop with a test on every token, from the stream's first byte: the straightforward
// form that the fast forms are measured against.
DecodeStatus decode_stream_checked_careful(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                           size_t out_capacity, uint32_t* decoded);

// The fastest trusting form on this machine (same contract as decode_stream).
uint32_t decode_stream_fast(const uint8_t* in, uint32_t in_size, uint8_t* out);

using UncheckedDecoder = uint32_t (*)(const uint8_t*, uint32_t, uint8_t*);
using CheckedDecoder = DecodeStatus (*)(const uint8_t*, uint32_t, uint8_t*, size_t, uint32_t*);
using WindowDecoder = WindowStop (*)(const uint8_t*&, const uint8_t*, bool, uint8_t*&,
                                     const uint8_t*, const uint8_t*);

// One decoder form: exactly one of unchecked and checked is set.
struct DecoderForm {
  const char* name;
  UncheckedDecoder unchecked;
  CheckedDecoder checked;
};

// Every form this build holds that this processor can run, the plain loop first. For the tests
// and benchmarks: defined in test_hooks.cc, which only the in-tree library holds.
const DecoderForm* decoder_forms();
size_t decoder_form_count();

// True when this processor has AVX2, BMI1 and BMI2, which the AVX2 forms need.
bool decoder_has_avx2();

// The name of the form that decode_stream_checked runs on this processor.
const char* checked_form_in_use();

// The AVX2 forms (decoder_avx2.cc): appends its kAvx2FormCount forms at forms[count], returns
// the new count.
inline constexpr size_t kAvx2FormCount = 8;
size_t add_avx2_forms(DecoderForm* forms, size_t count);
CheckedDecoder avx2_checked_decoder();
WindowDecoder avx2_window_decoder();
UncheckedDecoder avx2_unchecked_decoder();

}  // namespace velorinth

#endif  // VELORINTH_DECODER_FAST_H
