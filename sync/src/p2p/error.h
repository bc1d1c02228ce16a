// The error of the peer stack's lower layers (addresses, identities, multistream-select,
// TCP, Noise, the connection upgrade).
//
// Two forms: `Errc` values in the "narvo.p2p" std::error_category travel through the
// ByteStream operations, which report failures as std::error_code; `Error` pairs such a
// code with a detail text for the functions that return results (`Result<T>`). The detail
// may hold peer-supplied text; it is escaped before it reaches a log line.
#pragma once

#include <string>
#include <system_error>

#include "base/src/expected.h"

namespace narvo::p2p {

enum class Errc {
  invalid_input = 1,     // bytes or text that do not parse (address, peer id, key, message)
  unsupported,           // parses, but names something this stack does not speak
  protocol_violation,    // the remote broke the wire protocol
  message_too_large,     // the remote sent a message over its length limit
  negotiation_failed,    // multistream-select found no common protocol
  handshake_failed,      // the Noise handshake failed (decryption, signature, key)
  peer_id_mismatch,      // the remote proved an identity other than the one dialled
  decrypt_failed,        // a transport message failed authentication
  nonce_exhausted,       // 2^64-1 messages in one direction
  timeout,               // the operation did not finish in time
  connection_closed,     // the remote closed while more was expected
};

const std::error_category& p2p_category() noexcept;
std::error_code make_error_code(Errc e) noexcept;

struct Error {
  std::error_code code;
  std::string detail;

  // "<code message>: <detail>", or the code's message alone when there is no detail.
  std::string message() const;
};

inline Error make_error(Errc e, std::string detail = {}) { return Error{make_error_code(e), std::move(detail)}; }
inline Error make_error(std::error_code ec, std::string detail = {}) { return Error{ec, std::move(detail)}; }

template <class T>
using Result = Expected<T, Error>;

}  // namespace narvo::p2p

template <>
struct std::is_error_code_enum<narvo::p2p::Errc> : std::true_type {};
