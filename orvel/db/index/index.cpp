// The single-field index: entries "ix" coll field value ID, one per distinct list element.
#include "orvel/db/index/index.h"

#include <set>
#include <unordered_set>

#include "base/scope_exit.h"
#include "orvel/db/compare.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/query/condition_eval.h"

namespace vorn::orvel::db {

namespace {

// distinctAppend keeps each ID once, in first-seen order.
struct distinctIDs {
  // out carries the order and seen answers whether an ID was met before; each holds its own copy.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Returns false for a repeat and for an empty ID. idOfValueKey answers with an empty ID when a
  // key does not belong to the value, so its result can be passed in unchecked.
  bool add(std::string id) {
    if (id.empty() || !seen.insert(id).second) return false;
    out.push_back(std::move(id));
    return true;
  }
};

// For x, y, x the result is x, y. A document with several list elements in one window is met once
// per element, which is where the repeats come from.
std::vector<std::string> dropRepeats(std::vector<std::string> ids) {
  distinctIDs d;
  for (auto& id : ids) d.add(std::move(id));
  return std::move(d.out);
}

// The kind has to match as well, so a range is treated as an equality lookup only when its two
// bounds are the same value of the same kind.
bool sameValue(const Value& a, const Value& b) { return a.kind() == b.kind() && a == b; }

}  // namespace

// A string is returned as it stands, without passing through renderValue; other kinds take their
// rendered form.
std::string idText(const Value& v) {
  if (const auto* s = v.If<std::string>()) return *s;
  return renderValue(v);
}

// The base class and id_ read the parameters before these are moved, and prefix_ reads the members
// filled from them, so the order of declaration in the class matters as it does for compoundIndex.
// id_ includes the name, but prefix_ is made from the collection and field alone: the keys of the
// entries do not depend on the index name.
orvelIndex::orvelIndex(std::shared_ptr<Engine> engine, std::string collection, std::string name, std::string field,
                       IndexType type)
    : listMarker(indexListMarkerKey(singleFieldIndexID(collection, name, field))),
      id_(singleFieldIndexID(collection, name, field)),
      name_(std::move(name)),
      collection_(std::move(collection)),
      field_(std::move(field)),
      indexType_(type),
      engine_(std::move(engine)),
      prefix_(singleFieldPrefix(collection_, field_)) {}

// ---- lists held ----------------------------------------------------------------------------

bool holdsNonEmptyList(const Value& v) {
  // An empty list does not count, because entryKeysFor treats it as a single value and writes one
  // entry for it.
  const Value::List* l = extractSliceValues(v);
  return l != nullptr && !l->empty();
}

// Sets the flag from the store, where the mere existence of the marker key is the answer. If the
// read fails, the flag keeps its former value.
Error listMarker::loadListMarker(Engine& engine) {
  auto has = engine.Exists(Context(), markerKey_);
  if (!has) return wrapErr(has.error(), "failed to read the list marker of an index");
  held_.store(*has);
  return {};
}

// Works in one direction only: a call with false neither lowers the flag nor removes the marker,
// since other documents may still hold lists.
Error listMarker::noteListsWithBatch(bool holdsList, EngineBatch& batch) {
  if (!holdsList) return {};
  // Set before the batch commits, so that a reader that meets the entries also sees the flag. The
  // marker is put by every such write, so that one committed after a clear's walk stays stored.
  held_.store(true);
  if (Error e = batch.Put(markerKey_, "")) return wrapErr(e, "failed to add the list marker of an index to batch");
  return {};
}

// No check for entries is needed, unlike in compoundIndex, because here a document always has at
// least one.
bool orvelIndex::marksList(const utilz::JsonObject& doc) const { return holdsNonEmptyList(ExtractValue(doc)); }

// Saves the metadata and returns the index only if that worked. It writes no entries for documents
// that already exist.
Result<IndexPtr> newIndex(std::shared_ptr<Engine> engine, const std::string& collection, const std::string& name,
                          const std::string& field, IndexType type) {
  if (!engine) return Unexpected(NewError("engine cannot be nil"));
  auto idx = std::make_shared<orvelIndex>(std::move(engine), collection, name, field, type);
  if (Error e = idx->saveMetadata()) return Unexpected(e);
  return IndexPtr(idx);
}

// The list of fields is left empty, and that is how loadIndexFromMetadata recognises a
// single-field record.
Error orvelIndex::saveMetadata() {
  auto text = encodeIndexMeta(indexMetaRecord{0, name_, collection_, field_, {}, static_cast<int64_t>(indexType_)});
  if (!text) return wrapErr(text.error(), "failed to encode index metadata");
  if (Error e = engine_->Put(Context(), indexMetaKey(id_), *text)) return wrapErr(e, "failed to save index metadata");
  return {};
}

// A missing field and an explicit null both become null, and both are indexed under it, so
// NotExists finds the two alike.
Value orvelIndex::ExtractValue(const utilz::JsonObject& doc) const {
  const utilz::JsonValue* v = getNestedValue(doc, field_);
  return v ? Value::FromJson(*v) : Value();
}

// db:: is needed to reach the free function, as the bare name would find this member. Lookups use
// this form to report a search value that cannot be encoded, while entryKeysFor uses the must
// form, which returns no error.
Result<std::string> orvelIndex::encodeIndexValue(const Value& v) const { return db::encodeIndexValue(v, isText()); }
std::string orvelIndex::mustEncodeIndexValue(const Value& v) const { return db::mustEncodeIndexValue(v, isText()); }

// Makes one key per distinct list element, or a single key for any other value. ["a","b","a"]
// gives two keys, while an empty list and null give one each, so the result is never empty.
std::vector<std::string> orvelIndex::entryKeysFor(const Value& value, const std::string& id) const {
  std::vector<std::string> keys;
  auto one = [&](const Value& v) {
    std::string k = prefix_ + mustEncodeIndexValue(v);
    k += kKeySep;
    k += id;
    // Encoded keys are compared, not values, so elements with the same encoding share an entry.
    // The search is linear, so its cost grows with the square of the list length.
    for (const auto& have : keys)
      if (have == k) return;
    keys.push_back(std::move(k));
  };
  const Value::List* list = extractSliceValues(value);
  if (list && !list->empty()) {
    keys.reserve(list->size());
    for (const auto& e : *list) one(e);
  } else {
    one(value);
  }
  return keys;
}

std::vector<std::string> orvelIndex::entryKeys(const std::string& id, const utilz::JsonObject& doc) const {
  return entryKeysFor(ExtractValue(doc), id);
}

// Confirms a guess about where a key splits: it loads the document with this ID and checks whether
// that document makes exactly this key. A document that is missing, unreadable or since changed
// does not confirm it. It reads the engine, so a document pending in a batch is not seen.
bool orvelIndex::documentProduces(std::string_view id, std::string_view key) const {
  if (id.empty()) return false;
  auto raw = engine_->Get(Context(), documentKey(collection_, id));
  if (!raw) return false;
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc) return false;
  for (const auto& k : entryKeys(std::string(id), (*doc)->Map()))
    if (k == key) return true;
  return false;
}

