// finder.h — the query object of one collection: it plans a query over the collection's indices,
// runs the plan, pages with skip, limit and continuation tokens, and explains its plan.
//
// Building calls go to the query's builder (query_builder.h). The indices are taken once, when the
// object is made: indices created or dropped later are seen by a new query object only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvel/cursor.h"
#include "orvel/db/index/index.h"
#include "orvel/db/query/condition_eval.h"
#include "orvel/db/query/query_builder.h"
#include "orvel/db/query/query_plan.h"
#include "orvel/log.h"
#include "orvel/query.h"

namespace vorn::orvel::db {

class collection;
class DatabaseImpl;

class collectionFinder final : public Finder {
 public:
  collectionFinder(std::shared_ptr<collection> coll, Logger logger);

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
  Finder& KeepDocuments(int64_t skip, int64_t n) override;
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

  queryBuilder& builder() { return qb_; }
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
    std::function<Result<IndexCursorPtr>(int64_t limit)> open;
    keyWindow window;
    std::function<std::vector<std::string>(const std::string&, const utilz::JsonObject&)> entryKeys;
    // exact: an entry whose key is the window's lower end followed by its document's ID decides
    // the query's whole condition tree, so that document needs no residual check.
    bool exact = false;
  };
  struct scanPlan {
    std::vector<scanSpec> specs;
    const ConditionGroup* residual = nullptr;
    bool resumable = false;
    std::vector<std::unordered_set<std::string>> filters;  // an ID must be in every set
    bool empty = false;                                    // an intersection set is empty
  };
  [[nodiscard]] Result<std::vector<scanSpec>> conditionSpecs(const IndexPtr& idx,
                                                             const std::vector<IndexableCondition>& conds,
                                                             bool reverse);
  [[nodiscard]] Result<scanPlan> buildScanPlan(const QueryPlan& plan);
  // keyDecidesTree: the plan's one equality spec decides the whole condition tree (see scanSpec).
  [[nodiscard]] bool keyDecidesTree(const QueryPlan& plan) const;

 private:
  std::optional<planCandidate> singleFieldCandidate(const QueryPlan& base, const ConditionGroup* tree,
                                                    const normalizedQuery& nq, const IndexPtr& idx,
                                                    const std::vector<const normalizedCondition*>& conds,
                                                    const std::vector<SortField>& sort);
  std::optional<planCandidate> bestSingleFieldCandidate(const QueryPlan& base, const ConditionGroup* tree,
                                                        const normalizedQuery& nq, const std::vector<SortField>& sort);
  std::optional<planCandidate> bestCompoundCandidate(QueryPlan& base, const ConditionGroup* tree,
                                                     const normalizedQuery& nq,
                                                     const std::shared_ptr<compoundIndex>& forced,
                                                     const std::vector<SortField>& sort);
  // sortStreamPlan streams the index of the one sort field in sort order, with the residual.
  std::optional<QueryPlan> sortStreamPlan(const QueryPlan& base, const ConditionGroup* tree, const normalizedQuery& nq,
                                          const std::vector<SortField>& sort);
  // attachIntersection lists the further required equality-like conditions on indexed fields as
  // index buckets that narrow the plan's scan.
  void attachIntersection(QueryPlan& p, const normalizedQuery& nq, const ConditionGroup* tree,
                          const std::set<const ConditionExpression*>& used);
  void noteNonLeadingCompoundFields(QueryPlan& p, const std::vector<IndexableCondition>& conds) const;
  void noteNonLeadingCompoundSort(QueryPlan& p, const std::string& field) const;
  std::optional<planCandidate> orUnionCandidate(const QueryPlan& base, const ConditionGroup* tree,
                                                const normalizedQuery& nq);
  Result<QueryPlan> createForcedIndexPlan(QueryPlan& base, const IndexPtr& idx, const ConditionGroup* tree,
                                          const normalizedQuery& nq, const std::vector<SortField>& sort);
  std::optional<QueryPlan> indexPlan(QueryPlan& base, const ConditionGroup* tree, const normalizedQuery& nq,
                                     const std::vector<SortField>& sort);
  Result<scanSpec> windowSpec(const IndexPtr& idx, const keyWindow& w, bool reverse);
  Result<std::vector<std::string>> executeScanPlan(const Context& ctx, const QueryPlan& plan, int64_t skip,
                                                   int64_t max);
  // applyIntersection reads the plan's index buckets into the scan plan's filters.
  Error applyIntersection(const Context& ctx, const QueryPlan& plan, scanPlan& sp);
  // readIntersectionSet gives the IDs of a bucket, or nothing when it holds more than cap entries.
  Result<std::optional<std::unordered_set<std::string>>> readIntersectionSet(const Context& ctx, int64_t cap,
                                                                             const IndexableCondition& cond,
                                                                             const IndexPtr& idx);
  [[nodiscard]] static bool passesFilters(const scanPlan& sp, const std::string& id);
  Result<std::vector<std::string>> scanCursor(const Context& ctx, const scanPlan& sp, int64_t skip, int64_t max,
                                              int64_t readCap);
  using loadedCandidate = std::optional<std::pair<DocumentPtr, std::optional<utilz::JsonObject>>>;
  Result<loadedCandidate> loadCandidate(const Context& ctx, const std::string& id, bool needMap);
  // loadCandidates reads the documents of several candidates in one engine pass; needMap[i] says
  // whether the i-th one's members are decoded.
  Result<std::vector<loadedCandidate>> loadCandidates(const Context& ctx, const std::vector<std::string>& ids,
                                                      const std::vector<bool>& needMap);
  Result<loadedCandidate> candidateFrom(Result<std::string> raw, bool needMap) const;
  // The sorted executor (finder_sorted.cpp).
  struct sortedCandidate {
    std::string id;
    std::string key;  // where the document stands: the entry of its sort value, else its first entry
    std::vector<Value> values;
    DocumentPtr doc;
  };
  // sortPosition is the place of a continuation's last document in the sort: exact when that
  // document still has the entry, else by its key alone.
  struct sortPosition {
    bool valid = false;
    bool exact = false;
    std::string key;
    std::string id;
    std::vector<Value> values;
  };
  Result<std::vector<std::string>> executeSortedScan(const Context& ctx, const QueryPlan& plan, const scanPlan& sp,
                                                     int64_t skip, int64_t max, int64_t readCap);
  Error readSortedWindow(const Context& ctx, const QueryPlan& plan, const scanPlan& sp, int64_t readCap,
                         std::vector<sortedCandidate>& all, bool& capHit);
  // streamSingleField walks a single-field index in value order; false when the keys met cannot
  // give that order, so that the window read must answer.
  Result<bool> streamSingleField(const Context& ctx, const QueryPlan& plan, const scanPlan& sp, const orvelIndex& si,
                                 const sortPosition& pos, int64_t skip, int64_t max, int64_t readCap,
                                 const std::function<void(sortedCandidate&&)>& emit, const bool& full);
  // streamCompound walks a compound index whose last component is the one sort field, in index
  // order; false when the plan or the index cannot give that order, so that the window read must
  // answer.
  Result<bool> streamCompound(const Context& ctx, const QueryPlan& plan, const scanPlan& sp, const compoundIndex& ci,
                              int64_t skip, int64_t max, int64_t readCap,
                              const std::function<void(sortedCandidate&&)>& emit, const bool& full);
  // streamSingleFieldKeys walks a single-field index that has held no list, placing each document
  // by its entry key alone, for a query whose conditions are text ranges of the sort field (or
  // none, walking down); false when the keys met cannot decide, so that another executor answers.
  Result<bool> streamSingleFieldKeys(const Context& ctx, const QueryPlan& plan, const scanPlan& sp,
                                     const orvelIndex& si, int64_t skip, int64_t max,
                                     const std::function<void(sortedCandidate&&)>& emit, const bool& full);
  // noExpiredDocuments: no document of the database has expired and is still stored.
  [[nodiscard]] bool noExpiredDocuments(const Context& ctx) const;
  sortPosition resolvePosition(const Context& ctx, const QueryPlan& plan);
  [[nodiscard]] bool afterPosition(const sortPosition& pos, const sortedCandidate& c, bool reverse) const;
  [[nodiscard]] bool coveredByEarlierPage(const scanSpec& spec, const utilz::JsonObject& body,
                                          const std::string& id) const;
  [[nodiscard]] int64_t hardLimit() const;
  // collectBodyFields notes the top-level members the query reads: its conditions' fields, its
  // sort fields and the fields of the indices a plan may scan for them (and of a named index).
  // queryBody decodes only those of a stored body.
  void collectBodyFields();
  [[nodiscard]] utilz::JsonObject queryBody(std::string_view body) const;
  void resetState();
  void log(LogLevel level, std::string_view tag, const Error& err = {}, std::string_view comment = {},
           std::vector<std::pair<std::string, std::string>> fields = {}) const;

