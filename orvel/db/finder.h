// finder.h — the query object of one collection: it plans a query over the collection's indices,
// runs the plan, pages with skip, limit and continuation tokens, and explains its plan.
//
// Building calls go to the query's builder (query_builder.h). The indices are taken once, when the
// object is made: indices created or dropped later are seen by a new query object only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel/cursor.h"
#include "orvel/db/condition_eval.h"
#include "orvel/db/index.h"
#include "orvel/db/query_builder.h"
#include "orvel/db/query_plan.h"
#include "orvel/log.h"
#include "orvel/query.h"

namespace vorn::orvel::db {

// Holds one query from its building calls to its result. Conditions, sort and paging gather in the
// builder qb_; createQueryPlan takes the condition tree and sort fields and yields a QueryPlan,
// drawing on candidates from single indices, compound indices and OR unions. buildScanPlan turns
// that plan into key windows plus a residual condition, and the execute methods return document
// IDs, which fetchDocuments turns into documents. The execution state lives in plain members that
// the methods share, and the class holds no lock of its own for them.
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
  // The export and import calls work on qb_ directly, so an import changes the very tree that a
  // later plan is made from.
  Result<std::string> ExportJSON() override { return qb_.ExportJSON(); }
  Result<std::string> ExportOrvelQL(bool pretty) override { return qb_.ExportOrvelQL(pretty); }
  // Passes on the reference the builder returns, not a copy, so do not keep it longer than this
  // object.
  const ConditionGroup& GetConditionTree() override { return qb_.GetConditionTree(); }
  Error ImportJSON(std::string_view text) override { return qb_.ImportJSON(text); }
  Error ImportOrvelQL(std::string_view text) override { return importOrvelQL(qb_, text); }
  QueryBuilder& Limit(int64_t n) override;
  QueryBuilder& Skip(int64_t n) override;
  QueryRun Run(const Context& ctx) override;
  QueryBuilder& SortBy(const std::string& field, SortOrder order) override;
  QueryBuilder& ThenBy(const std::string& field, SortOrder order) override;
  QueryBuilder& UsingIndex(const std::string& name) override;
  // FailOnTruncation and ResumeAfter return Finder&, while the building calls return
  // QueryBuilder&, so the static type of a chained call depends on which method came last.
  Finder& FailOnTruncation(bool on) override;
  Finder& ResumeAfter(const std::string& token) override;
  Result<QueryPlanSummary> ExplainPlan() override;

  // The planner and the executors.
  [[nodiscard]] Result<QueryPlan> createQueryPlan(const ConditionGroup* tree, const std::vector<SortField>& sort);
  [[nodiscard]] std::string queryFingerprint();
  // Returns IDs, not documents; an error is kept apart from an empty result, which is a valid
  // answer.
  [[nodiscard]] Result<std::vector<std::string>> executeQueryPlan(const Context& ctx, const QueryPlan& plan,
                                                                  int64_t skip, int64_t max);
  [[nodiscard]] Result<std::vector<std::string>> executeFullScan(const Context& ctx, const QueryPlan& plan,
                                                                 int64_t skip, int64_t max);
  [[nodiscard]] Result<std::vector<DocumentPtr>> fetchDocuments(const Context& ctx,
                                                               const std::vector<std::string>& ids);
  // Works in place: both lists come in as mutable references and nothing is returned, so the
  // caller's own lists are what changes.
  void applySorting(std::vector<DocumentPtr>& docs, std::vector<std::string>& ids,
                    const std::vector<SortField>& sort) const;
  [[nodiscard]] std::string formatQueryPlanAsYAML(const QueryPlan& plan);

  // Gives out the live builder: a change made through this reference is a change to this query.
  queryBuilderEx& builder() { return qb_; }
  // setIndices takes the indices the planner may use (the collection's queryable indices).
  void setIndices(std::vector<IndexPtr> indices);

