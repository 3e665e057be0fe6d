// finder_scan.cpp — the executor of index scans: a plan's index windows made into scan
// specifications, the scans run through their cursors with the plan's filters, and the candidates
// loaded for the residual filter.
//
// Index keys are not an exact image of the values (finder_index.cpp), so a scan only narrows the
// candidates: numeric bounds are widened to inclusive ones, and a bound whose class keys do not
// order is answered from the whole index.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "orvel/db/collection_impl.h"
#include "orvel/db/compare.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/index/index_key.h"
#include "orvel/db/query/finder.h"
#include "orvel/db/query/finder_conditions.h"
#include "orvel/errors.h"

namespace vorn::orvel::db {

using detail::indexable;
using detail::isRangeOp;
using detail::rangeParts;

namespace {

// widen makes a bound safe on lossy keys: a number bound is read inclusively, a bound that is
// not a finite number-or-other value is left open.
// Numbers below 1e-6 either way share keys near the key of zero out of their order, so a bound
// among them is moved out to 1e-6 on its own side.
scanBound widen(scanBound b, bool upper) {
  if (b.open) return b;
  if (isNumberValue(b.value)) {
    // Only number bounds become inclusive here; a text or boolean bound keeps the flag it came
    // with. For 5 < x the scan therefore also reads the entries of 5, and the residual filter
    // drops them.
    b.inclusive = true;
    if (auto n = asNumber(b.value); n && n->kind == numeric::Floating && !std::isfinite(n->f)) {
      b.open = true;
    } else if (n) {
      double x = n->kind == numeric::Floating ? n->f : n->kind == numeric::Signed ? static_cast<double>(n->i) : 1e300;
      // The side decides the direction, not the sign of the value: a lower bound of 0 or 5e-7
      // becomes -1e-6, and an upper bound of 0 or -5e-7 becomes 1e-6. The window can only grow by
      // this.
      if (std::fabs(x) < 1e-6) b.value = Value(upper ? 1e-6 : -1e-6);
    }
  }
  return b;
}

// keyOrderedBound: key windows follow the value order of booleans, numbers and texts only; a
// bound of another class (none, an empty list, an object) is answered from the whole index.
bool keyOrderedBound(const scanBound& b) {
  // An open bound has no value to classify and limits nothing, so it passes.
  if (b.open) return true;
  int c = valueClass(b.value);
  return c == classBool || c == classNumber || c == classText;
}

// oneBoundOverLists: a list meets two bounds through two of its elements, neither of them
// between the bounds, so a window of both would miss it. An index that has held a list is
// scanned from the lower bound alone, and the residual filter tests the upper one.
void oneBoundOverLists(const IndexPtr& idx, scanBound& lo, scanBound& hi) {
  // With one side open there is no pair of bounds for a list to straddle. With both set, the list
  // [1, 20] meets 5 < x < 10, since 20 is above 5 and 1 is below 10, yet neither entry lies in the
  // window from 5 to 10.
  if (lo.open || hi.open) return;
  const auto* m = dynamic_cast<const listMarker*>(idx.get());
  if (m != nullptr && m->heldLists()) hi = scanBound{};
}

}  // namespace

// ---- scan specifications ---------------------------------------------------------------------

Result<collectionFinder::scanSpec> collectionFinder::windowSpec(const IndexPtr& idx, const keyWindow& w, bool reverse) {
  // Builds a specification without reading anything: the cursor is made when open is called, with
  // the entry limit known only then. The closures hold the index and the engine by shared pointer,
  // so a specification stays usable after the caller drops its own references.
  scanSpec s;
  s.window = w;
  auto engine = db_->EngineOf();
  if (!engine) return Unexpected(engine.error());
  std::shared_ptr<Engine> eng = *engine;
  if (auto ci = std::dynamic_pointer_cast<compoundIndex>(idx)) {
    // A compound index makes its own cursor and takes the direction and limit directly. The other
    // two kinds share the indexCursor set up further down and differ only in prefix and in how a
    // document id is cut from a key.
    s.open = [ci, w, reverse](int64_t limit) -> Result<IndexCursorPtr> {
      return IndexCursorPtr(ci->windowCursor(w, reverse, limit));
    };
    s.entryKeys = [ci](const std::string& id, const utilz::JsonObject& body) { return ci->entryKeys(id, body); };
    return s;
  }
  std::function<std::string(std::string_view)> docIDOf;
  std::string prefix;
  if (auto si = std::dynamic_pointer_cast<orvelIndex>(idx)) {
    docIDOf = [si](std::string_view k) { return si->getDocIDFromKey(k); };
    prefix = si->entryPrefix();
    s.entryKeys = [si](const std::string& id, const utilz::JsonObject& body) { return si->entryKeys(id, body); };
  } else if (auto vi = std::dynamic_pointer_cast<virtualIdIndex>(idx)) {
    // The id index sets no entryKeys, and coveredByEarlierPage answers false for such a
    // specification.
    docIDOf = [](std::string_view k) { return extractDocumentID(k); };
    prefix = vi->docPrefix();
  } else {
    return Unexpected(NewError(Sprintf("index %s cannot be streamed", idx->Name())));
  }
  s.open = [eng, docIDOf, prefix, w, reverse](int64_t limit) -> Result<IndexCursorPtr> {
    auto c = std::make_shared<indexCursor>();
    c->engine = eng;
    c->docIDOf = docIDOf;
    c->prefix = prefix;
    // The start key is the end at which reading begins, so a reverse scan starts from the upper
    // edge of the window and runs down to the lower one.
    c->startKey = reverse ? w.upper : w.lower;
    c->endKey = reverse ? w.lower : w.upper;
    c->reverse = reverse;
    // scanCursor passes 0 here when it has no read cap, and otherwise the entries left of its
    // budget.
    c->totalLimit = limit;
    return IndexCursorPtr(c);
  };
  return s;
}

// Turns the conditions on one index into scans. One condition is chosen to drive the scan, except
// that range conditions are merged; the others are not looked at here and are left to the residual
// filter. An empty vector is a valid answer and means that no entry can match, so nothing is
// opened.
Result<std::vector<collectionFinder::scanSpec>> collectionFinder::conditionSpecs(
    const IndexPtr& idx, const std::vector<IndexableCondition>& conds, bool reverse) {
  auto si = std::dynamic_pointer_cast<orvelIndex>(idx);
  auto ci = std::dynamic_pointer_cast<compoundIndex>(idx);
  auto vi = std::dynamic_pointer_cast<virtualIdIndex>(idx);
  auto one = [](Result<scanSpec> s) -> Result<std::vector<scanSpec>> {
    if (!s) return Unexpected(s.error());
    return std::vector<scanSpec>{std::move(*s)};
  };
  auto win = [&](Result<keyWindow> w) -> Result<std::vector<scanSpec>> {
    if (!w) return Unexpected(w.error());
    return one(windowSpec(idx, *w, reverse));
  };
  auto empty = [&] { return std::vector<scanSpec>{}; };
  // Gives the window of one value. For a compound index a non-empty list is read as values for the
  // leading fields: ["a", 3] on an index of three fields fixes the first two, while a list longer
  // than the field count yields no scan. Other values, the empty list included, fix the first
  // field alone.
  auto equality = [&](const Value& v) -> Result<std::vector<scanSpec>> {
    if (si) return win(si->equalityRange(v));
    if (ci) {
      Value::List prefix;
      if (const auto* l = extractSliceValues(v); l != nullptr && !l->empty())
        prefix = *l;
      else
        prefix.push_back(v);
      if (prefix.size() > ci->Fields().size()) return empty();
      return win(ci->keyRangeFor(prefix, scanBound{}, scanBound{}));
    }
    if (vi) {
      if (v.IsNull()) return empty();
      return win(vi->docKeyRange(v, true, false, v, true, false));
    }
    // Any other kind of index is asked through its own FindCursor. Such a specification has no
    // window and no entry keys, and the requested direction is not passed on.
    auto open = [idx, v](int64_t limit) { return idx->FindCursor(v, limit); };
    return std::vector<scanSpec>{scanSpec{open, {}, nullptr}};
  };
  // Without conditions the whole index is walked, which needs one of the three kinds that can
  // stream their keys.
  if (conds.empty()) {
    if (si) return win(si->fullRange(true));
    if (ci) return win(ci->keyRangeFor({}, scanBound{}, scanBound{}));
    if (vi) return win(vi->docKeyRange({}, false, true, {}, false, true));
    return Unexpected(NewError(Sprintf("index %s cannot be streamed", idx->Name())));
  }
  // Ranks the operators by preference as the driver of the scan, equality first and ranges last.
  // An operator ranked 0 cannot drive a scan, and if no condition ranks higher the build fails.
  auto cls = [](std::string_view op) {
    if (op == OpEq) return 6;
    if (op == OpContains) return 5;
    if (op == OpIn) return 4;
    if (op == OpStartsWith) return 3;
    if (op == OpExists) return 2;
    return isRangeOp(op) ? 1 : 0;
  };
  const IndexableCondition* chosen = nullptr;
  int best = 0;
  // The comparison is strict, so of two conditions with equal rank the first one wins. Given x >
  // 5, x in [7, 9] and x = 7, the equality is chosen and the other two are left out of the window.
  for (const auto& c : conds)
    if (cls(c.op) > best) {
      best = cls(c.op);
      chosen = &c;
    }
  if (chosen == nullptr) return Unexpected(NewError(Sprintf("no indexable condition on field %s", idx->Field())));
  const Value& v = chosen->value;
  if (chosen->op == OpEq || chosen->op == OpContains) return equality(v);
  if (chosen->op == OpIn) {
    // A value that is not a list counts as a list of one. An empty list leaves no values and so
    // produces no scans.
    Value::List values;
    if (const auto* l = extractSliceValues(v))
      values = *l;
    else
      values.push_back(v);
    std::vector<std::pair<std::string, Value>> keyed;
    std::unordered_set<std::string> seen;
    // Values are told apart by their index key, because two values with one key would scan the
    // same window twice. Keeping only the first loses nothing: its window holds the entries of
    // both.
    for (const auto& x : values) {
      std::string key;
      if (si)
        key = si->mustEncodeIndexValue(x);
      else if (ci) {
        // Only the first component is encoded, as the key is needed here just for ordering and for
        // spotting duplicates. If it cannot be encoded, the rendered value takes its place.
        auto enc = ci->encodeCompoundComponentAt(0, x);
        key = enc ? *enc : renderValue(x);
      } else
        key = renderValue(x);
      if (seen.insert(key).second) keyed.emplace_back(std::move(key), x);
    }
    // The scans run one after another, so sorting the values by key, and backwards for a reverse
    // scan, makes the windows follow each other in index order.
    std::stable_sort(keyed.begin(), keyed.end(), [reverse](const auto& a, const auto& b) {
      return reverse ? a.first > b.first : a.first < b.first;
    });
    std::vector<scanSpec> out;
    for (const auto& [_, x] : keyed) {
      auto s = equality(x);
      if (!s) return Unexpected(s.error());
      for (auto& sp : *s) out.push_back(std::move(sp));
    }
    return out;
  }
  if (chosen->op == OpExists) {
    // The negated form looks for the opposite set: the null entries of a single-field or compound
    // index. On the id index it gives no scan at all.
    bool wanted = !chosen->negated;
    if (si) return win(wanted ? si->fullRange(true) : si->equalityRange(Value()));
    if (ci) return wanted ? win(ci->existsRangeAfter({})) : win(Result<keyWindow>(ci->nullRange()));
    if (vi) return wanted ? win(vi->docKeyRange({}, false, true, {}, false, true)) : empty();
    return Unexpected(NewError(Sprintf("index %s cannot serve an exists scan", idx->Name())));
  }
  if (chosen->op == OpStartsWith) {
    const auto* s = v.If<std::string>();
    if (s == nullptr) return Unexpected(NewError("starts with needs a string"));
    if (si) return win(si->prefixRange(*s));
    // The window runs from the text to the text followed by byte 0xff. That byte does not occur in
    // UTF-8, so for "ab" every longer UTF-8 text that begins with "ab" sorts below the upper
    // bound.
    if (ci)
      return win(ci->keyRangeFor({}, scanBound{Value(*s), true, false}, scanBound{Value(*s + "\xff"), true, false}));
    if (vi) return win(vi->docKeyRange(Value(*s), true, false, Value(*s + "\xff"), true, false));
    return Unexpected(NewError(Sprintf("index %s cannot serve a prefix scan", idx->Name())));
  }
  // All range conditions are folded into one pair of bounds. The order of the next steps matters:
  // widen may open a bound that is not finite, and only what remains is checked for key order. If
  // either bound fails that check both are dropped, and the list rule then sees the final pair.
  auto [lo, hi] = mergeRangeBounds(rangeParts(conds));
  lo = widen(lo, false);
  hi = widen(hi, true);
  if (!keyOrderedBound(lo) || !keyOrderedBound(hi)) lo = hi = scanBound{};
  oneBoundOverLists(idx, lo, hi);
  // Two open bounds ask for the full range of the index instead of a window built from bounds.
  if (si) return win(lo.open && hi.open ? Result<keyWindow>(si->fullRange(true)) : si->keyRangeFor(lo, hi, false));
  if (ci) return win(ci->keyRangeFor({}, lo, hi));
  if (vi) return win(vi->docKeyRange(lo.value, lo.inclusive, lo.open, hi.value, hi.inclusive, hi.open));
  return Unexpected(NewError(Sprintf("index %s cannot serve a range scan", idx->Name())));
}

// Picks the scans for the plan's strategy and settles three things scanCursor depends on: the
// residual tree, whether a later page may resume from a key, and whether an entry key alone can
// decide a match.
Result<collectionFinder::scanPlan> collectionFinder::buildScanPlan(const QueryPlan& plan) {
  if (!plan.primaryIndex) return Unexpected(NewError(Sprintf("strategy %s needs an index", plan.strategy)));
  const bool reverse = plan.reverse();
  scanPlan sp;
  sp.residual = plan.postScanConditionTree;
  if (plan.strategy == "compound_index_scan") {
    auto ci = std::dynamic_pointer_cast<compoundIndex>(plan.primaryIndex);
    if (!ci) return Unexpected(NewError("compound index scan requires a compound index"));
    // These bounds apply to the field after the prefix values and get the same treatment as those
    // of a single-field range. They go unused when the plan asks only that the next field exists.
    scanBound lo = widen(plan.compoundRangeLo, false), hi = widen(plan.compoundRangeHi, true);
    if (!keyOrderedBound(lo) || !keyOrderedBound(hi)) lo = hi = scanBound{};
    oneBoundOverLists(ci, lo, hi);
    auto w = plan.compoundSuffixExists ? ci->existsRangeAfter(plan.compoundPrefixValues)
                                       : ci->keyRangeFor(plan.compoundPrefixValues, lo, hi);
    if (!w) return Unexpected(w.error());
    auto s = windowSpec(ci, *w, reverse);
    if (!s) return Unexpected(s.error());
    sp.specs.push_back(std::move(*s));
    // There is a single window, so one key is enough to mark where a page ended.
    sp.resumable = true;
  } else if (plan.strategy == "or_multi_scan") {
    // Each term is scanned on the index of its own field. A term without an index fails the build,
    // because leaving it out would lose its matches. A document found by several terms is reported
    // once, through the seen set of scanCursor.
    for (const auto& c : plan.indexConditions) {
      auto it = indexMap_.find(c.field);
      if (it == indexMap_.end()) return Unexpected(NewError(Sprintf("no index on field %s for an OR term", c.field)));
      auto specs = conditionSpecs(it->second, {c}, false);
      if (!specs) return Unexpected(specs.error());
      for (auto& s : *specs) sp.specs.push_back(std::move(s));
    }
  } else {
    auto specs = conditionSpecs(plan.primaryIndex, plan.indexConditions, reverse);
    if (!specs) return Unexpected(specs.error());
    sp.specs = std::move(*specs);
    // A resume key is one position in one key range. An in-condition with three distinct keys
    // gives three windows, and such a scan is not resumable.
    sp.resumable = sp.specs.size() == 1;
  }
  // Keys only narrow the candidates (see the top of this file): with any condition the tree runs.
  if (sp.residual == nullptr && !normalizeQuery(qb_.rootGroup.get()).conditions.empty())
    sp.residual = qb_.rootGroup.get();
  // The residual tree stays set even then: scanCursor skips it only for entries whose key passes
  // its own check.
  if (plan.strategy == "index_scan" && sp.specs.size() == 1 && keyDecidesTree(plan)) sp.specs[0].exact = true;
  return sp;
}

bool collectionFinder::keyDecidesTree(const QueryPlan& plan) const {
  // One plain equality with a text on a top-level field of a general or unique single-field
  // index, and nothing else in the tree. Its entry key holds the text as it is, and the text can
  // be the key of no other stored value: not of a number (those keys start with a digit or a
  // sign), a boolean ("t", "f"), a null, a list or an object (control bytes, "[" and "{"). An
  // entry exists for the text itself and for each list element equal to it, and the equality
  // holds for both.
  auto si = std::dynamic_pointer_cast<orvelIndex>(plan.primaryIndex);
  // A false answer from this function costs only speed, since the residual filter then runs on
  // every candidate. Text indexes and dotted paths are therefore turned away at once.
  if (!si || si->isText() || si->Field().find('.') != std::string::npos) return false;
  if (plan.indexConditions.size() != 1) return false;
  const auto& c = plan.indexConditions.front();
  if (c.op != OpEq || c.negated || c.field != si->Field()) return false;
  const auto* s = c.value.If<std::string>();
  // Examples: "paid" and "_x" pass, while "t", "42" and "-x" do not, as each of those could be the
  // key of a value that is not a text.
  if (s == nullptr || s->empty() || *s == "t" || *s == "f") return false;
  const unsigned char first = static_cast<unsigned char>((*s)[0]);
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (!letter && first != '_' && first != '/') return false;
  if (std::any_of(s->begin(), s->end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; })) return false;
  // The tree itself must consist of the very condition the plan scans. With a second condition, or
  // another value, an entry key would prove only part of the query.
  normalizedQuery nq = normalizeQuery(qb_.rootGroup.get());
  if (!nq.rootIsPlainAnd || nq.conditions.size() != 1) return false;
  const auto& only = nq.conditions.front();
  return only.op == OpEq && !only.negated && only.field == c.field && only.value == c.value;
}