std::string orvelIndex::getDocIDFromKey(std::string_view key) const {
  // A key outside this index is split at its last separator, without a look at any document.
  if (key.substr(0, prefix_.size()) != prefix_) {
    auto p = key.rfind(kKeySep);
    return p == std::string_view::npos ? std::string() : std::string(key.substr(p + 1));
  }
  std::string_view rest = key.substr(prefix_.size());
  size_t first = rest.find(kKeySep);
  if (first == std::string_view::npos) return {};
  // Values and IDs may both hold 0x1F: with more than one candidate split, the right one is the
  // split whose document makes this very key.
  if (rest.find(kKeySep, first + 1) != std::string_view::npos) {
    // Candidates are tried from the left, the longest ID first. For x SEP p SEP q the first try is
    // the ID p SEP q with value x, the next is the ID q with value x SEP p. Each try can read a
    // document, but keys with a single separator never get here.
    for (size_t p = first; p != std::string_view::npos; p = rest.find(kKeySep, p + 1))
      if (documentProduces(rest.substr(p + 1), key)) return std::string(rest.substr(p + 1));
  }
  // With one separator this is the only split; with several it is the fallback when no document
  // confirmed one.
  return std::string(rest.substr(first + 1));
}

std::string orvelIndex::idOfValueKey(std::string_view key, size_t valueEnd) const {
  // valueEnd is the offset just past the encoded value, and a separator has to stand there.
  // Otherwise the key is too short or belongs to another value, and the empty ID tells the caller
  // to skip it.
  if (key.size() <= valueEnd || key[valueEnd] != kKeySep) return {};
  std::string_view id = key.substr(valueEnd + 1);
  if (id.find(kKeySep) == std::string_view::npos) return std::string(id);
  // Either the ID holds 0x1F or the key belongs to a longer value holding 0x1F.
  return documentProduces(id, key) ? std::string(id) : std::string();
}

