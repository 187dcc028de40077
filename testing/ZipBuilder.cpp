/*
 * Assembles ZIP archives in memory, with header fields that a caller can override one by one. Add
 * collects entries, and Build compresses them and writes the local headers with their data, then
 * the central directory and the end record. SingleEntry and Bomb fill a builder of their own and
 * go through the same Build; Bomb brings data it has already compressed.
 */
#include "testing/ZipBuilder.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace duskmere::testing {

namespace {

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// ZIP numbers are little-endian, so the low half goes first: 0x04034B50 comes out as the bytes 50
// 4B 03 04, on any host.
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The compressed bytes of one entry.
std::string EntryData(const ZipEntry& e) {
  // Preset data wins over the method, so the bytes need not match what the header says. A method
  // other than the two below stores the content unchanged.
  if (e.Data) return *e.Data;
  if (e.Method == kDeflate) return ZipBuilder::Deflate(e.Content, e.DeflateLevel);
  if (e.Method == kBZip2) return ZipBuilder::BZip2(e.Content);
  return e.Content;
}

}  // namespace

std::string ZipBuilder::SingleEntry(std::string_view name, std::string_view content,
                                    std::uint16_t method) {
  ZipBuilder b;
  b.Add(name, content, method);
  return b.Build();
}

ZipEntry& ZipBuilder::Add(std::string_view name, std::string_view content, std::uint16_t method) {
  ZipEntry e;
  e.Name = name;
  e.Content = content;
  e.Method = method;
  Entries.push_back(std::move(e));
  // Set overrides through this reference before the next Add, since a growing container may move
  // its elements.
  return Entries.back();
}

std::string ZipBuilder::Build() const {
  // LocalOrder holds entry indices. With {1, 0} the data of entry 1 comes first, while the central
  // directory still lists entry 0 first. An index out of range throws at Entries.at.
  std::vector<std::size_t> order = LocalOrder;
  if (order.empty()) {
    for (std::size_t i = 0; i < Entries.size(); ++i) order.push_back(i);
  }
  std::string out = Prefix;
  std::vector<std::uint32_t> offsets(Entries.size(), 0);
  std::vector<std::string> data;
  // Kept by entry index, not by write order, because both loops below look up sizes here.
  for (const ZipEntry& e : Entries) data.push_back(EntryData(e));
  for (std::size_t i : order) {
    const ZipEntry& e = Entries.at(i);
    const std::uint32_t crc = e.Crc.value_or(Crc32(e.Content));
    const auto csize = e.CompressedSize.value_or(static_cast<std::uint32_t>(data[i].size()));
    const auto usize = e.UncompressedSize.value_or(static_cast<std::uint32_t>(e.Content.size()));
    // Taken before the header is written and counted from the start of the output, prefix
    // included: after a 10-byte Prefix the first entry starts at 10.
    offsets[i] = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034B50);
    Put16(out, 20);
    Put16(out, e.Flags);
    Put16(out, e.Method);
    Put16(out, e.DosTime);
    Put16(out, e.DosDate);
    // Zeros go into the local header alone; the central directory below still gets the CRC and
    // sizes.
    Put32(out, e.ZeroLocalSizes ? 0 : crc);
    Put32(out, e.ZeroLocalSizes ? 0 : csize);
    Put32(out, e.ZeroLocalSizes ? 0 : usize);
    Put16(out, static_cast<std::uint32_t>(e.Name.size()));
    Put16(out, 0);
    out += e.Name;
    out += data[i];
  }
  // This leaves out the central directory as well, so the output stops after the last entry's
  // data.
  if (OmitEndRecord) return out;

  const auto centralStart = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < Entries.size(); ++i) {
    const ZipEntry& e = Entries[i];
    Put32(out, 0x02014B50);
    Put16(out, 0x031E);  // made by Unix, 3.0
    Put16(out, 20);
    Put16(out, e.Flags);
    Put16(out, e.Method);
    Put16(out, e.DosTime);
    Put16(out, e.DosDate);
    Put32(out, e.Crc.value_or(Crc32(e.Content)));
    Put32(out, e.CompressedSize.value_or(static_cast<std::uint32_t>(data[i].size())));
    Put32(out, e.UncompressedSize.value_or(static_cast<std::uint32_t>(e.Content.size())));
    Put16(out, static_cast<std::uint32_t>(e.Name.size()));
    Put16(out, 0);  // extra field
    Put16(out, 0);  // file comment
    Put16(out, 0);  // disk number start
    Put16(out, 0);  // internal attributes
    Put32(out, e.ExternalAttributes);
    // This offset ties the directory record to its local header, whatever order the local parts
    // were written in.
    Put32(out, e.LocalOffset.value_or(offsets[i]));
    out += e.Name;
  }
  // Measured before the end record is appended, which does not count as part of the directory.
  const auto centralSize = static_cast<std::uint32_t>(out.size() - centralStart);
  // The length field has 16 bits, so a longer comment would be recorded with a wrapped length.
  if (Comment.size() > 0xFFFF) throw std::invalid_argument("ZIP comment longer than 65535 bytes");
  const auto count = EntryCount.value_or(static_cast<std::uint16_t>(Entries.size()));
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  // The first count is for this disk and the second for the whole archive; with one disk they
  // agree.
  Put16(out, count);
  Put16(out, count);
  Put32(out, centralSize);
  Put32(out, CentralOffset.value_or(centralStart));
  Put16(out, static_cast<std::uint32_t>(Comment.size()));
  out += Comment;
  return out;
}

