// Loads of whole collections, over the query of the database.
#include <gtest/gtest.h>

#include "base/format.h"
#include "orvel/database.h"
#include "orvel/errors.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::cfg {
namespace {

using testutil::OpenedMain;

// Builds an unsaved definition with a fixed payload, so a test can compare what a load gives back
// with this exact text.
VFSConfig disk(std::string id, std::string name, std::vector<std::string> endpoints = {}) {
  VFSConfig v;
  v.ID = std::move(id);
  v.Name = std::move(name);
  v.Type = "S3";
  v.TargetPayload = R"({"k":"secret"})";
  v.RemoteEndpointIDs = std::move(endpoints);
  return v;
}

// Follows three definitions through saving, listing, lookup by name and the removal of an
// endpoint.
TEST(LoadAll, VFSDefinitionsOrderNamesAndEndpointRemoval) {
  OpenedMain m;
  EXPECT_TRUE(VFSConfigLoadAll(false)->empty());
  EXPECT_TRUE(Is(VFSConfigLoadByName("x").error(), orvel::ErrDocumentNotFound));
  for (const char* ep : {"ep1", "ep2"}) ASSERT_FALSE((RemoteEndpoint{ep, "h:1", std::nullopt, ""}).Save(true));
  // ep1 is listed twice so that the removal below has to drop both entries, not just the first.
  VFSConfig b = disk("b", "shared", {"ep1", "ep2", "ep1"});
  b.PassPhrase = Secret{"Plain", "phrase"};
  ASSERT_FALSE(b.Save(true));
  ASSERT_FALSE(disk("a", "shared", {"ep2"}).Save(true));
  ASSERT_FALSE(disk("c", "other").Save(true));
  auto all = *VFSConfigLoadAll(true);
  ASSERT_EQ(all.size(), 3u);
  // Saved as b, a, c and listed as a, b, c: the order comes from the identifiers, not from the
  // saves.
  EXPECT_EQ(all[0].ID, "a");
  EXPECT_EQ(all[2].ID, "c");
  EXPECT_TRUE(all[1].PassPhrase.IsRedacted());
  EXPECT_EQ(all[1].TargetPayload, R"({"k":"secret"})");  // opened, not redacted
  // Both a and b are named "shared"; the lookup gives the one with the lower identifier.
  EXPECT_EQ(VFSConfigLoadByName("shared")->ID, "a");
  EXPECT_EQ(VFSConfigLoadByName("shared")->TargetPayload, R"({"k":"secret"})");

  EXPECT_EQ(RemoveRemoteEndpointFromVFSConfigs("  ").err.Message(), "remote endpoint ID cannot be empty");
  // The blanks around the identifier are trimmed before it is compared, so this matches the stored
  // "ep1".
  auto [changed, err] = RemoveRemoteEndpointFromVFSConfigs(" ep1 ");
  ASSERT_FALSE(err);
  // Definition a holds only ep2 and c holds nothing, so neither is saved or reported.
  EXPECT_EQ(changed, std::vector<std::string>{"b"});
  EXPECT_EQ(VFSConfigLoad("b")->RemoteEndpointIDs, std::vector<std::string>{"ep2"});
  // The pass phrase survives the removal's load and save, which a redacted load would have put at
  // risk.
  EXPECT_EQ(*VFSConfigLoad("b")->PassPhrase.Get(), "phrase");
}

// More definitions than the database gives in one result: every load sees all of them, the
// pages follow one another without gaps or repeats, and a token of nothing is refused.
TEST(LoadAll, VFSDefinitionsPastOneResultLimit) {
  OpenedMain m;
  ASSERT_FALSE((RemoteEndpoint{"ep", "h:1", std::nullopt, ""}).Save(true));
  constexpr int kCount = 1001;
  // Zero-padded numbers make the text order of the identifiers equal the numeric one, so v1000 has
  // to come last.
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(disk(Sprintf("v%04d", i), "n", {"ep"}).Save(true));
  auto all = VFSConfigLoadAll(true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), size_t{kCount});
  EXPECT_EQ(all->back().ID, "v1000");
  EXPECT_EQ(all->back().TargetPayload, R"({"k":"secret"})");

  std::vector<std::string> ids;
  std::vector<size_t> sizes;
  std::string after;
  // An empty token both asks for the first page and marks the end. The bound of 10 pages stops the
  // loop should the token never become empty.
  do {
    auto page = VFSConfigLoadPage(true, after, 300);
    ASSERT_TRUE(page) << page.error().Message();
    sizes.push_back(page->items.size());
    for (const auto& v : page->items) ids.push_back(v.ID);
    after = page->next;
  } while (!after.empty() && sizes.size() < 10);
  // Three full pages of 300 and a last one of 101 add up to the 1001 definitions.
  EXPECT_EQ(sizes, (std::vector<size_t>{300, 300, 300, 101}));
  // Comparing the identifiers in sequence with the full load catches a gap, a repeat or a changed
  // order at a page boundary.
  EXPECT_EQ(ids, [&] {
    std::vector<std::string> want;
    for (const auto& v : *all) want.push_back(v.ID);
    return want;
  }());
  // A malformed token is an error; it does not quietly start again at the first page.
  EXPECT_TRUE(Is(VFSConfigLoadPage(false, "not-a-token", 10).error(), orvel::ErrContinuationMismatch));

