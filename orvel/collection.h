// collection.h — the public faces of a collection, of a collection batch, of a transaction and of
// the collection view inside a transaction, and the typed forms of their writes and reads.
//
// The virtual operations take and give JSON text; the typed forms (Insert, Set, GetAndDecode, …)
// are templates that go through the common JSON layer and then call the text forms. Every plain
// write and deletion of a collection is a transaction of one operation: it stores all of its
// documents or none. Reads take no locks and see the committed store; a transaction reads its
// snapshot overlaid with its own staged changes and locks every document it touches until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvel/document.h"
#include "orvel/errors.h"
#include "orvel/indices.h"
#include "orvel/layout.h"
#include "orvel/set_options.h"
#include "utilz/json.h"

namespace vorn::orvel {

class Cursor;
class ConditionGroup;
class Scroller;
class Batch;
class Finder;

using DocumentPtr = std::shared_ptr<Document>;
using CursorPtr = std::shared_ptr<Cursor>;
// A condition over a document's body; nullptr means none.
using Condition = const ConditionGroup*;

// How a multi-document read reads: the strings are IDs, ID prefixes or a (start, end) pair.
enum class GetByCond : int {
  ByIDs = 0,
  ByPrefixes = 1,
  ByPrefixesReverse = 2,
  ByRange = 3,  // start and end included, and every ID that begins with end
  ByRangeReverse = 4,
};

struct CountBoundedResult {
  int64_t Count = 0;     // valid documents after the skip, at most the limit
  bool Partial = false;  // more valid documents follow after skip + limit
  friend bool operator==(const CountBoundedResult&, const CountBoundedResult&) = default;
};

namespace detail {

// encodeForWrite gives a value's JSON text, or "failed to encode object to JSON" with the cause.
template <class T>
[[nodiscard]] Result<std::string> encodeForWrite(const T& value) {
  auto text = utilz::EncodeJSON(value);
  if (!text) return Unexpected(NewError("failed to encode object to JSON", text.error()));
  return text;
}

// encodeAllForWrite encodes every value in order; the first failure comes back alone.
template <class T>
[[nodiscard]] Result<std::vector<std::string>> encodeAllForWrite(const std::vector<T>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto text = encodeForWrite(v);
    if (!text) return Unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// decodeGuarded runs a read-and-decode step; a fault raised inside it comes back as an error.
template <class Fn>
[[nodiscard]] Error decodeGuarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return NewError(std::string("panic during document decoding: ") + e.what());
  } catch (...) {
    return NewError("panic during document decoding: unknown fault");
  }
}

inline const Error& errNoTarget() {
  static const Error e = NewError("target object cannot be nil");
  return e;
}

}  // namespace detail

// DecodeInto decodes a document's body into *target ("target object cannot be nil" without one).
template <class T>
[[nodiscard]] Error DecodeInto(const Document& doc, T* target) {
  if (target == nullptr) return NewError("target object cannot be nil");
  return detail::decodeGuarded([&] { return utilz::DecodeJSON(doc.JSON(), *target); });
}

// The writes and reads that a collection and a transaction's view of it share. Every operation
// takes a context; a default-made Context is the background context that never ends.
class CollectionOps {
 public:
  virtual ~CollectionOps() = default;

  [[nodiscard]] virtual std::string Name() const = 0;
  [[nodiscard]] virtual std::string DBName() const = 0;

  [[nodiscard]] virtual Result<int64_t> Count(const Context& ctx, CountMode mode) = 0;
  [[nodiscard]] virtual Result<CountBoundedResult> CountBounded(const Context& ctx, int64_t skip, int64_t limit) = 0;

  // Delete removes one document; a missing one is no error.
  virtual Error Delete(const Context& ctx, const std::string& id) = 0;
  // DeleteMany removes all of the documents or none.
  virtual Error DeleteMany(const Context& ctx, const std::vector<std::string>& ids) = 0;

