// The parsed form of the hash encoders (hash_encoder.h, encode_segment_parsed): the nearest
// earlier position with the same 4, 8 and 16 first bytes, from one table per length, and the
// cheapest stream over those copies found by a single forward pass of prices.
//
// Why a parse and not a greedy choice: a copy is at most 16 bytes and costs the token size of its
// offset, so what a choice costs shows only some tokens later (a 4-byte copy that makes a later
// 16-byte one start 2 bytes too late loses more than it gains). The price of a position is the
// fewest stream bytes that code everything before it; each position offers a literal (one byte,
// and a header byte where a run opens or passes 15) and a copy of each length its candidates
// hold. The run length kept per position is that of its cheapest path, so the literals' headers
// are priced as the path being built would write them.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "codec.h"
#include "hash_encoder.h"
#include "stream_format.h"
#include "token_writer.h"
#include "velorinth_assert.h"

namespace velorinth {

namespace {

inline uint32_t hash4(const uint8_t* p, unsigned bits) {
  return (load_le32(p) * 2654435761u) >> (32 - bits);
}
inline uint32_t hash8(const uint8_t* p, unsigned bits) {
  return static_cast<uint32_t>((load_le64(p) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}
inline uint32_t hash16(const uint8_t* p, unsigned bits) {
  const uint64_t h = load_le64(p) * 0x9E3779B97F4A7C15ull ^
                     std::rotl(load_le64(p + 8) * 0xC2B2AE3D27D4EB4Full, 29);
  return static_cast<uint32_t>((h * 0x165667B19E3779F9ull) >> (64 - bits));
}

// Equal bytes from a and b on, at most `limit` (b before a; both readable that far).
inline uint32_t equal_bytes(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t n = 0;
  while (n + 8 <= limit) {
    const uint64_t diff = load_le64(a + n) ^ load_le64(b + n);
    if (diff != 0) return n + static_cast<uint32_t>(std::countr_zero(diff) / 8);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

constexpr uint32_t kUnpriced = UINT32_MAX;
constexpr uint32_t kSlotsAhead = 16;
constexpr uint32_t kCandidatesAhead = 4;

// What reaches a position on its cheapest path: a literal (length 0) or a copy.
struct Step {
  uint32_t offset;
  uint8_t length;  // 0, 4, 8, 12 or 16
  uint8_t run;     // literals in the open run, modulo 15, after a literal step
};

class Tables {
 public:
  Tables(const HashParams& params)
      : bits_(params.hash_bits), keys_(params.keys),
        t4_(new uint32_t[size_t{1} << bits_]()),
        t8_(keys_ & kKey8 ? new uint32_t[size_t{1} << bits_]() : nullptr),
        t16_(keys_ & kKey16 ? new uint32_t[size_t{1} << bits_]() : nullptr) {}

  // Enters position pos (window offset) whose bytes are at p, with `left` bytes readable there.
  void enter(const uint8_t* p, uint32_t pos, uint64_t left) {
    t4_[hash4(p, bits_)] = pos + 1;
    if (left < 16) return;
    if (t8_) t8_[hash8(p, bits_)] = pos + 1;
    if (t16_) t16_[hash16(p, bits_)] = pos + 1;
  }
  // Brings the table slots of the position at p into the cache.
  void prefetch_slots(const uint8_t* p) const {
    __builtin_prefetch(&t4_[hash4(p, bits_)]);
    if (t8_) __builtin_prefetch(&t8_[hash8(p, bits_)]);
    if (t16_) __builtin_prefetch(&t16_[hash16(p, bits_)]);
  }
  // Brings the bytes of the candidates the slots of p hold now into the cache (base: where the
  // positions count from); the slots may still change before p is looked up.
  void prefetch_candidates(const uint8_t* p, const uint8_t* base) const {
    __builtin_prefetch(base + t4_[hash4(p, bits_)]);
    if (t8_) __builtin_prefetch(base + t8_[hash8(p, bits_)]);
    if (t16_) __builtin_prefetch(base + t16_[hash16(p, bits_)]);
  }
  // The candidates at p (0: none; else position + 1), nearest string of each length first.
  void look(const uint8_t* p, uint64_t left, uint32_t out[3]) const {
    out[0] = t16_ && left >= 16 ? t16_[hash16(p, bits_)] : 0;
    out[1] = t8_ && left >= 16 ? t8_[hash8(p, bits_)] : 0;
    out[2] = t4_[hash4(p, bits_)];
  }

 private:
  unsigned bits_;
  unsigned keys_;
  std::unique_ptr<uint32_t[]> t4_;
  std::unique_ptr<uint32_t[]> t8_;
  std::unique_ptr<uint32_t[]> t16_;
};

}  // namespace

uint64_t encode_segment_parsed(const uint8_t* window, uint64_t history, uint64_t size,
                               const HashParams& params, uint8_t* out) {
  const uint64_t from = history > params.max_offset ? history - params.max_offset : 0;
  const uint8_t* const base = window + from;  // positions are offsets from here
  const uint8_t* const seg = window + history;
  const uint8_t* const end = seg + size;
  TokenWriter w(out);
  if (size < 8) {
    w.literals(seg, size, end);
    return static_cast<uint64_t>(w.position() - out);
  }
  Tables tables(params);
  for (const uint8_t* q = base; q < seg; ++q) {
    tables.enter(q, static_cast<uint32_t>(q - base), static_cast<uint64_t>(end - q));
  }
  const uint32_t n = static_cast<uint32_t>(size);
  std::unique_ptr<uint32_t[]> price(new uint32_t[n + 1]);
  std::unique_ptr<Step[]> step(new Step[n + 1]);
  std::fill_n(price.get(), n + 1, kUnpriced);
  price[0] = 0;
  step[0] = Step{0, 0, 0};
  const uint32_t seg_pos = static_cast<uint32_t>(seg - base);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t here = price[i];
    // A literal: a header where a run opens or a run of 15 is full.
    {
      const uint8_t run = step[i].length == 0 && i > 0 ? step[i].run : 0;
      const uint32_t p = here + 1 + (run == 0 ? 1 : 0);
      if (p < price[i + 1]) {
        price[i + 1] = p;
        step[i + 1] = Step{0, 0, static_cast<uint8_t>((run + 1) % kMaxLiteralRun)};
      }
    }
    const uint8_t* const ip = seg + i;
    const uint64_t left = n - i;
    // The tables' slots of a later position and the candidates of a nearer one are fetched
    // ahead: the lookups are random reads in tables and a window larger than the caches.
    if (left >= kSlotsAhead + 16) {
      tables.prefetch_slots(ip + kSlotsAhead);
      tables.prefetch_candidates(ip + kCandidatesAhead, base - 1);
    }
    if (left < 4) continue;
    uint32_t cands[3];
    tables.look(ip, left, cands);
    tables.enter(ip, seg_pos + i, left);
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(16, left));
    uint32_t seen[3];
    unsigned seen_count = 0;
    for (uint32_t link : cands) {
      if (link == 0) continue;
      uint32_t offset = seg_pos + i - (link - 1);
      if (offset > params.max_offset) continue;
      if (std::find(seen, seen + seen_count, offset) != seen + seen_count) continue;
      seen[seen_count++] = offset;
      uint32_t m = equal_bytes(ip, ip - offset, limit);
      if (m < 4) continue;
      // A short period codes better at its smallest multiple of at least 16, when the bytes
      // there repeat too: runs of one value become 16-byte copies.
      if (offset < 16 && m == 16) {
        const uint32_t wide = offset * ((16 + offset - 1) / offset);
        if (wide <= seg_pos + i && equal_bytes(ip, ip - wide, 16) == 16) offset = wide;
      }
      const uint32_t size_of = token_size_for(offset);
      const uint32_t top = std::min(m, offset) & ~3u;
      for (uint32_t length = 4; length <= top; length += 4) {
        if (length == 4 && size_of == 4) continue;
        const uint32_t p = here + size_of;
        if (p <= price[i + length]) {
          price[i + length] = p;
          step[i + length] = Step{offset, static_cast<uint8_t>(length), 0};
        }
      }
    }
  }
  // The cheapest path, walked back from the end, then written forward.
  std::vector<uint32_t> ends;
  for (uint32_t i = n; i > 0;) {
    ends.push_back(i);
    i -= step[i].length == 0 ? 1 : step[i].length;
  }
  uint32_t at = 0;
  uint32_t literal_from = 0;
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    const uint32_t to = *it;
    const Step& s = step[to];
    if (s.length == 0) {
      at = to;
      continue;
    }
    w.literals(seg + literal_from, at - literal_from, end);
    w.match(s.offset, s.length);
    at = to;
    literal_from = to;
  }
  w.literals(seg + literal_from, n - literal_from, end);
  return static_cast<uint64_t>(w.position() - out);
}

}  // namespace velorinth