  // The removal has to reach the definitions past one result as well, so the last one is checked
  // by itself.
  auto [changed, err] = RemoveRemoteEndpointFromVFSConfigs("ep");
  ASSERT_FALSE(err);
  EXPECT_EQ(changed.size(), size_t{kCount});
  EXPECT_TRUE(VFSConfigLoad("v1000")->RemoteEndpointIDs.empty());
}

TEST(LoadAll, EndpointsAsListAndMap) {
  OpenedMain m;
  EXPECT_TRUE(RemEndpointsLoadAll()->empty());
  EXPECT_TRUE(RemEnpointsLoadAllAsMap()->empty());
  // Saved in reverse order to show the sorting. The certificate texts are not real ones: loading
  // an endpoint opens its identity's key but does not parse the certificate.
  for (const char* id : {"b", "a"}) {
    Certificate c;
    c.Cert = std::string("cert-") + id;
    c.Key = std::string("key-") + id;
    ASSERT_FALSE((RemoteEndpoint{id, "h:1", c, ""}).Save(true));
  }
  ASSERT_FALSE((RemoteEndpoint{"c", "h:1", std::nullopt, ""}).Save(true));
  auto list = *RemEndpointsLoadAll();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "a");
  EXPECT_EQ(list[0].Identity->Key, "key-a");
  auto map = *RemEnpointsLoadAllAsMap();
  EXPECT_EQ(map.at("a").Identity->Cert, "cert-a");
  EXPECT_EQ(map.at("b").Identity->Key, "key-b");
  // An endpoint saved without an identity still has none after the load, rather than an empty
  // certificate.
  EXPECT_FALSE(map.at("c").Identity.has_value());
}

TEST(LoadAll, AdministratorsAndTheInitialisationCache) {
  OpenedMain m;
  // The cache belongs to the shared state, so it is set to unknown first; otherwise an earlier
  // answer could decide the next line.
  detail::state().initCache.store(0);
  EXPECT_FALSE(IsInitialized());
  Admin a;
  a.ID = "zed";
  a.Password = PasswordType{"Plain", "pw", false, 0, {}, ""};
  ASSERT_FALSE(a.Save(true));
  EXPECT_FALSE(IsInitialized());  // a cached no stays until MarkInitialized or the next Open
  MarkInitialized();
  EXPECT_TRUE(IsInitialized());
  // With the cache unknown again, the yes has to come from the stored administrator and not from
  // MarkInitialized.
  detail::state().initCache.store(0);
  EXPECT_TRUE(IsInitialized());
  auto all = *AdminLoadAll(true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].Password.IsRedacted());
  EXPECT_TRUE(all[0].Password.binarySalt.empty());
  EXPECT_EQ(all[0].Password.storageMode, "strong");
  // The password was given as plain text and is stored as PBKDF2, which the unredacted load shows.
  EXPECT_TRUE((*AdminLoadAll(false))[0].Password.IsPbkdf2());
  // Leaves the cache unknown, so this test's yes is not carried into another one.
  detail::state().initCache.store(0);
}

TEST(LoadAll, CertificatesAndTheLastUsableOne) {
  OpenedMain m;
  auto make = [](const char* cn) {
    CertificateRequest r;
    r.CommonName = cn;
    r.Sanitize();
    return *r.NewSelfSignedCert();
  };
  Certificate one = make("one"), two = make("two");
  one.ID = "1";
  two.ID = "2";
  ASSERT_FALSE(one.Save(true));
  ASSERT_FALSE(two.Save(true));
  // A stored record that no longer parses is left out of every list.
  auto coll = *MainDB()->Collection("Certificates");
  // Written through the collection directly, so the junk text is stored without passing through
  // Certificate::Save.
  ASSERT_TRUE(coll->UpsertJSON(Context(), R"({"_id":"3","cert":"junk","key":"k"})").has_value());
  EXPECT_EQ(CertLoadAll(false)->size(), 2u);
  // Redacted records have no key left, so none of them counts as a usable pair.
  EXPECT_TRUE(CertLoadAllValid(true)->empty());
  auto redacted = *CertLoadAll(true);
  EXPECT_TRUE(redacted[0].Key.empty());
  EXPECT_EQ(CertLoadAllValid(false)->size(), 2u);
  Certificate junk;
  junk.ID = "3";
  // Record 3 is not among the usable ones, but 1 and 2 are, so its deletion is allowed.
  ASSERT_FALSE(junk.Delete());  // others are usable
  ASSERT_FALSE(one.Delete());
  // With 1 gone, 2 is the only usable certificate. The refusal comes before the delete, so the
  // record is still there in the count below.
  EXPECT_EQ(two.Delete(), ErrLastCertificate);
  EXPECT_EQ(CertLoadAll(false)->size(), 1u);
}

TEST(LoadAll, ScriptsInIdentifierOrder) {
  OpenedMain m;
  EXPECT_TRUE(ScriptLoadAll()->empty());
  // Saved as s2, then s1, so finding s1 first shows the identifier order.
  ASSERT_FALSE((Script{"s2", "two", "", "b"}).Save());
  ASSERT_FALSE((Script{"s1", "one", "", "a"}).Save());
  auto all = *ScriptLoadAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "s1");
}

}  // namespace
}  // namespace vorn::cfg
