// The file layer of src/stream on its own: reading to the end of a file that grows or measures
// wrong, opening without blocking, and the output file's temporary name, modes and removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input_file.h"
#include "output_file.h"
#include "process_guard.h"
#include "support.h"

namespace velorinth::test {
namespace {

using Names = std::vector<std::string>;

struct Block {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  explicit Block(uint64_t bytes) : data(static_cast<uint8_t*>(std::malloc(bytes))), capacity(bytes) {}
  ~Block() { std::free(data); }
};

// Opens `path`, then appends `more` through another descriptor before the read: what was
// measured at the opening is no longer the file's length, and the read takes everything.
TEST(InputFileTest, ReadsAFileThatGrewAfterItWasMeasured) {
  const struct {
    const char* name;
    size_t first, more;
  } cases[] = {
      {"grows_within_a_probe", 1000, 3000},
      {"grows_past_several_probes", 1000, 300000},
      {"empty_then_grows", 0, 70000},
      {"does_not_grow", 5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const Bytes all = random_bytes(c.first + c.more, 9);
    folder.write("f", Bytes(all.begin(), all.begin() + static_cast<long>(c.first)));
    InputFile in;
    ASSERT_TRUE(in.open((folder.work() / "f").string()));
    ASSERT_TRUE(in.is_regular());
    EXPECT_EQ(in.measured_size(), c.first);
    {
      const int appender = ::open((folder.work() / "f").c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(appender, 0);
      ASSERT_TRUE(write_all(appender, all.data() + c.first, c.more));
      ::close(appender);
    }
    Block block(in.measured_size() + kBufferSlack);
    const uint8_t* first_block = block.data;
    uint64_t size = 0;
    ASSERT_TRUE(read_to_end(in.fd(), &block.data, &block.capacity, kBufferSlack, kMaxInputSize,
                            &size));
    ASSERT_EQ(size, all.size());
    EXPECT_GE(block.capacity, size + kBufferSlack);
    EXPECT_EQ(std::memcmp(block.data, all.data(), all.size()), 0);
    // A block that already held the whole file is not moved to find its end.
    if (c.more == 0) {
      EXPECT_EQ(block.data, first_block);
    }
  }
}

TEST(InputFileTest, MoreThanTheLimitIsRefused) {
  TempFolder folder;
  folder.write("f", Bytes(4097, 1));
  InputFile in;
  ASSERT_TRUE(in.open((folder.work() / "f").string()));
  Block block(16);
  uint64_t size = 0;
  errno = 0;
  EXPECT_FALSE(read_to_end(in.fd(), &block.data, &block.capacity, 8, 4096, &size));
  EXPECT_EQ(errno, EFBIG);
}

TEST(InputFileTest, FifoWithoutWriterOpensAtOnceAndIsNotRegular) {
  TempFolder folder;
  const auto fifo = folder.work() / "p";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  InputFile in;
  ASSERT_TRUE(in.open(fifo.string()));  // would block for ever without O_NONBLOCK
  EXPECT_FALSE(in.is_regular());
  // The descriptor reads blocking again once open.
  EXPECT_EQ(::fcntl(in.fd(), F_GETFL) & O_NONBLOCK, 0);
  InputFile missing;
  EXPECT_FALSE(missing.open((folder.work() / "none").string()));
  EXPECT_EQ(errno, ENOENT);
}

bool is_temporary(const std::string& name) { return name.rfind(kTemporaryPrefix, 0) == 0; }

// Both kinds of temporary file; the unnamed one where the folder's file system offers it (else
// the output falls back to the named one, which is then what the unnamed case checks too).
constexpr TemporaryKind kKinds[] = {TemporaryKind::kNamed, TemporaryKind::kUnnamedWherePossible};

std::string kind_name(TemporaryKind kind) {
  return kind == TemporaryKind::kNamed ? "named" : "unnamed where possible";
}

TEST(OutputFileTest, TemporaryUntilCommitThenReplacesTheTarget) {
  for (const TemporaryKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    TempFolder folder;
    folder.write("out", {'o', 'l', 'd'});
    OutputFile out;
    ASSERT_TRUE(out.create((folder.work() / "out").string(), kind));
    const Names names = folder.listing();
    if (kind == TemporaryKind::kUnnamedWherePossible && offers_unnamed_files(folder.work())) {
      // Nothing in the folder but the target: the file has no name until the commit.
      EXPECT_TRUE(out.is_unnamed());
      EXPECT_EQ(names, Names{"out"});
      EXPECT_STREQ(out.temporary_name(), "");
    } else {
      EXPECT_FALSE(out.is_unnamed());
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[0], out.temporary_name());
      EXPECT_TRUE(is_temporary(names[0]));
      EXPECT_EQ(std::strlen(out.temporary_name()), kTemporaryNameLength);
    }
    struct stat st {};
    ASSERT_EQ(::fstat(out.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // nobody else reads a half-written output
    // Written from another thread, as a writer thread of a streaming run does.
    const Bytes data = random_bytes(100000, 2);
    bool written = false;
    std::thread writer([&] { written = out.write(data.data(), data.size()); });
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(folder.read("out"), (Bytes{'o', 'l', 'd'}));
    ASSERT_TRUE(out.commit(FileMeta{}));
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(folder.listing(), Names{"out"});
    EXPECT_TRUE(folder.read("out") == data);
  }
}

// An unnamed file gets its name only at the commit: before, no file of the target's name, and
// after, the file whole, with its mode.
TEST(OutputFileTest, UnnamedFileIsNamedAtTheCommit) {
  TempFolder folder;
  if (!offers_unnamed_files(folder.work())) GTEST_SKIP() << "no unnamed files on this file system";
  OutputFile out;
  ASSERT_TRUE(out.create((folder.work() / "new").string(), TemporaryKind::kUnnamedWherePossible));
  ASSERT_TRUE(out.is_unnamed());
  ASSERT_TRUE(out.write("abc", 3));
  EXPECT_EQ(folder.listing(), Names{});
  FileMeta meta;
  meta.from_input = true;
  meta.mode = S_IFREG | 0640;
  meta.uid = ::geteuid();
  meta.gid = ::getegid();
  meta.mtime = timespec{1000000000, 0};
  meta.atime = meta.mtime;
  ASSERT_TRUE(out.commit(meta));
  EXPECT_EQ(folder.listing(), Names{"new"});
  EXPECT_EQ(folder.read("new"), (Bytes{'a', 'b', 'c'}));
  struct stat st {};
  ASSERT_EQ(::stat((folder.work() / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_nlink, 1u);
}

// Without replace, a file that took the target's name after create() is kept, and the
// temporary file goes; with nothing in the way the commit is as with replace.
TEST(OutputFileTest, CommitWithoutReplaceKeepsAFileThatAppeared) {
  for (const TemporaryKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    TempFolder folder;
    OutputFile out;
    ASSERT_TRUE(out.create((folder.work() / "out").string(), kind));
    ASSERT_TRUE(out.write("new", 3));
    folder.write("out", {'o', 'l', 'd'});
    errno = 0;
    EXPECT_FALSE(out.commit(FileMeta{}, false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(folder.listing(), Names{"out"});
    EXPECT_EQ(folder.read("out"), (Bytes{'o', 'l', 'd'}));

    OutputFile fresh;
    ASSERT_TRUE(fresh.create((folder.work() / "fresh").string(), kind));
    ASSERT_TRUE(fresh.write("new", 3));
    ASSERT_TRUE(fresh.commit(FileMeta{}, false));
    EXPECT_EQ(folder.listing(), (Names{"fresh", "out"}));
    EXPECT_EQ(folder.read("fresh"), (Bytes{'n', 'e', 'w'}));
  }
}

TEST(OutputFileTest, WithoutAnInputTheModeIsTheUmasks) {
  for (const TemporaryKind kind : kKinds) {
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
      SCOPED_TRACE(kind_name(kind) + " " + std::to_string(mask));
      TempFolder folder;
      const mode_t saved = ::umask(mask);
      OutputFile out;
      const bool created = out.create((folder.work() / "out").string(), kind);
      ::umask(saved);
      ASSERT_TRUE(created);
      ASSERT_TRUE(out.commit(FileMeta{}));
      struct stat st {};
      ASSERT_EQ(::stat((folder.work() / "out").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
  }
}

TEST(OutputFileTest, TheUmaskIsReadWithoutChangingIt) {
  const mode_t saved = ::umask(0);
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{0777}}) {
    ::umask(mask);
    EXPECT_EQ(current_umask(), mask);
    EXPECT_EQ(::umask(saved), mask);
  }
}

TEST(OutputFileTest, DiscardAndDestructorRemoveTheTemporaryFile) {
  for (const TemporaryKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    TempFolder folder;
    folder.write("kept", {'k'});
    {
      OutputFile out;
      ASSERT_TRUE(out.create((folder.work() / "kept").string(), kind));
      ASSERT_TRUE(out.write("abc", 3));
      out.discard();
      EXPECT_EQ(folder.listing(), Names{"kept"});
      out.discard();
      ASSERT_TRUE(out.create((folder.work() / "kept").string(), kind));
      EXPECT_EQ(folder.listing().size(), out.is_unnamed() ? 1u : 2u);
    }
    EXPECT_EQ(folder.listing(), Names{"kept"});
    EXPECT_EQ(folder.read("kept"), Bytes{'k'});
  }
}

TEST(OutputFileTest, TargetsThatCannotBeCreatedFailAtOnce) {
  for (const TemporaryKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    TempFolder folder;
    std::filesystem::create_directory(folder.work() / "dir");
    const struct {
      std::string target;
      int error;
    } cases[] = {
        {"", ENOENT},
        {(folder.work() / "missing/out").string(), ENOENT},
        {(folder.work() / "dir").string(), EISDIR},
        {(folder.work() / "dir").string() + "/", ENOENT},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      OutputFile out;
      errno = 0;
      EXPECT_FALSE(out.create(c.target, kind));
      EXPECT_EQ(errno, c.error);
      EXPECT_FALSE(out.is_open());
    }
    EXPECT_EQ(folder.listing(), Names{"dir"});
  }
}

// The slots hold the named files; unnamed ones take none, so that more of them may be open.
TEST(OutputFileTest, EveryTemporarySlotCanBeHeldAtOnce) {
  TempFolder folder;
  std::vector<std::unique_ptr<OutputFile>> outs;
  for (int i = 0; i < kMaxTemporaryFiles; ++i) {
    outs.push_back(std::make_unique<OutputFile>());
    const std::string name = std::to_string(i);
    ASSERT_TRUE(outs.back()->create((folder.work() / name).string(), TemporaryKind::kNamed));
  }
  OutputFile one_more;
  EXPECT_FALSE(one_more.create((folder.work() / "extra").string(), TemporaryKind::kNamed));
  EXPECT_EQ(errno, EMFILE);
  if (offers_unnamed_files(folder.work())) {
    EXPECT_TRUE(one_more.create((folder.work() / "extra").string(),
                                TemporaryKind::kUnnamedWherePossible));
    EXPECT_TRUE(one_more.is_unnamed());
    one_more.discard();
  }
  EXPECT_EQ(folder.listing().size(), static_cast<size_t>(kMaxTemporaryFiles));
  // remove_temporary_files() is what a path to _exit calls; it removes every one.
  remove_temporary_files();
  EXPECT_EQ(folder.listing(), Names{});
  outs.clear();
  EXPECT_TRUE(one_more.create((folder.work() / "extra").string(), TemporaryKind::kNamed));
}

}  // namespace
}  // namespace velorinth::test
