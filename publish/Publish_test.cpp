/*
 * Checks publishing end to end and rule by rule. PublishTest builds a small client folder in a
 * temporary directory, runs Publish and reads back the output: the list's text and fields, the
 * archives' bytes, modes and modification times. Many tests publish twice with one input changed
 * in between, to see what is packed again, kept or removed, so the first run's output is the
 * second's starting point. Other tests call PackFile, CheckPublishableName and GroupOf directly.
 * Refusals are expected as a thrown Error, often followed by a look at what the output folder
 * still holds.
 */
#include "publish/Publish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <unordered_map>

#include "core/IniFile.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "publish/ChunkStore.h"
#include "publish/PublishTree.h"
#include "publish/Signing.h"
#include "publish/ZipWriter.h"
#include "testing/ScopedEnv.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/list/ContentNames.h"
#include "update/list/Crc.h"
#include "update/list/UpdateList.h"
#include "update/zip/ZipReader.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::TempDir;

// Bytes that compress somewhat, so archives differ from their content.
std::string Pattern(std::size_t size, unsigned seed) {
  // Every seventh byte comes from the top of a linear congruential generator and the rest cycle
  // through 13 letters, so the data compresses but not to nothing. The result depends on size and
  // seed alone, which lets a test build the same content again instead of keeping it.
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>((i % 7 == 0) ? (x >> 24) : 'a' + (i % 13));
  }
  return out;
}

// A final separator adds no empty line: "a\r\nb\r\n" gives "a" and "b". Text without a final
// separator still yields its last piece, since end falls back to the text's size and pos then
// passes it, ending the loop.
std::vector<std::string> SplitLines(const std::string& text, const std::string& eol) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(eol, pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + eol.size();
  }
  return lines;
}

std::int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// Sets a file's modification time far back, so a rewrite shows whatever the clock's grain.
void AgeFile(const std::string& path) {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A client folder with files in folders, an empty file and a file at the root,
// and a launcher beside it.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process and decides the modes of new files, so it is fixed
    // here for the mode test and put back in TearDown. With 022, a file created with 0666 ends up
    // as 0644.
    oldMask_ = ::umask(022);
    // In the list's byte order these become F1 maps\deep\World01.map, F2 root.txt, F3
    // system\Engine.dll and F4 system\empty.ini; the tests rely on these numbers. The capital "E"
    // sorts before the small "e".
    contents_ = {
        {"root.txt", "abc"},
        {"system/Engine.dll", Pattern(200000, 1)},
        {"system/empty.ini", ""},
        {"maps/deep/World01.map", Pattern(50000, 2)},
    };
    for (const auto& [path, content] : contents_) dir_.Write("client/" + path, content);
    launcher_ = dir_.Write("build/DuskmereUpdater", Pattern(30000, 3));
    options_.ClientDir = dir_.File("client");
    options_.OutDir = dir_.File("out");
  }
  void TearDown() override { ::umask(oldMask_); }

  std::string Out(const std::string& relative) const { return dir_.File("out/" + relative); }
  std::string ListText() const { return dir_.Read("out/updates.lst"); }
  // Reads the file anew on each call, so a test that publishes again sees the new list and not an
  // earlier one.
  IniFile List() const { return IniFile(Out("updates.lst")); }

  // The fields of record Fk, last first.
  std::vector<std::string> Record(int k) const {
    // A record reads path|CRC|archive size|group, so the split gives the group at 0, the archive
    // size at 1, the CRC at 2 and the path at 3. A record that does not exist yields an empty
    // vector.
    return SplitRecord(List().ReadString("files", "F" + std::to_string(k), ""), "|");
  }

  // Every file under out, by its path relative to out.
  std::vector<std::string> OutFiles() const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_.File("out"))) {
      if (!e.is_directory()) files.push_back(fs::relative(e.path(), dir_.File("out")).string());
    }
    // Directory iteration has no fixed order; sorting allows a comparison with a literal list.
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir dir_;
  std::map<std::string, std::string> contents_;
  std::string launcher_;
  PublishOptions options_;
  mode_t oldMask_ = 0;
};

