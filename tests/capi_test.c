/* The C interface (velorinth.h) from a C translation unit, linked with the shared library: the
 * one-shot forms at several levels, buffers exactly as large as the contract says (placed against
 * an unreadable page, so that a byte read or written past them fails the test), too-small
 * buffers, streams cut short and damaged, the decoded size from the trailer, the argument checks
 * and the status names. Prints each failure and exits 1 if there is any. */
#define _DEFAULT_SOURCE
#include <velorinth/velorinth.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* Every part shares this count. A failed check adds to it and the run goes on, so one run can
   report several failures, and main turns the count into the exit status. */
static int failures = 0;

/* The do/while (0) shell makes the macro a single statement that ends with the caller's semicolon.
   The condition is evaluated once, and the message arguments only when it is false, so calls
   placed in the message cost nothing and change nothing while the check passes. */
#define CHECK(ok, ...)                              \
  do {                                              \
    if (!(ok)) {                                    \
      fprintf(stderr, "capi_test:%d: ", __LINE__);  \
      fprintf(stderr, __VA_ARGS__);                 \
      fprintf(stderr, "\n");                        \
      ++failures;                                   \
    }                                               \
  } while (0)

/* size bytes that end where an inaccessible page begins: any access past them faults. */
typedef struct {
  /* First of the usable bytes. For size 0 it is the address of the inaccessible page itself, so
     even a one-byte access through it faults. */
  unsigned char* data;
  /* Start of the whole mapping, kept because munmap needs it; data usually lies somewhere inside
     the first page. */
  void* map;
  size_t map_size;
} Fenced;

/* Rounds size up to whole pages and adds one more as the fence. With 4096-byte pages, 5000 bytes
   take 2 + 1 pages: the fence starts at 8192 and data at 8192 - 5000 = 3192. The slack therefore
   lies in front of data, and the fence catches accesses past the end, not before the start. The
   caller releases the result with unfence. */
