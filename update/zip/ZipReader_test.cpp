#include "update/zip/ZipReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "testing/FileFault.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"

namespace duskmere {
namespace {

using testing::kBZip2;
using testing::kDeflate;
using testing::kStored;
using testing::TempDir;
using testing::ZipBuilder;
using testing::ZipEntry;

// Compressible but not trivial: words and numbers, then every byte value.
std::string SampleContent(std::size_t size, unsigned seed = 1) {
  static const char* kWords[] = {"duskmere ", "client ", "patch ", "0x7f ",
                                 "\r\n",      "login ",  "zone "};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    out += kWords[rng() % 7];
    if (rng() % 5 == 0) out += std::to_string(rng());
  }
  out.resize(size);
  for (std::size_t i = 0; i < 256 && i < size; ++i) out[size - 1 - i] = static_cast<char>(i);
  return out;
}

// The zlib check value of content, as the four bytes that end a zlib stream.
std::string Adler(const std::string& content) {
  const auto a = static_cast<std::uint32_t>(adler32(
      1, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  return {static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
          static_cast<char>(a)};
}

#ifndef _WIN32  // archives made by Linux's zip, 7z, bsdtar and python3
// Runs a shell command in dir; the test fails when it does not exit 0.
void Shell(const TempDir& dir, const std::string& command) {
  const std::string line = "cd '" + dir.Path() + "' && " + command;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}
#endif

// The message of the Error that fn raises; empty when it raises none.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// What a status line shows of fn's failure: its message and its cause.
std::string FailureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return FailureMessage(e);
  }
  return "";
}

// The full disk's reason after the reader's own text, in the system's words (in
// Wine's on Windows).
void ExpectFullDisk(const std::string& shown) {
#ifdef _WIN32
  EXPECT_EQ(shown.rfind("Stream write error (unpacking: ", 0), 0u) << shown;
#else
  EXPECT_EQ(shown, "Stream write error (unpacking: No space left on device)");
#endif
}

class ZipReaderTest : public ::testing::Test {
 protected:
  // Writes the archive bytes and opens them.
  void Open(const std::string& bytes) {
    archive_ = dir_.Write("a.zip", bytes);
    reader_.OpenArchive(archive_);
  }
  // Extracts entry index over a target that holds "old content"; returns the message.
  std::string Extract(int index = 0) {
    target_ = dir_.Write("target.bin", "old content");
    return ErrorOf([&] { reader_.ExtractEntry(index, target_); });
  }
  std::string Target() const { return dir_.Read("target.bin"); }

