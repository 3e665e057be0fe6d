#include "utilz/uid.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <span>

#include "utilz/crypto.h"

namespace vorn::utilz {

namespace {
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kTextLen = 27;
constexpr uint64_t kCounterEnd = uint64_t{1} << 32;

int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Counts the forks this process came out of: a sequence whose random part was drawn in another
// generation draws a new one, so a parent and its child never share a sequence.
std::atomic<uint64_t> forkGeneration{0};

void noteFork() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }); });
}
}  // namespace

std::string EncodeUID(const std::array<uint8_t, 20>& raw) {
  // Long division of the 160-bit big-endian number by 62, five 32-bit words at a time.
  std::array<uint32_t, 5> words{};
  for (size_t i = 0; i < 5; ++i)
    words[i] = (uint32_t(raw[i * 4]) << 24) | (uint32_t(raw[i * 4 + 1]) << 16) | (uint32_t(raw[i * 4 + 2]) << 8) |
               uint32_t(raw[i * 4 + 3]);
  std::string out(kTextLen, '0');
  for (size_t pos = kTextLen; pos > 0; --pos) {
    uint64_t rem = 0;
    bool zero = true;
    for (auto& w : words) {
      uint64_t cur = (rem << 32) | w;
      w = static_cast<uint32_t>(cur / 62);
      rem = cur % 62;
      if (w) zero = false;
    }
    out[pos - 1] = kDigits[rem];
    if (zero) break;
  }
  return out;
}

std::string UID() {
  std::array<uint8_t, 20> raw{};
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto ts = static_cast<uint32_t>(static_cast<uint64_t>(now.count() - kUIDEpoch));
  raw[0] = uint8_t(ts >> 24);
  raw[1] = uint8_t(ts >> 16);
  raw[2] = uint8_t(ts >> 8);
  raw[3] = uint8_t(ts);
  {
    static std::mutex randMu;  // the random bytes of concurrent callers are drawn one after another
    std::scoped_lock lk(randMu);
    MustRandom(std::span<uint8_t>(raw.data() + 4, 16));
  }
  return EncodeUID(raw);
}

UIDSequence::UIDSequence() : UIDSequence(systemSeconds, MustRandom) {}

UIDSequence::UIDSequence(SecondsClock clock, RandomSource random, uint32_t firstCount)
    : clock_(std::move(clock)), random_(std::move(random)), nextCount_(firstCount) {
  noteFork();
}

void UIDSequence::drawRandomPart() {
  random_(std::span<uint8_t>(randomPart_));
  forkGeneration_ = forkGeneration.load();
}

std::array<uint8_t, 20> UIDSequence::NextRaw() {
  const int64_t now = clock_() - kUIDEpoch;
  std::scoped_lock lk(mu_);
  if (!drawn_) {
    drawRandomPart();
    drawn_ = true;
    lastSeconds_ = now;
  } else if (nextCount_ == kCounterEnd || forkGeneration_ != forkGeneration.load()) {
    // A new random part may sort below the old one: the next second keeps the order.
    drawRandomPart();
    nextCount_ = 0;
    if (lastSeconds_ < std::numeric_limits<int64_t>::max()) ++lastSeconds_;
  }
  lastSeconds_ = std::max(lastSeconds_, now);
  const auto ts = static_cast<uint32_t>(static_cast<uint64_t>(lastSeconds_));
  const auto count = static_cast<uint32_t>(nextCount_++);
  std::array<uint8_t, 20> raw{};
  raw[0] = uint8_t(ts >> 24);
  raw[1] = uint8_t(ts >> 16);
  raw[2] = uint8_t(ts >> 8);
  raw[3] = uint8_t(ts);
  std::copy(randomPart_.begin(), randomPart_.end(), raw.begin() + 4);
  raw[16] = uint8_t(count >> 24);
  raw[17] = uint8_t(count >> 16);
  raw[18] = uint8_t(count >> 8);
  raw[19] = uint8_t(count);
  return raw;
}

std::string UIDSequence::Next() { return EncodeUID(NextRaw()); }

std::string SequentialUID() {
  static UIDSequence seq;
  return seq.Next();
}

}  // namespace vorn::utilz
