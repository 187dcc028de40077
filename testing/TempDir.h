// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

namespace duskmere::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's native path, without a trailing separator.
  const std::string& Path() const { return path_; }
  // The native path of a name inside the folder ("a/b.txt"; on Windows "\" then
  // stands between the names).
  std::string File(std::string_view relative) const;
  // Writes content to a file inside the folder, creating its folders.
  std::string Write(std::string_view relative, std::string_view content) const;
  // The content of a file inside the folder; raises when it is missing.
  std::string Read(std::string_view relative) const;
  bool Exists(std::string_view relative) const;

 private:
  std::string path_;
};

// The folder that holds the project's sources (tests run from anywhere).
std::string SourceDir();

}  // namespace duskmere::testing
