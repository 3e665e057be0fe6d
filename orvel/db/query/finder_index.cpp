// finder_index.cpp — the planner's index candidates and the executor of index scans.
//
// Index keys are not an exact image of the values: single-field keys carry no type tag and keep
// six decimals, and key order is not the value order of the query language everywhere. So an
// index scan here only ever narrows the candidates: every plan on an index keeps the whole
// condition tree as its residual filter, numeric bounds are widened to inclusive ones, and index
// buckets that narrow a scan further are supersets of their condition's matches. Plans that sort
// through an index are run by the sorted executor (finder_sorted.cpp), which puts the candidates
// in value order before a page is cut.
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
#include "orvel/errors.h"

namespace vorn::orvel::db {

namespace {

bool isRangeOp(std::string_view op) {
  return op == OpGt || op == OpLt || op == OpGte || op == OpLte || op == OpBetween;
}

int64_t baseRank(std::string_view op) {
  if (op == OpEq) return 60;
  if (op == OpContains) return 50;
  if (op == OpIn) return 40;
  if (op == OpStartsWith) return 30;
  if (isRangeOp(op)) return 20;
  if (op == OpExists) return 10;
  return -1;
}

bool nonEmptyList(const Value& v) {
  const auto* l = extractSliceValues(v);
  return l != nullptr && !l->empty();
}

bool indexableLeaf(const normalizedCondition& c) {
  static const std::string_view ops[] = {OpEq,  OpIn,      OpGt,     OpLt,       OpGte,
                                         OpLte, OpBetween, OpExists, OpContains, OpStartsWith};
  if (std::find(std::begin(ops), std::end(ops), c.op) == std::end(ops)) return false;
  return !(c.op == OpEq && nonEmptyList(c.value));
}

int64_t inValueCount(const Value& v) {
  const auto* l = extractSliceValues(v);
  return l == nullptr ? 1 : static_cast<int64_t>(l->size());
}

IndexableCondition indexable(const normalizedCondition& c) {
  if (c.op == OpExists) return IndexableCondition{c.field, c.op, Value(true), !c.exists};
  return IndexableCondition{c.field, c.op, c.value, false};
}

// A "$between" condition counts as its two bounds when bounds are merged.
std::vector<IndexableCondition> rangeParts(const std::vector<IndexableCondition>& conds) {
  std::vector<IndexableCondition> out;
  for (const auto& c : conds) {
    if (c.op == OpBetween) {
      const auto* l = extractSliceValues(c.value);
      if (l != nullptr && l->size() == 2) {
        out.push_back({c.field, std::string(OpGte), (*l)[0], false});
        out.push_back({c.field, std::string(OpLte), (*l)[1], false});
      }
    } else if (isRangeOp(c.op)) {
      out.push_back(c);
    }
  }
  return out;
}

// widen makes a bound safe on lossy keys: a number bound is read inclusively, a bound that is
// not a finite number-or-other value is left open.
// Numbers below 1e-6 either way share keys near the key of zero out of their order, so a bound
// among them is moved out to 1e-6 on its own side.
scanBound widen(scanBound b, bool upper) {
  if (b.open) return b;
  if (isNumberValue(b.value)) {
    b.inclusive = true;
    if (auto n = asNumber(b.value); n && n->kind == numeric::Floating && !std::isfinite(n->f)) {
      b.open = true;
    } else if (n) {
      double x = n->kind == numeric::Floating ? n->f : n->kind == numeric::Signed ? static_cast<double>(n->i) : 1e300;
      if (std::fabs(x) < 1e-6) b.value = Value(upper ? 1e-6 : -1e-6);
    }
  }
  return b;
}

// keyOrderedBound: key windows follow the value order of booleans, numbers and texts only; a
// bound of another class (none, an empty list, an object) is answered from the whole index.
bool keyOrderedBound(const scanBound& b) {
  if (b.open) return true;
  int c = valueClass(b.value);
  return c == classBool || c == classNumber || c == classText;
}

// oneBoundOverLists: a list meets two bounds through two of its elements, neither of them
// between the bounds, so a window of both would miss it. An index that has held a list is
// scanned from the lower bound alone, and the residual filter tests the upper one.
void oneBoundOverLists(const IndexPtr& idx, scanBound& lo, scanBound& hi) {
  if (lo.open || hi.open) return;
  const auto* m = dynamic_cast<const listMarker*>(idx.get());
  if (m != nullptr && m->heldLists()) hi = scanBound{};
}

struct driverChoice {
  std::vector<const normalizedCondition*> list;
  const normalizedCondition* driver = nullptr;
};

driverChoice chooseDriver(const std::vector<const normalizedCondition*>& conds) {
  driverChoice out;
  int64_t best = -1;
  for (const auto* c : conds) {
    int64_t r = baseRank(c->op);
    if (r > best) {
      best = r;
      out.driver = c;
    }
  }
  if (out.driver == nullptr || best < 0) return {};
  if (isRangeOp(out.driver->op)) {
    for (const auto* c : conds)
      if (isRangeOp(c->op)) out.list.push_back(c);
  } else {
    out.list.push_back(out.driver);
  }
  return out;
}

int64_t driverRank(const driverChoice& d) {
  int64_t r = baseRank(d.driver->op);
  if (isRangeOp(d.driver->op)) {
    std::vector<IndexableCondition> conds;
    for (const auto* c : d.list) conds.push_back(indexable(*c));
    auto [lo, hi] = mergeRangeBounds(rangeParts(conds));
    if (!lo.open && !hi.open) r += 5;
  } else if (d.driver->op == OpIn) {
    int64_t n = inValueCount(d.driver->value);
    if (n > 1) r = std::max<int64_t>(31, 40 - n);
  }
  return r;
}

std::string standingInWarning(const compoundIndex& c) {
  return Sprintf(
      "compound index '%s' is standing in as a single field index on its leading field '%s'; a single field index "
      "on '%s' would serve this query directly",
      c.Name(), c.Field(), c.Field());
}

}  // namespace

void finderNextGen::setIndices(std::vector<IndexPtr> indices) {
  allIndices_ = std::move(indices);
  indexMap_.clear();
  compoundByField_.clear();
  std::set<std::string, std::less<>> textFields;
  for (const auto& idx : allIndices_) {
    if (idx->Type() == IndexType::Text) textFields.insert(idx->Field());
    if (auto c = std::dynamic_pointer_cast<compoundIndex>(idx)) {
      // A sparse index holds only the documents of its presence components: it answers a query
      // that asks for them (bestCompoundCandidate) and never stands in for a field's own index.
      for (const auto& f : c->Fields()) {
        if (!f.Presence) compoundByField_[f.Field].push_back(c);
        if (c->isText()) textFields.insert(f.Field);
      }
      if (!indexMap_.contains(c->Field()) && c->version() > 2 && !c->sparse()) indexMap_[c->Field()] = idx;
    } else {
      indexMap_[idx->Field()] = idx;
    }
  }
  evaluator_ = conditionEvaluator(std::move(textFields));
}

// ---- candidates ------------------------------------------------------------------------------

std::optional<finderNextGen::planCandidate> finderNextGen::singleFieldCandidate(
    const QueryPlan& base, const ConditionGroup* tree, const normalizedQuery& nq, const IndexPtr& idx,
    const std::vector<const normalizedCondition*>& conds, const std::vector<SortField>& sort) {
  auto d = chooseDriver(conds);
  if (d.driver == nullptr) return std::nullopt;
  planCandidate c{base, 0, false, false};
  QueryPlan& p = c.plan;
  p.strategy = "index_scan";
  p.primaryIndex = idx;
  p.indexConditions.clear();
  for (const auto* n : d.list) p.indexConditions.push_back(indexable(*n));
  p.guaranteed.clear();
  p.postScanConditionTree = residualFor(tree, nq, p.guaranteed);
  p.resumable = !(d.driver->op == OpIn && inValueCount(d.driver->value) != 1);
  p.explanation = "using index '" + idx->Name() + "' on field '" + idx->Field() + "' with " +
                  std::to_string(p.indexConditions.size()) + " index conditions";
  std::set<const ConditionExpression*> used;
  for (const auto* n : d.list) used.insert(n->expr);
  attachIntersection(p, nq, tree, used);
  if (sort.size() == 1 && sort[0].Field == idx->Field()) {
    c.sorted = true;
    p.strategy = "index_scan_sorted";
    p.indexSorted = true;
    if (sort[0].Order == SortDescending) p.indexScanDirection = "reverse";
    p.explanation += " in sort order";
  }
  if (auto comp = std::dynamic_pointer_cast<compoundIndex>(idx)) p.warnings.push_back(standingInWarning(*comp));
  c.score = driverRank(d) + (c.sorted ? 200 : 0);
  return c;
}

std::optional<finderNextGen::planCandidate> finderNextGen::bestSingleFieldCandidate(
    const QueryPlan& base, const ConditionGroup* tree, const normalizedQuery& nq, const std::vector<SortField>& sort) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const normalizedCondition*>, std::less<>> byField;
  for (const auto& c : nq.required) {
    if (!indexableLeaf(c)) continue;
    if (!byField.contains(c.field)) order.push_back(c.field);
    byField[c.field].push_back(&c);
  }
  std::optional<planCandidate> best;
  for (const auto& f : order) {
    auto it = indexMap_.find(f);
    if (it == indexMap_.end()) continue;
    auto cand = singleFieldCandidate(base, tree, nq, it->second, byField[f], sort);
    if (cand && (!best || cand->score > best->score)) best = std::move(cand);
  }
  return best;
}

