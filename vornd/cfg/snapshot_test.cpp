#include "vornd/cfg/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "orvel/indices.h"
#include "utilz/base64.h"
#include "vornd/cfg/archive_test_util.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/identity.h"
#include "vornd/cfg/import.h"

namespace vorn::cfg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::dump;
using testutil::fileMode;
using testutil::Node;
using testutil::readFile;
using testutil::writeFile;

using testutil::kPass;

std::vector<std::string> reasons(const std::vector<SnapshotInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.reason);
  return out;
}

void setSnapshotSettings(int64_t everyHours, int64_t keep) {
  auto s = LoadStoredConfig();
  ASSERT_TRUE(s.has_value());
  s->snapshotEveryHours = everyHours;
  s->snapshotKeep = keep;
  ASSERT_FALSE(s->Save());
  RefreshAndGetAtomicConfig();
}

TEST(Snapshots, CreateListAndIdentifiers) {
  Node node;
  // A missing folder lists empty and has nothing to delete.
  EXPECT_TRUE(ListSnapshots()->empty());
  EXPECT_EQ(DeleteSnapshot("snap-abc-manual"), ErrNoSuchSnapshot);

  auto blank = CreateSnapshot("   ");
  ASSERT_TRUE(blank.has_value()) << blank.error().Message();
  EXPECT_EQ(blank->note, "manual copy");
  EXPECT_EQ(blank->reason, "manual");
  EXPECT_FALSE(blank->prunable);
  EXPECT_EQ(blank->id.size(), std::string("snap--manual").size() + 27);
  EXPECT_EQ(blank->components.size(), 10u);
  std::this_thread::sleep_for(5ms);
  auto noted = CreateSnapshot("  before the upgrade ");
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->note, "  before the upgrade ");

  std::string dir = detail::configSubdir("snapshots");
  EXPECT_EQ(fileMode(dir), 0700u);
  EXPECT_EQ(fileMode(*detail::snapshotPath(noted->id)), 0600u);
  EXPECT_EQ(fs::file_size(*detail::snapshotPath(noted->id)), uint64_t(noted->sizeBytes));

  // Files the listing must skip or name differently.
  std::string snapBytes = readFile(*detail::snapshotPath(blank->id));
  writeFile(dir + "/other.vorns", snapBytes);
  writeFile(dir + "/snap-x-manual.VORNS", snapBytes);
  auto exported = BuildExport({"scripts"}, kPass, "");
  ASSERT_TRUE(exported.has_value());
  writeFile(dir + "/snap-y-manual.vorns", exported->archive);
  writeFile(dir + "/snap-z-manual.vorns", "not an archive");
  fs::create_directories(dir + "/snap-d-manual.vorns");
  auto list = ListSnapshots();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, noted->id);  // newest first
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "other"), ids.end());
  for (const auto& s : *list)
    if (s.id == "other") {
      EXPECT_EQ(s.reason, "manual");
    }
  EXPECT_EQ(DeleteSnapshot("other"), ErrInvalidSnapshotID);

  for (const char* ok : {"snap-abc-scheduled", "snap-0-a"}) EXPECT_TRUE(detail::snapshotPath(ok).has_value()) << ok;
  for (const char* bad : {"snap-abc-Scheduled", "snap--manual", "../snap-a-b", "snap-a-b.vorns", "snap-a-b/c"}) {
    EXPECT_EQ(detail::snapshotPath(bad).error(), ErrInvalidSnapshotID) << bad;
    EXPECT_EQ(DeleteSnapshot(bad), ErrInvalidSnapshotID) << bad;
  }
  ASSERT_FALSE(DeleteSnapshot(blank->id));
  EXPECT_EQ(DeleteSnapshot(blank->id), ErrNoSuchSnapshot);
}

