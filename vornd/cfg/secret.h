// secret.h — the two value types that carry every sensitive value of the configuration.
//
// A Secret is a value the node must read back (a pass phrase, the identity key, a second-factor
// secret): stored with status "Encrypted", its payload sealed with AES-256-GCM under the SHA-256
// digest of the configuration folder's entropy text, and redacted before a record is shown. A
// PasswordType is an administrator's password as a salted PBKDF2 hash that can only be checked.
// Both are plain values owned by the record that holds them; one instance is not shared between
// tasks. Sealing or opening before the entropy text is loaded (Open or OpenForMaintenance) fails
// with ErrNoEntropy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "utilz/json.h"

namespace vorn::cfg {

inline constexpr std::string_view SecretBlank = "Blank";
inline constexpr std::string_view SecretPlain = "Plain";
inline constexpr std::string_view SecretEncrypted = "Encrypted";
inline constexpr std::string_view SecretRedacted = "Redacted";

inline const Error ErrCannotEncryptSecret = Error::Sentinel("cannot encrypt empty/redacted secret");
inline const Error ErrCannotDecryptSecret = Error::Sentinel("cannot decrypt empty/redacted secret");
inline const Error ErrNoEntropy = Error::Sentinel(
    "the configuration is not open: secrets cannot be sealed or opened before the entropy file is loaded");

struct Secret {
  std::string status;   // "Blank", "Plain", "Encrypted", "Redacted"; empty reads like "Plain"
  std::string payload;  // the value (Plain), the sealed value (Encrypted), empty otherwise

  // Set stores the value as Plain and, when it is not empty, encrypts it.
  [[nodiscard]] Error Set(std::string_view value);
  // Encrypt seals a payload in place; Encrypted is left alone; Redacted or empty fails.
  [[nodiscard]] Error Encrypt();
  // Decrypt opens a sealed payload in place; Plain is left alone; Redacted or empty fails.
  [[nodiscard]] Error Decrypt();
  // Extract gives the plain value without changing the secret.
  [[nodiscard]] Result<std::string> Extract() const;
  // Get is the readers' accessor: Redacted, Plain and empty status give the payload as it is;
  // every other status opens it (so a Blank secret fails with the cipher's error).
  [[nodiscard]] Result<std::string> Get() const;
  void BlankOut();
  // Redact withholds the value: with status and payload both set, payload emptied, "Redacted".
  void Redact();
  [[nodiscard]] bool IsBlank() const { return status == SecretBlank; }
  [[nodiscard]] bool IsPlain() const { return status == SecretPlain; }
  [[nodiscard]] bool IsEncrypted() const { return status == SecretEncrypted; }
  [[nodiscard]] bool IsRedacted() const { return status == SecretRedacted; }

  friend bool operator==(const Secret&, const Secret&) = default;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("status", &Secret::status), Field("payload", &Secret::payload));
  }
};

// Password versions and storage modes.
inline constexpr std::string_view PasswordNone = "None";
inline constexpr std::string_view PasswordPlain = "Plain";
inline constexpr std::string_view PasswordPBKDF2 = "PBKDF2";
inline constexpr std::string_view PasswordRedacted = "Redacted";
inline constexpr std::string_view StorageDefault = "default";
inline constexpr std::string_view StorageStrong = "strong";
inline constexpr std::string_view StorageFips256 = "fips140sha256";
inline constexpr std::string_view StorageFips512 = "fips140sha512";

struct PasswordType {
  std::string version;
  std::string payload;  // PBKDF2: base64 of the 64-byte derived key; Plain: the password
  bool mustChange = false;
  int64_t iter = 0;
  std::vector<uint8_t> binarySalt;
  std::string storageMode;

  // Set hashes a new password: fips140sha256 (SHA-256, 600000 rounds), fips140sha512 (SHA-512,
  // 210000), anything else "strong" (SHA-512, 10000); a fresh 16-byte salt; mustChange off.
  Error Set(std::string_view password, std::string_view mode);
  // Check compares a candidate with the stored password using the record's own salt and rounds.
  [[nodiscard]] bool Check(std::string_view candidate) const;
  void Redact();
  void SetToNone();
  [[nodiscard]] bool IsEmpty() const { return payload.empty(); }
  [[nodiscard]] bool IsNone() const { return version == PasswordNone; }
  [[nodiscard]] bool IsPlain() const { return version == PasswordPlain; }
  [[nodiscard]] bool IsPbkdf2() const { return version == PasswordPBKDF2; }
  [[nodiscard]] bool IsRedacted() const { return version == PasswordRedacted; }

  friend bool operator==(const PasswordType&, const PasswordType&) = default;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(
        Field("version", &PasswordType::version), Field("payload", &PasswordType::payload, utilz::OmitEmpty),
        Field("mustChange", &PasswordType::mustChange), Field("iter", &PasswordType::iter, utilz::OmitEmpty),
        Field("binarySalt", &PasswordType::binarySalt, utilz::OmitEmpty),
        Field("storageMode", &PasswordType::storageMode));
  }
};

// The PBKDF2 derivation the hashes use (RFC 8018): keyLen bytes over HMAC-SHA-256 or -SHA-512.
[[nodiscard]] std::string Pbkdf2(std::string_view password, const std::vector<uint8_t>& salt, int64_t iterations,
                                 bool sha512, size_t keyLen);

// SealText and OpenText are the secret-at-rest cipher under the loaded entropy text.
[[nodiscard]] Result<std::string> SealText(std::string_view plain);
[[nodiscard]] Result<std::string> OpenText(std::string_view sealed);

// Stored credentials that are not Secrets (a VFS payload, a certificate key, an endpoint's key)
// are kept sealed behind this marker, which can begin no JSON and no PEM text, so a value that was
// stored without it reads back unchanged.
inline constexpr std::string_view kSealedMarker = "$vorn-sealed$";
// SealStored seals a non-empty text behind the marker (an empty text stays empty).
[[nodiscard]] Result<std::string> SealStored(std::string_view plain);
// OpenStored opens a marked text; any other text is returned as it is.
[[nodiscard]] Result<std::string> OpenStored(std::string_view stored);

}  // namespace vorn::cfg