// The intersection comes before the run because it adds the id filters, and possibly the empty
// flag, to the scan plan. Both ways of running get the same read cap, the hard limit plus
// probeExtra_.
Result<std::vector<std::string>> collectionFinder::executeScanPlan(const Context& ctx, const QueryPlan& plan,
                                                                   int64_t skip, int64_t max) {
  auto sp = buildScanPlan(plan);
  if (!sp) return Unexpected(sp.error());
  if (Error e = applyIntersection(ctx, plan, *sp)) return Unexpected(e);
  if (plan.indexSorted) return executeSortedScan(ctx, plan, *sp, skip, max, probeExtra_ + hardLimit());
  return scanCursor(ctx, *sp, skip, max, probeExtra_ + hardLimit());
}

// Reads the ids for further conditions from their own indexes, so that scanCursor can reject a
// candidate before loading its document. A set too large to read is skipped with a warning rather
// than failing the query.
Error collectionFinder::applyIntersection(const Context& ctx, const QueryPlan& plan, scanPlan& sp) {
  if (plan.intersect.empty() || !plan.nq) return {};
  const int64_t cap = hardLimit();
  for (const auto& leaf : plan.intersect) {
    auto set = readIntersectionSet(ctx, cap, leaf.cond, leaf.index);
    if (!set) return set.error();
    if (!set->has_value()) {
      planWarnings_.push_back(Sprintf(
          "the bucket of index '%s' for the condition on field '%s' holds more than the read cap of %d entries and was "
          "not intersected; the condition is evaluated by the residual filter",
          leaf.index->Name(), leaf.cond.field, cap));
      continue;
    }
    // One empty set means no document can pass every filter, and scanCursor then returns without
    // opening a cursor.
    if ((*set)->empty()) sp.empty = true;
    sp.filters.push_back(std::move(**set));
  }
  return {};
}

