// The latency emulator (testing/latency_proxy.py) run beside a test: a relay on
// 127.0.0.1 in front of a local server's port that delays each direction and
// each new connection and can cap the bandwidth, so a test meets the costs of a
// real link. It ends with the object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "testing/Subprocess.h"

namespace duskmere::testing {

struct LinkSettings {
  int TargetPort = 0;     // the server's port on 127.0.0.1
  double DelayMs = 25;    // each direction
  double ConnectMs = -1;  // each new connection; below 0: one round trip
  double Mbit = 0;        // cap of each direction; 0: none
};

class LatencyProxy {
 public:
  // Starts the relay and waits until it accepts connections. Raises
  // std::runtime_error when it does not come up.
  explicit LatencyProxy(const LinkSettings& link);

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT/path" through the relay.
  std::string Url(std::string_view path) const;

 private:
  std::unique_ptr<Subprocess> process_;
  int port_ = 0;
};

}  // namespace duskmere::testing
