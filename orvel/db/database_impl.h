// database_impl.h — opening, closing and the small operations of one named document database.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvel/database.h"
#include "orvel/engine/tavrine_engine.h"
#include "orvel/log.h"
#include "orvel/loglib_sink.h"
#include "orvel/uid.h"

namespace vorn::orvel::db {

struct Options {
  Logger logger;  // mandatory
  bool failSetOnMissingID = false;
  bool strictResultLimits = false;
  std::chrono::nanoseconds openLockTimeout = std::chrono::seconds(10);  // 0 means 5 s
  std::chrono::nanoseconds compactionInterval = std::chrono::hours(24);
  std::chrono::nanoseconds cleanupInterval = std::chrono::minutes(5);
  int documentLockStripes = 16384;  // not a positive power of two: 16384
  int64_t resultSetDefaultLimit = 1000;
  int64_t resultSetHardLimit = 10000;
  int64_t finderBatchSize = 10000;
  std::vector<engine::Option> engineOptions;
  UIDGenerator uidGenerator = UID;
  unsigned dirMode = 0;   // 0 means 0755
  unsigned fileMode = 0;  // 0 means 0666
};

using Option = std::function<void(Options&)>;

// WithLogger sets the database's logger and gives the storage engine the same one.
[[nodiscard]] Option WithLogger(Logger logger);
[[nodiscard]] Option WithLogger(loglib::LoggerPtr logger);

// OpenOrCreate opens (or creates) the database name inside folder: the sub-folder named by the
// lowercase hexadecimal text of the name's bytes.
[[nodiscard]] Result<std::shared_ptr<Database>> OpenOrCreate(const std::string& folder, const std::string& name,
                                                             const std::vector<Option>& opts = {});

// VerifyReadOnly opens the database name inside folder read-only and closes it again, writing
// nothing: its store must open and its metadata record must decode and name a layout this build
// reads. It holds the database's lock meanwhile, so no other process opens it in between. A
// database another process holds is not opened (ErrDatabaseHeld); a folder without the database
// gives ErrDatabaseMissing.
inline const Error ErrDatabaseHeld = Error::Sentinel("the database is held by another process");
inline const Error ErrDatabaseMissing = Error::Sentinel(ErrorCode::NotFound, "there is no such database");
[[nodiscard]] Error VerifyReadOnly(const std::string& folder, const std::string& name);

// hexName gives the lowercase hexadecimal text of the name's bytes.
[[nodiscard]] std::string hexName(std::string_view name);

}  // namespace vorn::orvel::db
