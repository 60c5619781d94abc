// The fast decoder forms compiled for AVX2 and BMI2 (VEX encodings, shrx for the token mask),
// chosen at run time by decoder.cc when the processor has both.
#include "decoder_fast.h"
#include "decoder_loops.h"

namespace velorinth {

size_t add_avx2_forms(DecoderForm* forms, size_t count) {
  forms[count++] = {"avx2 fast 1/iter, no prefetch", decode_fast_unchecked<1, 0>, nullptr};
  forms[count++] = {"avx2 fast 2/iter, no prefetch", decode_fast_unchecked<2, 0>, nullptr};
  forms[count++] = {"avx2 fast 2/iter, prefetch 4096", decode_fast_unchecked<2, 4096>, nullptr};
  forms[count++] = {"checked avx2 fast 2/iter, no prefetch", nullptr, decode_fast_checked<2, 0>};
  forms[count++] = {"checked avx2 fast 2/iter, prefetch 4096", nullptr,
                    decode_fast_checked<2, 4096>};
  forms[count++] = {"avx2 branchless 1/iter", decode_fast_unchecked<1, 0, 1>, nullptr};
  forms[count++] = {"avx2 branchless 2/iter", decode_fast_unchecked<2, 0, 1>, nullptr};
  forms[count++] = {"checked avx2 branchless 2/iter", nullptr, decode_fast_checked<2, 0, 1>};
  forms[count++] = {"avx2 window pair 2/iter", decode_fast_unchecked<2, 0, 2>, nullptr};
  forms[count++] = {"avx2 window pair 4/iter", decode_fast_unchecked<4, 0, 2>, nullptr};
  forms[count++] = {"checked avx2 window pair 2/iter", nullptr, decode_fast_checked<2, 0, 2>};
  return count;
}

CheckedDecoder avx2_checked_decoder() { return decode_fast_checked<2, 0>; }
UncheckedDecoder avx2_unchecked_decoder() { return decode_fast_unchecked<2, 0>; }

}  // namespace velorinth
