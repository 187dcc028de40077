/*
 * Builds an update tree in a temporary folder and serves it over HTTP. Archive packs content into
 * a ZIP, writes it and returns the matching record; ListText turns such records into the text that
 * List writes and signs. Signatures carry a comment made from a record, or from a serial and an
 * expiry time.
 */
#include "testing/SignedTree.h"

#include <ctime>
#include <filesystem>

#include "testing/ZipBuilder.h"
#include "update/list/UpdateList.h"
#include "update/trust/TrustedComment.h"

namespace duskmere::testing {

SignedTree::SignedTree() {
  // The server is declared after tree, so it is destroyed first and the folder outlives it.
  server.ServeDirectory(tree.Path());
}

std::string SignedTree::ArchiveFile(const std::string& path) const {
  // The record path "a\b.txt" becomes the file "a/b.txt.zip".
  return tree.File(ReplaceAll(path, "\\", "/") + ".zip");
}

UpdateRecord SignedTree::Archive(const std::string& path, const std::string& content, bool sign,
                                 char group) {
  const std::string bytes = ZipBuilder::SingleEntry("e", content);
  tree.Write(ReplaceAll(path, "\\", "/") + ".zip", bytes);
  // The CRC is that of the unpacked content, while the size is that of the packed archive.
  const UpdateRecord record{path, CrcOf(content), std::to_string(bytes.size()), group};
  if (sign) SignArchive(path, record, key);
  return record;
}

void SignedTree::SignArchive(const std::string& path, const UpdateRecord& record,
                             const SecretKey& signer) {
  WriteSignatureFile(signer, ArchiveFile(path),
                     FormatFileComment(FileComment{record.Path, record.CrcText, record.Size}));
}

void SignedTree::List(const std::string& text, std::uint64_t serial, std::int64_t expires) {
  const std::string list = tree.Write("updates.lst", text);
  if (serial == 0) return;
  // An expires of 0 selects the default, so a test of an expired list passes another past time,
  // such as 1.
  WriteSignatureFile(
      key, list, FormatListComment(ListComment{serial, expires != 0 ? expires : InThirtyDays()}));
}

std::string SignedTree::ListText(const std::vector<UpdateRecord>& files,
                                 const UpdateRecord& launcher) {
  std::string text;
  if (!launcher.Path.empty()) {
    text += "[self]\r\nIAM=" + FormatUpdateRecord(launcher, RecordForm::Launcher) + "\r\n";
  }
  // fcount is one above the number of files: two records give fcount=3 with F1 and F2.
  text += "[files]\r\nfcount=" + std::to_string(files.size() + 1) + "\r\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    text +=
        "F" + std::to_string(i + 1) + "=" + FormatUpdateRecord(files[i], RecordForm::File) + "\r\n";
  }
  return text;
}

std::int64_t InThirtyDays() {
  return static_cast<std::int64_t>(std::time(nullptr)) + 30 * 86400;
}

}  // namespace duskmere::testing
