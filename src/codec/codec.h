// Velorinth codec: a byte-aligned LZ77-family token stream.
//
// Installed as <velorinth/codec.h>; link the library with `find_package(velorinth)` and the
// target velorinth::codec (static) or velorinth::codec_shared, or with `pkg-config --cflags
// --libs velorinth`. Needs C++17. Includes the C interface, velorinth.h, whose contexts the
// classes at the end own (streaming, random access by chunk).
//
// Plain functions over caller-owned byte buffers. Nothing here allocates on behalf of the caller
// except the fast encoder, which builds a temporary match index (see encode_stream), and the
// chunked forms, which run chunks on threads of their own (see "Chunked streams"). Nothing
// prints unless the caller hands in a FILE* for the progress or report lines. No function keeps
// state between calls, so calls on separate buffers may run on separate threads at once.
//
// The stream (tokens, the odd forms every decoder accepts, slack) and the stream the encoder writes
// for each input are defined in docs/format.md, installed as share/doc/velorinth/format.md; its
// glossary gives the words used here. In brief: literal runs of 1 to 15 bytes and matches of 4, 8,
// 12 or 16 bytes in 2-, 3- or 4-byte tokens, with no header, size or checksum around them.
// A stream may also be marked (see "Integrity trailer" below, and docs/trailer.md, installed
// beside format.md): a start marker and a trailer of literal headers that count 0, which every
// decoder reads as nothing, carry the sizes and checksums.
#ifndef VELORINTH_CODEC_H
#define VELORINTH_CODEC_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "velorinth.h"  // VELORINTH_API, the C interface