// Splits at the first separator after the prefix and reads no document, which makes it cheaper
// than getDocIDFromKey but blind to separators inside a value. The flag is false when no separator
// was found.
std::tuple<std::string, std::string, bool> orvelIndex::splitIndexKey(std::string_view key) const {
  if (key.substr(0, prefix_.size()) == prefix_) {
    auto p = key.find(kKeySep, prefix_.size());
    if (p == std::string_view::npos) return {std::string(key.substr(prefix_.size())), std::string(), false};
    return {std::string(key.substr(0, p)), std::string(key.substr(p + 1)), true};
  }
  auto p = key.rfind(kKeySep);
  if (p == std::string_view::npos) return {std::string(key), std::string(), false};
  return {std::string(key.substr(0, p)), std::string(key.substr(p + 1)), true};
}

// ---- writes --------------------------------------------------------------------------------

Error orvelIndex::Add(const std::string& id, const Value& value) {
  // Null is exempt, so any number of documents may lack the field in a unique index. A hit on the
  // document's own ID is no violation, so the same document can be added again.
  if (IsUnique() && !value.IsNull()) {
    auto found = Find(value, 1);
    if (!found) return wrapErr(found.error(), "error checking uniqueness");
    for (const auto& other : *found)
      if (other != id) return NewError("unique constraint violation: value already exists");
  }
  auto keys = entryKeysFor(value, id);
  const bool list = holdsNonEmptyList(value);
  // One plain value needs no batch. A list goes through the batch even when it gives a single key,
  // as ["a"] does, because its entry and the list marker have to be stored together.
  if (keys.size() == 1 && !list) {
    if (Error e = engine_->Put(Context(), keys[0], "")) return wrapErr(e, "failed to add index entry");
    return {};
  }
  auto made = engine_->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create batch for slice indexing");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  for (const auto& k : keys)
    if (Error e = (*made)->Put(k, "")) return wrapErr(e, "failed to add slice index entry to batch");
  if (Error e = noteListsWithBatch(list, **made)) return e;
  if (Error e = (*made)->Commit(Context())) return wrapErr(e, "failed to commit slice index entries");
  return {};
}

Error orvelIndex::Remove(const std::string& id, const Value& value) {
  auto keys = entryKeysFor(value, id);
  // Here a one-element list can take the short way too, since a removal does not touch the list
  // marker.
  if (keys.size() == 1) {
    if (Error e = engine_->Delete(Context(), keys[0])) return wrapErr(e, "failed to remove index entry");
    return {};
  }
  auto made = engine_->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create batch for slice removal");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  for (const auto& k : keys)
    if (Error e = (*made)->Delete(k)) return wrapErr(e, "failed to delete slice index entry");
  if (Error e = (*made)->Commit(Context())) return wrapErr(e, "failed to commit slice index deletion");
  return {};
}

Error orvelIndex::Update(const std::string& id, const Value& oldValue, const Value& newValue) {
  if (IsUnique() && !newValue.IsNull()) {
    const Value::List* list = extractSliceValues(newValue);
    // Each element is looked up on its own because each gets its own entry. An empty list is
    // checked as one value, in line with entryKeysFor.
    std::vector<Value> each = (list && !list->empty()) ? *list : std::vector<Value>{newValue};
    for (const auto& v : each) {
      auto found = Find(v, 1);
      if (!found) return wrapErr(found.error(), "error checking uniqueness");
      for (const auto& other : *found)
        if (other != id)
          return NewError(Sprintf("unique constraint violation: value %v already exists", renderValue(v)));
    }
  }
  auto oldKeys = entryKeysFor(oldValue, id), newKeys = entryKeysFor(newValue, id);
  // Only the difference is written: going from ["a","b"] to ["b","c"] deletes the key for a and
  // puts the key for c.
  std::set<std::string> oldSet(oldKeys.begin(), oldKeys.end()), newSet(newKeys.begin(), newKeys.end());
  std::vector<std::string> del, add;
  for (const auto& k : oldKeys)
    if (!newSet.count(k)) del.push_back(k);
  for (const auto& k : newKeys)
    if (!oldSet.count(k)) add.push_back(k);
  if (del.empty() && add.empty()) return {};
  auto made = engine_->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create batch writer");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  // The marker goes into the same batch as the entries, so a stored list entry is not left without
  // it.
  if (Error e = noteListsWithBatch(holdsNonEmptyList(newValue), **made)) return e;
  for (const auto& k : del)
    if (Error e = (*made)->Delete(k)) return wrapErr(e, "failed to remove old index entry");
  for (const auto& k : add)
    if (Error e = (*made)->Put(k, "")) return wrapErr(e, "failed to add new index entry");
  if (Error e = (*made)->Commit(Context())) return wrapErr(e, "failed to commit index update");
  return {};
}

