#include "driver.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "codec.h"
#include "output_file.h"
#include "timing.h"
#include "version.h"

namespace velorinth {

namespace {

constexpr char kExtension[] = ".Velorinth";
constexpr size_t kExtensionLength = sizeof kExtension - 1;
static_assert(kExtensionLength == 10);

// Room beyond the input's size in the compression output buffer; with 15 x this margin of input
// the all-literal stream would no longer fit, so larger inputs get the exact bound instead.
constexpr uint64_t kCompressionMargin = 33554944;  // 32 MiB + 512

int fail(const char* format, const std::string& name) {
  std::printf(format, name.c_str());
  std::fflush(stdout);
  return kExitFailure;
}

bool is_compressed_name(const std::string& name) {
  return name.size() >= kExtensionLength &&
         name.compare(name.size() - kExtensionLength, kExtensionLength, kExtension) == 0;
}

uint64_t compression_output_size(uint64_t size, bool benchmark) {
  uint64_t bytes = size + kCompressionMargin;
  if (size > 15 * kCompressionMargin) bytes = max_stream_size(size) + kBufferSlack;
  // The benchmark copies inside this buffer, so it must hold the whole pool.
  if (benchmark && bytes < kCopyPoolSize) bytes = kCopyPoolSize;
  return bytes;
}

// Measures the open file; false for anything but a regular file of at most kMaxInputSize bytes.
bool measure_input(FILE* file, uint64_t* size) {
  struct stat st;
  if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t end = ::ftello(file);
  if (end < 0 || static_cast<uint64_t>(end) > kMaxInputSize) return false;
  if (::fseeko(file, 0, SEEK_SET) != 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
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

// The encoder allocates its index and starts its threads while it runs. Should memory or threads
// run out there, the run ends as a failed allocation of the driver's own buffers does: with the
// message and status 13, not with an abort, and before any output file exists. A failed `new`
// in any thread reaches the new-handler; a thread that cannot be started, in whichever thread
// tried, ends in std::terminate, whose handler says the same.
const std::string* g_input_name = nullptr;

[[noreturn]] void exit_for_lack_of_memory() {
  std::printf("Velorinth: Not enough memory for '%s' file.\n", g_input_name->c_str());
  std::fflush(stdout);
  std::_Exit(kExitFailure);
}

uint32_t encode_or_exit(const uint8_t* input, uint32_t size, uint8_t* output,
                        CompressionStats* stats, const std::string& input_name) {
  g_input_name = &input_name;
  const std::new_handler previous_new = std::set_new_handler(exit_for_lack_of_memory);
  const std::terminate_handler previous_terminate = std::set_terminate(exit_for_lack_of_memory);
  uint32_t n = 0;
  try {
    n = encode_stream(input, size, output, stats, stdout);
  } catch (const std::exception&) {
    exit_for_lack_of_memory();
  }
  std::set_terminate(previous_terminate);
  std::set_new_handler(previous_new);
  return n;
}

}  // namespace

int run_driver(int argc, char** argv) {
  std::puts(kBanner);
  if (argc <= 1) {
    std::puts("Usage: Velorinth filename");
    std::fflush(stdout);
    return kExitFailure;
  }
  const bool benchmark = argc == 3;
  const uint32_t passes = benchmark ? kBenchmarkPasses : 1;
  const std::string input_name = argv[1];

  FILE* input_file = std::fopen(input_name.c_str(), "rb");
  if (input_file == nullptr) return fail("Velorinth: Can't open '%s' file.\n", input_name);
  uint64_t input_size = 0;
  if (!measure_input(input_file, &input_size)) {
    std::fclose(input_file);
    return fail("Velorinth: Can't read '%s' file.\n", input_name);
  }
  const bool decompress = is_compressed_name(input_name);
  const uint64_t output_bytes = decompress ? uint64_t{kMaxInputSize} + kBufferSlack
                                           : compression_output_size(input_size, benchmark);

  auto* input = static_cast<uint8_t*>(std::malloc(input_size + kBufferSlack));
  auto* output = input != nullptr ? static_cast<uint8_t*>(std::malloc(output_bytes)) : nullptr;
  if (output == nullptr) {
    std::free(input);
    std::fclose(input_file);
    return fail("Velorinth: Not enough memory for '%s' file.\n", input_name);
  }
  advise_huge_pages(input, input_size + kBufferSlack);
  advise_huge_pages(output, output_bytes);
  const size_t got = std::fread(input, 1, input_size, input_file);
  // A file that shrank since it was measured, or that cannot be read, is not processed.
  const bool read_ok = got == input_size && std::ferror(input_file) == 0;
  std::fclose(input_file);
  if (!read_ok) {
    std::free(output);
    std::free(input);
    return fail("Velorinth: Can't read '%s' file.\n", input_name);
  }
  // Bytes past the input are never part of the result; clearing them keeps runs repeatable.
  std::memset(input + input_size, 0, kBufferSlack);
  const auto size = static_cast<uint32_t>(input_size);

  std::string output_name;
  uint64_t output_size = 0;
  uint64_t figure = 0;
  if (decompress) {
    std::printf("Decompressing %d bytes ...\n", static_cast<int>(size));
    std::fflush(stdout);
    uint32_t decoded = 0;
    if (run_decode_passes(input, size, output, kMaxInputSize, passes, &decoded, &figure) !=
        DecodeResult::kOk) {
      std::free(output);
      std::free(input);
      return fail("Velorinth: Can't decode '%s' file.\n", input_name);
    }
    output_size = decoded;
    output_name = input_name.substr(0, input_name.size() - kExtensionLength);
  } else {
    std::printf("Compressing %d bytes ...\n", static_cast<int>(size));
    std::fflush(stdout);
    CompressionStats stats;
    const int32_t start = start_timing();
    output_size = encode_or_exit(input, size, output, &stats, input_name);
    print_compression_report(stats, stdout);
    figure = report_compression_throughput(size, start);
    output_name = input_name + kExtension;
  }

  if (!write_file_replacing(output_name, output, output_size)) {
    std::free(output);
    std::free(input);
    return fail("Velorinth: Can't write '%s' file.\n", output_name);
  }
  if (benchmark) run_copy_benchmark(output, figure);
  std::free(output);
  std::free(input);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace velorinth
