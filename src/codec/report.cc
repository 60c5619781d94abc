// The statistics report printed after a compression run.
#include <cinttypes>
#include <cstdio>

#include "codec.h"

namespace velorinth {

// Compares two sets of encoder statistics and prints one set as text. Both functions work on the
// same twelve counters, one for full literals and eleven for pairs of match length and token size,
// and neither changes them. Equality covers the counters alone, while the report fixes their order
// and labels and writes to a stream that the caller supplies and keeps open.
bool operator==(const CompressionStats& a, const CompressionStats& b) {
  // The fields are listed by hand, so a counter added to CompressionStats must be added here too,
  // or two runs that differ only in it compare equal.
  return a.NumberOfFullLiterals == b.NumberOfFullLiterals &&
         a.NumberOfTinyMatchesShortWindow == b.NumberOfTinyMatchesShortWindow &&
         a.NumberOfShortMatchesShortWindow == b.NumberOfShortMatchesShortWindow &&
         a.NumberOfMediumMatchesShortWindow == b.NumberOfMediumMatchesShortWindow &&
         a.NumberOfLongMatchesShortWindow == b.NumberOfLongMatchesShortWindow &&
         a.NumberOfTinyMatchesMediumWindow == b.NumberOfTinyMatchesMediumWindow &&
         a.NumberOfShortMatchesMediumWindow == b.NumberOfShortMatchesMediumWindow &&
         a.NumberOfMediumMatchesMediumWindow == b.NumberOfMediumMatchesMediumWindow &&
         a.NumberOfLongMatchesMediumWindow == b.NumberOfLongMatchesMediumWindow &&
         a.NumberOfShortMatchesLongWindow == b.NumberOfShortMatchesLongWindow &&
         a.NumberOfMediumMatchesLongWindow == b.NumberOfMediumMatchesLongWindow &&
         a.NumberOfLongMatchesLongWindow == b.NumberOfLongMatchesLongWindow;
}

// The lambda's uint64_t parameter and result give each variadic argument the width that PRIu64
// expects, whatever integer type the field has.
void print_compression_report(const CompressionStats& s, FILE* out) {
  // Printed in full: below 2^31 the digits are those of a signed 32-bit %d.
  auto count = [](uint64_t c) { return c; };
  std::fprintf(out, "NumberOfFullLiterals (lower-the-better): %" PRIu64 "\n", count(s.NumberOfFullLiterals));
  std::fputs("Legend: MatchLengths: 4=Tiny, 8=Short, 12=Medium, 16=Long; "
             "WindowSizes: 2/3/4=Short/Medium/Long\n",
             out);
  // Round brackets hold the match length and square ones the token size, so "Short" means 8 in the
  // first and 2 in the second.
  std::fprintf(out, "NumberOf(Tiny)Matches[Short]Window (%d)[%d]: %" PRIu64 "\n", 4, 2,
               count(s.NumberOfTinyMatchesShortWindow));
  std::fprintf(out, "NumberOf(Short)Matches[Short]Window (%d)[%d]: %" PRIu64 "\n", 8, 2,
               count(s.NumberOfShortMatchesShortWindow));
  std::fprintf(out, "NumberOf(Medium)Matches[Short]Window (%d)[%d]: %" PRIu64 "\n", 12, 2,
               count(s.NumberOfMediumMatchesShortWindow));
  std::fprintf(out, "NumberOf(Long)Matches[Short]Window (%d)[%d]: %" PRIu64 "\n", 16, 2,
               count(s.NumberOfLongMatchesShortWindow));
  // In kMatchTries a 3-byte token serves both R256K and R1M, so token size alone does not tell
  // those regions apart.
  std::fprintf(out, "NumberOf(Tiny)Matches[Medium]Window (%d)[%d]: %" PRIu64 "\n", 4, 3,
               count(s.NumberOfTinyMatchesMediumWindow));
  std::fprintf(out, "NumberOf(Short)Matches[Medium]Window (%d)[%d]: %" PRIu64 "\n", 8, 3,
               count(s.NumberOfShortMatchesMediumWindow));
  std::fprintf(out, "NumberOf(Medium)Matches[Medium]Window (%d)[%d]: %" PRIu64 "\n", 12, 3,
               count(s.NumberOfMediumMatchesMediumWindow));
  std::fprintf(out, "NumberOf(Long)Matches[Medium]Window (%d)[%d]: %" PRIu64 "\n", 16, 3,
               count(s.NumberOfLongMatchesMediumWindow));
  // There is no Tiny row here: kMatchTries pairs 4-byte tokens only with lengths 8, 12 and 16.
  std::fprintf(out, "NumberOf(Short)Matches[Long]Window (%d)[%d]: %" PRIu64 "\n", 8, 4,
               count(s.NumberOfShortMatchesLongWindow));
  std::fprintf(out, "NumberOf(Medium)Matches[Long]Window (%d)[%d]: %" PRIu64 "\n", 12, 4,
               count(s.NumberOfMediumMatchesLongWindow));
  std::fprintf(out, "NumberOf(Long)Matches[Long]Window (%d)[%d]: %" PRIu64 "\n", 16, 4,
               count(s.NumberOfLongMatchesLongWindow));
  // Hands buffered text on before returning, since the stream is not closed here.
  std::fflush(out);
}

}  // namespace velorinth
