// Byte-exact tests of the JSON line and of the console form.
#include "loglib/line_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "base/float_text_table.h"
#include "loglib/log_json.h"
#include "loglib/logger.h"
#include "loglib/test_util.h"

namespace vorn::loglib {
namespace {

using namespace std::chrono_literals;
using testing::Captured;
using testing::captureInto;
using testing::maskTime;

// Has String() but does not convert to a string view, so Any reaches the String() branch of putAny
// and writes "stringer-text".
struct Stringer {
  std::string String() const { return "stringer-text"; }
};

// Runs build on one info entry of a logger named "t" and gives the masked line.
std::string lineOf(const std::function<void(LogEntry&)>& build, Severity threshold = SeverityTrace) {
  // Builds through a real logger rather than the appenders alone, so the head, the fields, the
  // closing brace and the line feed are all covered by the comparison.
  auto cap = std::make_shared<Captured>();
  auto log = New("t", {OptSeverity(threshold), captureInto(cap)});
  EXPECT_TRUE(log.has_value());
  auto e = (*log)->Inf();
  build(e);
  e.Write();
  (*log)->Close();
  auto lines = cap->snapshot();
  // Any count other than one gives a marker such as "<0 lines>", which matches no expected line
  // and shows the count in the failure text.
  if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
  return maskTime(lines[0]);
}

// The head after masking, with no closing brace. Each expected text therefore starts with the
// comma of its first field, or is just "}" when no field was written.
constexpr std::string_view kHead = R"({"time":"T","level":"info","service":"t")";

// Each case names the text that must follow the head, so a changed byte, a changed order or a
// field that should have been skipped fails the case.
TEST(LineFormat, FieldOperationsByteForByte) {
  // The 89 ms remainder matters: the time case writes this value with ".089" and the same value
  // less 89 ms with no fraction.
  auto tp =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1741064767089));  // 2025-03-04T05:06:07.089Z
  uint8_t v4[4] = {192, 168, 1, 20};
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::map<std::string, int> one{{"a", 1}};
  std::map<std::string, int> none;
  // A typed null pointer selects the pointer overload of Array, which writes nothing, while the
  // empty map above still gives "m":[].
  const std::map<std::string, int>* absent = nullptr;
  struct Case {
    const char* name;
    std::function<void(LogEntry&)> build;
    std::string want;  // after the head
  };
  std::vector<Case> cases = {
      {"svc fn and empty tag", [](LogEntry& e) { e.Svc("vorn-srv").Fn("Serve").Tag(""); },
       R"(,"subsystem":"vorn-srv","fn":"Serve"})"},
      {"skipped when empty",
       [](LogEntry& e) {
         // Latm({}) passes the zero time, and vorn::Error() holds no error. Every call in this
         // case must leave the line untouched, so only the closing brace follows the head.
         e.Error(vorn::Error()).Comment("").StrOpt("k", "").Latm({}).Mtd("").Proto("").Sess("").User("").CliIPs("");
         e.Bytes("b", std::string_view()).Hex("h", std::string_view()).Strs("s", std::vector<std::string>{});
       },
       "}"},
      {"string escapes", [](LogEntry& e) { e.Str("s", "a\"b\nc'd<e\\f\tg\rh\x01i\xc3\xa9"); },
       R"(,"s":"a\"b\nc\u0027d\u003ce\\f\tg\rh\u0001ié"})"},
      {"num forms",
       [](LogEntry& e) {
         // The edges of the number forms: 1e20 is still written with all its digits and 1e21
         // switches to exponent form, while a string passed to Num becomes "NAN".
         e.Num("a", 2.0).Num("b", 0.5).Num("c", 1e21).Num("d", 1e-7).Num("e", std::string("x")).Num("f", -7);
         // The largest 64-bit unsigned value would come out as -1 if it went through the signed
         // path.
         e.Num("g", uint64_t(18446744073709551615ULL)).Num("h", 1.5f).Num("i", 123456789.25).Num("j", 1e20);
       },
       R"(,"a":2,"b":0.5,"c":1e+21,"d":1e-7,"e":"NAN","f":-7,"g":18446744073709551615,"h":1.5,"i":123456789.25,"j":100000000000000000000})"},
      {"float specials",
       [](LogEntry& e) {
         // JSON has no number for these three, so they are expected as quoted strings; plain zero
         // stays a number without a point.
         e.Num("n", std::numeric_limits<double>::quiet_NaN()).Num("p", INFINITY).Num("m", -INFINITY).Num("z", 0.0);
       },
       R"(,"n":"NaN","p":"+Inf","m":"-Inf","z":0})"},
      {"durations",
       [](LogEntry& e) {
         // 1500000 ns is 1 ms and 500000 ns over, hence 1.500000; 2 ms has no remainder and stays
         // 2. 1500 ns is below one millisecond and gives 0.001500.
         e.Dur("a", 1500000ns).Dur("b", 2ms).Dur("c", -3ms).Dur("d", 1500ns).Dur("e", -1500000ns);
         // 3723500 ms is 3600 s, 120 s and 3.5 s, hence "1h2m3.5s".
         e.DurHuman("f", 3723500ms).DurHuman("g", 1500us).DurHuman("h", 0s).DurHuman("i", 4min);
       },
       R"(,"a":1.500000,"b":2,"c":-3,"d":0.001500,"e":-1.500000,"f":"1h2m3.5s","g":"1.5ms","h":"0s","i":"4m0s"})"},
      {"time", [tp](LogEntry& e) { e.Time("t", tp).Time("u", tp - 89ms); },
       R"(,"t":"2025-03-04T05:06:07.089Z","u":"2025-03-04T05:06:07Z"})"},
      {"ips and ports",
       [&](LogEntry& e) {
         // The empty span in the middle is skipped, while the two valid client addresses both
         // appear, since a key may repeat.
         e.CliIP(v4).SrvIP(mapped).CliIP(v6).CliIP(std::span<const uint8_t>()).CliPort(5000).SrvIPs("::1").SrvPort(22);
       },
       R"(,"clientIP":"192.168.1.20","serverIP":"10.0.0.1","clientIP":"2001:db8::1","clientPort":5000,"serverIP":"::1","serverPort":22})"},
      {"fixed keys",
       [](LogEntry& e) {
         e.Error(vorn::Error::New("boom")).Comment("n=%d q=%q", 5, "x").Mtd("GET").Proto("h2").Sess("s1").User("ann");
         e.Status(404).Strf("k", "%s-%v", "a", 3).Bool("ok", false);
       },
       R"(,"error":"boom","comment":"n=5 q=\"x\"","method":"GET","protocol":"h2","sessionID":"s1","username":"ann","statusCode":404,"k":"a-3","ok":false})"},
      {"bytes hex strs",
       [](LogEntry& e) {
         e.Bytes("b", std::string_view("a<b")).Hex("h", std::string_view("\x01\xff")).Strs("s", {"x", "y"});
       },
       R"(,"b":"a\u003cb","h":"01ff","s":["x","y"]})"},
      {"fields pairs", [](LogEntry& e) { e.Fields("a", "x", "b", 5, "", 1, "c", nullptr, 7, true, "dangling"); },
       R"(,"a":"x","b":5,"7":true})"},
      {"array", [&](LogEntry& e) { e.Array("l", one).Array("m", none).Array("n", absent); },
       R"(,"l":[{"a":1}],"m":[]})"},
      {"any values",
       [](LogEntry& e) {
         e.Any("s", "t").Any("i", 3).Any("f", 2.5).Any("b", true).Any("d", 2ms).Any("e", vorn::Error::New("bad"));
         // The null pointer and the empty optional are skipped before their keys are written, so
         // neither "n" nor "o" may appear in the result.
         e.Any("n", nullptr).Any("o", std::optional<int>()).Any("l", std::vector<int>{1, 2}).Any("x", Stringer{});
         e.Any("r", RawJSON{R"({"z":1})"}).Any("ne", vorn::Error());
       },
       R"(,"s":"t","i":3,"f":2.5,"b":true,"d":2,"e":"bad","l":[1,2],"x":"stringer-text","r":{"z":1}})"},
      {"struct and typeof", [](LogEntry& e) { e.Struct("j", RawJSON{"[1]"}).Struct("n", nullptr).TypeOf("v", 5); },
       R"(,"j":[1],"v_typeOf":"int"})"},
      {"keys of run-time data are escaped",
       [](LogEntry& e) {
         // The quote inside the key would end the JSON name early if it were copied as it stands.
         // Anys, Array and Fields each have to escape it by themselves.
         std::map<std::string, std::string> m{{"a\"b", "v"}};
         e.Anys(m).Array("l", m).Fields(std::string("k<\n"), 1);
       },
       R"(,"a\"b":"v","l":[{"a\"b":"v"}],"k\u003c\n":1})"},
      {"json values",
       [](LogEntry& e) {
         // A lone 0xff byte is not valid UTF-8, so the second value cannot be encoded and "NAS"
         // stands in its place.
         e.Struct("j", nlohmann::json{{"a", 1}})
             .Struct("bad", nlohmann::json("\xff"))
             .Any("o", nlohmann::ordered_json::array({1}));
       },
       R"(,"j":{"a":1},"bad":"NAS","o":[1]})"},
      {"repeated keys", [](LogEntry& e) { e.Str("k", "1").Str("k", "2"); }, R"(,"k":"1","k":"2"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineOf(c.build), std::string(kHead) + c.want + "\n") << c.name;
  }
}

