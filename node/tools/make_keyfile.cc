// narvo-make-keyfile PATH: writes a new node key file at PATH for the password given as
// one line on standard input, taken as it is (its line feed aside). The node key, the salt
// and the nonce are fresh random bytes. The file is created with mode 0600 and never
// overwrites an existing one.
//
// The daemon reads the password two ways: a piped one is trimmed of white space at both
// ends, one typed at its prompt is taken whole, and the terminal acts on control
// characters (Ctrl-U erases the line, Ctrl-C interrupts, ...). So that the password of a
// key file unlocks it both ways, a password that begins or ends with white space, or that
// holds a control character (a second line included), is refused, and no file is written.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/src/utf8.h"
#include "core/src/keyfile.h"

namespace {

// The longest line a terminal takes at the daemon's prompt, its line feed aside.
constexpr std::size_t kMaxPassword = 4095;

// Why `password` is refused, or null.
const char* password_refusal(std::string_view password) {
  if (!narvo::is_valid_utf8(password)) return "the password is not valid UTF-8";
  if (narvo::trim_unicode_whitespace(password).size() != password.size()) {
    return "the password begins or ends with white space: narvo-node trims it from a pipe but keeps it typed at "
           "its prompt, so choose one without";
  }
  for (const char c : password) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return "the password holds a control character or a second line: the terminal would act on it at "
             "narvo-node's prompt";
    }
  }
  return nullptr;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "narvo-make-keyfile: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: narvo-make-keyfile PATH   (password: one line on standard input)\n");
    return 2;
  }
  if (sodium_init() < 0) return fail("libsodium cannot be initialised");

  // All of standard input (one line), in a buffer that never moves, so no copy of the
  // password is left behind in memory that was given back.
  std::string line;
  char buf[4096];
  line.reserve(kMaxPassword + 1 + sizeof buf);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("reading the password: ") + std::strerror(errno));
    if (n == 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    sodium_memzero(buf, sizeof buf);
    if (line.size() > kMaxPassword + 1) break;
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.size() > kMaxPassword) {
    sodium_memzero(line.data(), line.size());
    return fail("the password is longer than the 4095 bytes a terminal line holds");
  }
  const std::string_view password = line;
  const char* refusal = password_refusal(password);
  if (refusal != nullptr) {
    sodium_memzero(line.data(), line.size());
    return fail(refusal);
  }

  std::array<std::uint8_t, narvo::core::kKeyFileKeySize> key{};
  std::array<std::uint8_t, narvo::core::kKeyFileSaltSize> salt{};
  std::array<std::uint8_t, narvo::core::kKeyFileNonceSize> nonce{};
  randombytes_buf(key.data(), key.size());
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(nonce.data(), nonce.size());
  auto bytes = narvo::core::make_keyfile(password, key, salt, nonce);
  sodium_memzero(key.data(), key.size());
  sodium_memzero(line.data(), line.size());
  if (!bytes) return fail(bytes.error().message());

  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string(argv[1]) + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(argv[1]);
      return fail(std::string("writing ") + argv[1] + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(argv[1]);
    return fail(std::string("writing ") + argv[1] + ": " + std::strerror(errno));
  }
  return 0;
}
