#include "vornd/cfg/component.h"

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "vornd/cfg/archive_test_util.h"
#include "vornd/cfg/import.h"
#include "vornd/cfg/scratch_component_test_util.h"

namespace vorn::cfg {
namespace {

using testutil::entry;
using testutil::Node;
using testutil::ScratchNote;
using testutil::ScratchNoteSave;
using testutil::ScratchNotesComponent;
using testutil::ScratchNotesLoad;

constexpr const char* kPass = "correct horse battery";

std::vector<std::string> names(const std::vector<std::shared_ptr<const ArchiveComponent>>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c->name);
  return out;
}

std::vector<std::string> notes() {
  auto all = ScratchNotesLoad();
  EXPECT_TRUE(all.has_value());
  std::vector<std::string> out;
  if (all)
    for (const auto& n : *all) out.push_back(n.ID + "=" + n.text);
  return out;
}

// The orders the archives keep: the full list, the writers' order, the apply's order, and which
// components an export and an import take when no names are given.
TEST(Components, TheBuiltInListsAndTheirOrders) {
  auto& r = Components();
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"identity", "settings", "environment", "remoteEndpoints",
                                                 "certificates", "vfsConfigs", "scripts", "admins", "modules", "ui"}));
  EXPECT_EQ(names(r.InCollectOrder()),
            (std::vector<std::string>{"settings", "environment", "identity", "remoteEndpoints", "certificates",
                                      "vfsConfigs", "scripts", "admins", "modules", "ui"}));
  EXPECT_EQ(names(r.InApplyOrder()),
            (std::vector<std::string>{"modules", "ui", "certificates", "remoteEndpoints", "scripts", "vfsConfigs",
                                      "admins", "settings", "environment", "identity"}));
  EXPECT_EQ(r.ExportableNames(), (std::vector<std::string>{"settings", "environment", "remoteEndpoints", "certificates",
                                                           "vfsConfigs", "scripts", "admins", "modules", "ui"}));
  EXPECT_EQ(detail::resolveExportComponents({}),
            (std::vector<std::string>{"settings", "environment", "remoteEndpoints", "certificates", "vfsConfigs",
                                      "scripts", "admins", "modules"}));
  const auto all = r.Names();
  EXPECT_EQ(detail::resolveImportComponents({}, all).count("environment"), 0u);
  EXPECT_EQ(detail::resolveImportComponents({}, all).size(), 9u);

  EXPECT_TRUE(r.Add(ArchiveComponent{}));  // no name
  ArchiveComponent twin;
  twin.name = "scripts";
  EXPECT_TRUE(r.Add(twin));
  EXPECT_EQ(r.Names().size(), 10u);
}

