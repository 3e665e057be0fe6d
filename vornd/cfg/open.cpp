#include "vornd/cfg/open.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "orvel/database.h"
#include "orvel/engine/tavrine_engine.h"
#include "orvel/indices.h"
#include "orvel/log.h"
#include "platform/state_file.h"
#include "utilz/crypto.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/folder_usage.h"
#include "vornd/cfg/import.h"
#include "vornd/cfg/oplog.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/snapshot.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg {

namespace {

// The operations log is written once and read in pages of neighbouring records, and its
// records' identifiers come from one sequence (newOpLogID), so neighbours in the key order and in
// every index share most of their text. Larger blocks let the compressor find more of it: a
// record of a head's mix with the log's indices takes about 223 bytes after a compaction with
// 4 KiB blocks, 169 with 16 KiB, 162 with 32 KiB and 155 with 64 KiB. Blocks of 16 KiB keep a
// page filtered by user as fast as it was (with 32 KiB it took about a quarter longer, each of
// its scattered records decompressing a larger block); a lone record read decompresses more than
// with the store's 4 KiB blocks, which the main database keeps for its point reads.
constexpr int kOpLogBlockSize = 16 << 10;

Result<std::shared_ptr<orvel::Database>> openDB(const std::string& folder, std::string_view name) {
  // The databases' own lines are not wanted: a logger that says no level is enabled lets them skip
  // building each line (a discarding log file still builds it and wakes its writer thread, which
  // for the operations log was one line per committed batch).
  std::vector<orvel::Option> opts{orvel::WithLogger(orvel::NewDiscardLogger())};
  // Every table file is read whole at the open: a damaged block ends the start naming its file,
  // instead of failing later the one read that meets it (and whatever that read was for).
  opts.push_back(
      [](orvel::Options& o) { o.engineOptions.push_back([](orvel::engine::Options& e) { e.VerifyTables = true; }); });
  if (name == OpLogDBName)
    opts.push_back([](orvel::Options& o) {
      o.uidGenerator = detail::newOpLogID;
      o.engineOptions.push_back(OpLogStoreSettings);
    });
  else
    opts.push_back([](orvel::Options& o) { o.engineOptions.push_back(MainStoreSettings); });
  return orvel::OpenOrCreate(folder + "/db", std::string(name), opts);
}

// The configuration store is small (settings, users, shares, scripts: a few MiB even on a large
// node) and read on every request, written a few times a minute. Its whole working set fits a
// block cache of kMainBlockCache, so a read finds its block there; LZ4 blocks open about three
// times faster than ZSTD ones for a store whose size does not matter; a bloom filter of 10 bits a
// key lets a point read skip the tables that lack its key (about 1% false hits), and every
// table's index and filter blocks stay in the cache. Two first-level files already start a
// compaction: a walk (an index, a page of a collection) then seeks in fewer files, and the rare
// writes make that compaction cheap. The value cache holds kMainValueCache bytes of documents.
// Both bounds stay fixed whatever the store grows to.
constexpr int64_t kMainBlockCache = 32LL << 20;
constexpr int64_t kMainValueCache = 16LL << 20;

}  // namespace

void MainStoreSettings(orvel::engine::Options& e) {
  e.CacheSize = kMainBlockCache;
  e.ValueCacheBytes = kMainValueCache;
  e.FastCompression = true;
  e.BloomBitsPerKey = 10;
  e.PinTableMetadata = true;
  e.L0CompactionThreshold = 2;
}

void OpLogStoreSettings(orvel::engine::Options& e) {
  e.BlockSize = kOpLogBlockSize;
  // No value cache: each record writes a dozen index entries besides itself, and copying them all
  // into the cache after every write was a sixth of the writer's time. Index entries are only read
  // by walking the index, and a record is read with its page, mostly long after it was written;
  // recent ones are still in the store's memory table.
  e.DocumentCacheSize = 0;
}

namespace {

void newConfirmKey() { detail::state().confirmKey.store(std::make_shared<const std::string>(utilz::RandomBytes(32))); }

}  // namespace

namespace detail {

void healIdentityKey() {
  if (!IsInitialized()) return;
  auto stored = LoadStoredConfig();
  if (stored && stored->IsIdentityRetired()) {
    withLogger([&](loglib::Logger& l) {
      l.Wrn()
          .Svc("cfg")
          .Fn("healIdentityKey")
          .Str("retiredAt", FormatRFC3339(stored->identityRetiredAt.ToTimePoint()))
          .Comment(
              "this node transferred its identity to another machine and will not connect anywhere: accept an "
              "identity envelope, restore a snapshot, or generate a new identity")
          .Write();
    });
    return;
  }
  auto made = EnsureIdentityKey();
  if (!made) {
    withLogger([&](loglib::Logger& l) {
      l.Err()
          .Svc("cfg")
          .Fn("healIdentityKey")
          .Error(made.error())
          .Comment("could not verify this node's identity key")
          .Write();
    });
    return;
  }
  if (*made) {
    withLogger([&](loglib::Logger& l) {
      l.Wrn()
          .Svc("cfg")
          .Fn("healIdentityKey")
          .Comment(
              "this node had no identity key, a new one was generated: paste it into every remote Brenmoor "
              "endpoint that should accept this node")
          .Write();
    });
    RefreshAndGetAtomicConfig();
  }
}

}  // namespace detail

