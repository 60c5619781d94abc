// vlz -b: the codec's own rates on each file, from memory to memory.
#ifndef VELORINTH_CLI_BENCH_MODE_H
#define VELORINTH_CLI_BENCH_MODE_H

#include <string>
#include <vector>

namespace velorinth::cli {

// For each file: compresses it in memory with `threads` threads, decodes the stream back and
// copies the decoded bytes with memcpy, each timed over repeated runs for at least `seconds` and
// three runs (the fastest run counts; 0: one run each); prints one line per file on standard
// output, errors on standard error. Returns whether every file could be measured.
bool run_bench(const std::vector<std::string>& files, unsigned threads, unsigned seconds);

}  // namespace velorinth::cli

#endif  // VELORINTH_CLI_BENCH_MODE_H
