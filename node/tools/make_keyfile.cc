// narvo-make-keyfile PATH: writes a new node key file at PATH for the password given as
// one line on standard input (trimmed of white space at both ends, as the daemon trims a
// piped password). The node key, the salt and the nonce are fresh random bytes. The file
// is created with mode 0600 and never overwrites an existing one.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/src/keyfile.h"
#include "core/src/utf8.h"

namespace {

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

  // The first line of standard input, read byte by byte so nothing else is consumed.
  std::string line;
  for (char c = 0;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("reading the password: ") + std::strerror(errno));
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!narvo::core::is_valid_utf8(line)) return fail("the password is not valid UTF-8");
  const std::string_view password = narvo::core::trim_unicode_whitespace(line);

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
