/*
 * Checks how data_dir chooses the node's data directory. NARVO_HOME is taken as given when it is
 * set and is UTF-8, even when empty or relative. Otherwise HOME with .narvo appended is used, and
 * the password database entry stands in when HOME is empty. Each case sets its variables through
 * EnvVar, whose destructor puts back the earlier values, so the scoped blocks do not affect one
 * another.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/src/data_dir.h"

namespace {

using narvo::core::data_dir;

// Sets or clears an environment variable for the scope, then restores it.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, because the pointer getenv returned
    // need not stay valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, NarvoHomeFirstThenHome) {
  {
    EnvVar home("NARVO_HOME", "relative/dir/");
    EXPECT_EQ(data_dir(), "relative/dir/");
  }
  {
    EnvVar home("NARVO_HOME", "");
    EXPECT_EQ(data_dir(), "");
    // An empty NARVO_HOME still counts as set, so joining a name gives the bare name.
    EXPECT_EQ(data_dir() / "config.json", "config.json");
  }
  {
    // Not UTF-8: ignored.
    EnvVar narvo("NARVO_HOME", "\xff\xfe");
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(data_dir(), "/home/someone/.narvo");
  }
  {
    EnvVar narvo("NARVO_HOME", std::nullopt);
    EnvVar home("HOME", "/h");
    EXPECT_EQ(data_dir(), "/h/.narvo");
    EXPECT_EQ(data_dir() / "keyfile", "/h/.narvo/keyfile");
  }
}

TEST(DataDir, EmptyHomeFallsBackToThePasswordDatabase) {
  EnvVar narvo("NARVO_HOME", std::nullopt);
  EnvVar home("HOME", "");
  const struct passwd* pw = ::getpwuid(::getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    EXPECT_EQ(data_dir(), std::filesystem::path(pw->pw_dir) / ".narvo");
  } else {
    EXPECT_EQ(data_dir(), ".narvo");
  }
}

}  // namespace
