// vlz -b: the codec's own rates on each file, from memory to memory.
#ifndef VELORINTH_CLI_BENCH_MODE_H
#define VELORINTH_CLI_BENCH_MODE_H

#include <string>
#include <vector>

namespace velorinth::cli {

// For each file and each level: compresses it in memory with `threads` threads into the stream
// vlz would write at that level
// with that chunk size (engine.h, chunk_size_for: chunked or whole), decodes the stream back (a
// chunked one on one thread and on `threads`) and copies the decoded bytes with memcpy, each
// timed over repeated runs for at least `seconds` and three runs (the fastest run counts; 0: one
// run each); prints one line per file on standard output, errors on standard error. Returns
// whether every file could be measured. Each line names the file and the level ("-3",
// "--best", "--exact").
// The levels measured, first to last (codec.h; kExactLevel below 1, kBestLevel above 9).
struct BenchLevels {
  int first;
  int last;
};

bool run_bench(const std::vector<std::string>& files, unsigned threads, unsigned seconds,
               long long chunk_size, BenchLevels levels);

}  // namespace velorinth::cli

#endif  // VELORINTH_CLI_BENCH_MODE_H