std::optional<finderNextGen::planCandidate> finderNextGen::bestCompoundCandidate(
    QueryPlan& base, const ConditionGroup* tree, const normalizedQuery& nq,
    const std::shared_ptr<compoundIndex>& forced, const std::vector<SortField>& sort) {
  if (nq.required.empty()) return std::nullopt;
  std::map<std::string, std::vector<const normalizedCondition*>, std::less<>> byField;
  for (const auto& c : nq.required) byField[c.field].push_back(&c);
  std::vector<std::shared_ptr<compoundIndex>> tried;
  if (forced)
    tried.push_back(forced);
  else
    for (const auto& idx : allIndices_)
      if (auto c = std::dynamic_pointer_cast<compoundIndex>(idx)) tried.push_back(c);
  std::optional<planCandidate> best;
  for (const auto& ci : tried) {
    const auto fields = ci->Fields();
    Value::List prefix;
    std::vector<IndexableCondition> conds;
    std::set<const ConditionExpression*> used;
    size_t k = 0;
    for (; k < fields.size(); ++k) {
      const normalizedCondition* eq = nullptr;
      for (const auto* c : byField[fields[k].Field]) {
        // A presence component is met by "$exists" true alone, a value component by an equality
        // or by "$exists" false (the null entries).
        const bool fits = fields[k].Presence
                              ? c->op == OpExists && c->exists
                              : (c->op == OpEq && !nonEmptyList(c->value)) || (c->op == OpExists && !c->exists);
        if (fits) {
          eq = c;
          break;
        }
      }
      if (eq == nullptr) break;
      conds.push_back(indexable(*eq));
      used.insert(eq->expr);
      prefix.push_back(fields[k].Presence ? Value(true) : eq->op == OpEq ? eq->value : Value());
    }
    if (k == 0) continue;
    // A sparse index lacks the documents without its presence fields: every presence component
    // must be asked for by the prefix.
    bool presenceLeft = false;
    for (size_t j = k; j < fields.size(); ++j) presenceLeft = presenceLeft || fields[j].Presence;
    if (presenceLeft) continue;
    scanBound lo, hi;
    bool suffixExists = false;
    if (k < fields.size()) {
      std::vector<IndexableCondition> ranges;
      for (const auto* c : byField[fields[k].Field])
        if (isRangeOp(c->op)) {
          ranges.push_back(indexable(*c));
          used.insert(c->expr);
        }
      if (!ranges.empty()) {
        std::tie(lo, hi) = mergeRangeBounds(rangeParts(ranges));
        conds.insert(conds.end(), ranges.begin(), ranges.end());
      } else {
        for (const auto* c : byField[fields[k].Field])
          if (c->op == OpExists && c->exists) {
            suffixExists = true;
            conds.push_back(indexable(*c));
            used.insert(c->expr);
            break;
          }
      }
    }
    const bool bounded = !lo.open || !hi.open || suffixExists;
    // The index order serves the sort when the sort fields are the fields after the prefix, all
    // in the index's orders (forwards) or all against them (backwards).
    bool sorted = false, sortReverse = false;
    if (!sort.empty() && fields.size() >= k + sort.size()) {
      bool names = true, same = true, against = true;
      for (size_t i = 0; i < sort.size(); ++i) {
        names = names && sort[i].Field == fields[k + i].Field;
        bool sortDesc = sort[i].Order == SortDescending, idxDesc = fields[k + i].Order == SortDescending;
        same = same && sortDesc == idxDesc;
        against = against && sortDesc != idxDesc;
      }
      sorted = names && (same || against);
      sortReverse = sorted && !same;
    }
    const bool strong = k >= 2 || bounded || sorted;
    if (!strong && !forced) {
      auto single = indexMap_.find(ci->Field());
      if (single != indexMap_.end() && !std::dynamic_pointer_cast<compoundIndex>(single->second)) continue;
    }
    if (ci->version() < 3 && k < fields.size()) {
      std::string w = Sprintf(
          "compound index '%s' has sparse entries (metadata version %d) and is limited to full prefix equality plans "
          "until it is rebuilt (the database rebuilds it on its next writable open, or call RebuildIndices)",
          ci->Name(), ci->version());
      if (std::find(base.warnings.begin(), base.warnings.end(), w) == base.warnings.end()) base.warnings.push_back(w);
      continue;
    }
    planCandidate c{base, 0, false, strong};
    QueryPlan& p = c.plan;
    p.strategy = "compound_index_scan";
    p.primaryIndex = ci;
    p.compoundPrefixValues = prefix;
    p.compoundRangeLo = lo;
    p.compoundRangeHi = hi;
    p.compoundSuffixExists = suffixExists;
    p.indexConditions = conds;
    p.guaranteed.clear();
    p.postScanConditionTree = residualFor(tree, nq, p.guaranteed);
    p.resumable = true;
    p.explanation = Sprintf("using compound index '%s' with %d equality prefix fields", ci->Name(), k);
    attachIntersection(p, nq, tree, used);
    if (suffixExists)
      p.explanation += " and an existing suffix field";
    else if (bounded)
      p.explanation += " and a bounded suffix";
    if (sorted) {
      c.sorted = true;
      p.indexSorted = true;
      p.explanation += " and index ordered sort";
      if (sortReverse) p.indexScanDirection = "reverse";
    }
    if (!strong) p.warnings.push_back(standingInWarning(*ci));
    // Among equal prefixes a sparse index is the smaller one to walk.
    c.score = 100 * static_cast<int64_t>(k) + (bounded ? 10 : 0) + (sorted ? 500 : 0) + (ci->sparse() ? 5 : 0);
    if (!best || c.score > best->score) best = std::move(c);
  }
  return best;
}

