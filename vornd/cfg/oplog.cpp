#include "vornd/cfg/oplog.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/metrics.h"
#include "orvel/cursor.h"
#include "orvel/query.h"
#include "utilz/uid.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/oplog_writer.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg {

namespace {

constexpr int64_t kOpLogResultLimit = 1000;

// The stored form of an operation record.
struct StoredOp {
  std::string ID;
  std::string timeStamp;
  std::string op;
  std::string sess;
  std::string user;
  std::string vfsName;
  std::string src;
  std::string dst;
  std::string handle;
  int64_t bytesRecv = 0;
  int64_t bytesSent = 0;
  int64_t timeTaken = 0;
  std::optional<utilz::JsonValue> err;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    return utilz::Fields(
        Field("_id", &StoredOp::ID), Field("timeStamp", &StoredOp::timeStamp), Field("op", &StoredOp::op),
        Field("sess", &StoredOp::sess, OmitEmpty), Field("user", &StoredOp::user, OmitEmpty),
        Field("vfsName", &StoredOp::vfsName), Field("src", &StoredOp::src, OmitEmpty),
        Field("dst", &StoredOp::dst, OmitEmpty), Field("handle", &StoredOp::handle, OmitEmpty),
        Field("bytesRecv", &StoredOp::bytesRecv, OmitEmpty), Field("bytesSent", &StoredOp::bytesSent, OmitEmpty),
        Field("timeTaken", &StoredOp::timeTaken, OmitEmpty), Field("err", &StoredOp::err, OmitEmpty));
  }
};

// Records that could not be stored: counted, shown on the dashboard and in the metrics, and
// logged at most once a minute (the line counts those left out since the previous one), so a
// full disk under a busy head neither floods the log nor drops records without a trace.
constexpr auto kStoreFailureLogEvery = std::chrono::minutes(1);

class StoreFailures {
 public:
  static StoreFailures& get() {
    static StoreFailures f;
    return f;
  }

  void failed(const Error& err, int64_t records = 1) {
    bool report = false;
    int64_t unreported = 0;
    {
      std::lock_guard lk(mu_);
      total_ += records;
      unreported_ += records;
      lastError_ = err.Message();
      failing_.store(true);
      auto now = std::chrono::steady_clock::now();
      if (!reportedOnce_ || now - lastReport_ >= kStoreFailureLogEvery) {
        report = true;
        unreported = unreported_;
        unreported_ = 0;
        reportedOnce_ = true;
        lastReport_ = now;
      }
    }
    counter_->Increment(static_cast<double>(records));
    if (!report) return;
    detail::withLogger([&](loglib::Logger& l) {
      l.Err()
          .Svc("cfg")
          .Fn("StoreOpLogRecord")
          .Num("notStored", unreported)
          .Error(err)
          .Comment("could not store operations-log records; they are lost (at most one such line a minute)")
          .Write();
    });
  }

  void stored(int64_t records = 1) {
    storedCounter_->Increment(static_cast<double>(records));
    if (!failing_.load()) return;  // the usual case takes no lock
    int64_t lost = 0;
    {
      std::lock_guard lk(mu_);
      if (!failing_.load()) return;
      failing_.store(false);
      lastError_.clear();
      lost = unreported_;
      unreported_ = 0;
      reportedOnce_ = false;
    }
    detail::withLogger([&](loglib::Logger& l) {
      l.Wrn()
          .Svc("cfg")
          .Fn("StoreOpLogRecord")
          .Num("notStored", lost)
          .Comment("operations-log records are stored again")
          .Write();
    });
  }

  OpLogStoreHealth health() {
    std::lock_guard lk(mu_);
    return {total_, lastError_};
  }

