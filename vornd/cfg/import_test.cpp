/*
 * Runs the sealed-archive import against temporary nodes: payloads are built by hand or exported,
 * previewed, then applied, and the store and folders are read back afterwards. The usual path is
 * sealed() into PreviewImport, its report checked through counts(), named() and codes(), then
 * ApplyImport with the preview's token or ApplyImportDirect without one. Refused applies are
 * checked by comparing a dump of the node from before and after, so the dump has to be taken once
 * the fixtures are in place. Within a test the steps build on each other: later expected counts
 * depend on what earlier applies stored. The last test calls the staging and folder-switch
 * functions directly to reproduce applies that stopped halfway.
 */
#include "vornd/cfg/import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/hex.h"
#include "utilz/crypto.h"
#include "vornd/cfg/archive_test_util.h"

namespace vorn::cfg {
namespace {

using testutil::entry;

namespace fs = std::filesystem;
using testutil::dump;
using testutil::makeAdmin;
using testutil::makeCertificate;
using testutil::Node;
using testutil::readFile;
using testutil::writeFile;

using testutil::kPass;

// sealed seals a payload as an export under this node's entropy key, which readers accept for any
// kind: the tests of the import do not pay for a pass-phrase derivation each.
std::string sealed(ArchivePayload p, std::string_view kind = ArchiveKindExport, std::string_view os = "windows") {
  // The header's component list is copied from the payload's, so the two agree however a test
  // filled them with addComponent. A failed seal is recorded with EXPECT, since ASSERT cannot be
  // used in a function that returns a value; the caller then gets an empty string.
  p.schemaVersion = 1;
  ArchiveHeader h = detail::newArchiveHeader(kind, "");
  h.kdf = std::string(ArchiveKDFEntropy);
  h.sourceOs = std::string(os);
  if (p.components) h.components = *p.components;
  auto a = SealArchive(h, p, "");
  EXPECT_TRUE(a.has_value());
  return a ? *a : std::string();
}

// counts: added, overwritten, removed, skipped.
std::array<int64_t, 4> counts(const ImportReport& r, std::string_view name) {
  // Unchanged is not among the four, so a record stored exactly as the archive has it shows up as
  // zeros here. Tests that expect such records check entry(...).Unchanged next to this.
  const auto& c = entry(r, name);
  return {c.Added, c.Overwritten, c.Removed, c.Skipped};
}

// named: the names behind the counts, as "added:a,b overwritten: removed:c skipped:".
std::string named(const ImportReport& r, std::string_view name) {
  const auto& c = entry(r, name);
  // The comma goes in front of a name once something is already there, so {"E1", "E2"} gives
  // "E1,E2" and an empty list gives nothing after its label.
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& n : v) out += (out.empty() ? "" : ",") + n;
    return out;
  };
  return "added:" + join(c.AddedNames) + " overwritten:" + join(c.OverwrittenNames) +
         " removed:" + join(c.RemovedNames) + " skipped:" + join(c.SkippedNames);
}

// A list that is null and one that is empty both come out as an empty vector, so a test that cares
// about null asks has_value() itself. A notice without a subject keeps its colon, as in
// "no_admins:".
std::vector<std::string> codes(const std::optional<std::vector<ArchiveNotice>>& list) {
  std::vector<std::string> out;
  if (list)
    for (const auto& n : *list) out.push_back(n.Code + ":" + n.Subject);
  return out;
}

