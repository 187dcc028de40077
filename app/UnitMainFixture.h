// What the main window's tests share: one Qt application whose user folders lie in
// a temporary folder, and a client folder served by a real HTTP server on
// 127.0.0.1, with the window's message boxes collected instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/UnitMain.h"
#include "testing/HttpServer.h"
#include "testing/ScopedEnv.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"

namespace duskmere::testing {

// The one application of a test program. Qt, its web engine and the desktop
// shortcut keep their files under the user's folders: those point at a temporary
// folder for the whole run.
QApplication& WindowTestApp();

class WindowTest : public ::testing::Test {
 protected:
  WindowTest();
  ~WindowTest() override;

  // updater.ini of the client folder: the news page, the update server, then extra
  // lines (CR LF after each).
  void Config(const std::string& extra = "");
  // Publishes content as the archive of path (with "\" between folders) and adds
  // its record to the list, marked mode ('c' start-up, 'n' Full Check).
  void Publish(const std::string& path, const std::string& content, char mode,
               std::uint16_t method = 8 /* Deflate */);
  // Writes the served updates.lst from the records published so far, with extra
  // lines for its [misc] and [self] sections.
  void ServeList(const std::string& extra = "");
  // Creates the window (FormCreate and FormShow run), not shown. The start-up
  // steps are then under way on the worker.
  std::unique_ptr<TFMain> Create();
  // Create, then waits until the start-up steps have ended and the window has gone
  // on from them (the start-up pass started, the restart begun, or nothing more).
  std::unique_ptr<TFMain> CreateStarted();
  // Waits until the pass of window has ended and its end has been applied.
  static bool WaitForPassEnd(TFMain& window, int limitMs = 20000);
  // Clicks a control with the left mouse button, as the user would.
  static void Click(QWidget* control);
  // Makes the stand-in pkexec, first on the PATH, run the shell commands body
  // ("$@" holds the program and its arguments). By default it records its
  // arguments in PkexecRecord() and ends with 126, as a refused consent does: no
  // test ever reaches the system's own pkexec.
  void StandInPkexec(const std::string& body);
  std::string PkexecRecord() const { return standIns_.File("pkexec.record"); }

  QApplication& app = WindowTestApp();  // before any widget
  TempDir client;                       // the launcher's folder
  TempDir tree;                         // what the update server serves
  TempDir outside;                      // hosts file and anything else outside the client
  HttpServer server;
  TFMain::Settings settings;
  std::vector<std::string> records;
  std::vector<std::string> errors;    // texts of the error box
  std::vector<std::string> messages;  // texts of the plain message box
  std::vector<std::string> opened;    // addresses handed to the player's browser

 private:
  std::string savedCwd_;
  TempDir standIns_;
  ScopedEnv path_;
};

}  // namespace duskmere::testing
