/*
 * Builds the texts of a command's error. file_cause names a file by its absolute, escaped path,
 * and about_file appends that text as the last cause. error_report lays out the message and the
 * causes, using append_indented to keep the continuation lines of each cause aligned under its
 * first line.
 */
#include "node/src/error.h"

#include <fmt/format.h>

#include <system_error>

#include "core/src/log.h"

namespace narvo::node {

namespace {

// Appends `text`, its first line after `first`, every later line after `rest`.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
  out.append(first);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.append(text.substr(pos));
      return;
    }
    // Each line feed is kept and followed by `rest`, so "a\nb" becomes first + "a\n" + rest + "b".
    out.append(text.substr(pos, nl - pos)).append("\n").append(rest);
    pos = nl + 1;
  }
}

}  // namespace

std::string file_cause(std::string_view doing, const std::filesystem::path& path) {
  std::error_code ec;
  // An empty path shows the working directory; if resolving fails, the path is shown as given.
  std::filesystem::path shown = path.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(path, ec);
  if (ec) shown = path;
  return fmt::format("{} \"{}\"", doing, log::escaped(shown.native()));
}

Error about_file(Error error, std::string_view doing, const std::filesystem::path& path) {
  error.causes.push_back(file_cause(doing, path));
  return error;
}

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message;
  if (!error.causes.empty()) {
    out += "\n\nCaused by:";
    // With several causes, index 0 is written as "    0: " (the index is padded to five columns
    // plus ": ", seven characters), so the seven-space `rest` lines up later lines under the
    // cause's text.
    const bool numbered = error.causes.size() > 1;
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
      out += "\n";
      if (numbered) {
        append_indented(out, error.causes[i], fmt::format("{:>5}: ", i), "       ");
      } else {
        append_indented(out, error.causes[i], "    ", "    ");
      }
    }
  }
  out += "\n";
  return out;
}

}  // namespace narvo::node
