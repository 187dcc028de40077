// INI profile files read and written by the Windows profile-file rules:
// sections and keys matched without regard to letter case, blanks around keys and
// values dropped, one pair of matching quotes removed, the first of two equal keys
// counting, only the first of two sections of one name seen, values cut to 2047
// characters. Nothing is cached: every call sees the file as it is at that moment,
// read in blocks and only as far as the call needs.
// Writes change only the line concerned and replace the file atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace duskmere {

// The keys of one section as the file held them at one moment: its reads give
// what IniFile's reads of that section gave then, without reading the file again.
// It keeps the file's text once and each value as a place in it.
class IniSection {
 public:
  // As IniFile::ReadString and ReadInteger for this section. Never raise.
  std::string ReadString(std::string_view key, std::string_view def) const;
  std::int32_t ReadInteger(std::string_view key, std::int32_t def) const;

  // Calls visit for every key the section holds (in lower case) with the value a
  // read of it gives and whether that value was cut; in no particular order.
  void ForEachEntry(const std::function<void(std::string_view key, std::string_view value,
                                             bool cut)>& visit) const;

  // True when the file has a section of that name (an empty one counts).
  bool Exists() const { return exists_; }
  // True when the key is there and its value was longer than a read returns, so
  // ReadString gives it cut to IniFile::kMaxValue characters.
  bool WasCut(std::string_view key) const;

 private:
  friend class IniFile;
  struct Value {
    std::size_t At = 0, Length = 0;  // the value's place in text_, as a read gives it
    bool Cut = false;
  };
  std::string text_;
  bool exists_ = false;
  std::unordered_map<std::string, Value> values_;  // key in lower case -> value
};

// The entries of one section in the order the file holds them, keys that occur
// twice included, each key and value a place in the file's text: for a reader of
// a section of many keys that needs them in order (the update list's records),
// without a table of them. Value is what a read of the key gives.
class IniEntries {
 public:
  struct Entry {
    std::size_t KeyAt = 0, KeyLength = 0;      // the key as written, blanks dropped
    std::size_t ValueAt = 0, ValueLength = 0;  // the value as a read gives it
    bool Cut = false;                          // longer than a read returns
  };
  bool Exists() const { return exists_; }
  const std::vector<Entry>& Entries() const { return entries_; }
  std::string_view Key(const Entry& e) const {
    return std::string_view(text_).substr(e.KeyAt, e.KeyLength);
  }
  std::string_view Value(const Entry& e) const {
    return std::string_view(text_).substr(e.ValueAt, e.ValueLength);
  }
  // The value of the first entry of key (any letter case), as IniFile::ReadString.
  std::optional<std::string_view> Find(std::string_view key) const;

 private:
  friend class IniFile;
  std::string text_;
  bool exists_ = false;
  std::vector<Entry> entries_;
};

class IniFile {
 public:
  // Longest value a read returns; longer values are cut.
  static constexpr std::size_t kMaxValue = 2047;

  explicit IniFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // The value of key in section, or def when the file, section or key is missing.
  // A key with nothing after "=" gives the empty text. Never raises.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;

  // True when section holds key, with a value or with nothing after "=". Never raises.
  bool HasKey(std::string_view section, std::string_view key) const;

  // The value read as a signed 32-bit number (ParseProfileInteger), def when missing
  // or not a number. Never raises.
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const;

  // Every key of section read at once, for a reader of many keys of one file (a
  // missing file gives an empty section). Never raises.
  IniSection ReadSection(std::string_view section) const;

  // The names of the file's sections in file order, each once (the first spelling
  // of a name that stands twice); none for a missing file. Never raises.
  std::vector<std::string> SectionNames() const;

  // Every entry of section in file order (a missing file gives an empty one).
  // Never raises.
  IniEntries ReadEntries(std::string_view section) const;

  // Calls visit(key, value, cut) for every entry of section in file order: the key
  // as written (blanks dropped), the value as ReadString gives it and whether it was
  // cut, both valid only during the call. The file is read in blocks, never held
  // whole, and only up to the end of the section; visit returning false stops it.
  // True when the file has the section. Never raises.
  using EntryVisit = std::function<bool(std::string_view key, std::string_view value, bool cut)>;
  bool VisitSection(std::string_view section, const EntryVisit& visit) const;

  // Sets key in section to value: in place when the key is there, else appended to
  // the section, else a new section at the end (the file is created when missing).
  // Raises Error "Unable to write to <path>" when the file cannot be written.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

  // Removes the key's line; the file is not written when the key is absent.
  // Raises Error "Unable to write to <path>" when the file cannot be written.
  void DeleteKey(std::string_view section, std::string_view key);

 private:
  std::string path_;
};

// Reads text as a signed 32-bit number: leading blanks, an optional sign, then
// decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X", nothing
// after them. Returns def for anything else or a number that does not fit.
std::int32_t ParseProfileInteger(std::string_view text, std::int32_t def);

// The same reading, with nothing for a text that is no such number.
std::optional<std::int32_t> TryParseProfileInteger(std::string_view text);

}  // namespace duskmere
