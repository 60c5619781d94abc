// The C interface's figures, one mode per process so that each peak memory is its own:
//   capi_bench compress IN OUT [--chunk BYTES] [--threads N] [--piece BYTES]
//       streaming compression (velorinth_cstream) from file to file in pieces: time, peak RSS
//   capi_bench decompress IN [--piece BYTES]
//       streaming decompression (velorinth_dstream) in pieces, the output dropped: time, peak RSS
//   capi_bench random IN [--size BYTES] [--reps N]
//       a chunked file by its index: the whole decoded, and SIZE bytes from the middle, with the
//       chunks each decoded; memcpy of the decoded size as the peer
//   capi_bench oneshot IN [--reps N]
//       velorinth_compress (marked, default level) and velorinth_decompress of a file in memory
// Prints figures only; never fails on them. bench/python_vs_c.py runs `oneshot` beside the
// Python package.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velorinth.h"

namespace {

// Seconds on the steady clock, which has no fixed calendar meaning: only the difference of two
// calls is of use, and setting the wall clock does not disturb it.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The high-water mark of the whole process so far, so it never falls: buffers already freed still
// count. Linux gives ru_maxrss in KiB, hence the division by 1024 to get MiB.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Ends the process with status 1, while usage mistakes return 2 from main. A zero status leaves
// out the error name, so the same call serves failures that have no library code. Callers rely on
// it not returning and go on without an else.
[[noreturn]] void die(const char* what, int status = 0) {
  std::fprintf(stderr, "capi_bench: %s%s%s\n", what, status ? ": " : "",
               status ? velorinth_error_name(status) : "");
  std::exit(1);
}

std::vector<unsigned char> read_file(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) die("cannot open the input");
  std::vector<unsigned char> data;
  unsigned char buf[1 << 16];
  // Appends only the n bytes just read, since the last block is usually short: a 200,000-byte file
  // arrives as three blocks of 65,536 and one of 3,392.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// Finds the value following the first argument equal to name; later repeats are ignored. The bound
// i + 1 < argc keeps argv[i + 1] a real argument, so a name standing last counts as absent and
// gives the fallback.
size_t option(int argc, char** argv, const char* name, size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

// Takes its own copy, so sorting leaves the caller's timings in order. v must not be empty. An
// even count gives the upper of the two middle values: 1, 2, 3, 9 has index 4 / 2 = 2 and gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int compress_mode(const char* in_path, const char* out_path, size_t chunk, unsigned threads,
                  size_t piece) {
  const int in = ::open(in_path, O_RDONLY);
  FILE* out = std::fopen(out_path, "wb");
  if (in < 0 || out == nullptr) die("cannot open the files");
  velorinth_cstream* s = velorinth_cstream_create(VELORINTH_LEVEL_DEFAULT, VELORINTH_MARKED,
                                                  chunk, threads);
  if (s == nullptr) die("no context");
  // Both buffers are allocated once, before the clock starts, and reused for every piece, so their
  // size does not grow with the file.
  std::vector<unsigned char> src(piece), dst(1 << 20);
  size_t total_in = 0, total_out = 0;
  const double t0 = now();
  for (ssize_t n; (n = ::read(in, src.data(), piece)) > 0;) {
    // One write may take only part of the piece, for instance when dst fills up, so the rest is
    // offered again from at. If 40,000 of 65,536 bytes are used, the next call gets the remaining
    // 25,536.
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      size_t used = 0, produced = 0;
      const int status = velorinth_cstream_write(s, src.data() + at, static_cast<size_t>(n) - at,
                                                 &used, dst.data(), dst.size(), &produced);
      if (status != VELORINTH_OK) die("compress", status);
      // Must happen before the next call, which writes to dst from its start again.
      std::fwrite(dst.data(), 1, produced, out);
      at += used;
      total_out += produced;
    }
    total_in += static_cast<size_t>(n);
  }
  // Starting from VELORINTH_MORE makes finish run at least once, even for an empty input. It is
  // repeated while the stream still has output that did not fit in dst.
  for (int status = VELORINTH_MORE; status == VELORINTH_MORE;) {
    size_t produced = 0;
    status = velorinth_cstream_finish(s, dst.data(), dst.size(), &produced);
    // Only negative values are errors here; VELORINTH_MORE has to pass, as it just asks for
    // another round.
    if (status < 0) die("finish", status);
    std::fwrite(dst.data(), 1, produced, out);
    total_out += produced;
  }
  // Read before the stream is freed and the output closed, so that teardown and the last flush of
  // out are not timed. Reading the input and the fwrite calls are included.
  const double t = now() - t0;
  velorinth_cstream_free(s);
  std::fclose(out);
  ::close(in);
  std::printf("cstream compress: %zu -> %zu bytes (ratio %.3f) in pieces of %zu, chunk %zu, "
              "%u threads: %.2f s, %.0f MB/s, peak RSS %.0f MiB\n",
              total_in, total_out, static_cast<double>(total_in) / static_cast<double>(total_out),
              piece, chunk, threads, t, static_cast<double>(total_in) / t / 1e6, peak_rss_mib());
  return 0;
}

