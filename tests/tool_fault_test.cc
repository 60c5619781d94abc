// The whole program under faults: a full disk, an output folder that is read-only, missing or
// in the way, inputs that are not regular files or too large. In every case the run ends with
// the one-line message and status 13, nothing on standard error, no temporary file left behind,
// and any existing output file exactly as it was. A folder that refuses the output's temporary
// file, or a folder in the output's place, is reported before the work.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "codec.h"
#include "support.h"

namespace velorinth::test {
namespace {

// The console text of a compression run of `input` up to its throughput line.
std::string compression_lines(const Bytes& input) {
  return captured([&](FILE* f) {
    std::fprintf(f, "Compressing %d bytes ...\n", static_cast<int>(input.size()));
    Bytes stream(max_stream_size(input.size()) + kBufferSlack);
    CompressionStats stats;
    encode_stream(input.data(), static_cast<uint32_t>(input.size()), stream.data(), &stats, f);
    print_compression_report(stats, f);
    std::fprintf(f, "RAM-to-RAM performance: # bytes/s.\n");
  });
}

class ToolFaultTest : public TempFolderTest {
 protected:
  void TearDown() override {
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs of `bytes` at dir_/name; false (with the reason in *why) when not allowed.
  bool mount_tmpfs(const std::string& name, size_t bytes, std::string* why) {
    const fs::path where = dir_ / name;
    fs::create_directory(where);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why = std::string("mounting a tmpfs failed (needs root): ") + std::strerror(errno);
      return false;
    }
    mounts_.push_back(where);
    return true;
  }

  std::vector<fs::path> mounts_;
};

// Fills the file system holding `path` until it refuses another byte.
void fill_up(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> block(65536, 'f');
  for (size_t chunk = block.size(); chunk > 0; chunk /= 2) {
    while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
    }
  }
  ASSERT_EQ(::close(fd), 0);
}

struct WriteCase {
  const char* name;
  bool compress;
  bool existing_output;
};

const WriteCase kWriteCases[] = {
    {"compress_new_output", true, false},
    {"compress_over_existing_output", true, true},
    {"decompress_new_output", false, false},
    {"decompress_over_existing_output", false, true},
};

// Sets up the input of a write case in `where`: returns the input name, the output name and
// the expected console text up to the throughput line.
struct Prepared {
  std::string input, output, lines;
};

Prepared prepare(const WriteCase& c, const fs::path& where) {
  Prepared p;
  if (c.compress) {
    const Bytes input = random_bytes(3000, 6);
    p.input = "in.bin";
    p.output = "in.bin.Velorinth";
    write_bytes(where / p.input, input);
    p.lines = compression_lines(input);
  } else {
    const Bytes stream = repeating_stream(4096);
    p.input = "in.Velorinth";
    p.output = "in";
    write_bytes(where / p.input, stream);
    p.lines = decompression_lines(stream.size());
  }
  return p;
}

const Bytes kOldOutput{'o', 'l', 'd', '\n'};

TEST_F(ToolFaultTest, FullDiskLosesNothing) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::string mount_name = std::string("disk_") + c.name;
    if (!mount_tmpfs(mount_name, 256 * 1024, &why)) GTEST_SKIP() << why;
    const fs::path disk = dir_ / mount_name;
    const Prepared p = prepare(c, disk);
    if (c.existing_output) write_bytes(disk / p.output, kOldOutput);
    fill_up(disk / "filler");
    std::set<std::string> before = listing(disk);

    const ProgramRun run = run_program(disk, {p.input});
    EXPECT_EQ(run.status, 13);
    // Decompression writes as it decodes, and stops at the first write that fails.
    const std::string lines =
        c.compress ? p.lines : p.lines.substr(0, p.lines.find("RAM-to-RAM"));
    EXPECT_EQ(mask_times(run.out), banner() + lines + cant("write", p.output));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(listing(disk), before);  // no temporary file, no new output
    if (c.existing_output) {
      EXPECT_EQ(read_file(disk / p.output), kOldOutput);
    }
  }
}

