// test_util.h — fixtures of the local-disk back end's tests: temporary folders and a recording
// log callback.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/temp_dir.h"
#include "vfsz/localfs/host.h"
#include "vfsz/localfs/local_fs.h"

namespace vorn::localfs::testutil {

// One log call copied into owned strings, since the callback gets string views that may not
// outlive the call. An empty err stands for success.
struct Event {
  int sev;
  std::string svc, fn, tag, err;
  vfsz::LogKVs kvs;
  int64_t recv, sent;
  // The first matching key wins, and the placeholder keeps a missing key apart from one with an
  // empty value.
  std::string kv(const std::string& k) const {
    for (const auto& x : kvs)
      if (x.Key == k) return x.ValueText();
    return "<none>";
  }
};

class Recorder {
 public:
  // The callback captures this, so the Recorder must outlive whatever holds it. In LocalFSTest rec
  // is declared before fs, so the fixture drops its fs reference first.
  vfsz::LogCB cb() {
    return [this](vfsz::Severity sev, std::string_view svc, std::string_view fn, std::string_view tag, const Error& err,
                  TimePoint, int64_t recv, int64_t sent, const vfsz::LogKVs& kvs) {
      std::scoped_lock lock(mu);
      events.push_back(
          Event{sev, std::string(svc), std::string(fn), std::string(tag), err ? err.Message() : "", kvs, recv, sent});
    };
  }
  // The first event of the function with the tag, or nullptr.
  const Event* find(const std::string& fn, const std::string& tag) {
    // The lock ends with the call, but the pointer aims into events: use it before anything more
    // is logged or clear() runs.
    std::scoped_lock lock(mu);
    for (const auto& e : events)
      if (e.fn == fn && e.tag == tag) return &e;
    return nullptr;
  }
  void clear() {
    std::scoped_lock lock(mu);
    events.clear();
  }
  std::mutex mu;
  std::vector<Event> events;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A failed read gives an empty string, the same result as an empty file.
inline std::string readFile(const std::string& path) { return platform::ReadFile(path).value_or(std::string()); }

// A back end over a fresh scratch folder with every permission, recording its log.
class LocalFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r =
        NewLocalFS({WithRoot(dir), WithPermissionChecker(vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}})),
                    WithLogCallback(rec.cb())});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    fs = *r;
    // Drops what construction logged, so a test sees only the events of its own calls.
    rec.clear();
  }
  std::string p(const std::string& rel) const { return dir + "/" + rel; }

  testsupport::TempDir scratch{"vorn-localfs"};
  // Must stay below scratch, because members are initialized in declaration order and this reads
  // its path.
  std::string dir = scratch.path();
  Recorder rec;
  std::shared_ptr<localFS> fs;
  Context ctx;
};

}  // namespace vorn::localfs::testutil
