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
//
// What keeps it fast: the keys of a position come from one 8-byte load (and a second for the
// 16-byte key), hashed once, some positions ahead, where their table slots and then their
// candidates' bytes are fetched into the cache; each slot holds a tag of its key beside the
// position, so a candidate whose key differs is dropped without reading the window; the price
// and the step that reaches a position share one 8-byte record. Without a 16-byte table, where a
// 16-byte copy runs on at the same offset for 4 bytes or more past its end (up to 48), the
// positions it covers are not searched: each offers the copies at that offset, whose bytes are
// known equal, and its literal, and is entered in the tables.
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

// The keys of a position: 64-bit products whose top bits pick the slot and whose next bits are
// the tag stored beside the position.
struct Keys {
  uint64_t k4;
  uint64_t k8;
  uint64_t k16;
};

inline uint64_t key4(uint64_t v) {
  return uint64_t{static_cast<uint32_t>(v) * 2654435761u} << 32 |
         (static_cast<uint32_t>(v) * 0x85EBCA77u);
}
inline uint64_t key8(uint64_t v) { return v * 0x9E3779B97F4A7C15ull; }
inline uint64_t key16(uint64_t v, uint64_t w) {
  return (v * 0x9E3779B97F4A7C15ull ^ std::rotl(w * 0xC2B2AE3D27D4EB4Full, 29)) *
         0x165667B19E3779F9ull;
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

constexpr uint32_t kSlotsAhead = 16;
constexpr uint32_t kCandidatesAhead = 4;
constexpr uint32_t kRunReach = 48;
constexpr uint32_t kRing = 32;  // keys kept from kSlotsAhead positions ahead to the current one
static_assert(kRing >= kSlotsAhead + 1 && (kRing & (kRing - 1)) == 0);

// A position's record: the price of its cheapest path in the top 32 bits, then the step that
// reaches it: the copy's offset (bits 8 to 27; up to kMaxMediumOffset), its length / 4 (bits 4
// to 6; 0 for a literal) and, after a literal, the literals in the open run modulo 15 (bits 0
// to 3). A copy leaves the run at 0, so the next literal opens a run.
constexpr uint64_t kUnpriced = UINT64_MAX;
static_assert(kMaxMediumOffset < (1u << 20));
inline uint64_t record(uint32_t price, uint32_t offset, uint32_t length, uint32_t run) {
  return uint64_t{price} << 32 | offset << 8 | (length / 4) << 4 | run;
}
inline uint32_t price_of(uint64_t r) { return static_cast<uint32_t>(r >> 32); }
inline uint32_t offset_of(uint64_t r) { return static_cast<uint32_t>(r >> 8) & 0xFFFFF; }
inline uint32_t length_of(uint64_t r) { return (static_cast<uint32_t>(r) >> 2) & 0x1C; }
inline uint32_t run_of(uint64_t r) { return static_cast<uint32_t>(r) & 0xF; }

class Tables {
 public:
  // span: the positions there are (each slot holds position + 1 in its low bits).
  Tables(const HashParams& params, uint64_t span)
      : bits_(params.hash_bits),
        pos_bits_(static_cast<unsigned>(std::bit_width(span))),
        tag_bits_(std::min(32u - pos_bits_, 64u - bits_)),
        pos_mask_(static_cast<uint32_t>((uint64_t{1} << pos_bits_) - 1)),
        t4_(new uint32_t[size_t{1} << bits_]()),
        t8_(params.keys & kKey8 ? new uint32_t[size_t{1} << bits_]() : nullptr),
        t16_(params.keys & kKey16 ? new uint32_t[size_t{1} << bits_]() : nullptr) {
    VELORINTH_ASSERT(span < (uint64_t{1} << 31));
  }

  // The keys of the position at p with `left` bytes readable there (at least 4); the longer
  // keys only with 16 bytes readable.
  Keys keys(const uint8_t* p, uint64_t left) const {
    if (left < 16) return Keys{key4(load_le32(p)), 0, 0};
    const uint64_t v = load_le64(p);
    return Keys{key4(v), t8_ ? key8(v) : 0, t16_ ? key16(v, load_le64(p + 8)) : 0};
  }
  void enter(const Keys& k, uint32_t pos, uint64_t left) {
    t4_[slot(k.k4)] = tagged(k.k4) | (pos + 1);
    if (left < 16) return;
    if (t8_) t8_[slot(k.k8)] = tagged(k.k8) | (pos + 1);
    if (t16_) t16_[slot(k.k16)] = tagged(k.k16) | (pos + 1);
  }
  void prefetch_slots(const Keys& k) const {
    __builtin_prefetch(&t4_[slot(k.k4)]);
    if (t8_) __builtin_prefetch(&t8_[slot(k.k8)]);
    if (t16_) __builtin_prefetch(&t16_[slot(k.k16)]);
  }
  // Brings the bytes of the candidates the slots hold now into the cache (base: where the
  // positions count from); the slots may still change before they are looked up.
  void prefetch_candidates(const Keys& k, const uint8_t* base, uint64_t left) const {
    prefetch_one(t4_[slot(k.k4)], k.k4, base);
    if (left < 16) return;
    if (t8_) prefetch_one(t8_[slot(k.k8)], k.k8, base);
    if (t16_) prefetch_one(t16_[slot(k.k16)], k.k16, base);
  }
  // The candidates of the keys (0: none or another key; else position + 1), nearest string of
  // each length first.
  void look(const Keys& k, uint64_t left, uint32_t out[3]) const {
    out[0] = t16_ && left >= 16 ? match(t16_[slot(k.k16)], k.k16) : 0;
    out[1] = t8_ && left >= 16 ? match(t8_[slot(k.k8)], k.k8) : 0;
    out[2] = match(t4_[slot(k.k4)], k.k4);
  }

 private:
  uint32_t slot(uint64_t key) const { return static_cast<uint32_t>(key >> (64 - bits_)); }
  uint32_t tagged(uint64_t key) const {
    return static_cast<uint32_t>((key << bits_) >> (64 - tag_bits_) << pos_bits_);
  }
  uint32_t match(uint32_t entry, uint64_t key) const {
    return (entry & ~pos_mask_) == tagged(key) ? entry & pos_mask_ : 0;
  }
  void prefetch_one(uint32_t entry, uint64_t key, const uint8_t* base) const {
    if ((entry & ~pos_mask_) == tagged(key)) __builtin_prefetch(base + (entry & pos_mask_));
  }

  unsigned bits_;
  unsigned pos_bits_;
  unsigned tag_bits_;
  uint32_t pos_mask_;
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
  VELORINTH_ASSERT(params.max_offset <= kMaxMediumOffset);
  Tables tables(params, static_cast<uint64_t>(end - base));
  for (const uint8_t* q = base; q < seg; ++q) {
    const uint64_t left = static_cast<uint64_t>(end - q);
    tables.enter(tables.keys(q, left), static_cast<uint32_t>(q - base), left);
  }
  const uint32_t n = static_cast<uint32_t>(size);
  std::unique_ptr<uint64_t[]> rec(new uint64_t[n + 1]);
  std::fill_n(rec.get(), n + 1, kUnpriced);
  rec[0] = record(0, 0, 0, 0);
  const uint32_t seg_pos = static_cast<uint32_t>(seg - base);
  // The keys of the positions from here to kSlotsAhead on, by position modulo kRing.
  Keys ring[kRing];
  for (uint32_t j = 0; j < kSlotsAhead && n - j >= 4; ++j) ring[j] = tables.keys(seg + j, n - j);
  uint32_t next_search = 0;  // the next position searched
  // Runs are followed without a 16-byte table only: with one, the positions inside a run find
  // nearer copies of all 16 bytes, which the run's offset misses (1.3% of level 5's ratio on
  // linux100.tar when followed).
  const bool runs = (params.keys & kKey16) == 0;
  uint32_t run_until = 0;   // positions before it lie in a copy that runs on at run_offset
  uint32_t run_offset = 0;
  // Copies of 4 to m bytes (m: the bytes equal there, up to 16) at an offset, from position i.
  auto offer_copies = [&rec](uint32_t i, uint32_t here, uint32_t offset, uint32_t m) {
    const uint32_t size_of = token_size_for(offset);
    const uint32_t top = std::min(m, offset) & ~3u;
    const uint32_t p = here + size_of;
    for (uint32_t length = size_of == 4 ? 8 : 4; length <= top; length += 4) {
      if (p <= price_of(rec[i + length])) rec[i + length] = record(p, offset, length, 0);
    }
  };
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t r = rec[i];
    const uint32_t here = price_of(r);
    // A literal: a header where a run opens or a run of 15 is full.
    {
      const uint32_t run = run_of(r);
      const uint32_t p = here + 1 + (run == 0 ? 1 : 0);
      if (p < price_of(rec[i + 1])) rec[i + 1] = record(p, 0, 0, (run + 1) % kMaxLiteralRun);
    }
    const uint64_t left = n - i;
    if (left < 4) continue;
    // The keys of a later position are hashed and their slots fetched, and the candidates of
    // a nearer one: the lookups are random reads in tables and a window larger than the caches.
    if (left >= kSlotsAhead + 4) {
      const uint32_t j = i + kSlotsAhead;
      ring[j % kRing] = tables.keys(seg + j, n - j);
      tables.prefetch_slots(ring[j % kRing]);
    }
    if (left >= kCandidatesAhead + 4) {
      const uint32_t j = i + kCandidatesAhead;
      tables.prefetch_candidates(ring[j % kRing], base - 1, n - j);
    }
    const Keys& k = ring[i % kRing];
    if (i < next_search) {
      tables.enter(k, seg_pos + i, left);
      if (i < run_until) offer_copies(i, here, run_offset, 16);
      continue;
    }
    uint32_t cands[3];
    tables.look(k, left, cands);
    tables.enter(k, seg_pos + i, left);
    const uint8_t* const ip = seg + i;
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(16, left));
    uint32_t seen[3];
    unsigned seen_count = 0;
    uint32_t run_on = 0;  // the bytes past 16 the first full 16-byte copy runs on (to 48)
    for (uint32_t link : cands) {
      if (link == 0) continue;
      uint32_t offset = seg_pos + i - (link - 1);
      if (offset > params.max_offset) continue;
      if (std::find(seen, seen + seen_count, offset) != seen + seen_count) continue;
      seen[seen_count++] = offset;
      const uint32_t m = equal_bytes(ip, ip - offset, limit);
      if (m < 4) continue;
      // A short period codes better at its smallest multiple of at least 16, when the bytes
      // there repeat too: runs of one value become 16-byte copies.
      if (offset < 16 && m == 16) {
        const uint32_t wide = offset * ((16 + offset - 1) / offset);
        if (wide <= seg_pos + i && equal_bytes(ip, ip - wide, 16) == 16) offset = wide;
      }
      if (m == 16 && run_on == 0 && runs && left >= 16 + kRunReach) {
        run_on = equal_bytes(ip + 16, ip + 16 - offset, kRunReach);
        run_offset = offset;
      }
      offer_copies(i, here, offset, m);
    }
    run_until = run_on >= 4 ? i + 1 + run_on : 0;
    next_search = std::max(i + 1, run_until);
  }
  // The cheapest path, walked back from the end, then written forward.
  std::vector<uint32_t> ends;
  for (uint32_t i = n; i > 0;) {
    ends.push_back(i);
    const uint32_t length = length_of(rec[i]);
    i -= length == 0 ? 1 : length;
  }
  uint32_t at = 0;
  uint32_t literal_from = 0;
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    const uint32_t to = *it;
    const uint32_t length = length_of(rec[to]);
    if (length == 0) {
      at = to;
      continue;
    }
    w.literals(seg + literal_from, at - literal_from, end);
    w.match(offset_of(rec[to]), length);
    at = to;
    literal_from = to;
  }
  w.literals(seg + literal_from, n - literal_from, end);
  return static_cast<uint64_t>(w.position() - out);
}

}  // namespace velorinth
