/*
 * Runs the storage engine against real RocksDB stores in temporary folders and checks both what
 * its calls return and what they leave behind. A test builds an engine from a path and a list of
 * option functions, works on it through a Context, and often looks underneath: at raw stored
 * entries, at cache membership, at file modes, or at the table files through RocksDB itself. An
 * Error that tests false means success, which is why writes are wrapped in ASSERT_FALSE. Tests
 * that open one path again close the earlier engine first, because RocksDB locks a store opened
 * for writing.
 */
#include "orvel/engine/tavrine_engine.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/table_properties.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "orvel/engine/lru_cache.h"
#include "orvel/engine/test_support.h"
#include "orvel/errors.h"
#include "tests/servers/peers.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace vorn::orvel::engine {
namespace {

using testsupport::TempDir;
using testutil::RecordingSink;

// A failed New is recorded as a test failure with its message and the caller gets a null pointer,
// so a test that expects the open to fail calls New directly.
std::shared_ptr<TavrineEngine> open(const std::string& path, std::vector<Option> opts = {}) {
  auto e = New(path, opts);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
  return e ? *e : nullptr;
}

// The phrase is captured by value because the option runs later, inside New, when the argument is
// gone.
Option encrypted(std::string pass) {
  return [pass](Options& o) { o.EncryptionPassphrase = pass; };
}

// rawEntries reads the store as stored, keys and values.
std::vector<std::pair<std::string, std::string>> rawEntries(Engine& e, std::string_view lo = {},
                                                            std::string_view hi = {}) {
  // Empty bounds cover the whole store. The pairs are copied into strings so that they outlive the
  // iterator, and they come in key order, which lets tests index the result by position.
  std::vector<std::pair<std::string, std::string>> out;
  auto it = e.GetRawStoreIterator(lo, hi);
  EXPECT_TRUE(it.has_value());
  for ((*it)->First(); (*it)->Valid(); (*it)->Next())
    out.emplace_back(std::string((*it)->Key()), std::string((*it)->Value()));
  (*it)->Close();
  return out;
}

TEST(TavrineEngine, PointOperationsAndMissingKeys) {
  TempDir dir;
  auto e = open(dir.path());
  Context ctx;
  EXPECT_EQ(e->Get(ctx, "nope").error(), ErrDocumentNotFound);
  EXPECT_FALSE(*e->Exists(ctx, "nope"));
  // Deleting a key that does not exist is a success, unlike reading it.
  EXPECT_FALSE(e->Delete(ctx, "nope"));

  // The literal is split because a hex escape takes in every hex digit that follows: "\x1fc" would
  // be read as one escape. The length is given explicitly: d, 0x1f, c, 0x1f and 1 make 5 bytes.
  std::string key(
      "d\x1f"
      "c\x1f"
      "1",
      5);
  // The explicit length 3 keeps the zero byte in the middle; built from the bare literal, the
  // string would end after "v".
  ASSERT_FALSE(e->Put(ctx, key, std::string("v\0x", 3)));
  EXPECT_EQ(*e->Get(ctx, key), std::string("v\0x", 3));
  EXPECT_TRUE(*e->Exists(ctx, key));
  // Unencrypted values are stored byte for byte under the very key given.
  auto raw = rawEntries(*e);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].first, key);
  EXPECT_EQ(raw[0].second, std::string("v\0x", 3));
  ASSERT_FALSE(e->Delete(ctx, key));
  EXPECT_EQ(e->Get(ctx, key).error(), ErrDocumentNotFound);
  // Put may have cached the value, so Delete has to drop it from the cache as well as from the
  // store, and the failed read must not put anything back.
  EXPECT_FALSE(e->HasValueCache(key));

  // The key "k" was never stored, so ErrCanceled from Get, and not ErrDocumentNotFound, shows that
  // cancellation is reported ahead of the lookup's answer.
  auto [cctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(e->Put(cctx, "k", "v"), ErrCanceled);
  EXPECT_EQ(e->Get(cctx, "k").error(), ErrCanceled);
  ASSERT_FALSE(e->Close());
}

