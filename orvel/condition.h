// condition.h — the condition tree of queries and conditional reads, the operators it uses, and
// the sort keys of query results and cursors.
//
// A tree is made of groups (ConditionGroup: an operator over an ordered list of items) and leaves
// (ConditionExpression: a field path, a comparison operator and an operand). An item is a leaf, a
// group, or empty (a null pointer). Trees are built by the query builder and read by the planner
// and the evaluator; once handed over for reading they are not changed, and may be read from any
// number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/value.h"

namespace vorn::orvel {

// ComparisonOperator is a text; these are the operators the system understands. Any other text
// is kept by the builder and matches nothing.
using ComparisonOperator = std::string;
inline constexpr std::string_view OpEq = "$eq";
inline constexpr std::string_view OpIn = "$in";
inline constexpr std::string_view OpLt = "$lt";
inline constexpr std::string_view OpLte = "$lte";
inline constexpr std::string_view OpGt = "$gt";
inline constexpr std::string_view OpGte = "$gte";
inline constexpr std::string_view OpBetween = "$between";
inline constexpr std::string_view OpExists = "$exists";
inline constexpr std::string_view OpContains = "$contains";
inline constexpr std::string_view OpStartsWith = "$starts_with";
inline constexpr std::string_view OpEndsWith = "$ends_with";
inline constexpr std::string_view OpHasSubstring = "$has_substring";

// LogicalOperator joins a group's items; any text other than "$or" and "$not" reads as "$and".
using LogicalOperator = std::string;
inline constexpr std::string_view OpAnd = "$and";
inline constexpr std::string_view OpOr = "$or";
inline constexpr std::string_view OpNot = "$not";

// SortOrder: 0 ascending, 1 descending; any value other than 0 sorts descending.
using SortOrder = int;
inline constexpr SortOrder SortAscending = 0;
inline constexpr SortOrder SortDescending = 1;

struct SortField {
  std::string Field;
  SortOrder Order = SortAscending;
};

class ConditionGroup;
class ConditionExpression;

// ConditionNode is an item of a group: a leaf or a group.
class ConditionNode {
 public:
  virtual ~ConditionNode() = default;
  // AsGroup and AsExpression give the node as what it is, and null otherwise.
  [[nodiscard]] virtual const ConditionGroup* AsGroup() const { return nullptr; }
  [[nodiscard]] virtual const ConditionExpression* AsExpression() const { return nullptr; }
};

using ConditionItem = std::shared_ptr<ConditionNode>;

class ConditionGroup : public ConditionNode {
 public:
  // GetConditions gives the ordered items; an item may be null (empty).
  [[nodiscard]] virtual const std::vector<ConditionItem>& GetConditions() const = 0;
  [[nodiscard]] virtual const LogicalOperator& GetOperator() const = 0;
  const ConditionGroup* AsGroup() const override { return this; }
};

class ConditionExpression : public ConditionNode {
 public:
  // GetField gives the dotted field path.
  [[nodiscard]] virtual const std::string& GetField() const = 0;
  [[nodiscard]] virtual const ComparisonOperator& GetOperator() const = 0;
  // GetValue gives the operand: a list for the operators that take several values.
  [[nodiscard]] virtual const Value& GetValue() const = 0;
  const ConditionExpression* AsExpression() const override { return this; }
};

}  // namespace vorn::orvel
