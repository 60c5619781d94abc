// The hash encoders behind the fast and middle levels: a table of recent positions keyed by a
// hash of their first 4 bytes, probed once (greedy, skipping ahead through data that does not
// compress) or walked as a chain of earlier positions with the same hash (lazy matching). Both
// write any well-formed stream; neither is held to exact bytes, but each writes the same bytes
// for the same window, always.
#ifndef VELORINTH_HASH_ENCODER_H
#define VELORINTH_HASH_ENCODER_H

#include <cstdint>

namespace velorinth {

// The tables of the chained form: keyed by the first 4, 8 or 16 bytes of a position.
inline constexpr unsigned kKey4 = 1, kKey8 = 2, kKey16 = 4;

struct HashParams {
  // kKey* of the tables. Without a 16-byte table, depth 1 and no lazy step: the single-probe
  // greedy form, over the 4-byte table and with kKey8 an 8-byte one.
  unsigned keys;
  unsigned hash_bits;    // each table holds 2^hash_bits heads
  unsigned depth;        // positions of the 4-byte table's chain weighed per position
  unsigned lazy;         // positions after a found match tried for a better one (0: greedy)
  unsigned skip_shift;   // the step grows by one every 2^skip_shift misses in a row (0: never)
  unsigned eval_length;  // bytes a candidate is compared over when weighing it (16 to 64)
  uint32_t max_offset;   // the farthest a match may reach back
};

// Codes window[history, history + size) as one token stream whose matches may also reach into
// window[0, history). Reads only window[0, history + size). Writes at most max_stream_size(size)
// bytes plus kTokenWriterSlack (token_writer.h) of scratch to out and returns the stream's
// length (the slack's bytes are not part of it). Allocates its tables (throws std::bad_alloc).
uint64_t encode_segment_hash(const uint8_t* window, uint64_t history, uint64_t size,
                             const HashParams& params, uint8_t* out);

// The same window coded by the parsed form: the nearest copies of the tables params.keys names
// (a table keyed by 4 bytes always), and the cheapest stream over them (hash_parse.cc). depth,
// lazy, skip_shift and eval_length are not used. Reads, writes and allocates as
// encode_segment_hash, and 8 bytes per position of the segment for the prices. max_offset is at
// most kMaxMediumOffset.
uint64_t encode_segment_parsed(const uint8_t* window, uint64_t history, uint64_t size,
                               const HashParams& params, uint8_t* out);

// The memory encode_segment_hash allocates for a window of history + size bytes.
uint64_t hash_segment_memory(uint64_t history, uint64_t size, const HashParams& params);

}  // namespace velorinth

#endif  // VELORINTH_HASH_ENCODER_H
