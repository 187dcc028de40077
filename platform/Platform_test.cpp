#include "platform/Platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/Error.h"
#include "platform/NewFile.h"
#include "platform/Process.h"
#include "testing/FileFault.h"
#include "testing/FileRights.h"
#include "testing/MountNamespace.h"
#include "testing/ScopedEnv.h"
#include "testing/TempDir.h"

namespace duskmere::platform {
namespace {

using duskmere::testing::TempDir;

TEST(PlatformTest, PathTextsMapToNativePaths) {
  EXPECT_EQ(NativePath("C:\\Game\\system\\a.dll"), "C:/Game/system/a.dll");
  EXPECT_EQ(NativePath("/home/p/game\\updater.ini"), "/home/p/game/updater.ini");
}

TEST(PlatformTest, FilesAndFoldersAreTellApart) {
  TempDir dir;
  dir.Write("f", "x");
  EXPECT_TRUE(FileExists(dir.Path() + "\\f"));
  EXPECT_FALSE(FileExists(dir.Path()));
  EXPECT_TRUE(DirectoryExists(dir.Path()));
  EXPECT_FALSE(DirectoryExists(dir.File("f")));
  EXPECT_TRUE(CreateDirectories(dir.Path() + "\\a\\b\\c"));
  EXPECT_TRUE(DirectoryExists(dir.File("a/b/c")));
  EXPECT_FALSE(CreateDirectories(dir.File("f/sub")));
  EXPECT_TRUE(RemoveFile(dir.File("f")));
  EXPECT_FALSE(RemoveFile(dir.File("f")));
}

TEST(PlatformTest, ReplaceFileContentKeepsPermissionsAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.Write("hosts", "old");
  ::chmod(path.c_str(), 0640);
  ReplaceFileContent(path, "new content");
  EXPECT_EQ(dir.Read("hosts"), "new content");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

TEST(PlatformTest, FailedReplaceLeavesTheOldFile) {
  TempDir dir;
  std::string path = dir.Write("sub/cfg", "old");
  ::chmod(dir.File("sub").c_str(), 0555);
  {
    duskmere::testing::PermissionsHonoured asAPlayer;  // root would write through them
    EXPECT_THROW(ReplaceFileContent(path, "new"), Error);
  }
  ::chmod(dir.File("sub").c_str(), 0755);
  EXPECT_EQ(dir.Read("sub/cfg"), "old");
}

TEST(PlatformTest, HostsFileLocationTakesTheTrialFileWhenNamed) {
  duskmere::testing::ScopedEnv env;
  env.Set(kHostsFileVariable, "/tmp/trial/hosts");
  EXPECT_EQ(HostsFileLocation(), "/tmp/trial/hosts");
  env.Set(kHostsFileVariable, "");
  EXPECT_EQ(HostsFileLocation(), SystemHostsFile());
  env.Unset(kHostsFileVariable);
  EXPECT_EQ(HostsFileLocation(), "/etc/hosts");
}

// Every test runs with DM_HOSTS_FILE naming a file that is not there, so a hosts
// rewrite that a test forgot to point elsewhere can never reach the system's file.
TEST(PlatformTest, TestsNeverNameTheSystemHostsFile) {
  EXPECT_NE(HostsFileLocation(), SystemHostsFile());
  EXPECT_FALSE(FileExists(HostsFileLocation()));
}

TEST(PlatformTest, ReplaceIntoMissingFolderRaisesNamingTheFile) {
  TempDir dir;
  try {
    ReplaceFileContent(dir.File("none/cfg"), "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.File("none/cfg")), std::string::npos);
  }
}

// The messages name files as the user's system writes them, whatever separators
// the path text that reached them used.
TEST(PlatformTest, MessagesNameFilesNatively) {
  TempDir dir;
  const std::string base = dir.Path() + "\\";
  const std::function<void()> failing[] = {
      [&] { ReplaceFileContent(base + "none\\cfg", "x"); },
      [&] { ReadFile(base + "none\\cfg"); },
      [&] { CreateNewFile(base + "none\\cfg", "x", 0644); },
      [&] { RunProgram(base + "none\\cfg"); },
  };
  for (const auto& step : failing) {
    try {
      step();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find('\\'), std::string::npos) << message;
      EXPECT_NE(message.find(dir.File("none/")), std::string::npos) << message;
    }
  }
}

TEST(PlatformTest, ReadFileRaisesAndTryReadFileDoesNot) {
  TempDir dir;
  EXPECT_FALSE(TryReadFile(dir.File("none")).has_value());
  EXPECT_FALSE(TryReadFile(dir.Path()).has_value());
  EXPECT_THROW(ReadFile(dir.File("none")), Error);
  dir.Write("a", std::string("x\0y", 3));
  EXPECT_EQ(ReadFile(dir.File("a")), std::string("x\0y", 3));
}

TEST(PlatformTest, ReportingVariantsGiveTheSystemErrorNumber) {
  TempDir dir;
  dir.Write("file", "abc");
  std::string out = "stale";
  EXPECT_EQ(ReadFileReportingError(dir.File("file"), out), 0);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(ReadFileReportingError(dir.File("none"), out), ENOENT);
  EXPECT_EQ(ReadFileReportingError(dir.Path(), out), EISDIR);
  EXPECT_EQ(ReadFileReportingError(dir.File("file/x"), out), ENOTDIR);
  EXPECT_EQ(TryReplaceFileContent(dir.File("none/x"), "x"), ENOENT);
  EXPECT_EQ(TryReplaceFileContent(dir.File("file/x"), "x"), ENOTDIR);
  EXPECT_EQ(TryReplaceFileContent(dir.File("file"), "new"), 0);
  EXPECT_EQ(dir.Read("file"), "new");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

// A file that refuses the rename (EBUSY, as a bind-mounted hosts file does) is
// rewritten in place only when asked, here without the mount namespace below.
TEST(PlatformTest, BusyFileIsRewrittenInPlaceOnlyWhenAskedAlsoWithoutMounts) {
  TempDir dir;
  const std::string path = dir.Write("hosts", "the old content of the file\n");
  ::chmod(path.c_str(), 0604);
  duskmere::testing::FileFault busy(FileStep::Rename, "hosts", EBUSY);
  EXPECT_EQ(TryReplaceFileContent(path, "refused"), EBUSY);
  EXPECT_EQ(dir.Read("hosts"), "the old content of the file\n");
  EXPECT_EQ(TryReplaceFileContent(path, "short", BusyFile::RewriteInPlace), 0);
  EXPECT_EQ(dir.Read("hosts"), "short");
  const std::string longer(100000, 'x');
  EXPECT_EQ(TryReplaceFileContent(path, longer, BusyFile::RewriteInPlace), 0);
  EXPECT_EQ(dir.Read("hosts"), longer);
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++files;
  EXPECT_EQ(files, 1) << "a temporary file was left beside the busy file";
}

// A bind-mounted file cannot be renamed over (EBUSY); the in-place rewrite then
// changes the file that is mounted there, whether the content grows or shrinks.
TEST(PlatformTest, BusyFileIsRewrittenInPlaceOnlyWhenAsked) {
  TempDir dir;
  const std::string real = dir.Write("real", "the old content of the file\n");
  const std::string target = dir.Write("etc/hosts", "placeholder");
  ::chmod(real.c_str(), 0604);
  auto result = duskmere::testing::RunWithPrivateMounts([&]() -> int {
    if (!duskmere::testing::BindMount(real, target)) return 126;
    if (TryReplaceFileContent(target, "refused") != EBUSY) return 10;
    std::string seen;
    if (ReadFileReportingError(target, seen) != 0 || seen != "the old content of the file\n")
      return 11;
    if (TryReplaceFileContent(target, "short", BusyFile::RewriteInPlace) != 0) return 12;
    if (ReadFileReportingError(real, seen) != 0 || seen != "short") return 13;
    const std::string longer(100000, 'x');
    if (TryReplaceFileContent(target, longer, BusyFile::RewriteInPlace) != 0) return 14;
    if (ReadFileReportingError(real, seen) != 0 || seen != longer) return 15;
    return TryReplaceFileContent(target, "final\n", BusyFile::RewriteInPlace) == 0 ? 0 : 16;
  });
  if (!result) GTEST_SKIP() << "no mount namespaces here";
  ASSERT_EQ(*result, 0);
  EXPECT_EQ(dir.Read("real"), "final\n");
  EXPECT_EQ(dir.Read("etc/hosts"), "placeholder");
  struct stat st {};
  ::stat(real.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.File("etc"))) (void)e, ++files;
  EXPECT_EQ(files, 1) << "a temporary file was left beside the busy file";
}

}  // namespace
}  // namespace duskmere::platform
