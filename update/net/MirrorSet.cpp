/*
 * Spreads fetches over base URLs and moves a file on when its mirror fails. MirrorSet holds what
 * all routes share, a running count and a set-aside flag for each mirror; a MirrorRoute holds one
 * file's place in it, by index. OverMirrors drives a route through Choose, the attempt, then Ended
 * or Fail. Configure may renumber the mirrors, so indexes taken before it must not be used after
 * it.
 */
#include "update/net/MirrorSet.h"

#include <algorithm>

#include "platform/Error.h"
#include "platform/Text.h"

namespace duskmere {

namespace {

bool IsHttpBase(std::string_view base) {
  return platform::StartsWithText(base, "http://") || platform::StartsWithText(base, "https://");
}

}  // namespace

void MirrorSet::Configure(const std::vector<std::string>& bases) {
  std::vector<Mirror> next;
  auto known = [&](std::string_view base) {
    return std::any_of(next.begin(), next.end(), [&](const Mirror& m) { return m.Base == base; });
  };
  for (const std::string& base : bases) {
    if (base.empty() || known(base)) continue;
    const auto old = std::find_if(mirrors_.begin(), mirrors_.end(),
                                  [&](const Mirror& m) { return m.Base == base; });
    next.push_back(Mirror{base, old != mirrors_.end() && old->SetAside, 0});
  }
  mirrors_ = std::move(next);
}

void MirrorSet::Add(std::string_view base) {
  if (!IsHttpBase(base)) return;
  for (const Mirror& m : mirrors_) {
    if (m.Base == base) return;
  }
  mirrors_.push_back(Mirror{std::string(base)});
}

std::size_t MirrorSet::UsableCount() const {
  return static_cast<std::size_t>(
      std::count_if(mirrors_.begin(), mirrors_.end(), [](const Mirror& m) { return !m.SetAside; }));
}

std::optional<std::size_t> MirrorSet::Pick(const std::vector<std::size_t>& tried) const {
  std::optional<std::size_t> best, fallback;
  for (std::size_t i = 0; i < mirrors_.size(); ++i) {
    if (std::find(tried.begin(), tried.end(), i) != tried.end()) continue;
    if (mirrors_[i].SetAside) {
      if (!fallback) fallback = i;
    } else if (!best || mirrors_[i].Running < mirrors_[*best].Running) {
      best = i;
    }
  }
  return best ? best : fallback;
}

void MirrorSet::Ended(std::size_t mirror) {
  // Configure resets the counts to 0; a late end must not push one below that, or Pick would
  // favour the mirror.
  if (mirrors_[mirror].Running > 0) --mirrors_[mirror].Running;
}

bool MirrorRoute::Choose(MirrorSet& mirrors) {
  const std::optional<std::size_t> next = mirrors.Pick(Tried);
  if (!next) return false;
  Mirror = next;
  Base = mirrors.Base(*next);
  Tried.push_back(*next);
  mirrors.Began(*next);
  Running = true;
  return true;
}

void MirrorRoute::Again(MirrorSet& mirrors) {
  // Drops a fetch still counted, so that the route never counts twice on its mirror.
  Ended(mirrors);
  if (!Mirror) return;
  mirrors.Began(*Mirror);
  Running = true;
}

void MirrorRoute::Ended(MirrorSet& mirrors) {
  // Running makes a second call do nothing, so Fail may follow an Ended.
  if (!Running || !Mirror) return;
  mirrors.Ended(*Mirror);
  Running = false;
}

bool MirrorRoute::Fail(MirrorSet& mirrors) {
  Ended(mirrors);
  if (Mirror) mirrors.SetAside(*Mirror);
  return Choose(mirrors);
}

bool MirrorSet::UsableBeyond(const std::vector<std::size_t>& tried) const {
  for (std::size_t i = 0; i < mirrors_.size(); ++i) {
    if (!mirrors_[i].SetAside && std::find(tried.begin(), tried.end(), i) == tried.end())
      return true;
  }
  return false;
}

DownloadOptions RouteOptions(const MirrorSet& mirrors, const MirrorRoute& route,
                             DownloadOptions options) {
  // Choose has already put the current mirror in Tried, so only other mirrors count here.
  if (mirrors.UsableBeyond(route.Tried)) options.Retry.MaxRetries = 0;
  return options;
}

void OverMirrors(MirrorSet& mirrors, const std::function<void(const MirrorRoute& route)>& attempt) {
  MirrorRoute route;
  // A new route has tried nothing, so this fails only for an empty set.
  if (!route.Choose(mirrors)) throw Error(kNoMirrorMessage);
  for (;;) {
    try {
      attempt(route);
      route.Ended(mirrors);
      return;
    } catch (const std::exception& e) {
      if (!IsMirrorFault(e)) {
        route.Ended(mirrors);
        throw;
      }
      // Fail has chosen the next mirror when it returns true; otherwise the failure just caught
      // goes up unchanged.
      if (!route.Fail(mirrors)) throw;
    }
  }
}

bool IsMirrorFault(const std::exception& failure) {
  // The local file errors of the fetch, of the unpacking and of the replacement:
  // by the step an Error keeps (also when its text was told again, "ERROR: ..."),
  // else by the text.
  const auto* error = dynamic_cast<const Error*>(&failure);
  const std::string_view step = error ? std::string_view(error->Step()) : std::string_view();
  const std::string_view message = failure.what();
  for (const std::string_view local :
       {"Cannot create file", "Cannot write file", "Cannot replace file", "Stream write error"}) {
    // substr stops at the message's end, so a text shorter than the prefix simply does not match.
    if (step == local || message.substr(0, local.size()) == local) return false;
  }
  return true;
}

}  // namespace duskmere
