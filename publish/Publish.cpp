#include "publish/Publish.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/IniFile.h"
#include "core/Launcher.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/WorkPool.h"
#include "publish/ContentCopies.h"
#include "publish/PublishChunks.h"
#include "publish/PublishTree.h"
#include "publish/Signing.h"
#include "publish/ZipWriter.h"
#include "update/list/ContentNames.h"
#include "update/list/Crc.h"
#include "update/list/UpdateList.h"
#include "update/list/UpdateRecord.h"
#include "update/trust/TrustedComment.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

constexpr const char* kEol = "\r\n";

// What the list of the last run said: the CRC text of each path, and the
// launcher's record.
struct PreviousList {
  std::unordered_map<std::string, std::string> crcByPath;
  std::string launcherName;
  std::string launcherCrc;
};

PreviousList ReadPreviousList(const std::string& listPath) {
  PreviousList previous;
  if (!platform::FileExists(listPath)) return previous;
  // One read of the section: a list of thousands of records stays cheap to read.
  const IniFile ini(listPath);
  const IniSection files = ini.ReadSection("files");
  const std::int32_t count = files.ReadInteger("fcount", 0);
  for (std::int32_t k = 1; k < count; ++k) {
    const auto record =
        TryParseUpdateRecord(files.ReadString("F" + std::to_string(k), ""), RecordForm::File);
    if (record) previous.crcByPath.emplace(record->Path, record->CrcText);
  }
  const auto self = TryParseUpdateRecord(ini.ReadString("self", "IAM", ""), RecordForm::Launcher);
  if (self) {
    previous.launcherName = self->Path;
    previous.launcherCrc = self->CrcText;
  }
  return previous;
}

// One archive to be made or kept.
struct Item {
  std::string source;   // native path of the content
  std::string archive;  // native path of its archive
  std::string entryName;
  std::uint64_t size = 0;
  std::string recordPath;                    // its record's path, or the launcher's name
  const std::string* previousCrc = nullptr;  // the last list's CRC text, if any
  std::optional<ChunkedFile> chunked;        // set for a file that gets a chunk index
  std::string chunkRoot;                     // the tree that holds the chunk store
  int chunkLevel = 0;
  bool contentNames = false;      // the archive and index also get their content names
  const KeyId* signer = nullptr;  // the key that signs them, which the names cover
  std::string crcText;            // results
  std::uint64_t archiveSize = 0;
  bool packed = false;
  std::string contentName;       // the archive's, when contentNames
  std::string indexContentName;  // the index's, when contentNames and chunked
};

void PackOrKeep(Item& item) {
  if (item.previousCrc != nullptr && platform::FileExists(item.archive)) {
    item.crcText = CrcText(FileCrc(item.source));
    const auto archiveSize = platform::FileSize(item.archive);
    if (item.crcText == *item.previousCrc && archiveSize) {
      item.archiveSize = *archiveSize;
      return;
    }
  }
  const PackedFile packed = PackFile(item.source, item.archive, item.entryName);
  item.crcText = CrcText(packed.Crc);
  item.archiveSize = packed.ArchiveSize;
  item.packed = true;
}

// The archive, then the chunk index of the same content.
void Process(Item& item) {
  PackOrKeep(item);
  if (item.chunked) {
    item.chunked->CrcText = item.crcText;
    PublishChunks(*item.chunked, item.chunkRoot, item.chunkLevel);
  }
  if (item.contentNames) {
    item.contentName = ContentNameOf(item.archive, item.recordPath, item.signer, ".zip");
    if (item.chunked) {
      item.indexContentName =
          ContentNameOf(item.chunked->IndexFile, item.recordPath, item.signer, kChunkIndexSuffix);
    }
  }
}

// Runs Process over every item on a pool of threads, largest files first so that
// one big file does not start last. The first failure stops the handing out of
// further items and is raised once every thread has ended.
void ProcessAll(std::vector<Item>& items, unsigned threads) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return items[a].size > items[b].size; });
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, items.size()));
  // The calling thread packs too.
  platform::WorkPool pool("publish", threads > 1 ? threads - 1 : 0);
  pool.Run(order.size(), [&](std::size_t k) { Process(items[order[k]]); });
}

std::string BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void CheckOptions(const PublishOptions& options) {
  if (options.ClientDir.empty()) throw Error("No client folder given");
  if (options.OutDir.empty()) throw Error("No output folder given");
  for (unsigned char c : options.Server) {
    if (c <= 0x20 || c == 0x7F) {
      throw Error("The server address \"" + options.Server +
                  "\" holds a blank or a control character");
    }
  }
  if (options.ValidDays < 1 || options.ValidDays > kMaxValidDays) {
    throw Error("A signed list must be valid for 1 to " + std::to_string(kMaxValidDays) + " days");
  }
}

