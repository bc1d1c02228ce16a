/*
 * Gives the peer stack's Errc values their own std::error_category, named "narvo.p2p", with a
 * fixed text for each value. make_error_code pairs a value with that category, which lets an Errc
 * be assigned straight into a std::error_code, and Error::message joins a code's text with the
 * optional detail.
 */
#include "sync/src/p2p/error.h"

namespace narvo::p2p {
namespace {

class P2pCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "narvo.p2p"; }
  std::string message(int v) const override {
    switch (static_cast<Errc>(v)) {
      case Errc::invalid_input: return "invalid input";
      case Errc::unsupported: return "not supported";
      case Errc::protocol_violation: return "protocol violation";
      case Errc::message_too_large: return "message too large";
      case Errc::negotiation_failed: return "protocol negotiation failed";
      case Errc::handshake_failed: return "noise handshake failed";
      case Errc::peer_id_mismatch: return "remote peer id is not the one dialled";
      case Errc::decrypt_failed: return "noise message failed authentication";
      case Errc::nonce_exhausted: return "noise nonce exhausted";
      case Errc::timeout: return "timed out";
      case Errc::connection_closed: return "connection closed by the remote";
    }
    // An int that matches no enumerator, such as 0 or a value past connection_closed, falls
    // through the switch and gets this text.
    return "unknown p2p error";
  }
};

}  // namespace

const std::error_category& p2p_category() noexcept {
  // A single function-local instance is built on first use; std::error_category compares
  // categories by address, so every code must point at this one object.
  static const P2pCategory category;
  return category;
}

std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), p2p_category()}; }

std::string Error::message() const {
  std::string m = code.message();
  // Without a detail, the message is the code's text alone, with no trailing ": ".
  if (!detail.empty()) {
    m += ": ";
    m += detail;
  }
  return m;
}

}  // namespace narvo::p2p
