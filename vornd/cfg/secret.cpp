/*
 * Seals and opens configuration secrets, and hashes and checks passwords. Secret and the
 * SealStored pair both go through SealText and OpenText, which fetch the entropy text on each call
 * and fail if it is not available. A Secret's status says how to read its payload, so the two
 * change together. PasswordType works one way: Set derives a key and stores it with its salt and
 * rounds, and Check repeats that derivation for a candidate.
 */
#include "vornd/cfg/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "utilz/base64.h"
#include "utilz/crypto.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg {

Result<std::string> SealText(std::string_view plain) {
  auto key = detail::entropyText();
  if (!key) return Unexpected(key.error());
  return utilz::EncryptString(plain, **key);
}

Result<std::string> OpenText(std::string_view sealed) {
  auto key = detail::entropyText();
  if (!key) return Unexpected(key.error());
  return utilz::DecryptString(sealed, **key);
}

Result<std::string> SealStored(std::string_view plain) {
  // Returned before the key is fetched, so storing an empty text works even without the entropy
  // text.
  if (plain.empty()) return std::string();
  auto sealed = SealText(plain);
  if (!sealed) return Unexpected(sealed.error());
  return std::string(kSealedMarker) + *sealed;
}

Result<std::string> OpenStored(std::string_view stored) {
  // substr cuts at the end of a short text, so a value shorter than the marker simply compares
  // unequal and is returned as it is.
  if (stored.substr(0, kSealedMarker.size()) != kSealedMarker) return std::string(stored);
  return OpenText(stored.substr(kSealedMarker.size()));
}

// ---------------------------------------------------------------------------------------------
// Secret

Error Secret::Set(std::string_view value) {
  // The status must be Plain before Encrypt runs: with an old "Encrypted" status Encrypt would
  // return at once and leave the new value unsealed.
  status = SecretPlain;
  payload = std::string(value);
  if (value.empty()) return {};
  return Encrypt();
}

Error Secret::Encrypt() {
  // Keeps a second call from sealing an already sealed payload. Below, payload and status change
  // only after sealing succeeded, so an error leaves the secret as it was.
  if (IsEncrypted()) return {};
  if (IsRedacted() || payload.empty()) return ErrCannotEncryptSecret;
  auto sealed = SealText(payload);
  if (!sealed) return sealed.error();
  payload = std::move(*sealed);
  status = SecretEncrypted;
  return {};
}

Error Secret::Decrypt() {
  if (IsPlain()) return {};
  if (IsRedacted() || payload.empty()) return ErrCannotDecryptSecret;
  auto plain = OpenText(payload);
  if (!plain) return plain.error();
  payload = std::move(*plain);
  status = SecretPlain;
  return {};
}

Result<std::string> Secret::Extract() const {
  if (IsPlain()) return payload;
  if (IsRedacted() || payload.empty()) return Unexpected(ErrCannotDecryptSecret);
  return OpenText(payload);
}

Result<std::string> Secret::Get() const {
  // More lenient than Extract: a redacted secret gives its payload instead of an error, and an
  // empty status is read as plain text rather than opened.
  if (IsRedacted() || IsPlain() || status.empty()) return payload;
  return OpenText(payload);
}

void Secret::BlankOut() {
  status = SecretBlank;
  payload.clear();
}

void Secret::Redact() {
  // A secret with no payload keeps its status, so "Redacted" tells the viewer that a value exists
  // and is withheld.
  if (status.empty() || payload.empty()) return;
  payload.clear();
  status = SecretRedacted;
}

// ---------------------------------------------------------------------------------------------
// PasswordType

std::string Pbkdf2(std::string_view password, const std::vector<uint8_t>& salt, int64_t iterations, bool sha512,
                   size_t keyLen) {
  std::string out(keyLen, '\0');
  // A record with no rounds stored derives with one, as the first block of PBKDF2 does.
  int iter = iterations < 1 ? 1 : (iterations > INT32_MAX ? INT32_MAX : static_cast<int>(iterations));
  // OpenSSL returns 1 on success. Any other result gives an empty string, which Check relies on to
  // recognise a failed derivation.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        iter, sha512 ? EVP_sha512() : EVP_sha256(), static_cast<int>(keyLen),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return {};
  return out;
}

Error PasswordType::Set(std::string_view password, std::string_view mode) {
  bool sha512 = true;
  int64_t rounds = 10000;
  std::string_view stored = StorageStrong;
  if (mode == StorageFips256) {
    sha512 = false;
    rounds = 600000;
    stored = StorageFips256;
  } else if (mode == StorageFips512) {
    rounds = 210000;
    stored = StorageFips512;
  }
  // The resolved mode is stored, not the argument: "default" is recorded as "strong". Check picks
  // the hash from this field, so the two must agree.
  storageMode = std::string(stored);
  version = PasswordPBKDF2;
  iter = rounds;
  binarySalt.assign(16, 0);
  utilz::MustRandom(binarySalt);
  mustChange = false;
  payload = utilz::Base64Encode(Pbkdf2(password, binarySalt, iter, sha512, 64));
  return {};
}

bool PasswordType::Check(std::string_view candidate) const {
  if (IsPbkdf2()) {
    // Rounds and salt come from the record, so changing the numbers in Set leaves existing
    // passwords checkable. Only the SHA-256 mode is tested for; other modes use SHA-512, as in
    // Set.
    std::string key = Pbkdf2(candidate, binarySalt, iter, storageMode != StorageFips256, 64);
    if (key.empty()) return false;
    std::string text = utilz::Base64Encode(key);
    // CRYPTO_memcmp reads the given length from both buffers, so the sizes must be equal first.
    // Its running time does not depend on where the contents differ.
    return text.size() == payload.size() && CRYPTO_memcmp(text.data(), payload.data(), text.size()) == 0;
  }
  if (IsPlain()) {
    return candidate.size() == payload.size() && CRYPTO_memcmp(candidate.data(), payload.data(), payload.size()) == 0;
  }
  // Reached for "None", "Redacted" or an unknown version: no candidate matches.
  return false;
}

void PasswordType::Redact() {
  // Salt and rounds go along with the hash; mustChange and storageMode stay readable.
  version = PasswordRedacted;
  payload.clear();
  binarySalt.clear();
  iter = 0;
}

void PasswordType::SetToNone() {
  version = PasswordNone;
  payload.clear();
  binarySalt.clear();
  mustChange = false;
}

}  // namespace vorn::cfg
