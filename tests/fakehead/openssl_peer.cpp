/*
 * Runs the openssl command as a child process, either as a server that lives as long as its owning
 * object or as a client whose output is collected until it exits. Both paths start the child
 * through the same fork-and-exec helper and reap it with waitpid. The server path first picks a
 * port, then polls it by connecting until the child listens, exits or ten seconds pass.
 */
#include "tests/fakehead/openssl_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/wait.h"

namespace vorn::fakehead {

// Binding with port 0 lets the kernel choose; getsockname then reads the choice back.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Returns the child's pid, or -1 when fork fails. A negative outFd sends the child's output to
// /dev/null.
int spawn(const std::vector<std::string>& argv, int outFd) {
  int pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the peer ends with the test, however that ends
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(outFd >= 0 ? outFd : devnull, 1);
    ::dup2(outFd >= 0 ? outFd : devnull, 2);
    // execvp needs a null-terminated pointer array; the pointers borrow from argv, which outlives
    // the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}
}  // namespace

Result<std::unique_ptr<OpenSSLServer>> OpenSSLServer::Start(const std::vector<std::string>& args) {
  int port = FreePort();
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  int pid = spawn(argv, -1);
  if (pid < 0) return Unexpected(Error::New("openssl s_server: cannot start"));
  std::unique_ptr<OpenSSLServer> s(new OpenSSLServer(pid, port));
  bool listens = false, exited = false;
  (void)testsupport::WaitFor(
      [&] {
        if ((listens = accepts(port))) return true;
        int status = 0;
        // WNOHANG gives 0 while the child runs, so polling goes on; its pid means it has exited
        // and is now reaped.
        return exited = ::waitpid(pid, &status, WNOHANG) == pid;
      },
      std::chrono::seconds(10));
  if (listens) return s;
  if (exited) {
    // Already reaped, so the destructor must not signal or wait for this pid.
    s->pid_ = -1;
    return Unexpected(Error::New("openssl s_server: exited at start"));
  }
  return Unexpected(Error::New("openssl s_server: does not listen"));
}

OpenSSLServer::~OpenSSLServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

ClientRun RunOpenSSLClient(const std::string& addr, const std::vector<std::string>& args) {
  int p[2];
  ClientRun out;
  if (::pipe(p) != 0) return out;
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", addr};
  argv.insert(argv.end(), args.begin(), args.end());
  int pid = spawn(argv, p[1]);
  ::close(p[1]);
  char buf[4096];
  // Drains the pipe before waiting for the child, which would otherwise block once the pipe is
  // full.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.output.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed exec shows as 127, death by a signal as -1.
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace vorn::fakehead
