#include <gtest/gtest.h>

#include <random>

#include "orvel/db/document_impl.h"
#include "orvel/errors.h"
#include "utilz/json.h"

namespace vorn::orvel::db {
namespace {

using namespace std::chrono_literals;

UIDGenerator fixedID(std::string id) {
  return [id] { return id; };
}

std::string wrapped(std::string body, bool failOnMissing = false) {
  auto d = wrapInDoc(std::move(body), 0ns, failOnMissing, fixedID("GEN"));
  return d ? (*d)->JSON() : "error: " + d.error().Message();
}

TEST(Document, IDPlacement) {
  EXPECT_EQ(wrapped("{\"a\":1,\"b\":[1,2]}"), "{\"a\":1,\"b\":[1,2],\"_id\":\"GEN\"}");
  EXPECT_EQ(wrapped("{}"), "{\"_id\":\"GEN\"}");
  EXPECT_EQ(wrapped("{\"_id\":5,\"a\":1}"), "{\"_id\":\"GEN\",\"a\":1}");
  EXPECT_EQ(wrapped("{\"a\":1,\"_id\":\"\"}"), "{\"a\":1,\"_id\":\"GEN\"}");
  EXPECT_EQ(wrapped("{\"a\":1,\"_id\":\"mine\"}"), "{\"a\":1,\"_id\":\"mine\"}");
  EXPECT_EQ(wrapped("{\"_id\":5}", true), "error: failed to extract _id field from JSON");
  EXPECT_EQ(wrapped("[1]"), "error: failed to set _id field in JSON: the document body is not a JSON object");
  EXPECT_EQ(wrapJSONInDoc("{", 0ns, false, fixedID("x")).error().Message(), "invalid JSON");
}

TEST(Document, StoredRecordBytes) {
  auto d = *wrapInDoc("{ \"a\" : \"<&\" ,\"_id\":\"1\"}", 0ns, false, fixedID("x"));
  auto ts = d->Metadata().Timestamp;
  EXPECT_EQ(d->Export(),
            "{\"meta\":{\"ts\":" + std::to_string(ts) + "},\"doc\":{\"a\":\"\\u003c\\u0026\",\"_id\":\"1\"}}");
  auto compact = *wrapInDoc("{\"_id\":\"1\",\"n\":[1,{\"x\":null}]}", 1h, false, fixedID("x"));
  auto m = compact->Metadata();
  EXPECT_EQ(m.Expiration, m.Timestamp + int64_t(3600) * 1000000000);
  EXPECT_EQ(compact->Export(), "{\"meta\":{\"ts\":" + std::to_string(m.Timestamp) + ",\"exp\":" +
                                   std::to_string(m.Expiration) + "},\"doc\":{\"_id\":\"1\",\"n\":[1,{\"x\":null}]}}");
  ASSERT_FALSE(compact->SetExtendedJSON("{\"k\":true}"));
  EXPECT_EQ(compact->SetExtendedJSON("{nope").Message(), "invalid JSON");
  auto back = *NewDocumentFromRawBytes(compact->Export());
  EXPECT_EQ(back->JSON(), compact->JSON());
  EXPECT_EQ(back->ExtendedMetadata(), "{\"k\":true}");
  EXPECT_EQ(back->Metadata().Expiration, m.Expiration);
}

TEST(Document, PrettyForms) {
  document d({}, "{\"a\":[1,{}],\"b\":{\"c\":\"x, y: {z}\"},\"e\":[]}");
  EXPECT_EQ(d.JSONPretty(),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": \"x, y: {z}\"\n  },\n  \"e\": []\n}");
  DocumentMetadata m;
  m.Timestamp = 7;
  EXPECT_EQ(document(m, "{}").ExportPretty(), "{\n  \"meta\": {\n    \"ts\": 7\n  },\n  \"doc\": {}\n}");
  EXPECT_EQ(document({}, "{bad").JSONPretty(), "");
}

TEST(Document, ReadingRecords) {
  auto noDoc = NewDocumentFromRawBytes("{\"meta\":{\"ts\":5}}");
  ASSERT_TRUE(noDoc.has_value());
  EXPECT_EQ((*noDoc)->JSON(), "");
  EXPECT_EQ(newDocumentAndMapFromRawBytes("{\"meta\":{\"ts\":5}}").error().Message(), "missing document body");
  auto withMap = newDocumentAndMapFromRawBytes("{\"doc\":{\"a\":1},\"meta\":{\"ts\":7}}");
  ASSERT_TRUE(withMap.has_value());
  EXPECT_EQ((*withMap)->Metadata().Timestamp, 7);
  ASSERT_TRUE((*withMap)->mapCache().has_value());
  EXPECT_EQ((*withMap)->mapCache()->at("a").AsNumber(), 1);
  EXPECT_EQ(NewDocumentFromRawBytes("nope").error().Message().rfind("failed to decode raw JSON into document", 0), 0u);
}

TEST(Document, IDsExpiryAndEllipsis) {
  struct Case {
    const char* body;
    const char* id;
  } cases[] = {{"{\"_id\":\"a\\\"b\"}", "a\"b"}, {"{\"_id\":12}", "12"},       {"{\"_id\":true}", "true"},
               {"{\"_id\":null}", ""},           {"{\"_id\":[1,2]}", "[1,2]"}, {"{\"x\":1}", ""}};
  for (auto& c : cases) EXPECT_EQ(document({}, c.body).ID(), c.id) << c.body;

  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  DocumentMetadata m;
  m.Expiration = now - 1;
  EXPECT_TRUE(document(m, "{}").Expired());
  m.Expiration = now + int64_t(60) * 1000000000;
  EXPECT_FALSE(document(m, "{}").Expired());
  m.Expiration = -5;
  EXPECT_FALSE(document(m, "{}").Expired());

  document d({}, "{\"a\":\"one two\"}");
  EXPECT_EQ(d.JSONStringOrEllipsis(100), "{\"a\":\"one two\"}");
  EXPECT_EQ(d.JSONStringOrEllipsis(15), "{\"a\":\"one...");  // exactly the length: cut as well
  EXPECT_EQ(d.JSONStringOrEllipsis(3), "{\"a...");
  EXPECT_EQ(d.JSONStringOrEllipsis(-1), "...");

  EXPECT_EQ(extractDocumentID(std::string("d\x1f"
                                          "c\x1f"
                                          "a\x1f"
                                          "b")),
            std::string("a\x1f"
                        "b"));
  EXPECT_EQ(extractDocumentID(std::string("d\x1f"
                                          "c")),
            "");
  EXPECT_EQ(extractIDFromJSON("{\"_id\":\"\"}"), std::nullopt);
}

TEST(Document, PreparedBodyIsTheFullReading) {
  struct Case {
    const char* body;
    const char* id;  // nullptr: left to the full ID completion
  };
  for (const auto& c : std::vector<Case>{
           {R"({"_id":"x","a":1,"n":{"b":[1,"t"]}})", "x"},
           {R"({ "a" : 1 , "_id" : "y" })", "y"},
           {R"({"_id":"z","_id":5})", "z"},  // the first names the document
           {R"({"_id":"\u0041b"})", "Ab"},
           {R"({"_id":5,"_id":"late"})", nullptr},
           {R"({"_id":""})", nullptr},
           {R"({"a":1})", nullptr},
           {R"([{"_id":"x"}])", nullptr},
           {R"({"_id":"x",})", nullptr},
           {"", nullptr},
       }) {
    auto p = prepareBody(c.body);
    if (!c.id) {
      EXPECT_FALSE(p.has_value()) << c.body;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.body;
    EXPECT_EQ(p->id, c.id) << c.body;
    // The members are those of the decoded body, a later duplicate's value included.
    utilz::JsonObject decoded;
    ASSERT_FALSE(utilz::DecodeJSON(c.body, decoded));
    EXPECT_EQ(p->members, decoded) << c.body;
  }
}

TEST(Document, CheckedBodyExportsAsTheEncoderWrites) {
  for (const char* body : {R"({"_id":"1","n":[1,{"x":null}],"s":"a b"})", R"({ "_id" : "1" })", R"({"a":"<&>"})",
                           R"({"a":"\"q\" \\ \n"})", "{\"a\":\"\xE2\x80\xA8\"}"}) {
    for (bool ttl : {false, true}) {
      auto plain = stampedDocument(body, ttl ? 1h : 0ns);
      auto checked = std::make_unique<document>(plain->Metadata(), body);
      checked->markBodyChecked();
      EXPECT_EQ(checked->Export(), plain->Export()) << body;
      ASSERT_FALSE(plain->SetExtendedJSON(R"({"k":"v"})"));
      ASSERT_FALSE(checked->SetExtendedJSON(R"({"k":"v"})"));
      EXPECT_EQ(checked->Export(), plain->Export()) << body;
    }
  }
}

}  // namespace
}  // namespace vorn::orvel::db