namespace velorinth {

// The library's version, "MAJOR.MINOR.PATCH": the same number as the CMake package's and the
// pkg-config file's, and the program's banner. Returns a static string; never null.
VELORINTH_API const char* version_string();

// Bytes that decoders may read past the end of the stream, and write past the end of the decoded
// bytes. Every buffer handed to a decoder must have at least this much slack beyond its logical
// end; the program's buffers carry kBufferSlack (512), which covers it.
inline constexpr size_t kDecodeSlack = 16;
inline constexpr size_t kBufferSlack = 512;

// Largest input the encoder accepts and largest decoded size the program handles.
inline constexpr uint32_t kMaxInputSize = 2147483647u;

// Upper bound on the stream length for `size` input bytes, size + ceil(size / 15): every byte a
// literal, one header byte per 15 literals. A match token is always shorter than the bytes it
// stands for, so matches only lower it. Exact for input with no match (e.g. 16 distinct bytes:
// 18). Reads and writes nothing.
constexpr uint64_t max_stream_size(uint64_t size) { return size + (size + 14) / 15; }

// ---------------------------------------------------------------------------------------------
// Decoding

enum class DecodeStatus : int {
  kOk = 0,
  kBadStream = 1,  // a stream no encoder writes (see decode_stream_checked)
  // A stream sound as far as it was decoded, up to a token whose bytes would pass the output's
  // capacity, or one whose trailer gives a decoded size above it: more room may decode it.
  kOutputTooSmall = 2,
};

// Decodes the token stream in[0, in_size) into out, trusting it completely: the reference loop.
// One 4-byte load per token, one 16-byte load and store per literal run or match.
// Reads up to kDecodeSlack bytes past in + in_size; writes up to kDecodeSlack bytes past the
// decoded end, whose contents are then unspecified. A stream that breaks the format's rules (an
// offset reaching before out, an offset shorter than its length, a token cut short, more output
// than out holds) is not detected: only hand it streams this encoder wrote. Returns the decoded
// size; an empty stream decodes to 0 bytes. Never allocates, prints or fails.
VELORINTH_API uint32_t decode_stream(const uint8_t* in, uint32_t in_size, uint8_t* out);

// Decodes in[0, in_size) into out, rejecting every stream that would make decode_stream read
// or write outside its buffers or produce anything but a byte-exact copy (docs/format.md,
// "Malformed streams" and "Odd forms every decoder accepts"):
//   - a match whose offset exceeds the bytes decoded so far,
//   - a match whose offset is smaller than its length,
//   - a token, or a literal run's bytes, cut short by the end of the stream,
//   - a decoded size above out_capacity: kOutputTooSmall, when the tokens before the first that
//     passes out_capacity are sound (the stream's later bytes are not read).
// The odd forms decode as decode_stream does: a literal header counting 0 adds nothing,
// bits 2-3 of a literal header are ignored, a 4-byte token with length code 0 copies 4 bytes.
// Reads at most kDecodeSlack bytes past in + in_size (they never reach the output) and writes
// at most kDecodeSlack bytes past out + out_capacity; out needs out_capacity + kDecodeSlack
// writable bytes. Never reads before in or before out, whatever the stream holds. A capacity
// above 4,294,967,295 counts as that much (the decoded size is 32 bits). On kOk, *decoded is
// the decoded size (at most out_capacity) and the first *decoded bytes of out equal what
// decode_stream writes. On kBadStream and kOutputTooSmall, *decoded is left unchanged and
// out[0, out_capacity + kDecodeSlack) holds unspecified bytes. Never allocates or prints.
VELORINTH_API DecodeStatus decode_stream_checked(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                                 size_t out_capacity, uint32_t* decoded);

// ---------------------------------------------------------------------------------------------
// Matching

// Returns the first byte of the occurrence of needle[0, needle_length) that lies wholly inside
// region[0, region_length) and is nearest the region's start, or nullptr when there is none
// (also for any region shorter than the needle). needle_length is 4, 8, 12 or 16; the needle may
// lie anywhere, inside the region or not. A result m satisfies region <= m <= region +
// region_length - needle_length. Reads only region[0, region_length) and needle[0,
// needle_length); needs no slack; writes nothing of the caller's. Uses a 64 KiB pair table on
// the stack and no heap; scans the region forward, so its cost grows with region_length.
VELORINTH_API const uint8_t* find_match(const uint8_t* region, const uint8_t* needle,
                                        uint32_t region_length, uint32_t needle_length);

// A match the encoder codes: copy `length` bytes starting `offset` bytes back, in a match token
// of `token_size` bytes. The offset fits the token: up to 4095 in 2 bytes, 1048575 in 3,
// 268435455 in 4; a 4-byte token never carries length 4.
struct MatchChoice {
  uint32_t offset;      // 4 .. 268435455, never less than length
  uint32_t length;      // 4, 8, 12 or 16
  uint32_t token_size;  // 2, 3 or 4
};

inline bool operator==(const MatchChoice& a, const MatchChoice& b) {
  return a.offset == b.offset && a.length == b.length && a.token_size == b.token_size;
}

// The match coded at `position` of `input`: the first of the fixed list of tries (search region,
// length, token size) that finds a copy, with the copy nearest the region's start. Reads
// input[position - 268435455 .. position + 15] clipped to input[0..]; the caller guarantees that
// the 16 bytes at position are readable. Returns nothing at position 0 and when no try succeeds.
// Calls find_match at most 15 times (the list's 21 tries less six that repeat an earlier one) on
// regions of up to 4095, 262143, 1048575 and 268435455 bytes ending at position. Writes nothing
// of the caller's, allocates nothing, prints nothing.
VELORINTH_API std::optional<MatchChoice> select_match(const uint8_t* input, uint32_t position);

// ---------------------------------------------------------------------------------------------
// Encoding

// The counters of one compression run, named after the report's labels. NumberOfFullLiterals
// counts the literal runs closed at 15 bytes because a sixteenth literal followed; each other
// counter counts the match tokens of one length (Tiny 4, Short 8, Medium 12, Long 16) and one
// token size (ShortWindow 2, MediumWindow 3, LongWindow 4 bytes). There is no counter for
// Tiny/LongWindow: no such token is written.
//
// Since version 0.2 the counters are 64-bit, so that an input of any size is counted right (a
// stream of more than 2^32 match tokens needs more than 32 bits); before, they were uint32_t.
struct CompressionStats {
  uint64_t NumberOfFullLiterals;
  uint64_t NumberOfTinyMatchesShortWindow;
  uint64_t NumberOfShortMatchesShortWindow;
  uint64_t NumberOfMediumMatchesShortWindow;
  uint64_t NumberOfLongMatchesShortWindow;
  uint64_t NumberOfTinyMatchesMediumWindow;
  uint64_t NumberOfShortMatchesMediumWindow;
  uint64_t NumberOfMediumMatchesMediumWindow;
  uint64_t NumberOfLongMatchesMediumWindow;
  uint64_t NumberOfShortMatchesLongWindow;
  uint64_t NumberOfMediumMatchesLongWindow;
  uint64_t NumberOfLongMatchesLongWindow;
};

VELORINTH_API bool operator==(const CompressionStats& a, const CompressionStats& b);

// Encodes input[0, size) (size at most kMaxInputSize) into output with the greedy pass: at each
// position with at least 34 bytes left the match of select_match, else (or when there is none) a
// literal. Writes at most max_stream_size(size) bytes from output[0] and nothing past the
// returned length. Zeroes and fills *stats. When progress is not null, prints a progress line
// ("\r"-terminated) each time the position crosses a multiple of 65,536 and a final line
// ("\n"-terminated), flushing each. Returns the stream length. Reads only input[0, size);
// neither buffer needs slack. The stream always decodes back to the input.
//
// encode_stream is the fast form: it answers select_match for all positions at once from an
// index of equal-string classes built with `threads` threads (the output is the
// same for any number; 0 means the CPUs this process may run on, from its affinity mask) and
// writes exactly the bytes, counters and lines of encode_stream_plain.
// The index is built before the first progress line. While it runs it allocates 4 bytes per
// input byte for the answers (none inside runs of one byte value past their first 4095 bytes),
// work space of about 25 bytes per position of the groups of positions sharing a hash of their
// first 4 bytes that its threads hold at the same time (the largest groups first; positions
// inside runs of one byte value take none), and a few MiB per thread; nothing stays allocated
// after it returns.
// It has no error result for running short: an allocation that fails, on any of its threads,
// throws std::bad_alloc from the call once its threads are joined (output then holds unspecified
// bytes). A thread that cannot be started is done without: its share of the work runs on the
// threads already had, or on the calling thread, and the stream is the same.
VELORINTH_API uint32_t encode_stream(const uint8_t* input, uint32_t size, uint8_t* output,
                                     CompressionStats* stats, FILE* progress = nullptr,
                                     unsigned threads = 0);

// The same stream computed the plain way: select_match at every position reached. Its cost
// grows with the square of the input's size; it is the definition the fast form is tested
// against. Allocates nothing and never fails.
VELORINTH_API uint32_t encode_stream_plain(const uint8_t* input, uint32_t size, uint8_t* output,
                                           CompressionStats* stats, FILE* progress = nullptr);

// The number of threads a thread count of 0 stands for: the CPUs this process may run on (its
// affinity mask, as `taskset` sets it), at least 1.
VELORINTH_API unsigned available_cpus();

// ---------------------------------------------------------------------------------------------
// Compression levels
//
// kExactLevel is the greedy pass above: exactly encode_stream's stream. The other levels write
// any well-formed stream (docs/format.md, "Rules of a well-formed stream"), which every decoder
// reads, the plain loop included; from kFastestLevel to kBestLevel each is slower than the one
// before and writes a smaller stream, on the whole. kMaxLevel is the highest of the numbered
// levels 1 to 9; kBestLevel, above it, takes the most time and memory for the smallest stream.
// A level's stream depends on the input alone, never on the number of threads.
inline constexpr int kExactLevel = 0;
inline constexpr int kFastestLevel = 1;
inline constexpr int kDefaultLevel = 3;
inline constexpr int kMaxLevel = 9;
inline constexpr int kBestLevel = 10;

constexpr bool is_valid_level(int level) { return level >= kExactLevel && level <= kBestLevel; }

// Encodes input[0, size) at `level` (is_valid_level) into output and returns the stream's
// length, at most max_stream_size(size) bytes written from output[0]. At kExactLevel, size is at
// most kMaxInputSize and the bytes are encode_stream's; at the other levels the input is coded
// in segments on up to `threads` threads (0: available_cpus()), any size. Reads only input[0,
// size); neither buffer needs slack. Allocates its tables and the segments' streams while it
// runs (about the stream's size more); throws std::bad_alloc when memory cannot be had, once its
// threads are joined. Prints nothing.
VELORINTH_API uint64_t encode_at_level(const uint8_t* input, uint64_t size, uint8_t* output,
                                       int level, unsigned threads = 0);

// ---------------------------------------------------------------------------------------------
// Encoding an input of any size, a window at a time

// The farthest back a match reaches (the largest offset of a 4-byte token). The match coded at a
// position depends only on the kMatchReach bytes before it and the 16 at it.
inline constexpr uint64_t kMatchReach = 268435455;

// Bytes after a position that the encoder needs before it seeks a match there: no match is
// sought where 33 bytes or fewer remain.
inline constexpr uint32_t kTailGuardBytes = 33;

// Marks a size not known yet (an input read from a pipe); see SegmentEncoder::set_size.
inline constexpr uint64_t kUnknownSize = UINT64_MAX;

// Writes exactly the stream, counters and progress lines that encode_stream writes for the whole
// input, for an input of any size (positions past 32 bits included), while the caller holds only
// a window of it: at most kMatchReach bytes of history before the positions being coded, the
// positions themselves and kTailGuardBytes (33) bytes after them. Each encode() call builds the
// match index of its window, so a window of n bytes costs the index's memory for n bytes (see
// encode_stream) while it runs, and nothing between calls but a few dozen bytes of state.
//
// Use: encode() pieces in order, each continuing at position(); write out the settled bytes
// after each call (settled_bytes() at out[0]) and call take_settled(out), which moves the pending
// bytes (an open literal run: at most 16) to out[0]. The last call has the window end at the
// input's end and end == size(); the size must be set (constructor or set_size) before it.
// Progress lines need the size from the start. Not thread-safe; the object may be moved.
class VELORINTH_API SegmentEncoder {
 public:
  // size: the whole input's length, or kUnknownSize until set_size (progress must then be
  // null). threads as for encode_stream. progress: where the progress lines go, or null.
  explicit SegmentEncoder(uint64_t size, unsigned threads = 0, FILE* progress = nullptr);
  ~SegmentEncoder();
  SegmentEncoder(SegmentEncoder&&) noexcept;
  SegmentEncoder& operator=(SegmentEncoder&&) noexcept;

