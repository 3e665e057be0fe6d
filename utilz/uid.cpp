#include "utilz/uid.h"

#include <chrono>
#include <mutex>
#include <span>

#include "utilz/crypto.h"

namespace vorn::utilz {

namespace {
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kTextLen = 27;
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

}  // namespace vorn::utilz
