// The peak extra disk of a pass from what it does to each file: worked out by
// hand for the cases where the peak and the sum part.
#include "update/pass/DiskNeed.h"

#include <gtest/gtest.h>

namespace duskmere::pass {
namespace {

struct NeedCase {
  const char* Name;
  std::vector<DiskStep> Steps;
  int Downloads;
  std::uint64_t Peak;
};

TEST(DiskNeedTest, ThePeakOfEachOrder) {
  // {by chunks, archive, work, new size, old size}
  const DiskStep shrinks{false, 100, 0, 1000, 5000};  // frees 4000 once in place
  const DiskStep grows{false, 300, 0, 3000, 1000};    // adds 2000
  const DiskStep fresh{false, 1500, 0, 1500, 0};      // a new file
  const DiskStep chunked{true, 0, 200, 8000, 7000};   // its objects and its copy
  const NeedCase cases[] = {
      {"nothing", {}, 1, 0},
      // In list order: the grown file after the shrunk one needs only what it
      // holds at once beyond what the first freed.
      {"shrink then grow", {shrinks, grows}, 1, 1000 + 100 + 300},
      {"grow then shrink",
       {grows, shrinks},
       1,
       std::max<std::uint64_t>(3000 + 300 + 100, 2000 + 1000 + 100)},
      // A new file: its archive and its copy, which then stays.
      {"one new file", {fresh}, 1, 3000},
      {"one new file, several at once", {fresh}, 4, 3000},
      // Several at once: every growth counted, whatever shrinks; the archives and
      // the copies of files that are there on top.
      {"several at once", {shrinks, grows}, 4, 2000 + (100 + 300) + (1000 + 1000)},
      // A chunked update runs alone: its work file and its copy.
      {"chunked", {chunked}, 1, 8200},
      {"chunked, several at once",
       {chunked, fresh},
       4,
       1000 + 1500 + std::max<std::uint64_t>(1500, 200 + 7000)},
  };
  for (const NeedCase& c : cases) {
    EXPECT_EQ(PeakExtraDisk(c.Steps, c.Downloads), c.Peak) << c.Name;
  }
}

}  // namespace
}  // namespace duskmere::pass
