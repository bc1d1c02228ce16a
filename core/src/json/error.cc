#include "core/src/json/error.h"

#include <fmt/format.h>

#include "base/src/escape.h"

namespace narvo::core::json {

JsonError JsonError::syntax(ErrorCode code, std::size_t line, std::size_t column) {
  JsonError e;
  e.code_ = code;
  e.line_ = line;
  e.column_ = column;
  return e;
}

JsonError JsonError::custom(std::string text) {
  JsonError e;
  e.code_ = ErrorCode::Message;
  e.text_ = std::move(text);
  return e;
}

// Only the Message code counts as Data and only the four EOF codes count as Eof; every other code
// falls to Syntax through the default.
Category JsonError::classify() const {
  switch (code_) {
    case ErrorCode::Message:
      return Category::Data;
    case ErrorCode::EofWhileParsingList:
    case ErrorCode::EofWhileParsingObject:
    case ErrorCode::EofWhileParsingString:
    case ErrorCode::EofWhileParsingValue:
      return Category::Eof;
    default:
      return Category::Syntax;
  }
}

std::string JsonError::description() const {
  switch (code_) {
    case ErrorCode::Message: return text_;
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent: return "expected ident";
    case ErrorCode::ExpectedSomeValue: return "expected value";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only for a code outside the enumerators listed above; the stored text is returned
  // then, and it is empty for errors made by syntax().
  return text_;
}

std::string JsonError::message() const {
  if (line_ == 0) return description();
  return fmt::format("{} at line {} column {}", description(), line_, column_);
}

std::string JsonError::debug() const {
  // Unlike message(), this form prints line and column even when both are 0.
  return fmt::format("Error({}, line: {}, column: {})", debug_quoted(description()), line_, column_);
}

// Callable only on an rvalue, so callers move the error in. A position that is already set is
// kept, so the first position given to the error is the one it keeps.
JsonError JsonError::with_position_if_missing(std::size_t line, std::size_t column) && {
  if (line_ == 0) {
    line_ = line;
    column_ = column;
  }
  return std::move(*this);
}

}  // namespace narvo::core::json