// Signs every archive and chunk index that was written anew or has no signature
// by key for its record yet: an archive's comment names its record, an index's
// the announcement of the chunks section. Without a key, a rewritten file loses
// the signature of its old content. Returns the number of signatures written.
std::size_t SignFiles(const std::vector<Item>& items, const std::optional<SecretKey>& key) {
  std::size_t count = 0;
  auto sign = [&](const std::string& file, bool rewritten, const FileComment& record) {
    const std::string signature = file + kSignatureSuffix;
    if (!key) {
      if (rewritten) platform::RemoveFile(signature);
      return;
    }
    std::string comment = FormatFileComment(record);
    const std::optional<Signature> existing = ReadSignatureFile(signature);
    if (rewritten || !existing || existing->Id != key->Id || existing->TrustedComment != comment) {
      WriteSignatureFile(*key, file, std::move(comment));
      ++count;
    }
  };
  for (const Item& item : items) {
    sign(item.archive, item.packed,
         {item.recordPath, item.crcText, std::to_string(item.archiveSize)});
    if (item.chunked) {
      const ChunkedFile& c = *item.chunked;
      sign(c.IndexFile, c.Written, {c.RecordPath, c.CrcText, std::to_string(c.IndexSize)});
    }
  }
  return count;
}

// The serial of the tree's list signature when this key made it for the list
// there: a signature planted in the tree, or one by another key, never steers the
// serial. 0 when there is none such.
std::uint64_t TreeSerial(const std::string& listPath, const SecretKey& key) {
  const std::optional<Signature> s = ReadSignatureFile(listPath + kSignatureSuffix);
  if (!s || !platform::FileExists(listPath) ||
      VerifyHash(key.Public(), *s, FileHash(listPath)) != SignatureVerdict::Valid) {
    return 0;
  }
  const std::optional<ListComment> comment = ParseListComment(s->TrustedComment);
  return comment ? comment->Serial : 0;
}