TEST(TavrineEngine, ValueCacheLimits) {
  TempDir dir;
  // The size limit is exclusive: with 16, a value of 15 bytes is cached and one of 16 bytes is
  // not.
  auto e = open(dir.path(), {[](Options& o) { o.CachedValMaxSize = 16; }});
  Context ctx;
  ASSERT_FALSE(e->Put(ctx, "short", std::string(15, 'a')));
  ASSERT_FALSE(e->Put(ctx, "exact", std::string(16, 'a')));
  EXPECT_TRUE(e->HasValueCache("short"));
  EXPECT_FALSE(e->HasValueCache("exact"));
  // Reads fill the cache too, so the limit has to hold on that path as well as on Put.
  IgnoreError(e->Get(ctx, "exact"), "only the read's effect on the cache counts here");
  EXPECT_FALSE(e->HasValueCache("exact"));
  // Purging drops only the cached copy: the next Get finds the value in the store and caches it
  // again.
  e->PurgeValueCache();
  EXPECT_FALSE(e->HasValueCache("short"));
  EXPECT_EQ(*e->Get(ctx, "short"), std::string(15, 'a'));
  EXPECT_TRUE(e->HasValueCache("short"));

  TempDir dir2;
  // With a size of 0 New creates no value cache at all, so the calls that consult it must cope
  // with its absence.
  auto none = open(dir2.path(), {[](Options& o) { o.DocumentCacheSize = 0; }});
  ASSERT_FALSE(none->Put(ctx, "k", "v"));
  EXPECT_FALSE(none->HasValueCache("k"));
  EXPECT_EQ(*none->Get(ctx, "k"), "v");
}

// The value caches hold at most ValueCacheBytes (keys, values and the per-entry overhead) whatever
// their count of entries allows: the newest values stay, the oldest go, and every read still gives
// the stored value. Memory reports the caches and the store's bounded parts.
TEST(TavrineEngine, ValueCachesStayWithinTheirBytes) {
  constexpr int64_t kBytes = 8192;
  for (bool enc : {false, true}) {
    SCOPED_TRACE(enc ? "encrypted" : "plain");
    TempDir dir;
    // Room for 500 entries is more than the 100 keys written, so only the byte limit can cause
    // evictions here.
    std::vector<Option> opts = {[](Options& o) {
      o.DocumentCacheSize = 500;
      o.EncryptionCacheSize = 500;
      o.ValueCacheBytes = kBytes;
    }};
    if (enc) opts.push_back(encrypted("pass"));
    auto e = open(dir.path(), opts);
    Context ctx;
    const std::string value(1000, 'v');
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(e->Put(ctx, "key-" + std::to_string(i), value));
    // Reading in the same ascending order leaves the highest-numbered keys as the most recently
    // used, whichever entries the writes had left cached.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(*e->Get(ctx, "key-" + std::to_string(i)), value) << i;
    const MemoryFigures m = e->Memory();
    EXPECT_EQ(m.cacheByteLimit, size_t{kBytes});
    // An encrypted engine keeps readable values in the decrypted cache, a plain one in the value
    // cache, so the figures to check depend on the mode.
    const size_t entries = enc ? m.decryptedCacheEntries : m.valueCacheEntries;
    const size_t bytes = enc ? m.decryptedCacheBytes : m.valueCacheBytes;
    EXPECT_LE(bytes, size_t{kBytes});
    // An entry costs its 1000-byte value, its 6-byte key (as in "key-99") and the fixed overhead.
    // Even without the overhead, 8192 / 1006 leaves room for 8 entries. The division rounds down
    // because an entry that does not fit whole is not kept.
    EXPECT_EQ(entries, size_t{kBytes} / (1000 + 6 + LruCache::EntryOverhead));
    if (enc) {
      EXPECT_TRUE(e->HasDecryptedCache("key-99"));
      EXPECT_FALSE(e->HasDecryptedCache("key-0"));
      EXPECT_LE(m.encryptedCacheBytes, size_t{kBytes});
    } else {
      EXPECT_TRUE(e->HasValueCache("key-99"));
      EXPECT_FALSE(e->HasValueCache("key-0"));
    }
    EXPECT_EQ(m.blockCacheCapacity, uint64_t{kDefaultBlockCacheSize});
    EXPECT_GT(m.memTableBytes, 0U);
    ASSERT_FALSE(e->Close());
    // Adding the two figures checks both at once: after Close neither cached values nor memory
    // tables may be counted.
    EXPECT_EQ(e->Memory().valueCacheEntries + e->Memory().memTableBytes, 0U);
  }
}

