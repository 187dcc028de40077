/*
 * Loads and stores the accepted serial and digest as two text keys of one INI section. Reading
 * takes a missing key as nothing recorded and raises Error for a malformed one. Writing does not
 * check the digest's form, so a text not made by ListDigest would make the next read raise.
 * Nothing is cached here: every read or write starts again from the state file's path.
 */
#include "update/trust/ListState.h"

#include "core/IniFile.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "update/trust/Signature.h"
#include "update/trust/TrustedComment.h"

namespace duskmere {

namespace {

constexpr const char* kSection = "list";
constexpr const char* kSerialKey = "Serial";
constexpr const char* kDigestKey = "Digest";
// Stands for a missing key: no number or digest reads as this.
constexpr const char* kNoValue = "-";

bool IsDigestText(const std::string& text) {
  if (text.size() != 2 * std::tuple_size_v<FileHashBytes>) return false;
  for (char c : text) {
    // Upper case is refused: ListDigest writes only lower case, so one hash has one spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Never returns, which lets ReadAcceptedList dereference the parsed number right after its check.
[[noreturn]] void Damaged(const std::string& path, const std::string& what) {
  throw Error("The state file \"" + platform::AbsolutePath(path) + "\" is damaged: " + what +
              ". Delete it to start afresh: the next signed list is then taken, whatever its "
              "serial");
}

}  // namespace

std::string ListStatePath(const Launcher& launcher) {
  return launcher.BaseDir + kStateName;
}

std::string ListDigest(const std::string& path) {
  return ListDigest(FileHash(path));
}

std::string ListDigest(const FileHashBytes& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : hash) {
    // High half first: byte 0xA7 becomes "a7", so 64 bytes give 128 digits.
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

AcceptedList ReadAcceptedList(const Launcher& launcher) {
  const std::string path = ListStatePath(launcher);
  const IniSection section = IniFile(path).ReadSection(kSection);
  AcceptedList list;
  const std::string serial = section.ReadString(kSerialKey, kNoValue);
  // A missing key leaves Serial at 0; a malformed one must not, as that would forget the serial
  // already accepted.
  if (serial != kNoValue) {
    const std::optional<std::uint64_t> number = ParseCommentNumber(serial);
    if (!number) Damaged(path, "Serial is \"" + serial + "\", not a number below 2^63");
    list.Serial = *number;
  }
  const std::string digest = section.ReadString(kDigestKey, kNoValue);
  if (digest != kNoValue) {
    if (!IsDigestText(digest)) Damaged(path, "Digest is not 128 hexadecimal digits");
    list.Digest = digest;
  }
  return list;
}

std::uint64_t ReadAcceptedSerial(const Launcher& launcher) {
  return ReadAcceptedList(launcher).Serial;
}

void WriteAcceptedList(const Launcher& launcher, const AcceptedList& list) {
  IniFile state(ListStatePath(launcher));
  // The digest goes first: a crash between the two writes leaves the new list's
  // digest beside the old serial, which lets no other list in.
  if (list.Digest.empty()) {
    // Left in place, the old digest would be read back as that of the list now recorded.
    state.DeleteKey(kSection, kDigestKey);
  } else {
    state.WriteString(kSection, kDigestKey, list.Digest);
  }
  state.WriteString(kSection, kSerialKey, std::to_string(list.Serial));
}

void WriteAcceptedSerial(const Launcher& launcher, std::uint64_t serial) {
  WriteAcceptedList(launcher, {serial, {}});
}

}  // namespace duskmere