  // Exists answers true, or ErrDocumentNotFound for a missing or expired document.
  [[nodiscard]] virtual Result<bool> Exists(const Context& ctx, const std::string& id) = 0;
  // Get reads one live document that matches the condition; else ErrDocumentNotFound.
  [[nodiscard]] virtual Result<DocumentPtr> Get(const Context& ctx, const std::string& id,
                                                Condition cond = nullptr) = 0;
  [[nodiscard]] virtual Result<std::string> GetJSON(const Context& ctx, const std::string& id,
                                                    Condition cond = nullptr) = 0;
  [[nodiscard]] virtual Result<CursorPtr> GetMany(const Context& ctx, GetByCond by,
                                                  const std::vector<std::string>& strings) = 0;
  [[nodiscard]] virtual Result<CursorPtr> GetManyEx(const Context& ctx, GetByCond by, int64_t skip, int64_t limit,
                                                    const std::vector<std::string>& strings) = 0;

  // SetJSON writes one document as the options say (nullptr: upsert, no expiry) and gives its ID.
  [[nodiscard]] virtual Result<std::string> SetJSON(const Context& ctx, const SetOptionsPtr& opts,
                                                    std::string json) = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> SetManyJSON(const Context& ctx, const SetOptionsPtr& opts,
                                                                     std::vector<std::string> docs) = 0;

  [[nodiscard]] Result<std::string> InsertJSON(const Context& ctx, std::string json) {
    return SetJSON(ctx, NewSetOptions(SetMode::Insert), std::move(json));
  }
  [[nodiscard]] Result<std::string> UpdateJSON(const Context& ctx, std::string json) {
    return SetJSON(ctx, NewSetOptions(SetMode::Update), std::move(json));
  }
  [[nodiscard]] Result<std::string> UpsertJSON(const Context& ctx, std::string json) {
    return SetJSON(ctx, NewSetOptions(SetMode::Upsert), std::move(json));
  }
  [[nodiscard]] Result<std::vector<std::string>> InsertManyJSON(const Context& ctx, std::vector<std::string> docs) {
    return SetManyJSON(ctx, NewSetOptions(SetMode::Insert), std::move(docs));
  }
  [[nodiscard]] Result<std::vector<std::string>> UpdateManyJSON(const Context& ctx, std::vector<std::string> docs) {
    return SetManyJSON(ctx, NewSetOptions(SetMode::Update), std::move(docs));
  }
  [[nodiscard]] Result<std::vector<std::string>> UpsertManyJSON(const Context& ctx, std::vector<std::string> docs) {
    return SetManyJSON(ctx, NewSetOptions(SetMode::Upsert), std::move(docs));
  }

  // Typed writes: the value's JSON form, then the text form; nothing is written when a value
  // cannot be encoded.
  template <class T>
  [[nodiscard]] Result<std::string> Set(const Context& ctx, const SetOptionsPtr& opts, const T& value) {
    auto text = detail::encodeForWrite(value);
    if (!text) return Unexpected(text.error());
    return SetJSON(ctx, opts, std::move(*text));
  }
  template <class T>
  [[nodiscard]] Result<std::string> Insert(const Context& ctx, const T& value) {
    return Set(ctx, NewSetOptions(SetMode::Insert), value);
  }
  template <class T>
  [[nodiscard]] Result<std::string> Update(const Context& ctx, const T& value) {
    return Set(ctx, NewSetOptions(SetMode::Update), value);
  }
  template <class T>
  [[nodiscard]] Result<std::string> Upsert(const Context& ctx, const T& value) {
    return Set(ctx, NewSetOptions(SetMode::Upsert), value);
  }
  template <class T>
  [[nodiscard]] Result<std::vector<std::string>> SetMany(const Context& ctx, const SetOptionsPtr& opts,
                                                         const std::vector<T>& values) {
    auto texts = detail::encodeAllForWrite(values);
    if (!texts) return Unexpected(texts.error());
    return SetManyJSON(ctx, opts, std::move(*texts));
  }
  template <class T>
  [[nodiscard]] Result<std::vector<std::string>> InsertMany(const Context& ctx, const std::vector<T>& values) {
    return SetMany(ctx, NewSetOptions(SetMode::Insert), values);
  }
  template <class T>
  [[nodiscard]] Result<std::vector<std::string>> UpdateMany(const Context& ctx, const std::vector<T>& values) {
    return SetMany(ctx, NewSetOptions(SetMode::Update), values);
  }
  template <class T>
  [[nodiscard]] Result<std::vector<std::string>> UpsertMany(const Context& ctx, const std::vector<T>& values) {
    return SetMany(ctx, NewSetOptions(SetMode::Upsert), values);
  }