TEST_F(ToolFaultTest, ReadOnlyOutputFolderLosesNothing) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    const std::string folder_name = std::string("ro_") + c.name;
    fs::path folder = dir_ / folder_name;
    // Permissions do not hold back root, so root gets a tmpfs mounted read-only instead.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
      std::string why;
      if (!mount_tmpfs(folder_name, 1 << 20, &why)) GTEST_SKIP() << why;
    } else {
      fs::create_directory(folder);
    }
    const Prepared p = prepare(c, folder);
    if (c.existing_output) write_bytes(folder / p.output, kOldOutput);
    if (as_root) {
      ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    } else {
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::set<std::string> before = listing(folder);

    const ProgramRun run = run_program(folder, {p.input});
    EXPECT_EQ(run.status, 13);
    EXPECT_EQ(run.out, banner() + cant("write", p.output));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(listing(folder), before);
    if (c.existing_output) {
      EXPECT_EQ(read_file(folder / p.output), kOldOutput);
    }
    if (!as_root) fs::permissions(folder, fs::perms::owner_all);
  }
}

// An output name that is taken by a folder: the folder and what it holds stay as they were.
TEST_F(ToolFaultTest, OutputNameTakenByAFolder) {
  for (const WriteCase& c : kWriteCases) {
    if (c.existing_output) continue;
    SCOPED_TRACE(c.name);
    const fs::path here = dir_ / c.name;
    fs::create_directory(here);
    const Prepared p = prepare(c, here);
    fs::create_directory(here / p.output);
    write_bytes(here / p.output / "kept", kOldOutput);
    const std::set<std::string> before = listing(here);

    const ProgramRun run = run_program(here, {p.input});
    EXPECT_EQ(run.status, 13);
    EXPECT_EQ(run.out, banner() + cant("write", p.output));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(listing(here), before);
    EXPECT_EQ(listing(here / p.output), std::set<std::string>{"kept"});
    EXPECT_EQ(read_file(here / p.output / "kept"), kOldOutput);
  }
}

// The output's folder goes away while the program decodes: it is removed with all it holds, the
// temporary file included, as soon as the "Decompressing" line appears. Benchmark mode's 64
// passes over a 64 MiB result leave far more time before the write than the removal takes.
TEST_F(ToolFaultTest, OutputFolderGoneBeforeTheWrite) {
  fs::create_directory(dir_ / "sub");
  const Bytes stream = repeating_stream(4 << 20);
  write_bytes(dir_ / "sub" / "big.Velorinth", stream);
  bool removed = false;
  const ProgramRun run = run_program(dir_, {"sub/big.Velorinth", "bench"}, [&](const std::string& out) {
    if (!removed && out.find("Decompressing") != std::string::npos) {
      fs::remove_all(dir_ / "sub");
      removed = true;
    }
  });
  ASSERT_TRUE(removed);
  EXPECT_EQ(run.status, 13);
  EXPECT_EQ(mask_times(run.out), banner() + decompression_lines(stream.size()) +
                                     cant("write", "sub/big"));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(listing(dir_).empty());
}

// The output's folder is renamed while the program runs: the output lands in that folder under
// its new name, whether the rename came before the output was complete or after, and no
// temporary file is left in it.
TEST_F(ToolFaultTest, OutputFolderRenamedWhileWorking) {
  fs::create_directory(dir_ / "sub");
  const Bytes stream = repeating_stream(4 << 20);
  write_bytes(dir_ / "sub" / "big.Velorinth", stream);
  bool renamed = false;
  const ProgramRun run = run_program(dir_, {"sub/big.Velorinth"}, [&](const std::string& out) {
    if (!renamed && out.find("Decompressing") != std::string::npos) {
      fs::rename(dir_ / "sub", dir_ / "moved");
      renamed = true;
    }
  });
  ASSERT_TRUE(renamed);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(mask_times(run.out), banner() + decompression_lines(stream.size()));
  EXPECT_EQ(listing(dir_), std::set<std::string>{"moved"});
  EXPECT_EQ(listing(dir_ / "moved"), (std::set<std::string>{"big", "big.Velorinth"}));
  EXPECT_EQ(fs::file_size(dir_ / "moved" / "big"), 16 * ((uint64_t{4} << 20) + 1));
}

