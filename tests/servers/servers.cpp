// servers.cpp — starting and stopping the storage peers of the tests.
#include "tests/servers/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "platform/file_io.h"
#include "tests/support/wait.h"
#include "utilz/process.h"

namespace vorn::testservers {

namespace {

// Gives the empty string both for a file that cannot be read and for an empty one. Polling callers
// take that as "not written yet", and failure messages can append a log without checking that it
// exists.
std::string readFile(const std::string& p) { return platform::ReadFile(p).value_or(std::string()); }

// Waits (WaitFor's deadline) for a file that a starting peer writes once it listens.
int waitPort(const std::string& file) {
  // Declared outside the lambda so that the text of the read that ended the wait is the text
  // parsed below, without reading the file again.
  std::string s;
  // A timeout gives 0, and atoi gives 0 for text that is not a number, so callers test for port 0
  // to learn that the peer did not come up.
  if (!testsupport::WaitFor([&] { return !(s = readFile(file)).empty(); })) return 0;
  return std::atoi(s.c_str());
}

// Runs cmd through the system shell and gives its exit status, or -1 when a signal ended the shell
// or it could not be started. The shell splits the text, so whatever goes into cmd must hold no
// spaces or shell characters unless the caller quotes it.
int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// gone is true once pid names no live process: it has exited (a zombie that no parent reaps
// yet counts as gone, its folder is free).
bool gone(int pid) {
  // Signal 0 delivers nothing and just asks whether the pid can be signalled.
  if (::kill(pid, 0) != 0) return true;
  const std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the fixed point. In "123 (python3) Z 1" it is at index 12 and the state letter at 14. If the
  // process vanishes between kill and this read, st is empty, the answer is false, and the next
  // poll's kill settles it.
  const size_t close = st.rfind(')');
  return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
}

// startPeer starts a peer as a child of the test process that ends with it: the child asks for
// SIGTERM when its parent dies, so a test that is killed, times out or crashes leaves no peer
// behind (a peer detached from the test would live on with parent 1, holding its port and folder);
// what the peer starts itself is left to the reaper (GuardTestProcess). Its output goes to
// log_path. Peers are started from the test's main thread, which the death signal follows.
Result<int> startPeer(const std::string& log_path, const std::string& program, const std::vector<std::string>& args) {
  // Comes before the fork so that the child inherits the owner mark which GuardTestProcess puts
  // into the environment.
  GuardTestProcess();
  // The argument list is built before the fork because the child of a program with threads must
  // not allocate. argv points into the strings of words, so words must not change or go away
  // before exec.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Append mode lets standard output and standard error share the log and keeps the output of
  // earlier starts, as when StartS3rver retries. Close-on-exec drops these two descriptors in the
  // peer, while the copies dup2 makes onto 0, 1 and 2 stay open.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) {
    // Saved first because the closes below may overwrite errno before the message is built.
    const int e = errno;
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    return Unexpected(Errorf("cannot open the peer's log %s: %s", log_path, std::strerror(e)));
  }
  // Taken before the fork so that the child can compare it with its parent's pid. A difference
  // means that the parent died before prctl ran, in which case no death signal would come.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the test ended before the request took hold
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Keeps fork's errno across the two closes.
  const int e = errno;
  ::close(log);
  ::close(null);
  if (pid < 0) return Unexpected(Errorf("cannot start %s: %s", program, std::strerror(e)));
  // A pid here means that the fork worked, not that the program runs. When exec fails the child
  // exits with 127, and the caller finds out through its own wait for a port or an answer.
  return pid;
}

// stopPeer ends a peer process and waits until it has exited, so the peer's folder is removed
// only after nothing writes into it any more: SIGTERM, up to 5 s, then SIGKILL.
void stopPeer(int pid) {
  // Objects whose peer did not start may get here with pid 0, and kill would take 0 as the test's
  // own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);  // a paused peer takes its SIGTERM only once it runs again
  // The peer is a child of this process and stays a zombie until waitpid below, so kill(pid, 0)
  // would go on succeeding. gone counts a zombie as ended, which lets the wait finish as soon as
  // the peer exits and not after the full 5 s.
  if (testsupport::WaitFor([&] { return gone(pid); }, std::chrono::seconds(5))) {
    (void)::waitpid(pid, nullptr, WNOHANG);  // the peer is the test's own child: reap it
    return;
  }
  ::kill(pid, SIGKILL);
  (void)testsupport::WaitFor([&] { return gone(pid); }, std::chrono::seconds(2));
  (void)::waitpid(pid, nullptr, WNOHANG);  // the peer is the test's own child: reap it
}

}  // namespace

Result<int> StartPeer(const std::string& log_path, const std::string& program, const std::vector<std::string>& args) {
  return startPeer(log_path, program, args);
}

void StopPeer(int pid) { stopPeer(pid); }