int decompress_mode(const char* in_path, size_t piece) {
  const int in = ::open(in_path, O_RDONLY);
  if (in < 0) die("cannot open the input");
  velorinth_dstream* s = velorinth_dstream_create();
  if (s == nullptr) die("no context");
  // The output room is as large as an input piece, so a piece that expands needs several calls:
  // 65,536 bytes that decode to 262,144 fill dst at least four times.
  std::vector<unsigned char> src(piece), dst(piece);
  size_t total_in = 0, total_out = 0;
  const double t0 = now();
  for (ssize_t n; (n = ::read(in, src.data(), piece)) > 0;) {
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      size_t used = 0, produced = 0;
      const int status = velorinth_dstream_write(s, src.data() + at, static_cast<size_t>(n) - at,
                                                 &used, dst.data(), dst.size(), &produced);
      if (status != VELORINTH_OK) die("decompress", status);
      // Only the count of decoded bytes is kept; the next call overwrites dst.
      at += used;
      total_out += produced;
    }
    total_in += static_cast<size_t>(n);
  }
  // Same draining as in compress_mode: at least one call, then more while decoded bytes are left
  // over.
  for (int status = VELORINTH_MORE; status == VELORINTH_MORE;) {
    size_t produced = 0;
    status = velorinth_dstream_finish(s, dst.data(), dst.size(), &produced);
    if (status < 0) die("finish", status);
    total_out += produced;
  }
  const double t = now() - t0;
  velorinth_dstream_free(s);
  ::close(in);
  // The rate is over the decoded bytes, as the compressor's is over its input, so both are per
  // uncompressed byte and can be compared.
  std::printf("dstream decompress: %zu -> %zu bytes in pieces of %zu in and out: %.2f s, "
              "%.0f MB/s, peak RSS %.0f MiB\n",
              total_in, total_out, piece, t, static_cast<double>(total_out) / t / 1e6,
              peak_rss_mib());
  return 0;
}