  TempDir dir_;
  TZipReader reader_;
  std::string archive_, target_;
};

TEST(ZlibHeaderTest, TheDeflateOptionPicksTheFlagByte) {
  const std::pair<std::uint16_t, unsigned> cases[] = {{0x0000, 0x9C}, {0x0002, 0xDA},
                                                      {0x0004, 0x5E}, {0x0006, 0x01},
                                                      {0x0009, 0x9C}, {0x000E, 0x01}};
  for (auto [flags, flg] : cases) {
    const auto h = ZlibHeader(flags);
    EXPECT_EQ(h[0], 0x78) << flags;
    EXPECT_EQ(h[1], flg) << flags;
    EXPECT_EQ((h[0] * 256 + h[1]) % 31, 0) << "FCHECK of " << flags;
    EXPECT_EQ(h[1] & 0x20, 0) << "no dictionary for " << flags;
  }
}

#ifndef _WIN32  // archives made by Linux's zip, 7z, bsdtar and python3
// Archives made by the real tools, extracted byte for byte.
TEST_F(ZipReaderTest, ArchivesOfRealToolsExtractByteExactly) {
  struct Case {
    const char* Command;
    std::uint16_t Method;
    std::uint16_t Flags;  // bits 1-3: Deflate option and data descriptor
    unsigned HeaderFlg;   // zlib FLG byte for Deflate
  };
  const Case cases[] = {
      {"zip -q -0 a.zip content.bin", 0, 0, 0},
      {"zip -q -1 a.zip content.bin", 8, 4, 0x5E},
      {"zip -q -6 a.zip content.bin", 8, 0, 0x9C},
      {"zip -q -9 a.zip content.bin", 8, 2, 0xDA},
      {"7z a -tzip -mm=BZip2 -bso0 -bsp0 a.zip content.bin", 12, 0, 0},
      {"python3 -c \"import zipfile as z; f = z.ZipFile('a.zip', 'w', z.ZIP_DEFLATED); "
       "f.write('content.bin'); f.close()\"",
       8, 0, 0x9C},
      {"python3 -c \"import zipfile as z; f = z.ZipFile('a.zip', 'w', z.ZIP_BZIP2); "
       "f.write('content.bin'); f.close()\"",
       12, 0, 0},
      {"bsdtar --format zip -cf a.zip content.bin", 8, 8, 0x9C},
      // Written to a pipe: sizes follow the data in a data descriptor.
      {"zip -q - content.bin | cat > a.zip", 8, 8, 0x9C},
      // From standard input to a pipe: Zip64 local sizes and a data descriptor.
      {"cat content.bin | zip -q | cat > a.zip", 8, 8, 0x9C},
  };
  const std::string content = SampleContent(300000);
  dir_.Write("content.bin", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Command);
    std::filesystem::remove(dir_.File("a.zip"));
    Shell(dir_, c.Command);
    reader_.OpenArchive(dir_.File("a.zip"));
    ASSERT_TRUE(reader_.IsZipFile());
    ASSERT_EQ(reader_.Entries().size(), 1u);
    const TCentralDirectoryFile& central = reader_.Entries()[0]->Central;
    EXPECT_EQ(central.CompressionMethod, c.Method);
    EXPECT_EQ(central.GeneralPurposeBitFlag & 0x0E, c.Flags);
    EXPECT_EQ(central.UncompressedSize, content.size());
    if (c.Method == 8) {
      EXPECT_EQ(ZlibHeader(central.GeneralPurposeBitFlag)[1], c.HeaderFlg);
    }
    EXPECT_EQ(Extract(), "");
    EXPECT_EQ(Target(), content);
    reader_.CloseArchive();
  }
}
#endif

#ifndef _WIN32  // archives made by Linux's zip, 7z, bsdtar and python3
// Every method and Deflate option of our own writer, including the super fast
// option no tool sets, and the empty file.
TEST_F(ZipReaderTest, EveryMethodAndOptionExtractsAndEmptyContentGivesAnEmptyTarget) {
  const std::string content = SampleContent(150000, 3);
  struct Case {
    std::uint16_t Method, Flags;
    int Level;
  };
  const Case cases[] = {{kStored, 0, 0},  {kBZip2, 0, 0},   {kDeflate, 0, 6},
                        {kDeflate, 2, 9}, {kDeflate, 4, 1}, {kDeflate, 6, 0}};
  for (const Case& c : cases) {
    for (const std::string& text : {content, std::string()}) {
      SCOPED_TRACE("method " + std::to_string(c.Method) + " flags " + std::to_string(c.Flags) +
                   " size " + std::to_string(text.size()));
      ZipBuilder b;
      b.Add("f.bin", text, c.Method).Flags = c.Flags;
      b.Entries[0].DeflateLevel = c.Level;
      Open(b.Build());
      EXPECT_EQ(Extract(), "");
      EXPECT_EQ(Target(), text);
    }
  }
  // Our writer's archives pass the reference tool's own test.
  dir_.Write("ours.zip", ZipBuilder::SingleEntry("x/y.txt", content, kDeflate));
  Shell(dir_, "unzip -tqq ours.zip");
}
#endif

