// Reads of the committed store by ID, by ID prefix and by ID range. No locks are taken; expired
// documents are never returned.
#include <algorithm>
#include <thread>

#include "orvel/db/database_private.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/query/condition_eval.h"

namespace vorn::orvel::db {

namespace {

// A multi-read by IDs reads this many documents at once, on at most kReadWorkers threads.
constexpr size_t kReadChunk = 100;
// The calling thread counts as one of these, so a full chunk of 100 IDs starts seven helpers.
constexpr size_t kReadWorkers = 8;

// One document read by ID: found, passed over (missing, undecodable, expired) or failed.
struct IDRead {
  // With both fields left empty the ID was passed over.
  DocumentPtr doc;
  Error err;
};

}  // namespace

// The answer is never false: a missing or expired document comes back as ErrDocumentNotFound, and
// a failed read or decode as its own error, all through get.
Result<bool> DatabaseImpl::exists(const Context& ctx, const std::string& coll, const std::string& id) {
  auto doc = get(ctx, coll, id, nullptr);
  if (!doc) return Unexpected(doc.error());
  return true;
}

Result<DocumentPtr> DatabaseImpl::get(const Context& ctx, const std::string& coll, const std::string& id,
                                      Condition cond) {
  if (closed()) return Unexpected(ErrEngineClosed);
  auto raw = engine_->Get(ctx, documentKey(coll, id));
  if (!raw) {
    // A missing document is an ordinary answer, so it goes back unwrapped and unlogged. Any other
    // engine failure is wrapped and logged.
    if (Is(raw.error(), ErrDocumentNotFound)) return Unexpected(raw.error());
    Error e = wrapErr(raw.error(), "failed to get document from engine");
    log(LogLevel::Error, "get", "engine.Get", e, {}, {{"Coll", coll}});
    return Unexpected(e);
  }
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc) {
    Error e = wrapErr(doc.error(), "failed to decode document");
    log(LogLevel::Error, "get", "NewDocumentFromRawBytes", e, {}, {{"Coll", coll}});
    return Unexpected(e);
  }
  // Expiry is tested before the condition, so the evaluator never sees an expired document. The
  // caller gets the same error as for a missing one.
  if ((*doc)->Expired()) return Unexpected(ErrDocumentNotFound);
  if (cond) {
    auto ok = matches(coll, cond, **doc);
    if (!ok) return Unexpected(ok.error());
    // A document that fails the condition is also reported as not found; the caller can't tell the
    // three cases apart.
    if (!*ok) return Unexpected(ErrDocumentNotFound);
  }
  return DocumentPtr(std::move(*doc));
}

Result<bool> DatabaseImpl::matches(const std::string&, Condition cond, const Document& doc) {
  // Text-indexed fields compare without regard to case; they come with the collection's indices.
  conditionEvaluator evaluator;
  return evaluator.Matches(doc.Map(), cond);
}

Result<DatabaseImpl::Found> DatabaseImpl::getManyFound(const Context& ctx, const std::string& coll, GetByCond by,
                                                       int64_t skip, int64_t limit,
                                                       const std::vector<std::string>& strings) {
  if (closed()) return Unexpected(ErrEngineClosed);
  int64_t hard = ResultSetHardLimit();
  // With a hard limit of 1000, a limit of 0 or 5000 becomes 1000 and 50 stays. Without a hard
  // limit, a limit of 0 or less goes on to mean no limit.
  if (hard > 0 && (limit <= 0 || limit > hard)) limit = hard;
  Result<Found> out = Found{};
  switch (by) {
    case GetByCond::ByIDs:
      out = getManyByIDs(ctx, coll, skip, limit, strings);
      break;
    case GetByCond::ByPrefixes:
    case GetByCond::ByPrefixesReverse: {
      std::vector<std::pair<std::string, std::string>> ranges;
      // The ranges keep the order of the given prefixes, in the reverse case too: reversing turns
      // the walk inside each range, not the list. Overlapping prefixes such as "a" and "ab" yield
      // their shared documents twice.
      for (const auto& p : strings) {
        std::string lo = documentKey(coll, p);
        ranges.emplace_back(lo, prefixEnd(lo));
      }
      out = getManyByRanges(ctx, coll, skip, limit, ranges, by == GetByCond::ByPrefixesReverse, true);
      break;
    }
    case GetByCond::ByRange:
    case GetByCond::ByRangeReverse: {
      bool reverse = by == GetByCond::ByRangeReverse;
      // Must come before strings[0] and strings[1] are read. This error returns directly, without
      // the wrapping and logging below.
      if (strings.size() != 2)
        return Unexpected(wrapErr({}, reverse ? "GetByRangeReverse requires exactly 2 strings (start and end)"
                                              : "GetByRange requires exactly 2 strings (start and end)"));
      // The upper bound is the prefix end of the last ID, so that ID is itself included, along
      // with longer IDs that start with it.
      out =
          getManyByRanges(ctx, coll, skip, limit,
                          {{documentKey(coll, strings[0]), prefixEnd(documentKey(coll, strings[1]))}}, reverse, false);
      break;
    }
    default:
      return Unexpected(wrapErr({}, "invalid GetByCond value: %d", static_cast<int>(by)));
  }
  if (!out) {
    Error e = wrapErr(out.error(), "failed to retrieve documents");
    log(LogLevel::Error, "getMany", "read", e, {}, {{"Coll", coll}});
    return Unexpected(e);
  }
  return out;
}