void GuardTestProcess() {
  // Many starters call this function, but one reaper serves the whole process. Later calls return
  // at once, and simultaneous first calls wait until the setup is done.
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string self = std::to_string(::getpid());
    // The pid alone could come back in a later process. With the start time added, as in
    // "4711-1700000000", the mark tells such processes apart.
    const std::string token = self + "-" + std::to_string(::time(nullptr));
    std::vector<std::string> words = {"/bin/bash", ServersDir() + "/reaper.sh", token, self};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    // The pipe tells the reaper when this process ends: the kernel closes the write end however
    // the process dies, and the reaper's standard input then reaches end of file. If no pipe can
    // be made, the setup still counts as done and is not tried again.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Only async-signal-safe calls between fork and exec: the test may run threads already. The
    // reaper runs in a session of its own, so an interrupt of the test's terminal or process group
    // leaves it to do its work; its environment is the one from before the mark.
    const pid_t pid = ::fork();
    // dup2 gives the reaper the read end as standard input without close-on-exec. Its inherited
    // copy of the write end closes at exec; if it stayed open, the reaper would hold its own pipe
    // open and see no end of file.
    if (pid == 0) {
      ::setsid();
      ::dup2(fds[0], 0);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    if (null >= 0) ::close(null);
    if (pid < 0) {
      ::close(fds[1]);
      // Returns before setenv, so the owner mark is not set when there is no reaper to look for
      // it.
      return;
    }
    // The write end stays open for the life of this process (close-on-exec: the programs it starts
    // do not hold it). The reaper is not waited for: it outlives this process by design.
    ::setenv(kOwnerEnv, token.c_str(), 1);
  });
}

// VORN_SOURCE_DIR from the environment wins over the path compiled in, so a test program can run
// against a source tree in another place. It is read at each call.
std::string ServersDir() {
  const char* s = std::getenv("VORN_SOURCE_DIR");
  return (s ? std::string(s) : std::string(VORN_DEFAULT_SOURCE_DIR)) + "/tests/servers";
}

// Azurite is stopped by folder and not by pid, because it is no child of the test. The destructor
// also runs when StartAzurite gives up after making the object. The folder is a member, so it
// still exists while the script runs.
Azurite::~Azurite() { (void)run(ServersDir() + "/azurite.sh stop " + dir.path()); }

std::string Azurite::endpoint() const { return "blob.localhost:" + std::to_string(port); }

std::unique_ptr<Azurite> StartAzurite(std::string* why) {
  // Checked ahead of the start so that a missing tool gives its own reason and not a vague start
  // failure.
  if (run("command -v node >/dev/null 2>&1") != 0) {
    *why = "node is not installed";
    return nullptr;
  }
  GuardTestProcess();  // azurite runs detached from the script that starts it
  auto a = std::make_unique<Azurite>();
  // The reason is put together before the return destroys a, because the log lies in a's folder.
  if (run(ServersDir() + "/azurite.sh start " + a->dir.path() + " >" + a->dir.path() + "/start.log 2>&1") != 0) {
    *why = "azurite did not start: " + readFile(a->dir.path() + "/start.log");
    return nullptr;
  }
  // Read once without polling: the start script has returned with success, so the port file must
  // be there by now.
  a->port = std::atoi(readFile(a->dir.path() + "/port").c_str());
  a->caFile = a->dir.path() + "/ca.pem";
  return a;
}

GCSFake::~GCSFake() { stopPeer(pid); }

std::string GCSFake::endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

// Runs the token script on the peer's credentials file at each call and gives what it prints, or
// the empty string when the script fails.
std::string GCSFake::AccessToken() const {
  const std::string out = dir.path() + "/token";
  if (run("/usr/bin/python3 " + ServersDir() + "/gcs_token.py " + dir.path() + "/credentials.json >" + out +
          " 2>/dev/null") != 0)
    return "";
  // The printed line ends with a newline that is not part of the token. The loop takes off
  // trailing "\n" and "\r" and stops on an empty string.
  std::string t = readFile(out);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

std::unique_ptr<GCSFake> StartGCSFake(const std::vector<std::string>& buckets, std::string* why) {
  if (run("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
    *why = "python3-cryptography is not installed";
    return nullptr;
  }
  auto g = std::make_unique<GCSFake>();
  // The option is repeated for each bucket: buckets a and b give "--bucket a --bucket b". The list
  // goes to exec without a shell, so the names need no quoting.
  std::vector<std::string> args = {ServersDir() + "/gcs_fake.py", "--dir", g->dir.path()};
  for (const auto& b : buckets) {
    args.push_back("--bucket");
    args.push_back(b);
  }
  auto pid = startPeer(g->dir.path() + "/log", "/usr/bin/python3", args);
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  // The pid is stored before the wait for the port. If the wait fails, the return destroys g, and
  // its destructor then stops the process that was started. The other starters keep the same
  // order.
  g->pid = *pid;
  g->port = waitPort(g->dir.path() + "/port");
  if (g->port == 0) {
    *why = "the GCS fake did not start: " + readFile(g->dir.path() + "/log");
    return nullptr;
  }
  // Read once, after the port file has appeared, so the peer has to write its credentials before
  // its port.
  g->credentialsJSON = readFile(g->dir.path() + "/credentials.json");
  return g;
}

HttpEcho::~HttpEcho() { stopPeer(pid); }

std::string HttpEcho::url() const { return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port); }

// Reads the log afresh at each call, so the text grows as requests arrive. It is empty while the
// peer has logged nothing.
std::string HttpEcho::Requests() const { return readFile(dir.path() + "/requests.jsonl"); }

// Writes a temporary file and renames it over reply.json in the same folder. The rename is atomic,
// so the running peer reads either the old reply or the whole new one. If the temporary file
// cannot be opened, the old reply stays.
void HttpEcho::Reply(const std::string& json) const {
  std::string tmp = dir.path() + "/reply.json.tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fwrite(json.data(), 1, json.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), (dir.path() + "/reply.json").c_str());
  }
}

