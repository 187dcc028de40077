#include "platform/File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/FileFaults.h"
#include "platform/Platform.h"
#include "testing/FileFault.h"
#include "testing/TempDir.h"

namespace duskmere::platform {
namespace {

using duskmere::testing::FileFault;
using duskmere::testing::TempDir;

// The names in a folder, so that a test sees every temporary file left behind.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(SequentialFileTest, ReadsTheFileInBlocksToItsEnd) {
  TempDir dir;
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string path = dir.Write("f", content);
  SequentialFile file;
  file.Open(path);
  EXPECT_EQ(file.Status().Size, content.size());
  std::string seen;
  char block[65536];
  while (const std::size_t n = file.Read(block, sizeof block)) seen.append(block, n);
  EXPECT_EQ(seen, content);
  EXPECT_EQ(file.Read(block, sizeof block), 0u);
}

TEST(SequentialFileTest, OpenAndReadFailuresNameTheFile) {
  TempDir dir;
  const std::string path = dir.Write("f", "abc");
  SequentialFile file;
  EXPECT_EQ(file.TryOpen(dir.File("none")), ENOENT);
  EXPECT_EQ(file.TryOpen(dir.Path()), EISDIR);
  EXPECT_EQ(ErrorOf([&] { file.Open(dir.File("none")); }),
            "Cannot open file \"" + dir.File("none") + "\". " + SystemErrorText(ENOENT));
  FileFault fault(FileStep::Read, "/f", EIO);
  file.Open(path);
  char block[16];
  EXPECT_EQ(ErrorOf([&] { file.Read(block, sizeof block); }),
            "Cannot read file \"" + path + "\". " + SystemErrorText(EIO));
}

TEST(RandomAccessFileTest, ReadsAnywhereAndStopsAtTheEnd) {
  TempDir dir;
  const std::string path = dir.Write("f", "0123456789");
  RandomAccessFile file;
  ASSERT_EQ(file.TryOpen(path), 0);
  char buffer[8] = {};
  EXPECT_EQ(file.ReadAt(3, buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(file.ReadAt(7, buffer, 8), 3u);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(file.ReadAt(10, buffer, 8), 0u);
  EXPECT_EQ(file.ReadAt(1000, buffer, 8), 0u);
  EXPECT_EQ(file.TryOpen(dir.Path()), EISDIR);
  EXPECT_FALSE(file.IsOpen());
}

// A short read is no end of the file: the reader asks again for the rest.
TEST(RandomAccessFileTest, ShortReadsAreReadOn) {
  TempDir dir;
  const std::string path = dir.Write("f", "0123456789");
  FileFault fault(FileStep::Read, "/f", EIO, 4);
  RandomAccessFile file;
  file.Open(path);
  char buffer[10] = {};
  std::size_t n = 0;
  EXPECT_EQ(file.TryReadAt(0, buffer, 10, n), EIO);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
}

// What every failing step of a replacement leaves: the old file and nothing else.
TEST(AtomicFileTest, AFailingStepLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    FileStep step;
    int error;
    std::uint64_t after;
  };
  const Case cases[] = {
      {"create", FileStep::Create, EACCES, 0},
      {"full disk at once", FileStep::Write, ENOSPC, 0},
      {"full disk after a short write", FileStep::Write, ENOSPC, 70000},
      {"flush", FileStep::Sync, EIO, 0},
      {"rename", FileStep::Rename, EXDEV, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.Write("cfg", "old");
    const std::string content(100000, 'n');
    FileFault fault(c.step, "cfg", c.error, c.after);
    AtomicFile file;
    int e = file.TryCreate(target, Flush::Content);
    if (e == 0) e = file.TryWrite(content.data(), content.size());
    if (e == 0) e = file.TryCommit();
    EXPECT_EQ(e, c.error);
    EXPECT_EQ(fault.Strikes(), c.after == 0 ? 1 : 2);
    file.Discard();
    EXPECT_EQ(dir.Read("cfg"), "old");
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"cfg"});
  }
}

#ifndef _WIN32  // permission bits are Linux's
TEST(AtomicFileTest, CommitReplacesKeepingThePermissions) {
  TempDir dir;
  const std::string target = dir.Write("hosts", "old");
  ::chmod(target.c_str(), 0640);
  AtomicFile file;
  file.Create(target, Flush::ContentAndFolder);
  file.Write("new ", 4);
  // Until the commit the old file is there and the new bytes are nobody else's.
  EXPECT_EQ(dir.Read("hosts"), "old");
  struct stat st {};
  ASSERT_EQ(::stat(file.TemporaryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  file.Write("content", 7);
  file.Commit();
  EXPECT_EQ(dir.Read("hosts"), "new content");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"hosts"});
}
#endif

TEST(AtomicFileTest, UncommittedWriterRemovesItsTemporary) {
  TempDir dir;
  {
    AtomicFile file;
    file.Create(dir.File("new"), Flush::Content);
    file.Write("x", 1);
  }
  EXPECT_TRUE(Names(dir.Path()).empty());
  EXPECT_EQ(ErrorOf([&] {
              AtomicFile file;
              file.Create(dir.File("none/x"), Flush::Content);
            }),
            "Cannot create file \"" + dir.File("none/x") + "\". " + SystemErrorText(ENOENT));
}

// A temporary name that is taken, by a file an earlier process left or by a link
// someone put there, is passed over: nothing is written through the link.
#ifndef _WIN32  // no symbolic links without privileges on Windows
TEST(AtomicFileTest, TakenTemporaryNamesAreSkippedAndLinksNotFollowed) {
  TempDir dir;
  const std::string target = dir.Write("cfg", "old");
  const std::string outside = dir.Write("outside/secret", "keep");
  // The counter of temporary names goes up by one a name: the next ones are known.
  const std::string probe = TemporaryNameBeside(target);
  const std::string stem = probe.substr(0, probe.rfind('.') + 1);
  const unsigned next = static_cast<unsigned>(std::stoul(probe.substr(probe.rfind('.') + 1))) + 1;
  dir.Write("cfg" + stem.substr(target.size()) + std::to_string(next), "stale");
  ASSERT_EQ(::symlink(outside.c_str(), (stem + std::to_string(next + 1)).c_str()), 0);
  AtomicFile file;
  file.Create(target, Flush::Content);
  EXPECT_EQ(file.TemporaryPath(), stem + std::to_string(next + 2));
  file.Write("new", 3);
  file.Commit();
  EXPECT_EQ(dir.Read("cfg"), "new");
  EXPECT_EQ(dir.Read("outside/secret"), "keep");
}
#endif

// Flush::None takes no flush step at all (a fetch is not held up by the disk);
// the others fail when the flush does.
TEST(AtomicFileTest, OnlyFlushingReplacementsFlush) {
  for (Flush flush : {Flush::None, Flush::Content, Flush::ContentAndFolder}) {
    TempDir dir;
    FileFault fault(FileStep::Sync, dir.Path(), EIO);
    AtomicFile file;
    file.Create(dir.File("f"), flush);
    file.Write("x", 1);
    EXPECT_EQ(file.TryCommit(), flush == Flush::None ? 0 : EIO);
    EXPECT_EQ(dir.Exists("f"), flush == Flush::None);
  }
}

// Every step of the file steps, in the order taken.
class StepLog : public FileFaults {
 public:
  int Before(FileStep step, std::string_view path, std::size_t&) override {
    std::lock_guard lock(mutex_);
    Steps.emplace_back(step, std::string(path));
    return 0;
  }
  // The places in Steps of step on a path that holds part.
  std::vector<std::size_t> Find(FileStep step, const std::string& part) const {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < Steps.size(); ++i) {
      if (Steps[i].first == step && Steps[i].second.find(part) != std::string::npos) {
        at.push_back(i);
      }
    }
    return at;
  }
  std::vector<std::pair<FileStep, std::string>> Steps;