// A named function between the test and FromFunc, which reports the function that called it.
[[gnu::noinline]] void logFromHelper(LogEntry& e) {
  // The reported name must be that of outerCaller, the caller of this function, not of this
  // function itself.
  e.FromFunc(true);
  // Keeps the call above from being the last action, so it cannot become a tail call that drops
  // this frame from the stack.
  asm volatile("");
}
// Must stay a frame of its own: if it were inlined or left by a tail call, FromFunc would report a
// different function.
[[gnu::noinline]] void outerCaller(LogEntry& e) {
  logFromHelper(e);
  asm volatile("");
}

// Num and Any write floats as the shortest text that reads back to the same value.
TEST(LineFormat, FloatTexts) {
  // Each value is written by both Num and Any, because they choose the float appender in separate
  // branches.
  for (const auto& c : vorn::testing::kFloatTexts) {
    std::string want = std::string(kHead) + ",\"n\":" + std::string(c.text) + ",\"a\":" + std::string(c.text) + "}\n";
    EXPECT_EQ(lineOf([&](LogEntry& e) { e.Num("n", c.value).Any("a", c.value); }), want);
    // Checks the table itself: the expected text has to parse back to the very value it stands
    // for.
    double back = std::strtod(std::string(c.text).c_str(), nullptr);
    EXPECT_EQ(back, c.value);
  }
}

