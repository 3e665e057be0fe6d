// test_node.cpp — "vornd-testnode": the vornd command tree with a test node behind "serve", so
// the service tests run the real service host, dispatcher and supervisor without a configuration.
//
// The node appends one line per event to $TESTNODE_LOG ("serve <pid>", "stop <pid>"). Its
// behaviour comes from the environment: TESTNODE_SERVE_FAIL (Serve fails), TESTNODE_STOP_HANG
// (HandleStop never returns), TESTNODE_CRASH_ONCE (a file: while it exists, the process removes
// it and ends abruptly 300 ms after Serve).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vornd/cmd/tree.h"
#include "vornd/service/host.h"

namespace {

void note(const std::string& what) {
  const char* log = std::getenv("TESTNODE_LOG");
  if (!log) return;
  std::ofstream(log, std::ios::app) << what << " " << ::getpid() << "\n";
}

class testNode final : public vorn::interfaces::Server {
 public:
  vorn::Error HandleStop() override {
    note("stop");
    if (std::getenv("TESTNODE_STOP_HANG")) std::this_thread::sleep_for(std::chrono::hours(1));
    std::printf("Server stopped.\n");
    std::fflush(stdout);
    return {};
  }
  vorn::loglib::LoggerPtr Log() override { return nullptr; }
  vorn::Error Serve() override {
    if (std::getenv("TESTNODE_SERVE_FAIL")) {
      note("serve-failed");
      return vorn::Error::New("the test node does not start");
    }
    note("serve");
    if (const char* crash = std::getenv("TESTNODE_CRASH_ONCE"); crash && std::filesystem::remove(crash)) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        note("crash");
        std::_Exit(3);
      }).detach();  // detach: it ends the process itself
    }
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  vorn::service::setNodeFactory([] { return std::make_shared<testNode>(); });
  return vorn::cmd::Execute(argc, argv);
}
