/* Velorinth: the C interface of the codec library.
 *
 * Installed as <velorinth/velorinth.h>; usable from C99 and from C++. Link the library with
 * `find_package(velorinth)` and the target velorinth::codec (static) or velorinth::codec_shared,
 * or with `pkg-config --cflags --libs velorinth` (add --static for the static library).
 *
 * Every function of this header:
 *   - is named velorinth_*, takes and gives sizes as size_t, and never prints;
 *   - reports failure as a negative status code (velorinth_error_name names it); 0 is success;
 *   - reads only the bytes it is given and writes only into the capacity it is given: no
 *     function here reads or writes past a buffer's stated size, so no slack is needed;
 *   - may be called from any thread. Functions on distinct objects (or on none) may run at once;
 *     one context, stream or index is used by one thread at a time.
 *
 * The streams are those of docs/format.md and docs/trailer.md (installed under
 * share/doc/velorinth): a bare stream is the tokens alone; a marked stream has a start marker
 * and a trailer carrying its sizes and checksums, checked on decoding; a chunked stream is a
 * marked stream of independent chunks with an index in its trailer, which decodes on several
 * threads and by chunk (random access below). Every decoder of the format reads all three. */
#ifndef VELORINTH_H
#define VELORINTH_H

#include <stddef.h>
#include <stdint.h>

/* The mark of every public function: visible outside the shared library, whose other symbols
 * are hidden. */
#ifndef VELORINTH_API
#if defined(__GNUC__) || defined(__clang__)
#define VELORINTH_API __attribute__((visibility("default")))
#else
#define VELORINTH_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ----------------------------------------------------------------------------------------- */
/* Version: the same number as the CMake package's, the pkg-config file's and the programs'. */

#define VELORINTH_VERSION_MAJOR 0
#define VELORINTH_VERSION_MINOR 2
#define VELORINTH_VERSION_PATCH 0
#define VELORINTH_VERSION_NUMBER \
  (VELORINTH_VERSION_MAJOR * 10000 + VELORINTH_VERSION_MINOR * 100 + VELORINTH_VERSION_PATCH)
#define VELORINTH_VERSION_STRING "0.2.0"

/* The library's VELORINTH_VERSION_NUMBER and VELORINTH_VERSION_STRING, which may differ from
 * the header's when a program runs against another build of the shared library. The string is
 * static; never null. */
VELORINTH_API unsigned velorinth_version_number(void);
VELORINTH_API const char* velorinth_version_string(void);

/* ----------------------------------------------------------------------------------------- */
/* Status codes */

#define VELORINTH_OK 0
/* Not a failure: returned by the streaming contexts' *_finish while output remains. */
#define VELORINTH_MORE 1
/* A stream no encoder of the format writes, or one whose trailer or checksums do not match
 * its bytes: damaged. */
#define VELORINTH_ERROR_DAMAGED (-1)
/* A marked stream that ends before its trailer: cut short. */
#define VELORINTH_ERROR_TRUNCATED (-2)
/* The output's capacity is below what the call must write; more room may succeed. */
#define VELORINTH_ERROR_DST_TOO_SMALL (-3)
/* The input is larger than the form accepts (see each function). */
#define VELORINTH_ERROR_SRC_TOO_LARGE (-4)
/* A null pointer where one is needed, a level or chunk size out of range, a call out of order. */
#define VELORINTH_ERROR_ARGUMENT (-5)
/* Memory or a thread could not be had. */
#define VELORINTH_ERROR_NO_MEMORY (-6)
/* Reading the input (a file, a descriptor or a read callback) failed. */
#define VELORINTH_ERROR_READ (-7)
/* The stream is sound but has no trailer to answer from: no decoded size (bare stream), or no
 * chunk index (random access). */
#define VELORINTH_ERROR_NO_INDEX (-8)
/* A failure inside the library that none of the above names (a defect of the library's). */
#define VELORINTH_ERROR_INTERNAL (-9)

/* A short English name of a status code ("ok", "damaged stream", ...); "unknown status" for a
 * code this library does not return. Static; never null. */
VELORINTH_API const char* velorinth_error_name(int status);

/* ----------------------------------------------------------------------------------------- */
/* Levels
 *
 * VELORINTH_LEVEL_EXACT (0) is the exact cascade: the stream the program Velorinth writes for the
 * same input, byte for byte. Levels 1 (fastest) to 9 trade speed for size; VELORINTH_LEVEL_MAX
 * (10) takes the most time and memory for the smallest stream; VELORINTH_LEVEL_DEFAULT (-1)
 * stands for the library's default level, 3 (vlz's default). These are the levels of codec.h
 * (encode_at_level). Every level writes the same bytes for any thread count, and every level's
 * stream is read by every decoder. Other values are VELORINTH_ERROR_ARGUMENT. */
