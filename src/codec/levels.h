// The compression levels: one table, a row per level, saying which encoder codes it and with
// which settings, and how an input is cut into the segments that are coded side by side.
//
// Every level but the exact one cuts its input (a whole stream, or one chunk of a chunked
// stream) into segments of segment_size bytes counted from the input's start; the last may be
// shorter. A segment's tokens may copy from the `history` bytes before it (never from before the
// input's start), so segments coded on separate threads, each seeing the bytes before it, laid
// end to end are one stream, and the cut depends on the level alone: the same bytes for any
// thread count.
#ifndef VELORINTH_LEVELS_H
#define VELORINTH_LEVELS_H

#include <atomic>
#include <cstdint>

#include "hash_encoder.h"
#include "optimal_parse.h"

namespace velorinth {

// kHash: the greedy and lazy hash encoders; kParse: the parsed form over the hash tables'
// nearest copies; kOptimal: the optimal parse over chains of every length.
enum class LevelStrategy { kExact, kHash, kParse, kOptimal };

struct LevelParams {
  LevelStrategy strategy;
  HashParams hash;        // kHash, kParse
  OptimalParams optimal;  // kOptimal
  uint32_t segment_size;  // bytes per segment (not for kExact, which codes its input whole)
  uint32_t history;       // bytes before a segment that its copies may reach
  // What a compression at the level may hold at once, its input and stream included: as many
  // segments are coded at once as their work space leaves room for.
  uint64_t memory;
};

// The row of `level` (is_valid_level). The exact level's row has strategy kExact.
const LevelParams& level_params(int level);

// Codes one segment at `params`: window[history, history + size), whose matches may reach into
// window[0, history) (history at most params.history). Reads only window[0, history + size);
// writes at most max_stream_size(size) + kTokenWriterSlack bytes to out and returns the stream's
// length; `threads` (at least 1) it may use for the one segment, with the same bytes for any
// number. Throws std::bad_alloc when its tables cannot be had.
uint64_t encode_level_segment(const uint8_t* window, uint64_t history, uint64_t size,
                              const LevelParams& params, uint8_t* out, unsigned threads = 1);

// The memory encode_level_segment takes for one segment on `threads` threads, beyond its window
// and output, the segment's scratch stream included.
uint64_t level_segment_memory(const LevelParams& params, unsigned threads = 1);

// Codes data[history, history + size) as segments of params.segment_size bytes counted from
// data + history (the last may be shorter), side by side on up to `threads` threads, and writes
// their streams end to end to output, at most max_stream_size(size) bytes; returns the length.
// data[0, history) is what comes before: the input's bytes right before data + history, at most
// params.history of them, or all there are. Each segment's copies reach at most
// params.history bytes back, never before data[0]. So the stream of an input coded in pieces
// whose lengths are multiples of the segment size, each with the history before it, equals
// the stream of the input coded at once. Reads only data[0, history + size). The bytes do not
// depend on `threads`. Holds each segment's stream until those before it are placed (about the
// stream's size) and level_segment_memory per thread. Throws std::bad_alloc, once every thread
// is joined, when memory cannot be had.
// At most as many segments are coded at once as `work_memory` holds of level_segment_memory
// (always one); the threads left over go to the segments' own coding. When coded is not null,
// each segment's bytes are added to it once the segment is coded, for a reader on another
// thread that shows progress.
uint64_t encode_segments(const uint8_t* data, uint64_t history, uint64_t size,
                         const LevelParams& params, unsigned threads, uint8_t* output,
                         uint64_t work_memory, std::atomic<uint64_t>* coded = nullptr);

// The bytes of one segment's slot for encode_segments_to_slots: its stream's bound and the
// writer's slack.
uint64_t segment_slot_size(const LevelParams& params);

// encode_segments without laying the streams end to end: segment i's stream goes to
// slots + i * segment_slot_size(params) and its length to sizes[i], for a caller that writes
// them out in order itself (and so keeps one set of slots for every batch).
void encode_segments_to_slots(const uint8_t* data, uint64_t history, uint64_t size,
                              const LevelParams& params, unsigned threads, uint8_t* slots,
                              uint64_t* sizes, uint64_t work_memory,
                              std::atomic<uint64_t>* coded = nullptr);

}  // namespace velorinth

#endif  // VELORINTH_LEVELS_H
