/*
 * Turns argv into a ParseResult by one left-to-right pass, and builds the help text. Parser::run
 * sorts the arguments into file names, long options and groups of short ones; options that take a
 * value meet again in take_value, whichever way they were written. Settings go straight into the
 * result's Options, so a later option overrides an earlier one that sets the same field. The first
 * error ends the pass, and checks that depend on several options wait until every argument has
 * been read.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velorinth::cli {

namespace {

// Above this a thread count is surely a typing error; the encoder gains nothing past the cores.
constexpr unsigned long kMaxThreads = 1024;

// A whole number from 0 to `max`.
bool parse_count(const std::string& text, unsigned long max, unsigned* count) {
  // strtoul would accept leading blanks and a sign, so anything but digits is refused before it
  // runs.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // Five digits are at most 99999, so strtoul cannot overflow. The limit counts leading zeros too:
  // "000004" is refused.
  if (text.size() > 5) return false;
  const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n > max) return false;
  *count = static_cast<unsigned>(n);
  // The target is written only on success; a refused text leaves the earlier setting in place.
  return true;
}

// Longer than an hour per measurement is surely a typing error.
constexpr unsigned long kMaxBenchSeconds = 3600;

// Chunks of 4 KiB to 1 GiB: smaller ones cost more in their records than they gain, and the
// encoder's work space for a chunk grows with it.
constexpr long long kMinChunkSize = 4096;
constexpr long long kMaxChunkSize = 1LL << 30;

// A chunk size: "auto", 0, or a whole number of bytes with an optional K, M or G (1024, 2^20,
// 2^30; either case) from kMinChunkSize to kMaxChunkSize.
bool parse_chunk_size(const std::string& text, long long* size) {
  if (text == "auto") {
    *size = -1;
    return true;
  }
  // With no unit find_first_not_of returns npos, and min turns that into the full length: "65536"
  // gives 5, "64K" gives 2.
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  // Ten digits always fit a long long, so strtoll below cannot overflow.
  if (digits == 0 || digits > 10) return false;
  long long n = std::strtoll(text.substr(0, digits).c_str(), nullptr, 10);
  // Checked before the unit is applied: n is then at most 2^30, and the largest shift, by 30,
  // gives at most 2^60, which still fits.
  if (n > kMaxChunkSize) return false;
  if (digits < text.size()) {
    const std::string unit = text.substr(digits);
    if (unit == "K" || unit == "k") {
      n <<= 10;
    } else if (unit == "M" || unit == "m") {
      n <<= 20;
    } else if (unit == "G" || unit == "g") {
      n <<= 30;
    } else {
      // The unit is the whole rest of the text, so "64KB" and "64 K" are refused.
      return false;
    }
  }
  // The range applies to the size in bytes, after the unit: "4K" is 4096 and passes, "2K" is 2048
  // and fails, "2G" is 2^31 and fails. Zero passes with or without a unit.
  if (n != 0 && (n < kMinChunkSize || n > kMaxChunkSize)) return false;
  *size = n;
  return true;
}

// The state of one pass over argv. The methods that can refuse an argument return false after
// fail() has stored the message, and the callers pass that false up to run(), which stops.
struct Parser {
  ParseResult result;
  // Bound to this object's own result. A copied Parser would still write into the original's
  // options, so only the result is handed out, not the parser.
  Options& o = result.options;
  // Kept apart from bench_seconds, because "-i 1" leaves that field at its default and could not
  // be told from no -i at all.
  bool bench_time_given = false;  // -i, which only -b has a use for

  // Returns false so that a caller can report and leave in one statement. It replaces any earlier
  // status: "-h" followed by an unknown option ends as an error, not as help.
  bool fail(const std::string& message) {
    result.status = ParseStatus::kError;
    result.error = message;
    return false;
  }

  // An option that takes a value: `name` as the user wrote it, `value` its text.
  bool take_value(const std::string& name, const std::string& value) {
    if (name == "-o") {
      if (value.empty()) return fail("option '-o' needs a file name");
      o.output = value;
    } else if (name == "-T" || name == "--threads") {
      if (!parse_count(value, kMaxThreads, &o.threads)) {
        // The bounds in this message and the ones below are written out by hand; they must change
        // together with the constants.
        return fail("invalid thread count '" + value + "' (0 to 1024; 0: every CPU)");
      }
    } else if (name == "-i") {
      bench_time_given = true;
      if (!parse_count(value, kMaxBenchSeconds, &o.bench_seconds)) {
        return fail("invalid benchmark time '" + value + "' (0 to 3600 seconds)");
      }
    } else if (name == "--chunk-size") {
      if (!parse_chunk_size(value, &o.chunk_size)) {
        return fail("invalid chunk size '" + value + "' (4K to 1G, 0 for one stream, or auto)");
      }
    } else if (name == "-S" || name == "--suffix") {
      if (value.empty()) return fail("the suffix must not be empty");
      if (value.find('/') != std::string::npos) return fail("the suffix must not hold a '/'");
      o.suffix = value;
    }
    // A name without a branch above would be accepted with no effect, so long_option and
    // short_options pass on only names that have one.
    return true;
  }

  // The floor applies at each step, so order matters: from the default 2, -qqq reaches 0 and a
  // following -v gives 1, while -v first and then -qqq gives 0.
  void quieter() {
    o.verbosity = o.verbosity > 0 ? o.verbosity - 1 : 0;
    o.verbosity_set = true;
  }
  void louder() {
    ++o.verbosity;
    o.verbosity_set = true;
  }

  // A level from -N: 1 to 9.
  static bool set_level(const std::string& digits, int* level) {
    // The caller passes the whole run of digits, so -19 is refused here instead of being read as
    // -1 and then -9.
    if (digits.empty() || digits.size() > 1 || digits[0] < '1' || digits[0] > '9') return false;
    *level = digits[0] - '0';
    return true;
  }

  // A long option without a value. Returns false with an error for an unknown one.
  bool long_flag(const std::string& name) {
    if (name == "--decompress" || name == "--uncompress") {
      o.operation = Operation::kDecompress;
    } else if (name == "--compress") {
      o.operation = Operation::kCompress;
    } else if (name == "--test") {
      o.operation = Operation::kTest;
    } else if (name == "--list") {
      o.operation = Operation::kList;
    } else if (name == "--bench") {
      o.operation = Operation::kBench;
    } else if (name == "--stdout") {
      o.to_stdout = true;
    } else if (name == "--force") {
      o.force = true;
    } else if (name == "--keep") {
      o.remove_input = false;
    } else if (name == "--rm") {
      o.remove_input = true;
    } else if (name == "--quiet") {
      quieter();
    } else if (name == "--verbose") {
      louder();
    } else if (name == "--progress") {
      o.progress = ProgressMode::kAlways;
    } else if (name == "--no-progress") {
      o.progress = ProgressMode::kNever;
    } else if (name == "--check") {
      o.trailer = true;
    } else if (name == "--no-check") {
      o.trailer = false;
    } else if (name == "--fast") {
      o.level = kFastestLevel;
    } else if (name == "--best") {
      o.level = kBestLevel;
    } else if (name == "--exact") {
      o.level = kExactLevel;
    } else if (name == "--help") {
      // Parsing goes on after --help and --version: a later one of the two replaces this status,
      // and a later error replaces both.
      result.status = ParseStatus::kHelp;
    } else if (name == "--version") {
      result.status = ParseStatus::kVersion;
    } else {
      return fail("unknown option '" + name + "'");
    }
    return true;
  }

  // argv[*i] is a long option; it may take the next argument as its value.
  bool long_option(int argc, const char* const* argv, int* i) {
    const std::string arg = argv[*i];
    const size_t eq = arg.find('=');
    // Without a '=' eq is npos, and substr then yields the whole argument.
    const std::string name = arg.substr(0, eq);
    const bool takes_value = name == "--threads" || name == "--suffix" || name == "--chunk-size";
    if (!takes_value) {
      if (eq != std::string::npos) {
        // Known flags get a clearer word than "unknown".
        Parser probe;
        // The probe is a scratch parser: long_flag tells whether the name is known, and the
        // setting it makes is thrown away with the probe.
        if (probe.long_flag(name)) return fail("option '" + name + "' takes no value");
        return fail("unknown option '" + name + "'");
      }
      return long_flag(name);
    }
    // Only the first '=' separates, so the value may hold others. An empty value, as in
    // "--threads=", goes on to take_value, which refuses it.
    if (eq != std::string::npos) return take_value(name, arg.substr(eq + 1));
    if (*i + 1 >= argc) return fail("option '" + name + "' needs a value");
    // Advancing the caller's index keeps run() from reading the value again as an argument. The
    // value is taken even when it starts with '-'.
    return take_value(name, argv[++*i]);
  }

  // argv[*i] is a group of short options such as -dcf, -T4, -o NAME or -19.
  bool short_options(int argc, const char* const* argv, int* i) {
    const std::string arg = argv[*i];
    for (size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c >= '0' && c <= '9') {
        const size_t end = arg.find_first_not_of("0123456789", k);
        // When the digits reach the end of the argument, end is npos and the count is huge; substr
        // cuts it to what is left.
        const std::string digits = arg.substr(k, end - k);
        if (!set_level(digits, &o.level)) return fail("compression level '-" + digits +
                                                      "' is not one of -1 to -9");
        if (end == std::string::npos) break;
        // The loop's ++k then lands on the first character after the digits. In "-b1e5" the '1' is
        // at k = 2 and end is 3, so k stays 2 and the next round reads 'e', which takes "5" as the
        // last level.
        k = end - 1;
        continue;
      }
      if (c == 'e') {
        // -eN: the last level of a -b range, as the next argument or attached.
        std::string digits = arg.substr(k + 1);
        // When -e is the last argument, digits stays empty and set_level refuses it.
        if (digits.empty() && *i + 1 < argc) digits = argv[++*i];
        if (!set_level(digits, &o.last_level)) {
          return fail("-e takes a level from 1 to 9, not '" + digits + "'");
        }
        break;
      }
      if (c == 'o' || c == 'T' || c == 'S' || c == 'i') {
        const std::string name = std::string("-") + c;
        // The rest of the group is the value, so such an option ends its group: "-dT4"
        // decompresses with 4 threads, and "-oc" names the output "c" without setting -c.
        if (k + 1 < arg.size()) return take_value(name, arg.substr(k + 1));
        if (*i + 1 >= argc) return fail("option '" + name + "' needs a value");
        return take_value(name, argv[++*i]);
      }
      switch (c) {
        case 'd': o.operation = Operation::kDecompress; break;
        case 'z': o.operation = Operation::kCompress; break;
        case 't': o.operation = Operation::kTest; break;
        case 'l': o.operation = Operation::kList; break;
        case 'b': o.operation = Operation::kBench; break;
        case 'c': o.to_stdout = true; break;
        case 'f': o.force = true; break;
        case 'k': o.remove_input = false; break;
        case 'q': quieter(); break;
        case 'v': louder(); break;
        case 'h': result.status = ParseStatus::kHelp; break;
        case 'V': result.status = ParseStatus::kVersion; break;
        default: return fail("unknown option '-" + std::string(1, c) + "'");
      }
    }
    return true;
  }

  // Reports only through result: a status still at kRun after the pass means the options can be
  // used.
  void run(int argc, const char* const* argv) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      // An empty argument also counts as a file name, since its first character is not '-'.
      if (options_ended || arg[0] != '-' || std::strcmp(arg, kStandardStream) == 0) {
        o.files.emplace_back(arg);
        continue;
      }
      if (std::strcmp(arg, "--") == 0) {
        options_ended = true;
        continue;
      }
      // Reading arg[1] is meaningful here: the argument starts with '-' and is not "-" alone, so
      // another character follows. Both calls may move i past a value they took.
      const bool ok = arg[1] == '-' ? long_option(argc, argv, &i) : short_options(argc, argv, &i);
      if (!ok) return;
    }
    const bool running = result.status == ParseStatus::kRun;
    // Tested after the loop because -i may come before -b, and because a later operation can
    // replace -b: "-b -i5 -d" is refused. A request for help or the version skips this test.
    if (running && bench_time_given && o.operation != Operation::kBench) {
      fail("option '-i' times the measurements of -b; it has no use without -b");
    }
  }
};

}  // namespace

ParseResult parse_options(int argc, const char* const* argv) {
  Parser parser;
  parser.run(argc, argv);
  return parser.result;
}

// Only the default level is taken from its constant. The other defaults and ranges are plain text,
// to be kept in step with Options and the limits above by hand.
std::string usage_text() {
  return "Usage: vlz [OPTIONS] [FILE...]\n"
         "Compress or decompress FILEs with the Velorinth stream format; with no FILE, or\n"
         "when FILE is -, read standard input and write standard output.\n"
         "\n"
         "  -z, --compress      compress (the default)\n"
         "  -d, --decompress    decompress FILE.Velorinth to FILE\n"
         "  -t, --test          decompress and verify, writing nothing\n"
         "  -l, --list          list compressed and decoded sizes, ratio, trailer\n"
         "  -b, --bench         in-memory compression and decoding rates of each FILE\n"
         "  -i N                with -b: repeat each measurement for N seconds (default 1)\n"
         "  -e N                with -b: measure every level from the one given to -N\n"
         "  -1 .. -9            compression level: -1 fastest, -9 smallest (default -" +
         std::to_string(kDefaultLevel) + ")\n" +
         "      --fast          level -1\n"
         "      --best          the smallest stream, slowest (past -9)\n"
         "      --exact         the exact greedy cascade: with --no-check, byte for byte the\n"
         "                      stream of the program Velorinth\n"
         "  -c, --stdout        write to standard output\n"
         "  -o FILE             write the output of the one input to FILE\n"
         "  -f, --force         overwrite existing outputs; write to a terminal\n"
         "  -k, --keep          keep the input files (the default)\n"
         "      --rm            remove each input once its output is complete\n"
         "  -S, --suffix=SUF    use SUF instead of .Velorinth\n"
         "  -T, --threads=N     use N threads (0, the default: every CPU this process may\n"
         "                      run on)\n"
         "      --chunk-size=N  compress in chunks of N bytes (K, M, G: 2^10, 2^20, 2^30),\n"
         "                      coded on threads side by side and decoded so; 0: one stream\n"
         "                      of the whole input; auto (the default): by the input's size\n"
         "      --no-check      write no integrity trailer (the plain stream of Velorinth)\n"
         "  -q, --quiet         no summaries (-qq: no error messages either)\n"
         "  -v, --verbose       more details\n"
         "      --progress      show the progress line even when stderr is no terminal\n"
         "      --no-progress   never show the progress line\n"
         "  -h, --help          show this help\n"
         "  -V, --version       show the version\n"
         "  --                  end of options: every later argument is a FILE\n"
         "\n"
         "Exit status: 0 when every file succeeded, 1 otherwise.\n";
}

}  // namespace velorinth::cli