TEST(Snapshots, PruningAndTheSchedule) {
  Node node;
  setSnapshotSettings(24, 10);
  // No scheduled snapshot before the first administrator exists.
  detail::takeScheduledSnapshotIfDue(Clock::now());
  EXPECT_TRUE(ListSnapshots()->empty());
  testutil::makeAdmin("alice", "first password");

  auto take = [](std::string_view reason) {
    std::scoped_lock lk(detail::packageLock());
    auto s = detail::createSnapshotLocked(detail::snapshotNote(reason), reason);
    EXPECT_TRUE(s.has_value());
    std::this_thread::sleep_for(2ms);
    return s ? s->id : std::string();
  };
  std::vector<std::string> scheduled;
  for (int i = 0; i < 5; ++i) {
    scheduled.push_back(take("scheduled"));
    if (i < 3) take("manual");
  }
  ASSERT_EQ(ListSnapshots()->size(), 8u);
  setSnapshotSettings(24, 2);
  std::string newest = take("scheduled");
  auto list = ListSnapshots();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(reasons(*list), (std::vector<std::string>{"scheduled", "scheduled", "manual", "manual", "manual"}));
  EXPECT_EQ((*list)[0].id, newest);
  EXPECT_EQ((*list)[1].id, scheduled[4]);
  EXPECT_EQ((*list)[0].note, "scheduled copy");
  EXPECT_TRUE((*list)[0].prunable);

  // A keep of 0 in the settings copy counts as 1.
  SrvConfig zero = GetAtomicConfig();
  zero.snapshotKeep = 0;
  detail::state().settings.store(std::make_shared<const SrvConfig>(zero));
  take("scheduled");
  EXPECT_EQ(reasons(*ListSnapshots()), (std::vector<std::string>{"scheduled", "manual", "manual", "manual"}));

  // Due only once the newest scheduled snapshot is older than the period.
  RefreshAndGetAtomicConfig();
  size_t before = ListSnapshots()->size();
  detail::takeScheduledSnapshotIfDue(Clock::now() + 23h + 50min);
  EXPECT_EQ(ListSnapshots()->size(), before);
  detail::takeScheduledSnapshotIfDue(Clock::now() + 24h + 1s);
  auto after = ListSnapshots();
  ASSERT_EQ(after->size(), before + 1);  // keep 2 from the settings again
  EXPECT_EQ(reasons(*after), (std::vector<std::string>{"scheduled", "scheduled", "manual", "manual", "manual"}));
  // A period of 0 switches the schedule off.
  setSnapshotSettings(0, 2);
  detail::takeScheduledSnapshotIfDue(Clock::now() + 1000h);
  EXPECT_EQ(ListSnapshots()->size(), before + 1);

  // The scheduler task stops and joins at once.
  auto job = detail::startSnapshotScheduler();
  auto t0 = std::chrono::steady_clock::now();
  job->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Snapshots, RestoreBringsBackEverythingAfterASafetyCopy) {
  Node node;
  testutil::makeAdmin("alice", "first password");
  ASSERT_FALSE((Script{"keep", "kept", "", "1"}).Save());
  auto s = LoadStoredConfig();
  s->bindTo = "127.0.0.1:8993";
  s->trustedProxies = std::vector<std::string>{"10.0.0.1"};
  ASSERT_FALSE(s->Save());
  ASSERT_TRUE(EnsureIdentityKey().has_value());
  writeFile(detail::configSubdir("modules") + "/m.js", "v1");
  auto snap = CreateSnapshot("good state");
  ASSERT_TRUE(snap.has_value());
  const std::string good = dump();

  // Change everything the snapshot holds, then give the identity away.
  ASSERT_FALSE((Script{"extra", "extra", "", "2"}).Save());
  ASSERT_FALSE(ScriptDelete("keep"));
  s = LoadStoredConfig();
  s->bindTo = ":9000";
  s->trustedProxies.reset();
  ASSERT_FALSE(s->Save());
  writeFile(detail::configSubdir("modules") + "/m.js", "v2");
  writeFile(detail::configSubdir("modules") + "/extra.js", "x");
  ASSERT_TRUE(CreateIdentityEnvelope(kPass, 1).has_value());
  ASSERT_TRUE(LoadStoredConfig()->IsIdentityRetired());

  auto restored = RestoreSnapshot(snap->id);
  ASSERT_FALSE(restored.err) << restored.err.Message();
  ASSERT_TRUE(restored.report.has_value());
  EXPECT_TRUE(restored.report->Applied);
  const std::string safety = restored.report->SafetySnapshotID;
  EXPECT_TRUE(safety.ends_with("-prerestore")) << safety;
  auto stored = LoadStoredConfig();
  EXPECT_EQ(stored->bindTo, "127.0.0.1:8993");
  EXPECT_EQ(stored->trustedProxies, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_FALSE(stored->IsIdentityRetired());
  EXPECT_EQ(GetAtomicConfig().bindTo, "127.0.0.1:8993");
  EXPECT_TRUE(ScriptLoad("keep").has_value());
  EXPECT_FALSE(ScriptLoad("extra").has_value());
  EXPECT_EQ(readFile(detail::configSubdir("modules") + "/m.js"), "v1");
  EXPECT_FALSE(fs::exists(detail::configSubdir("modules") + "/extra.js"));
  // The same configuration as the snapshot (the snapshot folder itself has grown).
  // Sealed values differ by their fresh nonces; their plain values are compared above and below.
  auto withoutSnapshots = [](const std::string& d) {
    static const std::regex sealed(R"("status":"Encrypted","payload":"[^"]*")");
    return std::regex_replace(d.substr(0, d.find("snapshots=")), sealed, "sealed");
  };
  EXPECT_EQ(withoutSnapshots(dump()), withoutSnapshots(good));
  EXPECT_EQ(*AdminLoad("alice")->AuthenticatorSecret.Get(), "JBSWY3DPEHPK3PXP");

  // The safety copy is listed and restorable: it brings back the retired state.
  auto back = RestoreSnapshot(safety);
  ASSERT_FALSE(back.err) << back.err.Message();
  EXPECT_TRUE(LoadStoredConfig()->IsIdentityRetired());
  EXPECT_EQ(RestoreSnapshot("snap-nothere-manual").err, ErrNoSuchSnapshot);
  EXPECT_EQ(RestoreSnapshot("../x").err, ErrInvalidSnapshotID);
}

// A restore of the very state the node is in changes nothing, and its report says so per record
// (sealed secrets included, which every save seals afresh); a record changed since is replaced.
TEST(Snapshots, RestoreOfTheSameStateReportsUnchangedRecords) {
  Node node;
  testutil::makeAdmin("alice", "first password");
  testutil::makeCertificate("c1", "one.example");
  ASSERT_FALSE((Script{"s1", "first", "", "1"}).Save());
  ASSERT_FALSE((Script{"s2", "second", "", "2"}).Save());
  ASSERT_FALSE((RemoteEndpoint{"E1", "head1:7000", std::nullopt, ""}).Save(false));
  ASSERT_TRUE(EnsureIdentityKey().has_value());
  auto snap = CreateSnapshot("same");
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();

  auto counted = [](const ImportReport& r, std::string_view name) {
    for (const auto& c : r.Components)
      if (c.Name == name)
        return std::to_string(c.Added) + "/" + std::to_string(c.Overwritten) + "/" + std::to_string(c.Removed) + "/" +
               std::to_string(c.Unchanged);
    return std::string("none");
  };
  auto restored = RestoreSnapshot(snap->id);
  ASSERT_FALSE(restored.err) << restored.err.Message();
  ASSERT_TRUE(restored.report.has_value());
  // added/replaced/removed/unchanged
  EXPECT_EQ(counted(*restored.report, "admins"), "0/0/0/1");
  EXPECT_EQ(counted(*restored.report, "certificates"), "0/0/0/1");
  EXPECT_EQ(counted(*restored.report, "scripts"), "0/0/0/2");
  EXPECT_EQ(counted(*restored.report, "remoteEndpoints"), "0/0/0/1");
  EXPECT_EQ(counted(*restored.report, "settings"), "0/0/0/1");
  auto json = utilz::EncodeJSON(*restored.report);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("unchanged":2,"unchangedNames":["first","second"])"), std::string::npos) << *json;
  EXPECT_TRUE(AdminLoad("alice")->Password.Check("first password"));

  // One script edited since: that one is replaced, the rest stays unchanged.
  ASSERT_FALSE((Script{"s2", "second", "", "2 edited"}).Save());
  restored = RestoreSnapshot(snap->id);
  ASSERT_FALSE(restored.err) << restored.err.Message();
  EXPECT_EQ(counted(*restored.report, "scripts"), "0/1/0/1");
  EXPECT_EQ(ScriptLoad("s2")->Code, "2");
}

TEST(Snapshots, RestoreOfAFreshNodeKeepsACertificateAndTheWebApplication) {
  Node node;
  testutil::makeAdmin("alice", "first password");
  // Taken before the first certificate and without a web application folder.
  auto snap = CreateSnapshot("fresh");
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  testutil::makeCertificate("c1", "one.example");
  testutil::makeCertificate("c2", "two.example");
  const std::string ui = detail::configSubdir("ui");

  auto restored = RestoreSnapshot(snap->id);
  ASSERT_FALSE(restored.err) << restored.err.Message();
  ASSERT_TRUE(restored.report.has_value());
  EXPECT_TRUE(restored.report->Applied);
  // One certificate stays, named in a warning; the other goes.
  auto left = CertLoadAll(false);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  ASSERT_TRUE(restored.report->Warnings.has_value());
  const auto& w = restored.report->Warnings->back();
  EXPECT_EQ(w.Code, "certificate_kept");
  EXPECT_EQ(w.Subject, left->front().ID);
  EXPECT_EQ(w.Message, "the certificate \"" + left->front().ID + "\" was kept: at least one certificate must exist");
  // No empty folder appears in place of the built-in application.
  EXPECT_FALSE(fs::exists(ui));

  // A web application folder made since is left as it is, in either mode.
  writeFile(ui + "/index.html", "<p>custom</p>");
  restored = RestoreSnapshot(snap->id);
  ASSERT_FALSE(restored.err) << restored.err.Message();
  EXPECT_EQ(readFile(ui + "/index.html"), "<p>custom</p>");
  for (const auto& c : restored.report->Components) {
    if (c.Name != "ui") continue;
    EXPECT_EQ(c.Removed, 0) << "the plan does not count the folder's files as removed";
  }
}

// ---------------------------------------------------------------------------------------------
// Identity transfer

TEST(IdentityTransfer, EnvelopeAcceptedOnceAndTheSourceRetires) {
  std::string envelope, sourceKey, exportArchive;
  {
    Node a;
    testutil::makeAdmin("alice", "first password");
    ASSERT_TRUE(EnsureIdentityKey().has_value());
    sourceKey = *LoadStoredConfig()->vornIdKey.Get();
    EXPECT_EQ(CreateIdentityEnvelope("short", 1).error(), ErrPassphraseTooShort);
    EXPECT_EQ(CreateIdentityEnvelope("", 1).error(), ErrPassphraseRequired);

    // Expiry: 0 gives 72 hours, 1000 gives 720, 1 gives one; the retirement is lifted between.
    for (auto [hours, want] : {std::pair{1000, 720}, std::pair{1, 1}, std::pair{0, 72}}) {
      auto made = CreateIdentityEnvelope(kPass, hours);
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      auto h = detail::splitArchive(made->envelope)->header;
      EXPECT_EQ(h.expiresAt.unixSeconds - h.createdAt.unixSeconds, int64_t(want) * 3600) << hours;
      EXPECT_EQ(made->result.expiresAt, h.expiresAt);
      EXPECT_TRUE(made->result.fileName.ends_with(".vornid"));
      EXPECT_TRUE(made->result.safetySnapshotId.ends_with("-pretransfer"));
      EXPECT_EQ(h.note, "identity transferred from _CONFIG_");
      EXPECT_EQ(made->result.fingerprint, h.sourceFingerprint);
      envelope = made->envelope;
      if (hours != 0) {
        auto fresh = GenerateNewIdentity();
        ASSERT_TRUE(fresh.has_value());
        EXPECT_EQ(fresh->size(), 64u);
        sourceKey = *fresh;
      }
    }
    auto retired = LoadStoredConfig();
    EXPECT_TRUE(retired->IsIdentityRetired());
    EXPECT_TRUE(retired->vornIdKey.IsBlank());
    EXPECT_TRUE(retired->vornId.cert.empty());
    // A second transfer is refused and writes no snapshot.
    size_t snaps = ListSnapshots()->size();
    EXPECT_EQ(CreateIdentityEnvelope(kPass, 1).error(), ErrIdentityAlreadyTransferred);
    EXPECT_EQ(ListSnapshots()->size(), snaps);
    exportArchive = BuildExport({}, kPass, "")->archive;
  }
  {
    Node b;
    testutil::makeAdmin("bob", "second password");
    ASSERT_TRUE(EnsureIdentityKey().has_value());
    EXPECT_EQ(AcceptIdentityEnvelope(exportArchive, "").error(), ErrArchiveWrongKind);
    EXPECT_EQ(AcceptIdentityEnvelope(envelope, "wrong passphrase!!").error(), ErrArchiveWrongKey);
    auto accepted = AcceptIdentityEnvelope(envelope, kPass);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
    EXPECT_TRUE(accepted->replacedIdentity);
    EXPECT_FALSE(accepted->hasCertificateSet);
    EXPECT_TRUE(accepted->safetySnapshotId.ends_with("-preaccept"));
    EXPECT_EQ(*LoadStoredConfig()->vornIdKey.Get(), sourceKey);
    EXPECT_EQ(accepted->fingerprint, LoadStoredConfig()->IdentityFingerprint());
    EXPECT_EQ(GetAtomicConfig().IdentityFingerprint(), accepted->fingerprint);
    // The replay is refused and changes nothing.
    const std::string before = dump();
    EXPECT_EQ(AcceptIdentityEnvelope(envelope, kPass).error(), ErrEnvelopeReplayed);
    EXPECT_EQ(dump(), before);
  }
  {
    // A second node can still accept it; a retired one ends its retirement.
    Node c;
    ASSERT_TRUE(EnsureIdentityKey().has_value());
    auto s = LoadStoredConfig();
    s->vornIdKey = Secret{"Blank", ""};
    s->identityRetiredAt = StoredTime::FromTimePoint(Clock::now());
    ASSERT_FALSE(s->write());
    auto accepted = AcceptIdentityEnvelope(envelope, kPass);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
    EXPECT_FALSE(accepted->replacedIdentity);
    EXPECT_FALSE(LoadStoredConfig()->IsIdentityRetired());
  }
}

// The envelope of a transfer is kept, sealed under the entropy, with the retirement: it can be
// collected again until it is confirmed, and it is dropped when a restore gives the node its
// identity back.
TEST(IdentityTransfer, TheEnvelopeIsKeptUntilConfirmedOrTheIdentityIsBack) {
  Node a;
  testutil::makeAdmin("alice", "password");
  ASSERT_TRUE(EnsureIdentityKey().has_value());
  EXPECT_EQ(PendingIdentityEnvelope().error(), ErrNoPendingEnvelope);
  EXPECT_EQ(ConfirmIdentityEnvelope(), ErrNoPendingEnvelope);
  auto made = CreateIdentityEnvelope(kPass, 1);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto pending = PendingIdentityEnvelope();
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  EXPECT_EQ(pending->envelope, made->envelope);
  EXPECT_EQ(pending->result.safetySnapshotId, made->result.safetySnapshotId);
  EXPECT_EQ(pending->result.fileName, made->result.fileName);
  // Stored sealed: the envelope's bytes are not in the record as they are.
  auto raw = (*detail::mainCollection(IdentityOutboxCollection))->GetJSON(Context(), std::string(PendingEnvelopeID));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->find(utilz::Base64Encode(made->envelope).substr(0, 40)), std::string::npos);
  ASSERT_FALSE(ConfirmIdentityEnvelope());
  EXPECT_EQ(PendingIdentityEnvelope().error(), ErrNoPendingEnvelope);

  // A second transfer after a new key keeps its own copy; restoring the snapshot taken before it
  // gives the identity back and drops the copy.
  ASSERT_TRUE(GenerateNewIdentity().has_value());
  auto second = CreateIdentityEnvelope(kPass, 1);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(PendingIdentityEnvelope().has_value());
  auto back = RestoreSnapshot(second->result.safetySnapshotId);
  ASSERT_FALSE(back.err) << back.err.Message() << (back.report ? *utilz::EncodeJSON(back.report->Errors) : "");
  EXPECT_FALSE(LoadStoredConfig()->IsIdentityRetired());
  EXPECT_EQ(PendingIdentityEnvelope().error(), ErrNoPendingEnvelope);
}

// The replay check rests on the ledger: a ledger write that fails fails the accept, leaves the
// node's identity as it was, and does not use the envelope up.
TEST(IdentityTransfer, LedgerWriteFailureFailsTheAccept) {
  std::string envelope, fingerprint;
  {
    Node a;
    ASSERT_TRUE(EnsureIdentityKey().has_value());
    auto made = CreateIdentityEnvelope(kPass, 1);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    envelope = made->envelope;
    fingerprint = made->result.fingerprint;
  }
  Node b;
  ASSERT_TRUE(EnsureIdentityKey().has_value());
  const std::string ownKey = *LoadStoredConfig()->vornIdKey.Get();
  // A unique index that an entry of another envelope already holds refuses the new entry.
  auto ledger = *detail::mainCollection(IdentityLedgerCollection);
  orvel::IndexDescription unique;
  unique.Name = "idx_fp";
  unique.Field = "sourceFingerprint";
  unique.Type = orvel::IndexType::Unique;
  ASSERT_TRUE(ledger->EnsureIndices({unique}).has_value());
  ASSERT_TRUE(
      ledger->InsertJSON(Context(), R"({"_id":"other","sourceFingerprint":")" + fingerprint + R"("})").has_value());

  auto refused = AcceptIdentityEnvelope(envelope, kPass);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message().rfind("could not record the identity envelope, so nothing was changed: ", 0), 0u)
      << refused.error().Message();
  EXPECT_EQ(*LoadStoredConfig()->vornIdKey.Get(), ownKey);
  EXPECT_FALSE(*detail::identityEnvelopeUsed(detail::openPayload(envelope, kPass)->payload.identity->nonce));

  // Once the ledger takes writes again, the same envelope is accepted, once.
  ASSERT_FALSE(ledger->Delete(Context(), "other"));
  auto accepted = AcceptIdentityEnvelope(envelope, kPass);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_EQ(LoadStoredConfig()->IdentityFingerprint(), fingerprint);
  EXPECT_EQ(AcceptIdentityEnvelope(envelope, kPass).error(), ErrEnvelopeReplayed);
}