TEST_F(PublishTest, ListCarriesEveryFileInSortedOrderWithCrcSizeAndGroup) {
  options_.StartupPatterns = {"system/*"};
  options_.LauncherFile = launcher_;
  options_.Server = "192.0.2.7";
  options_.ModifyHost = true;
  options_.Mirrors = {"https://m1.example/", "http://m2.example/d/"};
  const PublishResult r = Publish(options_);
  EXPECT_EQ(r.Records, 4u);
  // Four client files and the launcher: the launcher counts as packed but not among the records.
  EXPECT_EQ(r.Packed, 5u);
  EXPECT_EQ(r.Kept, 0u);

  const std::string text = ListText();
  // Every line ends in CR LF: no LF stands alone, no CR stands alone.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
    if (text[i] == '\r') {
      EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

  // fcount is one more than the number of records: four files, F1 to F4, give 5.
  EXPECT_EQ(List().ReadInteger("files", "fcount", -1), 5);
  const std::vector<std::pair<std::string, char>> expected = {
      {"maps\\deep\\World01.map", 'n'},
      {"root.txt", 'n'},
      {"system\\Engine.dll", 'c'},
      {"system\\empty.ini", 'c'},
  };
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto fields = Record(static_cast<int>(k + 1));
    ASSERT_EQ(fields.size(), 4u) << "F" << k + 1;
    const std::string& listPath = expected[k].first;
    const std::string relative = ReplaceAll(listPath, "\\", "/");
    EXPECT_EQ(fields[3], listPath);
    // The CRC is that of the unpacked content, while the size in the next field is that of the
    // archive. Mixing the two up would still give plausible numbers, so each is checked against
    // its own source.
    EXPECT_EQ(fields[2], std::to_string(testing::ZipBuilder::Crc32(contents_.at(relative))));
    EXPECT_EQ(fields[1], std::to_string(fs::file_size(Out(relative + ".zip"))));
    EXPECT_EQ(fields[0], std::string(1, expected[k].second));
  }
  EXPECT_TRUE(Record(5).empty());  // nothing beyond fcount - 1
  // The sizes of the files larger than their archives (the two that compress), by
  // their records; the archive's size does for the others.
  const std::unordered_map<std::string, std::uint64_t> sizes = ReadContentSizes(Out("updates.lst"));
  EXPECT_EQ(sizes, (std::unordered_map<std::string, std::uint64_t>{
                       {List().ReadString("files", "F1", ""), 50000},
                       {List().ReadString("files", "F3", ""), 200000}}));
  // The three bytes of root.txt take less room than their archive, so F2 has no size entry beside
  // it.
  EXPECT_EQ(List().ReadString("sizes", "S2", "none"), "none");

  const auto self = SplitRecord(List().ReadString("self", "IAM", ""), "|");
  // The launcher's record has no group, so its fields, last first, are the archive size, the CRC
  // and the name.
  ASSERT_EQ(self.size(), 3u);
  EXPECT_EQ(self[2], "DuskmereUpdater");
  EXPECT_EQ(self[1],
            std::to_string(testing::ZipBuilder::Crc32(dir_.Read("build/DuskmereUpdater"))));
  EXPECT_EQ(self[0], std::to_string(fs::file_size(Out("DuskmereUpdater.zip"))));
  EXPECT_EQ(List().ReadString("misc", "Server", ""), "192.0.2.7");
  EXPECT_EQ(List().ReadString("misc", "ModifyHost", ""), "1");
  EXPECT_EQ(List().ReadString("mirrors", "Urls", ""), "https://m1.example/ http://m2.example/d/");

  // Nothing but the list and the archives: no temporary file is left behind.
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{
                            "DuskmereUpdater.zip", "maps/deep/World01.map.zip", "root.txt.zip",
                            "system/Engine.dll.zip", "system/empty.ini.zip", "updates.lst"}));
}

TEST_F(PublishTest, WithoutOptionsTheListHasNoLauncherRecordAndModifyHostZero) {
  Publish(options_);
  const std::string text = ListText();
  EXPECT_EQ(text.find("[self]"), std::string::npos);
  EXPECT_EQ(text.find("Server="), std::string::npos);
  EXPECT_EQ(text.find("[mirrors]"), std::string::npos);
  EXPECT_EQ(List().ReadString("misc", "ModifyHost", "missing"), "0");
  // With no startup patterns, every file falls into group "n".
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(Record(k).at(0), "n") << "F" << k;
}

