/*
 * Tests the mDNS message reader and writer against packets built byte by byte with `Packet`. One
 * test writes a message that uses every record data kind, reads it back equal, and checks that a
 * repeated name is compressed. Other tests read names through chains of backward pointers and run
 * a table of malformed packets, each of which must fail with its exact `DnsError`. The rest check
 * what the writer refuses and that name comparison ignores case.
 */
#include "sync/src/mdns/dns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace narvo::p2p::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packet building by hand, so the reader sees exactly the bytes a peer could send.
struct Packet {
  // The bytes built so far; every appender pushes onto the end and returns *this so that calls
  // chain.
  Bytes b;
  // The cast keeps only the low 8 bits of each int, so 0x1ff would be written as 0xff.
  Packet& raw(std::initializer_list<int> v) {
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // Big-endian, high byte first: 0x8400 becomes 0x84 0x00.
  Packet& u16(unsigned v) { return raw({static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)}); }
  // Writes the high half, then the low half: 120 becomes 00 00 00 78.
  Packet& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
  // Id 0, then the flags and the question, answer, authority and additional counts, which is
  // kHeader (12) bytes.
  Packet& header(unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
    return u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // A length byte and then the text; label("") writes only the zero byte, which is how the tests
  // end a name or write an empty TXT string.
  Packet& label(std::string_view s) {
    b.push_back(static_cast<std::uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Splits at each dot and adds the terminating zero: "a.local" becomes 1 'a' 5 "local" 0. An
  // empty name skips the loop and writes only the zero.
  Packet& name(std::string_view dotted) {
    std::size_t i = 0;
    while (i <= dotted.size() && !dotted.empty()) {
      std::size_t dot = dotted.find('.', i);
      if (dot == std::string_view::npos) dot = dotted.size();
      label(dotted.substr(i, dot - i));
      i = dot + 1;
    }
    return raw({0});
  }
  // Sets the top two bits that mark a compression pointer and puts the offset in the lower 14:
  // pointer(12) gives c0 0c.
  Packet& pointer(unsigned offset) { return u16(0xc000 | offset); }
  Packet& str(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

constexpr unsigned kPtr = 12, kTxt = 16, kA = 1, kSrv = 33;
// The header length, so the first name in any packet built here starts at offset 12.
constexpr std::size_t kHeader = 12;

TEST(DnsMessage, WrittenMessageReadsBackEqualAndIsCompressed) {
  Message m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back(Question{"_p2p._udp.local", kPtr, kClassIn, true});
  m.answers.push_back(ResourceRecord{"_p2p._udp.local", kPtr, kClassIn, false, 360, PtrData{"abc._p2p._udp.local"}});
  m.additionals.push_back(ResourceRecord{"abc._p2p._udp.local", kTxt, kClassIn, true, 360,
                                         TxtData{{"dnsaddr=/ip4/127.0.0.1/tcp/1/p2p/x", ""}}});
  m.additionals.push_back(ResourceRecord{"abc._p2p._udp.local", kSrv, kClassIn, true, 120,
                                         SrvData{1, 2, 4001, "abc.p2p.local"}});
  m.additionals.push_back(ResourceRecord{"abc.p2p.local", kA, kClassIn, true, 120, AData{{10, 0, 0, 7}}});
  m.additionals.push_back(ResourceRecord{"abc.p2p.local", 28, kClassIn, true, 120,
                                         AaaaData{{0xfe, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}});
  // Type 99 has no decoder of its own, so its rdata stays as raw bytes.
  m.additionals.push_back(ResourceRecord{"abc.p2p.local", 99, kClassIn, false, 5, RawData{{1, 2, 3}}});

  auto bytes = write_message(m);
  ASSERT_TRUE(bytes);
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back) << dns_error_message(back.error());
  EXPECT_EQ(*back, m);

  // "_p2p._udp.local" is written once; every later use is a pointer to it.
  const std::string text(bytes->begin(), bytes->end());
  std::size_t count = 0;
  // The answer's target, "abc._p2p._udp.local", also contains "_p2p". A count of one therefore
  // means its suffix was also written as a pointer.
  for (std::size_t at = text.find("_p2p"); at != std::string::npos; at = text.find("_p2p", at + 1)) ++count;
  EXPECT_EQ(count, 1u);
}

TEST(DnsMessage, ReadsNamesThroughBackwardPointers) {
  // Question "_p2p._udp.local" at offset 12; the answer's owner is a pointer to it, the PTR
  // target is a label followed by a pointer, the TXT owner a pointer to that target.
  Packet p;
  // The question name takes 17 bytes (1+4+1+4+1+5+1), from offset 12 to 28, and its type and class
  // end at 32.
  p.header(0x8400, 1, 2, 0, 0).name("_p2p._udp.local").u16(kPtr).u16(1);
  p.pointer(kHeader).u16(kPtr).u16(1).u32(120);
  // The rdlength is written as 0 first and patched once the target's size is known.
  const std::size_t rdlen_at = p.b.size();
  p.u16(0);
  const std::size_t target = p.b.size();
  // "peer" (5 bytes) plus a 2-byte pointer makes an rdlength of 7; only the low byte is patched,
  // which is enough below 256.
  p.label("peer").pointer(kHeader);
  p.b[rdlen_at + 1] = static_cast<std::uint8_t>(p.b.size() - target);
  // Class 0x8001 carries the cache-flush bit over class IN. The rdlength of 5 is "k=v" (4 bytes)
  // plus the empty string (1).
  p.pointer(static_cast<unsigned>(target)).u16(kTxt).u16(0x8001).u32(7).u16(5).label("k=v").label("");

  auto m = parse_message(p.b);
  ASSERT_TRUE(m) << dns_error_message(m.error());
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name, "_p2p._udp.local");
  EXPECT_EQ(std::get<PtrData>(m->answers[0].data).target, "peer._p2p._udp.local");
  EXPECT_EQ(m->answers[1].name, "peer._p2p._udp.local");
  EXPECT_TRUE(m->answers[1].cache_flush);
  EXPECT_EQ(m->answers[1].rclass, kClassIn);
  EXPECT_EQ(std::get<TxtData>(m->answers[1].data).strings, (std::vector<std::string>{"k=v", ""}));
}

// A packet with one question whose name starts at offset 12, built by `f`.
Bytes question_with(void (*f)(Packet&)) {
  // No records follow the question, so whatever `f` appends starts at offset 12.
  Packet p;
  p.header(0, 1, 0, 0, 0);
  f(p);
  return p.b;
}

// A response with one record of `type` and the given rdata.
Bytes record_with(unsigned type, std::initializer_list<int> rdata, int rdlen = -1) {
  Packet p;
  p.header(0x8400, 0, 1, 0, 0).name("a.local").u16(type).u16(1).u32(10);
  // With the default rdlen of -1 the real rdata size is used. Any other value lets a case claim a
  // length that differs from the bytes present.
  p.u16(rdlen < 0 ? static_cast<unsigned>(rdata.size()) : static_cast<unsigned>(rdlen)).raw(rdata);
  return p.b;
}

struct BadCase {
  const char* what;
  Bytes packet;
  DnsError error;
};

TEST(DnsMessage, RejectsMalformedPackets) {
  // Each label is 2 bytes, so 128 × 2 plus the zero comes to 257.
  std::string long_name;  // 128 one-letter labels: 257 bytes on the wire
  for (int i = 0; i < 128; ++i) long_name += (i ? ".a" : "a");
  // 253 characters are 127 letters and 126 dots: 127 × 2 + 1 = 255 bytes.
  const std::string max_name = long_name.substr(0, 253);  // 127 labels: 255 bytes, the limit

  // In "pointer forward" the pointer at offset 12 targets 14, after itself. In "counts claim more"
  // the header is complete but the first question has no bytes to read.
  const std::vector<BadCase> cases = {
      {"header cut", Packet().raw({0, 0, 0, 0, 0}).b, DnsError::truncated},
      {"counts claim more than there is", Packet().header(0, 0xffff, 0xffff, 0xffff, 0xffff).b, DnsError::truncated},
      {"name cut inside a label", question_with([](Packet& p) { p.raw({5, 'a', 'b'}); }), DnsError::truncated},
      {"name without end", question_with([](Packet& p) { p.label("abc"); }), DnsError::truncated},
      {"question cut after name", question_with([](Packet& p) { p.name("a").raw({0}); }), DnsError::truncated},
      {"label type 0x40", question_with([](Packet& p) { p.raw({0x40, 'a', 0}); }), DnsError::bad_label},
      {"label type 0x80", question_with([](Packet& p) { p.raw({0x80, 'a', 0}); }), DnsError::bad_label},
      {"pointer to itself", question_with([](Packet& p) { p.pointer(kHeader); }), DnsError::bad_pointer},
      {"pointer forward", question_with([](Packet& p) { p.pointer(kHeader + 2).name("a"); }), DnsError::bad_pointer},
      {"pointer past the end", question_with([](Packet& p) { p.pointer(0x3fff); }), DnsError::bad_pointer},
      {"pointer cut", question_with([](Packet& p) { p.raw({0xc0}); }), DnsError::truncated},
      {"loop through two pointers",
       // offset 12: "a" then a pointer to 17; offset 17: "b" then a pointer back to 12.
       question_with([](Packet& p) { p.label("a").pointer(kHeader + 5).raw({0}).label("b").pointer(kHeader); }),
       DnsError::bad_pointer},
      {"loop into the middle of a name",
       // offset 12: "a", "b", then a pointer to "b" at 14.
       question_with([](Packet& p) { p.label("a").label("b").pointer(kHeader + 2); }), DnsError::bad_pointer},
      {"name over 255 bytes", question_with([](Packet& p) {
         // 257 bytes of name must give name_too_long, even though a complete type and class follow
         // it.
         for (int i = 0; i < 128; ++i) p.label("a");
         p.raw({0}).u16(1).u16(1);
       }),
       DnsError::name_too_long},
      {"rdlength past the packet", record_with(kA, {1, 2, 3, 4}, 9), DnsError::truncated},
      {"A of 3 bytes", record_with(kA, {1, 2, 3}), DnsError::bad_rdata},
      {"TXT string past its rdata", record_with(kTxt, {5, 'a', 'b', 'c', 'd', 'e'}, 4), DnsError::bad_rdata},
      {"TXT string past the packet", record_with(kTxt, {9, 'a'}, 2), DnsError::bad_rdata},
      {"PTR name runs past its rdata", record_with(kPtr, {1, 'x', 0}, 2), DnsError::bad_rdata},
      {"PTR with bytes after its name", record_with(kPtr, {1, 'x', 0, 7}), DnsError::bad_rdata},
      {"SRV too short", record_with(kSrv, {0, 1, 0, 2}), DnsError::bad_rdata},
      {"record cut inside the ttl", Packet().header(0x8400, 0, 1, 0, 0).name("a").u16(1).u16(1).raw({0, 0}).b,
       DnsError::truncated},
  };
  // Each case must fail with exactly its listed error; c.what names the case that failed.
  for (const BadCase& c : cases) {
    auto m = parse_message(c.packet);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what;
  }

  // The longest legal name still reads.
  Packet ok;
  ok.header(0, 1, 0, 0, 0).name(max_name).u16(1).u16(1);
  auto m = parse_message(ok.b);
  ASSERT_TRUE(m) << dns_error_message(m.error());
  EXPECT_EQ(m->questions[0].name, max_name);
}

TEST(DnsMessage, PointerChainsThatOnlyGoBackAreRead) {
  // Three questions: "local" at offset 12, "_udp" + a pointer to it at 23, "_p2p" + a
  // pointer to that at 34.
  Packet p;
  p.header(0, 3, 0, 0, 0);
  // "local" takes 7 bytes (12 to 18), and its type and class run to 22.
  p.name("local").u16(kPtr).u16(1);                       // 12..22
  p.label("_udp").pointer(kHeader).u16(kPtr).u16(1);      // 23..33
  // Class 0x8001 is read as the unicast-response bit plus class IN.
  p.label("_p2p").pointer(23).u16(kPtr).u16(0x8001);      // 34..
  auto m = parse_message(p.b);
  ASSERT_TRUE(m) << dns_error_message(m.error());
  EXPECT_EQ(m->questions[2].name, "_p2p._udp.local");
  EXPECT_TRUE(m->questions[2].unicast_response);
  EXPECT_EQ(m->questions[2].qclass, kClassIn);
}

TEST(DnsMessage, TrailingBytesAndUnknownTypesAreKept) {
  Bytes pkt = record_with(99, {1, 2, 3});
  pkt.push_back(0xee);  // past the counted records: ignored
  auto m = parse_message(pkt);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<RawData>(m->answers[0].data).bytes, (Bytes{1, 2, 3}));
}

TEST(DnsMessage, WriterRefusesWhatCannotBeEncoded) {
  // Builds a one-question message so that only the name can make writing fail.
  auto with_name = [](std::string name) {
    Message m;
    m.questions.push_back(Question{std::move(name), kPtr, kClassIn, false});
    return write_message(m);
  };
  // A 64-byte label is over the 63-byte limit, and "a..local" holds an empty label.
  EXPECT_EQ(with_name(std::string(64, 'a') + ".local").error(), DnsError::bad_label);
  EXPECT_EQ(with_name("a..local").error(), DnsError::bad_label);
  std::string long_name;
  for (int i = 0; i < 128; ++i) long_name += (i ? ".a" : "a");
  // This 257-byte name is over the limit even though each label is legal.
  EXPECT_EQ(with_name(long_name).error(), DnsError::name_too_long);
  // A 63-byte label is the longest accepted.
  EXPECT_TRUE(with_name(std::string(63, 'a') + ".local"));

  Message m;
  // A single TXT string has a one-byte length, so 256 bytes cannot be encoded.
  m.answers.push_back(ResourceRecord{"a.local", kTxt, kClassIn, false, 1, TxtData{{std::string(256, 'x')}}});
  EXPECT_EQ(write_message(m).error(), DnsError::bad_rdata);
}

TEST(DnsMessage, NamesCompareWithoutCase) {
  EXPECT_TRUE(names_equal("_P2P._udp.LOCAL", "_p2p._UDP.local"));
  // The same prefix with a different length must still compare unequal.
  EXPECT_FALSE(names_equal("_p2p._udp.local", "_p2p._udp.locals"));
  EXPECT_FALSE(names_equal("a", "b"));
}

}  // namespace
}  // namespace narvo::p2p::mdns
