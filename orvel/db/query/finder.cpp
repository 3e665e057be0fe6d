#include "orvel/db/query/finder.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <numeric>

#include "orvel/db/collection_impl.h"
#include "orvel/db/compare.h"
#include "orvel/db/cursor_impl.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/errors.h"

namespace vorn::orvel::db {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t hardLimitOf(const DatabaseImpl& db) {
  int64_t h = db.ResultSetHardLimit();
  return h < 1 ? 100000 : h;
}

int64_t defaultLimitOf(const DatabaseImpl& db) {
  int64_t d = db.ResultSetDefaultLimit();
  return d < 1 ? 20000 : d;
}

bool onlyIDSort(const std::vector<SortField>& sort) { return sort.size() == 1 && sort[0].Field == "_id"; }

std::string joinWarnings(const std::vector<std::string>& w) {
  std::string out;
  for (const auto& s : w) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

}  // namespace

bool isDocumentExpiredQuick(std::string_view record) {
  if (record.find("\"exp\"") == std::string_view::npos) return false;
  auto doc = NewDocumentFromRawBytes(record);
  return doc && (*doc)->Expired();
}

collectionFinder::collectionFinder(std::shared_ptr<collection> coll, Logger logger)
    : coll_(std::move(coll)), db_(coll_ ? coll_->db() : nullptr), logger_(std::move(logger)) {
  if (!logger_) logger_ = NewDiscardLogger();
  if (db_ && coll_)
    if (auto set = db_->indexCache().get(coll_->Name())) setIndices(set->AllQuerableIndices());
}

void collectionFinder::log(LogLevel level, std::string_view tag, const Error& err, std::string_view comment,
                           std::vector<std::pair<std::string, std::string>> fields) const {
  if (!logger_ || !logger_->Enabled(level)) return;
  fields.insert(fields.begin(), {"Coll", coll_ ? coll_->Name() : std::string()});
  fields.insert(fields.begin(), {"DB", coll_ ? coll_->DBName() : std::string()});
  Log(logger_, level, kDbService, "finder.Run", tag, err, comment, std::move(fields));
}

// ---- building calls --------------------------------------------------------------------------

QueryBuilder& collectionFinder::WhereValues(const std::string& f, std::string_view op, Value::List v) {
  qb_.WhereValues(f, op, std::move(v));
  return *this;
}
QueryBuilder& collectionFinder::WhereNotValues(const std::string& f, std::string_view op, Value::List v) {
  qb_.WhereNotValues(f, op, std::move(v));
  return *this;
}
QueryBuilder& collectionFinder::AndValues(const std::string& f, std::string_view op, Value::List v) {
  qb_.AndValues(f, op, std::move(v));
  return *this;
}
QueryBuilder& collectionFinder::AndNotValues(const std::string& f, std::string_view op, Value::List v) {
  qb_.AndNotValues(f, op, std::move(v));
  return *this;
}
QueryBuilder& collectionFinder::OrValues(const std::string& f, std::string_view op, Value::List v) {
  qb_.OrValues(f, op, std::move(v));
  return *this;
}
QueryBuilder& collectionFinder::OrNotValues(const std::string& f, std::string_view op, Value::List v) {
  qb_.OrNotValues(f, op, std::move(v));
  return *this;
}
QueryBuilder& collectionFinder::AndGroup() { return qb_.AndGroup(), *this; }
QueryBuilder& collectionFinder::AndNotGroup() { return qb_.AndNotGroup(), *this; }
QueryBuilder& collectionFinder::EndGroup() { return qb_.EndGroup(), *this; }
QueryBuilder& collectionFinder::NotGroup() { return qb_.NotGroup(), *this; }
QueryBuilder& collectionFinder::OrGroup() { return qb_.OrGroup(), *this; }
QueryBuilder& collectionFinder::OrNotGroup() { return qb_.OrNotGroup(), *this; }
QueryBuilder& collectionFinder::Limit(int64_t n) { return qb_.Limit(n), *this; }
QueryBuilder& collectionFinder::Skip(int64_t n) { return qb_.Skip(n), *this; }
QueryBuilder& collectionFinder::SortBy(const std::string& f, SortOrder o) { return qb_.SortBy(f, o), *this; }
QueryBuilder& collectionFinder::ThenBy(const std::string& f, SortOrder o) { return qb_.ThenBy(f, o), *this; }
QueryBuilder& collectionFinder::UsingIndex(const std::string& name) { return qb_.UsingIndex(name), *this; }
Finder& collectionFinder::FailOnTruncation(bool on) { return qb_.FailOnTruncation(on), *this; }
Finder& collectionFinder::ResumeAfter(const std::string& token) { return qb_.ResumeAfter(token), *this; }

std::string collectionFinder::queryFingerprint() {
  qb_.closeGroups();
  return fingerprintOf(fingerprintJSON(*qb_.rootGroup, qb_.sortFields, qb_.usingIndex));
}

Finder& collectionFinder::KeepDocuments(int64_t skip, int64_t n) {
  keepSkip_ = skip > 0 ? skip : 0;
  keepCount_ = n > 0 ? n : 0;
  return *this;
}

// ---- planning --------------------------------------------------------------------------------

Result<QueryPlan> collectionFinder::createQueryPlan(const ConditionGroup* tree, const std::vector<SortField>& sort) {
  QueryPlan base;
  planningNQ_ = std::make_shared<const normalizedQuery>(normalizeQuery(tree));
  const normalizedQuery& nq = *planningNQ_;
  if (!qb_.usingIndex.empty()) {
    for (const auto& idx : allIndices_)
      if (idx->Name() == qb_.usingIndex) return createForcedIndexPlan(base, idx, tree, nq, sort);
    return Unexpected(NewError(Sprintf("index %s not found", qb_.usingIndex)));
  }
  const std::set<const ConditionExpression*> none;
  if (tree != nullptr) {
    std::string prefix = extractIDStartsWithPrefixFromRequiredGroup(tree);
    if (!prefix.empty()) {
      base.strategy = "id_prefix_scan";
      base.idPrefix = prefix;
      if (onlyIDSort(sort)) {
        base.indexSorted = true;
        if (sort[0].Order == SortDescending) base.indexScanDirection = "reverse";
      }
      base.postScanConditionTree = residualFor(tree, nq, none);
      base.explanation = Sprintf("using native document key prefix scan for _id startsWith %q", prefix);
      return base;
    }
  }
  if (onlyIDSort(sort)) {
    base.indexSorted = true;
    if (sort[0].Order == SortDescending) base.indexScanDirection = "reverse";
    base.postScanConditionTree = residualFor(tree, nq, none);
    base.explanation = "using native document key order for _id sorting";
    return base;
  }
  if (auto p = indexPlan(base, tree, nq, sort)) return std::move(*p);
  base.postScanConditionTree = residualFor(tree, nq, none);
  if (!nq.conditions.empty()) {
    base.explanation = nq.required.empty()
                           ? "no required indexable condition (every condition is negated or under an OR), using a "
                             "full scan with the residual filter"
                           : "no suitable index found, using a full scan with the residual filter";
    std::vector<IndexableCondition> required;
    for (const auto& c : nq.required) required.push_back(IndexableCondition{c.field, c.op, c.value, false});
    noteNonLeadingCompoundFields(base, required);
  } else if (!sort.empty()) {
    base.explanation = Sprintf("using full scan with sorting on field '%s'", sort[0].Field);
  }
  return base;
}

// ---- execution -------------------------------------------------------------------------------

void collectionFinder::resetState() {
  planWarnings_.clear();
  readCapHit_ = false;
  probeExtra_ = 0;
  resumeKey_.clear();
  resumeReverse_ = false;
  emittedKeys_.clear();
  resumable_ = false;
  docCache_.clear();
  sortFellBack_ = false;
  intersectionEntries_ = 0;
  documentsScanned_ = 0;
  documentsReturned_ = 0;
}

Result<std::vector<std::string>> collectionFinder::executeQueryPlan(const Context& ctx, const QueryPlan& plan,
                                                                    int64_t skip, int64_t max) {
  if (plan.strategy == "full_scan" || plan.strategy == "id_prefix_scan") return executeFullScan(ctx, plan, skip, max);
  if (plan.strategy == "index_scan" || plan.strategy == "index_scan_sorted" || plan.strategy == "sort_index_scan" ||
      plan.strategy == "or_multi_scan" || plan.strategy == "compound_index_scan")
    return executeScanPlan(ctx, plan, skip, max);
  return Unexpected(Error::New(Sprintf("unknown query strategy: %s", plan.strategy)));
}

Result<std::vector<std::string>> collectionFinder::executeFullScan(const Context& ctx, const QueryPlan& plan,
                                                                   int64_t skip, int64_t max) {
  const std::string& coll = coll_->Name();
  const auto& sort = qb_.sortFields;
  const bool optimised =
      plan.postScanConditionTree == nullptr && plan.idPrefix.empty() && (sort.empty() || onlyIDSort(sort));
  std::string lower = documentPrefix(coll) + plan.idPrefix;
  std::string upper = prefixEnd(lower);
  bool reverse = optimised ? onlyIDSort(sort) && sort[0].Order == SortDescending : plan.reverse();
  resumable_ = true;
  if (!resumeKey_.empty()) {
    if (reverse)
      upper = resumeKey_;
    else
      lower = resumeKey_ + std::string(1, '\0');
  }
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(std::clamp<int64_t>(max, 0, 256)));
  int64_t skipped = 0;
  const ConditionGroup* tree = plan.postScanConditionTree;
  EntryFn visit = [&](std::string_view key, std::string_view record) -> Result<bool> {
    if (optimised) {
      if (documentsScanned_ % 100 == 0)
        if (Error e = ctx.Err()) return Unexpected(e);
    } else if (Error e = ctx.Err()) {
      return Unexpected(e);
    }
    if ((optimised || reverse) && !resumeKey_.empty() && key == resumeKey_) return true;
    ++documentsScanned_;
    std::string id = extractDocumentID(key);
    if (id.empty()) return true;
    std::shared_ptr<document> doc;
    if (tree != nullptr) {
      auto decoded = NewDocumentFromRawBytes(record);
      if (!decoded || (*decoded)->Expired() || !evaluator_.Matches(queryBody((*decoded)->JSON()), tree)) return true;
      doc = std::move(*decoded);
    } else if (optimised && isDocumentExpiredQuick(record)) {
      return true;
    }
    if (skipped < skip) {
      ++skipped;
      return true;
    }
    emittedKeys_[id] = std::string(key);
    if (doc) docCache_[id] = doc;
    ids.push_back(std::move(id));
    return !(max > 0 && static_cast<int64_t>(ids.size()) >= max);
  };
  Engine& eng = db_->engine();
  Error e = reverse ? eng.IterateReverse(ctx, upper, lower, visit) : eng.Iterate(ctx, lower, upper, visit);
  if (e) return Unexpected(e);
  return ids;
}