TEST_F(ZipReaderTest, OpenFailuresNameThePath) {
  const std::string missing = dir_.File("none.zip");
  EXPECT_EQ(ErrorOf([&] { reader_.OpenArchive(missing); }), "File \"" + missing + "\" not found!");
  EXPECT_FALSE(reader_.IsZipFile());
  EXPECT_EQ(reader_.FileName(), "");
  // A path text with backslashes is named natively in the message, as the user's
  // system writes it.
  const std::string windowsForm = dir_.Path() + "\\none.zip";
  EXPECT_EQ(ErrorOf([&] { reader_.OpenArchive(windowsForm); }),
            "File \"" + missing + "\" not found!");

  std::filesystem::create_directory(dir_.File("folder.zip"));
  EXPECT_EQ(ErrorOf([&] { reader_.OpenArchive(dir_.Path() + "/./folder.zip"); }),
            "Cannot open file \"" + dir_.File("folder.zip") + "\". Is a directory");
  EXPECT_FALSE(reader_.IsZipFile());
  EXPECT_EQ(reader_.FileName(), "");
}

TEST_F(ZipReaderTest, StateAcrossOpenAndClose) {
  Open(ZipBuilder::SingleEntry("a.txt", "alpha"));
  EXPECT_TRUE(reader_.IsZipFile());
  EXPECT_FALSE(reader_.ReadOnly());
  EXPECT_EQ(reader_.FileName(), archive_);
  // A failed extraction leaves the archive open.
  EXPECT_EQ(Extract(5), "List index out of bounds (5)");
  EXPECT_EQ(Target(), "old content");
  EXPECT_EQ(Extract(-1), "List index out of bounds (-1)");
  EXPECT_EQ(Extract(0), "");
  EXPECT_EQ(Target(), "alpha");

  reader_.CloseArchive();
  EXPECT_FALSE(reader_.IsZipFile());
  EXPECT_TRUE(reader_.Entries().empty());
  EXPECT_EQ(reader_.FileName(), archive_);
  EXPECT_EQ(Extract(0), "List index out of bounds (0)");
  reader_.CloseArchive();  // closing twice is harmless

  // A read-only file is opened for reading only.
  const std::string ro = dir_.Write("ro.zip", ZipBuilder::SingleEntry("b.txt", "beta"));
  ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
  reader_.OpenArchive(ro);
  EXPECT_TRUE(reader_.ReadOnly());
  EXPECT_EQ(reader_.FileName(), ro);
  EXPECT_EQ(Extract(0), "");
  EXPECT_EQ(Target(), "beta");
  // Opening another archive closes the first.
  Open(ZipBuilder::SingleEntry("c.txt", "gamma"));
  EXPECT_FALSE(reader_.ReadOnly());
  EXPECT_EQ(reader_.Entries().size(), 1u);
  EXPECT_EQ(reader_.Entries()[0]->Central.FileName, "c.txt");
  // A missing file leaves the reader closed and FileName as it was.
  EXPECT_NE(ErrorOf([&] { reader_.OpenArchive(dir_.File("gone.zip")); }), "");
  EXPECT_FALSE(reader_.IsZipFile());
  EXPECT_EQ(reader_.FileName(), archive_);
}

TEST_F(ZipReaderTest, FilesThatAreNoArchiveOpenWithoutEntries) {
  const std::string cases[] = {
      "", "<html><body>404 Not Found</body></html>",
      std::string("PK\x05\x06", 4),                           // a signature without its record
      std::string("PK\x03\x04", 4) + std::string(100, '\0'),  // local header with a zero date
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    Open(bytes);
    EXPECT_FALSE(reader_.IsZipFile());
    EXPECT_TRUE(reader_.Entries().empty());
    EXPECT_EQ(reader_.FileName(), archive_);
    EXPECT_EQ(Extract(0), "List index out of bounds (0)");
    EXPECT_EQ(Target(), "old content");
  }
  // An empty central directory is a readable one.
  ZipBuilder empty;
  Open(empty.Build());
  EXPECT_TRUE(reader_.IsZipFile());
  EXPECT_TRUE(reader_.Entries().empty());
}