TEST_F(PublishTest, OurReaderAndUnzipTakeEveryArchive) {
  options_.LauncherFile = launcher_;
  Publish(options_);
  auto contents = contents_;
  // The launcher's archive is laid out like the others, so it joins a copy of the map and goes
  // through the same checks.
  contents["DuskmereUpdater"] = dir_.Read("build/DuskmereUpdater");
  for (const auto& [relative, content] : contents) {
    SCOPED_TRACE(relative);
    const std::string archive = Out(relative + ".zip");
    TZipReader reader;
    reader.OpenArchive(archive);
    ASSERT_TRUE(reader.IsZipFile());
    ASSERT_EQ(reader.Entries().size(), 1u);
    const TCentralDirectoryFile& entry = reader.Entries()[0]->Central;
    // Method 8 is deflate; it is expected for the empty file too. Bit 3 of the flags, 0x8, would
    // mean that sizes and CRC follow the data instead of standing in the local header.
    EXPECT_EQ(entry.CompressionMethod, 8);
    EXPECT_EQ(entry.FileName, fs::path(relative).filename().string());
    EXPECT_EQ(entry.GeneralPurposeBitFlag & 0x8, 0) << "no data descriptor";
    const std::string target = dir_.File("extracted");
    reader.ExtractEntry(0, target);
    reader.CloseArchive();
    const std::string got = dir_.Read("extracted");
    EXPECT_EQ(got, content);
    EXPECT_EQ(CrcText(FileCrc(target)), std::to_string(testing::ZipBuilder::Crc32(content)));

    // A second, independent reader guards against a mistake that the project's own reader and
    // writer might share. The unzip program has to be installed for this test to pass.
    const auto test = testing::RunAndWait({"unzip", "-t", "-qq", archive});
    EXPECT_EQ(test.ExitCode, 0) << test.Output;
  }
}

TEST_F(PublishTest, ArchivesAndListAreReadableByAWebServerUser) {
  options_.LauncherFile = launcher_;
  Publish(options_);
  for (const std::string& f : OutFiles()) {
    struct stat st {};
    ASSERT_EQ(::stat(Out(f).c_str(), &st), 0);
    // This includes updates.lst itself, as OutFiles returns every file in the output folder. A
    // file left at 0600 could be read by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
  }
}

TEST_F(PublishTest, SameInputGivesTheSameListWhateverTheThreads) {
  options_.Threads = 1;
  Publish(options_);
  const std::string one = ListText();
  // Without removing the output, the second run would find its archives up to date and keep them,
  // and the eight threads would have nothing to pack. The records carry archive sizes, so equal
  // lists also mean that the archives came out equally long.
  fs::remove_all(dir_.File("out"));
  options_.Threads = 8;
  Publish(options_);
  EXPECT_EQ(ListText(), one);
}

TEST_F(PublishTest, RepublishRepacksOnlyTheChangedFileAndChangesOnlyItsRecord) {
  options_.LauncherFile = launcher_;
  Publish(options_);
  const std::string before = ListText();
  for (const std::string& f : OutFiles()) {
    // The list is left out because a publish may write it again; the archives alone must keep
    // their times.
    if (f != "updates.lst") AgeFile(Out(f));
  }
  std::map<std::string, std::int64_t> aged;
  for (const std::string& f : OutFiles()) aged[f] = MtimeNs(Out(f));

  const std::string changed = Pattern(200001, 9);
  dir_.Write("client/system/Engine.dll", changed);
  const PublishResult r = Publish(options_);
  // One file changed; the other three and the launcher make up the four kept.
  EXPECT_EQ(r.Packed, 1u);
  EXPECT_EQ(r.Kept, 4u);
  EXPECT_EQ(r.Removed, 0u);

  for (const auto& [f, mtime] : aged) {
    if (f == "updates.lst") continue;
    if (f == "system/Engine.dll.zip") {
      EXPECT_NE(MtimeNs(Out(f)), mtime) << f << " was not re-packed";
    } else {
      EXPECT_EQ(MtimeNs(Out(f)), mtime) << f << " was touched";
    }
  }
  const auto oldLines = SplitLines(before, "\r\n");
  const auto newLines = SplitLines(ListText(), "\r\n");
  ASSERT_EQ(oldLines.size(), newLines.size());
  for (std::size_t i = 0; i < oldLines.size(); ++i) {
    // Engine.dll is the third record, so its F3 line and its S3 line are the two that may differ.
    // Any other changed line means that a record was renumbered or that an untouched file got new
    // values.
    if (oldLines[i].rfind("F3=", 0) == 0) {
      EXPECT_NE(newLines[i], oldLines[i]);
      const auto fields = SplitRecord(newLines[i].substr(3), "|");
      ASSERT_EQ(fields.size(), 4u);
      EXPECT_EQ(fields[3], "system\\Engine.dll");
      EXPECT_EQ(fields[2], std::to_string(testing::ZipBuilder::Crc32(changed)));
      EXPECT_EQ(fields[1], std::to_string(fs::file_size(Out("system/Engine.dll.zip"))));
    } else if (oldLines[i].rfind("S3=", 0) == 0) {
      // Its size, unpacked, beside it.
      EXPECT_EQ(newLines[i], "S3=" + std::to_string(changed.size()));
    } else {
      EXPECT_EQ(newLines[i], oldLines[i]);
    }
  }
  TZipReader reader;
  reader.OpenArchive(Out("system/Engine.dll.zip"));
  reader.ExtractEntry(0, dir_.File("extracted"));
  reader.CloseArchive();
  EXPECT_EQ(dir_.Read("extracted"), changed);

  // Nothing changed: nothing packed and the very same list.
  const std::string settled = ListText();
  // This compares with the second publish, not the first, so it also shows that the record just
  // changed has settled.
  EXPECT_EQ(Publish(options_).Packed, 0u);
  EXPECT_EQ(ListText(), settled);
}

