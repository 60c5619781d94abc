// What the tests and benchmarks reach inside the codec and no user needs: the table of every
// decoder form, which the tests hold to the plain loop and the benchmark times, and the match
// index's answers in position order, which the tests compare with select_match. Built into the
// in-tree library (velorinth_internal) only; the installed libraries leave this file out.
#include <cstdint>
#include <vector>

#include "codec.h"
#include "decoder_fast.h"
#include "decoder_loops.h"
#include "match_index.h"

namespace velorinth {

namespace {

// The baseline forms, which every x86-64 processor runs: the reference loops and the fast loops
// compiled for SSE2 alone.
constexpr DecoderForm kBaseForms[] = {
    {"plain loop (decode_stream)", decode_stream, nullptr},
    {"sse2 simple fast loop", decode_fast_unchecked<LoopForm::kSimple>, nullptr},
    {"sse2 pipelined, by sample", decode_fast_unchecked<LoopForm::kPipelined>, nullptr},
    {"checked, tests on every token", nullptr, decode_stream_checked_careful},
    {"checked sse2 simple fast loop", nullptr, decode_fast_checked<LoopForm::kSimple>},
    {"checked sse2 pipelined, by sample", nullptr, decode_fast_checked<LoopForm::kPipelined>},
};

struct FormTable {
  DecoderForm forms[sizeof kBaseForms / sizeof kBaseForms[0] + kAvx2FormCount];
  size_t count = 0;
  FormTable() {
    for (const DecoderForm& f : kBaseForms) forms[count++] = f;
    if (decoder_has_avx2()) count = add_avx2_forms(forms, count);
  }
};

const FormTable& form_table() {
  static const FormTable table;
  return table;
}

}  // namespace

const DecoderForm* decoder_forms() { return form_table().forms; }
size_t decoder_form_count() { return form_table().count; }

std::vector<uint32_t> fast_match_answers(const uint8_t* input, uint32_t size, unsigned threads,
                                         uint32_t first) {
  MatchIndex index;
  build_match_index(input, size, threads, &index, first);
  std::vector<uint32_t> cursor(index.bucket_start.get(),
                               index.bucket_start.get() + (size_t{1} << index.bucket_bits));
  std::vector<uint32_t> result(index.positions);
  LongRunTracker runs(input, 0);
  for (uint32_t p = 0; p < index.positions;) {
    bool inside;
    const uint32_t stop = runs.stretch(index.positions, &inside);
    for (; p < stop; ++p) {
      result[p] = inside ? kLongRunAnswer
                         : index.answers[cursor[match_bucket(input + p, index.bucket_bits)]++];
    }
  }
  return result;
}

}  // namespace velorinth
