/*
 * Lists a client folder for publishing and refuses, by throwing Error, whatever cannot go into the
 * update list. ListClientFiles resolves the root, then WalkFolder descends recursively, passing
 * along one Walk that holds the root, the chain of open folders and the files found. Each regular
 * file goes through AddFile, which checks its name before recording it. The first refusal ends the
 * whole walk. Folders are compared by canonical path, so the root has to be resolved before the
 * walk starts.
 */
#include "publish/PublishTree.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/Error.h"
#include "platform/Text.h"
#include "update/list/UpdateList.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

[[noreturn]] void Refuse(std::string_view relative, const std::string& reason) {
  throw Error("Cannot publish \"" + std::string(relative) + "\": " + reason);
}

// The walk's state: the root it must stay in, the folders open on the way down
// (to see a link loop) and what it found.
struct Walk {
  std::string root;
  std::vector<std::string> openFolders;
  std::vector<ClientFile> files;
};

std::string Canonical(const fs::path& p, std::error_code& ec) {
  return fs::canonical(p, ec).string();
}

void AddFile(Walk& walk, const std::string& relative, const fs::path& source) {
  CheckPublishableName(relative);
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) Refuse(relative, ec.message());
  ClientFile f;
  f.Relative = relative;
  f.ListPath = ReplaceAll(relative, "/", "\\");
  f.Source = source.string();
  f.Size = size;
  walk.files.push_back(std::move(f));
}

// prefix is the path from the client root, empty at the root itself: "Engine.dll" met under prefix
// "system" becomes "system/Engine.dll". Names come from where an entry was met, not from where a
// link leads, so a file reachable by two routes is listed under both.
void WalkFolder(Walk& walk, const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec)
    throw Error(Error::Cause{"Cannot read folder", folder.string(), ec.value(), ec.message()});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      throw Error(Error::Cause{"Cannot read folder", folder.string(), ec.value(), ec.message()});
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) Refuse(relative, ec.message());

    fs::path content = entry.path();
    fs::file_status status = own;
    std::string canonical;
    if (fs::is_symlink(own)) {
      canonical = Canonical(entry.path(), ec);
      if (ec) Refuse(relative, "it is a symbolic link that points nowhere");
      if (!IsInsideFolder(canonical, walk.root)) {
        Refuse(relative, "it is a symbolic link that points outside the client folder");
      }
      content = canonical;
      status = fs::status(content, ec);
      if (ec) Refuse(relative, ec.message());
    }
    if (fs::is_directory(status)) {
      if (canonical.empty()) canonical = Canonical(entry.path(), ec);
      if (ec) Refuse(relative, ec.message());
      // openFolders holds just the folders above this entry, since each is popped after its
      // recursion. A link to a sibling folder is therefore walked again under its own name, while
      // a link to an ancestor, which would recurse without end, is refused.
      if (std::find(walk.openFolders.begin(), walk.openFolders.end(), canonical) !=
          walk.openFolders.end()) {
        Refuse(relative, "it is a symbolic link that leads back into a folder above it");
      }
      walk.openFolders.push_back(canonical);
      WalkFolder(walk, entry.path(), relative);
      walk.openFolders.pop_back();
    } else if (fs::is_regular_file(status)) {
      AddFile(walk, relative, content);
    } else {
      Refuse(relative, "it is neither a file nor a folder");
    }
  }
}

}  // namespace

void CheckPublishableName(std::string_view relative) {
  if (relative.empty()) Refuse(relative, "the name is empty");
  if (relative.front() == '/') Refuse(relative, "the path begins with \"/\"");
  if (relative.front() == ' ') {
    Refuse(relative, "it begins with a blank, which the update list's reader drops");
  }
  if (relative.size() > kMaxPublishedPath) {
    Refuse(relative, "the path is longer than " + std::to_string(kMaxPublishedPath) +
                         " characters, too long for an update-list record");
  }
  // unsigned char matters: as a signed char, a byte from 0x80 up, as in UTF-8 names, would be
  // negative and count as below 0x20.
  for (unsigned char c : relative) {
    if (c < 0x20 || c == 0x7F) Refuse(relative, "a name holds a control character");
  }
  struct Forbidden {
    char c;
    const char* why;
  };
  static constexpr Forbidden kForbidden[] = {
      {'|', "it separates the fields of an update-list record"},
      {'\\', "the update list uses it between folders"},
      {':', "the launcher takes a path holding it for one that leaves its folder"},
      {'#', "it would end the archive's address"},
      {'?', "it would end the archive's address"},
      {'%', "it would be read as an escape in the archive's address"},
  };
  // The table's order picks the reason: "a?b#c" is refused for its "#".
  for (const Forbidden& f : kForbidden) {
    if (relative.find(f.c) != std::string_view::npos) {
      Refuse(relative, std::string("a name holds \"") + f.c + "\": " + f.why);
    }
  }
  if (!IsAcceptablePath(relative)) Refuse(relative, "a folder in the path is \"..\"");
  // The whole relative path is compared, so "sub/updates.lst" passes.
  if (platform::SameText(relative, kListName)) {
    Refuse(relative, "the launcher keeps its own copy of the update list under that name");
  }
}

std::vector<ClientFile> ListClientFiles(const std::string& clientDir) {
  std::error_code ec;
  Walk walk;
  walk.root = Canonical(clientDir, ec);
  if (ec || !fs::is_directory(walk.root)) {
    throw Error(Error::Cause{"Cannot read folder", clientDir, ec.value(),
                             (ec ? ec.message() : std::string("Not a directory"))});
  }
  walk.openFolders.push_back(walk.root);
  WalkFolder(walk, walk.root, "");
  // A directory iterator promises no order, so the sort is what makes record numbers repeatable
  // between runs.
  std::sort(walk.files.begin(), walk.files.end(),
            [](const ClientFile& a, const ClientFile& b) { return a.ListPath < b.ListPath; });
  // A member of a local is not moved implicitly; without std::move the vector would be copied.
  return std::move(walk.files);
}

bool IsInsideFolder(std::string_view path, std::string_view folder) {
  if (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (path.substr(0, folder.size()) != folder) return false;
  // A shared prefix is not enough: for folder "/srv/client", the path "/srv/client2/a" has "2" at
  // index 11 and is outside, while "/srv/client/a" has "/" there. The folder "/" is its own case
  // because its separator is already part of the prefix.
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

}  // namespace duskmere