TEST(IdentityTransfer, ExpiredOrEmptyEnvelopesAndCertificateOnlyNodes) {
  REQUIRE_PEER();
  Node node;
  std::string tmp = node.folder.root();
  writeFile(
      tmp + "/id.json",
      R"({"schemaVersion":1,"components":[{"name":"identity","count":1}],)"
      R"("identity":{"key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","retiredAt":"0001-01-01T00:00:00Z"}})");
  int rc = 0;
  std::string out = testutil::runPeer({"seal", tmp + "/old.vornid", "--kind", "identity", "--payload", tmp + "/id.json",
                                       "--passphrase", kPass, "--expires-at", "2020-01-01T00:00:00Z"},
                                      &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string before = dump();
  // Expired: refused before the pass phrase is tried.
  EXPECT_EQ(AcceptIdentityEnvelope(readFile(tmp + "/old.vornid"), "not the passphrase").error(), ErrEnvelopeExpired);
  EXPECT_EQ(dump(), before);
  writeFile(tmp + "/empty.json",
            R"({"schemaVersion":1,"components":[{"name":"identity","count":1}],"identity":{"key":""}})");
  out = testutil::runPeer(
      {"seal", tmp + "/empty.vornid", "--kind", "identity", "--payload", tmp + "/empty.json", "--passphrase", kPass},
      &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(AcceptIdentityEnvelope(readFile(tmp + "/empty.vornid"), kPass).error(), ErrEnvelopeEmpty);
  // An envelope without a nonce is accepted and not recorded, so it can be accepted again.
  out = testutil::runPeer(
      {"seal", tmp + "/nononce.vornid", "--kind", "identity", "--payload", tmp + "/id.json", "--passphrase", kPass},
      &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(AcceptIdentityEnvelope(readFile(tmp + "/nononce.vornid"), kPass).has_value());
  EXPECT_TRUE(AcceptIdentityEnvelope(readFile(tmp + "/nononce.vornid"), kPass).has_value());
  EXPECT_EQ(*LoadStoredConfig()->vornIdKey.Get(), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

  // A node with only a link certificate transfers it; the envelope has no fingerprint and the
  // target ends up without an identity key.
  Certificate cert = testutil::makeCertificate("link", "node.example");
  auto s = LoadStoredConfig();
  s->vornIdKey = Secret{"Blank", ""};
  s->vornId = VornIdentity{cert.Cert, Secret{"Plain", cert.Key}, "", ""};
  ASSERT_FALSE(s->write());
  EXPECT_EQ(*LoadStoredConfig()->vornId.key.Get(), cert.Key);
  auto env = CreateIdentityEnvelope(kPass, 1);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_TRUE(env->result.fingerprint.empty());
  EXPECT_EQ(detail::splitArchive(env->envelope)->headerBytes.find("sourceFingerprint"), std::string::npos);
  EXPECT_FALSE(GenerateNewIdentity()->empty());
  EXPECT_TRUE(LoadStoredConfig()->vornId.cert.empty());
  auto accepted = AcceptIdentityEnvelope(env->envelope, kPass);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_TRUE(accepted->hasCertificateSet);
  auto after = LoadStoredConfig();
  EXPECT_TRUE(after->vornIdKey.IsBlank());
  EXPECT_EQ(after->vornId.cert, cert.Cert);
  EXPECT_EQ(*after->vornId.key.Get(), cert.Key);
}

}  // namespace
}  // namespace vorn::cfg
