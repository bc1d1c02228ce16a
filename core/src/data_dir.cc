/*
 * Finds the node's data directory from NARVO_HOME, else the home directory, else the working
 * directory, in that order.
 */
#include "core/src/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/src/utf8.h"

namespace narvo::core {

namespace {

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
  // One look-up with the buffer size the system suggests; not retried with a larger one.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, and 512 bytes is used then; a buffer that is
  // still too small makes getpwuid_r fail, which ends in nullopt.
  std::vector<char> buf(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  struct passwd entry {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  if (result->pw_dir == nullptr || result->pw_dir[0] == '\0') return std::nullopt;
  return std::string(result->pw_dir);
}

}  // namespace

std::filesystem::path data_dir() {
  // A NARVO_HOME that is not valid UTF-8 is ignored and the home directory is tried instead; HOME
  // itself is not checked for UTF-8.
  if (const char* narvo_home = std::getenv("NARVO_HOME"); narvo_home != nullptr && is_valid_utf8(narvo_home)) {
    return std::filesystem::path(narvo_home);
  }
  if (auto home = home_dir()) return std::filesystem::path(*home) / ".narvo";
  return std::filesystem::path(".narvo");
}

}  // namespace narvo::core
