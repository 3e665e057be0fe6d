// orvelql.cpp — feeds the query text reader and the query JSON import. Whatever a text builds must
// export as JSON, and that JSON must import again and export to the same bytes (after one more
// round when a value was normalised on the way).
#include <string>

#include "fuzz/fuzz_util.h"
#include "orvel/db/query/query_builder.h"

namespace {

using vorn::fuzz::Check;
using vorn::orvel::db::queryBuilder;

void jsonStable(queryBuilder& b, const char* what) {
  auto json = b.ExportJSON();
  if (!json) return;  // a recorded building error, or a value without a JSON form
  queryBuilder again;
  auto err = again.ImportJSON(*json);
  Check(err.ok(), what, "exported JSON does not import: " + *json);
  auto second = again.ExportJSON();
  Check(second.has_value(), what, "imported JSON does not export: " + *json);
  if (*second == *json) return;
  // One round may normalise a value: invalid UTF-8 is written as the escape \ufffd, which reads
  // back as the replacement character and is then written unescaped, and an integer beyond 2^53
  // reads back as the nearest double. From the second export on, the export must hold still.
  queryBuilder third;
  Check(third.ImportJSON(*second).ok(), what, "exported JSON does not import: " + *second);
  auto last = third.ExportJSON();
  Check(last.has_value() && *last == *second, what, "JSON export is not stable: " + *second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  queryBuilder q;
  IgnoreError(q.ImportOrvelQL(text), "the fuzzer looks for crashes; a refused input is a valid outcome");
  IgnoreError(q.ExportOrvelQL(true), "the fuzzer looks for crashes; a refused input is a valid outcome");
  jsonStable(q, "orvelql");
  queryBuilder j;
  if (j.ImportJSON(text).ok()) jsonStable(j, "json");
  return 0;
}
