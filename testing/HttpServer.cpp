/*
 * Runs a cpp-httplib server on a thread of its own and answers from a route table or else from a
 * folder. A request is first logged by the pre-routing handler, then Dispatch runs the handler
 * stored for its path or falls back to ServeFile; the canned answers and faults are handlers
 * stored through Route. The test's thread and the server's threads share the routes, folder, log
 * and stop flag under mutex_, and the counters are atomic. Handlers that must be silent sleep in
 * WaitFor, which the destructor wakes before it joins the thread.
 */
#include "testing/HttpServer.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "testing/Subprocess.h"
#endif

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "platform/File.h"

namespace duskmere::testing {

namespace {

// Gives routes, URLs and counts one spelling of a path: "a.txt" and "/a.txt" both become "/a.txt",
// and "" becomes "/".
std::string WithSlash(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "/" + std::string(path);
}

std::string ErrorPage(int status) {
  return "<html><head><title>" + std::to_string(status) + "</title></head><body><h1>Error " +
         std::to_string(status) + "</h1></body></html>\n";
}

// A write to a client that hung up must fail with EPIPE, not end the test process.
void IgnoreBrokenPipes() {
#ifndef _WIN32  // Windows has no such signal: the write fails all the same
  // The static's initialiser runs once however many servers start. The setting holds for the whole
  // process and outlives the server.
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
#endif
}

#ifdef _WIN32
void CloseSocket(std::intptr_t s) {
  ::closesocket(static_cast<SOCKET>(s));
}
using SocketLength = int;
#else
void CloseSocket(std::intptr_t s) {
  ::close(static_cast<int>(s));
}
using SocketLength = socklen_t;
#endif

}  // namespace

// Start comes last because it uses server_ and keepAlive_.
HttpServer::HttpServer(std::chrono::seconds keepAlive)
    : server_(std::make_unique<httplib::Server>()), keepAlive_(keepAlive) {
  Start();
}

HttpServer::HttpServer() : HttpServer(std::chrono::seconds(1)) {}

#ifndef _WIN32
HttpServer::HttpServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
  // Checked before Start, so a bad certificate or key throws while no thread is running yet.
  if (!server_->is_valid()) throw std::runtime_error("HttpServer: cannot load " + certFile);
  Start();
}
#endif

