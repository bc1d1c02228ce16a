/*
 * Checks that narvo::log::escaped keeps printable text and well-formed UTF-8 as they are, but
 * writes backslashes, control bytes, DEL, malformed or surrogate UTF-8 and C1 controls as escapes,
 * so an embedded newline cannot start a line of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/src/log.h"

namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(LogEscape, UntrustedTextCannotForgeLinesOrEscapes) {
  const Case cases[] = {
      {"plain name", "plain name"},
      {"line\n2025-01-01T00:00:00Z  INFO forged", "line\\n2025-01-01T00:00:00Z  INFO forged"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"back\\slash", "back\\\\slash"},
      {"tab\tcr\r", "tab\\tcr\\r"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},          // valid UTF-8 stays
      {"bad\xc3", "bad\\xc3"},                  // truncated sequence
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},        // C1 CSI
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},      // surrogate
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  // Streaming the input after the check labels a failure with its case.
  for (const auto& c : cases) EXPECT_EQ(narvo::log::escaped(c.in), c.out) << c.in;
}

}  // namespace
