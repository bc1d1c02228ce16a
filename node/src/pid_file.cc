/*
 * Reads and writes the daemon's PID file and decides whether the PID in it belongs to a live copy
 * of this program. running_daemon_pid chains read_daemon_pid with is_narvo_node_process.
 * read_daemon_pid reads the file without following a link and parses it; is_narvo_node_process
 * inspects /proc. write_pid_file stands alone. No state is kept between calls, so each reader call
 * looks at the file and /proc anew.
 */
#include "node/src/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/src/utf8.h"
#include "core/src/data_dir.h"
#include "core/src/file_read.h"
#include "core/src/io_error.h"
#include "core/src/unique_fd.h"

namespace narvo::node {

namespace {

constexpr std::string_view kProgram = "narvo-node";
// Far more than any PID file: digits plus generous white space.
constexpr std::size_t kMaxPidFileSize = 4096;

// The whole content of a small regular file, or none; a link at `path` is not followed.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // Any failure of the size-capped, link-refusing read becomes "no content", so neither reader
  // ever reports an error.
  auto content = core::read_regular_file(path, kMaxPidFileSize, core::Links::Refuse);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  // readlink writes no terminating NUL, so the length it returns builds the string.
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // A result that fills the whole buffer may have been cut short, so it is rejected along with an
  // error or an empty target.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// For example, " +42\n" is trimmed to "+42", loses its sign and gives 42. "-1" stops at '-', and
// "4294967296" passes the limit on its last digit.
std::optional<std::uint32_t> parse_pid(std::string_view content) {
  if (!is_valid_utf8(content)) return std::nullopt;
  std::string_view s = trim_unicode_whitespace(content);
  // Only one '+' is removed: "++1" fails on the second '+', and a lone "+" is left empty and gives
  // none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps the value at most 0xffffffff before the next multiply, so
    // the 64-bit sum cannot overflow.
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

Expected<void, Error> write_pid_file(const std::filesystem::path& path, std::uint32_t pid) {
  const auto fail = [&](const core::IoError& e) {
    return unexpected(about_file(plain_error(e.message()), "writing the PID file", path));
  };
  // Refused before anything is opened; O_NOFOLLOW and the check of what was opened hold
  // against a link or a FIFO put in the file's place meanwhile.
  struct stat st {};
  // A missing file (ENOENT) is fine because open creates it. Any other non-regular file is refused
  // before open could block on it or touch it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto refused = core::not_regular_file_error(st.st_mode)) return fail(*refused);
  } else if (errno != ENOENT) {
    return fail(core::IoError::last_os_error());
  }
  int raw;
  do {
    // O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the open. O_NOFOLLOW makes a
    // final link fail with ELOOP, which is reported as the link refusal.
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ELOOP) return fail(*core::not_regular_file_error(S_IFLNK));
    return fail(core::IoError::last_os_error());
  }
  core::UniqueFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return fail(core::IoError::last_os_error());
  // This checks what was actually opened, since the path may have changed between lstat and open.
  if (auto refused = core::not_regular_file_error(st.st_mode)) return fail(*refused);
  // O_TRUNC is not used, so truncation waits until the check passes. Without it, an old "12345"
  // rewritten with "99" would read "99345".
  if (::ftruncate(fd.get(), 0) != 0) return fail(core::IoError::last_os_error());
  const std::string text = std::to_string(pid);
  std::size_t done = 0;
  // Retries partial writes and EINTR. A zero-byte write is an error, so the loop cannot spin
  // forever.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(core::IoError::last_os_error());
    if (n == 0) return fail(core::IoError::simple(core::IoErrorKind::WriteZero));
    done += static_cast<std::size_t>(n);
  }
  // Close is checked because a write error may only show up at close.
  if (fd.close() != 0) return fail(core::IoError::last_os_error());
  return {};
}

bool is_narvo_node_process(std::uint32_t pid) {
  // PID 0 and the caller's own PID never count, so a stale file holding our own number reads as
  // stale.
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return false;
  const std::string proc = fmt::format("/proc/{}", pid);
  struct stat st {};
  // If /proc/<pid> cannot be stat'ed, the process is treated as absent.
  if (::stat(proc.c_str(), &st) != 0) return false;

  const std::string exe = proc + "/exe";
  struct stat ours {}, theirs {};
  // Matching device and inode means both processes run the same executable file.
  if (::stat("/proc/self/exe", &ours) == 0 && ::stat(exe.c_str(), &theirs) == 0 && ours.st_dev == theirs.st_dev &&
      ours.st_ino == theirs.st_ino) {
    return true;
  }
  // Another build or copy of the program (or the binary replaced since it started).
  if (auto target = read_link(exe)) {
    std::string_view t = *target;
    // The kernel adds " (deleted)" to the link target of an executable that has been removed. The
    // basename is compared after that suffix is stripped.
    if (t.ends_with(" (deleted)")) t.remove_suffix(std::string_view(" (deleted)").size());
    const std::size_t slash = t.rfind('/');
    if ((slash == std::string_view::npos ? t : t.substr(slash + 1)) == kProgram) return true;
  }
  if (auto comm = read_small_file(proc + "/comm")) {
    std::string_view c = *comm;
    // The comm file ends in a line feed, which is dropped before comparing.
    if (!c.empty() && c.back() == '\n') c.remove_suffix(1);
    if (c == kProgram) return true;
  }
  return false;
}

std::optional<std::uint32_t> running_daemon_pid() {
  const auto pid = read_daemon_pid();
  if (!pid || !is_narvo_node_process(*pid)) return std::nullopt;
  return pid;
}

}  // namespace narvo::node