// With content names each archive is also under a name of its content, which
// a later publish never gives other bytes; the sections older launchers read stay
// as they were.
TEST_F(PublishTest, ContentNamesPlaceEachArchiveUnderANameItsBytesDecide) {
  dir_.Write("client/copy/root.txt", "abc");  // the same archive bytes as root.txt's
  Publish(options_);
  const std::string plainList = ListText();
  options_.ContentNames = true;
  PublishResult r = Publish(options_);
  EXPECT_EQ(r.ContentNamed, 5u);
  EXPECT_EQ(r.ContentPlaced, 5u);
  // The plain list must be an exact prefix of the new one: the content names are added after it
  // and alter nothing before them.
  EXPECT_EQ(ListText().substr(0, plainList.size()), plainList);
  const auto names = ReadContentNames(Out("updates.lst"));
  ASSERT_EQ(names.size(), 5u);
  // The folder is the name's first two digits.
  const std::regex form("content/([0-9a-f]{2})/\\1[0-9a-f]{62}\\.zip");
  std::map<std::string, std::string> crcs;
  const IniFile list = List();
  for (int k = 1; k <= 5; ++k) {
    const auto fields = SplitRecord(list.ReadString("files", "F" + std::to_string(k), ""), "|");
    ASSERT_EQ(fields.size(), 4u);
    crcs[fields[3]] = fields[2];
  }
  for (const auto& [path, n] : names) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(std::regex_match(n.Archive, form)) << n.Archive;
    EXPECT_EQ(n.Index, "");
    EXPECT_EQ(n.CrcText, crcs[path]);
    const std::string archive = ReplaceAll(path, "\\", "/") + ".zip";
    EXPECT_EQ(dir_.Read("out/" + n.Archive), dir_.Read("out/" + archive));
  }
  // Equal archives of two records still get a name each: the record's path is in it.
  EXPECT_NE(names.at("root.txt").Archive, names.at("copy\\root.txt").Archive);

  // Unchanged: the same names, nothing placed. Changed: a new name; the old one
  // keeps its bytes for launchers that fetched the old list.
  const std::string settled = ListText();
  // options_ still has ContentNames set, so this run computes the five names again and finds each
  // already in place.
  EXPECT_EQ(Publish(options_).ContentPlaced, 0u);
  EXPECT_EQ(ListText(), settled);
  const std::string oldName = names.at("system\\Engine.dll").Archive;
  const std::string oldBytes = dir_.Read("out/" + oldName);
  dir_.Write("client/system/Engine.dll", Pattern(200000, 11));
  r = Publish(options_);
  // Only Engine.dll has new bytes. Its new archive is placed beside the old one, so the content
  // folder now holds six archives for five records.
  EXPECT_EQ(r.ContentPlaced, 1u);
  const auto after = ReadContentNames(Out("updates.lst"));
  EXPECT_NE(after.at("system\\Engine.dll").Archive, oldName);
  EXPECT_EQ(dir_.Read("out/" + oldName), oldBytes);
  EXPECT_EQ(dir_.Read("out/" + after.at("system\\Engine.dll").Archive),
            dir_.Read("out/system/Engine.dll.zip"));
  EXPECT_EQ(after.at("root.txt").Archive, names.at("root.txt").Archive);

  // Signed: other names (the key is in them), each with the archive's signature beside it.
  WriteNewKeyPair(dir_.File("s.key"), dir_.File("p.pub"));
  options_.SigningKey = dir_.File("s.key");
  Publish(options_);
  const auto signedNames = ReadContentNames(Out("updates.lst"));
  for (const auto& [path, n] : signedNames) {
    SCOPED_TRACE(path);
    // The comparison is with the names after Engine.dll changed, so the content is equal on both
    // sides and the key alone makes the difference.
    EXPECT_NE(n.Archive, after.at(path).Archive);
    const std::string archive = ReplaceAll(path, "\\", "/") + ".zip";
    EXPECT_EQ(dir_.Read("out/" + n.Archive + ".minisig"), dir_.Read("out/" + archive + ".minisig"));
  }

  // Pruning takes the names no list names any more, and only those.
  dir_.Write("out/content/zz/keep.txt", "not a content name");
  const PruneResult pruned = PruneChunks(dir_.File("out"), false);
  // Five names from the first run with content names and one from the changed Engine.dll make six.
  // The five signed names are in the current list and stay.
  EXPECT_EQ(pruned.ContentRemoved, 6u);  // the unsigned ones, the first Engine.dll among them
  for (const std::string& f : OutFiles()) {
    if (f.rfind("content/", 0) != 0 || f == "content/zz/keep.txt") continue;
    // A signature belongs to the archive it is named after, so the 8 characters of ".minisig" are
    // cut off before looking for the name in the list.
    const std::string name = f.ends_with(".minisig") ? f.substr(0, f.size() - 8) : f;
    bool listed = false;
    for (const auto& [path, n] : signedNames) listed = listed || n.Archive == name;
    EXPECT_TRUE(listed) << f << " stayed";
  }
  // The loop above finds files that stayed too long; this one finds listed files that were removed
  // by mistake.
  for (const auto& [path, n] : signedNames) {
    EXPECT_TRUE(fs::exists(Out(n.Archive))) << n.Archive;
    EXPECT_TRUE(fs::exists(Out(n.Archive + ".minisig"))) << n.Archive;
  }
  EXPECT_TRUE(fs::exists(Out("content/zz/keep.txt")));
}

