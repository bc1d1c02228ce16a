#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/src/json/reader.h"
#include "core/src/records.h"

namespace {

using namespace narvo::core;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string zeros32() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += i ? ",0" : "0";
  return s + "]";
}

std::string numbers(int n, int value = 1) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

TEST(Records, ChunkRefReadsAndWritesItsCompactForm) {
  const std::string text = "{\"hash\":" + zeros32() + ",\"size\":1}";
  auto r = chunk_ref_from_json(bytes_of(text));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->hints.empty());
  EXPECT_EQ(r->size, 1u);
  EXPECT_EQ(to_json(*r), text);

  ChunkRef with_hints = *r;
  with_hints.hints = {"a", "b\"c"};
  const std::string hinted = to_json(with_hints);
  EXPECT_EQ(hinted, "{\"hash\":" + zeros32() + ",\"size\":1,\"hints\":[\"a\",\"b\\\"c\"]}");
  auto back = chunk_ref_from_json(bytes_of(hinted));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, with_hints);

  // The array form: hints may be left out.
  auto arr = chunk_ref_from_json(bytes_of("[" + zeros32() + ",7]"));
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->size, 7u);
}

TEST(Records, FileEntryFormsRoundTrip) {
  auto arr = file_entry_from_json(bytes_of(R"(["a",1,2,[]])"));
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->path, "a");
  EXPECT_EQ(arr->modified, 1u);
  EXPECT_EQ(arr->size, 2u);
  EXPECT_TRUE(arr->chunks.empty());

  FileEntry e;
  e.path = "/home/ü/x\ty";
  e.modified = UINT64_MAX;
  e.size = 4294967296;
  ChunkRef c;
  for (std::size_t i = 0; i < 32; ++i) c.hash[i] = static_cast<std::uint8_t>(255 - i);
  c.size = UINT32_MAX;
  e.chunks = {c, c};
  const std::string text = to_json(e);
  EXPECT_EQ(text.substr(0, 73), "{\"path\":\"/home/ü/x\\ty\",\"modified\":18446744073709551615,\"size\":4294967296");
  auto back = file_entry_from_json(bytes_of(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);

  // Extra members are skipped; white space around the document is fine.
  auto extra = file_entry_from_json(bytes_of(" {\"x\":{\"y\":[1,{}]},\"chunks\":[],\"size\":2,\"modified\":1,\"path\":\"p\"}\n"));
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->path, "p");
}

