#include "vornd/cfg/archive.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "tests/servers/peers.h"
#include "tests/support/command.h"
#include "utilz/crypto.h"
#include "vornd/cfg/archive_test_util.h"
#include "vornd/cfg/identity.h"
#include "vornd/cfg/import.h"

namespace vorn::cfg {
namespace {

using testutil::dump;
using testutil::Node;
using testutil::OpenedMain;
using testutil::readFile;
using testutil::runPeer;
using testutil::writeFile;

using testutil::kPass;

std::string hex(std::string_view b) { return HexEncode(b); }

uint32_t headerLength(const std::string& a) {
  return (uint32_t(uint8_t(a[10])) << 24) | (uint32_t(uint8_t(a[11])) << 16) | (uint32_t(uint8_t(a[12])) << 8) |
         uint32_t(uint8_t(a[13]));
}

// withHeader puts another header text into an archive, with the length field to match.
std::string withHeader(const std::string& a, const std::string& header) {
  uint32_t hl = headerLength(a);
  std::string out = a.substr(0, 10);
  uint32_t n = uint32_t(header.size());
  for (int s = 24; s >= 0; s -= 8) out += char((n >> s) & 0xff);
  return out + header + a.substr(14 + hl);
}

std::string headerText(const std::string& a) { return a.substr(14, headerLength(a)); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

ArchivePayload smallPayload() {
  ArchivePayload p;
  p.schemaVersion = 1;
  p.scripts = {Script{"s1", "first", "", "log('x')"}};
  p.addComponent("scripts", 1);
  return p;
}

TEST(ArchiveFormat, BytesHeaderAndPayloadRecords) {
  OpenedMain m;
  ArchiveHeader h = detail::newArchiveHeader(ArchiveKindSnapshot, "");
  h.kdf = std::string(ArchiveKDFEntropy);
  h.kdfTime = 9;  // an entropy header keeps what the caller set; only argon2id headers are filled
  auto sealed = SealArchive(h, smallPayload(), "");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  const std::string& a = *sealed;
  EXPECT_EQ(a.substr(0, 10), std::string("VORNARCH\x00\x01", 10));
  uint32_t hl = headerLength(a);
  std::string ht = a.substr(14, hl);
  // Keys in writing order, empty note, fingerprint and components left out, the zero expiry
  // written, the bytes fields base64.
  EXPECT_EQ(ht.rfind(R"({"format":1,"kind":"snapshot","schemaVersion":1,"createdAt":")", 0), 0u) << ht;
  EXPECT_NE(ht.find(R"(,"product":"vornd","productVersion":")"), std::string::npos);
  EXPECT_NE(ht.find(R"(,"sourceOs":"windows","expiresAt":"0001-01-01T00:00:00Z","kdf":"entropy","kdfTime":9,"salt":")"),
            std::string::npos)
      << ht;
  EXPECT_EQ(ht.find("note"), std::string::npos);
  EXPECT_EQ(ht.find("components"), std::string::npos);
  EXPECT_EQ(h.salt.size(), 16u);
  EXPECT_EQ(h.nonce.size(), 24u);
  EXPECT_EQ(a.size(), 14 + hl + (a.size() - 14 - hl));

  auto split = detail::splitArchive(a);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->headerBytes, ht);
  auto opened = OpenArchive(a, "anything at all");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(
      opened->payload,
      R"J({"schemaVersion":1,"components":[{"name":"scripts","count":1}],"scripts":[{"_id":"s1","name":"first","code":"log('x')"}]})J");

  // An argon2id header gets the writer's parameters whatever the caller set.
  ArchiveHeader x = detail::newArchiveHeader(ArchiveKindExport, "n");
  x.kdf = std::string(ArchiveKDFArgon2id);
  x.kdfTime = 1;
  x.kdfThreads = 1;
  auto ex = SealArchive(x, smallPayload(), kPass);
  ASSERT_TRUE(ex.has_value());
  EXPECT_NE(headerText(*ex).find(R"("kdf":"argon2id","kdfTime":3,"kdfMemoryKiB":65536,"kdfThreads":4,"salt":")"),
            std::string::npos);

  // Payload records: nothing collected is a null list; availability follows the full list's order.
  ArchivePayload none;
  none.schemaVersion = 1;
  EXPECT_EQ(*utilz::EncodeJSON(none), R"({"schemaVersion":1,"components":null})");
  ArchivePayload p;
  for (auto n : {"ui", "settings", "foo", "identity"}) p.addComponent(n, 0);
  EXPECT_EQ(p.AvailableComponents(), (std::vector<std::string>{"identity", "settings", "ui"}));
  EXPECT_TRUE(p.Has("foo"));
  EXPECT_FALSE(p.Has("Settings"));

  // A format field of 7 opens; version bytes 00 00 are accepted too.
  std::string seven = withHeader(a, replaced(ht, R"("format":1)", R"("format":7)"));
  EXPECT_TRUE(detail::splitArchive(seven).has_value());
  std::string v0 = a;
  v0[9] = 0;
  EXPECT_TRUE(OpenArchive(v0, "").has_value());
}

TEST(ArchiveFormat, KeyDerivationBoundsAndSecondOpinion) {
  OpenedMain m;
  ArchiveHeader h;
  h.kdf = "argon2id";
  std::string salt = "0123456789abcdef";
  h.salt.assign(salt.begin(), salt.end());
  struct Case {
    uint32_t t, mem;
    uint8_t p;
    bool ok;
  } cases[] = {{1, 64, 9, false},        {0, 64, 1, false},    {1, 262145, 1, false}, {9, 64, 1, false},
               {1, 0, 1, false},         {1, 64, 0, false},    {1, 128, 8, true},     {8, 8, 1, true},
               {1, 262144, 8, true},     {4, 262144, 1, true}, {5, 262144, 1, false}, {8, 131072, 1, true},
               {16, 1048576, 16, false}, {3, 65536, 4, true}};
  for (const auto& c : cases) {
    h.kdfTime = c.t;
    h.kdfMemoryKiB = c.mem;
    h.kdfThreads = c.p;
    auto key = detail::deriveArchiveKey(h, kPass);
    EXPECT_EQ(key.has_value(), c.ok) << c.t << " " << c.mem << " " << int(c.p);
    if (!c.ok && !key) {
      EXPECT_EQ(key.error(), ErrNotAnArchive);
    }
  }
  EXPECT_EQ(detail::deriveArchiveKey(h, "").error(), ErrPassphraseRequired);
  h.kdf = "scrypt";
  EXPECT_EQ(detail::deriveArchiveKey(h, kPass).error(), ErrNotAnArchive);
  h.kdf = "entropy";
  h.salt.clear();
  EXPECT_EQ(detail::deriveArchiveKey(h, "").error(), ErrNotAnArchive);

  // The writer's parameters, against the argon2 command's raw output for the same salt.
  h.kdf = "argon2id";
  h.salt.assign(salt.begin(), salt.end());
  h.kdfTime = 3;
  h.kdfMemoryKiB = 65536;
  h.kdfThreads = 4;
  auto key = detail::deriveArchiveKey(h, kPass);
  ASSERT_TRUE(key.has_value());
  if (std::system("command -v argon2 >/dev/null 2>&1") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "the argon2 command is missing";
    GTEST_SKIP() << "the argon2 command is not installed";
  }
  const auto argon = testsupport::RunProgram(
      {"argon2", salt, "-id", "-t", "3", "-k", "65536", "-p", "4", "-l", "32", "-r"}, {.input = kPass});
  EXPECT_EQ(argon.out.substr(0, 64), hex(*key));
  // The entropy key is SHA-256 of the salt and the entropy text.
  h.kdf = "entropy";
  EXPECT_EQ(*detail::deriveArchiveKey(h, ""), utilz::GetHash32(salt + readFile(*GetConfigFolder() + "/entropy")));
}

// Every refusal leaves the stored configuration exactly as it was.
TEST(ArchiveFormat, RefusalsChangeNothing) {
  Node node;
  testutil::makeAdmin("alice", "first password");
  ASSERT_FALSE((Script{"s1", "one", "", "1"}).Save());
  testutil::writeFile(detail::configSubdir("modules") + "/m.js", "export default 1");
  auto built = BuildExport({}, kPass, "abc");
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  const std::string a = built->archive;
  const uint32_t hl = headerLength(a);
  const std::string ht = headerText(a);
  auto flip = [](std::string s, size_t at) {
    s[at] = char(s[at] ^ 0x01);
    return s;
  };
  std::string v2 = a;
  v2[9] = 2;
  std::string tooLong = a;
  tooLong[10] = 0x00, tooLong[11] = 0x10, tooLong[12] = 0x00, tooLong[13] = 0x01;
  std::string pastEnd = withHeader(a, ht);
  uint32_t past = uint32_t(a.size() - 14 + 1);
  for (int s = 0; s < 4; ++s) pastEnd[10 + s] = char((past >> (24 - 8 * s)) & 0xff);
  std::string emptyHeader = std::string("VORNARCH\x00\x01\x00\x00\x00\x00", 14);
  // A sealed payload that decompresses past 64 MiB, though the file itself is small.
  ArchiveHeader bombHeader = detail::newArchiveHeader(ArchiveKindExport, "");
  bombHeader.kdf = std::string(ArchiveKDFArgon2id);
  auto bombGz = detail::gzipBytes(std::string(MaxArchiveSize + 1, ' '));
  ASSERT_TRUE(bombGz.has_value());
  auto bomb = detail::sealCompressed(bombHeader, *bombGz, kPass);
  ASSERT_TRUE(bomb.has_value());
  std::string huge = a + std::string(MaxArchiveSize + 1 - a.size(), '\0');

  struct Case {
    const char* name;
    std::string bytes;
    std::string pass;
    Error want;
  } cases[] = {
      {"magic byte", flip(a, 0), kPass, ErrNotAnArchive},
      {"header byte", flip(a, 14), kPass, ErrNotAnArchive},
      {"body byte", flip(a, 14 + hl + 3), kPass, ErrArchiveWrongKey},
      {"tag byte", flip(a, a.size() - 1), kPass, ErrArchiveWrongKey},
      {"note changed, same length", withHeader(a, replaced(ht, R"("note":"abc")", R"("note":"abd")")), kPass,
       ErrArchiveWrongKey},
      {"version 00 02", v2, kPass, ErrArchiveTooNew},
      {"schemaVersion 2", withHeader(a, replaced(ht, R"("schemaVersion":1)", R"("schemaVersion":2)")), kPass,
       ErrArchiveTooNew},
      {"header length over 1 MiB", tooLong, kPass, ErrNotAnArchive},
      {"header length past the end", pastEnd, kPass, ErrNotAnArchive},
      {"13 bytes", a.substr(0, 13), kPass, ErrNotAnArchive},
      {"empty header", emptyHeader, kPass, ErrNotAnArchive},
      {"cut mid-header", a.substr(0, 14 + hl / 2), kPass, ErrNotAnArchive},
      {"cut mid-body", a.substr(0, 14 + hl + (a.size() - 14 - hl) / 2), kPass, ErrArchiveWrongKey},
      {"wrong passphrase", a, "correct horse battery!", ErrArchiveWrongKey},
      {"no passphrase", a, "", ErrPassphraseRequired},
      {"17 threads", withHeader(a, replaced(ht, R"("kdfThreads":4)", R"("kdfThreads":17)")), kPass, ErrNotAnArchive},
      {"time 0", withHeader(a, replaced(ht, R"("kdfTime":3)", R"("kdfTime":0)")), kPass, ErrNotAnArchive},
      {"1,048,577 KiB", withHeader(a, replaced(ht, R"("kdfMemoryKiB":65536)", R"("kdfMemoryKiB":1048577)")), kPass,
       ErrNotAnArchive},
      {"unknown kdf", withHeader(a, replaced(ht, R"("kdf":"argon2id")", R"("kdf":"argon2ix")")), kPass,
       ErrNotAnArchive},
      {"one byte over 64 MiB", huge, kPass, ErrArchiveTooLarge},
      {"payload past 64 MiB", *bomb, kPass, ErrArchiveTooLarge},
  };
  const std::string before = dump();
  for (const auto& c : cases) {
    auto out = ApplyImportDirect(c.bytes, c.pass, {}, "replace", "overwrite");
    EXPECT_FALSE(out.report.has_value()) << c.name;
    EXPECT_TRUE(Is(out.err, c.want)) << c.name << ": " << out.err.Message();
    EXPECT_EQ(out.err.Message(), c.want.Message()) << c.name;
  }
  EXPECT_EQ(dump(), before);

  // The altered note is still what the clear header shows.
  auto shown = detail::splitArchive(withHeader(a, replaced(ht, R"("note":"abc")", R"("note":"abd")")));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->header.note, "abd");
  // Exactly 64 MiB passes the size check (and then fails only on the key).
  std::string full = a + std::string(MaxArchiveSize - a.size(), '\0');
  EXPECT_TRUE(detail::splitArchive(full).has_value());
  EXPECT_EQ(OpenArchive(full, kPass).error(), ErrArchiveWrongKey);
  // The writer refuses a sealed result over 64 MiB.
  ArchiveHeader big = detail::newArchiveHeader(ArchiveKindSnapshot, "");
  big.kdf = std::string(ArchiveKDFEntropy);
  EXPECT_EQ(detail::sealCompressed(big, std::string(MaxArchiveSize, 'x'), "").error(), ErrArchiveTooLarge);
}

// ---------------------------------------------------------------------------------------------
// The independent Python reader and writer

struct PeerOpened {
  std::string headerText;
  utilz::JsonValue header;
  ArchivePayload payload;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("headerText", &PeerOpened::headerText), Field("header", &PeerOpened::header),
                         Field("payload", &PeerOpened::payload));
  }
};

PeerOpened peerOpen(const std::string& path, const std::vector<std::string>& key) {
  std::vector<std::string> args = {"open", path};
  args.insert(args.end(), key.begin(), key.end());
  int rc = 0;
  std::string out = runPeer(args, &rc);
  EXPECT_EQ(rc, 0) << out;
  PeerOpened p;
  EXPECT_FALSE(utilz::DecodeJSON(out, p)) << out;
  return p;
}

TEST(ArchivePeer, NodeArchivesOpenInPython) {
  REQUIRE_PEER();
  Node node;
  testutil::makeAdmin("alice", "first password");
  ASSERT_FALSE((Script{"s1", "one", "", "log(\"<&>\")"}).Save());
  testutil::writeFile(detail::configSubdir("modules") + "/lib/a.js", "export const a = 1;");
  auto key = EnsureIdentityKey();
  ASSERT_TRUE(key.has_value());
  std::string tmp = node.folder.root();

  auto built = BuildExport({"scripts", "admins", "modules"}, kPass, "for the peer");
  ASSERT_TRUE(built.has_value());
  writeFile(tmp + "/x.vornx", built->archive);
  PeerOpened ex = peerOpen(tmp + "/x.vornx", {"--passphrase", kPass});
  EXPECT_EQ(ex.headerText, detail::splitArchive(built->archive)->headerBytes);
  EXPECT_EQ(ex.header.AsObject().at("note").AsString(), "for the peer");
  EXPECT_EQ(ex.header.AsObject().at("sourceFingerprint").AsString(), LoadStoredConfig()->IdentityFingerprint());
  ASSERT_EQ(ex.payload.scripts.size(), 1u);
  EXPECT_EQ(ex.payload.scripts[0].Code, "log(\"<&>\")");
  ASSERT_EQ(ex.payload.admins.size(), 1u);
  EXPECT_EQ(ex.payload.admins[0].AuthenticatorSecret, (Secret{"Plain", "JBSWY3DPEHPK3PXP"}));
  ASSERT_EQ(ex.payload.modules.size(), 1u);
  EXPECT_EQ(ex.payload.modules[0].path, "lib/a.js");
  EXPECT_FALSE(ex.payload.identity.has_value());

  auto snap = CreateSnapshot("");
  ASSERT_TRUE(snap.has_value());
  PeerOpened sn = peerOpen(*detail::snapshotPath(snap->id), {"--entropy", node.entropyFile()});
  EXPECT_EQ(sn.header.AsObject().at("kdf").AsString(), "entropy");
  ASSERT_TRUE(sn.payload.identity.has_value());
  auto plainKey = LoadStoredConfig()->vornIdKey.Get();
  EXPECT_EQ(sn.payload.identity->key, *plainKey);
  EXPECT_EQ(sn.payload.AvailableComponents().size(), 10u);

  auto env = CreateIdentityEnvelope(kPass, 1);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  writeFile(tmp + "/x.vornid", env->envelope);
  PeerOpened id = peerOpen(tmp + "/x.vornid", {"--passphrase", kPass});
  ASSERT_TRUE(id.payload.identity.has_value());
  EXPECT_EQ(id.payload.identity->key, *plainKey);
  EXPECT_EQ(id.payload.identity->nonce.size(), 27u);
  EXPECT_EQ(id.header.AsObject().at("note").AsString(), "identity transferred from _CONFIG_");
}

TEST(ArchivePeer, PythonArchivesOpenOnTheNode) {
  REQUIRE_PEER();
  Node node;
  testutil::makeAdmin("alice", "first password");
  std::string tmp = node.folder.root();
  writeFile(tmp + "/payload.json",
            R"({"schemaVersion":1,"components":[{"name":"scripts","count":1},{"name":"modules","count":1}],)"
            R"J("scripts":[{"_id":"py1","name":"from python","code":"log(1)"}],)J"
            R"("modules":[{"path":"py/m.js","mode":420,"content":"aGVsbG8="}]})");
  int rc = 0;
  std::string out = runPeer({"seal", tmp + "/py.vornx", "--kind", "export", "--payload", tmp + "/payload.json",
                             "--passphrase", kPass, "--note", "sealed in python", "--source-os", "linux"},
                            &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string archive = readFile(tmp + "/py.vornx");
  auto preview = PreviewImport(archive, kPass, {}, "merge", "skip");
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  ASSERT_TRUE(preview->Warnings.has_value());
  EXPECT_EQ((*preview->Warnings)[0].Code, "cross_platform");
  EXPECT_EQ((*preview->Warnings)[0].Message,
            "this archive was made on linux and is being restored on windows: file system paths inside it may not "
            "mean anything here");
  EXPECT_EQ(preview->Archive->note, "sealed in python");
  auto applied = ApplyImport(archive, kPass, preview->ConfirmToken, {}, "merge", "skip");
  ASSERT_FALSE(applied.err) << applied.err.Message();
  EXPECT_TRUE(applied.report->Applied);
  EXPECT_EQ(ScriptLoad("py1")->Name, "from python");
  EXPECT_EQ(readFile(detail::configSubdir("modules") + "/py/m.js"), "hello");
  EXPECT_EQ(testutil::fileMode(detail::configSubdir("modules") + "/py/m.js"), 0644u);

  // A snapshot sealed in Python under this node's entropy file previews here.
  out = runPeer({"seal", tmp + "/py.vorns", "--kind", "snapshot", "--payload", tmp + "/payload.json", "--entropy",
                 node.entropyFile()},
                &rc);
  ASSERT_EQ(rc, 0) << out;
  auto snap = PreviewImport(readFile(tmp + "/py.vorns"), "", {}, "replace", "overwrite");
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_FALSE(snap->Warnings.has_value());
}

}  // namespace
}  // namespace vorn::cfg
