// Test support for every package: bytes written as hexadecimal text ("0a1b..."), as test
// vectors are published. Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace narvo::test {

// The bytes of `h`, two hexadecimal digits each (an odd last digit is ignored).
inline std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace narvo::test
