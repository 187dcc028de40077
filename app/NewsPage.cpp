#include "app/NewsPage.h"

#include <QDesktopServices>
#include <QUrl>

#include "ui/NewsLink.h"

namespace duskmere {

namespace {

std::string Text(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded).toStdString();
}

// Stands in for a window a link asked for: its first navigation is the link's
// address, which goes to the player's browser (or nowhere, by the rule); the page
// is then deleted.
class NewWindowCatcher : public QWebEnginePage {
 public:
  NewWindowCatcher(OutsideOpener opener, QObject* parent)
      : QWebEnginePage(parent), opener_(std::move(opener)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (!caught_) {
      caught_ = true;
      if (NewsLinkActionFor("", Text(url), NewsTarget::NewWindow) == NewsLinkAction::OpenOutside) {
        opener_(url);
      }
      deleteLater();
    }
    return false;
  }

 private:
  OutsideOpener opener_;
  bool caught_ = false;
};

}  // namespace

OutsideOpener DesktopOpener() {
  return [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

NewsPage::NewsPage(OutsideOpener opener, QObject* parent)
    : QWebEnginePage(parent), opener_(std::move(opener)) {}

bool NewsPage::ShowsNewsPage() const {
  return NewsLinkActionFor(newsUrl_, newsUrl_, NewsTarget::Page) == NewsLinkAction::Show;
}

bool NewsPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  const NewsLinkAction action =
      NewsLinkActionFor(newsUrl_, Text(url), isMainFrame ? NewsTarget::Page : NewsTarget::Frame);
  if (action == NewsLinkAction::OpenOutside) opener_(url);
  return action == NewsLinkAction::Show;
}

QWebEnginePage* NewsPage::createWindow(WebWindowType) {
  return new NewWindowCatcher(opener_, this);
}

}  // namespace duskmere
