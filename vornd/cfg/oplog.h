// oplog.h — the operations log: one record per file operation a head performed, in collection
// "OpLog" of the database "vornOpLog", paged newest first, and cleaned of old records by a task of
// its own.
//
// Time stamps are stored in UTC with nine fraction digits ("2026-12-15T18:49:55.500000000Z"), so
// their text order is their time order and the time-range conditions, which compare texts, hold
// within a second too. Answers carry the stamp as a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/periodic_job.h"
#include "base/result.h"
#include "orvel/collection.h"
#include "orvel/indices.h"
#include "utilz/json.h"
#include "vfsz/vfsz/fs_op_record.h"

namespace vorn::cfg {

inline constexpr std::string_view OpLogCollection = "OpLog";

// OpLogEntry is a record as QueryOpLog gives it.
struct OpLogEntry {
  std::string ID;
  TimePoint timeStamp{};
  std::string op;
  std::string sess;
  std::string user;
  std::string vfsName;
  std::string src;
  std::string dst;
  int64_t bytesRecv = 0;
  int64_t bytesSent = 0;
  int64_t timeTaken = 0;  // nanoseconds
  bool hasError = false;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    return utilz::Fields(
        Field("_id", &OpLogEntry::ID), Field("timeStamp", &OpLogEntry::timeStamp), Field("op", &OpLogEntry::op),
        Field("sess", &OpLogEntry::sess, OmitEmpty), Field("user", &OpLogEntry::user, OmitEmpty),
        Field("vfsName", &OpLogEntry::vfsName, OmitEmpty), Field("src", &OpLogEntry::src, OmitEmpty),
        Field("dst", &OpLogEntry::dst, OmitEmpty), Field("bytesRecv", &OpLogEntry::bytesRecv, OmitEmpty),
        Field("bytesSent", &OpLogEntry::bytesSent, OmitEmpty), Field("timeTaken", &OpLogEntry::timeTaken, OmitEmpty),
        Field("hasError", &OpLogEntry::hasError, OmitEmpty));
  }
};

struct OpLogPage {
  int64_t total = 0;
  int64_t page = 0;
  int64_t pageSize = 0;
  std::vector<OpLogEntry> records;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("total", &OpLogPage::total), Field("page", &OpLogPage::page),
                         Field("pageSize", &OpLogPage::pageSize), Field("records", &OpLogPage::records));
  }
};

// StoreOpLogRecord stores one operation record under a new identifier. While the configuration is
// open as the node opens it, the record goes to the operations log's writer and the call returns
// at once (it waits only while the writer's queue is full); the writer commits everything pending
// in one synchronous write, and counts the records once synced (the metric
// "vornd_oplog_records_stored_total"). Otherwise the record is stored before the call returns. A
// record that cannot be stored is lost: the failure is counted (OpLogStoreFailures, the metric
// "vornd_oplog_store_failures_total") and logged at most once a minute.
void StoreOpLogRecord(vfsz::FsOpRecord rec);

// OpLogStoreHealth: records not stored since the process started, and the error of the last
// failed store while no store has succeeded since ("" otherwise).
struct OpLogStoreHealth {
  int64_t failedStores = 0;
  std::string lastError;
};
[[nodiscard]] OpLogStoreHealth OpLogStoreFailures();
// QueryOpLog gives one page, newest first (zero times and empty texts filter nothing).
[[nodiscard]] Result<OpLogPage> QueryOpLog(TimePoint from, TimePoint to, const std::string& op, const std::string& user,
                                           const std::string& vfs, bool errorsOnly, int64_t page, int64_t pageSize);

namespace detail {
// newOpLogID gives a record's identifier: the K-sortable form of every document identifier, made
// by one process-wide sequence (utilz::UIDSequence) so that neighbouring records' identifiers, in
// every index entry, key and body, compress against each other.
[[nodiscard]] std::string newOpLogID();
// startOpLogWriter starts the operations log's writer; the stop function commits what is queued
// and joins its thread (records that come later are stored one by one).
[[nodiscard]] std::function<void()> startOpLogWriter();
// flushOpLog waits (at most the bound) until every record handed to the writer before the call is
// stored or counted lost; true at once when no writer runs.
bool flushOpLog(std::chrono::milliseconds bound = std::chrono::seconds(30));
// opLogIndices: the five single-field indices of "OpLog" (time stamp, op, session, user, VFS),
// then the compound indices that serve the screen's filters in time order.
[[nodiscard]] std::vector<orvel::IndexDescription> opLogIndices();
// opLogTime is the stored, fixed-width form of a time stamp.
[[nodiscard]] std::string opLogTime(TimePoint t);
// keepOpLogDBClean starts the cleaner on the operations log's collection; stopping (or dropping)
// the job ends its wait and joins it. None when the collection cannot be opened.
[[nodiscard]] std::unique_ptr<PeriodicJob> keepOpLogDBClean(int64_t everyMin, int64_t keepDays);
// startOpLogCleaner is the cleaner: every period, delete the records older than the retention.
// A period or retention of 0 or less is taken as the default (10 minutes, 1827 days).
[[nodiscard]] std::unique_ptr<PeriodicJob> startOpLogCleaner(std::shared_ptr<orvel::Collection> coll, int64_t everyMin,
                                                             int64_t keepDays,
                                                             std::chrono::nanoseconds minute = std::chrono::minutes(1));
// cleanOnce deletes every record older than the cutoff (one pass, in batches of the result
// limit); a context that ends stops the pass after the batch in progress.
void cleanOnce(orvel::Collection& coll, TimePoint cutoff, const Context& ctx = Background());
}  // namespace detail

}  // namespace vorn::cfg