  // GetAndDecode reads one document and decodes its body into *target.
  template <class T>
  [[nodiscard]] Error GetAndDecode(const Context& ctx, const std::string& id, T* target, Condition cond = nullptr) {
    if (target == nullptr) return NewError("target object cannot be nil");
    return detail::decodeGuarded([&]() -> Error {
      auto doc = Get(ctx, id, cond);
      if (!doc) return doc.error();
      return DecodeInto(**doc, target);
    });
  }
};

// A collection batch: many writes and deletions on one collection gathered into one engine batch.
// A failed operation is returned and recorded; a batch with recorded errors refuses to commit.
// With an automatic commit threshold the batch applies itself in chunks of that many key
// operations, so it is atomic only chunk by chunk. Safe for several threads.
class Batch {
 public:
  virtual ~Batch() = default;
  // Commit applies the batch: ErrBatchHasErrors (nothing more applied) when errors are recorded.
  virtual Error Commit() = 0;
  virtual Error Delete(const std::string& id) = 0;
  [[nodiscard]] virtual std::vector<Error> Errors() = 0;
  // Exists looks through the batch's pending changes, then the committed store; false without
  // error for a missing document, and expiry is not looked at.
  [[nodiscard]] virtual Result<bool> Exists(const std::string& id) = 0;
  [[nodiscard]] virtual Result<DocumentPtr> Get(const std::string& id, Condition cond = nullptr) = 0;
  [[nodiscard]] virtual Result<std::string> GetJSON(const std::string& id, Condition cond = nullptr) = 0;
  [[nodiscard]] virtual Result<CursorPtr> GetMany(GetByCond by, const std::vector<std::string>& strings) = 0;
  [[nodiscard]] virtual Result<CursorPtr> GetManyEx(GetByCond by, int64_t skip, int64_t limit,
                                                    const std::vector<std::string>& strings) = 0;
  virtual Error Rollback() = 0;
  [[nodiscard]] virtual Result<std::string> SetJSON(const SetOptionsPtr& opts, std::string json) = 0;

  [[nodiscard]] Result<std::string> InsertJSON(std::string json) {
    return SetJSON(NewSetOptions(SetMode::Insert), std::move(json));
  }
  [[nodiscard]] Result<std::string> UpdateJSON(std::string json) {
    return SetJSON(NewSetOptions(SetMode::Update), std::move(json));
  }
  [[nodiscard]] Result<std::string> UpsertJSON(std::string json) {
    return SetJSON(NewSetOptions(SetMode::Upsert), std::move(json));
  }
  // A value that cannot be encoded is returned, not recorded.
  template <class T>
  [[nodiscard]] Result<std::string> Set(const SetOptionsPtr& opts, const T& value) {
    auto text = detail::encodeForWrite(value);
    if (!text) return Unexpected(text.error());
    return SetJSON(opts, std::move(*text));
  }
  template <class T>
  [[nodiscard]] Result<std::string> Insert(const T& value) {
    return Set(NewSetOptions(SetMode::Insert), value);
  }
  template <class T>
  [[nodiscard]] Result<std::string> Update(const T& value) {
    return Set(NewSetOptions(SetMode::Update), value);
  }
  template <class T>
  [[nodiscard]] Result<std::string> Upsert(const T& value) {
    return Set(NewSetOptions(SetMode::Upsert), value);
  }
  template <class T>
  [[nodiscard]] Error GetAndDecode(const std::string& id, T* target, Condition cond = nullptr) {
    if (target == nullptr) return NewError("target object cannot be nil");
    return detail::decodeGuarded([&]() -> Error {
      auto doc = Get(id, cond);
      if (!doc) return doc.error();
      return DecodeInto(**doc, target);
    });
  }
};

