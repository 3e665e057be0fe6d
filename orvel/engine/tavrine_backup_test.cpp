/*
 * Checks the backup stream byte for byte and restores it into real engines in temporary folders.
 * The tests build or capture a stream in memory, feed it to Restore and compare the outcome
 * through Get, a full Iterate or a second Backup. They cover plain and encrypted round trips,
 * streams refused for their flag or a cut, cancellation, a closed engine and a load that needs
 * more than one write batch.
 */
#include <gtest/gtest.h>

#include "orvel/engine/tavrine_engine.h"
#include "orvel/engine/test_support.h"
#include "orvel/errors.h"
#include "tests/support/temp_dir.h"

namespace vorn::orvel::engine {
namespace {

using testsupport::TempDir;

// An empty pass sets no option; when New fails, the expectation is recorded and the caller gets
// null.
std::shared_ptr<TavrineEngine> openEngine(const std::string& path, const std::string& pass = "") {
  std::vector<Option> opts;
  if (!pass.empty()) opts.push_back([pass](Options& o) { o.EncryptionPassphrase = pass; });
  auto e = New(path, opts);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
  return e ? *e : nullptr;
}

std::string backupOf(Engine& e) {
  StringWriter sink;
  Error err = e.Backup(Context(), sink);
  EXPECT_FALSE(err) << err.Message();
  return sink.out;
}

std::map<std::string, std::string> contentOf(Engine& e) {
  std::map<std::string, std::string> out;
  EXPECT_FALSE(e.Iterate(Context(), "", "", [&](std::string_view k, std::string_view v) -> Result<bool> {
    out.emplace(k, v);
    return true;
  }));
  return out;
}

// Builds the lengths apart from the engine's own writeUint32, so the tests pin the byte order: 300
// becomes 2c 01 00 00.
std::string u32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

TEST(TavrineBackup, StreamBytes) {
  TempDir dir;
  auto e = openEngine(dir.path());
  EXPECT_EQ(backupOf(*e), std::string(1, '\0'));  // an empty store is the flag byte alone

  Context ctx;
  ASSERT_FALSE(e->Put(ctx, "b", "2"));
  // Put after "b" but expected before it, since the stream follows key order; its empty value
  // still takes a length of 0.
  ASSERT_FALSE(e->Put(ctx, std::string("a\x1f", 2), ""));
  ASSERT_FALSE(e->Put(ctx, std::string(300, 'k'), "v"));
  std::string want = std::string(1, '\0') + u32(2) + std::string("a\x1f", 2) + u32(0) + u32(1) + "b" + u32(1) + "2" +
                     u32(300) + std::string(300, 'k') + u32(1) + "v";
  EXPECT_EQ(backupOf(*e), want);
}

TEST(TavrineBackup, RoundTripGivesIdenticalBytes) {
  for (std::string pass : {"", "secret"}) {
    SCOPED_TRACE(pass.empty() ? "plain" : "encrypted");
    TempDir a, b;
    auto src = openEngine(a.path(), pass);
    Context ctx;
    // Value lengths run from 0 to 36, so empty values make the round trip too.
    for (int i = 0; i < 500; ++i) ASSERT_FALSE(src->Put(ctx, "k" + std::to_string(i), std::string(i % 37, 'x')));
    std::string stream = backupOf(*src);
    EXPECT_EQ(stream[0], pass.empty() ? '\0' : '\1');

    auto dst = openEngine(b.path(), pass);
    ASSERT_FALSE(dst->Put(ctx, "old", "gone"));
    StringReader in(stream);
    ASSERT_FALSE(dst->Restore(ctx, in));
    // This holds for the encrypted engine as well, because values travel as stored and are not
    // sealed again, which would take a new nonce.
    EXPECT_EQ(backupOf(*dst), stream);
    EXPECT_EQ(contentOf(*dst), contentOf(*src));
    EXPECT_EQ(dst->Get(ctx, "old").error(), ErrDocumentNotFound);
  }
}

TEST(TavrineBackup, RefusedStreamsLeaveTheStore) {
  TempDir plainDir, encDir, srcDir;
  auto plain = openEngine(plainDir.path());
  auto enc = openEngine(encDir.path(), "pw");
  Context ctx;
  ASSERT_FALSE(plain->Put(ctx, "keep", "1"));
  ASSERT_FALSE(enc->Put(ctx, "keep", "1"));

  struct Case {
    const char* name;
    Engine* target;
    std::string stream;
    std::string message;
  };
  // The plain flag is built with a count, since a "\0" literal would convert to an empty string
  // and repeat the empty source case.
  std::vector<Case> cases = {
      {"empty source", plain.get(), "", "EOF"},
      {"flag 2", plain.get(), "\x02", "invalid encryption flag in backup"},
      {"encrypted into plain", plain.get(), "\x01", "backup is encrypted but engine is not"},
      {"plain into encrypted", enc.get(), std::string(1, '\0'), "backup is not encrypted but engine is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader in(c.stream);
    Error err = c.target->Restore(ctx, in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(*c.target->Get(ctx, "keep"), "1");
  }

  // Every cut inside the flag, a length, a key or a value is refused with the store unchanged;
  // a cut right after a record is a complete, shorter stream.
  auto src = openEngine(srcDir.path());
  ASSERT_FALSE(src->Put(ctx, "ab", "xyz"));
  ASSERT_FALSE(src->Put(ctx, "cd", "uvw"));
  std::string full = backupOf(*src);
  // Flag, key length, "ab", value length and "xyz" make 14 bytes; the second record brings the
  // full stream to 27.
  size_t firstEnd = 1 + 4 + 2 + 4 + 3;
  // Starts at 1 because an empty stream ends in ErrEOF, not the ErrUnexpectedEOF expected below.
  for (size_t cut = 1; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    StringReader in(full.substr(0, cut));
    Error err = plain->Restore(ctx, in);
    if (cut == 1 || cut == firstEnd) {
      EXPECT_FALSE(err);
      // The accepted stream has replaced the content, so the key that later cuts look for is put
      // back.
      ASSERT_FALSE(plain->Put(ctx, "keep", "1"));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrUnexpectedEOF)) << err.Message();
    auto content = contentOf(*plain);
    EXPECT_EQ(content.count("keep"), 1u);
  }
}

TEST(TavrineBackup, FlagAloneEmptiesAndCancelKeeps) {
  TempDir dir;
  auto e = openEngine(dir.path());
  Context ctx;
  ASSERT_FALSE(e->Put(ctx, "a", "1"));
  std::string stream = backupOf(*e);

  auto [cancelled, cancel] = WithCancel(ctx);
  // Cancelled before the call, so Restore stops at its first context check while spooling, ahead
  // of the clearing.
  cancel();
  StringReader in1(stream);
  EXPECT_TRUE(Is(e->Restore(cancelled, in1), ErrCanceled));
  EXPECT_EQ(*e->Get(ctx, "a"), "1");

  StringReader in2(std::string(1, '\0'));
  ASSERT_FALSE(e->Restore(ctx, in2));
  EXPECT_TRUE(contentOf(*e).empty());

  ASSERT_FALSE(e->Close());
  StringWriter sink;
  EXPECT_EQ(e->Backup(ctx, sink), ErrEngineClosed);
  StringReader in3(stream);
  EXPECT_EQ(e->Restore(ctx, in3), ErrEngineClosed);
}

TEST(TavrineBackup, RestoreAboveOneChunk) {
  // More than 64 MiB of records commits in several chunks and ends with all of them.
  TempDir dir;
  auto e = openEngine(dir.path());
  std::string stream(1, '\0');
  // With 1 MiB values the batch passes 64 MiB at the 64th record and is written; the last two go
  // with the final synchronous commit.
  std::string value(1 << 20, 'v');
  const int n = 66;
  for (int i = 0; i < n; ++i) {
    // Counting from 100 keeps the numbers at three digits, so key order equals insertion order and
    // the closing backup can match the stream.
    std::string key = "k" + std::to_string(100 + i);
    value[0] = static_cast<char>('a' + i % 26);
    stream += u32(static_cast<uint32_t>(key.size())) + key + u32(static_cast<uint32_t>(value.size())) + value;
  }
  StringReader in(stream);
  ASSERT_FALSE(e->Restore(Context(), in));
  int count = 0;
  ASSERT_FALSE(e->Iterate(Context(), "", "", [&](std::string_view k, std::string_view v) -> Result<bool> {
    int i = std::stoi(std::string(k.substr(1))) - 100;
    EXPECT_EQ(v.size(), size_t{1} << 20);
    EXPECT_EQ(v[0], static_cast<char>('a' + i % 26));
    ++count;
    return true;
  }));
  EXPECT_EQ(count, n);
  EXPECT_EQ(backupOf(*e), stream);
}

}  // namespace
}  // namespace vorn::orvel::engine