// Handlers are set before the port is bound and the thread started, so no request meets a
// half-configured server. A failed bind throws before thread_ runs: the destructor is not called
// for a constructor that throws, and destroying a joinable thread would end the process.
void HttpServer::Start() {
  IgnoreBrokenPipes();
  // Short keep-alive and timeouts so the destructor never waits long for a connection
  // that a client left open.
  server_->set_keep_alive_timeout(static_cast<time_t>(keepAlive_.count()));
  server_->set_keep_alive_max_count(1000);
  server_->set_read_timeout(std::chrono::seconds(5));
  server_->set_write_timeout(std::chrono::seconds(5));
  // Runs ahead of routing, so requests that end in a 404 are logged too. Unhandled tells the
  // library to go on to the normal handlers.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    SeenRequest seen{req.method, req.path, req.get_header_value("User-Agent"), req.headers,
                     req.remote_port};
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(seen));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // One catch-all pattern goes to the library and the real choice is made in Dispatch, so a test
  // can add, replace or clear routes under mutex_ while the server runs.
  server_->Get(".*",
               [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HttpServer: cannot bind a port on 127.0.0.1");
  // listen_after_bind blocks until stop(), hence the thread. The loop below holds the constructor
  // until the server runs, so a test may connect at once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: set the flag, wake the sleepers, then stop and join. A handler still asleep
// in a five-minute Stall would otherwise hold up the join for the rest of its silence.
HttpServer::~HttpServer() {
  {
    // The flag changes under the lock so that a WaitFor that has just tested it, but does not
    // sleep yet, cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::Url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
         WithSlash(path);
}

void HttpServer::ServeDirectory(std::string dir) {
  std::lock_guard lock(mutex_);
  directory_ = std::move(dir);
}

// The key gets its leading slash because Dispatch looks up req.path, which starts with one. A
// request already being answered keeps its own copy of the old handler.
void HttpServer::Route(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[WithSlash(path)] = std::move(handler);
}

void HttpServer::ClearRoutes() {
  std::lock_guard lock(mutex_);
  routes_.clear();
}

// The handler is copied out and run without the lock: Stall's handler takes mutex_ again in
// WaitFor, and a std::mutex must not be locked twice by one thread.
void HttpServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(req.path);
    if (it != routes_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, res);
  } else {
    ServeFile(req, res);
  }
  // The answer is made before it is sent, and the test reads what the server saw
  // under this lock: so whatever a handler read of the test's data is ordered
  // before the test's next call, which a thread checker cannot see through the
  // socket.
  std::lock_guard lock(mutex_);
}

// Every refusal is the same 404, also when no folder has been set. The path is resolved first and
// compared with the root afterwards, so ".." and symbolic links are judged by where they lead.
void HttpServer::ServeFile(const httplib::Request& req, httplib::Response& res) {
  namespace fs = std::filesystem;
  std::string dir;
  {
    std::lock_guard lock(mutex_);
    dir = directory_;
  }
  auto notFound = [&res] {
    res.status = 404;
    res.set_content(ErrorPage(404), "text/html");
  };
  if (dir.empty()) return notFound();
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) return notFound();
  // relative_path() drops the leading slash; joined with an absolute path, root would be replaced
  // by it.
  fs::path file = fs::weakly_canonical(root / fs::path(req.path).relative_path(), ec);
  if (ec) return notFound();
  // The file must lie inside the folder: its path starts with every part of the root's.
  auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // Whole path parts are compared, not characters: with root /t/site, the file /t/site2/x fails at
  // "site2" although the text begins alike, and /t/site/../secret.txt has become /t/secret.txt and
  // fails too.
  if (rootEnd != root.end() || !fs::is_regular_file(file, ec)) return notFound();
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return notFound();
  // The provider below runs after this method has returned and is kept in a std::function, which
  // must be copyable; a stream is not, so it is shared.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*in) return notFound();
  if (conditionals_) {
    // The tag names the content; the date is the file's, to the second.
    std::string content((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    in->clear();
    in->seekg(0);
    // The quotes are part of the tag. std::hash need only agree with itself within one run of the
    // program, so a tag must not be kept for a later run.
    const std::string etag = "\"" + std::to_string(content.size()) + "-" +
                             std::to_string(std::hash<std::string>{}(content)) + "\"";
    const auto status = platform::StatusOf(file.string());
    // Without a status the date falls back to time 0, sent as Thu, 01 Jan 1970 00:00:00 GMT.
    const std::time_t t = status ? static_cast<std::time_t>(status->ModifiedTime) : 0;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", date);
    const bool hasTag = req.has_header("If-None-Match");
    // A tag outranks the date: a request with an outdated If-None-Match gets the full file even if
    // its If-Modified-Since matches. Both are compared as whole strings.
    if ((hasTag && req.get_header_value("If-None-Match") == etag) ||
        (!hasTag && req.get_header_value("If-Modified-Since") == date)) {
      ++notModified_;
      res.status = 304;
      return;
    }
  }
  // The library calls this again and again with the offset reached so far. Each call sends at most
  // 64 KiB, so a 300 KiB file takes five: four full ones and one of 44 KiB.
  res.set_content_provider(
      static_cast<std::size_t>(size), "application/octet-stream",
      [in, this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buffer[64 * 1024];
        in->seekg(static_cast<std::streamoff>(offset));
        std::size_t want = std::min(length, sizeof buffer);
        in->read(buffer, static_cast<std::streamsize>(want));
        std::streamsize got = in->gcount();
        // Nothing read means the file shrank after its size was announced; false drops the
        // connection, as the promised length can no longer be met.
        if (got <= 0) return false;
        // Counted before they go: a client that has them sees them counted.
        fileBytes_ += static_cast<std::uint64_t>(got);
        return sink.write(buffer, static_cast<std::size_t>(got));
      });
}

void HttpServer::Body(std::string path, std::string body, std::string contentType) {
  Route(std::move(path), [body = std::move(body), contentType = std::move(contentType)](
                             const httplib::Request&, httplib::Response& res) {
    res.set_content(body, contentType);
  });
}

// The default page is made here, once, and the handler keeps it for every request to the route.
void HttpServer::Status(std::string path, int status, std::string page) {
  if (page.empty()) page = ErrorPage(status);
  Route(std::move(path),
        [status, page = std::move(page)](const httplib::Request&, httplib::Response& res) {
          res.status = status;
          res.set_content(page, "text/html");
        });
}

void HttpServer::Redirect(std::string path, std::string location, int status) {
  Route(std::move(path),
        [location = std::move(location), status](const httplib::Request&, httplib::Response& res) {
          res.set_redirect(location, status);
        });
}

void HttpServer::CloseMidBody(std::string path, std::string sent) {
  Route(std::move(path), [sent = std::move(sent)](const httplib::Request&, httplib::Response& res) {
    // The provider holds its own copy of the bytes because it runs after the handler has returned.
    res.set_chunked_content_provider(
        "application/octet-stream", [sent](std::size_t, httplib::DataSink& sink) {
          if (!sent.empty()) sink.write(sent.data(), sent.size());
          return false;  // drops the connection: the last chunk never comes
        });
  });
}

// With sent "abc" and announced 10, the client gets 3 bytes and then a closed connection, 7 short.
void HttpServer::ShortBody(std::string path, std::string sent, std::size_t announced) {
  Route(std::move(path),
        [sent = std::move(sent), announced](const httplib::Request&, httplib::Response& res) {
          res.set_content_provider(announced, "application/octet-stream",
                                   [sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     if (!sent.empty()) sink.write(sent.data(), sent.size());
                                     return false;  // closes with the rest unsent
                                   });
        });
}

void HttpServer::Stall(std::string path, std::chrono::milliseconds silence, std::string body) {
  Route(std::move(path),
        [this, silence, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
          // The library writes the status line only after the handler returns, so sleeping here
          // keeps the client without any byte. The result is not needed: on a stop the handler
          // simply ends early.
          WaitFor(silence);
          res.set_content(body, "application/octet-stream");
        });
}

void HttpServer::StallMidBody(std::string path, std::string first,
                              std::chrono::milliseconds silence, std::string rest) {
  Route(std::move(path), [this, first = std::move(first), silence, rest = std::move(rest)](
                             const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        first.size() + rest.size(), "application/octet-stream",
        [this, first, silence, rest](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // With first "ab" and rest "cde", 5 bytes are announced: the call at offset 0 sends
          // "ab", the call at offset 2 waits and sends "cde". An empty first goes straight to the
          // wait.
          if (offset == 0 && !first.empty()) return sink.write(first.data(), first.size());
          if (!WaitFor(silence)) return false;
          return sink.write(rest.data(), rest.size());
        });
  });
}

namespace {

// 64 KiB of pattern bytes, sent again and again by the bodies made on the fly.
const std::string& PatternBlock() {
  static const std::string block = PatternBytes(64 * 1024);
  return block;
}

// Writes the bytes from offset up to at most length of a body made of PatternBlock.
bool WritePattern(httplib::DataSink& sink, std::uint64_t offset, std::uint64_t length) {
  const std::string& block = PatternBlock();
  // Taking the position from the offset gives each byte of the body a fixed value, however the
  // calls divide it. Offset 70000 with length 100000 starts at 4464 and writes 61072 bytes, to the
  // block's end; the next call starts a new block.
  const std::size_t at = static_cast<std::size_t>(offset % block.size());
  // The minimum is taken in 64 bits, as length may exceed a 32-bit size_t; the result is at most
  // one block.
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, block.size() - at));
  return sink.write(block.data() + at, n);
}

}  // namespace