TEST_F(PublishTest, ChangedLauncherIsRepackedAndAMissingArchiveIsMadeAgain) {
  options_.LauncherFile = launcher_;
  Publish(options_);
  dir_.Write("build/DuskmereUpdater", "a new build");
  fs::remove(Out("root.txt.zip"));
  const PublishResult r = Publish(options_);
  // The launcher has new content and root.txt has lost its archive, though its content is
  // unchanged. Matching the previous record is thus not enough to keep an archive: it has to exist
  // as well.
  EXPECT_EQ(r.Packed, 2u);
  EXPECT_TRUE(dir_.Exists("out/root.txt.zip"));
  const auto self = SplitRecord(List().ReadString("self", "IAM", ""), "|");
  ASSERT_EQ(self.size(), 3u);
  EXPECT_EQ(self[1], std::to_string(testing::ZipBuilder::Crc32("a new build")));
  EXPECT_EQ(self[0], std::to_string(fs::file_size(Out("DuskmereUpdater.zip"))));
}

TEST_F(PublishTest, ChangingTheGroupKeepsTheArchive) {
  Publish(options_);
  AgeFile(Out("root.txt.zip"));
  const auto aged = MtimeNs(Out("root.txt.zip"));
  options_.StartupPatterns = {"root.*"};
  // The group is a field of the record and not part of the archive, so a new pattern rewrites the
  // list without any packing.
  EXPECT_EQ(Publish(options_).Packed, 0u);
  EXPECT_EQ(MtimeNs(Out("root.txt.zip")), aged);
  EXPECT_EQ(Record(2).at(0), "c");
}

TEST_F(PublishTest, ArchivesOfRemovedFilesGoWithTheFoldersTheyLeaveEmpty) {
  options_.LauncherFile = launcher_;
  Publish(options_);
  fs::remove(dir_.File("client/maps/deep/World01.map"));
  fs::remove(dir_.File("client/root.txt"));
  // This file is in no list, so the publish must neither delete it nor remove the folder that
  // holds it.
  dir_.Write("out/maps/notes.txt", "an operator's own file");
  options_.LauncherFile = dir_.Write("build/Launcher2", "renamed launcher");
  const PublishResult r = Publish(options_);
  // The archives of World01.map and root.txt go, and so does DuskmereUpdater.zip, because the
  // launcher now has another name. Two files remain, which makes fcount 3.
  EXPECT_EQ(r.Removed, 3u);  // two files and the old launcher's archive
  EXPECT_EQ(List().ReadInteger("files", "fcount", -1), 3);
  EXPECT_FALSE(dir_.Exists("out/maps/deep"));
  EXPECT_TRUE(dir_.Exists("out/maps/notes.txt"));  // a folder still in use stays
  EXPECT_FALSE(dir_.Exists("out/root.txt.zip"));
  EXPECT_FALSE(dir_.Exists("out/DuskmereUpdater.zip"));
  EXPECT_TRUE(dir_.Exists("out/Launcher2.zip"));
}

