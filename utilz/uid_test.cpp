#include "utilz/uid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "utilz/crypto.h"

namespace vorn::utilz {
namespace {

TEST(UtilzUID, LengthDigitsAndOrder) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = UID();
    ASSERT_EQ(id.size(), 27u);
    for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);

  std::array<uint8_t, 20> raw{};
  EXPECT_EQ(EncodeUID(raw), std::string(27, '0'));
  raw.fill(0xFF);
  EXPECT_EQ(EncodeUID(raw), "aWgEPTl1tmebfsQzFP4bxwgy80V");
  // A later second sorts later whatever the random bytes.
  std::array<uint8_t, 20> early{}, late{};
  early.fill(0xFF);
  early[0] = 0x10, early[1] = 0x00, early[2] = 0x00, early[3] = 0x00;
  late[0] = 0x10, late[3] = 0x01;
  EXPECT_LT(EncodeUID(early), EncodeUID(late));
}

// What one identifier of a sequence should hold: its time stamp (seconds since kUIDEpoch), which
// draw of the random source made its random part (1 for the first), and its count.
struct WantedUID {
  uint32_t seconds;
  uint8_t draw;
  uint32_t count;
};

std::array<uint8_t, 20> wantedRaw(const WantedUID& w) {
  std::array<uint8_t, 20> raw{};
  for (size_t i = 0; i < 4; ++i) {
    raw[i] = uint8_t(w.seconds >> (24 - 8 * i));
    raw[16 + i] = uint8_t(w.count >> (24 - 8 * i));
  }
  std::fill(raw.begin() + 4, raw.begin() + 16, w.draw);
  return raw;
}

TEST(UtilzUIDSequence, TimeStampCounterAndRandomPart) {
  struct Case {
    const char* what;
    uint32_t firstCount;
    std::vector<int64_t> clock;  // seconds since kUIDEpoch, one reading an identifier
    std::vector<WantedUID> want;
  };
  const Case cases[] = {
      {"same second", 0, {100, 100, 100}, {{100, 1, 0}, {100, 1, 1}, {100, 1, 2}}},
      {"later seconds keep the counter", 7, {100, 101, 105}, {{100, 1, 7}, {101, 1, 8}, {105, 1, 9}}},
      {"clock goes back", 0, {100, 90, 99, 101}, {{100, 1, 0}, {100, 1, 1}, {100, 1, 2}, {101, 1, 3}}},
      {"counter runs out",
       0xFFFFFFFE,
       {100, 100, 100, 100},
       {{100, 1, 0xFFFFFFFE}, {100, 1, 0xFFFFFFFF}, {101, 2, 0}, {101, 2, 1}}},
      {"counter runs out, then the clock passes",
       0xFFFFFFFF,
       {100, 100, 100, 102},
       {{100, 1, 0xFFFFFFFF}, {101, 2, 0}, {101, 2, 1}, {102, 2, 2}}},
      {"counter runs out while the clock is back",
       0xFFFFFFFF,
       {100, 50, 50},
       {{100, 1, 0xFFFFFFFF}, {101, 2, 0}, {101, 2, 1}}},
      {"seconds modulo 2^32", 0, {(int64_t{1} << 32) + 5}, {{5, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t reading = 0;
    uint8_t draws = 0;
    UIDSequence seq([&] { return kUIDEpoch + c.clock.at(reading++); },
                    [&](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), ++draws); }, c.firstCount);
    std::string prev;
    for (const auto& w : c.want) {
      auto raw = seq.NextRaw();
      EXPECT_EQ(raw, wantedRaw(w)) << "identifier " << reading;
      // Text order is byte order: every identifier sorts after the one before it.
      auto text = EncodeUID(raw);
      EXPECT_LT(prev, text);
      prev = text;
    }
  }
}

TEST(UtilzUIDSequence, NeighboursShareTheirText) {
  UIDSequence seq([] { return kUIDEpoch + 1000; }, MustRandom);
  std::string prev = seq.Next();
  size_t shared = 0;
  for (int i = 0; i < 1000; ++i) {
    auto id = seq.Next();
    ASSERT_EQ(id.size(), 27u);
    shared += static_cast<size_t>(std::mismatch(prev.begin(), prev.end(), id.begin()).first - prev.begin());
    prev = id;
  }
  // Only the last digit or two of a neighbour differ; random trailing bytes would share about none.
  EXPECT_GE(shared / 1000, 24u);
}

// Many threads on one sequence, and a second sequence beside it (another process on the same
// folder): no identifier repeats, and each thread sees its identifiers in increasing order.
TEST(UtilzUIDSequence, UniqueAndOrderedAcrossThreadsAndSequences) {
  UIDSequence seq, other;
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<std::string>> got(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[static_cast<size_t>(t)].push_back(seq.Next());
    });
  for (int i = 0; i < kEach; ++i) got[kThreads].push_back(other.Next());
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : got) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads + 1} * kEach);
}

TEST(UtilzUIDSequence, ForkedChildDrawsItsOwnRandomPart) {
  UIDSequence seq;
  auto before = seq.NextRaw();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto raw = seq.NextRaw();
    ::_exit(::write(fds[1], raw.data(), raw.size()) == static_cast<ssize_t>(raw.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<uint8_t, 20> inChild{};
  ASSERT_EQ(::read(fds[0], inChild.data(), inChild.size()), static_cast<ssize_t>(inChild.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = seq.NextRaw();
  auto randomPart = [](const std::array<uint8_t, 20>& r) {
    return std::vector<uint8_t>(r.begin() + 4, r.begin() + 16);
  };
  EXPECT_NE(randomPart(inChild), randomPart(before));
  EXPECT_EQ(randomPart(after), randomPart(before));
  EXPECT_LT(EncodeUID(before), EncodeUID(inChild));
}

}  // namespace
}  // namespace vorn::utilz
