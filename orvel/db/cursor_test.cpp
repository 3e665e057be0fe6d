#include <gtest/gtest.h>

#include <random>

#include "orvel/db/cursor_impl.h"
#include "orvel/db/document_impl.h"

namespace vorn::orvel::db {
namespace {

DocumentPtr doc(std::string body) { return std::make_shared<document>(DocumentMetadata{}, std::move(body)); }

// A cursor of n documents {"_id":"dNNN","n":i}.
std::shared_ptr<Cursor> numbered(int n) {
  std::vector<DocumentPtr> docs;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "d%03d", i);
    ids.push_back(id);
    docs.push_back(doc(std::string("{\"_id\":\"") + id + "\",\"n\":" + std::to_string(i) + "}"));
  }
  return NewCursor(std::move(docs), std::move(ids), nullptr, nullptr);
}

std::vector<std::string> ids(const std::shared_ptr<Cursor>& c) { return *c->AllIDs(); }

TEST(Cursor, Stepping) {
  auto empty = numbered(0);
  EXPECT_FALSE(empty->Next());
  EXPECT_FALSE(empty->HasNext());
  EXPECT_TRUE(Is(empty->ID().error(), ErrCursorOutOfBounds));
  EXPECT_TRUE(Is(empty->Doc().error(), ErrCursorOutOfBounds));
  EXPECT_EQ(*empty->Count(), 0);
  EXPECT_TRUE(*empty->IsEmpty());
  int calls = 0;
  EXPECT_FALSE(empty->ForEach([&](const DocumentPtr&) { return ++calls, Error(); }));
  EXPECT_FALSE(empty->Batch(0, [&](const std::vector<DocumentPtr>&) { return ++calls, Error(); }));
  EXPECT_EQ(calls, 0);
  EXPECT_THROW((void)empty->MustID(), CursorPanic);

  auto c = numbered(3);
  EXPECT_FALSE(c->HasPrevious());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Next());
  EXPECT_FALSE(c->Next());
  EXPECT_EQ(*c->ID(), "d002");
  EXPECT_TRUE(c->HasPrevious());
  EXPECT_FALSE(c->HasNext());
  ASSERT_FALSE(c->RewindToEnd());
  ASSERT_TRUE(c->Previous());
  EXPECT_EQ(c->MustID(), "d002");
  ASSERT_FALSE(c->Rewind());
  ASSERT_TRUE(c->Next());
  EXPECT_FALSE(c->Previous());
  EXPECT_EQ(*c->ID(), "d000");
  EXPECT_EQ(*c->JSON(), "{\"_id\":\"d000\",\"n\":0}");
  EXPECT_EQ(c->Map()->at("n").AsNumber(), 0);
  struct Rec {
    std::string _id;
    int64_t n = -1;
    static auto JsonFields() { return utilz::Fields(utilz::Field("_id", &Rec::_id), utilz::Field("n", &Rec::n)); }
  } r;
  ASSERT_FALSE(c->Decode(r));
  EXPECT_EQ(r._id, "d000");
  ASSERT_FALSE(c->Rewind());
  EXPECT_TRUE(Is(c->Decode(r), ErrCursorOutOfBounds));
  EXPECT_TRUE(Is(c->JSON().error(), ErrCursorOutOfBounds));
}

TEST(Cursor, LimitSkipAgainstReference) {
  auto c = numbered(3);
  c->Next();
  for (int64_t n : {0, -3}) {
    auto same = *c->Limit(n);
    EXPECT_EQ(same.get(), c.get());
    EXPECT_EQ(*same->ID(), "d000");  // the position comes along
  }
  for (int64_t n : {0, -1}) EXPECT_EQ(c->Skip(n)->get(), c.get());
  EXPECT_EQ(*(*c->Skip(10))->Count(), 0);
  auto third = *(*c->Skip(2))->Limit(1);
  ASSERT_TRUE(third->Next());
  EXPECT_EQ(*third->ID(), "d002");

  // Random chains of Skip and Limit against the same cuts of a plain list.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    int n = static_cast<int>(rng() % 12);
    auto cur = numbered(n);
    std::vector<std::string> ref = ids(cur);
    for (int step = 0; step < 4; ++step) {
      int64_t k = static_cast<int64_t>(rng() % 8) - 2;
      if (rng() % 2) {
        cur = *cur->Skip(k);
        if (k > 0) ref.erase(ref.begin(), ref.begin() + std::min<size_t>(k, ref.size()));
      } else {
        cur = *cur->Limit(k);
        if (k > 0) ref.resize(std::min<size_t>(k, ref.size()));
      }
      ASSERT_EQ(ids(cur), ref);
      ASSERT_EQ(*cur->Count(), static_cast<int64_t>(ref.size()));
    }
    std::vector<std::string> walked;
    ASSERT_FALSE(cur->ForEach([&](const DocumentPtr& d) { return walked.push_back(d->ID()), Error(); }));
    EXPECT_EQ(walked, ref);
  }
}