 private:
  std::mutex mutex_;
};

// A second name for a file: it replaces what its target was at once, shares the
// file's bytes, and leaves no temporary name, even over a name that is already
// one of the file's; a link that cannot be made leaves the target as it was.
TEST(LinkFileTest, ASecondNameReplacesItsTargetAndLeavesNoTemporaryName) {
  TempDir dir;
  dir.Write("kept", "the list");
  dir.Write("live", "old");
  ASSERT_EQ(TryLinkFileOver(dir.File("kept"), dir.File("live"), dir.Path()), 0);
  EXPECT_EQ(dir.Read("live"), "the list");
  {
    // The same file under both names: what goes into one is in the other.
    std::ofstream(NativePath(dir.File("kept")), std::ios::binary | std::ios::app) << "!";
  }
  EXPECT_EQ(dir.Read("live"), "the list!");
  ASSERT_EQ(TryLinkFileOver(dir.File("kept"), dir.File("live"), dir.Path()), 0);
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"kept", "live"}));
  // Removing one name leaves the other's bytes.
  ASSERT_TRUE(RemoveFileWithin(dir.File("live"), dir.Path()));
  EXPECT_EQ(dir.Read("kept"), "the list!");

  dir.Write("live", "old");
  EXPECT_EQ(TryLinkFileOver(dir.File("missing"), dir.File("live"), dir.Path()), ENOENT);
  {
    const FileFault refused(FileStep::Link, dir.File("kept"), EPERM);
    EXPECT_EQ(TryLinkFileOver(dir.File("kept"), dir.File("live"), dir.Path()), EPERM);
    EXPECT_EQ(refused.Strikes(), 1);
  }
  EXPECT_EQ(dir.Read("live"), "old");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"kept", "live"}));
}

