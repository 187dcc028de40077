// The news panel: the system's WebBrowser control (IWebBrowser2) in a child window of
// its own, hosted by a small OLE container. The panel stays on the news site: a link
// to another site, and every link that asks for a new window, is cancelled and
// handed to the player's default browser; a local file is never shown.
// Everything runs on the creating thread, which must be free to be (or already is)
// a single-threaded COM apartment; nothing waits for the network.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

struct IWebBrowser2;

namespace duskmere::winui {

class NewsBrowser {
 public:
  // Opens a web address outside the launcher.
  using OpenFn = std::function<void(const std::wstring& url)>;

  // Web addresses leave through the shell's "open" (the player's default browser).
  NewsBrowser();
  // Web addresses leave through openOutside instead.
  explicit NewsBrowser(OpenFn openOutside);
  // Closes the control and destroys the panel.
  ~NewsBrowser();
  NewsBrowser(const NewsBrowser&) = delete;
  NewsBrowser& operator=(const NewsBrowser&) = delete;

  // Creates the hidden panel over area (parent's client coordinates) and the control
  // in it. False, with nothing left behind, when the control cannot be had (no COM
  // apartment, no WebBrowser class, no in-place activation); call once.
  bool Create(HWND parent, RECT area);
  // Starts the navigation to url, the news page, whose site the panel keeps to, and
  // returns at once. An address the panel never shows (no http or https address), or
  // a navigation the control refuses, or a system without the HTML engine the control
  // shows pages with, ends in onFailed, from the message loop, and nothing is fetched.
  void Navigate(const std::wstring& url);
  // onComplete: the panel's page has loaded (at every page; links inside the site
  // too). onFailed: the page could not be loaded. Both run on the panel's thread
  // from its message loop; neither may destroy this NewsBrowser.
  void SetHandlers(std::function<void()> onComplete, std::function<void()> onFailed);
  // Shows or hides the panel.
  void Show(bool visible);
  // Moves the panel, and the page in it, to area.
  void Move(RECT area);
  // Gives the page the keys it handles itself (Tab inside the page, shortcuts) when
  // msg is for the panel; true when the page took it. The message loop calls it
  // before TranslateMessage.
  bool TranslateAccelerator(MSG& msg);

  // The panel window; null before Create.
  HWND Window() const;
  // The control (not add-ref'ed); null unless Create succeeded.
  IWebBrowser2* Control() const;

  struct Host;

 private:
  std::unique_ptr<Host> host_;
};

}  // namespace duskmere::winui
