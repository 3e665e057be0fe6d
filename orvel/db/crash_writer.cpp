// crash_writer — the child of the crash test: it commits batches of documents into a database
// and reports each batch on standard output once its commit returned, until it is killed. It
// writes "open" once the database is open.
//
//   crash_writer <folder> <prefix> <documents per batch>
//   crash_writer <folder> <prefix> 1 <writers>
//
// With a number of writers, that many threads insert single documents into the indexed
// collection "g" at once (their synchronous commits share writes), and each reports the ID of
// every insert that returned.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvel/db/database_impl.h"
#include "orvel/set_options.h"

using namespace vorn;
using namespace vorn::orvel;

namespace {

bool say(const std::string& line) { return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()); }

int concurrentInserts(const std::shared_ptr<Database>& db, const std::string& prefix, int writers) {
  auto coll = db->Collection("g");
  if (!coll) return 1;
  if (!(*coll)->EnsureIndices({{"by_run", "run", {}, IndexType::General}, {"by_t", "t", {}, IndexType::General}}))
    return 1;
  if (!say("open\n")) return 1;
  std::mutex out;  // one acknowledgement line at a time
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        std::string id = prefix + "-" + std::to_string(t) + "-" + std::to_string(i);
        std::string body = R"({"_id":")" + id + R"(","run":")" + prefix + R"(","t":)" + std::to_string(t) + "}";
        if (!(*coll)->InsertJSON(Context(), body)) std::_Exit(1);
        std::lock_guard lk(out);
        if (!say(id + "\n")) std::_Exit(1);
      }
    });
  for (auto& th : threads) th.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  std::string folder = argv[1], prefix = argv[2];
  int per = std::stoi(argv[3]);
  auto opened = OpenOrCreate(folder, "crash", {WithLogger(NewDiscardLogger())});
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  if (argc == 5) return concurrentInserts(*opened, prefix, std::stoi(argv[4]));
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
