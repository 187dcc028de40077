/*
 * Packs one file into a ZIP archive with a single deflated entry, and reports the CRC and size of
 * the content along with the archive's size. PackFile hands libzip a callback source whose state
 * lives on PackFile's own stack. libzip pulls the bytes through it during zip_close, so the CRC
 * and byte count are complete only after that call. The archive is built under a temporary name,
 * flushed, then renamed into place. Until the rename, a failure leaves an archive already there
 * untouched.
 */
#include "update/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "update/Crc.h"

namespace duskmere {
namespace {

// The MS-DOS date of a ZIP entry holds 1980 to 2107; a date outside it would be
// written as an impossible date, and the launcher's reader refuses the whole
// archive for that. A day of margin keeps local-time conversion inside the range.
std::time_t ClampToDosRange(std::time_t t) {
  // tm_year counts from 1900 and tm_mon from 0, so the bounds are 2 January 1980 and 30 December
  // 2107, both at midnight UTC. A file time of 0 (1970) comes out as the lower bound.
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

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// What the source callback reads from, and the CRC of what it handed to libzip.
struct Source {
  // Borrowed from the Descriptor in PackFile, which closes it; the callback must not.
  int fd = -1;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  // The running CRC before its final inversion, which PackFile applies.
  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint64_t bytes = 0;
  zip_error_t error{};
};

// Serves libzip's requests for the content. A failure is kept in the state's error and signalled
// by -1; libzip then fetches the details with ZIP_SOURCE_ERROR.
zip_int64_t SourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Source*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (::lseek(s->fd, 0, SEEK_SET) < 0) {
        zip_error_set(&s->error, ZIP_ER_SEEK, errno);
        return -1;
      }
      // Starting over with the file position keeps the CRC and count right if the source is opened
      // more than once: they cover the last pass only.
      s->crc = 0xFFFFFFFFu;
      s->bytes = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      ssize_t n;
      do {
        n = ::read(s->fd, data, len);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        return -1;
      }
      s->crc = CrcUpdate(s->crc, data, static_cast<std::size_t>(n));
      s->bytes += static_cast<std::uint64_t>(n);
      // A count of 0 tells libzip that the content has ended.
      return n;
    }
    case ZIP_SOURCE_CLOSE:
    // Nothing to release: the state belongs to PackFile, which still reads the CRC and count from
    // it after libzip has dropped the source.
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
      // Seeking is not in the list, so libzip may only read this source from front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

Error WriteError(const std::string& archive, const std::string& reason) {
  return Error("Cannot write file \"" + archive + "\". " + reason);
}

}  // namespace

PackedFile PackFile(const std::string& source, const std::string& archive,
                    const std::string& entryName, int level) {
  Descriptor in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    throw Error("Cannot open file \"" + source + "\". " + platform::SystemErrorText(errno));
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("Cannot open file \"" + source + "\". " +
                platform::SystemErrorText(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  Source state;
  state.fd = in.fd;
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.mtime = ClampToDosRange(st.st_mtime);
  zip_error_init(&state.error);

  const std::string temp = platform::TemporaryNameBeside(archive);
  int openError = 0;
  // ZIP_EXCL refuses a name that already exists, so no other file is taken over as the temporary
  // one.
  zip_t* za = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &openError);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, openError);
    const std::string reason = zip_error_strerror(&e);
    zip_error_fini(&e);
    zip_error_fini(&state.error);
    throw WriteError(archive, reason);
  }
  auto fail = [&](const std::string& reason) {
    // Discarding comes first because it can still call the source, which uses state.error. The
    // reason is already a string of its own by then, so it outlives the text held by za.
    zip_discard(za);
    ::unlink(temp.c_str());
    zip_error_fini(&state.error);
    return WriteError(archive, reason);
  };
  zip_source_t* src = zip_source_function(za, SourceCallback, &state);
  if (src == nullptr) throw fail(zip_strerror(za));
  const zip_int64_t index = zip_file_add(za, entryName.c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    // Only a successful zip_file_add hands the source over to the archive; after a failure it is
    // still ours to free.
    zip_source_free(src);
    throw fail(zip_strerror(za));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  // A ZIP entry made on Unix keeps its mode in the upper 16 bits of the external attributes: 0644
  // gives 0100644, or 0x81A4, stored as 0x81A40000.
  const zip_uint32_t unixMode = S_IFREG | (st.st_mode & 0777);
  if (zip_set_file_compression(za, entry, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) != 0 ||
      zip_file_set_external_attributes(za, entry, 0, ZIP_OPSYS_UNIX, unixMode << 16) != 0) {
    throw fail(zip_strerror(za));
  }
  // The reading, compressing and writing happen here. On failure za stays open and fail can
  // discard it; on success za is gone, so later failures must go through failAfterClose.
  if (zip_close(za) != 0) throw fail(zip_strerror(za));
  zip_error_fini(&state.error);

  // Flushed before the rename, so that a crash cannot leave a named but empty archive.
  auto failAfterClose = [&](int e) {
    ::unlink(temp.c_str());
    return WriteError(archive, platform::SystemErrorText(e));
  };
  Descriptor out;
  out.fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat written {};
  if (out.fd < 0 || ::fsync(out.fd) != 0 || ::fstat(out.fd, &written) != 0) {
    throw failAfterClose(errno);
  }
  // Replaces an existing archive in one step, which works only if the temporary name is on the
  // same file system.
  if (::rename(temp.c_str(), archive.c_str()) != 0) throw failAfterClose(errno);

  PackedFile result;
  // An empty file reads no bytes, so the two inversions cancel and its CRC is 0.
  result.Crc = state.crc ^ 0xFFFFFFFFu;
  // Counted from the bytes read, not taken from fstat, so it describes the same bytes as the CRC.
  result.ContentSize = state.bytes;
  result.ArchiveSize = static_cast<std::uint64_t>(written.st_size);
  return result;
}

}  // namespace duskmere
