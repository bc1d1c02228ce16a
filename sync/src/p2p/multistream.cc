/*
 * Runs multistream-select negotiation over a ByteStream, where each message is a uvarint length
 * followed by text that ends in a newline. select_outbound sends the header and its first proposal
 * together. It then reads the listener's header and proposes each protocol in order until one is
 * echoed back or all are refused. select_outbound_lazy sends the header and a single proposal,
 * then returns a LazyStream that checks the listener's reply on its first read, so the dialer can
 * start writing right away. select_inbound sends its header, reads the dialer's and answers
 * proposals or "ls" requests up to kMaxProposals times.
 */
#include "sync/src/p2p/multistream.h"

#include <asio/error.hpp>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/src/log.h"
#include "sync/src/p2p/stream_io.h"
#include "sync/src/p2p/varint.h"

namespace narvo::p2p::multistream {
namespace {

constexpr const char* kLog = "narvo_sync::network::multistream";

// Logs the detail at debug level and returns the error built from it.
Error failed(Errc e, std::string detail) {
  NARVO_LOG(Debug, kLog, "negotiation failed: {}", detail);
  return make_error(e, std::move(detail));
}

// Eof becomes connection_closed, so a peer hanging up mid-negotiation always shows up as that one
// code.
Error stream_error(std::error_code ec, std::string_view during) {
  if (ec == asio::error::eof) ec = make_error_code(Errc::connection_closed);
  NARVO_LOG(Debug, kLog, "negotiation failed while {}: {}", during, ec.message());
  return make_error(ec, std::string(during));
}

asio::awaitable<Result<void>> write(ByteStream& stream, const std::vector<std::uint8_t>& bytes, std::string_view during) {
  std::error_code ec;
  co_await stream.write_all(bytes, ec);
  if (ec) co_return unexpected(stream_error(ec, during));
  co_return Result<void>{};
}

// Reads the remote's "/multistream/1.0.0" header.
asio::awaitable<Result<void>> expect_header(ByteStream& stream) {
  auto header = co_await read_message(stream);
  if (!header) co_return unexpected(header.error());
  // The comparison is on the text with its newline already stripped by read_message.
  if (*header != kProtocolId) {
    co_return unexpected(failed(Errc::protocol_violation, fmt::format("expected {}, got '{}'", kProtocolId, log::escaped(*header))));
  }
  co_return Result<void>{};
}

}  // namespace

// The length counts the trailing newline. Example: "/x" is written as a prefix of 3, then '/',
// 'x', '\n'.
void append_message(std::vector<std::uint8_t>& out, std::string_view text) {
  append_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

// Returns the text without its newline, plus the bytes used (prefix plus body), so callers can
// step to the next message.
Result<Parsed> parse_message(std::span<const std::uint8_t> in) {
  auto len = decode_uvarint(in);
  if (!len) return unexpected(make_error(Errc::invalid_input, len.error().detail));
  // The limit is checked before any size arithmetic on the length.
  if (len->value > kMaxMessageLength) {
    return unexpected(make_error(Errc::message_too_large, fmt::format("message of {} bytes", len->value)));
  }
  // A zero length leaves no room for the closing newline.
  if (len->value == 0) return unexpected(make_error(Errc::protocol_violation, "empty message"));
  const std::size_t n = static_cast<std::size_t>(len->value);
  if (in.size() - len->length < n) return unexpected(make_error(Errc::invalid_input, "truncated message"));
  auto body = in.subspan(len->length, n);
  // The last byte must be the newline, and the check below allows no other newline inside.
  if (body.back() != '\n') return unexpected(make_error(Errc::protocol_violation, "message does not end with a newline"));
  body = body.first(n - 1);
  if (std::find(body.begin(), body.end(), '\n') != body.end()) {
    return unexpected(make_error(Errc::protocol_violation, "newline inside a message"));
  }
  // Consumed counts the prefix too. Example: "\x03/x\n" reports text "/x" and 4 bytes.
  return Parsed{std::string(body.begin(), body.end()), len->length + n};
}

asio::awaitable<Result<std::string>> read_message(ByteStream& stream) {
  // The length prefix, one byte at a time so that nothing past the message is taken.
  std::uint8_t buf[kMaxUvarintLength + kMaxMessageLength];
  // The buffer holds the whole frame, prefix and body together, so parse_message can check it as
  // one piece.
  std::size_t have = 0;
  std::error_code ec;
  for (;;) {
    co_await read_exact(stream, std::span<std::uint8_t>(buf + have, 1), ec);
    if (ec) {
      if (have > 0 && ec == asio::error::eof) ec = make_error_code(Errc::connection_closed);
      co_return unexpected(stream_error(ec, "reading a message length"));
    }
    ++have;
    // A clear high bit ends the uvarint.
    if ((buf[have - 1] & 0x80) == 0) break;
    if (have == 2) {
      // Two bytes with the continuation bit already exceed kMaxMessageLength.
      co_return unexpected(failed(Errc::message_too_large, "message length over the limit"));
    }
  }
  auto len = decode_uvarint(std::span<const std::uint8_t>(buf, have));
  if (!len) co_return unexpected(failed(Errc::protocol_violation, len.error().detail));
  if (len->value > kMaxMessageLength) {
    co_return unexpected(failed(Errc::message_too_large, fmt::format("message of {} bytes", len->value)));
  }
  // The body is read into the buffer right after the prefix, exactly as many bytes as the prefix
  // says.
  co_await read_exact(stream, std::span<std::uint8_t>(buf + have, static_cast<std::size_t>(len->value)), ec);
  if (ec) {
    if (ec == asio::error::eof) ec = make_error_code(Errc::connection_closed);
    co_return unexpected(stream_error(ec, "reading a message"));
  }
  auto parsed = parse_message(std::span<const std::uint8_t>(buf, have + static_cast<std::size_t>(len->value)));
  if (!parsed) {
    NARVO_LOG(Debug, kLog, "negotiation failed: {}", parsed.error().message());
    co_return unexpected(std::move(parsed).error());
  }
  co_return std::move(parsed->text);
}

asio::awaitable<Result<std::string>> select_outbound(ByteStream& stream, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return unexpected(make_error(Errc::negotiation_failed, "no protocol to propose"));
  std::vector<std::uint8_t> out;
  append_message(out, kProtocolId);
  // The header and the first proposal go in one write, which saves a round trip.
  append_message(out, protocols[0]);
  if (auto w = co_await write(stream, out, "proposing a protocol"); !w) co_return unexpected(w.error());
  if (auto h = co_await expect_header(stream); !h) co_return unexpected(h.error());
  // i indexes the proposal now awaiting an answer.
  for (std::size_t i = 0;;) {
    auto answer = co_await read_message(stream);
    if (!answer) co_return unexpected(answer.error());
    // Only an echo of the current proposal counts as agreement. Any reply other than that or
    // kNotAvailable is a protocol violation.
    if (*answer == protocols[i]) co_return protocols[i];
    if (*answer != kNotAvailable) {
      co_return unexpected(failed(Errc::protocol_violation,
                                        fmt::format("proposed {}, answered '{}'", log::escaped(protocols[i]), log::escaped(*answer))));
    }
    // Every proposal was refused.
    if (++i == protocols.size()) {
      std::string all;
      for (const auto& p : protocols) all += (all.empty() ? "" : ", ") + log::escaped(p);
      co_return unexpected(failed(Errc::negotiation_failed, fmt::format("remote supports none of {}", all)));
    }
    out.clear();
    append_message(out, protocols[i]);
    if (auto w = co_await write(stream, out, "proposing a protocol"); !w) co_return unexpected(w.error());
  }
}

namespace {

// The stream of a lazy dialer: the listener's header and answer are still to be read.
class LazyStream final : public ByteStream {
 public:
  LazyStream(std::unique_ptr<ByteStream> inner, std::string protocol) : inner_(std::move(inner)), protocol_(std::move(protocol)) {}

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  // The first read runs confirm() once and caches its result in failure_. After a failure, every
  // later read returns the same code without touching the inner stream. After success, reads pass
  // straight through.
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, std::error_code& ec) override {
    ec.clear();
    if (!confirmed_) {
      if (!failure_) failure_ = co_await confirm();
      if (*failure_) {
        ec = *failure_;
        co_return 0;
      }
      confirmed_ = true;
    }
    co_return co_await inner_->read_some(buf, ec);
  }
  // Writes are never held back, so data may reach the listener before its agreement has been read.
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data, std::error_code& ec) override {
    co_await inner_->write_all(data, ec);
  }
  asio::awaitable<void> close_write(std::error_code& ec) override { co_await inner_->close_write(ec); }
  void reset() noexcept override { inner_->reset(); }

 private:
  // The listener's header and its answer; an empty code when it agreed.
  asio::awaitable<std::error_code> confirm() {
    if (auto h = co_await expect_header(*inner_); !h) co_return h.error().code;
    auto answer = co_await read_message(*inner_);
    if (!answer) co_return answer.error().code;
    if (*answer == protocol_) co_return std::error_code{};
    if (*answer == kNotAvailable) {
      // failed() is called here only for its log line; the returned code tells read_some the
      // outcome.
      failed(Errc::negotiation_failed, fmt::format("remote does not support {}", log::escaped(protocol_)));
      co_return make_error_code(Errc::negotiation_failed);
    }
    failed(Errc::protocol_violation, fmt::format("proposed {}, answered '{}'", log::escaped(protocol_), log::escaped(*answer)));
    co_return make_error_code(Errc::protocol_violation);
  }

  // The stream being wrapped, which stays owned by this object; every call is forwarded to it.
  std::unique_ptr<ByteStream> inner_;
  std::string protocol_;
  // Becomes true only once the listener has agreed.
  bool confirmed_ = false;
  // Empty until confirm() has run; afterwards it holds an empty code on success or the failure
  // code.
  std::optional<std::error_code> failure_;
};

}  // namespace

