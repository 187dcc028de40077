// The writers of platform/File below a folder: nothing planted in the client
// folder (a link at a folder's name or at the file's own) leads a write, a rename
// or a removal out of it; and the sweep of what interrupted writers left.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/File.h"
#include "platform/Platform.h"
#include "testing/TempDir.h"

namespace duskmere::platform {
namespace {

namespace fs = std::filesystem;
using duskmere::testing::TempDir;

#ifndef _WIN32  // the fixture plants symbolic links, which Windows grants no plain user
// A client folder, and a folder outside it that planted links point into.
class WithinTest : public ::testing::Test {
 protected:
  WithinTest() {
    outside.Write("secret", "keep");
    fs::create_symlink(outside.Path(), client.File("out"));           // a folder link
    fs::create_symlink(outside.File("secret"), client.File("link"));  // a file link
  }
  // The path text of a file of the client folder, "\" between folders.
  std::string In(const std::string& relative) const { return client.Path() + "\\" + relative; }
  // Nothing outside was written, created or removed.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(outside.Read("secret"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), {}), 1);
  }

  TempDir client;
  TempDir outside;
  const std::string within = client.Path() + "\\";
};

TEST_F(WithinTest, AWriterNeverGoesThroughALinkOrOutOfTheFolder) {
  struct Case {
    const char* name;
    std::string path;
    CreateMode mode;
    int error;
  } cases[] = {
      {"through a folder link", In("out\\secret"), CreateMode::Replace, ENOTDIR},
      {"through a folder link, new", In("out\\new"), CreateMode::New, ENOTDIR},
      {"over a file link", In("link"), CreateMode::Replace, ELOOP},
      {"over a file link, new", In("link"), CreateMode::New, EEXIST},
      {"a file for a folder", In("link\\x"), CreateMode::Replace, ENOTDIR},
      {"climbing out", In("a\\..\\..\\secret"), CreateMode::Replace, EXDEV},
      {"another folder", outside.File("secret"), CreateMode::Replace, EXDEV},
      {"the folder itself", within, CreateMode::Replace, EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritableFile file;
    EXPECT_EQ(file.TryCreate(c.path, c.mode, 0666, within), c.error);
    EXPECT_FALSE(file.IsOpen());
    ExpectOutsideUntouched();
  }
  // Real folders, named with either separator, are gone through.
  ASSERT_TRUE(CreateFoldersWithin(In("a\\b/c"), within));
  WritableFile file;
  ASSERT_EQ(file.TryCreate(In("a\\b\\c\\f.txt"), CreateMode::New, 0666, within), 0);
  file.Write("new", 3);
  file.Close();
  EXPECT_EQ(client.Read("a/b/c/f.txt"), "new");
}

TEST_F(WithinTest, FoldersAreMadeOnlyAsRealFolders) {
  EXPECT_FALSE(CreateFoldersWithin(In("out\\made"), within));
  EXPECT_FALSE(CreateFoldersWithin(In("link\\made"), within));
  EXPECT_FALSE(CreateFoldersWithin(outside.File("made"), within));
  ExpectOutsideUntouched();
  EXPECT_TRUE(CreateFoldersWithin(In("x\\y"), within));
  EXPECT_TRUE(fs::is_directory(client.File("x/y")));
  EXPECT_TRUE(CreateFoldersWithin(In("x\\y"), within));  // already there
}

// The atomic writer replaces a link at its target's name by its file, and the
// file the link led to keeps its content; a folder link stops it before it starts.
TEST_F(WithinTest, AnAtomicReplacementReplacesALinkAndNeverWritesThroughOne) {
  AtomicFile file;
  ASSERT_EQ(file.TryCreate(In("link"), Flush::Content, within), 0);
  EXPECT_EQ(fs::path(NativePath(file.TemporaryPath())).parent_path(), fs::path(client.Path()));
  file.Write("new", 3);
  ASSERT_EQ(file.TryCommit(), 0);
  EXPECT_FALSE(fs::is_symlink(client.File("link")));
  EXPECT_EQ(client.Read("link"), "new");
  ExpectOutsideUntouched();

  AtomicFile through;
  EXPECT_EQ(through.TryCreate(In("out\\secret"), Flush::Content, within), ENOTDIR);
  ExpectOutsideUntouched();

  // A rename and a removal below the folder are held to the same rule.
  client.Write("a.new", "a");
  EXPECT_EQ(TryMoveFileOver(In("a.new"), In("out\\secret"), Flush::None, within), ENOTDIR);
  EXPECT_FALSE(RemoveFileWithin(In("out\\secret"), within));
  ExpectOutsideUntouched();
  EXPECT_EQ(TryMoveFileOver(In("a.new"), In("a"), Flush::ContentAndFolder, within), 0);
  EXPECT_EQ(client.Read("a"), "a");
  // So is a second name: neither made nor taken through a folder link.
  EXPECT_EQ(TryLinkFileOver(In("a"), In("out\\secret"), within), ENOTDIR);
  EXPECT_EQ(TryLinkFileOver(In("out\\secret"), In("a"), within), ENOTDIR);
  ExpectOutsideUntouched();
  EXPECT_EQ(client.Read("a"), "a");
}

#endif

TEST(TemporaryNameTest, TheNamesTheWriterMakesAreRecognisedAndNoOthers) {
  const std::string made =
      fs::path(TemporaryNameBeside("/client/sys/Engine.dll")).filename().string();
  EXPECT_TRUE(IsTemporaryName(made)) << made;
  EXPECT_EQ(made.rfind("Engine.dll.dmtmp", 0), 0u) << made;
  for (const char* name : {"a.dmtmp12.3", "Engine.dll.utmp.dmtmp1.0"}) {
    EXPECT_TRUE(IsTemporaryName(name)) << name;
  }
  for (const char* name : {"Engine.dll", "a.dmtmp", "a.dmtmp1", "a.dmtmp1.", "a.dmtmpx.1",
                           "a.dmtmp1.x", ".dmtmp1.2", "a.dmtmp1.2.txt", "a.tmp1.2", ""}) {
    EXPECT_FALSE(IsTemporaryName(name)) << name;
  }
}

#ifndef _WIN32  // it plants symbolic links
TEST(SweepTest, RemovesWhatWritersLeftInRealFoldersOnly) {
  TempDir client;
  TempDir outside;
  client.Write("Engine.dll", "kept");
  client.Write("Engine.dll.dmtmp12.3", "left");
  client.Write("sys/b.dll.dmtmp1.1", "left");
  client.Write("sys/deep/c.dll.utmp", "left, named by the caller");
  client.Write("sys/keep.utmp.txt", "kept");
  outside.Write("x.dmtmp1.1", "outside");
  outside.Write("target", "outside");
  fs::create_symlink(outside.Path(), client.File("sys/out"));
  fs::create_symlink(outside.File("target"), client.File("l.dmtmp1.2"));

  const auto isUtmp = [](std::string_view name) {
    return name.size() > 5 && name.substr(name.size() - 5) == ".utmp";
  };
  EXPECT_EQ(SweepTemporaryFiles(client.Path(), isUtmp), 4u);

  for (const char* gone : {"Engine.dll.dmtmp12.3", "sys/b.dll.dmtmp1.1", "sys/deep/c.dll.utmp"}) {
    EXPECT_FALSE(client.Exists(gone)) << gone;
  }
  EXPECT_FALSE(fs::is_symlink(client.File("l.dmtmp1.2")));  // the link went, not its target
  EXPECT_EQ(client.Read("Engine.dll"), "kept");
  EXPECT_EQ(client.Read("sys/keep.utmp.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(client.File("sys/out")));
  EXPECT_EQ(outside.Read("x.dmtmp1.1"), "outside");
  EXPECT_EQ(outside.Read("target"), "outside");
  EXPECT_EQ(SweepTemporaryFiles(client.Path(), isUtmp), 0u);
  EXPECT_EQ(SweepTemporaryFiles(client.File("missing")), 0u);
}
#endif

}  // namespace
}  // namespace duskmere::platform