Error InitIfNeeded() {
  SrvConfig c = NewSrvConfig();
  Error err = c.Load();
  if (!err) return {};
  if (Is(err, orvel::ErrDocumentNotFound)) {
    SrvConfig fresh = NewSrvConfig();
    return fresh.Save();
  }
  return Errorf("could not load the stored configuration: %w", err);
}

namespace {

Error openSteps() {
  auto& st = detail::state();
  auto folder = GetConfigFolder();
  if (!folder) return folder.error();
  newConfirmKey();
  auto main = openDB(*folder, MainDBName);
  if (!main) return main.error();
  st.mainDB = *main;
  // The entropy file is settled against what the main database holds sealed with it.
  if (auto err = detail::settleEntropy(*folder)) return err;
  auto oplog = openDB(*folder, OpLogDBName);
  if (!oplog) return oplog.error();
  st.opLogDB = *oplog;
  auto coll = detail::opLogCollection();
  if (!coll) return coll.error();
  if (auto ensured = (*coll)->EnsureIndices(detail::opLogIndices()); !ensured) return ensured.error();
  st.stopOpLogWriter = detail::startOpLogWriter();
  st.initCache.store(0);
  if (auto err = InitIfNeeded()) return err;
  auto settings = detail::refreshAtomicConfig();
  if (!settings) return settings.error();  // nothing to keep before the first load
  auto logger = detail::getLoggerFor("", settings->logCfg);
  if (!logger) return logger.error();
  SetLogger(*logger);
  detail::reportEntropyPermissions();
  // Folders an import committed but did not put in place before the process ended.
  detail::finishTreeSwitches();
  detail::healIdentityKey();
  st.cleaner = detail::keepOpLogDBClean(settings->opLogCleanEveryMin, settings->opLogKeepForDays);
  st.scheduler = detail::startSnapshotScheduler();
  st.folderWatch = detail::watchConfigFolder();
  return {};
}

}  // namespace

Error Open() {
  Error err = openSteps();
  detail::scriptsChanged();  // another database's scripts, or none
  // A failed open leaves nothing behind: a database left open would be flushed by the
  // process's exit, after the objects it logs through are gone.
  if (err) IgnoreError(Close(), "the open error is the one worth reporting");
  return err;
}

Error OpenForMaintenance() {
  auto& st = detail::state();
  auto folder = GetConfigFolder();
  if (!folder) return folder.error();
  if (!GetLogger()) SetLogger(loglib::NewDiscard());
  newConfirmKey();
  auto main = openDB(*folder, MainDBName);
  if (!main) return main.error();
  st.mainDB = *main;
  if (auto err = detail::settleEntropy(*folder)) return err;
  detail::scriptsChanged();
  if (auto err = InitIfNeeded()) return err;
  detail::finishTreeSwitches();
  RefreshAndGetAtomicConfig();
  return {};
}

Result<ConfigCheck> CheckReadOnly(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    return Unexpected(Errorf("there is no configuration folder %s", folder));
  if (const std::string entropy = folder + "/entropy"; std::filesystem::exists(entropy, ec))
    if (auto text = platform::ReadStateFile(entropy); !text)
      return Unexpected(Errorf("could not read %s: %w", entropy, text.error()));
  for (std::string_view name : {MainDBName, OpLogDBName}) {
    Error err = orvel::VerifyReadOnly(folder + "/db", std::string(name));
    if (!err) continue;
    if (Is(err, orvel::ErrDatabaseHeld)) return ConfigCheck::HeldByNode;
    // Without its main database the folder holds no configuration yet; a missing log of changes
    // is made again at the next start.
    if (Is(err, orvel::ErrDatabaseMissing)) {
      if (name == MainDBName) return ConfigCheck::NotMadeYet;
      continue;
    }
    return Unexpected(Errorf("the %s database in %s/db cannot be opened: %w", name, folder, err));
  }
  return ConfigCheck::Readable;
}

Error CloseMaintenance() {
  auto& st = detail::state();
  if (!st.mainDB) return {};
  Error err = st.mainDB->Close(Context());
  st.mainDB = nullptr;
  detail::scriptsChanged();
  return err;
}

Error Close() {
  auto& st = detail::state();
  // The tasks are stopped and joined, so none outlives the databases it uses; the operations log's
  // writer commits every record queued before the stop.
  st.cleaner.reset();
  st.scheduler.reset();
  if (st.stopOpLogWriter) std::exchange(st.stopOpLogWriter, nullptr)();
  st.folderWatch.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (st.opLogDB)
    IgnoreError(std::exchange(st.opLogDB, nullptr)->Close(Context()),
                "the node is stopping; the operations log's close has no one to tell");
  Error err;
  if (st.mainDB) err = std::exchange(st.mainDB, nullptr)->Close(Context());
  detail::scriptsChanged();
  return err;
}

}  // namespace vorn::cfg