// Nothing is read here: the listener's header and answer are left on the stream for the returned
// LazyStream to read.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> select_outbound_lazy(std::unique_ptr<ByteStream> stream,
                                                                          std::string protocol) {
  std::vector<std::uint8_t> out;
  append_message(out, kProtocolId);
  append_message(out, protocol);
  if (auto w = co_await write(*stream, out, "proposing a protocol"); !w) co_return unexpected(w.error());
  co_return std::unique_ptr<ByteStream>(std::make_unique<LazyStream>(std::move(stream), std::move(protocol)));
}

asio::awaitable<Result<std::string>> select_inbound(ByteStream& stream, std::span<const std::string> supported) {
  // The header goes out at once: a dialer may wait for it before it proposes anything.
  std::vector<std::uint8_t> out;
  append_message(out, kProtocolId);
  if (auto w = co_await write(stream, out, "sending the header"); !w) co_return unexpected(w.error());
  if (auto h = co_await expect_header(stream); !h) co_return unexpected(h.error());
  // Every message read counts as a round, "ls" requests included.
  for (int round = 0; round < kMaxProposals; ++round) {
    auto proposal = co_await read_message(stream);
    if (!proposal) co_return unexpected(proposal.error());
    out.clear();
    // The reply is one length-prefixed frame holding each protocol as its own message, plus one
    // more newline. Example: supported {"/a"} gives the inner "\x03/a\n" plus '\n', 5 bytes, so
    // the outer prefix is 5.
    if (*proposal == kList) {
      std::vector<std::uint8_t> list;
      for (const auto& p : supported) append_message(list, p);
      list.push_back('\n');
      append_uvarint(out, list.size());
      out.insert(out.end(), list.begin(), list.end());
      if (auto w = co_await write(stream, out, "sending the protocol list"); !w) co_return unexpected(w.error());
      continue;
    }
    // The match is exact, and agreement is shown by echoing the proposal back.
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      append_message(out, *proposal);
      if (auto w = co_await write(stream, out, "agreeing to a protocol"); !w) co_return unexpected(w.error());
      co_return std::move(*proposal);
    }
    NARVO_LOG(Trace, kLog, "protocol '{}' not available", log::escaped(*proposal));
    // A refusal keeps the loop going, so the dialer can try its next protocol.
    append_message(out, kNotAvailable);
    if (auto w = co_await write(stream, out, "refusing a protocol"); !w) co_return unexpected(w.error());
  }
  // Reached after kMaxProposals messages with no agreement.
  co_return unexpected(failed(Errc::negotiation_failed, fmt::format("more than {} proposals", kMaxProposals)));
}

}  // namespace narvo::p2p::multistream