TEST_F(ZipReaderTest, AnImpossibleDateMakesTheWholeDirectoryUnreadable) {
  struct Case {
    const char* Name;
    std::uint16_t Date, Time;
    bool Readable;
  };
  auto date = [](int y, int m, int d) {
    return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  };
  auto time = [](int h, int m, int s2) {
    return static_cast<std::uint16_t>((h << 11) | (m << 5) | s2);
  };
  const Case cases[] = {
      {"zero date", 0, 0, false},
      {"1980-01-01 00:00:00", date(1980, 1, 1), 0, true},
      {"2107-12-31 23:59:58", date(2107, 12, 31), time(23, 59, 29), true},
      {"leap day 1984", date(1984, 2, 29), 0, true},
      {"leap day 2000", date(2000, 2, 29), 0, true},
      {"no leap day 1981", date(1981, 2, 29), 0, false},
      {"no leap day 2100", date(2100, 2, 29), 0, false},
      {"April 31", date(2020, 4, 31), 0, false},
      {"month 13", date(2020, 13, 1), 0, false},
      {"day 0", date(2020, 5, 0), 0, false},
      {"hour 24", date(2020, 5, 1), time(24, 0, 0), false},
      {"minute 60", date(2020, 5, 1), time(1, 60, 0), false},
      {"second 60", date(2020, 5, 1), time(1, 1, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The bad date sits in the second record: the first is lost with it, and the
    // local headers, which a scan would find, are not looked at.
    ZipBuilder b;
    b.Add("first.txt", "one");
    ZipEntry& second = b.Add("second.txt", "two");
    second.DosDate = c.Date;
    second.DosTime = c.Time;
    Open(b.Build());
    EXPECT_EQ(reader_.IsZipFile(), c.Readable);
    EXPECT_EQ(reader_.Entries().size(), c.Readable ? 2u : 0u);
    if (c.Readable) {
      const std::tm& t = reader_.Entries()[1]->ModTime;
      EXPECT_EQ(t.tm_year + 1900, 1980 + (c.Date >> 9));
      EXPECT_EQ(t.tm_mon + 1, (c.Date >> 5) & 15);
      EXPECT_EQ(t.tm_mday, c.Date & 31);
      EXPECT_EQ(t.tm_hour, c.Time >> 11);
      EXPECT_EQ(t.tm_sec, (c.Time & 31) * 2);
    }
  }
}

// Where the end record can lie: three windows before the end of the file, tried
// in turn; a record outside them sends the reader to the local header scan.
TEST_F(ZipReaderTest, TheEndRecordIsFoundOnlyInsideItsWindows) {
  struct Case {
    std::size_t Content;  // stored bytes, to set the file's size
    std::size_t Comment;
    char Fill;
    bool InWindow;
  };
  const Case cases[] = {
      {10, 0, 'P', true},       {10, 1, 'P', true},       {10, 2, 'P', true},
      {10, 3, 'P', true},       {10, 255, 'P', true},     {10, 256, 'c', true},
      {10, 257, 'c', false},  // 375 bytes, the record 279 before the end
      {2000, 256, 'P', true},   {2000, 257, 'c', true},   {2000, 1280, 'P', true},
      {2000, 1281, 'c', false}, {70000, 1281, 'c', true}, {70000, 65535, 'P', true},
      {10, 65535, 'c', true},
  };
  for (const Case& c : cases) {
    ZipBuilder b;
    ZipEntry& e = b.Add("f.bin", std::string(c.Content, 'x'), kStored);
    e.ExternalAttributes = 0x81A40000;  // the central record's mark: a scan gives 0x20
    b.Comment = std::string(c.Comment, c.Fill);
    const std::string bytes = b.Build();
    SCOPED_TRACE("file " + std::to_string(bytes.size()) + " comment " + std::to_string(c.Comment));
    Open(bytes);
    ASSERT_TRUE(reader_.IsZipFile());
    ASSERT_EQ(reader_.Entries().size(), 1u);
    EXPECT_EQ(reader_.Entries()[0]->Central.ExternalFileAttributes,
              c.InWindow ? 0x81A40000u : 0x20u);
    EXPECT_EQ(Extract(), "");
    EXPECT_EQ(Target(), std::string(c.Content, 'x'));
  }
}

TEST_F(ZipReaderTest, OnlyTheFirstCentralRecordIsEntryZero) {
  ZipBuilder b;
  b.Add("zero.txt", SampleContent(5000, 10), kDeflate);
  b.Add("one.txt", SampleContent(7000, 11), kBZip2);
  b.Add("two.txt", SampleContent(9000, 12), kStored);
  b.LocalOrder = {2, 0, 1};
  Open(b.Build());
  ASSERT_EQ(reader_.Entries().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Extract(i), "");
    EXPECT_EQ(Target(), b.Entries[static_cast<std::size_t>(i)].Content) << i;
  }
}

TEST_F(ZipReaderTest, DirectoryEntriesMakeFoldersAndNoFile) {
  ZipBuilder b;
  b.Add("data/", "", kStored).ExternalAttributes = 0x10;
  Open(b.Build());
  const std::string folder = dir_.File("new\\nested\\folder");
  EXPECT_EQ(ErrorOf([&] { reader_.ExtractEntry(0, folder); }), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("new/nested/folder")));
  // An existing file in the way: nothing is reported, nothing is replaced.
  const std::string file = dir_.Write("plain.txt", "kept");
  EXPECT_EQ(ErrorOf([&] { reader_.ExtractEntry(0, file); }), "");
  EXPECT_EQ(dir_.Read("plain.txt"), "kept");
}