TEST_F(PublishTest, PreviousRecordsLeadingOutOfTheTreeRemoveNothing) {
  Publish(options_);
  const std::string victim = dir_.Write("victim.zip", "not the tool's");
  // Taken at its word, the record names out/../victim.zip, which is exactly the file written
  // above. No such client file exists, so a clean-up that trusted the old list would delete it.
  const std::string hostile = "[files]\r\nfcount=2\r\nF1=..\\victim|1|1|n\r\n";
  dir_.Write("out/updates.lst", hostile);
  Publish(options_);
  EXPECT_TRUE(dir_.Exists("victim.zip"));
}

TEST_F(PublishTest, LauncherAtTheClientRootTravelsOnlyInItsOwnRecord) {
  options_.LauncherFile = dir_.Write("client/DuskmereUpdater", "the launcher");
  const PublishResult r = Publish(options_);
  // The client folder now holds five files, but the launcher is left out of the numbered records,
  // so the count stays at four and F5 is absent.
  EXPECT_EQ(r.Records, 4u);
  EXPECT_EQ(ListText().find("F5="), std::string::npos);
  const auto self = SplitRecord(List().ReadString("self", "IAM", ""), "|");
  ASSERT_EQ(self.size(), 3u);
  EXPECT_EQ(self[2], "DuskmereUpdater");
}

// A list longer than the launchers take (their MaxListMiB) is refused with the
// reason, and the previous list stays in force; with the bound raised it goes out.
TEST_F(PublishTest, AListLongerThanLaunchersTakeIsRefusedWithItsReason) {
  Publish(options_);
  const std::string before = ListText();
  // 600 records of about 1,900 characters: more than 1 MiB of list.
  const std::string deep = std::string(240, 'd') + "/" + std::string(240, 'e') + "/" +
                           std::string(240, 'f') + "/" + std::string(240, 'g') + "/" +
                           std::string(240, 'h') + "/" + std::string(240, 'i') + "/" +
                           std::string(240, 'j') + "/" + std::string(200, 'k') + "/";
  // The folders take 7 * 241 + 201 = 1888 characters and the file name up to 4 more, below
  // kMaxPublishedPath. 600 such paths exceed 1,132,000 characters, above 1 MiB (1,048,576) and
  // well below 2 MiB. Each folder name stays under the 255 bytes that Linux file systems commonly
  // allow.
  for (int i = 0; i < 600; ++i) dir_.Write("client/" + deep + "f" + std::to_string(i), "x");
  options_.MaxListMiB = 1;
  try {
    Publish(options_);
    ADD_FAILURE() << "published";
  } catch (const Error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("updates.lst would have "), std::string::npos) << what;
    EXPECT_NE(what.find("more than the 1048576 launchers take (MaxListMiB=1"), std::string::npos)
        << what;
  }
  EXPECT_EQ(ListText(), before);
  options_.MaxListMiB = 2;
  EXPECT_EQ(Publish(options_).Records, contents_.size() + 600);
  EXPECT_GT(ListText().size(), 1024u * 1024);
}

TEST_F(PublishTest, FailedPackLeavesTheOldListAndNoTemporaryFile) {
  Publish(options_);
  const std::string before = ListText();
  // New content forces root.txt to be packed again, so that the run gets as far as the blocked
  // rename.
  dir_.Write("client/root.txt", "changed");
  // A folder where the archive must go: the rename into place fails.
  fs::remove(Out("root.txt.zip"));
  fs::create_directory(Out("root.txt.zip"));
  EXPECT_THROW(Publish(options_), Error);
  EXPECT_EQ(ListText(), before);
  // OutFiles leaves out folders, so the one standing in for root.txt.zip is not examined here.
  for (const std::string& f : OutFiles()) {
    EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    EXPECT_FALSE(platform::IsTemporaryName(fs::path(f).filename().string())) << f;
  }
}

