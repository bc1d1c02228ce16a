/*
 * Holds one process-wide subscriber that enabled() and write() consult; until install() sets it,
 * every event is dropped. install() sets it once with a compare-exchange and then releases
 * ownership, so it is never freed. Filter::parse splits comma-separated text into directives.
 * add() keeps them ordered longest target first, with the bare level last, so Filter::enabled
 * takes the first prefix match. Subscriber::event formats a line (UTC timestamp, five-character
 * level, optional ANSI colours) and hands it to its sink under a mutex; write_stdout is the
 * default sink. escaped() rewrites control bytes and invalid UTF-8 as visible escapes.
 */
#include "core/src/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/src/utf8.h"

namespace narvo::log {

namespace {

// The installed subscriber; null until install(). Never freed once set.
std::atomic<Subscriber*> g_subscriber{nullptr};

}  // namespace

bool enabled(Level level, std::string_view target) {
  // Acquire pairs with the acq_rel exchange in install(), so a non-null pointer is seen with its
  // subscriber fully constructed.
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (const Subscriber* s = g_subscriber.load(std::memory_order_acquire)) s->event(level, target, message);
}

Expected<void, std::string> install(std::unique_ptr<Subscriber> subscriber) {
  Subscriber* expected = nullptr;
  // Succeeds only while the slot is still null. On failure the unique_ptr still owns the argument,
  // which is destroyed on return, leaving the installed one untouched.
  if (!g_subscriber.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) {
    return unexpected(std::string("a global default subscriber has already been set"));
  }
  // Released only after the exchange succeeded, so a rejected subscriber is still destroyed rather
  // than leaked.
  subscriber.release();  // lives until the process ends
  return {};
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    // The leading space pads the text to five characters, like the others, so columns line up.
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a Level value outside the named enumerators.
  return "?????";
}

// ---- filter -------------------------------------------------------------------------

namespace {

constexpr std::string_view kLevelExpected =
    "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only `a` is folded to lower case; callers pass the lowercase names as `b`.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// 0 (off) to 5 (trace), or none.
std::optional<int> parse_level(std::string_view s) {
  // Only a single digit counts: "05" and "6" fall through to the name check and fail there.
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  // The index is the level number: "off" is 0, "trace" 5, matching Level's values.
  for (int i = 0; i < 6; ++i) {
    if (iequals(s, names[i])) return i;
  }
  return std::nullopt;
}

// Module paths: letters, digits, '_', ':' and '-'; bytes of non-ASCII letters are let through.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One item: a directive, or the reason it is none.
Expected<Directive, std::string> parse_directive(std::string_view item) {
  if (item.find_first_of("[]{}") != std::string_view::npos) {
    return unexpected(std::string("span and field filters are not supported"));
  }
  const std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    // The level is tried before the target, so "info" or "3" is read as a level, never as a target
    // of that name.
    if (auto level = parse_level(item)) return Directive{std::nullopt, *level};
    if (valid_target(item)) return Directive{std::string(item), 5};
    return unexpected(std::string("invalid filter directive"));
  }
  const std::string_view target = item.substr(0, eq);
  const std::string_view level_part = item.substr(eq + 1);
  if (!valid_target(target)) return unexpected(std::string("invalid filter directive"));
  // "target=" with nothing after the '=' admits everything up to trace, like a bare target.
  if (level_part.empty()) return Directive{std::string(target), 5};
  const auto level = parse_level(level_part);
  if (!level) {
    return unexpected(fmt::format("invalid level `{}`: {}", escaped(level_part), kLevelExpected));
  }
  return Directive{std::string(target), *level};
}

}  // namespace

Filter Filter::parse(std::string_view text, std::vector<DirectiveError>* errors) {
  Filter f;
  std::size_t pos = 0;
  // `<=` lets the final segment after the last comma be read. For "a,b": item "a", pos 2; no comma
  // is found, so "b" is taken and pos becomes 4, which ends the loop.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim_ascii_space(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    auto d = parse_directive(item);
    if (d) {
      f.add(std::move(*d));
    } else if (errors != nullptr) {
      errors->push_back(DirectiveError{std::string(item), std::move(d).error()});
    }
  }
  return f;
}

