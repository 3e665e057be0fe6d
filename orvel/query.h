// query.h — the fluent query of a collection, its statistics and its plan summary.
//
// A query is a chain of calls on a QueryBuilder: conditions joined by "and", "or" and "not",
// groups that nest them, paging, sorting, an optional forced index, and export and import as JSON
// or as OrvelQL text. Building calls never fail: the first error met is recorded and comes back
// from export, explanation or running of the query. A query object belongs to one caller at a
// time; nothing in it is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvel/condition.h"
#include "orvel/value.h"

namespace vorn::orvel {

class Cursor;

// FinderStats describes one run of a query. Durations are counted in nanoseconds.
struct FinderStats {
  std::chrono::nanoseconds QueryPlanningTime{0};
  std::chrono::nanoseconds QueryScanningTime{0};
  std::chrono::nanoseconds QueryExecutionTime{0};
  std::chrono::nanoseconds TotalTimeTaken{0};
  int64_t DocumentsScanned = 0;
  int64_t DocumentsReturned = 0;
  std::vector<std::string> PlanWarnings;
  bool Truncated = false;
  // TruncationReason: "hard_limit", "default_limit", "sort_candidate_cap", "scan_cap" or empty.
  std::string TruncationReason;
  bool HasMore = false;
  int64_t RequestedLimit = 0;
  int64_t EffectiveLimit = 0;
  std::string Strategy;
  std::string IndexName;
  bool IndexSorted = false;
  // Continuation resumes the query after this page (ResumeAfter); empty when there is none.
  std::string Continuation;
  // ResultCount: the documents of the whole result, also those KeepDocuments left out of the
  // cursor.
  int64_t ResultCount = 0;
};

// QueryPlanSummary is the plan of a query as a record for programs.
struct QueryPlanSummary {
  std::string Strategy;
  std::string IndexName;
  bool IndexSorted = false;
  std::string Explanation;
  std::vector<std::string> Warnings;
  bool Resumable = false;
  bool Residual = false;
  std::string Fallback;
};

// QueryRun is what running a query gives: the cursor and the statistics on success; on the
// strict-truncation error the statistics come with the error and there is no cursor; on any other
// error neither.
struct QueryRun {
  std::shared_ptr<orvel::Cursor> Cursor;
  std::optional<FinderStats> Stats;
  Error Err;
};

class QueryBuilder {
 public:
  virtual ~QueryBuilder() = default;

  // The six leaf calls take any number of operand values. The variadic forms below gather them.
  virtual QueryBuilder& WhereValues(const std::string& field, std::string_view op, Value::List values) = 0;
  virtual QueryBuilder& WhereNotValues(const std::string& field, std::string_view op, Value::List values) = 0;
  virtual QueryBuilder& AndValues(const std::string& field, std::string_view op, Value::List values) = 0;
  virtual QueryBuilder& AndNotValues(const std::string& field, std::string_view op, Value::List values) = 0;
  virtual QueryBuilder& OrValues(const std::string& field, std::string_view op, Value::List values) = 0;
  virtual QueryBuilder& OrNotValues(const std::string& field, std::string_view op, Value::List values) = 0;

  virtual QueryBuilder& AndGroup() = 0;
  virtual QueryBuilder& AndNotGroup() = 0;
  virtual QueryBuilder& EndGroup() = 0;
  virtual QueryBuilder& NotGroup() = 0;
  virtual QueryBuilder& OrGroup() = 0;
  virtual QueryBuilder& OrNotGroup() = 0;

  // Eval gives the query plan as YAML text.
  [[nodiscard]] virtual Result<std::string> Eval() = 0;
  [[nodiscard]] virtual Result<std::string> ExportJSON() = 0;
  // ExportOrvelQL writes the query as OrvelQL text; pretty puts each call on its own line.
  [[nodiscard]] virtual Result<std::string> ExportOrvelQL(bool pretty) = 0;
  // GetConditionTree closes open groups and gives the root group.
  [[nodiscard]] virtual const ConditionGroup& GetConditionTree() = 0;
  virtual Error ImportJSON(std::string_view text) = 0;
  virtual Error ImportOrvelQL(std::string_view text) = 0;
  // Limit: 0 or negative means no limit of the caller's own. Skip: below 1 means none.
  virtual QueryBuilder& Limit(int64_t n) = 0;
  virtual QueryBuilder& Skip(int64_t n) = 0;
  [[nodiscard]] virtual QueryRun Run(const Context& ctx) = 0;
  // SortBy makes this field the only sort key; ThenBy appends one.
  virtual QueryBuilder& SortBy(const std::string& field, SortOrder order) = 0;
  virtual QueryBuilder& ThenBy(const std::string& field, SortOrder order) = 0;
  // UsingIndex forces the planner to use the named index (an empty name is a building error).
  virtual QueryBuilder& UsingIndex(const std::string& name) = 0;

  template <class... A>
  QueryBuilder& Where(const std::string& field, std::string_view op, A&&... v) {
    return WhereValues(field, op, Value::List{Value(std::forward<A>(v))...});
  }
  template <class... A>
  QueryBuilder& WhereNot(const std::string& field, std::string_view op, A&&... v) {
    return WhereNotValues(field, op, Value::List{Value(std::forward<A>(v))...});
  }
  template <class... A>
  QueryBuilder& And(const std::string& field, std::string_view op, A&&... v) {
    return AndValues(field, op, Value::List{Value(std::forward<A>(v))...});
  }
  template <class... A>
  QueryBuilder& AndNot(const std::string& field, std::string_view op, A&&... v) {
    return AndNotValues(field, op, Value::List{Value(std::forward<A>(v))...});
  }
  template <class... A>
  QueryBuilder& Or(const std::string& field, std::string_view op, A&&... v) {
    return OrValues(field, op, Value::List{Value(std::forward<A>(v))...});
  }
  template <class... A>
  QueryBuilder& OrNot(const std::string& field, std::string_view op, A&&... v) {
    return OrNotValues(field, op, Value::List{Value(std::forward<A>(v))...});
  }
};

// Finder is the query object a collection's Find hands out: a QueryBuilder that also pages by
// continuation token, can refuse truncated results and explains its plan as a record.
class Finder : public QueryBuilder {
 public:
  virtual Finder& FailOnTruncation(bool on) = 0;
  virtual Finder& ResumeAfter(const std::string& token) = 0;
  // KeepDocuments makes Run's cursor hold only the part of the result that skips skip documents
  // and takes at most n; the documents left out are read only where the plan needs them to
  // decide the query, and FinderStats.ResultCount still counts them.
  virtual Finder& KeepDocuments(int64_t skip, int64_t n) = 0;
  [[nodiscard]] virtual Result<QueryPlanSummary> ExplainPlan() = 0;
};

using QueryBuilderPtr = std::shared_ptr<Finder>;

}  // namespace vorn::orvel