// Inputs that are not regular files, or too large, in both modes.
TEST_F(ToolFaultTest, InputsThatAreNotRegularOrTooLarge) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool as_input_too = true;  // also refused without the extension
  };
  auto sparse = [](uint64_t size) {
    return [size](const fs::path& p) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    };
  };
  int fifo_writer = -1;
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      // A writer end is held open so that opening the FIFO for reading does not block.
      {"fifo",
       [&](const fs::path& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         fifo_writer = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
         ASSERT_GE(fifo_writer, 0);
       }},
      // Inputs of any size are compressed; these stand for streams beyond what decompression
      // takes in one piece.
      {"sparse_2_GiB", sparse(uint64_t{1} << 31), false},
      {"sparse_3_GiB", sparse(uint64_t{3} << 30), false},
      // Its size modulo 2^32 is 5: it must not be taken for a 5-byte file.
      {"sparse_4_GiB_plus_5", sparse((uint64_t{1} << 32) + 5), false},
  };
  for (const Case& c : cases) {
    for (const std::string suffix : {"", ".Velorinth"}) {
      if (suffix.empty() && !c.as_input_too) continue;
      const std::string name = std::string(c.name) + suffix;
      SCOPED_TRACE(name);
      // A compressed file is read whatever its size: 2 GiB of zeros is a stream that decodes to
      // nothing, refused once read (larger ones would only take longer).
      const bool big_stream = suffix == ".Velorinth" && std::string(c.name).rfind("sparse", 0) == 0;
      if (big_stream && std::string(c.name) != "sparse_2_GiB") continue;
      c.make(dir_ / name);
      const std::set<std::string> before = listing(dir_);
      const ProgramRun run = run_program(dir_, {name});
      EXPECT_EQ(run.status, 13);
      EXPECT_EQ(run.out, banner() + (big_stream ? "Decompressing 2147483648 bytes ...\n" +
                                                      cant("decode", name)
                                                : cant("read", name)));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(listing(dir_), before);
      fs::remove_all(dir_ / name);
      if (fifo_writer >= 0) ::close(fifo_writer);
      fifo_writer = -1;
    }
  }
}

// An allocation that fails: with the address space held to 300 MiB, the decoding window of
// 448 MiB cannot be had. AddressSanitizer reserves far more than that for itself, so the case is
// left to the builds without it.
TEST_F(ToolFaultTest, NotEnoughMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room to start";
#endif
  write_bytes(dir_ / "x.Velorinth", repeating_stream(4));
  const ProgramRun run = run_program(dir_, {"x.Velorinth"}, {}, rlim_t{300} << 20);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 13);
  EXPECT_EQ(run.out, banner() + "Velorinth: Not enough memory for 'x.Velorinth' file.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listing(dir_), std::set<std::string>{"x.Velorinth"});
}

// Memory that runs out inside the encoder, whose index needs several bytes per input byte on top
// of the driver's two buffers: the address space is held to 300 MiB, room for the buffers of a
// 48 MiB input (about 140 MiB) but not for its 192 MiB of answers. The run ends with the message
// and status 13, not an abort, and leaves no file.
TEST_F(ToolFaultTest, NotEnoughMemoryWhileEncoding) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room to start";
#endif
  write_bytes(dir_ / "r.bin", random_bytes(size_t{48} << 20, 7));
  const ProgramRun run = run_program(dir_, {"r.bin"}, {}, rlim_t{300} << 20);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 13);
  EXPECT_EQ(run.out, banner() + "Compressing 50331648 bytes ...\n"
                                "Velorinth: Not enough memory for 'r.bin' file.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listing(dir_), std::set<std::string>{"r.bin"});
}

// Compressing the same file twice gives the same bytes, and they decompress to the input.
TEST_F(ToolFaultTest, CompressionIsRepeatable) {
  const Bytes input = read_file(std::string(VELORINTH_SOURCE_DIR) + "/tests/data/sample.txt");
  ASSERT_FALSE(input.empty());
  Bytes streams[2];
  for (int i = 0; i < 2; ++i) {
    const fs::path here = dir_ / ("run" + std::to_string(i));
    fs::create_directory(here);
    write_bytes(here / "sample.txt", input);
    const ProgramRun run = run_program(here, {"sample.txt"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(mask_times(run.out), banner() + compression_lines(input));
    EXPECT_EQ(run.err, "");
    streams[i] = read_file(here / "sample.txt.Velorinth");
  }
  ASSERT_FALSE(streams[0].empty());
  EXPECT_EQ(streams[0], streams[1]);

  const fs::path back = dir_ / "back";
  fs::create_directory(back);
  write_bytes(back / "sample.txt.Velorinth", streams[0]);
  const ProgramRun run = run_program(back, {"sample.txt.Velorinth"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(mask_times(run.out), banner() + decompression_lines(streams[0].size()));
  EXPECT_EQ(read_file(back / "sample.txt"), input);
}

}  // namespace
}  // namespace velorinth::test
