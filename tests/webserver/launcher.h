// launcher.h — the admin web server on a free loopback port over a temporary configuration
// folder, as the tests and the benchmark run it: the configuration opened for real, the server
// object started with its router, its revoked-token cache and (on request) HTTPS, and its request
// log written to a JSON-lines file that the tests read back.
#pragma once

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loglib/logger.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/webserver/setup_code.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/state.h"
#include "vornd/server/web/web_server.h"

namespace vorn::webtest {

class Launcher {
 public:
  Launcher() {
    for (const char* name : {"VORN_CONFIG_DIR", "VORN_STANDIN_ROOT"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("VORN_CONFIG_DIR", config().c_str(), 1);
    ::setenv("VORN_STANDIN_ROOT", (root_.path() + "/standin").c_str(), 1);
    openErr_ = cfg::Open();
    auto l =
        loglib::New("webtest", {loglib::OptSeverity(loglib::SeverityTrace), loglib::OptDestination(loglib::DstFile),
                                loglib::OptFileOptions({.LogDir = root_.path() + "/weblog"})});
    log_ = l ? *l : loglib::NewDiscard();
  }
  ~Launcher() {
    Stop();
    IgnoreError(cfg::Close(), "clean-up: a close failure is seen by the next test's open");
    log_->Close();
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  [[nodiscard]] Error OpenError() const { return openErr_; }
  [[nodiscard]] std::string config() const { return root_.path() + "/config"; }
  [[nodiscard]] std::string root() const { return root_.path(); }
  [[nodiscard]] int port() const { return server_ ? server_->Port() : 0; }
  [[nodiscard]] web::WebServer& server() { return *server_; }
  // SetupCode: the code the running server wrote for its set-up calls ("" once set up).
  [[nodiscard]] std::string SetupCode() const { return ReadSetupCode(config()); }

  // Start builds the router from the stored settings and listens on 127.0.0.1 (HTTPS when asked
  // and a certificate can be used; the TLS build error is returned then).
  Error Start(bool https = false) {
    Stop();
    node_ = std::make_shared<web::StandaloneNode>();
    server_ = std::make_unique<web::WebServer>(node_, log_);
    const cfg::SrvConfig s = node_->refreshAndGetAtomicCfgAndLists();
    if (Error e = server_->makeRouter(s)) return e;
    server_->initRevokedJWTCache(log_);
    web::TLSConfigPtr tls;
    if (https) {
      auto t = server_->buildTLSConfigWithSNI();
      if (!t) return t.error();
      tls = *t;
    }
    return server_->Start("127.0.0.1:0", tls);
  }
  void Stop() {
    if (server_) server_->Shutdown();
    server_.reset();
  }
  // Restart closes and opens the configuration again (a new process key) and starts again.
  Error Restart() {
    Stop();
    IgnoreError(cfg::Close(), "the open below fails if the close left the configuration unusable");
    if (Error e = cfg::Open()) return e;
    return Start();
  }
  // Change stores a change of the settings (read at the next Start for what the router fixes).
  Error Change(const std::function<void(cfg::SrvConfig&)>& fn) {
    auto s = cfg::LoadStoredConfig();
    if (!s) return s.error();
    fn(*s);
    if (Error e = s->Save()) return e;
    if (node_)
      node_->refreshAndGetAtomicCfgAndLists();
    else
      (void)cfg::RefreshAndGetAtomicConfig();
    return {};
  }

  [[nodiscard]] std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    c->set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  // LogLines gives every request-log line written so far, in order (ordered keys).
  [[nodiscard]] std::vector<nlohmann::ordered_json> LogLines() const {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(root_.path() + "/weblog/webtest.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // WaitLine waits (WaitFor's deadline) for a line that fits and gives it; null when none came.
  [[nodiscard]] nlohmann::ordered_json WaitLine(const std::function<bool(const nlohmann::ordered_json&)>& fits) const {
    nlohmann::ordered_json found;
    (void)testsupport::WaitFor([&] {
      for (auto& l : LogLines())
        if (fits(l)) {
          found = std::move(l);
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  testsupport::TempDir root_{"websrv"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  Error openErr_;
  loglib::LoggerPtr log_;
  std::shared_ptr<web::StandaloneNode> node_;
  std::unique_ptr<web::WebServer> server_;
};

}  // namespace vorn::webtest
