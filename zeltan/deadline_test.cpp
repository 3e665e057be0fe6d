// deadline_test.cpp — every native that waits on a peer ends with the run at its time-out: against a
// listener that takes connections and never says a word, and one whose accept queue is full so
// that a connect is never answered; and the data connections of an FTP server that logs in at once
// but never serves a transfer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "tests/servers/servers.h"
#include "tests/support/wait.h"
#include "vfsz/vfsz/base_fs.h"
#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::Engine;

// A listener that never accepts, and one whose accept queue is full.
using Silent = testservers::SilentListener;
using FullQueue = testservers::FullAcceptQueue;

std::string withPort(std::string source, int port) {
  for (size_t at; (at = source.find("PORT")) != std::string::npos;) source.replace(at, 4, std::to_string(port));
  return source;
}

struct Case {
  const char* what;
  const char* source;  // PORT is replaced by the listener's port
  bool talks = true;   // waits for the peer to answer once connected (TcpConnect only connects)
};

// The calls that wait on a peer, each as a run would make it.
const Case kWaiting[] = {
    {"TcpConnect with a long limit of its own", "TcpConnect('127.0.0.1', PORT, 60000)", false},
    {"SftpClient.Connect with the default connect time-out",
     "var c = new SftpClient(); c.Host = '127.0.0.1:PORT'; c.User = 'u'; c.Pass = 'p';"
     " c.InsecureSkipVerify = true; c.Connect()"},
    {"SftpClient.Connect with no connect time-out",
     "var c = new SftpClient(); c.Host = '127.0.0.1:PORT'; c.User = 'u'; c.Pass = 'p';"
     " c.InsecureSkipVerify = true; c.Options.ConnectTimeoutSeconds = 0; c.Connect()"},
    {"FtpsClient.Connect", "var c = new FtpsClient(); c.Host = '127.0.0.1:PORT'; c.User = 'u'; c.Connect()"},
    {"AmqpClient091.Connect",
     "var c = new AmqpClient091(); c.URL = 'amqp://127.0.0.1:PORT/'; c.User = 'g'; c.Pass = 'g'; c.Connect()"},
    {"AmqpClient10.Connect",
     "var c = new AmqpClient10(); c.URL = 'amqp://127.0.0.1:PORT/'; c.User = 'g'; c.Pass = 'g'; c.Connect()"},
    {"AzureClient.ListDir",
     "var c = new AzureClient(); c.ServiceURL = 'http://127.0.0.1:PORT/acct'; c.AccountName = 'acct';"
     " c.AccountKey = 'a2V5'; c.Container = 'c'; c.Connect(); c.ListDir('/', LIST_ALL)"},
    {"S3Client.ListDir",
     "var c = new S3Client(); c.Endpoint = 'http://127.0.0.1:PORT'; c.Region = 'us-east-1'; c.AccessKey = 'a';"
     " c.SecretKey = 's'; c.Bucket = 'b'; c.UsePathStyle = true; c.Connect(); c.ListDir('/', LIST_ALL)"},
    {"HttpCli.Get with a long limit of its own", "new HttpCli().Url('http://127.0.0.1:PORT/').Timeout(60).Get()"},
    {"SqlCli postgres Connect",
     "new SqlCli().Driver('postgres')"
     ".ConnString('host=127.0.0.1 port=PORT user=u dbname=d sslmode=disable connect_timeout=60').Connect()"},
    {"SqlCli mysql Connect", "new SqlCli().Driver('mysql').ConnString('u:p@tcp(127.0.0.1:PORT)/d').Connect()"},
    {"SqlCli mssql Connect",
     "new SqlCli().Driver('mssql').ConnString('sqlserver://u:p@127.0.0.1:PORT?database=d').Connect()"},
    {"SqlCli firebirdsql Connect",
     "new SqlCli().Driver('firebirdsql').ConnString('u:p@127.0.0.1:PORT/d.fdb').Connect()"},
    {"SqlCli firebirdsql_createdb Connect",
     "new SqlCli().Driver('firebirdsql_createdb').ConnString('u:p@127.0.0.1:PORT/d.fdb').Connect()"},
    {"SendMail", "SendMail('a@example.com', 'b@example.com', 's', 'b')"},
};

