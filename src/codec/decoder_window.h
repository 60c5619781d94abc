// The resumable checked decoder: a stream handed over in pieces, decoded into a window of
// history that the caller slides, so that a decoder's memory need not grow with the decoded size.
// It runs the fast loop of decode_stream_checked and the exact loop only near the ends of the
// piece at hand and of the room given.
#ifndef VELORINTH_DECODER_WINDOW_H
#define VELORINTH_DECODER_WINDOW_H

#include <cstddef>
#include <cstdint>

#include "codec.h"

namespace velorinth {

// Why decode_window returned.
enum class WindowStop : int {
  // No whole token is left before ip_end: ip is ip_end, or, when more input follows, the first
  // byte of the token or literal run that ip_end cuts short (at most 15 bytes before ip_end).
  kInputEnd,
  // The token at ip would decode past op_limit; ip is at that token and nothing of it is decoded.
  kOutputFull,
  // A stream no encoder writes (see decode_stream_checked); ip, op and the bytes from op's
  // value at the call onwards are unspecified.
  kBadStream,
};

// Decodes the tokens at [ip, ip_end) to op, advancing both, as decode_stream_checked does, with
// these differences:
//   - Offsets are checked against the decoded history that begins at history_start, which may
//     hold bytes decoded by earlier calls: a match is sound when length <= offset <= op -
//     history_start. Bytes before history_start are never read.
//   - It stops cleanly when the tokens at hand run out (kInputEnd) and before a token that would
//     decode past op_limit (kOutputFull), so that the caller can hand over the next piece of the
//     stream or make room and call again. With more_input false a token cut short by ip_end is
//     kBadStream, as in decode_stream_checked; with more_input true it is kInputEnd, and the
//     caller presents its bytes again, followed by the rest of the stream, at the next call.
// To resume, the bytes [history_start, op) of the next call must be the decoded bytes that
// precede its write position: the caller may move the last of them elsewhere (a window that
// slides) and pass the new history_start and op. A caller that keeps kMatchReach bytes of
// history (or all of it, while fewer have been decoded) has every offset checked exactly as
// decode_stream_checked checks it on the whole output. A call with a whole token before ip_end and at
// least 16 bytes of room before op_limit always decodes that token or returns kBadStream.
// Needs history_start <= op <= op_limit and ip <= ip_end. Reads at most kDecodeSlack bytes past
// ip_end (they never become decoded bytes) and writes only [op, op_limit + kDecodeSlack): after
// kInputEnd or kOutputFull the bytes from op onwards are unspecified, and those before it equal
// what decode_stream writes for the stream so far. Never allocates, prints or fails otherwise.
WindowStop decode_window(const uint8_t*& ip, const uint8_t* ip_end, bool more_input,
                         uint8_t*& op, const uint8_t* op_limit, const uint8_t* history_start);

// What a whole-stream decoder with the output's end as op_limit reports when decode_window
// stops short of the stream's end: kOutputTooSmall for a token that would pass the output's
// end, kBadStream otherwise.
inline DecodeStatus decode_failure(WindowStop stop) {
  return stop == WindowStop::kOutputFull ? DecodeStatus::kOutputTooSmall
                                         : DecodeStatus::kBadStream;
}

}  // namespace velorinth

#endif  // VELORINTH_DECODER_WINDOW_H