std::optional<finderNextGen::planCandidate> finderNextGen::orUnionCandidate(const QueryPlan& base,
                                                                            const ConditionGroup* tree,
                                                                            const normalizedQuery& nq) {
  if (!nq.rootIsFlatOr || nq.conditions.empty()) return std::nullopt;
  for (const auto& c : nq.conditions)
    if (!indexableLeaf(c) || !indexMap_.contains(c.field)) return std::nullopt;
  planCandidate c{base, 1, false, false};
  QueryPlan& p = c.plan;
  p.strategy = "or_multi_scan";
  p.primaryIndex = indexMap_.find(nq.conditions[0].field)->second;
  p.indexConditions.clear();
  for (const auto& n : nq.conditions) p.indexConditions.push_back(indexable(n));
  p.guaranteed.clear();
  p.postScanConditionTree = residualFor(tree, nq, p.guaranteed);
  p.resumable = false;
  p.explanation = Sprintf("using OR multi-scan over %d indexed terms, starting with index '%s'", nq.conditions.size(),
                          p.primaryIndex->Name());
  return c;
}

Result<QueryPlan> finderNextGen::createForcedIndexPlan(QueryPlan& base, const IndexPtr& idx, const ConditionGroup* tree,
                                                       const normalizedQuery& nq, const std::vector<SortField>& sort) {
  auto cannot = [&] { return Unexpected(NewError(Sprintf("index %s cannot safely satisfy this query", idx->Name()))); };
  if (auto ci = std::dynamic_pointer_cast<compoundIndex>(idx)) {
    auto c = bestCompoundCandidate(base, tree, nq, ci, sort);
    if (!c) return cannot();
    c->plan.forcedIndex = true;
    return std::move(c->plan);
  }
  std::vector<const normalizedCondition*> conds;
  for (const auto& c : nq.required)
    if (c.field == idx->Field() && indexableLeaf(c)) conds.push_back(&c);
  if (!conds.empty()) {
    auto c = singleFieldCandidate(base, tree, nq, idx, conds, sort);
    if (c) {
      c->plan.forcedIndex = true;
      c->plan.explanation = Sprintf("forced index '%s' on field '%s'", idx->Name(), idx->Field());
      return std::move(c->plan);
    }
  }
  if (sort.size() == 1 && sort[0].Field == idx->Field()) {
    auto p = sortStreamPlan(base, tree, nq, sort);
    if (p && p->primaryIndex == idx) {
      p->forcedIndex = true;
      p->explanation = Sprintf("forced index '%s' used for sort streaming", idx->Name());
      return std::move(*p);
    }
  }
  return cannot();
}

