// A small stand-in for the launcher, for the self-update test: started in a
// client folder, it fetches the update list and runs the self-update check the way
// the window does, writing what it sees into the log named by its one argument.
// When the check has started a restart it waits to be ended by the restart script.
// Started without an argument, as the restart script starts the new copy, it writes
// "restarted in <folder>" to restarted.marker and ends.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/Launcher.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "update/pass/SelfUpdate.h"
#include "update/pass/Workflow.h"

namespace {

using namespace duskmere;

class LoggingView : public SelfUpdateView {
 public:
  LoggingView(std::string log, std::string dir) : log_(std::move(log)), dir_(std::move(dir)) {}

  void SetButtonsVisible(bool visible) override { Log(visible ? "show" : "hide"); }
  void SetFileGaugeMax(std::int64_t maximum) override { Log("max " + std::to_string(maximum)); }
  void SetStatusText(const std::string& text) override { Log("status " + text); }
  FetchObserver& FetchProgress() override { return fetch_; }

  // Records what the folder holds while the message is up, then once more a moment
  // later: a script started too early would have changed it by then.
  void ShowMessage(const std::string& text) override {
    Log("message " + text);
    Log("at message: " + Folder());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Log("message closed: " + Folder());
  }

  void Log(const std::string& line) {
    std::ofstream out(log_, std::ios::app | std::ios::binary);
    out << line << "\n";
  }

 private:
  std::string Folder() const {
    std::string seen;
    const std::string self = std::filesystem::path(platform::ExecutablePath()).filename().string();
    for (const std::string& name :
         {std::string(platform::kRestartScriptName), std::string("updates.lst"), self + ".New",
          std::string("restarted.marker")}) {
      seen += std::string(name) + (platform::FileExists(dir_ + "/" + name) ? "=yes " : "=no ");
    }
    return seen;
  }

  std::string log_;
  std::string dir_;
  SilentFetchObserver fetch_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    platform::ReplaceFileContent("restarted.marker",
                                 "restarted in " + platform::CurrentDirectory() + "\n");
    return 0;
  }
  if (argc != 2) return 2;
  const std::string dir = platform::CurrentDirectory();
  LoggingView view(argv[1], dir);
  try {
    Launcher launcher;
    if (!StartUp(launcher, dir)) return 2;
    const DownloadOptions options{AgentName(argv[0])};
    SilentFetchObserver listFetch;
    if (FetchUpdateList(launcher, listFetch, options).Outcome != ListFetch::Fetched) return 2;
    TZipReader zip;
    CheckSelfUpdate(SelfUpdateContext{launcher, zip, view, options, platform::CurrentProcessId(),
                                      AgentName(argv[0])});
    view.Log("state " + std::to_string(launcher.SelfUpdateState));
  } catch (const std::exception& e) {
    view.Log(std::string("error ") + e.what());
    return 1;
  }
  // The restart script ends this process; give it ample time.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  view.Log("not ended");
  return 3;
}
