// json.cpp — feeds the shared JSON layer's decoder, untyped and into a typed record. Whatever
// decodes must encode, and the encoded text must decode again to the same value and encode to the
// same bytes.
#include "utilz/json.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace {

using namespace vorn::utilz;
using vorn::fuzz::Check;

struct Inner {
  std::string id;
  int32_t count = 0;
  static auto JsonFields() { return Fields(Field("id", &Inner::id), Field("count", &Inner::count, OmitEmpty)); }
};

// Mixes scalar, optional, container, nested, raw and untyped members, so one input can reach many
// typed conversions. Fields with and without OmitEmpty stand side by side. It has no operator==,
// so its round trip is judged by encoded text alone.
struct Record {
  std::string name;
  int64_t size = 0;
  uint16_t port = 0;
  bool enabled = false;
  double ratio = 0;
  float scale = 0;
  std::optional<std::string> note;
  RawJSON payload;
  vorn::TimePoint at;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  std::vector<Inner> inner;
  std::vector<uint8_t> blob;
  std::chrono::nanoseconds wait{0};
  JsonValue any;
  static auto JsonFields() {
    return Fields(Field("name", &Record::name), Field("size", &Record::size, OmitEmpty), Field("port", &Record::port),
                  Field("enabled", &Record::enabled, OmitEmpty), Field("ratio", &Record::ratio, OmitEmpty),
                  Field("scale", &Record::scale), Field("note", &Record::note, OmitEmpty),
                  Field("payload", &Record::payload, OmitEmpty), Field("at", &Record::at, OmitEmpty),
                  Field("tags", &Record::tags, OmitEmpty), Field("counts", &Record::counts, OmitEmpty),
                  Field("inner", &Record::inner), Field("blob", &Record::blob, OmitEmpty),
                  Field("wait", &Record::wait, OmitEmpty), Field("any", &Record::any));
  }
};

// Runs decode, encode, decode, encode on one text. The reference is the first encoding, not the
// input, because the input may spell the same value differently, for example with extra spaces.
template <class T>
void roundTrip(std::string_view text, const char* what) {
  T first{};
  if (!DecodeJSON(text, first).ok()) return;
  auto enc = EncodeJSON(first);
  // Check aborts on failure, so enc can be dereferenced from here on.
  Check(enc.has_value(), what, "a decoded value does not encode");
  T second{};
  auto err = DecodeJSON(*enc, second);
  Check(err.ok(), what, "the encoded text does not decode: " + err.Message() + " in " + *enc);
  auto again = EncodeJSON(second);
  // The detail string is built before Check looks at the condition, so value_or keeps it valid
  // when the second encoding failed.
  Check(again.has_value() && *again == *enc, what, "encoding is not stable: " + *enc + " then " + again.value_or(""));
  if constexpr (std::is_same_v<T, JsonValue>) Check(first == second, what, "the value changed: " + *enc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each call decodes the same bytes afresh; a refusal returns from that call only, and the other
  // targets still run.
  roundTrip<JsonValue>(text, "untyped");
  roundTrip<JsonObject>(text, "object");
  roundTrip<Record>(text, "record");
  return 0;
}