// Has three outcomes: an error, no set when there are more than cap entries, or the full set,
// which may be empty. The last two must be kept apart, since an empty set rules out all candidates
// and a missing one rules out none.
Result<std::optional<std::unordered_set<std::string>>> collectionFinder::readIntersectionSet(
    const Context& ctx, int64_t cap, const IndexableCondition& cond, const IndexPtr& idx) {
  using Out = std::optional<std::unordered_set<std::string>>;
  auto specs = conditionSpecs(idx, {cond}, false);
  if (!specs) return Unexpected(specs.error());
  std::unordered_set<std::string> ids;
  ids.reserve(64);
  int64_t batch = db_->FinderBatchSize();
  int64_t pageSize = batch >= 1 && batch <= 1024 ? batch : 1024;
  int64_t read = 0;
  for (const auto& spec : *specs) {
    // One entry more than the remaining budget is requested so that an overflow shows. With a cap
    // of 100, exactly 100 entries give a complete set, and the 101st makes the read give up. The
    // budget is shared by all scans of the condition.
    auto opened = spec.open(cap - read + 1);
    if (!opened) return Unexpected(opened.error());
    IndexCursorPtr cursor = *opened;
    while (cursor->HasMore()) {
      if (Error e = ctx.Err()) {
        IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
        return Unexpected(e);
      }
      auto page = cursor->Next(pageSize);
      if (!page) {
        IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
        return Unexpected(page.error());
      }
      if (page->empty()) break;
      // Entries are counted before the cap is tested, so the figure includes reads that are then
      // abandoned.
      intersectionEntries_ += static_cast<int64_t>(page->size());
      read += static_cast<int64_t>(page->size());
      if (read > cap) {
        IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
        return Out{};
      }
      ids.insert(page->begin(), page->end());
    }
    IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
  }
  return Out(std::move(ids));
}

