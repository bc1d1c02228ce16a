// Config: the node's configuration from config.json in the data directory.
//
// `network_id`, `node_id` and `node_name` are required texts; `backup_paths` defaults to the
// empty list, `exclude_patterns` to the five default patterns. The JSON is read in either
// record form (object of members in any order, or array of the values in field order, the
// last two optional); nothing is validated beyond the JSON types. See records.h for the
// rules of both forms.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/expected.h"
#include "core/src/error.h"
#include "core/src/json/reader.h"

namespace narvo::core {

// "**/node_modules/**", "**/.git/**", "**/target/**", "**/.cache/**", "**/Downloads/**";
// a fresh list on every call.
std::vector<std::string> default_exclude_patterns();

// data_dir() joined with "config.json".
std::filesystem::path config_path();

// The most of config.json that is read; a larger file is an Io error ("file too large").
inline constexpr std::size_t kConfigMaxSize = 1 << 20;

struct Config {
  std::string network_id;
  std::string node_id;
  std::string node_name;
  std::vector<std::filesystem::path> backup_paths;
  std::vector<std::string> exclude_patterns = default_exclude_patterns();

  // Reads data_dir()/config.json: missing (metadata unreadable) -> NotInitialized; read
  // error, not a regular file (file_read.h), larger than kConfigMaxSize, or not UTF-8 ->
  // Io; not a Config -> Serialization.
  static Expected<Config, CoreError> load();
  // The same for a given file.
  static Expected<Config, CoreError> load_from(const std::filesystem::path& path);

  bool operator==(const Config&) const = default;
};

// One JSON document holding a Config (white space around it allowed, nothing else).
json::Result<Config> config_from_json(std::string_view text);
json::Result<Config> read_config(json::Reader& r);

}  // namespace narvo::core
