// crash_writer — the child of the crash test: it commits batches of documents into a database
// and reports each batch on standard output once its commit returned, until it is killed. It
// writes "open" once the database is open.
//
//   crash_writer <folder> <prefix> <documents per batch>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "orvel/db/database.h"
#include "orvel/set_options.h"

using namespace vorn;
using namespace vorn::orvel;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string folder = argv[1], prefix = argv[2];
  int per = std::stoi(argv[3]);
  auto opened = db::OpenOrCreate(folder, "crash", {db::WithLogger(NewDiscardLogger())});
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  auto coll = (*opened)->Collection("c");
  if (!coll) return 1;
  Context ctx;
  if (::write(1, "open\n", 5) != 5) return 1;
  for (int b = 0; b < 100000; ++b) {
    auto batch = (*coll)->Batch(ctx, 0);
    if (!batch) return 1;
    for (int j = 0; j < per; ++j) {
      std::string body = R"({"_id":")" + prefix + "-" + std::to_string(b) + "-" + std::to_string(j) + R"(","b":)" +
                         std::to_string(b) + "}";
      if (!(*batch)->SetJSON(NewSetOptions(), body)) return 1;
    }
    if (Error e = (*batch)->Commit()) {
      std::fprintf(stderr, "commit: %s\n", e.Message().c_str());
      return 1;
    }
    std::string ack = std::to_string(b) + "\n";
    if (::write(1, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 1;
  }
  return 0;
}