std::optional<QueryPlan> finderNextGen::sortStreamPlan(const QueryPlan& base, const ConditionGroup* tree,
                                                       const normalizedQuery& nq, const std::vector<SortField>& sort) {
  if (sort.size() != 1) return std::nullopt;
  auto it = indexMap_.find(sort[0].Field);
  if (it == indexMap_.end()) return std::nullopt;
  const IndexPtr& idx = it->second;
  auto comp = std::dynamic_pointer_cast<compoundIndex>(idx);
  bool indexDesc = comp && !comp->Fields().empty() && comp->Fields()[0].Order == SortDescending;
  QueryPlan p = base;
  p.strategy = "sort_index_scan";
  p.primaryIndex = idx;
  p.indexConditions.clear();
  p.indexSorted = true;
  p.indexScanDirection = indexDesc != (sort[0].Order == SortDescending) ? "reverse" : "forward";
  p.guaranteed.clear();
  p.postScanConditionTree = residualFor(tree, nq, p.guaranteed);
  p.resumable = true;
  p.explanation =
      Sprintf("streaming sort index '%s' on field '%s' with the residual filter", idx->Name(), idx->Field());
  attachIntersection(p, nq, tree, {});
  if (comp) p.warnings.push_back(standingInWarning(*comp));
  return p;
}

