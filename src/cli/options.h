// The command line of vlz: what the user asked for, parsed from argv without touching any file.
#ifndef VELORINTH_CLI_OPTIONS_H
#define VELORINTH_CLI_OPTIONS_H

#include <string>
#include <vector>

#include "codec.h"

namespace velorinth::cli {

enum class Operation { kCompress, kDecompress, kTest, kList, kBench };

// Whether the progress line is drawn: when standard error is a terminal, always, or never.
enum class ProgressMode { kAuto, kAlways, kNever };

// How much goes to standard error: 0 nothing, 1 errors only, 2 summaries too (the default), 3 and
// up: details. -q lowers it by one and -v raises it by one, each time it is given.
inline constexpr int kDefaultVerbosity = 2;

inline constexpr char kStandardStream[] = "-";
inline constexpr char kDefaultSuffix[] = ".Velorinth";

struct Options {
  Operation operation = Operation::kCompress;
  std::vector<std::string> files;  // "-" is standard input; empty means standard input alone
  std::string output;              // -o: one output name, "-" for standard output
  bool to_stdout = false;          // -c
  bool force = false;              // -f
  bool remove_input = false;       // --rm (-k sets it back)
  bool trailer = true;             // --no-check clears it
  std::string suffix = kDefaultSuffix;
  unsigned threads = 0;            // 0: the CPUs the process may run on
  int verbosity = kDefaultVerbosity;
  bool verbosity_set = false;      // -q or -v was given
  ProgressMode progress = ProgressMode::kAuto;
  unsigned bench_seconds = 1;      // -i: the least time each -b measurement is repeated for
  // --chunk-size: bytes per independently coded chunk, 0 for one stream of the whole input, or
  // -1 (the default): chosen by the input's size and the threads (engine.h, default_chunk_size).
  long long chunk_size = -1;
  // The compression level (codec.h): -1 to -9, --fast (-1), --best, --exact (the exact cascade);
  // the last one given counts. Ignored when decompressing, testing or listing.
  int level = kDefaultLevel;
  // -b -e N: measure every level from `level` to this one (0: `level` alone).
  int last_level = 0;
};

enum class ParseStatus { kRun, kHelp, kVersion, kError };

struct ParseResult {
  ParseStatus status = ParseStatus::kRun;
  Options options;
  std::string error;  // for kError: the message, without the program's name
};

// Parses argv[1..argc). Short options may be grouped (-dcf); options taking a value accept it
// attached (-T4, -oNAME, -i0, --threads=4) or as the next argument (-T 4, -o NAME, --suffix .x).
// "--" ends the options: every later argument is a file name. A lone "-" is a file name
// (standard input) wherever it stands.
ParseResult parse_options(int argc, const char* const* argv);

// The text of -h / --help.
std::string usage_text();

}  // namespace velorinth::cli

#endif  // VELORINTH_CLI_OPTIONS_H
