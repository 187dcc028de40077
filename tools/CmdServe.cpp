// duskmere serve: a static HTTP server for trying a published tree out. Players
// are served by an ordinary web server; this one is for a desk and a test run.
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/IniFile.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "publish/PublishTree.h"
#include "tools/ByteRange.h"
#include "tools/Commands.h"

namespace fs = std::filesystem;

namespace duskmere::tools {
namespace {

constexpr const char* kDefaultBind = "127.0.0.1";
constexpr int kDefaultPort = 8080;

// Why a request path gets no file: it leaves the folder, or names nothing servable.
enum class Lookup { kFound, kForbidden, kNotFound };

// Finds the file a decoded request path names inside root (canonical). A ".."
// segment, a "\" or NUL, or a link whose target lies outside root is forbidden;
// folders and missing files are not found.
Lookup FindFile(const std::string& root, const std::string& path, std::string& file) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
      path.find('\\') != std::string::npos) {
    return Lookup::kForbidden;
  }
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return Lookup::kForbidden;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path candidate = fs::path(root) / fs::path(path.substr(1));
  const std::string canonical = fs::canonical(candidate, ec).string();
  if (ec) return Lookup::kNotFound;
  if (!IsInsideFolder(canonical, root)) return Lookup::kForbidden;
  if (!fs::is_regular_file(canonical, ec)) return Lookup::kNotFound;
  file = canonical;
  return Lookup::kFound;
}

std::string ContentTypeOf(const std::string& file) {
  const std::string ext = fs::path(file).extension().string();
  if (ext == ".zip") return "application/zip";
  if (ext == ".lst" || ext == ".ini" || ext == ".txt") return "text/plain";
  if (ext == ".html" || ext == ".htm") return "text/html";
  return "application/octet-stream";
}

void Answer(const std::string& root, const httplib::Request& req, httplib::Response& res) {
  std::string file;
  const Lookup found = FindFile(root, req.path, file);
  if (found != Lookup::kFound) {
    res.status = found == Lookup::kForbidden ? 403 : 404;
    res.set_content(found == Lookup::kForbidden ? "Forbidden\n" : "Not Found\n", "text/plain");
    return;
  }
  auto in = std::make_shared<platform::RandomAccessFile>();
  if (in->TryOpen(file) != 0) {
    res.status = 404;
    res.set_content("Not Found\n", "text/plain");
    return;
  }
  const platform::FileStatus& st = in->Status();
  const std::uint64_t size = st.Size;
  const FileValidators validators =
      ValidatorsOf(size, st.ModifiedTime * 1000000000 + st.ModifiedNanoseconds);
  auto header = [&req](const char* name) -> std::optional<std::string> {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
  };
  const RangeAnswer answer = AnswerRange(header("Range"), header("If-Range"), validators, size);
  // The library would cut its own ranges out of whatever is answered here, and
  // gets a range past the end wrong: the part is chosen above, so its parse is
  // dropped. (The request object is the server's own, not a constant.)
  const_cast<httplib::Request&>(req).ranges.clear();
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", validators.ETag);
  res.set_header("Last-Modified", validators.LastModified);
  if (answer.Answer == RangeAnswer::Kind::Unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", ContentRangeOf(answer, size));
    res.set_content("Range Not Satisfiable\n", "text/plain");
    return;
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  if (answer.Answer == RangeAnswer::Kind::Part) {
    res.status = 206;
    res.set_header("Content-Range", ContentRangeOf(answer, size));
    first = answer.First;
    length = answer.Length;
  }
  // Streamed from disk in blocks: a tree may hold archives far larger than memory wants.
  res.set_content_provider(
      static_cast<std::size_t>(length), ContentTypeOf(file),
      [in, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char block[65536];
        std::size_t n = 0;
        if (in->TryReadAt(first + offset, block, std::min(length, sizeof block), n) != 0 ||
            n == 0) {
          return false;
        }
        return sink.write(block, n);
      },
      [in](bool) { in->TryClose(); });
}

int ParsePort(const std::string& text) {
  const std::int32_t port = ParseProfileInteger(text, -1);
  if (port < 0 || port > 65535 || ParseProfileInteger(text, -2) != port) {
    throw UsageError{"--port needs a number from 0 to 65535"};
  }
  return port;
}

}  // namespace

int RunServe(const Args& args) {
  std::string dir;
  std::string bind = kDefaultBind;
  int port = kDefaultPort;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError{word + " needs a value"};
      return args[++i];
    };
    if (word == "--port") {
      port = ParsePort(value());
    } else if (word == "--bind") {
      bind = value();
    } else if (word.size() > 1 && word[0] == '-') {
      throw UsageError{"unknown option \"" + word + "\""};
    } else if (dir.empty()) {
      dir = word;
    } else {
      throw UsageError{"give one DIR"};
    }
  }
  if (dir.empty()) throw UsageError{"give the DIR to serve"};
  std::error_code ec;
  const std::string root = fs::canonical(dir, ec).string();
  if (ec || !fs::is_directory(root)) throw Error("Cannot serve \"" + dir + "\": not a folder");

  httplib::Server server;
  // SIGINT and SIGTERM stop the server. The watch starts before the server's
  // threads, which therefore leave the signals to it, and before the server is
  // announced, so a stop asked for as soon as it is cannot end the process.
  std::atomic<bool> listenEnded{false};
  platform::InterruptWatch watch([&] {
    // A stop asked for before the server runs would be lost: wait for it to run.
    while (!listenEnded && !server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.stop();
  });
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a
  // second server share a port already taken instead of failing.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Clients that fetch many archives keep their connection for all of them.
  server.set_keep_alive_max_count(1000);
  // A response goes out as two writes, the headers and then the body. With Nagle's
  // rule the body waits for the acknowledgement of the headers, which a client
  // holds back for its delayed-ACK time (40 ms on Linux) on a kept connection:
  // every request after the first took that long. Each write goes out at once.
  server.set_tcp_nodelay(true);
  std::mutex logMutex;
  server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    const std::size_t bytes = req.method == "HEAD"      ? 0
                              : res.content_length_ > 0 ? res.content_length_
                                                        : res.body.size();
    std::lock_guard<std::mutex> lock(logMutex);
    std::printf("%s %s %d %zu\n", req.method.c_str(), req.path.c_str(), res.status, bytes);
    std::fflush(stdout);
  });
  server.Get(".*",
             [&](const httplib::Request& req, httplib::Response& res) { Answer(root, req, res); });

  if (port == 0) {
    port = server.bind_to_any_port(bind);
    if (port < 0) throw Error("Cannot listen on " + bind + ": no free port");
  } else if (!server.bind_to_port(bind, port)) {
    throw Error("Cannot listen on " + bind + " port " + std::to_string(port));
  }
  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  std::printf("Serving %s on http://%s:%d/\n", dir.c_str(), host.c_str(), port);
  std::fflush(stdout);

  const bool listened = server.listen_after_bind();
  listenEnded = true;
  if (!listened) throw Error("The server on " + host + ":" + std::to_string(port) + " failed");
  return 0;
}

}  // namespace duskmere::tools