TEST(Cursor, SortBy) {
  std::vector<DocumentPtr> docs = {
      doc(R"({"_id":"1","a":{"b":3}})"),     doc(R"({"_id":"2","a":5})"),
      doc(R"({"_id":"3","a":{"b":[9,0]}})"), doc(R"({"_id":"4"})"),
      doc(R"({"_id":"5","a":{"b":"x"}})"),   doc(R"({"_id":"6","a":{"b":1}})"),
      doc(R"({"_id":"7","a":{"b":null}})"),
  };
  std::vector<std::string> docIDs = {"1", "2", "3", "4", "5", "6", "7"};
  auto c = NewCursor(docs, docIDs, nullptr, nullptr);
  struct Case {
    SortOrder order;
    std::vector<std::string> want;
  } cases[] = {
      // a.b missing (2, 4) or null (7) first in cursor order; 3 sorts as 0 ascending, 9 descending.
      {SortAscending, {"2", "4", "7", "3", "6", "1", "5"}},
      {SortDescending, {"5", "3", "1", "6", "2", "4", "7"}},
      {5, {"5", "1", "6", "3", "2", "4", "7"}},  // descending, yet the list stands for its least element
  };
  for (const auto& k : cases) {
    auto sorted = *c->SortBy("a.b", k.order);
    EXPECT_EQ(ids(sorted), k.want) << k.order;
    std::vector<std::string> bodies;
    auto all = *sorted->AllDocs();
    for (auto& d : all) bodies.push_back(d->ID());
    EXPECT_EQ(bodies, k.want);
  }
  EXPECT_EQ(ids(c), docIDs);  // the source keeps its order
}

TEST(Cursor, SortByAgainstOracle) {
  // Random numbers, texts, booleans and nulls: the sort must agree with a stable sort by rank.
  std::mt19937 rng(3);
  const char* pool[] = {"null", "true", "false", "-2", "0", "1.5", "7", "\"B\"", "\"a\"", "\"ab\"", "[]", "[2,8]"};
  // Rank of each pool entry in ascending order; [2,8] stands for 2 ascending and 8 descending.
  int up[] = {0, 3, 2, 4, 5, 6, 9, 10, 11, 12, 1, 7};
  int down[] = {0, 3, 2, 4, 5, 6, 8, 10, 11, 12, 1, 9};
  for (int round = 0; round < 30; ++round) {
    std::vector<DocumentPtr> docs;
    std::vector<std::string> docIDs;
    std::vector<int> pick;
    for (int i = 0; i < 25; ++i) {
      int p = static_cast<int>(rng() % std::size(pool));
      pick.push_back(p);
      docIDs.push_back(std::to_string(i));
      docs.push_back(doc(std::string("{\"v\":") + pool[p] + "}"));
    }
    auto c = NewCursor(docs, docIDs, nullptr, nullptr);
    for (SortOrder order : {SortAscending, SortDescending}) {
      std::vector<int> idx(docs.size());
      for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int>(i);
      const int* rank = order == SortAscending ? up : down;
      std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
        return order == SortAscending ? rank[pick[a]] < rank[pick[b]] : rank[pick[a]] > rank[pick[b]];
      });
      std::vector<std::string> want;
      for (int i : idx) want.push_back(std::to_string(i));
      ASSERT_EQ(ids(*c->SortBy("v", order)), want) << round;
    }
  }
}

