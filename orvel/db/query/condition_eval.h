// condition_eval.h — decides whether a decoded document body satisfies a condition tree.
//
// Queries use it for the conditions an index scan cannot guarantee; conditional reads use it to
// test a stored document. Fields that a text index covers compare without regard to letter case
// (lowerText of text_case.h). Ordering operators only match values of the same class (compare.h).
// An evaluator is not changed after it is made and may be used by any number of threads at once.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "orvel/condition.h"
#include "utilz/json.h"

namespace vorn::orvel::db {

class conditionEvaluator {
 public:
  conditionEvaluator() = default;
  // textFields names the fields a text index covers; without them every field is plain.
  explicit conditionEvaluator(std::set<std::string, std::less<>> textFields) : textFields_(std::move(textFields)) {}

  // Matches: no group matches; "$or" needs one matching item (none for an empty group), "$not"
  // one item that does not match, any other operator every item (an empty group matches).
  [[nodiscard]] bool Matches(const utilz::JsonObject& body, const ConditionGroup* group) const;

  [[nodiscard]] bool matchesItem(const utilz::JsonObject& body, const ConditionNode* item) const;
  [[nodiscard]] bool fieldMatches(const std::string& field, const utilz::JsonValue* value, const ComparisonOperator& op,
                                  const Value& query) const;

  [[nodiscard]] const std::set<std::string, std::less<>>& textFields() const { return textFields_; }

 private:
  std::set<std::string, std::less<>> textFields_;
};

// scalarMatches tests one value against one operator; with textField a text value and the query
// value are lower-cased first.
[[nodiscard]] bool scalarMatches(const Value& value, std::string_view op, const Value& query, bool textField);
// stringMatches runs a prefix, suffix or substring test of the query text on a text value.
enum class stringTest { Prefix, Suffix, Substring };
[[nodiscard]] bool stringMatches(const Value& value, const Value& query, stringTest test);
// lowerQueryValue lower-cases a text, and the texts of a list; everything else stays.
[[nodiscard]] Value lowerQueryValue(const Value& query);
[[nodiscard]] bool sameClass(const Value& a, const Value& b);

// getNestedValue follows a dotted path through nested objects; null when a key is missing or a
// step meets anything but an object (a list included).
[[nodiscard]] const utilz::JsonValue* getNestedValue(const utilz::JsonObject& body, std::string_view path);

}  // namespace vorn::orvel::db