namespace vorn::orvel::db {
namespace {

// The quick scan must never take a text the full check refuses: it is checked against the full
// check over hand-picked edge cases and over many random mutations of real documents, and it
// must take ordinary documents (else the write path gains nothing).
TEST(Document, QuickJSONScanTakesOnlyWhatTheFullCheckTakes) {
  const std::vector<std::string> ordinary = {
      R"({"_id":"a","n":-12.5,"t":true,"f":false,"z":null,"l":[1,[2,{}],[]],"o":{"k":"v\"\\\/\b\f\n\r\t\u001f"}})",
      "{ \"_id\" : \"b\" ,\n\t\"x\" : [ 0 , 0.25 , -0 ] }",
      R"({"_id":"c","big":123456789012345678901234567890})",
  };
  for (const auto& d : ordinary) EXPECT_TRUE(surelyValidJSON(d)) << d;
  const std::vector<std::string> edges = {
      "",
      " ",
      "{",
      "}",
      "{}x",
      "01",
      "-",
      "1.",
      ".5",
      "+1",
      "1e400",
      "1E5",
      "-1e-5",
      "nul",
      "truex",
      R"({"a":1,})",
      R"([1,])",
      R"({"a" 1})",
      R"({1:2})",
      R"("\x")",
      R"("\u12")",
      R"("\ud800")",
      R"("\udc00\ud800")",
      R"("\ud83d\ude00")",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"a\x01\"",
      "[" + std::string(300, '[') + std::string(301, ']'),
      "1234567890123456789012345678901",
      "[1] [2]",
      std::string("{\"a\":1}\0", 8),
      "{\"a\":\"\x7f\"}",
  };
  for (const auto& e : edges) {
    if (surelyValidJSON(e)) {
      EXPECT_FALSE(utilz::CheckJSON(e)) << e;
    }
  }
  // Mutations of ordinary documents: replaced, inserted and removed bytes from an alphabet of
  // the grammar's own characters and a few that are not.
  const std::string alphabet =
      "{}[]:,\"\\/ubfnrt0123456789-+.eE \t\n\x01\x7f\xc3\xa9\xed\xff"
      "aAxz";
  std::mt19937 rng(47);
  int taken = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string m = ordinary[rng() % ordinary.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !m.empty(); --edits) {
      size_t at = rng() % m.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          m[at] = c;
          break;
        case 1:
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          m.erase(at, 1);
      }
    }
    if (!surelyValidJSON(m)) continue;
    ++taken;
    ASSERT_FALSE(utilz::CheckJSON(m)) << m;
  }
  EXPECT_GT(taken, 1000);  // the mutations reach the scan's accepting paths, not only its refusals
}

}  // namespace
}  // namespace vorn::orvel::db