std::unique_ptr<HttpEcho> StartHttpEcho(bool tls, std::string* why) {
  auto h = std::make_unique<HttpEcho>();
  h->tls = tls;
  const std::string d = h->dir.path();
  std::vector<std::string> args = {ServersDir() + "/http_echo.py", "--dir", d};
  if (tls) {
    h->caFile = d + "/cert.pem";
    // The certificate is self-signed, so the one file is both what the server presents and what a
    // client trusts through caFile. The IP entry in subjectAltName is needed because url() names
    // the host by address, and TLS clients check an address against that field.
    if (run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
            "subjectAltName=IP:127.0.0.1 -keyout " +
            d + "/key.pem -out " + h->caFile + " >/dev/null 2>&1") != 0) {
      *why = "openssl could not make the certificate";
      return nullptr;
    }
    args.insert(args.end(), {"--cert", h->caFile, "--key", d + "/key.pem"});
  }
  auto pid = startPeer(d + "/log", "/usr/bin/python3", args);
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  h->pid = *pid;
  h->port = waitPort(d + "/port");
  if (h->port == 0) {
    *why = "the HTTP peer did not start: " + readFile(d + "/log");
    return nullptr;
  }
  return h;
}

// Binds to port 0 on loopback, which makes the kernel choose a free port, and reads the choice
// back with getsockname. The port is not reserved once the socket closes, so the caller should use
// it soon. A failed step gives 0.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Listens and does not accept. The kernel completes handshakes on its own, so a client connects
// and then gets no answer. The port is set once socket, bind, listen and getsockname have all
// succeeded.
SilentListener::SilentListener(int backlog) {
  fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), backlog) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
}

// Opens connections to l, one at a time, until its accept queue is over its bound, and hands the
// open sockets to the caller. With a bound of 1 the loop sees lengths 0 and 1, connects each time,
// then sees 2 > 1 and stops with two sockets held.
std::vector<platform::UniqueFd> FillAcceptQueue(const SilentListener& l) {
  // For a listening socket TCP_INFO gives the accept queue's length (tcpi_unacked) and its bound
  // (tcpi_sacked); the system refuses new requests once the length passes the bound.
  auto queued = [&](tcp_info& ti) {
    socklen_t len = sizeof ti;
    return ::getsockopt(l.fd.get(), IPPROTO_TCP, TCP_INFO, &ti, &len) == 0;
  };
  std::vector<platform::UniqueFd> held;
  // The cap ends the loop for a listener with a large backlog, so the queue may then still have
  // room.
  for (int k = 0; k < 256; ++k) {
    tcp_info ti{};
    if (!queued(ti) || ti.tcpi_unacked > ti.tcpi_sacked) break;
    // The length before this connection. The wait below needs it to rise, so connections are
    // counted one by one and the check at the top of the loop does not run on a stale length.
    const auto before = ti.tcpi_unacked;
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    // The socket is non-blocking, so EINPROGRESS is the normal result and the handshake goes on in
    // the kernel.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) break;
    // Kept before the wait, so the socket stays open during its handshake and is still returned if
    // the wait times out.
    held.push_back(std::move(fd));
    // The queue holds the connection once its handshake is done, however long a loaded machine takes.
    if (!testsupport::WaitFor([&] {
          tcp_info now{};
          return queued(now) && now.tcpi_unacked > before;
        }))
      break;
  }
  return held;
}

namespace {

// asUser runs a shell command as the account when the tests run as root.
std::string asUser(const std::string& account, const std::string& cmd) {
  // PostgreSQL refuses to run as root, hence the change of account. The command is put between
  // single quotes, so cmd must hold none itself; callers use double quotes inside it. Redirections
  // in cmd are carried out by the account's shell, so the account needs write access to the log's
  // folder.
  if (::geteuid() != 0) return cmd;
  return "/usr/sbin/runuser -u " + account + " -- /bin/sh -c '" + cmd + "'";
}

// The server tools are called by this full path, which carries the major version. A move to
// another PostgreSQL version has to change it here.
const char* kPgBin = "/usr/lib/postgresql/15/bin";

}  // namespace

DatabasePeer::~DatabasePeer() {
  // pg_ctl put the server in the background and StartPostgres stores no pid, so the server is
  // found through its data folder. Immediate mode skips the orderly shutdown, which costs nothing
  // because the data goes with the folder.
  if (kind == "postgres")
    (void)run(asUser("postgres",
                     std::string(kPgBin) + "/pg_ctl -D " + dir.path() + "/data -m immediate stop >/dev/null 2>&1"));
  stopPeer(pid);
}

std::string DatabasePeer::connstr() const {
  if (kind == "postgres")
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=vorn password=vorn-pass dbname=vorn sslmode=disable";
  if (kind == "firebird") return "vorn:vorn-pass@127.0.0.1:" + std::to_string(port) + dir.path() + "/data/vorn.fdb";
  return "vorn:vorn-pass@tcp(127.0.0.1:" + std::to_string(port) + ")/vorn";
}

