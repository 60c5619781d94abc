// Random access on chunked streams: the chunk index read from the trailer, and a range of decoded
// bytes decoded from the chunks that hold it, on threads, whatever holds the stream (memory, a
// file, a read callback).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capi_internal.h"
#include "codec.h"
#include "velorinth.h"

namespace velorinth::capi {

namespace {

// Reads size bytes at offset into dst; false on failure. Called from several threads at once.
using ReadAt = std::function<bool(uint8_t* dst, size_t size, uint64_t offset)>;

// Loops because one pread may give fewer bytes than asked for. The position is passed on each
// call, so threads sharing fd do not disturb one another's place in the file. A size of 0 succeeds
// without a system call.
bool pread_all(int fd, uint8_t* dst, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, dst, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the file became shorter
    dst += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

}  // namespace velorinth::capi

// An open function sets the way to read, load fills the three arrays, and after that reads of
// ranges only look at them. The worker threads of one read share the index without a lock; the one
// member they change is the atomic counter.
struct velorinth_index {
  velorinth::capi::ReadAt read;
  // Not owned. When it is set, decode_part takes the tokens straight from here instead of copying
  // them through read.
  const uint8_t* memory = nullptr;  // the whole stream, for the in-memory form
  // Stays -1 for an index opened on a caller's descriptor, so freeing the index leaves that
  // descriptor open.
  int owned_fd = -1;                // the file opened by path
  uint64_t stream_size = 0;
  std::vector<velorinth::ChunkRecord> records;
  std::vector<uint64_t> stream_start;   // of each chunk's tokens
  // One entry longer than records: chunks decoding to 100, 100 and 50 bytes give 0, 100, 200, 250.
  // It is sorted, which the binary searches in velorinth_index_read rely on.
  std::vector<uint64_t> decoded_start;  // of each chunk's decoded bytes, and the total last
  std::atomic<size_t> chunks_decoded{0};

