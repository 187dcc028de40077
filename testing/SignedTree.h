// An update tree for tests of signed updates: a folder served over HTTP on
// 127.0.0.1 whose archives and list are signed as duskmere publish signs them,
// with a key made for the test (or the fixture's own faults: unsigned, signed by
// another key, for another record, for an older release).
#pragma once

#include <cstdint>
#include <string>

#include "publish/Signing.h"
#include "testing/HttpServer.h"
#include "testing/TempDir.h"
#include "update/list/UpdateRecord.h"

namespace duskmere::testing {

class SignedTree {
 public:
  SignedTree();

  // Writes the one-entry archive of the record path ("\" between folders) holding
  // content and returns its record (CRC of content, the archive's size, group).
  // The archive is signed for that record unless sign is false.
  UpdateRecord Archive(const std::string& path, const std::string& content, bool sign = true,
                       char group = kFullCheckGroup);

  // Signs the archive under record's path for record as given (which may name
  // another record than its own), with key.
  void SignArchive(const std::string& path, const UpdateRecord& record, const SecretKey& key);

  // Writes updates.lst with text and signs it with a list comment of serial and
  // expires (default: 30 days from now), unless serial is 0.
  void List(const std::string& text, std::uint64_t serial, std::int64_t expires = 0);

  // The text of a list: IAM of launcher (when it has a path) and the file records.
  static std::string ListText(const std::vector<UpdateRecord>& files,
                              const UpdateRecord& launcher = {});

  // The archive's native path for a record path.
  std::string ArchiveFile(const std::string& path) const;
  // The PublicKey line of key.
  std::string KeyLine() const { return PublicKeyLine(key.Public()); }

  TempDir tree;
  HttpServer server;
  SecretKey key = GenerateSecretKey();
};

// Thirty days from now, in seconds since 1970 UTC.
std::int64_t InThirtyDays();

}  // namespace duskmere::testing
