#include "orvel/db/database_util.h"

namespace vorn::orvel::db {

bool passesUnwrapped(const Error& err) {
  for (const Error* fixed : {&ErrDocumentNotFound, &ErrEngineClosed, &ErrDocumentExists, &ErrDocumentMissing,
                             &ErrTransactionClosed, &ErrNestedTransaction, &ErrTransactionCommitFailed})
    if (Is(err, *fixed)) return true;
  return false;
}

namespace {
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += kKeySep;
    out += p;
    first = false;
  }
  return out;
}
}  // namespace

std::string metadataKey() { return join({"m", "metadata"}); }
std::string collectionKey(std::string_view coll) { return join({"c", coll}); }
std::string counterKey(std::string_view coll) { return join({"cc", coll}); }
std::string documentKey(std::string_view coll, std::string_view id) { return join({"d", coll, id}); }
std::string documentPrefix(std::string_view coll) { return join({"d", coll, ""}); }
std::string prefixEnd(std::string_view prefix) { return std::string(prefix) + kPrefixEnd; }

Error iterateEngineKeys(const Context& ctx, Engine& engine, std::string_view first, std::string_view second,
                        bool reverse, const KeyFn& visit) {
  if (auto* keys = dynamic_cast<KeyIterable*>(&engine)) return keys->IterateKeys(ctx, first, second, reverse, visit);
  auto onEntry = [&](std::string_view k, std::string_view) { return visit(k); };
  if (reverse) return engine.IterateReverse(ctx, first, second, onEntry);
  return engine.Iterate(ctx, first, second, onEntry);
}

}  // namespace vorn::orvel::db