// The last serial signed with the key, from its serial file; 0 when there is none
// yet. Raises Error for a file that cannot be read or holds anything else.
std::uint64_t KeptSerial(const std::string& keyPath) {
  const std::string path = SerialFileOf(keyPath);
  std::string text;
  if (const int e = platform::ReadFileReportingError(path, text); e != 0) {
    if (e == ENOENT) return 0;
    throw Error("Cannot read file \"" + path + "\". " + platform::SystemErrorText(e));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::optional<std::uint64_t> serial = ParseCommentNumber(text);
  if (!serial) {
    throw Error("The serial file \"" + path +
                "\" is damaged: it must hold the last serial signed, a number below 2^63");
  }
  return *serial;
}

// The next list serial: above the last one this key's publisher signed (its serial
// file) and the tree's own signature by the key, and at least the clock, so that
// it keeps growing when two runs fall into one second, the clock goes back or the
// tree is published afresh. It is kept in the serial file before the list is
// signed: a serial is never signed twice. previous is TreeSerial of the tree
// before this run replaced its list.
std::uint64_t NextSerial(const std::string& keyPath, std::uint64_t previous, std::int64_t now) {
  const std::uint64_t kept = KeptSerial(keyPath);
  const std::uint64_t last = std::max(kept, previous);
  if (last >= kMaxCommentNumber) {
    throw Error("The list serial cannot grow any further: " +
                (kept >= previous ? "\"" + SerialFileOf(keyPath) + "\" holds "
                                  : std::string("the tree's list signature has ")) +
                std::to_string(last));
  }
  const std::uint64_t serial =
      std::max(last + 1, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
  platform::ReplaceFileContent(SerialFileOf(keyPath), std::to_string(serial) + "\n");
  return serial;
}

// Signs the list just written with serial.
ListComment SignList(const std::string& listPath, const SecretKey& key,
                     const PublishOptions& options, std::uint64_t serial, std::int64_t now) {
  ListComment comment;
  comment.Serial = serial;
  comment.Expires = now + static_cast<std::int64_t>(options.ValidDays) * 86400;
  WriteSignatureFile(key, listPath, FormatListComment(comment));
  return comment;
}

// Removes the archive with its signature and then every folder above it, up to
// outDir, that it left empty.
void RemoveArchive(const std::string& outDir, const std::string& archive) {
  platform::RemoveFile(archive);
  platform::RemoveFile(archive + kSignatureSuffix);
  std::error_code ec;
  for (fs::path folder = fs::path(archive).parent_path();
       folder.string().size() > outDir.size() && IsInsideFolder(folder.string(), outDir);
       folder = folder.parent_path()) {
    if (!fs::remove(folder, ec) || ec) break;
  }
}

// Appends the counted section name: key <letter><k> for each value, after <countKey>.
void AppendCountedSection(std::string& out, const char* name, const char* countKey, char letter,
                          const std::vector<std::string>& values) {
  out += kEol;
  out += '[';
  out += name;
  out += ']';
  out += kEol;
  out += countKey;
  out += '=';
  out += std::to_string(values.size() + 1);
  out += kEol;
  for (std::size_t k = 0; k < values.size(); ++k) {
    out += letter;
    out += std::to_string(k + 1);
    out += '=';
    out += values[k];
    out += kEol;
  }
}

// sizes: per record, its file's size for the sizes section, or 0 for none.
std::string FormatList(const std::string& selfRecord, const std::vector<std::string>& records,
                       const std::vector<std::uint64_t>& sizes,
                       const std::vector<std::string>& chunkValues,
                       const std::vector<std::string>& contentValues,
                       const PublishOptions& options) {
  std::string out;
  if (!selfRecord.empty()) {
    out += std::string("[self]") + kEol + "IAM=" + selfRecord + kEol + kEol;
  }
  out += std::string("[files]") + kEol + "fcount=" + std::to_string(records.size() + 1) + kEol;
  for (std::size_t k = 0; k < records.size(); ++k) {
    out += "F" + std::to_string(k + 1) + "=" + records[k] + kEol;
  }
  out += std::string(kEol) + "[misc]" + kEol;
  if (!options.Server.empty()) out += "Server=" + options.Server + kEol;
  out += std::string("ModifyHost=") + (options.ModifyHost ? "1" : "0") + kEol;
  // Launchers that know no mirrors pass over the section.
  if (!options.Mirrors.empty()) {
    out += std::string(kEol) + "[" + kListMirrorsSection + "]" + kEol + kListMirrorsKey + "=";
    for (std::size_t i = 0; i < options.Mirrors.size(); ++i)
      out += (i > 0 ? " " : "") + options.Mirrors[i];
    out += kEol;
  }
  // The sizes of the files that are larger than their archives, so that a
  // launcher knows the room a pass needs before it fetches an archive (for the
  // others the archive's size stands in); launchers that know no sizes pass over
  // them.
  if (std::any_of(sizes.begin(), sizes.end(), [](std::uint64_t size) { return size != 0; })) {
    out += std::string(kEol) + "[" + kSizesSection + "]" + kEol;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      if (sizes[k] == 0) continue;
      out += 'S';
      out += std::to_string(k + 1);
      out += '=';
      out += std::to_string(sizes[k]);
      out += kEol;
    }
  }
  // Launchers that know no chunks read files, self and misc only.
  if (!chunkValues.empty()) AppendCountedSection(out, kChunkSection, "ccount", 'C', chunkValues);
  // Nor content names: they fetch "<path>.zip", which stays where it was.
  if (!contentValues.empty()) {
    AppendCountedSection(out, kContentSection, kContentCountKey, kContentKeyLetter, contentValues);
  }
  return out;
}

}  // namespace

char GroupOf(std::string_view relative, const std::vector<std::string>& patterns) {
  const std::string text(relative);
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return kStartupGroup;
  }
  return kFullCheckGroup;
}

std::string SerialFileOf(const std::string& keyPath) {
  return keyPath + kSerialFileSuffix;
}

