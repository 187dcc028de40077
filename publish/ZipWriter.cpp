#include "publish/ZipWriter.h"

#include <zip.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/list/Crc.h"

namespace duskmere {
namespace {

// The MS-DOS date of a ZIP entry holds 1980 to 2107; a date outside it would be
// written as an impossible date, and the launcher's reader refuses the whole
// archive for that. A day of margin keeps local-time conversion inside the range.
std::time_t ClampToDosRange(std::time_t t) {
  std::tm lo{};
  lo.tm_year = 80;
  lo.tm_mday = 2;
  std::tm hi{};
  hi.tm_year = 207;
  hi.tm_mon = 11;
  hi.tm_mday = 30;
  const std::time_t min = ::timegm(&lo);
  const std::time_t max = ::timegm(&hi);
  return t < min ? min : (t > max ? max : t);
}

// libzip before 1.9 (Debian 12 has 1.7.3) fills two static masks on its first
// zip_open without a lock: a thread that opens an archive while another is still
// filling them can take its new archive for a read-only one ("Read-only archive").
// Archives are opened one at a time; writing them still goes on in parallel.
std::mutex openMutex;

// What the source callback reads from, and the CRC of what it handed to libzip.
struct Source {
  const platform::RandomAccessFile* file = nullptr;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint64_t bytes = 0;
  zip_error_t error{};
};

zip_int64_t SourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Source*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Each opening reads the file from its start again.
      s->crc = 0xFFFFFFFFu;
      s->bytes = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      std::size_t n = 0;
      if (const int e = s->file->TryReadAt(s->bytes, data, static_cast<std::size_t>(len), n);
          e != 0) {
        zip_error_set(&s->error, ZIP_ER_READ, e);
        return -1;
      }
      s->crc = CrcUpdate(s->crc, data, n);
      s->bytes += static_cast<std::uint64_t>(n);
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
      st->size = s->size;
      st->mtime = s->mtime;
      st->comp_method = ZIP_CM_STORE;  // the bytes handed over are the plain content
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

Error WriteError(const std::string& archive, const std::string& reason) {
  return Error(Error::Cause{"Cannot write file", archive, 0, reason});
}

}  // namespace

PackedFile PackFile(const std::string& source, const std::string& archive,
                    const std::string& entryName, int level) {
  platform::RandomAccessFile in;
  in.Open(source);
  if (in.Status().Kind != platform::FileKind::Regular) {
    throw platform::SystemError("Cannot open file", source, EINVAL);
  }
  Source state;
  state.file = &in;
  state.size = in.Status().Size;
  state.mtime = ClampToDosRange(static_cast<std::time_t>(in.Status().ModifiedTime));
  zip_error_init(&state.error);

  const std::string temp = platform::TemporaryNameBeside(archive);
  int openError = 0;
  zip_t* za = nullptr;
  {
    const std::lock_guard<std::mutex> lock(openMutex);
    za = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &openError);
  }
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, openError);
    const std::string reason = zip_error_strerror(&e);
    zip_error_fini(&e);
    zip_error_fini(&state.error);
    throw WriteError(archive, reason);
  }
  auto fail = [&](const std::string& reason) {
    zip_discard(za);
    platform::RemoveFile(temp);
    zip_error_fini(&state.error);
    return WriteError(archive, reason);
  };
  zip_source_t* src = zip_source_function(za, SourceCallback, &state);
  if (src == nullptr) throw fail(zip_strerror(za));
  const zip_int64_t index = zip_file_add(za, entryName.c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(src);
    throw fail(zip_strerror(za));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  constexpr zip_uint32_t kRegularFile = 0100000;  // S_IFREG, as every unzip reads it
  const zip_uint32_t unixMode = kRegularFile | (in.Status().Permissions & 0777);
  if (zip_set_file_compression(za, entry, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) != 0 ||
      zip_file_set_external_attributes(za, entry, 0, ZIP_OPSYS_UNIX, unixMode << 16) != 0) {
    throw fail(zip_strerror(za));
  }
  if (zip_close(za) != 0) throw fail(zip_strerror(za));
  zip_error_fini(&state.error);

  // Flushed before the rename, so that a crash cannot leave a named but empty archive.
  const std::optional<platform::FileStatus> written = platform::StatusOf(temp);
  const int e =
      written ? platform::TryMoveFileOver(temp, archive, platform::Flush::Content) : ENOENT;
  if (e != 0) {
    platform::RemoveFile(temp);
    throw platform::SystemError("Cannot write file", archive, e);
  }

  PackedFile result;
  result.Crc = state.crc ^ 0xFFFFFFFFu;
  result.ContentSize = state.bytes;
  result.ArchiveSize = written->Size;
  return result;
}

}  // namespace duskmere
