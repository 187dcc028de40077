// DuskmereUpdater on Windows: the launcher window program. It is started in the game
// client's folder, which becomes the root of every file it reads or writes.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ErrorBoxText.h"
#include "app/HelpText.h"
#include "app/MainController.h"
#include "app/win32/MainWindow.h"
#include "core/Launcher.h"
#include "platform/Win32.h"
#include "update/net/Download.h"
#include "winui/Dpi.h"

namespace {

std::string HelpText() {
  std::vector<duskmere::HelpVariable> variables = duskmere::CommonHelpVariables();
  variables.push_back({"DM_HOSTS_FILE=FILE",
                       "Full Check rewrites FILE in place of the system's hosts file, for trials "
                       "and tests."});
  variables.push_back({"DM_REPORT_VIEW=1",
                       "writes each change of the window to standard error, one line each, and "
                       "\"first-paint <nanoseconds since the epoch>\" once the window is first "
                       "painted."});
  return duskmere::LauncherHelpText(variables, "");
}

void ErrorBox(const std::string& message) {
  ::MessageBoxW(nullptr, duskmere::platform::win::Wide(duskmere::ErrorBoxText(message)).c_str(),
                duskmere::platform::win::Wide(duskmere::kApplicationTitle).c_str(),
                MB_OK | MB_ICONERROR);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    }
  }
  duskmere::winui::BecomeDpiAware();
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  const char* report = std::getenv("DM_REPORT_VIEW");

  // The settings name the launcher's folder: one that has been deleted under it (or
  // that it may not read) ends the launcher with a message instead of an abort.
  std::optional<duskmere::MainController::Settings> settings;
  std::unique_ptr<duskmere::MainWindow> window;
  try {
    settings.emplace();
    settings->Download.Agent =
        duskmere::AgentName(argc > 0 ? argv[0] : duskmere::kApplicationTitle);
    window = std::make_unique<duskmere::MainWindow>(module);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    ErrorBox(e.what());
    return 1;
  }
  if (report != nullptr && *report != '\0' && std::strcmp(report, "0") != 0) {
    // Lines for scripts: ended by a line feed alone.
    _setmode(_fileno(stderr), _O_BINARY);
    window->SetReporting(true);
  }

  duskmere::MainController controller(*window, std::move(*settings));
  window->Attach(&controller);
  // FormCreate and FormShow run here; the steps that wait on the network go on on
  // the worker while the window comes on screen.
  controller.Start();
  if (controller.Ended()) return 0;
  window->ShowCentred();
  // The dialog after the window is on screen: an error box of its loading comes up
  // over the window.
  window->CreateOptionsDialog(controller.State().Folder());

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (window->TranslateAccelerator(message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  // The controller goes first: it stops a pass that still runs, and posts nothing more.
  window->Attach(nullptr);
  return 0;
}
