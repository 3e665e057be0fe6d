// condition_test_util.h — short forms that build condition trees in the database's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/condition.h"
#include "orvel/db/condition_impl.h"

namespace vorn::orvel::db::testutil {

// leaf: one condition on a field.
inline ConditionItem leaf(std::string field, std::string_view op, Value v, bool negated = false) {
  return std::make_shared<baseCondition>(std::move(field), std::string(op), std::move(v), negated);
}

// group: the items joined by the operator.
inline std::shared_ptr<conditionGroup> group(std::string_view op, std::vector<ConditionItem> items) {
  auto g = std::make_shared<conditionGroup>(std::string(op));
  for (auto& i : items) g->AddCondition(std::move(i));
  return g;
}

}  // namespace vorn::orvel::db::testutil
