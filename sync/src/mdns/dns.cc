/*
 * Parses and builds DNS messages as mDNS uses them. parse_message reads the header, then the
 * questions and the three record sections, through a bounds-checked Reader that follows name
 * compression and decodes known record types into typed data. write_message does the reverse
 * through a Writer that compresses repeated name suffixes, matching them without regard to ASCII
 * case. Both sides stop at the first error and return a DnsError, never a partial message;
 * names_equal compares names with the same case folding the writer uses for its keys.
 */
#include "sync/src/mdns/dns.h"

#include <map>
#include <utility>

namespace narvo::p2p::mdns {

std::string_view dns_error_message(DnsError e) {
  switch (e) {
    case DnsError::truncated: return "truncated DNS message";
    case DnsError::bad_label: return "bad DNS label";
    case DnsError::name_too_long: return "DNS name too long";
    case DnsError::bad_pointer: return "bad DNS compression pointer";
    case DnsError::bad_rdata: return "bad DNS record data";
  }
  return "DNS error";
}

namespace {

// Folds only A to Z; every other byte, including non-ASCII ones, is left unchanged, so the result
// does not depend on locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the packet. Every read checks the bytes left; `pos` never passes `end`.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : p_(packet) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return p_.size() - pos_; }

  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    // Big-endian (network order): the bytes 0x01 0x02 read as 0x0102, which is 258.
    v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) |
        (std::uint32_t{p_[pos_ + 2]} << 8) | std::uint32_t{p_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (left() < n) return false;
    out = p_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  void seek(std::size_t pos) { pos_ = pos; }  // callers pass a position within the packet

  // Reads a name starting at the cursor, following compression pointers. The cursor ends
  // after the name's own bytes (after the first pointer, if any).
  //
  // Termination: a pointer must point strictly before the start of the run of labels that
  // led to it (`floor`), and `floor` then drops to its target, so every jump goes further
  // back and there are at most as many jumps as bytes; the wire length bound stops the rest.
  Expected<std::string, DnsError> name() {
    std::string out;
    // Starts at 1 for the terminating zero byte; each label adds its length plus its length byte,
    // so "a.bc" counts 1 + 2 + 3 = 6.
    std::size_t wire_len = 1;  // the root label
    std::size_t at = pos_;
    // `floor` is the target of the last jump (at first, the name's start), and every further
    // pointer must land strictly below it.
    std::size_t floor = pos_;
    bool jumped = false;
    for (;;) {
      if (at >= p_.size()) return unexpected(DnsError::truncated);
      const std::uint8_t len = p_[at];
      // The top two bits 11 mark a pointer whose low 14 bits give the offset; for example, 0xC0
      // 0x0C points at offset 12.
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= p_.size()) return unexpected(DnsError::truncated);
        const std::size_t target = (std::size_t{len & 0x3fu} << 8) | p_[at + 1];
        if (target >= floor) return unexpected(DnsError::bad_pointer);
        // Only the first pointer decides where the cursor resumes; later jumps happen inside the
        // referenced bytes and leave pos_ alone.
        if (!jumped) {
          pos_ = at + 2;
          jumped = true;
        }
        floor = target;
        at = target;
        continue;
      }
      if ((len & 0xc0) != 0) return unexpected(DnsError::bad_label);  // 0x40, 0x80: reserved
      if (len == 0) {
        // With no pointer, the cursor resumes just past the terminating zero byte.
        if (!jumped) pos_ = at + 1;
        return out;
      }
      wire_len += std::size_t{len} + 1;
      // The length bound is checked before the label's bytes, so an overlong name fails as
      // name_too_long even when the packet also ends early.
      if (wire_len > kMaxNameLength) return unexpected(DnsError::name_too_long);
      if (at + 1 + len > p_.size()) return unexpected(DnsError::truncated);
      // Labels are joined with dots and copied as raw bytes, so a label that itself contains a dot
      // is not told apart; the root name gives an empty string.
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1 + std::size_t{len};
    }
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

Expected<Question, DnsError> read_question(Reader& r) {
  Question q;
  auto name = r.name();
  if (!name) return unexpected(name.error());
  q.name = std::move(*name);
  std::uint16_t cls = 0;
  if (!r.u16(q.type) || !r.u16(cls)) return unexpected(DnsError::truncated);
  // The top bit of the class is the mDNS unicast-response flag and is split off; for example,
  // 0x8001 gives unicast_response true and qclass 1.
  q.unicast_response = (cls & 0x8000) != 0;
  q.qclass = cls & 0x7fff;
  return q;
}

// Decodes the record data of `type` from the `rdlen` bytes at the cursor. Names inside may
// point anywhere earlier in the packet, but their own bytes must lie within the data.
Expected<RecordData, DnsError> read_rdata(Reader& r, std::uint16_t type, std::size_t rdlen) {
  const std::size_t start = r.pos();
  const std::size_t end = start + rdlen;  // checked against the packet by the caller
  auto name_within = [&]() -> Expected<std::string, DnsError> {
    auto n = r.name();
    if (!n) return n;
    // A compressed name may jump to bytes outside the data; only the cursor after the name's own
    // bytes is compared with `end`.
    if (r.pos() > end) return unexpected(DnsError::bad_rdata);
    return n;
  };
  switch (static_cast<RecordType>(type)) {
    case RecordType::Ptr: {
      auto n = name_within();
      if (!n) return unexpected(n.error());
      // PTR data must be exactly one name; any trailing bytes are bad_rdata.
      if (r.pos() != end) return unexpected(DnsError::bad_rdata);
      return RecordData{PtrData{std::move(*n)}};
    }
    case RecordType::Txt: {
      TxtData txt;
      while (r.pos() < end) {
        std::uint8_t len = 0;
        std::span<const std::uint8_t> s;
        if (!r.u8(len)) return unexpected(DnsError::truncated);
        // Each character-string is a length byte followed by that many bytes. A string that would
        // run past rdlen is bad_rdata, and an rdlen of zero gives an empty list.
        if (r.pos() + len > end) return unexpected(DnsError::bad_rdata);
        if (!r.bytes(len, s)) return unexpected(DnsError::truncated);
        txt.strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      return RecordData{std::move(txt)};
    }
    case RecordType::A: {
      AData a;
      std::span<const std::uint8_t> s;
      // rdlen must equal the address size exactly; any other length is bad_rdata rather than
      // truncated.
      if (rdlen != a.addr.size() || !r.bytes(a.addr.size(), s)) return unexpected(DnsError::bad_rdata);
      std::copy(s.begin(), s.end(), a.addr.begin());
      return RecordData{a};
    }
    case RecordType::Aaaa: {
      AaaaData a;
      std::span<const std::uint8_t> s;
      if (rdlen != a.addr.size() || !r.bytes(a.addr.size(), s)) return unexpected(DnsError::bad_rdata);
      std::copy(s.begin(), s.end(), a.addr.begin());
      return RecordData{a};
    }
    case RecordType::Srv: {
      SrvData srv;
      // 7 is the three 16-bit fields plus the shortest target, the one-byte root name.
      if (rdlen < 7 || !r.u16(srv.priority) || !r.u16(srv.weight) || !r.u16(srv.port)) {
        return unexpected(DnsError::bad_rdata);
      }
      auto n = name_within();
      if (!n) return unexpected(n.error());
      if (r.pos() != end) return unexpected(DnsError::bad_rdata);
      srv.target = std::move(*n);
      return RecordData{std::move(srv)};
    }
    default: {
      std::span<const std::uint8_t> s;
      // Unknown types keep their data as raw bytes, and any names inside them are not interpreted.
      if (!r.bytes(rdlen, s)) return unexpected(DnsError::truncated);
      return RecordData{RawData{std::vector<std::uint8_t>(s.begin(), s.end())}};
    }
  }
}

Expected<ResourceRecord, DnsError> read_record(Reader& r) {
  ResourceRecord rr;
  auto name = r.name();
  if (!name) return unexpected(name.error());
  rr.name = std::move(*name);
  std::uint16_t cls = 0;
  std::uint16_t rdlen = 0;
  if (!r.u16(rr.type) || !r.u16(cls) || !r.u32(rr.ttl) || !r.u16(rdlen)) {
    return unexpected(DnsError::truncated);
  }
  // Class and flag share one field, as in questions; here the top bit is the mDNS cache-flush bit.
  rr.cache_flush = (cls & 0x8000) != 0;
  rr.rclass = cls & 0x7fff;
  // This check against the bytes left is what read_rdata relies on when it computes `end`.
  if (rdlen > r.left()) return unexpected(DnsError::truncated);
  auto data = read_rdata(r, rr.type, rdlen);
  if (!data) return unexpected(data.error());
  rr.data = std::move(*data);
  return rr;
}

// Writes into a growing buffer; remembers where each name suffix was written so later
// names can point at it.
class Writer {
 public:
  std::vector<std::uint8_t>& out() { return out_; }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  bool name(std::string_view name, DnsError& err) {
    std::vector<std::string_view> labels;
    std::size_t wire_len = 1;
    // Splits on dots and rejects empty labels (as in "a..b" or a leading or trailing dot) and
    // labels over kMaxLabelLength; the empty name writes only the root byte.
    if (!name.empty()) {
      std::size_t i = 0;
      for (;;) {
        const std::size_t dot = name.find('.', i);
        const std::string_view label = name.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        if (label.empty() || label.size() > kMaxLabelLength) {
          err = DnsError::bad_label;
          return false;
        }
        labels.push_back(label);
        wire_len += label.size() + 1;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
      }
    }
    if (wire_len > kMaxNameLength) {
      err = DnsError::name_too_long;
      return false;
    }
    // Tries each suffix from longest to shortest. The first one already written becomes a two-byte
    // pointer that ends the name; otherwise this label is written and its suffix recorded. For
    // example, "b.local" written after "a.local" gives the label "b" and then a pointer to
    // "local".
    for (std::size_t k = 0; k < labels.size(); ++k) {
      std::string key;
      for (std::size_t j = k; j < labels.size(); ++j) {
        if (j > k) key.push_back('.');
        for (char c : labels[j]) key.push_back(ascii_lower(c));
      }
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xc000 | it->second));
        return true;
      }
      // Only offsets below 0x3fff are recorded, which keeps every pointer target within a
      // pointer's 14 bits.
      if (out_.size() < 0x3fff) suffixes_.emplace(std::move(key), static_cast<std::uint16_t>(out_.size()));
      u8(static_cast<std::uint8_t>(labels[k].size()));
      out_.insert(out_.end(), labels[k].begin(), labels[k].end());
    }
    u8(0);
    return true;
  }

 private:
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::uint16_t> suffixes_;
};

