// The check pass alone over an up-to-date installation, for bench/fullcheck.sh to
// time against rhash over the same files. The Full Check group is queued from the
// published tree's updates.lst, exactly as the launcher queues it from its own
// copy, and CheckPass runs over the installation on this thread. The update base
// address is a closed port on 127.0.0.1: a file that does not match makes its
// fetch fail and the run exit non-zero, so a time is never taken of a pass that
// downloads.
//
//   fullcheck_bench PUBLISHED_DIR INSTALL_DIR
#include <cstdio>
#include <exception>
#include <string>

#include "core/Launcher.h"
#include "core/PassReport.h"
#include "update/CheckPass.h"
#include "update/UpdateList.h"
#include "update/ZipReader.h"

int main(int argc, char** argv) {
  using namespace duskmere;
  if (argc != 3) {
    std::fprintf(stderr, "usage: fullcheck_bench PUBLISHED_DIR INSTALL_DIR\n");
    return 2;
  }
  try {
    Launcher launcher;
    launcher.BaseDir = std::string(argv[1]) + "\\";
    QueueRecords(launcher, kFullCheckMode);
    const std::size_t queued = launcher.PendingList.size();
    if (queued == 0) {
      std::fprintf(stderr, "fullcheck_bench: no Full Check records in %s\n", argv[1]);
      return 1;
    }
    launcher.BaseDir = std::string(argv[2]) + "\\";
    launcher.UrlList = {"", "http://127.0.0.1:9/"};
    launcher.StartupPass = 0;

    ReportQueue reports;
    StopFlag stop;
    TZipReader zip;
    const PassResult result =
        CheckPass(PassContext{launcher, reports, stop, zip, DownloadOptions{"fullcheck_bench"}});

    // An up-to-date pass reports one file gauge maximum a record and no status text
    // before its final one.
    std::size_t fileGauges = 0, texts = 0;
    std::string finalText;
    reports.Deliver([&](const PassReport& r) {
      if (r.Kind == ReportKind::FileGaugeMax) ++fileGauges;
      if (r.Kind == ReportKind::StatusText) ++texts;
      if (r.Kind == ReportKind::PassEnded) finalText = r.Text;
    });
    if (!result.Ended || result.FailedRecords != 0 || fileGauges != queued || texts != 0 ||
        finalText != kAllUpdatedText) {
      std::fprintf(stderr, "fullcheck_bench: the installation is not up to date (%d failed)\n",
                   result.FailedRecords);
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fullcheck_bench: %s\n", e.what());
    return 1;
  }
}