 private:
  StoreFailures()
      : counter_(&prometheus::BuildCounter()
                      .Name("vornd_oplog_store_failures_total")
                      .Help("Operations-log records that could not be stored and are lost")
                      .Register(MetricsRegistry())
                      .Add({})),
        storedCounter_(&prometheus::BuildCounter()
                            .Name("vornd_oplog_records_stored_total")
                            .Help("Operations-log records stored durably (counted once their write is synced)")
                            .Register(MetricsRegistry())
                            .Add({})) {}

  std::mutex mu_;
  std::atomic<bool> failing_{false};
  int64_t total_ = 0;
  int64_t unreported_ = 0;  // failures since the last line
  bool reportedOnce_ = false;
  std::chrono::steady_clock::time_point lastReport_{};
  std::string lastError_;  // empty while stores succeed
  prometheus::Counter* counter_;
  prometheus::Counter* storedCounter_;
};

}  // namespace

OpLogStoreHealth OpLogStoreFailures() { return StoreFailures::get().health(); }

namespace detail {

std::vector<orvel::IndexDescription> opLogIndices() {
  std::vector<orvel::IndexDescription> out;
  for (auto [name, field] : {std::pair{"idx_ts", "timeStamp"}, std::pair{"idx_op", "op"}, std::pair{"idx_sess", "sess"},
                             std::pair{"idx_user", "user"}, std::pair{"idx_vfs", "vfsName"}}) {
    orvel::IndexDescription d;
    d.Name = name;
    d.Field = field;
    out.push_back(std::move(d));
  }
  // The screen's filters with its order: every combination of user, operation and VFS as an
  // equality prefix before the time stamp, so that one walk of one index gives a filtered page
  // newest first.
  for (auto [name, fields] : {std::pair{"idx_user_ts", std::vector<std::string>{"user"}},
                              std::pair{"idx_op_ts", std::vector<std::string>{"op"}},
                              std::pair{"idx_vfs_ts", std::vector<std::string>{"vfsName"}},
                              std::pair{"idx_user_op_ts", std::vector<std::string>{"user", "op"}},
                              std::pair{"idx_user_vfs_ts", std::vector<std::string>{"user", "vfsName"}},
                              std::pair{"idx_vfs_op_ts", std::vector<std::string>{"vfsName", "op"}},
                              std::pair{"idx_user_vfs_op_ts", std::vector<std::string>{"user", "vfsName", "op"}}}) {
    orvel::IndexDescription d;
    d.Name = name;
    for (const auto& f : fields) d.Fields.push_back({f, orvel::SortAscending});
    d.Fields.push_back({"timeStamp", orvel::SortAscending});
    out.push_back(std::move(d));
  }
  // The screen's "errors only": sparse indices that hold the failed operations alone (a presence
  // component on the error), alone and with each single filter, so that such a page walks only
  // error records and a record without an error pays for none of them.
  for (auto [name, field] : {std::pair{"idx_err_ts", ""}, std::pair{"idx_err_user_ts", "user"},
                             std::pair{"idx_err_op_ts", "op"}, std::pair{"idx_err_vfs_ts", "vfsName"}}) {
    orvel::IndexDescription d;
    d.Name = name;
    d.Fields.push_back(orvel::PresenceOf("err"));
    if (*field != '\0') d.Fields.push_back({field, orvel::SortAscending});
    d.Fields.push_back({"timeStamp", orvel::SortAscending});
    out.push_back(std::move(d));
  }
  return out;
}

std::string opLogTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::string whole = FormatRFC3339(Clock::from_time_t(static_cast<std::time_t>(secs)));
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
  return whole.substr(0, whole.size() - 1) + buf + "Z";
}

}  // namespace detail

namespace {

// The running writer (none while the configuration is closed or opened without one). Producers
// load it without a lock; startOpLogWriter's stop function clears it before stopping the writer.
std::atomic<std::shared_ptr<detail::OpLogWriter>>& writerSlot() {
  static std::atomic<std::shared_ptr<detail::OpLogWriter>> slot;
  return slot;
}

// storeAlone stores one record in a write of its own.
void storeAlone(std::string body) {
  auto& failures = StoreFailures::get();
  auto coll = detail::opLogCollection();
  if (!coll) {
    failures.failed(coll.error());
    return;
  }
  if (auto r = (*coll)->InsertJSON(Context(), std::move(body)); !r) {
    failures.failed(r.error());
    return;
  }
  failures.stored();
}

}  // namespace

