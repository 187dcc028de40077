// The hosts rewrite over arbitrary hosts files and update lists: it never fails on
// content, and the file afterwards is exactly the rewritten text (or untouched
// when the list's server is no literal address).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "core/IniFile.h"
#include "core/Launcher.h"
#include "fuzz/FuzzSupport.h"
#include "hosts/Hosts.h"
#include "platform/Error.h"

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace duskmere;
  FuzzedDataProvider in(data, size);
  const std::string server = in.ConsumeRandomLengthString(48);
  const std::string hosts = in.ConsumeRemainingBytesAsString();

  Launcher l;
  l.BaseDir = fuzzing::WorkDir() + "\\";
  fuzzing::WriteWhole(l.ListPath(), "[misc]\r\nServer=" + server + "\r\n");
  const std::string hostsFile = fuzzing::WorkDir() + "/hosts";
  fuzzing::WriteWhole(hostsFile, hosts);
  const std::string listed = IniFile(l.ListPath()).ReadString("misc", "Server", "127.0.0.1");
  try {
    RewriteHosts(l, hostsFile);
  } catch (const Error&) {
    std::abort();  // the scratch file can always be read and replaced
  }
  const std::string after = ReadWhole(hostsFile);
  if (IsLiteralAddress(listed)) {
    fuzzing::Require(after == RewrittenHostsText(hosts, listed), "the file holds the rewrite");
  } else {
    fuzzing::Require(after == hosts, "a server that is no address changes nothing");
  }
  FindText(static_cast<int>(server.size()) - 3, hosts, server);
  return 0;
}
