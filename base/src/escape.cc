#include "base/src/escape.h"

#include <fmt/format.h>

#include "base/src/utf8.h"

namespace narvo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What one character of the text becomes: `n` bytes of the text taken as they are, or the
// escape in `esc` (`esc_len` bytes) in their place.
struct Piece {
  std::size_t n = 1;
  const char* esc = nullptr;
  std::size_t esc_len = 0;
  char buf[8];  // an escape made for this character
};

// Printable ASCII that both forms take as it is: runs of it are copied at once.
constexpr bool plain(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

// The piece of the character that starts at text[i]. Every rule of both forms is here.
template <Quoting style>
Piece piece_at(std::string_view text, std::size_t i) {
  Piece p;
  const auto c = static_cast<unsigned char>(text[i]);
  const auto escape = [&p](const char* e, std::size_t len) {
    p.esc = e;
    p.esc_len = len;
  };
  const auto code = [&p](unsigned v) {  // the Debug form's \u{x}
    const auto r = fmt::format_to_n(p.buf, sizeof p.buf, "\\u{{{:x}}}", v);
    p.esc = p.buf;
    p.esc_len = r.size;
  };
  if (c >= 0x80) {
    p.n = utf8_sequence_length(text, i);
    if (p.n == 0) {
      p.n = 1;
      if constexpr (style == Quoting::Json) {
        escape("\xef\xbf\xbd", 3);
      } else {
        p.buf[0] = '\\';
        p.buf[1] = 'x';
        p.buf[2] = kHex[c >> 4];
        p.buf[3] = kHex[c & 0xf];
        escape(p.buf, 4);
      }
    } else if (style == Quoting::Debug && p.n == 2 && c == 0xc2 &&
               static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      code(static_cast<unsigned char>(text[i + 1]));  // C1 control characters
    }
    return p;
  }
  switch (c) {
    case '"': escape("\\\"", 2); return p;
    case '\\': escape("\\\\", 2); return p;
    case '\n': escape("\\n", 2); return p;
    case '\r': escape("\\r", 2); return p;
    case '\t': escape("\\t", 2); return p;
    default: break;
  }
  if constexpr (style == Quoting::Json) {
    if (c == '\b') {
      escape("\\b", 2);
    } else if (c == '\f') {
      escape("\\f", 2);
    } else if (c < 0x20) {
      p.buf[0] = '\\';
      p.buf[1] = 'u';
      p.buf[2] = '0';
      p.buf[3] = '0';
      p.buf[4] = kHex[c >> 4];
      p.buf[5] = kHex[c & 0xf];
      escape(p.buf, 6);
    }
  } else {
    if (c == '\0') {
      escape("\\0", 2);
    } else if (c < 0x20 || c == 0x7f) {
      code(c);
    }
  }
  return p;
}

template <Quoting style>
void append(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const Piece p = piece_at<style>(text, i);
    if (p.esc != nullptr) {
      out.append(p.esc, p.esc_len);
    } else {
      out.append(text.data() + i, p.n);
    }
    i += p.n;
  }
  out += '"';
}

template <Quoting style>
std::size_t size_of(std::string_view text) {
  std::size_t size = 2;
  std::size_t i = 0;
  while (i < text.size()) {
    if (plain(text[i])) {
      ++size;
      ++i;
      continue;
    }
    const Piece p = piece_at<style>(text, i);
    size += p.esc != nullptr ? p.esc_len : p.n;
    i += p.n;
  }
  return size;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, Quoting style) {
  if (style == Quoting::Json) {
    append<Quoting::Json>(out, text);
  } else {
    append<Quoting::Debug>(out, text);
  }
}

std::size_t quoted_size(std::string_view text, Quoting style) {
  return style == Quoting::Json ? size_of<Quoting::Json>(text) : size_of<Quoting::Debug>(text);
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append<Quoting::Debug>(out, text);
  return out;
}

}  // namespace narvo
