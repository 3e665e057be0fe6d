// fuzz_util.h — what the fuzz targets share: a failed check that stops the run with its reason,
// and a reader that splits one input into the values a target needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vorn::fuzz {

// Check stops the run (a finding) when cond is false.
inline void Check(bool cond, std::string_view what, std::string_view detail = {}) {
  if (cond) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Input takes values from the front of the fuzz input; once it is used up every value is zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : s_(reinterpret_cast<const char*>(data), size) {}

  bool Empty() const { return s_.empty(); }
  std::string_view Rest() {
    auto r = s_;
    s_ = {};
    return r;
  }
  uint8_t Byte() {
    if (s_.empty()) return 0;
    auto b = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return b;
  }
  uint64_t Uint(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | Byte();
    return v;
  }
  // Text: up to the next 0 byte (consumed) or the end.
  std::string_view Text() {
    size_t n = s_.find('\0');
    auto r = s_.substr(0, n);
    s_.remove_prefix(n == std::string_view::npos ? s_.size() : n + 1);
    return r;
  }

 private:
  std::string_view s_;
};

}  // namespace vorn::fuzz
