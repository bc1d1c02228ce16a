// Test support for every package: a fresh directory under TMPDIR (/tmp when TMPDIR is unset
// or empty), removed with everything in it when the object goes. Header-only.
//
//   narvo::test::TempDir dir("vosk-blob-test");
//   write_something(dir / "blobs");
//
// make_temp_dir makes such a directory for a caller that removes it itself (one that may be
// handed a directory to use instead, or keeps it past a child process).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace narvo::test {

// The directory that temporary files of tests go to.
inline std::filesystem::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && t[0] != '\0') ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

// A fresh, empty directory "<prefix>-XXXXXX" under temp_root(); the caller removes it.
// Aborts when none can be made: no test can go on without it.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string tmpl = (temp_root() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::abort();
  }
  return tmpl;
}

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "narvo-test") : path_(make_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace narvo::test