void StoreOpLogRecord(vfsz::FsOpRecord rec) {
  StoredOp s;
  s.ID = detail::newOpLogID();
  s.timeStamp = detail::opLogTime(rec.TimeStamp);
  s.op = rec.Op;
  s.sess = rec.Sess;
  s.user = rec.User;
  s.vfsName = rec.VfsName;
  s.src = rec.Src;
  s.dst = rec.Dst;
  s.handle = rec.Handle;
  s.bytesRecv = rec.BytesRecv;
  s.bytesSent = rec.BytesSent;
  s.timeTaken = rec.TimeTaken.count();
  if (rec.Err) s.err = utilz::JsonValue(rec.Err.Message());
  // Encoded here, on the caller's thread, so the writer's thread does only the store's work.
  auto body = orvel::detail::encodeForWrite(s);
  if (!body) {
    StoreFailures::get().failed(body.error());
    return;
  }
  if (auto w = writerSlot().load())
    if (w->Add(std::move(*body))) return;
  // No writer runs (the configuration was opened without one, or it is closing): the record is
  // stored on its own, as durably.
  storeAlone(std::move(*body));
}

namespace detail {

std::string newOpLogID() { return utilz::SequentialUID(); }

std::function<void()> startOpLogWriter() {
  (void)OpLogStoreFailures();  // both counters are in the metrics from the start, at 0
  auto commit = [](std::vector<std::string>& records) -> Error {
    auto coll = opLogCollection();
    if (!coll) return coll.error();
    // One collection batch: the records and their index entries in one synchronous write, all of
    // them or none (a batch that met an error refuses to commit).
    auto batch = (*coll)->Batch(Context(), 0);
    if (!batch) return batch.error();
    for (auto& r : records)
      if (auto id = (*batch)->InsertJSON(std::move(r)); !id) {
        IgnoreError((*batch)->Rollback(), "the insert's error is the one to report");
        return id.error();
      }
    return (*batch)->Commit();
  };
  auto outcome = [](const Error& err, int64_t records) {
    if (err)
      StoreFailures::get().failed(err, records);
    else
      StoreFailures::get().stored(records);
  };
  auto w = std::make_shared<OpLogWriter>(commit, outcome);
  writerSlot().store(w);
  return [w] {
    // Producers that still hold the writer find it stopped and store their record on their own.
    writerSlot().store(nullptr);
    w->Stop();
  };
}

bool flushOpLog(std::chrono::milliseconds bound) {
  auto w = writerSlot().load();
  return !w || w->Flush(bound);
}

}  // namespace detail

