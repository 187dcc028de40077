/*
 * Decides what happens to a navigation by comparing origins. WebOriginOf cuts an address down to
 * scheme, host and port, or gives nothing when it cannot; NewsLinkActionFor applies it to the
 * target and, for the panel's own page, to the news address as well. No state is kept, so each
 * call stands alone.
 */
#include "core/NewsLink.h"

#include <charconv>

#include "platform/Text.h"

namespace duskmere {
namespace {

// The address without the blanks and control characters around it.
std::string_view Trimmed(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
  // as blanks.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = platform::LowerAscii(c);
  return lower;
}

bool IsScheme(std::string_view url, std::string_view scheme) {
  // The size test comes first so that the index stays inside url. The colon right after the scheme
  // keeps "https:" from matching "http".
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         platform::StartsWithText(url, scheme);
}

// "about:blank" and the page's own script run in the page without leaving it.
bool StaysInPage(std::string_view url) {
  return platform::SameText(url, "about:blank") || IsScheme(url, "javascript");
}

}  // namespace

std::optional<WebOrigin> WebOriginOf(std::string_view url) {
  url = Trimmed(url);
  WebOrigin origin;
  if (IsScheme(url, "http")) {
    origin = {"http", "", 80};
  } else if (IsScheme(url, "https")) {
    origin = {"https", "", 443};
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(origin.Scheme.size() + 1);
  // Browsers read any run of slashes (either way) after the scheme as "//".
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.empty() || !slash(rest.front())) return std::nullopt;
  while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // The colons inside the brackets belong to the host, so a port is looked for only after "]":
    // "[::1]:81" gives host "[::1]" and port 81.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  origin.Host = Lower(host);
  // A colon with nothing after it keeps the scheme's default port.
  if (!port.empty()) {
    int number = -1;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character it cannot use, so end must be checked too: "8o"
    // reads as 8 and stops at the "o". It accepts a minus sign, hence the test for below 0.
    if (error != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
      return std::nullopt;
    }
    origin.Port = number;
  }
  return origin;
}

NewsLinkAction NewsLinkActionFor(std::string_view newsUrl, std::string_view target,
                                 NewsTarget where) {
  target = Trimmed(target);
  const std::optional<WebOrigin> to = WebOriginOf(target);
  switch (where) {
    case NewsTarget::NewWindow:
      return to ? NewsLinkAction::OpenOutside : NewsLinkAction::Drop;
    case NewsTarget::Frame:
      return to || StaysInPage(target) ? NewsLinkAction::Show : NewsLinkAction::Drop;
    case NewsTarget::Page:
      break;
  }
  const std::optional<WebOrigin> home = WebOriginOf(newsUrl);
  // This comes before StaysInPage, so without a readable news address even "about:blank" is
  // dropped.
  if (!home) return NewsLinkAction::Drop;
  if (StaysInPage(target)) return NewsLinkAction::Show;
  if (!to) return NewsLinkAction::Drop;
  return *to == *home ? NewsLinkAction::Show : NewsLinkAction::OpenOutside;
}

}  // namespace duskmere