  void set_size(uint64_t size);
  uint64_t size() const;
  // The threads the next calls build their index with, as for encode_stream: fewer hold less
  // work space at once (the stream core's memory budget), and the stream stays the same.
  void set_threads(unsigned threads);
  // The next input position to code; starts at 0 and only moves forward.
  uint64_t position() const;
  // The first input byte the next call's window must hold: position() - kMatchReach, or 0.
  uint64_t window_start_needed() const;

  // Codes the positions from position() while below `end`; the last match may carry position()
  // up to 15 bytes past `end`. window[0, window_size) holds input bytes [window_start,
  // window_start + window_size), with window_start <= window_start_needed(), window_size below
  // 2^32, and either window_start + window_size >= end + kTailGuardBytes (more input follows), or
  // the window ending at the input's end with end == size(). out must hold pending_bytes() from
  // the last call at out[0] and have room for pending_bytes() + max_stream_size(end -
  // position()) more bytes. Reads only the window. Allocates the match index for the window's
  // bytes up to end + kTailGuardBytes while it runs; throws std::bad_alloc when memory cannot be
  // had (the state is then unspecified), and does without the threads it cannot start, as
  // encode_stream does.
  void encode(const uint8_t* window, uint64_t window_start, uint64_t window_size, uint64_t end,
              uint8_t* out);

  // Stream bytes at out[0] that no later call changes.
  uint64_t settled_bytes() const;
  // Stream bytes after them that a later call may still change (an open literal run).
  uint64_t pending_bytes() const;
  // Forgets the settled bytes and moves the pending ones to out[0].
  void take_settled(uint8_t* out);
  // An estimate of the input bytes whose coding is done, from the match index's progress within
  // the current call and the pass's; safe to call from any thread while encode() runs.
  uint64_t progress() const;
  // Prints the progress lines that progress() has reached and whose figures no step can change,
  // ahead of the pass (which prints the rest as it goes), so that lines appear while the index
  // is built; the lines and their order stay those of the pass. Safe to call from another
  // thread while encode() runs.
  void print_lines_ahead();

  // Stream bytes produced so far, settled or pending.
  uint64_t stream_bytes() const;
  const CompressionStats& stats() const;

