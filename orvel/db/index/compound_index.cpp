// The compound index: one entry per tuple of component values, "ix" coll "@compound" name c1..cN ID.
#include <set>

#include "base/scope_exit.h"
#include "orvel/db/compare.h"
#include "orvel/db/database_util.h"
#include "orvel/db/index/index.h"
#include "orvel/db/query/condition_eval.h"

namespace vorn::orvel::db {

// Turns documents into ordered keys over several fields and answers lookups by walking ranges of
// those keys. ExtractValue gives one value per field, formatCompoundIndexKeys expands lists into
// tuples and encodes each one, and the entries are stored with empty values, so the ID a lookup
// returns is parsed out of the key. The batch methods write into the caller's batch; Add, Remove
// and Update run the same code in a batch of their own. A removal recomputes its keys instead of
// searching for them, so it must be given the value that was indexed.
Error validateCompoundIndexFields(const std::vector<IndexField>& fields) {
  // loadIndexFromMetadata reads a record with fewer than two fields as a single-field index, so a
  // shorter compound index would come back as another type.
  if (fields.size() < 2) return NewError("compound index requires at least two fields");
  std::set<std::string> seen;
  for (const auto& f : fields) {
    if (f.Field.empty()) return NewError("compound index field cannot be empty");
    // Only the path is compared, not the order: the same field once ascending and once descending
    // is refused as well.
    if (!seen.insert(f.Field).second) return NewError(Sprintf("compound index field %s is duplicated", f.Field));
  }
  return {};
}

// The base class and id_ read collection, name and fields before these are moved into members,
// while prefix_ reads the members that received them. Initialisation follows the order of
// declaration in the class, not this list, so id_ must stay declared before name_, collection_ and
// fields_, and prefix_ after name_ and collection_.
compoundIndex::compoundIndex(std::shared_ptr<Engine> engine, std::string collection, std::string name,
                             std::vector<IndexField> fields, IndexType type, int64_t version)
    : listMarker(indexListMarkerKey(makeCompoundIdxIdForEngine(collection, name, fields))),
      id_(makeCompoundIdxIdForEngine(collection, name, fields)),
      name_(std::move(name)),
      collection_(std::move(collection)),
      fields_(std::move(fields)),
      indexType_(type),
      engine_(std::move(engine)),
      version_(version),
      prefix_(compoundPrefix(collection_, name_)) {}

// Checks the input before anything is stored, then saves the metadata, and returns the index only
// if that worked. It writes no entries: documents already in the collection have to be added by
// the caller.
Result<IndexPtr> newCompoundIndex(std::shared_ptr<Engine> engine, const std::string& collection,
                                  const std::string& name, const std::vector<IndexField>& fields, IndexType type) {
  if (!engine) return Unexpected(NewError("engine cannot be nil"));
  if (Error e = validateCompoundIndexFields(fields)) return Unexpected(e);
  if (type != IndexType::General && type != IndexType::Text)
    return Unexpected(NewError("compound indices currently support only general and text index types"));
  auto idx = std::make_shared<compoundIndex>(std::move(engine), collection, name, fields, type, kCompoundMetaVersion);
  if (Error e = idx->saveMetadata()) return Unexpected(e);
  return IndexPtr(idx);
}

// Stores the record under the key made from id_. version_ is raised only after the Put has
// succeeded, so for an index loaded with a lower version a failed save leaves the member matching
// the store.
Error compoundIndex::saveMetadata() {
  auto text = encodeIndexMeta(
      indexMetaRecord{kCompoundMetaVersion, name_, collection_, Field(), fields_, static_cast<int64_t>(indexType_)});
  if (!text) return wrapErr(text.error(), "failed to encode compound index metadata");
  if (Error e = engine_->Put(Context(), indexMetaKey(id_), *text))
    return wrapErr(e, "failed to save compound index metadata");
  version_ = kCompoundMetaVersion;
  return {};
}

// The number of fields in the record picks the type: with none or one it is a single-field index,
// with two or more a compound one. The flag for held lists is not read here; loadListMarker does
// that.
Result<IndexPtr> loadIndexFromMetadata(std::shared_ptr<Engine> engine, const std::string& id, std::string_view record) {
  auto rec = decodeIndexMeta(record);
  if (!rec) return Unexpected(wrapErr(rec.error(), "failed to decode index metadata"));
  if (rec->fields.size() < 2) {
    auto idx = std::make_shared<orvelIndex>(std::move(engine), rec->collection, rec->name, rec->field,
                                            static_cast<IndexType>(rec->indexType));
    (void)id;  // the single-field identifier is made from the same three parts
    return IndexPtr(idx);
  }
  // A record with version 0 or less counts as version 1; a stored 2 stays 2.
  int64_t version = rec->version > 0 ? rec->version : 1;
  return IndexPtr(std::make_shared<compoundIndex>(std::move(engine), rec->collection, rec->name, rec->fields,
                                                  static_cast<IndexType>(rec->indexType), version));
}

// ---- values and keys -----------------------------------------------------------------------

Value compoundIndex::ExtractValue(const utilz::JsonObject& doc) const {
  // A missing field becomes null and is not left out, so the list has exactly one entry per field.
  // formatCompoundIndexKeys relies on that and gives no keys for a list of another length.
  Value::List out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) {
    const utilz::JsonValue* v = getNestedValue(doc, f.Field);
    // A presence component records only whether the field has a non-null value: 0, false and ""
    // all give true, while a missing field and an explicit null both give null and so keep the
    // document out of the index.
    if (f.Presence)
      out.push_back(v != nullptr && !v->IsNull() ? Value(true) : Value());
    else
      out.push_back(v ? Value::FromJson(*v) : Value());
  }
  return Value(std::move(out));
}

