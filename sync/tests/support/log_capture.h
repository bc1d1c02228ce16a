// LogCapture: the process's log subscriber for a test, keeping every line in memory so
// that tests can wait for a line and check what was (and was not) logged. Installed once
// per process (the subscriber lives until the process ends); each test reads the lines
// written since it took its mark. With NARVO_TEST_LOG_ECHO set, lines go to stderr too.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/log.h"
#include "tests/support/eventually.h"

namespace narvo::testing {

class LogCapture {
 public:
  // The process's capture, installed at first use with `filter`.
  static LogCapture& get(const char* filter = "narvo_sync=trace") {
    static LogCapture* capture = [&] {
      auto* c = new LogCapture();
      auto sub = std::make_unique<log::Subscriber>(log::Filter::parse(filter), false,
                                                   [c](std::string_view line) { c->add(line); });
      (void)log::install(std::move(sub));
      return c;
    }();
    return *capture;
  }

  // A position in the log: lines written after it are the test's.
  std::size_t mark() const {
    std::lock_guard lk(mu_);
    return lines_.size();
  }

  std::vector<std::string> since(std::size_t mark) const {
    std::lock_guard lk(mu_);
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines_.size())),
                                    lines_.end());
  }

  // Lines after `mark` that contain `text`.
  std::size_t count(std::size_t mark, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : since(mark))
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  // The first line after `mark` that contains `text`, waiting up to `timeout`.
  std::optional<std::string> wait_for(std::size_t mark, const std::string& text,
                                      std::chrono::milliseconds timeout = narvo::test::kPatience) {
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, timeout, [&] {
      for (std::size_t i = mark; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) {
          found = lines_[i];
          return true;
        }
      return false;
    });
    return found;
  }

  // Waits until `pred` holds over the lines after `mark`.
  bool wait_until(std::size_t mark, const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds timeout = narvo::test::kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      std::vector<std::string> tail(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines_.size())),
                                    lines_.end());
      return pred(tail);
    });
  }

 private:
  void add(std::string_view line) {
    if (echo_) std::fwrite(line.data(), 1, line.size(), stderr);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }

  // NARVO_TEST_LOG_ECHO set: every line goes to standard error as well.
  const bool echo_ = std::getenv("NARVO_TEST_LOG_ECHO") != nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace narvo::testing
