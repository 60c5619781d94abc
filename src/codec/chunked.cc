// Chunked streams: the input cut into chunks that encode_stream codes one by one, on threads
// across chunks, and decoded from the trailer's chunk index, each chunk into its place by its own
// thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "codec.h"
#include "decoder_window.h"
#include "threads.h"
#include "stream_format.h"

namespace velorinth {

namespace {

void add_counters(CompressionStats& sum, const CompressionStats& s) {
  static constexpr uint64_t CompressionStats::*kCounters[] = {
      &CompressionStats::NumberOfFullLiterals,
      &CompressionStats::NumberOfTinyMatchesShortWindow,
      &CompressionStats::NumberOfShortMatchesShortWindow,
      &CompressionStats::NumberOfMediumMatchesShortWindow,
      &CompressionStats::NumberOfLongMatchesShortWindow,
      &CompressionStats::NumberOfTinyMatchesMediumWindow,
      &CompressionStats::NumberOfShortMatchesMediumWindow,
      &CompressionStats::NumberOfMediumMatchesMediumWindow,
      &CompressionStats::NumberOfLongMatchesMediumWindow,
      &CompressionStats::NumberOfShortMatchesLongWindow,
      &CompressionStats::NumberOfMediumMatchesLongWindow,
      &CompressionStats::NumberOfLongMatchesLongWindow,
  };
  static_assert(sizeof(kCounters) / sizeof(kCounters[0]) * sizeof(uint64_t) ==
                    sizeof(CompressionStats),
                "every counter is summed");
  for (auto counter : kCounters) sum.*counter += s.*counter;
}

// Runs work() on the calling thread and on up to extra more threads, and returns when all have
// returned. A thread that cannot be started leaves its share to the others: work() takes its
// items from a shared counter until none is left. If work() throws on any thread, stop() is
// called (so that the others take no more items; it must be safe on any thread), and the first
// exception goes on once all are joined.
// own_work() is what the calling thread runs instead of work(), when it has its own part.
template <typename Work, typename OwnWork, typename Stop>
void run_on_threads(unsigned extra, const Work& work, const OwnWork& own_work, const Stop& stop) {
  FirstError error;
  {
    const auto help = [&] {
      if (!error.run(work)) stop();
    };
    std::vector<std::jthread> helpers;  // joined as they go out of scope
    helpers.reserve(extra);
    while (helpers.size() < extra && try_start_thread(helpers, help)) {
    }
    if (!error.run(own_work)) stop();
  }
  error.rethrow();
}

template <typename Work, typename Stop>
void run_on_threads(unsigned extra, const Work& work, const Stop& stop) {
  run_on_threads(extra, work, work, stop);
}

// The chunk's last bytes: the tokens from ip to ip_end decoded with every test of
// decode_stream_checked and stores of exactly each token's bytes, so that nothing at or past
// out_end is written. Reads nothing past ip_end, and of the output only [out, op). True when the
// tokens are sound and end exactly at out_end.
bool decode_exact_tail(const uint8_t* ip, const uint8_t* ip_end, uint8_t* op,
                       const uint8_t* out_end, const uint8_t* out) {
  while (ip < ip_end) {
    const size_t in_left = static_cast<size_t>(ip_end - ip);
    const uint32_t type = token_type(ip[0]);
    if (type + 1 > in_left) return false;
    uint32_t v = 0;
    for (uint32_t k = 0; k <= type; ++k) v |= uint32_t{ip[k]} << (8 * k);
    const size_t room = static_cast<size_t>(out_end - op);
    if (type == kLiteralType) {
      const uint32_t n = literal_count(v);
      if (n + 1 > in_left || n > room) return false;
      std::memcpy(op, ip + 1, n);
      op += n;
      ip += n + 1;
    } else {
      const uint32_t offset = match_offset(v), length = match_length(v);
      if (offset < length || offset > static_cast<size_t>(op - out) || length > room) {
        return false;
      }
      std::memcpy(op, op - offset, length);  // offset >= length: source and target apart
      op += length;
      ip += type + 1;
    }
  }
  return op == out_end;
}

}  // namespace

ChunkRecord encode_chunk(const uint8_t* input, uint32_t size, uint8_t* output,
                         CompressionStats* stats, unsigned threads, int level) {
  CompressionStats chunk_stats{};
  ChunkRecord record;
  record.stream_size =
      level == kExactLevel
          ? encode_stream(input, size, output, &chunk_stats, nullptr, threads)
          : static_cast<uint32_t>(encode_at_level(input, size, output, level, threads));
  record.decoded_size = size;
  record.checksum = checksum_of(input, size);
  record.stream_checksum = checksum_of(output, record.stream_size);
  if (stats != nullptr) add_counters(*stats, chunk_stats);
  return record;
}

uint64_t encode_chunked_stream(const uint8_t* input, uint64_t size, uint32_t chunk_size,
                               uint8_t* output, CompressionStats* stats, unsigned threads,
                               int level) {
  const uint64_t count = chunk_count(size, chunk_size);
  if (count > kMaxChunkRecords) return 0;
  write_start_marker(output);
  // Chunk i is written at its bound's place, kStartMarkerSize + i * slot, so that no chunk waits
  // for the ones before it; the chunks are moved together once all are written.
  const uint64_t slot = max_stream_size(chunk_size);
  std::vector<ChunkRecord> records(count);
  const unsigned cpus = threads != 0 ? threads : available_cpus();
  const auto workers = static_cast<unsigned>(std::min<uint64_t>(cpus, std::max<uint64_t>(count, 1)));
  std::vector<CompressionStats> worker_stats(workers, CompressionStats{});
  std::atomic<uint64_t> next{0};
  std::atomic<unsigned> worker_ids{0};
  auto work = [&] {
    CompressionStats& sum = worker_stats[worker_ids.fetch_add(1)];
    for (uint64_t i; (i = next.fetch_add(1)) < count;) {
      const uint64_t start = i * chunk_size;
      const auto length = static_cast<uint32_t>(std::min<uint64_t>(chunk_size, size - start));
      records[i] = encode_chunk(input + start, length, output + kStartMarkerSize + i * slot, &sum,
                                std::max(1u, cpus / workers), level);
    }
  };
  run_on_threads(workers - 1, work, [&] { next.store(count); });
  uint64_t head = kStartMarkerSize;
  for (uint64_t i = 0; i < count; ++i) {
    std::memmove(output + head, output + kStartMarkerSize + i * slot, records[i].stream_size);
    head += records[i].stream_size;
  }
  if (stats != nullptr) {
    *stats = CompressionStats{};
    for (const CompressionStats& s : worker_stats) add_counters(*stats, s);
  }
  Checksum head_checksum;
  head_checksum.update(output, head);
  return head + write_trailer(head, head_checksum, size, checksum_of(input, size), records.data(),
                              static_cast<uint32_t>(count), output + head);
}

DecodeStatus decode_chunk(const uint8_t* stream, const ChunkRecord& record, uint8_t* out) {
  if (checksum_of(stream, record.stream_size) != record.stream_checksum) {
    return DecodeStatus::kBadStream;
  }
  const uint8_t* ip = stream;
  const uint8_t* const ip_end = stream + record.stream_size;
  uint8_t* op = out;
  const uint8_t* const out_end = out + record.decoded_size;
  // The fast loop stops before a token that would decode past out_end - 16, so that its 16-byte
  // stores end at out_end at the latest; the exact loop decodes the rest.
  static_assert(kDecodeSlack == 16, "decode_window writes up to 16 bytes past its limit");
  if (record.decoded_size > kDecodeSlack &&
      decode_window(ip, ip_end, false, op, out_end - kDecodeSlack, out) ==
          WindowStop::kBadStream) {
    return DecodeStatus::kBadStream;
  }
  if (!decode_exact_tail(ip, ip_end, op, out_end, out) ||
      checksum_of(out, record.decoded_size) != record.checksum) {
    return DecodeStatus::kBadStream;
  }
  return DecodeStatus::kOk;
}

DecodeStatus decode_stream_parallel(const uint8_t* in, uint64_t in_size, uint8_t* out,
                                    uint64_t out_capacity, uint64_t* decoded, unsigned threads) {
  Verdict verdict;
  return decode_stream_parallel_judged(in, in_size, out, out_capacity, decoded, threads,
                                       &verdict);
}

DecodeStatus decode_stream_parallel_judged(const uint8_t* in, uint64_t in_size, uint8_t* out,
                                           uint64_t out_capacity, uint64_t* decoded,
                                           unsigned threads, Verdict* verdict) {
  StreamEvidence e = ends_evidence(in, in_size);
  if (!e.marked || e.trailer != TrailerStatus::kValid || e.info.chunk_count == 0) {
    return decode_stream_judged(in, in_size, out, out_capacity, decoded, verdict);
  }
  const TrailerInfo& info = e.info;
  // Not one chunked stream (concatenated parts, or a size that does not match): in order.
  if (info.stream_size != in_size) {
    return decode_stream_judged(in, in_size, out, out_capacity, decoded, verdict);
  }
  const auto judged = [&]() -> DecodeStatus {
    const Verdict v = judge_stream(e);
    *verdict = v;
    if (!v.accepted()) return DecodeStatus::kBadStream;
    *decoded = e.decoded_size;
    return DecodeStatus::kOk;
  };
  if (info.decoded_size > out_capacity) {
    // As decode_stream_verified: the stream's bytes are judged before the room for the output.
    e.have_stream_checksum = true;
    e.stream_checksum = checksum_of(in, in_size - kStreamChecksumTail);
    if (e.stream_checksum != info.stream_checksum) return judged();
    return DecodeStatus::kOutputTooSmall;
  }
  // Each chunk's record and its places in the stream and in the output: find_trailer has checked
  // that the records add up to the tokens and the decoded size, so every place lies inside.
  struct Chunk {
    ChunkRecord record;
    uint64_t stream_at, out_at;
  };
  std::vector<Chunk> chunks(info.chunk_count);
  uint64_t stream_at = kStartMarkerSize, out_at = 0;
  for (uint32_t i = 0; i < info.chunk_count; ++i) {
    chunks[i] = {read_chunk_record(in, in_size, info, i), stream_at, out_at};
    stream_at += chunks[i].record.stream_size;
    out_at += chunks[i].record.decoded_size;
  }
  const unsigned cpus = threads != 0 ? threads : available_cpus();
  const unsigned workers = std::min(cpus, info.chunk_count);
  std::atomic<uint32_t> next{0};
  std::atomic<bool> bad{false};
  std::vector<uint8_t> done(chunks.size(), 0);  // under `mutex`
  std::mutex mutex;
  std::condition_variable changed;
  // Decodes chunk i, which the caller has taken, and marks it done.
  const auto decode_taken = [&](uint32_t i) {
    const Chunk& c = chunks[i];
    const bool ok = decode_chunk(in + c.stream_at, c.record, out + c.out_at) == DecodeStatus::kOk;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!ok) bad.store(true, std::memory_order_relaxed);
    done[i] = 1;
    changed.notify_all();
  };
  // Decodes the next chunk nobody has taken; false when none is left.
  const auto decode_next = [&]() -> bool {
    if (bad.load(std::memory_order_relaxed)) return false;
    const uint32_t i = next.fetch_add(1);
    if (i >= chunks.size()) return false;
    decode_taken(i);
    return true;
  };
  // Decodes chunk i if nobody has taken it yet (it is the next to take).
  const auto decode_if_next = [&](uint32_t i) -> bool {
    uint32_t expected = i;
    if (!next.compare_exchange_strong(expected, i + 1)) return false;
    decode_taken(i);
    return true;
  };
  // The stream checksum is one pass over the stream bytes, taken by the first helper to start
  // before it decodes (or by the calling thread when none starts).
  std::atomic<bool> stream_taken{false};
  const auto take_stream_checksum = [&] {
    if (stream_taken.exchange(true)) return;
    e.stream_checksum = checksum_of(in, in_size - kStreamChecksumTail);
  };
  // The calling thread takes the decoded bytes' checksum over the chunks in order as they are
  // done; it decodes a chunk itself only when that chunk is the next nobody has taken, so that
  // the checksum, a pass no other thread can share, never waits for a chunk behind it.
  const auto check_in_order = [&] {
    Checksum sum;
    for (uint32_t i = 0; i < chunks.size() && !bad.load(); ++i) {
      if (!decode_if_next(i)) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done[i] != 0 || bad.load(); });
      }
      if (bad.load()) break;
      sum.update(out + chunks[i].out_at, chunks[i].record.decoded_size);
    }
    e.checksum = sum.digest();
    take_stream_checksum();
  };
  run_on_threads(
      workers - 1,
      [&] {
        take_stream_checksum();
        while (decode_next()) {
        }
      },
      check_in_order, [] {});
  e.have_stream_checksum = true;
  e.chunks_decoded = true;
  e.chunks_sound = !bad.load();
  if (e.chunks_sound) {
    e.decoded = true;
    e.decoded_size = info.decoded_size;
    e.have_checksum = true;
  }
  return judged();
}

}  // namespace velorinth