Result<std::vector<DocumentPtr>> collectionFinder::fetchDocuments(const Context& ctx,
                                                                  const std::vector<std::string>& ids) {
  std::vector<DocumentPtr> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (Error e = ctx.Err()) return Unexpected(e);
    if (auto it = docCache_.find(id); it != docCache_.end()) {
      out.push_back(it->second);
      continue;
    }
    auto raw = db_->engine().Get(ctx, documentKey(coll_->Name(), id));
    if (!raw) {
      // A document deleted since the scan is left out; a failing read must not pass for a
      // shorter result.
      if (!Is(raw.error(), ErrDocumentNotFound)) return Unexpected(raw.error());
      log(LogLevel::Trace, "fetchDocuments", raw.error(), Sprintf("Failed to fetch document %s: %v", id, raw.error()));
      out.push_back(nullptr);
      continue;
    }
    auto doc = NewDocumentFromRawBytes(*raw);
    if (!doc) {
      log(LogLevel::Trace, "fetchDocuments", doc.error(), Sprintf("Failed to parse document %s: %v", id, doc.error()));
      out.push_back(nullptr);
      continue;
    }
    if ((*doc)->Expired()) {
      out.push_back(nullptr);
      continue;
    }
    out.push_back(std::move(*doc));
  }
  return out;
}

