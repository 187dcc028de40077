/*
 * Pins the reading of web addresses and the panel's rule with two tables in which each row is one
 * call and its expected result. The first table tests WebOriginOf alone; the second tests
 * NewsLinkActionFor, which builds on it, so when both fail the reading of origins is the place to
 * look first. Rows do not depend on one another and can be added or moved freely.
 */
#include "core/NewsLink.h"

#include <gtest/gtest.h>

namespace duskmere {
namespace {

TEST(NewsLinkTest, OriginsReadAsBrowsersReadThem) {
  struct Case {
    const char* url;
    std::optional<WebOrigin> origin;
  };
  // Rows that give an origin come first, then those that give nothing. "080" is read as decimal
  // 80, and 65536 is one above the highest port. "http:news.example" has no slash after the scheme
  // and is refused, while one slash too many is accepted.
  const Case cases[] = {
      {"http://news.example/a/b.html", WebOrigin{"http", "news.example", 80}},
      {"HTTPS://News.Example/", WebOrigin{"https", "news.example", 443}},
      {"http://news.example:8080", WebOrigin{"http", "news.example", 8080}},
      {"http://news.example:/x", WebOrigin{"http", "news.example", 80}},
      {"http://news.example:080/", WebOrigin{"http", "news.example", 80}},
      {"https://user:pw@news.example:8443/?q#f", WebOrigin{"https", "news.example", 8443}},
      // The host is what follows the last "@" before the path: the visible name in
      // front of it is a user name.
      {"http://news.example@evil.example/", WebOrigin{"http", "evil.example", 80}},
      {"http://evil.example\\@news.example/", WebOrigin{"http", "evil.example", 80}},
      {"http:\\\\evil.example/", WebOrigin{"http", "evil.example", 80}},
      {"http:///evil.example/", WebOrigin{"http", "evil.example", 80}},
      {"http://127.0.0.1:5000?x", WebOrigin{"http", "127.0.0.1", 5000}},
      {"http://[::1]:81/", WebOrigin{"http", "[::1]", 81}},
      {"http://[::1]/", WebOrigin{"http", "[::1]", 80}},
      {"  http://news.example/ \r\n", WebOrigin{"http", "news.example", 80}},
      {"http://news.example:65536/", std::nullopt},
      {"http://news.example:-1/", std::nullopt},
      {"http://news.example:8o/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http:news.example", std::nullopt},
      {"httpx://news.example/", std::nullopt},
      {"ftp://news.example/", std::nullopt},
      {"file:///C:/Windows/win.ini", std::nullopt},
      {"news.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace names the row, since a failed EXPECT_EQ does not end the loop.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebOriginOf(c.url), c.origin);
  }
}

TEST(NewsLinkTest, ThePanelStaysOnTheNewsSite) {
  using enum NewsLinkAction;
  using enum NewsTarget;
  struct Case {
    const char* news;
    const char* target;
    NewsTarget where;
    NewsLinkAction action;
  };
  // Its origin is http, news.example and port 80. A Page target must match all three to be shown:
  // ":80" written out still matches, while a subdomain such as shop.news.example is another host.
  const char* news = "http://news.example/index.html";
  // Drive and share paths have no http or https scheme, hence no origin, and are dropped.
  // "about:settings" shows that "about:blank" is matched as a whole and not by its scheme. With
  // NewWindow even a page of the news site itself is opened outside, and "javascript:" is dropped
  // although Page would show it.
  const Case cases[] = {
      {news, "http://news.example/other.html", Page, Show},
      {news, "http://NEWS.example:80/x?y", Page, Show},
      {news, "about:blank", Page, Show},
      {news, "javascript:void(0)", Page, Show},
      {news, "https://news.example/", Page, OpenOutside},  // another scheme
      {news, "http://news.example:8080/", Page, OpenOutside},
      {news, "http://shop.news.example/", Page, OpenOutside},
      {news, "http://news.example@evil.example/", Page, OpenOutside},
      {news, "file:///C:/Windows/win.ini", Page, Drop},
      {news, "FILE://server/share/page.html", Page, Drop},
      {news, "C:\\Windows\\win.ini", Page, Drop},
      {news, "\\\\server\\share\\page.html", Page, Drop},
      {news, "mailto:someone@news.example", Page, Drop},
      {news, "res://ieframe.dll/navcancl.htm", Page, Drop},
      {news, "ms-settings:", Page, Drop},
      {news, "about:settings", Page, Drop},
      {news, "", Page, Drop},
      {"https://news.example:8443/", "https://news.example:8443/a", Page, Show},
      {"https://news.example/", "https://news.example:443/a", Page, Show},
      // A news address that is no web address shows nothing at all.
      {"file:///C:/news.html", "file:///C:/news.html", Page, Drop},
      {"", "http://news.example/", Page, Drop},
      {"", "about:blank", Page, Drop},
      // Frames of the page may come from anywhere on the web, never from a file.
      {news, "http://video.example/embed", Frame, Show},
      {news, "about:blank", Frame, Show},
      {news, "file:///C:/Windows/win.ini", Frame, Drop},
      {news, "res://ieframe.dll/", Frame, Drop},
      // A new window is never the panel's: web addresses go to the player's browser.
      {news, "http://news.example/other.html", NewWindow, OpenOutside},
      {news, "https://evil.example/", NewWindow, OpenOutside},
      {news, "file:///C:/Windows/win.ini", NewWindow, Drop},
      {news, "javascript:alert(1)", NewWindow, Drop},
      {news, "mailto:someone@news.example", NewWindow, Drop},
  };
  for (const Case& c : cases) {
    // A scoped enum does not turn into text by itself, so the place is printed as its number: 0
    // for Page, 1 for Frame, 2 for NewWindow.
    SCOPED_TRACE(std::string(c.news) + " -> " + c.target + " as " +
                 std::to_string(static_cast<int>(c.where)));
    EXPECT_EQ(NewsLinkActionFor(c.news, c.target, c.where), c.action);
  }
}

}  // namespace
}  // namespace duskmere