// Threads that pack the first archives of a process all at once all succeed. The
// libzip of Debian 12 sets itself up on its first open without a lock, and about
// one process in thirty here once found an archive read-only ("Read-only archive"):
// a publish run failed now and then on a busy machine.
TEST(PackFileTest, ThreadsPackingTheFirstArchivesOfAProcessAtOnceAllSucceed) {
  const char* kFresh = "DM_PACK_TEST_FRESH";
  if (std::getenv(kFresh) == nullptr) {
    // The processes forked below must find libzip unused: run this test again in a
    // new process, where no other test has packed an archive yet.
    testing::ScopedEnv env;
    env.Set(kFresh, "1");
    const auto r = testing::RunAndWait(
        {"/proc/self/exe",
         "--gtest_filter=PackFileTest.ThreadsPackingTheFirstArchivesOfAProcessAtOnceAllSucceed"});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    // The exit code alone proves little: a filter that matches no test also exits with 0. Should
    // this test be renamed without its filter string, the count of passed tests shows it.
    EXPECT_NE(r.Output.find("[  PASSED  ] 1 test"), std::string::npos) << r.Output;
    return;
  }
  TempDir dir;
  const std::string source = dir.Write("content.bin", Pattern(2000, 5));
  constexpr int kProcesses = 150;
  constexpr int kThreads = 8;
  int failedProcesses = 0;
  std::string firstError;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string folder = dir.File(std::to_string(p));
    fs::create_directory(folder);
    // Each child inherits the parent's unused libzip, which is why the parent must not pack
    // anything before the loop ends. One child runs at a time, as it is waited for before the next
    // fork.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The barrier releases all eight threads together, so that their first opens overlap as
      // closely as possible.
      std::barrier start(kThreads);
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          try {
            PackFile(source, folder + "/" + std::to_string(t) + ".zip", "content.bin");
          } catch (const Error& e) {
            // Only the first failure is written, so threads never write the same error file. The
            // child's memory is not shared with the parent, hence a file carries the message and
            // the exit code carries the count, at most 8.
            if (failures++ == 0) dir.Write(std::to_string(p) + "/error.txt", e.what());
          }
        });
      }
      for (std::thread& t : threads) t.join();
      ::_exit(failures.load());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so it is counted as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failedProcesses;
      const std::string error = std::to_string(p) + "/error.txt";
      if (firstError.empty() && dir.Exists(error)) firstError = dir.Read(error);
    }
  }
  EXPECT_EQ(failedProcesses, 0) << "of " << kProcesses << ", the first saying: " << firstError;
  // Every archive of the last process holds the content.
  TZipReader reader;
  // This opens 149/0.zip, the archive that the first thread of the last child wrote.
  reader.OpenArchive(dir.File(std::to_string(kProcesses - 1) + "/0.zip"));
  reader.ExtractEntry(0, dir.File("extracted"));
  reader.CloseArchive();
  EXPECT_EQ(dir.Read("extracted"), Pattern(2000, 5));
}

struct RefusedName {
  const char* relative;
  const char* because;  // part of the message
};

class RefusedNameTest : public ::testing::TestWithParam<RefusedName> {};

