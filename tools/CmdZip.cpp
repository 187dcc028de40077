// The archive commands: unzip (one entry, as the launcher unpacks it) and ls.
#include <charconv>
#include <iostream>

#include "platform/Console.h"
#include "tools/Commands.h"
#include "update/zip/ZipReader.h"

namespace duskmere::tools {

int RunUnzip(const Args& args) {
  if (args.size() != 2 && args.size() != 3)
    throw UsageError{"give ARCHIVE, TARGET and at most one INDEX"};
  // Stays 0 when INDEX is left out, so entry 0 is the one unpacked.
  int index = 0;
  if (args.size() == 3) {
    const std::string& text = args[2];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    // Parsing stops at the first character that is no digit: "3x" yields 3 with end one short of
    // the text's end, and the end check refuses it. A number too large for int is refused through
    // ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      throw UsageError{"INDEX must be a whole number"};
    }
  }
  TZipReader reader;
  reader.OpenArchive(args[0]);
  try {
    reader.ExtractEntry(index, args[1]);
  } catch (...) {
    // Closes the archive on failure too, then passes the same exception on to the caller.
    reader.CloseArchive();
    throw;
  }
  reader.CloseArchive();
  return 0;
}

int RunLs(const Args& args) {
  if (args.size() != 1) throw UsageError{"give exactly one ARCHIVE"};
  TZipReader reader;
  reader.OpenArchive(args[0]);
  const TZipReaderEntries& entries = reader.Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TCentralDirectoryFile& c = entries[i]->Central;
    // One tab-separated line per entry, its zero-based position first and the method as its bare
    // number. With the name last, the columns before it keep their places whatever it holds.
    std::cout << i << '\t' << c.CompressionMethod << '\t' << c.CompressedSize << '\t'
              << c.UncompressedSize << '\t' << (entries[i]->Directory ? "dir" : "file") << '\t'
              << platform::ConsoleText(c.FileName) << '\n';
  }
  reader.CloseArchive();
  return 0;
}

}  // namespace duskmere::tools