  ~velorinth_index() {
    if (owned_fd >= 0) ::close(owned_fd);
  }
};

using namespace velorinth;
using namespace velorinth::capi;

namespace {

// Reads and checks the marker and the trailer of the stream behind index->read.
int load(velorinth_index* index) {
  const uint64_t size = index->stream_size;
  uint8_t marker[kStartMarkerSize];
  if (size < kStartMarkerSize) return VELORINTH_ERROR_DAMAGED;
  if (!index->read(marker, sizeof marker, 0)) return VELORINTH_ERROR_READ;
  const bool marked = has_start_marker(marker, sizeof marker);
  uint8_t footer[kTrailerFooterSize];
  uint64_t trailer = 0;
  TrailerStatus status = TrailerStatus::kNone;
  // A stream too short for a footer keeps kNone and is handled like one without a trailer. The
  // test also keeps size - sizeof footer from wrapping below zero.
  if (size >= kTrailerFooterSize) {
    if (!index->read(footer, sizeof footer, size - sizeof footer)) return VELORINTH_ERROR_READ;
    status = read_trailer_footer(footer, sizeof footer, &trailer);
  }
  if (status == TrailerStatus::kNone) {
    return marked ? VELORINTH_ERROR_TRUNCATED : VELORINTH_ERROR_DAMAGED;
  }
  // The trailer's length comes from the stream itself, so it is held against size before it sets
  // an allocation and is subtracted from size below.
  if (!marked || status != TrailerStatus::kValid || trailer > size) return VELORINTH_ERROR_DAMAGED;
  std::vector<uint8_t> tail(trailer);
  if (!index->read(tail.data(), tail.size(), size - trailer)) return VELORINTH_ERROR_READ;
  TrailerInfo info{};
  // A trailer that is consistent in itself is still refused when the stream size it states is not
  // the source's actual length.
  if (find_trailer(tail.data(), tail.size(), &info) != TrailerStatus::kValid ||
      info.stream_size != size) {
    return VELORINTH_ERROR_DAMAGED;
  }
  if (info.chunk_count == 0) return VELORINTH_ERROR_NO_INDEX;
  index->records.resize(info.chunk_count);
  index->stream_start.resize(info.chunk_count);
  index->decoded_start.resize(info.chunk_count + size_t{1});
  // The chunks' tokens lie back to back after the start marker, so both starts are running sums.
  // Stream sizes 40 and 30 with decoded sizes 100 and 50 give token starts kStartMarkerSize and
  // kStartMarkerSize + 40, and decoded starts 0, 100 and the total 150.
  uint64_t at = kStartMarkerSize, decoded = 0;
  for (uint32_t i = 0; i < info.chunk_count; ++i) {
    index->records[i] = read_chunk_record(tail.data(), tail.size(), info, i);
    index->stream_start[i] = at;
    index->decoded_start[i] = decoded;
    at += index->records[i].stream_size;
    decoded += index->records[i].decoded_size;
  }
  index->decoded_start[info.chunk_count] = decoded;
  return VELORINTH_OK;
}

// Owns the index until load succeeds; on a failure it is destroyed here and *out is left
// untouched.
int open_with(std::unique_ptr<velorinth_index> index, velorinth_index** out) {
  const int status = load(index.get());
  if (status == VELORINTH_OK) *out = index.release();
  return status;
}

// Decodes chunk i's bytes that fall in [from, to) into dst, which stands for decoded byte from.
int decode_part(velorinth_index* index, size_t i, uint64_t from, uint64_t to, uint8_t* dst,
                std::vector<uint8_t>& stream, std::vector<uint8_t>& decoded) {
  const ChunkRecord& record = index->records[i];
  const uint64_t start = index->decoded_start[i];
  const uint8_t* tokens;
  if (index->memory != nullptr) {
    tokens = index->memory + index->stream_start[i];  // the next chunk or the trailer follows
  } else {
    // The buffer is reused from chunk to chunk, so the slack after the tokens is zeroed each time;
    // otherwise it could hold bytes of an earlier chunk.
    stream.resize(record.stream_size + kDecodeSlack);
    std::memset(stream.data() + record.stream_size, 0, kDecodeSlack);
    if (!index->read(stream.data(), record.stream_size, index->stream_start[i])) {
      return VELORINTH_ERROR_READ;
    }
    tokens = stream.data();
  }
  // For the range [150, 320), a chunk covering [100, 200) gives lo 150 and hi 200 and is partial;
  // one covering [200, 300) is whole and decodes directly to dst + 50.
  const uint64_t lo = std::max(from, start), hi = std::min(to, start + record.decoded_size);
  const bool whole = lo == start && hi == start + record.decoded_size;
  uint8_t* target = dst + (lo - from);
  // A partial chunk cannot go straight to dst, since its bytes outside the range would land
  // outside the caller's part. It is decoded in full here and the overlap copied out afterwards.
  if (!whole) {
    decoded.resize(record.decoded_size);
    target = decoded.data();
  }
  // decode_chunk writes exactly the chunk's decoded bytes: in place when they all belong to
  // the range.
  const DecodeStatus status = decode_chunk(tokens, record, target);
  // Counted before the status is looked at, so a chunk that fails to decode counts too, while one
  // that could not be read does not. Relaxed order is enough for a plain tally.
  index->chunks_decoded.fetch_add(1, std::memory_order_relaxed);
  if (status != DecodeStatus::kOk) return VELORINTH_ERROR_DAMAGED;
  if (!whole) std::memcpy(dst + (lo - from), decoded.data() + (lo - start), hi - lo);
  return VELORINTH_OK;
}

}  // namespace

extern "C" {

int velorinth_index_open_memory(const void* src, size_t src_size, velorinth_index** index) {
  if ((src == nullptr && src_size > 0) || index == nullptr) return VELORINTH_ERROR_ARGUMENT;
  return guarded([&] {
    auto made = std::make_unique<velorinth_index>();
    const auto* base = static_cast<const uint8_t*>(src);
    made->memory = base;
    made->stream_size = src_size;
    // Checks no bounds itself: load compares each offset and length with the stream size before it
    // reads.
    made->read = [base](uint8_t* dst, size_t size, uint64_t offset) {
      std::memcpy(dst, base + offset, size);
      return true;
    };
    return open_with(std::move(made), index);
  });
}

int velorinth_index_open_fd(int fd, velorinth_index** index) {
  if (fd < 0 || index == nullptr) return VELORINTH_ERROR_ARGUMENT;
  struct stat st;
  if (::fstat(fd, &st) != 0) return VELORINTH_ERROR_READ;
  // The size from fstat is taken as the stream's length, and pread needs a source that can be read
  // at any offset; a pipe offers neither.
  if (!S_ISREG(st.st_mode)) return VELORINTH_ERROR_ARGUMENT;
  return guarded([&] {
    auto made = std::make_unique<velorinth_index>();
    made->stream_size = static_cast<uint64_t>(st.st_size);
    made->read = [fd](uint8_t* dst, size_t size, uint64_t offset) {
      return pread_all(fd, dst, size, offset);
    };
    return open_with(std::move(made), index);
  });
}

int velorinth_index_open_path(const char* path, velorinth_index** index) {
  if (path == nullptr || index == nullptr) return VELORINTH_ERROR_ARGUMENT;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return VELORINTH_ERROR_READ;
  velorinth_index* opened = nullptr;
  const int status = velorinth_index_open_fd(fd, &opened);
  // owned_fd is still -1 while velorinth_index_open_fd runs, so an index dropped on failure does
  // not close fd, and the close here is the only one.
  if (status != VELORINTH_OK) {
    ::close(fd);
    return status;
  }
  opened->owned_fd = fd;
  *index = opened;
  return VELORINTH_OK;
}

int velorinth_index_open_reader(velorinth_read_fn read, void* opaque, uint64_t stream_size,
                                velorinth_index** index) {
  if (read == nullptr || index == nullptr) return VELORINTH_ERROR_ARGUMENT;
  return guarded([&] {
    auto made = std::make_unique<velorinth_index>();
    made->stream_size = stream_size;
    // The callback reports success as 0, ReadAt as true.
    made->read = [read, opaque](uint8_t* dst, size_t size, uint64_t offset) {
      return read(opaque, dst, size, offset) == 0;
    };
    return open_with(std::move(made), index);
  });
}

void velorinth_index_free(velorinth_index* index) { delete index; }

// back() is valid because an index is handed out only after load has filled decoded_start, total
// included.
size_t velorinth_index_decoded_size(const velorinth_index* index) {
  return index == nullptr ? 0 : index->decoded_start.back();
}

size_t velorinth_index_chunk_count(const velorinth_index* index) {
  return index == nullptr ? 0 : index->records.size();
}

int velorinth_index_chunk_range(const velorinth_index* index, size_t chunk,
                                size_t* decoded_offset, size_t* decoded_size) {
  if (index == nullptr || chunk >= index->records.size() || decoded_offset == nullptr ||
      decoded_size == nullptr) {
    return VELORINTH_ERROR_ARGUMENT;
  }
  *decoded_offset = index->decoded_start[chunk];
  *decoded_size = index->records[chunk].decoded_size;
  return VELORINTH_OK;
}

size_t velorinth_index_chunks_decoded(const velorinth_index* index) {
  return index == nullptr ? 0 : index->chunks_decoded.load(std::memory_order_relaxed);
}

int velorinth_index_read(velorinth_index* index, size_t offset, void* dst, size_t size,
                         size_t* dst_produced, unsigned threads) {
  if (index == nullptr || dst_produced == nullptr || (dst == nullptr && size > 0)) {
    return VELORINTH_ERROR_ARGUMENT;
  }
  const uint64_t total = index->decoded_start.back();
  // Past this test total - offset is above zero, and the search for the first chunk stops at an
  // entry before the total.
  if (offset >= total || size == 0) {
    *dst_produced = 0;
    return VELORINTH_OK;
  }
  // size is cut to what remains before it is added, so offset + size cannot overflow: total 250,
  // offset 240 and size 100 give end 250.
  const uint64_t end = std::min<uint64_t>(total, offset + std::min<uint64_t>(size, total - offset));
  const auto& starts = index->decoded_start;
  // The chunks that hold [offset, end): from the last that starts at or before offset.
  const size_t first =
      static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
  // One past the last chunk needed. With starts 0, 100, 200, 250, the range [150, 200) gives first
  // 1 and last 2, chunk 1 alone; an end of 201 gives last 3.
  const size_t last =
      static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), end) - starts.begin());
  auto* out = static_cast<uint8_t*>(dst);
  return guarded([&] {
    std::atomic<size_t> next{first};
    std::atomic<int> failure{VELORINTH_OK};
    // Run by the calling thread and each helper. Chunks are claimed from the shared counter and
    // write separate parts of dst, so no lock is needed; the two buffers belong to the thread and
    // are reused.
    auto work = [&] {
      std::vector<uint8_t> stream, decoded;
      for (size_t i; failure.load() == VELORINTH_OK && (i = next.fetch_add(1)) < last;) {
        int status;
        // An exception leaving a helper's function would end the process, so running out of memory
        // is turned into a status inside the thread.
        try {
          status = decode_part(index, i, offset, end, out, stream, decoded);
        } catch (const std::bad_alloc&) {
          status = VELORINTH_ERROR_NO_MEMORY;
        }
        if (status != VELORINTH_OK) {
          // Only the first failure is kept. The others stop claiming chunks once they see it, but
          // finish the one in hand.
          int expected = VELORINTH_OK;
          failure.compare_exchange_strong(expected, status);
        }
      }
    };
    const size_t chunks = last - first;
    const unsigned want = threads == 0 ? available_cpus() : threads;
    std::vector<std::thread> helpers;
    // Starts at 1 because the calling thread works too: 4 threads wanted for 2 chunks start one
    // helper.
    for (size_t t = 1; t < std::min<size_t>(want, chunks); ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads already had do the rest
      }
    }
    work();
    // The helpers use next, failure and the caller's buffer by reference, so they must all have
    // ended before this returns, also after a failure.
    for (std::thread& t : helpers) t.join();
    if (failure.load() != VELORINTH_OK) return failure.load();
    *dst_produced = static_cast<size_t>(end - offset);
    return VELORINTH_OK;
  });
}

}  // extern "C"
