// Where a navigation of the news panel may go. The panel shows the news site only:
// a link to another site opens in the player's own browser, and nothing but web
// pages (never a local file) is shown or handed on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace duskmere {

// The origin of a web address: scheme and host in lower case, the port explicit or
// the scheme's default (80 for http, 443 for https).
struct WebOrigin {
  std::string Scheme;
  std::string Host;
  int Port = 0;

  bool operator==(const WebOrigin&) const = default;
};

// The origin of an absolute http or https address ("\" counts as "/", user names
// before "@" are skipped, "[...]" hosts keep their brackets). Nothing for any other
// scheme, an empty host or a port that is no number from 0 to 65535.
std::optional<WebOrigin> WebOriginOf(std::string_view url);

// Where the navigation goes in the panel.
enum class NewsTarget {
  Page,       // the panel's own page
  Frame,      // a frame inside the page
  NewWindow,  // a link that asks for a window of its own
};

enum class NewsLinkAction {
  Show,         // the panel goes there
  OpenOutside,  // cancelled; the player's default browser opens the address
  Drop,         // cancelled; nothing is opened
};

// The panel's rule for a navigation to target when its news page is newsUrl:
// - Page: Show for newsUrl's origin, "about:blank" and "javascript:" (the page's own
//   script); OpenOutside for another http or https origin; Drop otherwise (file:,
//   any other scheme, an address that does not read, or a newsUrl that is no http
//   or https address, whose every page stays unshown).
// - Frame: Show for any http or https address, "about:blank" and "javascript:"; Drop
//   otherwise.
// - NewWindow: OpenOutside for any http or https address; Drop otherwise.
NewsLinkAction NewsLinkActionFor(std::string_view newsUrl, std::string_view target,
                                 NewsTarget where);

}  // namespace duskmere
