/*
 * Opens collections by name on whichever database is current at the call, and turns a null
 * database handle into the engine-closed error before it is dereferenced.
 */
#include "vornd/cfg/collections.h"

#include "orvel/database.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg::detail {

Result<std::shared_ptr<orvel::Collection>> mainCollection(std::string_view name) {
  auto db = MainDB();
  if (!db) return Unexpected(orvel::ErrEngineClosed);
  return db->Collection(std::string(name));
}

Result<std::shared_ptr<orvel::Collection>> opLogCollection() {
  auto db = OpLogDB();
  if (!db) return Unexpected(orvel::ErrEngineClosed);
  return db->Collection("OpLog");
}

}  // namespace vorn::cfg::detail
