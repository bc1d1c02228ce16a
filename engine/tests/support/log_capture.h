// Captures the engine's log records in tests. The first use installs a process-wide sink
// that keeps every record (all levels, all targets); `LogCapture` clears it on creation
// and lets a test look at what was logged since.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/log.h"

namespace vosk::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    static const bool installed = log::install(log::Logger{&enabled, &write});
    (void)installed;
    std::lock_guard<std::mutex> g(mu());
    records().clear();
  }

  std::vector<LogRecord> all() const {
    std::lock_guard<std::mutex> g(mu());
    return records();
  }

  // How many records with this level, target and exact message were logged.
  std::size_t count(log::Level level, std::string_view target, std::string_view message) const {
    auto recs = all();
    return static_cast<std::size_t>(std::count_if(recs.begin(), recs.end(), [&](const LogRecord& r) {
      return r.level == level && r.target == target && r.message == message;
    }));
  }

  // How many records at this level had a message starting with `prefix`.
  std::size_t count_prefix(log::Level level, std::string_view prefix) const {
    auto recs = all();
    return static_cast<std::size_t>(std::count_if(recs.begin(), recs.end(), [&](const LogRecord& r) {
      return r.level == level && std::string_view(r.message).substr(0, prefix.size()) == prefix;
    }));
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogRecord>& records() {
    static std::vector<LogRecord> r;
    return r;
  }
  static bool enabled(log::Level, std::string_view) { return true; }
  static void write(log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard<std::mutex> g(mu());
    records().push_back(LogRecord{level, std::string(target), std::string(message)});
  }
};

}  // namespace vosk::testing
