// query_builder.h — the builder of a query's condition tree, its paging and sorting settings, and
// the query's JSON and OrvelQL text forms.
//
// The builder keeps the tree, the group that receives the next condition (the active group), the
// settings and the first error met while building. Errors never interrupt a chain: they are
// recorded, and while one is recorded leaf, group and EndGroup calls change nothing (only
// UsingIndex overwrites it). The query object of a collection hands every building call to one
// builder and itself only plans and runs the query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/db/condition_impl.h"
#include "orvel/query.h"
#include "utilz/json.h"

namespace vorn::orvel::db {

// The JSON form of a query. Keys are written in declaration order; omitted members as told.
struct QueryCondition {
  std::string Field;
  std::string Operator;
  Value Val;  // omitted when null
  bool Negated = false;
};

struct QueryOptions {
  int64_t Skip = 0;
  int64_t Limit = 0;
  int64_t Timeout = 0;
  std::vector<SortField> SortFields;
  bool FailOnTruncation = false;
  std::string ResumeAfter;
};

class queryBuilder final : public QueryBuilder {
 public:
  queryBuilder();

  QueryBuilder& WhereValues(const std::string& field, std::string_view op, Value::List values) override;
  QueryBuilder& WhereNotValues(const std::string& field, std::string_view op, Value::List values) override;
  QueryBuilder& AndValues(const std::string& field, std::string_view op, Value::List values) override;
  QueryBuilder& AndNotValues(const std::string& field, std::string_view op, Value::List values) override;
  QueryBuilder& OrValues(const std::string& field, std::string_view op, Value::List values) override;
  QueryBuilder& OrNotValues(const std::string& field, std::string_view op, Value::List values) override;
  QueryBuilder& AndGroup() override;
  QueryBuilder& AndNotGroup() override;
  QueryBuilder& EndGroup() override;
  QueryBuilder& NotGroup() override;
  QueryBuilder& OrGroup() override;
  QueryBuilder& OrNotGroup() override;
  Result<std::string> Eval() override;
  Result<std::string> ExportJSON() override;
  Result<std::string> ExportOrvelQL(bool pretty) override;
  const ConditionGroup& GetConditionTree() override;
  Error ImportJSON(std::string_view text) override;
  Error ImportOrvelQL(std::string_view text) override;
  QueryBuilder& Limit(int64_t n) override;
  QueryBuilder& Skip(int64_t n) override;
  QueryRun Run(const Context& ctx) override;
  QueryBuilder& SortBy(const std::string& field, SortOrder order) override;
  QueryBuilder& ThenBy(const std::string& field, SortOrder order) override;
  QueryBuilder& UsingIndex(const std::string& name) override;

  queryBuilder& FailOnTruncation(bool on) {
    failOnTruncation = on;
    return *this;
  }
  queryBuilder& ResumeAfter(std::string token) {
    resumeAfter = std::move(token);
    return *this;
  }

  // closeGroups moves the active group up to the root.
  void closeGroups() { activeGroup = rootGroup.get(); }
  // reset starts afresh: an empty "$and" root that is also active, no paging, sorting, index
  // name or error; the fail-on-truncation flag and the token stay.
  void reset();
  // record keeps err unless an error is already recorded.
  void record(Error err) {
    if (!this->err) this->err = std::move(err);
  }

  // conditionGroupToQueryGroup writes a group's JSON form into w.
  static void conditionGroupToQueryGroup(utilz::JsonWriter& w, const ConditionGroup& group);
  // importConditions appends the parsed JSON items to group, recursively.
  Error importConditions(conditionGroup& group, const utilz::JsonArray& items, int depth);

  std::shared_ptr<conditionGroup> rootGroup;
  conditionGroup* activeGroup = nullptr;
  int64_t skip = 0;
  int64_t limit = 0;
  std::vector<SortField> sortFields;
  std::string usingIndex;
  bool failOnTruncation = false;
  std::string resumeAfter;
  Error err;

 private:
  enum class place { Where, And, Or, OrNot };
  void leaf(const std::string& field, std::string_view op, Value::List values, bool negated, place how);
  QueryBuilder& group(std::string_view op);
};

// validateConditionValues checks the number of operand values an operator takes.
[[nodiscard]] bool validateConditionValues(std::string_view op, size_t count);
// handleValueForOperator gives the stored operand of a leaf.
[[nodiscard]] Value handleValueForOperator(std::string_view op, Value::List values);

// exportOrvelQL writes the builder's query as OrvelQL text (it closes open groups first).
[[nodiscard]] std::string exportOrvelQL(queryBuilder& b, bool pretty);
// importOrvelQL replaces the builder's query by the one the text describes.
[[nodiscard]] Error importOrvelQL(queryBuilder& b, std::string_view text);
// formatValue gives the OrvelQL text of an operand.
[[nodiscard]] std::string formatValue(const Value& v);

// The JSON text of the query options holding only the sort keys, with the root group and the
// index name: what the query fingerprint digests. Empty when the tree has no JSON form.
[[nodiscard]] std::string fingerprintJSON(const ConditionGroup& root, const std::vector<SortField>& sort,
                                          const std::string& usingIndex);

// The deepest nesting of groups the JSON and OrvelQL readers accept.
inline constexpr int kMaxQueryDepth = 64;

}  // namespace vorn::orvel::db