static Fenced fenced(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t pages = (size + page - 1) / page + 1;
  Fenced f;
  f.map_size = pages * page;
  f.map = mmap(NULL, f.map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  /* Failing to set up memory ends the program with status 2, which keeps it apart from the 1 that
     main returns for failed checks. */
  if (f.map == MAP_FAILED) {
    perror("mmap");
    exit(2);
  }
  if (mprotect((unsigned char*)f.map + (pages - 1) * page, page, PROT_NONE) != 0) {
    perror("mprotect");
    exit(2);
  }
  /* Placing the end flush against the fence leaves the start at whatever alignment size gives, so
     the library also meets unaligned buffers here. */
  f.data = (unsigned char*)f.map + (pages - 1) * page - size;
  return f;
}

static Fenced fenced_copy(const unsigned char* src, size_t size) {
  Fenced f = fenced(size);
  /* For size 0 data points at the inaccessible page, and there is nothing to copy. */
  if (size > 0) memcpy(f.data, src, size);
  return f;
}

/* The structure is passed by value, so the caller's copy still holds the old pointers afterwards
   and must not be used again. */
static void unfence(Fenced f) { munmap(f.map, f.map_size); }

/* Inputs: text from a small vocabulary, zeros, bytes from a generator, and the short ones. */
static unsigned char* make_input(int kind, size_t size) {
  static const char* const words[] = {"velvet ", "orbit ", "tollemar ", "vane ", "\n",
                                      "quartz ", "hollow ", "42 ", "ember "};
  /* The extra byte keeps the request above zero when size is 0, so an empty input still has a
     pointer to pass on. The caller frees it. */
  unsigned char* p = malloc(size + 1);
  /* The seed depends on kind alone, so the same arguments give the same bytes in every run and
     failures can be repeated. */
  uint32_t state = 12345u + (uint32_t)kind;
  size_t i = 0;
  while (i < size) {
    /* A linear congruential step that relies on uint32_t wrapping at 32 bits. Both uses below take
       high bits of the state, because the low bits of such a generator repeat after short periods. */
    state = state * 1103515245u + 12345u;
    if (kind == 0) {
      /* The copy loop below also stops at size, so the last word may be cut in the middle and the
         input still has exactly size bytes. */
      const char* w = words[(state >> 16) % 9];
      while (*w != 0 && i < size) p[i++] = (unsigned char)*w++;
    } else if (kind == 1) {
      p[i++] = 0;
    } else {
      p[i++] = (unsigned char)(state >> 24);
    }
  }
  return p;
}

typedef struct {
  const char* name;
  /* Passed to make_input: 0 gives text, 1 gives zeros, and other values give generator bytes. */
  int kind;
  size_t size;
} InputCase;

typedef struct {
  const char* name;
  int flags;
  /* 0 means no chunks. The compressor, the bound and the expected results all depend on it. */
  size_t chunk_size;
} FormCase;

/* Runs 6 inputs, 4 forms and 5 levels, 120 combinations. In each, the first one-thread result is
   the reference for the three-thread run, and the stream that run wrote into its exact buffer is
   then the source for both decoding checks and the size query. */
static void round_trips(void) {
  static const InputCase inputs[] = {
      {"empty", 0, 0},          {"one byte", 2, 1},        {"16 bytes", 2, 16},
      {"text 200k", 0, 200000}, {"zeros 100k", 1, 100000}, {"random 50k", 2, 50000},
  };
  static const FormCase forms[] = {
      {"bare", VELORINTH_BARE, 0},
      {"marked", VELORINTH_MARKED, 0},
      {"chunked 4 KiB", VELORINTH_MARKED, 4096},
      {"chunked 64 KiB", VELORINTH_BARE, 65536}, /* flags are ignored when chunked */
  };
  static const int levels[] = {VELORINTH_LEVEL_DEFAULT, VELORINTH_LEVEL_EXACT, 1, 5,
                               VELORINTH_LEVEL_MAX};
  size_t i, f, l;
  for (i = 0; i < sizeof inputs / sizeof inputs[0]; ++i) {
    const InputCase* in = &inputs[i];
    unsigned char* raw = make_input(in->kind, in->size);
    /* The source is fenced as well, so a compressor that reads past its input faults. The plain
       copy in raw stays as the reference for the decoded bytes. */
    Fenced src = fenced_copy(raw, in->size);
    for (f = 0; f < sizeof forms / sizeof forms[0]; ++f) {
      const FormCase* form = &forms[f];
      /* The bound takes no level, so one value has to hold for all the levels tried below. */
      const size_t bound = velorinth_compress_bound(in->size, form->chunk_size);
      for (l = 0; l < sizeof levels / sizeof levels[0]; ++l) {
        Fenced dst = fenced(bound), exact, out, small;
        size_t n = 0, n3 = 0, decoded = 0, known = 0;
        unsigned char* three;
        int status = velorinth_compress(src.data, in->size, dst.data, bound, &n,
                                        levels[l], form->flags, form->chunk_size, 1);
        /* An empty result is accepted in one case alone: empty input, bare and unchunked. The
           chunk size has to be tested beside the flags because the chunked 64 KiB form also
           carries VELORINTH_BARE, yet must write something even for empty input. */
        CHECK(status == VELORINTH_OK && (n > 0 || (in->size == 0 && form->chunk_size == 0 &&
                                                    form->flags == VELORINTH_BARE)) &&
                  n <= bound,
              "%s, %s, level %d: compress: %s",
              in->name, form->name, levels[l], velorinth_error_name(status));
        /* The same bytes on three threads, and into a buffer of exactly the stream's size. */
        exact = fenced(n);
        status = velorinth_compress(src.data, in->size, exact.data, n, &n3, levels[l],
                                    form->flags, form->chunk_size, 3);
        CHECK(status == VELORINTH_OK && n3 == n && memcmp(exact.data, dst.data, n) == 0,
              "%s, %s, level %d: 3 threads, exact room: other bytes", in->name, form->name,
              levels[l]);
        /* Without this guard n - 1 would wrap to the largest size_t for the empty bare stream, and
           the call would be told it has unlimited room. */
        if (n > 0) {
          three = malloc(n);
          status = velorinth_compress(src.data, in->size, three, n - 1, &n3, levels[l],
                                      form->flags, form->chunk_size, 1);
          CHECK(status == VELORINTH_ERROR_DST_TOO_SMALL, "%s, %s: one byte less room: %s",
                in->name, form->name, velorinth_error_name(status));
          free(three);
        }
        /* Decoded into exactly the input's size, from exactly the stream's bytes. */
        out = fenced(in->size);
        status = velorinth_decompress(exact.data, n, out.data, in->size, &decoded, 2);
        CHECK(status == VELORINTH_OK && decoded == in->size &&
                  (in->size == 0 || memcmp(out.data, raw, in->size) == 0),
              "%s, %s, level %d: decompress: %s", in->name, form->name, levels[l],
              velorinth_error_name(status));
        /* The same wrap threatens in->size - 1 here, and an empty input has no smaller buffer to
           try. */
        if (in->size > 0) {
          small = fenced(in->size - 1);
          /* None of the inputs has this size, so finding it unchanged shows that a failed call
             leaves the decoded size alone. */
          decoded = 12345;
          status = velorinth_decompress(exact.data, n, small.data, in->size - 1, &decoded, 2);
          CHECK(status == VELORINTH_ERROR_DST_TOO_SMALL && decoded == 12345,
                "%s, %s: decoded into one byte less: %s", in->name, form->name,
                velorinth_error_name(status));
          unfence(small);
        }
        status = velorinth_decoded_size(exact.data, n, &known);
        /* Again both fields decide: only a stream that is neither marked nor chunked lacks a
           recorded size, and the chunked form with bare flags must still report one. */
        if (form->flags == VELORINTH_BARE && form->chunk_size == 0) {
          CHECK(status == VELORINTH_ERROR_NO_INDEX, "%s, bare: decoded size: %s", in->name,
                velorinth_error_name(status));
        } else {
          CHECK(status == VELORINTH_OK && known == in->size, "%s, %s: decoded size: %s",
                in->name, form->name, velorinth_error_name(status));
        }
        unfence(out);
        unfence(exact);
        unfence(dst);
      }
    }
    unfence(src);
    free(raw);
  }
}

/* A marked or chunked stream cut anywhere, and damaged anywhere in its tokens. */
static void cut_and_damaged(void) {
  /* 0 makes one marked stream; 8192 splits the 100000 bytes into 13 chunks, 12 full ones and a
     last one of 1696 bytes. */
  static const size_t chunks[] = {0, 8192};
  const size_t size = 100000;
  unsigned char* raw = make_input(0, size);
  unsigned char* out = malloc(size);
  size_t c;
  for (c = 0; c < 2; ++c) {
    const size_t bound = velorinth_compress_bound(size, chunks[c]);
    unsigned char* stream = malloc(bound);
    size_t n = 0, decoded = 0, cut, known;
    int status;
    status = velorinth_compress(raw, size, stream, bound, &n, 0, VELORINTH_MARKED, chunks[c], 0);
    CHECK(status == VELORINTH_OK, "compress: %s", velorinth_error_name(status));
    /* No bytes at all: the empty stream, which decodes to nothing. */
    CHECK(velorinth_decompress(stream, 0, out, size, &decoded, 2) == VELORINTH_OK && decoded == 0,
          "the empty stream");
    /* The step grows with the position: 1, 2, 3, 5, 7, 10, 14, 19 and so on. The first bytes are
       tried densely and the rest in strides of about a third, which keeps the number of decodes
       small. */
    for (cut = 1; cut < n; cut += 1 + cut / 3) {
      /* The prefix is copied in front of a fence because in stream itself the true continuation
         follows the cut, and a decoder reading too far would go unnoticed. */
      Fenced part = fenced_copy(stream, cut);
      status = velorinth_decompress(part.data, cut, out, size, &decoded, 2);
      /* A prefix under 8 bytes may be called damaged instead of truncated; from 8 bytes on,
         truncated is the one accepted answer. */
      CHECK(status == VELORINTH_ERROR_TRUNCATED || (cut < 8 && status == VELORINTH_ERROR_DAMAGED),
            "chunk %zu: cut at %zu of %zu: %s", chunks[c], cut, n, velorinth_error_name(status));
      unfence(part);
    }
    /* The trailer's last bytes alone give the size; fewer than the trailer's are too few. */
    known = 0;
    status = velorinth_decoded_size(stream + n - 224, 224, &known);
    /* The result is asserted for the unchunked stream only. A chunked stream's trailer also
       carries the chunk index, so 224 bytes are not promised to be enough there. */
    CHECK(chunks[c] != 0 || (status == VELORINTH_OK && known == size),
          "the trailer alone gives the size: %s", velorinth_error_name(status));
    status = velorinth_decoded_size(stream + n - 200, 200, &known);
    CHECK(status == VELORINTH_ERROR_TRUNCATED, "200 bytes of a trailer: %s",
          velorinth_error_name(status));
    for (cut = 8; cut < n; cut += 997) {
      /* XOR with a nonzero value always changes the byte, and the same XOR after the check
         restores it. Each round therefore tests a single damaged byte, and CHECK never leaves the
         loop before the repair. */
      stream[cut] ^= 0x41;
      status = velorinth_decompress(stream, n, out, size, &decoded, 2);
      CHECK(status == VELORINTH_ERROR_DAMAGED, "chunk %zu: byte %zu of %zu flipped: %s",
            chunks[c], cut, n, velorinth_error_name(status));
      stream[cut] ^= 0x41;
    }
    free(stream);
  }
  free(out);
  free(raw);
}

/* A streaming context of either kind, behind one signature. */
typedef struct {
  /* Exactly one of the two pointers is set by the callers. The helpers below look at this one
     first and take the decompressor when it is null. */
  velorinth_cstream* c;
  velorinth_dstream* d;
} Stream;

static int stream_write(Stream s, const unsigned char* src, size_t n, size_t* used,
                        unsigned char* dst, size_t room, size_t* produced) {
  return s.c != NULL ? velorinth_cstream_write(s.c, src, n, used, dst, room, produced)
                     : velorinth_dstream_write(s.d, src, n, used, dst, room, produced);
}

static int stream_finish(Stream s, unsigned char* dst, size_t room, size_t* produced) {
  return s.c != NULL ? velorinth_cstream_finish(s.c, dst, room, produced)
                     : velorinth_dstream_finish(s.d, dst, room, produced);
}

/* Feeds data[0, n) in pieces of `piece` bytes and takes the output into buffers of `room` bytes,
 * then finishes; returns the first failure or VELORINTH_OK, with the output in *out. */
static int stream_through(Stream s, const unsigned char* data, size_t n, size_t piece,
                          size_t room, unsigned char** out, size_t* out_size) {
  /* Before each library call the buffer must have room free bytes after size. The allocation is
     always capacity + room, so this holds from the start even if room exceeds 1024. With room 100,
     reaching size 925 makes 1025 > 1024, so capacity becomes 2050 and the allocation 2150. */
  size_t capacity = 1024, size = 0, at = 0;
  unsigned char* buffer = malloc(capacity + room);
  int status = VELORINTH_OK;
  while (at < n) {
    /* The last piece is whatever remains: 300000 bytes in pieces of 4096 end with one of 992. */
    const size_t take = n - at < piece ? n - at : piece;
    size_t used = 0, produced = 0;
    status = stream_write(s, data + at, take, &used, buffer + size, room, &produced);
    if (status != VELORINTH_OK) break;
    /* A call may leave input untaken only when it has filled the output. With 4096 bytes offered
       and room for 100, taking 50 and producing 100 is fine, while taking 50 and producing 40 is
       reported. This also guarantees that every accepted call moves forward, so the loop cannot
       spin in place. */
    if (used > take || produced > room || (used < take && produced < room)) {
      status = VELORINTH_ERROR_INTERNAL; /* a call that returned with work it could have done */
      break;
    }
    /* Advancing by used, not take, offers the untaken bytes again in the next call. */
    at += used;
    size += produced;
    if (size + room > capacity) buffer = realloc(buffer, (capacity = 2 * (size + room)) + room);
  }
  /* A failed write skips this loop, so finish is called only after all the input was accepted. */
  while (status == VELORINTH_OK) {
    size_t produced = 0;
    status = stream_finish(s, buffer + size, room, &produced);
    size += produced;
    /* VELORINTH_MORE means that output is still waiting. The buffer grows if needed and status is
       set back to OK, or the loop condition would end the loop early; any other status is final. */
    if (status == VELORINTH_MORE) {
      if (size + room > capacity) buffer = realloc(buffer, (capacity = 2 * (size + room)) + room);
      status = VELORINTH_OK;
      continue;
    }
    break;
  }
  *out = buffer;
  *out_size = size;
  /* The buffer is handed over whatever the status, so the caller frees it after a failure too, as
     streaming_failures does. */
  return status;
}

/* The contexts give the one-shot functions' bytes whatever the pieces and the output buffers. */
static void streaming(void) {
  static const FormCase forms[] = {
      {"bare", VELORINTH_BARE, 0},
      {"marked", VELORINTH_MARKED, 0},
      {"chunked 64 KiB", VELORINTH_MARKED, 65536},
  };
  static const int levels[] = {VELORINTH_LEVEL_EXACT, VELORINTH_LEVEL_DEFAULT, 9};
  static const struct {
    /* The shapes run from one byte in and one byte out, through pieces far larger than the output
       room and the reverse, to an empty input that only finish can complete. */
    size_t size, piece, room;
  } shapes[] = {
      {20000, 1, 1}, {20000, 1, 65536}, {300000, 7, 13}, {300000, 4096, 100},
      {2500000, 1 << 20, 65536}, {2500000, 65536, 1 << 20}, {0, 1, 1},
  };
  size_t f, k;
  for (f = 0; f < sizeof forms / sizeof forms[0]; ++f) {
    for (k = 0; k < sizeof shapes / sizeof shapes[0]; ++k) {
      const size_t size = shapes[k].size;
      unsigned char* raw = make_input(0, size);
      const size_t bound = velorinth_compress_bound(size, forms[f].chunk_size);
      unsigned char* expected = malloc(bound);
      unsigned char *stream = NULL, *decoded = NULL;
      size_t expected_size = 0, stream_size = 0, decoded_size = 0;
      Stream c = {NULL, NULL}, d = {NULL, NULL};
      int status;
      /* The shape picks the level, so each form meets all three levels without running every
         combination: shapes 0, 3 and 6 use the exact level, 1 and 4 the default, 2 and 5 level 9. */
      const int level = levels[k % 3];
      status = velorinth_compress(raw, size, expected, bound, &expected_size, level,
                                  forms[f].flags, forms[f].chunk_size, 2);
      c.c = velorinth_cstream_create(level, forms[f].flags, forms[f].chunk_size, 2);
      CHECK(c.c != NULL, "cstream_create");
      status = stream_through(c, raw, size, shapes[k].piece, shapes[k].room, &stream,
                              &stream_size);
      /* The sizes are compared first, so memcmp never runs past a shorter result. */
      CHECK(status == VELORINTH_OK && stream_size == expected_size &&
                memcmp(stream, expected, expected_size) == 0,
            "%s, level %d, %zu bytes in pieces of %zu, out by %zu: %s, %zu bytes for %zu",
            forms[f].name, level, size, shapes[k].piece, shapes[k].room,
            velorinth_error_name(status), stream_size, expected_size);
      velorinth_cstream_free(c.c);
      d.d = velorinth_dstream_create();
      CHECK(d.d != NULL, "dstream_create");
      /* Decodes the one-shot function's stream, not the one just produced by the context, so a
         fault in streaming compression does not show up as a decoding failure too. */
      status = stream_through(d, expected, expected_size, shapes[k].piece, shapes[k].room,
                              &decoded, &decoded_size);
      CHECK(status == VELORINTH_OK && decoded_size == size && memcmp(decoded, raw, size) == 0,
            "%s: decoding %zu bytes in pieces of %zu, out by %zu: %s, %zu bytes", forms[f].name,
            expected_size, shapes[k].piece, shapes[k].room, velorinth_error_name(status),
            decoded_size);
      velorinth_dstream_free(d.d);
      free(stream);
      free(decoded);
      free(expected);
      free(raw);
    }
  }
}

/* A stream cut short or damaged fails by the end; every call after a failure repeats it. */
static void streaming_failures(void) {
  const size_t size = 300000;
  unsigned char* raw = make_input(0, size);
  const size_t bound = velorinth_compress_bound(size, 0);
  unsigned char* stream = malloc(bound);
  unsigned char* out = NULL;
  unsigned char room[64];
  size_t n = 0, out_size = 0, used = 0, produced = 0;
  Stream d = {NULL, NULL};
  int status;
  velorinth_compress(raw, size, stream, bound, &n, 0, VELORINTH_MARKED, 0, 2);
  d.d = velorinth_dstream_create();
  /* Dropping 100 bytes cuts into the trailer, after the last token. The decoder has then seen all
     the data and must still refuse the stream once finish tells it that nothing follows. */
  status = stream_through(d, stream, n - 100, 4096, 65536, &out, &out_size);
  CHECK(status == VELORINTH_ERROR_TRUNCATED, "a cut stream: %s", velorinth_error_name(status));
  /* The counts must be set to 0 as well, so a caller that adds them up regardless of the status
     stays correct. */
  CHECK(velorinth_dstream_write(d.d, stream, 10, &used, room, sizeof room, &produced) == status &&
            used == 0 && produced == 0,
        "a call after the failure repeats it");
  velorinth_dstream_free(d.d);
  free(out);
  /* This damage stays in place. The half-stream write further down passes the first n / 2 bytes,
     which end just before the flipped one. */
  stream[n / 2] ^= 0x08;
  /* A failed context keeps repeating its error, so each stream needs a new one. */
  d.d = velorinth_dstream_create();
  status = stream_through(d, stream, n, 4096, 65536, &out, &out_size);
  CHECK(status == VELORINTH_ERROR_DAMAGED, "a damaged stream: %s", velorinth_error_name(status));
  velorinth_dstream_free(d.d);
  free(out);
  /* Freed halfway, with input taken and output waiting: the threads end. */
  d.d = velorinth_dstream_create();
  status = velorinth_dstream_write(d.d, stream, n / 2, &used, room, sizeof room, &produced);
  velorinth_dstream_free(d.d);
  CHECK(velorinth_cstream_create(11, VELORINTH_BARE, 0, 1) == NULL, "level 11: no context");
  CHECK(velorinth_dstream_finish(NULL, room, sizeof room, &produced) == VELORINTH_ERROR_ARGUMENT,
        "a null context");
  free(stream);
  free(raw);
}

/* The reader callback for velorinth_index_open_reader: 0 for success, 1 for failure, with a short
   read counted as failure. pread takes its own offset, so the file position that write left at the
   end of the stream does not matter. */
static int read_at(void* opaque, void* dst, size_t size, uint64_t offset) {
  const int fd = *(const int*)opaque;
  return pread(fd, dst, size, (off_t)offset) == (ssize_t)size ? 0 : 1;
}

/* Ranges at chunk edges, across them, clipped at the end and past it, through each way of
 * opening, with the chunks each read decodes counted. */
static void random_access(void) {
  /* 1000000 bytes make 16 chunks: 15 full ones covering 983040 bytes, and a last one of 16960. */
  const size_t size = 1000000, chunk = 65536;
  unsigned char* raw = make_input(0, size);
  const size_t bound = velorinth_compress_bound(size, chunk);
  unsigned char* stream = malloc(bound);
  size_t n = 0, i, r, way;
  /* mkstemp writes the chosen name over the X's, so this must be a writable array and not a
     pointer to a literal. */
  char path[] = "/tmp/velorinth_capi_test_XXXXXX";
  const int fd = mkstemp(path);
  static const struct {
    /* chunks is how many chunks the range touches. Offset 65535 with 65538 bytes ends just before
       131073, so it takes the last byte of chunk 0, all of chunk 1 and the first byte of chunk 2,
       which makes 3. Empty ranges and those starting at or past the end touch none. */
    size_t offset, size, chunks;
  } ranges[] = {
      {0, 1, 1},          {65535, 2, 2},        {65536, 65536, 1}, {65535, 65538, 3},
      {100, 300000, 5},   {999990, 100, 1},     {1000000, 10, 0},  {1000005, 10, 0},
      {0, 1000000, 16},   {131072, 0, 0},       {983040, 16960, 1}, {983039, 16961, 2},
  };
  CHECK(fd >= 0, "a temporary file");
  velorinth_compress(raw, size, stream, bound, &n, 0, VELORINTH_MARKED, chunk, 0);
  CHECK(write(fd, stream, n) == (ssize_t)n, "the stream written to %s", path);
  for (way = 0; way < 4; ++way) {
    velorinth_index* index = NULL;
    int status;
    size_t expected_start = 0;
    /* Declared in the loop body so that it outlives the index, whose later reads reach the
       descriptor through this address. */
    int opaque = fd;
    switch (way) {
      case 0: status = velorinth_index_open_memory(stream, n, &index); break;
      case 1: status = velorinth_index_open_path(path, &index); break;
      case 2: status = velorinth_index_open_fd(fd, &index); break;
      default: status = velorinth_index_open_reader(read_at, &opaque, n, &index); break;
    }
    CHECK(status == VELORINTH_OK, "way %zu: open: %s", way, velorinth_error_name(status));
    if (status != VELORINTH_OK) continue;
    CHECK(velorinth_index_chunk_count(index) == 16 && velorinth_index_decoded_size(index) == size,
          "way %zu: 16 chunks of 1,000,000 bytes", way);
    for (i = 0; i < 16; ++i) {
      size_t start = 0, length = 0;
      /* Summing the lengths shows that the chunks follow each other without gaps or overlaps. */
      CHECK(velorinth_index_chunk_range(index, i, &start, &length) == VELORINTH_OK &&
                start == expected_start && length == (i < 15 ? chunk : size - 15 * chunk),
            "way %zu: chunk %zu's range", way, i);
      expected_start += length;
    }
    /* The sum is no longer needed here, so expected_start merely serves as a place for the two
       outputs. */
    CHECK(velorinth_index_chunk_range(index, 16, &expected_start, &expected_start) ==
              VELORINTH_ERROR_ARGUMENT,
          "no chunk 16");
    for (r = 0; r < sizeof ranges / sizeof ranges[0]; ++r) {
      const size_t want = ranges[r].size;
      /* The bytes a read should deliver: 10 for offset 999990 with 100 wanted, 0 for offset
         1000005. The test against size comes first because size - offset would wrap for an offset
         past the end. */
      const size_t give = ranges[r].offset >= size ? 0
                          : ranges[r].offset + want > size ? size - ranges[r].offset : want;
      Fenced dst = fenced(want);
      /* The counter runs on over the life of the index, so each read is judged by the difference. */
      const size_t before = velorinth_index_chunks_decoded(index);
      /* No range delivers 7 bytes, so a read that yields nothing is seen to set produced to 0 and
         not just to leave it. */
      size_t produced = 7;
      /* Even-numbered ranges run on one thread and odd ones on four, with the same bytes and the
         same number of decoded chunks expected. */
      status = velorinth_index_read(index, ranges[r].offset, dst.data, want, &produced,
                                    r % 2 == 0 ? 1 : 4);
      CHECK(status == VELORINTH_OK && produced == give &&
                (give == 0 || memcmp(dst.data, raw + ranges[r].offset, give) == 0),
            "way %zu: bytes %zu + %zu: %s, %zu bytes", way, ranges[r].offset, want,
            velorinth_error_name(status), produced);
      CHECK(velorinth_index_chunks_decoded(index) - before == ranges[r].chunks,
            "way %zu: bytes %zu + %zu decoded %zu chunks, not %zu", way, ranges[r].offset, want,
            velorinth_index_chunks_decoded(index) - before, ranges[r].chunks);
      unfence(dst);
    }
    velorinth_index_free(index);
  }
  /* A damaged chunk is found when a range needs it, and only then. */
  {
    velorinth_index* index = NULL;
    unsigned char out[100];
    size_t produced = 0;
    stream[8 + 3 * 20000] ^= 0x10; /* inside chunk 3 or earlier: text takes ~20000 a chunk */
    CHECK(velorinth_index_open_memory(stream, n, &index) == VELORINTH_OK, "open, damaged");
    if (index != NULL) {
      size_t bad = 0, c;
      /* Each read asks for no more than the first 100 bytes of a chunk, so damage further in is
         found only because the chunk is checked as a whole. The other 15 chunks must not report
         damage. */
      for (c = 0; c < 16; ++c) {
        size_t start = 0, length = 0;
        velorinth_index_chunk_range(index, c, &start, &length);
        if (velorinth_index_read(index, start, out, sizeof out, &produced, 1) ==
            VELORINTH_ERROR_DAMAGED) {
          ++bad;
        }
      }
      CHECK(bad == 1, "one damaged chunk found, not %zu", bad);
      velorinth_index_free(index);
    }
    /* Repairs the byte, because the cut tested below must be the only thing wrong with the stream. */
    stream[8 + 3 * 20000] ^= 0x10;
  }
  /* Streams without an index, and not streams at all. */
  {
    velorinth_index* index = NULL;
    unsigned char* one = malloc(velorinth_compress_bound(size, 0));
    size_t m = 0;
    velorinth_compress(raw, size, one, velorinth_compress_bound(size, 0), &m, 0,
                       VELORINTH_MARKED, 0, 0);
    /* The two refusals differ: a marked stream is recognised and merely has no index, while a bare
       one is not recognised and counts as damaged. */
    CHECK(velorinth_index_open_memory(one, m, &index) == VELORINTH_ERROR_NO_INDEX,
          "a marked stream of one piece has no index");
    velorinth_compress(raw, size, one, velorinth_compress_bound(size, 0), &m, 0, VELORINTH_BARE,
                       0, 0);
    CHECK(velorinth_index_open_memory(one, m, &index) == VELORINTH_ERROR_DAMAGED,
          "a bare stream is no chunked stream");
    CHECK(velorinth_index_open_memory(stream, n - 1, &index) == VELORINTH_ERROR_TRUNCATED,
          "a chunked stream cut by one byte");
    CHECK(velorinth_index_open_path("/nonexistent/velorinth", &index) == VELORINTH_ERROR_READ,
          "a missing file");
    /* The four failed opens above share this variable, so a pointer stored by one of them, and not
       cleared by a later one, would show here. */
    CHECK(index == NULL, "no index set on failure");
    free(one);
  }
  close(fd);
  unlink(path);
  free(stream);
  free(raw);
}

static void arguments_and_names(void) {
  static const int codes[] = {VELORINTH_OK,
                              VELORINTH_MORE,
                              VELORINTH_ERROR_DAMAGED,
                              VELORINTH_ERROR_TRUNCATED,
                              VELORINTH_ERROR_DST_TOO_SMALL,
                              VELORINTH_ERROR_SRC_TOO_LARGE,
                              VELORINTH_ERROR_ARGUMENT,
                              VELORINTH_ERROR_NO_MEMORY,
                              VELORINTH_ERROR_READ,
                              VELORINTH_ERROR_NO_INDEX,
                              VELORINTH_ERROR_INTERNAL};
  /* The calls below read 3 bytes at the front and may write the 56 from offset 8, so source and
     destination never overlap within the 64. */
  unsigned char buffer[64] = "abc";
  size_t n = 0, i, j;
  CHECK(velorinth_compress(buffer, 3, buffer + 8, 56, NULL, 0, VELORINTH_BARE, 0, 1) ==
            VELORINTH_ERROR_ARGUMENT,
        "a null size pointer");
  CHECK(velorinth_compress(buffer, 3, buffer + 8, 56, &n, 11, VELORINTH_BARE, 0, 1) ==
            VELORINTH_ERROR_ARGUMENT,
        "level 11");
  CHECK(velorinth_compress(buffer, 3, buffer + 8, 56, &n, -2, VELORINTH_BARE, 0, 1) ==
            VELORINTH_ERROR_ARGUMENT,
        "level -2");
  CHECK(velorinth_compress(buffer, 3, buffer + 8, 56, &n, 0, 7, 0, 1) == VELORINTH_ERROR_ARGUMENT,
        "flags 7");
  CHECK(velorinth_compress(buffer, 3, buffer + 8, 56, &n, 0, VELORINTH_MARKED,
                           VELORINTH_MAX_CHUNK_SIZE + 1, 1) == VELORINTH_ERROR_ARGUMENT,
        "a chunk past the largest");
  CHECK(velorinth_compress(NULL, 3, buffer, 64, &n, 0, VELORINTH_BARE, 0, 1) ==
            VELORINTH_ERROR_ARGUMENT,
        "null input with a size");
  /* The bound function has no status to return, so 0 stands for a refused chunk size. */
  CHECK(velorinth_compress_bound(100, VELORINTH_MAX_CHUNK_SIZE + 1) == 0, "bound: bad chunk");
  CHECK(velorinth_compress_bound(16, 0) >= 18 + 8 + 224, "bound: 16 literals and a trailer");
  CHECK(velorinth_decompress(buffer, 0, buffer, 0, &n, 1) == VELORINTH_OK && n == 0,
        "the empty stream decodes to nothing");
  memset(buffer, 0, sizeof buffer);
  CHECK(velorinth_decompress(buffer, 32, buffer + 32, 32, &n, 1) == VELORINTH_ERROR_DAMAGED,
        "zeros are no stream");
  /* A status without a name of its own would get the fallback text. Comparing each name with the
     earlier ones covers all 55 pairs of the 11 codes. */
  for (i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
    CHECK(strcmp(velorinth_error_name(codes[i]), "unknown status") != 0, "code %d unnamed",
          codes[i]);
    for (j = 0; j < i; ++j) {
      CHECK(strcmp(velorinth_error_name(codes[i]), velorinth_error_name(codes[j])) != 0,
            "codes %d and %d share a name", codes[i], codes[j]);
    }
  }
  CHECK(strcmp(velorinth_error_name(-1000), "unknown status") == 0, "an unknown code");
  /* The macros were compiled in from the header and the functions answer from the linked library,
     so a mismatched pair is caught here. */
  CHECK(velorinth_version_number() == VELORINTH_VERSION_NUMBER &&
            strcmp(velorinth_version_string(), VELORINTH_VERSION_STRING) == 0,
        "the library's version is the header's");
}

/* With arguments, only the parts named: `capi_test streaming random` is what the threads do,
 * which .ci/run's ThreadSanitizer step runs (CApi.Threads). */
int main(int argc, char** argv) {
  /* Parts run in the order of this table, not that of the arguments, and a name given twice still
     runs its part once. */
  static const struct {
    const char* name;
    void (*run)(void);
  } parts[] = {{"round_trips", round_trips},          {"cut_and_damaged", cut_and_damaged},
               {"streaming", streaming},              {"streaming_failures", streaming_failures},
               {"random", random_access},             {"arguments", arguments_and_names}};
  size_t i;
  int a;
  for (i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
    /* Without arguments argc is 1 and every part is wanted; otherwise a part starts as unwanted
       until one of the arguments equals its name. */
    int wanted = argc == 1;
    for (a = 1; a < argc; ++a) wanted |= strcmp(argv[a], parts[i].name) == 0;
    if (wanted) parts[i].run();
  }
  if (failures != 0) {
    fprintf(stderr, "capi_test: %d failures\n", failures);
    return 1;
  }
  printf("capi_test: all checks passed\n");
  return 0;
}