TEST(LineFormat, LatencyAndCallerFields) {
  // The start lies 1500 ms back, and the pattern below accepts 1500 to 1599 ms, which leaves 99 ms
  // for the calls in between.
  auto start = std::chrono::system_clock::now() - 1500ms;
  std::string l = lineOf([&](LogEntry& e) { e.Latmh(start).Lats(start); });
  EXPECT_TRUE(
      std::regex_search(l, std::regex(R"(,"latencyMilli":15\d\d,"latencyHuman":"1\.5\d*s","latencySec":1\.5\d*\}\n)")))
      << l;
  l = lineOf([](LogEntry& e) { e.Func(false); });
  // Only the start of the name is compared, since the call sits in a lambda and the text after
  // TestBody depends on how the compiler names it.
  EXPECT_NE(l.find("\"func\":\"vorn::loglib::{anonymous}::LineFormat_LatencyAndCallerFields_Test::TestBody"),
            std::string::npos)
      << l;
  l = lineOf([](LogEntry& e) { outerCaller(e); });
  // The pattern leaves the qualifying prefix open but requires the name to end in outerCaller,
  // with nothing after it.
  EXPECT_TRUE(std::regex_search(l, std::regex(R"("fromFunc":"[^"]*outerCaller")"))) << l;
  l = lineOf([](LogEntry& e) { e.Stack(); });
  EXPECT_NE(l.find(R"("stack":")"), std::string::npos) << l;
  EXPECT_NE(l.find("line_format_test.cpp"), std::string::npos) << l;
}

TEST(LineFormat, LineTimeAndLevels) {
  std::string out;
  // The last argument is false for UTC, so the result does not depend on the time zone of the
  // machine.
  appendLineTime(out, std::chrono::system_clock::time_point(std::chrono::milliseconds(1741064767089)), false);
  EXPECT_EQ(out, "2025-03-04 05:06:07.089");
  auto cap = std::make_shared<Captured>();
  auto log = New("t", {OptSeverity(SeverityTrace), captureInto(cap)});
  ASSERT_TRUE(log.has_value());
  (*log)->Trc().Write();
  (*log)->Dbg().Write();
  (*log)->Inf().Write();
  (*log)->Wrn().Write();
  (*log)->Err().Write();
  (*log)->Sev(Severity(9)).Write();
  // Zero and negative severities lie below the trace threshold of 1 and give the no-op entry,
  // while 9 lies above it and is written with the word "info".
  EXPECT_FALSE((*log)->Sev(Severity(0)).Enabled());
  EXPECT_FALSE((*log)->Sev(Severity(-2)).Enabled());
  (*log)->Close();
  std::vector<std::string> want;
  // The second "info" belongs to Severity(9), which has no word of its own.
  for (auto w : {"trace", "debug", "info", "warn", "error", "info"})
    want.push_back(std::string(R"({"time":"T","level":")") + w + R"(","service":"t"})" + "\n");
  auto lines = cap->snapshot();
  for (auto& l : lines) l = maskTime(l);
  EXPECT_EQ(lines, want);
}

TEST(ConsoleForm, PlainAndColour) {
  std::string line =
      R"({"time":"2025-03-04 05:06:07.089","level":"warn","service":"vornd","subsystem":"a b","n":5,"error":"x\"y","msg":"gone","tag":"step1"})"
      "\n";
  // The "msg" member is left out of the console form, and each field is followed by a space, so
  // one stands before the line feed.
  EXPECT_EQ(consoleForm(line, false),
            "2025-03-04 05:06:07.089 WRN > service=\"vornd\" subsystem=\"a b\" n=5 error=\"x\\\"y\" tag=\"step1\" \n");
  // The error field is red as a whole, key and value; other fields have a cyan key and a grey
  // value.
  EXPECT_EQ(
      consoleForm(line, true),
      "\x1b[90m2025-03-04 05:06:07.089\x1b[0m \x1b[31mWRN\x1b[0m \x1b[36m>\x1b[0m"
      " \x1b[36mservice=\x1b[90m\"vornd\"\x1b[0m \x1b[36msubsystem=\x1b[90m\"a b\"\x1b[0m"
      " \x1b[36mn=\x1b[90m5\x1b[0m \x1b[31merror=\"x\\\"y\"\x1b[0m \x1b[36mtag=\x1b[90m\"step1\"\x1b[0m\x1b[0m \n");
  // Escaped control characters come back unescaped and are quoted again; the stack follows the line.
  std::string withStack = R"({"time":"t","level":"bogus","s":"a\u003cb\tc","stack":"f()\n\tx.cpp:1"})";
  EXPECT_EQ(consoleForm(withStack, false), "t ??? > s=\"a<b\\tc\" \nf()\n\tx.cpp:1\n");
}

}  // namespace
}  // namespace vorn::loglib
