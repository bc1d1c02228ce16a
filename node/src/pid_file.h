// The PID file `daemon.pid` in the data directory, and whether a daemon runs.
//
// Content: the process id in decimal. Readers accept it after trimming Unicode white space
// at both ends, with an optional "+", as long as it fits 32 bits unsigned; anything else
// (including a file that is not a regular file, not UTF-8, or larger than any PID file
// can sensibly be) counts as no PID. Neither the readers nor the writer follow a symbolic
// link at the file's place: a link there is no PID to a reader, and the writer refuses it,
// so no file elsewhere is ever read as the PID file or overwritten with a PID.
//
// A PID names a running daemon only when that process exists and is this program: its
// executable is the same file as ours, or is named "narvo-node", or its command name is
// "narvo-node". A PID file left behind whose number now belongs to some other process (or
// to the process asking) is stale, and nothing is running. Every call reads the file and
// the data directory anew. The readers never fail; everything here is callable from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/src/expected.h"
#include "node/src/error.h"

namespace narvo::node {

inline constexpr const char* kPidFileName = "daemon.pid";

std::optional<std::uint32_t> parse_pid(std::string_view content);

// data_dir() joined with "daemon.pid".
std::filesystem::path pid_file_path();

// The number in the PID file, whether or not a process has it.
std::optional<std::uint32_t> read_daemon_pid();

// The PID of the running daemon named by the PID file, or none.
std::optional<std::uint32_t> running_daemon_pid();
inline bool is_daemon_running() { return running_daemon_pid().has_value(); }

// Writes `pid` in decimal, without a line feed, to `path`: created (0666 before the umask)
// or truncated. A symbolic link, directory, FIFO or device at `path` is refused and left as
// it is (what a link points to is never opened). An error is the operating system's (or
// the refusal's) text with the cause `writing the PID file "<path>"`.
Expected<void, Error> write_pid_file(const std::filesystem::path& path, std::uint32_t pid);

// Whether `pid` is a live process of this program other than the caller.
bool is_narvo_node_process(std::uint32_t pid);

}  // namespace narvo::node