// Returns a page of ids with their entry keys, where keys[i] belongs to the id at i. A cursor that
// offers no keys gives an empty key list, so callers must compare an index with keys.size() first.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> nextIndexPage(IndexCursor& cursor, int64_t n) {
  using Page = std::pair<std::vector<std::string>, std::vector<std::string>>;
  if (auto* keyed = dynamic_cast<keyedIndexCursor*>(&cursor)) return keyed->NextKeys(n);
  auto got = cursor.Next(n);
  if (!got) return Unexpected(got.error());
  return Page{std::move(*got), std::vector<std::string>{}};
}

bool collectionFinder::passesFilters(const scanPlan& sp, const std::string& id) {
  for (const auto& f : sp.filters)
    if (!f.contains(id)) return false;
  return true;
}

// A configured limit below 1 is replaced by 100000, so the caps built on it are positive.
int64_t collectionFinder::hardLimit() const {
  int64_t h = db_->ResultSetHardLimit();
  return h < 1 ? 100000 : h;
}

// Separates a candidate to pass over, returned as an empty optional, from a failure that ends the
// query. Bytes that do not parse and expired documents are passed over like missing ones.
Result<collectionFinder::loadedCandidate> collectionFinder::candidateFrom(Result<std::string> raw, bool needMap) const {
  if (!raw) {
    // A document gone since its entry was read is passed over; a failing read fails the query.
    if (Is(raw.error(), ErrDocumentNotFound)) return loadedCandidate{};
    return Unexpected(raw.error());
  }
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc || (*doc)->Expired()) return loadedCandidate{};
  std::optional<utilz::JsonObject> map;
  // The body is decoded only on request, and before the document is moved into its shared pointer
  // on the next line.
  if (needMap) map = queryBody((*doc)->JSON());
  DocumentPtr d(std::move(*doc));
  return loadedCandidate(std::in_place, std::move(d), std::move(map));
}

