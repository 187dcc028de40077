// A throwaway nginx on 127.0.0.1 (testing/nginx.sh), plain or over TLS with
// HTTP/2, and the throwaway CA its certificate comes from (testing/make_ca.sh).
// Linux only. Both end with the object.
#pragma once

#include <string>
#include <string_view>

namespace duskmere::testing {

// A CA and a server certificate for 127.0.0.1 it signed, made in folder.
struct TrialCa {
  // Raises std::runtime_error when openssl fails.
  explicit TrialCa(const std::string& folder);
  std::string CaFile;    // the CA's certificate, for DM_CA_FILE
  std::string CertFile;  // the server's certificate and key
  std::string KeyFile;
};

class Nginx {
 public:
  // Serves folder over http; with ca over https with HTTP/2. Raises
  // std::runtime_error when nginx does not come up.
  explicit Nginx(const std::string& folder, const TrialCa* ca = nullptr);
  // Stops it (again: Stop may have stopped it before).
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int Port() const { return port_; }
  // "http[s]://127.0.0.1:PORT/" followed by path.
  std::string Url(std::string_view path) const;
  // Its state folder: access.log, conn.log, sent.log (testing/nginx.sh).
  const std::string& State() const { return state_; }
  // The lines of one of its logs.
  std::string Log(std::string_view name) const;
  // Stops the server now: its port refuses connections afterwards.
  void Stop();

 private:
  std::string scheme_;
  std::string state_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace duskmere::testing
