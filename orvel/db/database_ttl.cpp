#include "orvel/db/database_ttl.h"

#include "orvel/db/database_util.h"
#include "orvel/db/index/index_key.h"

namespace vorn::orvel::db {

// Times before the epoch have expired anyway; they share the text of 0.
std::string expiryText(int64_t n) { return lexEncodeNumber(n < 0 ? int64_t{0} : n); }

std::string ttlDataKey(int64_t expiry, std::string_view docKey) {
  std::string k = "t";
  k += kKeySep;
  k += expiryText(expiry);
  k += kTTLSep;
  k += docKey;
  return k;
}

std::string ttlMetaKey(std::string_view docKey) {
  std::string k = "z";
  k += kKeySep;
  k += docKey;
  return k;
}

Error addOrUpdateTTLItemsWithBatch(const Logger& logger, std::string_view dbName, int64_t expiry,
                                   std::string_view docKey, EngineBatch& batch) {
  std::string dataKey = ttlDataKey(expiry, docKey);
  if (Error e = batch.Put(dataKey, docKey)) {
    Log(logger, LogLevel::Error, "orveldb", "addOrUpdateTTLItemsWithBatch", "batch.Put.1", e, {},
        {{"DB", std::string(dbName)}});
    return wrapErr(e, "failed to add TTL-Data record to batch");
  }
  if (Error e = batch.Put(ttlMetaKey(docKey), dataKey)) {
    Log(logger, LogLevel::Error, "orveldb", "addOrUpdateTTLItemsWithBatch", "batch.Put.2", e, {},
        {{"DB", std::string(dbName)}});
    return wrapErr(e, "failed to add TTL-Meta record to batch");
  }
  return {};
}

void deleteTTLItemsWithBatch(const Context& ctx, std::string_view docKey, EngineBatch& batch) {
  std::string metaKey = ttlMetaKey(docKey);
  auto dataKey = batch.Get(ctx, metaKey);
  if (!dataKey) return;
  IgnoreError(batch.Delete(*dataKey), "a batch delete only queues the key; the batch's commit reports");
  IgnoreError(batch.Delete(metaKey), "a batch delete only queues the key; the batch's commit reports");
}

std::pair<std::string, std::string> makeTtlDataKeyIteratorPrefixes(int64_t nowNanos) {
  std::string start = "t";
  start += kKeySep;
  std::string end = start;
  start += expiryText(0);
  start += kTTLSep;
  end += expiryText(nowNanos);
  end += kTTLSep;
  return {start, end};
}

}  // namespace vorn::orvel::db