int random_mode(const char* path, size_t size, int reps) {
  velorinth_index* index = nullptr;
  int status = velorinth_index_open_path(path, &index);
  if (status != VELORINTH_OK) die("open the index", status);
  const size_t total = velorinth_index_decoded_size(index);
  // The vectors zero their memory here, so the pages are already touched when the timed reads and
  // the memcpy use them.
  std::vector<unsigned char> whole(total), part(size), copy(total);
  std::vector<double> t_whole, t_part, t_copy;
  size_t chunks_whole = 0, chunks_part = 0;
  // Centres the range in the file: with 10,000,000 decoded bytes and a size of 1,048,576 it starts
  // at 5,000,000 - 524,288 = 4,475,712. The size must not exceed the decoded size.
  const size_t middle = total / 2 - size / 2;
  for (int r = 0; r < reps; ++r) {
    // The index's counter runs on across reads, so each read's share is the difference from a
    // value taken just before it.
    size_t produced = 0, before = velorinth_index_chunks_decoded(index);
    double t0 = now();
    status = velorinth_index_read(index, 0, whole.data(), total, &produced, 0);
    t_whole.push_back(now() - t0);
    // The count is checked as well as the status, so a short read cannot pass as a fast one.
    if (status != VELORINTH_OK || produced != total) die("read the whole", status);
    chunks_whole = velorinth_index_chunks_decoded(index) - before;
    before = velorinth_index_chunks_decoded(index);
    t0 = now();
    status = velorinth_index_read(index, middle, part.data(), size, &produced, 0);
    t_part.push_back(now() - t0);
    if (status != VELORINTH_OK || produced != size) die("read the middle", status);
    chunks_part = velorinth_index_chunks_decoded(index) - before;
    // The whole was decoded earlier in this round and serves as the reference for the part. The
    // comparison lies outside every timed span.
    if (std::memcmp(part.data(), whole.data() + middle, size) != 0) die("the parts differ");
    t0 = now();
    std::memcpy(copy.data(), whole.data(), total);
    t_copy.push_back(now() - t0);
  }
  std::printf("random access on %s: %zu chunks, %zu decoded bytes, medians of %d\n", path,
              velorinth_index_chunk_count(index), total, reps);
  std::printf("  whole file:           %8.1f ms  (%zu chunks decoded, all threads)\n",
              median(t_whole) * 1e3, chunks_whole);
  // The last figure divides the two medians: 2 ms against 80 ms prints 0.025. The chunk counts are
  // those of the last round.
  std::printf("  %zu bytes at %zu: %8.1f ms  (%zu chunks decoded) = %.3f of the whole\n", size,
              middle, median(t_part) * 1e3, chunks_part, median(t_part) / median(t_whole));
  std::printf("  memcpy of the whole:  %8.1f ms  (peer)\n", median(t_copy) * 1e3);
  velorinth_index_free(index);
  return 0;
}

// Each round allocates its stream and output buffers, as a program that calls the functions once
// does (and as the Python package must): their pages are fresh each time.
int oneshot_mode(const char* path, int reps) {
  const std::vector<unsigned char> data = read_file(path);
  const size_t bound = velorinth_compress_bound(data.size(), 0);
  std::vector<double> tc, td;
  size_t n = 0, m = 0;
  for (int r = 0; r < reps; ++r) {
    double t0 = now();
    // The allocation is inside the timed span on purpose, so the cost of first touching the pages
    // counts; the frees below come after both times are taken.
    auto* stream = static_cast<unsigned char*>(std::malloc(bound));
    int status = velorinth_compress(data.data(), data.size(), stream, bound, &n,
                                    VELORINTH_LEVEL_DEFAULT, VELORINTH_MARKED, 0, 0);
    tc.push_back(now() - t0);
    if (status != VELORINTH_OK) die("compress", status);
    t0 = now();
    auto* back = static_cast<unsigned char*>(std::malloc(data.size()));
    // Passes n, the length actually written, rather than bound, the capacity of the buffer.
    status = velorinth_decompress(stream, n, back, data.size(), &m, 0);
    td.push_back(now() - t0);
    if (status != VELORINTH_OK || m != data.size()) die("decompress", status);
    std::free(back);
    std::free(stream);
  }
  std::printf("C oneshot %s: %zu -> %zu bytes: compress %.3f s, decompress %.3f s "
              "(medians of %d)\n",
              path, data.size(), n, median(tc), median(td), reps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: capi_bench compress|decompress|random|oneshot FILE ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  // Read for every mode, but only random and oneshot use it.
  const int reps = static_cast<int>(option(argc, argv, "--reps", 5));
  if (mode == "compress" && argc >= 4) {
    // The default chunk is 64 << 20 = 67,108,864 bytes. A thread count of 0 is handed to the
    // library as it is.
    return compress_mode(argv[2], argv[3], option(argc, argv, "--chunk", size_t{64} << 20),
                         static_cast<unsigned>(option(argc, argv, "--threads", 0)),
                         option(argc, argv, "--piece", 65536));
  }
  if (mode == "decompress") return decompress_mode(argv[2], option(argc, argv, "--piece", 65536));
  if (mode == "random") return random_mode(argv[2], option(argc, argv, "--size", 1 << 20), reps);
  if (mode == "oneshot") return oneshot_mode(argv[2], reps);
  std::fprintf(stderr, "capi_bench: unknown mode %s\n", argv[1]);
  return 2;
}