void Filter::add(Directive d) {
  // A later directive for the same target replaces the earlier one.
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& x) { return x.target == d.target; });
  // Targets are compared as optionals, so a second bare level replaces the first.
  if (same != directives_.end()) {
    *same = std::move(d);
  } else {
    directives_.push_back(std::move(d));
  }
  // Most specific first: longer targets before shorter ones, the bare level last.
  std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
    const long la = a.target ? static_cast<long>(a.target->size()) : -1;
    const long lb = b.target ? static_cast<long>(b.target->size()) : -1;
    return la > lb;
  });
  // Recomputed over all directives, because a replacement can lower the maximum.
  max_level_ = 0;
  for (const auto& x : directives_) max_level_ = std::max(max_level_, x.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const int l = static_cast<int>(level);
  // A cheap early reject before scanning the list.
  if (l > max_level_) return false;
  for (const auto& d : directives_) {
    // The first match in the sorted order decides, and a level of 0 there rejects. Matching is by
    // plain prefix: target "narvo" also matches "narvo_sync::network".
    if (!d.target || target.starts_with(*d.target)) return l <= d.level;
  }
  return false;
}

std::string describe(const DirectiveError& e) {
  return fmt::format("ignoring `{}`: {}", e.item, e.reason);
}

// ---- line writer --------------------------------------------------------------------

std::optional<std::timespec> now_utc() {
  std::timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return ts;
}

std::string format_line(std::optional<std::timespec> time, Level level, std::string_view target,
                        std::string_view message, bool ansi) {
  std::string ts;
  std::tm tm{};
  // If the clock was unreadable or gmtime_r fails, the line gets "<unknown time>".
  if (time && ::gmtime_r(&time->tv_sec, &tm) != nullptr) {
    // Nanoseconds divided by 1000 give microseconds, e.g. 123456789 ns prints as .123456.
    ts = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, time->tv_nsec / 1000);
  } else {
    ts = "<unknown time>";
  }
  std::string line;
  // The 48 bytes cover the separators, the level and the ANSI codes.
  line.reserve(ts.size() + target.size() + message.size() + 48);
  if (!ansi) {
    line.append(ts).append(" ").append(level_text(level)).append(" ");
    line.append(target).append(": ").append(message).append("\n");
    return line;
  }
  std::string_view colour;
  switch (level) {
    case Level::Trace: colour = "\x1b[35m"; break;
    case Level::Debug: colour = "\x1b[34m"; break;
    case Level::Info: colour = "\x1b[32m"; break;
    case Level::Warn: colour = "\x1b[33m"; break;
    case Level::Error: colour = "\x1b[31m"; break;
  }
  constexpr std::string_view dim = "\x1b[2m", reset = "\x1b[0m";
  line.append(dim).append(ts).append(reset).append(" ");
  line.append(colour).append(level_text(level)).append(reset).append(" ");
  // The colon is dimmed on its own, so the reset after the target does not leave it undimmed.
  line.append(dim).append(target).append(reset).append(dim).append(":").append(reset).append(" ");
  line.append(message).append("\n");
  return line;
}

void write_stdout(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    // An interrupted write is retried; any other error, or a zero-byte write, drops the rest of
    // the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the event is lost
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Subscriber::event(Level level, std::string_view target, std::string_view message) const {
  // Formatting happens before locking, so threads contend only for the sink call itself.
  const std::string line = format_line(now_utc(), level, target, message, ansi_);
  std::lock_guard lock(write_mu_);
  sink_(line);
}

// ---- escaping -----------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is not one or encodes a
// C1 control character (U+0080..U+009F, C2 80..C2 9F): those act as terminal controls too.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const std::size_t n = utf8_sequence_length(s, i);
  // The bytes C2 80 to C2 9F encode U+0080 to U+009F, the C1 controls, so they are rejected like
  // invalid input.
  if (n == 2 && static_cast<std::uint8_t>(s[i]) == 0xc2 && static_cast<std::uint8_t>(s[i + 1]) < 0xa0) return 0;
  return n;
}

}  // namespace

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    // Any other C0 control or DEL becomes \xNN, e.g. ESC becomes \x1b.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const std::size_t n = utf8_len(s, i);
    if (n == 0) {
      // A lone byte that is no valid, printable sequence: show each byte of it.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // A valid sequence is copied unchanged, all n bytes of it at once.
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace narvo::log
