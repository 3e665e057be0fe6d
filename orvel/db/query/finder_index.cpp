// finder_index.cpp — the planner's index candidates.
//
// Index keys are not an exact image of the values: single-field keys carry no type tag and keep
// six decimals, and key order is not the value order of the query language everywhere. So an
// index scan here only ever narrows the candidates: every plan on an index keeps the whole
// condition tree as its residual filter, numeric bounds are widened to inclusive ones, and index
// buckets that narrow a scan further are supersets of their condition's matches. The scans
// themselves are finder_scan.cpp; plans that sort through an index are run by the sorted executor
// (finder_sorted.cpp), which puts the candidates in value order before a page is cut.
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

namespace detail {

bool isRangeOp(std::string_view op) {
  return op == OpGt || op == OpLt || op == OpGte || op == OpLte || op == OpBetween;
}

// "$exists" false is passed on as the value true with the last member set, so the index layer
// tells the two forms of "$exists" apart by that member alone. With the other operators it stays
// false.
IndexableCondition indexable(const normalizedCondition& c) {
  if (c.op == OpExists) return IndexableCondition{c.field, c.op, Value(true), !c.exists};
  return IndexableCondition{c.field, c.op, c.value, false};
}

// A "$between" of [5, 10] comes out as "$gte" 5 and "$lte" 10. One whose value is not a list of
// exactly two adds no bound, and operators that are not ranges are dropped. Either way the scan
// only gets wider, and the residual tree still checks the condition.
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

}  // namespace detail

using detail::indexable;
using detail::isRangeOp;
using detail::rangeParts;

namespace {

// The gaps between ranks are used by driverRank: a range closed at both ends gets 25 and stays
// below "$startsWith" at 30, and a long "$in" sinks to 31 but no further. An operator without a
// rank gives -1, which chooseDriver never picks.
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

// Equality with a non-empty list is refused whatever the field, so such a condition can neither
// drive a scan nor become an intersection bucket or a term of an OR union. Equality with an empty
// list passes.
bool indexableLeaf(const normalizedCondition& c) {
  static const std::string_view ops[] = {OpEq,  OpIn,      OpGt,     OpLt,       OpGte,
                                         OpLte, OpBetween, OpExists, OpContains, OpStartsWith};
  if (std::find(std::begin(ops), std::end(ops), c.op) == std::end(ops)) return false;
  return !(c.op == OpEq && nonEmptyList(c.value));
}

// An operand that is not a list counts as one value; an empty list counts as zero, which callers
// treat differently from one.
int64_t inValueCount(const Value& v) {
  const auto* l = extractSliceValues(v);
  return l == nullptr ? 1 : static_cast<int64_t>(l->size());
}

struct driverChoice {
  std::vector<const normalizedCondition*> list;
  const normalizedCondition* driver = nullptr;
};

// Picks the condition on one field that the scan is built from. The comparison is strict, so of
// two conditions with equal rank the earlier one in the query wins. Without a ranked condition the
// result has a null driver, which callers must test before using it.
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
  // A range driver brings along the other ranges on its field, so that "$gt" 5 and "$lt" 10 make
  // one window closed at both ends instead of a half-open one. Other drivers go alone; the
  // remaining conditions on the field are left to the buckets and the residual.
  if (isRangeOp(out.driver->op)) {
    for (const auto* c : conds)
      if (isRangeOp(c->op)) out.list.push_back(c);
  } else {
    out.list.push_back(out.driver);
  }
  return out;
}

// Expects a choice with a driver, since it reads the driver's operator at once.
int64_t driverRank(const driverChoice& d) {
  int64_t r = baseRank(d.driver->op);
  if (isRangeOp(d.driver->op)) {
    std::vector<IndexableCondition> conds;
    for (const auto* c : d.list) conds.push_back(indexable(*c));
    auto [lo, hi] = mergeRangeBounds(rangeParts(conds));
    // Only a window bounded at both ends earns the bonus: "$gt" 5 alone ranks 20, together with
    // "$lt" 10 it ranks 25.
    if (!lo.open && !hi.open) r += 5;
  } else if (d.driver->op == OpIn) {
    int64_t n = inValueCount(d.driver->value);
    // Each listed value costs a point: 4 values give 36, 9 give 31, and 50 would give -10 but are
    // held at 31, still above "$startsWith". One value keeps the full 40.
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

void collectionFinder::setIndices(std::vector<IndexPtr> indices) {
  allIndices_ = std::move(indices);
  // The maps are rebuilt from nothing, so a second call leaves no index of the earlier set behind.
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
      // The first fitting compound index stands in for its leading field, and only while the field
      // has no entry yet. The version test matches bestCompoundCandidate, which limits versions
      // below 3 to full prefix equality.
      if (!indexMap_.contains(c->Field()) && c->version() > 2 && !c->sparse()) indexMap_[c->Field()] = idx;
    } else {
      // Assigned without a check, so a field's own index replaces a compound index standing in for
      // it, in whichever order the two are listed.
      indexMap_[idx->Field()] = idx;
    }
  }
  evaluator_ = conditionEvaluator(std::move(textFields));
}