// Presence components are passed over because they hold true or null, never the list itself. The
// bound on fields_ covers a value with more entries than the index has fields.
bool compoundIndex::holdsList(const Value& values) const {
  const Value::List* entries = values.If<Value::List>();
  if (entries == nullptr) return false;
  for (size_t k = 0; k < entries->size() && k < fields_.size(); ++k)
    if (!fields_[k].Presence && holdsNonEmptyList((*entries)[k])) return true;
  return false;
}

// As the writes decide: a list in a value component, in a document that has entries.
bool compoundIndex::marksList(const utilz::JsonObject& doc) const {
  Value values = ExtractValue(doc);
  if (!holdsList(values)) return false;
  // The ID "-" is only a filler: it ends up in the tail of each key and has no bearing on whether
  // there are keys.
  auto keys = formatCompoundIndexKeys(values, "-");
  return keys && !keys->empty();
}

// Encodes a value with the order of its own position, as a descending component needs other bytes
// than an ascending one. A position past the last field counts as ascending, and so does any order
// other than descending.
Result<std::string> compoundIndex::encodeCompoundComponentAt(size_t pos, const Value& v) const {
  SortOrder order = pos < fields_.size() ? fields_[pos].Order : SortAscending;
  return encodeCompoundComponentForOrder(v, order == SortDescending ? SortDescending : SortAscending, isText());
}

// first shifts the positions, so part of a tuple can be encoded on its own: with first = 1,
// tuple[0] gets the order of fields_[1]. Each component is closed by a separator, the last one
// too, so a component "a" is not taken for the start of "ab".
Result<std::string> compoundIndex::encodeCompoundTuple(const Value::List& tuple, size_t first) const {
  std::string out;
  for (size_t i = 0; i < tuple.size(); ++i) {
    auto c = encodeCompoundComponentAt(first + i, tuple[i]);
    if (!c) return Unexpected(c.error());
    out += *c;
    out += kKeySep;
  }
  return out;
}