// Makes no uniqueness check, unlike Add, so a caller that needs one has to look before it adds. If
// this fails midway, some entries are already in the batch, which must then be dropped.
Error orvelIndex::AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) {
  for (const auto& k : entryKeysFor(value, id))
    if (Error e = batch.Put(k, "")) return wrapErr(e, "failed to add index entry to batch");
  return noteListsWithBatch(holdsNonEmptyList(value), batch);
}

// Deletes the keys recomputed from value, so value must be what the document held when it was
// indexed; another value would leave the old entries in place.
Error orvelIndex::RemoveWithBatch(const std::string& id, const Value& value, EngineBatch& batch) {
  for (const auto& k : entryKeysFor(value, id))
    if (Error e = batch.Delete(k)) return wrapErr(e, "failed to add delete operation to batch");
  return {};
}

Error orvelIndex::UpdateWithBatch(const std::string& id, const Value& oldValue, const Value& newValue,
                                  EngineBatch& batch) {
  auto oldKeys = entryKeysFor(oldValue, id), newKeys = entryKeysFor(newValue, id);
  std::set<std::string> oldSet(oldKeys.begin(), oldKeys.end()), newSet(newKeys.begin(), newKeys.end());
  for (const auto& k : oldKeys)
    if (!newSet.count(k))
      if (Error e = batch.Delete(k)) return wrapErr(e, "failed to add delete operation to batch");
  for (const auto& k : newKeys)
    if (!oldSet.count(k))
      if (Error e = batch.Put(k, "")) return wrapErr(e, "failed to add put operation to batch");
  // Noted even when no key has changed: "a" and ["a"] make the same key, but the field now holds a
  // list.
  return noteListsWithBatch(holdsNonEmptyList(newValue), batch);
}

// The entries go first and the marker second, as separate writes. If the second one fails, a
// marker without entries remains, which claims too much; the other order could leave list entries
// without a marker. The flag is then read back from the store, since a write in between may have
// put the marker again.
Error orvelIndex::Clear() {
  auto [n, e] = engine_->DeleteRange(Context(), prefix_, prefixEnd(prefix_));
  (void)n;
  if (e) return wrapErr(e, "failed to clear index");
  if (Error d = engine_->Delete(Context(), listMarkerKey())) return wrapErr(d, "failed to clear index");
  return loadListMarker(*engine_);
}

// Nothing changes in the store until the caller commits. The entries are listed from the engine
// now, so one committed after this walk is not deleted.
Error orvelIndex::ClearWithBatch(EngineBatch& batch) {
  if (Error e = deleteKeysWithBatch(*engine_, prefix_, batch, "failed to iterate through index entries",
                                    "failed to add delete operation to batch"))
    return e;
  return clearListMarkerWithBatch(batch);
}

// Collects all keys before it deletes the first, so a failed walk leaves the batch as it was. The
// keys are copied because the callback gets only a view, and all of them are held in memory at
// once.
Error deleteKeysWithBatch(Engine& engine, const std::string& prefix, EngineBatch& batch, std::string_view walkMessage,
                          std::string_view deleteMessage) {
  std::vector<std::string> keys;
  Error walk =
      iterateEngineKeys(Context(), engine, prefix, prefixEnd(prefix), false, [&](std::string_view k) -> Result<bool> {
        keys.emplace_back(k);
        return true;
      });
  if (walk) return wrapErr(walk, "%s", walkMessage);
  for (const auto& k : keys)
    if (Error e = batch.Delete(k)) return wrapErr(e, "%s", deleteMessage);
  return {};
}

// Visits each key under the prefix, so the cost grows with their number; nothing is kept between
// calls.
Result<int64_t> countKeys(Engine& engine, const std::string& prefix) {
  int64_t n = 0;
  Error e =
      iterateEngineKeys(Context(), engine, prefix, prefixEnd(prefix), false, [&](std::string_view) -> Result<bool> {
        ++n;
        return true;
      });
  if (e) return Unexpected(e);
  return n;
}