  std::shared_ptr<collection> coll_;
  std::shared_ptr<DatabaseImpl> db_;
  queryBuilder qb_;
  Logger logger_;
  std::vector<IndexPtr> allIndices_;
  std::map<std::string, IndexPtr, std::less<>> indexMap_;
  std::map<std::string, std::vector<std::shared_ptr<compoundIndex>>, std::less<>> compoundByField_;
  conditionEvaluator evaluator_;
  std::shared_ptr<const normalizedQuery> planningNQ_;  // the query being planned
  std::set<std::string, std::less<>> bodyFields_;      // members the running query reads
  int64_t keepSkip_ = 0;                               // KeepDocuments; keepCount_ < 0: keep all
  int64_t keepCount_ = -1;

  // Execution state of the last Run.
  std::vector<std::string> planWarnings_;
  bool readCapHit_ = false;
  int64_t probeExtra_ = 0;
  std::string resumeKey_;
  bool resumeReverse_ = false;
  std::unordered_map<std::string, std::string> emittedKeys_;
  bool resumable_ = false;
  std::unordered_map<std::string, DocumentPtr> docCache_;
  bool sortFellBack_ = false;  // a sorted plan's window was over the cap: sort its candidates in memory
  int64_t intersectionEntries_ = 0;
  int64_t documentsScanned_ = 0;
  int64_t documentsReturned_ = 0;
};

// nextIndexPage reads up to n IDs of a cursor with their entry keys (none from a cursor that does
// not report them).
[[nodiscard]] Result<std::pair<std::vector<std::string>, std::vector<std::string>>> nextIndexPage(IndexCursor& cursor,
                                                                                                  int64_t n);

// sortValuesOf gives a document's sort value for each sort field (a list by its least element
// ascending, its greatest descending).
[[nodiscard]] std::vector<Value> sortValuesOf(const utilz::JsonObject& body, const std::vector<SortField>& sort);
// compareSorted orders two documents by their sort values, then by ID in the direction of the
// first sort field; -1, 0 or 1.
[[nodiscard]] int compareSorted(const std::vector<Value>& a, const std::string& aID, const std::vector<Value>& b,
                                const std::string& bID, const std::vector<SortField>& sort);

// isDocumentExpiredQuick tells whether a stored record has expired, decoding it only when its
// bytes can carry an expiry.
[[nodiscard]] bool isDocumentExpiredQuick(std::string_view record);

}  // namespace vorn::orvel::db
