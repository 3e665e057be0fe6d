// query_plan.h — the flat form of a query's condition tree, the query plan, and the continuation
// token that resumes a plan's scan.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "orvel/condition.h"
#include "orvel/db/index/index.h"
#include "orvel/indices.h"

namespace vorn::orvel::db {

// One leaf of the tree with its effective negation and whether every result must satisfy it.
struct normalizedCondition {
  const ConditionExpression* expr = nullptr;  // identifies the condition (by address)
  std::string field;
  ComparisonOperator op;
  Value value;          // "$in": always a list; "$exists": the wanted presence
  bool exists = false;  // "$exists" only, negation folded in
  bool negated = false;
  bool required = false;
};

struct normalizedQuery {
  std::vector<normalizedCondition> conditions;  // every leaf, depth first
  bool rootIsPlainAnd = true;
  bool rootIsFlatOr = false;
  std::vector<normalizedCondition> required;
};

// normalizeQuery flattens a tree (or none); it never fails and changes nothing.
[[nodiscard]] normalizedQuery normalizeQuery(const ConditionGroup* tree);

// isNegatedNode reports whether a node says its result is inverted.
[[nodiscard]] bool isNegatedNode(const ConditionNode& n);

// IndexableCondition (a condition in the form an index scan takes it) comes with the index
// windows of index.h.

// intersectLeaf is a further required condition whose index bucket narrows a plan's scan.
struct intersectLeaf {
  IndexableCondition cond;
  const ConditionExpression* expr = nullptr;
  IndexPtr index;
  bool guarantees = false;  // false for "$contains": its bucket also holds plain equal values
};

struct QueryPlan {
  std::string strategy = "full_scan";
  IndexPtr primaryIndex;
  std::string idPrefix;
  std::string indexScanDirection = "forward";
  bool indexSorted = false;
  std::vector<IndexableCondition> indexConditions;
  // compound_index_scan: the equality values of the leading fields and the suffix field's bounds.
  Value::List compoundPrefixValues;
  scanBound compoundRangeLo;
  scanBound compoundRangeHi;
  bool compoundSuffixExists = false;
  bool forcedIndex = false;
  const ConditionGroup* postScanConditionTree = nullptr;
  std::set<const ConditionExpression*> guaranteed;
  bool resumable = true;
  std::shared_ptr<QueryPlan> fallback;
  std::vector<intersectLeaf> intersect;
  std::shared_ptr<const normalizedQuery> nq;  // set with the intersection
  const ConditionGroup* condTree = nullptr;
  int64_t estimatedResults = -1;
  std::string explanation = "no conditions specified";
  std::vector<std::string> warnings;

  [[nodiscard]] bool reverse() const { return indexScanDirection == "reverse"; }
  [[nodiscard]] std::string indexName() const;
};

// residualFor is the residual rule: no residual when the tree is empty, or when the root is a plain
// conjunction or a flat disjunction and the scan guarantees every condition; else the whole tree.
[[nodiscard]] const ConditionGroup* residualFor(const ConditionGroup* tree, const normalizedQuery& nq,
                                                const std::set<const ConditionExpression*>& guaranteed);

// describePlan: empty for none, the strategy without a primary index, else "%s on index '%s'".
[[nodiscard]] std::string describePlan(const QueryPlan* plan);

// extractIDStartsWithPrefixFromRequiredGroup finds the longest "_id" prefix that every result
// must have; empty when there is none.
[[nodiscard]] std::string extractIDStartsWithPrefixFromRequiredGroup(const ConditionGroup* group);

struct continuationToken {
  std::string Strategy;
  std::string Index;
  std::string Key;
  bool Reverse = false;
  std::string QueryHash;
};

// encodeContinuation gives the token text (unpadded URL-safe base64 of its JSON form).
[[nodiscard]] std::string encodeContinuation(const continuationToken& t);
// decodeContinuation reads a token; every fault gives ErrContinuationMismatch.
[[nodiscard]] Result<continuationToken> decodeContinuation(std::string_view text);
// fingerprintOf gives the first 8 bytes of the SHA-256 of the text as 16 lower-case hex digits;
// empty for an empty text.
[[nodiscard]] std::string fingerprintOf(std::string_view json);

}  // namespace vorn::orvel::db
