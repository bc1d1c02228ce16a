// Test support for every package: log lines with their timestamps masked, so that whole
// lines can be compared exactly. Header-only.
//
//   EXPECT_EQ(narvo::test::mask_timestamps(line), "<TS>  INFO narvo_node: x\n");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace narvo::test {

// `text` with every timestamp of the log line shape (2025-03-01T09:05:07.004200Z)
// replaced by "<TS>".
inline std::string mask_timestamps(const std::string& text) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool match = i + shape.size() <= text.size();
    for (std::size_t k = 0; match && k < shape.size(); ++k) {
      const char c = text[i + k];
      match = shape[k] == 'd' ? (c >= '0' && c <= '9') : c == shape[k];
    }
    if (match) {
      out += "<TS>";
      i += shape.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace narvo::test
