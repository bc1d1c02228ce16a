// KeyFile: the node's key file `keyfile` and its unlock with the node's password.
//
// Format (92 bytes, no header): 32-byte salt, 12-byte nonce, then the 32-byte node key
// encrypted with ChaCha20-Poly1305 (IETF, empty associated data) followed by its 16-byte
// tag. The cipher key is Argon2id (version 0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes)
// of the password over the salt.
//
// Unlocking only proves the password: the start command replaces every unlock error by the
// plain "Invalid password", so the user cannot tell a wrong password from a damaged file.
// The derived key and the decrypted key live in SecretBytes and are wiped on every path;
// the caller owns (and wipes) the password.
//
// Runs on the calling thread and blocks it for the key derivation (tens of milliseconds,
// 19 MiB of working memory).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/expected.h"
#include "core/src/error.h"
#include "core/src/io_error.h"
#include "core/src/secret_bytes.h"

namespace narvo::core {

inline constexpr std::size_t kKeyFileSaltSize = 32;
inline constexpr std::size_t kKeyFileNonceSize = 12;
inline constexpr std::size_t kKeyFileKeySize = 32;
inline constexpr std::size_t kKeyFileTagSize = 16;
inline constexpr std::size_t kKeyFileSize = kKeyFileSaltSize + kKeyFileNonceSize + kKeyFileKeySize + kKeyFileTagSize;
// The most a key file is read: well beyond its format, which longer files are not.
inline constexpr std::size_t kKeyFileMaxSize = 4096;

// The plain message of the start command for every unlock failure.
inline constexpr std::string_view kInvalidPasswordMessage = "Invalid password";

// An error of KeyFile::load: the read's own I/O error (reported unwrapped: its message and
// no cause), or CoreError::Crypto("Invalid keyfile format").
struct KeyFileLoadError {
  std::variant<IoError, CoreError> error;

  std::string message() const;
  std::vector<std::string> causes() const;
};

struct KeyFile {
  std::array<std::uint8_t, kKeyFileSaltSize> salt{};
  std::array<std::uint8_t, kKeyFileNonceSize> nonce{};
  // Everything after the nonce: of any length (a well-formed file has 48 bytes here).
  std::vector<std::uint8_t> ciphertext;

  // Reads data_dir/"keyfile", a regular file (file_read.h). Fewer than 44 bytes, or more
  // than kKeyFileMaxSize: Crypto "Invalid keyfile format".
  static Expected<KeyFile, KeyFileLoadError> load(const std::filesystem::path& data_dir);
  // From the file's bytes.
  static Expected<KeyFile, CoreError> parse(std::span<const std::uint8_t> bytes);

  // The 32-byte node key, or: Crypto "Key derivation failed: <text>", InvalidPassword (tag
  // does not verify, ciphertext shorter than the tag), Crypto "Invalid key size after
  // decryption".
  Expected<SecretBytes, CoreError> unlock(std::string_view password) const;
};

// The start command's message for any unlock error: "Invalid password" (the error itself is
// dropped, so no derivation or size detail reaches the user).
std::string invalid_password_error(CoreError&& error);

// The bytes of a key file holding `key` under `password` (for the preparing tool and tests).
// Fails only when the key derivation fails.
Expected<std::vector<std::uint8_t>, CoreError> make_keyfile(
    std::string_view password, std::span<const std::uint8_t, kKeyFileKeySize> key,
    std::span<const std::uint8_t, kKeyFileSaltSize> salt, std::span<const std::uint8_t, kKeyFileNonceSize> nonce);

// The same for a plaintext of any length (a well-formed key file holds 32 bytes).
Expected<std::vector<std::uint8_t>, CoreError> seal_keyfile(
    std::string_view password, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t, kKeyFileSaltSize> salt, std::span<const std::uint8_t, kKeyFileNonceSize> nonce);

}  // namespace narvo::core