#define VELORINTH_LEVEL_DEFAULT (-1)
#define VELORINTH_LEVEL_EXACT 0
#define VELORINTH_LEVEL_MIN 1
#define VELORINTH_LEVEL_MAX 10

/* ----------------------------------------------------------------------------------------- */
/* One-shot compression
 *
 * The forms (flags):
 *   VELORINTH_BARE     the tokens alone: no marker, no trailer, no checksum (at most
 *                      VELORINTH_MAX_STREAM_INPUT input bytes)
 *   VELORINTH_MARKED   the marker, the tokens and the trailer with the sizes and checksums
 *                      (at most VELORINTH_MAX_STREAM_INPUT input bytes)
 *   chunked            a chunk_size above 0: a marked stream of chunks of chunk_size bytes
 *                      (the last may be shorter; chunk_size at most VELORINTH_MAX_CHUNK_SIZE),
 *                      each coded alone, with the chunk index; at most VELORINTH_MAX_CHUNKS
 *                      chunks, the most a trailer holds (more: VELORINTH_ERROR_SRC_TOO_LARGE) */
#define VELORINTH_BARE 0
#define VELORINTH_MARKED 1
#define VELORINTH_MAX_STREAM_INPUT ((size_t)2147483647u)
#define VELORINTH_MAX_CHUNK_SIZE ((size_t)1 << 30)
#define VELORINTH_MAX_CHUNKS 65536u

/* The most bytes the compression of src_size input bytes writes: with chunk_size 0, for a bare
 * or marked stream; above 0, for the chunked stream of that chunk size. 0 when chunk_size is
 * above VELORINTH_MAX_CHUNK_SIZE or the bound does not fit a size_t. Reads and writes nothing. */
VELORINTH_API size_t velorinth_compress_bound(size_t src_size, size_t chunk_size);

/* Compresses src[0, src_size) into dst[0, dst_capacity) at `level`, as the form `flags`
 * (VELORINTH_BARE or VELORINTH_MARKED) when chunk_size is 0, or as a chunked stream when it is
 * above 0 (flags then ignored: a chunked stream is always marked). threads: how many threads
 * the encoder may use, 0 for the CPUs this process may run on; the bytes are the same for any
 * number. On VELORINTH_OK sets *dst_size to the stream's length. A dst_capacity below
 * velorinth_compress_bound costs a copy, and VELORINTH_ERROR_DST_TOO_SMALL if the stream does
 * not fit; dst then holds unspecified bytes. src may be null when src_size is 0. Allocates the
 * encoder's work space while it runs (see codec.h, encode_stream: about 5 bytes per input byte
 * for text, per chunk in flight when chunked), nothing after. */
VELORINTH_API int velorinth_compress(const void* src, size_t src_size, void* dst,
                                     size_t dst_capacity, size_t* dst_size, int level,
                                     int flags, size_t chunk_size, unsigned threads);

/* ----------------------------------------------------------------------------------------- */
/* One-shot decompression */

/* Decodes the stream src[0, src_size), of any form, into dst[0, dst_capacity), checking it:
 * a stream no encoder writes is VELORINTH_ERROR_DAMAGED; a marked stream must end in a trailer
 * whose sizes and checksums match what was read and decoded (VELORINTH_ERROR_TRUNCATED when it
 * has none, VELORINTH_ERROR_DAMAGED when they differ); a bare stream that ends in a trailer, or
 * that is not empty and decodes to nothing, is VELORINTH_ERROR_DAMAGED (docs/trailer.md). A
 * decoded size above dst_capacity is VELORINTH_ERROR_DST_TOO_SMALL. On VELORINTH_OK sets
 * *dst_size to the decoded size; on a failure dst[0, dst_capacity) holds unspecified bytes and
 * *dst_size is unchanged. A chunked stream decodes on up to `threads` threads (0: the CPUs this
 * process may run on), directly into dst. Other streams are copied once (the decoders read a few
 * bytes past the stream), and, when dst_capacity leaves fewer than 16 bytes beyond the decoded
 * size, also decoded into a buffer of their own and copied. A bare stream decodes to at most
 * 4,294,967,295 bytes. */
VELORINTH_API int velorinth_decompress(const void* src, size_t src_size, void* dst,
                                       size_t dst_capacity, size_t* dst_size, unsigned threads);

