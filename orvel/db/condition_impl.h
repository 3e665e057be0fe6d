// condition_impl.h — the node types of the condition tree: leaf conditions and groups.
//
// Both report whether their result is to be inverted (conditionNegationReporter). A group owns
// its items; its parent link does not own. Leaves are distinct objects: the planner tells them
// apart by address.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvel/condition.h"

namespace vorn::orvel::db {

class conditionNegationReporter {
 public:
  virtual ~conditionNegationReporter() = default;
  [[nodiscard]] virtual bool IsNegated() const = 0;
};

class baseCondition final : public ConditionExpression, public conditionNegationReporter {
 public:
  baseCondition(std::string field, ComparisonOperator op, Value value, bool negated = false)
      : field_(std::move(field)), operator_(std::move(op)), value_(std::move(value)), negated_(negated) {}
  const std::string& GetField() const override { return field_; }
  const ComparisonOperator& GetOperator() const override { return operator_; }
  const Value& GetValue() const override { return value_; }
  bool IsNegated() const override { return negated_; }

 private:
  std::string field_;
  ComparisonOperator operator_;
  Value value_;
  bool negated_ = false;
};

class conditionGroup final : public ConditionGroup, public conditionNegationReporter {
 public:
  explicit conditionGroup(LogicalOperator op, conditionGroup* parent = nullptr)
      : operator_(std::move(op)), parentGroup_(parent) {}
  const std::vector<ConditionItem>& GetConditions() const override { return conditions_; }
  const LogicalOperator& GetOperator() const override { return operator_; }
  bool IsNegated() const override { return negated_; }
  // AddCondition appends one item at the end.
  void AddCondition(ConditionItem item) { conditions_.push_back(std::move(item)); }

  // The builder's handles on the group.
  [[nodiscard]] std::vector<ConditionItem>& conditions() { return conditions_; }
  void setOperator(LogicalOperator op) { operator_ = std::move(op); }
  [[nodiscard]] conditionGroup* parentGroup() const { return parentGroup_; }
  void setParentGroup(conditionGroup* parent) { parentGroup_ = parent; }

 private:
  LogicalOperator operator_;
  std::vector<ConditionItem> conditions_;
  conditionGroup* parentGroup_ = nullptr;
  bool negated_ = false;
};

}  // namespace vorn::orvel::db