void HttpServer::Endless(std::string path) {
  Route(std::move(path), [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       // sink.done() is never called, so the body lasts until a
                                       // write fails or the server stops.
                                       return WritePattern(sink, offset, PatternBlock().size());
                                     });
  });
}

void HttpServer::Huge(std::string path, std::uint64_t size, bool announce) {
  Route(std::move(path), [size, announce](const httplib::Request&, httplib::Response& res) {
    if (announce) {
      res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return WritePattern(sink, offset, length);
                               });
      return;
    }
    res.set_chunked_content_provider("application/octet-stream",
                                     [size](std::size_t offset, httplib::DataSink& sink) {
                                       // A chunked body needs done() to send its last chunk. For
                                       // size 100000 the calls send 65536 and 34464 bytes, and the
                                       // third, at offset 100000, ends it.
                                       if (offset >= size) {
                                         sink.done();
                                         return true;
                                       }
                                       return WritePattern(sink, offset, size - offset);
                                     });
  });
}

void HttpServer::Drip(std::string path, std::size_t piece, std::chrono::milliseconds interval,
                      std::uint64_t total) {
  Route(std::move(path),
        [this, piece, interval, total](const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider(
              "application/octet-stream",
              [this, piece, interval, total](std::size_t offset, httplib::DataSink& sink) {
                if (total != 0 && offset >= total) {
                  sink.done();
                  return true;
                }
                // The first piece goes at once and each later one waits first. With piece 10 and
                // total 25 the calls send 10, 10 and 5 bytes, and the call at offset 25 ends the
                // body.
                if (offset > 0 && !WaitFor(interval)) return false;
                std::uint64_t n = piece;
                if (total != 0) n = std::min<std::uint64_t>(n, total - offset);
                return WritePattern(sink, offset, n);
              });
        });
}