bool write_record(Writer& w, const ResourceRecord& rr, DnsError& err) {
  if (!w.name(rr.name, err)) return false;
  w.u16(rr.type);
  w.u16(static_cast<std::uint16_t>((rr.rclass & 0x7fff) | (rr.cache_flush ? 0x8000 : 0)));
  w.u32(rr.ttl);
  // The rdlength field is written as zero and patched afterwards, because compressed names make
  // the data's size unknown beforehand.
  const std::size_t len_at = w.out().size();
  w.u16(0);
  const std::size_t start = w.out().size();
  bool ok = std::visit(
      [&](const auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, PtrData>) {
          return w.name(d.target, err);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          for (const std::string& s : d.strings) {
            // A character-string's length must fit in its single length byte.
            if (s.size() > 255) {
              err = DnsError::bad_rdata;
              return false;
            }
            w.u8(static_cast<std::uint8_t>(s.size()));
            w.out().insert(w.out().end(), s.begin(), s.end());
          }
          return true;
        } else if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AaaaData>) {
          w.out().insert(w.out().end(), d.addr.begin(), d.addr.end());
          return true;
        } else if constexpr (std::is_same_v<T, SrvData>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          return w.name(d.target, err);
        } else {
          w.out().insert(w.out().end(), d.bytes.begin(), d.bytes.end());
          return true;
        }
      },
      rr.data);
  if (!ok) return false;
  const std::size_t rdlen = w.out().size() - start;
  // An rdlength must fit in its 16-bit field.
  if (rdlen > 0xffff) {
    err = DnsError::bad_rdata;
    return false;
  }
  w.patch_u16(len_at, static_cast<std::uint16_t>(rdlen));
  return true;
}

}  // namespace

