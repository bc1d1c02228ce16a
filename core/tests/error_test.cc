/*
 * Pins the text CoreError gives for each kind. message() puts the kind's label in front, causes()
 * lists the wrapped error's own text when there is one, and debug() and debug_pretty() give a
 * structured form with escaped strings. The table test covers the factory functions and the
 * IoError conversions. The serialization test gets its error by reading a file entry that lacks
 * its path, so the cause carries the JSON reader's line and column.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/src/error.h"
#include "core/src/records.h"

namespace {

using narvo::core::CoreError;
using narvo::core::DatabaseError;
using narvo::core::IoError;
using narvo::core::IoErrorKind;

TEST(CoreError, MessagesAndCauses) {
  struct Case {
    CoreError error;
    std::string message;
    std::vector<std::string> causes;
  };
  // The OS part of an I/O message comes from strerror at run time, so the expected text is built
  // the same way and does not depend on the C library's wording.
  const std::string eacces = std::string(std::strerror(13)) + " (os error 13)";
  const Case cases[] = {
      {CoreError::database(DatabaseError{"Corruption at 12", "Corruption { at: 12 }"}),
       "Database error: Corruption at 12", {"Corruption at 12"}},
      {CoreError::crypto("Invalid keyfile format"), "Crypto error: Invalid keyfile format", {}},
      {CoreError::storage("x"), "Storage error: x", {}},
      {CoreError::chunk_not_found("ab12"), "Chunk not found: ab12", {}},
      {CoreError::invalid_password(), "Invalid password", {}},
      {CoreError::not_initialized(), "Not initialized - run 'narvo init' first", {}},
      {CoreError::already_initialized(), "Already initialized", {}},
      {IoError::from_os(13), "IO error: " + eacces, {eacces}},
      {IoError::simple(IoErrorKind::UnexpectedEof), "IO error: unexpected end of file", {"unexpected end of file"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // Streaming the message names the failing row, since the loop gives no other label.
    EXPECT_EQ(c.error.causes(), c.causes) << c.message;
  }
}

TEST(CoreError, SerializationNamesTheJsonErrorAsCause) {
  // Column 35 is the closing brace: counting bytes, {"modified":1, ends at 14, "size":2, at 23,
  // "chunks":[] at 34. The missing field is reported once the whole object has been read.
  const std::string json = R"({"modified":1,"size":2,"chunks":[]})";
  auto entry = narvo::core::file_entry_from_json(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  ASSERT_FALSE(entry);
  const CoreError e = std::move(entry).error();  // the conversion of a JSON error
  EXPECT_EQ(e.kind(), CoreError::Kind::Serialization);
  EXPECT_EQ(e.message(), "Serialization error: missing field `path` at line 1 column 35");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"missing field `path` at line 1 column 35"});
  EXPECT_EQ(e.debug(), "Serialization(Error(\"missing field `path`\", line: 1, column: 35))");
}

TEST(CoreError, DebugForms) {
  EXPECT_EQ(CoreError::invalid_password().debug(), "InvalidPassword");
  EXPECT_EQ(CoreError::chunk_not_found("abc").debug(), "ChunkNotFound(\"abc\")");
  EXPECT_EQ(CoreError::crypto("a\"b\n").debug(), "Crypto(\"a\\\"b\\n\")");
  EXPECT_EQ(CoreError::chunk_not_found("abc").debug_pretty(), "ChunkNotFound(\n    \"abc\",\n)");
  EXPECT_EQ(CoreError(IoError::from_os(2)).debug(),
            "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  EXPECT_EQ(CoreError(IoError::simple(IoErrorKind::WriteZero)).debug(), "Io(Kind(WriteZero))");
}

}  // namespace
