/*
 * Creates a randomly named folder under the system's temporary directory and removes it with the
 * object. Write, Read and Exists take names relative to it and build their paths through File.
 * SourceDir is independent of the folder: it returns DM_SOURCE_DIR, or the current directory when
 * that is unset.
 */
#include "testing/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace duskmere::testing {

TempDir::TempDir() {
  // A folder of a new name, readable by its owner only (as mkdtemp makes it).
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    // The mask keeps 48 bits, which fill twelve hex digits; with the prefix and the final null the
    // name takes 20 of the 32 bytes.
    std::snprintf(name, sizeof name, "dmtest-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    std::error_code ec;
    // An existing name returns false and leads to another try. Adopting that folder would let the
    // destructor delete something this object did not make.
    if (std::filesystem::create_directory(base / name, ec)) {
      std::filesystem::permissions(base / name, std::filesystem::perms::owner_all, ec);
      path_ = (base / name).string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  // The error_code overloads report failures here instead of throwing out of the destructor.
  std::error_code ec;
  // Folders a test made read-only must become writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // An entry is changed before the iterator advances into it, so a locked subfolder can be
    // opened on the next step.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view relative) const {
#ifdef _WIN32
  std::string native(relative);
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return path_ + "\\" + native;
#else
  return path_ + "/" + std::string(relative);
#endif
}

std::string TempDir::Write(std::string_view relative, std::string_view content) const {
  std::filesystem::path p = File(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open ends here too, since writing to an unopened stream leaves it in a failed state.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.string();
}

std::string TempDir::Read(std::string_view relative) const {
  std::ifstream in(File(relative), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + File(relative));
  std::ostringstream s;
  // An empty file sets the fail bit of s, yet str() still returns an empty string.
  s << in.rdbuf();
  return s.str();
}

bool TempDir::Exists(std::string_view relative) const {
  return std::filesystem::exists(File(relative));
}

std::string SourceDir() {
  const char* dir = std::getenv("DM_SOURCE_DIR");
  return dir ? dir : ".";
}

}  // namespace duskmere::testing
