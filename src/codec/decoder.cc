// The token-stream decoders: the plain loop that trusts its stream (decode_stream, the reference
// every other form is tested against), the exact checked loop that finishes a stream near its
// ends, and the table of fast forms (decoder_loops.h). decode_stream_checked runs the pipelined
// form that picks its parse by sample, compiled for AVX2/BMI1/BMI2 when the processor has them
// and for plain SSE2 otherwise: on the tar and the executable it is the fastest checked form,
// close to the fastest trusting one (bench/decode_bench; figures in bench/results.md).
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

#include "codec.h"
#include "decoder_fast.h"
#include "decoder_loops.h"
#include "decoder_window.h"
#include "stream_format.h"
#include "velorinth_assert.h"

namespace velorinth {

namespace {

// Prefetch distance ahead of the read position. The address is formed as an integer so that a
// hint past the buffer is never a pointer computation outside the object; a prefetch never
// faults.
inline void prefetch_ahead(const uint8_t* ip) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(ip) + 4096), _MM_HINT_T0);
}

}  // namespace

uint32_t decode_tail_plain(const uint8_t* ip, const uint8_t* ip_end, uint8_t* op,
                           const uint8_t* out) {
  while (ip < ip_end) {
    prefetch_ahead(ip);
    const uint32_t w = load_le32(ip);
    const uint32_t type = token_type(w);
    const uint32_t v = w & token_mask(type);
    if (type == kLiteralType) {
      const uint32_t n = literal_count(v);
      copy16(op, ip + 1);
      op += n;
      ip += n + 1;
    } else {
      const uint32_t offset = match_offset(v);
      const uint32_t length = match_length(v);
      ip += type + 1;
      copy16(op, op - offset);
      op += length;
    }
  }
  return static_cast<uint32_t>(op - out);
}

uint32_t decode_stream(const uint8_t* in, uint32_t in_size, uint8_t* out) {
  return decode_tail_plain(in, in + in_size, out, out);
}

namespace {

// What one token of the exact checked loop did.
enum class CarefulStep { kDecoded, kCut, kFull, kBad };

// One token of the exact checked loop, every test made. A token cut short by ip_end is kCut,
// one whose decoded bytes would pass op_limit kFull (after the tests of a sound match, so a
// bad offset is found whatever the room); neither moves ip or op.
inline CarefulStep careful_step(const uint8_t*& ip, const uint8_t* ip_end, uint8_t*& op,
                                const uint8_t* op_limit, const uint8_t* history_start) {
  // The 16-byte store at op reaches op + 16; op never passes op_limit, so writes stay below
  // op_limit + kDecodeSlack.
  static_assert(kDecodeSlack >= 16, "one 16-byte store may start at the room's end");
  prefetch_ahead(ip);
  // The 4-byte load may take up to 3 bytes past the stream's end; they only enter v when the
  // token is cut short, which is caught below before v is used.
  const uint32_t w = load_le32(ip);
  const uint32_t type = token_type(w);
  const uint32_t v = w & token_mask(type);
  const size_t in_left = static_cast<size_t>(ip_end - ip);
  const size_t out_room = static_cast<size_t>(op_limit - op);
  if (type == kLiteralType) {
    const uint32_t n = literal_count(v);
    if (n + 1 > in_left) return CarefulStep::kCut;
    if (n > out_room) return CarefulStep::kFull;
    copy16(op, ip + 1);  // reads at most 16 bytes past the stream's end when n + 1 == in_left
    op += n;
    ip += n + 1;
    VELORINTH_ASSERT(op <= op_limit && ip <= ip_end);
    return CarefulStep::kDecoded;
  }
  if (type + 1 > in_left) return CarefulStep::kCut;
  const uint32_t offset = match_offset(v);
  const uint32_t length = match_length(v);
  if (offset < length || offset > static_cast<size_t>(op - history_start)) {
    return CarefulStep::kBad;
  }
  if (length > out_room) return CarefulStep::kFull;
  ip += type + 1;
  copy16(op, op - offset);
  op += length;
  VELORINTH_ASSERT(op <= op_limit && ip <= ip_end);
  return CarefulStep::kDecoded;
}

}  // namespace

WindowStop decode_window_careful(const uint8_t*& ip, const uint8_t* ip_end, bool more_input,
                                 uint8_t*& op, const uint8_t* op_limit,
                                 const uint8_t* history_start, size_t until) {
  // Bytes whose low nibble is 0, 4, 8 or 12 are literal headers that count 0 when a token starts
  // at them: eight in a row add nothing and are passed over at once (a zero-filled file, or the
  // trailer of a marked stream, is all such bytes).
  constexpr uint64_t kCountAndType = 0xF3F3F3F3F3F3F3F3u;
  while (ip < ip_end && static_cast<size_t>(op - history_start) < until) {
    uint64_t eight;
    if (ip_end - ip >= 8 && (std::memcpy(&eight, ip, 8), (eight & kCountAndType) == 0)) {
      ip += 8;
      continue;
    }
    switch (careful_step(ip, ip_end, op, op_limit, history_start)) {
      case CarefulStep::kDecoded:
        break;
      case CarefulStep::kCut:
        return more_input ? WindowStop::kInputEnd : WindowStop::kBadStream;
      case CarefulStep::kFull:
        return WindowStop::kOutputFull;
      case CarefulStep::kBad:
        return WindowStop::kBadStream;
    }
  }
  return WindowStop::kInputEnd;
}

DecodeStatus decode_stream_checked_careful(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                           size_t out_capacity, uint32_t* decoded) {
  const size_t capacity = out_capacity < UINT32_MAX ? out_capacity : UINT32_MAX;
  const uint8_t* ip = in;
  uint8_t* op = out;
  const WindowStop stop =
      decode_window_careful(ip, in + in_size, false, op, out + capacity, out, SIZE_MAX);
  if (stop != WindowStop::kInputEnd) return decode_failure(stop);
  *decoded = static_cast<uint32_t>(op - out);
  return DecodeStatus::kOk;
}

namespace {

CheckedDecoder select_checked() {
  return decoder_has_avx2() ? avx2_checked_decoder()
                            : decode_fast_checked<LoopForm::kPipelined>;
}
WindowDecoder select_window() {
  return decoder_has_avx2() ? avx2_window_decoder()
                            : decode_window_checked<LoopForm::kPipelined>;
}
UncheckedDecoder select_unchecked() {
  return decoder_has_avx2() ? avx2_unchecked_decoder()
                            : decode_fast_unchecked<LoopForm::kPipelined>;
}

}  // namespace

bool decoder_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2");
  return yes;
}

const char* checked_form_in_use() {
  return decoder_has_avx2() ? "checked avx2 pipelined, by sample"
                            : "checked sse2 pipelined, by sample";
}

uint32_t decode_stream_fast(const uint8_t* in, uint32_t in_size, uint8_t* out) {
  static const UncheckedDecoder f = select_unchecked();
  return f(in, in_size, out);
}

DecodeStatus decode_stream_checked(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                   size_t out_capacity, uint32_t* decoded) {
  static const CheckedDecoder f = select_checked();
  return f(in, in_size, out, out_capacity, decoded);
}

WindowStop decode_window(const uint8_t*& ip, const uint8_t* ip_end, bool more_input,
                         uint8_t*& op, const uint8_t* op_limit, const uint8_t* history_start) {
  static const WindowDecoder f = select_window();
  return f(ip, ip_end, more_input, op, op_limit, history_start);
}

}  // namespace velorinth
