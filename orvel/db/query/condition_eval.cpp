/*
 * Decides whether a JSON document satisfies a tree of conditions. Matches combines the items of a
 * group and calls itself through matchesItem for nested groups. A leaf has its field looked up by
 * dotted path and goes to fieldMatches, which settles missing values and arrays before
 * scalarMatches compares single values. Negation is applied last, to the finished result of a
 * node.
 */
#include "orvel/db/query/condition_eval.h"

#include "orvel/db/compare.h"
#include "orvel/db/condition_impl.h"
#include "orvel/db/text_case.h"

namespace vorn::orvel::db {

namespace {

// A node that does not implement the reporter interface counts as not negated.
bool isNegated(const ConditionNode* node) {
  const auto* r = dynamic_cast<const conditionNegationReporter*>(node);
  return r != nullptr && r->IsNegated();
}

}  // namespace

// Walks one object per path segment: "a.b" finds "a", which must be an object, then "b" inside it.
// Arrays are not entered, and a key that itself contains a dot cannot be reached. The pointer
// refers into body and lives no longer than it does.
const utilz::JsonValue* getNestedValue(const utilz::JsonObject& body, std::string_view path) {
  const utilz::JsonObject* cur = &body;
  while (true) {
    auto dot = path.find('.');
    auto it = cur->find(path.substr(0, dot));
    if (it == cur->end()) return nullptr;
    if (dot == std::string_view::npos) return &it->second;
    if (!it->second.IsObject()) return nullptr;
    cur = &it->second.AsObject();
    path.remove_prefix(dot + 1);
  }
}

// A null group matches everything. Any operator other than OR and NOT is treated as AND, so an
// empty AND group matches, while empty OR and NOT groups do not.
bool conditionEvaluator::Matches(const utilz::JsonObject& body, const ConditionGroup* group) const {
  if (group == nullptr) return true;
  const auto& items = group->GetConditions();
  const auto& op = group->GetOperator();
  if (op == OpOr) {
    for (const auto& it : items)
      if (matchesItem(body, it.get())) return true;
    return false;
  }
  // NOT negates the items taken together: with one item true and one false the group matches, and
  // it fails only if all are true.
  if (op == OpNot) {
    for (const auto& it : items)
      if (!matchesItem(body, it.get())) return true;
    return false;
  }
  for (const auto& it : items)
    if (!matchesItem(body, it.get())) return false;
  return true;
}

bool conditionEvaluator::matchesItem(const utilz::JsonObject& body, const ConditionNode* item) const {
  if (item == nullptr) return false;
  bool result;
  if (const auto* leaf = item->AsExpression()) {
    result =
        fieldMatches(leaf->GetField(), getNestedValue(body, leaf->GetField()), leaf->GetOperator(), leaf->GetValue());
  } else if (const auto* group = item->AsGroup()) {
    result = Matches(body, group);
  } else {
    // Returns before the negation below, so a node that is neither leaf nor group never matches,
    // even when negated.
    return false;
  }
  return isNegated(item) ? !result : result;
}

bool conditionEvaluator::fieldMatches(const std::string& field, const utilz::JsonValue* value,
                                      const ComparisonOperator& op, const Value& query) const {
  // A JSON null is treated like a missing field. Without a value, only exists with false and
  // equality with null can match.
  bool present = value != nullptr && !value->IsNull();
  if (op == OpExists) {
    if (const bool* want = query.If<bool>()) return present == *want;
    return present;
  }
  if (!present) return op == OpEq && query.IsNull();
  bool text = textFields_.count(field) > 0;
  Value v = Value::FromJson(*value);
  // An array matches if any element does: [5, 20] satisfies both "less than 10" and "greater than
  // 10". Contains becomes equality on the elements.
  if (const auto* list = extractSliceValues(v)) {
    std::string_view elemOp = op == OpContains ? OpEq : std::string_view(op);
    for (const auto& e : *list)
      if (scalarMatches(e, elemOp, query, text)) return true;
    // No element of [1, 2] equals the list [1, 2], so equality also compares the array as a whole.
    return op == OpEq && compareEqual(v, query);
  }
  if (op == OpContains) return false;
  return scalarMatches(v, op, query, text);
}

// Guards the range operators: values of different classes never satisfy one, whatever order
// compareValues would give them.
bool sameClass(const Value& a, const Value& b) { return valueClass(a) == valueClass(b); }

// Lowers strings, also those directly inside a list, so that In and Between work on text fields;
// other values pass unchanged.
Value lowerQueryValue(const Value& query) {
  if (const auto* s = query.If<std::string>()) return Value(lowerText(*s));
  if (const auto* list = query.If<Value::List>()) {
    Value::List out;
    out.reserve(list->size());
    for (const auto& e : *list) {
      if (const auto* s = e.If<std::string>())
        out.emplace_back(lowerText(*s));
      else
        out.push_back(e);
    }
    return Value(std::move(out));
  }
  return query;
}

// Only a stored string can match, but the query may be of any type and is turned into text first.
// An empty query text matches every string.
bool stringMatches(const Value& value, const Value& query, stringTest test) {
  const auto* s = value.If<std::string>();
  if (s == nullptr) return false;
  std::string q;
  if (const auto* qs = query.If<std::string>())
    q = *qs;
  else if (const auto* qb = query.If<Bytes>())
    q = qb->data;
  else
    q = renderValue(query);
  switch (test) {
    case stringTest::Prefix:
      return s->starts_with(q);
    case stringTest::Suffix:
      return s->ends_with(q);
    default:
      return s->find(q) != std::string::npos;
  }
}

bool scalarMatches(const Value& in, std::string_view op, const Value& inQuery, bool textField) {
  const Value* value = &in;
  const Value* query = &inQuery;
  // Declared out here because value and query may point at them until the function ends.
  Value lv, lq;
  if (textField && in.Is<std::string>()) {
    lv = Value(lowerText(in.Get<std::string>()));
    lq = lowerQueryValue(inQuery);
    value = &lv;
    query = &lq;
  }
  if (op == OpEq) return compareEqual(*value, *query);
  if (op == OpIn) {
    if (const auto* list = extractSliceValues(*query)) {
      for (const auto& e : *list)
        if (compareEqual(*value, e)) return true;
      return false;
    }
    // In with a single value instead of a list acts as equality.
    return compareEqual(*value, *query);
  }
  if (op == OpLt) return sameClass(*value, *query) && compareValues(*value, *query) < 0;
  if (op == OpLte) return sameClass(*value, *query) && compareValues(*value, *query) <= 0;
  if (op == OpGt) return sameClass(*value, *query) && compareValues(*value, *query) > 0;
  if (op == OpGte) return sameClass(*value, *query) && compareValues(*value, *query) >= 0;
  if (op == OpBetween) {
    const auto* list = extractSliceValues(*query);
    // Needs two bounds and ignores further ones. Both ends are included, so 5 lies between 5 and
    // 9; reversed bounds such as 9 and 5 match nothing.
    if (list == nullptr || list->size() < 2) return false;
    const Value& lo = (*list)[0];
    const Value& hi = (*list)[1];
    if (!sameClass(*value, lo) || !sameClass(*value, hi)) return false;
    return compareValues(lo, *value) <= 0 && compareValues(*value, hi) <= 0;
  }
  if (op == OpStartsWith) return stringMatches(*value, *query, stringTest::Prefix);
  if (op == OpEndsWith) return stringMatches(*value, *query, stringTest::Suffix);
  if (op == OpHasSubstring) return stringMatches(*value, *query, stringTest::Substring);
  return false;
}

}  // namespace vorn::orvel::db