// ---- lookups -------------------------------------------------------------------------------

Result<std::vector<std::string>> orvelIndex::Find(const Value& value, int64_t limit) {
  // Without a batch only the engine is read.
  return FindWithBatch(value, limit, nullptr);
}

Result<std::vector<std::string>> orvelIndex::FindWithBatch(const Value& value, int64_t limit, EngineBatch* batch) {
  auto enc = encodeIndexValue(value);
  if (!enc) return Unexpected(wrapErr(enc.error(), "failed to serialize value for query"));
  std::string lo = prefix_ + *enc;
  // Taken before the separator is added, because idOfValueKey expects the separator at this very
  // offset.
  size_t valueEnd = lo.size();
  // The separator is part of the lower bound, so a search for "a" does not run into the keys of
  // "ab".
  lo += kKeySep;
  std::string hi = prefixEnd(lo);
  distinctIDs ids;
  // A limit of zero or less means no limit. Distinct IDs are counted, so repeats and skipped keys
  // do not use it up.
  auto full = [&] { return limit > 0 && static_cast<int64_t>(ids.out.size()) >= limit; };
  auto visit = [&](std::string_view k) -> Result<bool> {
    ids.add(idOfValueKey(k, valueEnd));
    return !full();
  };
  // The batch is read before the engine, so its IDs come first in the result; an ID found in both
  // is kept once.
  if (batch) {
    Error e = batch->Iterate(Context(), lo, hi, [&](std::string_view k, std::string_view) { return visit(k); });
    if (e) return Unexpected(wrapErr(e, "error iterating over index in batch"));
    // visit adds an ID before it tests the limit, so starting the engine walk with a full list
    // could return one ID too many.
    if (full()) return std::move(ids.out);
  }
  if (Error e = iterateEngineKeys(Context(), *engine_, lo, hi, false, visit))
    return Unexpected(wrapErr(e, "error iterating over index"));
  return std::move(ids.out);
}

// Reads a key window in either direction. Repeats are removed at the end, because a document whose
// list has two elements inside the window is met under both.
Result<std::vector<std::string>> orvelIndex::collectWindow(const keyWindow& w, int64_t limit, bool reverse,
                                                           std::string_view message) const {
  std::vector<std::string> ids;
  auto visit = [&](std::string_view k) -> Result<bool> {
    std::string id = getDocIDFromKey(k);
    if (!id.empty()) ids.push_back(std::move(id));
    return !(limit > 0 && static_cast<int64_t>(ids.size()) >= limit);
  };
  // A reverse walk takes its bounds the other way round, upper first.
  Error e = reverse ? iterateEngineKeys(Context(), *engine_, w.upper, w.lower, true, visit)
                    : iterateEngineKeys(Context(), *engine_, w.lower, w.upper, false, visit);
  if (e) return Unexpected(wrapErr(e, "%s", message));
  return dropRepeats(std::move(ids));
}

Result<std::vector<std::string>> orvelIndex::FindRange(const Value& lower, const Value& upper, int64_t limit) {
  // Equal bounds are an equality lookup. Find knows where the value ends in the key, so it can
  // sort out values and IDs that hold the separator.
  if (sameValue(lower, upper)) return Find(lower, limit);
  auto w = keyRangeFor(scanBound{lower, true, false}, scanBound{upper, true, false}, true);
  if (!w) return Unexpected(wrapErr(w.error(), "failed to serialize bounds for range query"));
  // Bounds in the wrong order, such as 5 to 3, give an empty result, not an error.
  if (w->lower >= w->upper) return std::vector<std::string>{};
  return collectWindow(*w, limit, false, "error iterating over index range");
}

// Uses the same window as FindRange and only walks it from the other end.
Result<std::vector<std::string>> orvelIndex::FindRangeReverse(const Value& upper, const Value& lower, int64_t limit) {
  if (sameValue(lower, upper)) return Find(upper, limit);
  auto w = keyRangeFor(scanBound{lower, true, false}, scanBound{upper, true, false}, true);
  if (!w) return Unexpected(wrapErr(w.error(), "failed to serialize bounds for reverse range query"));
  if (w->lower >= w->upper) return std::vector<std::string>{};
  return collectWindow(*w, limit, true, "error iterating over index range in reverse");
}