// Makes two dumps comparable when encrypted values or snapshots may differ: each encrypted payload
// becomes the word "sealed", and the text from "snapshots=" on is cut off. Without that marker
// find gives npos and the whole dump is kept. The price is that a change inside an encrypted value
// goes unseen.
std::string masked(const std::string& d) {
  static const std::regex sealedValue(R"("status":"Encrypted","payload":"[^"]*")");
  return std::regex_replace(d.substr(0, d.find("snapshots=")), sealedValue, "sealed");
}

RemoteEndpoint endpoint(std::string id, std::string dial) {
  return RemoteEndpoint{std::move(id), std::move(dial), std::nullopt, ""};
}

// ---------------------------------------------------------------------------------------------

TEST(ImportTwoNodes, MergeSkipOverwriteAndReplace) {
  // The archive bytes are the one thing carried from the first node to the second. The inner scope
  // destroys node a before node b is made, so b's results cannot come from a's store.
  std::string exported;
  {
    Node a;
    makeAdmin("alice", "password of a");
    makeAdmin("carol", "password of carol");
    // An Error converts to true when it holds a failure, so ASSERT_FALSE around a Save demands
    // success. The endpoints are chosen to overlap: E1 exists on a alone, E2 on both nodes with
    // different addresses, and E3 on b alone, which gives one record to add, one conflict and one
    // to remove.
    ASSERT_FALSE(endpoint("E1", "head1:7000").Save(false));
    ASSERT_FALSE(endpoint("E2", "head2-from-a:7000").Save(false));
    ASSERT_FALSE((Script{"s1", "from a", "", "1"}).Save());
    makeCertificate("cA", "a.example");
    VFSConfig v;
    v.ID = "v1";
    v.Name = "disk one";
    v.Type = "Disk";
    v.Target = "/tmp";
    v.Permissions = {"DirList"};
    // The VFS depends on E1, which b lacks, so its import works because the endpoints component
    // travels in the same archive.
    v.RemoteEndpointIDs = {"E1"};
    ASSERT_FALSE(v.Save(false));
    writeFile(detail::configSubdir("modules") + "/m.js", "from a");
    auto s = LoadStoredConfig();  // A's log folder goes with its temporary folder
    s->logCfg.to = "stdout";
    ASSERT_FALSE(s->Save());
    auto built = BuildExport({}, kPass, "");
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    exported = built->archive;
    // The header is read without the pass phrase, and its counts are those of the records saved
    // above. The identity is not in the list even though the export asked for no particular
    // components.
    auto h = detail::splitArchive(exported)->header;
    std::vector<std::string> listed;
    for (const auto& c : h.components) listed.push_back(c.name + "=" + std::to_string(c.count));
    EXPECT_EQ(listed, (std::vector<std::string>{"settings=1", "environment=1", "remoteEndpoints=2", "certificates=1",
                                                "vfsConfigs=1", "scripts=1", "admins=2", "modules=1"}));
    EXPECT_TRUE(built->fileName.starts_with("vorn-")) << built->fileName;
    EXPECT_TRUE(built->fileName.ends_with(".vornx"));
  }
  // Alice is here too, with another password, so the later password checks tell which node's
  // record won. The script, the certificate and the two module files have no counterpart in the
  // archive and serve as the records a replace removes.
  Node b;
  makeAdmin("alice", "password of b");
  ASSERT_FALSE(endpoint("E2", "head2-from-b:7000").Save(false));
  ASSERT_FALSE(endpoint("E3", "head3:7000").Save(false));
  ASSERT_FALSE((Script{"s2", "from b", "", "2"}).Save());
  makeCertificate("cB", "b.example");
  writeFile(detail::configSubdir("modules") + "/b1.js", "b");
  writeFile(detail::configSubdir("modules") + "/sub/b2.js", "b");

  auto skip = PreviewImport(exported, kPass, {}, "merge", "skip");
  ASSERT_TRUE(skip.has_value()) << skip.error().Message();
  // The report has ten entries for an archive that lists eight components, because components the
  // archive lacks, such as the identity, get an entry as well with Available false. An empty
  // request selects seven of the eight: the environment has to be asked for by name.
  EXPECT_EQ(skip->Components.size(), 10u);
  EXPECT_FALSE(entry(*skip, "identity").Available);
  EXPECT_TRUE(entry(*skip, "environment").Available);
  EXPECT_FALSE(entry(*skip, "environment").Selected);
  EXPECT_EQ(detail::selectedNames(*skip).size(), 7u);
  // The archive holds E1 and E2, the node E2 and E3. Under merge and skip E1 is added and E2
  // skipped, while E3 is not counted, since a merge removes nothing. The settings are a single
  // document, so they count as one overwrite even under skip, and no name is listed for them.
  EXPECT_EQ(counts(*skip, "remoteEndpoints"), (std::array<int64_t, 4>{1, 0, 0, 1}));
  EXPECT_EQ(counts(*skip, "admins"), (std::array<int64_t, 4>{1, 0, 0, 1}));
  EXPECT_EQ(counts(*skip, "settings"), (std::array<int64_t, 4>{0, 1, 0, 0}));
  EXPECT_EQ(counts(*skip, "modules"), (std::array<int64_t, 4>{1, 0, 0, 0}));
  // The plan names what it counts: records by the name the administrator knows, files by path.
  EXPECT_EQ(named(*skip, "remoteEndpoints"), "added:E1 overwritten: removed: skipped:E2");
  EXPECT_EQ(named(*skip, "admins"), "added:carol overwritten: removed: skipped:alice");
  EXPECT_EQ(named(*skip, "vfsConfigs"), "added:disk one overwritten: removed: skipped:");
  EXPECT_EQ(named(*skip, "modules"), "added:m.js overwritten: removed: skipped:");
  EXPECT_EQ(named(*skip, "settings"), "added: overwritten: removed: skipped:");
  EXPECT_EQ(codes(skip->Warnings), (std::vector<std::string>{"admin_conflict:alice"}));
  EXPECT_EQ((*skip->Warnings)[0].Message,
            "the administrator \"alice\" already exists here and will be kept instead of the one in the archive, "
            "password included");

  auto over = PreviewImport(exported, kPass, {}, "merge", "overwrite");
  ASSERT_TRUE(over.has_value());
  // The same records as before, with E2 moved from skipped to overwritten: {1, 0, 0, 1} becomes
  // {1, 1, 0, 0}. The conflict warning for alice stays but its text changes with the policy.
  EXPECT_EQ(counts(*over, "remoteEndpoints"), (std::array<int64_t, 4>{1, 1, 0, 0}));
  EXPECT_NE((*over->Warnings)[0].Message.find("will be replaced by the one"), std::string::npos);

  auto repl = PreviewImport(exported, kPass, {}, "replace", "skip");
  ASSERT_TRUE(repl.has_value());
  // Replace overwrites E2 although the policy says skip, and E3 now counts as removed. For the
  // modules m.js is added, and b1.js and sub/b2.js are removed, which shows that files in
  // subfolders are counted one by one.
  EXPECT_EQ(counts(*repl, "remoteEndpoints"), (std::array<int64_t, 4>{1, 1, 1, 0}));
  EXPECT_EQ(counts(*repl, "scripts"), (std::array<int64_t, 4>{1, 0, 1, 0}));
  EXPECT_EQ(counts(*repl, "certificates"), (std::array<int64_t, 4>{1, 0, 1, 0}));
  EXPECT_EQ(counts(*repl, "admins"), (std::array<int64_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(counts(*repl, "modules"), (std::array<int64_t, 4>{1, 0, 2, 0}));
  EXPECT_EQ(named(*repl, "remoteEndpoints"), "added:E1 overwritten:E2 removed:E3 skipped:");
  EXPECT_EQ(named(*repl, "scripts"), "added:from a overwritten: removed:from b skipped:");
  EXPECT_EQ(named(*repl, "certificates"), "added:cA overwritten: removed:cB skipped:");

  // merge/skip: new records added, the stored ones kept as they were.
  auto applied = ApplyImport(exported, kPass, skip->ConfirmToken, {}, "merge", "skip");
  // The token comes from the first preview and still holds after the two previews that followed,
  // since a preview writes nothing and the token covers the archive, mode, policy, selection and
  // expiry.
  ASSERT_FALSE(applied.err) << applied.err.Message();
  EXPECT_TRUE(applied.report->Applied);
  EXPECT_TRUE(applied.report->SafetySnapshotID.ends_with("-preimport"));
  EXPECT_EQ(RemEndpointLoad("E2")->DialAddr, "head2-from-b:7000");
  EXPECT_EQ(RemEndpointLoad("E1")->DialAddr, "head1:7000");
  EXPECT_TRUE(AdminLoad("alice")->Password.Check("password of b"));
  EXPECT_TRUE(AdminLoad("carol")->Password.Check("password of carol"));
  // The authenticator secret has to be readable on b after being saved on a, so this checks that a
  // secret survives the way through the archive into another node's store.
  EXPECT_EQ(*AdminLoad("carol")->AuthenticatorSecret.Get(), "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(VFSConfigLoad("v1")->RemoteEndpointIDs, (std::vector<std::string>{"E1"}));
  EXPECT_TRUE(RemEndpointLoad("E3").has_value());

  // merge/overwrite: the archive's records replace the stored ones of the same identifier.
  over = PreviewImport(exported, kPass, {}, "merge", "overwrite");
  // The token of the skip preview would be refused here, because the policy is part of what a
  // token covers.
  applied = ApplyImport(exported, kPass, over->ConfirmToken, {}, "merge", "overwrite");
  ASSERT_FALSE(applied.err) << applied.err.Message();
  // E1 came with the merge before, as the archive has it: unchanged; E2 differs and is replaced.
  EXPECT_EQ(counts(*applied.report, "remoteEndpoints"), (std::array<int64_t, 4>{0, 1, 0, 0}));
  EXPECT_EQ(entry(*applied.report, "remoteEndpoints").Unchanged, 1);
  EXPECT_EQ(RemEndpointLoad("E2")->DialAddr, "head2-from-a:7000");
  EXPECT_TRUE(AdminLoad("alice")->Password.Check("password of a"));
  EXPECT_TRUE(RemEndpointLoad("E3").has_value());

  // replace: what the archive lacks goes, whatever the policy.
  repl = PreviewImport(exported, kPass, {}, "replace", "skip");
  applied = ApplyImport(exported, kPass, repl->ConfirmToken, {}, "replace", "skip");
  ASSERT_FALSE(applied.err) << applied.err.Message();
  // What the earlier applies already made as the archive has it is unchanged.
  EXPECT_EQ(counts(*applied.report, "remoteEndpoints"), (std::array<int64_t, 4>{0, 0, 1, 0}));
  EXPECT_EQ(counts(*applied.report, "scripts"), (std::array<int64_t, 4>{0, 0, 1, 0}));
  EXPECT_EQ(named(*applied.report, "remoteEndpoints"), "added: overwritten: removed:E3 skipped:");
  EXPECT_EQ(named(*applied.report, "scripts"), "added: overwritten: removed:from b skipped:");
  EXPECT_EQ(entry(*applied.report, "remoteEndpoints").UnchangedNames, (std::vector<std::string>{"E1", "E2"}));
  EXPECT_FALSE(RemEndpointLoad("E3").has_value());
  EXPECT_FALSE(ScriptLoad("s2").has_value());
  EXPECT_FALSE(CertLoad("cB").has_value());
  EXPECT_TRUE(CertLoad("cA").has_value());
  // The modules folder was swapped for a staged one, so its access mode has to be right on the new
  // folder too.
  EXPECT_EQ(testutil::fileMode(detail::configSubdir("modules")), 0700u);
  EXPECT_EQ(readFile(detail::configSubdir("modules") + "/m.js"), "from a");
  EXPECT_FALSE(fs::exists(detail::configSubdir("modules") + "/b1.js"));
  auto json = utilz::EncodeJSON(*applied.report);
  EXPECT_NE(json->find(R"("applied":true)"), std::string::npos);
  // In the order of JsonFields skippedNames stands between these two lists, so finding them side
  // by side also proves that the empty one was left out.
  EXPECT_NE(json->find(R"("removedNames":["E3"],"unchangedNames":["E1","E2"])"), std::string::npos) << *json;
  EXPECT_EQ(json->find(R"("addedNames":[])"), std::string::npos) << "an empty list is left out";
  EXPECT_EQ(json->find("confirmToken"), std::string::npos);
}

// Identifiers start at 100 so that they have equal length. With 60 records and a cap of 50, the
// names run from E100 to E149 (100 + 49), the first ones in the archive's order, while Added still
// says 60.
TEST(ImportPreview, NamesStopAtTheirCapWhileTheCountsStayWhole) {
  Node node;
  ArchivePayload p;
  for (int i = 0; i < 60; ++i) p.remoteEndpoints.push_back(endpoint("E" + std::to_string(100 + i), "h:1"));
  p.addComponent("remoteEndpoints", 60);
  auto r = PreviewImport(sealed(p), "", {"remoteEndpoints"}, "merge", "overwrite");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const auto& c = entry(*r, "remoteEndpoints");
  EXPECT_EQ(c.Added, 60);
  ASSERT_EQ(c.AddedNames.size(), ReportNamesCap);
  EXPECT_EQ(c.AddedNames.front(), "E100");
  EXPECT_EQ(c.AddedNames.back(), "E149");
}

// Follows one small archive through selection, the reading of mode and policy, and the life of a
// confirm token. The token part relies on the refused applies leaving the node untouched, because
// the same token is accepted after them.
TEST(ImportPreview, SelectionModesAndTokens) {
  Node node;
  ArchivePayload p;
  p.scripts = {Script{"s1", "one", "", "1"}};
  p.admins = {Admin{}};
  p.admins[0].ID = "dave";
  p.admins[0].Password = PasswordType{"Plain", "dave's password", false, 0, {}, "strong"};
  p.environment = ArchiveEnvironment{":7993", {}, {}, std::nullopt};
  for (auto n : {"environment", "scripts", "admins"}) p.addComponent(n, 1);
  const std::string a = sealed(p);

  // Each row gives the names asked for, the names then selected and the warnings. An empty request
  // leaves out the environment, an unknown name is warned about once per mention, and "ui" is a
  // component this archive does not hold. The selection comes back as admins, scripts although the
  // payload was given scripts first.
  struct Sel {
    std::vector<std::string> ask;
    std::vector<std::string> want;
    std::vector<std::string> warnings;
  } sels[] = {
      {{}, {"admins", "scripts"}, {}},
      {{"environment"}, {"environment"}, {}},
      {{"scripts", "foo", "foo"}, {"scripts"}, {"component_unavailable:foo", "component_unavailable:foo"}},
      {{"ui", "scripts"}, {"scripts"}, {"component_unavailable:ui"}},
  };
  for (const auto& s : sels) {
    auto r = PreviewImport(a, "", s.ask, "merge", "skip");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(detail::selectedNames(*r), s.want);
    EXPECT_EQ(codes(r->Warnings), s.warnings);
  }
  auto foo = PreviewImport(a, "", {"foo"}, "merge", "skip");
  EXPECT_EQ((*foo->Warnings)[0].Message, "this archive does not contain the foo component, so it was left out");
  struct Norm {
    // The spelling has to match exactly. "Merge" and an empty mode both become "replace", and
    // "SKIP" and an empty policy both become "overwrite", so a caller that misspells a value gets
    // the variant that changes more. The report shows the values actually used.
    const char *mode, *policy, *wantMode, *wantPolicy;
  } norms[] = {
      {"Merge", "skip", "replace", "skip"}, {"", "", "replace", "overwrite"}, {"merge", "SKIP", "merge", "overwrite"}};
  for (const auto& n : norms) {
    auto r = PreviewImport(a, "", {}, n.mode, n.policy);
    EXPECT_EQ(r->Mode, n.wantMode);
    EXPECT_EQ(r->OnConflict, n.wantPolicy);
  }

  // An identity envelope is refused; with a wrong pass phrase the opening error comes first.
  ArchivePayload idp;
  idp.identity = ArchiveIdentity{};
  idp.identity->key = std::string(64, 'a');
  idp.addComponent("identity", 1);
  EXPECT_EQ(PreviewImport(sealed(idp, ArchiveKindIdentity), "", {}, "merge", "skip").error(), ErrArchiveWrongKind);
  // This envelope is sealed under the pass phrase instead of the entropy key, because otherwise
  // there would be no pass phrase to get wrong and the order of the two errors could not be
  // tested.
  ArchiveHeader envHeader = detail::newArchiveHeader(ArchiveKindIdentity, "");
  envHeader.kdf = std::string(ArchiveKDFArgon2id);
  auto env = SealArchive(envHeader, idp, kPass);
  EXPECT_EQ(PreviewImport(*env, kPass, {}, "merge", "skip").error(), ErrArchiveWrongKind);
  EXPECT_EQ(PreviewImport(*env, "not the passphrase", {}, "merge", "skip").error(), ErrArchiveWrongKey);

  // Tokens bind the archive bytes, the mode, the policy and the selection.
  auto r = PreviewImport(a, "", {"admins", "scripts"}, "merge", "skip");
  ASSERT_FALSE(r->ConfirmToken.empty());
  std::string token = r->ConfirmToken;
  // A token is a decimal expiry, a dot and the MAC in hex, so changing the case touches the hex
  // letters and leaves the expiry as it was.
  std::string upper = token;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string v0 = a;
  v0[9] = 0;  // still a valid archive, other bytes
  // The first five rows change one thing each and must give a mismatch, including a token cut
  // before its dot, which cannot be parsed. An empty token gets a different error, so a caller can
  // tell "never confirmed" from "confirmed something else".
  struct Tok {
    const char* name;
    std::string archive, token, mode, policy;
    std::vector<std::string> comps;
    Error want;
  } toks[] = {
      {"changed mode", a, token, "replace", "skip", {"admins", "scripts"}, ErrConfirmMismatch},
      {"changed policy", a, token, "merge", "overwrite", {"admins", "scripts"}, ErrConfirmMismatch},
      {"one more component", a, token, "merge", "skip", {"admins", "scripts", "environment"}, ErrConfirmMismatch},
      {"archive byte", v0, token, "merge", "skip", {"admins", "scripts"}, ErrConfirmMismatch},
      {"no dot", a, token.substr(0, token.find('.')), "merge", "skip", {"admins", "scripts"}, ErrConfirmMismatch},
      {"no token", a, "", "merge", "skip", {"admins", "scripts"}, ErrImportNotConfirmed},
  };
  // Taken once before the loop and compared after it, so a write by any of the refused applies
  // would show. The dump is not masked, so its snapshots part is compared too: a refused apply
  // must not leave a safety snapshot behind.
  const std::string before = dump();
  for (const auto& t : toks) {
    auto out = ApplyImport(t.archive, "", t.token, t.comps, t.mode, t.policy);
    EXPECT_EQ(out.err, t.want) << t.name;
    ASSERT_TRUE(out.report.has_value()) << t.name;
    EXPECT_FALSE(out.report->ConfirmToken.empty()) << t.name;  // a fresh token to ask again with
  }
  EXPECT_EQ(dump(), before);
  // Upper-case hex and the other order of the same selection are accepted.
  auto ok = ApplyImport(a, "", upper, {"scripts", "admins"}, "merge", "skip");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_TRUE(AdminLoad("dave")->Password.Check("dave's password"));

  // The expiry second itself passes, the next one does not; another confirm key (a restart)
  // refuses every earlier token.
  std::string digest = utilz::GetHash32(a);
  std::vector<std::string> names = {"admins", "scripts"};
  // Builds a token by hand for a chosen expiry, from the same parts issueConfirmToken uses. That
  // allows testing expiry without waiting 600 seconds, and the rebuilt token is compared with an
  // issued one further down to prove the layout is the same.
  auto tokenAt = [&](int64_t expiry) {
    std::string mac = detail::confirmMAC("merge", "skip", names, expiry, digest);
    return std::to_string(expiry) + "." + HexEncode(mac);
  };
  // The clock is read in whole seconds and may move on between here and the check. An expiry of
  // now + 1 still passes if the next second has begun by then, and now - 1 is in the past either
  // way.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  EXPECT_FALSE(detail::verifyConfirmToken(tokenAt(now + 1), "merge", "skip", names, digest));
  EXPECT_EQ(detail::verifyConfirmToken(tokenAt(now - 1), "merge", "skip", names, digest), ErrConfirmMismatch);
  std::string issued = detail::issueConfirmToken("merge", "skip", names, digest);
  EXPECT_EQ(issued, tokenAt(std::stoll(issued.substr(0, issued.find('.')))));
  // The issued token has not expired, so once the key is swapped the refusal can come from the MAC
  // alone.
  detail::state().confirmKey.store(std::make_shared<const std::string>(utilz::RandomBytes(32)));
  EXPECT_EQ(detail::verifyConfirmToken(issued, "merge", "skip", names, digest), ErrConfirmMismatch);
}

// One archive is filled so that it raises many notices at once, and the lists are compared whole:
// an added, lost or reordered notice fails the test. The node's own records matter as much as the
// archive's, since most notices depend on what the node holds.
TEST(ImportChecks, NoticesInTheirOrderWithTheirTexts) {
  Node node;
  makeAdmin("alice", "password");
  makeAdmin("bob", "password");
  ASSERT_FALSE((Script{"here", "stored", "", "1"}).Save());
  std::string tmp = node.folder.root();
  writeFile(tmp + "/a-file", "x");

  ArchivePayload p;
  p.settings = NewSrvConfig();
  p.settings->eventHandlers = {EventHandler{"h1", "BeforeUpload", "missing", 0, 0, true, false},
                               EventHandler{"h2", "AfterUpload", "here", 0, 0, true, false}};
  p.settings->logCfg.to = "file";
  // The blanks around the path are deliberate: the notice names the folder without them, so the
  // path is trimmed before it is judged.
  p.settings->logCfg.cfgToFile.directory = " " + tmp + "/no/such/logs ";
  // The address is from a range that RFC 5737 reserves for documentation, so no test machine
  // should have it on an interface.
  p.environment = ArchiveEnvironment{"192.0.2.1:7993", {}, {}, std::nullopt};
  VFSConfig va;
  va.ID = "va";
  va.Name = "A";
  va.Type = "Disk";
  // The target exists but is a regular file, and it is still reported as missing: a Disk VFS needs
  // a folder. The other VFS has a target that does not exist either and gets no such warning,
  // since its type is S3.
  va.Target = tmp + "/a-file";
  va.RemoteEndpointIDs = {"e2", "e1"};
  VFSConfig vb = va;
  vb.ID = "vb";
  vb.Name = "B";
  vb.Type = "S3";
  vb.Target = "/nowhere";
  vb.RemoteEndpointIDs = {"e9"};
  // B is put in front of A here, while the expected errors name A first, so the notices do not
  // follow the order in which the payload was filled.
  p.vfsConfigs = {vb, va};
  Certificate old = makeCertificate("old", "old.example");
  ASSERT_TRUE(CertLoad("old").has_value());
  // makeCertificate also stores what it returns, so the node keeps the valid certificate and the
  // archive's copy alone is dated back by 24 hours. The warning goes by the ValidUntil field, and
  // its text shows the date part, the first ten characters.
  old.ValidUntil = StoredTime::FromTimePoint(Clock::now() - std::chrono::hours(24));
  p.certificates = {old};
  Admin alice, bigBob;
  alice.ID = "alice";
  bigBob.ID = "Bob";
  p.admins = {alice, bigBob};
  // Each component is announced with a count of 1 although there are two VFS configurations and
  // two administrators. The report still counts two administrators below, so it counts the records
  // and does not take the header's number.
  for (auto n : {"settings", "environment", "certificates", "vfsConfigs", "admins"}) p.addComponent(n, 1);
  const std::string a = sealed(p, ArchiveKindExport, "linux");

  // The components are named one by one because the environment would not be selected by an empty
  // request, and its bind address warning would then be absent.
  auto r = PreviewImport(a, "", {"settings", "environment", "certificates", "vfsConfigs", "admins"}, "replace", "skip");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // B (S3 without its payload) is a definition the store would refuse as well.
  EXPECT_EQ(codes(r->Errors), (std::vector<std::string>{"missing_endpoint_component:A", "missing_endpoint_component:B",
                                                        "record_refused:B"}));
  EXPECT_EQ((*r->Errors)[0].Message,
            "the VFS \"A\" uses remote endpoints (e2, e1) that this import would not provide: include the remote "
            "endpoints component, or the VFS would silently lose them");
  EXPECT_EQ(codes(r->Warnings),
            (std::vector<std::string>{"cross_platform:linux", "dangling_script_ref:BeforeUpload",
                                      "log_directory_unusable:" + tmp + "/no/such/logs", "disk_target_missing:A",
                                      "certificate_expired:old.example", "bind_address_unavailable:192.0.2.1:7993",
                                      "admin_conflict:alice"}));
  std::string yesterday = old.ValidUntil.Text().substr(0, 10);
  std::vector<std::string> messages;
  for (const auto& w : *r->Warnings) messages.push_back(w.Message);
  EXPECT_EQ(
      messages[1],
      "the BeforeUpload event handler points at a script that will not exist after this import, so it will do nothing");
  EXPECT_EQ(messages[2], "the archive logs to " + tmp +
                             "/no/such/logs, which cannot be used on this machine: the import will fall back to the "
                             "default log folder");
  EXPECT_EQ(messages[3], "the VFS \"A\" stores data in " + tmp + "/a-file, which does not exist on this machine");
  EXPECT_EQ(messages[4], "the certificate for old.example expired on " + yesterday);
  EXPECT_EQ(messages[5],
            "this archive binds the web interface to 192.0.2.1:7993, which is not an address of this machine: applying "
            "it would make the web interface unreachable after the next restart");
  // "Bob" raised no warning but is the stored "bob": overwritten, and not removed.
  EXPECT_EQ(counts(*r, "admins"), (std::array<int64_t, 4>{0, 2, 0, 0}));
  EXPECT_TRUE(r->ConfirmToken.empty());
  EXPECT_EQ(utilz::EncodeJSON(*r)->find("confirmToken"), std::string::npos);
  const std::string before = dump();
  // No token is needed for a direct apply, yet the errors of its own preview still stop it.
  auto blocked =
      ApplyImportDirect(a, "", {"settings", "environment", "certificates", "vfsConfigs", "admins"}, "replace", "skip");
  EXPECT_EQ(blocked.err, ErrImportBlocked);
  EXPECT_EQ(dump(), before);

  // No administrators under replace blocks; under merge it does not.
  ArchivePayload none;
  // The component is present with no records, which is different from an archive without it: under
  // replace it means that every stored administrator would be removed. Under merge nothing is
  // removed, so Errors stays null.
  none.addComponent("admins", 0);
  EXPECT_EQ(codes(PreviewImport(sealed(none), "", {}, "replace", "skip")->Errors),
            (std::vector<std::string>{"no_admins:"}));
  EXPECT_FALSE(PreviewImport(sealed(none), "", {}, "merge", "skip")->Errors.has_value());
  // A snapshot previewed with only "settings" leaves its identity alone.
  auto snap = CreateSnapshot("");
  auto sp = PreviewImport(readFile(*detail::snapshotPath(snap->id)), "", {"settings"}, "merge", "skip");
  EXPECT_EQ(codes(sp->Warnings), (std::vector<std::string>{"identity_ignored:"}));
  auto spAll = PreviewImport(readFile(*detail::snapshotPath(snap->id)), "", {}, "merge", "skip");
  EXPECT_TRUE(entry(*spAll, "identity").Selected);
  EXPECT_FALSE(entry(*spAll, "environment").Selected);

  // A true result does not prove that the address belongs to this machine. Besides loopback and
  // unspecified addresses, a host name, an address without a port and one with a zone pass as
  // well, so the warning is kept for addresses that are clearly foreign. The two foreign ones come
  // from documentation ranges.
  for (const char* local : {":7993", "127.0.0.1:7993", "0.0.0.0:80", "[::]:80", "host.example:80", "10.1.2.3",
                            "[::1]:7993", "[fe80::1%eth0]:80", "[::ffff:127.0.0.1]:80"})
    EXPECT_TRUE(detail::bindAddressLooksLocal(local)) << local;
  for (const char* foreign : {"192.0.2.1:7993", "[2001:db8::1]:7993"})
    EXPECT_FALSE(detail::bindAddressLooksLocal(foreign)) << foreign;
}

// Settings the running node would refuse block the import before anything is written.
TEST(ImportChecks, SettingsTheNodeWouldRefuseBlock) {
  Node node;
  ArchivePayload p;
  p.settings = NewSrvConfig();
  p.settings->logCfg.to = "syslog";
  p.settings->logCfg.cfgToSyslog = LogToSyslogCfg{"tcp", "", "", ""};
  // The host is loopback, so the address itself is fine and the port, above 65535, is what gets
  // refused. This is an error and not the warning about a foreign address, because the node could
  // not listen there at all.
  p.environment = ArchiveEnvironment{"127.0.0.1:99999", {}, {}, std::nullopt};
  for (auto n : {"settings", "environment"}) p.addComponent(n, 1);
  const std::string a = sealed(p);
  auto r = PreviewImport(a, "", {"settings", "environment"}, "merge", "skip");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(codes(r->Errors), (std::vector<std::string>{"log_destination_refused:logCfg.cfgToSyslog.address",
                                                        "bind_address_refused:127.0.0.1:99999"}));
  EXPECT_EQ(
      (*r->Errors)[0].Message,
      "the archive's log settings would be refused by this node's logger: address must be set when logging to syslog");
  EXPECT_EQ(
      (*r->Errors)[1].Message,
      "this archive binds the web interface to an address this node cannot listen on: listen tcp 127.0.0.1:99999: "
      "address 99999: invalid port");
  const std::string before = dump();
  EXPECT_EQ(ApplyImportDirect(a, "", {"settings", "environment"}, "merge", "skip").err, ErrImportBlocked);
  EXPECT_EQ(dump(), before);
  // The same settings stored directly are refused with their fields, and nothing is stored.
  auto s = LoadStoredConfig().value();
  s.logCfg = p.settings->logCfg;
  s.bindTo = "127.0.0.1:99999";
  Error refused = s.Save();
  const ValidationError* v = As<ValidationError>(refused);
  ASSERT_NE(v, nullptr) << refused.Message();
  EXPECT_EQ(*v->Errors, (std::map<std::string, std::string>{
                            {"bindTo", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
                            {"logCfg.cfgToSyslog.address", "address must be set when logging to syslog"}}));
  EXPECT_EQ(dump(), before);
}

TEST(ImportApply, CertificatesAdministratorsAndWholeCollections) {
  Node node;
  makeAdmin("alice", "old password");
  makeCertificate("c1", "one.example");
  ASSERT_FALSE((Script{"kept", "kept", "", "1"}).Save());

  // A replace that would leave no usable certificate is blocked by the preview: nothing is written.
  ArchivePayload noCerts;
  // Announcing certificates with no records under replace would remove c1, the one the node has.
  // The script s9 is valid and travels along to show that a blocked import does not write the
  // parts that were fine.
  noCerts.addComponent("certificates", 0);
  noCerts.scripts = {Script{"s9", "nine", "", "9"}};
  noCerts.addComponent("scripts", 1);
  const std::string before = masked(dump());
  auto out = ApplyImportDirect(sealed(noCerts), "", {}, "replace", "overwrite");
  EXPECT_EQ(out.err, ErrImportBlocked);
  ASSERT_TRUE(out.report.has_value());
  ASSERT_TRUE(out.report->HasErrors());
  EXPECT_EQ((*out.report->Errors)[0].Code, "last_certificate");
  EXPECT_EQ((*out.report->Errors)[0].Message,
            "could not remove the certificate \"c1\": at least one certificate must exist");
  EXPECT_FALSE(out.report->Applied);
  EXPECT_TRUE(out.report->ConfirmToken.empty());
  EXPECT_EQ(masked(dump()), before);
  // An archive that brings a usable certificate replaces the stored one.
  ArchivePayload withCert;
  // Making the certificate also stores it, so the node holds c1 and c2 before the apply. That is
  // why c2 counts as unchanged and not as added.
  withCert.certificates = {makeCertificate("c2", "two.example")};
  ASSERT_TRUE(CertLoad("c2").has_value());
  withCert.addComponent("certificates", 1);
  out = ApplyImportDirect(sealed(withCert), "", {}, "replace", "overwrite");
  ASSERT_FALSE(out.err) << out.err.Message();
  // c2 is stored as the archive has it (made above): unchanged; c1 goes.
  EXPECT_EQ(counts(*out.report, "certificates"), (std::array<int64_t, 4>{0, 0, 1, 0}));
  EXPECT_EQ(entry(*out.report, "certificates").Unchanged, 1);
  EXPECT_FALSE(CertLoad("c1").has_value());

  // "Alice" of the archive is the stored "alice": overwritten, never removed.
  ArchivePayload admins;
  admins.admins = {Admin{}};
  admins.admins[0].ID = "Alice";
  admins.admins[0].Password = PasswordType{"Plain", "new password", false, 0, {}, "strong"};
  admins.addComponent("admins", 1);
  auto preview = PreviewImport(sealed(admins), "", {}, "replace", "overwrite");
  EXPECT_FALSE(preview->Warnings.has_value());
  EXPECT_EQ(counts(*preview, "admins"), (std::array<int64_t, 4>{0, 1, 0, 0}));
  out = ApplyImportDirect(sealed(admins), "", {}, "replace", "overwrite");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(counts(*out.report, "admins"), (std::array<int64_t, 4>{0, 1, 0, 0}));
  // Two administrators would mean that "Alice" had been stored beside "alice" and not matched to
  // it. The password check then shows that the one left took the archive's values.
  ASSERT_EQ(AdminLoadAll(false)->size(), 1u);
  EXPECT_TRUE(AdminLoad("alice")->Password.Check("new password"));

  // Whole collections: 1,001 stored scripts are exported and all removed by a replace.
  for (int i = 0; i < 1001; ++i) ASSERT_FALSE((Script{"bulk" + std::to_string(i), "b", "", "1"}).Save());
  auto built = BuildExport({"scripts"}, kPass, "");
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(detail::splitArchive(built->archive)->header.components[0].count, 1002);
  ArchivePayload one;
  one.scripts = {Script{"only", "only", "", "1"}};
  one.addComponent("scripts", 1);
  out = ApplyImportDirect(sealed(one), "", {}, "replace", "overwrite");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(counts(*out.report, "scripts"), (std::array<int64_t, 4>{1, 0, 1002, 0}));
  EXPECT_EQ(detail::ScriptLoadWhole()->size(), 1u);
}

// Applies the three single-document parts of one archive one at a time, checking after each that
// the parts not selected kept their stored values. The order matters: the identity comes last
// because its apply clears the key that the earlier steps compare with.
TEST(ImportApply, SettingsEnvironmentIdentityAndSafetyCopy) {
  Node node;
  makeAdmin("alice", "password");
  ASSERT_TRUE(EnsureIdentityKey().has_value());
  auto s = LoadStoredConfig();
  s->bindTo = "127.0.0.1:7993";
  s->jwtLifeSpan = "15m";
  ASSERT_FALSE(s->Save());
  const std::string key = *LoadStoredConfig()->vornIdKey.Get();

  ArchivePayload p;
  p.settings = NewSrvConfig();
  p.settings->jwtLifeSpan = "1h";
  p.settings->bindTo = ":1";  // a settings record never carries these; the stored ones stay anyway
  std::string logs = node.folder.root() + "/made/by/apply";
  p.settings->logCfg.to = "file";
  p.settings->logCfg.cfgToFile.directory = logs;
  p.environment = ArchiveEnvironment{
      "127.0.0.2:8000", IPNetList{}.Add("10.0.0.0/8", "lan"), {}, std::vector<std::string>{"10.0.0.9"}};
  // The identity is present but has no key. Applying it is therefore an instruction to end up
  // without a key, which differs from an archive that has no identity component and leaves the
  // stored key alone.
  p.identity = ArchiveIdentity{};
  p.identity->retiredAt = StoredTime{};
  for (auto n : {"settings", "environment", "identity"}) p.addComponent(n, 1);
  const std::string a = sealed(p, ArchiveKindSnapshot);

  auto out = ApplyImportDirect(a, "", {"settings"}, "merge", "overwrite");
  ASSERT_FALSE(out.err) << out.err.Message();
  auto now = LoadStoredConfig();
  EXPECT_EQ(now->jwtLifeSpan, "1h");
  EXPECT_EQ(now->bindTo, "127.0.0.1:7993");
  EXPECT_EQ(*now->vornIdKey.Get(), key);
  EXPECT_TRUE(fs::is_directory(logs));  // made by the apply, so no fallback
  EXPECT_EQ(now->logCfg.cfgToFile.directory, logs);
  // The configuration in memory has to follow the stored one, or the node would go on using the
  // old value after the import.
  EXPECT_EQ(GetAtomicConfig().jwtLifeSpan, "1h");

  out = ApplyImportDirect(a, "", {"environment"}, "merge", "overwrite");
  ASSERT_FALSE(out.err) << out.err.Message();
  now = LoadStoredConfig();
  EXPECT_EQ(now->bindTo, "127.0.0.2:8000");
  EXPECT_EQ(now->metricsAllowList.Addresses(), (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(now->trustedProxies, (std::vector<std::string>{"10.0.0.9"}));
  EXPECT_EQ(*now->vornIdKey.Get(), key);

  // Without its safety copy (an unwritable snapshot folder) an apply is refused and changes
  // nothing.
  fs::remove_all(detail::configSubdir("snapshots"));
  writeFile(detail::configSubdir("snapshots"), "a file where the folder should be");
  out = ApplyImportDirect(a, "", {"identity"}, "merge", "overwrite");
  EXPECT_TRUE(out.err.Message().starts_with("could not take the safety snapshot, so nothing was changed: "))
      << out.err.Message();
  ASSERT_TRUE(out.report.has_value());
  EXPECT_FALSE(out.report->Applied);
  EXPECT_TRUE(out.report->SafetySnapshotID.empty());
  EXPECT_EQ(*LoadStoredConfig()->vornIdKey.Get(), key);
  // With the folder back, an identity without a key leaves the node without one.
  fs::remove(detail::configSubdir("snapshots"));
  out = ApplyImportDirect(a, "", {"identity"}, "merge", "overwrite");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(LoadStoredConfig()->vornIdKey.IsBlank());

  // A token from a preview whose endpoint vanished before the apply: the fresh preview blocks.
  ASSERT_FALSE(endpoint("E1", "head:7000").Save(false));
  ArchivePayload v;
  v.vfsConfigs = {VFSConfig{}};
  v.vfsConfigs[0].ID = "v1";
  v.vfsConfigs[0].Name = "v1";
  v.vfsConfigs[0].Type = "Disk";
  v.vfsConfigs[0].Target = "/tmp";
  v.vfsConfigs[0].RemoteEndpointIDs = {"E1"};
  v.addComponent("vfsConfigs", 1);
  const std::string va = sealed(v);
  auto pv = PreviewImport(va, "", {}, "merge", "skip");
  ASSERT_FALSE(pv->HasErrors());
  ASSERT_FALSE(RemEndpointLoad("E1")->Delete());
  auto late = ApplyImport(va, "", pv->ConfirmToken, {}, "merge", "skip");
  EXPECT_EQ(late.err, ErrImportBlocked);
  EXPECT_TRUE(late.report->ConfirmToken.empty());
  EXPECT_FALSE(VFSConfigLoad("v1").has_value());
}

// Every record and path that the apply's own checks would refuse is an error of the preview, so
// an apply is blocked before it writes anything; a valid record beside it is not written either.
TEST(ImportPreview, EveryRecordAndPathTheApplyWouldRefuseBlocksIt) {
  Node node;
  makeAdmin("alice", "password");
  Certificate c1 = makeCertificate("c1", "one.example");
  ASSERT_FALSE(endpoint("E1", "head:7000").Save(false));
  writeFile(detail::configSubdir("modules") + "/kept.js", "kept");
  std::error_code ec;
  fs::create_directories(node.folder.root() + "/outside", ec);
  // The link points out of the modules folder, so writing modules/lnk/x.js would create
  // outside/x.js. The folder outside is looked at after every row to make sure nothing arrived
  // there.
  fs::create_symlink(node.folder.root() + "/outside", detail::configSubdir("modules") + "/lnk", ec);
  ASSERT_FALSE(ec) << ec.message();

  // Gives a VFS that is valid when the type is "Disk" and the identifier is well formed, so that a
  // row goes wrong in just the one respect it names.
  auto vfs = [](std::string id, std::string type) {
    VFSConfig v;
    v.ID = id;
    v.Name = id;
    v.Type = std::move(type);
    v.Target = "/tmp";
    return v;
  };
  struct Row {
    std::string what;
    std::function<void(ArchivePayload&)> fill;
    std::string mode;
    std::string error;  // code:subject
  };
  const std::vector<Row> rows = {
      {"a VFS of an unknown type beside a good one",
       [&](ArchivePayload& p) {
         p.vfsConfigs = {vfs("good", "Disk"), vfs("odd", "NoSuchType")};
         p.addComponent("vfsConfigs", 2);
       },
       "replace", "record_refused:odd"},
      {"a VFS whose identifier the store refuses",
       [&](ArchivePayload& p) {
         p.vfsConfigs = {vfs("a b", "Disk")};
         p.addComponent("vfsConfigs", 1);
       },
       "merge", "record_refused:a b"},
      {"a script without code",
       [&](ArchivePayload& p) {
         p.scripts = {Script{"s1", "empty", "", "  "}};
         p.addComponent("scripts", 1);
       },
       "merge", "record_refused:empty"},
      {"a certificate whose key is not its own",
       [&](ArchivePayload& p) {
         Certificate bad = c1;
         bad.ID = "c2";
         // The key belongs to another certificate, so certificate and key are each well formed but
         // do not fit together. Making c3 stores it on the node, which changes the node while the
         // row is being filled.
         bad.Key = makeCertificate("c3", "three.example").Key;
         p.certificates = {c1, bad};
         p.addComponent("certificates", 2);
       },
       "merge", "record_refused:c2"},
      {"an administrator with a password of no known kind",
       [&](ArchivePayload& p) {
         p.admins = {Admin{}};
         p.admins[0].ID = "bob";
         p.admins[0].Password.version = "Rot13";
         p.admins[0].Password.payload = "uryyb";
         p.addComponent("admins", 1);
       },
       "merge", "record_refused:bob"},
      {"a module path that climbs out",
       [&](ArchivePayload& p) {
         // The first file has a harmless path, so the row also shows that one bad path blocks the
         // whole component and not just its own file.
         p.modules = {ArchiveFile{"ok.js", 0, {'1'}}, ArchiveFile{"../escape.js", 0, {'x'}}};
         p.addComponent("modules", 2);
       },
       "replace", "unsafe_path:../escape.js"},
      {"an absolute web application path",
       [&](ArchivePayload& p) {
         p.ui = {ArchiveFile{"/etc/index.html", 0, {'x'}}};
         p.addComponent("ui", 1);
       },
       "replace", "unsafe_path:/etc/index.html"},
      {"a merged module written through a link in the folder",
       [&](ArchivePayload& p) {
         // This row needs merge, the mode that keeps the folder's existing content and with it the
         // link. The path itself looks harmless, so checking its text would not be enough.
         p.modules = {ArchiveFile{"lnk/x.js", 0, {'x'}}};
         p.addComponent("modules", 1);
       },
       "merge", "unsafe_path:lnk/x.js"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ArchivePayload p;
    row.fill(p);
    // A good script rides along in every archive: it must not be written either.
    p.scripts.push_back(Script{"rider", "rider", "", "1"});
    // The count is taken from the list because the row about the script without code has already
    // put one in, which makes two there.
    p.addComponent("scripts", int64_t(p.scripts.size()));
    const std::string a = sealed(p);
    // Taken after fill, since the certificate row stores a certificate while filling; an earlier
    // dump would differ for that reason alone.
    const std::string before = masked(dump());
    auto preview = PreviewImport(a, "", {}, row.mode, "overwrite");
    ASSERT_TRUE(preview.has_value()) << preview.error().Message();
    auto errs = codes(preview->Errors);
    // Looks for the expected error among the others without comparing the whole list, so a row
    // does not fail when its record raises a further notice.
    EXPECT_NE(std::find(errs.begin(), errs.end(), row.error), errs.end()) << ::testing::PrintToString(errs);
    EXPECT_TRUE(preview->ConfirmToken.empty());
    auto out = ApplyImportDirect(a, "", {}, row.mode, "overwrite");
    EXPECT_EQ(out.err, ErrImportBlocked);
    EXPECT_EQ(masked(dump()), before);
    EXPECT_FALSE(fs::exists(node.folder.root() + "/outside/x.js"));
  }
}

// The folders an apply stages are switched in only with the records they came with: a staged
// folder without its committed list is dropped at the next open, one with it is put in place.
TEST(ImportApply, StagedFoldersFollowTheCommittedRecords) {
  Node node;
  makeAdmin("alice", "password");
  const std::string modules = detail::configSubdir("modules");
  writeFile(modules + "/old.js", "old");
  // An apply cut before its commit left a staged folder: the next open drops it.
  auto staged = detail::stageDirectory(modules, {ArchiveFile{"new.js", 0, {'n'}}}, false);
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  ASSERT_FALSE(detail::finishTreeSwitchesLocked());
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_EQ(readFile(modules + "/old.js"), "old");
  // An apply cut after its commit, between the two renames of the switch: the next open completes
  // it from the list.
  staged = detail::stageDirectory(modules, {ArchiveFile{"new.js", 0, {'n'}}}, false);
  ASSERT_TRUE(staged.has_value());
  auto coll = detail::mainCollection(detail::TreeSwitchCollection);
  ASSERT_TRUE(coll.has_value());
  // The list names the target folder relative to the configuration and the staged one by its last
  // path element, not by full paths.
  const std::string list = R"({"_id":"pending","folders":[{"folder":"modules","staged":")" +
                           fs::path(*staged).filename().string() + R"("}]})";
  ASSERT_TRUE((*coll)->UpsertJSON(Context(), list).has_value());
  // Does the first of the two renames by hand, so at this moment there is no modules folder at
  // all. The call after it must put the staged folder in place, remove the one set aside and
  // delete the list, so that a later run finds nothing left to do.
  fs::rename(modules, modules + ".replaced");
  ASSERT_FALSE(detail::finishTreeSwitchesLocked());
  EXPECT_EQ(readFile(modules + "/new.js"), "n");
  EXPECT_FALSE(fs::exists(modules + "/old.js"));
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_FALSE(fs::exists(modules + ".replaced"));
  EXPECT_FALSE((*coll)->Exists(Context(), "pending").has_value());

  // A merge keeps the folder's other files and writes the archive's over them, in one switch.
  ArchivePayload p;
  // The folder holds new.js with "n" from the step before. The archive overwrites it with "2" and
  // adds a file in a subfolder that does not exist yet, so both cases go through a single staged
  // copy.
  p.modules = {ArchiveFile{"sub/m.js", 0644, {'m'}}, ArchiveFile{"new.js", 0, {'2'}}};
  p.addComponent("modules", 2);
  auto out = ApplyImportDirect(sealed(p), "", {}, "merge", "overwrite");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(readFile(modules + "/new.js"), "2");
  EXPECT_EQ(readFile(modules + "/sub/m.js"), "m");
  // The staged folder is made inside the configuration folder, so a name with ".staging-" still
  // there would mean that the switch had left something behind.
  for (const auto& e : fs::directory_iterator(node.config()))
    EXPECT_EQ(e.path().filename().string().find(".staging-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace vorn::cfg
