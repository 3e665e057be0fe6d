#include "vornd/cfg/script.h"

#include <atomic>

#include "orvel/collection.h"
#include "utilz/text.h"
#include "utilz/uid.h"
#include "vornd/cfg/collections.h"

namespace vorn::cfg {

namespace {
std::atomic<uint64_t> scriptsRevision{1};
}  // namespace

uint64_t ScriptsRevision() { return scriptsRevision.load(std::memory_order_acquire); }

void detail::scriptsChanged() { scriptsRevision.fetch_add(1, std::memory_order_acq_rel); }

void Script::sanitize() {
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
  detail::scriptsChanged();
  return err;
}

}  // namespace vorn::cfg
