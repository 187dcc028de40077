/*
 * Runs the Python relay as a child process, takes the port it listens on from the first line it
 * prints, and builds URLs on that port. The constructor waits up to ten seconds for the line, so
 * port_ is set before the object can be used.
 */
#include "testing/LatencyProxy.h"

#include <stdexcept>
#include <vector>

#include "testing/TempDir.h"

namespace duskmere::testing {

LatencyProxy::LatencyProxy(const LinkSettings& link) {
  std::vector<std::string> argv = {"python3",    SourceDir() + "/testing/latency_proxy.py",
                                   "--target",   std::to_string(link.TargetPort),
                                   "--delay-ms", std::to_string(link.DelayMs),
                                   "--lifetime", "600"};
  // A negative value is not passed on, which leaves the choice to the script.
  if (link.ConnectMs >= 0)
    argv.insert(argv.end(), {"--connect-ms", std::to_string(link.ConnectMs)});
  if (link.Mbit > 0) argv.insert(argv.end(), {"--mbit", std::to_string(link.Mbit)});
  process_ = std::make_unique<Subprocess>(argv);
  const auto line = process_->ReadLine(std::chrono::seconds(10));
  // Anything but digits counts as a failed start and is quoted in the exception.
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("latency_proxy.py did not start: " + line.value_or("(nothing)"));
  }
  port_ = std::stoi(*line);
}

std::string LatencyProxy::Url(std::string_view path) const {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return "http://127.0.0.1:" + std::to_string(port_) + p;
}

}  // namespace duskmere::testing
