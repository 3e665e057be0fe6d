// json_bench.cpp — speed of the shared JSON layer on a typical stored record and on untyped documents.
#include <benchmark/benchmark.h>

#include "utilz/json.h"

namespace {

using namespace vorn::utilz;

struct Entry {
  std::string id;
  std::string name;
  int64_t size = 0;
  bool enabled = false;
  double ratio = 0;
  vorn::TimePoint updated;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  RawJSON payload;
  std::optional<std::string> note;
  static auto JsonFields() {
    return Fields(Field("_id", &Entry::id), Field("name", &Entry::name), Field("size", &Entry::size),
                  Field("enabled", &Entry::enabled), Field("ratio", &Entry::ratio, OmitEmpty),
                  Field("updated", &Entry::updated), Field("tags", &Entry::tags, OmitEmpty),
                  Field("labels", &Entry::labels, OmitEmpty), Field("payload", &Entry::payload, OmitEmpty),
                  Field("note", &Entry::note, OmitEmpty));
  }
};

Entry sample() {
  Entry e;
  e.id = "2Qx7hZ1kT9mB3vN8cL5pR0sW4yF";
  e.name = "exports <daily> & weekly";
  e.size = 123456789;
  e.enabled = true;
  e.ratio = 0.75;
  e.updated = vorn::TimePoint(std::chrono::nanoseconds(1765824595123456789LL));
  e.tags = {"disk", "encrypted", "primary"};
  e.labels = {{"team", "ops"}, {"site", "north"}, {"tier", "gold"}};
  e.payload.text = R"({"root":"/srv/exports","createRoot":true,"parallel":4})";
  return e;
}

void BM_EncodeRecord(benchmark::State& state) {
  Entry e = sample();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = EncodeJSON(e);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  std::string text = *EncodeJSON(sample());
  for (auto _ : state) {
    Entry e;
    auto err = DecodeJSON(text, e);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRecord);

void BM_DecodeUntyped(benchmark::State& state) {
  JsonObject doc;
  for (int i = 0; i < state.range(0); ++i)
    doc["key" + std::to_string(i)] = JsonObject{{"n", i}, {"s", "value " + std::to_string(i)}, {"b", i % 2 == 0}};
  std::string text = *EncodeJSON(doc);
  for (auto _ : state) {
    JsonObject out;
    auto err = DecodeJSON(text, out);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeUntyped)->Arg(10)->Arg(1000);

}  // namespace
BENCHMARK_MAIN();
