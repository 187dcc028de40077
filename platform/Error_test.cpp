/*
 * Checks that a failure's cause reaches the user exactly once, whichever way the Error was made:
 * from a cause alone, from a given text with a cause, or from another Error. The accessors must
 * return the cause's parts in each case, whatever the text says.
 */
#include "platform/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "platform/Platform.h"

namespace duskmere {
namespace {

TEST(ErrorTest, AFailedStepOnAFileIsToldFromItsCause) {
  // The expected reason is asked of SystemErrorText, not spelled out, as its wording may differ
  // between systems.
  const Error e = platform::SystemError("Cannot create file", "/game/World01.map", ENOENT);
  EXPECT_EQ(std::string(e.what()),
            "Cannot create file \"/game/World01.map\". " + platform::SystemErrorText(ENOENT));
  EXPECT_EQ(e.Step(), "Cannot create file");
  EXPECT_EQ(e.Path(), "/game/World01.map");
  EXPECT_EQ(e.Number(), ENOENT);
  EXPECT_EQ(e.Reason(), platform::SystemErrorText(ENOENT));
  EXPECT_TRUE(e.TextTellsCause());
  // Its message already says everything: nothing is added to it.
  EXPECT_EQ(FailureMessage(e), e.what());

  const Error library(Error::Cause{"Cannot write file", "a.zip", 0, "Read error"});
  EXPECT_STREQ(library.what(), "Cannot write file \"a.zip\". Read error");
  EXPECT_EQ(library.Number(), 0);
}

TEST(ErrorTest, AGivenTextStaysAsItIsAndTheCauseComesBesideIt) {
  // The third case has a number but no reason, so no brackets are added; the second has no step,
  // so its colon is left out too.
  const struct {
    Error Failure;
    std::string Shown;
  } cases[] = {
      {Error("Error", Error::Cause{"unpacking", "", 0, "corrupt data: invalid block type"}),
       "Error (unpacking: corrupt data: invalid block type)"},
      {Error("Error", Error::Cause{"", "", 0, "out of memory"}), "Error (out of memory)"},
      {Error("File not found", Error::Cause{"", "", ENOENT, ""}), "File not found"},
      {Error("CRC mismatch"), "CRC mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Shown);
    EXPECT_FALSE(c.Failure.TextTellsCause());
    EXPECT_EQ(FailureMessage(c.Failure), c.Shown);
  }
  EXPECT_STREQ(cases[0].Failure.what(), "Error");
  EXPECT_EQ(cases[2].Failure.Number(), ENOENT);
  // An exception that is no Error fails the dynamic_cast and is shown by its what() alone.
  EXPECT_EQ(FailureMessage(std::runtime_error("plain")), "plain");
}

TEST(ErrorTest, AFailureToldAgainKeepsItsCauseAndSaysItOnce) {
  const Error inner("Error", Error::Cause{"unpacking", "x.zip", 0, "corrupt data"});
  // The new text already holds the inner message with its brackets. Passing inner marks the cause
  // as told, so FailureMessage does not append it again.
  const Error outer("ERROR: updates.lst: " + FailureMessage(inner), inner);
  EXPECT_STREQ(outer.what(), "ERROR: updates.lst: Error (unpacking: corrupt data)");
  EXPECT_EQ(FailureMessage(outer), outer.what());
  EXPECT_EQ(outer.Step(), "unpacking");
  EXPECT_EQ(outer.Path(), "x.zip");
  EXPECT_EQ(outer.Reason(), "corrupt data");
}

}  // namespace
}  // namespace duskmere