void expectEndsAtTheDeadline(const Case& c, int port, const char* peer) {
  Engine t;
  t.eng->OnSMTPConfigNeeded = [port]() -> Result<SMTPConfig> {
    return SMTPConfig{"127.0.0.1", port, "", "", "a@example.com", "", ""};
  };
  // The run goes on after the call: a call that gives up at the deadline itself and one that the
  // halt cuts both end the run as timed out; only a call that outlives the deadline fails below.
  auto begin = std::chrono::steady_clock::now();
  Error err = t.run(withPort(c.source, port) + ";\nfor (;;) {}", 1s);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted") << c.what << " against " << peer;
  // Only a hang fails this bound: the call's own limits are 15 s and more.
  EXPECT_LT(took, 8s) << c.what << " against " << peer;
}

TEST(RunDeadline, NativesWaitingOnAPeerThatNeverAnswersEndWithTheRun) {
  Silent silent;
  for (const auto& c : kWaiting)
    if (c.talks) expectEndsAtTheDeadline(c, silent.port, "a silent peer");
}

TEST(RunDeadline, NativesWaitingOnAConnectThatIsNeverAnsweredEndWithTheRun) {
  FullQueue full;
  for (const auto& c : kWaiting) expectEndsAtTheDeadline(c, full.port, "a full accept queue");
}

// The process's one deadline timer ends contexts and runs their callbacks in turn; on a loaded
// machine it comes late. Here a callback that blocks holds it back, so the run's own context is
// not yet marked ended when the call gives up at the deadline. The call is the script's last
// statement: a run that took the cut call for one that failed on its own would finish as if its
// time had not run out (a before-upload handler would then let the upload through).
TEST(RunDeadline, ACallCutAtTheDeadlineEndsTheRunAsTimedOutWhileTheDeadlineTimerIsLate) {
  FullQueue full;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> holding{false};
  auto [held, cancelHeld] = WithTimeout(Background(), 50ms);
  std::stop_callback hold(held.Done(), [&] {
    holding = true;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return release; });  // bounded: the timer goes on whatever the test does
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return holding.load(); }, "the deadline timer is held"));

  Engine t;
  auto begin = std::chrono::steady_clock::now();
  Error err = t.run(withPort("TcpConnect('127.0.0.1', PORT, 60000)", full.port), 1s);
  auto took = std::chrono::steady_clock::now() - begin;
  {
    std::scoped_lock lk(mu);
    release = true;
  }
  cv.notify_all();
  cancelHeld();
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");
  EXPECT_LT(took, 8s);
}

// FtpControl is an FTP server that logs any user in and offers a passive data port it never serves
// (dataPort: a listener that never accepts, or one whose accept queue is full); a transfer command
// gets its preliminary reply and then nothing. One client at a time.
class FtpControl {
 public:
  explicit FtpControl(int dataPort) : dataPort_(dataPort) {
    port = l_.port;
    serve_ = std::thread([this] { serve(); });
  }
  ~FtpControl() {
    ::shutdown(l_.fd.get(), SHUT_RDWR);  // ends the accept below
    serve_.join();
  }
  int port = 0;

 private:
  void serve() {
    for (;;) {
      UniqueFd c(::accept4(l_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      talk(c.get());
    }
  }
  void talk(int fd) {
    auto say = [fd](const std::string& line) { (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL); };
    say("220 ready\r\n");
    std::string in;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      in.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = in.find("\r\n")) != std::string::npos; in.erase(0, nl + 2)) {
        const std::string verb = in.substr(0, std::min(in.find(' '), nl));
        if (verb == "USER") {
          say("331 password please\r\n");
        } else if (verb == "PASS") {
          say("230 logged in\r\n");
        } else if (verb == "FEAT") {
          say("211 no features\r\n");
        } else if (verb == "EPSV") {
          say("229 Entering Extended Passive Mode (|||" + std::to_string(dataPort_) + "|)\r\n");
        } else if (verb == "MLSD" || verb == "LIST" || verb == "NLST" || verb == "RETR" || verb == "STOR") {
          say("150 here it comes\r\n");
        } else {
          say("200 ok\r\n");
        }
      }
    }
  }

  Silent l_;
  int dataPort_;
  std::thread serve_;
};

const Case kFtpData[] = {
    {"FtpsClient.ListDir",
     "var c = new FtpsClient(); c.Host = '127.0.0.1:PORT'; c.User = 'u'; c.Pass = 'p';"
     " if (!c.Connect()) throw Error('no login'); c.ListDir('/', LIST_ALL)"},
    {"FtpsClient.Download",
     "var c = new FtpsClient(); c.Host = '127.0.0.1:PORT'; c.User = 'u'; c.Pass = 'p';"
     " if (!c.Connect()) throw Error('no login'); c.Download('/*.bin', '/tmp')"},
};