Result<OpLogPage> QueryOpLog(TimePoint from, TimePoint to, const std::string& op, const std::string& user,
                             const std::string& vfs, bool errorsOnly, int64_t page, int64_t pageSize) {
  if (pageSize < 1) pageSize = 100;
  if (pageSize > 500) pageSize = 500;
  if (page < 0) page = 0;
  auto coll = detail::opLogCollection();
  if (!coll) return Unexpected(coll.error());
  auto q = (*coll)->Find();
  // The answer holds at most the database's default result limit (1000 with the options Open
  // gives); the limit is named here because a sorted query is otherwise read up to the hard limit.
  // Only the page's records are kept: the rest of the answer is counted for the total.
  q->SortBy("timeStamp", orvel::SortDescending).Limit(kOpLogResultLimit);
  q->KeepDocuments(page * pageSize, pageSize);
  bool first = true;
  auto add = [&](const std::string& field, std::string_view oper, orvel::Value v) {
    if (first)
      q->Where(field, oper, std::move(v));
    else
      q->And(field, oper, std::move(v));
    first = false;
  };
  if (from != TimePoint{}) add("timeStamp", orvel::OpGte, detail::opLogTime(from));
  if (to != TimePoint{}) add("timeStamp", orvel::OpLte, detail::opLogTime(to));
  if (!op.empty()) add("op", orvel::OpEq, op);
  if (!user.empty()) add("user", orvel::OpEq, user);
  if (!vfs.empty()) add("vfsName", orvel::OpEq, vfs);
  if (errorsOnly) add("err", orvel::OpExists, true);
  OpLogPage out{0, page, pageSize, {}};
  auto run = q->Run(Context());
  if (run.Err) {
    if (Is(run.Err, orvel::ErrDocumentNotFound)) return out;
    return Unexpected(run.Err);
  }
  out.total = run.Stats ? run.Stats->ResultCount : 0;
  std::vector<StoredOp> stored;
  if (auto err = run.Cursor->Export()->Decode(stored)) return Unexpected(err);
  for (auto& s : stored) {
    OpLogEntry e;
    e.ID = std::move(s.ID);
    if (auto t = ParseRFC3339(s.timeStamp)) e.timeStamp = *t;
    e.op = std::move(s.op);
    e.sess = std::move(s.sess);
    e.user = std::move(s.user);
    e.vfsName = std::move(s.vfsName);
    e.src = std::move(s.src);
    e.dst = std::move(s.dst);
    e.bytesRecv = s.bytesRecv;
    e.bytesSent = s.bytesSent;
    e.timeTaken = s.timeTaken;
    e.hasError = s.err.has_value();
    out.records.push_back(std::move(e));
  }
  return out;
}

namespace detail {

void cleanOnce(orvel::Collection& coll, TimePoint cutoff, const Context& ctx) {
  // A query gives at most the result limit, so a pass deletes in batches of that size until a
  // batch comes back short: a log that grows faster than one batch per period still shrinks to
  // what it must keep on every pass. Between batches the pass ends early when the task is stopped.
  const std::string before = opLogTime(cutoff);
  for (;;) {
    auto q = coll.Find();
    q->Where("timeStamp", orvel::OpLt, before).Limit(kOpLogResultLimit);
    auto run = q->Run(Context());
    if (run.Err || !run.Cursor) return;
    auto ids = run.Cursor->AllIDs();
    if (!ids || ids->empty()) return;
    if (coll.DeleteMany(Context(), *ids)) return;  // tried again on the next pass
    if (static_cast<int64_t>(ids->size()) < kOpLogResultLimit || ctx.IsDone()) return;
  }
}

std::unique_ptr<PeriodicJob> startOpLogCleaner(std::shared_ptr<orvel::Collection> coll, int64_t everyMin,
                                               int64_t keepDays, std::chrono::nanoseconds minute) {
  // A stored document without these keys reads as 0 in the settings copy: take the defaults, so
  // a zero never deletes every record in a tight loop.
  if (everyMin <= 0) everyMin = 10;
  if (keepDays <= 0) keepDays = 1827;
  return std::make_unique<PeriodicJob>(minute * everyMin,
                                       [coll = std::move(coll), keepDays](const std::stop_token& stop) {
                                         // The job's stop ends a pass after the batch in progress.
                                         auto [ctx, cancel] = WithCancel(Background());
                                         std::stop_callback onStop(stop, [&cancel] { cancel(); });
                                         cleanOnce(*coll, Clock::now() - std::chrono::hours(24) * keepDays, ctx);
                                       });
}

std::unique_ptr<PeriodicJob> keepOpLogDBClean(int64_t everyMin, int64_t keepDays) {
  (void)OpLogStoreFailures();  // the failure counter is in the metrics from the start, at 0
  auto coll = opLogCollection();
  if (!coll) return nullptr;
  return startOpLogCleaner(*coll, everyMin, keepDays);
}

}  // namespace detail
}  // namespace vorn::cfg