void collectionFinder::applySorting(std::vector<DocumentPtr>& docs, std::vector<std::string>& ids,
                                    const std::vector<SortField>& sort) const {
  // Each document's sort values are taken once; equal documents keep a fixed order by ID, the
  // order an index gives them.
  std::vector<std::vector<Value>> keys(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) keys[i] = sortValuesOf(queryBody(docs[i]->JSON()), sort);
  std::vector<size_t> order(docs.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return compareSorted(keys[a], ids[a], keys[b], ids[b], sort) < 0; });
  std::vector<DocumentPtr> d2;
  std::vector<std::string> i2;
  for (size_t i : order) {
    d2.push_back(std::move(docs[i]));
    i2.push_back(std::move(ids[i]));
  }
  docs = std::move(d2);
  ids = std::move(i2);
}

QueryRun collectionFinder::Run(const Context& ctx) {
  auto fail = [](Error e) { return QueryRun{nullptr, std::nullopt, std::move(e)}; };
  resetState();
  if (qb_.err) {
    Error e = wrapErr(qb_.err, "query building failed");
    log(LogLevel::Error, "building", e);
    return fail(e);
  }
  if (!db_ || db_->closed()) return fail(ErrEngineClosed);
  OpGuard guard(*db_);
  if (!guard.ok()) return fail(ErrEngineClosed);

  const int64_t hard = hardLimitOf(*db_);
  const int64_t deflt = defaultLimitOf(*db_);
  const int64_t limit = qb_.limit;
  const int64_t skip = qb_.skip > 0 ? qb_.skip : 0;
  int64_t effective = 0;
  std::string limitReason;
  if (limit > 0) {
    effective = hard < limit ? hard : limit;
    if (hard < limit) limitReason = "hard_limit";
  } else {
    effective = hard < deflt ? hard : deflt;
    limitReason = hard < deflt ? "hard_limit" : "default_limit";
  }
  if (skip >= 1 && skip >= hard) {
    log(LogLevel::Info, "limits", {}, Sprintf("rejecting query: skip(%d) >= hardLimit(%d)", skip, hard));
    return fail(ErrSkipBeyondHardLimit);
  }

  auto t0 = SteadyClock::now();
  qb_.closeGroups();
  collectBodyFields();
  const ConditionGroup* tree = qb_.rootGroup.get();
  auto planned = createQueryPlan(tree, qb_.sortFields);
  if (!planned) {
    Error e = wrapErr(planned.error(), "failed to create query plan");
    log(LogLevel::Error, "plan", e);
    return fail(e);
  }
  QueryPlan plan = std::move(*planned);
  auto t1 = SteadyClock::now();
  planWarnings_ = plan.warnings;
  if (!planWarnings_.empty())
    log(LogLevel::Info, "plan", {},
        "the planner has notes about this query's plan; see FinderStats.PlanWarnings or Eval",
        {{"Strategy", plan.strategy}, {"Warnings", joinWarnings(planWarnings_)}});
  bool inMemorySort = !qb_.sortFields.empty() && !plan.indexSorted;

  if (!qb_.resumeAfter.empty()) {
    if (skip >= 1) return fail(ErrBadRequest);
    auto tok = decodeContinuation(qb_.resumeAfter);
    if (!tok) return fail(tok.error());
    if (inMemorySort || !plan.resumable || tok->Strategy != plan.strategy || tok->Index != plan.indexName() ||
        tok->Reverse != plan.reverse() || tok->QueryHash != queryFingerprint())
      return fail(ErrContinuationMismatch);
    resumeKey_ = tok->Key;
    resumeReverse_ = tok->Reverse;
  }

  probeExtra_ = 1;
  auto found =
      inMemorySort ? executeQueryPlan(ctx, plan, 0, hard + 1) : executeQueryPlan(ctx, plan, skip, effective + 1);
  probeExtra_ = 0;
  if (!found) {
    Error e = wrapErr(found.error(), "failed to execute query plan");
    log(LogLevel::Error, "execute", e);
    return fail(e);
  }
  std::vector<std::string> ids = std::move(*found);
  if (sortFellBack_) {
    inMemorySort = true;
    resumable_ = false;
  }

  if (plan.fallback && resumeKey_.empty() && readCapHit_ && static_cast<int64_t>(ids.size()) < effective) {
    std::string note = Sprintf(
        "sort index scan over '%s' read its cap of %d entries without filling the window; answered through the "
        "fallback plan %s with an in memory sort",
        plan.indexName(), hard, describePlan(plan.fallback.get()));
    log(LogLevel::Info, "fallback", {}, note);
    QueryPlan fb = *plan.fallback;
    plan = std::move(fb);
    planWarnings_ = plan.warnings;
    planWarnings_.push_back(note);
    readCapHit_ = false;
    emittedKeys_.clear();
    docCache_.clear();
    probeExtra_ = 1;
    auto again = executeQueryPlan(ctx, plan, 0, hard + 1);
    probeExtra_ = 0;
    resumable_ = false;
    if (!again) {
      Error e = wrapErr(again.error(), "failed to execute the fallback query plan");
      log(LogLevel::Error, "fallback", e);
      return fail(e);
    }
    ids = std::move(*again);
    inMemorySort = true;
  }

  bool moreExist = false, sortCapHit = false;
  if (inMemorySort) {
    if (static_cast<int64_t>(ids.size()) > hard) {
      ids.resize(static_cast<size_t>(hard));
      sortCapHit = true;
    }
  } else if (static_cast<int64_t>(ids.size()) > effective) {
    ids.resize(static_cast<size_t>(effective));
    moreExist = true;
  }
  auto t2 = SteadyClock::now();

  // The part the caller keeps: the result is counted whole, and the documents the scan did not
  // read are read only for the kept part. A document with no entry in the cache is one the scan
  // passed by its entry key, so it stood when the scan met it.
  int64_t resultCount = -1;
  if (keepCount_ >= 0 && !inMemorySort) {
    resultCount = static_cast<int64_t>(ids.size());
    for (const auto& id : ids)
      if (auto it = docCache_.find(id); it != docCache_.end() && !it->second) --resultCount;
    size_t from = std::min(static_cast<size_t>(keepSkip_), ids.size());
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(from));
    if (static_cast<size_t>(keepCount_) < ids.size()) ids.resize(static_cast<size_t>(keepCount_));
  }

  auto fetched = fetchDocuments(ctx, ids);
  if (!fetched) {
    Error e = wrapErr(fetched.error(), "failed to fetch documents");
    log(LogLevel::Error, "fetch", e);
    return fail(e);
  }
  std::vector<DocumentPtr> docs;
  std::vector<std::string> docIDs;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!(*fetched)[i]) continue;
    docs.push_back(std::move((*fetched)[i]));
    docIDs.push_back(ids[i]);
  }
  if (inMemorySort) {
    applySorting(docs, docIDs, qb_.sortFields);
    size_t from = std::min(static_cast<size_t>(skip), docs.size());
    docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(from));
    docIDs.erase(docIDs.begin(), docIDs.begin() + static_cast<std::ptrdiff_t>(from));
    // The window is the effective limit, the default one for a query without its own limit.
    if (static_cast<size_t>(effective) < docs.size()) {
      docs.resize(static_cast<size_t>(effective));
      docIDs.resize(static_cast<size_t>(effective));
      moreExist = true;
    }
  }
  if (keepCount_ >= 0 && inMemorySort) {
    resultCount = static_cast<int64_t>(docs.size());
    size_t from = std::min(static_cast<size_t>(keepSkip_), docs.size());
    docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(from));
    docIDs.erase(docIDs.begin(), docIDs.begin() + static_cast<std::ptrdiff_t>(from));
    if (static_cast<size_t>(keepCount_) < docs.size()) {
      docs.resize(static_cast<size_t>(keepCount_));
      docIDs.resize(static_cast<size_t>(keepCount_));
    }
  }
  documentsReturned_ = static_cast<int64_t>(docs.size());
  documentsScanned_ = std::max(documentsScanned_, documentsReturned_);
  std::string lastKey;
  if (!docIDs.empty())
    if (auto it = emittedKeys_.find(docIDs.back()); it != emittedKeys_.end()) lastKey = it->second;
  auto cursor = NewCursor(std::move(docs), docIDs, coll_.get(), logger_);
  auto t3 = SteadyClock::now();

  FinderStats st;
  st.QueryPlanningTime = t1 - t0;
  st.QueryScanningTime = t2 - t1;
  st.QueryExecutionTime = t3 - t2;
  st.TotalTimeTaken = st.QueryPlanningTime + st.QueryScanningTime + st.QueryExecutionTime;
  st.DocumentsScanned = documentsScanned_;
  st.DocumentsReturned = documentsReturned_;
  st.PlanWarnings = planWarnings_;
  st.ResultCount = resultCount >= 0 ? resultCount : documentsReturned_;
  st.RequestedLimit = limit;
  st.EffectiveLimit = effective;
  st.Strategy = plan.strategy;
  st.IndexName = plan.indexName();
  st.IndexSorted = plan.indexSorted && !inMemorySort;
  st.HasMore = moreExist || sortCapHit;
  if (sortCapHit) {
    st.Truncated = true;
    st.TruncationReason = "sort_candidate_cap";
  } else if (moreExist && !limitReason.empty()) {
    st.Truncated = true;
    st.TruncationReason = limitReason;
  } else if (readCapHit_ && !moreExist) {
    st.Truncated = true;
    st.TruncationReason = "scan_cap";
  }
  if (st.HasMore && !inMemorySort && resumable_ && !docIDs.empty() && !lastKey.empty())
    st.Continuation = encodeContinuation(
        continuationToken{plan.strategy, plan.indexName(), lastKey, plan.reverse(), queryFingerprint()});

  // The summary line is made only for a logger that writes it.
  if (logger_->Enabled(LogLevel::Info)) {
    auto text = qb_.ExportOrvelQL(false);
    log(LogLevel::Info, "done", {}, {},
        {{"Query", text ? *text : std::string("[unexportable_query]")},
         {"PlanningTime", FormatDuration(st.QueryPlanningTime)},
         {"ScanningTime", FormatDuration(st.QueryScanningTime)},
         {"ExecutionTime", FormatDuration(st.QueryExecutionTime)},
         {"TotalTime", FormatDuration(st.TotalTimeTaken)},
         {"Scanned", std::to_string(st.DocumentsScanned)},
         {"Returned", std::to_string(st.DocumentsReturned)},
         {"IntersectionEntries", std::to_string(intersectionEntries_)},
         {"Strategy", st.Strategy},
         {"TruncationReason", st.TruncationReason}});
  }

  if (st.Truncated && (qb_.failOnTruncation || db_->StrictResultLimits())) {
    IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
    return QueryRun{nullptr, std::move(st), ErrResultTruncated};
  }
  return QueryRun{std::move(cursor), std::move(st), {}};
}

