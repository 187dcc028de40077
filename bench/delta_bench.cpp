// The chunked update benchmark's two halves (bench/delta.sh drives them):
//   delta_bench make DIR        DIR/{random,text}/{old,mid,new,changed}.dat: a 256 MiB
//                               pack, a release between (another patch of it), the
//                               pack after a patch (ten 256 KiB regions rewritten,
//                               64 KiB inserted) and the bytes the patch brought in
//   delta_bench fetch URL DIR   the client: DIR/pack.dat brought to the release that
//                               URL/updates.lst announces, through its chunk index
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "core/Launcher.h"
#include "platform/Error.h"
#include "testing/ChunkData.h"
#include "update/chunks/ChunkedRecord.h"
#include "update/list/UpdateList.h"
#include "update/list/UpdateRecord.h"
#include "update/net/Download.h"
#include "update/pass/Workflow.h"

namespace {

using namespace duskmere;

constexpr std::size_t kPackSize = std::size_t{256} << 20;

void WriteWhole(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw Error("cannot write " + path);
}

int Make(const std::string& dir) {
  for (bool text : {false, true}) {
    const std::string kind = dir + (text ? "/text" : "/random");
    const std::string old =
        text ? testing::TextBytes(kPackSize, 51) : testing::RandomBytes(kPackSize, 51);
    std::string changed;
    const std::string edited =
        testing::PatchEdit(old, 10, 256 * 1024, 64 * 1024, text, 52, &changed);
    WriteWhole(kind + "/old.dat", old);
    WriteWhole(kind + "/mid.dat", testing::PatchEdit(old, 10, 256 * 1024, 64 * 1024, text, 53));
    WriteWhole(kind + "/new.dat", edited);
    WriteWhole(kind + "/changed.dat", changed);
  }
  return 0;
}

class Quiet : public FetchObserver {
 public:
  void Progress(std::int64_t) override {}
};

int Fetch(const std::string& url, const std::string& dir) {
  Launcher l;
  l.BaseDir = dir + "\\";
  l.UrlList = {"", url};
  Quiet quiet;
  const DownloadOptions options{"delta_bench"};
  if (DownloadUpdateList(l, quiet, options).Outcome != ListFetch::Fetched)
    throw Error("no list at " + url);
  const auto announced = ReadChunkAnnouncements(l.ListPath());
  QueueRecords(l, kFullCheckMode);
  for (const std::string& text : l.PendingList) {
    const UpdateRecord record = ParseUpdateRecord(text, RecordForm::File);
    const auto a = announced.find(record.Path);
    if (a == announced.end()) continue;
    DownloadChunkFetcher fetcher(url, ChunkObjectTempOf(l, record.Path), quiet, options);
    const ChunkedRecordResult r =
        UpdateFromChunkIndex(l, record, a->second, fetcher, quiet, options);
    std::cout << record.Path << ": " << r.Update.FetchedObjects << " objects ("
              << r.Update.PiecedObjects << " in parts), " << r.Update.FetchedBytes
              << " bytes and an index of " << r.IndexBytes << " bytes\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "fetch") == 0) return Fetch(argv[2], argv[3]);
    std::cerr << "usage: delta_bench make DIR | delta_bench fetch URL DIR\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "delta_bench: " << e.what() << "\n";
    return 1;
  }
}