// Entries the reader refuses, after the target has been created empty.
TEST_F(ZipReaderTest, EntriesThatCannotBeProcessedLeaveAnEmptyTarget) {
  struct Case {
    const char* Name;
    std::uint16_t Method, Flags;
    std::optional<std::uint32_t> Size;
    std::string Message;
  };
  const Case cases[] = {
      {"imploded.txt", 9, 0, {}, "Cannot process this file: imploded.txt "},
      {"lzma.txt", 14, 0, {}, "Cannot process this file: lzma.txt "},
      {"secret.txt", kDeflate, 1, {}, "Cannot process this file: secret.txt "},
      {"secret0.txt", kStored, 1, {}, "Cannot process this file: secret0.txt "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ZipBuilder b;
    ZipEntry& e = b.Add(c.Name, "content", c.Method);
    e.Flags = c.Flags;
    e.UncompressedSize = c.Size;
    Open(b.Build());
    EXPECT_EQ(Extract(), c.Message);
    EXPECT_EQ(Target(), "");
    EXPECT_TRUE(reader_.IsZipFile());
  }
}

// What the size fields say against what the data holds.
TEST_F(ZipReaderTest, SizeFieldsAgainstTheRealData) {
  const std::string content = SampleContent(200000, 5);
  struct Case {
    const char* Name;
    std::uint16_t Method;
    std::optional<std::uint32_t> Uncompressed, Compressed, LocalOffset;
    std::string Trailer;  // bytes appended to the compressed data
    std::string Message;
    std::string Result;
  };
  const Case cases[] = {
      {"deflate claims less", kDeflate, 1000, {}, {}, "", "", content.substr(0, 1000)},
      {"bzip2 claims less", kBZip2, 1000, {}, {}, "", "", content.substr(0, 1000)},
      {"stored claims less", kStored, 1000, {}, {}, "", "", content.substr(0, 1000)},
      {"deflate claims more", kDeflate, 200001, {}, {}, "", "", ""},
      {"bzip2 claims more", kBZip2, 200001, {}, {}, "", "", ""},
      {"bzip2 claims more, bytes behind", kBZip2, 200001, {}, {}, "junk", "error -1", ""},
      {"stored claims more",
       kStored,
       200001,
       {},
       {},
       "",
       "Stream read error",
       content.substr(0, 184320)},
      {"stored size 0 copies the data", kStored, 0, {}, {}, "", "", content},
      // Claims far beyond memory are streamed like any other: they end where the data does.
      {"deflate claims 3 GiB", kDeflate, 3221225472u, {}, {}, "", "", ""},
      {"bzip2 claims 2 GiB", kBZip2, 0x80000000u, {}, {}, "", "", ""},
      {"stored claims 3 GiB",
       kStored,
       3221225472u,
       {},
       {},
       "",
       "Stream read error",
       content.substr(0, 184320)},
      {"deflate check value present and wrong", kDeflate, {}, {}, {}, "\1\2\3\4", "Error", ""},
      {"deflate check value present and right", kDeflate, {}, {}, {}, Adler(content), "", content},
      {"deflate stream ends before the claim", kDeflate, 200001, {}, {}, Adler(content), "", ""},
      {"deflate compressed size past the end", kDeflate, {}, 0xFFFFFFF0u, {}, "", "Error", ""},
      {"stored compressed size past the end", kStored, {}, 0xFFFFFFF0u, {}, "", "", content},
      {"local header past the end", kDeflate, {}, {}, 0xFFFFFF00u, "", "", ""},
      {"no local header there", kStored, {}, {}, 1u, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ZipBuilder b;
    ZipEntry& e = b.Add("f.bin", content, c.Method);
    e.UncompressedSize = c.Uncompressed;
    e.CompressedSize = c.Compressed;
    e.LocalOffset = c.LocalOffset;
    if (!c.Trailer.empty()) {
      e.Data = (c.Method == kBZip2 ? ZipBuilder::BZip2(content) : ZipBuilder::Deflate(content)) +
               c.Trailer;
    }
    Open(b.Build());
    ASSERT_TRUE(reader_.IsZipFile());
    EXPECT_EQ(Extract(), c.Message);
    EXPECT_EQ(Target(), c.Result);
  }
}

TEST_F(ZipReaderTest, CorruptOrForeignCompressedData) {
  const std::string content = SampleContent(50000, 6);
  std::string badDeflate = ZipBuilder::Deflate(content);
  badDeflate[0] = '\x07';  // block type 3 does not exist
  std::string badBzip = ZipBuilder::BZip2(content);
  badBzip[10] ^= 0x55;  // the block's CRC, after "BZh9" and the block magic
  struct Case {
    const char* Name;
    std::uint16_t Method;
    std::string Data;
    std::string Message;
  };
  const Case cases[] = {
      {"deflate block type 3", kDeflate, badDeflate, "Error"},
      {"bzip2 block CRC wrong", kBZip2, badBzip, "error -4"},
      {"bzip2 of foreign data", kBZip2, "this is no bzip2 stream", "error -5"},
      {"bzip2 cut short", kBZip2, ZipBuilder::BZip2(content).substr(0, 2000), ""},
      {"deflate cut short", kDeflate, ZipBuilder::Deflate(content).substr(0, 2000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ZipBuilder b;
    b.Add("f.bin", content, c.Method).Data = c.Data;
    Open(b.Build());
    EXPECT_EQ(Extract(), c.Message);
    EXPECT_EQ(Target(), "");
  }
}

#ifndef _WIN32  // archives made by Linux's zip, 7z, bsdtar and python3
// An interrupted download loses the end record: the scan finds entry 0 and stops
// at the end of the file.
TEST_F(ZipReaderTest, AnArchiveCutShortInsideEntryZero) {
  const std::string content = SampleContent(400000, 7);
  struct Case {
    std::uint16_t Method;
    std::string Message;
    std::string Result;
  };
  const Case cases[] = {{kDeflate, "", ""},
                        {kBZip2, "", ""},
                        {kStored, "Stream read error", content.substr(0, 184320)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method);
    const std::string whole = ZipBuilder::SingleEntry("client.dat", content, c.Method);
    const std::size_t dataSize = whole.size() - 30 - 10 - 46 - 10 - 22;
    Open(whole.substr(0, 40 + dataSize * 6 / 10));
    ASSERT_TRUE(reader_.IsZipFile());
    ASSERT_EQ(reader_.Entries().size(), 1u);
    EXPECT_EQ(reader_.Entries()[0]->Central.FileName, "client.dat");
    EXPECT_EQ(Extract(), c.Message);
    EXPECT_EQ(Target(), c.Result);
  }
  // Sizes that follow the data are not recovered: the entry is found, its data not.
  dir_.Write("content.bin", content);
  Shell(dir_, "zip -q - content.bin | head -c 100000 > cut.zip");
  reader_.OpenArchive(dir_.File("cut.zip"));
  ASSERT_EQ(reader_.Entries().size(), 1u);
  EXPECT_EQ(reader_.Entries()[0]->Central.CompressedSize, 0u);
  EXPECT_EQ(Extract(), "");
  EXPECT_EQ(Target(), "");
}
#endif

TEST_F(ZipReaderTest, CentralDirectoryPointingPastTheEnd) {
  const std::pair<const char*, std::function<void(ZipBuilder&)>> cases[] = {
      {"offset past the end", [](ZipBuilder& b) { b.CentralOffset = 0xFFFFFF00u; }},
      {"a record cut by the end of the file", [](ZipBuilder& b) { b.CentralOffset = 110u; }},
      {"more records than the file holds", [](ZipBuilder& b) { b.EntryCount = 65535; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    ZipBuilder b;
    b.Add("f.txt", "0123456789", kStored);
    change(b);
    Open(b.Build());
    EXPECT_FALSE(reader_.IsZipFile());
    EXPECT_TRUE(reader_.Entries().empty());
  }
}

TEST_F(ZipReaderTest, TargetsAreReplacedOrReportedWhenTheyCannotBeCreated) {
  Open(ZipBuilder::SingleEntry("a.txt", "short"));
  const std::string longer = dir_.Write("t.txt", std::string(100000, 'L'));
  EXPECT_EQ(ErrorOf([&] { reader_.ExtractEntry(0, longer); }), "");
  EXPECT_EQ(dir_.Read("t.txt"), "short");

  const std::string noFolder = dir_.File("missing/t.txt");
  EXPECT_EQ(ErrorOf([&] { reader_.ExtractEntry(0, dir_.Path() + "\\missing\\t.txt"); }),
            "Cannot create file \"" + noFolder + "\". No such file or directory");
  std::filesystem::create_directories(dir_.File("folder/inside"));
  EXPECT_EQ(ErrorOf([&] { reader_.ExtractEntry(0, dir_.File("folder")); }),
            "Cannot create file \"" + dir_.File("folder") + "\". Is a directory");
}

// A full disk: /dev/full takes no byte, on every path.
TEST_F(ZipReaderTest, AShortWriteIsReportedForEveryMethod) {
  for (std::uint16_t method : {kStored, kDeflate, kBZip2}) {
    SCOPED_TRACE(method);
    Open(ZipBuilder::SingleEntry("a.txt", SampleContent(70000), method));
    EXPECT_EQ(ErrorOf([&] { reader_.ExtractEntry(0, "/dev/full"); }), "Stream write error");
    ExpectFullDisk(FailureOf([&] { reader_.ExtractEntry(0, "/dev/full"); }));
  }
}

// A disk that fills up part-way: the first bytes land, then a write is refused.
TEST_F(ZipReaderTest, ADiskThatFillsUpIsReportedForEveryMethod) {
  for (std::uint16_t method : {kStored, kDeflate, kBZip2}) {
    SCOPED_TRACE(method);
    Open(ZipBuilder::SingleEntry("a.txt", SampleContent(70000), method));
    testing::FileFault full(platform::FileStep::Write, "target.bin", ENOSPC, 1000);
    target_ = dir_.Write("target.bin", "old content");
    ExpectFullDisk(FailureOf([&] { reader_.ExtractEntry(0, target_); }));
    EXPECT_EQ(full.Strikes(), 2);
    EXPECT_EQ(Target().size(), 1000u);
  }
}

// A Deflate or bzip2 bomb: the claim is honoured only as far as the data goes, and
// the output grows past its first guess.
TEST_F(ZipReaderTest, OutputGrowsWithTheDataNotWithTheClaim) {
  const std::string zeros(64 << 20, '\0');
  for (std::uint16_t method : {kDeflate, kBZip2}) {
    SCOPED_TRACE(method);
    ZipBuilder b;
    b.Add("zeros.bin", zeros, method).DeflateLevel = 9;
    Open(b.Build());
    EXPECT_EQ(Extract(), "");
    EXPECT_EQ(std::filesystem::file_size(target_), zeros.size());
    EXPECT_EQ(Target(), zeros);
    ZipBuilder claim;
    claim.Add("claim.bin", zeros.substr(0, 1000), method).UncompressedSize = 0x7FFFFFFFu;
    Open(claim.Build());
    EXPECT_EQ(Extract(), "");
    EXPECT_EQ(Target(), "");
  }
}

// The CRC-32 and size that come back describe what the target holds, however the
// extraction ended: whole, cut to the claim, or emptied after a short stream.
TEST_F(ZipReaderTest, TheResultDescribesWhatTheTargetHolds) {
  const std::string content = SampleContent(600000, 7);
  struct Case {
    const char* Name;
    std::uint16_t Method;
    std::optional<std::uint32_t> Uncompressed;
  };
  const Case cases[] = {
      {"stored", kStored, {}},
      {"deflate", kDeflate, {}},
      {"bzip2", kBZip2, {}},
      {"deflate claims less", kDeflate, 300001},
      {"bzip2 claims less", kBZip2, 300001},
      {"deflate claims more", kDeflate, 600001},
      {"bzip2 claims more", kBZip2, 600001},
      {"stored claims less", kStored, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ZipBuilder b;
    b.Add("f.bin", content, c.Method).UncompressedSize = c.Uncompressed;
    Open(b.Build());
    target_ = dir_.Write("target.bin", "old content");
    const ExtractedEntry got = reader_.ExtractEntry(0, target_);
    const std::string held = Target();
    EXPECT_FALSE(got.Directory);
    EXPECT_EQ(got.Size, held.size());
    EXPECT_EQ(got.Crc, ZipBuilder::Crc32(held));
  }
}

// Hostile archives kept as named files under testing/data/zip, with what each must
// give in expected.tsv: name, number of entries, the target's size after extracting
// entry 0 over an 11-byte file, and the message.
TEST_F(ZipReaderTest, KeptHostileArchivesGiveTheirKnownOutcome) {
  const std::string folder = testing::SourceDir() + "/testing/data/zip";
  std::istringstream table(platform::ReadFile(folder + "/expected.tsv"));
  std::string line;
  int replayed = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    ASSERT_EQ(fields.size(), 4u) << line;
    SCOPED_TRACE(fields[0]);
    reader_.OpenArchive(folder + "/" + fields[0]);
    EXPECT_EQ(std::to_string(reader_.Entries().size()), fields[1]);
    EXPECT_EQ(Extract(0), fields[3]);
    EXPECT_EQ(std::to_string(Target().size()), fields[2]);
    // Every other entry extracts or fails with a message, never worse.
    for (std::size_t i = 1; i < reader_.Entries().size(); ++i) Extract(static_cast<int>(i));
    reader_.CloseArchive();
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace duskmere
