// MirrorSet: the base URLs a run fetches from, UpdatesUrl first and the further
// mirrors after it, with which of them failed. A mirror that failed is set aside
// for the rest of the run; new fetches go to the usable mirror that runs the
// fewest of them now, so the pass's downloads spread over every mirror that is up
// and a slow one takes fewer. What a mirror sends counts only once the list's CRC,
// a signature or a chunk object's hash vouches for it: the set only decides where
// to ask. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/net/FetchOptions.h"

namespace duskmere {

class MirrorSet {
 public:
  // Takes bases in order, dropping empty ones and repeats, with no fetch running
  // (a pass begins with none). A mirror set aside before stays so.
  void Configure(const std::vector<std::string>& bases);
  // Appends base when it is an http or https address not known yet.
  void Add(std::string_view base);

  std::size_t Size() const { return mirrors_.size(); }
  const std::string& Base(std::size_t mirror) const { return mirrors_[mirror].Base; }
  bool Usable(std::size_t mirror) const { return !mirrors_[mirror].SetAside; }
  std::size_t UsableCount() const;
  // Whether a usable mirror is left that is not among tried.
  bool UsableBeyond(const std::vector<std::size_t>& tried) const;

  // The mirror for a new fetch of a file already tried on the mirrors in tried:
  // among the usable ones, the one with the fewest fetches running (the earlier on
  // a tie); when every untried one is set aside, the first of those, so a file is
  // never given up before each mirror had it once. Nothing when all were tried.
  std::optional<std::size_t> Pick(const std::vector<std::size_t>& tried = {}) const;

  // A fetch on mirror began / ended (every Began has one Ended).
  void Began(std::size_t mirror) { ++mirrors_[mirror].Running; }
  void Ended(std::size_t mirror);

  // mirror failed: no new fetch goes there for the rest of the run.
  void SetAside(std::size_t mirror) { mirrors_[mirror].SetAside = true; }

 private:
  struct Mirror {
    std::string Base;
    bool SetAside = false;
    int Running = 0;
  };
  std::vector<Mirror> mirrors_;
};

// Where one file's fetches go over a run's mirrors: the mirror of the fetch now,
// and those the file was tried on. Archives, chunk indexes and chunk objects each
// keep one.
struct MirrorRoute {
  std::optional<std::size_t> Mirror;  // in the MirrorSet; none before the first fetch
  std::string Base;                   // that mirror's base address
  std::vector<std::size_t> Tried;
  bool Running = false;  // counted as a fetch running on Mirror

  // Chooses the mirror of the file's next fetch (MirrorSet::Pick over those not
  // tried yet) and counts the fetch as running there. False when each had it.
  bool Choose(MirrorSet& mirrors);
  // Counts one more fetch of the file on the same mirror.
  void Again(MirrorSet& mirrors);
  // The fetch ended: it no longer counts on its mirror.
  void Ended(MirrorSet& mirrors);
  // The fetch failed by its mirror's fault: it ended, the mirror is set aside for
  // the rest of the run and the next one chosen (Choose). False when none is left.
  bool Fail(MirrorSet& mirrors);
};

// options for a fetch on route's mirror: while a usable mirror route has not
// tried is left, without retries (Retry.MaxRetries 0), since moving on to it is
// the retry then; on the last one as given.
DownloadOptions RouteOptions(const MirrorSet& mirrors, const MirrorRoute& route,
                             DownloadOptions options);

// Calls attempt with a route to one mirror (as MirrorRoute chooses it), and again
// with the next one for as long as it raises a mirror fault (IsMirrorFault), each
// such mirror set aside. A failure that is no mirror's fault, and the last
// mirror's, is raised. A set without mirrors raises Error kNoMirrorMessage.
void OverMirrors(MirrorSet& mirrors, const std::function<void(const MirrorRoute& route)>& attempt);

inline constexpr const char* kNoMirrorMessage = "No update address";

// True when a failure of a fetch or of the check of what it brought is the
// server's (refused, reset, timed out, too slow, an error status, content that
// fails its CRC, size or signature, no archive at all) and another mirror may do
// better; false for a failure of this machine (a local file that cannot be
// created or written), which no mirror changes.
bool IsMirrorFault(const std::exception& failure);

}  // namespace duskmere
