/*
 * Stores, loads and deletes automation scripts, and describes them to the archive. Each write
 * passes through SaveIn, which cleans and checks the script before the upsert. A process-wide
 * atomic counter tells readers that cached copies may be stale: Save and ScriptDelete move it on
 * themselves, while SaveIn leaves that to its caller, since a transaction may not be committed
 * yet.
 */
#include "vornd/cfg/script.h"

#include <atomic>

#include "orvel/collection.h"
#include "utilz/text.h"
#include "utilz/uid.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/record_component.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

namespace {
// Starts at 1 and counts up, so a reader can begin with 0 as a revision that matches nothing.
std::atomic<uint64_t> scriptsRevision{1};
}  // namespace

// The acquire load pairs with the release half of the increment: a reader that sees the new number
// also sees what the writing thread did before it.
uint64_t ScriptsRevision() { return scriptsRevision.load(std::memory_order_acquire); }

void detail::scriptsChanged() { scriptsRevision.fetch_add(1, std::memory_order_acq_rel); }

void Script::sanitize() {
  // Trimming comes before the empty test, so an identifier of blanks, such as "  ", becomes empty
  // and gets a generated one. Code is left untouched here.
  ID = std::string(utilz::TrimSpace(ID));
  Name = std::string(utilz::TrimSpace(Name));
  if (ID.empty()) ID = utilz::UID();
}

Error Script::validate() const {
  if (Name.empty()) return Error::New(ErrorCode::Invalid, "script name cannot be empty");
  if (utilz::TrimSpace(Code).empty()) return Error::New(ErrorCode::Invalid, "script code cannot be empty");
  return {};
}

Error Script::Save() {
  sanitize();
  if (auto err = validate()) return err;
  auto coll = detail::mainCollection(ScriptsCollection);
  if (!coll) return coll.error();
  Error err = SaveIn(**coll);
  // Moved on also after a failed write, which may have stored part of it.
  detail::scriptsChanged();
  return err;
}

Error Script::SaveIn(orvel::CollectionOps& coll) {
  // Repeated here because the archive's save calls SaveIn directly. After Save it finds the fields
  // already trimmed and the identifier set.
  sanitize();
  if (auto err = validate()) return err;
  auto id = coll.Upsert(Context(), *this);
  if (!id) return id.error();
  return {};
}

Result<Script> ScriptLoad(const std::string& id) {
  auto coll = detail::mainCollection(ScriptsCollection);
  if (!coll) return Unexpected(coll.error());
  Script s;
  if (auto err = (*coll)->GetAndDecode(Context(), id, &s)) return Unexpected(err);
  return s;
}

Error ScriptDelete(const std::string& id) {
  auto coll = detail::mainCollection(ScriptsCollection);
  if (!coll) return coll.error();
  Error err = (*coll)->Delete(Context(), id);
  // The revision moves on even when the delete failed; at worst a reader loads an unchanged script
  // once more.
  detail::scriptsChanged();
  return err;
}

// ---------------------------------------------------------------------------------------------
// The archive component

ArchiveComponent ScriptsComponent() {
  RecordSpec<Script> s;
  s.name = "scripts";
  s.collection = ScriptsCollection;
  s.member = &ArchivePayload::scripts;
  s.collectRank = 70;
  s.applyRank = 13;
  s.loadWhole = [] { return detail::ScriptLoadWhole(); };
  s.key = [](const Script& x) { return x.ID; };
  // Scripts are known by their names (their identifiers are generated).
  s.label = [](const Script& x) { return x.Name; };
  s.save = [](const ImportStep&, orvel::Transaction&, orvel::CollectionOps& coll, const Script& x) {
    // SaveIn may trim fields or generate an identifier, so it needs a script it can change; the
    // payload's record stays as it was.
    Script copy = x;
    return copy.SaveIn(coll);
  };
  // SaveIn does not move the revision, so this hook does it for scripts written by an import.
  s.applied = [] { detail::scriptsChanged(); };
  s.collectFailure = "could not read the scripts: %w";
  s.readFailure = "could not read the current scripts: %w";
  s.restoreFailure = "could not restore the script %q: %w";
  s.removeFailure = "could not remove the script %q: %w";
  s.checks = {{CheckStage::Records, [](const ImportStep& step) -> Error {
                 if (!step.Selected("scripts")) return {};
                 for (const auto& x : step.payload.scripts) {
                   // Cleaning a copy first means the check judges what would be stored: a name of
                   // blanks is refused just as SaveIn would refuse it. The report falls back to
                   // the identifier when the name is empty.
                   Script copy = x;
                   copy.sanitize();
                   if (auto err = copy.validate())
                     detail::refuseRecord(step.report, "script", x.Name.empty() ? x.ID : x.Name, err);
                 }
                 return {};
               }}};
  return RecordComponent(std::move(s));
}

}  // namespace vorn::cfg
