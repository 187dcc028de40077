// DownloadFile: copies the body of one http or https URL into one local file, in
// 1024-byte blocks, with progress after every block. The body goes to a temporary
// file beside the target and replaces it only when the whole body arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "update/net/FetchOptions.h"

namespace duskmere {

class TransferEngine;

// The options of the launcher's own fetches (the window's and the tool's): the
// agent, and failed fetches tried again as LauncherRetry says.
DownloadOptions LauncherDownload(std::string agent);

// Fetches url into path. True when the whole body arrived and now is the file at
// path. False, with the file at path as it was, when the URL cannot be opened, the
// server answers 400 or above, the connection breaks early, fewer bytes arrive than
// announced, or the observer asked to stop. Only URLs that begin with http:// or
// https:// are fetched, and only those schemes are followed on redirects. Raises
// Error when the local file cannot be created or written, and when the server
// passes a bound of options (more than MaxBytes announced or sent, a rate under
// the floor, the deadline): the fetch ends at once, its temporary file removed and
// the file at path as it was; the message says which bound ("Download stopped: ...").
// Raises Error too for an https server whose certificate fails verification
// against the system's store, or the CA file DM_CA_FILE names (CertificateMessage).
// With an engine the fetch runs on it, over a connection it keeps open (for the
// next fetch of the same run); the engine must run nothing else meanwhile.
// Without one it has a connection of its own. When it returns false, whyNot (when
// given) says why ("The server answered 404", libcurl's text; empty for a stop).
bool DownloadFile(const std::string& url, const std::string& path, FetchObserver& observer,
                  const DownloadOptions& options, TransferEngine* engine = nullptr,
                  std::string* whyNot = nullptr);

// What a server said identifies the version of a file it sent: its ETag and its
// Last-Modified date, each empty when it sent none.
struct Validators {
  std::string ETag;
  std::string LastModified;
  bool Empty() const { return ETag.empty() && LastModified.empty(); }
};

// What DownloadIfChanged brought.
struct ConditionalFetch {
  bool Complete = false;     // the body is at path, or the server said it is unchanged
  bool NotModified = false;  // 304: the file at path is as it was
  Validators Got;            // the answer's validators (a 304 repeats them)
  std::string Reason;        // why it did not complete; empty for a stop
};

// DownloadFile asking the server for the body only when it differs from the
// version have names (If-None-Match, If-Modified-Since; nothing is asked with
// empty validators), and for a gzip-encoded body when gzip (decoded on the way,
// MaxBytes bounding the decoded bytes). Raises as DownloadFile does.
ConditionalFetch DownloadIfChanged(const std::string& url, const std::string& path,
                                   FetchObserver& observer, const DownloadOptions& options,
                                   const Validators& have, bool gzip,
                                   TransferEngine* engine = nullptr);

// The most bytes a record's archive may have: the largest a one-entry ZIP of
// recordSize bytes of content can honestly be, so that an honest archive passes
// whether the size field gives the archive's size (as published) or its
// content's. Content grows by at most 1% and 600 bytes (bzip2's worst case;
// Deflate adds 5 bytes per 64 KiB); the headers, the entry's name and extra
// fields twice and the archive comment add at most kArchiveHeadroom.
inline constexpr std::uint64_t kArchiveHeadroom = 5 * 65536;
std::uint64_t ArchiveByteLimit(std::int64_t recordSize);

// The options of the fetch of a record's archive: base with ArchiveByteLimit and
// a deadline of 5 minutes plus the time the limit takes at the rate floor.
DownloadOptions ArchiveDownload(const DownloadOptions& base, std::int64_t recordSize);

// The agent name of an executable started as argv0: its file name without the folder.
std::string AgentName(std::string_view argv0);

}  // namespace duskmere