TEST(Cursor, FilterBatchAndErrors) {
  auto c = numbered(250);
  std::vector<size_t> sizes;
  ASSERT_FALSE(c->Batch(0, [&](const std::vector<DocumentPtr>& b) { return sizes.push_back(b.size()), Error(); }));
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));

  auto even = *c->Filter([](const DocumentPtr& d) -> Result<bool> { return d->Map().at("n").AsNumber() < 4; });
  EXPECT_EQ(ids(even), (std::vector<std::string>{"d000", "d001", "d002", "d003"}));
  auto plain = c->Filter([](const DocumentPtr&) -> Result<bool> { return Unexpected(Error::New("boom")); });
  EXPECT_EQ(plain.error().Message(), "filter function error: boom");
  auto dbErr = c->Filter([](const DocumentPtr&) -> Result<bool> { return Unexpected(ErrDocumentNotFound); });
  EXPECT_EQ(dbErr.error(), ErrDocumentNotFound);

  Error stop = Error::New("stop");
  EXPECT_EQ(c->ForEach([&](const DocumentPtr& d) { return d->ID() == "d005" ? stop : Error(); }), stop);
  EXPECT_EQ(*c->ID(), "d005");  // the walk stops on that document
  EXPECT_EQ(c->Batch(7, [&](const std::vector<DocumentPtr>&) { return stop; }), stop);

  ASSERT_FALSE(c->Close());
  EXPECT_EQ(*c->Count(), 250);
  EXPECT_TRUE(*c->IsEmpty());
  EXPECT_FALSE(c->Next());
  EXPECT_TRUE(c->AllIDs()->empty());
}

TEST(Cursor, CancelledContext) {
  auto c = numbered(3);
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_EQ(c->WithContext(ctx).get(), c.get());
  cancel();
  EXPECT_FALSE(c->Next());
  EXPECT_FALSE(c->Previous());
  EXPECT_EQ(c->Err(), ErrCanceled);
  int seen = 0;
  EXPECT_EQ(c->ForEach([&](const DocumentPtr&) { return ++seen, Error(); }), ErrCanceled);
  EXPECT_EQ(seen, 3);
  auto derived = *c->Limit(2);
  EXPECT_TRUE(derived->Next());  // derived cursors take neither the context nor the error
  EXPECT_FALSE(derived->Err());
}

struct Item {
  std::string _id;
  int64_t n = 0;
  static auto JsonFields() { return utilz::Fields(utilz::Field("_id", &Item::_id), utilz::Field("n", &Item::n)); }
};

TEST(CursorExport, DecodePrettyAndFull) {
  auto page = *(*numbered(100)->Skip(10))->Limit(5);
  std::vector<Item> items;
  ASSERT_FALSE(page->Export()->Decode(items));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items.front()._id, "d010");
  EXPECT_EQ(items.back().n, 14);

  std::vector<Item> none{{"x", 1}};
  ASSERT_FALSE(numbered(0)->Export()->Decode(none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(*numbered(0)->Export()->JSONPretty(), "[]");

  // Integers beyond 2^53 keep every digit on the way into a typed list.
  auto big = NewCursor({doc(R"({"_id":"b","n":9007199254740993})")}, {"b"}, nullptr, nullptr);
  ASSERT_FALSE(big->Export()->Decode(items));
  EXPECT_EQ(items.at(0).n, 9007199254740993);

  auto two = NewCursor({doc(R"({"z":1,"a":"<"})"), doc(R"({"b":[]})")}, {"1", "2"}, nullptr, nullptr);
  EXPECT_EQ(*two->Export()->JSONPretty(),
            "[\n  {\n    \"a\": \"\\u003c\",\n    \"z\": 1\n  },\n  {\n    \"b\": []\n  }\n]");
  EXPECT_EQ(*two->Export()->JSON(), (std::vector<std::string>{R"({"z":1,"a":"<"})", R"({"b":[]})"}));
  auto full = *two->Export()->FullCursor();
  EXPECT_EQ(full.DocIDs, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(full.Docs.at(1), R"({"meta":{"ts":0},"doc":{"b":[]}})");
  auto wire = *utilz::EncodeJSON(full);
  EXPECT_NE(wire.find("\"docs\":[\"eyJtZXRh"), std::string::npos);
  ExportedCursor back;
  ASSERT_FALSE(utilz::DecodeJSON(wire, back));
  EXPECT_EQ(back.Docs, full.Docs);

  Error wrong = two->Export()->Decode(none);  // objects that are not records of Item still decode
  EXPECT_FALSE(wrong);
  int notAList = 0;
  Error e = two->Export()->Decode(notAList);
  EXPECT_EQ(ErrorMessage(e), "failed to unmarshal JSON into target object");

  ASSERT_FALSE(two->Close());
  auto closed = *two->Export()->FullCursor();
  EXPECT_TRUE(closed.Docs.empty());
  EXPECT_TRUE(closed.DocIDs.empty());
}

}  // namespace
}  // namespace vorn::orvel::db