// Files committed together: each one's content on the disk before any of them
// is renamed into place, and each folder flushed once, after its renames.
TEST(AtomicFileTest, CommitTogetherFlushesEveryFileBeforeAnyIsRenamed) {
  TempDir dir;
  dir.Write("sub/c", "old c");
  const std::vector<std::string> targets = {dir.File("a"), dir.File("b"), dir.File("sub/c")};
  std::vector<std::unique_ptr<AtomicFile>> files;
  std::vector<AtomicFile*> batch;
  for (const std::string& t : targets) {
    files.push_back(std::make_unique<AtomicFile>());
    files.back()->Create(t, Flush::ContentAndFolder, dir.Path());
    files.back()->Write("new", 3);
    batch.push_back(files.back().get());
  }
  StepLog log;
  {
    ScopedFileFaults installed(log);
    EXPECT_EQ(AtomicFile::TryCommitTogether(batch), (std::vector<int>{0, 0, 0}));
  }
  for (const char* name : {"a", "b", "sub/c"}) EXPECT_EQ(dir.Read(name), "new") << name;
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"a", "b", "sub"}));
  const std::vector<std::size_t> flushes = log.Find(FileStep::Sync, ".dmtmp");
  const std::vector<std::size_t> renames = log.Find(FileStep::Rename, ".dmtmp");
  ASSERT_EQ(flushes.size(), 3u);
  ASSERT_EQ(renames.size(), 3u);
  EXPECT_LT(flushes.back(), renames.front());
#ifndef _WIN32  // a rename on Windows is written through: no folder flush
  // One flush of each folder, after the last rename.
  std::vector<std::size_t> folders;
  for (std::size_t i = renames.back() + 1; i < log.Steps.size(); ++i) {
    if (log.Steps[i].first == FileStep::Sync) folders.push_back(i);
  }
  EXPECT_EQ(folders.size(), 2u);
  EXPECT_EQ(log.Find(FileStep::Sync, "").size(), 5u);
#endif
}

// A file of the batch whose flush or rename fails keeps its old content and
// leaves no temporary file; the others are put in place all the same.
TEST(AtomicFileTest, AFileOfABatchThatFailsKeepsItsOldContentAndTheOthersGoOn) {
  const struct {
    const char* name;
    FileStep step;
    int error;
  } cases[] = {
      {"flush", FileStep::Sync, EIO},
      {"rename", FileStep::Rename, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::unique_ptr<AtomicFile>> files;
    std::vector<AtomicFile*> batch;
    for (const char* name : {"a", "b", "c"}) {
      dir.Write(name, std::string("old ") + name);
      files.push_back(std::make_unique<AtomicFile>());
      files.back()->Create(dir.File(name), Flush::ContentAndFolder);
      files.back()->Write("new", 3);
      batch.push_back(files.back().get());
    }
    const FileFault fault(c.step, dir.File("b.dmtmp"), c.error);
    EXPECT_EQ(AtomicFile::TryCommitTogether(batch), (std::vector<int>{0, c.error, 0}));
    EXPECT_EQ(fault.Strikes(), 1);
    EXPECT_EQ(dir.Read("a"), "new");
    EXPECT_EQ(dir.Read("b"), "old b");
    EXPECT_EQ(dir.Read("c"), "new");
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"a", "b", "c"}));
  }
}

