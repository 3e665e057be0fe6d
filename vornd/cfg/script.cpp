#include "vornd/cfg/script.h"

#include "utilz/text.h"
#include "utilz/uid.h"
#include "vornd/cfg/collections.h"

namespace vorn::cfg {

void Script::sanitize() {
  ID = std::string(utilz::TrimSpace(ID));
  Name = std::string(utilz::TrimSpace(Name));
  if (ID.empty()) ID = utilz::UID();
}

Error Script::Save() {
  sanitize();
  if (Name.empty()) return Error::New("script name cannot be empty");
  if (utilz::TrimSpace(Code).empty()) return Error::New("script code cannot be empty");
  auto coll = detail::mainCollection(ScriptsCollection);
  if (!coll) return coll.error();
  auto id = (*coll)->Upsert(Context(), *this);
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
  return (*coll)->Delete(Context(), id);
}

}  // namespace vorn::cfg
