// The content-named copies of a publish: each archive and chunk index also placed
// under a name its bytes decide (update/list/ContentNames), with its signature
// beside it, so that a cache in front of the server may keep them forever.
#pragma once

#include <string>
#include <string_view>

#include "update/trust/Signature.h"

namespace duskmere {

// The content name of file, published for the record recordPath and signed by key
// (nullptr: unsigned): "content/ab/<64 hex digits>" followed by suffix (".zip" or
// ".cidx"), the digits the BLAKE2b-256 hash of a tag, the record's path, the key's
// id and the file's bytes. So a name fixes its signature's trusted comment (the
// record's path, the content's CRC and size) and key too: the signature beside it
// never changes either. Raises Error when the file cannot be read.
std::string ContentNameOf(const std::string& file, std::string_view recordPath, const KeyId* key,
                          std::string_view suffix);

// Places file as root/name unless a file is there already (a name holds one
// content, so one there is the same): a hard link where the file system allows,
// else a copy written under a temporary name and renamed into place; the same for
// the signature file + ".minisig" as name + ".minisig" when there is one. Never a
// partial file under the name. Raises Error when neither can be made.
void PlaceContentCopy(const std::string& root, const std::string& name, const std::string& file);

}  // namespace duskmere