Result<collectionFinder::loadedCandidate> collectionFinder::loadCandidate(const Context& ctx, const std::string& id,
                                                                          bool needMap) {
  return candidateFrom(db_->engine().Get(ctx, documentKey(coll_->Name(), id)), needMap);
}

// Loads many documents in one engine call. The result keeps one slot per id in the same order,
// with an empty slot for a document passed over; scanCursor pairs the slots with its ids by
// position. needMap must hold an entry for each id.
Result<std::vector<collectionFinder::loadedCandidate>> collectionFinder::loadCandidates(
    const Context& ctx, const std::vector<std::string>& ids, const std::vector<bool>& needMap) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) keys.push_back(documentKey(coll_->Name(), id));
  auto raws = db_->engine().GetMany(ctx, keys);
  std::vector<loadedCandidate> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < raws.size(); ++i) {
    auto cand = candidateFrom(std::move(raws[i]), needMap[i]);
    if (!cand) return Unexpected(cand.error());
    out.push_back(std::move(*cand));
  }
  return out;
}

// Collects the top-level member names that queryBody will decode, so "address.city" adds
// "address". A field missing from this set would look absent to the filter, which is why
// conditions at every depth, sort fields and the fields of usable indexes all go in.
void collectionFinder::collectBodyFields() {
  bodyFields_.clear();
  auto add = [&](std::string_view path) { bodyFields_.emplace(path.substr(0, path.find('.'))); };
  std::function<void(const ConditionGroup*)> walk = [&](const ConditionGroup* g) {
    if (g == nullptr) return;
    for (const auto& item : g->GetConditions()) {
      if (!item) continue;
      if (const auto* leaf = item->AsExpression())
        add(leaf->GetField());
      else
        walk(item->AsGroup());
    }
  };
  walk(qb_.rootGroup.get());
  for (const auto& s : qb_.sortFields) add(s.Field);
  // An index's entry keys are read from the body only when the plan scans that index: one on a
  // field the query reads, a compound index that holds such a field, or the index the query names.
  const auto queried = bodyFields_;
  auto top = [](std::string_view path) { return std::string(path.substr(0, path.find('.'))); };
  // The test uses the copy taken before this loop. For a query on a, an index on (a, b) adds b,
  // but that does not pull in an index on (b, c), whatever the order of the indexes.
  for (const auto& idx : allIndices_) {
    std::vector<std::string> fields;
    if (auto ci = std::dynamic_pointer_cast<compoundIndex>(idx))
      for (const auto& f : ci->Fields()) fields.push_back(f.Field);
    else
      fields.push_back(idx->Field());
    bool scanned = idx->Name() == qb_.usingIndex;
    for (const auto& f : fields) scanned = scanned || queried.contains(top(f));
    if (scanned)
      for (const auto& f : fields) add(f);
  }
}