std::unique_ptr<DatabasePeer> StartPostgres(std::string* why) {
  if (::access((std::string(kPgBin) + "/initdb").c_str(), X_OK) != 0) {
    *why = "PostgreSQL is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  auto p = std::make_unique<DatabasePeer>();
  p->kind = "postgres";
  const std::string d = p->dir.path();
  // When the tests run as root the new folder is root's, and the postgres account has to create
  // the data folder and the logs in it.
  if (::geteuid() == 0) (void)run("chown postgres " + d);
  {
    // The block closes the file, and so flushes it, before initdb reads it. The chmod after it
    // lets the postgres account read a file that root may have written.
    std::ofstream pw(d + "/pw");
    pw << "vorn-pass\n";
  }
  (void)run("chmod 644 " + d + "/pw");
  p->port = FreeLoopbackPort();
  std::string bin = kPgBin;
  if (run(asUser("postgres", bin + "/initdb -D " + d + "/data -U vorn --auth=scram-sha-256 --pwfile=" + d + "/pw >" +
                                 d + "/initdb.log 2>&1")) != 0) {
    *why = "initdb failed: " + readFile(d + "/initdb.log");
    return nullptr;
  }
  // -w makes pg_ctl wait until the server takes connections, so psql can follow at once. -k puts
  // the Unix socket into the peer's folder and not the system-wide one. The escaped double quotes
  // keep the server options one word inside the single quotes of asUser.
  if (run(asUser("postgres", bin + "/pg_ctl -D " + d + "/data -l " + d + "/pg.log -w -o \"-p " +
                                 std::to_string(p->port) + " -k " + d +
                                 " -c listen_addresses=127.0.0.1\" start >/dev/null 2>&1")) != 0) {
    *why = "PostgreSQL did not start: " + readFile(d + "/pg.log");
    return nullptr;
  }
  // Connects to the built-in postgres database because vorn does not exist yet. This runs as the
  // test's own account over TCP, which also tries the password login that the tests will use.
  if (run("PGPASSWORD=vorn-pass " + bin + "/psql -h 127.0.0.1 -p " + std::to_string(p->port) +
          " -U vorn -d postgres -qc 'CREATE DATABASE vorn' >/dev/null 2>&1") != 0) {
    *why = "could not create the database: " + readFile(d + "/pg.log");
    return nullptr;
  }
  return p;
}

std::unique_ptr<DatabasePeer> StartMariaDB(std::string* why) {
  if (::access("/usr/sbin/mariadbd", X_OK) != 0) {
    *why = "MariaDB is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  auto p = std::make_unique<DatabasePeer>();
  p->kind = "mariadb";
  const std::string d = p->dir.path();
  // mariadbd does not run as root unless it is told which user to take. The installer gets the
  // same user, so the server can write the files the installer made. The leading space is there
  // because the text is appended to a command.
  std::string user = ::geteuid() == 0 ? " --user=mysql" : "";
  // The server's temporary tables go in the peer's own folder rather than the shared /tmp, so
  // they are the peer's alone and go with it.
  const std::string tmp = d + "/tmp";
  if (std::error_code ec; !std::filesystem::create_directory(tmp, ec)) {
    *why = "could not make " + tmp + ": " + ec.message();
    return nullptr;
  }
  // Both folders were made by this process, so as root they have to be handed to mysql before the
  // installer writes into them.
  if (::geteuid() == 0) (void)run("chown mysql " + d + " " + tmp);
  // The "normal" method gives root a login without a password. The default ties root to the system
  // account of that name, and the client below would fail when the tests run as another user.
  if (run("mariadb-install-db --no-defaults --datadir=" + d + "/data --tmpdir=" + tmp +
          " --auth-root-authentication-method=normal" + user + " >" + d + "/install.log 2>&1") != 0) {
    *why = "mariadb-install-db failed: " + readFile(d + "/install.log");
    return nullptr;
  }
  p->port = FreeLoopbackPort();
  // MariaDB accepts --no-defaults as the first argument alone. It keeps the machine's own
  // configuration files out of the test server.
  std::vector<std::string> args = {
      "--no-defaults",           "--datadir=" + d + "/data",          "--tmpdir=" + tmp,
      "--socket=" + d + "/sock", "--port=" + std::to_string(p->port), "--bind-address=127.0.0.1",
      "--skip-log-bin",          "--pid-file=" + d + "/pid"};
  if (::geteuid() == 0) args.push_back("--user=mysql");
  auto pid = startPeer(d + "/log", "/usr/sbin/mariadbd", args);
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  p->pid = *pid;
  std::string client = "mariadb --no-defaults -uroot --socket=" + d + "/sock";
  // Runs a real query as the probe, which shows that the server answers and not just that its
  // socket file exists.
  const bool up = testsupport::WaitFor([&] { return run(client + " -e 'SELECT 1' >/dev/null 2>&1") == 0; },
                                       std::chrono::seconds(30));
  // After a timeout the setup statements are skipped and the same reason is given. The account is
  // made for '%' and for 'localhost' because MariaDB prefers the more specific host, so another
  // 'localhost' entry could otherwise win for a local client.
  if (!up ||
      run(client + " -e \"CREATE DATABASE vorn; CREATE USER 'vorn'@'%' IDENTIFIED BY 'vorn-pass'; "
                   "CREATE USER 'vorn'@'localhost' IDENTIFIED BY 'vorn-pass'; GRANT ALL ON vorn.* TO 'vorn'@'%'; "
                   "GRANT ALL ON vorn.* TO 'vorn'@'localhost';\" >/dev/null 2>&1") != 0) {
    *why = "MariaDB did not start: " + readFile(d + "/log");
    return nullptr;
  }
  return p;
}

std::unique_ptr<DatabasePeer> StartFirebird(std::string* why) {
  if (::access("/usr/sbin/firebird", X_OK) != 0) {
    *why = "the Firebird server is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  auto p = std::make_unique<DatabasePeer>();
  p->kind = "firebird";
  const std::string d = p->dir.path();
  if (run(ServersDir() + "/firebird.sh prepare " + d + " >" + d + "/prepare.log 2>&1") != 0) {
    *why = "firebird.sh prepare failed: " + readFile(d + "/prepare.log") + readFile(d + "/prepare-isql.log");
    return nullptr;
  }
  // The script stays in the foreground as the test's child, and its separate "wait" command below
  // takes the place of polling for the port file.
  auto pid = startPeer(d + "/server.log", "/bin/bash", {ServersDir() + "/firebird.sh", "run", d});
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  p->pid = *pid;
  // The reason joins three logs, since the failure may show in the wait script, the run script or
  // the server. A log that was not written adds nothing.
  if (run(ServersDir() + "/firebird.sh wait " + d + " >" + d + "/wait.log 2>&1") != 0) {
    *why = "Firebird did not start: " + readFile(d + "/wait.log") + readFile(d + "/server.log") +
           readFile(d + "/root/firebird.log");
    return nullptr;
  }
  p->port = std::atoi(readFile(d + "/port").c_str());
  return p;
}

bool MakeCertificate(const std::string& folder) {
  return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
             "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
             folder + "/key.pem -out " + folder + "/cert.pem >/dev/null 2>&1") == 0;
}

SmtpPeer::~SmtpPeer() { stopPeer(pid); }

std::vector<std::string> SmtpPeer::Mails() const {
  std::vector<std::string> out;
  // Mails are numbered from 1, and the first missing or empty file ends the list. With mail-1 and
  // mail-2 present and no mail-3, two texts come back in order.
  for (int i = 1;; ++i) {
    std::string m = readFile(dir.path() + "/mail-" + std::to_string(i) + ".json");
    if (m.empty()) return out;
    out.push_back(m);
  }
}

std::unique_ptr<SmtpPeer> StartSmtpPeer(const std::string& mode, const std::string& mechs, const std::string& caFile,
                                        const std::string& keyFile, std::string* why) {
  if (run("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0) {
    *why = "python3-aiosmtpd is not installed";
    return nullptr;
  }
  auto p = std::make_unique<SmtpPeer>();
  const std::string d = p->dir.path();
  std::vector<std::string> args = {ServersDir() + "/smtp_peer.py", "--dir", d, "--mode", mode, "--mechs", mechs};
  // An empty caFile starts the peer without a certificate, and keyFile is then ignored.
  if (!caFile.empty()) {
    p->caFile = caFile;
    args.insert(args.end(), {"--cert", caFile, "--key", keyFile});
  }
  auto pid = startPeer(d + "/log", "/usr/bin/python3", args);
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  p->pid = *pid;
  p->port = waitPort(d + "/port");
  if (p->port == 0) {
    *why = "the SMTP peer did not start: " + readFile(d + "/log");
    return nullptr;
  }
  return p;
}

CutProxy::~CutProxy() { stopPeer(pid); }
// Asks the proxy by signal to cut its connections and returns when it has counted the cut, or at
// the wait's deadline. The caller is not told which of the two happened.
void CutProxy::CutAll() const {
  if (pid <= 0) return;
  const std::string cuts = dir.path() + "/cuts";
  // Read before the signal: a count read afterwards could already include this cut, and the wait
  // would then look for one more. With 2 in the file the wait ends at 3; a file that is not there
  // yet counts as 0.
  const int before = std::atoi(readFile(cuts).c_str());
  ::kill(pid, SIGUSR1);
  (void)testsupport::WaitFor([&] { return std::atoi(readFile(cuts).c_str()) > before; });
}

// A stop signal is taken by one thread of the process, which then stops the others; until every
// one stands still, a thread may still forward bytes. Each thread's state is the field after the
// parenthesised name in /proc/PID/task/TID/stat ("T" once stopped).
void CutProxy::Pause() const {
  if (pid <= 0) return;
  ::kill(pid, SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  (void)testsupport::WaitFor(
      [&] {
        // Worked out anew at each poll, because one thread that still runs is enough to go round
        // again.
        bool still = true;
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
          const std::string st = readFile(t.path().string() + "/stat");
          const size_t close = st.rfind(')');
          // Both 'T' (stopped) and 't' (stopped by a tracer) count as standing still. A thread
          // that ends between the listing and the read gives an empty text, which counts as not
          // still, so the next poll lists the threads again.
          if (close == std::string::npos || close + 2 >= st.size() || (st[close + 2] != 'T' && st[close + 2] != 't'))
            still = false;
        }
        // An error means that the task folder could not be listed, as when the process is gone,
        // and there is then nothing to wait for.
        return ec || still;
      },
      std::chrono::seconds(10));
}

// Undoes Pause. A paused proxy may also be destroyed without it, because stopPeer sends SIGCONT
// itself.
void CutProxy::Resume() const {
  if (pid > 0) ::kill(pid, SIGCONT);
}

std::unique_ptr<CutProxy> StartCutProxy(int target, long down, long up, std::string* why) {
  auto p = std::make_unique<CutProxy>();
  auto pid = startPeer(p->dir.path() + "/log", "/usr/bin/python3",
                       {ServersDir() + "/cut_proxy.py", "--target", std::to_string(target), "--dir", p->dir.path(),
                        "--down", std::to_string(down), "--up", std::to_string(up)});
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  p->pid = *pid;
  p->port = waitPort(p->dir.path() + "/port");
  if (p->port == 0) {
    *why = "the proxy did not start: " + readFile(p->dir.path() + "/log");
    return nullptr;
  }
  return p;
}

namespace {

// startScript starts one of the Python peers with "--dir dir" and its own arguments and waits
// for the port it writes; false with the reason when it does not come up.
bool startScript(const std::string& dir, const std::string& script, std::vector<std::string> args, int& pid, int& port,
                 std::string* why) {
  // Python needs the script's path ahead of the script's own options. {"--cert", c} becomes
  // {script, "--dir", dir, "--cert", c}.
  args.insert(args.begin(), {ServersDir() + "/" + script, "--dir", dir});
  auto p = startPeer(dir + "/log", "/usr/bin/python3", args);
  if (!p) {
    *why = p.error().Message();
    return false;
  }
  // pid refers to the caller's object, so storing it before the wait lets that object's destructor
  // stop the process if the port does not appear.
  pid = *p;
  port = waitPort(dir + "/port");
  if (port == 0) {
    *why = script + " did not start: " + readFile(dir + "/log");
    return false;
  }
  return true;
}

}  // namespace

AzureRecorder::~AzureRecorder() { stopPeer(pid); }

std::string AzureRecorder::Requests() const { return readFile(dir.path() + "/requests.jsonl"); }

std::unique_ptr<AzureRecorder> StartAzureRecorder(std::string* why) {
  auto r = std::make_unique<AzureRecorder>();
  const std::string d = r->dir.path();
  r->caFile = d + "/ca.pem";
  // The wildcard stands for one label in front of blob.localhost, so a single certificate serves
  // whatever account name a test puts there.
  if (run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=blob.localhost -addext "
          "subjectAltName=DNS:*.blob.localhost -keyout " +
          d + "/key.pem -out " + r->caFile + " >/dev/null 2>&1") != 0) {
    *why = "openssl could not make a certificate";
    return nullptr;
  }
  if (!startScript(d, "azure_recorder.py", {"--cert", r->caFile, "--key", d + "/key.pem"}, r->pid, r->port, why))
    return nullptr;
  return r;
}

S3Recorder::~S3Recorder() { stopPeer(pid); }

std::string S3Recorder::endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
std::string S3Recorder::Requests() const { return readFile(dir.path() + "/requests.jsonl"); }

std::unique_ptr<S3Recorder> StartS3Recorder(const std::string& secret, std::string* why) {
  if (run("/usr/bin/python3 -c 'import botocore' >/dev/null 2>&1") != 0) {
    *why = "python3-botocore is not installed";
    return nullptr;
  }
  auto r = std::make_unique<S3Recorder>();
  const std::string d = r->dir.path();
  if (!startScript(d, "s3_recorder.py", {"--secret", secret}, r->pid, r->port, why)) return nullptr;
  return r;
}

S3rver::~S3rver() { stopPeer(pid); }

std::string S3rver::endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

std::unique_ptr<S3rver> StartS3rver(const std::vector<std::string>& buckets, std::string* why) {
  if (run("command -v node >/dev/null 2>&1") != 0) {
    *why = "node is not installed";
    return nullptr;
  }
  const std::string bin = ServersDir() + "/node_modules/s3rver/bin/s3rver.js";
  if (!std::filesystem::exists(bin)) {
    *why = "s3rver is not installed (npm ci in tests/servers)";
    return nullptr;
  }
  auto s = std::make_unique<S3rver>();
  std::filesystem::create_directories(s->dir.path() + "/data");
  // The port is picked free and then released for the server, so another test can take it in
  // between: the server then fails to bind and the port answers for someone else. A start counts
  // only when our process is still alive and the port answers with a bucket listing; otherwise it
  // is tried again on another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port = FreeLoopbackPort();
    // Its continuation tokens use a cipher that Node's OpenSSL 3 keeps in the legacy provider.
    std::vector<std::string> args = {"NODE_OPTIONS=--openssl-legacy-provider",
                                     "node",
                                     bin,
                                     "-d",
                                     s->dir.path() + "/data",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(s->port),
                                     "--silent"};
    for (const auto& b : buckets) {
      args.push_back("--configure-bucket");
      args.push_back(b);
    }
    // env sets NODE_OPTIONS for this program alone and then replaces itself with node, so the pid
    // stays that of the server.
    auto pid = startPeer(s->dir.path() + "/log", "env", args);
    if (!pid) {
      *why = pid.error().Message();
      return nullptr;
    }
    s->pid = *pid;
    // The exit status of the pipeline is grep's, so 0 means that a bucket listing came back and
    // not just that something answered. The 2 s limit keeps one silent connection from using up
    // the whole wait.
    const std::string probe = "curl -s --max-time 2 http://127.0.0.1:" + std::to_string(s->port) +
                              "/ 2>/dev/null | grep -q ListAllMyBucketsResult";
    // The wait ends early when the server has died, as after a failed bind. The second gone check
    // covers a server that dies while the probe runs, when the answer may have come from another
    // program on that port.
    bool serves = false;
    (void)testsupport::WaitFor([&] { return gone(s->pid) || (serves = run(probe) == 0 && !gone(s->pid)); },
                               std::chrono::seconds(20));
    if (serves) return s;
    ::kill(s->pid, SIGTERM);
    // Cleared so that the destructor does not signal the pid of an attempt that has been given up.
    s->pid = 0;
  }
  *why = "s3rver did not start: " + readFile(s->dir.path() + "/log");
  return nullptr;
}

Sshd::~Sshd() { stopPeer(pid); }

std::unique_ptr<Sshd> StartSshd(std::string* why) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) {
    *why = "openssh-server is not installed";
    return nullptr;
  }
  if (::geteuid() != 0) {
    *why = "the test sshd needs root for its accounts";
    return nullptr;
  }
  auto s = std::make_unique<Sshd>();
  const std::string d = s->dir.path();
  if (run(ServersDir() + "/sshd.sh prepare " + d + " >" + d + "/prepare.log 2>&1") != 0) {
    *why = "sshd.sh prepare failed: " + readFile(d + "/prepare.log");
    return nullptr;
  }
  s->port = std::atoi(readFile(d + "/port").c_str());
  s->password = readFile(d + "/password");
  s->root = d + "/root";
  s->hostKeyPub = readFile(d + "/host_ed25519.pub");
  // ssh-keygen prints the key length, the fingerprint and a comment. cut keeps the second field,
  // such as "SHA256:abc", and tr drops the newline so that the file can be compared as it is.
  if (run("ssh-keygen -l -E sha256 -f " + d + "/host_ed25519.pub | cut -d' ' -f2 | tr -d '\\n' >" + d +
          "/host_sha256") != 0) {
    *why = "ssh-keygen could not read the host key";
    return nullptr;
  }
  s->hostKeySHA256 = readFile(d + "/host_sha256");
  s->userKey = readFile(d + "/user_ed25519");
  s->userKeyPass = readFile(d + "/user_pass_ed25519");
  s->keyPass = readFile(d + "/key_pass");
  // This key is handed over as a path, while userKey and userKeyPass above hold the contents of
  // their files.
  s->userRSAKeyFile = d + "/user_rsa";
  // -D keeps sshd in the foreground, so the pid stored is the server's own and can be stopped. -e
  // sends its messages to standard error, which startPeer directs into the log.
  auto pid = startPeer(d + "/log", "/usr/sbin/sshd", {"-D", "-e", "-f", d + "/sshd_config"});
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  s->pid = *pid;
  // /dev/tcp is a feature of bash, hence the explicit bash inside the system shell. The subshell
  // opens the connection and closes it on exit, so success means that the port is listening.
  if (testsupport::WaitFor(
          [&] { return run("bash -c '(echo >/dev/tcp/127.0.0.1/" + std::to_string(s->port) + ") 2>/dev/null'") == 0; },
          std::chrono::seconds(10)))
    return s;
  *why = "sshd did not start: " + readFile(d + "/log");
  return nullptr;
}