 private:
  struct State;
  void encode_piece(const uint8_t* window, uint64_t window_start, uint64_t window_size,
                    uint64_t end, bool final, uint8_t* out);
  std::unique_ptr<State> state_;
};

// Prints the 13-line statistics report of a run to out: "NumberOfFullLiterals
// (lower-the-better): N", the legend line, then one line per match counter
// ("NumberOf(Tiny)Matches[Short]Window (4)[2]: N", ...), each ending in "\n"; then flushes out.
// Reads only stats; writes nothing but those lines to out.
VELORINTH_API void print_compression_report(const CompressionStats& stats, FILE* out);

// ---------------------------------------------------------------------------------------------
// Integrity trailer
//
// A literal header that counts 0 adds nothing in every decoder, and its bits 2-3 are ignored; the
// encoder never writes one. So the bytes 0x00, 0x04, 0x08 and 0x0C each carry 2 bits (in bits
// 2-3) that every decoder of the format reads as nothing. A marked stream is built of them
// around an ordinary token stream:
//
//   start marker (kStartMarkerSize bytes) | tokens | trailer (trailer_size(C) bytes)
//
// and every decoder, the plain loop included, decodes it to exactly what the tokens alone decode
// to. The marker announces the trailer, so that a cut stream is caught. The trailer holds, each
// logical byte spread over 4 stream bytes: the whole stream's size, the decoded size, the XXH3-64
// checksum of the decoded bytes, an index of C chunks (C = 0 for a stream of one piece; see
// "Chunked streams"), and a footer of kTrailerFooterSize bytes at the very end with the
// trailer's size, its version, the XXH3-64 checksum of every stream byte before the last
// kStreamChecksumTail, and a checksum of the trailer. The layout, byte by byte: docs/trailer.md.
//
// Rules for every decoder that checks (decode_stream_verified and accept_stream apply them):
//   1. A stream that starts with the start marker must end in a valid trailer whose stream size,
//      stream checksum, decoded size and decoded checksum match what was read and decoded;
//      otherwise it is refused.
//   2. A stream without the start marker that ends in a trailer (find_trailer says kValid or
//      kMalformed) is refused: its marker was damaged. No stream the encoder writes ends so: its
//      last 16 bytes always hold a literal header with a count, which no trailer byte is.
//   3. Any other stream decodes as it always has, except that a stream that is not empty but
//      decodes to 0 bytes (only literal headers counting 0, such as a zero-filled file) is
//      refused.
// A stream whose trailer has a version this library does not know is refused (kMalformed): a
// reader never accepts what it cannot check.

// The start marker's size, and the trailer's: 224 bytes plus 96 per chunk record. A footer of
// kTrailerFooterSize bytes ends every trailer; a reader holding the stream's last
// kTrailerFooterSize bytes learns from them the trailer's size (read_trailer_footer).
inline constexpr size_t kStartMarkerSize = 8;
inline constexpr size_t kTrailerFooterSize = 112;
inline constexpr uint32_t kTrailerVersion = 1;
constexpr uint64_t trailer_size(uint32_t chunk_count) { return 224 + 96 * uint64_t{chunk_count}; }

// The format's limits (docs/trailer.md, "Limits"): no trailer holds more than kMaxChunkRecords
// chunk records, so none is longer than kMaxTrailerSize bytes (6,291,680). write_trailer writes
// no larger one and every reader refuses a footer that announces one (kMalformed), so that what
// the library writes every reader holds, from a file or a pipe, in bounded memory.
inline constexpr uint32_t kMaxChunkRecords = 65536;
inline constexpr uint64_t kMaxTrailerSize = trailer_size(kMaxChunkRecords);

// The stream checksum covers every byte of a marked stream except its last kStreamChecksumTail
// bytes (the checksum itself, the trailer checksum and the footer's magic number).
inline constexpr size_t kStreamChecksumTail = 80;

// Writes the kStartMarkerSize bytes of the start marker to out[0, kStartMarkerSize). They are
// literal headers counting 0, not all of them 0x00 (a zero-filled file never looks marked).
VELORINTH_API void write_start_marker(uint8_t* out);

// True when in[0, size) begins with the start marker (false when size < kStartMarkerSize).
// Reads at most in[0, kStartMarkerSize).
VELORINTH_API bool has_start_marker(const uint8_t* in, size_t size);

// The XXH3-64 checksum (seed 0) of a sequence of bytes fed in pieces of any sizes: the same
// value as checksum_of on the bytes laid end to end. The state is held inside the object (no
// allocation); objects may be copied, and separate objects used on separate threads at once.
// Runs the AVX2 code of the hash on a processor that has AVX2, SSE2 code otherwise.
class VELORINTH_API Checksum {
 public:
  Checksum() { reset(); }
  // Forgets every byte fed so far.
  void reset();
  // Feeds data[0, size); reads nothing else. data may be null when size is 0.
  void update(const uint8_t* data, size_t size);
  // The checksum of every byte fed since construction or reset; feeding may go on afterwards.
  uint64_t digest() const;

