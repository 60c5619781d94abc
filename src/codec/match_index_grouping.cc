// Grouping: a stretch of a bucket's members split into the classes of one level (ClassGrouper,
// match_index_parts.h), by the method its length and the bucket call for.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "match_index_parts.h"
#include "threads.h"
#include "velorinth_assert.h"

namespace velorinth {
namespace match_index_parts {

void ClassGrouper::group(uint32_t a, uint32_t e, unsigned level) {
  if (bytes == nullptr) load_keys(a, e, level);
  if (level == 0 && bytes != nullptr && e - a > kInsertionMax) {
    VELORINTH_ASSERT(a == 0);
    group_bucket(e);
  } else {
    group_segment(a, e, level);
  }
}

// A bucket not gathered: this level's 4 bytes of each member of ord[a, e) into key_of, read
// once from the input (by several threads for a giant class).
void ClassGrouper::load_keys(uint32_t a, uint32_t e, unsigned level) {
  const uint32_t* ord = s->ord.data();
  uint32_t* key_of = s->key_of.data();
  const auto fill = [&](uint32_t begin, uint32_t end) {
    for (uint32_t j = begin; j < end; ++j) {
      key_of[ord[j]] = load_le32(input + pos[ord[j]] + 4 * level);
    }
  };
  const unsigned parts = e - a > kParallelSweep ? std::clamp(threads, 1u, 16u) : 1u;
  run_shares(parts, [&](unsigned t) {
    fill(a + static_cast<uint32_t>(uint64_t{e - a} * t / parts),
         a + static_cast<uint32_t>(uint64_t{e - a} * (t + 1) / parts));
  });
}

// Level 0 of a gathered bucket: orders ord[0, n) by the first 4 bytes. The members share the
// top bucket_bits of the hash, a one-to-one map of the 4 bytes, so two stable counting passes
// over its remaining bits do it.
void ClassGrouper::group_bucket(uint32_t n) {
  const unsigned low_bits = 32 - bucket_bits;
  const unsigned digit = (low_bits + 1) / 2;
  const uint32_t digits = 1u << digit;
  VELORINTH_ASSERT(digit <= kMaxBucketDigit && 2 * digit >= low_bits);
  grow(s->tmp_words, n);
  grow(s->tmp_members, n);
  uint32_t* hashed = s->tmp_words.data();
  uint32_t* tmp = s->tmp_members.data();
  uint32_t* ord = s->ord.data();
  for (uint32_t i = 0; i < n; ++i) hashed[i] = key(i, 0) * 2654435761u;
  uint32_t count[1u << kMaxBucketDigit];
  std::fill(count, count + digits, 0u);
  for (uint32_t i = 0; i < n; ++i) ++count[hashed[i] & (digits - 1)];
  for (uint32_t d = 0, sum = 0; d < digits; ++d) {
    const uint32_t c = count[d];
    count[d] = sum;
    sum += c;
  }
  for (uint32_t i = 0; i < n; ++i) tmp[count[hashed[i] & (digits - 1)]++] = i;
  std::fill(count, count + digits, 0u);
  for (uint32_t i = 0; i < n; ++i) ++count[(hashed[i] >> digit) & (digits - 1)];
  for (uint32_t d = 0, sum = 0; d < digits; ++d) {
    const uint32_t c = count[d];
    count[d] = sum;
    sum += c;
  }
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t i = tmp[j];
    ord[count[(hashed[i] >> digit) & (digits - 1)]++] = i;
  }
}

// Groups ord[a, e) by the method its length and the bucket call for: insertion for a few
// members, then, once it is known to hold two keys or more, a split of a majority key, a radix
// sort for long segments, a sort of 64-bit keys for short ones of a bucket not gathered, a hash
// grouping for the others.
void ClassGrouper::group_segment(uint32_t a, uint32_t e, unsigned level) {
  const uint32_t n = e - a;
  if (n <= kInsertionMax) {
    insertion_sort(a, e, level);
    return;
  }
  const uint32_t first = key(s->ord[a], level);
  uint32_t first_end = a + 1;
  while (first_end < e && key(s->ord[first_end], level) == first) ++first_end;
  if (first_end == e) return;  // one class: already in order
  if (n >= kMajorityMin) {
    const uint32_t others = split_majority(a, first_end, e, level);
    if (others != a) {
      group_segment(others, e, level);
      return;
    }
  }
  if (n > kGroupMax || (n > kSortMax && bytes == nullptr)) {
    radix_sort(a, e, level);
  } else if (bytes == nullptr) {
    sort_segment(a, e, level);
  } else {
    hash_group(a, e, level);
  }
}

void ClassGrouper::insertion_sort(uint32_t a, uint32_t e, unsigned level) {
  uint32_t* ord = s->ord.data();
  for (uint32_t j = a + 1; j < e; ++j) {
    const uint32_t x = ord[j];
    const uint32_t kx = key(x, level);
    uint32_t i = j;
    for (; i > a && key(ord[i - 1], level) > kx; --i) ord[i] = ord[i - 1];
    ord[i] = x;
  }
}

// When the key of ord[a] (whose stretch of equal keys ends at first_end) holds more than half
// of ord[a, e), as in zero padding: moves its members to the front and the others after them,
// both in order, a stable split in place that needs room for the others only. Returns where
// the others begin, or a when the key is no majority (ord is then unchanged).
uint32_t ClassGrouper::split_majority(uint32_t a, uint32_t first_end, uint32_t e, unsigned level) {
  uint32_t* ord = s->ord.data();
  const uint32_t n = e - a;
  const uint32_t major = key(ord[a], level);
  uint32_t count = first_end - a;
  for (uint32_t i = first_end; i < e; ++i) count += key(ord[i], level) == major;
  if (count <= n / 2) return a;
  grow(s->tmp_members, n - count);
  uint32_t* rest = s->tmp_members.data();
  uint32_t kept = a;
  uint32_t others = 0;
  for (uint32_t i = a; i < e; ++i) {
    const uint32_t x = ord[i];
    if (key(x, level) == major) {
      ord[kept++] = x;
    } else {
      rest[others++] = x;
    }
  }
  std::copy(rest, rest + others, ord + kept);
  return kept;
}

// Stable LSD radix sort of ord[a, e) by key, one byte at a time; a byte that all keys share
// costs one counting pass.
void ClassGrouper::radix_sort(uint32_t a, uint32_t e, unsigned level) {
  const uint32_t n = e - a;
  grow(s->tmp_members, n);
  grow(s->tmp_words, n);
  grow(s->tmp_keys, n);
  uint32_t* ord = s->ord.data() + a;
  uint32_t* ord_tmp = s->tmp_members.data();
  uint32_t* k = s->tmp_words.data();
  uint32_t* k_tmp = s->tmp_keys.data();
  for (uint32_t j = 0; j < n; ++j) k[j] = key(ord[j], level);
  uint32_t* src_ord = ord;
  uint32_t* src_k = k;
  uint32_t* dst_ord = ord_tmp;
  uint32_t* dst_k = k_tmp;
  for (unsigned shift = 0; shift < 32; shift += 8) {
    uint32_t count[256] = {};
    for (uint32_t j = 0; j < n; ++j) ++count[(src_k[j] >> shift) & 255];
    if (count[(src_k[0] >> shift) & 255] == n) continue;
    for (uint32_t d = 0, sum = 0; d < 256; ++d) {
      const uint32_t c = count[d];
      count[d] = sum;
      sum += c;
    }
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t slot = count[(src_k[j] >> shift) & 255]++;
      dst_ord[slot] = src_ord[j];
      dst_k[slot] = src_k[j];
    }
    std::swap(src_ord, dst_ord);
    std::swap(src_k, dst_k);
  }
  if (src_ord != ord) std::copy(src_ord, src_ord + n, ord);
}