Result<std::vector<std::string>> compoundIndex::formatCompoundIndexKeys(const Value& values,
                                                                        const std::string& id) const {
  // A value that is not a list, or has the wrong length, gives no keys and no error.
  const Value::List* entries = values.If<Value::List>();
  if (!entries || entries->size() != fields_.size()) return std::vector<std::string>{};
  // A document whose presence component is not true has no entry.
  for (size_t k = 0; k < fields_.size(); ++k)
    if (fields_[k].Presence && !((*entries)[k].Is<bool>() && (*entries)[k].Get<bool>()))
      return std::vector<std::string>{};
  // The values of each component: the elements of a non-empty list, else the value itself. An
  // element the component encoding refuses counts as null, so the document keeps its entries.
  std::vector<std::vector<Value>> comps;
  comps.reserve(entries->size());
  size_t product = 1;
  for (size_t k = 0; k < entries->size(); ++k) {
    const Value& e = (*entries)[k];
    const Value::List* l = extractSliceValues(e);
    std::vector<Value> vals;
    if (l && !l->empty()) {
      // Only list elements are replaced by null. A value outside a list goes on unchanged, and if
      // it cannot be encoded, encodeCompoundTuple below fails and the whole call returns that
      // error.
      for (const auto& el : *l) vals.push_back(encodeCompoundComponentAt(k, el) ? el : Value());
    } else {
      vals.push_back(e);
    }
    // Once past the limit the product stops growing, so it cannot overflow however many lists
    // follow. With a limit of, say, 1000, sizes 600 and 2 give 1200, and a third component no
    // longer multiplies it.
    product = product > kMaxCompoundTuples ? product : product * vals.size();
    comps.push_back(std::move(vals));
  }
  std::vector<Value::List> tuples;
  if (product > kMaxCompoundTuples) {
    // Too many combinations: the document gets a single key made of its values as they stand, with
    // lists whole, which bounds the entries one document can cause. comps is not used here, so the
    // replacement by null does not apply to this tuple.
    tuples.push_back(*entries);
  } else {
    // Builds the cross product, starting from one empty tuple; starting from none would leave
    // nothing to extend. For ["a","b"] and [1,2] it goes from () to (a), (b) and then to (a,1),
    // (a,2), (b,1), (b,2). No component is ever without a value, so the result is never empty.
    tuples.emplace_back();
    for (const auto& vals : comps) {
      std::vector<Value::List> next;
      next.reserve(tuples.size() * vals.size());
      for (const auto& t : tuples)
        for (const auto& v : vals) {
          Value::List nt = t;
          nt.push_back(v);
          next.push_back(std::move(nt));
        }
      tuples = std::move(next);
    }
  }
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& t : tuples) {
    auto enc = encodeCompoundTuple(t, 0);
    if (!enc) return Unexpected(enc.error());
    std::string k = prefix_ + *enc + id;
    // Repeats are dropped by encoded key: ["a","a"] gives one key, and so do two refused elements
    // that both became null. The first-seen order is kept.
    if (seen.insert(k).second) keys.push_back(std::move(k));
  }
  return keys;
}

// An encoding error gives an empty list here, so a caller cannot tell it from a document without
// entries. Use formatCompoundIndexKeys where the difference matters.
std::vector<std::string> compoundIndex::entryKeys(const std::string& id, const utilz::JsonObject& doc) const {
  auto keys = formatCompoundIndexKeys(ExtractValue(doc), id);
  return keys ? std::move(*keys) : std::vector<std::string>{};
}

