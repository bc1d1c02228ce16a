// VOSK_DEBUG_FORMATTER(T): fmt prints a T through its `std::string debug() const`, for both
// "{}" and "{:?}". Expand it at global scope, after T is complete.
#pragma once

#include <fmt/format.h>

#include <algorithm>

#define VOSK_DEBUG_FORMATTER(T)                                  \
  template <>                                                    \
  struct fmt::formatter<T> {                                     \
    constexpr auto parse(format_parse_context& ctx) {            \
      auto it = ctx.begin();                                     \
      if (it != ctx.end() && *it == '?') ++it;                   \
      return it;                                                 \
    }                                                            \
    template <class Ctx>                                         \
    auto format(const T& x, Ctx& ctx) const {                    \
      auto s = x.debug();                                        \
      return std::copy(s.begin(), s.end(), ctx.out());           \
    }                                                            \
  }
