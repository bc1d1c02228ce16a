// The PID file `daemon.pid` in the data directory, and whether a daemon runs.
//
// Content: the process id in decimal. Readers accept it after trimming Unicode white space
// at both ends, with an optional "+", as long as it fits 32 bits unsigned; anything else
// (including a file that is not a regular file, not UTF-8, or larger than any PID file
// can sensibly be) counts as no PID.
//
// A PID names a running daemon only when that process exists and is this program: its
// executable is the same file as ours, or is named "narvo-node", or its command name is
// "narvo-node". A PID file left behind whose number now belongs to some other process (or
// to the process asking) is stale, and nothing is running. Every call reads the file and
// the data directory anew. Never fails; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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

// Whether `pid` is a live process of this program other than the caller.
bool is_narvo_node_process(std::uint32_t pid);

}  // namespace narvo::node
