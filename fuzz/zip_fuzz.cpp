// Opens arbitrary bytes as an archive and extracts every entry: the reader must
// report, never crash, read out of bounds, leak or allocate what the data cannot fill.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/Error.h"
#include "update/zip/ZipReader.h"

namespace {

constexpr std::uint32_t kMaxExtracted = 16u << 20;

// A private folder for the archive and the targets, made once per process.
const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "dmfuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive = WorkDir() + "/input.zip";
  const std::string target = WorkDir() + "/target";
  if (std::FILE* f = std::fopen(archive.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    std::abort();
  }
  duskmere::TZipReader reader;
  try {
    reader.OpenArchive(archive);
  } catch (const duskmere::Error&) {
    return 0;
  }
  for (std::size_t i = 0; i < reader.Entries().size(); ++i) {
    // Entries stream to disk whatever they claim: a claim of gigabytes (a bzip2
    // bomb of a few bytes can honour it) would only slow the search down, and the
    // tests cover it.
    if (reader.Entries()[i]->Central.UncompressedSize > kMaxExtracted) continue;
    try {
      reader.ExtractEntry(static_cast<int>(i), target);
    } catch (const duskmere::Error&) {
    }
    // A directory entry makes a folder; the next entry needs the name free again.
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
  }
  reader.CloseArchive();
  return 0;
}
