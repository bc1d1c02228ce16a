// JsonError: the error of the JSON reader (and, in principle, of the writer).
//
// A syntax error carries the line and column where it was detected: the line counts from 1,
// the column is the number of bytes of that line up to and including the last byte that was
// looked at (0 when nothing of the line was read yet). An error about the data (a wrong type,
// a missing field) is made without a position and receives the position of the value it
// concerns as it travels out of the reader; a few such errors reach the caller without one.
//
// message(): the description, then " at line L column C" when the error has a position.
#pragma once

#include <cstddef>
#include <string>

namespace narvo::core::json {

enum class ErrorCode {
  Message,  // a data error with its own text
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// What kind of failure it was: bad syntax, valid JSON of the wrong shape, or input that
// ended before the document did.
enum class Category { Syntax, Data, Eof };

class JsonError {
 public:
  static JsonError syntax(ErrorCode code, std::size_t line, std::size_t column);
  // A data error without position (line 0), e.g. "missing field `path`".
  static JsonError custom(std::string text);

  ErrorCode code() const { return code_; }
  Category classify() const;
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  // The description alone, without position.
  std::string description() const;
  // The description, followed by " at line L column C" when the error has a position.
  std::string message() const;
  // Error("<description>", line: L, column: C)
  std::string debug() const;

  // The error with the given position, when it has none yet.
  JsonError with_position_if_missing(std::size_t line, std::size_t column) &&;

 private:
  ErrorCode code_ = ErrorCode::Message;
  std::string text_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace narvo::core::json
