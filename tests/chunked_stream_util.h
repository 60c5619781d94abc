// Chunked streams put together by hand, so that a test can make their records lie.
#ifndef VELORINTH_CHUNKED_STREAM_UTIL_H
#define VELORINTH_CHUNKED_STREAM_UTIL_H

#include <gtest/gtest.h>

#include <vector>

#include "codec.h"
#include "support.h"

namespace velorinth::test {

// The record that matches a chunk's tokens and decoded bytes.
inline ChunkRecord record_of(const Bytes& stream, const Bytes& decoded) {
  return {static_cast<uint32_t>(stream.size()), static_cast<uint32_t>(decoded.size()),
          checksum_of(decoded.data(), decoded.size()), checksum_of(stream.data(), stream.size())};
}

// The marker, the chunks' tokens back to back and a valid trailer holding `records` as given and
// the size and checksum of `whole`, the bytes the tokens decode to.
inline Bytes assemble_chunked(const std::vector<Bytes>& streams,
                              const std::vector<ChunkRecord>& records, const Bytes& whole) {
  Bytes s(kStartMarkerSize);
  write_start_marker(s.data());
  for (const Bytes& c : streams) s.insert(s.end(), c.begin(), c.end());
  Checksum head;
  head.update(s.data(), s.size());
  const size_t head_size = s.size();
  s.resize(head_size + trailer_size(static_cast<uint32_t>(records.size())));
  EXPECT_NE(write_trailer(head_size, head, whole.size(), checksum_of(whole.data(), whole.size()),
                          records.data(), static_cast<uint32_t>(records.size()),
                          s.data() + head_size),
            0u);
  return s;
}

// Two chunks whose trailer is valid but whose second record's decoded checksum is wrong: only a
// reader that checks each chunk against its record can tell. *whole receives what the tokens
// decode to.
inline Bytes chunked_with_a_lying_record(const Bytes& a, const Bytes& b, const Bytes& sa,
                                         const Bytes& sb, Bytes* whole) {
  *whole = a;
  whole->insert(whole->end(), b.begin(), b.end());
  std::vector<ChunkRecord> records = {record_of(sa, a), record_of(sb, b)};
  records[1].checksum ^= 1;
  return assemble_chunked({sa, sb}, records, *whole);
}

}  // namespace velorinth::test

#endif  // VELORINTH_CHUNKED_STREAM_UTIL_H