// GetMany answers each key as Get does, in the order asked, from the cache or the store, and adds
// nothing to the value cache; an encrypted engine opens what it reads.
TEST(TavrineEngine, GetMany) {
  for (bool enc : {false, true}) {
    TempDir dir;
    std::vector<Option> opts;
    if (enc) opts.push_back(encrypted("pass"));
    auto e = open(dir.path(), opts);
    Context ctx;
    ASSERT_FALSE(e->Put(ctx, "b", "vb"));
    ASSERT_FALSE(e->Put(ctx, "a", "va"));
    ASSERT_FALSE(e->Put(ctx, "c", "vc"));
    e->PurgeValueCache();
    IgnoreError(e->Get(ctx, "c"), "one cached, the others read from the store");
    // Answers are matched to keys by position, so a repeated key gets its own answer and a missing
    // one fails only its own slot.
    auto got = e->GetMany(ctx, {"b", "missing", "a", "c", "b"});
    ASSERT_EQ(got.size(), 5U) << enc;
    EXPECT_EQ(*got[0], "vb");
    EXPECT_EQ(got[1].error(), ErrDocumentNotFound);
    EXPECT_EQ(*got[2], "va");
    EXPECT_EQ(*got[3], "vc");
    EXPECT_EQ(*got[4], "vb");
    // Since the purge, "a" has been read by GetMany alone, so finding it in the cache would mean
    // that GetMany had added it.
    if (!enc) {
      EXPECT_FALSE(e->HasValueCache("a"));
    }
    EXPECT_TRUE(e->GetMany(ctx, {}).empty());

    auto [cctx, cancel] = WithCancel(Background());
    cancel();
    // A failure of the whole call is repeated in every slot, so the result still has one answer
    // per key and callers can index it without checking its size first.
    auto failed = e->GetMany(cctx, {"a", "b"});
    ASSERT_EQ(failed.size(), 2U);
    EXPECT_EQ(failed[0].error(), ErrCanceled);
    EXPECT_EQ(failed[1].error(), ErrCanceled);
    ASSERT_FALSE(e->Close());
    auto closed = e->GetMany(ctx, {"a"});
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(closed[0].error(), ErrEngineClosed);
  }
}

// decryptWithPython opens a stored value independently: AES-256-GCM with SHA-256 of the pass phrase.
std::string decryptWithPython(const std::string& pass, const std::string& stored) {
  // The first 12 bytes of the stored value are the nonce; the rest is the ciphertext with its
  // 16-byte tag at the end, and no associated data is used. The value goes in through standard
  // input because it is binary and may hold zero bytes, which a program argument cannot.
  const auto ran =
      testsupport::RunProgram({"/usr/bin/python3", "-c",
                               "import sys,hashlib;from cryptography.hazmat.primitives.ciphers.aead import AESGCM;"
                               "d=sys.stdin.buffer.read();k=hashlib.sha256(sys.argv[1].encode()).digest();"
                               "sys.stdout.buffer.write(AESGCM(k).decrypt(d[:12],d[12:],None))",
                               pass},
                              {.input = stored});
  // A failure comes back as text, so the caller's comparison fails and prints Python's own error.
  return ran.ok() ? ran.out : "<python failed: " + ran.err + ">";
}