TEST(RunDeadline, FtpDataConnectionsThatAreNeverServedEndWithTheRun) {
  Silent silent;
  FullQueue full;
  for (auto [dataPort, peer] : {std::pair{silent.port, "a data port that never sends"},
                                std::pair{full.port, "a data port whose accept queue is full"}}) {
    FtpControl ftp(dataPort);
    for (const auto& c : kFtpData) expectEndsAtTheDeadline(c, ftp.port, peer);
  }
}

// A host back end whose calls wait until their context ends, as one over a peer that stopped
// answering does.
class stuckFS final : public vfsz::BaseFS {
 public:
  Result<vfsz::FileInfoPtr> Stat(const Context& ctx, const std::string&) override { return wait(ctx); }
  Result<vfsz::FilePtr> Open(const Context& ctx, const std::string&, int64_t) override { return wait(ctx); }
  Result<vfsz::FilePtr> OpenFile(const Context& ctx, const std::string&, int) override { return wait(ctx); }
  Result<vfsz::DirReaderPtr> ReadDir(const Context& ctx, const std::string&) override { return wait(ctx); }
  Error RemoveAll(const Context& ctx, const std::string&) override { return wait(ctx).value(); }
  Result<int64_t> TreeSize(const Context& ctx, const std::string&) override { return wait(ctx); }
  Error ImportFile(const Context& ctx, const std::string&, const std::string&) override { return wait(ctx).value(); }
  Error ExportFile(const Context& ctx, const std::string&, const std::string&) override { return wait(ctx).value(); }
  Error CopyToVFS(const Context& ctx, const std::string&, vfsz::VirtualFS&, const std::string&) override {
    return wait(ctx).value();
  }
  Error MoveToVFS(const Context& ctx, const std::string&, vfsz::VirtualFS&, const std::string&) override {
    return wait(ctx).value();
  }
  std::atomic<bool> sawEnd{false};

 private:
  tl::unexpected<Error> wait(const Context& ctx) {
    bool ended = ctx.WaitFor(60s);
    sawEnd = ended;
    return Unexpected(ended ? ctx.Err() : Error::New("the call was never cut short"));
  }
};

TEST(RunDeadline, TheHostsBackEndSeesTheEndOfTheRun) {
  Engine t;
  auto fs = std::make_shared<stuckFS>();
  t.eng->AddExtension(GetCurrentVFSExtension([fs] { return fs; }));
  auto begin = std::chrono::steady_clock::now();
  Error err = t.run("GetCurrentVFS().Stat('/f')", 1s);
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  EXPECT_TRUE(fs->sawEnd);
}

// The whole-file calls of a script VFS run under the run's context too.
TEST(RunDeadline, TheHostsBackEndSeesTheEndOfTheRunInWholeFileCalls) {
  const char* scripts[] = {
      "GetCurrentVFS().ImportFile('/tmp/none', '/f')",
      "GetCurrentVFS().ExportFile('/f', '/tmp/none')",
      "const v = GetCurrentVFS(); v.CopyToVFS('/f', v, '/g')",
      "const v = GetCurrentVFS(); v.MoveToVFS('/f', v, '/g')",
  };
  for (const char* script : scripts) {
    Engine t;
    auto fs = std::make_shared<stuckFS>();
    t.eng->AddExtension(GetCurrentVFSExtension([fs] { return fs; }));
    Error err = t.run(script, 1s);
    EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted") << script;
    EXPECT_TRUE(fs->sawEnd) << script;
  }
}

TEST(RunDeadline, SleepsEndWithTheRunAndWithTheCallersCancel) {
  Engine t;
  Error err = t.run("Sleep(60000)", 1s);
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");

  auto [ctx, cancel] = WithCancel(Background());
  // The cancel comes once the script has logged that it goes to sleep.
  std::thread canceller([c = cancel, &t] {
    EXPECT_TRUE(testsupport::Eventually([&] { return t.has({"going to sleep"}); }, "the script runs"));
    c();
  });
  auto begin = std::chrono::steady_clock::now();
  err = t.eng->Run(ctx, Script{"i", "s.js", "Log('going to sleep'); Sleep(60000)", 60s});
  canceller.join();
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
}

}  // namespace
}  // namespace vorn::zeltan