 private:
  alignas(64) unsigned char state_[576];
};

// XXH3-64 (seed 0) of data[0, size), as Checksum gives it. Reads nothing else.
VELORINTH_API uint64_t checksum_of(const uint8_t* data, size_t size);

enum class TrailerStatus : int {
  kNone = 0,       // the stream's end is not a trailer's footer
  kValid = 1,      // a trailer this library reads, whole and consistent
  kMalformed = 2,  // a trailer's footer, but the trailer is damaged, cut, or of unknown version
};

// What a valid trailer holds (find_trailer).
struct TrailerInfo {
  uint32_t version;          // kTrailerVersion
  uint32_t chunk_count;      // records in the chunk index; 0 when the stream has no index
  uint64_t trailer_size;     // its bytes, trailer_size(chunk_count)
  uint64_t stream_size;      // bytes of the whole marked stream: marker, tokens and trailer
  uint64_t decoded_size;     // bytes the tokens decode to
  uint64_t checksum;         // XXH3-64 of those decoded bytes
  uint64_t stream_checksum;  // XXH3-64 of the stream's bytes but the last kStreamChecksumTail
};

// One record of the chunk index: a chunk's own token stream, which decodes by itself.
struct ChunkRecord {
  uint32_t stream_size;      // bytes of the chunk's tokens
  uint32_t decoded_size;     // bytes they decode to
  uint64_t checksum;         // XXH3-64 of the decoded bytes
  uint64_t stream_checksum;  // XXH3-64 of the chunk's token bytes
};

inline bool operator==(const ChunkRecord& a, const ChunkRecord& b) {
  return a.stream_size == b.stream_size && a.decoded_size == b.decoded_size &&
         a.checksum == b.checksum && a.stream_checksum == b.stream_checksum;
}

// Writes the trailer of a marked stream to out[0, trailer_size(chunk_count)) and returns its
// size. head_size is the number of stream bytes before the trailer (marker and tokens),
// head_checksum a Checksum fed exactly those bytes, decoded_size and checksum those of the bytes
// the tokens decode to. With chunk_count > 0, chunks[0, chunk_count) is the index, in stream
// order; the chunks' stream sizes must add up to head_size - kStartMarkerSize and their decoded
// sizes to decoded_size. Returns 0 and writes nothing when the arguments describe a stream no
// reader accepts: head_size below kStartMarkerSize, chunk sums that do not add up, more than 8
// decoded bytes per token byte (no token stands for more), or more than kMaxChunkRecords
// records. Reads only chunks[0, chunk_count); never allocates.
VELORINTH_API uint64_t write_trailer(uint64_t head_size, const Checksum& head_checksum,
                                     uint64_t decoded_size, uint64_t checksum,
                                     const ChunkRecord* chunks, uint32_t chunk_count, uint8_t* out);

// Reads the footer from the last kTrailerFooterSize bytes of tail[0, tail_size), which holds
// the stream's last tail_size bytes (or the whole stream, when shorter). kValid sets
// *trailer_size: the caller needs at least that many of the stream's last bytes for find_trailer.
// kNone when tail_size < kTrailerFooterSize or the footer's magic number is not there;
// kMalformed for a footer with damaged fields, an unknown version or an impossible size (one
// above kMaxTrailerSize included, so that *trailer_size never exceeds it on kValid). Reads
// only the last kTrailerFooterSize bytes of tail; never allocates.
VELORINTH_API TrailerStatus read_trailer_footer(const uint8_t* tail, size_t tail_size,
                                                uint64_t* trailer_size);

// Finds and checks the trailer at the end of tail[0, tail_size), the stream's last tail_size
// bytes: at least the trailer's size (read_trailer_footer), or the whole stream. On kValid fills
// *info: the footer and the trailer's checksum agree, every field is possible (the stream size
// holds marker and trailer; at most 8 decoded bytes per token byte) and a chunk index adds up to
// the stream's tokens and decoded size. The stream's own checksum and size are the caller's to
// compare (accept_stream). kNone and kMalformed as for read_trailer_footer, and kMalformed when
// tail_size is below the trailer's size; *info is then unchanged. Reads only the trailer's bytes;
// never allocates.
VELORINTH_API TrailerStatus find_trailer(const uint8_t* tail, size_t tail_size, TrailerInfo* info);

// Record `index` (below info.chunk_count) of the chunk index of a trailer that find_trailer found
// valid in the same tail[0, tail_size). Reads only that record's bytes.
VELORINTH_API ChunkRecord read_chunk_record(const uint8_t* tail, size_t tail_size,
                                            const TrailerInfo& info, uint32_t index);

// What a decoder found on reading a stream to its end, for accept_stream.
struct StreamReading {
  uint64_t stream_size;      // bytes of the stream
  uint64_t stream_checksum;  // Checksum of its bytes but the last kStreamChecksumTail (marked)
  uint64_t decoded_size;     // bytes its tokens decoded to
  uint64_t checksum;         // Checksum of those bytes (needed for a marked stream only)
};

// The rules above, for a stream read whole: marked from has_start_marker on its first bytes,
// status and info from find_trailer on its last bytes (info is read only when status is
// kValid), and what decoding found. True when the stream is accepted. Streams without the marker
// need only stream_size and decoded_size.
VELORINTH_API bool accept_stream(bool marked, TrailerStatus status, const TrailerInfo& info,
                                 const StreamReading& reading);

// ---------------------------------------------------------------------------------------------
// The verdict
//
// One set of acceptance rules for every reader of a stream, whole buffer or file, in order or by
// index, from a pipe or for a listing (src/codec/verdict.cc): the reader gathers what it saw into
// a StreamEvidence and judge_stream says whether the stream is accepted, what was checked and,
// for a refused stream, the one rule it broke. The rules are those above; the order in which
// they are tried below is the order in which a refusal is named, so that every reader names the
// same rule for the same bytes.

// The rule a refused stream broke.
enum class StreamRule : int {
  kNone = 0,          // accepted
  kBadTokens,         // tokens no encoder writes (a match before the output, a token cut short)
  kDecodesToNothing,  // a stream without the marker, not empty, that decodes to 0 bytes (rule 3)
  kMarkerMissing,     // a stream without the marker that ends in a trailer (rule 2)
  kTrailerMissing,    // a marked stream that does not end in a trailer: cut short (rule 1)
  kTrailerMalformed,  // a marked stream whose trailer is damaged, of an unknown version, or
                      // larger than the format's limits (find_trailer's kMalformed)
  kStreamSize,        // the trailer's stream size is not the stream's
  kStreamChecksum,    // the stream checksum does not match the stream's bytes
  kDecodedSize,       // the trailer's decoded size is not what the tokens decode to
  kChecksum,          // the checksum does not match the decoded bytes
  kChunk,             // a chunk does not match its record, or reaches before its own start
  kTrailingBytes,     // bytes after a marked stream's trailer that are no marked stream
  kUnknown,           // tokens refused before the stream's end was read: no rule can be named
};

// The checks a verdict rests on, as bits of Verdict::checked.
inline constexpr uint32_t kCheckedTokens = 1;          // every token decoded soundly
inline constexpr uint32_t kCheckedTrailer = 2;         // the marker and a valid trailer
inline constexpr uint32_t kCheckedStreamSize = 4;      // the trailer's stream size
inline constexpr uint32_t kCheckedStreamChecksum = 8;  // the stream checksum
inline constexpr uint32_t kCheckedDecoded = 16;        // the decoded size and checksum
inline constexpr uint32_t kCheckedChunks = 32;         // every chunk against its record

struct Verdict {
  bool marked = false;   // the stream starts with the start marker
  uint32_t checked = 0;  // the kChecked* bits of the checks that held before any failed
  StreamRule broken = StreamRule::kNone;
  bool accepted() const { return broken == StreamRule::kNone; }
};

// What a reader saw of a stream, for judge_stream. Fields a reader did not gather stay unset
// (their `have` flag false), and the checks that need them are not made: a listing from the
// stream's ends, for instance, checks the marker, the trailer and the stream size only.
struct StreamEvidence {
  bool marked = false;                     // has_start_marker on its first bytes
  TrailerStatus trailer = TrailerStatus::kNone;  // find_trailer on its last bytes
  TrailerInfo info{};                      // read when trailer is kValid
  bool end_seen = true;                    // its last bytes were read (false: tokens refused
                                           // and the rest never came)
  uint64_t stream_size = 0;
  bool have_stream_checksum = false;
  uint64_t stream_checksum = 0;            // Checksum of all but its last kStreamChecksumTail
  bool decoded = false;                    // its tokens were decoded: the next three are known
  bool tokens_sound = true;
  uint64_t decoded_size = 0;               // (tokens refused: the bytes decoded before)
  bool have_checksum = false;              // (a stream without the marker needs none)
  uint64_t checksum = 0;
  bool chunks_decoded = false;             // its chunks were decoded from the index
  bool chunks_sound = true;                // ... and each matched its record
};

// The verdict on the evidence. Never fails; reads only the evidence.
VELORINTH_API Verdict judge_stream(const StreamEvidence& evidence);

// The evidence of a stream held whole in in[0, in_size): marker, trailer and size, nothing
// decoded yet. Reads the first kStartMarkerSize and the trailer's bytes.
VELORINTH_API StreamEvidence ends_evidence(const uint8_t* in, uint64_t in_size);

// Concatenated marked streams. Two marked streams back to back decode, in every decoder, to
// their outputs back to back; a reader that checks takes them as parts, each judged on its own:
// a part ends where a valid trailer ends whose stream size is the part's bytes, and what follows
// must be another marked stream (or nothing), else it is refused as trailing bytes.

// The footer's last kFooterMagicSize stream bytes, the magic number, which end every trailer.
inline constexpr size_t kFooterMagicSize = 16;
VELORINTH_API void write_footer_magic(uint8_t* out);

// True when part[0, part_size), the stream's first part_size bytes' last bytes (tail[0,
// tail_size) holds at least the trailer), end in a valid trailer whose stream size is
// part_size. Reads only the trailer's bytes.
VELORINTH_API bool ends_marked_part(const uint8_t* tail, size_t tail_size, uint64_t part_size);

// The bytes of the first part of in[0, size) that starts with the start marker: the end of the
// first valid trailer whose stream size is the bytes before it, or size when none is. Reads the
// stream's bytes once (a search for the magic number). Never allocates.
VELORINTH_API uint64_t first_part_size(const uint8_t* in, uint64_t size);

// A short English name of the rule, for messages and tests ("stream checksum", "no trailer").
VELORINTH_API const char* rule_name(StreamRule rule);

// Bound on a marked stream of `size` input bytes with no chunk index (encode_marked_stream).
constexpr uint64_t max_marked_stream_size(uint64_t size) {
  return kStartMarkerSize + max_stream_size(size) + trailer_size(0);
}

// The marked stream of input[0, size): the start marker, exactly the tokens encode_stream writes
// (with its stats, progress lines and threads) or, at another level, those of encode_at_level
// (*stats zeroed, no progress lines), and a trailer with no chunk index. Writes at most
// max_marked_stream_size(size) bytes from output[0]; returns the length. Allocates, and fails, as
// encode_stream does.
VELORINTH_API uint64_t encode_marked_stream(const uint8_t* input, uint32_t size, uint8_t* output,
                                            CompressionStats* stats, FILE* progress = nullptr,
                                            unsigned threads = 0, int level = kExactLevel);

// Decodes any stream in[0, in_size) under the rules above. Marked streams back to back (see
// "Concatenated marked streams" below) are decoded one after the other, each checked by its own
// trailer, to their outputs back to back. A marked stream: the trailer is
// found and the stream checksum verified before decoding, then its tokens are decoded by
// decode_stream_checked with the trailer's decoded size as capacity (kOutputTooSmall when that
// is above out_capacity; tokens that pass it are kBadStream) and the decoded checksum verified.
// A stream without the marker: decoded by decode_stream_checked as always, with its statuses,
// refused by rules 2 and 3. A stream whose tokens take more
// than 4,294,967,295 bytes is refused. Slack, reads and writes as decode_stream_checked's: in
// needs kDecodeSlack readable bytes past in + in_size, out needs out_capacity + kDecodeSlack
// writable bytes. On kOk, *decoded is the decoded size and out holds the decoded bytes; on
// kBadStream and kOutputTooSmall, *decoded is unchanged and out holds unspecified bytes. Never
// allocates or prints.
VELORINTH_API DecodeStatus decode_stream_verified(const uint8_t* in, size_t in_size, uint8_t* out,
                                                  size_t out_capacity, uint64_t* decoded);

// decode_stream_verified that also sets *verdict (judge_stream) on every status but
// kOutputTooSmall: what was checked and, for kBadStream, the rule the stream broke.
VELORINTH_API DecodeStatus decode_stream_judged(const uint8_t* in, size_t in_size,
                                                uint8_t* out, size_t out_capacity,
                                                uint64_t* decoded, Verdict* verdict);

// ---------------------------------------------------------------------------------------------
// Chunked streams
//
// A chunked stream is a marked stream whose tokens are the streams of the input's consecutive
// chunks, each written by encode_stream for that chunk alone, and whose trailer indexes them (one
// ChunkRecord per chunk). No match of a chunk reaches before its own start, and two streams back
// to back decode to their outputs back to back, so every decoder, the plain loop included, reads a
// chunked stream as one stream; with the index, the chunks decode on separate threads, each into
// its own place.
//
// A streaming writer that holds a few chunks at a time: write_start_marker; then for each chunk
// in order encode_chunk (on as many threads at once as it likes, one chunk each), write the
// chunk's bytes, feed them to a Checksum of the stream and the chunk's input to a Checksum of the
// decoded bytes, and keep the record; at the end write_trailer with the records. Its memory is
// then, per chunk in flight, the chunk's input, max_stream_size(chunk) for its stream and
// encode_stream's work space.

// The chunks of `size` input bytes cut every chunk_size bytes (chunk_size at least 1; the last
// may be shorter): 0 for an empty input.
constexpr uint64_t chunk_count(uint64_t size, uint32_t chunk_size) {
  return size / chunk_size + (size % chunk_size != 0);
}

// Bound on the chunked stream of `size` bytes (encode_chunked_stream), for chunk_count(size,
// chunk_size) below 2^32.
constexpr uint64_t max_chunked_stream_size(uint64_t size, uint32_t chunk_size) {
  return kStartMarkerSize + size / chunk_size * max_stream_size(chunk_size) +
         max_stream_size(size % chunk_size) +
         trailer_size(static_cast<uint32_t>(chunk_count(size, chunk_size)));
}

// Encodes one chunk, input[0, size) (size at most kMaxInputSize): writes exactly the bytes of
// encode_at_level(input, size, output, level, threads) to output (at kExactLevel those of
// encode_stream), at most max_stream_size(size), and returns the chunk's record (stream and
// decoded sizes, both checksums). Adds the chunk's counters to *stats when stats is not null (at
// kExactLevel; the other levels count nothing). Reads only input[0, size); neither buffer needs
// slack. Allocates, and fails, as encode_at_level does; prints nothing.
VELORINTH_API ChunkRecord encode_chunk(const uint8_t* input, uint32_t size, uint8_t* output,
                                       CompressionStats* stats = nullptr, unsigned threads = 1,
                                       int level = kExactLevel);

// The chunked stream of input[0, size), cut every chunk_size bytes (1 to kMaxInputSize): the
// start marker, each chunk's encode_chunk bytes at `level` in order, and a trailer with the index. The
// chunks are encoded on up to `threads` threads at once (0: available_cpus()), a chunk's own
// index getting the threads that outnumber the chunks; the bytes are the same for any number.
// Writes at most max_chunked_stream_size(size, chunk_size) bytes from output[0] (the chunks are
// written at their bound's place, then moved together) and returns the length. *stats, when not
// null, receives the sum of the chunks' counters. While it runs it holds encode_stream's work
// space for as many chunks as run at once. An allocation that fails throws std::bad_alloc, as
// encode_stream does; the chunks whose threads cannot be started are encoded by the threads
// already had. An input of more than kMaxChunkRecords chunks has no stream that readers accept:
// the result is then 0 and nothing is written.
VELORINTH_API uint64_t encode_chunked_stream(const uint8_t* input, uint64_t size,
                                             uint32_t chunk_size, uint8_t* output,
                                             CompressionStats* stats = nullptr,
                                             unsigned threads = 0, int level = kExactLevel);

// Decodes one chunk of a chunked stream: its tokens stream[0, record.stream_size) into exactly
// out[0, record.decoded_size), with the guarantees of decode_stream_checked, and verifies both
// of the record's checksums (the stream's before decoding). Writes nothing outside out[0,
// record.decoded_size), so chunks decode into their places side by side on separate threads at
// once: the chunk's last bytes are decoded by a loop that stores exactly each token's bytes,
// where the fast loop's 16-byte stores would reach into the next chunk. Reads at most
// kDecodeSlack bytes past the chunk's tokens (in a chunked stream, the next chunk's or the
// trailer's) and, of out, only the chunk's own decoded bytes: a match that reaches before the
// chunk's start is kBadStream. On kBadStream out[0, record.decoded_size) holds unspecified bytes.
// Never allocates or prints.
VELORINTH_API DecodeStatus decode_chunk(const uint8_t* stream, const ChunkRecord& record,
                                        uint8_t* out);

// Decodes any stream in[0, in_size) as decode_stream_verified does, with the same bytes; a
// marked stream with a chunk index is decoded from the index instead, its chunks by
// decode_chunk on up to `threads` threads at once (0: available_cpus(); the calling thread is
// one of them), each into its place in out. Such a stream is accepted when its marker, its
// trailer (whose checksum covers the index and the whole-stream fields), its stream size, every
// chunk's two checksums and the two whole-stream checksums hold: the calling thread computes the
// stream checksum, then the decoded one over the chunks in order as they are done (decoding the
// next chunks itself while it waits). So it refuses every stream decode_stream_verified refuses,
// with the same verdict, and also a chunk whose match reaches into the chunk before (kChunk). A chunked stream's
// decoded size may pass 2^32 bytes; out then needs no slack and nothing past out + the decoded
// size is written. Other streams need decode_stream_verified's slack. A chunked stream whose
// trailer gives a decoded size above out_capacity is kOutputTooSmall, nothing decoded. On kOk,
// *decoded is the decoded size; on a failure it is unchanged and out holds unspecified bytes.
// Allocates the chunks' places (16 bytes a chunk) and starts threads; a thread that cannot be
// started leaves its share to the others. Prints nothing.
VELORINTH_API DecodeStatus decode_stream_parallel(const uint8_t* in, uint64_t in_size, uint8_t* out,
                                                  uint64_t out_capacity, uint64_t* decoded,
                                                  unsigned threads = 0);

// decode_stream_parallel that also sets *verdict, as decode_stream_judged does.
VELORINTH_API DecodeStatus decode_stream_parallel_judged(const uint8_t* in, uint64_t in_size,
                                                         uint8_t* out, uint64_t out_capacity,
                                                         uint64_t* decoded, unsigned threads,
                                                         Verdict* verdict);

// ---------------------------------------------------------------------------------------------
// Owners of the C interface's contexts (velorinth.h)
//
// Each wraps one context of velorinth.h and frees it when destroyed; they may be moved, not
// copied. Their functions are those of velorinth.h with the context first left out: the same
// contracts, the same status codes (VELORINTH_OK, VELORINTH_MORE, the negative failures).
// Constructing one throws std::bad_alloc when the context cannot be had (memory or a thread)
// and std::invalid_argument for arguments velorinth.h refuses.

namespace detail {
struct ContextFree {
  void operator()(velorinth_cstream* s) const { velorinth_cstream_free(s); }
  void operator()(velorinth_dstream* s) const { velorinth_dstream_free(s); }
  void operator()(velorinth_index* s) const { velorinth_index_free(s); }
};
}  // namespace detail

// Streaming compression (velorinth_cstream_*).
class CompressStream {
 public:
  explicit CompressStream(int level = VELORINTH_LEVEL_DEFAULT, int flags = VELORINTH_MARKED,
                          size_t chunk_size = 0, unsigned threads = 0)
      : s_(velorinth_cstream_create(level, flags, chunk_size, threads)) {
    if (!s_) {
      if (level < VELORINTH_LEVEL_DEFAULT || level > VELORINTH_LEVEL_MAX ||
          (flags != VELORINTH_BARE && flags != VELORINTH_MARKED) ||
          chunk_size > VELORINTH_MAX_CHUNK_SIZE) {
        throw std::invalid_argument("velorinth: level, form or chunk size out of range");
      }
      throw std::bad_alloc();
    }
  }
  int write(const void* src, size_t src_size, size_t* src_used, void* dst, size_t dst_capacity,
            size_t* dst_produced) {
    return velorinth_cstream_write(s_.get(), src, src_size, src_used, dst, dst_capacity,
                                   dst_produced);
  }
  int finish(void* dst, size_t dst_capacity, size_t* dst_produced) {
    return velorinth_cstream_finish(s_.get(), dst, dst_capacity, dst_produced);
  }
  velorinth_cstream* get() const { return s_.get(); }