  // One candidate plan of the planner; scores compare only among candidates of one kind.
  struct planCandidate {
    QueryPlan plan;
    int64_t score = 0;
    bool sorted = false;
    bool strong = false;
  };
  // A key window of one index with the way to open a cursor over it.
  struct scanSpec {
    // A factory instead of an open cursor: the window can be planned first, and the limit is
    // chosen when the cursor is opened. Opening can fail, so each call has to be checked.
    std::function<Result<IndexCursorPtr>(int64_t limit)> open;
    // Kept beside the factory so that a key can be compared with the bounds without opening a
    // cursor.
    keyWindow window;
    // Maps an ID and a document body to the keys that document has in the index. One document can
    // have several: in a single-field index, a field holding ["a","b"] gives two keys, so one scan
    // can meet the same ID twice.
    std::function<std::vector<std::string>(const std::string&, const utilz::JsonObject&)> entryKeys;
  };
  struct scanPlan {
    std::vector<scanSpec> specs;
    // Not owned: it points to a condition group held elsewhere, which must outlive this plan. Null
    // is the default.
    const ConditionGroup* residual = nullptr;
    bool resumable = false;
  };
  [[nodiscard]] Result<std::vector<scanSpec>> conditionSpecs(const IndexPtr& idx,
                                                             const std::vector<IndexableCondition>& conds, bool reverse);
  [[nodiscard]] Result<scanPlan> buildScanPlan(const QueryPlan& plan);

 private:
  // An empty optional means that this index gives no candidate, which is a normal outcome;
  // createForcedIndexPlan returns a Result instead, so there a failure carries an error.
  std::optional<planCandidate> singleFieldCandidate(const QueryPlan& base, const ConditionGroup* tree,
                                                    const normalizedQuery& nq, const IndexPtr& idx,
                                                    const std::vector<const normalizedCondition*>& conds,
                                                    const std::vector<SortField>& sort);
  std::optional<planCandidate> bestSingleFieldCandidate(const QueryPlan& base, const ConditionGroup* tree,
                                                        const normalizedQuery& nq, const std::vector<SortField>& sort);
  // Takes base by mutable reference, unlike the single-field and OR union candidates, so do not
  // count on base being unchanged after the call.
  std::optional<planCandidate> bestCompoundCandidate(QueryPlan& base, const ConditionGroup* tree,
                                                     const normalizedQuery& nq,
                                                     const std::shared_ptr<compoundIndex>& forced);
  std::optional<planCandidate> orUnionCandidate(const QueryPlan& base, const ConditionGroup* tree,
                                                const normalizedQuery& nq);
  Result<QueryPlan> createForcedIndexPlan(QueryPlan& base, const IndexPtr& idx, const ConditionGroup* tree,
                                          const normalizedQuery& nq, const std::vector<SortField>& sort);
  std::optional<QueryPlan> indexPlan(QueryPlan& base, const ConditionGroup* tree, const normalizedQuery& nq,
                                     const std::vector<SortField>& sort);
  Result<scanSpec> windowSpec(const IndexPtr& idx, const keyWindow& w, bool reverse);
  Result<std::vector<std::string>> executeScanPlan(const Context& ctx, const QueryPlan& plan, int64_t skip,
                                                   int64_t max);
  Result<std::vector<std::string>> scanCursor(const Context& ctx, const scanPlan& sp, int64_t skip, int64_t max,
                                              int64_t readCap);
  // Three outcomes are kept apart: an error, an empty optional, and a pair. Within the pair the
  // decoded body is optional too, so test it before use even when a document came back.
  Result<std::optional<std::pair<DocumentPtr, std::optional<utilz::JsonObject>>>> loadCandidate(
      const Context& ctx, const std::string& id, bool needMap);
  [[nodiscard]] bool coveredByEarlierPage(const scanSpec& spec, const utilz::JsonObject& body,
                                          const std::string& id) const;
  [[nodiscard]] int64_t hardLimit() const;
  void resetState();
  void log(LogLevel level, std::string_view tag, const Error& err = {}, std::string_view comment = {},
           std::vector<std::pair<std::string, std::string>> fields = {}) const;

  // The two handles are declared first and so destroyed last: the builder, the indices and the
  // cached documents go while the collection and database are still held.
  std::shared_ptr<collection> coll_;
  std::shared_ptr<DatabaseImpl> db_;
  queryBuilderEx qb_;
  Logger logger_;
  std::vector<IndexPtr> allIndices_;
  // std::less<> lets a lookup by string_view run without building a std::string.
  std::map<std::string, IndexPtr, std::less<>> indexMap_;
  // A field maps to a list because several compound indices can contain it.
  std::map<std::string, std::vector<std::shared_ptr<compoundIndex>>, std::less<>> compoundByField_;
  conditionEvaluator evaluator_;

  // Execution state of the last Run.
  std::vector<std::string> planWarnings_;
  // The initialisers here apply at construction only. On an object that runs twice, these members
  // keep the values of the first run until code clears them.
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
