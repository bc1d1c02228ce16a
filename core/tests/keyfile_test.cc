/*
 * Checks the key file format against a fixture in NARVO_FIXTURES_DIR, made with kPassword over
 * counting byte sequences. parse splits a file into salt, nonce and ciphertext, and unlock turns
 * the password and those fields into the 32-byte key. make_keyfile rebuilds the fixture's exact
 * bytes from the same inputs. Damage, a wrong password or a decrypted key of the wrong size all
 * end as the message the start command shows, through invalid_password_error.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <vector>

#include "core/src/keyfile.h"
#include "tests/support/temp_dir.h"

namespace {

using narvo::core::CoreError;
using narvo::core::invalid_password_error;
using narvo::core::KeyFile;
using narvo::core::make_keyfile;

constexpr const char* kPassword = "narvo test password";

std::vector<std::uint8_t> fixture_bytes() {
  // If the fixture cannot be opened, the iterators yield nothing and an empty vector is returned;
  // the later size and content checks then fail.
  std::ifstream in(std::filesystem::path(NARVO_FIXTURES_DIR) / "keyfile", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <std::size_t N>
std::array<std::uint8_t, N> counting_from(std::uint8_t first) {
  std::array<std::uint8_t, N> a{};
  // Fills with first, first + 1, and so on; counting_from<12>(0x64) gives 0x64 through 0x6f.
  std::iota(a.begin(), a.end(), first);
  return a;
}

// The message the start command shows for an unlock result.
std::string shown(narvo::Expected<narvo::core::SecretBytes, CoreError> r) {
  if (r) return "unlocked";
  return invalid_password_error(std::move(r).error());
}

TEST(KeyFile, FixtureUnlocksWithItsPassword) {
  auto kf = KeyFile::load(NARVO_FIXTURES_DIR);
  ASSERT_TRUE(kf) << kf.error().message();
  EXPECT_EQ(kf->salt, (counting_from<32>(0x00)));
  EXPECT_EQ(kf->nonce, (counting_from<12>(0x64)));
  // The layout is a 32-byte salt, a 12-byte nonce, then 48 bytes of ciphertext, 16 more than the
  // key: 92 bytes in all.
  ASSERT_EQ(kf->ciphertext.size(), 48u);
  auto key = kf->unlock(kPassword);
  ASSERT_TRUE(key) << key.error().message();
  const auto expected = counting_from<32>(0xc8);
  ASSERT_EQ(key->size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), key->data()));
}

TEST(KeyFile, MakeKeyfileWritesTheSameFormat) {
  const auto key = counting_from<32>(0xc8);
  const auto salt = counting_from<32>(0x00);
  const auto nonce = counting_from<12>(0x64);
  auto bytes = make_keyfile(kPassword, key, salt, nonce);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, fixture_bytes());
}

TEST(KeyFile, EveryChangedByteAndWrongPasswordReadInvalidPassword) {
  const auto original = fixture_bytes();
  ASSERT_EQ(original.size(), 92u);
  for (std::size_t i = 0; i < original.size(); ++i) {
    auto damaged = original;
    // Flipping one bit in each of the 92 bytes in turn still parses but never unlocks, so every
    // byte of salt, nonce and ciphertext affects the result.
    damaged[i] ^= 0x01;
    auto kf = KeyFile::parse(damaged);
    ASSERT_TRUE(kf);
    auto r = kf->unlock(kPassword);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidPassword) << "byte " << i;
    EXPECT_EQ(shown(std::move(r)), "Invalid password");
  }
  auto kf = KeyFile::parse(original);
  ASSERT_TRUE(kf);
  // Passwords that lose the last character, gain a leading space or are empty all fail the same
  // way.
  EXPECT_EQ(shown(kf->unlock("narvo test passwor")), "Invalid password");
  EXPECT_EQ(shown(kf->unlock("")), "Invalid password");
  EXPECT_EQ(shown(kf->unlock(" narvo test password")), "Invalid password");
}

TEST(KeyFile, LengthsOfTheFile) {
  auto original = fixture_bytes();
  // 43 bytes is one short of salt plus nonce, 32 + 12 = 44, the least that parse accepts.
  auto short43 = KeyFile::parse(std::span(original).first(43));
  ASSERT_FALSE(short43);
  EXPECT_EQ(short43.error().message(), "Crypto error: Invalid keyfile format");

  // 44 bytes load (empty ciphertext) and fail to unlock; so do a cut tag and an extra byte.
  for (std::size_t len : {44u, 59u, 60u, 91u}) {
    auto kf = KeyFile::parse(std::span(original).first(len));
    ASSERT_TRUE(kf) << len;
    auto r = kf->unlock(kPassword);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidPassword) << len;
  }
  // One byte past the fixture's 92 still parses but does not unlock.
  original.push_back(0);
  auto longer = KeyFile::parse(original);
  ASSERT_TRUE(longer);
  EXPECT_EQ(shown(longer->unlock(kPassword)), "Invalid password");
}

TEST(KeyFile, DecryptedKeyOfWrongSizeIsRefused) {
  // Ciphertexts that authenticate but hold 31 or 33 bytes.
  const auto salt = counting_from<32>(0x00);
  const auto nonce = counting_from<12>(0x64);
  for (std::size_t len : {31u, 33u}) {
    const std::vector<std::uint8_t> plain(len, 0x5a);
    // seal_keyfile takes a plaintext of any length. This builds files that decrypt correctly yet
    // yield a key of the wrong size, and that Crypto error is still shown as "Invalid password".
    auto bytes = narvo::core::seal_keyfile(kPassword, plain, salt, nonce);
    ASSERT_TRUE(bytes);
    auto kf = KeyFile::parse(*bytes);
    ASSERT_TRUE(kf);
    auto r = kf->unlock(kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Crypto error: Invalid key size after decryption");
    EXPECT_EQ(shown(std::move(r)), "Invalid password");
  }
}

TEST(KeyFile, MissingFileIsThePlainOsError) {
  narvo::test::TempDir dir("narvo-keyfile-test");
  auto kf = KeyFile::load(dir / "missing");
  ASSERT_FALSE(kf);
  // A missing file is reported as the bare OS error text, with no "IO error:" prefix and no
  // causes.
  EXPECT_EQ(kf.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(kf.error().causes().empty());
}

}  // namespace