 private:
  std::unique_ptr<velorinth_cstream, detail::ContextFree> s_;
};

// Streaming decompression (velorinth_dstream_*).
class DecompressStream {
 public:
  DecompressStream() : s_(velorinth_dstream_create()) {
    if (!s_) throw std::bad_alloc();
  }
  int write(const void* src, size_t src_size, size_t* src_used, void* dst, size_t dst_capacity,
            size_t* dst_produced) {
    return velorinth_dstream_write(s_.get(), src, src_size, src_used, dst, dst_capacity,
                                   dst_produced);
  }
  int finish(void* dst, size_t dst_capacity, size_t* dst_produced) {
    return velorinth_dstream_finish(s_.get(), dst, dst_capacity, dst_produced);
  }
  velorinth_dstream* get() const { return s_.get(); }

 private:
  std::unique_ptr<velorinth_dstream, detail::ContextFree> s_;
};

// Random access on a chunked stream (velorinth_index_*). Opened by the static functions, which
// return the status of velorinth_index_open_* and set *index only on VELORINTH_OK.
class ChunkIndex {
 public:
  static int open_memory(const void* src, size_t src_size, ChunkIndex* index) {
    return index->open(velorinth_index_open_memory(src, src_size, &index->raw_));
  }
  static int open_path(const char* path, ChunkIndex* index) {
    return index->open(velorinth_index_open_path(path, &index->raw_));
  }
  static int open_fd(int fd, ChunkIndex* index) {
    return index->open(velorinth_index_open_fd(fd, &index->raw_));
  }
  static int open_reader(velorinth_read_fn read, void* opaque, uint64_t stream_size,
                         ChunkIndex* index) {
    return index->open(velorinth_index_open_reader(read, opaque, stream_size, &index->raw_));
  }

  // False until opened.
  explicit operator bool() const { return s_ != nullptr; }
  size_t decoded_size() const { return velorinth_index_decoded_size(s_.get()); }
  size_t chunk_count() const { return velorinth_index_chunk_count(s_.get()); }
  int chunk_range(size_t chunk, size_t* decoded_offset, size_t* decoded_size) const {
    return velorinth_index_chunk_range(s_.get(), chunk, decoded_offset, decoded_size);
  }
  int read(size_t offset, void* dst, size_t size, size_t* dst_produced, unsigned threads = 0) {
    return velorinth_index_read(s_.get(), offset, dst, size, dst_produced, threads);
  }
  size_t chunks_decoded() const { return velorinth_index_chunks_decoded(s_.get()); }
  velorinth_index* get() const { return s_.get(); }

 private:
  int open(int status) {
    if (status == VELORINTH_OK) s_.reset(raw_);
    raw_ = nullptr;
    return status;
  }
  std::unique_ptr<velorinth_index, detail::ContextFree> s_;
  velorinth_index* raw_ = nullptr;
};

}  // namespace velorinth

#endif  // VELORINTH_CODEC_H
