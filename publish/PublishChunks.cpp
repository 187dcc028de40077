/*
 * Decides for one large file whether its published chunk index can stay, and otherwise chunks the
 * file again and writes a new index. The index found in the tree serves twice: it is kept when it
 * still fits, and is handed to the indexer as the earlier state when it does not. Results go back
 * through the ChunkedFile passed in, so its paths and CRC must be set before the call.
 */
#include "publish/PublishChunks.h"

#include <optional>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "publish/ChunkIndexer.h"
#include "publish/ChunkStore.h"
#include "update/list/Crc.h"

namespace duskmere {

namespace {

// The index the last publish wrote for the file, when it can be read at all.
std::optional<ChunkIndex> ExistingIndex(const std::string& path) {
  const std::optional<std::string> bytes = platform::TryReadFile(path);
  if (!bytes) return std::nullopt;
  try {
    return ParseChunkIndex(*bytes);
  } catch (const Error&) {
    // A damaged index counts as no index, so the publish makes a new one instead of stopping.
    return std::nullopt;
  }
}

bool StillCurrent(const ChunkIndex& index, const ChunkedFile& file, ChunkStore& store) {
  const auto size = platform::FileSize(file.Source);
  const ChunkParams& p = index.Params;
  if (index.Path != file.RecordPath || CrcText(index.FileCrc) != file.CrcText || !size ||
      *size != index.FileSize || p.Min != kDefaultChunkParams.Min ||
      p.Average != kDefaultChunkParams.Average || p.Max != kDefaultChunkParams.Max) {
    return false;
  }
  for (const ChunkEntry& e : index.Entries) {
    // Entries with a stored size of 0 are not looked up; for the others a missing object or one of
    // another size means indexing again.
    if (e.StoredSize != 0 && store.StoredSize(e.Id) != e.StoredSize) return false;
  }
  for (const ChunkObject& o : index.Objects) {
    if (store.StoredSize(o.Id) != o.StoredSize) return false;
  }
  return true;
}

}  // namespace

void PublishChunks(ChunkedFile& file, const std::string& root, int level) {
  FolderChunkStore store(root);
  const std::optional<ChunkIndex> existing = ExistingIndex(file.IndexFile);
  // On this path Written and the counts of new objects stay as the caller set them.
  if (existing && StillCurrent(*existing, file, store)) {
    file.IndexSize = platform::FileSize(file.IndexFile).value_or(0);
    return;
  }
  ChunkEncoder encoder(level);
  const IndexedFile indexed =
      IndexFile(file.Source, file.RecordPath, store, existing ? &*existing : nullptr, encoder);
  // The CRC was taken before this read, so it is compared before the index is written: an index of
  // other content never replaces the one in the tree.
  if (CrcText(indexed.Index.FileCrc) != file.CrcText) {
    throw Error("The file \"" + file.Source + "\" changed while it was published");
  }
  const std::string bytes = SerializeChunkIndex(indexed.Index);
  platform::AtomicFile out;
  out.Create(file.IndexFile, platform::Flush::None);
  out.Write(bytes.data(), bytes.size());
  out.Commit();
  file.Written = true;
  file.IndexSize = bytes.size();
  file.NewObjects = indexed.NewObjects;
  file.NewStoredBytes = indexed.NewStoredBytes;
  file.PatchedChunks = indexed.PatchedChunks;
}

}  // namespace duskmere