Expected<Message, DnsError> parse_message(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  Message m;
  std::uint16_t counts[4] = {};
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(counts[0]) || !r.u16(counts[1]) || !r.u16(counts[2]) ||
      !r.u16(counts[3])) {
    return unexpected(DnsError::truncated);
  }
  // The counts only bound the loops; each record is added once it has been read whole.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto q = read_question(r);
    if (!q) return unexpected(q.error());
    m.questions.push_back(std::move(*q));
  }
  std::vector<ResourceRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rr = read_record(r);
      if (!rr) return unexpected(rr.error());
      sections[s]->push_back(std::move(*rr));
    }
  }
  return m;
}

Expected<std::vector<std::uint8_t>, DnsError> write_message(const Message& m) {
  // Each section count is a 16-bit header field; a section with more entries fails as bad_rdata
  // before anything is written.
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      m.additionals.size() > 0xffff) {
    return unexpected(DnsError::bad_rdata);
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  DnsError err{};
  for (const Question& q : m.questions) {
    if (!w.name(q.name, err)) return unexpected(err);
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.qclass & 0x7fff) | (q.unicast_response ? 0x8000 : 0)));
  }
  // One Writer serves the whole message, so names in later records can point into the questions
  // and earlier records; a failure drops the partly written buffer.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const ResourceRecord& rr : *section) {
      if (!write_record(w, rr, err)) return unexpected(err);
    }
  }
  return std::move(w.out());
}

bool names_equal(std::string_view a, std::string_view b) {
  // Names of different lengths differ outright; otherwise bytes are compared after ASCII folding,
  // so "Local" equals "local".
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace narvo::p2p::mdns
