#include "sync/src/p2p/noise_cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/src/panic.h"

namespace narvo::p2p::noise {

namespace {

// The algorithm, fetched once from the default provider (an implicit fetch would be
// repeated by every context set up with a fresh key).
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) narvo::panic("OpenSSL offers no ChaCha20-Poly1305");
  return cipher;
}

// EVP takes lengths as int: longer inputs go in parts (the cipher streams across them).
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  constexpr std::size_t kPart = std::size_t{1} << 30;
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kPart);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(n)) != 1) return false;
    if (out) out += n;
    in = in.subspan(n);
  }
  return true;
}

}  // namespace

ChaChaPoly::ChaChaPoly(const Key& key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) narvo::panic("out of memory for a cipher context");
  if (EVP_CipherInit_ex2(ctx_, chacha20_poly1305(), key.data(), nullptr, 1, nullptr) != 1)
    narvo::panic("OpenSSL refused a ChaCha20-Poly1305 key");
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }

bool ChaChaPoly::seal(const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                      std::uint8_t* out) {
  int written = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return false;
  if (!update(ctx_, nullptr, ad) || !update(ctx_, out, plaintext)) return false;
  if (EVP_CipherFinal_ex(ctx_, out + plaintext.size(), &written) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, out + plaintext.size()) == 1;
}

bool ChaChaPoly::open(const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                      std::uint8_t* out) {
  if (ciphertext.size() < kAeadTagLength) return false;
  const std::size_t n = ciphertext.size() - kAeadTagLength;
  std::uint8_t tag[kAeadTagLength];
  std::memcpy(tag, ciphertext.data() + n, kAeadTagLength);
  int written = 0;
  const bool proven = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, tag) == 1 &&
                      update(ctx_, nullptr, ad) && update(ctx_, out, ciphertext.first(n)) &&
                      EVP_CipherFinal_ex(ctx_, out + n, &written) == 1;
  // The plaintext is written before the tag is checked: a forged message leaves zeros.
  if (!proven && n > 0) std::memset(out, 0, n);
  return proven;
}

}  // namespace narvo::p2p::noise