/* The decoded size of a marked stream, from its trailer: src[0, src_size) holds the stream's
 * last src_size bytes (at least its trailer: 224 bytes plus 96 per chunk; the whole stream does).
 * VELORINTH_OK with *decoded_size set when the trailer is whole and consistent (its checksum
 * holds); VELORINTH_ERROR_NO_INDEX when the bytes end in no trailer (a bare stream);
 * VELORINTH_ERROR_DAMAGED for a trailer that is damaged, VELORINTH_ERROR_TRUNCATED when
 * src_size is below the trailer's size. The stream's tokens are neither read nor checked. */
VELORINTH_API int velorinth_decoded_size(const void* src, size_t src_size,
                                         size_t* decoded_size);

/* ----------------------------------------------------------------------------------------- */
/* Streaming
 *
 * A context takes the input in pieces of any size, 1 byte to any length, and gives the output
 * into buffers of any capacity; the bytes are those of the one-shot functions on the whole input
 * (compression) or the whole stream (decompression), so the stream may be of any size. A context
 * runs its work on threads of its own, fed through a pipe of the operating system's and a
 * hand-off of the output buffer: each call waits only as long as the work needs to take the
 * input it is given or to fill the output. Its memory does not grow with the stream:
 *   - decompression: a window of 448 MiB (the decoded bytes a match may reach and room to decode
 *     ahead), 4 MiB of input blocks, up to 16 MiB of the stream's end while it is checked, and
 *     the threads' stacks; the window's pages are touched only as far as the stream needs, so a
 *     small stream takes little; about 470 MiB at most;
 *   - compression at level 0, one stream (chunk_size 0): at most 5 GiB, the budget of the exact
 *     encoder's window of up to 768 MiB of input and its match index; at the other levels, two
 *     batches of segments being read and coded, with the level's history and work space;
 *   - compression, chunked: per chunk in flight its input, its stream bound and the encoder's
 *     work space (at level 0 about 6 bytes per input byte for text), within the same 5 GiB
 *     budget; with one thread, one chunk.
 *
 * Use: create; call *_write with each piece (as often as the output buffer fills up before the
 * piece is taken: *src_used says how much was); then call *_finish with output buffers until it
 * returns VELORINTH_OK (VELORINTH_MORE means call again with more room); free. After a failure,
 * every later call returns that failure; free the context. */

typedef struct velorinth_cstream velorinth_cstream;
typedef struct velorinth_dstream velorinth_dstream;

/* A compression context for one stream at `level`, of the form `flags` (VELORINTH_BARE or
 * VELORINTH_MARKED) or chunked (chunk_size above 0), on up to `threads` threads (0: the CPUs
 * this process may run on). Null when an argument is out of range or memory or a thread could
 * not be had. A bare or marked stream takes any input size: its tokens are the one-shot
 * function's for inputs up to VELORINTH_MAX_STREAM_INPUT and those of the exact encoder over a
 * sliding window beyond. */
VELORINTH_API velorinth_cstream* velorinth_cstream_create(int level, int flags,
                                                          size_t chunk_size, unsigned threads);
/* Ends the context's threads and frees it; null is allowed. A stream not finished is dropped. */
VELORINTH_API void velorinth_cstream_free(velorinth_cstream* stream);

/* Gives src[0, src_size) to the context and takes stream bytes into dst[0, dst_capacity).
 * Returns once the whole piece is taken or dst is full: *src_used (bytes taken, from src) and
 * *dst_produced (bytes written to dst) are always set. src may be null when src_size is 0. */
VELORINTH_API int velorinth_cstream_write(velorinth_cstream* stream, const void* src,
                                          size_t src_size, size_t* src_used, void* dst,
                                          size_t dst_capacity, size_t* dst_produced);
/* Ends the input and takes stream bytes into dst[0, dst_capacity), setting *dst_produced:
 * VELORINTH_MORE while bytes remain (call again), VELORINTH_OK once the last byte is given. */
VELORINTH_API int velorinth_cstream_finish(velorinth_cstream* stream, void* dst,
                                           size_t dst_capacity, size_t* dst_produced);

/* A decompression context: any form of stream, checked as velorinth_decompress checks it (a
 * chunked stream is decoded in order, as one stream). Null when memory or a thread could not be
 * had. The window is reserved here and touched as the stream needs it. */
VELORINTH_API velorinth_dstream* velorinth_dstream_create(void);
VELORINTH_API void velorinth_dstream_free(velorinth_dstream* stream);
/* As velorinth_cstream_write, for stream bytes in and decoded bytes out. The decoded bytes given
 * before the stream's end are not yet checked: VELORINTH_OK from velorinth_dstream_finish is what
 * says they are right (a damaged or cut stream fails then, or earlier). */
VELORINTH_API int velorinth_dstream_write(velorinth_dstream* stream, const void* src,
                                          size_t src_size, size_t* src_used, void* dst,
                                          size_t dst_capacity, size_t* dst_produced);
