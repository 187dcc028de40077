// The INI reader and writer over arbitrary file contents: reads of any section and
// key never fail, and a simple value written is the value read back, whatever the
// rest of the file holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "core/IniFile.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Error.h"

namespace {

using namespace duskmere;

// A name the writer can store and the reader find again: letters, digits and "_".
std::string SimpleName(FuzzedDataProvider& in, char fallback) {
  std::string name = in.ConsumeRandomLengthString(12);
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))) c = '_';
  }
  return name.empty() ? std::string(1, fallback) : name;
}

// A value without line breaks, NUL, blanks at its ends or a pair of quotes around it.
std::string SimpleValue(FuzzedDataProvider& in) {
  std::string value = in.ConsumeRandomLengthString(64);
  for (char& c : value) {
    if (c == '\n' || c == '\r' || c == '\0' || c == ' ' || c == '\t' || c == '\v' || c == '\f' ||
        c == '"' || c == '\'') {
      c = 'x';
    }
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string readSection = in.ConsumeRandomLengthString(16);
  const std::string readKey = in.ConsumeRandomLengthString(16);
  const std::string section = SimpleName(in, 's');
  const std::string key = SimpleName(in, 'k');
  const std::string value = SimpleValue(in);
  const std::string content = in.ConsumeRemainingBytesAsString();

  const std::string path = fuzzing::WorkDir() + "/file.ini";
  fuzzing::WriteWhole(path, content);
  IniFile ini(path);
  const std::string read = ini.ReadString(readSection, readKey, "\x01");
  fuzzing::Require(read.size() <= IniFile::kMaxValue, "a value longer than the read buffer");
  ini.ReadInteger(readSection, readKey, -1);
  ParseProfileInteger(read, 0);

  try {
    ini.WriteString(section, key, value);
  } catch (const Error&) {
    std::abort();  // the scratch file is always writable
  }
  fuzzing::Require(ini.ReadString(section, key, "\x01") == value.substr(0, IniFile::kMaxValue),
                   "a written value reads back");
  ini.DeleteKey(section, key);
  ini.ReadString(section, key, "");
  return 0;
}