std::string compoundIndex::getDocIDFromKey(std::string_view key) const {
  // A key outside this index has an unknown number of components, so the text after its last
  // separator is taken as the ID.
  if (key.substr(0, prefix_.size()) != prefix_) {
    auto p = key.rfind(kKeySep);
    return p == std::string_view::npos ? std::string() : std::string(key.substr(p + 1));
  }
  // Steps over one separator per field and takes all that is left, so an ID may itself hold the
  // separator. With two fields, c1 SEP c2 SEP x SEP y gives the ID x SEP y. This holds only as
  // long as an encoded component contains no separator byte.
  size_t pos = prefix_.size();
  for (size_t i = 0; i < fields_.size(); ++i) {
    auto p = key.find(kKeySep, pos);
    // Fewer separators than fields: not a full entry, reported as an empty ID.
    if (p == std::string_view::npos) return {};
    pos = p + 1;
  }
  return std::string(key.substr(pos));
}

// ---- writes --------------------------------------------------------------------------------

Error compoundIndex::AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) {
  // The keys are made before the batch is touched, so an encoding error adds nothing to it. If a
  // Put fails midway, earlier entries are already in the batch, and the caller must drop it.
  auto keys = formatCompoundIndexKeys(value, id);
  if (!keys) return keys.error();
  for (const auto& k : *keys)
    if (Error e = batch.Put(k, "")) return wrapErr(e, "failed to add compound index entry");
  // A document that gets no entries does not set the marker, even if one of its fields holds a
  // list; marksList decides in the same way.
  return noteListsWithBatch(!keys->empty() && holdsList(value), batch);
}

// Leaves the list marker alone, since other documents may still have list entries.
Error compoundIndex::RemoveWithBatch(const std::string& id, const Value& value, EngineBatch& batch) {
  auto keys = formatCompoundIndexKeys(value, id);
  if (!keys) return keys.error();
  for (const auto& k : *keys)
    if (Error e = batch.Delete(k)) return wrapErr(e, "failed to remove compound index entry");
  return {};
}

// Writes only the difference between the two key sets. With a list going from ["a","b"] to
// ["b","c"] and the other fields unchanged, the key for a is deleted, the one for c is put, and
// the one for b is not touched.
Error compoundIndex::UpdateWithBatch(const std::string& id, const Value& oldValue, const Value& newValue,
                                     EngineBatch& batch) {
  auto oldKeys = formatCompoundIndexKeys(oldValue, id);
  if (!oldKeys) return oldKeys.error();
  auto newKeys = formatCompoundIndexKeys(newValue, id);
  if (!newKeys) return newKeys.error();
  std::set<std::string> o(oldKeys->begin(), oldKeys->end()), n(newKeys->begin(), newKeys->end());
  for (const auto& k : *oldKeys)
    if (!n.count(k))
      if (Error e = batch.Delete(k)) return wrapErr(e, "failed to delete old compound index entry");
  for (const auto& k : *newKeys)
    if (!o.count(k))
      if (Error e = batch.Put(k, "")) return wrapErr(e, "failed to add new compound index entry");
  return noteListsWithBatch(!newKeys->empty() && holdsList(newValue), batch);
}

// Runs fill on a fresh batch and commits it, so all of its writes take effect together or not at
// all. An early return rolls the batch back through the guard.
Error compoundIndex::commitOwn(const std::function<Error(EngineBatch&)>& fill, std::string_view commitMessage) {
  auto made = engine_->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create compound index batch");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  if (Error e = fill(**made)) return e;
  // The message is passed as an argument of "%s", so a percent sign in it would not be read as a
  // format.
  if (Error e = (*made)->Commit(Context())) return wrapErr(e, "%s", commitMessage);
  return {};
}

// There is no uniqueness check as in orvelIndex::Add: newCompoundIndex accepts only general and
// text indices.
Error compoundIndex::Add(const std::string& id, const Value& value) {
  return commitOwn([&](EngineBatch& b) { return AddWithBatch(id, value, b); }, "failed to commit compound index add");
}
Error compoundIndex::Remove(const std::string& id, const Value& value) {
  return commitOwn([&](EngineBatch& b) { return RemoveWithBatch(id, value, b); },
                   "failed to commit compound index remove");
}
Error compoundIndex::Update(const std::string& id, const Value& oldValue, const Value& newValue) {
  return commitOwn([&](EngineBatch& b) { return UpdateWithBatch(id, oldValue, newValue, b); },
                   "failed to commit compound index update");
}

