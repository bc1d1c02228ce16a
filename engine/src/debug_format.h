// How fmt prints the engine's values, through the texts they make themselves. The
// specialisations go at global scope, after T is complete:
//
//   VOSK_DEBUG_FORMATTER(T)          "{}" and "{:?}" print `std::string debug() const`.
//   VOSK_DISPLAY_DEBUG_FORMATTER(T)  "{}" prints `std::string display() const`, "{:?}" debug().
//
// vosk::detail::DebugFormatter is the parse() of a formatter that also has a multi-line
// form: "{}" and "{:?}" give the Debug form, "{:#?}" (or "{:#}") sets `pretty`.
#pragma once

#include <fmt/format.h>

#include <algorithm>

namespace vosk::detail {

struct DebugFormatter {
  bool pretty = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      pretty = true;
      ++it;
    }
    if (it != ctx.end() && *it == '?') ++it;
    return it;
  }
};

template <class T>
struct DebugTextFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const T& x, Ctx& ctx) const {
    auto s = x.debug();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

template <class T>
struct DisplayDebugFormatter {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const T& x, Ctx& ctx) const {
    auto s = debug ? x.debug() : x.display();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

}  // namespace vosk::detail

#define VOSK_DEBUG_FORMATTER(T) \
  template <>                   \
  struct fmt::formatter<T> : vosk::detail::DebugTextFormatter<T> {}

#define VOSK_DISPLAY_DEBUG_FORMATTER(T) \
  template <>                           \
  struct fmt::formatter<T> : vosk::detail::DisplayDebugFormatter<T> {}
