// engine.h — the contract of the database's ordered key-value storage engine and its write batch.
//
// Keys are byte strings compared byte by byte; values are byte strings. A range runs from a start
// key (included) to an end key (excluded); an empty bound leaves that side open. Walks call a
// callback with each entry; it answers whether to go on, or an error that ends the walk. Every
// operation that takes a context gives up with the context's own error once it has ended.
//
// Threads. An Engine is meant to be shared: every operation may run on any number of threads at
// once, and the store orders the writes (a Put, a Delete and a batch's Commit each land whole, and
// synchronously). What the engine's one lock orders:
//  - Reads (Get, GetMany, Exists), walks (Iterate, IterateReverse, IterateKeys), Put, Delete, a
//    batch's reads and Commit, Snapshot, GetRawStoreIterator, Compact, Stats and Backup hold it
//    shared and run beside each other.
//  - DeleteRange, Restore and Close hold it exclusively: each waits until the calls in progress
//    have returned (a walk with its callbacks, a Backup with its writes to the sink, a Compact) and
//    then runs alone.
//  - After a write failed with an I/O error (a full disk), the store refuses writes until it is
//    opened again: a later write (Put, Delete, DeleteRange, a batch's Commit) does that first, at
//    most once a second and once the disk has room and a probe write in the store's folder
//    succeeds, and the opening runs alone as Close does.
//  - A walk (a batch's Iterate too) holds the lock until it returns, callbacks included. A
//    callback may read and write through the engine (an index rebuild commits batches from one),
//    but must not call DeleteRange, Restore or Close on it: each would wait for the walk it is
//    called from. A write from a callback never opens a stopped store again; it answers the
//    store's stopped error and leaves the opening to a write outside any walk.
// What the engine hands out:
//  - A batch may be used from several threads; its calls run one at a time under the batch's own
//    lock, its Iterate callbacks included, so a callback must not call the same batch. With the
//    engine's Options::AsyncDocCacheInBatch a Commit leaves its cache refills to a task of the
//    engine's own.
//  - A snapshot answers Get and NewIterator on several threads at once; Close it once those calls
//    have returned.
//  - A raw iterator serves one thread at a time; the views of Key and Value stay valid until it
//    moves or ends.
//  - Close, and opening the store again after a failed write, end the snapshots and raw iterators
//    still open: an ended iterator is not Valid and its Err is ErrEngineClosed, an ended snapshot
//    answers ErrEngineClosed. After Close the engine's operations answer ErrEngineClosed (Close
//    too), and so does the Commit of a batch made before it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "orvel/stream.h"

namespace vorn::orvel {

// A walk callback: key and value (views valid only during the call); true goes on.
using EntryFn = std::function<Result<bool>(std::string_view key, std::string_view value)>;
// A key-only walk callback.
using KeyFn = std::function<Result<bool>(std::string_view key)>;

struct EngineStats {
  int64_t DiskSize = 0;                     // bytes the store uses on disk
  int64_t DocumentCount = 0;                // keys in the store, of every kind
  std::optional<TimePoint> LastCompaction;  // empty: the zero time (the engine keeps no record)
  std::string CompactionStatus;             // "in progress" or "idle"
};

// What DeleteRange did: the keys it removed, counted also when it stopped at an error.
struct [[nodiscard]] RangeDeletion {
  int64_t deleted = 0;
  Error err;
};

// An iterator of the underlying store, values as stored (ciphertext in an encrypted engine).
class RawIterator {
 public:
  virtual ~RawIterator() = default;
  virtual void First() = 0;
  virtual void Last() = 0;
  virtual void SeekGE(std::string_view key) = 0;  // first entry at or above key
  virtual void SeekLT(std::string_view key) = 0;  // last entry below key
  virtual void Next() = 0;
  virtual void Prev() = 0;
  [[nodiscard]] virtual bool Valid() const = 0;
  [[nodiscard]] virtual std::string_view Key() const = 0;
  [[nodiscard]] virtual std::string_view Value() const = 0;
  [[nodiscard]] virtual Error Err() const = 0;
  virtual void Close() = 0;
};

// A point-in-time read view of the store; values as stored.
class StoreSnapshot {
 public:
  virtual ~StoreSnapshot() = default;
  // Get gives the stored value, nullopt when the key is absent, or the store's error.
  [[nodiscard]] virtual Result<std::optional<std::string>> Get(std::string_view key) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<RawIterator>> NewIterator(std::string_view lower,
                                                                         std::string_view upper) = 0;
  virtual void Close() = 0;
};

// An atomic group of writes that reads its own writes.
class EngineBatch {
 public:
  virtual ~EngineBatch() = default;
  [[nodiscard]] virtual Error Commit(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Delete(std::string_view key) = 0;
  [[nodiscard]] virtual Result<bool> Exists(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Error Iterate(const Context& ctx, std::string_view start, std::string_view end,
                                      const EntryFn& fn) = 0;
  [[nodiscard]] virtual Error Put(std::string_view key, std::string_view value) = 0;
  [[nodiscard]] virtual Error Rollback() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Backup writes every record of one snapshot to the sink as the backup stream.
  [[nodiscard]] virtual Error Backup(const Context& ctx, Writer& sink) = 0;
  [[nodiscard]] virtual Error Close() = 0;
  [[nodiscard]] virtual Error Compact() = 0;
  [[nodiscard]] virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  // DeleteRange removes every key of [start, end) and counts them, also when it fails part way.
  virtual RangeDeletion DeleteRange(const Context& ctx, std::string_view start, std::string_view end) = 0;
  // NewBatch opens a write batch; autoCommit > 0 commits by itself at that many operations.
  [[nodiscard]] virtual Result<std::unique_ptr<EngineBatch>> NewBatch(int autoCommit) = 0;
  [[nodiscard]] virtual Result<bool> Exists(const Context& ctx, std::string_view key) = 0;
  // Get gives the stored value; ErrDocumentNotFound when absent.
  [[nodiscard]] virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  // GetMany reads several keys in one pass, answering each as Get would, in the order of keys.
  // Values it reads from the store are not added to the value cache: a query's one-time reads of
  // many documents would otherwise push out the entries in use.
  [[nodiscard]] virtual std::vector<Result<std::string>> GetMany(const Context& ctx,
                                                                 const std::vector<std::string>& keys) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<RawIterator>> GetRawStoreIterator(std::string_view start,
                                                                                 std::string_view end) = 0;
  [[nodiscard]] virtual Error Iterate(const Context& ctx, std::string_view start, std::string_view end,
                                      const EntryFn& fn) = 0;
  // IterateReverse walks [lower, upper) descending; note that the upper end comes first.
  [[nodiscard]] virtual Error IterateReverse(const Context& ctx, std::string_view upper, std::string_view lower,
                                             const EntryFn& fn) = 0;
  [[nodiscard]] virtual Error Put(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Restore replaces the whole content with the records of a backup stream; a stream that is not
  // complete and well formed is refused and leaves the content as it was.
  [[nodiscard]] virtual Error Restore(const Context& ctx, Reader& source) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<StoreSnapshot>> Snapshot() = 0;
  [[nodiscard]] virtual Result<EngineStats> Stats() = 0;
};

// An engine that can also walk keys without reading values. Forwards it walks [first, second)
// ascending; in reverse [second, first) descending, as IterateReverse does.
class KeyIterable {
 public:
  virtual ~KeyIterable() = default;
  [[nodiscard]] virtual Error IterateKeys(const Context& ctx, std::string_view first, std::string_view second,
                                          bool reverse, const KeyFn& fn) = 0;
};

}  // namespace vorn::orvel