TEST(TavrineEngine, EncryptedValuesAsStored) {
  TempDir dir;
  auto e = open(dir.path(), {encrypted("correct horse")});
  ASSERT_TRUE(e->Encrypted());
  Context ctx;
  ASSERT_FALSE(e->Put(ctx, "a", "0123456789"));
  ASSERT_FALSE(e->Put(ctx, "b", "0123456789"));  // same small plaintext while cached: same bytes
  std::string big(5000, 'z');
  ASSERT_FALSE(e->Put(ctx, "c", big));
  ASSERT_FALSE(e->Put(ctx, "d", big));
  auto raw = rawEntries(*e);
  ASSERT_EQ(raw.size(), 4u);
  // 10 bytes of plaintext, 12 of nonce and 16 of tag make 38; the same 28 extra bytes are expected
  // on the large value below.
  EXPECT_EQ(raw[0].second.size(), 38u);
  EXPECT_EQ(raw[0].second, raw[1].second);
  EXPECT_EQ(raw[2].second.size(), big.size() + 28);
  EXPECT_NE(raw[2].second, raw[3].second);  // large values are sealed afresh every time
  // The probe exits non-zero when either the interpreter or the package is missing. Both FAIL and
  // GTEST_SKIP return from the test, so the checks below, including those with another pass
  // phrase, do not run in that case.
  if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "python3-cryptography is missing";
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  EXPECT_EQ(decryptWithPython("correct horse", raw[0].second), "0123456789");
  EXPECT_EQ(decryptWithPython("correct horse", raw[2].second), big);

  EXPECT_EQ(*e->Get(ctx, "a"), "0123456789");
  EXPECT_TRUE(e->HasDecryptedCache("a"));
  std::vector<std::string> walked;
  // The walk hands the callback opened values, whereas rawEntries above saw the sealed ones for
  // the same keys.
  ASSERT_FALSE(e->Iterate(ctx, "", "", [&](std::string_view, std::string_view v) -> Result<bool> {
    walked.emplace_back(v);
    return true;
  }));
  EXPECT_EQ(walked, (std::vector<std::string>{"0123456789", "0123456789", big, big}));
  ASSERT_FALSE(e->Close());

  // Another pass phrase opens, and the first read fails with the cipher's error.
  auto wrong = open(dir.path(), {encrypted("wrong")});
  // New only hashes the pass phrase and does not compare it with the store, so a mismatch first
  // shows when a value's GCM tag is checked.
  auto r = wrong->Get(ctx, "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("authentication"), std::string::npos);
  ASSERT_FALSE(wrong->Close());

  // A stored value shorter than a nonce is malformed.
  auto plainEngine = open(dir.path());
  // Nothing in New ties a store to encryption, so a plain engine can write three bare bytes among
  // the sealed values, too few for the 12-byte nonce.
  ASSERT_FALSE(plainEngine->Put(ctx, "short", "abc"));
  ASSERT_FALSE(plainEngine->Close());
  auto again = open(dir.path(), {encrypted("correct horse")});
  EXPECT_EQ(again->Get(ctx, "short").error().Message(), "malformed ciphertext");
  // A malformed value fails only its own key; its neighbours still open.
  EXPECT_EQ(*again->Get(ctx, "a"), "0123456789");
}

TEST(TavrineEngine, EmptyPassphraseStaysPlain) {
  TempDir dir;
  // Setting an encryption cache size does not turn encryption on: New does that only for a pass
  // phrase that is not empty.
  auto e = open(dir.path(), {encrypted(""), [](Options& o) { o.EncryptionCacheSize = 5; }});
  EXPECT_FALSE(e->Encrypted());
}

TEST(TavrineEngine, WalksBoundsAndStops) {
  TempDir dir;
  auto e = open(dir.path());
  Context ctx;
  for (int i = 0; i < 250; ++i) {
    char k[8];
    // Zero padding makes byte order equal numeric order; without it "k10" would sort before "k2".
    // Four characters and the terminator fit the 8-byte buffer.
    std::snprintf(k, sizeof k, "k%03d", i);
    ASSERT_FALSE(e->Put(ctx, k, k));
  }
  int calls = 0;
  // Returning false ends the walk early and is not an error.
  ASSERT_FALSE(e->Iterate(ctx, "", "", [&](std::string_view, std::string_view) -> Result<bool> {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);

  auto [cctx, cancel] = WithCancel(Background());
  calls = 0;
  Error err = e->Iterate(cctx, "", "", [&, c = cancel](std::string_view, std::string_view) -> Result<bool> {
    if (++calls == 150) c();
    return true;
  });
  EXPECT_EQ(err, ErrCanceled);
  // The context is looked at only now and then, not before each callback: cancelled during call
  // 150, the walk makes 49 more calls and stops before the 200th. A change to how often it looks
  // changes this number.
  EXPECT_EQ(calls, 199);

  std::vector<std::string> keys;
  auto collect = [&](std::string_view k, std::string_view) -> Result<bool> {
    keys.emplace_back(k);
    return true;
  };
  // The lower bound is included and the upper one is not, so k013 is left out.
  ASSERT_FALSE(e->Iterate(ctx, "k010", "k013", collect));
  EXPECT_EQ(keys, (std::vector<std::string>{"k010", "k011", "k012"}));
  keys.clear();
  // A reverse walk takes its upper bound first, but the bounds mean the same: k013 is still
  // excluded and k010 included.
  ASSERT_FALSE(e->IterateReverse(ctx, "k013", "k010", collect));
  EXPECT_EQ(keys, (std::vector<std::string>{"k012", "k011", "k010"}));
  keys.clear();
  // An empty second bound lets the reverse walk run down to the first key.
  ASSERT_FALSE(e->IterateReverse(ctx, "k002", "", collect));
  EXPECT_EQ(keys, (std::vector<std::string>{"k001", "k000"}));
  keys.clear();
  ASSERT_FALSE(e->IterateKeys(ctx, "k248", "", false, [&](std::string_view k) -> Result<bool> {
    keys.emplace_back(k);
    return true;
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"k248", "k249"}));
  keys.clear();
  // With the flag true, IterateKeys takes its bounds in the reverse order, upper first, as
  // IterateReverse does.
  ASSERT_FALSE(e->IterateKeys(ctx, "k002", "k000", true, [&](std::string_view k) -> Result<bool> {
    keys.emplace_back(k);
    return true;
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"k001", "k000"}));

  // An error from the callback ends the walk and reaches the caller unchanged.
  Error boom = Error::New("boom");
  EXPECT_EQ(
      e->Iterate(ctx, "", "", [&](std::string_view, std::string_view) -> Result<bool> { return Unexpected(boom); }),
      boom);
}

TEST(TavrineEngine, DeleteRangeCountsAndChunks) {
  // The count must not depend on the chunk size. 2500 keys in chunks of 1000 leave a last one of
  // 500, and 40 in chunks of 7 leave one of 5, so a partial last chunk is covered; 0 is the
  // option's lower edge.
  for (int chunk : {1000, 7, 0}) {
    TempDir dir;
    auto sink = std::make_shared<RecordingSink>();
    auto e = open(dir.path(), {WithLogger(sink), [chunk](Options& o) { o.BatchAutoCommit = chunk; }});
    Context ctx;
    int n = chunk == 1000 ? 2500 : 40;
    auto fill = std::move(*e->NewBatch(0));
    for (int i = 0; i < n; ++i) ASSERT_FALSE(fill->Put("r" + std::to_string(100000 + i), "v"));
    ASSERT_FALSE(fill->Commit(ctx));
    // This key already exists, so writing it again caches it without changing the expected count.
    ASSERT_FALSE(e->Put(ctx, "r100000", "v"));  // cached
    ASSERT_FALSE(e->Put(ctx, "s", "v"));
    // Equal bounds make an empty range, which deletes nothing.
    EXPECT_EQ(e->DeleteRange(ctx, "r1", "r1").deleted, 0);
    auto [count, err] = e->DeleteRange(ctx, "r", "s");
    EXPECT_FALSE(err);
    EXPECT_EQ(count, n) << chunk;
    EXPECT_FALSE(e->HasValueCache("r100000"));
    EXPECT_TRUE(sink->lines().empty() || !sink->has("DeleteRange", "batch.Commit"));
    EXPECT_EQ(e->Get(ctx, "r100001").error(), ErrDocumentNotFound);
    EXPECT_EQ(*e->Get(ctx, "s"), "v");
    // Empty bounds mean the whole store, where only "s" is left: it was the excluded upper bound
    // of the previous call.
    auto [all, err2] = e->DeleteRange(ctx, "", "");
    EXPECT_FALSE(err2);
    EXPECT_EQ(all, 1);
    EXPECT_EQ(e->Stats()->DocumentCount, 0);
  }
}

TEST(TavrineEngine, SnapshotIsolatesReads) {
  TempDir dir;
  auto e = open(dir.path());
  Context ctx;
  ASSERT_FALSE(e->Put(ctx, "a", "1"));
  ASSERT_FALSE(e->Put(ctx, "b", "1"));
  auto snap = e->Snapshot();
  ASSERT_TRUE(snap.has_value());
  // An overwrite, a delete and an insert follow the snapshot, one for each way a later write could
  // leak into it.
  ASSERT_FALSE(e->Put(ctx, "a", "2"));
  ASSERT_FALSE(e->Delete(ctx, "b"));
  ASSERT_FALSE(e->Put(ctx, "c", "2"));
  EXPECT_EQ(**(*snap)->Get("a"), "1");
  EXPECT_EQ(**(*snap)->Get("b"), "1");
  // A snapshot's Get separates failure from absence: the outer result holds an error, the inner
  // optional is empty when the key is missing. Engine::Get reports a missing key as
  // ErrDocumentNotFound instead.
  EXPECT_FALSE((*snap)->Get("c")->has_value());
  auto it = (*snap)->NewIterator("", "");
  std::vector<std::string> keys;
  for ((*it)->First(); (*it)->Valid(); (*it)->Next()) keys.emplace_back((*it)->Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  (*it)->SeekLT("b");
  ASSERT_TRUE((*it)->Valid());
  // SeekLT goes to the last key strictly below its argument, so from "b" it lands on "a".
  EXPECT_EQ((*it)->Key(), "a");
  // Closing the engine with a snapshot and an iterator still open ends both safely.
  ASSERT_FALSE(e->Close());
  EXPECT_EQ((*snap)->Get("a").error(), ErrEngineClosed);
  EXPECT_FALSE((*it)->Valid());
  // The error lets a loop that ended because the engine closed be told from one that reached the
  // last key.
  EXPECT_EQ((*it)->Err(), ErrEngineClosed);
  (*snap)->Close();
}

TEST(TavrineEngine, StatsCloseAndReopen) {
  TempDir dir;
  auto e = open(dir.path());
  auto st = e->Stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->DocumentCount, 0);
  EXPECT_EQ(st->CompactionStatus, "idle");
  EXPECT_FALSE(st->LastCompaction.has_value());
  Context ctx;
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(e->Put(ctx, "k" + std::to_string(i), std::string(100, 'x')));
  ASSERT_FALSE(e->Compact());
  st = e->Stats();
  EXPECT_EQ(st->DocumentCount, 10);
  EXPECT_GT(st->DiskSize, 0);
  ASSERT_FALSE(e->Close());

  // A second Close is reported as an error, not passed over as done.
  EXPECT_EQ(e->Close(), ErrEngineClosed);
  EXPECT_EQ(e->Get(ctx, "k1").error(), ErrEngineClosed);
  EXPECT_EQ(e->Put(ctx, "k1", "v"), ErrEngineClosed);
  EXPECT_EQ(e->Delete(ctx, "k1"), ErrEngineClosed);
  EXPECT_EQ(e->Exists(ctx, "k1").error(), ErrEngineClosed);
  EXPECT_EQ(e->DeleteRange(ctx, "", "").err, ErrEngineClosed);
  // The null callback shows that the closed check has to come before any use of the callback.
  EXPECT_EQ(e->Iterate(ctx, "", "", nullptr), ErrEngineClosed);
  EXPECT_EQ(e->IterateReverse(ctx, "", "", nullptr), ErrEngineClosed);
  EXPECT_EQ(e->NewBatch(0).error(), ErrEngineClosed);
  EXPECT_EQ(e->Snapshot().error(), ErrEngineClosed);
  EXPECT_EQ(e->GetRawStoreIterator("", "").error(), ErrEngineClosed);
  EXPECT_EQ(e->Compact(), ErrEngineClosed);
  EXPECT_EQ(e->Stats().error(), ErrEngineClosed);

  auto again = open(dir.path());
  // The new engine starts with empty caches, so this value comes from the store and shows that it
  // outlived the close.
  EXPECT_EQ(*again->Get(ctx, "k3"), std::string(100, 'x'));
}

TEST(TavrineEngine, ReadOnlyOpensAndCloses) {
  TempDir dir;
  Context ctx;
  {
    // A read-only open does not create a store, so a writable engine makes it first and closes.
    auto e = open(dir.path());
    ASSERT_FALSE(e->Put(ctx, "k", "v"));
    ASSERT_FALSE(e->Close());
  }
  auto ro = open(dir.path(), {[](Options& o) { o.ReadOnly = true; }});
  EXPECT_EQ(*ro->Get(ctx, "k"), "v");
  EXPECT_TRUE(ro->Put(ctx, "k", "w"));
  EXPECT_FALSE(ro->Close());
}

TEST(TavrineEngine, OpenFailureAndModes) {
  TempDir dir;
  // A regular file stands where the store needs a folder, so the open must fail.
  std::ofstream(dir / "file") << "x";
  auto sink = std::make_shared<RecordingSink>();
  auto bad = New(dir / "file", {WithLogger(sink)});
  EXPECT_FALSE(bad.has_value());
  EXPECT_TRUE(sink->has("open", "store.Open"));

  ::umask(022);
  // New keeps only the permission bits, so 010600 becomes 0600. Setting either mode brings in
  // ModeFS, and the folder mode left unset falls back to 0755. Under the umask of 022 ordinary
  // files would get 0644, so 0600 shows that the mode was really imposed.
  auto e = open(dir / "db", {[](Options& o) { o.FileMode = 010600; }});
  ASSERT_FALSE(e->Put(Context(), "k", "v"));
  ASSERT_FALSE(e->Close());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  int checked = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir / "db")) {
    auto name = f.path().filename().string();
    // Only names that begin with "LOG" are passed over; the LOCK file and the numbered write-ahead
    // logs are checked.
    if (name.rfind("LOG", 0) == 0) continue;
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    ++checked;
  }
  // Guards against the loop passing because it found almost nothing to check.
  EXPECT_GT(checked, 2);
}

// Writers and readers of the same keys race; once the writers are done, every cached answer
// must agree with the store.
TEST(TavrineEngine, CacheNeverKeepsAnOlderValue) {
  for (bool enc : {false, true}) {
    TempDir dir;
    std::vector<Option> opts;
    if (enc) opts.push_back(encrypted("p"));
    auto e = open(dir.path(), opts);
    Context ctx;
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    // Three writers share four keys, so they collide often, and no two writes carry the same
    // value: writer 1 at i = 6 puts "1006" under k2. A stale cached value therefore cannot pass
    // for the current one.
    for (int w = 0; w < 3; ++w)
      ts.emplace_back([&, w] {
        for (int i = 0; i < 300; ++i)
          IgnoreError(e->Put(ctx, "k" + std::to_string(i % 4), std::to_string(w * 1000 + i)),
                      "writers race readers on purpose; the test checks what the reads see");
      });
    std::vector<std::thread> rs;
    for (int r = 0; r < 3; ++r)
      rs.emplace_back([&] {
        while (!stop)
          IgnoreError(e->Get(ctx, "k" + std::to_string(std::rand() % 4)),
                      "writers race readers on purpose; the test checks what the reads see");
      });
    for (auto& t : ts) t.join();
    // The readers are stopped only after the last write has finished, so a slow read that tries to
    // cache an older value can still overlap the final writes.
    stop = true;
    for (auto& t : rs) t.join();
    auto raw = rawEntries(*e);
    ASSERT_EQ(raw.size(), 4u);
    for (const auto& [k, stored] : raw) {
      // Get may answer from a cache, while the raw entry comes from the store, so comparing the
      // two exposes a cache that kept an older value.
      auto cached = e->Get(ctx, k);
      auto truth = e->Decrypt(k, stored);
      EXPECT_EQ(*cached, *truth) << k;
    }
  }
}

}  // namespace
}  // namespace vorn::orvel::engine