using BatchPtr = std::shared_ptr<Batch>;

// A collection: a handle on one named set of documents; any number may exist for one name and
// they behave alike. Every operation may run on any number of threads at once: reads take no
// locks, writes and deletions lock the documents they touch for the length of the call, Drop
// holds the collection exclusively (see database.h for the whole order). A handle holds no
// resources; once its database is closed or gone, the operations that reach the store fail
// with ErrEngineClosed.
class Collection : public CollectionOps {
 public:
  // Batch makes a collection batch whose engine batch commits by itself at autoCommit key
  // operations (0: only at Commit).
  [[nodiscard]] virtual Result<BatchPtr> Batch(const Context& ctx, int autoCommit) = 0;
  // Find makes a new query over this collection that logs through the database's logger. It
  // sees the collection's indices as they are now.
  [[nodiscard]] virtual std::shared_ptr<Finder> Find() = 0;
  // Drop removes the collection with everything in it, holding the collection exclusively.
  virtual Error Drop(const Context& ctx) = 0;
  // Scroll walks the collection on the store in ID order; ScrollRange only the IDs from low
  // through high (an empty bound is open).
  [[nodiscard]] virtual Result<std::shared_ptr<Scroller>> Scroll(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Scroller>> ScrollRange(const Context& ctx, const std::string& low,
                                                                      const std::string& high) = 0;

  // Indices. The lookups read the cached index set and never fail: a set that cannot be loaded
  // reads as no indices. The changes refuse a closed database with ErrEngineClosed.
  virtual Error DropAllIndices(const Context& ctx) = 0;
  // DropIndex removes the index with its entries and its metadata in one commit.
  virtual Error DropIndex(const Context& ctx, const std::string& name) = 0;
  // EnsureIndices declares the indices: name -> true when created or replaced (those are rebuilt
  // from the stored documents), false when it already existed as described.
  [[nodiscard]] virtual Result<std::map<std::string, bool>> EnsureIndices(
      const std::vector<IndexDescription>& descs) = 0;
  [[nodiscard]] virtual IndicesPtr GetAllIndices() = 0;
  [[nodiscard]] virtual IndexPtr GetIndex(const std::string& name) = 0;
  [[nodiscard]] virtual bool HasIndex(const std::string& name) = 0;
  [[nodiscard]] virtual std::vector<IndexDescription> ListAllIndices() = 0;
  // RebuildIndices clears every index and indexes the stored documents again; a positive pause is
  // slept after each committed step.
  virtual Error RebuildIndices(const Context& ctx, std::chrono::nanoseconds pause) = 0;
};

using CollectionPtr = std::shared_ptr<Collection>;

// The view of one collection inside a transaction: its reads see the transaction's snapshot and
// staged changes, its writes and deletions are staged, and every document it touches stays locked
// until the transaction ends. Every count inside a transaction is exact, whatever the mode. After
// the transaction ended everything but Name and DBName fails with ErrTransactionClosed.
class TransactionalCollection : public CollectionOps {};

// A transaction over any collections of one database, applied in one atomic write at Commit.
// Exactly one of Commit or Rollback ends it; afterwards every operation fails with
// ErrTransactionClosed and Rollback does nothing. Safe for several threads.
class Transaction {
 public:
  virtual ~Transaction() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<TransactionalCollection>> Collection(const std::string& name) = 0;
  // Commit fails with an error for which Is(err, ErrTransactionCommitFailed) holds, with the
  // engine's cause reachable, when nothing could be applied.
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

}  // namespace vorn::orvel