void finderNextGen::attachIntersection(QueryPlan& p, const normalizedQuery& nq, const ConditionGroup* tree,
                                       const std::set<const ConditionExpression*>& used) {
  p.nq = planningNQ_;
  p.condTree = tree;
  p.intersect.clear();
  if (used.size() < nq.required.size()) {
    for (const auto& c : nq.required) {
      if (used.contains(c.expr) || !indexableLeaf(c)) continue;
      if (!(c.op == OpEq || c.op == OpContains || (c.op == OpIn && inValueCount(c.value) <= 32))) continue;
      auto it = indexMap_.find(c.field);
      if (it == indexMap_.end()) continue;
      p.intersect.push_back(intersectLeaf{indexable(c), c.expr, it->second, c.op != OpContains});
    }
  }
  if (p.intersect.empty()) return;
  // The residual stays the whole tree (keys narrow, they never decide), so a leaf's guarantee
  // does not drop it here.
  std::vector<std::string> names;
  for (const auto& l : p.intersect)
    if (std::find(names.begin(), names.end(), l.cond.field) == names.end()) names.push_back(l.cond.field);
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
    list += "'" + names[i] + "'";
  }
  p.explanation += ", intersected with the index buckets of " + list;
}

void finderNextGen::noteNonLeadingCompoundFields(QueryPlan& p, const std::vector<IndexableCondition>& conds) const {
  std::set<std::string> done;
  for (const auto& c : conds) {
    if (!done.insert(c.field).second || indexMap_.contains(c.field)) continue;
    auto it = compoundByField_.find(c.field);
    if (it == compoundByField_.end() || it->second.empty()) continue;
    p.warnings.push_back(Sprintf(
        "field '%s' is covered only by compound index '%s' as a non leading field, which the planner cannot use for "
        "this query; declare a single field index on '%s' or put it first in the compound index",
        c.field, it->second.front()->Name(), c.field));
  }
}

void finderNextGen::noteNonLeadingCompoundSort(QueryPlan& p, const std::string& field) const {
  auto it = compoundByField_.find(field);
  if (it == compoundByField_.end() || it->second.empty()) return;
  p.warnings.push_back(Sprintf(
      "sort field '%s' is covered only by compound index '%s' as a non leading field, which cannot serve the sort; the "
      "results are sorted in memory after a full scan",
      field, it->second.front()->Name()));
}

std::optional<QueryPlan> finderNextGen::indexPlan(QueryPlan& base, const ConditionGroup* tree,
                                                  const normalizedQuery& nq, const std::vector<SortField>& sort) {
  auto compound = bestCompoundCandidate(base, tree, nq, nullptr, sort);
  auto single = bestSingleFieldCandidate(base, tree, nq, sort);
  auto onion = orUnionCandidate(base, tree, nq);
  if (!sort.empty()) {
    if (compound && compound->sorted) return std::move(compound->plan);
    if (single && single->sorted) return std::move(single->plan);
    if (compound && compound->strong) return std::move(compound->plan);
    if (auto stream = sortStreamPlan(base, tree, nq, sort)) {
      QueryPlan fb;
      if (compound)
        fb = compound->plan;
      else if (single)
        fb = single->plan;
      else if (onion)
        fb = onion->plan;
      else {
        fb = base;
        fb.postScanConditionTree = tree;
        fb.explanation = "full scan with the residual filter";
      }
      fb.indexSorted = false;
      fb.indexScanDirection = "forward";
      fb.fallback.reset();
      fb.resumable = false;
      stream->fallback = std::make_shared<QueryPlan>(std::move(fb));
      return stream;
    }
    if (!indexMap_.contains(sort[0].Field)) noteNonLeadingCompoundSort(base, sort[0].Field);
  }
  if (compound && compound->strong) return std::move(compound->plan);
  if (single) return std::move(single->plan);
  if (compound) return std::move(compound->plan);
  if (onion) return std::move(onion->plan);
  return std::nullopt;
}

