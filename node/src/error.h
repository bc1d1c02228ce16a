// Error: what ends a command of the executable, and the report the entry point prints.
//
// An error is its message plus the chain of its causes, outermost first (a `CoreError`
// that wraps an I/O error is "IO error: <m>" with the one cause "<m>"). The executable's
// own errors are plain messages without causes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace narvo::node {

struct Error {
  std::string message;
  std::vector<std::string> causes;
};

inline Error plain_error(std::string message) { return Error{std::move(message), {}}; }

// `error` with one more cause, last, that names the file it is about: `<doing> "<path>"`,
// e.g. `reading the key file "/home/ann/.narvo/keyfile"`. The path is shown absolute (a
// relative data directory is relative to the working directory), with control characters
// and backslashes escaped. The error's own message and causes stay as they are.
Error about_file(Error error, std::string_view doing, const std::filesystem::path& path);

// `<doing> "<path>"` as about_file writes it.
std::string file_cause(std::string_view doing, const std::filesystem::path& path);

// "Error: <message>", then, when there are causes, a blank line, "Caused by:" and one
// entry per cause: indented by four spaces when there is one, numbered "    0: " ... when
// there are several; further lines of a cause are indented to line up with its text. The
// report ends with a line feed.
std::string error_report(const Error& error);

}  // namespace narvo::node
