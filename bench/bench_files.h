// What the benchmark programs share: a corpus file read into memory, and comma-separated
// option values.
#ifndef VELORINTH_BENCH_FILES_H
#define VELORINTH_BENCH_FILES_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace velorinth::bench {

// The first max_bytes bytes of the file; empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::string& path, size_t max_bytes) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() > max_bytes) b.resize(max_bytes);
  return b;
}

// "a,b,c" as its parts.
inline std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');) parts.push_back(part);
  return parts;
}

}  // namespace velorinth::bench

#endif  // VELORINTH_BENCH_FILES_H
