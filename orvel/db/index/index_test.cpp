// The index kinds on a real store: lookups against a brute-force model, cursor paging, compound
// windows and the virtual _id index.
#include "orvel/db/index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "orvel/db/compare.h"
#include "orvel/db/database_util.h"
#include "orvel/db/db_test_support.h"

namespace vorn::orvel::db {
namespace {

using IDs = std::vector<std::string>;

// Every test starts with a fresh TestDB, and the indexes are built straight on its engine under
// collection "c", so what an index holds is what the test itself put in.
struct IndexStore : ::testing::Test {
  testutil::TestDB t;
  std::shared_ptr<Engine> engine;
  void SetUp() override {
    auto e = t.db->EngineOf();
    ASSERT_TRUE(e.has_value());
    engine = *e;
  }
  // The cast to the concrete class lets tests reach helpers such as equalityRange and
  // getDocIDFromKey; it gives null if the factory built another kind.
  std::shared_ptr<orvelIndex> single(const std::string& field, IndexType type = IndexType::General) {
    auto idx = newIndex(engine, "c", "by_" + field, field, type);
    EXPECT_TRUE(idx.has_value());
    return std::dynamic_pointer_cast<orvelIndex>(*idx);
  }
  std::shared_ptr<compoundIndex> compound(std::vector<IndexField> fields) {
    auto idx = newCompoundIndex(engine, "c", "cx", fields, IndexType::General);
    EXPECT_TRUE(idx.has_value());
    return std::dynamic_pointer_cast<compoundIndex>(*idx);
  }
  // Reads a cursor to its end in pages of n. An empty page stops the loop too, because a cursor
  // may still report HasMore when its last page was exactly full.
  IDs drain(IndexCursor& c, int64_t n) {
    IDs out;
    while (c.HasMore()) {
      auto page = c.Next(n);
      EXPECT_TRUE(page.has_value());
      if (!page || page->empty()) break;
      out.insert(out.end(), page->begin(), page->end());
    }
    return out;
  }
};

// A document's indexed values in the model: list elements, or the value itself (null: none).
struct ModelDoc {
  std::string id;
  Value value;
  // Sorted and without repeats, as a document has one entry per distinct value: the list 4, 2, 4
  // gives 2, 4. Null and the empty list both give nothing here, so the test counts their entries
  // apart.
  std::vector<int64_t> ints() const {
    std::vector<int64_t> out;
    if (const auto* l = value.If<Value::List>())
      for (const auto& e : *l) out.push_back(e.Get<int64_t>());
    else if (const auto* i = value.If<int64_t>())
      out.push_back(*i);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

TEST_F(IndexStore, SingleFieldMatchesModel) {
  auto idx = single("f");
  std::mt19937 rng(11);
  // The fixed seed gives the same documents on each run, so a failure can be repeated.
  std::vector<ModelDoc> docs;
  for (int i = 0; i < 120; ++i) {
    char id[8];
    // Zero padding makes the byte order of the ids the same as their insertion order, which the id
    // lists expected below rely on.
    std::snprintf(id, sizeof id, "d%03d", i);
    Value v;
    // Nulls, empty lists and filled lists each get about a fifth of the documents, single integers
    // the other two fifths.
    switch (rng() % 5) {
      case 0:
        break;  // absent / null
      case 1:
        v = Value(Value::List{});
        break;
      case 2: {
        Value::List l;
        // One to four elements out of 0 to 14, so a list may hold the same value twice.
        for (int k = 0, n = 1 + rng() % 4; k < n; ++k) l.push_back(static_cast<int64_t>(rng() % 15));
        v = Value(l);
        break;
      }
      default:
        v = static_cast<int64_t>(rng() % 15);
    }
    docs.push_back({id, v});
    ASSERT_FALSE(idx->Add(id, v));
  }
  // Entries in key order: (value, id) ascending.
  std::vector<std::pair<int64_t, std::string>> entries;
  for (const auto& d : docs)
    for (int64_t v : d.ints()) entries.emplace_back(v, d.id);
  std::sort(entries.begin(), entries.end());
  // The limit cuts the entries before repeated ids are dropped, so a limited answer can hold fewer
  // ids than the limit. A limit of 0 means none.
  auto rangeModel = [&](int64_t lo, int64_t hi, int64_t limit, bool reverse) {
    IDs all;
    std::vector<std::pair<int64_t, std::string>> in;
    for (const auto& e : entries)
      if (e.first >= lo && e.first <= hi) in.push_back(e);
    if (reverse) std::reverse(in.begin(), in.end());
    if (limit > 0 && static_cast<int64_t>(in.size()) > limit) in.resize(static_cast<size_t>(limit));
    std::set<std::string> seen;
    for (const auto& e : in)
      if (seen.insert(e.second).second) all.push_back(e.second);
    return all;
  };
  for (int64_t v = 0; v < 15; ++v) {
    IDs want;
    // The documents are visited in id order, which is also the order the index must give for
    // entries of equal value.
    for (const auto& d : docs) {
      auto ints = d.ints();
      if (std::find(ints.begin(), ints.end(), v) != ints.end()) want.push_back(d.id);
    }
    EXPECT_EQ(*idx->Find(Value(v), 0), want) << v;
    if (!want.empty()) {
      EXPECT_EQ(*idx->Find(Value(v), 1), IDs{want[0]});
    }
    EXPECT_EQ(*idx->Find(Value(static_cast<double>(v)), 0), want) << "a float finds the integer";
  }
  // The last range reaches past 14, the largest generated value, so its upper bound matches no
  // entry.
  for (auto [lo, hi, limit] :
       std::vector<std::tuple<int64_t, int64_t, int64_t>>{{0, 14, 0}, {3, 9, 0}, {3, 9, 7}, {12, 40, 5}}) {
    EXPECT_EQ(*idx->FindRange(Value(lo), Value(hi), limit), rangeModel(lo, hi, limit, false)) << lo << ".." << hi;
    // FindRangeReverse takes the high bound first, while the reverse cursor below takes the low
    // bound first.
    EXPECT_EQ(*idx->FindRangeReverse(Value(hi), Value(lo), limit), rangeModel(lo, hi, limit, true)) << lo << ".." << hi;
    auto c = idx->FindRangeReverseCursor(Value(lo), Value(hi), 0);
    ASSERT_TRUE(c.has_value());
    // A document with several values in the range can come out of the cursor more than once, also
    // on different pages, so the first sighting of each id is kept before comparing.
    IDs walked = drain(**c, 4), distinct;
    std::set<std::string> seen;
    for (auto& id : walked)
      if (seen.insert(id).second) distinct.push_back(id);
    EXPECT_EQ(distinct, rangeModel(lo, hi, 0, true));
  }
  IDs present, absent;
  for (const auto& d : docs) (d.value.IsNull() ? absent : present).push_back(d.id);
  // Exists gives ids in the order of their values, hence the sort. The null entries share one
  // value and so are already in id order for NotExists.
  IDs exists = *idx->Exists(0);
  std::sort(exists.begin(), exists.end());
  EXPECT_EQ(exists, present);  // empty lists included
  EXPECT_EQ(*idx->NotExists(0), absent);
  // A range from null holds the null entries; a range down to null is empty.
  EXPECT_EQ(idx->FindRange(Value(), Value(14), 0)->size(), docs.size());
  EXPECT_TRUE(idx->FindRange(Value(10), Value(), 0)->empty());

  // A null and an empty list each take one entry of their own, which is why both are added to the
  // count of distinct integers.
  auto stats = idx->Stats();
  ASSERT_TRUE(stats.has_value());
  int64_t nulls = static_cast<int64_t>(absent.size()), empties = 0;
  for (const auto& d : docs)
    if (const auto* l = d.value.If<Value::List>(); l && l->empty()) ++empties;
  EXPECT_EQ((*stats)["entry_count"], Value(static_cast<int64_t>(entries.size()) + nulls + empties));

  // Moving entries writes only the difference; clearing removes every entry.
  ASSERT_FALSE(idx->Update(docs[0].id, docs[0].value, Value(int64_t{99})));
  // 99 lies outside the generated values, so the moved document is the sole match.
  EXPECT_EQ(*idx->Find(Value(99), 0), IDs{docs[0].id});
  ASSERT_FALSE(idx->Clear());
  EXPECT_TRUE(t.keys(singleFieldPrefix("c", "f")).empty());
  // Clear empties the index but does not drop it: its metadata key has to stay.
  EXPECT_EQ(t.keys(indexMetaKey(idx->ID())).size(), 1u);
}

// In key order the entries are (1, a), (2, a), (3, a), (3, b). A limit of 3 is used up by the
// three entries of "a", so "b" is not reached although just one id comes back.
TEST_F(IndexStore, RangeLimitCountsEntries) {
  auto idx = single("f");
  ASSERT_FALSE(idx->Add("a", Value(Value::List{1, 2, 3})));
  ASSERT_FALSE(idx->Add("b", Value(3)));
  EXPECT_EQ(*idx->FindRange(Value(1), Value(3), 3), IDs{"a"});
  EXPECT_EQ(*idx->FindRange(Value(1), Value(3), 0), (IDs{"a", "b"}));
}

// Nulls are exempt from uniqueness, and a document may be updated to the value it already has. Add
// and Update word the violation differently, and the second names the value. The refused Add left
// "b" without an entry, so its Update starts from null.
TEST_F(IndexStore, UniqueAddAndUpdate) {
  auto idx = single("u", IndexType::Unique);
  ASSERT_FALSE(idx->Add("a", Value("x")));
  EXPECT_EQ(idx->Add("b", Value("x")).Message(), "unique constraint violation: value already exists");
  EXPECT_FALSE(idx->Add("n1", Value()));
  EXPECT_FALSE(idx->Add("n2", Value()));
  EXPECT_FALSE(idx->Update("a", Value("x"), Value("x")));
  EXPECT_EQ(idx->Update("b", Value(), Value("x")).Message(), "unique constraint violation: value x already exists");
}

TEST_F(IndexStore, CursorPaging) {
  auto idx = single("f");
  // The ids run from k10 to k21, two digits throughout, so that text order matches number order.
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(idx->Add("k" + std::to_string(10 + i), Value(7)));
  // The limit of 5 covers the whole cursor, not one page: 3 entries, then the remaining 2.
  auto c = *idx->FindCursor(Value(7), 5);
  EXPECT_EQ(c->Next(3)->size(), 3u);
  EXPECT_EQ(c->Next(3)->size(), 2u);
  EXPECT_FALSE(c->HasMore());
  auto all = *idx->FindCursor(Value(7), 0);
  EXPECT_EQ(all->Next(100)->size(), 12u);
  EXPECT_FALSE(all->HasMore());
  // Asking for zero entries finishes the cursor, even though all 12 are still unread.
  auto zero = *idx->FindCursor(Value(7), 0);
  EXPECT_TRUE(zero->Next(0)->empty());
  EXPECT_FALSE(zero->HasMore());

  auto seek = *idx->FindCursor(Value(7), 0);
  // Seek stops on the target without consuming it, so the next page starts with k15 itself. A
  // target past the last id finishes the cursor.
  auto s = seek->Seek("k15");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::pair<std::string, bool>{"k15", true}));
  EXPECT_EQ(*seek->Next(2), (IDs{"k15", "k16"}));
  auto past = *idx->FindCursor(Value(7), 0);
  EXPECT_FALSE(past->Seek("k99")->second);
  EXPECT_FALSE(past->HasMore());