// Here skip and limit count positions in the ID list, not documents found: with five IDs, skip 1
// and limit 2, only the second and third are read, and a missing one shortens the result. The
// result keeps the order of the list, and a repeated ID is read again.
Result<DatabaseImpl::Found> DatabaseImpl::getManyByIDs(const Context& ctx, const std::string& coll, int64_t skip,
                                                       int64_t limit, const std::vector<std::string>& all) {
  Found out;
  size_t from = skip > 0 ? static_cast<size_t>(skip) : 0;
  if (from >= all.size()) return out;
  size_t to = all.size();
  // The limit is compared with what remains before it is added to from, so a huge limit can't
  // overflow the sum. With 250 IDs, skip 20 and limit 50, the range is 20 to 70.
  if (limit > 0 && static_cast<size_t>(limit) < to - from) to = from + static_cast<size_t>(limit);

  for (size_t chunk = from; chunk < to; chunk += kReadChunk) {
    size_t end = std::min(to, chunk + kReadChunk);
    std::vector<IDRead> reads(end - chunk);
    // Each call writes only its own slot of reads, so the threads need no lock between them.
    auto readOne = [&](size_t i) {
      const std::string& id = all[chunk + i];
      auto raw = engine_->Get(ctx, documentKey(coll, id));
      if (!raw) {
        // A missing document is passed over; any other failure must not read as a shorter list.
        if (!Is(raw.error(), ErrDocumentNotFound)) reads[i].err = raw.error();
        return;
      }
      auto doc = NewDocumentFromRawBytes(*raw);
      // An undecodable document is passed over in silence here, whereas get reports it as an
      // error.
      if (doc && !(*doc)->Expired()) reads[i].doc = DocumentPtr(std::move(*doc));
    };
    size_t n = reads.size();
    size_t workers = std::min(kReadWorkers, n);
    if (workers <= 1) {
      for (size_t i = 0; i < n; ++i) readOne(i);
    } else {
      // fetch_add hands each index to exactly one thread.
      std::atomic<size_t> next{0};
      auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) readOne(i);
      };
      // Declared after next and work, so it is destroyed first: the jthreads are joined at the end
      // of this block, before those two go and before the slots are read.
      std::vector<std::jthread> pool;
      for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
      work();
    }
    // Checked before the slots, so a cancelled call reports the context's error and not that of
    // some read it cut short.
    if (Error e = ctx.Err()) return Unexpected(e);
    for (size_t i = 0; i < n; ++i) {
      if (reads[i].err) return Unexpected(wrapErr(reads[i].err, "failed to get document from engine"));
      if (!reads[i].doc) continue;
      out.docs.push_back(std::move(reads[i].doc));
      out.ids.push_back(all[chunk + i]);
    }
  }
  return out;
}

Result<DatabaseImpl::Found> DatabaseImpl::getManyByRanges(
    const Context& ctx, const std::string& coll, int64_t skip, int64_t limit,
    const std::vector<std::pair<std::string, std::string>>& ranges, bool reverse, bool prefixes) {
  Found out;
  // One collector serves all ranges: with skip 3 and two live documents in the first range, one
  // more is skipped in the second.
  rangeCollector visit{skip, limit, out};
  auto full = [&] { return visit.full(); };
  auto walk = [&](std::string_view k, std::string_view v) { return visit(k, v); };
  for (const auto& [lo, hi] : ranges) {
    if (Error e = ctx.Err()) return Unexpected(e);
    if (full()) break;
    // The reverse walk takes the upper bound first.
    Error e = reverse ? engine_->IterateReverse(ctx, hi, lo, walk) : engine_->Iterate(ctx, lo, hi, walk);
    if (e) {
      if (prefixes && !reverse) {
        // Cuts the collection's part off the key, leaving the ID prefix as the caller gave it.
        std::string prefix = lo.substr(documentPrefix(coll).size());
        return Unexpected(wrapErr(e, "failed to iterate documents with prefix %s", prefix));
      }
      return Unexpected(e);
    }
  }
  return out;
}

Result<bool> rangeCollector::operator()(std::string_view key, std::string_view record) {
  // Returning false ends the walk. The limit is noticed at the record after the last one taken,
  // which is not decoded.
  if (full()) return false;
  auto doc = NewDocumentFromRawBytes(record);
  if (!doc || (*doc)->Expired()) return true;
  if (skipped < skip) {
    ++skipped;
    return true;
  }
  out.docs.emplace_back(std::move(*doc));
  out.ids.push_back(extractDocumentID(key));
  return true;
}

// With skip 2 and limit 3, live documents three to five make Count 3, and a sixth sets Partial and
// ends the walk. Expired or undecodable records return earlier, so they can't set Partial. A limit
// of 0 doesn't mean unlimited here: the first live document after the skip sets Partial.
bool boundedCounter::add(std::string_view record) {
  auto doc = NewDocumentFromRawBytes(record);
  if (!doc || (*doc)->Expired()) return true;
  if (seen >= skip + limit) {
    result.Partial = true;
    return false;
  }
  if (++seen > skip) ++result.Count;
  return true;
}

}  // namespace vorn::orvel::db
