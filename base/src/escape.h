// Quoted texts: a text between double quotes with the characters that need it escaped, in
// the two forms this system writes. One walk over the text serves both.
//
//   Quoting::Json   a JSON string: the quotation mark and the reverse solidus escaped with a
//                   reverse solidus; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f
//                   \r; every other character below U+0020 as \u00xx (lower-case hex);
//                   everything else, U+007F and non-ASCII included, as its UTF-8 bytes; the
//                   solidus is not escaped. A byte that begins no well-formed UTF-8
//                   sequence is written as U+FFFD, so the output is always valid JSON.
//   Quoting::Debug  the Debug form of a text, as error messages and debug forms show it:
//                   the quotation mark and the reverse solidus escaped; \n \r \t and \0;
//                   every other control character (below U+0020, U+007F, and U+0080 to
//                   U+009F) as \u{x} (lower-case hex, no leading zeros); a byte that begins
//                   no well-formed UTF-8 sequence as \xhh; everything else as it is.
//     "a\"b\n"  ->  Json "a\"b\n"    Debug "a\"b\n"
//     "\x01\xff" -> Json "\u0001�"   Debug "\u{1}\xff"
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace narvo {

enum class Quoting { Json, Debug };

// Appends `text` quoted in `style` to `out`.
void append_quoted(std::string& out, std::string_view text, Quoting style);
// The exact number of bytes append_quoted appends.
std::size_t quoted_size(std::string_view text, Quoting style);
// `text` in its Debug form.
std::string debug_quoted(std::string_view text);

}  // namespace narvo
