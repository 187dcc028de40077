/*
 * Turns chunk contents into stored objects with one reused zstd context, keeps objects and block
 * maps as files below a root folder, and deletes those the tree's list no longer leads to. Put and
 * PutBlockMap differ only in the path they hand to Write. PruneChunks first gathers the ids in use
 * from the indexes the list names, then walks the folders and notes the paths to delete, and
 * touches the disk only in its last step, so an index or folder that cannot be read stops it while
 * the tree is still whole.
 */
#include "publish/ChunkStore.h"

#include <zstd.h>

#include <filesystem>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/Launcher.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/chunks/BlockMap.h"
#include "update/list/ContentNames.h"
#include "update/list/UpdateList.h"
#include "update/trust/Signature.h"

namespace fs = std::filesystem;

namespace duskmere {

// cctx may be null after a failed creation. ZSTD_freeCCtx accepts null, so the encoder's
// constructor can throw and leave the cleanup to context_.
struct ChunkEncoder::Context {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ~Context() { ZSTD_freeCCtx(cctx); }
};

ChunkEncoder::ChunkEncoder(int level) : context_(std::make_unique<Context>()) {
  if (context_->cctx == nullptr) throw Error("Out of memory");
  // ZSTD_compress2 keeps these parameters from one frame to the next, so setting them once is
  // enough. The frame needs no checksum because an object's id is already a hash of its content.
  ZSTD_CCtx_setParameter(context_->cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context_->cctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context_->cctx, ZSTD_c_checksumFlag, 0);
}

ChunkEncoder::~ChunkEncoder() = default;

std::string_view ChunkEncoder::Encode(std::string_view content) {
  // ZSTD_compressBound gives the largest size a frame can need, so compression cannot fail for
  // lack of room. The resize may move the buffer, which ends the life of the view returned before.
  buffer_.resize(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress2(context_->cctx, buffer_.data(), buffer_.size(),
                                       content.data(), content.size());
  // For 65536 bytes the limit is 65536 - 2048 = 63488: a frame of 63488 bytes is used, one of
  // 63489 is not. A zstd error also falls back to the content. In that case the view points at the
  // caller's bytes, not at buffer_.
  if (ZSTD_isError(n) || n > content.size() - content.size() / 32) return content;
  return std::string_view(buffer_.data(), n);
}

namespace {

std::string ObjectFile(const std::string& root, const ChunkId& id) {
  return root + "/" + ChunkObjectPath(id);
}

// Only lower-case digits count, so pruning leaves a name with upper-case ones alone.
bool IsHexName(std::string_view name, std::size_t length) {
  if (name.size() != length) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A name TemporaryNameBeside gives an object: "<64 digits>.tmp<pid>.<n>".
bool IsObjectTemporary(std::string_view name) {
  // 64 digits and ".tmp" make 68 characters, and at least one must follow. Testing the size first
  // also keeps both substr calls in range.
  return name.size() > 68 && IsHexName(name.substr(0, 64), 64) && name.substr(64, 4) == ".tmp";
}

}  // namespace

std::optional<std::uint32_t> FolderChunkStore::StoredSize(const ChunkId& id) {
  const auto size = platform::FileSize(ObjectFile(root_, id));
  // An empty or oversized file counts as absent, so a publish stores the object again. Zero must
  // not get out as a size either, since in an index entry it marks a patched chunk.
  if (!size || *size == 0 || *size > kMaxChunkLimit) return std::nullopt;
  return static_cast<std::uint32_t>(*size);
}

void ChunkStore::PutBlockMap(const ChunkId&, std::string_view) {}

void FolderChunkStore::Put(const ChunkId& id, std::string_view stored) {
  Write(ObjectFile(root_, id), stored);
}

void FolderChunkStore::PutBlockMap(const ChunkId& id, std::string_view map) {
  Write(root_ + "/" + BlockMapPath(id), map);
}

void FolderChunkStore::Write(const std::string& path, std::string_view bytes) {
  // Both callers build path with "/" after the root, so rfind always finds a separator.
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!platform::DirectoryExists(folder) && !platform::CreateDirectories(folder)) {
    throw Error("Cannot create folder \"" + folder + "\"");
  }
  // Unflushed: the publish flushes the file system once before the list names it.
  platform::AtomicFile file;
  file.Create(path, platform::Flush::None);
  file.Write(bytes.data(), bytes.size());
  file.Commit();
}

std::string FolderChunkStore::Get(const ChunkId& id) {
  return platform::ReadFile(ObjectFile(root_, id));
}

PruneResult PruneChunks(const std::string& root, bool dryRun) {
  // Everything in use is known before the first removal.
  std::unordered_set<ChunkId, ChunkIdHash> used;
  for (const auto& [path, announced] : ReadChunkAnnouncements(root + "/" + kListName)) {
    // The path is checked before it is joined to root, so the list cannot make the pruning read an
    // index elsewhere.
    if (!IsAcceptablePath(path)) {
      throw Error("The list names the chunk index of \"" + path +
                  "\", which lies outside the tree");
    }
    const std::string file = root + "/" + ChunkIndexNameOf(path);
    ChunkIndex index;
    try {
      index = ParseChunkIndex(platform::ReadFile(file));
    } catch (const Error& e) {
      // Skipping an unreadable index would make its objects look unused and delete them, so the
      // whole run stops here.
      throw Error("Cannot prune: \"" + file + "\": " + e.what());
    }
    for (const ChunkEntry& e : index.Entries) {
      // A stored size of 0 marks an entry made of parts. No object is read under its id; the
      // objects its parts come from are added below.
      if (e.StoredSize != 0) used.insert(e.Id);
    }
    for (const ChunkObject& o : index.Objects) used.insert(o.Id);
  }
  PruneResult result;
  std::vector<fs::path> doomed;
  // The files of one folder of the store (objects, or their maps, both named by
  // the object's id) that are not in use, and their temporary files.
  auto scan = [&](const char* folder, bool objects) {
    const fs::path top = fs::path(root) / folder;
    std::error_code ec;
    if (!fs::is_directory(top, ec)) return;
    for (fs::directory_iterator folders(top, ec), end; !ec && folders != end;
         folders.increment(ec)) {
      const std::string folderName = folders->path().filename().string();
      if (!IsHexName(folderName, 2) || !folders->is_directory(ec)) continue;
      for (fs::directory_iterator it(folders->path(), ec); !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file(ec)) continue;
        if (IsObjectTemporary(name)) {
          doomed.push_back(it->path());
          continue;
        }
        // An id in a folder that does not match its first two digits is not where the store looks
        // for it, and it is left alone.
        if (!IsHexName(name, 64) || name.compare(0, 2, folderName) != 0) continue;
        ChunkId id{};
        for (std::size_t i = 0; i < id.size(); ++i) {
          // Two digits make one byte: a name starting "ab12" gives 171 and 18. IsHexName has
          // passed the name, so stoi cannot throw.
          id[i] = static_cast<unsigned char>(std::stoi(name.substr(2 * i, 2), nullptr, 16));
        }
        if (used.count(id) == 0) {
          doomed.push_back(it->path());
          if (objects) {
            ++result.Removed;
            std::error_code sizeError;
            result.RemovedBytes += fs::file_size(it->path(), sizeError);
          }
        } else if (objects) {
          ++result.Kept;
        }
      }
      // Leaves before the outer increment can overwrite the error of the inner loop.
      if (ec) break;
    }
    if (ec) throw Error(Error::Cause{"Cannot read folder", top.string(), ec.value(), ec.message()});
  };
  scan(kChunkFolder, true);
  scan(kBlockMapFolder, false);
  // Content names: "<64 digits>.zip" or ".cidx", with or without ".minisig".
  std::set<std::string> named;
  for (const auto& [path, names] : ReadContentNames(root + "/" + kListName)) {
    named.insert(names.Archive);
    if (!names.Index.empty()) named.insert(names.Index);
  }
  const fs::path contentTop = fs::path(root) / kContentFolder;
  std::error_code ec;
  if (fs::is_directory(contentTop, ec)) {
    for (fs::directory_iterator folders(contentTop, ec), end; !ec && folders != end;
         folders.increment(ec)) {
      const std::string folderName = folders->path().filename().string();
      if (!IsHexName(folderName, 2) || !folders->is_directory(ec)) continue;
      for (fs::directory_iterator it(folders->path(), ec); !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!it->is_regular_file(ec)) continue;
        // IsObjectTemporary would not match here, because a content name has its suffix between
        // the digits and ".tmp".
        if (platform::IsTemporaryName(name)) {
          doomed.push_back(it->path());
          continue;
        }
        const bool signature = name.ends_with(kSignatureSuffix);
        // Without its suffix a signature is looked up under its content's name, so the two are
        // kept or removed together.
        if (signature) name.resize(name.size() - std::string_view(kSignatureSuffix).size());
        if (name.size() < 64 || !IsHexName(name.substr(0, 64), 64) ||
            name.compare(0, 2, folderName) != 0 ||
            (name.substr(64) != ".zip" && name.substr(64) != kChunkIndexSuffix)) {
          continue;
        }
        if (named.count(std::string(kContentFolder) + "/" + folderName + "/" + name) != 0) continue;
        doomed.push_back(it->path());
        if (!signature) {
          ++result.ContentRemoved;
          std::error_code sizeError;
          result.ContentRemovedBytes += fs::file_size(it->path(), sizeError);
        }
      }
      if (ec) break;
    }
    if (ec) {
      throw Error(
          Error::Cause{"Cannot read folder", contentTop.string(), ec.value(), ec.message()});
    }
  }
  if (!dryRun) {
    // A dry run differs only in skipping this step, so it reports the same counts as a real one.
    for (const fs::path& file : doomed) platform::RemoveFile(file.string());
  }
  return result;
}

}  // namespace duskmere