HTTPStub::~HTTPStub() { stopPeer(pid); }
// The stub does not remember how it was started, so tls must match the value given to
// StartHTTPStub.
std::string HTTPStub::endpoint(bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

std::unique_ptr<HTTPStub> StartHTTPStub(int status, bool tls, std::string* why) {
  auto h = std::make_unique<HTTPStub>();
  const std::string d = h->dir.path();
  std::vector<std::string> args = {ServersDir() + "/http_stub.py", "--dir", d, "--status", std::to_string(status)};
  if (tls) {
    // Unlike the certificate in StartHttpEcho, this one has no address in subjectAltName, and its
    // path is not stored in the object.
    if (run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + d + "/key.pem -out " +
            d + "/cert.pem >/dev/null 2>&1") != 0) {
      *why = "openssl could not make a certificate";
      return nullptr;
    }
    args.insert(args.end(), {"--cert", d + "/cert.pem", "--key", d + "/key.pem"});
  }
  auto pid = startPeer(d + "/log", "/usr/bin/python3", args);
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  h->pid = *pid;
  h->port = waitPort(d + "/port");
  if (h->port == 0) {
    *why = "the HTTP stub did not start: " + readFile(d + "/log");
    return nullptr;
  }
  return h;
}

PlainSftp::~PlainSftp() { stopPeer(pid); }

