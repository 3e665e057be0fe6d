#include "vornd/cfg/certificate.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "orvel/database.h"
#include "tests/servers/peers.h"
#include "tests/support/command.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/validation.h"

namespace vorn::cfg {
namespace {

using testutil::OpenedMain;
using testutil::readFile;

// run executes a shell command and gives its standard output; the test fails on a non-zero exit.
std::string run(const std::string& cmd) {
  const auto ran = testsupport::RunShell(cmd);
  EXPECT_EQ(ran.code, 0) << cmd << "\n" << ran.err;
  return ran.out;
}

void requireTools() {
  for (const char* tool : {"/usr/bin/openssl", "/usr/bin/python3"})
    if (::access(tool, X_OK) != 0) {
      if (vorn::testservers::PeersRequired()) FAIL() << tool << " is missing";
      GTEST_SKIP() << tool << " is not installed";
    }
}

// Fixtures made by openssl itself, in the test's folder.
struct Fixtures {
  explicit Fixtures(const std::string& dir) : dir(dir) {
    run("cd " + dir +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt -subj /CN=rsa.example -days 30 "
        "2>/dev/null");
    run("cd " + dir +
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null"
        " && openssl req -x509 -key ec.key -out ec.crt -subj '/CN=ec.example/O=Org' -days 30 2>/dev/null");
    run("cd " + dir +
        " && openssl rsa -aes256 -traditional -in rsa.key -passout pass:key-pw -out rsa-enc.key 2>/dev/null");
  }
  std::string file(const std::string& name) const { return readFile(dir + "/" + name); }
  std::string dir;
};

Certificate rsaCert(const Fixtures& f) {
  Certificate c;
  c.Cert = f.file("rsa.crt");
  c.Key = f.file("rsa.key");
  return c;
}

TEST(Certificates, SaveDerivesFieldsAndSealsTheKey) {
  requireTools();
  OpenedMain m;
  Fixtures f(m.folder.root());
  Certificate c = rsaCert(f);
  c.KeyPass = Secret{"Plain", ""};
  ASSERT_FALSE(c.Save(true));
  EXPECT_EQ(c.ID.size(), 27u);
  EXPECT_EQ(c.CommonName, "rsa.example");
  EXPECT_EQ(c.Hash.size(), 64u);
  EXPECT_TRUE(c.KeyPass.IsBlank());
  EXPECT_EQ(c.ValidUntil.unixSeconds - c.ValidFrom.unixSeconds, 30 * 86400);
  // The stored key is sealed; a load opens it again.
  auto coll = *MainDB()->Collection("Certificates");
  std::string raw = *coll->GetJSON(Context(), c.ID);
  EXPECT_EQ(raw.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(raw.find("\"key\":\"$vorn-sealed$"), std::string::npos);
  auto back = CertLoad(c.ID);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Key, c.Key);
  EXPECT_EQ(back->CommonName, "rsa.example");
  // The same identifier again is refused with insert, replaced without.
  EXPECT_TRUE(Is(c.Save(true), orvel::ErrDocumentExists));
  ASSERT_FALSE(c.Save(false));
  // A key stored without the seal reads back unchanged.
  Certificate plain = c;
  plain.ID = "unsealed";
  ASSERT_TRUE(coll->Upsert(Context(), plain).has_value());
  EXPECT_EQ(CertLoad("unsealed")->Key, c.Key);
  EXPECT_TRUE(Is(CertLoad("missing").error(), orvel::ErrDocumentNotFound));
  // The chain and the hash.
  EXPECT_EQ(c.GetCertificate(), c.Cert + "\r\n");
  std::string h = c.Hash;
  c.KeyPass = Secret{"Plain", "pw"};
  ASSERT_FALSE(c.sanitize());
  EXPECT_EQ(c.Hash, h);  // the key password is not hashed
  EXPECT_TRUE(c.KeyPass.IsEncrypted());
  c.CABundle = f.file("ec.crt");
  ASSERT_FALSE(c.sanitize());
  EXPECT_NE(c.Hash, h);
}

TEST(Certificates, RefusedRecordsStoreNothing) {
  requireTools();
  OpenedMain m;
  Fixtures f(m.folder.root());
  struct Case {
    const char* name;
    std::function<void(Certificate&)> set;
    std::string want;
  } cases[] = {
      {"empty certificate", [](Certificate& c) { c.Cert.clear(); },
       "could not parse the provided data as TLS certificate"},
      {"empty key", [](Certificate& c) { c.Key.clear(); }, R"({"key":"Key cannot be empty"})"},
      {"other key", [&](Certificate& c) { c.Key = f.file("ec.key"); },
       R"({"certcheck":"Invalid certificate/key pair"})"},
      {"redacted password",
       [](Certificate& c) {
         c.KeyPass = Secret{"Redacted", ""};
       },
       "cannot save a TLS certificate with a redacted key password"},
      {"garbage block",
       [](Certificate& c) { c.Cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; }, ""},
  };
  for (const auto& k : cases) {
    Certificate c = rsaCert(f);
    c.ID = "refused";
    k.set(c);
    Error err = c.Save(true);
    ASSERT_TRUE(err) << k.name;
    if (!k.want.empty()) {
      EXPECT_EQ(err.Message(), k.want) << k.name;
    }
    if (k.want.starts_with("{")) {
      EXPECT_NE(As<ValidationError>(err), nullptr);
    }
    EXPECT_TRUE(Is(CertLoad("refused").error(), orvel::ErrDocumentNotFound)) << k.name;
  }
  // A key block before the certificate and an intermediate after the leaf: the leaf counts.
  Certificate c = rsaCert(f);
  c.Cert = f.file("rsa.key") + f.file("rsa.crt") + f.file("ec.crt");
  ASSERT_FALSE(c.parse());
  EXPECT_EQ(c.CommonName, "rsa.example");
}

TEST(Certificates, EncryptedKeyIsOpenedServedAndStored) {
  requireTools();
  OpenedMain m;
  Fixtures f(m.folder.root());
  Certificate c = rsaCert(f);
  c.Key = f.file("rsa-enc.key");
  ASSERT_NE(c.Key.find("DEK-Info"), std::string::npos);
  EXPECT_FALSE(detail::keyPairMatches(c.GetCertificate(), c.Key));
  c.KeyPass = Secret{"Plain", "key-pw"};
  ASSERT_FALSE(c.Save(true));  // tested after opening it with its password
  auto back = *CertLoad(c.ID);
  EXPECT_TRUE(back.KeyPass.IsEncrypted());
  auto opened = back.GetPrivateKey();
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  const std::string& key = *opened;
  EXPECT_TRUE(back.KeyPass.IsPlain());  // left opened
  EXPECT_EQ(key.find("DEK-Info"), std::string::npos);
  EXPECT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(detail::keyPairMatches(c.GetCertificate(), key));
  // openssl reads the rewritten key as the same key.
  std::ofstream(f.dir + "/opened.key") << key;
  EXPECT_EQ(run("openssl rsa -in " + f.dir + "/opened.key -noout -modulus"),
            run("openssl rsa -in " + f.dir + "/rsa.key -noout -modulus"));

  // A wrong password, a blank one and a key text without any block.
  Certificate wrong = *CertLoad(c.ID);
  ASSERT_FALSE(wrong.KeyPass.Set("nope"));
  const std::string storedKey = wrong.Key;
  EXPECT_FALSE(wrong.GetPrivateKey().has_value());
  EXPECT_EQ(wrong.Key, storedKey);
  Certificate blank = rsaCert(f);
  blank.KeyPass = Secret{"Blank", ""};
  EXPECT_EQ(blank.GetPrivateKey().value_or(""), blank.Key);
  Certificate noBlock;
  noBlock.Key = "not pem";
  ASSERT_FALSE(noBlock.KeyPass.Set("pw"));
  auto k3 = noBlock.GetPrivateKey();
  EXPECT_TRUE(!k3 && k3.error() == ErrDecodePrivateKey);
  EXPECT_EQ(noBlock.Key, "not pem");
  // Redaction drops the key and the password.
  Certificate r = *CertLoad(c.ID);
  r.Redact();
  EXPECT_EQ(utilz::EncodeJSON(r)->find("\"key\""), std::string::npos);
  EXPECT_TRUE(r.KeyPass.IsRedacted());
}

TEST(SelfSigned, RequestCleaningAndChecks) {
  CertificateRequest r;
  r.CommonName = "  node.example ";
  r.Algo = "rsa";
  r.Bits = 4096;
  r.Hosts = {"node.example", "", " 10.0.0.5 ", "10.0.0.5"};
  r.ValidForDays = -5;
  r.EmailAddress = " a@b ";
  r.Sanitize();
  EXPECT_EQ(r.Algo, "P256");  // unknown (lower-case "rsa") and absent give P256, which HTTPS serves
  EXPECT_EQ(r.Bits, 0);
  EXPECT_EQ(r.ValidForDays, 3650);
  EXPECT_EQ(r.CommonName, "node.example");
  EXPECT_EQ(r.EmailAddress, "a@b");
  EXPECT_EQ(r.Hosts, (std::vector<std::string>{"node.example", "10.0.0.5"}));
  struct Case {
    const char* algo;
    int64_t bits;
    int64_t wantBits;
    const char* err;
  } cases[] = {
      {"RSA", 1024, 2048, ""},
      {"RSA", 8192, 8192, ""},
      {"RSA", 8193, 8193, "an RSA key size of 8193 bits is above the 8192 bit maximum"},
      {"P384", 4096, 0, ""},
  };
  for (const auto& c : cases) {
    CertificateRequest q;
    q.CommonName = "x";
    q.Algo = c.algo;
    q.Bits = c.bits;
    q.Sanitize();
    EXPECT_EQ(q.Bits, c.wantBits);
    EXPECT_EQ(q.Validate().Message(), c.err);
  }
  CertificateRequest empty;
  empty.Sanitize();
  EXPECT_EQ(empty.Validate().Message(), "the certificate common name cannot be empty");
  EXPECT_EQ(GeneratePrivateKey("DSA", 0).error().Message(), "unknown key algorithm");
  CertificateRequest subj;
  subj.CommonName = "cn";
  subj.Country = "DE";
  subj.Organization = "Org";
  EXPECT_EQ(subj.GetSubject(), (DistinguishedName{{"C", "DE"}, {"O", "Org"}, {"CN", "cn"}}));
}

TEST(SelfSigned, EveryAlgorithmReadsBackAsAServerCertificate) {
  requireTools();
  OpenedMain m;
  const char* src = std::getenv("VORN_SOURCE_DIR");
  std::string script = std::string(src ? src : "../..") + "/vornd/cfg/testdata/check_cert.py";
  struct Case {
    const char* algo;
    const char* hash;  // the signature's digest, "null" for none
    bool keyEnc;
  } cases[] = {{"RSA", "\"sha256\"", true},
               {"P256", "\"sha256\"", false},
               {"P384", "\"sha384\"", false},
               {"P521", "\"sha512\"", false},
               {"ED25519", "null", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo);
    CertificateRequest r;
    r.CommonName = "node.example";
    r.Organization = "Quorvelle";
    r.Algo = c.algo;
    r.Hosts = {"10.0.0.5", "::1", "alt.example"};
    r.EmailAddress = "admin@example.com";
    r.URIList = {"https://example.com/x"};
    r.ValidFrom = StoredTime::FromUnix(1797360595);
    r.ValidForDays = 10;
    r.Sanitize();
    ASSERT_FALSE(r.Validate());
    auto made = r.NewSelfSignedCert();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    EXPECT_EQ(made->Key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_TRUE(made->ID.empty());
    std::string cert = m.folder.root() + "/" + c.algo + ".crt", key = m.folder.root() + "/" + c.algo + ".key";
    std::ofstream(cert) << made->Cert;
    std::ofstream(key) << made->Key;
    std::string text = run("openssl x509 -noout -text -in " + cert);
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("Issuer: O = Quorvelle, CN = node.example"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: O = Quorvelle, CN = node.example"), std::string::npos);
    EXPECT_EQ(text.find("admin@example.com"), std::string::npos);
    std::string got = run("/usr/bin/python3 " + script + " " + cert + " " + key);
    for (const std::string& part :
         {std::string(R"("ca": false, "caCritical": true)"), std::string(R"("dns": ["node.example", "alt.example"])"),
          std::string(R"("ips": ["10.0.0.5", "::1"])"), std::string(R"("otherNames": 0)"),
          std::string(R"("serverAuthOnly": true)"), std::string(R"("keyMatches": true)"),
          std::string(R"("notBefore": 1797360595)"), std::string(R"("notAfter": 1798224595)"),
          std::string(R"("pathLen": null)"), std::string(R"("digitalSignature": true)"),
          std::string(R"("hash": )") + c.hash, std::string(R"("keyEncipherment": )") + (c.keyEnc ? "true" : "false")})
      EXPECT_NE(got.find(part), std::string::npos) << part << "\n" << got;
    // Stored as a TLS certificate, it forms a usable pair and gets its derived fields.
    Certificate stored = *made;
    ASSERT_FALSE(stored.Save(true));
    EXPECT_EQ(stored.CommonName, "node.example");
    EXPECT_EQ(stored.ValidFrom.unixSeconds, 1797360595);
    EXPECT_TRUE(stored.UsableKeyPair());
  }
  // Without a start the certificate starts now and runs the default 3650 days.
  CertificateRequest now;
  now.CommonName = "n";
  now.Sanitize();
  int64_t before = Clock::to_time_t(Clock::now());
  Certificate c = *now.NewSelfSignedCert();
  ASSERT_FALSE(c.parse());
  EXPECT_GE(c.ValidFrom.unixSeconds, before - 1);
  EXPECT_EQ(c.ValidUntil.unixSeconds - c.ValidFrom.unixSeconds, 3650 * 86400);
}

}  // namespace
}  // namespace vorn::cfg