  // A resume key continues strictly after it, in either direction.
  std::string key = singleFieldPrefix("c", "f") + "717" + '\x1f' + "k15";
  auto w = *idx->equalityRange(Value(7));
  for (bool reverse : {false, true}) {
    indexCursor r;
    r.engine = engine;
    r.docIDOf = [idx](std::string_view k) { return idx->getDocIDFromKey(k); };
    // startKey is where the walk begins, so the two bounds of the window change places for a
    // reverse walk.
    r.startKey = reverse ? w.upper : w.lower;
    r.endKey = reverse ? w.lower : w.upper;
    r.reverse = reverse;
    r.afterKey = key;
    auto page = r.NextKeys(1);
    ASSERT_TRUE(page.has_value());
    // The entry of the resume key, k15, is itself left out: its neighbour k16 comes first going
    // forward and k14 going back.
    EXPECT_EQ(page->first, IDs{reverse ? "k14" : "k16"});
  }
}

// The byte 0x1f stands between value and id in an entry key, yet both may contain it. The value a,
// 0x1f, b with id "x" could also be read as the value "a" with an id that starts with b, so a
// lookup of "a" must tell the two readings apart.
TEST_F(IndexStore, SeparatorInsideValuesAndIDs) {
  auto coll = t.coll("c");
  ASSERT_TRUE(coll->InsertJSON(Context(), R"({"_id":"x","f":"a\u001fb"})"));
  ASSERT_TRUE(coll->InsertJSON(Context(), R"({"_id":"p\u001fq","f":"z"})"));
  auto idx = single("f");
  // The literal is split because a hex escape swallows all hex digits that follow, and b is one of
  // them. In the id further down, q is no hex digit, so no split is needed.
  ASSERT_FALSE(idx->Add("x", Value("a\x1f"
                                   "b")));
  ASSERT_FALSE(idx->Add("p\x1fq", Value("z")));
  EXPECT_TRUE(idx->Find(Value("a"), 0)->empty()) << "the entry belongs to the longer value";
  EXPECT_EQ(*idx->Find(Value("a\x1f"
                             "b"),
                       0),
            IDs{"x"});
  EXPECT_EQ(*idx->Find(Value("z"), 0), IDs{"p\x1fq"});
  EXPECT_EQ(*idx->FindRange(Value("a"), Value("zz"), 0), (IDs{"x", "p\x1fq"}));
}

TEST_F(IndexStore, CompoundLookups) {
  auto idx = compound({{"x", SortAscending}, {"y", SortAscending}});
  struct D {
    std::string id;
    Value x, y;
  };
  // The values mix text, numbers, a boolean, a list and a null, so that bounds of one type can be
  // seen to leave the others out.
  const D docs[] = {{"d1", "a", 5},  {"d2", "a", Value(Value::List{1, 2})},
                    {"d3", "b", 5},  {"d4", 3, "s"},
                    {"d5", 1, true}, {"d6", Value(), 1},
                    {"d7", 7, 7}};
  for (const auto& d : docs) ASSERT_FALSE(idx->Add(d.id, Value(Value::List{d.x, d.y})));
  // One value matches on the first field alone. "d2" comes twice since its list 1, 2 makes two
  // entries, and both sort before the 5 of "d1".
  EXPECT_EQ(*idx->Find(Value("a"), 0), (IDs{"d2", "d2", "d1"}));
  EXPECT_EQ(*idx->Find(Value(Value::List{"a", 5}), 0), IDs{"d1"});
  // An empty list, a null part, more values than the index has fields and a plain null all match
  // nothing.
  for (const Value& none :
       {Value(Value::List{}), Value(Value::List{"a", Value()}), Value(Value::List{"a", 5, 1}), Value()})
    EXPECT_TRUE(idx->Find(none, 0)->empty());
  // The bounds apply to the first field: 1 and 3 are inside, 7 is outside, and the text values are
  // not part of a numeric range.
  EXPECT_EQ(*idx->FindRange(Value(1), Value(5), 0), (IDs{"d5", "d4"}));
  EXPECT_EQ(*idx->FindRangeReverse(Value(5), Value(1), 0), (IDs{"d4", "d5"}));
  // Null on both sides is the full range here: seven documents, eight entries, as "d2" has two.
  EXPECT_EQ(idx->FindRange(Value(), Value(), 0)->size(), 8u);
  EXPECT_EQ(*idx->NotExists(0), IDs{"d6"});
  // Eight entries less the one of "d6", whose first field is null; "d2" is still counted twice.
  EXPECT_EQ(idx->Exists(0)->size(), 7u);
  auto c = *idx->FindRangeCursor(Value(), Value(), 0);
  auto seek = c->Seek("d1");
  ASSERT_FALSE(seek.has_value());
  EXPECT_EQ(seek.error().Message(), "seek is not supported by compound index cursor");
  EXPECT_EQ((*idx->Stats())["entries"], Value(int64_t{8}));
}

TEST_F(IndexStore, CompoundCollectorPages) {
  auto idx = compound({{"x", SortAscending}, {"y", SortAscending}});
  auto batch = *engine->NewBatch(0);
  // Three entries more than the limit of 25000, so the limited and the unlimited collection give
  // different sizes.
  for (int i = 0; i < 25003; ++i)
    ASSERT_FALSE(idx->AddWithBatch("k" + std::to_string(i), Value(Value::List{1, i}), *batch));
  ASSERT_FALSE(batch->Commit(Context()));
  // Passes each call on to another cursor and records the page sizes asked for. It holds a
  // reference, so the wrapped cursor has to outlive it.
  struct counting : IndexCursor {
    IndexCursor& inner;
    std::vector<int64_t> asked;
    explicit counting(IndexCursor& c) : inner(c) {}
    Error Close() override { return inner.Close(); }
    bool HasMore() const override { return inner.HasMore(); }
    Result<IDs> Next(int64_t n) override {
      asked.push_back(n);
      return inner.Next(n);
    }
    Result<std::pair<std::string, bool>> Seek(const std::string& t) override { return inner.Seek(t); }
  };
  auto c = *idx->FindCursor(Value(1), 25000);
  counting wrap(*c);
  EXPECT_EQ(collectIndexCursor(wrap, 25000)->size(), 25000u);
  // The collector asks for 10000 even when 5000 remain; the cursor's own limit ends the third page
  // early.
  EXPECT_EQ(wrap.asked, (std::vector<int64_t>{10000, 10000, 10000}));
  auto unlimited = *idx->FindCursor(Value(1), 0);
  counting wrap2(*unlimited);
  EXPECT_EQ(collectIndexCursor(wrap2, 0)->size(), 25003u);
  EXPECT_EQ(wrap2.asked.front(), 10000);
}

TEST_F(IndexStore, DescendingWindowsKeepTextExtensions) {
  auto idx = compound({{"x", SortAscending}, {"y", SortDescending}});
  // The text of 5.5 begins with the text of 5, the hard case for a descending field, where the
  // order of the two is turned round. The string "5" must stay out of numeric windows.
  const std::pair<const char*, Value> docs[] = {{"four", 4}, {"five", 5}, {"fivehalf", 5.5}, {"six", 6}, {"str", "5"}};
  for (const auto& [id, y] : docs) ASSERT_FALSE(idx->Add(id, Value(Value::List{"a", y})));
  // Fixes x at "a" and bounds y; a default scanBound leaves its side open. The ids go into a set
  // because the order is not what is tested.
  auto within = [&](const scanBound& lo, const scanBound& hi) {
    auto w = idx->keyRangeFor({Value("a")}, lo, hi);
    EXPECT_TRUE(w.has_value());
    auto c = idx->windowCursor(*w, false, 0);
    IDs ids = drain(*c, 100);
    return std::set<std::string>(ids.begin(), ids.end());
  };
  auto gt5 = within(scanBound{Value(5), false, false}, scanBound{});
  EXPECT_TRUE(gt5.count("fivehalf") && gt5.count("six"));
  EXPECT_FALSE(gt5.count("four") || gt5.count("str"));
  auto lt55 = within(scanBound{}, scanBound{Value(5.5), false, false});
  EXPECT_TRUE(lt55.count("five") && lt55.count("four"));
  EXPECT_FALSE(lt55.count("six") || lt55.count("str"));
}

TEST_F(IndexStore, VirtualIdIndex) {
  auto coll = t.coll("c");
  for (const char* id : {"a", "b", "c", "d", "42"})
    ASSERT_TRUE(coll->InsertJSON(Context(), std::string(R"({"_id":")") + id + "\"}"));
  // Nothing is added to this index: the documents inserted above are its entries.
  virtualIdIndex v("c", engine);
  // The number 42 is turned into text for the lookup and so finds the id "42".
  EXPECT_EQ(*v.Find(Value(42), 0), IDs{"42"});
  EXPECT_TRUE(v.Find(Value(), 0)->empty());
  EXPECT_TRUE(v.Find(Value("zz"), 0)->empty());
  EXPECT_EQ(*v.FindRange(Value("a"), Value("c"), 0), (IDs{"a", "b", "c"}));
  EXPECT_EQ(*v.FindRangeReverse(Value("c"), Value("a"), 0), (IDs{"c", "b", "a"}));
  // Two null bounds count as equal and give nothing here, but the range cursor below takes the
  // same pair as open on both sides and walks all five ids.
  EXPECT_TRUE(v.FindRange(Value(), Value(), 0)->empty());
  // Digits sort before letters by byte, so "42" leads.
  EXPECT_EQ(*v.FindRange(Value(), Value("b"), 0), (IDs{"42", "a", "b"}));
  EXPECT_EQ(*v.Exists(2), (IDs{"42", "a"}));
  EXPECT_TRUE(v.NotExists(0)->empty());
  auto rc = *v.FindRangeCursor(Value(), Value(), 5);
  IDs got;
  for (size_t want : {2u, 2u, 1u}) {
    auto page = *rc->Next(2);
    EXPECT_EQ(page.size(), want);
    got.insert(got.end(), page.begin(), page.end());
  }
  EXPECT_EQ(got, (IDs{"42", "a", "b", "c", "d"}));
  EXPECT_FALSE(rc->HasMore());
  auto rev = *v.FindRangeReverseCursor(Value("a"), Value("c"), 0);
  EXPECT_EQ(*rev->Next(10), (IDs{"c", "b", "a"}));
  EXPECT_FALSE(rev->Seek("a").has_value());
  auto eq = *v.FindCursor(Value("b"), 0);
  // Seek settles for the first id at or after the target: "b" serves for "a", while nothing is
  // left for "c".
  EXPECT_EQ(*eq->Seek("a"), (std::pair<std::string, bool>{"b", true}));
  EXPECT_FALSE(eq->Seek("c")->second);
  // Both ends at the same id, both included, must give a window that holds that one key: the key
  // with a zero byte added is the next possible string after it.
  auto w = v.docKeyRange(Value("abc"), true, false, Value("abc"), true, false);
  EXPECT_EQ(w.lower, documentKey("c", "abc"));
  EXPECT_EQ(w.upper, documentKey("c", "abc") + '\0');
  EXPECT_EQ((*v.Stats())["entry_count"], Value(int64_t{5}));
}

}  // namespace
}  // namespace vorn::orvel::db