namespace vorn::orvel::engine {
namespace {

// tableCompressions: the compression named by every table file of a closed store.
std::vector<std::string> tableCompressions(const std::string& path) {
  rocksdb::DB* raw = nullptr;
  rocksdb::Options o;
  EXPECT_TRUE(rocksdb::DB::OpenForReadOnly(o, path, &raw).ok());
  // RocksDB hands the database over as a raw pointer; owning it at once closes it on return,
  // before the caller opens the store again.
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::TablePropertiesCollection props;
  EXPECT_TRUE(db->GetPropertiesOfAllTables(&props).ok());
  std::vector<std::string> out;
  for (const auto& [file, p] : props) out.push_back(p->compression_name);
  return out;
}

// A store whose files an earlier build wrote with the store's former default (Snappy, 4 KiB
// blocks) opens and reads the same; a compaction rewrites it in the compressed form, and it
// still reads the same, then with a larger block size too.
TEST(TavrineEngine, CompressionKeepsEarlierStoresReadable) {
  TempDir dir;
  const std::string path = dir / "store";
  std::map<std::string, std::string> want;
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compression = rocksdb::kSnappyCompression;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, path, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    for (int i = 0; i < 5000; ++i) {
      std::string k =
          "d\x1f"
          "OpLog\x1f" +
          std::to_string(100000 + i);
      // For i = 21 the value is {"op":"Read","user":"user1","src":"/folder/file-21.txt"}.
      std::string v = R"({"op":"Read","user":"user)" + std::to_string(i % 20) + R"(","src":"/folder/file-)" +
                      std::to_string(i) + R"(.txt"})";
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), k, v).ok());
      want[k] = v;
    }
    // Without the flush the entries would sit in the memory table and the log, with no table file
    // to name Snappy; a single flush also accounts for the single name expected below.
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
  }
  EXPECT_EQ(tableCompressions(path), std::vector<std::string>{"Snappy"});
  auto readsTheSame = [&](Engine& e) {
    auto got = rawEntries(e);
    // An ASSERT inside this lambda leaves only the lambda, so the test itself goes on after a
    // mismatch.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [k, v] : got) EXPECT_EQ(want[k], v) << k;
    auto one = e.Get(Context(), want.begin()->first);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, want.begin()->second);
  };
  {
    auto e = open(path);
    readsTheSame(*e);
    // New writes among the earlier keys, and the compaction that merges them with the earlier
    // files (a file that overlaps nothing would only be moved down as it is).
    ASSERT_FALSE(e->Put(Context(),
                        "d\x1f"
                        "OpLog\x1f"
                        "102500x",
                        "{}"));
    // Keeps the expected entries in step with the store, now 5001. The key sorts between 102500
    // and 102501, inside the range of the existing file.
    want
        ["d\x1f"
         "OpLog\x1f"
         "102500x"] = "{}";
    ASSERT_FALSE(e->Compact());
    readsTheSame(*e);
    ASSERT_FALSE(e->Close());
  }
  auto after = tableCompressions(path);
  ASSERT_FALSE(after.empty());
  // ZSTD is storeCompression's first choice for the lower levels, so this needs a RocksDB built
  // with it; otherwise LZ4 or Snappy would be named.
  for (const auto& c : after) EXPECT_EQ(c, "ZSTD");
  {
    // A table records where its own blocks lie, so the block size matters only when tables are
    // written, not when they are read.
    auto e = open(path, {[](Options& o) { o.BlockSize = 16 << 10; }});
    readsTheSame(*e);
    ASSERT_FALSE(e->Close());
  }
  {
    // Blocks carry their own compression type, so turning compression off affects new tables only
    // and the ZSTD ones stay readable.
    auto e = open(path, {[](Options& o) { o.Compression = false; }});
    readsTheSame(*e);
    ASSERT_FALSE(e->Close());
  }
  // A read-mostly store's settings (LZ4 on every level, bloom filters, pinned metadata) read the
  // ZSTD tables as they are and rewrite them as LZ4 with filters; the engine's defaults, which
  // set no filter, read those tables in turn.
  auto readMostly = [](Options& o) {
    // This sets the bottommost level to the fast choice as well, which is why no ZSTD table may
    // remain after the compaction.
    o.FastCompression = true;
    o.BloomBitsPerKey = 10;
    o.PinTableMetadata = true;
    o.CacheSize = 32 << 20;
  };
  {
    auto e = open(path, {readMostly});
    readsTheSame(*e);
    // Neither O nor n is a hex digit, so this literal needs no splitting.
    EXPECT_EQ(e->Get(Context(), "d\x1fOpLog\x1fnever").error(), ErrDocumentNotFound);
    ASSERT_FALSE(e->Put(Context(),
                        "d\x1f"
                        "OpLog\x1f"
                        "102600x",
                        "{}"));
    // The second added key brings the expected count to 5002 and again falls inside the existing
    // range, so the compaction has to merge and rewrite.
    want
        ["d\x1f"
         "OpLog\x1f"
         "102600x"] = "{}";
    ASSERT_FALSE(e->Compact());
    readsTheSame(*e);
    ASSERT_FALSE(e->Close());
  }
  after = tableCompressions(path);
  ASSERT_FALSE(after.empty());
  for (const auto& c : after) EXPECT_EQ(c, "LZ4");
  {
    auto e = open(path);
    readsTheSame(*e);
    EXPECT_EQ(e->Get(Context(), "d\x1fOpLog\x1fnever").error(), ErrDocumentNotFound);
    ASSERT_FALSE(e->Close());
  }
}

}  // namespace
}  // namespace vorn::orvel::engine
