// The news panel's page: it stays on the news site. A link to another site, and
// every link that asks for a window of its own, opens in the player's default
// browser (through Qt's desktop services, xdg-open on Linux); a local file or any
// other kind of address is never shown nor handed on (core/NewsLink's rule).
#pragma once

#include <QWebEnginePage>

#include <functional>
#include <string>

class QUrl;

namespace duskmere {

// Opens an address outside the launcher, in the player's browser.
using OutsideOpener = std::function<void(const QUrl&)>;

// The opener of the desktop: QDesktopServices::openUrl.
OutsideOpener DesktopOpener();

class NewsPage : public QWebEnginePage {
  Q_OBJECT

 public:
  NewsPage(OutsideOpener opener, QObject* parent);

  // The news page's address, whose site the panel keeps to. Until it is set, and
  // for an address that is no http or https one, nothing is shown.
  void SetNewsUrl(std::string newsUrl) { newsUrl_ = std::move(newsUrl); }
  // True when the panel may load the news page itself.
  bool ShowsNewsPage() const;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  // A page of its own that takes the new window's first address, hands it to the
  // opener and goes: nothing ever shows in a second window.
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  OutsideOpener opener_;
  std::string newsUrl_;
};

}  // namespace duskmere
