// After the password is proven, nothing of it is left in the process: a child process
// unlocks the fixture key file with the password on its standard input, and this test then
// reads the child's whole writable memory (through /proc/<pid>/mem over the mappings in
// /proc/<pid>/maps) and looks for the password, the key derived from it and the decrypted
// key, whole and by 16-byte halves (the width of a vector register that a callee spilled).
#include <gtest/gtest.h>

#include <algorithm>

#include <argon2.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node/src/start.h"
#include "node/tests/support/process.h"

namespace {

using namespace narvo::test;

struct Pattern {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

struct Mapping {
  std::uint64_t start = 0, end = 0;
  std::string perms, name;
};

std::vector<Mapping> writable_mappings(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, name;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, name);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    Mapping m;
    m.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    m.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    m.perms = perms;
    m.name = name;
    // The address sanitizer's shadow reservations (terabytes, never holding our data).
    if (m.end - m.start > (std::uint64_t{1} << 32)) continue;
    out.push_back(m);
  }
  return out;
}

// Every place in the child's writable memory where a pattern occurs: "<name> at <address>
// in <mapping>". Only pages that are present (in memory or swapped out, by
// /proc/<pid>/pagemap) are read: reading a page never touched would make the kernel give the
// child memory for it (the address sanitizer reserves terabytes it never touches).
std::vector<std::string> find_in_memory(pid_t pid, const std::vector<Pattern>& patterns) {
  std::vector<std::string> hits;
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0 || pagemap < 0) {
    hits.push_back("cannot open the child's memory");
    return hits;
  }
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::uint64_t kPresent = std::uint64_t{1} << 63, kSwapped = std::uint64_t{1} << 62;
  // Runs of present pages, read with the page after them so that a secret across a page
  // boundary is found too.
  std::vector<std::uint8_t> buf;
  std::vector<std::uint64_t> entries;
  for (const Mapping& m : writable_mappings(pid)) {
    const std::uint64_t pages = (m.end - m.start) / page;
    entries.assign(pages, 0);
    const ssize_t got = ::pread(pagemap, entries.data(), pages * 8, static_cast<off_t>(m.start / page * 8));
    if (got < 0) continue;
    entries.resize(static_cast<std::size_t>(got) / 8);
    for (std::size_t i = 0; i < entries.size();) {
      if ((entries[i] & (kPresent | kSwapped)) == 0) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < entries.size() && (entries[j] & (kPresent | kSwapped)) != 0) ++j;
      const std::uint64_t at = m.start + i * page;
      buf.resize(static_cast<std::size_t>((j - i) * page));
      const ssize_t n = ::pread(mem, buf.data(), buf.size(), static_cast<off_t>(at));
      i = j;
      if (n <= 0) continue;
      for (const Pattern& p : patterns) {
        const auto* begin = buf.data();
        std::size_t from = 0;
        while (from < static_cast<std::size_t>(n)) {
          const auto* found = static_cast<const std::uint8_t*>(
              ::memmem(begin + from, static_cast<std::size_t>(n) - from, p.bytes.data(), p.bytes.size()));
          if (found == nullptr) break;
          const std::size_t off = static_cast<std::size_t>(found - begin);
          from = off + 1;
          // The decrypted key of the fixture is the byte values 0xc8 to 0xe7 in order: inside
          // a table of byte values that goes on at both ends it is that table, not a copy.
          const std::size_t after = off + p.bytes.size();
          if (off > 0 && after < static_cast<std::size_t>(n) &&
              begin[off - 1] == static_cast<std::uint8_t>(p.bytes.front() - 1) &&
              begin[after] == static_cast<std::uint8_t>(p.bytes.back() + 1)) {
            continue;
          }
          char where[32];
          std::snprintf(where, sizeof where, "%#llx", static_cast<unsigned long long>(at + (found - begin)));
          hits.push_back(p.name + " at " + where + " in " + m.perms + " " + (m.name.empty() ? "[anonymous]" : m.name));
        }
      }
    }
  }
  ::close(pagemap);
  ::close(mem);
  return hits;
}

// The secret, then its first and last 16 bytes.
void add_pattern(std::vector<Pattern>& out, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  out.push_back({name, bytes});
  out.push_back({name + " (first 16 bytes)", {bytes.begin(), bytes.begin() + 16}});
  out.push_back({name + " (last 16 bytes)", {bytes.end() - 16, bytes.end()}});
}

TEST(SecretResidue, NothingOfThePasswordOrTheKeysIsLeftAfterTheUnlock) {
  int in[2], done[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    ::close(done[0]);
    // Ready: the parent takes the picture of this memory before any secret exists.
    (void)!::write(done[1], "r", 1);
    const auto r = narvo::node::prove_password(fixtures());
    const char verdict = r ? 'y' : 'n';
    (void)!::write(done[1], &verdict, 1);
    for (;;) ::pause();  // memory is read now; the test ends the process
  }
  ::close(in[0]);
  ::close(done[1]);
  // The secrets come into being only after the fork: the child's memory holds no copy of
  // them from before.
  const std::string password = kFixturePassword;
  const std::string keyfile = read_file(fixtures() / "keyfile");
  std::vector<std::uint8_t> derived(32);
  ASSERT_EQ(argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), keyfile.data(), 32, derived.data(),
                              derived.size()),
            ARGON2_OK);
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xc8 + i);
  std::vector<Pattern> patterns;
  add_pattern(patterns, "the password", std::vector<std::uint8_t>(password.begin(), password.end()));
  add_pattern(patterns, "the derived key", derived);
  add_pattern(patterns, "the decrypted key", key);

  // What matches before the child has read the password is none of its secrets: the key of
  // the fixture is the byte values 0xc8 to 0xe7 in order, and sixteen of them in a row are
  // also what a vector register holds while code fills a table of byte values (the dynamic
  // linker's lazy binding saves such registers on the stack, and the child inherits that
  // stack). A match counts only where the child's memory did not hold it before.
  char ready = 0;
  ASSERT_EQ(::read(done[0], &ready, 1), 1);
  const auto before = find_in_memory(pid, patterns);
  write_all(in[1], password + "\n");
  ::close(in[1]);
  char verdict = 0;
  const bool answered = ::read(done[0], &verdict, 1) == 1;
  ::close(done[0]);

  if (answered && verdict == 'y') {
    std::string all;
    int count = 0;
    for (const auto& h : find_in_memory(pid, patterns)) {
      if (std::find(before.begin(), before.end(), h) != before.end()) continue;
      all += h + "\n";
      ++count;
    }
    EXPECT_EQ(count, 0) << all;
  }
  sodium_memzero(derived.data(), derived.size());
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(answered) << "the child ended before it answered";
  EXPECT_EQ(verdict, 'y') << "the fixture did not unlock";
}

}  // namespace
