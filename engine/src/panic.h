// The engine's panic: the reaction to a broken invariant.
//
// `vosk::panic("fmt {}", args...)` writes one report to standard error, made of the name of
// the calling thread, the source location of the call and the formatted message, and then
// aborts the whole process at once. Nothing catches it and nothing is cleaned up: no
// destructor runs, no file is flushed. Callable from any thread.
//
//   if (merging) vosk::panic("somehow a link was applied to a node after it was merged");
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__has_include)
#if __has_include(<source_location>)
#include <source_location>
#endif
#endif

namespace vosk {

// Where a panic was raised. std::source_location where the toolchain has it, the compiler
// built-ins otherwise (clang 14 with libstdc++ lacks the former).
struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  const char* function = "";

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(
      std::source_location loc = std::source_location::current()) noexcept {
    return SourceLocation{loc.file_name(), loc.line(), loc.function_name()};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation{file, line, function};
  }
#endif
};

// A format string that also records where it was written, so that `panic` can take
// arguments after it and still learn the caller's location.
template <class... Args>
struct PanicFormat {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval PanicFormat(const S& s, SourceLocation loc = SourceLocation::current())
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  SourceLocation where;
};

// Writes the report and aborts. The message is already formatted.
[[noreturn]] void panic_at(const SourceLocation& where, std::string_view message) noexcept;

template <class... Args>
[[noreturn]] void panic(PanicFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  panic_at(f.where, fmt::format(f.fmt, std::forward<Args>(args)...));
}

// The Debug text of a failed assertion, e.g. "assertion failed: buf.len() >= amount".
#define VOSK_ASSERT(cond, text)                    \
  do {                                             \
    if (!(cond)) ::vosk::panic("assertion failed: {}", std::string_view(text)); \
  } while (0)

}  // namespace vosk
