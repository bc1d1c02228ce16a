/*
 * Tests config_from_json and Config::load. The checks cover the default exclude list, and the
 * object and array forms with trailing fields left out taking their defaults. They also cover
 * inputs that are still accepted, and the exact parser messages with line and column. Finally,
 * they cover the error kinds and messages that loading from a file produces, and loading a fixture
 * found through NARVO_HOME.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/src/config.h"
#include "tests/support/temp_dir.h"

namespace {

using narvo::core::Config;
using narvo::core::config_from_json;
using narvo::core::CoreError;
using narvo::core::default_exclude_patterns;

TEST(ConfigJson, DefaultExcludePatternsInOrder) {
  const std::vector<std::string> expected = {"**/node_modules/**", "**/.git/**", "**/target/**", "**/.cache/**",
                                             "**/Downloads/**"};
  // The vectors are compared element by element, so the order of the defaults is checked along
  // with their contents.
  EXPECT_EQ(default_exclude_patterns(), expected);
}

TEST(ConfigJson, ObjectAndArrayFormsWithDefaults) {
  // With backup_paths and exclude_patterns absent, the object reads to empty paths and the default
  // patterns.
  auto obj = config_from_json(R"({"network_id":"n","node_id":"a","node_name":"b"})");
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->network_id, "n");
  EXPECT_EQ(obj->node_id, "a");
  EXPECT_EQ(obj->node_name, "b");
  EXPECT_TRUE(obj->backup_paths.empty());
  EXPECT_EQ(obj->exclude_patterns, default_exclude_patterns());

  // An array of three values fills the fields in order and must equal the object form.
  auto arr = config_from_json(R"(["n","a","b"])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(*arr, *obj);

  // A fourth array value sets backup_paths, and the patterns still take the default. A fifth value
  // replaces the patterns.
  auto four = config_from_json(R"(["n","a","b",["/home/x"]])");
  ASSERT_TRUE(four) << four.error().message();
  ASSERT_EQ(four->backup_paths.size(), 1u);
  EXPECT_EQ(four->backup_paths[0], "/home/x");
  EXPECT_EQ(four->exclude_patterns, default_exclude_patterns());

  auto five = config_from_json(R"(["n","a","b",[],["*.tmp"]])");
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->exclude_patterns, std::vector<std::string>{"*.tmp"});
}

TEST(ConfigJson, AcceptedVariations) {
  // Other keys are skipped with their values, however nested; an explicit empty pattern
  // list is not the default; white space around the document is fine.
  auto extra = config_from_json(
      R"({"zzz":{"a":[1,2.5e3,-0,true,null,"s\"\u00e9"]},"node_name":"b","node_id":"a","network_id":"n"})");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->node_name, "b");

  auto empty_patterns = config_from_json(R"({"network_id":"n","node_id":"a","node_name":"b","exclude_patterns":[]})");
  ASSERT_TRUE(empty_patterns);
  EXPECT_TRUE(empty_patterns->exclude_patterns.empty());

  // An empty node_id and node_name are accepted, since the values are checked only for being
  // strings.
  auto spaced = config_from_json(" \t{\"network_id\":\"n\",\"node_id\":\"\",\"node_name\":\"\"}\r\n\n");
  ASSERT_TRUE(spaced) << spaced.error().message();
  EXPECT_EQ(spaced->node_id, "");
}

// Each input is paired with the complete message its failure must produce.
struct ErrorCase {
  const char* json;
  const char* message;
};

// Columns count to the last character read, starting at 0 before any input. In the duplicate case,
// the characters up to the second "node_id" end at column 41, its closing quote. In
// ["n","a","b",[],[],1], the sixth value starts at column 20 and is reported there as trailing
// characters. A missing field is reported at the object's closing brace.
TEST(ConfigJson, ErrorsWithPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"(["n","a"])", "invalid length 2, expected struct Config with 5 elements at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct Config with 5 elements at line 1 column 2"},
      {R"({"network_id":"n","node_id":"a","node_id":"b","node_name":"c"})",
       "duplicate field `node_id` at line 1 column 41"},
      {R"({"network_id":"n"})", "missing field `node_id` at line 1 column 18"},
      {"{\n  \"network_id\": \"n\"\n}", "missing field `node_id` at line 3 column 1"},
      {R"({"node_id":"a","node_name":"b"})", "missing field `network_id` at line 1 column 31"},
      {R"({"network_id":"n","node_id":"a","node_name":"b"}{})", "trailing characters at line 1 column 49"},
      {R"({"network_id":"n","node_id":"a","node_name":"b"} x)", "trailing characters at line 1 column 50"},
      {R"(["n","a","b",[],[],1])", "trailing characters at line 1 column 20"},
      {R"(["n","a","b",[],[],])", "trailing comma at line 1 column 20"},
      {R"(["n","a","b",])", "trailing comma at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
      {"\"cfg\"", "invalid type: string \"cfg\", expected struct Config at line 1 column 5"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Config at line 1 column 4"},
      {R"({"network_id":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"network_id":"n","node_id":"a","node_name":"b","backup_paths":null})",
       "invalid type: null, expected a sequence at line 1 column 67"},
      {R"({"network_id":"n","node_id":"a","node_name":"b","backup_paths":[7]})",
       "invalid type: integer `7`, expected path string at line 1 column 65"},
      {R"({"network_id":"n","node_id":"a","node_name":"b","exclude_patterns":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 70"},
      {R"({"network_id":"n")", "EOF while parsing an object at line 1 column 17"},
      {R"({"network_id":"n)", "EOF while parsing a string at line 1 column 16"},
      {R"({"network_id" "n"})", "expected `:` at line 1 column 15"},
      {R"({"network_id":"n" "node_id":"a"})", "expected `,` or `}` at line 1 column 19"},
      {R"({network_id:"n"})", "key must be a string at line 1 column 2"},
      {R"({"network_id":"n",})", "trailing comma at line 1 column 19"},
      {R"({"network_id":nul})", "expected ident at line 1 column 18"},
      {R"({"network_id":"a\qb"})", "invalid escape at line 1 column 18"},
  };
  // Every case must fail with exactly its message. The input is streamed with each assertion so
  // that a failure names it.
  for (const auto& c : cases) {
    auto res = config_from_json(c.json);
    ASSERT_FALSE(res) << c.json;
    EXPECT_EQ(res.error().message(), c.message) << c.json;
  }
}

// A temporary data directory, removed at the end.
class TempDir : public narvo::test::TempDir {
 public:
  // The fixed prefix names the temporary directory.
  TempDir() : narvo::test::TempDir("narvo-core-test") {}
  // std::ofstream truncates, so each write replaces the whole file. Binary mode writes the bytes
  // unchanged.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path() / name, std::ios::binary) << content;
  }
};

TEST(ConfigLoad, FromFilesAndTheirFailures) {
  TempDir dir;
  const auto file = dir.path() / "config.json";

  // An absent file is NotInitialized rather than Io.
  auto missing = Config::load_from(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotInitialized);
  EXPECT_EQ(missing.error().message(), "Not initialized - run 'narvo init' first");

  // An empty file is a Serialization error. Its message wraps the parser's text, and that text is
  // its single cause.
  dir.write("config.json", "");
  auto empty = Config::load_from(file);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::Serialization);
  EXPECT_EQ(empty.error().message(), "Serialization error: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(empty.error().causes(), std::vector<std::string>{"EOF while parsing a value at line 1 column 0"});

  // The 0xff byte inside a string is not valid UTF-8. It surfaces as an Io error rather than a
  // Serialization one.
  dir.write("config.json", "{\"network_id\":\"n\xff\",\"node_id\":\"a\",\"node_name\":\"b\"}");
  auto not_utf8 = Config::load_from(file);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(not_utf8.error().message(), "IO error: stream did not contain valid UTF-8");

  std::filesystem::remove(file);
  // Replacing the file with a directory yields Io, carrying the system's text for EISDIR, error
  // number 21.
  std::filesystem::create_directory(file);
  auto is_dir = Config::load_from(file);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(is_dir.error().message(), "IO error: Is a directory (os error 21)");
  EXPECT_EQ(is_dir.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
}

TEST(ConfigLoad, FixtureThroughTheDataDirectory) {
  ::setenv("NARVO_HOME", NARVO_FIXTURES_DIR, 1);
  auto config = Config::load();
  ::unsetenv("NARVO_HOME");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->network_id, "net-test");
  EXPECT_EQ(config->node_id, "node-a");
  EXPECT_EQ(config->node_name, "Alpha");
  EXPECT_EQ(config->exclude_patterns, default_exclude_patterns());
}

}  // namespace
