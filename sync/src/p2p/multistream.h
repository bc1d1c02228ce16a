// multistream-select 1.0: protocol negotiation over any ByteStream.
//
// Every message is a uvarint length, then that many bytes ending in '\n' (the length
// counts the '\n'). Both sides first send "/multistream/1.0.0"; the dialer then proposes
// protocol ids one at a time, and the listener answers each with the same id (agreed) or
// "na". A listener also answers "ls" with the list of its protocols.
//
// Readers take exactly the bytes of each message from the stream and nothing more, so
// whatever follows the negotiation (a lazy dialer's first data, the next protocol's
// messages) stays in the stream for the next layer. Messages are bounded
// (kMaxMessageLength) and so is the number of proposals a listener answers; a remote that
// breaks the protocol ends the negotiation with an error value and a debug log line
// (target "narvo_sync::network::multistream"); the caller then drops or resets the stream.
//
// Threading: as the stream's; one negotiation at a time per stream.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/error.h"

namespace narvo::p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";
// Longest message taken, '\n' included.
inline constexpr std::size_t kMaxMessageLength = 1024;
// Proposals a listener answers before it gives up on a dialer.
inline constexpr int kMaxProposals = 32;

// Appends one message: uvarint(len+1), text, '\n'.
void append_message(std::vector<std::uint8_t>& out, std::string_view text);

// Parses one message at the front of `in`: its text (without '\n') and the bytes used;
// Errc::message_too_large over kMaxMessageLength, Errc::protocol_violation without the
// final '\n' or with a '\n' inside, Errc::invalid_input when `in` is truncated.
struct Parsed {
  std::string text;
  std::size_t length;
};
Result<Parsed> parse_message(std::span<const std::uint8_t> in);

// Reads one message from the stream; the text without its '\n'.
asio::awaitable<Result<std::string>> read_message(ByteStream& stream);

// Dialer: proposes `protocols` in order and returns the first the listener agrees to;
// Errc::negotiation_failed when it refuses them all.
asio::awaitable<Result<std::string>> select_outbound(ByteStream& stream, std::span<const std::string> protocols);

// Dialer, lazy form for a single protocol: sends the header and the proposal and returns
// at once, without waiting for the answer; the returned stream (which owns `stream`)
// takes the listener's header and answer from the front of the first read. Writes go out
// at once, so the first data travels with the proposal. Should the listener refuse, the
// first read (and every later one) fails with Errc::negotiation_failed; data written
// before is lost, as the listener never takes it for the protocol.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> select_outbound_lazy(std::unique_ptr<ByteStream> stream,
                                                                          std::string protocol);

// Listener: answers the dialer's proposals and returns the protocol agreed, one of
// `supported`; Errc::negotiation_failed when the dialer gives up or proposes too often.
asio::awaitable<Result<std::string>> select_inbound(ByteStream& stream, std::span<const std::string> supported);

}  // namespace narvo::p2p::multistream
