// Entity records on a real database in a temporary configuration folder: cleaning, field-keyed
// messages, the insert flag, redaction, stored forms and "document not found" passed through.
#include <gtest/gtest.h>

#include <cstdio>

#include "orvel/database.h"
#include "tests/support/command.h"
#include "utilz/crypto.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/validation.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::cfg {
namespace {

using testutil::OpenedMain;

std::string raw(std::string_view collection, const std::string& id) {
  auto coll = *MainDB()->Collection(std::string(collection));
  auto text = coll->GetJSON(Context(), id);
  return text ? *text : "";
}

TEST(VFSDefinitions, CleaningAndStoredForm) {
  OpenedMain m;
  ASSERT_FALSE((RemoteEndpoint{"ep1", "head:7000", std::nullopt, ""}).Save(true));
  VFSConfig v;
  v.Name = "  docs ";
  v.Type = "";  // no type: a local folder
  v.Target = " /srv/docs ";
  v.Permissions = {"FileGet", "fileget", "FileGet", "Teleport"};
  v.RemoteEndpointIDs = {" ep1 ", "", "ep9"};
  v.ParallelLinks = -3;
  v.PassPhrase = Secret{"Plain", "a long pass phrase"};
  ASSERT_FALSE(v.Save(true));
  EXPECT_EQ(v.ID.size(), 27u);
  EXPECT_EQ(v.Name, "docs");
  EXPECT_EQ(v.Type, "Disk");
  EXPECT_EQ(v.Target, "/srv/docs");
  EXPECT_EQ(v.Permissions, (std::vector<std::string>{"FileGet", "FileGet"}));
  EXPECT_EQ(v.RemoteEndpointIDs, std::vector<std::string>{"ep1"});
  EXPECT_EQ(v.ParallelLinks, 0);
  EXPECT_EQ(v.EffectiveParallelLinks(), 1);
  EXPECT_TRUE(v.PassPhrase.IsEncrypted());
  auto back = VFSConfigLoad(v.ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->PassPhrase.Get(), "a long pass phrase");
  EXPECT_EQ(back->ParallelLinks, 0);

  v.ParallelLinks = 12;
  v.PassPhrase = Secret{"Plain", ""};
  ASSERT_FALSE(v.Save(false));
  EXPECT_EQ(v.ParallelLinks, 8);
  EXPECT_TRUE(v.PassPhrase.IsBlank());
  EXPECT_TRUE(Is(v.Save(true), orvel::ErrDocumentExists));
  v.PassPhrase = Secret{"Redacted", ""};
  EXPECT_EQ(v.Save(false), ErrRedactedPassphrase);
  EXPECT_TRUE(Is(VFSConfigLoad("nope").error(), orvel::ErrDocumentNotFound));
}

TEST(VFSDefinitions, FieldMessagesAndSealedPayload) {
  OpenedMain m;
  struct Case {
    const char* id;
    const char* name;
    const char* type;
    const char* payload;
    const char* want;
  } cases[] = {
      {"bad.id", "n", "Disk", "", R"({"id":"ID can only contain letters, numbers, dashes, and underscores"})"},
      {"with blank", "n", "Disk", "", R"({"id":"ID can only contain letters, numbers, dashes, and underscores"})"},
      {"ok", "  ", "Disk", "", R"({"name":"Name cannot be empty"})"},
      {"ok", "n", "S3", "   ", R"({"targetPayload":"Target payload is required for VFS type 'S3'"})"},
      {"ok", "n", "Azure", "", R"({"targetPayload":"Target payload is required for VFS type 'Azure'"})"},
      // Only the exact type words are known: a wrong case is no local folder.
      {"ok", "n", "s3", "{}", R"x({"type":"Unknown VFS type 's3' (known types: Disk, SFTP, S3, Azure, GCP)"})x"},
      {"ok", "n", "GCS", "{}", R"x({"type":"Unknown VFS type 'GCS' (known types: Disk, SFTP, S3, Azure, GCP)"})x"},
      {"x.y", "", "GCP", "",
       R"({"id":"ID can only contain letters, numbers, dashes, and underscores","name":"Name cannot be empty","targetPayload":"Target payload is required for VFS type 'GCP'"})"},
  };
  for (const auto& c : cases) {
    VFSConfig v;
    v.ID = c.id;
    v.Name = c.name;
    v.Type = c.type;
    v.TargetPayload = c.payload;
    Error err = v.Save(true);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_NE(As<ValidationError>(err), nullptr);
    EXPECT_TRUE(raw("VfsConfigs", v.ID).empty());
  }
  // The payload is stored sealed and read back open; the caller's record keeps the open text.
  VFSConfig s3;
  s3.ID = "s3-docs";
  s3.Name = "docs";
  s3.Type = "S3";
  s3.TargetPayload = R"({"accessKey":"AK","secretKey":"very secret"})";
  ASSERT_FALSE(s3.Save(true));
  EXPECT_EQ(s3.TargetPayload, R"({"accessKey":"AK","secretKey":"very secret"})");
  std::string stored = raw("VfsConfigs", "s3-docs");
  EXPECT_EQ(stored.find("very secret"), std::string::npos);
  EXPECT_EQ(VFSConfigLoad("s3-docs")->TargetPayload, s3.TargetPayload);

  // The sealed payload opens with AES-256-GCM under SHA-256 of the entropy file (Python as peer).
  if (::access("/usr/bin/python3", X_OK) == 0) {
    size_t at = stored.find("$vorn-sealed$");
    ASSERT_NE(at, std::string::npos);
    size_t end = stored.find('"', at);
    std::string sealed = stored.substr(at + 13, end - at - 13);
    const auto opened = testsupport::RunProgram({"/usr/bin/python3", "-c",
                                                 "import base64,hashlib,sys;"
                                                 "from cryptography.hazmat.primitives.ciphers.aead import AESGCM;"
                                                 "k=hashlib.sha256(open(sys.argv[1],'rb').read()).digest();"
                                                 "b=base64.b64decode(sys.argv[2]);"
                                                 "sys.stdout.write(AESGCM(k).decrypt(b[:12],b[12:],None).decode())",
                                                 m.folder.config() + "/entropy", sealed});
    EXPECT_EQ(opened.out, s3.TargetPayload) << opened.err;
  }
  // A payload stored without the seal reads back unchanged.
  auto coll = *MainDB()->Collection("VfsConfigs");
  ASSERT_TRUE(
      coll->UpsertJSON(Context(), R"({"_id":"old","name":"o","type":"S3","targetPayload":"{\"k\":1}"})").has_value());
  EXPECT_EQ(VFSConfigLoad("old")->TargetPayload, R"({"k":1})");
  // Redaction blanks the pass phrase; this payload holds no member the S3 back end takes as a
  // secret, so it stays as it is.
  VFSConfig r = s3;
  r.PassPhrase = Secret{"Encrypted", "xyz"};
  r.Redact();
  EXPECT_TRUE(r.PassPhrase.IsRedacted());
  EXPECT_EQ(r.TargetPayload, s3.TargetPayload);
  VFSConfig blank;
  blank.PassPhrase = Secret{"Blank", ""};
  blank.Redact();
  EXPECT_TRUE(blank.PassPhrase.IsBlank());
  ASSERT_FALSE(s3.Delete());
  ASSERT_FALSE(s3.Delete());  // an identifier that is not stored is no error
}

// Redaction puts the marker in place of exactly the secrets the back end reads (member names in
// any letter case, the target's password and secret query values) and keeps every other byte; the
// redacted record saved back is the stored one again, byte for byte; a withheld secret that is
// not stored is refused with its field.
TEST(VFSDefinitions, SecretsWithheldAndKeptOnSave) {
  OpenedMain m;
  struct row {
    const char* type;
    std::string target, payload, redactedTarget, redactedPayload;
  };
  const row table[] = {
      {"S3", "s3://b", R"({ "Access_Secret" : "s-1234", "region":"r", "n": 1.50, "o":{"access_secret":"x"} })",
       "s3://b", R"({ "Access_Secret" : "[redacted]", "region":"r", "n": 1.50, "o":{"access_secret":"x"} })"},
      {"S3", "s3://b", "not json s-1234", "s3://b", "[redacted]"},
      {"SFTP", "sftp://u:pw-5678@h/x?privateKey=k-9999&hostKeyFingerprint=SHA256%3Aa", R"({"password":"p-0000"})",
       "sftp://u:%5Bredacted%5D@h/x?privateKey=%5Bredacted%5D&hostKeyFingerprint=SHA256%3Aa",
       R"({"password":"[redacted]"})"},
      {"Disk", "/srv/x", R"({"encryption_pass":"unused"})", "/srv/x", R"({"encryption_pass":"unused"})"},
  };
  int n = 0;
  for (const auto& r : table) {
    VFSConfig v;
    v.ID = "v" + std::to_string(n++);
    v.Name = "n";
    v.Type = r.type;
    v.Target = r.target;
    v.TargetPayload = r.payload;
    ASSERT_FALSE(v.Save(true)) << r.payload;
    VFSConfig shown = *VFSConfigLoad(v.ID);
    shown.Redact();
    EXPECT_EQ(shown.Target, r.redactedTarget);
    EXPECT_EQ(shown.TargetPayload, r.redactedPayload);
    ASSERT_FALSE(shown.Save(false)) << r.payload;
    EXPECT_EQ(VFSConfigLoad(v.ID)->Target, r.target);
    EXPECT_EQ(VFSConfigLoad(v.ID)->TargetPayload, r.payload);
    if (!shown.WithholdsSecrets()) continue;
    VFSConfig other = shown;
    other.ID = "other";
    other.Target = r.redactedTarget;
    other.TargetPayload = r.redactedPayload;
    Error err = other.Save(true);
    EXPECT_TRUE(Is(err, ErrRedactedSecret)) << err.Message();
    ASSERT_NE(As<RedactedField>(err), nullptr);
    EXPECT_EQ(As<RedactedField>(err)->field,
              r.redactedPayload.find("[redacted]") != std::string::npos ? "targetPayload" : "target");
    EXPECT_FALSE(VFSConfigLoad("other").has_value());
  }
}

TEST(RemoteEndpoints, IdentityStoredSealed) {
  OpenedMain m;
  RemoteEndpoint e{"head-a", "head.example:7000", Certificate{}, "notes"};
  e.Identity->Cert = "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n";
  e.Identity->Key = "-----BEGIN PRIVATE KEY-----\nkey\n-----END PRIVATE KEY-----\n";
  e.Identity->KeyPass = Secret{"Plain", "pw"};
  ASSERT_FALSE(e.Save(true));
  std::string stored = raw("remoteEndpoints", "head-a");
  EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);
  auto back = RemEndpointLoad("head-a");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Identity->Key, e.Identity->Key);
  EXPECT_TRUE(back->Identity->KeyPass.IsEncrypted());
  EXPECT_EQ(*back->Identity->KeyPass.Get(), "pw");
  EXPECT_TRUE(Is(e.Save(true), orvel::ErrDocumentExists));
  RemoteEndpoint replaced{"head-a", "other:1", std::nullopt, ""};
  ASSERT_FALSE(replaced.Save(false));
  EXPECT_NE(raw("remoteEndpoints", "head-a").find(R"("identity":null,"notes":"")"), std::string::npos);
  EXPECT_FALSE(RemEndpointLoad("head-a")->Identity.has_value());
  EXPECT_TRUE(Is(RemEndpointLoad("nope").error(), orvel::ErrDocumentNotFound));
  ASSERT_FALSE(replaced.Delete());
  EXPECT_FALSE(*detail::remoteEndpointExists("head-a"));
}

