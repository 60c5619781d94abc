// The hash encoders (hash_encoder.h). Positions are window offsets, below 2^32 (a segment and
// its history are at most a few hundred MiB).
//
// What a match is worth in this format: a copy is at most 16 bytes, so a longer one goes on as
// further tokens at the same offset, each of the offset's token size (2, 3 or 4 bytes), and the
// gain of a copy of m bytes is the bytes its tokens stand for less the tokens' bytes. A 4-byte
// copy in a 3-byte token gains one byte and may split a literal run, which costs one: never
// taken. A 4-byte token cannot carry 4 bytes.
#include "hash_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "codec.h"
#include "stream_format.h"
#include "token_writer.h"
#include "velorinth_assert.h"

namespace velorinth {

namespace {

inline uint32_t hash4(uint32_t v, unsigned bits) { return (v * 2654435761u) >> (32 - bits); }
// The table slots of the first 8 and 16 bytes at p.
inline uint32_t hash8(const uint8_t* p, unsigned bits) {
  return static_cast<uint32_t>((load_le64(p) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}
inline uint32_t hash16(const uint8_t* p, unsigned bits) {
  const uint64_t h = load_le64(p) * 0x9E3779B97F4A7C15ull ^
                     std::rotl(load_le64(p + 8) * 0xC2B2AE3D27D4EB4Full, 29);
  return static_cast<uint32_t>((h * 0x165667B19E3779F9ull) >> (64 - bits));
}

// Bytes equal from a and b on (b before a), up to limit - a; reads a[0, limit - a) and as many
// bytes from b.
inline uint32_t common_length(const uint8_t* a, const uint8_t* b, const uint8_t* limit) {
  const uint8_t* const start = a;
  while (limit - a >= 8) {
    const uint64_t diff = load_le64(a) ^ load_le64(b);
    if (diff != 0) return static_cast<uint32_t>(a - start) + std::countr_zero(diff) / 8;
    a += 8;
    b += 8;
  }
  while (a < limit && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<uint32_t>(a - start);
}

// The longest token at `offset` for `left` equal bytes: 16, 12, 8 or 4 bytes, never more than
// the offset; 0 when none is worth writing.
inline uint32_t token_length(uint32_t offset, uint32_t left) {
  uint32_t length = std::min({16u, left & ~3u, offset & ~3u});
  if (length == 4 && offset > kMaxShortOffset) length = 0;
  return length;
}

// The gain of coding `m` equal bytes at `offset` as tokens (see the file's comment).
inline int gain(uint32_t offset, uint32_t m) {
  const int size = static_cast<int>(token_size_for(offset));
  int g = 0;
  for (uint32_t length; (length = token_length(offset, m)) != 0; m -= length) {
    g += static_cast<int>(length) - size;
  }
  return g;
}

struct Candidate {
  uint32_t offset = 0;
  uint32_t length = 0;  // equal bytes, up to the weighing length
  int gain = 0;
};

// A candidate whose offset is below 16 and whose bytes repeat with that period codes better at
// the smallest multiple of the offset of at least 16, where a 16-byte token fits: runs of one
// byte value and short periods become Long tokens.
inline Candidate widen_short_offset(const uint8_t* p, const uint8_t* base, const uint8_t* limit,
                                    Candidate c) {
  if (c.offset >= 16 || c.length < 16) return c;
  const uint32_t wide = c.offset * ((16 + c.offset - 1) / c.offset);
  if (static_cast<uint64_t>(p - base) < wide) return c;
  const uint32_t m = common_length(p, p - wide, limit);
  if (m < 16) return c;
  return Candidate{wide, m, gain(wide, m)};
}

// Writes the copy of `m` equal bytes at `offset` from *ip on as tokens, and moves *ip past
// them. Returns the bytes coded.
inline uint32_t write_copy(TokenWriter& w, uint32_t offset, uint32_t m) {
  uint32_t coded = 0;
  for (uint32_t length; (length = token_length(offset, m - coded)) != 0; coded += length) {
    w.match(offset, length);
  }
  return coded;
}

// The single-probe greedy form: one candidate per position from a table keyed by 4 bytes and,
// with kKey8, a second from one keyed by 8 (the nearest copy of 8 bytes or more, which the
// 4-byte table loses to shorter strings), the one that gains more taken; the tables updated
// only where a search was made (and two positions of each copy), and a step that grows through
// data that does not compress.
uint64_t encode_greedy(const uint8_t* window, uint64_t history, uint64_t size,
                       const HashParams& params, uint8_t* out) {
  const unsigned bits = params.hash_bits;
  const bool two = (params.keys & kKey8) != 0;
  std::unique_ptr<uint32_t[]> table(new uint32_t[size_t{1} << bits]());
  std::unique_ptr<uint32_t[]> long_table(two ? new uint32_t[size_t{1} << bits]() : nullptr);
  const uint8_t* const base = window;
  const uint8_t* const end = window + history + size;
  const uint8_t* const seg = window + history;
  TokenWriter w(out);
  if (size < 8) {
    w.literals(seg, size, end);
    return static_cast<uint64_t>(w.position() - out);
  }
  const uint8_t* const search_end = end - 8;  // a position needs its 8 bytes for the hashes
  const auto enter = [&](const uint8_t* q) {
    const uint32_t pos = static_cast<uint32_t>(q - base);
    table[hash4(load_le32(q), bits)] = pos;
    if (two) long_table[hash8(q, bits)] = pos;
  };
  // The history's positions, so that the segment's first copies can reach back into it.
  const uint64_t from = history > params.max_offset ? history - params.max_offset : 0;
  for (const uint8_t* q = base + from; q < seg && q <= search_end; ++q) enter(q);
  const uint8_t* ip = seg;
  const uint8_t* anchor = seg;
  unsigned misses = 0;
  while (ip <= search_end) {
    const uint32_t cur = load_le32(ip);
    const uint32_t pos = static_cast<uint32_t>(ip - base);
    const uint32_t h = hash4(cur, bits);
    Candidate best;
    const auto weigh = [&](uint32_t cand) {
      const uint32_t offset = pos - cand;
      if (cand >= pos || offset > params.max_offset || load_le32(base + cand) != cur) return;
      Candidate c{offset, common_length(ip, base + cand, end), 0};
      c = widen_short_offset(ip, base, end, c);
      c.gain = gain(c.offset, std::min(c.length, params.eval_length));
      if (c.gain > best.gain) best = c;
    };
    if (two) {
      const uint32_t h8 = hash8(ip, bits);
      weigh(long_table[h8]);
      long_table[h8] = pos;
    }
    weigh(table[h]);
    table[h] = pos;
    if (best.gain > 0) {
      w.literals(anchor, static_cast<uint64_t>(ip - anchor), end);
      ip += write_copy(w, best.offset, best.length);
      anchor = ip;
      misses = 0;
      if (ip <= search_end) enter(ip - 2);
      continue;
    }
    ++misses;
    ip += params.skip_shift == 0 ? 1 : 1 + (misses >> params.skip_shift);
  }
  w.literals(anchor, static_cast<uint64_t>(end - anchor), end);
  return static_cast<uint64_t>(w.position() - out);
}

// The chained form: every position is entered in tables keyed by a hash of its first 4 bytes
// (with a chain of the earlier positions of the same hash, walked `depth` deep) and, as the
// level asks, of its first 8 and 16 bytes, whose heads are the nearest earlier positions with
// those 8 or 16 bytes, and so the cheapest tokens of those lengths. The candidates are weighed
// by their gain; with lazy matching the next positions may take the place of a found copy when
// they gain more.
class ChainFinder {
 public:
  ChainFinder(const uint8_t* base, const uint8_t* end, const HashParams& params)
      : base_(base), end_(end), params_(params),
        head4_(new uint32_t[size_t{1} << params.hash_bits]()),
        prev_(params.depth > 1 ? new uint32_t[static_cast<size_t>(end - base)] : nullptr) {
    if (params.keys & kKey8) head8_.reset(new uint32_t[size_t{1} << params.hash_bits]());
    if (params.keys & kKey16) head16_.reset(new uint32_t[size_t{1} << params.hash_bits]());
  }

  // Enters every position before p that has not been entered yet.
  void insert_up_to(const uint8_t* p) {
    const unsigned bits = params_.hash_bits;
    for (const uint8_t* stop = std::min(p, end_ - 3); next_ < stop; ++next_) {
      const uint32_t link = static_cast<uint32_t>(next_ - base_) + 1;  // 0 ends a chain
      uint32_t& head = head4_[hash4(load_le32(next_), bits)];
      if (prev_) prev_[link - 1] = head;
      head = link;
      if (end_ - next_ < 16) continue;
      if (head8_) head8_[hash8(next_, bits)] = link;
      if (head16_) head16_[hash16(next_, bits)] = link;
    }
  }

  // The best candidate at p among the positions entered so far (p itself is then entered).
  Candidate best(const uint8_t* p) {
    insert_up_to(p);
    Candidate best;
    const uint32_t pos = static_cast<uint32_t>(p - base_);
    const uint8_t* const eval_end = std::min(end_, p + params_.eval_length);
    const auto weigh = [&](uint32_t cand) {
      const uint32_t offset = pos - cand;
      if (offset > params_.max_offset || load_le32(base_ + cand) != load_le32(p)) return;
      Candidate c{offset, common_length(p, base_ + cand, eval_end), 0};
      c = widen_short_offset(p, base_, eval_end, c);
      c.gain = gain(c.offset, c.length);
      if (c.gain > best.gain || (c.gain == best.gain && c.offset < best.offset)) best = c;
    };
    if (end_ - p >= 16) {
      if (head16_) {
        if (const uint32_t link = head16_[hash16(p, params_.hash_bits)]; link != 0) weigh(link - 1);
      }
      if (head8_) {
        if (const uint32_t link = head8_[hash8(p, params_.hash_bits)]; link != 0) weigh(link - 1);
      }
    }
    uint32_t link = head4_[hash4(load_le32(p), params_.hash_bits)];
    for (unsigned n = 0; link != 0 && n < params_.depth; ++n) {
      const uint32_t cand = link - 1;
      if (pos - cand > params_.max_offset) break;
      weigh(cand);
      if (best.length == params_.eval_length && best.offset <= kMaxShortOffset) break;
      link = prev_ ? prev_[cand] : 0;
    }
    insert_up_to(p + 1);
    return best;
  }

 private:
  const uint8_t* base_;
  const uint8_t* end_;
  const HashParams& params_;
  std::unique_ptr<uint32_t[]> head4_;
  std::unique_ptr<uint32_t[]> head8_;
  std::unique_ptr<uint32_t[]> head16_;
  std::unique_ptr<uint32_t[]> prev_;
  const uint8_t* next_ = base_;
};

uint64_t encode_chained(const uint8_t* window, uint64_t history, uint64_t size,
                        const HashParams& params, uint8_t* out) {
  const uint8_t* const base = window;
  const uint8_t* const end = window + history + size;
  const uint8_t* const seg = window + history;
  TokenWriter w(out);
  if (size < 4) {
    w.literals(seg, size, end);
    return static_cast<uint64_t>(w.position() - out);
  }
  // Only the history a match can reach is linked, from its first byte on.
  const uint64_t from = history > params.max_offset ? history - params.max_offset : 0;
  ChainFinder finder(base + from, end, params);
  const uint8_t* const search_end = end - 4;
  const uint8_t* ip = seg;
  const uint8_t* anchor = seg;
  unsigned misses = 0;
  while (ip <= search_end) {
    Candidate c = finder.best(ip);
    if (c.gain <= 0) {
      ++misses;
      ip += params.skip_shift == 0 ? 1 : 1 + (misses >> params.skip_shift);
      continue;
    }
    // Lazy matching: a later start that gains more than the literals it leaves behind wins.
    for (unsigned k = 0; k < params.lazy && ip + 1 <= search_end; ++k) {
      const Candidate next = finder.best(ip + 1);
      if (next.gain <= c.gain + 1) break;
      ++ip;
      c = next;
    }
    w.literals(anchor, static_cast<uint64_t>(ip - anchor), end);
    // The copy goes on past the weighed bytes at the same offset without a new search.
    const uint32_t m = c.length < params.eval_length
                           ? c.length
                           : common_length(ip, ip - c.offset, end);
    ip += write_copy(w, c.offset, m);
    anchor = ip;
    misses = 0;
  }
  w.literals(anchor, static_cast<uint64_t>(end - anchor), end);
  return static_cast<uint64_t>(w.position() - out);
}

}  // namespace

uint64_t encode_segment_hash(const uint8_t* window, uint64_t history, uint64_t size,
                             const HashParams& params, uint8_t* out) {
  VELORINTH_ASSERT(history + size < (uint64_t{1} << 32));
  return params.depth <= 1 && params.lazy == 0 && (params.keys & kKey16) == 0
             ? encode_greedy(window, history, size, params, out)
             : encode_chained(window, history, size, params, out);
}

uint64_t hash_segment_memory(uint64_t history, uint64_t size, const HashParams& params) {
  const uint64_t table = uint64_t{4} << params.hash_bits;
  if (params.depth <= 1 && params.lazy == 0 && (params.keys & kKey16) == 0) {
    return params.keys & kKey8 ? 2 * table : table;
  }
  const uint64_t tables = table * std::popcount(params.keys);
  if (params.depth <= 1) return tables;
  return tables + 4 * (std::min<uint64_t>(history, params.max_offset) + size);
}

}  // namespace velorinth