TEST(MoveFileOverTest, RenamesOverTheTargetOrLeavesBothAsTheyWere) {
  TempDir dir;
  const std::string source = dir.Write("f.unew", "new");
  const std::string target = dir.Write("f", "old");
  {
    FileFault fault(FileStep::Rename, "f.unew", EACCES);
    EXPECT_EQ(ErrorOf([&] { MoveFileOver(source, target); }),
              "Cannot replace file \"" + target + "\". " + SystemErrorText(EACCES));
    EXPECT_EQ(dir.Read("f"), "old");
    EXPECT_EQ(dir.Read("f.unew"), "new");
  }
#ifdef _WIN32
  // The rename is written through: there is no folder flush of its own.
  MoveFileOver(source, target);
#else
  // A folder flush that fails after the rename changes nothing a reader sees.
  FileFault fault(FileStep::Sync, dir.Path() + "/f", EIO, 1);
  MoveFileOver(source, target);
  EXPECT_EQ(fault.Strikes(), 1);
#endif
  EXPECT_EQ(dir.Read("f"), "new");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"f"});
}

#ifndef _WIN32  // no symbolic links without privileges on Windows
TEST(WritableFileTest, NewRefusesAnExistingFileOrLink) {
  TempDir dir;
  const std::string existing = dir.Write("a", "keep");
  ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dir.File("link").c_str()), 0);
  WritableFile file;
  EXPECT_EQ(file.TryCreate(existing, CreateMode::New), EEXIST);
  EXPECT_EQ(file.TryCreate(dir.File("link"), CreateMode::New), EEXIST);
  EXPECT_FALSE(dir.Exists("nowhere"));
  ASSERT_EQ(file.TryCreate(existing), 0);  // Replace empties it
  file.Write("xy", 2);
  file.Close();
  EXPECT_EQ(dir.Read("a"), "xy");
}
#endif

// A work file that outlives one attempt: Append keeps what is there and writes
// after it, Truncate cuts a damaged tail, and neither follows a link.
TEST(WritableFileTest, AppendGoesOnAfterTheBytesThereAndTruncateCutsThem) {
  TempDir dir;
  const std::string path = dir.Write("work", "abc");
  WritableFile file;
  file.Create(path, CreateMode::Append);
  EXPECT_EQ(file.Status().Size, 3u);
  file.Write("def", 3);
  file.Truncate(4);
  file.Write("xy", 2);
  file.StartWriteback();
  file.Close();
  EXPECT_EQ(dir.Read("work"), "abcdxy");
  file.Create(dir.File("fresh"), CreateMode::Append);
  EXPECT_EQ(file.Status().Size, 0u);
  file.Close();
  EXPECT_EQ(dir.Read("fresh"), "");
#ifndef _WIN32  // no symbolic links without privileges on Windows
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), dir.File("link").c_str()), 0);
  EXPECT_NE(file.TryCreate(dir.File("link"), CreateMode::Append), 0);
  EXPECT_FALSE(dir.Exists("elsewhere"));
#endif
}

TEST(FlushFileSystemTest, FlushesOrNamesTheFolderAndItsReason) {
  TempDir dir;
  EXPECT_EQ(TryFlushFileSystem(dir.Path()), 0);
  EXPECT_EQ(ErrorOf([&] { FlushFileSystem(dir.File("missing")); }),
            "Cannot write file \"" + dir.File("missing") + "\". " + SystemErrorText(ENOENT));
  FileFault fault(FileStep::Sync, dir.Path(), EIO);
  EXPECT_EQ(TryFlushFileSystem(dir.Path()), EIO);
  EXPECT_EQ(fault.Strikes(), 1);
}

}  // namespace
}  // namespace duskmere::platform