// ---- scan specifications ---------------------------------------------------------------------

Result<finderNextGen::scanSpec> finderNextGen::windowSpec(const IndexPtr& idx, const keyWindow& w, bool reverse) {
  scanSpec s;
  s.window = w;
  auto engine = db_->EngineOf();
  if (!engine) return Unexpected(engine.error());
  std::shared_ptr<Engine> eng = *engine;
  if (auto ci = std::dynamic_pointer_cast<compoundIndex>(idx)) {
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
    c->startKey = reverse ? w.upper : w.lower;
    c->endKey = reverse ? w.lower : w.upper;
    c->reverse = reverse;
    c->totalLimit = limit;
    return IndexCursorPtr(c);
  };
  return s;
}

Result<std::vector<finderNextGen::scanSpec>> finderNextGen::conditionSpecs(const IndexPtr& idx,
                                                                           const std::vector<IndexableCondition>& conds,
                                                                           bool reverse) {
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
    auto open = [idx, v](int64_t limit) { return idx->FindCursor(v, limit); };
    return std::vector<scanSpec>{scanSpec{open, {}, nullptr}};
  };
  if (conds.empty()) {
    if (si) return win(si->fullRange(true));
    if (ci) return win(ci->keyRangeFor({}, scanBound{}, scanBound{}));
    if (vi) return win(vi->docKeyRange({}, false, true, {}, false, true));
    return Unexpected(NewError(Sprintf("index %s cannot be streamed", idx->Name())));
  }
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
  for (const auto& c : conds)
    if (cls(c.op) > best) {
      best = cls(c.op);
      chosen = &c;
    }
  if (chosen == nullptr) return Unexpected(NewError(Sprintf("no indexable condition on field %s", idx->Field())));
  const Value& v = chosen->value;
  if (chosen->op == OpEq || chosen->op == OpContains) return equality(v);
  if (chosen->op == OpIn) {
    Value::List values;
    if (const auto* l = extractSliceValues(v))
      values = *l;
    else
      values.push_back(v);
    std::vector<std::pair<std::string, Value>> keyed;
    std::unordered_set<std::string> seen;
    for (const auto& x : values) {
      std::string key;
      if (si)
        key = si->mustEncodeIndexValue(x);
      else if (ci) {
        auto enc = ci->encodeCompoundComponentAt(0, x);
        key = enc ? *enc : renderValue(x);
      } else
        key = renderValue(x);
      if (seen.insert(key).second) keyed.emplace_back(std::move(key), x);
    }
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
    if (ci)
      return win(ci->keyRangeFor({}, scanBound{Value(*s), true, false}, scanBound{Value(*s + "\xff"), true, false}));
    if (vi) return win(vi->docKeyRange(Value(*s), true, false, Value(*s + "\xff"), true, false));
    return Unexpected(NewError(Sprintf("index %s cannot serve a prefix scan", idx->Name())));
  }
  auto [lo, hi] = mergeRangeBounds(rangeParts(conds));
  lo = widen(lo, false);
  hi = widen(hi, true);
  if (!keyOrderedBound(lo) || !keyOrderedBound(hi)) lo = hi = scanBound{};
  oneBoundOverLists(idx, lo, hi);
  if (si) return win(lo.open && hi.open ? Result<keyWindow>(si->fullRange(true)) : si->keyRangeFor(lo, hi, false));
  if (ci) return win(ci->keyRangeFor({}, lo, hi));
  if (vi) return win(vi->docKeyRange(lo.value, lo.inclusive, lo.open, hi.value, hi.inclusive, hi.open));
  return Unexpected(NewError(Sprintf("index %s cannot serve a range scan", idx->Name())));
}