std::string ZipBuilder::Deflate(std::string_view content, int level) {
  z_stream s{};
  // Negative window bits select raw deflate with a 32 KiB window and no zlib header or checksum,
  // which is the form ZIP stores.
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst case, so the single Z_FINISH call below has room to complete.
  std::string out(deflateBound(&s, content.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  s.avail_in = static_cast<uInt>(content.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  // Runs before the result is checked, so that a failure frees the zlib state too.
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string ZipBuilder::BZip2(std::string_view content) {
  // bzip2 asks for room of one percent plus 600 bytes over the input: 1000 bytes get 1610. outLen
  // passes this capacity in and brings the compressed length back.
  std::string out(content.size() + content.size() / 100 + 600, '\0');
  auto outLen = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &outLen, const_cast<char*>(content.data()),
                                          static_cast<unsigned>(content.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed");
  out.resize(outLen);
  return out;
}

std::uint32_t ZipBuilder::Crc32(std::string_view content) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

std::string ZipBuilder::Bomb(std::string_view name, std::uint64_t size, std::uint16_t method) {
  // The same 1 MiB block is fed again and again, so memory use follows the compressed size and not
  // the size claimed for the entry.
  const std::string zeros(1 << 20, '\0');
  std::string data;
  char out[1 << 16];
  std::uint32_t crc = 0;
  if (method == kBZip2) {
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init failed");
    // A size of 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB, the last with BZ_FINISH. The exit
    // test sits at the bottom so that size 0 still makes one finishing pass and yields a complete
    // stream.
    for (std::uint64_t left = size;;) {
      const auto piece = static_cast<unsigned>(std::min<std::uint64_t>(left, zeros.size()));
      s.next_in = const_cast<char*>(zeros.data());
      s.avail_in = piece;
      left -= piece;
      const int action = left == 0 ? BZ_FINISH : BZ_RUN;
      int rc = 0;
      // One piece can fill the 64 KiB buffer more than once. A running pass repeats until its
      // input is used up, the finishing pass until the stream reports its end.
      do {
        s.next_out = out;
        s.avail_out = sizeof out;
        rc = BZ2_bzCompress(&s, action);
        data.append(out, sizeof out - s.avail_out);
      } while (action == BZ_FINISH ? rc != BZ_STREAM_END : s.avail_in > 0);
      // The CRC is carried from piece to piece, since Build would otherwise compute it from the
      // entry's empty content.
      crc = static_cast<std::uint32_t>(
          crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), piece));
      if (left == 0) break;
    }
    BZ2_bzCompressEnd(&s);
  } else {
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
    for (std::uint64_t left = size;;) {
      const auto piece = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      s.avail_in = piece;
      left -= piece;
      // Same scheme as the bzip2 branch: only the last piece may finish the stream, because no
      // input can follow Z_FINISH.
      const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
      int rc = 0;
      do {
        s.next_out = reinterpret_cast<Bytef*>(out);
        s.avail_out = sizeof out;
        rc = deflate(&s, flush);
        data.append(out, sizeof out - s.avail_out);
      } while (flush == Z_FINISH ? rc != Z_STREAM_END : s.avail_in > 0);
      crc = static_cast<std::uint32_t>(
          crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), piece));
      if (left == 0) break;
    }
    deflateEnd(&s);
  }
  ZipBuilder b;
  // Content stays empty, so the data, size and CRC are set by hand; the compressed size still
  // comes from the data in Build.
  ZipEntry& e = b.Add(name, "", method);
  e.Data = std::move(data);
  // The field holds 32 bits, so a 5 GiB entry is recorded as 4294967295 instead of wrapping to 1
  // GiB.
  e.UncompressedSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFFu));
  b.Entries.back().Crc = crc;
  return b.Build();
}

std::string CrcOf(std::string_view content) {
  // Decimal text, not hex: "123456789" gives "3421780262".
  return std::to_string(ZipBuilder::Crc32(content));
}

}  // namespace duskmere::testing
