// finder.h — the query object of one collection: it plans a query over the collection's indices,
// runs the plan, pages with skip, limit and continuation tokens, and explains its plan.
//
// Building calls go to the query's builder (query_builder.h). The indices are taken once, when the
// object is made: indices created or dropped later are seen by a new query object only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel/cursor.h"
#include "orvel/db/condition_eval.h"
#include "orvel/db/query_builder.h"
#include "orvel/db/query_plan.h"
#include "orvel/log.h"
#include "orvel/query.h"

namespace vorn::orvel::db {

class collection;
class DatabaseImpl;

class finderNextGen final : public Finder {
 public:
  finderNextGen(std::shared_ptr<collection> coll, Logger logger);

  QueryBuilder& WhereValues(const std::string& f, std::string_view op, Value::List v) override;
  QueryBuilder& WhereNotValues(const std::string& f, std::string_view op, Value::List v) override;
  QueryBuilder& AndValues(const std::string& f, std::string_view op, Value::List v) override;
  QueryBuilder& AndNotValues(const std::string& f, std::string_view op, Value::List v) override;
  QueryBuilder& OrValues(const std::string& f, std::string_view op, Value::List v) override;
  QueryBuilder& OrNotValues(const std::string& f, std::string_view op, Value::List v) override;
  QueryBuilder& AndGroup() override;
  QueryBuilder& AndNotGroup() override;
  QueryBuilder& EndGroup() override;
  QueryBuilder& NotGroup() override;
  QueryBuilder& OrGroup() override;
  QueryBuilder& OrNotGroup() override;
  Result<std::string> Eval() override;
  Result<std::string> ExportJSON() override { return qb_.ExportJSON(); }
  Result<std::string> ExportOrvelQL(bool pretty) override { return qb_.ExportOrvelQL(pretty); }
  const ConditionGroup& GetConditionTree() override { return qb_.GetConditionTree(); }
  Error ImportJSON(std::string_view text) override { return qb_.ImportJSON(text); }
  Error ImportOrvelQL(std::string_view text) override { return importOrvelQL(qb_, text); }
  QueryBuilder& Limit(int64_t n) override;
  QueryBuilder& Skip(int64_t n) override;
  QueryRun Run(const Context& ctx) override;
  QueryBuilder& SortBy(const std::string& field, SortOrder order) override;
  QueryBuilder& ThenBy(const std::string& field, SortOrder order) override;
  QueryBuilder& UsingIndex(const std::string& name) override;
  Finder& FailOnTruncation(bool on) override;
  Finder& ResumeAfter(const std::string& token) override;
  Result<QueryPlanSummary> ExplainPlan() override;

  // The planner and the executors.
  [[nodiscard]] Result<QueryPlan> createQueryPlan(const ConditionGroup* tree, const std::vector<SortField>& sort);
  [[nodiscard]] std::string queryFingerprint();
  [[nodiscard]] Result<std::vector<std::string>> executeQueryPlan(const Context& ctx, const QueryPlan& plan,
                                                                  int64_t skip, int64_t max);
  [[nodiscard]] Result<std::vector<std::string>> executeFullScan(const Context& ctx, const QueryPlan& plan,
                                                                 int64_t skip, int64_t max);
  [[nodiscard]] Result<std::vector<DocumentPtr>> fetchDocuments(const Context& ctx,
                                                               const std::vector<std::string>& ids);
  void applySorting(std::vector<DocumentPtr>& docs, std::vector<std::string>& ids,
                    const std::vector<SortField>& sort) const;
  [[nodiscard]] std::string formatQueryPlanAsYAML(const QueryPlan& plan);

  queryBuilderEx& builder() { return qb_; }

 private:
  void resetState();
  void log(LogLevel level, std::string_view tag, const Error& err = {}, std::string_view comment = {},
           std::vector<std::pair<std::string, std::string>> fields = {}) const;

  std::shared_ptr<collection> coll_;
  std::shared_ptr<DatabaseImpl> db_;
  queryBuilderEx qb_;
  Logger logger_;
  std::vector<IndexPtr> allIndices_;
  std::map<std::string, IndexPtr, std::less<>> indexMap_;
  conditionEvaluator evaluator_;

  // Execution state of the last Run.
  std::vector<std::string> planWarnings_;
  bool readCapHit_ = false;
  int64_t probeExtra_ = 0;
  std::string resumeKey_;
  bool resumeReverse_ = false;
  std::unordered_map<std::string, std::string> emittedKeys_;
  bool resumable_ = false;
  std::unordered_map<std::string, DocumentPtr> docCache_;
  int64_t intersectionEntries_ = 0;
  int64_t documentsScanned_ = 0;
  int64_t documentsReturned_ = 0;
};

// isDocumentExpiredQuick tells whether a stored record has expired, decoding it only when its
// bytes can carry an expiry.
[[nodiscard]] bool isDocumentExpiredQuick(std::string_view record);

}  // namespace vorn::orvel::db
