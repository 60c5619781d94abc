// The token-stream decoders: the plain loop that trusts its stream, the exact loops that finish a
// stream near its ends, and the fast forms that decode_stream_checked dispatches to.
#include <xmmintrin.h>

#include <cstdint>

#include "codec.h"
#include "decoder_fast.h"
#include "decoder_loops.h"
#include "stream_format.h"

namespace velorinth {

namespace {

// Prefetch distance ahead of the read position. The address is formed as an integer so that a
// hint past the buffer is never a pointer computation outside the object; a prefetch never
// faults.
inline void prefetch_ahead(const uint8_t* ip) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(ip) + 4096), _MM_HINT_T0);
}

// Keeps the token's own type + 1 bytes of the 4-byte word: 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF.
inline uint32_t token_mask(uint32_t type) { return 0xFFFFFFFFu >> (8 * (3 - type)); }

}  // namespace

uint32_t decode_tail_plain(const uint8_t* ip, const uint8_t* ip_end, uint8_t* op,
                           const uint8_t* out) {
  while (ip < ip_end) {
    prefetch_ahead(ip);
    const uint32_t w = load_le32(ip);
    const uint32_t type = w & 3;
    const uint32_t v = w & token_mask(type);
    if (type == kLiteralType) {
      const uint32_t n = v >> 4;
      copy16(op, ip + 1);
      op += n;
      ip += n + 1;
    } else {
      const uint32_t offset = v >> 4;
      const uint32_t length = (v & 0xC) + 4;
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

DecodeStatus decode_tail_checked(const uint8_t* ip, const uint8_t* ip_end, uint8_t* op,
                                 const uint8_t* op_limit, const uint8_t* out, uint32_t* decoded) {
  // The 16-byte store at op reaches op + 16; op never passes op_limit, so writes stay below
  // op_limit + kDecodeSlack.
  static_assert(kDecodeSlack >= 16, "one 16-byte store may start at the capacity's end");
  while (ip < ip_end) {
    prefetch_ahead(ip);
    // The 4-byte load may take up to 3 bytes past the stream's end; they only enter v when the
    // token is cut short, which is rejected below.
    const uint32_t w = load_le32(ip);
    const uint32_t type = w & 3;
    const uint32_t v = w & token_mask(type);
    const size_t in_left = static_cast<size_t>(ip_end - ip);
    const size_t out_room = static_cast<size_t>(op_limit - op);
    if (type == kLiteralType) {
      const uint32_t n = v >> 4;
      if (n + 1 > in_left || n > out_room) return DecodeStatus::kBadStream;
      copy16(op, ip + 1);  // reads at most 15 bytes past the stream's end when n + 1 == in_left
      op += n;
      ip += n + 1;
    } else {
      const uint32_t offset = v >> 4;
      const uint32_t length = (v & 0xC) + 4;
      if (type + 1 > in_left || offset < length || offset > static_cast<size_t>(op - out) ||
          length > out_room) {
        return DecodeStatus::kBadStream;
      }
      ip += type + 1;
      copy16(op, op - offset);
      op += length;
    }
  }
  *decoded = static_cast<uint32_t>(op - out);
  return DecodeStatus::kOk;
}

DecodeStatus decode_stream_checked_careful(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                           size_t out_capacity, uint32_t* decoded) {
  const size_t capacity = out_capacity < UINT32_MAX ? out_capacity : UINT32_MAX;
  return decode_tail_checked(in, in + in_size, out, out + capacity, out, decoded);
}

namespace {

constexpr DecoderForm kBaseForms[] = {
    {"plain loop (decode_stream)", decode_stream, nullptr},
    {"sse2 fast 1/iter, no prefetch", decode_fast_unchecked<1, 0>, nullptr},
    {"sse2 fast 1/iter, prefetch 4096", decode_fast_unchecked<1, 4096>, nullptr},
    {"sse2 fast 2/iter, no prefetch", decode_fast_unchecked<2, 0>, nullptr},
    {"sse2 fast 2/iter, prefetch 4096", decode_fast_unchecked<2, 4096>, nullptr},
    {"checked, tests on every token", nullptr, decode_stream_checked_careful},
    {"checked sse2 fast 1/iter, no prefetch", nullptr, decode_fast_checked<1, 0>},
    {"checked sse2 fast 2/iter, no prefetch", nullptr, decode_fast_checked<2, 0>},
    {"checked sse2 fast 2/iter, prefetch 4096", nullptr, decode_fast_checked<2, 4096>},
};
constexpr size_t kBaseFormCount = sizeof(kBaseForms) / sizeof(kBaseForms[0]);

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  return yes;
}

struct FormTable {
  DecoderForm forms[64];
  size_t count = 0;
  FormTable() {
    for (const DecoderForm& f : kBaseForms) forms[count++] = f;
    if (has_avx2()) count = add_avx2_forms(forms, count);
  }
};

const FormTable& form_table() {
  static const FormTable table;
  return table;
}

CheckedDecoder select_checked() { return has_avx2() ? avx2_checked_decoder() : decode_fast_checked<2, 0>; }
UncheckedDecoder select_unchecked() {
  return has_avx2() ? avx2_unchecked_decoder() : decode_fast_unchecked<2, 0>;
}

}  // namespace

const DecoderForm* decoder_forms() { return form_table().forms; }
size_t decoder_form_count() { return form_table().count; }

const char* checked_form_in_use() { return has_avx2() ? "avx2" : "sse2"; }

uint32_t decode_stream_fast(const uint8_t* in, uint32_t in_size, uint8_t* out) {
  static const UncheckedDecoder f = select_unchecked();
  return f(in, in_size, out);
}

DecodeStatus decode_stream_checked(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                   size_t out_capacity, uint32_t* decoded) {
  static const CheckedDecoder f = select_checked();
  return f(in, in_size, out, out_capacity, decoded);
}

}  // namespace velorinth
