/*
 * Checks JSON encoding, decoding and patching by comparing results with exact texts, so key order,
 * escaping and number form are all pinned. Small record types declared here feed the templates:
 * their field lists drive both directions, and a codec that throws exercises the path from
 * exception to error. The encoding tests run from value to text. The decoding tests run from text
 * to a target, including one that is partly filled when an error occurs. The patch tests use both
 * directions in turn, and a final test covers the conversion of caught exceptions into errors.
 */
#include "utilz/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "base/float_text_table.h"
#include "utilz/fault.h"

namespace vorn::utilz {
namespace {

using namespace std::chrono_literals;

// The id has no OmitEmpty, so even a default value encodes as {"id":""}. The 32-bit count gives
// the decoder a range narrower than int64 to enforce.
struct Inner {
  std::string id;
  int32_t count = 0;
  static auto JsonFields() { return Fields(Field("id", &Inner::id), Field("count", &Inner::count, OmitEmpty)); }
};

// Each member takes a different branch of the encoder and decoder. The inner record carries no
// flag; the flag would not drop it anyway, since IsEmptyValue gives false for record types.
struct Record {
  std::string name;
  int64_t size = 0;
  bool enabled = false;
  double ratio = 0;
  std::optional<std::string> note;
  RawJSON payload;
  TimePoint at;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  Inner inner;
  std::vector<uint8_t> blob;
  std::chrono::nanoseconds wait{0};
  static auto JsonFields() {
    return Fields(Field("name", &Record::name), Field("size", &Record::size, OmitEmpty),
                  Field("enabled", &Record::enabled, OmitEmpty), Field("ratio", &Record::ratio, OmitEmpty),
                  Field("note", &Record::note, OmitEmpty), Field("payload", &Record::payload, OmitEmpty),
                  Field("at", &Record::at, OmitEmpty), Field("tags", &Record::tags, OmitEmpty),
                  Field("counts", &Record::counts, OmitEmpty), Field("inner", &Record::inner),
                  Field("blob", &Record::blob, OmitEmpty), Field("wait", &Record::wait, OmitEmpty));
  }
};

// A type declared outside the record, through the free function.
struct Outside {
  int a = 0;
  std::string b;
};
// Found by argument-dependent lookup through the pointer, so it has to live in the same namespace
// as its type. Listing b before a, against the member order, shows that the output follows this
// list and not the struct layout.
auto JsonFields(const Outside*) { return Fields(Field("b", &Outside::b), Field("a", &Outside::a)); }

struct Throws {};

}  // namespace

// A specialisation must be declared in the namespace that encloses the primary template, which is
// why the unnamed namespace closes before it and opens again after. It must also precede the first
// use of the type with the encoder or decoder.
template <>
struct JsonCodec<Throws> {
  // One direction throws a std::exception and the other a bare std::string, so both ways of
  // extracting a panic text are covered.
  static void Encode(JsonWriter&, const Throws&) { throw std::runtime_error("boom"); }
  static void Decode(JsonReader&, Throws&) { throw std::string("bang"); }
};

namespace {

TEST(JsonEncode, RecordOrderOmitEmptyAndKinds) {
  Record r;
  r.name = "a<b>&c";
  EXPECT_EQ(*EncodeJSON(r), R"({"name":"a\u003cb\u003e\u0026c","inner":{"id":""}})");

  r.size = 5;
  r.ratio = 0.5;
  r.note = "n";
  r.payload.text = "{ \"x\" : [1, 2] }";
  r.at = TimePoint(std::chrono::seconds(1765824595)) + 500ms;
  r.tags = {"x", "y"};
  r.counts = {{"b", 2}, {"a", 1}};
  r.inner = {"i", 3};
  // These two bytes are written as base64: the bits 111111 110000 0000(00) give "/", "w", "A", and
  // one "=" pads the group.
  r.blob = {0xff, 0x00};
  // Durations are written as a whole count of nanoseconds, so 1500ms becomes 1500000000.
  r.wait = 1500ms;
  EXPECT_EQ(*EncodeJSON(r),
            R"({"name":"a\u003cb\u003e\u0026c","size":5,"ratio":0.5,"note":"n","payload":{"x":[1,2]},)"
            R"("at":"2025-12-15T18:49:55.5Z","tags":["x","y"],"counts":{"a":1,"b":2},"inner":{"id":"i","count":3},)"
            R"("blob":"/wA=","wait":1500000000})");

  EXPECT_EQ(*EncodeJSON(Outside{7, "x"}), R"({"b":"x","a":7})");
}

TEST(JsonEncode, StringsNumbersAndMaps) {
  struct Case {
    JsonValue in;
    std::string want;
  };
  // The number cases sit on both sides of the switch to exponents: 1e20 is still written out in
  // digits while 1e21 is not, and 0.000001 is plain while 1e-7 is not. In the object, "B" (0x42)
  // sorts before "a" (0x61) because keys are ordered by byte.
  std::vector<Case> cases = {
      {JsonValue("\u2028\u2029\x01\t\n\"\\/"), R"("\u2028\u2029\u0001\t\n\"\\/")"},
      {JsonValue(std::string("bad\xff utf8")), R"("bad\ufffd utf8")"},
      {JsonValue("é"), "\"é\""},
      {JsonValue(1.0), "1"},
      {JsonValue(-0.25), "-0.25"},
      {JsonValue(1e21), "1e+21"},
      {JsonValue(1e20), "100000000000000000000"},
      {JsonValue(1e-7), "1e-7"},
      {JsonValue(0.000001), "0.000001"},
      {JsonValue(123456789.0), "123456789"},
      {JsonValue(JsonObject{{"b", 1}, {"a", JsonArray{true, nullptr}}, {"B", "x"}}),
       R"({"B":"x","a":[true,null],"b":1})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeJSON(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  std::unordered_map<std::string, int> um{{"z", 1}, {"m", 2}, {"a", 3}};
  EXPECT_EQ(*EncodeJSON(um), R"({"a":3,"m":2,"z":1})");
  // The map iterates 9 before 10, but keys are sorted after conversion to text, where "10"
  // precedes "9".
  std::map<int, std::string> im{{10, "x"}, {9, "y"}};
  EXPECT_EQ(*EncodeJSON(im), R"({"10":"x","9":"y"})");
  EXPECT_EQ(*EncodeJSON(std::vector<int>{}), "[]");
  EXPECT_EQ(*EncodeJSON(std::optional<int>{}), "null");
  EXPECT_EQ(*EncodeJSON(3.5f), "3.5");
}

// Typed and untyped numbers, and numbers of a decoded untyped document, give the shortest text
// that reads back to the same float.
TEST(JsonEncode, FloatTexts) {
  for (const auto& c : vorn::testing::kFloatTexts) {
    auto typed = EncodeJSON(c.value);
    ASSERT_TRUE(typed);
    EXPECT_EQ(*typed, c.text);
    EXPECT_EQ(*EncodeJSON(JsonValue(c.value)), c.text);
    // Starts at a nonzero value so that a decode which leaves the target untouched cannot pass for
    // a decoded zero.
    double back = 1;
    ASSERT_TRUE(DecodeJSON(*typed, back).ok());
    EXPECT_EQ(back, c.value);
    // Needed besides the equality above, because -0.0 == 0.0 holds and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    std::string doc = "{\"n\":" + std::string(c.text) + "}";
    JsonValue untyped;
    ASSERT_TRUE(DecodeJSON(doc, untyped).ok());
    EXPECT_EQ(*EncodeJSON(untyped), doc);
  }
  // Untyped numbers pass through double, so the 20 digits shrink to the shortest ones that
  // identify that double, and zeros fill the rest.
  JsonValue big;
  ASSERT_TRUE(DecodeJSON("[12345678901234567890]", big).ok());
  EXPECT_EQ(*EncodeJSON(big), "[12345678901234567000]");
}

TEST(JsonEncode, UntypedValuesInMessages) {
  JsonValue v(JsonObject{{"a", JsonArray{1, "x", nullptr}}, {"b", 2.5}, {"c", true}});
  EXPECT_EQ(Sprintf("%v", v), "map[a:[1 x <nil>] b:2.5 c:true]");
  EXPECT_EQ(Sprintf("%T|%T|%T", v, v.AsObject(), JsonArray{}), "interface {}|map[string]interface {}|[]interface {}");
}

TEST(JsonEncode, RawMembers) {
  EXPECT_EQ(*EncodeJSON(RawJSON{}), "null");
  EXPECT_EQ(*EncodeJSON(RawJSON{R"({"a":"\u00e9","b":1e2})"}), R"({"a":"\u00e9","b":1e2})");
  EXPECT_EQ(*EncodeJSON(RawJSON{" [ \"<x>\" , \"\u2028\" ] "}), R"(["\u003cx\u003e","\u2028"])");
  // Compact raw text without backslash or HTML characters keeps its bytes, separators included;
  // text nested 64 levels deep is rewritten, which escapes them.
  EXPECT_EQ(*EncodeJSON(RawJSON{"[\"\u2028\"]"}), "[\"\u2028\"]");
  std::string deep = std::string(64, '[') + "\"\u2029\"" + std::string(64, ']');
  EXPECT_EQ(*EncodeJSON(RawJSON{deep}), std::string(64, '[') + R"("\u2029")" + std::string(64, ']'));
  auto bad = EncodeJSON(RawJSON{"{nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrJSONSyntax));
}

TEST(JsonEncode, FailuresGiveNoBytes) {
  auto nan = EncodeJSON(std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");

  // The element throws after the array has been opened, so text already written must be discarded
  // in favour of the error.
  auto panic = EncodeJSON(std::vector<Throws>{Throws{}});
  ASSERT_FALSE(panic);
  EXPECT_EQ(panic.error().Message(), "JSON encoding panic: boom");
  Throws t;
  EXPECT_EQ(DecodeJSON("{}", t).Message(), "JSON decoding panic: bang");
}

TEST(JsonDecode, RecordKeysCaseRawAndTimes) {
  Record r;
  r.size = 99;  // missing members keep their value
  // "NAME" matches the name field only in the case-insensitive pass; the later "name" then
  // overwrites it. With the two swapped, "NAME" would win, since each member is decoded as it is
  // met.
  std::string text = R"({"NAME":"x","name":"exact","Enabled":true,"unknown":{"deep":[1,2]},"payload": { "k" : 1e2 } ,)"
                     R"("at":"2026-12-15T18:49:55.123456789+01:00","tags":["a"],"counts":{"q":4},"inner":{"ID":"i"},)"
                     R"("blob":"/wA=","wait":7,"note":null})";
  ASSERT_TRUE(DecodeJSON(text, r).ok());
  EXPECT_EQ(r.name, "exact");
  EXPECT_EQ(r.size, 99);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.payload.text, R"({ "k" : 1e2 })");
  EXPECT_EQ(FormatRFC3339Nano(r.at), "2026-12-15T17:49:55.123456789Z");
  EXPECT_EQ(r.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(r.counts.at("q"), 4);
  EXPECT_EQ(r.inner.id, "i");
  EXPECT_EQ(r.blob, (std::vector<uint8_t>{0xff, 0}));
  EXPECT_EQ(r.wait, 7ns);
  EXPECT_FALSE(r.note.has_value());

  // A round trip gives the same bytes.
  auto once = EncodeJSON(r);
  // Compares encoded texts and not records, because encoding compacts the payload: r still holds
  // its spaces while back does not.
  Record back;
  ASSERT_TRUE(DecodeJSON(*once, back).ok());
  EXPECT_EQ(*EncodeJSON(back), *once);
}

TEST(JsonDecode, UntypedValuesAndEscapes) {
  JsonObject o;
  ASSERT_TRUE(DecodeJSON(R"({"n":9007199254740993,"s":"\u00e9\ud83d\ude00\n","l":[1,"x",null],"o":{}})", o).ok());
  // 9007199254740993 is 2^53 + 1, which double cannot hold; it rounds to the even neighbour 2^53.
  EXPECT_EQ(o.at("n").AsNumber(), 9007199254740992.0);
  EXPECT_EQ(o.at("s").AsString(), "é\xF0\x9F\x98\x80\n");
  EXPECT_EQ(o.at("l").AsArray().size(), 3u);
  EXPECT_TRUE(o.at("l").AsArray()[2].IsNull());
  EXPECT_TRUE(o.at("o").IsObject());
}

TEST(JsonDecode, ErrorsAndPartialFill) {
  struct Case {
    std::string text;
    std::string wantPrefix;
    bool syntax;
  };
  // The first three texts are malformed. The others are valid JSON of the wrong kind or range:
  // 4294967296 is 2^32, beyond the int32 maximum of 2147483647. In the "big" case the name follows
  // the mismatch, so it proves that decoding goes on.
  std::vector<Case> cases = {
      {"", "json: parse error", true},
      {"{\"name\":", "json: parse error", true},
      {"{} x", "json: parse error", true},
      {R"({"size":"big","name":"kept"})", "json: cannot unmarshal string into field size of type int64", false},
      {R"({"inner":{"count":1.5}})", "json: cannot unmarshal number 1.5 into field count of type int32", false},
      {R"({"inner":{"count":4294967296}})", "json: cannot unmarshal number 4294967296 into field count of type int32",
       false},
      {R"([1])", "json: cannot unmarshal array into value of type object", false},
  };
  for (const auto& c : cases) {
    Record r;
    Error err = DecodeJSON(c.text, r);
    ASSERT_FALSE(err.ok()) << c.text;
    EXPECT_EQ(err.Message().substr(0, c.wantPrefix.size()), c.wantPrefix) << err.Message();
    EXPECT_EQ(Is(err, ErrJSONSyntax), c.syntax);
    EXPECT_EQ(Is(err, ErrJSONType), !c.syntax);
    if (c.text.find("kept") != std::string::npos) {
      EXPECT_EQ(r.name, "kept");
    }
  }
  JsonValue deep;
  // The brackets balance, so nesting depth alone causes the failure; 500 levels must still be
  // accepted.
  Error tooDeep = DecodeJSON(std::string(20000, '[') + std::string(20000, ']'), deep);
  EXPECT_EQ(tooDeep.Message(), "json: exceeded max depth");
  EXPECT_TRUE(DecodeJSON(std::string(500, '[') + std::string(500, ']'), deep).ok());
  uint8_t small = 0;
  EXPECT_FALSE(DecodeJSON("256", small).ok());
  EXPECT_FALSE(DecodeJSON("-1", small).ok());
  TimePoint t;
  EXPECT_FALSE(DecodeJSON("\"yesterday\"", t).ok());
}

TEST(JsonPatch, ApplyPatchMap) {
  Record r;
  r.name = "n";
  r.size = 4;
  r.tags = {"a", "b", "c"};
  r.inner = {"i", 2};
  EXPECT_EQ(ApplyPatchMap(r, nullptr).Message(), "patch map cannot be nil");

  JsonObject empty;
  auto before = *EncodeJSON(r);
  ASSERT_TRUE(ApplyPatchMap(r, &empty).ok());
  EXPECT_EQ(*EncodeJSON(r), before);

  // The merge yields {"inner":{"count":9,"id":"i"},"name":"","size":0,"tags":["z"]}. The list is
  // replaced whole, while the inner object keeps its id. The 0 and "" take effect because an
  // untyped object writes every key; had they been dropped, the final decode would have kept the
  // old size and name.
  JsonObject patch{{"tags", JsonArray{"z"}}, {"inner", JsonObject{{"count", 9}}}, {"size", 0}, {"name", ""}};
  ASSERT_TRUE(ApplyPatchMap(r, &patch).ok());
  EXPECT_EQ(r.tags, std::vector<std::string>{"z"});
  EXPECT_EQ(r.inner.id, "i");
  EXPECT_EQ(r.inner.count, 9);
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.name, "");

  // Merging is untyped and accepts the text; the mismatch shows only when the merged JSON is
  // decoded back into the record.
  JsonObject wrong{{"size", "x"}};
  EXPECT_TRUE(Is(ApplyPatchMap(r, &wrong), ErrJSONType));

  JsonObject target{{"a", JsonObject{}}, {"b", JsonObject{{"x", 1}, {"y", 2}}}, {"c", 1}};
  // A null in the patch is stored as null and does not remove the key, so both x and c stay in the
  // result.
  MergePatch(target, JsonObject{{"a", JsonObject{{"k", 1}}}, {"b", JsonObject{{"x", nullptr}}}, {"c", nullptr}});
  EXPECT_EQ(*EncodeJSON(target), R"({"a":{"k":1},"b":{"x":null,"y":2},"c":null})");
}

TEST(Fault, ConvertRecoverToError) {
  // Converts inside the handler, where std::current_exception still refers to the thrown object. A
  // thrower that returns normally gives an ok Error.
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return ConvertRecoverToError(std::current_exception());
    }
    return Error();
  };
  EXPECT_EQ(caught([] { throw std::string("boom"); }).Message(), "boom");
  EXPECT_EQ(caught([] { throw "boom"; }).Message(), "boom");
  EXPECT_EQ(caught([] { throw std::logic_error("bad"); }).Message(), "bad");
  // An int carries no message, so a fixed text stands in for it.
  EXPECT_EQ(caught([] { throw 42; }).Message(), "unknown fault");
  Error sentinel = Error::New("mine");
  EXPECT_EQ(caught([&] { throw sentinel; }), sentinel);
  EXPECT_TRUE(ConvertRecoverToError(nullptr).ok());
}

}  // namespace
}  // namespace vorn::utilz