TEST(Records, ChunkDataWithEmptyData) {
  ChunkData d;
  d.hash[0] = 0xab;
  const std::string text = to_json(d);
  EXPECT_EQ(text.find(",\"data\":[]}"), text.size() - 11);
  auto back = chunk_data_from_json(bytes_of(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  d.data = {0, 1, 255};
  EXPECT_EQ(to_json(d).substr(to_json(d).size() - 18), ",\"data\":[0,1,255]}");
}

TEST(Records, ReadingErrors) {
  struct Case {
    std::string json;
    std::string message;
    int which;  // 0 FileEntry, 1 ChunkRef, 2 ChunkData
  };
  const std::string h = zeros32();
  const Case cases[] = {
      {R"(["a",1,2])", "invalid length 3, expected struct FileEntry with 4 elements at line 1 column 9", 0},
      {R"(["a",1,2,[],5])", "trailing characters at line 1 column 13", 0},
      {R"({"path":"a","size":2,"chunks":[]})", "missing field `modified` at line 1 column 33", 0},
      {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18", 0},
      {R"({"path":"a","modified":-1,"size":2,"chunks":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 25", 0},
      {R"({"path":"a","modified":1.5,"size":2,"chunks":[]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 26", 0},
      {R"({"path":"a","modified":18446744073709551616,"size":2,"chunks":[]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 43", 0},
      {R"({"path":"a","modified":1e400,"size":2,"chunks":[]})", "number out of range at line 1 column 28", 0},
      {R"({"path":"a","modified":01,"size":2,"chunks":[]})", "invalid number at line 1 column 25", 0},
      {R"({"path":"a","modified":1,"size":2,"chunks":{}})", "invalid type: map, expected a sequence at line 1 column 43", 0},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2", 0},
      {"7", "invalid type: integer `7`, expected struct FileEntry at line 1 column 1", 0},
      {"{\"path\":\"a\xff\"}", "invalid unicode code point at line 1 column 12", 0},
      {"{\"hash\":" + numbers(31) + ",\"size\":1}",
       "invalid length 31, expected an array of length 32 at line 1 column 71", 1},
      {"{\"hash\":" + numbers(33) + ",\"size\":1}", "trailing characters at line 1 column 74", 1},
      {"{\"hash\":[256],\"size\":1}", "invalid value: integer `256`, expected u8 at line 1 column 12", 1},
      {"{\"hash\":\"00\",\"size\":1}",
       "invalid type: string \"00\", expected an array of length 32 at line 1 column 12", 1},
      {"{\"hash\":" + h + ",\"size\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 91", 1},
      {"{\"hash\":" + h + ",\"size\":1,\"hints\":null}",
       "invalid type: null, expected a sequence at line 1 column 95", 1},
      {"[" + h + "]", "invalid length 1, expected struct ChunkRef with 3 elements at line 1 column 67", 1},
      {"{\"hash\":" + h + ",\"data\":\"AAEC\"}",
       "invalid type: string \"AAEC\", expected a sequence at line 1 column 87", 2},
      {"{\"hash\":" + h + "}", "missing field `data` at line 1 column 74", 2},
      {"[" + h + ",[1,2,]]", "trailing comma at line 1 column 73", 2},
  };
  for (const auto& c : cases) {
    std::string msg;
    if (c.which == 0) {
      auto r = file_entry_from_json(bytes_of(c.json));
      ASSERT_FALSE(r) << c.json;
      msg = r.error().message();
    } else if (c.which == 1) {
      auto r = chunk_ref_from_json(bytes_of(c.json));
      ASSERT_FALSE(r) << c.json;
      msg = r.error().message();
    } else {
      auto r = chunk_data_from_json(bytes_of(c.json));
      ASSERT_FALSE(r) << c.json;
      msg = r.error().message();
    }
    EXPECT_EQ(msg, c.message) << c.json;
  }
  // A u64 takes what a u32 refuses.
  auto big = file_entry_from_json(bytes_of(R"({"path":"a","modified":1,"size":4294967296,"chunks":[]})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size, 4294967296u);
}

// Chunk ids and member names in the forms that are read by the short paths and in every
// form next to them that is not: each is read, or refused with the same text and position,
// as by the element-by-element reading.
TEST(Records, ChunkIdsAndMemberNamesInEveryNeighbouringForm) {
  // A hash of 32 elements: element i is `at[i]` where given, else its index.
  auto hash = [](std::map<int, std::string> at, std::string sep = ",", std::string close = "]") {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += (i ? sep : "") + (at.count(i) ? at[i] : std::to_string(i));
    return s + close;
  };
  auto ref = [](const std::string& h, const std::string& rest = "") { return "{\"hash\":" + h + ",\"size\":7" + rest + "}"; };
  struct Case {
    std::string json;
    std::string error;  // empty: read, with hash[0], hash[31] and size as below
    int first = 0, last = 31;
  };
  const Case cases[] = {
      {ref(hash({})), ""},
      {ref(hash({{0, "255"}, {31, "0"}})), "", 255, 0},
      {ref(hash({}, ", ")), ""},
      {ref(hash({}, ",", " ]")), ""},
      {ref(" " + hash({})), ""},
      {ref(hash({{3, "03"}})), "invalid number at line 1 column 17"},
      {ref(hash({{0, "00"}})), "invalid number at line 1 column 11"},
      {ref(hash({{5, "1000"}})), "invalid value: integer `1000`, expected u8 at line 1 column 23"},
      {ref(hash({{5, "256"}})), "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {ref(hash({{5, "-1"}})), "invalid value: integer `-1`, expected u8 at line 1 column 21"},
      {ref(hash({{5, "1.5"}})), "invalid type: floating point `1.5`, expected u8 at line 1 column 22"},
      {ref(hash({{5, "1e2"}})), "invalid type: floating point `100.0`, expected u8 at line 1 column 22"},
      {ref(hash({{5, "\"5\""}})), "invalid type: string \"5\", expected u8 at line 1 column 22"},
      {ref(hash({}, ",", ",]")), "trailing comma at line 1 column 96"},
      {ref(hash({}, ",", "")), "trailing characters at line 1 column 96"},
      {"{\"hash\":[0,1,2", "EOF while parsing a list at line 1 column 14"},
      {"{\"hash\":[0,1,", "EOF while parsing a value at line 1 column 13"},
      // Member names.
      {"{\"h\\u0061sh\":" + hash({}) + ",\"size\":7}", ""},
      {ref(hash({}), ",\"h\\u0069nts\":[\"x\"]"), ""},
      {ref(hash({}), ",\"other\":{\"size\":[1]}"), ""},
      {ref(hash({}), ",\"h\\u0061sh\":[]"), "duplicate field `hash` at line 1 column 116"},
      {ref(hash({}), ",\"si\xff\":1"), "invalid unicode code point at line 1 column 110"},
      {ref(hash({}), ",\"si\x01\":1"), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 109"},
      {ref(hash({}), ",\"si"), "EOF while parsing a string at line 1 column 109"},
      {ref(hash({}), ","), "trailing comma at line 1 column 106"},
      {"{\"hash\":" + hash({}) + ",\"size\":7,", "EOF while parsing a value at line 1 column 105"},
      {"{\"hash\":" + hash({}) + ",\"size\":7,  ", "EOF while parsing a value at line 1 column 107"},
      {ref(hash({}), ",7:1"), "key must be a string at line 1 column 106"},
      {ref(hash({}), " \"hints\":[]"), "expected `,` or `}` at line 1 column 106"},
      {"{7:1}", "key must be a string at line 1 column 2"},
      {"{,\"size\":1}", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = chunk_ref_from_json(bytes_of(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      EXPECT_EQ(r->hash[0], c.first) << c.json;
      EXPECT_EQ(r->hash[31], c.last) << c.json;
      EXPECT_EQ(r->size, 7u) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
}

// Entries are read from their compact written form directly; every other text goes to the
// element-by-element reading. Whatever the text, the outcome is that reading's: the same
// value, or the same error text and position.
class CompactFileEntries : public ::testing::Test {
 protected:
  // No escapes in its compact form: read whole by the direct reading.
  static FileEntry sample() {
    FileEntry e;
    e.path = "/home/ü/a{b";
    e.modified = 1700000000;
    e.size = 18446744073709551615u;
    ChunkRef c;
    for (std::size_t i = 0; i < 32; ++i) c.hash[i] = static_cast<std::uint8_t>(i * 37);
    c.size = 4294967295u;
    c.hints = {"h1", "", "x{[", "ünï"};
    e.chunks = {c, ChunkRef{}, c};
    return e;
  }

  // Also: a text taken as its own written form is exactly that, and every escape-free
  // text that is its entry's written form is taken so.
  static void expect_as_general(const std::string& text) {
    auto fast = file_entry_from_json(bytes_of(text));
    auto general = json::read_document(bytes_of(text), read_file_entry_members);
    const bool as_is = is_written_file_entry(bytes_of(text));
    if (as_is) {
      ASSERT_TRUE(general) << text;
      EXPECT_EQ(to_json(*general), text);
    } else if (general && text.find('\\') == std::string::npos) {
      EXPECT_NE(to_json(*general), text);
    }
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (fast) {
      EXPECT_EQ(*fast, *general) << text;
      EXPECT_EQ(fast->chunks.capacity(), fast->chunks.size()) << text;
    } else {
      EXPECT_EQ(fast.error().message(), general.error().message()) << text;
    }
    // Inside a larger document (as in an answer's list), where the text need not end the
    // input: the same value, or the same error at the same place.
    const std::string list = " [" + text + ",\n" + text + "] ";
    const auto read_list = [](auto element) {
      return [element](json::Reader& r) { return json::read_list<FileEntry>(r, element); };
    };
    auto fast_list = json::read_document(bytes_of(list), read_list(read_file_entry));
    auto general_list = json::read_document(bytes_of(list), read_list(read_file_entry_members));
    ASSERT_EQ(fast_list.has_value(), general_list.has_value()) << list;
    if (fast_list) {
      EXPECT_EQ(*fast_list, *general_list) << list;
      for (const auto& e : *fast_list) EXPECT_EQ(e.chunks.capacity(), e.chunks.size()) << list;
    } else {
      EXPECT_EQ(fast_list.error().message(), general_list.error().message()) << list;
    }
  }
};

TEST_F(CompactFileEntries, ReadAsTheGeneralReaderReadsThem) {
  const std::string text = to_json(sample());
  ASSERT_EQ(text.find('\\'), std::string::npos);
  auto back = file_entry_from_json(bytes_of(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
  EXPECT_TRUE(is_written_file_entry(bytes_of(text)));
  EXPECT_TRUE(is_written_file_entry(bytes_of(to_json(FileEntry{}))));
  EXPECT_EQ(back->chunks.capacity(), 3u);
  EXPECT_EQ(back->chunks[0].hints.size(), 4u);

  // Each case replaces the first `from` in the compact text by `to`.
  const std::pair<std::string, std::string> changes[] = {
      {"{\"path\"", " {\"path\""},
      {"}]}", "}]} "},
      {"}]}", "}]}x"},
      {"}]}", "}]"},
      {"\"modified\":1700000000", "\"modified\":01700000000"},
      {"\"modified\":1700000000", "\"modified\":0"},
      {"\"modified\":1700000000", "\"modified\":00"},
      {"\"modified\":1700000000", "\"modified\":1700000000.0"},
      {"\"modified\":1700000000", "\"modified\":17e8"},
      {"\"modified\":1700000000", "\"modified\":-1"},
      {"\"modified\":1700000000", "\"modified\":\"1\""},
      {"18446744073709551615", "18446744073709551616"},
      {"18446744073709551615", "99999999999999999999"},
      {"4294967295", "4294967296"},
      {"4294967295", "0"},
      {"[0,37,", "[00,37,"},
      {"[0,37,", "[256,37,"},
      {"[0,37,", "[0, 37,"},
      {"[0,37,", "[0,37,1,"},
      {"[0,37,", "[37,"},
      {"[0,37,", "[255,37,"},
      {"[0,37,", "[25,37,"},
      {"[0,37,", "[1000,37,"},
      {"[0,37,", "[2550,37,"},
      {"[0,37,", "[260,37,"},
      {"[0,37,", "[300,37,"},
      {"[0,37,", "[249,37,"},
      {"[0,37,", "[199,37,"},
      {"[0,37,", "[0,037,"},
      {"[0,37,", "[0,-37,"},
      {",123]", ",1234]"},
      {",123]", ",0123]"},
      {",123]", ",123,]"},
      {",123]", ",123,4]"},
      {",123]", ",123 ]"},
      {"\"path\":\"/home", "\"path\":\"\\/home"},
      {"/home/ü", "/home/\xff"},
      {"/home/ü", "/home/\xc3"},
      {"/home/ü", "/home/\xed\xa0\x80"},
      {"/home/ü", "/home/\x01"},
      {"/home/ü", "/home/\x7f"},
      {"\"h1\"", "\"h\\u0031\""},
      {"\"h1\"", "\"h\\\"1\""},
      {"\"h1\",", "\"h1\" ,"},
      {"\"h1\",\"\",", ""},
      {"\"h1\",\"\",\"x{[\",\"ünï\"", ""},
      {",\"hints\":[\"h1\"", ",\"hints\":[],\"hints\":[\"h1\""},
      {",\"hints\":[\"h1\"", ",\"hints\":[\"h1\"],\"size\":3,\"hints\":[\"h1\""},
      {"\"size\":4294967295", "\"size\":4294967295,\"x\":1"},
      {"\"modified\":1700000000,\"size\":18446744073709551615",
       "\"size\":18446744073709551615,\"modified\":1700000000"},
      {"\"modified\"", "\"modifie\\u0064\""},
      {"\"chunks\":[", "\"chunks\":[],\"chunks\":["},
      {"\"path\":\"/home/ü/a{b\",", ""},
      {"\"path\":\"/home/ü/a{b\"", "\"path\":\"/home/ü/a{\\\"hash\\\":b\""},
      {"{\"path\"", "[\"x\",1,2,[]],{\"path\""},
  };
  for (const auto& [from, to] : changes) {
    std::string changed = text;
    const std::size_t at = changed.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    changed.replace(at, from.size(), to);
    expect_as_general(changed);
  }
  for (const char* whole : {R"({"path":"","modified":0,"size":0,"chunks":[]})",
                            R"({"path":"a","modified":1,"size":2,"chunks":[{"hash":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"size":0,"hints":[]}]})",
                            R"({"path":"a","modified":1,"size":2,"chunks":[})", R"({"path":"a","modified":1,"size":2,"chunks":[)",
                            R"({"path":"a","modified":1,"size":2,"chunks":]})", R"({"path":"a","modified":1,"size":2,"chunks":[{)",
                            "", "{", R"({"path":"a)"}) {
    expect_as_general(whole);
  }
  // An id near the end of the text, whole, changed and cut.
  std::string zeros;
  for (int i = 0; i < 31; ++i) zeros += "0,";
  const std::string head = R"({"path":"a","modified":1,"size":2,"chunks":[{"hash":[)" + zeros;
  for (const std::string tail : {"255],\"size\":0}]}", "256],\"size\":0}]}", "00],\"size\":0}]}", "0,],\"size\":0}]}",
                                 "7,],\"size\":0}]}", "2555]", "25", "0", "", "1]"}) {
    expect_as_general(head + tail);
  }
}

// Lists of chunks short enough to be read in one pass, and longer ones, which are counted
// first: the same entries either way, each list at its final size, and a damaged chunk
// anywhere refused as the general reader refuses it.
TEST_F(CompactFileEntries, ShortAndLongListsOfChunks) {
  for (std::size_t n : {1u, 7u, 8u, 9u, 17u}) {
    FileEntry e = sample();
    e.chunks.clear();
    for (std::size_t i = 0; i < n; ++i) {
      ChunkRef c = sample().chunks[0];
      c.hash[0] = static_cast<std::uint8_t>(i);
      c.size = static_cast<std::uint32_t>(i);
      if (i % 2) c.hints = {};
      e.chunks.push_back(c);
    }
    const std::string text = to_json(e);
    auto back = file_entry_from_json(bytes_of(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, e) << n;
    EXPECT_EQ(back->chunks.capacity(), n);
    expect_as_general(text);
    // The last chunk's hash one number short.
    std::string shortened = text;
    const std::size_t last = shortened.rfind("{\"hash\":[");
    ASSERT_NE(last, std::string::npos);
    shortened.erase(shortened.find(',', last), shortened.find(',', shortened.find(',', last) + 1) - shortened.find(',', last));
    expect_as_general(shortened);
  }
}

TEST_F(CompactFileEntries, ChangedBytesAnywhereReadAsTheGeneralReaderReadsThem) {
  const std::string text = to_json(sample());
  const std::string swaps = "0159\"\\,:[]{} \x01\x7f\xff\xc3\xbc-.e";
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string changed = text;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < edits; ++i) {
      const std::size_t at = rng() % changed.size();
      switch (rng() % 3) {
        case 0: changed[at] = swaps[rng() % swaps.size()]; break;
        case 1: changed.insert(at, 1, swaps[rng() % swaps.size()]); break;
        default: changed.erase(at, 1); break;
      }
    }
    expect_as_general(changed);
    if (HasFatalFailure()) return;
  }
  // Cut anywhere, a chunk id near the end of the text included, where the reading must
  // look at where the text ends.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    expect_as_general(text.substr(0, cut));
    if (HasFatalFailure()) return;
  }
}

// A list long enough to be read in parts at once reads as one read in a single pass: the
// same entries, or the same error at the same place. The single pass is the same text
// followed by white space four times as long, which puts the first place a split is
// looked for past the list's end, where no list is split.
TEST(Records, AListReadInPartsReadsAsInOnePass) {
  std::vector<FileEntry> entries;
  std::size_t bytes = 0;
  for (std::size_t i = 0; bytes < 6 * json::kSplitListBytes / 5; ++i) {
    FileEntry e{"/data/f-" + std::to_string(i) + (i % 7 == 0 ? "-ü" : ""), 1700000000 + i, i * 3, {}};
    for (std::size_t c = 0; c < 1 + i % 3; ++c) {
      ChunkRef r;
      for (std::size_t b = 0; b < r.hash.size(); ++b) r.hash[b] = static_cast<std::uint8_t>(i * 31 + c * 7 + b);
      r.size = static_cast<std::uint32_t>(i + c);
      if (i % 5 == 0) r.hints = {"h" + std::to_string(c)};
      e.chunks.push_back(std::move(r));
    }
    bytes += to_json(e).size() + 1;
    entries.push_back(std::move(e));
  }
  std::string list = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) list += (i ? "," : "") + to_json(entries[i]);
  list += "]";
  const auto read = [](const std::string& text) {
    return json::read_document(bytes_of(text), [](json::Reader& r) { return json::read_list<FileEntry>(r, read_file_entry); });
  };
  auto whole = read(list);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, entries);
  EXPECT_EQ(whole->capacity(), entries.size());

  // The commas the parts meet at: the first of the list's own commas past each quarter of
  // the input after the first element (its texts hold no brackets).
  std::vector<std::size_t> top_commas;
  int depth = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (c == ',' && depth == 1) top_commas.push_back(i);
  }
  ASSERT_GT(top_commas.size(), 100u);
  const std::size_t scan_from = top_commas[0] + 1;
  std::vector<std::size_t> splits;
  for (std::size_t k = 1; k < json::Reader::kListParts; ++k) {
    const std::size_t bound = scan_from + (list.size() - scan_from) / json::Reader::kListParts * k;
    splits.push_back(*std::find_if(top_commas.begin(), top_commas.end(),
                                   [&](std::size_t c) { return c + 1 > bound && (splits.empty() || c > splits.back()); }));
  }
  // Each case replaces `length` bytes at `at` by `with`.
  struct Change {
    std::size_t at, length;
    std::string with;
  };
  std::vector<Change> changes = {
      {10, 1, "\""},               // early in the first part
      {list.size() - 40, 1, "-"},  // late in the last part
      {list.size() - 1, 1, ",]"},  // a trailing comma
      {list.size() - 1, 1, "]]"},  // something after it
  };
  for (const std::size_t split : splits) {
    const Change at_split[] = {
        {split, 0, " \n "},   // white space before the split comma: still valid
        {split + 1, 0, "\t"}, // and after it
        {split, 1, ",,"},     // an empty element at the split
        {split, 1, ""},       // no comma there
        {split + 1, 1, "["},  // the element after it damaged
        {split - 1, 1, "x"},  // the element before it
    };
    changes.insert(changes.end(), std::begin(at_split), std::end(at_split));
  }
  for (const Change& c : changes) {
    std::string changed = list;
    changed.replace(c.at, c.length, c.with);
    const std::string padded = changed + std::string(4 * changed.size(), ' ');
    auto parts = read(changed);
    auto one_pass = read(padded);
    ASSERT_EQ(parts.has_value(), one_pass.has_value()) << c.at << " " << c.with;
    if (parts) {
      EXPECT_EQ(*parts, *one_pass) << c.at;
      EXPECT_EQ(parts->capacity(), parts->size()) << c.at;
    } else {
      EXPECT_EQ(parts.error().message(), one_pass.error().message()) << c.at << " " << c.with;
    }
  }
  // Cut short (where white space after it would move the end): the end of the input.
  auto cut = read(list.substr(0, list.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "EOF while parsing a list at line 1 column " + std::to_string(list.size() - 1));
}

TEST(Records, DebugForms) {
  ChunkRef r;
  r.size = 5;
  std::string zeros = "[";
  for (int i = 0; i < 32; ++i) zeros += i ? ", 0" : "0";
  zeros += "]";
  EXPECT_EQ(debug_string(r), "ChunkRef { hash: " + zeros + ", size: 5, hints: [] }");
  FileEntry e;
  e.path = "a\"b";
  e.modified = 1;
  e.size = 2;
  EXPECT_EQ(debug_string(e), "FileEntry { path: \"a\\\"b\", modified: 1, size: 2, chunks: [] }");
  ChunkData d;
  d.data = {1, 2};
  EXPECT_EQ(debug_string(d), "ChunkData { hash: " + zeros + ", data: [1, 2] }");
  ChunkId id{};
  id[0] = 0xab;
  id[31] = 0x01;
  EXPECT_EQ(to_hex(id), "ab" + std::string(60, '0') + "01");
}

}  // namespace
