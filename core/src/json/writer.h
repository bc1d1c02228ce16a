// Compact JSON output: no white space at all, UTF-8.
//
// Strings as base/src/escape.h's Quoting::Json writes them. Texts are UTF-8 by construction
// (every reader checks them); should a text hold a byte sequence that is not UTF-8, each
// such byte is written as U+FFFD, so the output is always valid JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace narvo::core::json {

void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
// "[1,2,3]": bytes as an array of numbers.
void write_bytes(std::string& out, std::span<const std::uint8_t> bytes);
// `"name":`
void write_key(std::string& out, std::string_view name);

// The exact number of characters the writers above append for a value.
std::size_t string_json_size(std::string_view text);
std::size_t u64_json_size(std::uint64_t value);
std::size_t bytes_json_size(std::span<const std::uint8_t> bytes);

}  // namespace narvo::core::json
