/*
 * Reads the node's Config from JSON. read_config fills a default-constructed Config through a
 * table of five field readers handed to json::read_fields, and config_from_json runs it over one
 * document. Config::load_from chains an existence check, a bounded read, a UTF-8 check and that
 * parse, and turns each failure into its own CoreError kind.
 */
#include "core/src/config.h"

#include "base/src/utf8.h"
#include "core/src/data_dir.h"
#include "core/src/file_read.h"
#include "core/src/records.h"

namespace narvo::core {

using json::Field;
using json::Reader;
using json::Result;

std::vector<std::string> default_exclude_patterns() {
  return {"**/node_modules/**", "**/.git/**", "**/target/**", "**/.cache/**", "**/Downloads/**"};
}

Result<Config> read_config(Reader& r) {
  // Starts from Config's defaults, so both lists keep the empty path list and the default patterns
  // when the input leaves them out.
  Config out;
  const auto text = [](Reader& rr) { return rr.read_string("a string"); };
  const Field fields[] = {
      json::field_of("network_id", false, out.network_id, text),
      json::field_of("node_id", false, out.node_id, text),
      json::field_of("node_name", false, out.node_name, text),
      {"backup_paths", true,
       [&](Reader& rr) -> Result<void> {
         // Read as plain strings first, then turned into paths one by one by assign.
         auto v = read_string_list(rr, "path string");
         if (!v) return unexpected(std::move(v).error());
         out.backup_paths.assign(v->begin(), v->end());
         return {};
       }},
      json::field_of("exclude_patterns", true, out.exclude_patterns,
                     [](Reader& rr) { return read_string_list(rr, "a string"); }),
  };
  if (auto res = json::read_fields(r, "struct Config", "struct Config with 5 elements", fields); !res) {
    return unexpected(std::move(res).error());
  }
  return out;
}

Result<Config> config_from_json(std::string_view text) {
  // Views the text's bytes as uint8_t without copying, so the string_view's storage must outlive
  // the parse.
  return json::read_document(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             read_config);
}

Expected<Config, CoreError> Config::load_from(const std::filesystem::path& path) {
  // Checked before the read so that a missing file is NotInitialized rather than an Io error; a
  // dangling symbolic link counts as missing, since stat follows links.
  if (!path_exists(path)) return unexpected(CoreError::not_initialized());
  auto text = read_regular_file(path, kConfigMaxSize);
  if (!text) return unexpected(CoreError::io(std::move(text).error()));
  if (!is_valid_utf8(*text)) return unexpected(CoreError::io(invalid_utf8_error()));
  auto config = config_from_json(*text);
  if (!config) return unexpected(CoreError::serialization(std::move(config).error()));
  return std::move(*config);
}

std::filesystem::path config_path() { return data_dir() / "config.json"; }

Expected<Config, CoreError> Config::load() { return load_from(config_path()); }

}  // namespace narvo::core