// FAIL does not throw unless googletest is told to, so an accepted name is reported as such and
// does not end up in the catch block.
TEST_P(RefusedNameTest, IsRefusedWithItsReason) {
  const RefusedName& c = GetParam();
  try {
    CheckPublishableName(c.relative);
    FAIL() << "accepted " << c.relative;
  } catch (const Error& e) {
    const std::string message = e.what();
    // The name has to appear in the message exactly as given, control characters included.
    EXPECT_NE(message.find("Cannot publish \"" + std::string(c.relative) + "\""), std::string::npos)
        << message;
    EXPECT_NE(message.find(c.because), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, RefusedNameTest,
    ::testing::Values(RefusedName{"a|b.txt", "\"|\""}, RefusedName{"/etc/passwd", "\"/\""},
                      RefusedName{"a/../b", "\"..\""}, RefusedName{"..", "\"..\""},
                      RefusedName{"sys\\x.dll", "\"\\\""}, RefusedName{"c:x", "\":\""},
                      RefusedName{"tab\there", "control"}, RefusedName{"line\nbreak", "control"},
                      RefusedName{"del\x7f", "control"}, RefusedName{" lead.txt", "blank"},
                      RefusedName{"a#b", "\"#\""}, RefusedName{"why?", "\"?\""},
                      RefusedName{"100%", "\"%\""}, RefusedName{"UPDATES.LST", "update list"}));

TEST(PublishNames, OrdinaryNamesPass) {
  for (const char* name : {"system/Engine.dll", "My Music/a b.ogg", "updates.lst.bak",
                           "sub/updates.lst", "x/.hidden", "a=b;c,d"}) {
    EXPECT_NO_THROW(CheckPublishableName(name)) << name;
  }
  // The limit is inclusive: 2023 characters pass and 2024 do not.
  EXPECT_NO_THROW(CheckPublishableName(std::string(kMaxPublishedPath, 'a')));
  EXPECT_THROW(CheckPublishableName(std::string(kMaxPublishedPath + 1, 'a')), Error);
}

TEST(PublishGroups, PatternsPickTheStartupGroup) {
  struct Case {
    std::vector<std::string> patterns;
    const char* relative;
    char group;
  };
  const Case cases[] = {
      {{}, "system/Engine.dll", 'n'},
      {{"system/*"}, "system/Engine.dll", 'c'},
      {{"system/*"}, "system/sub/deep.bin", 'c'},  // "*" crosses folders
      {{"*.dll"}, "system/Engine.dll", 'c'},
      {{"*.dll"}, "system/Engine.dl", 'n'},
      {{"maps/*", "[Rr]oot.txt"}, "Root.txt", 'c'},
      {{"maps/*"}, "Maps/World.map", 'n'},  // case counts
      {{"system/Engine.dll"}, "system/Engine.dll", 'c'},
  };
  for (const Case& c : cases) EXPECT_EQ(GroupOf(c.relative, c.patterns), c.group) << c.relative;
}

TEST_F(PublishTest, ClientNameTheListCannotCarryStopsBeforeAnythingIsWritten) {
  dir_.Write("client/bad|name.txt", "x");
  EXPECT_THROW(Publish(options_), Error);
  EXPECT_FALSE(dir_.Exists("out/updates.lst"));
  // root.txt is a valid name, yet it has no archive either: one bad name stops the run before the
  // good files are packed.
  EXPECT_FALSE(dir_.Exists("out/root.txt.zip"));
}

TEST_F(PublishTest, LinksAreFollowedInsideAndRefusedOutside) {
  // A relative link is resolved from its own folder, so "../root.txt" in client/system leads to
  // client/root.txt. The second link makes the maps folder appear twice, as maps and as maps2,
  // which is not a loop.
  fs::create_symlink("../root.txt", dir_.File("client/system/alias.txt"));
  fs::create_directory_symlink("maps", dir_.File("client/maps2"));
  Publish(options_);
  TZipReader reader;
  reader.OpenArchive(Out("system/alias.txt.zip"));
  reader.ExtractEntry(0, dir_.File("extracted"));
  reader.CloseArchive();
  EXPECT_EQ(dir_.Read("extracted"), "abc");
  EXPECT_TRUE(dir_.Exists("out/maps2/deep/World01.map.zip"));

  struct Case {
    const char* target;
    const char* because;
  };
  // From client/system, "../../outside.txt" leaves the client folder, "nowhere" does not exist,
  // and ".." is the client folder itself, which is still open while system is being walked.
  for (const Case& c : {Case{"../../outside.txt", "outside"}, Case{"nowhere", "nowhere"},
                        Case{"..", "back into"}}) {
    SCOPED_TRACE(c.target);
    // The target has to exist; otherwise the first link would be refused for pointing nowhere
    // instead of outside.
    dir_.Write("outside.txt", "secret");
    const std::string link = dir_.File("client/system/link");
    fs::create_symlink(c.target, link);
    try {
      Publish(options_);
      ADD_FAILURE() << "published a link to " << c.target;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.because), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("system/link"), std::string::npos) << e.what();
    }
    // The next round creates a link under the same name, which would fail if this one were still
    // there.
    fs::remove(link);
  }
}

TEST_F(PublishTest, RefusesFoldersInsideOneAnotherAndUnfitLaunchers) {
  // Each case changes its own copy of the options, so every refusal has a single cause. Here the
  // output lies in the client folder, where a later walk would take the archives for client files.
  PublishOptions inside = options_;
  inside.OutDir = dir_.File("client/www");
  EXPECT_THROW(Publish(inside), Error);
  EXPECT_FALSE(dir_.Exists("client/www/updates.lst"));
  PublishOptions around = options_;
  // The reverse nesting: the output folder is the parent of the client folder.
  around.OutDir = dir_.Path();
  EXPECT_THROW(Publish(around), Error);

  PublishOptions blank = options_;
  blank.LauncherFile = dir_.Write("build/My Launcher", "x");
  EXPECT_THROW(Publish(blank), Error);
  PublishOptions missing = options_;
  missing.LauncherFile = dir_.File("build/none");
  EXPECT_THROW(Publish(missing), Error);
  PublishOptions server = options_;
  // Written out as given, the line break would split the Server value and start another line in
  // the list.
  server.Server = "1.2.3.4\r\n5.6.7.8";
  EXPECT_THROW(Publish(server), Error);
  EXPECT_FALSE(dir_.Exists("out/updates.lst"));
}

TEST_F(PublishTest, RefusesAFileWhoseArchiveCouldReachTwoGiB) {
  // Sparse: the size is refused before a byte is read.
  const std::string big = dir_.File("client/huge.pak");
  // The size is exactly kMaxPublishedSize, so this also shows that the limit itself is already
  // refused.
  fs::resize_file(dir_.Write("client/huge.pak", ""), kMaxPublishedSize);
  try {
    Publish(options_);
    FAIL() << "published " << big;
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("huge.pak"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(dir_.Exists("out/updates.lst"));
}

}  // namespace
}  // namespace duskmere