PublishResult Publish(const PublishOptions& options) {
  CheckOptions(options);
  // Read first: a key that cannot be used stops the run before anything is written.
  std::optional<SecretKey> signingKey;
  if (!options.SigningKey.empty()) {
    signingKey = ReadSecretKeyFile(options.SigningKey);
    KeptSerial(options.SigningKey);  // and so does a damaged serial file
  }
  std::error_code ec;
  const std::string client = fs::canonical(options.ClientDir, ec).string();
  if (ec || !fs::is_directory(client)) {
    throw Error(Error::Cause{"Cannot read folder", options.ClientDir, ec.value(),
                             (ec ? ec.message() : std::string("Not a directory"))});
  }
  if (!platform::CreateDirectories(options.OutDir)) {
    throw Error("Cannot create folder \"" + options.OutDir + "\"");
  }
  const std::string out = fs::canonical(options.OutDir, ec).string();
  if (ec) throw Error(Error::Cause{"Cannot read folder", options.OutDir, ec.value(), ec.message()});
  if (IsInsideFolder(out, client) || IsInsideFolder(client, out)) {
    throw Error("The output folder \"" + options.OutDir + "\" and the client folder \"" +
                options.ClientDir + "\" must not lie inside one another");
  }

  std::vector<ClientFile> files = ListClientFiles(client);
  std::string launcherName;
  if (!options.LauncherFile.empty()) {
    launcherName = BaseName(options.LauncherFile);
    if (!IsPlainFileName(launcherName)) {
      throw Error("Cannot publish the launcher \"" + launcherName +
                  "\": its name must be a plain file name, without blanks, control characters "
                  "or any of \\ / : , ; = & | < > ^ % \"");
    }
    if (IsProtectedTarget(launcherName)) {
      throw Error("Cannot publish the launcher \"" + launcherName +
                  "\": the launcher never lets an update replace a file of that name");
    }
    if (!platform::FileExists(options.LauncherFile)) {
      throw platform::SystemError("Cannot open file", options.LauncherFile, ENOENT);
    }
    // The launcher at the client's root travels in its own record, not as a file.
    std::erase_if(files, [&](const ClientFile& f) { return f.Relative == launcherName; });
  }
  PublishResult result;
  // A client folder copied from an installation holds its configuration and state;
  // a launcher would refuse their records, so they are not published.
  std::erase_if(files, [&](const ClientFile& f) {
    if (!IsProtectedTarget(f.ListPath)) return false;
    result.LeftOut.push_back(f.ListPath);
    return true;
  });
  for (const ClientFile& f : files) {
    if (f.Size >= kMaxPublishedSize) {
      throw Error("Cannot publish \"" + f.Relative + "\": at " + std::to_string(f.Size) +
                  " bytes its archive could reach 2 GiB, more than the launcher reads");
    }
  }

  const std::string listPath = out + "/" + kListName;
  const PreviousList previous = ReadPreviousList(listPath);
  const auto previousIndexes = ReadChunkAnnouncements(listPath);
  std::vector<Item> items;
  items.reserve(files.size() + 1);
  for (const ClientFile& f : files) {
    Item item;
    item.source = f.Source;
    item.archive = out + "/" + f.Relative + ".zip";
    item.entryName = BaseName(f.Relative);
    item.recordPath = f.ListPath;
    item.size = f.Size;
    if (auto it = previous.crcByPath.find(f.ListPath); it != previous.crcByPath.end()) {
      item.previousCrc = &it->second;
    }
    if (options.Chunks && f.Size >= options.ChunkThreshold && f.Size > 0) {
      ChunkedFile chunked;
      chunked.Source = f.Source;
      chunked.RecordPath = f.ListPath;
      chunked.IndexFile = out + "/" + ChunkIndexNameOf(f.ListPath);
      item.chunked = std::move(chunked);
      item.chunkRoot = out;
      item.chunkLevel = options.ChunkLevel;
    }
    item.contentNames = options.ContentNames;
    item.signer = signingKey ? &signingKey->Id : nullptr;
    items.push_back(std::move(item));
  }
  if (!launcherName.empty()) {
    Item item;
    item.source = options.LauncherFile;
    item.archive = out + "/" + launcherName + ".zip";
    item.entryName = launcherName;
    item.recordPath = launcherName;
    item.size = platform::FileSize(options.LauncherFile).value_or(0);
    if (previous.launcherName == launcherName) item.previousCrc = &previous.launcherCrc;
    item.contentNames = options.ContentNames;
    item.signer = signingKey ? &signingKey->Id : nullptr;
    items.push_back(std::move(item));
  }

  std::set<std::string> folders;
  for (const Item& item : items) folders.insert(fs::path(item.archive).parent_path().string());
  for (const std::string& folder : folders) {
    if (!platform::CreateDirectories(folder))
      throw Error("Cannot create folder \"" + folder + "\"");
  }
  ProcessAll(items, options.Threads);

  std::vector<std::string> records;
  std::vector<std::uint64_t> sizes;
  records.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Item& item = items[i];
    // Only where the archive's size would understate the file's (0: none).
    sizes.push_back(files[i].Size > item.archiveSize ? files[i].Size : 0);
    records.push_back(
        FormatUpdateRecord({files[i].ListPath, item.crcText, std::to_string(item.archiveSize),
                            GroupOf(files[i].Relative, options.StartupPatterns)},
                           RecordForm::File));
  }
  std::string selfRecord;
  if (!launcherName.empty()) {
    const Item& item = items.back();
    selfRecord = FormatUpdateRecord({launcherName, item.crcText, std::to_string(item.archiveSize)},
                                    RecordForm::Launcher);
  }
  std::vector<std::string> chunkValues;
  std::set<std::string> indexed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::optional<ChunkedFile>& c = items[i].chunked;
    if (!c) continue;
    chunkValues.push_back(ChunkAnnouncementValue(c->RecordPath, {c->CrcText, c->IndexSize}));
    indexed.insert(c->RecordPath);
    ++result.Indexed;
    result.IndexesWritten += c->Written;
    result.NewChunkObjects += c->NewObjects;
    result.NewChunkBytes += c->NewStoredBytes;
  }
  // Chunk objects and indexes are written unflushed: one flush of them all.
  if (result.IndexesWritten > 0) platform::FlushFileSystem(out);
  for (const Item& item : items) (item.packed ? result.Packed : result.Kept) += 1;
  result.Records = records.size();
  result.Signed = SignFiles(items, signingKey);
  // The content-named copies, signatures beside them, are in place before the list too.
  std::vector<std::string> contentValues;
  if (options.ContentNames) {
    auto place = [&](const std::string& name, const std::string& file) {
      const bool there = platform::FileExists(out + "/" + name);
      PlaceContentCopy(out, name, file);
      result.ContentPlaced += there ? 0 : 1;
      ++result.ContentNamed;
    };
    // The client files', then the launcher's (by its name, as its record has it).
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      place(item.contentName, item.archive);
      if (item.chunked) place(item.indexContentName, item.chunked->IndexFile);
      contentValues.push_back(
          ContentNamesValue(i < files.size() ? files[i].ListPath : launcherName,
                            {item.crcText, item.contentName, item.indexContentName}));
    }
    if (result.ContentPlaced > 0) platform::FlushFileSystem(out);
  }
  // The tree's list signature counts only for the list it signs, read before
  // that list is replaced.
  const std::uint64_t treeSerial = signingKey ? TreeSerial(listPath, *signingKey) : 0;
  // Every archive and index the new list names, and its signature, is in place
  // before the list is.
  const std::string listText =
      FormatList(selfRecord, records, sizes, chunkValues, contentValues, options);
  const std::uint64_t listLimit = ListByteLimit(options.MaxListMiB);
  if (listText.size() > listLimit) {
    throw Error("Cannot publish: updates.lst would have " + std::to_string(listText.size()) +
                " bytes, more than the " + std::to_string(listLimit) +
                " launchers take (MaxListMiB=" + std::to_string(options.MaxListMiB) +
                " in updater.ini; raise it there and with --max-list-mib); the previous list "
                "stays in force");
  }
  platform::ReplaceFileContent(listPath, listText);
  if (signingKey) {
    const std::int64_t now = options.Now != 0 ? options.Now : std::time(nullptr);
    const std::uint64_t serial = NextSerial(options.SigningKey, treeSerial, now);
    const ListComment list = SignList(listPath, *signingKey, options, serial, now);
    result.Serial = list.Serial;
    result.Expires = list.Expires;
  } else {
    // The old signature is of another list: a keyed launcher is told it has none.
    platform::RemoveFile(listPath + kSignatureSuffix);
  }

  // Archives only the old list named go last: a client still holding the old list
  // finds them until the new one is out.
  std::set<std::string> current;
  for (const Item& item : items) current.insert(item.archive);
  auto removeStale = [&](const std::string& relative) {
    const std::string archive = out + "/" + relative + ".zip";
    if (current.count(archive) != 0 || !platform::FileExists(archive)) return;
    RemoveArchive(out, archive);
    ++result.Removed;
  };
  for (const auto& [path, crc] : previous.crcByPath) {
    const std::string relative = ReplaceAll(path, "\\", "/");
    try {
      CheckPublishableName(relative);
    } catch (const Error&) {
      continue;  // never a name this tool wrote: nothing of ours to remove
    }
    removeStale(relative);
  }
  if (IsPlainFileName(previous.launcherName)) removeStale(previous.launcherName);
  // Indexes the new list does not name go the same way; their objects stay for
  // clients that still hold the old list, until the operator prunes.
  for (const auto& [path, announced] : previousIndexes) {
    if (indexed.count(path) != 0 || !IsAcceptablePath(path)) continue;
    const std::string index = out + "/" + ChunkIndexNameOf(path);
    if (platform::FileExists(index)) RemoveArchive(out, index);
  }
  return result;
}

}  // namespace duskmere
