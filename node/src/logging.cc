/*
 * Sets up the process's logging once. log_settings picks the directives and colour from two
 * environment values, and log_filter parses the directives, collecting one report line per bad
 * item. init_logging writes that report straight to standard error, since no subscriber exists
 * yet. It then installs the program's subscriber and routes the storage engine's records through
 * it.
 */
#include "node/src/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/src/utf8.h"
#include "engine/src/log.h"
#include "node/src/panic.h"

namespace narvo::node {

namespace {

// The engine's records, into the program's subscriber (the levels share their numbers).
bool engine_enabled(vosk::log::Level level, std::string_view target) {
  // The cast relies on the engine's levels having the same numbers as the program's.
  return log::enabled(static_cast<log::Level>(level), target);
}

void engine_write(vosk::log::Level level, std::string_view target, std::string_view message) {
  log::write(static_cast<log::Level>(level), target, message);
}

void write_stderr_line(const std::string& line) {
  const std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) {
      // EINTR retries; a zero-length write or any other error gives up quietly, leaving the line
      // partly written.
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

LogSettings log_settings(const char* narvo_log, const char* no_color) {
  LogSettings s;
  if (narvo_log != nullptr && is_valid_utf8(narvo_log)) {
    s.directives = narvo_log;
  } else {
    s.directives = kDefaultDirectives;
  }
  // Colour goes off only when NO_COLOR is set, non-empty and valid UTF-8: NO_COLOR="" keeps
  // colour.
  s.ansi = !(no_color != nullptr && no_color[0] != '\0' && is_valid_utf8(no_color));
  return s;
}

LogFilter log_filter(std::string_view directives) {
  std::vector<log::DirectiveError> errors;
  LogFilter out{log::Filter::parse(directives, &errors), {}};
  for (const auto& e : errors) out.report.push_back(log::describe(e));
  // The fallback needs both errors and an empty result, so an empty directive string, which
  // reports nothing, keeps its empty filter. For "narvo=loud" the single report line gains the
  // default note.
  if (!errors.empty() && out.filter.directives().empty()) {
    out.filter = log::Filter::parse(kDefaultDirectives);
    out.report.back() += fmt::format("; no directive is left, so the default `{}` applies", kDefaultDirectives);
  }
  return out;
}

void init_logging() {
  const LogSettings settings = log_settings(std::getenv(kLogEnv), std::getenv("NO_COLOR"));
  LogFilter filter = log_filter(settings.directives);
  for (const auto& line : filter.report) write_stderr_line(line);

  // Both installs fail when a logger is already in place, and each failure panics, so this runs at
  // most once per process.
  if (auto r = log::install(std::make_unique<log::Subscriber>(std::move(filter.filter), settings.ansi)); !r) {
    panic("failed to set global default subscriber: " + r.error());
  }
  if (!vosk::log::install(vosk::log::Logger{engine_enabled, engine_write})) {
    panic("failed to set global default subscriber: the storage engine's logger has already been set");
  }
}

}  // namespace narvo::node
