// util.h — small pieces the cloud REST clients share: digests and MACs, HTTP dates, XML text of
// an error body, and a counting byte sink. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace vorn::cloud {

// SHA256 and HMACSHA256 give raw digest bytes (HexEncode of base/hex.h spells them).
[[nodiscard]] std::string SHA256(std::string_view data);
[[nodiscard]] std::string HMACSHA256(std::string_view key, std::string_view data);

// FormatHTTPDate: "Tue, 15 Nov 1994 08:12:31 GMT". ParseHTTPDate reads the same form.
[[nodiscard]] std::string FormatHTTPDate(TimePoint t);
[[nodiscard]] Result<TimePoint> ParseHTTPDate(std::string_view s);

// XMLError reads <Error><Code>…</Code><Message>…</Message></Error> (Azure and S3 error bodies);
// both empty when the body is not such a document.
struct XMLErrorBody {
  std::string code;
  std::string message;
};
[[nodiscard]] XMLErrorBody ParseXMLError(std::string_view body);

// ToLower lower-cases ASCII letters.
[[nodiscard]] std::string ToLower(std::string_view s);

// CountingWriter passes bytes on to a sink and counts them; once the sink failed it keeps its error.
class CountingWriter final : public Writer {
 public:
  explicit CountingWriter(Writer& sink) : sink_(sink) {}
  IOResult Write(std::string_view data) override {
    IOResult r = sink_.Write(data);
    n += r.n;
    if (r.err) err = r.err;
    return r;
  }
  int64_t n = 0;
  Error err;

 private:
  Writer& sink_;
};

}  // namespace vorn::cloud