Error compoundIndex::Clear() {
  auto made = engine_->NewBatch(0);
  if (!made) return wrapErr(made.error(), "failed to create compound index clear batch");
  ScopeExit guard([&b = **made] {
    IgnoreError(b.Rollback(), "drops the batch unless committed; a rollback only frees it");
  });  // drops the batch unless committed
  if (Error e = ClearWithBatch(**made)) return e;
  if (Error e = (*made)->Commit(Context())) return wrapErr(e, "failed to commit compound index clear");
  // The flag is read back from the store, not simply set to false, because a write that committed
  // in the meantime may have put the marker again.
  return loadListMarker(*engine_);
}

// The keys to delete are read from the engine, so entries that were put earlier in this same batch
// are not among them.
Error compoundIndex::ClearWithBatch(EngineBatch& batch) {
  if (Error e = deleteKeysWithBatch(*engine_, prefix_, batch, "failed to iterate compound index entries",
                                    "failed to add compound index delete to batch"))
    return e;
  return clearListMarkerWithBatch(batch);
}

// ---- lookups -------------------------------------------------------------------------------

std::shared_ptr<indexCursor> compoundIndex::windowCursor(const keyWindow& w, bool reverse, int64_t limit) const {
  // The cursor and its callback hold shared pointers to the index, which keeps it alive while the
  // cursor is in use. shared_from_this needs an index already owned by a shared_ptr, as the
  // factory functions make it.
  auto c = std::make_shared<compoundIndexCursor>();
  auto self = shared_from_this();
  c->index = self;
  c->engine = engine_;
  c->docIDOf = [self](std::string_view k) { return self->getDocIDFromKey(k); };
  c->prefix = prefix_;
  // A reverse walk begins at the upper bound and ends at the lower one, so the two bounds trade
  // places.
  c->startKey = reverse ? w.upper : w.lower;
  c->endKey = reverse ? w.lower : w.upper;
  c->reverse = reverse;
  c->totalLimit = limit;
  return c;
}

Result<IndexCursorPtr> compoundIndex::openPrefixCursor(const Value::List& prefixValues, const Value& lower,
                                                       const Value& upper, int64_t limit, bool reverse) const {
  // A null bound is flagged as such in its scanBound: FindCursor passes two nulls to get
  // everything under the prefix. Null therefore means no bound here, not a value to start from.
  scanBound lo{lower, true, lower.IsNull()}, hi{upper, true, upper.IsNull()};
  auto w = keyRangeFor(prefixValues, lo, hi);
  if (!w) return Unexpected(w.error());
  return IndexCursorPtr(windowCursor(*w, reverse, limit));
}

namespace {
// prefixValuesOf reads a Find value: a list of 1..N non-null values, or one value. Nothing when
// the value cannot be looked up.
std::optional<Value::List> prefixValuesOf(const Value& value, size_t n) {
  if (value.IsNull()) return std::nullopt;
  if (const auto* l = value.If<Value::List>()) {
    // A list is read as one value per leading component, so it may be shorter than the index but
    // not longer. On fields (a, b), {1} looks up each entry with a = 1, and {1, 2} narrows that to
    // b = 2.
    if (l->empty() || l->size() > n) return std::nullopt;
    for (const auto& v : *l)
      if (v.IsNull()) return std::nullopt;
    return *l;
  }
  return Value::List{value};
}
}  // namespace

Result<IndexCursorPtr> compoundIndex::FindCursor(const Value& value, int64_t limit) {
  auto pv = prefixValuesOf(value, fields_.size());
  if (!pv) {
    // A value that cannot be looked up gives a finished cursor over an empty window, not an error,
    // so callers can read it like any other cursor.
    auto c = windowCursor(keyWindow{prefix_, prefix_}, false, limit);
    c->done = true;
    return IndexCursorPtr(c);
  }
  return openPrefixCursor(*pv, Value(), Value(), limit, false);
}