// ---- explanation -----------------------------------------------------------------------------

Result<QueryPlanSummary> collectionFinder::ExplainPlan() {
  if (qb_.err) return Unexpected(wrapErr(qb_.err, "query building failed"));
  qb_.closeGroups();
  auto plan = createQueryPlan(qb_.rootGroup.get(), qb_.sortFields);
  if (!plan) return Unexpected(wrapErr(plan.error(), "failed to create query plan"));
  QueryPlanSummary s;
  s.Strategy = plan->strategy;
  s.IndexName = plan->indexName();
  s.IndexSorted = plan->indexSorted;
  s.Explanation = plan->explanation;
  s.Warnings = plan->warnings;
  s.Resumable = plan->resumable && (qb_.sortFields.empty() || plan->indexSorted);
  s.Residual = plan->postScanConditionTree != nullptr;
  s.Fallback = describePlan(plan->fallback.get());
  return s;
}

Result<std::string> collectionFinder::Eval() {
  if (qb_.err) {
    Error e = wrapErr(qb_.err, "query building failed");
    log(LogLevel::Error, "Eval", e);
    return Unexpected(e);
  }
  qb_.closeGroups();
  auto plan = createQueryPlan(qb_.rootGroup.get(), qb_.sortFields);
  if (!plan) {
    Error e = wrapErr(plan.error(), "failed to create query plan");
    log(LogLevel::Error, "Eval", e);
    return Unexpected(e);
  }
  return formatQueryPlanAsYAML(*plan);
}

