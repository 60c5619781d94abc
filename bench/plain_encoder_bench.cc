// The plain encoder's cost on real data: encode_stream_plain on slices of 64 KiB, 256 KiB and
// 1 MiB (by default) of each corpus file and of random bytes, one run per case, with the growth
// of the time per step in size. This is the baseline that the fast encoder is held against: the
// plain pass scans every search region from its start at every position, so its time grows
// roughly with the square of the input's size.
//
//   plain_encoder_bench [--corpus DIR] [--sizes N,N,...] [--data NAME,NAME,...]
//
// DIR defaults to $VELORINTH_CORPUS, else corpus/ in the source tree. NAME is a corpus file or "random". Every
// stream is decoded again and compared, so a figure never comes from a wrong stream.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

Bytes load(const std::string& dir, const std::string& name, size_t size) {
  if (name == "random") {
    std::mt19937 rng(20261222);
    Bytes b(size);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }
  std::ifstream f(dir + "/" + name, std::ios::binary);
  Bytes b;
  b.resize(size);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
  b.resize(static_cast<size_t>(f.gcount()));
  return b;
}

bool decodes_back(const Bytes& stream, uint32_t stream_size, const Bytes& input) {
  Bytes in(stream.begin(), stream.begin() + stream_size);
  in.resize(stream_size + velorinth::kBufferSlack, 0);
  Bytes out(input.size() + velorinth::kBufferSlack);
  uint32_t decoded = 0;
  return velorinth::decode_stream_checked(in.data(), stream_size, out.data(), input.size(),
                                          &decoded) == velorinth::DecodeStatus::kOk &&
         decoded == input.size() && std::memcmp(out.data(), input.data(), decoded) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = velorinth::test::corpus_dir();
  std::vector<size_t> sizes = {65536, 262144, 1048576};
  std::vector<std::string> data = {"linux100.tar", "cc1plus.bin", "icudata.bin", "random"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corpus") {
      dir = argv[i + 1];
    } else if (flag == "--sizes") {
      sizes.clear();
      for (const auto& s : split(argv[i + 1])) sizes.push_back(std::stoull(s));
    } else if (flag == "--data") {
      data = split(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  std::printf("encode_stream_plain, one run per case; KiB/s = input KiB per second;\n"
              "growth = time / time at the previous size, exponent k of time ~ size^k\n");
  std::printf("%-14s %9s %9s %7s %10s %10s %8s %8s\n", "data", "size", "stream", "ratio",
              "seconds", "KiB/s", "growth", "exponent");
  for (const std::string& name : data) {
    double previous_seconds = 0;
    size_t previous_size = 0;
    for (size_t size : sizes) {
      const Bytes input = load(dir, name, size);
      if (input.size() < size) {
        std::printf("%-14s %9zu   (missing or shorter than this in %s)\n", name.c_str(), size,
                    dir.c_str());
        break;
      }
      Bytes stream(velorinth::max_stream_size(size) + velorinth::kBufferSlack);
      velorinth::CompressionStats stats;
      const auto t0 = std::chrono::steady_clock::now();
      const uint32_t n = velorinth::encode_stream_plain(
          input.data(), static_cast<uint32_t>(size), stream.data(), &stats);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!decodes_back(stream, n, input)) {
        std::printf("%-14s %9zu   STREAM DOES NOT DECODE BACK\n", name.c_str(), size);
        return 1;
      }
      char growth[16] = "-";
      char exponent[16] = "-";
      if (previous_size != 0 && previous_seconds > 0) {
        const double g = seconds / previous_seconds;
        std::snprintf(growth, sizeof growth, "%.2f", g);
        std::snprintf(exponent, sizeof exponent, "%.2f",
                      std::log(g) / std::log(static_cast<double>(size) / previous_size));
      }
      std::printf("%-14s %9zu %9u %7.3f %10.3f %10.1f %8s %8s\n", name.c_str(), size, n,
                  static_cast<double>(n) / static_cast<double>(size), seconds,
                  static_cast<double>(size) / 1024.0 / seconds, growth, exponent);
      std::fflush(stdout);
      previous_seconds = seconds;
      previous_size = size;
    }
  }
  return 0;
}
