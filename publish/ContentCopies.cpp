/*
 * Derives a file's content name from a hash and places the file and its signature under such a
 * name. ContentNameOf only reads and returns a path relative to the root; PlaceContentCopy takes
 * that path and creates the files. A name that is already taken is left untouched, so placing the
 * same file again changes nothing.
 */
#include "publish/ContentCopies.h"

#include <sodium.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/list/ContentNames.h"

namespace fs = std::filesystem;

namespace duskmere {

namespace {

// Hashed before everything else, so changing it renames every content copy.
constexpr std::string_view kTag = "duskmere content name 1";
constexpr std::size_t kBlock = 1 << 20;

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

void Update(crypto_generichash_state& state, std::string_view text) {
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                            text.size());
}

// One file under its name, never partial there.
void PlaceOne(const std::string& target, const std::string& source) {
  if (platform::FileExists(target)) return;
  std::error_code ec;
  // A hard link shares its bytes with source, so a later write into source in place would show
  // under target too.
  fs::create_hard_link(source, target, ec);
  // The link also fails when another process has placed the name since the first check, and that
  // is no error.
  if (!ec || platform::FileExists(target)) return;
  // The temporary file lies in the target's folder, so the rename stays within one file system.
  const std::string temporary = platform::TemporaryNameBeside(target);
  fs::copy_file(source, temporary, ec);
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    // A separate code for the cleanup keeps ec for the message.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw Error(Error::Cause{"Cannot create file", target, ec.value(), ec.message()});
  }
}

}  // namespace

std::string ContentNameOf(const std::string& file, std::string_view recordPath, const KeyId* key,
                          std::string_view suffix) {
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  // Each part with its length first, so that no two inputs run together.
  auto part = [&](std::string_view text) {
    // "ab" and "c" are hashed as "2:ab1:c", but "a" and "bc" as "1:a2:bc".
    Update(state, std::to_string(text.size()) + ":");
    Update(state, text);
  };
  part(kTag);
  part(recordPath);
  // Without a key the part is hashed as "0:", so an unsigned file gets another name than the same
  // file signed.
  part(key ? std::string_view(reinterpret_cast<const char*>(key->data()), key->size())
           : std::string_view());
  platform::SequentialFile in;
  in.Open(file);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  // The file's bytes come last and need no length in front, since nothing follows them.
  while (const std::size_t n = in.Read(buffer.get(), kBlock)) {
    crypto_generichash_update(&state, buffer.get(), n);
  }
  unsigned char hash[32];
  crypto_generichash_final(&state, hash, sizeof hash);
  const std::string digits = Hex(hash, sizeof hash);
  return std::string(kContentFolder) + "/" + digits.substr(0, 2) + "/" + digits +
         std::string(suffix);
}

void PlaceContentCopy(const std::string& root, const std::string& name, const std::string& file) {
  const std::string target = root + "/" + name;
  const std::string folder = fs::path(target).parent_path().string();
  if (!platform::CreateDirectories(folder)) throw Error("Cannot create folder \"" + folder + "\"");
  PlaceOne(target, file);
  const std::string signature = file + kSignatureSuffix;
  if (platform::FileExists(signature)) PlaceOne(target + kSignatureSuffix, signature);
}

}  // namespace duskmere