Result<finderNextGen::scanPlan> finderNextGen::buildScanPlan(const QueryPlan& plan) {
  if (!plan.primaryIndex) return Unexpected(NewError(Sprintf("strategy %s needs an index", plan.strategy)));
  const bool reverse = plan.reverse();
  scanPlan sp;
  sp.residual = plan.postScanConditionTree;
  if (plan.strategy == "compound_index_scan") {
    auto ci = std::dynamic_pointer_cast<compoundIndex>(plan.primaryIndex);
    if (!ci) return Unexpected(NewError("compound index scan requires a compound index"));
    scanBound lo = widen(plan.compoundRangeLo, false), hi = widen(plan.compoundRangeHi, true);
    if (!keyOrderedBound(lo) || !keyOrderedBound(hi)) lo = hi = scanBound{};
    oneBoundOverLists(ci, lo, hi);
    auto w = plan.compoundSuffixExists ? ci->existsRangeAfter(plan.compoundPrefixValues)
                                       : ci->keyRangeFor(plan.compoundPrefixValues, lo, hi);
    if (!w) return Unexpected(w.error());
    auto s = windowSpec(ci, *w, reverse);
    if (!s) return Unexpected(s.error());
    sp.specs.push_back(std::move(*s));
    sp.resumable = true;
  } else if (plan.strategy == "or_multi_scan") {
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
    sp.resumable = sp.specs.size() == 1;
  }
  // Keys only narrow the candidates (see the top of this file): with any condition the tree runs.
  if (sp.residual == nullptr && !normalizeQuery(qb_.rootGroup.get()).conditions.empty())
    sp.residual = qb_.rootGroup.get();
  if (plan.strategy == "index_scan" && sp.specs.size() == 1 && keyDecidesTree(plan)) sp.specs[0].exact = true;
  return sp;
}

bool finderNextGen::keyDecidesTree(const QueryPlan& plan) const {
  // One plain equality with a text on a top-level field of a general or unique single-field
  // index, and nothing else in the tree. Its entry key holds the text as it is, and the text can
  // be the key of no other stored value: not of a number (those keys start with a digit or a
  // sign), a boolean ("t", "f"), a null, a list or an object (control bytes, "[" and "{"). An
  // entry exists for the text itself and for each list element equal to it, and the equality
  // holds for both.
  auto si = std::dynamic_pointer_cast<orvelIndex>(plan.primaryIndex);
  if (!si || si->isText() || si->Field().find('.') != std::string::npos) return false;
  if (plan.indexConditions.size() != 1) return false;
  const auto& c = plan.indexConditions.front();
  if (c.op != OpEq || c.negated || c.field != si->Field()) return false;
  const auto* s = c.value.If<std::string>();
  if (s == nullptr || s->empty() || *s == "t" || *s == "f") return false;
  const unsigned char first = static_cast<unsigned char>((*s)[0]);
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (!letter && first != '_' && first != '/') return false;
  if (std::any_of(s->begin(), s->end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; })) return false;
  normalizedQuery nq = normalizeQuery(qb_.rootGroup.get());
  if (!nq.rootIsPlainAnd || nq.conditions.size() != 1) return false;
  const auto& only = nq.conditions.front();
  return only.op == OpEq && !only.negated && only.field == c.field && only.value == c.value;
}

Result<std::vector<std::string>> finderNextGen::executeScanPlan(const Context& ctx, const QueryPlan& plan, int64_t skip,
                                                                int64_t max) {
  auto sp = buildScanPlan(plan);
  if (!sp) return Unexpected(sp.error());
  if (Error e = applyIntersection(ctx, plan, *sp)) return Unexpected(e);
  if (plan.indexSorted) return executeSortedScan(ctx, plan, *sp, skip, max, probeExtra_ + hardLimit());
  return scanCursor(ctx, *sp, skip, max, probeExtra_ + hardLimit());
}

Error finderNextGen::applyIntersection(const Context& ctx, const QueryPlan& plan, scanPlan& sp) {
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
    if ((*set)->empty()) sp.empty = true;
    sp.filters.push_back(std::move(**set));
  }
  return {};
}

Result<std::optional<std::unordered_set<std::string>>> finderNextGen::readIntersectionSet(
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

Result<std::pair<std::vector<std::string>, std::vector<std::string>>> nextIndexPage(IndexCursor& cursor, int64_t n) {
  using Page = std::pair<std::vector<std::string>, std::vector<std::string>>;
  if (auto* keyed = dynamic_cast<keyedIndexCursor*>(&cursor)) return keyed->NextKeys(n);
  auto got = cursor.Next(n);
  if (!got) return Unexpected(got.error());
  return Page{std::move(*got), std::vector<std::string>{}};
}

bool finderNextGen::passesFilters(const scanPlan& sp, const std::string& id) {
  for (const auto& f : sp.filters)
    if (!f.contains(id)) return false;
  return true;
}

int64_t finderNextGen::hardLimit() const {
  int64_t h = db_->ResultSetHardLimit();
  return h < 1 ? 100000 : h;
}

Result<finderNextGen::loadedCandidate> finderNextGen::candidateFrom(Result<std::string> raw, bool needMap) const {
  if (!raw) {
    // A document gone since its entry was read is passed over; a failing read fails the query.
    if (Is(raw.error(), ErrDocumentNotFound)) return loadedCandidate{};
    return Unexpected(raw.error());
  }
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc || (*doc)->Expired()) return loadedCandidate{};
  std::optional<utilz::JsonObject> map;
  if (needMap) map = queryBody((*doc)->JSON());
  DocumentPtr d(std::move(*doc));
  return loadedCandidate(std::in_place, std::move(d), std::move(map));
}