// ---- candidates ------------------------------------------------------------------------------

std::optional<collectionFinder::planCandidate> collectionFinder::singleFieldCandidate(
    const QueryPlan& base, const ConditionGroup* tree, const normalizedQuery& nq, const IndexPtr& idx,
    const std::vector<const normalizedCondition*>& conds, const std::vector<SortField>& sort) {
  auto d = chooseDriver(conds);
  if (d.driver == nullptr) return std::nullopt;
  // The candidate starts as a copy of base and so inherits the warnings collected there up to now.
  planCandidate c{base, 0, false, false};
  QueryPlan& p = c.plan;
  p.strategy = "index_scan";
  p.primaryIndex = idx;
  p.indexConditions.clear();
  for (const auto* n : d.list) p.indexConditions.push_back(indexable(*n));
  // Emptied before residualFor gets it, so that no guarantee copied from base can count for this
  // scan.
  p.guaranteed.clear();
  p.postScanConditionTree = residualFor(tree, nq, p.guaranteed);
  // A continuation needs a single key window to go on from. "$in" with several values reads
  // several windows, and with none it has no window, so only the one-value form stays resumable.
  p.resumable = !(d.driver->op == OpIn && inValueCount(d.driver->value) != 1);
  p.explanation = "using index '" + idx->Name() + "' on field '" + idx->Field() + "' with " +
                  std::to_string(p.indexConditions.size()) + " index conditions";
  // The driving conditions are marked by their expressions so that attachIntersection does not
  // read them a second time as buckets. Another condition on the same field is not marked and may
  // still become one.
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
  // Unranked by sort, a driver reaches 60 at most, so the 200 puts a candidate on the sort field
  // ahead of the others: a closed range there scores 225 and beats an equality on another field.
  c.score = driverRank(d) + (c.sorted ? 200 : 0);
  return c;
}

