// The update list kept between runs (kKeptListName in BaseDir), apart from the
// list of the run (updates.lst, deleted at the end of it): the last accepted list,
// its signature when the launcher has a key, the validators the server sent with
// each and the address they came from; the list's bytes in a file of their own
// (kKeptListDataName), each file replaced atomically. The next run asks the server
// for the list only when it changed; an unchanged list is taken from here and goes
// through every check a fetched one does. A kept list that is damaged, cut short,
// torn between its files or kept for another address is never used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/Launcher.h"
#include "update/list/QueueCache.h"
#include "update/net/Download.h"
#include "update/trust/Signature.h"

namespace duskmere {

// The kept list's file: BaseDir + kKeptListName.
std::string KeptListPath(const Launcher& launcher);

// The two files the kept list holds.
enum class KeptPart { List, Signature };

// What the kept file says of one part: where its bytes are, their size and CRC,
// and the server's validators of it.
struct KeptEntry {
  bool InHead = false;  // after the head in kKeptListName, else alone in kKeptListDataName
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
  std::uint32_t Crc = 0;
  Validators From;
};

struct KeptList {
  std::string Url;
  KeptEntry List;
  std::optional<KeptEntry> Signature;
  const KeptEntry* Part(KeptPart part) const {
    return part == KeptPart::List ? &List : Signature ? &*Signature : nullptr;
  }
};

// The head of the kept file when it was kept for url (and, when withSignature,
// holds a signature too): a file of another form, address or kind, or one
// shorter than its head says, is removed and gives nothing. Reads only the head.
std::optional<KeptList> PeekKeptList(const Launcher& launcher, const std::string& url,
                                     bool withSignature);

// Puts the kept part at target (below BaseDir) and checks its size and CRC: the
// list as a second name of its kept file (a hard link: target must be replaced,
// never written into, as every writer here does), copied where the file system
// has no links, the signature copied. False, with target removed and the kept
// list removed too, when they do not match. Raises Error when target cannot be
// written. When read is given, a true return puts there the size and CRC of the
// bytes restored. listFileCrc, when given, is the CRC of the list's kept file
// read just before, so that a linked list is not read again; linked, when given,
// is set when the list was linked rather than copied.
bool RestoreKeptPart(const Launcher& launcher, const KeptList& kept, KeptPart part,
                     const std::string& target, ListKey* read = nullptr,
                     std::optional<std::uint32_t> listFileCrc = std::nullopt,
                     bool* linked = nullptr);

// Keeps the list at listPath, fetched from url with the validators list (and the
// signature at signaturePath with its own, when signaturePath is not empty), in
// place of what was kept. Nothing is kept, and the old file goes, when the server
// gave no validator for the list (nothing could be asked of it next time).
// Raises Error when a file cannot be read or written.
void KeepList(const Launcher& launcher, const std::string& url, const std::string& listPath,
              const Validators& list, const std::string& signaturePath,
              const Validators& signature);

// Removes the kept list, and the queue cache of it; never raises.
void DropKeptList(const Launcher& launcher);

// DownloadIfChanged of url into path, conditional on the kept part's validators
// when kept has it, with a gzip body asked for: a 304 restores the kept part to
// path (RestoreKeptPart); a kept part found damaged then is dropped and the file
// fetched whole. Complete is false when nothing came. A large kept list is read
// and checked while the server is asked; with hashList its FileHash is taken in
// the same read.
struct KeptFetch {
  bool Complete = false;
  bool FromKept = false;  // path holds the kept part, the server having said it is unchanged
  ListKey Read;           // with FromKept: the size and CRC of every byte restored
  // With FromKept and hashList, when the list was read while the server was asked:
  // the FileHash of every byte restored.
  std::optional<FileHashBytes> Hash;
  Validators Got;
  std::string Reason;  // why nothing came; empty for a stop
};
KeptFetch FetchUnlessKept(const Launcher& launcher, const std::optional<KeptList>& kept,
                          KeptPart part, const std::string& url, const std::string& path,
                          FetchObserver& observer, const DownloadOptions& options,
                          TransferEngine* engine, bool hashList = false);

}  // namespace duskmere
