// The fast decoder forms compiled for AVX2, BMI1 and BMI2 (VEX encodings; bextr and bzhi take a
// token's fields apart in one instruction each), chosen at run time by decoder.cc when the
// processor has all three. On the tar and the executable they beat the same loops compiled for
// SSE2 alone (bench/results.md). The tokens' copies gain nothing from wider registers (a token
// never moves more than 16 bytes), so there are no 32- or 64-byte forms; this machine has no
// AVX-512 to try either.
#include "decoder_fast.h"
#include "decoder_loops.h"

namespace velorinth {

namespace {

constexpr DecoderForm kAvx2Forms[] = {
    {"avx2 simple fast loop", decode_fast_unchecked<LoopForm::kSimple>, nullptr},
    {"avx2 pipelined, branchy", decode_fast_unchecked<LoopForm::kPipelinedBranchy>, nullptr},
    {"avx2 pipelined, branch-free", decode_fast_unchecked<LoopForm::kPipelinedBranchFree>,
     nullptr},
    {"avx2 pipelined, by sample", decode_fast_unchecked<LoopForm::kPipelined>, nullptr},
    {"checked avx2 simple fast loop", nullptr, decode_fast_checked<LoopForm::kSimple>},
    {"checked avx2 pipelined, branchy", nullptr,
     decode_fast_checked<LoopForm::kPipelinedBranchy>},
    {"checked avx2 pipelined, branch-free", nullptr,
     decode_fast_checked<LoopForm::kPipelinedBranchFree>},
    {"checked avx2 pipelined, by sample", nullptr, decode_fast_checked<LoopForm::kPipelined>},
};
static_assert(sizeof kAvx2Forms / sizeof kAvx2Forms[0] == kAvx2FormCount);

}  // namespace

size_t add_avx2_forms(DecoderForm* forms, size_t count) {
  for (const DecoderForm& f : kAvx2Forms) forms[count++] = f;
  return count;
}

CheckedDecoder avx2_checked_decoder() { return decode_fast_checked<LoopForm::kPipelined>; }
WindowDecoder avx2_window_decoder() { return decode_window_checked<LoopForm::kPipelined>; }
UncheckedDecoder avx2_unchecked_decoder() { return decode_fast_unchecked<LoopForm::kPipelined>; }

}  // namespace velorinth
