#include "driver.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "byte_io.h"
#include "codec.h"
#include "compress.h"
#include "decompress.h"
#include "input_file.h"
#include "memory_guard.h"
#include "output_file.h"
#include "process_guard.h"
#include "timing.h"
#include "version.h"

namespace velorinth {

namespace {

constexpr char kExtension[] = ".Velorinth";
constexpr size_t kExtensionLength = sizeof kExtension - 1;
static_assert(kExtensionLength == 10);

int fail(const char* format, const std::string& name) {
  std::printf(format, name.c_str());
  std::fflush(stdout);
  return kExitFailure;
}

bool is_compressed_name(const std::string& name) {
  return name.size() >= kExtensionLength &&
         name.compare(name.size() - kExtensionLength, kExtensionLength, kExtension) == 0;
}

// Asks the kernel to back a large buffer with transparent huge pages where it allows them only on
// request: decoding and copying touch these buffers at random and in long runs, and fewer TLB
// misses lift the decoder's rate markedly on the Linux tar (bench/decode_bench; bench/results.md).
// Only whole pages inside the block are advised; the hint changes no byte and may be refused.
void advise_huge_pages(uint8_t* block, uint64_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Writes the stream into the output's temporary file as it is produced. A failed write (a full
// disk) is remembered and the rest dropped, so that the run still prints its report and rate
// before "Can't write", as when the stream was written at the end.
class StreamFileSink final : public ByteSink {
 public:
  explicit StreamFileSink(OutputFile& file) : file_(file) {}
  bool write(const uint8_t* data, size_t n) override {
    failed_ = failed_ || !file_.write(data, n);
    return true;
  }
  bool failed() const { return failed_; }

 private:
  OutputFile& file_;
  bool failed_ = false;
};

// Writes the decoded bytes into the output's temporary file as they come.
class OutputFileSink final : public ByteSink {
 public:
  explicit OutputFileSink(OutputFile& file) : file_(file) {}
  bool write(const uint8_t* data, size_t n) override { return file_.write(data, n); }

 private:
  OutputFile& file_;
};

// Prints "Decompressing N bytes ...": the compressed size, which fits %d below 2^31 and is
// printed in full above.
void print_decompressing_line(uint64_t size) {
  std::printf("Decompressing %llu bytes ...\n", static_cast<unsigned long long>(size));
  std::fflush(stdout);
}

// The trailer's rules (codec.h) for a stream held whole and the bytes it decoded to.
bool whole_stream_accepted(const uint8_t* in, uint64_t in_size, const uint8_t* out,
                           uint64_t decoded) {
  const bool marked = has_start_marker(in, in_size);
  TrailerInfo info{};
  const TrailerStatus status = find_trailer(in, in_size, &info);
  StreamReading reading{in_size, 0, decoded, 0};
  if (marked && in_size >= kStreamChecksumTail) {
    reading.stream_checksum = checksum_of(in, in_size - kStreamChecksumTail);
    reading.checksum = checksum_of(out, decoded);
  }
  return accept_stream(marked, status, info, reading);
}

// Whether a stream held whole has a chunk index that its passes may decode from, on every CPU.
bool decodes_from_index(const uint8_t* in, uint64_t in_size) {
  TrailerInfo info{};
  return has_start_marker(in, in_size) &&
         find_trailer(in, in_size, &info) == TrailerStatus::kValid && info.chunk_count > 0 &&
         info.stream_size == in_size;
}

// The result of a benchmark run's passes in memory: an exit status, or the sign that the stream
// decodes to more than the buffer holds (or is bad), which the streaming passes then find out.
constexpr int kTryStreaming = -1;

// Benchmark mode as it always ran, for a stream that decodes to at most kMaxInputSize bytes: the
// input read whole, 64 passes from buffer to buffer, the file written once they are done, and the
// output buffer lent to the copies as their pool.
int decompress_in_memory(const std::string& input_name, InputFile& input_file,
                         const std::string& output_name, OutputFile& output_file) {
  uint64_t input_capacity = input_file.measured_size() + kBufferSlack;
  auto* input = static_cast<uint8_t*>(std::malloc(input_capacity));
  if (input == nullptr) return fail("Velorinth: Not enough memory for '%s' file.\n", input_name);
  advise_huge_pages(input, input_capacity);
  uint64_t input_size = 0;
  const bool read_ok = read_to_end(input_file.fd(), &input, &input_capacity, kBufferSlack,
                                   kMaxInputSize, &input_size);
  const int read_errno = errno;
  if (!read_ok) {
    std::free(input);
    return fail(read_errno == ENOMEM ? "Velorinth: Not enough memory for '%s' file.\n"
                                     : "Velorinth: Can't read '%s' file.\n",
                input_name);
  }
  constexpr uint64_t kOutputBytes = uint64_t{kMaxInputSize} + kBufferSlack;
  auto* output = static_cast<uint8_t*>(std::malloc(kOutputBytes));
  if (output == nullptr) {
    std::free(input);
    return fail("Velorinth: Not enough memory for '%s' file.\n", input_name);
  }
  advise_huge_pages(output, kOutputBytes);
  // Bytes past the input are never part of the result; clearing them keeps runs repeatable.
  std::memset(input + input_size, 0, kBufferSlack);
  print_decompressing_line(input_size);
  uint32_t decoded = 0;
  int32_t elapsed = 0;
  const DecodeResult result =
      run_decode_passes(input, static_cast<uint32_t>(input_size), output, kMaxInputSize,
                        kBenchmarkPasses, &decoded, &elapsed,
                        decodes_from_index(input, input_size));
  const bool accepted =
      result == DecodeResult::kOk && whole_stream_accepted(input, input_size, output, decoded);
  std::free(input);
  if (result != DecodeResult::kOk) {
    std::free(output);
    return kTryStreaming;
  }
  if (!accepted) {
    std::free(output);
    return fail("Velorinth: Can't decode '%s' file.\n", input_name);
  }
  const uint64_t figure = report_decode_throughput(decoded, elapsed, kBenchmarkPasses);
  if (!output_file.write(output, decoded) || !output_file.commit(input_file.meta())) {
    std::free(output);
    return fail("Velorinth: Can't write '%s' file.\n", output_name);
  }
  run_copy_benchmark(output, figure);
  std::free(output);
  std::fflush(stdout);
  return kExitOk;
}

// The message and status of a decompression that did not succeed.
int decompression_failure(DecompressStatus status, const std::string& input_name,
                          const std::string& output_name) {
  switch (status) {
    case DecompressStatus::kBadStream:
      return fail("Velorinth: Can't decode '%s' file.\n", input_name);
    case DecompressStatus::kReadError:
      return fail("Velorinth: Can't read '%s' file.\n", input_name);
    case DecompressStatus::kWriteError:
      return fail("Velorinth: Can't write '%s' file.\n", output_name);
    case DecompressStatus::kNoMemory:
    case DecompressStatus::kOk:
      break;
  }
  return fail("Velorinth: Not enough memory for '%s' file.\n", input_name);
}

// Benchmark mode after a run that streamed: the copies need a pool of their own, since neither
// the input nor the output is held in memory. Returns the exit status.
int finish_streamed_run(bool benchmark, uint64_t figure, const std::string& input_name) {
  if (benchmark) {
    auto* pool = static_cast<uint8_t*>(std::malloc(kCopyPoolSize));
    if (pool == nullptr) return fail("Velorinth: Not enough memory for '%s' file.\n", input_name);
    advise_huge_pages(pool, kCopyPoolSize);
    run_copy_benchmark(pool, figure);
    std::free(pool);
  }
  std::fflush(stdout);
  return kExitOk;
}

// Decompresses the open input into the output's temporary file, which is renamed over the output
// only once the whole stream has been decoded and written. Plain runs decode as they read and
// write. Benchmark mode keeps its 64 passes in memory wherever the decoded bytes fit the buffer
// of kMaxInputSize; a stream that decodes to more is decoded 64 times as it is read, the first
// pass into the file and the others into nothing, and the copies get a pool of their own.
int decompress_file(const std::string& input_name, InputFile& input_file,
                    const std::string& output_name, OutputFile& output_file, bool benchmark) {
  // Memory that runs out in the reading, decoding or writing threads, where no caller can catch
  // it, ends the run with the message and status 13, as a refused buffer or thread start does.
  const MemoryFailureGuard guard(input_name);
  bool line_printed = false;
  if (benchmark && input_file.measured_size() <= kMaxInputSize) {
    const int status = decompress_in_memory(input_name, input_file, output_name, output_file);
    if (status != kTryStreaming) return status;
    line_printed = true;
    if (::lseek(input_file.fd(), 0, SEEK_SET) != 0) {
      return fail("Velorinth: Can't read '%s' file.\n", input_name);
    }
  }
  OutputFileSink sink(output_file);
  DecompressSettings settings;
  // One stream per file, judged by the trailer at its end, as the program always has.
  settings.concatenated = false;
  settings.on_start = [&] {
    if (!line_printed) print_decompressing_line(input_file.measured_size());
  };
  settings.start_clock = start_timing;
  settings.end_clock = read_tick_clock;
  DecompressSummary first;
  DecompressStatus status = decompress_stream(input_file.fd(), sink, settings, &first);
  int32_t end_tick = first.end_tick;
  const uint32_t passes = benchmark ? kBenchmarkPasses : 1;
  for (uint32_t pass = 1; pass < passes && status == DecompressStatus::kOk; ++pass) {
    NullSink nothing;
    DecompressSettings again;
    again.concatenated = false;
    again.end_clock = read_tick_clock;
    DecompressSummary summary;
    status = ::lseek(input_file.fd(), 0, SEEK_SET) == 0
                 ? decompress_stream(input_file.fd(), nothing, again, &summary)
                 : DecompressStatus::kReadError;
    end_tick = summary.end_tick;
  }
  input_file.close();
  if (status != DecompressStatus::kOk) {
    return decompression_failure(status, input_name, output_name);
  }
  const uint64_t figure = report_decode_throughput(
      first.out_bytes, ticks_spanned(first.start_tick, end_tick), passes);
  if (!output_file.commit(input_file.meta())) {
    return fail("Velorinth: Can't write '%s' file.\n", output_name);
  }
  return finish_streamed_run(benchmark, figure, input_name);
}

// Compresses the open input into the output's temporary file, reading and writing as it goes,
// and prints the size line, the progress lines, the report and the rate. Returns the exit
// status; on success the output is committed.
int compress_file(const std::string& input_name, InputFile& input_file,
                  const std::string& output_name, OutputFile& output_file, bool benchmark) {
  FdSource source(input_file.fd());
  StreamFileSink sink(output_file);
  CompressSettings settings;
  settings.size_hint = input_file.measured_size();
  settings.progress_lines = stdout;
  int32_t start = 0;
  settings.on_start = [&](uint64_t size) {
    // %d below 2^31; larger sizes in full.
    std::printf("Compressing %llu bytes ...\n", static_cast<unsigned long long>(size));
    std::fflush(stdout);
    start = start_timing();
  };
  CompressSummary summary;
  CompressStatus status = CompressStatus::kOk;
  {
    // Memory or threads that run out inside the encoder end the run with the message and
    // status 13, before the output exists; any other failure is the bug it is.
    const MemoryFailureGuard guard(input_name);
    try {
      status = compress_stream(source, sink, settings, &summary);
    } catch (...) {
      if (!is_lack_of_resources(std::current_exception())) throw;
      exit_for_lack_of_memory();
    }
  }
  input_file.close();
  if (status != CompressStatus::kOk) return fail("Velorinth: Can't read '%s' file.\n", input_name);
  print_compression_report(summary.stats, stdout);
  const uint64_t figure = report_compression_throughput(summary.in_bytes, start);
  if (sink.failed() || !output_file.commit(input_file.meta())) {
    return fail("Velorinth: Can't write '%s' file.\n", output_name);
  }
  return finish_streamed_run(benchmark, figure, input_name);
}

}  // namespace

int run_driver(int argc, char** argv) {
  keep_standard_descriptors_open();
  ignore_broken_pipes();
  ignore_file_size_limit();
  install_cleanup_handlers();
  std::puts(kBanner);
  if (argc <= 1) {
    std::puts("Usage: Velorinth filename");
    std::fflush(stdout);
    return kExitFailure;
  }
  const bool benchmark = argc == 3;
  const std::string input_name = argv[1];

  // Opened without blocking, so that a FIFO or a device gives "Can't read" at once.
  InputFile input_file;
  if (!input_file.open(input_name)) return fail("Velorinth: Can't open '%s' file.\n", input_name);
  if (!input_file.is_regular()) return fail("Velorinth: Can't read '%s' file.\n", input_name);
  const bool decompress = is_compressed_name(input_name);
  const std::string output_name =
      decompress ? input_name.substr(0, input_name.size() - kExtensionLength)
                 : input_name + kExtension;
  // The output's temporary file exists from before the work to the rename, so that a folder
  // that refuses it shows at once; every way out of this function but the commit removes it.
  OutputFile output_file;
  if (!output_file.create(output_name)) {
    return fail("Velorinth: Can't write '%s' file.\n", output_name);
  }
  if (decompress) {
    return decompress_file(input_name, input_file, output_name, output_file, benchmark);
  }
  return compress_file(input_name, input_file, output_name, output_file, benchmark);
}

}  // namespace velorinth
