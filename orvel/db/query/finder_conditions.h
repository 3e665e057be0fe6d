// finder_conditions.h — the reading of conditions that the index planner (finder_index.cpp) and the
// index scans (finder_scan.cpp) share.
#pragma once

#include <string_view>
#include <vector>

#include "orvel/db/query/condition_eval.h"
#include "orvel/db/query/query_plan.h"

namespace vorn::orvel::db::detail {

// isRangeOp: the operator bounds a range ($gt, $lt, $gte, $lte, $between).
bool isRangeOp(std::string_view op);
// indexable gives the condition as the index layer takes it.
IndexableCondition indexable(const normalizedCondition& c);
// A "$between" condition counts as its two bounds when bounds are merged.
std::vector<IndexableCondition> rangeParts(const std::vector<IndexableCondition>& conds);

}  // namespace vorn::orvel::db::detail
