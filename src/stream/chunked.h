// Chunked streams through the stream core: an input of any size, from a file or a pipe, cut into
// chunks that the exact encoder codes independently, on threads across chunks, and written in
// order with the chunk index in the trailer; and such a stream decoded from a regular file on all
// the CPUs allowed, each chunk into its own buffer, written in order. Memory is bounded by the
// chunk size and the thread count both ways, whatever the input's size.
#ifndef VELORINTH_STREAM_CHUNKED_H
#define VELORINTH_STREAM_CHUNKED_H

#include <cstdint>

#include "byte_io.h"
#include "codec.h"
#include "compress.h"
#include "decompress.h"

namespace velorinth {

// The largest chunk the core codes: the encoder's work space for a chunk grows with it (see
// compress_chunked), and a chunk's record holds 32-bit sizes.
inline constexpr uint32_t kMaxChunkSize = uint32_t{1} << 30;

// Reads `in` to its end and writes to `out` the chunked stream of its bytes: the start marker,
// encode_chunk's stream of each consecutive chunk_size-byte chunk (1 to kMaxChunkSize; the last
// chunk may be shorter), and the trailer with the whole input's size and checksum and one record
// per chunk. The bytes are those of encode_chunked_stream on the whole input, for any thread
// count.
//
// Chunks are read in order, coded several at once, each by one worker (threads across chunks,
// no serial pass), and written in order as soon as all before them are; the stream's and the
// input's checksums are fed in order as the chunks are written and read. As many chunks are
// coded at once as there are threads, or chunks when the size is known or the input ends among
// the first ones read, or as settings.memory_budget holds by the first chunk's estimate of the
// encoder's work space (estimate_encoder_memory, from a sample of its bytes; tests/
// encoder_memory_test.cc holds it to the real allocation); the threads are shared out between the
// workers, so that fewer chunks than threads get the spare ones for their match index and pass.
// Memory: a ring of chunk buffers (input and max_stream_size), one per worker and two in
// transit; and each chunk being coded, admitted only while the estimates of those being coded
// fit the rest of the budget (one chunk is always coded, whatever its estimate).
//
// From settings: threads (0: available_cpus()), size_hint, memory_budget, on_start (called with
// the size once the first chunks are read: the bytes read when the input ended there, else
// size_hint, which is kUnknownSize from a pipe) and on_progress (called a few times a second from
// a thread of its own with the input bytes whose chunks are coded). progress_lines and
// max_window are not used: there is no whole-input pass whose lines could be printed.
//
// kSizeChanged when a size announced to on_start is not the size read; kTooManyChunks, before
// anything is written when size_hint tells it, for an input of more than kMaxChunkRecords chunks
// (no reader accepts a trailer that holds more). summary: the input bytes,
// the stream bytes written (marker and trailer included) and the sum of the chunks' counters.
// Memory and thread failures throw std::bad_alloc or std::system_error, as compress_stream's do,
// once every thread this started has been joined; nothing is then promised about the sink.
CompressStatus compress_chunked(ByteSource& in, ByteSink& out, const CompressSettings& settings,
                                uint32_t chunk_size, CompressSummary* summary);

// What the parallel decoder may hold for its chunks' input and output buffers: with the stacks
// of its threads and the program itself, a decompression stays within 512 MiB.
inline constexpr uint64_t kChunkedDecodeMemory = uint64_t{448} << 20;

// Decodes the stream in the regular file `fd` (from its current offset to its end) from its chunk
// index, when it has one: the start marker at the offset, a valid trailer with chunk records at
// the end (read with pread: the file offset does not move), the trailer's stream size equal to
// the bytes there, and chunks small enough that two of them (one decoded while the other is
// written) fit kChunkedDecodeMemory. Returns false, having read nothing but those ends and
// called nothing, for every other file and stream; the caller then decodes it in order.
//
// Otherwise decodes it and returns true with *status: each worker thread (settings.threads, 0:
// available_cpus(); no more than the chunks or the buffers) takes the next chunk, reads its
// bytes with pread into a free buffer and decodes it with decode_chunk, which verifies both of
// the chunk's checksums; the calling thread hands the chunks to `out` in order, each once it and
// every chunk before it are decoded. The marker, the trailer, every chunk's two checksums and the
// two whole-stream checksums are verified (the calling thread feeds the stream's and the decoded
// bytes' checksums with each chunk as it writes it), and summary->verdict is judge_stream's on
// them. A chunk that does not match its record, or whose match reaches before the chunk's start,
// is kBadStream (kChunk; the rest of the stream is then read for its checksum, so that the
// verdict names the rule every reader names); a file cut or changed while it is read is
// kBadStream or kReadError. On any status but kOk the sink may have received
// part of the bytes, which the caller must discard. settings.on_start is called once the buffers
// are had; start_clock before the first chunk is decoded, end_clock once the last one is.
// Window, history and block sizes are not used. summary as decompress_stream fills it.
bool decompress_chunked(int fd, ByteSink& out, const DecompressSettings& settings,
                        DecompressSummary* summary, DecompressStatus* status);

// The sizes of the marked stream in the regular file fd, from its offset to its end, read from
// its first and last bytes alone (pread: the offset does not move), when its marker, trailer and
// stream size hold by the verdict's rules (the checksums are not computed): *stream_size the
// bytes there, *decoded_size the trailer's. False for any other file or stream. Holds at most
// the trailer (kMaxTrailerSize bytes).
bool read_marked_sizes(int fd, uint64_t* stream_size, uint64_t* decoded_size);

}  // namespace velorinth

#endif  // VELORINTH_STREAM_CHUNKED_H