std::string collectionFinder::formatQueryPlanAsYAML(const QueryPlan& plan) {
  YAML::Emitter y;
  y << YAML::BeginMap;
  y << YAML::Key << "strategy" << YAML::Value << plan.strategy;
  y << YAML::Key << "explanation" << YAML::Value << plan.explanation;
  y << YAML::Key << "collection" << YAML::Value << coll_->Name();
  y << YAML::Key << "database" << YAML::Value << coll_->DBName();
  auto technical = [](const Value& v) -> std::string {
    if (v.IsNull()) return "null";
    if (const auto* s = v.If<std::string>()) return *s;
    return renderValue(v);
  };
  if (plan.primaryIndex) {
    const IndexPtr& idx = plan.primaryIndex;
    const IndexType t = idx->Type();
    y << YAML::Key << "index" << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "name" << YAML::Value << idx->Name();
    y << YAML::Key << "field" << YAML::Value << idx->Field();
    y << YAML::Key << "type" << YAML::Value
      << (t == IndexType::General  ? "general"
          : t == IndexType::Unique ? "unique"
          : t == IndexType::Text   ? "text"
                                   : "unknown");
    y << YAML::Key << "forced" << YAML::Value << plan.forcedIndex;
    y << YAML::Key << "scan_direction" << YAML::Value << plan.indexScanDirection;
    y << YAML::Key << "provides_sorting" << YAML::Value << plan.indexSorted;
    if (auto ci = std::dynamic_pointer_cast<compoundIndex>(idx)) {
      y << YAML::Key << "fields" << YAML::Value << YAML::BeginSeq;
      for (const auto& f : ci->Fields())
        y << YAML::BeginMap << YAML::Key << "field" << YAML::Value << f.Field << YAML::Key << "order" << YAML::Value
          << (f.Order == SortDescending ? "descending" : "ascending") << YAML::EndMap;
      y << YAML::EndSeq;
      y << YAML::Key << "dense" << YAML::Value << (ci->version() > 2);
      if (plan.strategy == "compound_index_scan") {
        y << YAML::Key << "equality_prefix" << YAML::Value << YAML::BeginSeq;
        for (const auto& v : plan.compoundPrefixValues) y << technical(v);
        y << YAML::EndSeq;
        if (!plan.compoundRangeLo.open)
          y << YAML::Key << "range_start" << YAML::Value << technical(plan.compoundRangeLo.value) << YAML::Key
            << "range_start_inclusive" << YAML::Value << plan.compoundRangeLo.inclusive;
        if (!plan.compoundRangeHi.open)
          y << YAML::Key << "range_end" << YAML::Value << technical(plan.compoundRangeHi.value) << YAML::Key
            << "range_end_inclusive" << YAML::Value << plan.compoundRangeHi.inclusive;
        if (plan.compoundSuffixExists) y << YAML::Key << "suffix_exists" << YAML::Value << true;
      }
    }
    y << YAML::EndMap;
  } else {
    y << YAML::Key << "scan" << YAML::Value << "every document of the collection, in key order";
    if (!plan.idPrefix.empty()) y << YAML::Key << "id_prefix" << YAML::Value << plan.idPrefix;
  }
  if (!plan.indexConditions.empty()) {
    y << YAML::Key << "conditions_served" << YAML::Value << YAML::BeginSeq;
    for (const auto& c : plan.indexConditions) {
      y << YAML::BeginMap << YAML::Key << "field" << YAML::Value << c.field << YAML::Key << "operator" << YAML::Value
        << c.op;
      if (c.op == OpExists)
        y << YAML::Key << "exists" << YAML::Value << !c.negated;
      else
        y << YAML::Key << "value" << YAML::Value << technical(c.value);
      y << YAML::EndMap;
    }
    y << YAML::EndSeq;
  }
  if (!plan.intersect.empty()) {
    y << YAML::Key << "intersection" << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "sets" << YAML::Value << YAML::BeginSeq;
    for (const auto& l : plan.intersect)
      y << YAML::BeginMap << YAML::Key << "field" << YAML::Value << l.cond.field << YAML::Key << "operator"
        << YAML::Value << l.cond.op << YAML::Key << "value" << YAML::Value << technical(l.cond.value) << YAML::Key
        << "index" << YAML::Value << l.index->Name() << YAML::EndMap;
    y << YAML::EndSeq;
    y << YAML::Key << "rule" << YAML::Value
      << "each bucket is read into a set of document ids when it holds at most read_cap entries, and a candidate of "
         "the index scan outside any set is dropped before it is loaded; a larger bucket is left to the residual "
         "filter";
    y << YAML::EndMap;
  }
  bool residual = plan.postScanConditionTree != nullptr;
  y << YAML::Key << "residual" << YAML::Value << residual;
  if (residual) {
    if (auto text = qb_.ExportOrvelQL(false)) y << YAML::Key << "residual_filter" << YAML::Value << *text;
  }
  y << YAML::Key << "read_cap" << YAML::Value << hardLimitOf(*db_);
  y << YAML::Key << "resumable" << YAML::Value << (plan.resumable && (qb_.sortFields.empty() || plan.indexSorted));
  if (plan.fallback) y << YAML::Key << "fallback" << YAML::Value << describePlan(plan.fallback.get());
  if (qb_.skip > 0 || qb_.limit > 0 || !qb_.sortFields.empty()) {
    y << YAML::Key << "query_parameters" << YAML::Value << YAML::BeginMap;
    if (qb_.skip > 0) y << YAML::Key << "skip" << YAML::Value << qb_.skip;
    if (qb_.limit > 0) y << YAML::Key << "limit" << YAML::Value << qb_.limit;
    if (!qb_.sortFields.empty()) {
      y << YAML::Key << "sort" << YAML::Value << YAML::BeginSeq;
      for (const auto& s : qb_.sortFields)
        y << YAML::BeginMap << YAML::Key << "field" << YAML::Value << s.Field << YAML::Key << "order" << YAML::Value
          << (s.Order == SortDescending ? "descending" : "ascending") << YAML::EndMap;
      y << YAML::EndSeq;
    }
    y << YAML::EndMap;
  }
  if (!plan.warnings.empty()) {
    y << YAML::Key << "warnings" << YAML::Value << YAML::BeginSeq;
    for (const auto& w : plan.warnings) y << w;
    y << YAML::EndSeq;
  }
  y << YAML::EndMap;
  return std::string(y.c_str()) + "\n";
}

}  // namespace vorn::orvel::db
