// A real HTTP server on 127.0.0.1 for tests: static files from a folder, custom
// routes, and the faults a fetch must survive (error pages, redirects, bodies cut
// short, silent servers). It records every request it sees.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace duskmere::testing {

// One request as the server saw it.
struct SeenRequest {
  std::string Method;
  std::string Path;       // without the query
  std::string UserAgent;  // "" when none was sent
  httplib::Headers Headers;
  int RemotePort = -1;  // the client's port: one per connection
};

// A file that a resuming client can continue: its validators, and the faults of
// the answer (cut short, Range ignored).
struct ResumableFile {
  std::string Body;
  std::string ETag;          // sent when not empty, quotes included
  std::string LastModified;  // sent when not empty
  // Bytes of the answer's body sent before the connection is closed.
  std::size_t CutAfter = std::string::npos;
  // Answers "Range: bytes=N-" whose If-Range matches with 206; false: always 200.
  bool HonourRange = true;
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on 127.0.0.1 on a free port; returns once connections are accepted.
  // Raises std::runtime_error when no port can be bound.
  HttpServer();
  // The same, keeping an idle connection open for keepAlive (1 s otherwise), for
  // a test whose client must find its connection still there after a slow step.
  explicit HttpServer(std::chrono::seconds keepAlive);
#ifndef _WIN32  // the Windows build's cpp-httplib has no TLS
  // The same over TLS with this certificate and key (PEM files): Url() gives https.
  HttpServer(const std::string& certFile, const std::string& keyFile);
#endif
  // Stops the server; handlers that wait (stalls) are woken and end at once.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const {
    return port_;
  }
  // "http://127.0.0.1:PORT/path"; path may start with "/" or not.
  std::string Url(std::string_view path) const;

  // GET of a path that no route takes serves the file of that name under dir,
  // streamed from disk. Paths that lead outside dir, folders and missing files: 404.
  void ServeDirectory(std::string dir);
  // From now on the folder's files go with an ETag (of their content) and a
  // Last-Modified date, and a GET whose If-None-Match names the ETag, or that has
  // none and whose If-Modified-Since is that date, is answered 304, as a web
  // server answers a client that revalidates.
  void AnswerConditionals() {
    conditionals_ = true;
  }
  // The number of requests answered 304 so far.
  std::size_t NotModifiedAnswers() const {
    return notModified_.load();
  }

  // A custom answer for GET of exactly this path; routes win over the folder.
  // Setting a route again for the same path replaces it.
  void Route(std::string path, Handler handler);
  // Removes every route: the folder serves every path again.
  void ClearRoutes();

  // --- Canned answers and faults, each for GET of one path ---

  // 200 with this body and a correct Content-Length.
  void Body(std::string path, std::string body,
            std::string contentType = "application/octet-stream");
  // This status with a small HTML error page (or the page given).
  void Status(std::string path, int status, std::string page = "");
  // A redirect (302 unless told otherwise) to location: a path or a full URL, sent as is.
  void Redirect(std::string path, std::string location, int status = 302);
  // A chunked body: sends `sent`, then drops the connection without the last chunk.
  void CloseMidBody(std::string path, std::string sent);
  // Announces `announced` bytes in Content-Length, sends only `sent`, then closes.
  void ShortBody(std::string path, std::string sent, std::size_t announced);
  // Sends nothing at all (not even the status line) for `silence`, then 200 with body.
  void Stall(std::string path, std::chrono::milliseconds silence, std::string body = "");
  // Sends the headers (Content-Length of first + rest) and `first`, is silent for
  // `silence`, then sends `rest`.
  void StallMidBody(std::string path, std::string first, std::chrono::milliseconds silence,
                    std::string rest);

  // --- A hostile server: bodies without end or of any size, made as they are
  // sent (none is held in memory), and a server that drips ---

  // A chunked body without end: PatternBytes as fast as the client takes them.
  void Endless(std::string path);
  // 200 with a body of size bytes of PatternBytes' kind, with its Content-Length
  // announced, or chunked without one (announce false).
  void Huge(std::string path, std::uint64_t size, bool announce = true);
  // A chunked body of piece bytes every interval; it ends after total bytes (0:
  // never) or when the client leaves.
  void Drip(std::string path, std::size_t piece, std::chrono::milliseconds interval,
            std::uint64_t total = 0);

  // The file, answering "Range: bytes=N-" with 206 and Content-Range when If-Range
  // matches the ETag or the date exactly (or is absent), 416 past the end.
  void Resumable(std::string path, ResumableFile file);

  // --- What the server saw ---

  // Every request so far, oldest first.
  std::vector<SeenRequest> Requests() const;
  // The number of requests for this path.
  std::size_t CountRequests(std::string_view path) const;
  void ClearRequests();
  // The number of connections the requests so far came on.
  std::size_t CountConnections() const;
  // The body bytes sent so far from the served folder (ServeDirectory), counted as
  // they are handed to the connection.
  std::uint64_t FileBytesServed() const {
    return fileBytes_.load();
  }

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  void ServeFile(const httplib::Request& req, httplib::Response& res);
  // Waits for `duration` or until the server stops; false when it stopped.
  bool WaitFor(std::chrono::milliseconds duration);

  void Start();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::chrono::seconds keepAlive_{1};

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, Handler, std::less<>> routes_;
  std::string directory_;
  std::vector<SeenRequest> requests_;
  std::atomic<std::uint64_t> fileBytes_{0};
  std::atomic<bool> conditionals_{false};
  std::atomic<std::size_t> notModified_{0};
};

// A port on 127.0.0.1 that refuses every connection: the socket is bound (so no
// other program takes the port while this object lives) but never listens.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int Port() const { return port_; }
  std::string Url(std::string_view path) const;

 private:
  std::intptr_t socket_ = -1;
  int port_ = 0;
};

#ifndef _WIN32  // no openssl program, nor TLS in the test server, on Windows
// A self-signed certificate for 127.0.0.1 and its key, made by the openssl program
// into dir ("cert.pem", "key.pem"). No client trusts it.
struct SelfSigned {
  std::string CertFile;
  std::string KeyFile;
};
SelfSigned MakeSelfSignedCertificate(const std::string& dir);
#endif

// A URL on a host name under ".invalid", which never resolves.
std::string UnresolvableUrl(std::string_view path);

// `count` bytes of a fixed pattern that does not repeat every 1024 bytes, so a
// block written twice or out of place shows in a comparison.
std::string PatternBytes(std::size_t count);

}  // namespace duskmere::testing
