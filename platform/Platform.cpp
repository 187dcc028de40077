// What every system shares of Platform.h: path texts, whole-file reads and
// replacements over File.h, and the hosts file's location.
#include "platform/Platform.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/File.h"
#include "platform/FileSteps.h"

namespace duskmere::platform {

namespace {

// Reads the whole file into out; returns 0 or the error number of the failure.
int ReadAll(std::string_view path, std::string& out) {
  out.clear();
  SequentialFile file;
  if (int e = file.TryOpen(path); e != 0) return e;
  // Straight into the text, at the size the file had when opened and a byte more,
  // where the end shows without growing the text; a file that grows meanwhile is
  // read on to its end.
  std::size_t have = 0;
  out.resize(static_cast<std::size_t>(std::max<std::uint64_t>(file.Status().Size + 1, 65536)));
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    std::size_t n = 0;
    if (int e = file.TryRead(out.data() + have, out.size() - have, n); e != 0) {
      out.clear();
      return e;
    }
    if (n == 0) {
      out.resize(have);
      return 0;
    }
    have += n;
  }
}

// Writes all of text from the file's first byte, cuts the file after it and flushes
// it; 0 or the error number.
int WriteFromStart(std::intptr_t handle, std::string_view text) {
  if (int e = detail::Rewind(handle); e != 0) return e;
  for (std::size_t done = 0, n = 0; done < text.size(); done += n) {
    if (int e = detail::WriteOnce(handle, text.data() + done, text.size() - done, n); e != 0)
      return e;
    if (n == 0) return ENOSPC;
  }
  if (int e = detail::TruncateHandle(handle, text.size()); e != 0) return e;
  return detail::SyncHandle(handle);
}

// Overwrites the existing file at path with content, for a file that cannot be
// renamed over. The content is written before the file is cut, so a write that
// fails part-way (a full disk) never leaves it shorter than before; the old content
// is then written back. 0 or the error number.
int RewriteInPlace(std::string_view path, std::string_view content) {
  std::intptr_t handle = -1;
  FileStatus status;
  if (int e = detail::OpenForReading(path, detail::ReadMode::RandomReadWrite, handle, status);
      e != 0)
    return e;
  std::string old;
  char buf[65536];
  int e = 0;
  for (std::size_t n = 0;; old.append(buf, n)) {
    if ((e = detail::ReadOnceAt(handle, old.size(), buf, sizeof buf, n)) != 0 || n == 0) break;
  }
  if (e == 0) {
    e = WriteFromStart(handle, content);
    if (e != 0) WriteFromStart(handle, old);
  }
  if (const int closed = detail::CloseFile(handle); e == 0) e = closed;
  return e;
}

}  // namespace

std::string NativePath(std::string_view text) {
  constexpr char kOther = detail::kSeparator == '/' ? '\\' : '/';
  std::string out(text);
  for (char& c : out) {
    if (c == kOther) c = detail::kSeparator;
  }
  return out;
}

bool RemoveFile(std::string_view path) {
  return detail::Unlink(path);
}

std::optional<std::uint64_t> FileSize(std::string_view path) {
  const std::optional<FileStatus> status = StatusOf(path);
  if (!status) return std::nullopt;
  return status->Size;
}

std::optional<std::string> TryReadFile(std::string_view path) {
  std::string out;
  if (ReadAll(path, out) != 0) return std::nullopt;
  return out;
}

int ForEachFileLine(std::string_view path, const LineSplitter::Visit& visit) {
  return ScanFileLines(path, [&](const TextLine& l, LineSplitter&) { return visit(l); });
}

int ScanFileLines(std::string_view path,
                  const std::function<bool(const TextLine&, LineSplitter&)>& visit) {
  SequentialFile file;
  if (int e = file.TryOpen(path); e != 0) return e;
  // Small enough to stay in the processor's cache, large enough for few calls.
  std::string block(64 * 1024, '\0');
  LineSplitter lines;
  const LineSplitter::Visit each = [&](const TextLine& l) { return visit(l, lines); };
  for (;;) {
    std::size_t n = 0;
    if (int e = file.TryRead(block.data(), block.size(), n); e != 0) return e;
    if (n == 0) break;
    if (!lines.Feed(std::string_view(block.data(), n), each)) return 0;
  }
  lines.Finish(each);
  return 0;
}

std::string ReadFile(std::string_view path) {
  std::string out;
  if (int e = ReadAll(path, out); e != 0) detail::Raise("Cannot read file", path, e);
  return out;
}

int TryReplaceFileContent(std::string_view path, std::string_view content, BusyFile busy) {
  AtomicFile file;
  int e = file.TryCreate(path, Flush::Content);
  if (e == 0) e = file.TryWrite(content.data(), content.size());
  if (e != 0) return e;
  // A file that cannot be renamed over (a bind mount on Linux, a file another
  // program holds open on Windows) gets the content in place.
  e = file.TryCommit();
  if (e == EBUSY && busy == BusyFile::RewriteInPlace) return RewriteInPlace(path, content);
  return e;
}

void ReplaceFileContent(std::string_view path, std::string_view content) {
  if (int e = TryReplaceFileContent(path, content); e != 0) {
    detail::Raise("Cannot write file", path, e);
  }
}

int ReadFileReportingError(std::string_view path, std::string& out) {
  return ReadAll(path, out);
}

std::string HostsFileLocation() {
  const char* trial = std::getenv(kHostsFileVariable);
  return trial && *trial ? std::string(trial) : SystemHostsFile();
}

Error SystemError(std::string step, std::string path, int error) {
  return Error(Error::Cause{std::move(step), std::move(path), error, SystemErrorText(error)});
}

bool SameFile(std::string_view a, std::string_view b) {
  std::error_code e;
  const bool same = std::filesystem::equivalent(std::filesystem::path(NativePath(a)),
                                                std::filesystem::path(NativePath(b)), e);
  return !e && same;
}

}  // namespace duskmere::platform
