// node_process.h — `vornd serve` as a process of its own over a temporary configuration folder,
// for the tests that drive the whole node (node core and admin web server) over HTTP.
//
// A NodeProcess owns a temporary tree (configuration folder and the stand-in of the machine's
// folders, where the node's log lands). Stage opens that configuration in the test process,
// stores "bindTo" on a free loopback port and whatever the test adds, and closes it again; Start
// runs the program with only that folder in its environment and waits until the web server
// answers; Stop interrupts it and gives its exit code. Several nodes may run at once; the test
// process must not hold any configuration open while a node it staged runs. A node ends with the
// test process however that ends (it is killed when the thread that started it ends, so start it
// from the test's main thread), and so does whatever the node starts (testservers::GuardTestProcess).
// The tree's folder carries the test process's pid (tests/support/temp_dir.h).
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "loglib/logger.h"
#include "platform/file_io.h"
#include "tests/servers/servers.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/webserver/setup_code.h"
#include "utilz/base64.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/state.h"

namespace vorn::webtest {

class NodeProcess {
 public:
  NodeProcess() { port_ = testservers::FreeLoopbackPort(); }
  ~NodeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // extraEnv: further "NAME=value" entries of the node's environment (set before Start).
  std::vector<std::string> extraEnv;
  // openFileLimit: when set, the node's soft and hard limit of open files, as `ulimit -n` sets
  // them (set before Start).
  std::optional<rlim_t> openFileLimit;