TEST(Administrators, CleaningHashingAndMessages) {
  OpenedMain m;
  Admin a;
  a.ID = "Ad\xC3\x84min";
  a.Password = PasswordType{"Plain", "correct horse", true, 0, {}, "fips140sha256"};
  a.Status = "enabled";
  a.AllowList = {"10.0.0.0/8", "192.168.1.5", "host.example", "10.1.1.1 "};
  a.AuthenticatorType = "GoogleAuthenticator";
  a.AuthenticatorSecret = Secret{"Plain", "JBSWY3DPEHPK3PXP"};
  ASSERT_FALSE(a.Save(true));
  EXPECT_EQ(a.ID, "ad\xC3\xA4min");
  EXPECT_EQ(a.Status, "Enabled");
  EXPECT_EQ(a.Password.version, "PBKDF2");
  EXPECT_EQ(a.Password.storageMode, "strong");
  EXPECT_EQ(a.Password.iter, 10000);
  EXPECT_EQ(a.Password.binarySalt.size(), 16u);
  EXPECT_FALSE(a.Password.mustChange);
  EXPECT_EQ(a.AllowList, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5"}));
  EXPECT_TRUE(a.AuthenticatorSecret.IsEncrypted());
  std::string stored = raw("Admins", a.ID);
  EXPECT_EQ(stored.find("correct horse"), std::string::npos);
  EXPECT_EQ(stored.find("JBSWY3DPEHPK3PXP"), std::string::npos);
  auto back = AdminLoad("ad\xC3\xA4min");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Password.Check("correct horse"));
  EXPECT_TRUE(Is(AdminLoad("Ad\xC3\x84min").error(), orvel::ErrDocumentNotFound));
  EXPECT_TRUE(Is(a.Save(true), orvel::ErrDocumentExists));
  for (const char* ok : {"10.20.30.40", "192.168.1.5"}) EXPECT_TRUE(back->IsLoginAllowedFrom(ok)) << ok;
  for (const char* no : {"192.168.1.6", "192.168.1.5:443", "host.example"})
    EXPECT_FALSE(back->IsLoginAllowedFrom(no)) << no;
  EXPECT_TRUE(Admin{}.IsLoginAllowedFrom("anything"));
  a.Status = "Disabled";
  EXPECT_FALSE(a.IsEnabled());

  // Redaction keeps mustChange and the mode; saving the redacted record removes the password.
  Admin r = *back;
  r.Password.mustChange = true;
  r.Redact();
  EXPECT_EQ(*utilz::EncodeJSON(r.Password), R"({"version":"Redacted","mustChange":true,"storageMode":"strong"})");
  EXPECT_TRUE(r.AuthenticatorSecret.IsRedacted());
  r.AuthenticatorType = "NoAuthenticator";
  ASSERT_FALSE(r.Save(false));
  EXPECT_EQ(r.Password.version, "None");
  EXPECT_TRUE(r.AuthenticatorSecret.IsBlank());

  struct Case {
    const char* name;
    std::function<void(Admin&)> set;
    const char* want;
  } cases[] = {
      {"empty name", [](Admin& x) { x.ID = ""; }, R"({"id":"Id can't be empty"})"},
      {"plain empty", [](Admin& x) { x.Password = {"Plain", "", false, 0, {}, ""}; },
       R"({"password":"Plain password cannot be an empty string"})"},
      {"redacted with payload", [](Admin& x) { x.Password = {"Redacted", "x", false, 0, {}, ""}; },
       R"({"password":"Payload of Redacted passwords must be empty"})"},
      {"unknown version", [](Admin& x) { x.Password = {"MD5", "x", false, 0, {}, ""}; },
       R"({"password":"Invalid password type"})"},
      {"blank second factor",
       [](Admin& x) {
         x.AuthenticatorType = "GoogleAuthenticator";
         x.AuthenticatorSecret = {"Blank", ""};
       },
       R"({"authenticatorSecret":"Invalid authenticator secret status, Authenticator secret cannot be an empty string when authenticator type is not 'none'"})"},
      {"redacted second factor",
       [](Admin& x) {
         x.AuthenticatorType = "GoogleAuthenticator";
         x.AuthenticatorSecret = {"Redacted", ""};
       },
       "cannot save a redacted authenticator secret"},
      {"plain empty second factor",
       [](Admin& x) {
         x.AuthenticatorType = "GoogleAuthenticator";
         x.AuthenticatorSecret = {"Plain", ""};
       },
       "cannot encrypt empty/redacted secret"},
  };
  for (const auto& c : cases) {
    Admin x;
    x.ID = "refused";
    x.Password = PasswordType{"None", "", false, 0, {}, "strong"};
    c.set(x);
    EXPECT_EQ(x.Save(true).Message(), c.want) << c.name;
    EXPECT_TRUE(raw("Admins", "refused").empty()) << c.name;
  }
  // An unknown version without payload, and an unknown status and mode, are repaired.
  Admin fix;
  fix.ID = "fix";
  fix.Password = PasswordType{"MD5", "", true, 5, {1, 2}, "weird"};
  fix.Status = "on";
  ASSERT_FALSE(fix.Save(true));
  EXPECT_EQ(*utilz::EncodeJSON(fix.Password),
            R"({"version":"None","mustChange":false,"iter":5,"storageMode":"default"})");
  EXPECT_EQ(fix.AuthenticatorType, "NoAuthenticator");
}

TEST(Scripts, SaveTrimsChecksAndReplaces) {
  OpenedMain m;
  Script s{"  ", "n", "  keep  ", "  run()  "};
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(s.ID.size(), 27u);
  EXPECT_EQ(s.Code, "  run()  ");  // the code is kept as sent
  EXPECT_EQ(ScriptLoad(s.ID)->Description, "  keep  ");
  Script t{" sid ", "first", "", "a"};
  ASSERT_FALSE(t.Save());
  EXPECT_EQ(raw("Scripts", "sid"), R"({"_id":"sid","name":"first","code":"a"})");
  Script u{"sid", "second", "", "b"};
  ASSERT_FALSE(u.Save());
  EXPECT_EQ(ScriptLoad("sid")->Name, "second");
  EXPECT_EQ((Script{"x", "n", "", " \n "}).Save().Message(), "script code cannot be empty");
  EXPECT_EQ((Script{"x", "", "", ""}).Save().Message(), "script name cannot be empty");
  EXPECT_TRUE(Is(ScriptLoad(" sid").error(), orvel::ErrDocumentNotFound));
  ASSERT_FALSE(ScriptDelete("sid"));
  ASSERT_FALSE(ScriptDelete("sid"));
  EXPECT_TRUE(Is(ScriptLoad("sid").error(), orvel::ErrDocumentNotFound));
}

}  // namespace
}  // namespace vorn::cfg