// A component registered from a test, with a collection of its own and no field in the payload,
// goes wherever the built-in ones go: into exports and snapshots (after the built-in keys), into
// the preview's entries, checks and counts, and into the stored records by the apply.
TEST(Components, AComponentRegisteredInATestTravelsEverywhere) {
  Node node;
  testutil::makeAdmin("alice", "a password");
  ASSERT_FALSE(ScratchNoteSave({"n1", "first"}));
  // Not registered: exports know nothing of the collection.
  auto before = BuildExport({}, kPass, "");
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_EQ(detail::splitArchive(before->archive)->header.components.back().name, "modules");

  ASSERT_FALSE(Components().Add(ScratchNotesComponent()));
  ScopeExit unregister([] { Components().Remove("scratchNotes"); });
  ASSERT_FALSE(ScratchNoteSave({"n2", "second"}));

  auto built = BuildExport({}, kPass, "");
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  auto header = detail::splitArchive(built->archive)->header;
  ASSERT_FALSE(header.components.empty());
  EXPECT_EQ(header.components.back(), (ComponentCount{"scratchNotes", 2}));
  auto opened = OpenArchive(built->archive, kPass);
  ASSERT_TRUE(opened.has_value());
  const std::string tail = R"(,"scratchNotes":[{"_id":"n1","text":"first"},{"_id":"n2","text":"second"}]})";
  EXPECT_TRUE(opened->payload.ends_with(tail)) << opened->payload;
  // Named exports take it by its name only.
  auto named = BuildExport({"scripts"}, kPass, "");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(detail::splitArchive(named->archive)->header.components, (std::vector<ComponentCount>{{"scripts", 0}}));

  // The node moves on: n1 changed, n2 gone, n3 new.
  auto coll = detail::mainCollection(testutil::ScratchNotesCollection);
  ASSERT_TRUE(coll.has_value());
  ASSERT_FALSE((*coll)->Delete(Context(), "n2"));
  ASSERT_FALSE(ScratchNoteSave({"n1", "changed"}));
  ASSERT_FALSE(ScratchNoteSave({"n3", "third"}));

  auto preview = PreviewImport(built->archive, kPass, {}, "replace", "overwrite");
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  EXPECT_EQ(preview->Components.size(), 11u);
  const auto& c = entry(*preview, "scratchNotes");
  EXPECT_TRUE(c.Available);
  EXPECT_TRUE(c.Selected);
  EXPECT_EQ(c.AddedNames, (std::vector<std::string>{"n2"}));
  EXPECT_EQ(c.OverwrittenNames, (std::vector<std::string>{"n1"}));
  EXPECT_EQ(c.RemovedNames, (std::vector<std::string>{"n3"}));
  ASSERT_FALSE(preview->HasErrors());

  auto applied = ApplyImport(built->archive, kPass, preview->ConfirmToken, {}, "replace", "overwrite");
  ASSERT_FALSE(applied.err) << applied.err.Message();
  EXPECT_TRUE(applied.report->Applied);
  EXPECT_EQ(entry(*applied.report, "scratchNotes").Removed, 1);
  EXPECT_EQ(notes(), (std::vector<std::string>{"n1=first", "n2=second"}));

  // Its check blocks what its save would refuse.
  ArchivePayload p;
  p.schemaVersion = 1;
  p.addComponent("scratchNotes", 1);
  p.more["scratchNotes"] = utilz::RawJSON{R"([{"_id":"n9","text":""}])"};
  ArchiveHeader h = detail::newArchiveHeader(ArchiveKindExport, "");
  h.kdf = std::string(ArchiveKDFEntropy);
  auto blank = SealArchive(h, p, "");
  ASSERT_TRUE(blank.has_value());
  auto refused = PreviewImport(*blank, "", {}, "merge", "overwrite");
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  ASSERT_TRUE(refused->HasErrors());
  EXPECT_EQ((*refused->Errors)[0].Code, "record_refused");
  EXPECT_EQ((*refused->Errors)[0].Message,
            "the scratch note \"n9\" in this archive would be refused by this node: a scratch note needs a text");
  // Records that are not a list of its records make the archive unreadable.
  p.more["scratchNotes"] = utilz::RawJSON{R"({"_id":"n9"})"};
  auto broken = SealArchive(h, p, "");
  ASSERT_TRUE(broken.has_value());
  auto unreadable = PreviewImport(*broken, "", {}, "merge", "overwrite");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(Is(unreadable.error(), ErrArchiveUnreadable)) << unreadable.error().Message();

  // A snapshot carries it, and restoring one brings its records back.
  auto snap = CreateSnapshot("");
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->components.back(), (ComponentCount{"scratchNotes", 2}));
  ASSERT_FALSE(ScratchNoteSave({"n4", "fourth"}));
  auto restored = RestoreSnapshot(snap->id);
  ASSERT_FALSE(restored.err) << restored.err.Message();
  EXPECT_EQ(notes(), (std::vector<std::string>{"n1=first", "n2=second"}));

  // Unregistered again, an archive that carries it restores without it, and the collection stays.
  unregister.Release();
  Components().Remove("scratchNotes");
  ASSERT_FALSE(ScratchNoteSave({"n5", "fifth"}));
  auto without = PreviewImport(built->archive, kPass, {}, "replace", "overwrite");
  ASSERT_TRUE(without.has_value()) << without.error().Message();
  EXPECT_EQ(without->Components.size(), 10u);
  auto again = ApplyImport(built->archive, kPass, without->ConfirmToken, {}, "replace", "overwrite");
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(notes(), (std::vector<std::string>{"n1=first", "n2=second", "n5=fifth"}));
}

}  // namespace
}  // namespace vorn::cfg
