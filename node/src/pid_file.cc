#include "node/src/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/src/data_dir.h"
#include "core/src/utf8.h"

namespace narvo::node {

namespace {

constexpr std::string_view kProgram = "narvo-node";
// Far more than any PID file: digits plus generous white space.
constexpr std::size_t kMaxPidFileSize = 4096;

// The whole content of a regular file, or none.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string content;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(content);
        break;
      }
      content.append(buf, static_cast<std::size_t>(n));
      if (content.size() > kMaxPidFileSize) break;
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::uint32_t> parse_pid(std::string_view content) {
  if (!core::is_valid_utf8(content)) return std::nullopt;
  std::string_view s = core::trim_unicode_whitespace(content);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::filesystem::path pid_file_path() { return core::data_dir() / kPidFileName; }

std::optional<std::uint32_t> read_daemon_pid() {
  const auto content = read_small_file(pid_file_path());
  if (!content) return std::nullopt;
  return parse_pid(*content);
}

bool is_narvo_node_process(std::uint32_t pid) {
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return false;
  const std::string proc = fmt::format("/proc/{}", pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0) return false;

  const std::string exe = proc + "/exe";
  struct stat ours {}, theirs {};
  if (::stat("/proc/self/exe", &ours) == 0 && ::stat(exe.c_str(), &theirs) == 0 && ours.st_dev == theirs.st_dev &&
      ours.st_ino == theirs.st_ino) {
    return true;
  }
  // Another build or copy of the program (or the binary replaced since it started).
  if (auto target = read_link(exe)) {
    std::string_view t = *target;
    if (t.ends_with(" (deleted)")) t.remove_suffix(std::string_view(" (deleted)").size());
    const std::size_t slash = t.rfind('/');
    if ((slash == std::string_view::npos ? t : t.substr(slash + 1)) == kProgram) return true;
  }
  if (auto comm = read_small_file(proc + "/comm")) {
    std::string_view c = *comm;
    if (!c.empty() && c.back() == '\n') c.remove_suffix(1);
    if (c == kProgram) return true;
  }
  return false;
}

std::optional<std::uint32_t> running_daemon_pid() {
  const std::filesystem::path path = pid_file_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto pid = read_daemon_pid();
  if (!pid || !is_narvo_node_process(*pid)) return std::nullopt;
  return pid;
}

}  // namespace narvo::node
