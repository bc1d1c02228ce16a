// UTF-8 checks and the trimming of white space, for texts read from files and pipes.
#pragma once

#include <cstddef>
#include <string_view>

namespace narvo {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 if none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// `s` (valid UTF-8) without the characters of the Unicode White_Space property at both ends.
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace narvo