/* Ends the stream's bytes and takes the decoded bytes left: VELORINTH_MORE while some remain,
 * VELORINTH_OK once all are given and the stream is checked whole; VELORINTH_ERROR_TRUNCATED for
 * a marked stream cut short, VELORINTH_ERROR_DAMAGED for one that does not match. */
VELORINTH_API int velorinth_dstream_finish(velorinth_dstream* stream, void* dst,
                                           size_t dst_capacity, size_t* dst_produced);

/* ----------------------------------------------------------------------------------------- */
/* Random access on chunked streams
 *
 * An index is opened on a chunked stream held in memory, in a file (a path or a descriptor of a
 * regular file) or behind a read callback. Opening reads the start marker and the trailer only,
 * and checks them: the trailer whole and consistent with its checksum, its stream size the
 * source's size, an index of chunks. A range of decoded bytes is then decoded by reading and
 * decoding only the chunks that hold it, on threads, each chunk verified by its two checksums
 * (its stream's bytes and its decoded bytes) before anything of it is given. */

typedef struct velorinth_index velorinth_index;

/* Reads size bytes of the stream at `offset` into dst; returns 0 when all were read, anything
 * else on failure. Called from several threads at once, one call per chunk. */
typedef int (*velorinth_read_fn)(void* opaque, void* dst, size_t size, uint64_t offset);

/* Opens *index on the stream src[0, src_size), which must stay as it is until the index is
 * freed. Statuses of all four: VELORINTH_OK; VELORINTH_ERROR_NO_INDEX for a sound stream without
 * a chunk index (bare, or marked as one piece); VELORINTH_ERROR_DAMAGED for no start marker, a
 * damaged trailer or a stream size that differs; VELORINTH_ERROR_TRUNCATED for a marked stream
 * whose end is no trailer; VELORINTH_ERROR_READ when reading fails; VELORINTH_ERROR_NO_MEMORY.
 * *index is set only on VELORINTH_OK. */
VELORINTH_API int velorinth_index_open_memory(const void* src, size_t src_size,
                                              velorinth_index** index);
/* The stream in the regular file `path`; the file stays open until the index is freed. */
VELORINTH_API int velorinth_index_open_path(const char* path, velorinth_index** index);
/* The stream in the regular file open on fd, from offset 0 to its end; read with pread (the
 * descriptor's offset does not move), not closed by the index, and open until it is freed. */
VELORINTH_API int velorinth_index_open_fd(int fd, velorinth_index** index);
/* The stream of stream_size bytes behind `read`, which must answer until the index is freed. */
VELORINTH_API int velorinth_index_open_reader(velorinth_read_fn read, void* opaque,
                                              uint64_t stream_size, velorinth_index** index);
VELORINTH_API void velorinth_index_free(velorinth_index* index);

/* The decoded size of the whole stream, and the number of its chunks. */
VELORINTH_API size_t velorinth_index_decoded_size(const velorinth_index* index);
VELORINTH_API size_t velorinth_index_chunk_count(const velorinth_index* index);
/* The decoded range of chunk `chunk` (below the chunk count): its first decoded byte's offset
 * and its decoded size. VELORINTH_ERROR_ARGUMENT for a chunk past the last. */
VELORINTH_API int velorinth_index_chunk_range(const velorinth_index* index, size_t chunk,
                                              size_t* decoded_offset, size_t* decoded_size);
/* Decodes the decoded bytes [offset, offset + size), clipped at the stream's end, into
 * dst[0, size), reading and decoding only the chunks that hold them, on up to `threads` threads
 * (0: the CPUs this process may run on; no more than the chunks). Sets *dst_produced to the
 * bytes given: size, less at the end (0 for an offset at or past the end, which is VELORINTH_OK).
 * A chunk that lies wholly inside the range decodes in place; the one or two at its ends into a
 * buffer of their own (a chunk's decoded size). Memory: per thread, one chunk's stream bytes
 * (none for an index on memory, whose chunks decode where they are) and, for the chunks at the
 * range's ends, one chunk's decoded bytes. VELORINTH_ERROR_DAMAGED when a chunk's bytes or
 * decoded bytes do not match its record (dst then holds unspecified bytes), VELORINTH_ERROR_READ
 * when reading fails. */
VELORINTH_API int velorinth_index_read(velorinth_index* index, size_t offset, void* dst,
                                       size_t size, size_t* dst_produced, unsigned threads);
/* How many chunks this index has decoded since it was opened: what a reader of a range cost. */
VELORINTH_API size_t velorinth_index_chunks_decoded(const velorinth_index* index);

#ifdef __cplusplus
}
#endif

#endif /* VELORINTH_H */