std::optional<collectionFinder::planCandidate> collectionFinder::bestSingleFieldCandidate(
    const QueryPlan& base, const ConditionGroup* tree, const normalizedQuery& nq, const std::vector<SortField>& sort) {
  // Keeps the fields in the order the query names them, because the map sorts them by name. With
  // the strict comparison below, the field named first wins a tie.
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

// Matches the required conditions against the components of each compound index from left to
// right: first the longest run of equalities, then a range or "$exists" on the next component,
// then the sort. base is not const because a warning about an index that was passed over is left
// in it. A forced index is the only one tried.
std::optional<collectionFinder::planCandidate> collectionFinder::bestCompoundCandidate(
    QueryPlan& base, const ConditionGroup* tree, const normalizedQuery& nq,
    const std::shared_ptr<compoundIndex>& forced, const std::vector<SortField>& sort) {
  if (nq.required.empty()) return std::nullopt;
  std::map<std::string, std::vector<const normalizedCondition*>, std::less<>> byField;
  // Unlike in bestSingleFieldCandidate the conditions are not filtered here; each step below tests
  // the operators it can use. Looking up a component without conditions just yields an empty list.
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
    // After the loop k is the number of leading components fixed to one value. On an index over a,
    // b, c the query a = 1, b = 2, c > 5 stops with k = 2, and c is then handled as the suffix. A
    // gap ends the run: without a condition on b, the one on c cannot extend the prefix.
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
      // The prefix must hold one value per component, in index order: true for a presence
      // component, the operand for an equality and null for "$exists" false.
      prefix.push_back(fields[k].Presence ? Value(true) : eq->op == OpEq ? eq->value : Value());
    }
    // Without a value for the leading component there is no prefix to seek, even if later
    // components have conditions.
    if (k == 0) continue;
    // A sparse index lacks the documents without its presence fields: every presence component
    // must be asked for by the prefix.
    bool presenceLeft = false;
    // Starts at k because the components before it are already matched. One presence component
    // left over is enough to rule the index out, since a scan would miss documents lacking that
    // field.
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
      // Ranges go before "$exists" on the suffix component: the existence test is used only when
      // no range is there, and otherwise stays in the residual.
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
    // One closed end is enough here, unlike in driverRank, which wants both.
    const bool bounded = !lo.open || !hi.open || suffixExists;
    // The index order serves the sort when the sort fields are the fields after the prefix, all
    // in the index's orders (forwards) or all against them (backwards).
    bool sorted = false, sortReverse = false;
    // The size test keeps fields[k + i] in range. With a = 1 on an index of a, b ascending, c
    // descending, a sort by b descending and c ascending is against the index in both fields and
    // is read backwards. A sort by b and c both ascending is neither the same nor against, so the
    // index order cannot serve it.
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
    // Strong means the plan gains something from the compound index beyond its leading field: a
    // second prefix value, a bounded suffix or the sort order. indexPlan ranks strong candidates
    // before single-field ones.
    const bool strong = k >= 2 || bounded || sorted;
    // A weak candidate gives way when the leading field has an index of its own. A forced index
    // skips this test, since the caller named it.
    if (!strong && !forced) {
      auto single = indexMap_.find(ci->Field());
      if (single != indexMap_.end() && !std::dynamic_pointer_cast<compoundIndex>(single->second)) continue;
    }
    // When the prefix does not cover all components, documents without the later fields may have
    // no entry in such an index and would be lost from the result, so the index is passed over.
    // The warning goes to base, from which later candidates are copied, and is added once per
    // text.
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
    // A further prefix field is worth 100, more than the 10 for a bounded suffix and the 5 for a
    // sparse index together. Sort order is worth 500: one prefix field with the sort scores 600,
    // while three with a bounded suffix score 310. On a tie the index tried first stays.
    if (!best || c.score > best->score) best = std::move(c);
  }
  return best;
}

// The plan is the union of the terms' matches, so each term needs an index: a single term without
// one would lose the documents that match it alone. The score of 1 is not compared with that of
// other kinds.
std::optional<collectionFinder::planCandidate> collectionFinder::orUnionCandidate(const QueryPlan& base,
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
  // The terms' windows may lie in different indices, whose keys share no order that one
  // continuation key could mark.
  p.resumable = false;
  p.explanation = Sprintf("using OR multi-scan over %d indexed terms, starting with index '%s'", nq.conditions.size(),
                          p.primaryIndex->Name());
  return c;
}

// Plans on the named index or fails; it does not switch to another index. A compound index is
// tried by its prefix only. Other indices are tried by the conditions on their field first and, if
// there are none to use, as the source of the sort order.
Result<QueryPlan> collectionFinder::createForcedIndexPlan(QueryPlan& base, const IndexPtr& idx,
                                                          const ConditionGroup* tree, const normalizedQuery& nq,
                                                          const std::vector<SortField>& sort) {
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
    // sortStreamPlan takes whatever index indexMap_ holds for the sort field, which need not be
    // the named one, so its choice is compared before the plan is marked as forced.
    if (p && p->primaryIndex == idx) {
      p->forcedIndex = true;
      p->explanation = Sprintf("forced index '%s' used for sort streaming", idx->Name());
      return std::move(*p);
    }
  }
  return cannot();
}

std::optional<QueryPlan> collectionFinder::sortStreamPlan(const QueryPlan& base, const ConditionGroup* tree,
                                                          const normalizedQuery& nq,
                                                          const std::vector<SortField>& sort) {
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
  // Reverse is chosen when exactly one of index and sort is descending. A descending leading
  // component under a descending sort is walked forward. Indices that are not compound count as
  // ascending.
  p.indexScanDirection = indexDesc != (sort[0].Order == SortDescending) ? "reverse" : "forward";
  p.guaranteed.clear();
  p.postScanConditionTree = residualFor(tree, nq, p.guaranteed);
  p.resumable = true;
  p.explanation =
      Sprintf("streaming sort index '%s' on field '%s' with the residual filter", idx->Name(), idx->Field());
  // No condition drives this scan, so none is marked as used and each suitable one may narrow the
  // stream as a bucket.
  attachIntersection(p, nq, tree, {});
  if (comp) p.warnings.push_back(standingInWarning(*comp));
  return p;
}

