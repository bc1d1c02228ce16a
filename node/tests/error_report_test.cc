/*
 * Checks error_report's exact text: "Error: " and the message, then, only when there are causes, a
 * blank line, "Caused by:" and the causes indented four spaces, numbered from 0 when there are
 * several, with the numbers right-aligned so "10:" lines up under "9:".
 */
#include <gtest/gtest.h>

#include "node/src/error.h"

namespace {

using narvo::node::Error;
using narvo::node::error_report;

struct Case {
  Error error;
  const char* report;
};

TEST(ErrorReport, MessageCausesAndIndentation) {
  const Case cases[] = {
      {{"Invalid password", {}}, "Error: Invalid password\n"},
      {{"IO error: Permission denied (os error 13)", {"Permission denied (os error 13)"}},
       "Error: IO error: Permission denied (os error 13)\n\nCaused by:\n    Permission denied (os error 13)\n"},
      {{"top", {"first", "second"}}, "Error: top\n\nCaused by:\n    0: first\n    1: second\n"},
      // Further lines of a cause line up with its text; the message's own lines do not move.
      {{"a\nb", {"one\ntwo"}}, "Error: a\nb\n\nCaused by:\n    one\n    two\n"},
      {{"top", {"x\ny", "z"}}, "Error: top\n\nCaused by:\n    0: x\n       y\n    1: z\n"},
      {{"top", {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"}},
       "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n    6: c6\n"
       "    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
      {{"", {}}, "Error: \n"},
  };
  // The whole string is compared, so a stray or missing trailing newline fails the case too.
  for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report);
}

}  // namespace