std::unique_ptr<PlainSftp> StartPlainSftp(std::string* why) {
  if (run("/usr/bin/python3 -c 'import paramiko' 2>/dev/null") != 0) {
    *why = "python3-paramiko is not installed";
    return nullptr;
  }
  auto p = std::make_unique<PlainSftp>();
  auto pid = startPeer(p->dir.path() + "/log", "/usr/bin/python3",
                       {ServersDir() + "/sftp_plain.py", "--dir", p->dir.path(), "--password", p->password});
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  p->pid = *pid;
  p->port = waitPort(p->dir.path() + "/port");
  if (p->port == 0) {
    *why = "the SFTP server did not start: " + readFile(p->dir.path() + "/log");
    return nullptr;
  }
  p->fingerprint = readFile(p->dir.path() + "/fingerprint");
  return p;
}

FtpServer::~FtpServer() { stopPeer(pid); }

std::unique_ptr<FtpServer> StartFtpServer(const std::string& kind, std::string* why) {
  auto s = std::make_unique<FtpServer>();
  const std::string d = s->dir.path();
  s->root = d + "/root";
  // rfind with position 0 tests for the prefix. Such a kind runs the Python server with the rest
  // of the text as its mode, so "py-x" gives mode "x". Other kinds go to vsftpd, which needs root.
  if (kind.rfind("py-", 0) == 0) {
    if (run("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) {
      *why = "python3-pyftpdlib is not installed";
      return nullptr;
    }
    s->password = "vorn-ftp-test-password";
    auto pid = startPeer(d + "/log", "/usr/bin/python3",
                         {ServersDir() + "/ftp_peer.py", "--dir", d, "--user", s->user, "--password", s->password,
                          "--mode", kind.substr(3)});
    if (!pid) {
      *why = pid.error().Message();
      return nullptr;
    }
    s->pid = *pid;
    s->port = waitPort(d + "/port");
    if (s->port == 0) {
      *why = "the FTP server did not start: " + readFile(d + "/log");
      return nullptr;
    }
    return s;
  }
  if (!std::filesystem::exists("/usr/sbin/vsftpd")) {
    *why = "vsftpd is not installed";
    return nullptr;
  }
  if (::geteuid() != 0) {
    *why = "the test vsftpd needs root for its account";
    return nullptr;
  }
  if (run(ServersDir() + "/vsftpd.sh prepare " + d + " " + kind + " >" + d + "/prepare.log 2>&1") != 0) {
    *why = "vsftpd.sh prepare failed: " + readFile(d + "/prepare.log");
    return nullptr;
  }
  s->port = std::atoi(readFile(d + "/port").c_str());
  s->password = readFile(d + "/password");
  // Every kind but "plain" publishes the server's certificate for clients to trust.
  if (kind != "plain") s->caFile = d + "/cert.pem";
  auto pid = startPeer(d + "/log", "/usr/sbin/vsftpd", {d + "/vsftpd.conf"});
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  s->pid = *pid;
  if (testsupport::WaitFor(
          [&] { return run("bash -c '(echo >/dev/tcp/127.0.0.1/" + std::to_string(s->port) + ") 2>/dev/null'") == 0; },
          std::chrono::seconds(10)))
    return s;
  *why = "vsftpd did not start: " + readFile(d + "/log");
  return nullptr;
}

}  // namespace vorn::testservers

