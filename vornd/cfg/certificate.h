// certificate.h — the TLS certificates of the web server, their derived fields and checks, and
// the self-signed certificates the node makes.
//
// A Certificate is stored in collection "Certificates" with its private key sealed (behind the
// stored-credential marker of secret.h); every load opens the key again, so callers and archives
// see the PEM text. The same record is a remote endpoint's peer certificate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "utilz/json.h"
#include "vornd/cfg/secret.h"
#include "vornd/cfg/stored_time.h"

struct evp_pkey_st;

namespace vorn::orvel {
class CollectionOps;
}

namespace vorn::cfg {

inline constexpr std::string_view CertificatesCollection = "Certificates";

inline const Error ErrCertificateParse = Error::Sentinel("could not parse the provided data as TLS certificate");
inline const Error ErrRedactedKeyPassword =
    Error::Sentinel(ErrorCode::Invalid, "cannot save a TLS certificate with a redacted key password");
inline const Error ErrLastCertificate = Error::Sentinel("at least one certificate must exist");
inline const Error ErrDecodePrivateKey = Error::Sentinel("unable to decode private key");

struct Certificate {
  std::string ID;
  std::string Cert;      // PEM; its first CERTIFICATE block is the certificate
  std::string CABundle;  // PEM of the issuing chain
  std::string Key;       // PEM of the private key
  Secret KeyPass;        // password of a key stored as an encrypted PEM block
  std::string CommonName;
  std::string Hash;
  StoredTime ValidFrom;
  StoredTime ValidUntil;

  // parse refreshes CommonName, ValidFrom and ValidUntil from the first CERTIFICATE block.
  [[nodiscard]] Error parse();
  // getHash: lower-case hex SHA-256 of cert, key and (when not empty) the CA bundle.
  [[nodiscard]] std::string getHash() const;
  [[nodiscard]] Error sanitize();
  [[nodiscard]] Error validate() const;
  // Save stores the record (insert: refuse a taken identifier; else insert or replace).
  [[nodiscard]] Error Save(bool insert);
  // SaveIn is Save into the given collection (a transaction's view).
  [[nodiscard]] Error SaveIn(orvel::CollectionOps& coll, bool insert);
  // Delete removes the record unless no other usable certificate would remain.
  [[nodiscard]] Error Delete() const;
  void Redact();
  // GetPrivateKey gives the key ready for use: a "DEK-Info" block is decrypted with the key
  // password (left opened in the record) and rewritten as one block without headers. A failure
  // leaves the stored key text in Key as it was.
  [[nodiscard]] Result<std::string> GetPrivateKey();
  // GetCertificate gives the chain: the certificate, CR LF, the CA bundle.
  [[nodiscard]] std::string GetCertificate() const { return Cert + "\r\n" + CABundle; }
  // UsableKeyPair: the chain holds certificates and the key (an encrypted one after opening it
  // with the key password) is an unencrypted private key that matches the first of them.
  [[nodiscard]] bool UsableKeyPair() const;

  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &Certificate::ID), Field("cert", &Certificate::Cert),
                         Field("caBundle", &Certificate::CABundle), Field("key", &Certificate::Key, utilz::OmitEmpty),
                         Field("keyPass", &Certificate::KeyPass), Field("commonName", &Certificate::CommonName),
                         Field("hash", &Certificate::Hash), Field("validFrom", &Certificate::ValidFrom),
                         Field("validUntil", &Certificate::ValidUntil));
  }
};

[[nodiscard]] Result<Certificate> CertLoad(const std::string& id);
// CertLoadAll: every stored certificate that parses, in identifier order; CertLoadAllValid only
// those that form a usable key pair.
[[nodiscard]] Result<std::vector<Certificate>> CertLoadAll(bool redacted);
[[nodiscard]] Result<std::vector<Certificate>> CertLoadAllValid(bool redacted);

namespace detail {
// keyPairMatches: the chain's certificates parse and the PEM key (unencrypted) matches the first.
[[nodiscard]] bool keyPairMatches(const std::string& chain, const std::string& keyPem);
// sealCertificateKey applies the stored form: a Plain key password sealed (Blank when empty) and
// the key sealed behind the marker; openCertificateKey opens a stored key.
[[nodiscard]] Error sealCertificateKey(Certificate& c);
[[nodiscard]] Error openCertificateKey(Certificate& c);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Self-signed certificates

struct CertificateBaseFields {
  std::string CommonName;
  std::string Country;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string Locality;
  std::string Province;
  std::string EmailAddress;
  int64_t Bits = 0;
  std::string Algo;
  std::vector<std::string> Hosts;
  std::vector<std::string> URIList;
};

// A subject: pairs of attribute short name ("C", "ST", "L", "O", "OU", "CN") and value, in the
// order they are written into the certificate.
using DistinguishedName = std::vector<std::pair<std::string, std::string>>;

struct CertificateRequest : CertificateBaseFields {
  std::optional<StoredTime> ValidFrom;
  int64_t ValidForDays = 0;

  void Sanitize();
  [[nodiscard]] Error Validate() const;
  // NewSelfSignedCert makes a key and a certificate signed by it; the result holds Cert and Key.
  [[nodiscard]] Result<Certificate> NewSelfSignedCert() const;
  [[nodiscard]] DistinguishedName GetSubject() const;

  static auto JsonFields() {
    using utilz::Field;
    using B = CertificateBaseFields;
    using R = CertificateRequest;
    return utilz::Fields(Field("commonName", &B::CommonName), Field("country", &B::Country, utilz::OmitEmpty),
                         Field("organization", &B::Organization, utilz::OmitEmpty),
                         Field("organizationalUnit", &B::OrganizationalUnit, utilz::OmitEmpty),
                         Field("locality", &B::Locality, utilz::OmitEmpty),
                         Field("province", &B::Province, utilz::OmitEmpty),
                         Field("emailAddress", &B::EmailAddress, utilz::OmitEmpty),
                         Field("bits", &B::Bits, utilz::OmitEmpty), Field("algo", &B::Algo, utilz::OmitEmpty),
                         Field("hosts", &B::Hosts, utilz::OmitEmpty), Field("uriList", &B::URIList, utilz::OmitEmpty),
                         Field("validFrom", &R::ValidFrom, utilz::OmitEmpty), Field("validForDays", &R::ValidForDays));
  }
};

// GeneratePrivateKey makes a key: "RSA" (bits), "P256", "P384", "P521", "ED25519".
[[nodiscard]] Result<std::shared_ptr<evp_pkey_st>> GeneratePrivateKey(const std::string& algo, int64_t bits);

struct ArchiveComponent;
// CertificatesComponent: the archive component of the TLS certificates (component.cpp registers it).
[[nodiscard]] ArchiveComponent CertificatesComponent();

}  // namespace vorn::cfg
