/*
 * Computes the two keyed texts that tie an id-key to a TLS public key, and checks the one a head
 * answers with. A certificate is first reduced to the digest of its public key; that digest then
 * goes, behind a label, through one shared HMAC helper, so the two texts differ by label alone. No
 * state is kept between calls.
 */
#include "vorn-lib/vornlib/channel_binding.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cctype>

#include "base/format.h"
#include "utilz/base64.h"

namespace vorn::vornlib {

namespace {
// With a 32-byte hash the 23-byte label makes a 55-byte message and the 31-byte one 63 bytes;
// either way 32 MAC bytes come out, which encode to 43 characters.
std::string mac(std::string_view idKey, std::string_view label, std::string_view hash) {
  std::string msg;
  msg.reserve(label.size() + hash.size());
  msg.append(label).append(hash);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), idKey.data(), static_cast<int>(idKey.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  return utilz::Base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}
}  // namespace

Result<std::string> SPKIHashOfCertDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Unexpected(Error::New("the certificate does not parse"));
  unsigned char* spki = nullptr;
  // A null spki makes OpenSSL allocate the buffer, so the DER outlives x and needs its own
  // OPENSSL_free.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  X509_free(x);
  if (n <= 0) return Unexpected(Error::New("the certificate carries no usable public key"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(n), digest);
  OPENSSL_free(spki);
  // The digest is raw bytes and may contain zeros, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string ChannelBindingMAC(std::string_view idKey, std::string_view spkiHash) {
  return mac(idKey, kBindingLabel, spkiHash);
}

std::string ChannelBindingConfirmMAC(std::string_view idKey, std::string_view spkiHash) {
  return mac(idKey, kBindingConfirmLabel, spkiHash);
}

bool VerifyChannelBindingConfirm(std::string_view got, std::string_view idKey, std::string_view spkiHash) {
  const std::string want = ChannelBindingConfirmMAC(idKey, spkiHash);
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  // A differing bit stays set in diff, so the time taken does not show where the first mismatch
  // lies.
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

std::string FirstMD(const Metadata& md, std::string_view key) {
  std::string lower(key);
  // tolower is undefined for negative values, which a plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = md.find(lower);
  // An absent key and an empty value look the same to the caller.
  return it == md.end() ? std::string() : it->second;
}

}  // namespace vorn::vornlib
