/*
 * Splits a key file's bytes into salt, nonce and ciphertext, and unlocks or builds such a file
 * from a password. The password is stretched with Argon2id over the file's salt into a
 * ChaCha20-Poly1305 key, which opens or seals the node key under the file's nonce. load reads and
 * parses the file, then unlock derives and decrypts. seal_keyfile lays out salt, nonce and
 * ciphertext in the same order that parse reads them. Unlocking and sealing both first need
 * libsodium initialised once per process through sodium_ready.
 */
#include "core/src/keyfile.h"

#include <argon2.h>
#include <sodium.h>

#include <cstring>

#include "core/src/file_read.h"

namespace narvo::core {

namespace {


// The derivation's cost parameters. Changing any of them changes the derived key, so files sealed
// with the old values no longer unlock.
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonMemoryKiB = 19456;
constexpr std::uint32_t kArgonLanes = 1;

// Returns a key of the cipher's size (32 bytes) in SecretBytes. The length check runs before
// argon2_ctx, so a password too long for the 32-bit pwdlen fails with Argon2's own message and is
// never hashed.
Expected<SecretBytes, CoreError> derive_key(std::string_view password,
                                                  std::span<const std::uint8_t, kKeyFileSaltSize> salt) {
  SecretBytes key(crypto_aead_chacha20poly1305_ietf_KEYBYTES);
  // argon2_ctx rather than argon2id_hash_raw, to pin the version and keep the library from
  // touching the caller's password buffer.
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = kArgonPasses;
  ctx.m_cost = kArgonMemoryKiB;
  ctx.lanes = kArgonLanes;
  ctx.threads = kArgonLanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (password.size() > ARGON2_MAX_PWD_LENGTH) {
    return unexpected(CoreError::crypto(std::string("Key derivation failed: ") +
                                        argon2_error_message(ARGON2_PWD_TOO_LONG)));
  }
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    return unexpected(CoreError::crypto(std::string("Key derivation failed: ") + argon2_error_message(rc)));
  }
  return key;
}

// A function-local static, so sodium_init runs once, on the first call, even with several threads.
// Its result is kept, so a failed initialisation is never retried.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// An IoError is reported unwrapped, with its own message; a CoreError supplies its message and
// causes.
std::string KeyFileLoadError::message() const {
  if (const auto* io = std::get_if<IoError>(&error)) return io->message();
  return std::get<CoreError>(error).message();
}

std::vector<std::string> KeyFileLoadError::causes() const {
  if (std::holds_alternative<IoError>(error)) return {};
  return std::get<CoreError>(error).causes();
}

// Only the 44-byte minimum is checked. For example, 92 bytes give a 32-byte salt, a 12-byte nonce
// and 48 bytes of ciphertext. Exactly 44 bytes give an empty ciphertext, which unlock then rejects
// as InvalidPassword.
Expected<KeyFile, CoreError> KeyFile::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kKeyFileSaltSize + kKeyFileNonceSize) {
    return unexpected(CoreError::crypto("Invalid keyfile format"));
  }
  KeyFile kf;
  std::memcpy(kf.salt.data(), bytes.data(), kKeyFileSaltSize);
  std::memcpy(kf.nonce.data(), bytes.data() + kKeyFileSaltSize, kKeyFileNonceSize);
  kf.ciphertext.assign(bytes.begin() + kKeyFileSaltSize + kKeyFileNonceSize, bytes.end());
  return kf;
}

Expected<KeyFile, KeyFileLoadError> KeyFile::load(const std::filesystem::path& data_dir) {
  auto bytes = read_regular_file(data_dir / "keyfile", kKeyFileMaxSize);
  // A file over kKeyFileMaxSize is reported as a damaged key file rather than as an I/O problem;
  // every other read error passes through as it is.
  if (!bytes && bytes.error().kind() == IoErrorKind::FileTooLarge) {
    return unexpected(KeyFileLoadError{CoreError::crypto("Invalid keyfile format")});
  }
  if (!bytes) return unexpected(KeyFileLoadError{std::move(bytes).error()});
  auto kf = parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!kf) return unexpected(KeyFileLoadError{std::move(kf).error()});
  return std::move(*kf);
}

// Derives the key before checking the ciphertext's length, then decrypts into a buffer of
// ciphertext length minus the 16-byte tag, e.g. 48 - 16 = 32.
Expected<SecretBytes, CoreError> KeyFile::unlock(std::string_view password) const {
  if (!sodium_ready()) return unexpected(CoreError::crypto("Key derivation failed: libsodium unavailable"));
  auto key = derive_key(password, salt);
  if (!key) return unexpected(std::move(key).error());
  if (ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) {
    return unexpected(CoreError::invalid_password());
  }
  SecretBytes plain(ciphertext.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long plain_len = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, ciphertext.data(),
                                                           ciphertext.size(), nullptr, 0, nonce.data(), key->data());
  // `key` is wiped when it goes out of scope, whatever happens below; `plain` likewise.
  if (rc != 0) return unexpected(CoreError::invalid_password());
  // With the right password, any ciphertext other than 48 bytes still fails here. For example, 60
  // bytes decrypt to 44.
  if (plain_len != kKeyFileKeySize) return unexpected(CoreError::crypto("Invalid key size after decryption"));
  return plain;
}

// The error is moved into a local and destroyed here, so only the fixed message leaves the
// function.
std::string invalid_password_error(CoreError&& error) {
  const CoreError dropped = std::move(error);
  (void)dropped;
  return std::string(kInvalidPasswordMessage);
}

// The output holds salt + nonce + plaintext + tag, e.g. 32 + 12 + 32 + 16 = 92 bytes. Ciphertext
// and tag are written in place after the nonce, with no associated data, matching what unlock
// decrypts.
Expected<std::vector<std::uint8_t>, CoreError> seal_keyfile(
    std::string_view password, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t, kKeyFileSaltSize> salt, std::span<const std::uint8_t, kKeyFileNonceSize> nonce) {
  if (!sodium_ready()) return unexpected(CoreError::crypto("Key derivation failed: libsodium unavailable"));
  auto derived = derive_key(password, salt);
  if (!derived) return unexpected(std::move(derived).error());
  std::vector<std::uint8_t> out;
  out.reserve(kKeyFileSaltSize + kKeyFileNonceSize + plaintext.size() + kKeyFileTagSize);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.resize(kKeyFileSaltSize + kKeyFileNonceSize + plaintext.size() + kKeyFileTagSize);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kKeyFileSaltSize + kKeyFileNonceSize, &clen,
                                            plaintext.data(), plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                            derived->data());
  return out;
}

Expected<std::vector<std::uint8_t>, CoreError> make_keyfile(
    std::string_view password, std::span<const std::uint8_t, kKeyFileKeySize> key,
    std::span<const std::uint8_t, kKeyFileSaltSize> salt, std::span<const std::uint8_t, kKeyFileNonceSize> nonce) {
  // The same as seal_keyfile, with the plaintext held to 32 bytes by its span type.
  return seal_keyfile(password, key, salt, nonce);
}

}  // namespace narvo::core
