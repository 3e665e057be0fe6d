/*
 * Gives access to one process-wide state object, built on first use so that it exists whatever
 * order static initialisers run in. Each atomic getter loads its shared pointer once, which keeps
 * the value alive even when a writer replaces it meanwhile.
 */
#include "vornd/cfg/state.h"

#include "orvel/database.h"
#include "vornd/cfg/secret.h"
#include "vornd/cfg/srv_config.h"

namespace vorn::cfg {

namespace detail {

PackageState& state() {
  static PackageState s;
  return s;
}

Result<std::shared_ptr<const std::string>> entropyText() {
  auto e = state().entropy.load();
  if (!e) return Unexpected(ErrNoEntropy);
  return e;
}

}  // namespace detail

loglib::LoggerPtr GetLogger() { return detail::state().logger.load(); }
void SetLogger(loglib::LoggerPtr logger) { detail::state().logger.store(std::move(logger)); }

std::string GetConfirmKey() {
  auto k = detail::state().confirmKey.load();
  return k ? *k : std::string();
}

std::shared_ptr<orvel::Database> MainDB() { return detail::state().mainDB; }
std::shared_ptr<orvel::Database> OpLogDB() { return detail::state().opLogDB; }

}  // namespace vorn::cfg