utilz::JsonObject collectionFinder::queryBody(std::string_view body) const { return decodeMembers(body, bodyFields_); }

// A list gives a document several entries, and a resumed page starts with an empty seen set, so a
// later entry could return the document again. Its first entry in scan order decides: with keys 3
// and 8 and a forward resume at 5, the 3 lies behind the resume point and the document is dropped.
bool collectionFinder::coveredByEarlierPage(const scanSpec& spec, const utilz::JsonObject& body,
                                            const std::string& id) const {
  if (!spec.entryKeys) return false;
  auto keys = spec.entryKeys(id, body);
  if (keys.size() < 2) return false;
  std::optional<std::string> first;
  for (const auto& k : keys) {
    // The window includes its lower key and excludes its upper one. Entries outside it are
    // ignored, as the scan could not have met them on an earlier page.
    if (k < spec.window.lower || k >= spec.window.upper) continue;
    if (!first || (resumeReverse_ ? k > *first : k < *first)) first = k;
  }
  if (!first) return false;
  return resumeReverse_ ? *first >= resumeKey_ : *first <= resumeKey_;
}

// Runs the scans in order and returns the ids that pass the filters and the residual tree, after
// skip matches and up to max. A max of 0 or less means no limit, as does such a readCap. Documents
// and entry keys of the returned ids are kept in docCache_ and emittedKeys_.
Result<std::vector<std::string>> collectionFinder::scanCursor(const Context& ctx, const scanPlan& sp, int64_t skip,
                                                              int64_t max, int64_t readCap) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(std::clamp<int64_t>(max, 0, 256)));
  std::unordered_set<std::string> seen;
  int64_t batch = db_->FinderBatchSize();
  int64_t pageSize = batch >= 1 && batch <= 1024 ? batch : 1024;
  // Small requests read small pages: skip 10 and max 20 give pages of 30 entries, provided the
  // batch size is larger.
  if (skip + max > 0 && skip + max < pageSize) pageSize = skip + max;
  resumable_ = sp.resumable;
  if (sp.empty) return ids;
  int64_t read = 0, matches = 0;
  bool full = false;
  for (const auto& spec : sp.specs) {
    const bool needMap = sp.residual != nullptr || (!resumeKey_.empty() && spec.entryKeys);
    int64_t limit = 0;
    if (readCap > 0) {
      // The cap covers all scans together. A used-up budget must stop the loop here, because a
      // limit of 0 is what an uncapped scan hands to open.
      limit = readCap - read;
      if (limit <= 0) break;
    }
    auto opened = spec.open(limit);
    if (!opened) return Unexpected(opened.error());
    IndexCursorPtr cursor = *opened;
    auto* raw = dynamic_cast<indexCursor*>(cursor.get());
    // The position must be set before the first page is read. Only an indexCursor accepts it; any
    // other cursor starts from its beginning, and the result is marked as not resumable.
    if (!resumeKey_.empty()) {
      if (raw != nullptr)
        raw->afterKey = resumeKey_;
      else
        resumable_ = false;
    }
    while (cursor->HasMore() && !full) {
      auto got = nextIndexPage(*cursor, pageSize);
      if (!got) {
        IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
        return Unexpected(got.error());
      }
      auto& [page, keys] = *got;
      if (page.empty()) break;
      // This counts index entries, including repeats of one document and ids that a filter rejects
      // later.
      documentsScanned_ += static_cast<int64_t>(page.size());
      read += static_cast<int64_t>(page.size());
      // Candidates are read in runs of as many as could still be needed, each run in one engine
      // pass: every candidate gives at most one match, so no run reads past the one-by-one stop.
      for (size_t next = 0; next < page.size() && !full;) {
        // Example: with max 10 and skip 3 the first run takes up to 13 candidates. Once the 3 are
        // skipped and 4 ids are collected, the next takes up to 6.
        int64_t need = max > 0 ? max - static_cast<int64_t>(ids.size()) + std::max<int64_t>(0, skip - matches)
                               : static_cast<int64_t>(page.size());
        need = std::max<int64_t>(need, 1);
        std::vector<size_t> run;
        std::vector<std::string> runIDs;
        std::vector<bool> runDecided, runMap;
        const size_t room = std::min(page.size() - next, static_cast<size_t>(need));
        run.reserve(room);
        runIDs.reserve(room);
        runDecided.reserve(room);
        runMap.reserve(room);
        for (; next < page.size() && static_cast<int64_t>(run.size()) < need; ++next) {
          if (Error e = ctx.Err()) {
            IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
            return Unexpected(e);
          }
          const std::string& id = page[next];
          // Repeats are dropped before anything is loaded, whether they come from list entries or
          // from another scan. Neither they nor filtered ids take up room in the run.
          if (!seen.insert(id).second) continue;
          if (!passesFilters(sp, id)) continue;
          // An entry of the value itself decides the tree without the document's members.
          const bool decided = spec.exact && next < keys.size() &&
                               keys[next].size() == spec.window.lower.size() + id.size() &&
                               keys[next].starts_with(spec.window.lower) && keys[next].ends_with(id);
          run.push_back(next);
          runIDs.push_back(id);
          // The check demands that the key be the window's lower edge followed directly by the id.
          // Comparing the lengths as well rules out extra bytes between the two.
          runDecided.push_back(decided);
          // A decided candidate still needs its body when resuming, for coveredByEarlierPage. This
          // keeps the two dereferences of map below valid: each is reached only in a case where
          // the body was requested here.
          runMap.push_back(needMap && !(decided && resumeKey_.empty()));
        }
        // An empty run means the rest of the page held only repeats and filtered ids, so the next
        // page is due.
        if (run.empty()) break;
        auto loaded = loadCandidates(ctx, runIDs, runMap);
        if (!loaded) {
          IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
          return Unexpected(loaded.error());
        }
        for (size_t r = 0; r < run.size(); ++r) {
          auto& cand = (*loaded)[r];
          // A document passed over counts neither toward skip nor toward max; a further run makes
          // up for it.
          if (!cand.has_value()) continue;
          const size_t i = run[r];
          const std::string& id = runIDs[r];
          auto& [doc, map] = *cand;
          if (sp.residual != nullptr && !runDecided[r] && !evaluator_.Matches(*map, sp.residual)) continue;
          if (!resumeKey_.empty() && spec.entryKeys && coveredByEarlierPage(spec, *map, id)) continue;
          // Skipping happens after all tests, so skip counts real matches and not index entries.
          if (matches < skip) {
            ++matches;
            continue;
          }
          ids.push_back(id);
          if (i < keys.size() && !keys[i].empty()) emittedKeys_[id] = keys[i];
          docCache_[id] = doc;
          ++matches;
          if (max > 0 && static_cast<int64_t>(ids.size()) >= max) {
            full = true;
            break;
          }
        }
      }
    }
    IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
    if (full) return ids;
  }
  // This point is reached only when max did not end the scan. Reading exactly readCap entries also
  // sets the flag, since more entries may follow.
  if (readCap > 0 && read >= readCap) readCapHit_ = true;
  return ids;
}

}  // namespace vorn::orvel::db