Result<std::vector<std::string>> compoundIndex::Find(const Value& value, int64_t limit) {
  if (!prefixValuesOf(value, fields_.size())) return std::vector<std::string>{};
  auto c = FindCursor(value, limit);
  if (!c) return Unexpected(c.error());
  auto out = collectIndexCursor(**c, limit);
  IgnoreError((*c)->Close(), "the cursor was only read; its close has nothing to report");
  return out;
}

// The batch is ignored and only the engine is read, unlike orvelIndex::FindWithBatch, so the
// result does not take in entries still pending in the batch.
Result<std::vector<std::string>> compoundIndex::FindWithBatch(const Value& value, int64_t limit, EngineBatch*) {
  return Find(value, limit);
}

// With no prefix values given, the bounds apply to the first component.
Result<IndexCursorPtr> compoundIndex::FindRangeCursor(const Value& lower, const Value& upper, int64_t limit) {
  return openPrefixCursor({}, lower, upper, limit, false);
}

Result<IndexCursorPtr> compoundIndex::FindRangeReverseCursor(const Value& upper, const Value& lower, int64_t limit) {
  return openPrefixCursor({}, lower, upper, limit, true);
}

Result<std::vector<std::string>> compoundIndex::FindRange(const Value& lower, const Value& upper, int64_t limit) {
  auto c = FindRangeCursor(lower, upper, limit);
  if (!c) return Unexpected(c.error());
  auto out = collectIndexCursor(**c, limit);
  IgnoreError((*c)->Close(), "the cursor was only read; its close has nothing to report");
  return out;
}

Result<std::vector<std::string>> compoundIndex::FindRangeReverse(const Value& upper, const Value& lower,
                                                                 int64_t limit) {
  auto c = FindRangeReverseCursor(upper, lower, limit);
  if (!c) return Unexpected(c.error());
  auto out = collectIndexCursor(**c, limit);
  IgnoreError((*c)->Close(), "the cursor was only read; its close has nothing to report");
  return out;
}

Result<std::vector<std::string>> compoundIndex::Exists(int64_t limit) {
  // The empty prefix means that no leading component is fixed to a value.
  auto w = existsRangeAfter({});
  if (!w) return Unexpected(w.error());
  auto c = windowCursor(*w, false, limit);
  auto out = collectIndexCursor(*c, limit);
  IgnoreError(c->Close(), "the cursor was only read; its close has nothing to report");
  return out;
}

Result<std::vector<std::string>> compoundIndex::NotExists(int64_t limit) {
  auto c = windowCursor(nullRange(), false, limit);
  auto out = collectIndexCursor(*c, limit);
  IgnoreError(c->Close(), "the cursor was only read; its close has nothing to report");
  return out;
}

// entries counts keys, not documents: one document with a two-element list counts twice. The count
// walks the whole index, so its cost grows with the index.
Result<IndexStats> compoundIndex::Stats() {
  auto entries = countKeys(*engine_, prefix_);
  if (!entries) return Unexpected(wrapErr(entries.error(), "failed to collect compound index stats"));
  Value::List fields;
  for (const auto& f : fields_)
    fields.push_back(Value(Value::Map{{"field", f.Field}, {"order", static_cast<int64_t>(f.Order)}}));
  IndexStats m;
  m["name"] = name_;
  m["collection"] = collection_;
  m["field"] = Field();
  m["fields"] = std::move(fields);
  // The type is given as a name here, while orvelIndex::Stats gives its number, and the count is
  // under "entries" instead of "entry_count". Code that reads both kinds of statistics has to know
  // the difference.
  m["type"] = std::string(IndexTypeName(static_cast<int>(indexType_)));
  m["entries"] = *entries;
  m["compound"] = true;
  return m;
}

}  // namespace vorn::orvel::db
