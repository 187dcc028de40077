/*
 * Drives two shell scripts through RunAndWait: one makes the certificates, the other starts and
 * stops nginx. The start script's output is parsed once in the constructor, and the port and state
 * folder found there serve the URLs, the logs and the stop command. The running_ flag lets the
 * destructor call Stop after an explicit Stop without a second script run.
 */
#include "testing/Nginx.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/Subprocess.h"
#include "testing/TempDir.h"

namespace duskmere::testing {

namespace {

std::string Script(const char* name) {
  return SourceDir() + "/testing/" + name;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TrialCa::TrialCa(const std::string& folder)
    : CaFile(folder + "/ca.pem"),
      CertFile(folder + "/server.pem"),
      KeyFile(folder + "/server.key") {
  const ProgramResult made = RunAndWait({"bash", Script("make_ca.sh"), folder});
  if (made.ExitCode != 0) throw std::runtime_error("make_ca.sh failed: " + made.Output);
}

Nginx::Nginx(const std::string& folder, const TrialCa* ca) : scheme_(ca ? "https" : "http") {
  std::vector<std::string> argv{"bash", Script("nginx.sh"), "start", folder};
  if (ca) argv.insert(argv.end(), {"--tls", ca->CertFile, ca->KeyFile});
  const ProgramResult started = RunAndWait(argv);
  // Output such as "8080 /tmp/s" gives port 8080 and state "/tmp/s"; a later blank stays part of
  // the folder.
  const std::size_t blank = started.Output.find(' ');
  if (started.ExitCode != 0 || blank == std::string::npos)
    throw std::runtime_error("nginx.sh start failed: " + started.Output);
  port_ = std::stoi(started.Output.substr(0, blank));
  state_ = started.Output.substr(blank + 1);
  while (!state_.empty() && (state_.back() == '\n' || state_.back() == '\r')) state_.pop_back();
  running_ = true;
}

Nginx::~Nginx() {
  Stop();
}

std::string Nginx::Url(std::string_view path) const {
  // "/a" and "a" give the same URL.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::string Nginx::Log(std::string_view name) const {
  // Logs have to be read before Stop, since afterwards this returns an empty string.
  if (!running_) return {};
  return ReadWhole(state_ + "/" + std::string(name));
}

void Nginx::Stop() {
  if (!running_) return;
  running_ = false;
  RunAndWait({"bash", Script("nginx.sh"), "stop", state_});
}

}  // namespace duskmere::testing
