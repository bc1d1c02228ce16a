// DNS messages as multicast DNS uses them: the header, questions and the answer, authority
// and additional sections, with the record data of PTR, TXT, A, AAAA and SRV decoded and
// every other type kept as raw bytes.
//
// `parse_message` reads a packet received from the network, so it trusts nothing in it:
// every length and compression pointer is checked against the packet, a name may only
// point backwards (so no loop can form) and is at most 255 bytes in wire form, a label at
// most 63. The section counts of the header are never used to size anything: records are
// added one by one as they are read, so what a packet makes us allocate is bounded by its
// own size. A malformed packet yields an error value; nothing here throws or aborts on
// bad input.
//
// `write_message` builds a packet, compressing repeated name suffixes.
//
// Names are held in their dotted text form without the final dot ("_p2p._udp.local");
// they compare case-insensitively for ASCII letters (`names_equal`).
//
// Plain values and free functions: use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/expected.h"

namespace narvo::p2p::mdns {

enum class RecordType : std::uint16_t {
  A = 1,
  Ptr = 12,
  Txt = 16,
  Aaaa = 28,
  Srv = 33,
  Any = 255,
};

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kMaxNameLength = 255;   // wire form, with the length bytes and the root
inline constexpr std::size_t kMaxLabelLength = 63;

// Header flag bits.
inline constexpr std::uint16_t kFlagResponse = 0x8000;       // QR
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;  // AA
inline constexpr std::uint16_t kFlagTruncated = 0x0200;      // TC

enum class DnsError {
  truncated = 1,      // the packet ends inside a field
  bad_label,          // a label longer than 63 bytes, or a reserved label type
  name_too_long,      // a name over 255 bytes in wire form
  bad_pointer,        // a compression pointer that does not point strictly backwards
  bad_rdata,          // record data that does not match its type or its length
};

std::string_view dns_error_message(DnsError e);

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;  // without the unicast-response bit
  bool unicast_response = false;    // the top bit of the class (QU)

  friend bool operator==(const Question&, const Question&) = default;
};

struct PtrData {
  std::string target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
struct AData {
  std::array<std::uint8_t, 4> addr{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AaaaData {
  std::array<std::uint8_t, 16> addr{};
  friend bool operator==(const AaaaData&, const AaaaData&) = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};
struct RawData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};

using RecordData = std::variant<PtrData, TxtData, AData, AaaaData, SrvData, RawData>;

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;         // the top bit of the class
  std::uint32_t ttl = 0;            // seconds
  // Decoded for PTR, TXT, A, AAAA and SRV; RawData for every other type. When writing, the
  // data is written as it is held, whatever `type` says.
  RecordData data;

  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Reads one DNS message. Bytes after the last record that the header counts are ignored.
Expected<Message, DnsError> parse_message(std::span<const std::uint8_t> packet);

// Writes one DNS message, compressing repeated name suffixes. A name with an empty label
// or a label over 63 bytes is `bad_label`, a name over 255 bytes `name_too_long`, a TXT
// string over 255 bytes or a record over 65535 bytes of data `bad_rdata`.
Expected<std::vector<std::uint8_t>, DnsError> write_message(const Message& message);

// ASCII case-insensitive comparison of two names (DNS names are case-insensitive).
bool names_equal(std::string_view a, std::string_view b);

}  // namespace narvo::p2p::mdns
