// Panics: the end of the process on a broken invariant or an impossible state. The one
// panic facility of the program; every package panics through it.
//
// `narvo::panic("fmt {}", args...)` writes one report to standard error and then aborts the
// whole process (SIGABRT):
//
//   thread '<name>' panicked at <file>:<line>:<column>:
//   <message>
//
// Nothing catches a panic and nothing is cleaned up: no destructor runs, no file is flushed,
// no log line follows. A panic never returns and never throws: the message is formatted into
// a fixed buffer that belongs to the reporting thread (a message that does not fit is cut;
// one whose formatting fails is replaced by the bare format string), and the report is
// written without allocating.
//
// The name of a thread, in this order: the name given by name_thread_for_panics; "main"
// for the process's initial thread; the name the kernel keeps for it; "<unnamed>".
//
// Panics of several threads at once: the first thread to panic writes its report whole and
// ends the process; every other thread that panics meanwhile waits for that end (blocks for
// good) without writing. A panic raised inside the reporting thread's own report (from a
// formatter, say) aborts at once with a one-line note.
//
// install_terminate_handler() routes std::terminate (an exception that leaves a thread or a
// noexcept function) through the same report, with the exception's text as the message and
// "<unknown location>" as the location.
//
//   if (merging) narvo::panic("somehow a link was applied to a node after it was merged");
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__has_include)
#if __has_include(<source_location>)
#include <source_location>
#endif
#endif

namespace narvo {

// Where a panic was raised. std::source_location where the toolchain has it, the compiler
// built-ins otherwise (clang 14 with libstdc++ lacks the former). A line of 0 means that the
// place is not known: `file` then holds the whole location text.
struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  const char* function = "";

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(
      std::source_location loc = std::source_location::current()) noexcept {
    return SourceLocation{loc.file_name(), loc.line(), loc.column(), loc.function_name()};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint32_t line = __builtin_LINE(),
                                          std::uint32_t column = __builtin_COLUMN(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation{file, line, column, function};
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

namespace panic_detail {

// Makes the calling thread the reporting one and returns; see the header comment for a
// thread that is not the first to panic.
void begin() noexcept;
// The reporting thread's message buffer (only the thread that begin() returned to uses it).
std::span<char> message_buffer() noexcept;
// Writes the report of the reporting thread and aborts.
[[noreturn]] void finish(const SourceLocation& where, std::string_view message) noexcept;

}  // namespace panic_detail

// Writes the report and aborts. The message is already formatted.
[[noreturn]] void panic_at(const SourceLocation& where, std::string_view message) noexcept;

template <class... Args>
[[noreturn]] void panic(PanicFormat<std::type_identity_t<Args>...> f, Args&&... args) noexcept {
  panic_detail::begin();
  const std::span<char> buf = panic_detail::message_buffer();
  std::string_view message;
  try {
    const auto r = fmt::format_to_n(buf.data(), buf.size(), f.fmt, std::forward<Args>(args)...);
    message = std::string_view(buf.data(), std::min<std::size_t>(r.size, buf.size()));
  } catch (...) {
    const fmt::string_view bare = f.fmt;
    message = std::string_view(bare.data(), bare.size());
  }
  panic_detail::finish(f.where, message);
}

// The report that a panic writes, into `out` (cut to its size); returns the length written.
std::size_t format_panic_report(std::span<char> out, std::string_view thread_name,
                                const SourceLocation& where, std::string_view message) noexcept;

// The calling thread's name as its panics show it (see above).
std::string_view current_thread_name() noexcept;

// Names the calling thread for the kernel (ps, /proc) and so for its panics; at most 15
// bytes are kept.
void set_current_thread_name(std::string_view name) noexcept;

// Names the calling thread for panic reports only, leaving the kernel's name alone.
// `name` must outlive the thread.
void name_thread_for_panics(const char* name) noexcept;

void install_terminate_handler() noexcept;

// The Debug text of a failed assertion, e.g. "assertion failed: buf.len() >= amount".
#define NARVO_ASSERT(cond, text)                                                   \
  do {                                                                              \
    if (!(cond)) ::narvo::panic("assertion failed: {}", std::string_view(text));   \
  } while (0)

}  // namespace narvo