namespace vorn::testservers {

// The stop script runs first, while the process started by StartRabbitMQ is still there, and
// stopPeer then ends what is left of it. Since this also runs after a failed prepare, the script
// must cope with a folder whose server did not start.
RabbitMQ::~RabbitMQ() {
  (void)run(ServersDir() + "/rabbitmq.sh stop " + dir.path());
  stopPeer(pid);
}

std::unique_ptr<RabbitMQ> StartRabbitMQ(std::string* why) {
  if (!std::filesystem::exists("/usr/lib/rabbitmq/bin/rabbitmq-server")) {
    *why = "rabbitmq-server is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  auto r = std::make_unique<RabbitMQ>();
  const std::string d = r->dir.path();
  if (run(ServersDir() + "/rabbitmq.sh prepare " + d + " >" + d + "/prepare.log 2>&1") != 0) {
    *why = "rabbitmq.sh prepare failed: " + readFile(d + "/prepare.log");
    return nullptr;
  }
  auto pid = startPeer(d + "/server.log", "/bin/bash", {ServersDir() + "/rabbitmq.sh", "run", d});
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  r->pid = *pid;
  if (run(ServersDir() + "/rabbitmq.sh wait " + d + " >" + d + "/wait.log 2>&1") != 0) {
    *why = "RabbitMQ did not start: " + readFile(d + "/wait.log") + readFile(d + "/server.log");
    return nullptr;
  }
  // The ports and the password are read after the wait script has succeeded, so prepare or run
  // must have written these files by then.
  r->port = std::atoi(readFile(d + "/port").c_str());
  r->tlsPort = std::atoi(readFile(d + "/tls_port").c_str());
  r->password = readFile(d + "/password");
  r->caFile = d + "/cert.pem";
  return r;
}

}  // namespace vorn::testservers
