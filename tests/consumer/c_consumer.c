/* Uses the installed library through its C header only, compiled as C99: checks the version,
 * compresses a buffer as each form, decodes it back, reads the decoded size from the trailer and
 * holds the safe decoder to a buffer one byte too small and to a damaged stream. Exits 0 only if
 * all hold. */
#include <velorinth/velorinth.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef VELORINTH_EXPECTED_VERSION
#error "build with -DVELORINTH_EXPECTED_VERSION=\"<version of the installed package>\""
#endif

/* Failed checks add up here instead of ending the run, so one run can report several; main turns
   any count above zero into exit code 1. */
static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "c_consumer: FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  const size_t size = 300000;
  unsigned char* input = malloc(size);
  unsigned char* output = malloc(size);
  size_t i;
  unsigned state = 7;
  int form;
  if (input == NULL || output == NULL) return 1;
  /* The library's string, the header's string and the two numbers are compared separately, so a
     header from one install used with a library from another fails here. */
  check(strcmp(velorinth_version_string(), VELORINTH_EXPECTED_VERSION) == 0 &&
            strcmp(VELORINTH_VERSION_STRING, VELORINTH_EXPECTED_VERSION) == 0 &&
            velorinth_version_number() == VELORINTH_VERSION_NUMBER,
        "the library's and the header's version are the package's");
  /* The fixed seed gives the same input on each run, and unsigned arithmetic wraps without
     undefined behaviour. The remainder 0 to 8 picks one of the nine characters and never the
     literal's closing NUL. */
  for (i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    input[i] = (unsigned char)("abcdefgh\n"[(state >> 16) % 9]);
  }
  /* bare, marked, chunked by 64 KiB */
  for (form = 0; form < 3; ++form) {
    /* Only form 2 passes a chunk size: 300000 bytes make four chunks of 65536 and a last one of
       37856. The bound takes the same chunk value, so each form gets a buffer of its own. */
    const size_t chunk = form == 2 ? 65536 : 0;
    const size_t bound = velorinth_compress_bound(size, chunk);
    unsigned char* stream = malloc(bound);
    size_t stream_size = 0, decoded = 0, known = 0;
    if (stream == NULL) return 1;
    /* && evaluates left to right, so stream_size is read only after the call has had its chance to
       set it. */
    check(velorinth_compress(input, size, stream, bound, &stream_size, VELORINTH_LEVEL_DEFAULT,
                             form == 0 ? VELORINTH_BARE : VELORINTH_MARKED, chunk, 2) ==
                  VELORINTH_OK &&
              stream_size > 0 && stream_size < size,
          "velorinth_compress writes a stream shorter than the input");
    check(velorinth_decompress(stream, stream_size, output, size, &decoded, 2) == VELORINTH_OK &&
              decoded == size && memcmp(output, input, size) == 0,
          "velorinth_decompress gives back the input into a buffer of its exact size");
    /* This comes after the memcmp above, because a refused decode may still have written to
       output. */
    check(velorinth_decompress(stream, stream_size, output, size - 1, &decoded, 2) ==
              VELORINTH_ERROR_DST_TOO_SMALL,
          "one byte less room is too small an output");
    if (form == 0) {
      check(velorinth_decoded_size(stream, stream_size, &known) == VELORINTH_ERROR_NO_INDEX,
            "a bare stream has no trailer to give its size");
    } else {
      check(velorinth_decoded_size(stream, stream_size, &known) == VELORINTH_OK && known == size,
            "the trailer gives the decoded size");
      /* The flip damages the stream in place, so it must follow the checks that need it intact.
         XOR with 0x20 changes exactly one bit, whatever the byte holds. */
      stream[stream_size / 2] ^= 0x20;
      check(velorinth_decompress(stream, stream_size, output, size, &decoded, 2) ==
                VELORINTH_ERROR_DAMAGED,
            "a flipped bit in a marked stream is damage");
    }
    free(stream);
  }
  check(strcmp(velorinth_error_name(VELORINTH_ERROR_TRUNCATED), "truncated stream") == 0,
        "error names");
  free(input);
  free(output);
  if (failures != 0) return 1;
  printf("c_consumer: velorinth %s: the C interface round trips\n", velorinth_version_string());
  return 0;
}