  [[nodiscard]] std::string root() const { return root_.path(); }
  [[nodiscard]] std::string config() const { return root_.path() + "/config"; }
  [[nodiscard]] std::string standin() const { return root_.path() + "/standin"; }
  [[nodiscard]] int port() const { return port_; }
  // SetupCode: the one-time code the running node wrote for its set-up calls ("" once set up).
  [[nodiscard]] std::string SetupCode() const { return ReadSetupCode(config()); }
  // logText: every line of the node's log so far, oldest file first (a reconfigured logger starts
  // a new time-stamped file, and rotated ones may be compressed).
  [[nodiscard]] std::string logText() const {
    const std::string dir = standin() + "/var/lib/quorvelle/vorn/log/vornd";
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec))
      if (f.is_regular_file() && !f.is_symlink()) files.push_back(f.path().string());
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& f : files) {
      if (f.ends_with(".gz")) {
        out += testsupport::RunProgram({"gzip", "-dc", f}).out;
      } else {
        out += readAll(f);
      }
    }
    return out;
  }
  // waitLog waits (WaitFor's deadline) until the log holds the text at least n times.
  [[nodiscard]] bool waitLog(const std::string& text, size_t n = 1) const {
    return testsupport::WaitFor([&] { return countIn(logText(), text) >= n; });
  }

  // Stage opens this node's configuration in the test process, stores "bindTo" (and HTTPS when
  // asked), runs fill while it is open and closes it again.
  Error Stage(const std::function<void(cfg::SrvConfig&)>& settings = {}, const std::function<void()>& fill = {}) {
    Env env(*this);
    if (Error e = cfg::Open()) return e;
    Error err;
    auto s = cfg::LoadStoredConfig();
    if (!s)
      err = s.error();
    else {
      s->bindTo = "127.0.0.1:" + std::to_string(port_);
      if (settings) settings(*s);
      err = s->Save();
    }
    if (!err && fill) fill();
    Error closed = cfg::Close();
    cfg::SetLogger(nullptr);
    return err ? err : closed;
  }

  // SaveAdmin stores an enabled administrator with a plain password and no second factor; called
  // from a Stage fill, so the node starts with an account the test can sign in with.
  static Error SaveAdmin(const std::string& id, const std::string& password) {
    cfg::Admin a;
    a.ID = id;
    a.Password.version = "Plain";
    a.Password.payload = password;
    a.Status = "Enabled";
    a.AuthenticatorType = "NoAuthenticator";
    return a.Save(true);
  }

  // SaveSelfSignedCert stores a new self-signed P-256 certificate for commonName under id; called
  // from a Stage fill, so a node staged with "useHttps" has a certificate to serve.
  static Error SaveSelfSignedCert(const std::string& id, const std::string& commonName) {
    cfg::CertificateRequest req;
    req.CommonName = commonName;
    req.Algo = "P256";
    req.Sanitize();
    auto made = req.NewSelfSignedCert();
    if (!made) return made.error();
    made->ID = id;
    return made->Save(true);
  }

  // Read opens this node's configuration in the test process while the node does not run, runs
  // read while it is open and closes it again, storing nothing of its own.
  Error Read(const std::function<void()>& read) {
    Env env(*this);
    if (Error e = cfg::Open()) return e;
    read();
    Error closed = cfg::Close();
    cfg::SetLogger(nullptr);
    return closed;
  }

  // Start runs `vornd serve` and waits (at most 150 s) until its web server answers.
  Error Start(bool https = false) { return startAnswering(https ? 1 : 0); }
  // StartEither is Start for a node that serves HTTPS or, without a usable certificate, plain
  // HTTP; ServesHttps then tells which one answered.
  Error StartEither() { return startAnswering(2); }
  [[nodiscard]] bool ServesHttps() const { return servesHttps_; }

 private:
  // startAnswering: Start, waiting for an answer over plain HTTP (0), HTTPS (1) or either (2).
  // The port was free when it was picked, but another program (a connection's local end, another
  // test's server) may take it before the node binds it: a node that ended at start because its
  // port is taken is started again on a new port. And an answer counts only once this node's
  // console says it listens, so it is never another program's answer on the same port.
  Error startAnswering(int schemes) {
    for (int attempt = 1;; ++attempt) {
      const std::string out = root_.path() + "/stdout.txt";
      const size_t startedBefore = countIn(readAll(out), "Server started.");
      Error err = startOnce(schemes, startedBefore);
      if (!err || pid_ >= 0 || attempt == 3 || !portTaken(port_) ||
          countIn(readAll(out), "Server started.") > startedBefore)
        return err;
      port_ = testservers::FreeLoopbackPort();
      if (Error staged = Stage()) return staged;
    }
  }
  static size_t countIn(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static bool portTaken(int port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  }
  Error startOnce(int schemes, size_t startedBefore) {
    spawn();
    if (pid_ < 0) return Error::New("fork failed");
    const std::string out = root_.path() + "/stdout.txt";
    // Wide bounds: a sanitizer build on a loaded machine takes tens of seconds to start and stop.
    bool ended = false, answered = false;
    (void)testsupport::WaitFor(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) return ended = true;
          if (countIn(readAll(out), "Server started.") <= startedBefore) return false;
          for (const bool https : {false, true}) {
            if (schemes != 2 && https != (schemes == 1)) continue;
            auto c = client(https);
            c->set_connection_timeout(std::chrono::milliseconds(200));
            // Plain HTTP on an HTTPS port is answered with a redirect: that is not the node's answer.
            if (auto r = c->Get("/api/setup/status"); r && r->status != 301) {
              servesHttps_ = https;
              return answered = true;
            }
          }
          return false;
        },
        std::chrono::seconds(150));
    if (answered) return {};
    if (ended) {
      pid_ = -1;
      return Error::New("vornd serve ended at start: " + readAll(out));
    }
    return Error::New("vornd serve did not answer within 150 s");
  }

 public:
  // RunToExit runs `vornd serve` for a start that must fail, and gives its wait status once it
  // ended (-1 when it still ran after 150 s; it is then killed).
  int RunToExit() {
    spawn();
    if (pid_ < 0) return -1;
    int st = 0;
    if (testsupport::WaitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(150))) {
      pid_ = -1;
      return st;
    }
    Kill();
    return -1;
  }

  // output: what the node printed on its standard output and error so far, over all its runs.
  [[nodiscard]] std::string output() const { return readAll(root_.path() + "/stdout.txt"); }
  // pid: the running node's process id (-1 when none runs).
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Kill ends the node with SIGKILL and waits for it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  // Stop interrupts the node and gives its exit code (-1 when it did not end within 150 s).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    int st = 0;
    if (testsupport::WaitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(150))) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return -1;
  }

  [[nodiscard]] std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(std::chrono::seconds(240));
    c->set_write_timeout(std::chrono::seconds(240));
    return c;
  }
  [[nodiscard]] std::unique_ptr<httplib::SSLClient> TLSClient() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    c->enable_server_certificate_verification(false);
    c->set_read_timeout(std::chrono::seconds(240));
    c->set_write_timeout(std::chrono::seconds(240));
    return c;
  }

 private:
  // Env points the configuration model of the test process at this node's folders for a while.
  struct Env {
    explicit Env(const NodeProcess& n) {
      for (const char* name : {"VORN_CONFIG_DIR", "VORN_STANDIN_ROOT"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
      }
      ::setenv("VORN_CONFIG_DIR", n.config().c_str(), 1);
      ::setenv("VORN_STANDIN_ROOT", n.standin().c_str(), 1);
    }
    ~Env() {
      for (const auto& [name, v] : saved) {
        if (v)
          ::setenv(name.c_str(), v->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  };

  // spawn starts `vornd serve` with only this node's folders in its environment, its standard
  // output and error appended to stdout.txt.
  void spawn() {
    const char* bin = std::getenv("VORN_BINARY_DIR");
    const std::string program = std::string(bin ? bin : "build") + "/bin/vornd";
    testservers::GuardTestProcess();
    std::vector<std::string> envText = {"VORN_CONFIG_DIR=" + config(), "VORN_STANDIN_ROOT=" + standin(),
                                        "PATH=/usr/bin:/bin", "HOME=" + root_.path()};
    // The marks that tie the node and what it starts to this test program and to the CI run.
    for (const char* mark : {testservers::kOwnerEnv, "VORN_TEST_RUN"})
      if (const char* v = std::getenv(mark)) envText.push_back(std::string(mark) + "=" + v);
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program, arg1 = "serve";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    const std::string out = root_.path() + "/stdout.txt";
    const pid_t parent = ::getpid();
    const std::optional<rlim_t> nofile = openFileLimit;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The node dies with the test, even one that is killed or times out.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test ended before the request took hold
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // No descriptor of the test process (such as a lock it holds) reaches the node.
      ::close_range(3, ~0U, 0);
      if (nofile) {
        const struct rlimit rl {
          *nofile, *nofile
        };
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }

  [[nodiscard]] std::unique_ptr<httplib::ClientImpl> client(bool https) const {
    std::unique_ptr<httplib::ClientImpl> c;
    if (https) {
      auto s = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
      s->enable_server_certificate_verification(false);
      c = std::move(s);
    } else {
      c = std::make_unique<httplib::ClientImpl>("127.0.0.1", port_);
    }
    c->set_read_timeout(std::chrono::seconds(240));
    c->set_write_timeout(std::chrono::seconds(240));
    return c;
  }
  static std::string readAll(const std::string& path) { return platform::ReadFile(path).value_or(std::string()); }

  testsupport::TempDir root_{"vornd-node"};
  int port_ = 0;
  pid_t pid_ = -1;
  bool servesHttps_ = false;
};

// AdminSession: one signed-in administrator of one node, speaking JSON.
struct AdminSession {
  explicit AdminSession(const NodeProcess& node) : cli(node.Client()), config(node.config()) {}

  // setUp creates the first administrator (with the node's set-up code) and signs in; false when
  // either failed.
  bool setUp(const std::string& name, const std::string& pass) {
    nlohmann::json body = {
        {"_id", name}, {"password", {{"version", "Plain"}, {"payload", pass}}}, {"setupCode", ReadSetupCode(config)}};
    auto r = cli->Post("/api/setup/firstadmin", body.dump(), "application/json");
    return r && r->status == 200 && signIn(name, pass);
  }
  bool signIn(const std::string& name, const std::string& pass) {
    auto r = cli->Get("/api/v1/login", {{"Authorization", "Basic " + utilz::Base64Encode(name + ":" + pass)}});
    if (!r || r->status != 200) return false;
    token = nlohmann::json::parse(r->body, nullptr, false).value("token", "");
    return !token.empty();
  }
  // call answers the status (0 without an answer) and the body as JSON (discarded when not JSON).
  std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path,
                                      const std::string& body = "") {
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    httplib::Result r = method == "GET"      ? cli->Get(path, h)
                        : method == "DELETE" ? cli->Delete(path, h)
                                             : cli->Post(path, h, body, "application/json");
    if (!r) return {0, nullptr};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }
  std::pair<int, nlohmann::json> post(const std::string& path, const nlohmann::json& body) {
    return call("POST", path, body.dump());
  }

  std::unique_ptr<httplib::Client> cli;
  std::string config;
  std::string token;
};

}  // namespace vorn::webtest