Result<finderNextGen::loadedCandidate> finderNextGen::loadCandidate(const Context& ctx, const std::string& id,
                                                                    bool needMap) {
  return candidateFrom(db_->engine().Get(ctx, documentKey(coll_->Name(), id)), needMap);
}

Result<std::vector<finderNextGen::loadedCandidate>> finderNextGen::loadCandidates(const Context& ctx,
                                                                                  const std::vector<std::string>& ids,
                                                                                  const std::vector<bool>& needMap) {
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

void finderNextGen::collectBodyFields() {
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

utilz::JsonObject finderNextGen::queryBody(std::string_view body) const { return decodeMembers(body, bodyFields_); }

bool finderNextGen::coveredByEarlierPage(const scanSpec& spec, const utilz::JsonObject& body,
                                         const std::string& id) const {
  if (!spec.entryKeys) return false;
  auto keys = spec.entryKeys(id, body);
  if (keys.size() < 2) return false;
  std::optional<std::string> first;
  for (const auto& k : keys) {
    if (k < spec.window.lower || k >= spec.window.upper) continue;
    if (!first || (resumeReverse_ ? k > *first : k < *first)) first = k;
  }
  if (!first) return false;
  return resumeReverse_ ? *first >= resumeKey_ : *first <= resumeKey_;
}

Result<std::vector<std::string>> finderNextGen::scanCursor(const Context& ctx, const scanPlan& sp, int64_t skip,
                                                           int64_t max, int64_t readCap) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(std::clamp<int64_t>(max, 0, 256)));
  std::unordered_set<std::string> seen;
  int64_t batch = db_->FinderBatchSize();
  int64_t pageSize = batch >= 1 && batch <= 1024 ? batch : 1024;
  if (skip + max > 0 && skip + max < pageSize) pageSize = skip + max;
  resumable_ = sp.resumable;
  if (sp.empty) return ids;
  int64_t read = 0, matches = 0;
  bool full = false;
  for (const auto& spec : sp.specs) {
    const bool needMap = sp.residual != nullptr || (!resumeKey_.empty() && spec.entryKeys);
    int64_t limit = 0;
    if (readCap > 0) {
      limit = readCap - read;
      if (limit <= 0) break;
    }
    auto opened = spec.open(limit);
    if (!opened) return Unexpected(opened.error());
    IndexCursorPtr cursor = *opened;
    auto* raw = dynamic_cast<indexCursor*>(cursor.get());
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
      documentsScanned_ += static_cast<int64_t>(page.size());
      read += static_cast<int64_t>(page.size());
      // Candidates are read in runs of as many as could still be needed, each run in one engine
      // pass: every candidate gives at most one match, so no run reads past the one-by-one stop.
      for (size_t next = 0; next < page.size() && !full;) {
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
          if (!seen.insert(id).second) continue;
          if (!passesFilters(sp, id)) continue;
          // An entry of the value itself decides the tree without the document's members.
          const bool decided = spec.exact && next < keys.size() &&
                               keys[next].size() == spec.window.lower.size() + id.size() &&
                               keys[next].starts_with(spec.window.lower) && keys[next].ends_with(id);
          run.push_back(next);
          runIDs.push_back(id);
          runDecided.push_back(decided);
          runMap.push_back(needMap && !(decided && resumeKey_.empty()));
        }
        if (run.empty()) break;
        auto loaded = loadCandidates(ctx, runIDs, runMap);
        if (!loaded) {
          IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
          return Unexpected(loaded.error());
        }
        for (size_t r = 0; r < run.size(); ++r) {
          auto& cand = (*loaded)[r];
          if (!cand.has_value()) continue;
          const size_t i = run[r];
          const std::string& id = runIDs[r];
          auto& [doc, map] = *cand;
          if (sp.residual != nullptr && !runDecided[r] && !evaluator_.Matches(*map, sp.residual)) continue;
          if (!resumeKey_.empty() && spec.entryKeys && coveredByEarlierPage(spec, *map, id)) continue;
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
  if (readCap > 0 && read >= readCap) readCapHit_ = true;
  return ids;
}

}  // namespace vorn::orvel::db