void HttpServer::Resumable(std::string path, ResumableFile file) {
  Route(std::move(path),
        [file = std::move(file)](const httplib::Request& req, httplib::Response& res) {
          // The library would cut its own ranges out of the answer: the part is chosen here.
          const std::string range = req.get_header_value("Range");
          const_cast<httplib::Request&>(req).ranges.clear();
          if (!file.ETag.empty()) res.set_header("ETag", file.ETag);
          if (!file.LastModified.empty()) res.set_header("Last-Modified", file.LastModified);
          std::size_t first = 0;
          const std::string ifRange = req.get_header_value("If-Range");
          // Without the test for an empty value, an empty If-Range would match a file that has no
          // ETag or no date.
          const bool validatorHolds =
              !req.has_header("If-Range") ||
              (!ifRange.empty() && (ifRange == file.ETag || ifRange == file.LastModified));
          // Only the open form "bytes=N-" is continued; "bytes=0-99" gets the whole body with 200.
          if (file.HonourRange && range.rfind("bytes=", 0) == 0 && range.back() == '-' &&
              validatorHolds) {
            // Cuts off "bytes=" and the final "-": "bytes=100-" has 10 characters, so 3 are taken
            // from position 6.
            first = std::stoul(range.substr(6, range.size() - 7));
            if (first >= file.Body.size()) {
              res.status = 416;
              res.set_header("Content-Range", "bytes */" + std::to_string(file.Body.size()));
              return;
            }
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(file.Body.size() - 1) + "/" +
                                                std::to_string(file.Body.size()));
          }
          const std::string part = file.Body.substr(first);
          // CutAfter counts from the start of this answer, not of the file: with 100 bytes, N = 40
          // and CutAfter 25, 60 bytes are announced and bytes 40 to 64 are sent. The default,
          // npos, sends the whole part.
          const std::size_t send = std::min(part.size(), file.CutAfter);
          res.set_content_provider(
              part.size(), "application/octet-stream",
              [part, send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset >= send) return false;  // closes with the rest unsent
                return sink.write(part.data() + offset, send - offset);
              });
        });
}

// The wait releases mutex_, so other requests are logged and answered meanwhile. The predicate
// ignores chance wake-ups and returns at once if the server has already stopped.
bool HttpServer::WaitFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopping_.wait_for(lock, duration, [this] { return stopped_; });
}

// Returns a copy, which the test can walk through while more requests come in.
std::vector<SeenRequest> HttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::CountRequests(std::string_view path) const {
  std::string wanted = WithSlash(path);
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const SeenRequest& r : requests_) count += r.Path == wanted ? 1 : 0;
  return count;
}

// Requests on a kept-alive connection share the client's port: ports 50001, 50001 and 50002 make
// two connections.
std::size_t HttpServer::CountConnections() const {
  std::lock_guard lock(mutex_);
  std::set<int> ports;
  for (const SeenRequest& r : requests_) ports.insert(r.RemotePort);
  return ports.size();
}

// CountRequests and CountConnections start over with the log; the counters of served bytes and 304
// answers run on.
void HttpServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

RefusingPort::RefusingPort() {
  auto s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The cast fits both platforms: a descriptor of -1, or the unsigned INVALID_SOCKET on Windows.
  if (s == static_cast<decltype(s)>(-1)) {
    throw std::runtime_error("RefusingPort: socket failed");
  }
  socket_ = static_cast<std::intptr_t>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then tells which.
  addr.sin_port = 0;
  SocketLength len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Closed here because the destructor does not run when the constructor throws.
    CloseSocket(socket_);
    throw std::runtime_error("RefusingPort: bind failed");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (socket_ >= 0) CloseSocket(socket_);
}

std::string RefusingPort::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + WithSlash(path);
}

#ifndef _WIN32
SelfSigned MakeSelfSignedCertificate(const std::string& dir) {
  SelfSigned made{dir + "/cert.pem", dir + "/key.pem"};
  // -nodes leaves the key without a passphrase, so the server can load it unattended. The address
  // is also given as subjectAltName, where TLS clients look for an IP address.
  ProgramResult r =
      RunAndWait({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                  made.KeyFile, "-out", made.CertFile, "-days", "2", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1"});
  if (r.ExitCode != 0) throw std::runtime_error("openssl req failed: " + r.Output);
  return made;
}
#endif

std::string UnresolvableUrl(std::string_view path) {
  return "http://duskmere-test.invalid" + WithSlash(path);
}

std::string PatternBytes(std::size_t count) {
  std::string out(count, '\0');
  // A linear congruential sequence: cheap, deterministic, and no short period.
  std::uint32_t state = 0x2545F491u;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    // The arithmetic wraps at 32 bits by design. The top byte is used because the low bits of such
    // a sequence repeat soon: the lowest byte would do so every 256 steps.
    out[i] = static_cast<char>(state >> 24);
  }
  return out;
}

}  // namespace duskmere::testing
