// database_ttl.h — the two expiry records of a document with a time to live.
//
// Data record: "t" 0x1F expiry-text 0x1D document-key → document key; meta record:
// "z" 0x1F document-key → the data record's key. Expiry texts sort in numeric order, so the
// expired documents are one ordered range.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "orvel/engine.h"
#include "orvel/log.h"

namespace vorn::orvel::db {

// expiryText gives the order-preserving number text of the expiry (lexEncodeNumber of index_key.h).
[[nodiscard]] std::string expiryText(int64_t n);

[[nodiscard]] std::string ttlDataKey(int64_t expiry, std::string_view docKey);
[[nodiscard]] std::string ttlMetaKey(std::string_view docKey);

// addOrUpdateTTLItemsWithBatch puts both records of the document into the batch.
Error addOrUpdateTTLItemsWithBatch(const Logger& logger, std::string_view dbName, int64_t expiry,
                                   std::string_view docKey, EngineBatch& batch);
// deleteTTLItemsWithBatch deletes the document's records through the batch when it has any.
void deleteTTLItemsWithBatch(const Context& ctx, std::string_view docKey, EngineBatch& batch);

// makeTtlDataKeyIteratorPrefixes gives the range of the data records that expired before now.
[[nodiscard]] std::pair<std::string, std::string> makeTtlDataKeyIteratorPrefixes(int64_t nowNanos);

}  // namespace vorn::orvel::db
