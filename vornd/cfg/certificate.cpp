/*
 * Keeps certificates with their private keys: parses and checks the PEM text, seals keys for
 * storage, makes self-signed pairs and describes the collection as an archive component. On
 * saving, a record is sanitized, validated, sealed in a copy and written; on loading, its key is
 * opened and the fields derived from the certificate are read anew. An import saves through the
 * same SaveIn, with the collection it is given. OpenSSL's error queue is state shared by the
 * helpers of a thread, so expected failures are cleared from it before they can turn up in a later
 * message.
 */
#include "vornd/cfg/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "base/hex.h"
#include "base/timecalc.h"
#include "orvel/collection.h"
#include "orvel/database.h"
#include "utilz/crypto.h"
#include "utilz/netlist.h"
#include "utilz/text.h"
#include "utilz/uid.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/record_component.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/validation.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

namespace {

// Reports the oldest queued OpenSSL error, which is normally the nearest to the cause, and drops
// the rest. With an empty queue the text is the given words alone.
std::string opensslText(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// One PEM block as read from a text.
struct PemBlock {
  // The label of the BEGIN line, such as "CERTIFICATE".
  std::string name;
  std::string header;
  // The decoded bytes: DER for a plain block, still ciphertext when the header names a cipher.
  std::string data;
};

// pemBlocks reads every PEM block of a text, in order (stopping at the first that does not read).
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  // The BIO reads the text in place without copying it, so the text must outlive the loop.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text also shows up as a failed read and leaves an error in the queue, which
    // is why the queue is cleared after the loop.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.push_back({name, header ? header : "", std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// Computes the seconds by calendar arithmetic in UTC; mktime would take the fields as local time.
// tm counts years from 1900 and months from 0, hence the corrections. One day and ten seconds
// after the epoch gives 1 * 86400 + 10 = 86410. A time that cannot be read gives the zero
// StoredTime.
StoredTime fromAsn1(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  int64_t days =
      DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  return StoredTime::FromUnix(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

Result<std::shared_ptr<orvel::Collection>> certCollection() { return detail::mainCollection(CertificatesCollection); }

// Accepts the bare label and those with a word before it, such as "RSA PRIVATE KEY" or "EC PRIVATE
// KEY". The suffix with its leading space is 12 characters, so a longer name has at least one
// character before it.
bool isPrivateKeyBlock(const std::string& name) {
  return name == "PRIVATE KEY" || (name.size() > 12 && name.compare(name.size() - 12, 12, " PRIVATE KEY") == 0);
}

// decryptPemBlock opens a legacy encrypted block ("Proc-Type" and "DEK-Info" headers).
Result<std::string> decryptPemBlock(const PemBlock& b, const std::string& password) {
  EVP_CIPHER_INFO cipher;
  // A copy, because OpenSSL takes the header as writable text.
  std::string header = b.header;
  if (PEM_get_EVP_CIPHER_INFO(header.data(), &cipher) != 1)
    return Unexpected(Error::New(opensslText("x509: malformed DEK-Info header")));
  std::string data = b.data;
  long len = static_cast<long>(data.size());
  // OpenSSL asks for the password through this callback and passes the string back as u. A
  // password longer than the offered buffer is cut to its size.
  auto cb = [](char* buf, int size, int, void* u) -> int {
    const auto* pw = static_cast<const std::string*>(u);
    int n = static_cast<int>(pw->size()) < size ? static_cast<int>(pw->size()) : size;
    std::memcpy(buf, pw->data(), static_cast<size_t>(n));
    return n;
  };
  // Decrypts in place and lowers len to the size without padding, so data is shortened afterwards.
  // A failure here is reported as a wrong password, whatever the exact cause.
  if (PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(data.data()), &len, cb,
                    const_cast<std::string*>(&password)) != 1) {
    ERR_clear_error();
    return Unexpected(Error::New("x509: decryption password incorrect"));
  }
  data.resize(static_cast<size_t>(len));
  return data;
}

std::string writePem(const std::string& name, const std::string& data) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The empty header makes this a plain block, without the encryption lines it may have had
  // before.
  PEM_write_bio(bio, name.c_str(), "", reinterpret_cast<const unsigned char*>(data.data()),
                static_cast<long>(data.size()));
  char* p = nullptr;
  // p points into the BIO's own memory, so the bytes are copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

namespace detail {

// Tests the key against the first certificate of the chain, which must be the leaf. The other
// certificates have no part in the match but must still parse, or the answer is false. It is also
// false when either text lacks the block needed.
bool keyPairMatches(const std::string& chain, const std::string& keyPem) {
  std::shared_ptr<X509> leaf;
  for (const auto& b : pemBlocks(chain)) {
    if (b.name != "CERTIFICATE") continue;
    auto c = utilz::Certificate::ParseDER(b.data);
    if (!c) return false;
    // Takes a duplicate because the parsed certificate ends with this turn of the loop.
    if (!leaf) leaf = std::shared_ptr<X509>(X509_dup(c->get()), X509_free);
  }
  if (!leaf) return false;
  // The first private key block decides; later ones are not tried.
  for (const auto& b : pemBlocks(keyPem)) {
    if (!isPrivateKeyBlock(b.name)) continue;
    if (b.header.find("DEK-Info") != std::string::npos) return false;  // still encrypted
    // The decoder moves the pointer it is given, so it gets one of its own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.data.size()));
    if (key == nullptr) {
      ERR_clear_error();
      return false;
    }
    bool ok = X509_check_private_key(leaf.get(), key) == 1;
    // A mismatch leaves an error in the queue, though here it is an ordinary answer.
    ERR_clear_error();
    EVP_PKEY_free(key);
    return ok;
  }
  return false;
}

// Changes the record in place, leaving Key unreadable until it is opened, so a caller that still
// needs the key passes a copy, as SaveIn does. A plain password is encrypted, an empty one becomes
// blank and any other state is left alone. If sealing the key fails, the password may already have
// changed.
Error sealCertificateKey(Certificate& c) {
  if (c.KeyPass.IsPlain()) {
    if (c.KeyPass.payload.empty())
      c.KeyPass.BlankOut();
    else if (auto err = c.KeyPass.Encrypt())
      return err;
  }
  auto sealed = SealStored(c.Key);
  if (!sealed) return sealed.error();
  c.Key = std::move(*sealed);
  return {};
}

// Opens Key only; KeyPass stays as stored. On failure the record is unchanged.
Error openCertificateKey(Certificate& c) {
  auto open = OpenStored(c.Key);
  if (!open) return open.error();
  c.Key = std::move(*open);
  return {};
}

}  // namespace detail

// Fills CommonName, ValidFrom and ValidUntil from the first certificate block. CommonName is
// cleared first, so a certificate without one does not keep the name of an earlier text.
Error Certificate::parse() {
  CommonName.clear();
  std::vector<PemBlock> certs;
  for (auto& b : pemBlocks(Cert))
    if (b.name == "CERTIFICATE") certs.push_back(std::move(b));
  if (certs.empty()) return ErrCertificateParse;
  auto c = utilz::Certificate::ParseDER(certs[0].data);
  if (!c) return c.error();
  X509* x = c->get();
  ValidFrom = fromAsn1(X509_get0_notBefore(x));
  ValidUntil = fromAsn1(X509_get0_notAfter(x));
  X509_NAME* subject = X509_get_subject_name(x);
  // Searching from -1 starts at the first entry. A subject without a common name is no error and
  // leaves the field empty.
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i >= 0) {
    unsigned char* utf8 = nullptr;
    // Converts whatever string type the certificate uses to UTF-8. A negative length means
    // failure, and the name then stays empty.
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n >= 0) CommonName.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return {};
}

// Covers the certificate, the key and the CA bundle, so a change to one of them gives another
// hash; the ID and the password do not count. SaveIn gets here before sealing, so it is the key as
// supplied that is hashed.
std::string Certificate::getHash() const {
  std::string all = Cert + Key;
  if (!CABundle.empty()) all += CABundle;
  return HexEncode(utilz::GetHash32(all));
}

Error Certificate::sanitize() {
  if (ID.empty()) ID = utilz::UID();
  Hash = getHash();
  // A record sent to be stored that does not parse is refused as the sender's fault; the same
  // failure of a stored record on reading is not.
  if (auto err = parse()) return WithCode(ErrorCode::Invalid, err);
  // A redacted record has lost its password, so storing it would overwrite the real one.
  if (KeyPass.IsRedacted()) return ErrRedactedKeyPassword;
  // Encrypted already here, before validate, because UsableKeyPair opens a protected key only when
  // KeyPass is in its encrypted state.
  if (KeyPass.IsPlain()) {
    if (KeyPass.payload.empty())
      KeyPass.BlankOut();
    else if (auto err = KeyPass.Encrypt())
      return err;
  }
  return {};
}

bool Certificate::UsableKeyPair() const {
  if (!KeyPass.IsEncrypted()) return detail::keyPairMatches(GetCertificate(), Key);
  // A key stored as an encrypted block is tested after opening it with its password.
  Certificate copy = *this;
  auto key = copy.GetPrivateKey();
  if (!key) return false;
  return detail::keyPairMatches(GetCertificate(), *key);
}

Error Certificate::validate() const {
  FieldChecker v;
  v.Check("key", !Key.empty(), "Key cannot be empty");
  // Tested only when both texts are present, so a missing key is reported once and not also as a
  // bad pair.
  if (!Cert.empty() && !Key.empty()) v.Check("certcheck", UsableKeyPair(), "Invalid certificate/key pair");
  return ValidatorToValidationError(v.Failures());
}

Error Certificate::Save(bool insert) {
  auto coll = certCollection();
  if (!coll) return coll.error();
  return SaveIn(**coll, insert);
}

// Takes the collection from the caller, which lets an import write through the one it was handed.
// Sanitize must come before validate, since the pair test relies on the encrypted password. The
// generated ID, the hash and the parsed fields stay in this record even if a later step fails.
Error Certificate::SaveIn(orvel::CollectionOps& coll, bool insert) {
  if (auto err = sanitize()) return err;
  if (auto err = validate()) return err;
  // Sealing is done on a copy, so this record's Key stays usable after the save.
  Certificate stored = *this;
  if (auto err = detail::sealCertificateKey(stored)) return err;
  auto id = insert ? coll.Insert(Context(), stored) : coll.Upsert(Context(), stored);
  if (!id) return id.error();
  return {};
}

// The certificate stays readable while the key is removed. sanitize refuses the redacted password,
// so such a copy cannot be saved back over the real record.
void Certificate::Redact() {
  Key.clear();
  KeyPass.Redact();
}

// Gives the key without its legacy encryption. It decrypts the record's own KeyPass on the way, so
// use a copy when the password must stay encrypted.
Result<std::string> Certificate::GetPrivateKey() {
  if (!KeyPass.IsEncrypted()) return Key;
  if (auto err = KeyPass.Decrypt()) return Unexpected(err);
  auto blocks = pemBlocks(Key);
  if (blocks.empty()) return Unexpected(ErrDecodePrivateKey);
  // Only the first block is looked at. Without a DEK-Info header the key is not encrypted in this
  // form and the text is returned as it stands.
  const PemBlock& b = blocks[0];
  if (b.header.find("DEK-Info") == std::string::npos) return Key;
  auto plain = decryptPemBlock(b, KeyPass.payload);
  if (!plain) return Unexpected(plain.error());
  return writePem(b.name, *plain);
}

Result<Certificate> CertLoad(const std::string& id) {
  auto coll = certCollection();
  if (!coll) return Unexpected(coll.error());
  Certificate c;
  if (auto err = (*coll)->GetAndDecode(Context(), id, &c)) return Unexpected(err);
  // A key that does not open, or a certificate that does not parse, fails the whole load. The
  // parse error passes on as it is, without the Invalid code that sanitize adds for records being
  // sent in.
  if (auto err = detail::openCertificateKey(c)) return Unexpected(err);
  if (auto err = c.parse()) return Unexpected(err);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Self-signed certificates

void CertificateRequest::Sanitize() {
  for (std::string* s :
       {&CommonName, &Country, &Organization, &OrganizationalUnit, &Locality, &Province, &EmailAddress})
    *s = std::string(utilz::TrimSpace(*s));
  // P256 by default: every browser accepts it, and HTTPS skips Ed25519 keys, which they refuse.
  if (Algo != "RSA" && Algo != "P256" && Algo != "P384" && Algo != "P521" && Algo != "ED25519") Algo = "P256";
  // An RSA size below 2048 is raised, so 1024 becomes 2048; the upper limit is left to Validate.
  // The other algorithms have a fixed size, so Bits is set to 0.
  if (Algo == "RSA") {
    if (Bits < 2048) Bits = 2048;
  } else {
    Bits = 0;
  }
  if (ValidForDays <= 0) ValidForDays = 3650;
  std::vector<std::string> hosts;
  // The common name leads the host list, so it also becomes a subject alternative name. Entries
  // are trimmed, and empty or repeated ones dropped: the name "node" with the hosts " node ", ""
  // and "web" gives "node", "web". The comparison is case-sensitive.
  std::vector<std::string> all{CommonName};
  all.insert(all.end(), Hosts.begin(), Hosts.end());
  for (const auto& h : all) {
    std::string t(utilz::TrimSpace(h));
    if (t.empty() || std::find(hosts.begin(), hosts.end(), t) != hosts.end()) continue;
    hosts.push_back(std::move(t));
  }
  Hosts = std::move(hosts);
}

// Meant to run after Sanitize, which trims the name, so one made of spaces counts as empty here.
// Exactly 8192 bits still passes.
Error CertificateRequest::Validate() const {
  if (CommonName.empty()) return Error::New("the certificate common name cannot be empty");
  if (Algo == "RSA" && Bits > 8192) return Errorf("an RSA key size of %d bits is above the %d bit maximum", Bits, 8192);
  return {};
}

// The order of the calls is the order of the entries in the certificate's subject; empty parts are
// left out.
DistinguishedName CertificateRequest::GetSubject() const {
  DistinguishedName dn;
  auto add = [&](const char* key, const std::string& v) {
    if (!v.empty()) dn.emplace_back(key, v);
  };
  add("C", Country);
  add("ST", Province);
  add("L", Locality);
  add("O", Organization);
  add("OU", OrganizationalUnit);
  add("CN", CommonName);
  return dn;
}

Result<std::shared_ptr<evp_pkey_st>> GeneratePrivateKey(const std::string& algo, int64_t bits) {
  EVP_PKEY* key = nullptr;
  if (algo == "RSA") {
    // Checked here as well, because this function can be called without a validated request, and a
    // negative size would turn huge in the cast below.
    if (bits <= 0 || bits > 65536) return Unexpected(Error::New("crypto/rsa: invalid key size"));
    // The size goes through a variable argument list, where nothing converts it, so it must be
    // cast to the size_t that OpenSSL reads.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  } else if (algo == "P256" || algo == "P384" || algo == "P521") {
    const char* curve = algo == "P256" ? "P-256" : (algo == "P384" ? "P-384" : "P-521");
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  } else if (algo == "ED25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    return Unexpected(Error::New("unknown key algorithm"));
  }
  if (key == nullptr) return Unexpected(Error::New(opensslText("key generation failed")));
  return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

// Uses the fields as they stand, so Sanitize belongs before it: an empty Algo fails as unknown,
// and zero days would end the validity at the moment it starts. The result holds only Cert and
// Key; ID, hash and dates are filled in when it is saved.
Result<Certificate> CertificateRequest::NewSelfSignedCert() const {
  auto key = GeneratePrivateKey(Algo, Bits);
  if (!key) return Unexpected(Errorf("failed to generate private key: %v", key.error().Message()));
  TimePoint now = Clock::now();
  StoredTime from = ValidFrom ? *ValidFrom : StoredTime::FromTimePoint(now);
  int64_t notBefore = from.unixSeconds;
  // 30 days add 30 * 86400 = 2592000 seconds.
  int64_t notAfter = notBefore + ValidForDays * 86400;

  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Unexpected(Errorf("failed to create certificate: %v", opensslText("X509_new")));
  auto fail = [](std::string_view what) {
    return Unexpected(Errorf("failed to create certificate: %v", opensslText(what)));
  };
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  // A random serial below 2^128.
  std::string serial = utilz::RandomBytes(16);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  if (bn == nullptr) return Unexpected(Errorf("failed to generate serial number: %v", opensslText("BN_bin2bn")));
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);

  // This is the certificate's own name object, so the entries added go straight into it.
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const auto& [k, v] : GetSubject())
    if (X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, 0) != 1)
      return fail("subject");
  // Issuer equals subject in a self-signed certificate. The name is copied, so all entries must be
  // in it by now.
  X509_set_issuer_name(x.get(), name);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(notBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(notAfter)))
    return fail("validity");
  X509_set_pubkey(x.get(), key->get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  auto addExt = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    // The certificate takes a copy of the extension, so ext is freed whether or not adding it
    // worked.
    bool ok = X509_add_ext(x.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
  };
  // Only an RSA key can encrypt a session key in a TLS handshake, so only RSA gets
  // keyEncipherment.
  if (!addExt(NID_key_usage,
              Algo == "RSA" ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature") ||
      !addExt(NID_ext_key_usage, "serverAuth") || !addExt(NID_basic_constraints, "critical,CA:FALSE"))
    return fail("extensions");
  if (!Hosts.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& h : Hosts) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      std::array<uint8_t, 16> ip{};
      bool v4 = false;
      if (utilz::ParseIP(h, ip, v4)) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        // An IPv4 address sits in the last 4 of the 16 bytes, hence the offset 12. The extension
        // wants exactly 4 or 16 bytes, and an address written as a DNS name would not match.
        ASN1_OCTET_STRING_set(os, v4 ? ip.data() + 12 : ip.data(), v4 ? 4 : 16);
        GENERAL_NAME_set0_value(g, GEN_IPADD, os);
      } else {
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, h.data(), static_cast<int>(h.size()));
        GENERAL_NAME_set0_value(g, GEN_DNS, s);
      }
      // Each value now belongs to its name and each name to the list, so freeing the list frees
      // them all. The extension below is encoded from the list and does not keep it.
      sk_GENERAL_NAME_push(names, g);
    }
    int ok = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    if (ok != 1) return fail("subject alternative names");
  }
  // Stays null for ED25519, which does its own hashing and refuses a separate digest.
  const EVP_MD* md = nullptr;
  if (Algo == "RSA" || Algo == "P256")
    md = EVP_sha256();
  else if (Algo == "P384")
    md = EVP_sha384();
  else if (Algo == "P521")
    md = EVP_sha512();
  // Signing comes last because the signature covers all the fields and extensions set above.
  // Success returns the signature's length, so zero or less is the failure.
  if (X509_sign(x.get(), key->get(), md) <= 0) return fail("sign");

  BIO* cb = BIO_new(BIO_s_mem());
  if (cb == nullptr || PEM_write_bio_X509(cb, x.get()) != 1) {
    BIO_free(cb);
    return Unexpected(Errorf("failed to write certificate PEM: %v", opensslText("PEM_write_bio_X509")));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(cb, &p);
  Certificate out;
  out.Cert.assign(p, static_cast<size_t>(n));
  BIO_free(cb);

  // The key is first put in its PKCS #8 form, then written as one "PRIVATE KEY" block; each step
  // fails with its own message.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key->get());
  if (p8 == nullptr) return Unexpected(Errorf("unable to marshal private key: %v", opensslText("PKCS #8")));
  BIO* kb = BIO_new(BIO_s_mem());
  if (kb == nullptr || PEM_write_bio_PKCS8_PRIV_KEY_INFO(kb, p8) != 1) {
    BIO_free(kb);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return Unexpected(Errorf("failed to write key PEM: %v", opensslText("PEM_write_bio_PKCS8_PRIV_KEY_INFO")));
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  n = BIO_get_mem_data(kb, &p);
  out.Key.assign(p, static_cast<size_t>(n));
  BIO_free(kb);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The archive component

namespace {

// The certificates' guard for a replace that would leave no usable certificate: with
// keepLastUsable the last usable stored one is kept (its key goes into keep, with a warning),
// otherwise it is the error. The same rule runs in the preview and in the apply.
Error lastCertificateGuard(const std::vector<Certificate>& archive, const std::vector<Certificate>& stored,
                           const detail::NameSet& archiveKeys, detail::NameSet* keep, ImportReport* report,
                           bool keepLastUsable) {
  // One usable certificate in the archive is enough, whatever is stored.
  for (const auto& c : archive)
    if (c.UsableKeyPair()) return {};
  const Certificate* last = nullptr;
  const Certificate* lastOverwritten = nullptr;
  for (const auto& c : stored) {
    if (!c.UsableKeyPair()) continue;
    (archiveKeys.count(c.ID) ? lastOverwritten : last) = &c;
  }
  if (!last) last = lastOverwritten;
  // Nothing stored is usable either, so the replace loses nothing.
  if (!last) return {};
  if (keepLastUsable && !archiveKeys.count(last->ID)) {
    // Both pointers may be null, as in the preview, which wants only the verdict.
    if (keep) keep->insert(last->ID);
    if (report)
      report->addWarning("certificate_kept", last->ID,
                         "the certificate " + Quote(last->ID) + " was kept: at least one certificate must exist");
    return {};
  }
  return Errorf("could not remove the certificate %q: %w", last->ID, ErrLastCertificate);
}

// The day is taken in UTC, so it does not depend on the machine's time zone.
std::string calendarDate(const StoredTime& t) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

ArchiveComponent CertificatesComponent() {
  RecordSpec<Certificate> s;
  s.name = "certificates";
  s.collection = CertificatesCollection;
  s.member = &ArchivePayload::certificates;
  s.collectRank = 50;
  s.applyRank = 11;
  s.loadWhole = [] { return detail::CertLoadWhole(false); };
  s.toArchive = [](Certificate& c) { return detail::archiveSecret(c.KeyPass, "certificate " + c.ID); };
  s.key = [](const Certificate& c) { return c.ID; };
  // Copied from key, so it must be set after it.
  s.label = s.key;
  s.save = [](const ImportStep&, orvel::Transaction&, orvel::CollectionOps& coll, const Certificate& c) {
    // SaveIn changes the record it saves, while the archive's is const. Passing false lets a
    // certificate with the same ID be overwritten.
    Certificate copy = c;
    return copy.SaveIn(coll, false);
  };
  // A replace that would leave no usable certificate fails before anything is written: the
  // certificates that remain are exactly the archive's, so one of them must be usable when one of
  // the stored ones is.
  s.before = [](const ImportStep& step, orvel::Transaction&, const std::vector<Certificate>& archive,
                const std::vector<Certificate>& stored, const detail::NameSet& archiveKeys,
                detail::NameSet& keep) -> Error {
    if (step.report.Mode != ImportReplace) return {};
    // A restore keeps the last usable certificate; an ordinary import fails instead.
    return lastCertificateGuard(archive, stored, archiveKeys, &keep, &step.report, step.restore);
  };
  s.collectFailure = "could not read the certificates: %w";
  s.readFailure = "could not read the current certificates: %w";
  s.restoreFailure = "could not restore the certificate %q: %w";
  s.removeFailure = "could not remove the certificate %q: %w";
  s.checks = {{CheckStage::Expiry,
               [](const ImportStep& step) -> Error {
                 if (!step.Selected("certificates")) return {};
                 StoredTime now = StoredTime::FromTimePoint(Clock::now());
                 // An expired certificate gets a warning and is not refused. A zero end date means
                 // it is unknown and is passed over.
                 for (const auto& c : step.payload.certificates)
                   if (!c.ValidUntil.IsZero() && c.ValidUntil < now)
                     step.report.addWarning(
                         "certificate_expired", c.CommonName,
                         "the certificate for " + c.CommonName + " expired on " + calendarDate(c.ValidUntil));
                 return {};
               }},
              {CheckStage::Records, [](const ImportStep& step) -> Error {
                 if (!step.Selected("certificates")) return {};
                 const auto& archive = step.payload.certificates;
                 for (const auto& c : archive) {
                   // Runs the same steps as SaveIn short of sealing and writing, on a copy so that
                   // the payload stays as read. Each bad record is refused in the report and the
                   // loop goes on to the next.
                   Certificate copy = c;
                   Error err = copy.sanitize();
                   if (!err) err = copy.validate();
                   if (err) detail::refuseRecord(step.report, "certificate", c.ID, err);
                 }
                 if (step.report.Mode == ImportReplace) {
                   auto stored = detail::CertLoadWhole(false);
                   if (!stored) return Errorf("could not read the current certificates: %w", stored.error());
                   detail::NameSet keys;
                   for (const auto& c : archive) keys.insert(c.ID);
                   // With no keep set and no report, the guard only answers whether the replace
                   // would fail, and its error becomes an entry of the report.
                   if (auto err = lastCertificateGuard(archive, *stored, keys, nullptr, nullptr, step.restore))
                     step.report.addError("last_certificate", "", err.Message());
                 }
                 return {};
               }}};
  return RecordComponent(std::move(s));
}

}  // namespace vorn::cfg
