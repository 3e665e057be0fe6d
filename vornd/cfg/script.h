// script.h — the stored automation scripts that event handlers run, in collection "Scripts".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "utilz/json.h"

namespace vorn::orvel {
class CollectionOps;
}

namespace vorn::cfg {

inline constexpr std::string_view ScriptsCollection = "Scripts";

struct Script {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Code;

  // Save trims identifier and name (a new identifier when empty), checks name and code (code of
  // white space only is empty) and stores the script, replacing one with the same identifier.
  // The code is stored byte for byte as given, its final line end included.
  [[nodiscard]] Error Save();
  // SaveIn is Save into the given collection (a transaction's view); the caller announces the
  // change (detail::scriptsChanged) once it is committed.
  [[nodiscard]] Error SaveIn(orvel::CollectionOps& coll);
  void sanitize();
  // validate refuses an empty name or code.
  [[nodiscard]] Error validate() const;

  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &Script::ID), Field("name", &Script::Name),
                         Field("description", &Script::Description, utilz::OmitEmpty), Field("code", &Script::Code));
  }
};

[[nodiscard]] Result<Script> ScriptLoad(const std::string& id);
[[nodiscard]] Result<std::vector<Script>> ScriptLoadAll();
[[nodiscard]] Error ScriptDelete(const std::string& id);

// ScriptsRevision: a number that changes whenever this process stores or removes a script or
// opens or closes the configuration. A script loaded while the revision stays the same is the
// stored one as long as it stays, so a reader may keep a copy keyed by the revision it read before
// loading. Safe to call from any thread.
[[nodiscard]] uint64_t ScriptsRevision();

namespace detail {
// scriptsChanged moves ScriptsRevision on; called after every change of the stored scripts.
void scriptsChanged();
}  // namespace detail

struct ArchiveComponent;
// ScriptsComponent: the archive component of the scripts (component.cpp registers it).
[[nodiscard]] ArchiveComponent ScriptsComponent();

}  // namespace vorn::cfg