// A short segment of a bucket not gathered: sorted as (key, member) pairs.
void ClassGrouper::sort_segment(uint32_t a, uint32_t e, unsigned level) {
  const uint32_t n = e - a;
  uint32_t* ord = s->ord.data();
  grow(s->sort_keys, n);
  uint64_t* keys = s->sort_keys.data();
  for (uint32_t i = 0; i < n; ++i) {
    keys[i] = (uint64_t{key(ord[a + i], level)} << 32) | ord[a + i];
  }
  std::sort(keys, keys + n);
  for (uint32_t i = 0; i < n; ++i) ord[a + i] = static_cast<uint32_t>(keys[i]);
}

// Stable grouping of ord[a, e), which holds two keys or more, through a hash table of the
// distinct keys: groups in the order of their first member, members in their order.
void ClassGrouper::hash_group(uint32_t a, uint32_t e, unsigned level) {
  uint32_t* ord = s->ord.data();
  const uint32_t n = e - a;
  const unsigned table_bits = std::max(5, static_cast<int>(std::bit_width(n)) + 1);
  const uint32_t mask = (1u << table_bits) - 1;
  if (s->table.size() < mask + 1) {
    s->table.assign(mask + 1, Scratch::TableSlot{0, 0, 0});
    s->stamp = 0;
  }
  if (++s->stamp == 0) {  // the stamps wrapped: forget them all
    for (auto& slot : s->table) slot.stamp = 0;
    s->stamp = 1;
  }
  const uint32_t stamp = s->stamp;
  Scratch::TableSlot* table = s->table.data();
  grow(s->tmp_words, n);
  grow(s->tmp_members, n + 1);
  uint32_t* group_of = s->tmp_words.data();
  uint32_t* start = s->tmp_members.data();  // per group: member count, then first slot
  uint32_t groups = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t k = key(ord[a + j], level);
    uint32_t h = (k * 2654435761u) >> (32 - table_bits);
    while (table[h].stamp == stamp && table[h].key != k) h = (h + 1) & mask;
    if (table[h].stamp != stamp) {
      table[h] = {stamp, k, groups};
      start[groups++] = 0;
    }
    const uint32_t g = table[h].group;
    group_of[j] = g;
    ++start[g];
  }
  VELORINTH_ASSERT(groups >= 2);
  for (uint32_t g = 0, sum = 0; g < groups; ++g) {
    const uint32_t c = start[g];
    start[g] = sum;
    sum += c;
  }
  grow(s->class_pos, n);
  uint32_t* out = s->class_pos.data();
  for (uint32_t j = 0; j < n; ++j) out[start[group_of[j]]++] = ord[a + j];
  std::copy(out, out + n, ord + a);
}

}  // namespace match_index_parts
}  // namespace velorinth