Result<std::vector<std::string>> orvelIndex::Exists(int64_t limit) {
  return collectWindow(fullRange(false), limit, false, "error iterating over index window");
}

Result<std::vector<std::string>> orvelIndex::NotExists(int64_t limit) {
  // Looks up the entries stored under null, which ExtractValue gives for a missing field as well
  // as for an explicit null.
  auto w = equalityRange(Value());
  if (!w) return Unexpected(w.error());
  return collectWindow(*w, limit, false, "error iterating over index window");
}

// Walks the index twice, once for the entries and once for the distinct values, so with writes in
// between the two numbers can come from different moments. The second walk holds all distinct
// values in memory.
Result<IndexStats> orvelIndex::Stats() {
  auto entries = countKeys(*engine_, prefix_);
  if (!entries) return Unexpected(wrapErr(entries.error(), "error counting index entries"));
  std::set<std::string> values;
  Error e = iterateEngineKeys(Context(), *engine_, prefix_, prefixEnd(prefix_), false,
                              [&](std::string_view k) -> Result<bool> {
                                values.insert(std::get<0>(splitIndexKey(k)));
                                return true;
                              });
  if (e) return Unexpected(wrapErr(e, "error counting unique values"));
  IndexStats m;
  m["name"] = name_;
  m["field"] = field_;
  m["collection"] = collection_;
  m["type"] = static_cast<int64_t>(indexType_);
  m["is_unique"] = IsUnique();
  m["entry_count"] = *entries;
  m["unique_values"] = static_cast<int64_t>(values.size());
  m["id"] = id_;
  return m;
}

// ---- cursors -------------------------------------------------------------------------------

Result<IndexCursorPtr> orvelIndex::windowCursor(const keyWindow& w, bool reverse, int64_t limit) const {
  // Opens nothing yet: it fills in a cursor with its bounds, direction and limit. The callback
  // holds a shared pointer to the index, so the index lives as long as the cursor does.
  auto c = std::make_shared<indexCursor>();
  c->engine = engine_;
  auto self = shared_from_this();
  c->docIDOf = [self](std::string_view k) { return self->getDocIDFromKey(k); };
  c->prefix = prefix_;
  c->startKey = reverse ? w.upper : w.lower;
  c->endKey = reverse ? w.lower : w.upper;
  c->reverse = reverse;
  c->totalLimit = limit;
  return IndexCursorPtr(c);
}

Result<IndexCursorPtr> orvelIndex::FindCursor(const Value& value, int64_t limit) {
  auto enc = encodeIndexValue(value);
  if (!enc) return Unexpected(wrapErr(enc.error(), "failed to serialize value for cursor query"));
  std::string p = prefix_ + *enc;
  size_t valueEnd = p.size();
  p += kKeySep;
  auto c = std::make_shared<indexCursor>();
  c->engine = engine_;
  auto self = shared_from_this();
  // Uses idOfValueKey and not getDocIDFromKey, because the end of the value is known here. A key
  // of a longer value that falls into the range gives an empty ID.
  c->docIDOf = [self, valueEnd](std::string_view k) { return self->idOfValueKey(k, valueEnd); };
  c->prefix = p;
  c->startKey = p;
  c->endKey = prefixEnd(p);
  c->totalLimit = limit;
  return IndexCursorPtr(c);
}

Result<IndexCursorPtr> orvelIndex::FindRangeCursor(const Value& lower, const Value& upper, int64_t limit) {
  // As in FindRange, equal bounds become an equality lookup with its narrower key range.
  if (sameValue(lower, upper)) return FindCursor(lower, limit);
  auto w = keyRangeFor(scanBound{lower, true, false}, scanBound{upper, true, false}, true);
  if (!w) return Unexpected(wrapErr(w.error(), "failed to serialize bounds for range cursor query"));
  return windowCursor(*w, false, limit);
}

Result<IndexCursorPtr> orvelIndex::FindRangeReverseCursor(const Value& lower, const Value& upper, int64_t limit) {
  if (sameValue(lower, upper)) return FindCursor(lower, limit);
  auto w = keyRangeFor(scanBound{lower, true, false}, scanBound{upper, true, false}, true);
  if (!w) return Unexpected(wrapErr(w.error(), "failed to serialize bounds for reverse range cursor query"));
  return windowCursor(*w, true, limit);
}

}  // namespace vorn::orvel::db