// Called by the candidate builders after their explanation is set, because it appends to that
// text.
void collectionFinder::attachIntersection(QueryPlan& p, const normalizedQuery& nq, const ConditionGroup* tree,
                                          const std::set<const ConditionExpression*>& used) {
  // The query is taken from planningNQ_, not from the nq argument, so both must be the same query
  // when a candidate is built. It and the tree are set even if no bucket is found.
  p.nq = planningNQ_;
  p.condTree = tree;
  p.intersect.clear();
  if (used.size() < nq.required.size()) {
    for (const auto& c : nq.required) {
      if (used.contains(c.expr) || !indexableLeaf(c)) continue;
      // Ranges, "$exists" and "$startsWith" are left to the residual, as is a "$in" of more than
      // 32 values; only conditions on single values or short lists are read as buckets.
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
  // Three fields read "'a', 'b' and 'c'", two read "'a' and 'b'".
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
    list += "'" + names[i] + "'";
  }
  p.explanation += ", intersected with the index buckets of " + list;
}

void collectionFinder::noteNonLeadingCompoundFields(QueryPlan& p, const std::vector<IndexableCondition>& conds) const {
  std::set<std::string> done;
  for (const auto& c : conds) {
    // The insert comes first in the test, so a field with several conditions is looked at once and
    // warned about at most once. Fields with an entry in indexMap_, be it a compound index
    // standing in, need no warning.
    if (!done.insert(c.field).second || indexMap_.contains(c.field)) continue;
    auto it = compoundByField_.find(c.field);
    if (it == compoundByField_.end() || it->second.empty()) continue;
    p.warnings.push_back(Sprintf(
        "field '%s' is covered only by compound index '%s' as a non leading field, which the planner cannot use for "
        "this query; declare a single field index on '%s' or put it first in the compound index",
        c.field, it->second.front()->Name(), c.field));
  }
}

// Does not look into indexMap_ itself; the caller has to make sure that the sort field has no
// entry there.
void collectionFinder::noteNonLeadingCompoundSort(QueryPlan& p, const std::string& field) const {
  auto it = compoundByField_.find(field);
  if (it == compoundByField_.end() || it->second.empty()) return;
  p.warnings.push_back(Sprintf(
      "sort field '%s' is covered only by compound index '%s' as a non leading field, which cannot serve the sort; the "
      "results are sorted in memory after a full scan",
      field, it->second.front()->Name()));
}

std::optional<QueryPlan> collectionFinder::indexPlan(QueryPlan& base, const ConditionGroup* tree,
                                                     const normalizedQuery& nq, const std::vector<SortField>& sort) {
  // Must run before the other two: it may add warnings to base, and the later candidates copy base
  // with them.
  auto compound = bestCompoundCandidate(base, tree, nq, nullptr, sort);
  auto single = bestSingleFieldCandidate(base, tree, nq, sort);
  auto onion = orUnionCandidate(base, tree, nq);
  if (!sort.empty()) {
    // With a sort, plans that deliver the order come first, then a strong compound plan that
    // narrows well but leaves the sorting to be done, and only then a walk of the sort field's
    // index.
    if (compound && compound->sorted) return std::move(compound->plan);
    if (single && single->sorted) return std::move(single->plan);
    if (compound && compound->strong) return std::move(compound->plan);
    // The stream may have to pass over many documents that fail the residual, so it carries the
    // best unsorted plan as its fallback, down to a full scan with the whole tree.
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
      // The fallback must not claim index order, may not be resumed, and has no fallback of its
      // own, so the chain ends after one step.
      fb.indexSorted = false;
      fb.indexScanDirection = "forward";
      fb.fallback.reset();
      fb.resumable = false;
      stream->fallback = std::make_shared<QueryPlan>(std::move(fb));
      return stream;
    }
    // The candidates were copied from base earlier and do not get this warning; it shows only if
    // none is returned and the caller goes on with base, which is the full scan its text speaks
    // of.
    if (!indexMap_.contains(sort[0].Field)) noteNonLeadingCompoundSort(base, sort[0].Field);
  }
  if (compound && compound->strong) return std::move(compound->plan);
  if (single) return std::move(single->plan);
  // A weak compound plan is left for the case that no single-field candidate exists, such as a
  // sparse index entered by its presence component alone, which setIndices keeps out of indexMap_.
  if (compound) return std::move(compound->plan);
  if (onion) return std::move(onion->plan);
  return std::nullopt;
}

}  // namespace vorn::orvel::db
