// systemd_service.cpp — the service manager over systemctl and unit files, and sd_notify.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "base/format.h"
#include "base/parse_int.h"
#include "platform/file_io.h"
#include "platform/spawn.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"
#include "platform/systemd_unit.h"

extern char** environ;

namespace vorn::platform {

namespace {

constexpr const char* kUnitDir = "/etc/systemd/system";
constexpr size_t kMaxToolOutput = size_t{1} << 20;

std::string unitName(std::string_view name) { return std::string(name) + ".service"; }
std::string unitPath(std::string_view name) { return std::string(kUnitDir) + "/" + unitName(name); }

struct runResult {
  // Stays -1 when systemctl never ran, so runError reports a failure in that case too.
  int code = -1;
  std::string out;  // standard output and error together
};

// run starts systemctl with args and collects what it writes; no descriptor of ours goes along.
runResult run(const std::vector<std::string>& args) {
  runResult r;
  std::string prog = FindInPath("systemctl");
  if (prog.empty()) {
    r.out = "systemctl was not found";
    return r;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  UniqueFd readEnd(p[0]), writeEnd(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies on 1 and 2 lose the close-on-exec flag, while both original pipe ends keep it and
  // vanish in the child at exec.
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv = {prog};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers reach into argv's strings, so argv must not change or go away before the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.reset();  // the program holds the only write end now, so its exit ends the read
  if (rc != 0) {
    r.out = ErrnoText(rc);
    return r;
  }
  {
    // systemctl prints a few lines; a run that prints more than kMaxToolOutput keeps none of it.
    // The read end closes before the wait, so such a program ends on the closed pipe.
    FdReader out(std::move(readEnd));
    auto all = ReadAll(out, kMaxToolOutput);
    if (all) r.out = std::move(*all);
  }
  int st = 0;
  // A signal can interrupt the wait; trying again keeps the child from being left as a zombie and
  // st from being read unset.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit status; 128 stands in for it, so it still counts as a
  // failure.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  return r;
}

// Exit code 0 is success whatever was printed. Otherwise refusals are recognised by their text,
// since the exit code alone does not tell them apart here, and the rest becomes "what: output", or
// "what: exit status 4" when nothing was printed.
Error runError(const runResult& r, const std::string& what) {
  if (r.code == 0) return {};
  if (r.out.find("Access denied") != std::string::npos || r.out.find("authentication required") != std::string::npos ||
      r.out.find("Permission denied") != std::string::npos)
    return ErrServiceAccessDenied;
  std::string text = r.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Errorf("%s: %s", what, text.empty() ? "exit status " + std::to_string(r.code) : text);
}

// parseExecStart splits an ExecStart value written by SystemdUnitText back into its words.
std::vector<std::string> parseExecStart(std::string_view v) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && v[i] == ' ') ++i;
    if (i >= v.size()) break;
    std::string w;
    if (v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // Undoes SystemdQuote's backslashes: the character after one is taken as it is, so an
        // escaped quote does not end the word.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        w += v[i];
      }
      ++i;
    } else {
      for (; i < v.size() && v[i] != ' '; ++i) w += v[i];
    }
    std::string plain;
    for (size_t k = 0; k < w.size(); ++k) {
      plain += w[k];
      // Collapses the doubling SystemdQuote adds: "50%%" becomes "50%". Unquoted words hold
      // neither sign when SystemdUnitText wrote them, so they pass unchanged.
      if ((w[k] == '%' || w[k] == '$') && k + 1 < w.size() && w[k + 1] == w[k]) ++k;
    }
    out.push_back(plain);
  }
  return out;
}

class systemdServiceManager final : public ServiceManager {
 public:
  Error CreateService(const ServiceConfig& cfg) override {
    if (OpenService(cfg.Name)) return ErrServiceExists;
    return write(cfg, true);
  }

  Result<ServiceConfig> OpenService(std::string_view name) override {
    // The unit file is the only record of a registration; nothing is cached, so each call sees the
    // file as it is now.
    auto text = ReadStateFile(unitPath(name));
    if (!text) {
      if (Is(text.error(), ErrNotExist)) return Unexpected(ErrServiceDoesNotExist);
      return Unexpected(Is(text.error(), ErrPermission) ? ErrServiceAccessDenied : text.error());
    }
    ServiceConfig c;
    c.Name = std::string(name);
    // Manual start is the default, and only a WantedBy line turns it into automatic start.
    c.StartType = ServiceDemandStart;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      // Section headers and blank lines hold no '=' and are skipped.
      if (eq == std::string::npos) continue;
      // Splits at the first '=', so a value such as an argument "--mode=x" keeps its own.
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      // A registration without a display name comes back with its service name here, because
      // SystemdUnitText writes the name in its place.
      if (k == "Description") c.DisplayName = v;
      if (k == "X-VornDescription") c.Description = v;
      if (k == "ExecStart") c.CommandLine = parseExecStart(v);
      if (k == "RestartSec") c.RestartDelays = {std::chrono::milliseconds(ParseLeadingInt64(v) * 1000)};  // "5" or "5s"
      if (k == "WantedBy") c.StartType = ServiceAutoStart;
    }
    return c;
  }

  Error UpdateService(const ServiceConfig& cfg) override {
    if (auto c = OpenService(cfg.Name); !c) return c.error();
    return write(cfg, false);
  }

  Error SetRecoveryActions(std::string_view name, const std::vector<std::chrono::milliseconds>& delays,
                           std::chrono::seconds resetPeriod) override {
    auto c = OpenService(name);
    if (!c) return c.error();
    // Only the first delay reaches the unit file, and the reset period is not written at all, so
    // OpenService later gives back one delay. An empty list removes the restart lines.
    c->RestartDelays = delays;
    c->ResetPeriod = resetPeriod;
    return write(*c, false);
  }

  Error DeleteService(std::string_view name) override {
    if (auto c = OpenService(name); !c) return c.error();
    (void)run({"disable", unitName(name)});
    // The file goes only after "disable" has run, while systemd could still read its install
    // section. The result of that command is ignored, so a failed disable does not stop the
    // removal.
    if (::unlink(unitPath(name).c_str()) != 0) {
      Error err = SysError("remove", unitPath(name), errno);
      return Is(err, ErrPermission) ? ErrServiceAccessDenied : err;
    }
    // Without the reload systemd would go on using the unit it had already loaded.
    return runError(run({"daemon-reload"}), "systemctl daemon-reload");
  }

  Error StartService(std::string_view name, const std::vector<std::string>&) override {
    auto st = QueryServiceStatus(name);
    if (!st) return st.error();
    // Anything but stopped is refused, so a service that is still starting or stopping also counts
    // as running.
    if (st->State != ServiceStopped) return ErrServiceAlreadyRunning;
    // With --no-block systemctl returns once the job is queued; success does not mean that the
    // service has come up.
    return runError(run({"start", "--no-block", unitName(name)}), "systemctl start");
  }

  Result<ServiceStatus> ControlService(std::string_view name, uint32_t control) override {
    auto st = QueryServiceStatus(name);
    if (!st) return st;
    // Interrogation is answered before the state checks, so it works on a stopped or starting
    // service too.
    if (control == ServiceControlInterrogate) return st;
    if (control != ServiceControlStop && control != ServiceControlShutdown) return Unexpected(ErrInvalidServiceControl);
    if (st->State == ServiceStopped) return Unexpected(ErrServiceNotActive);
    if (st->State == ServiceStartPending) return Unexpected(ErrServiceCannotAcceptCtrl);
    if (auto err = runError(run({"stop", "--no-block", unitName(name)}), "systemctl stop")) return Unexpected(err);
    // This status was taken before the stop was requested, so a running service is still shown as
    // running; its later state needs a new query.
    return st;
  }

  Result<ServiceStatus> QueryServiceStatus(std::string_view name) override {
    // systemctl show also succeeds for a unit it does not know, so the file check is what reports
    // a missing service.
    if (auto c = OpenService(name); !c) return Unexpected(c.error());
    auto r = run({"show", "-p", "ActiveState", "-p", "MainPID", "-p", "ExecMainStatus", unitName(name)});
    if (auto err = runError(r, "systemctl show")) return Unexpected(err);
    std::map<std::string, std::string> props;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    ServiceStatus st;
    const std::string& a = props["ActiveState"];
    // States not named here, such as "inactive" and "failed", count as stopped, which lets
    // StartService start a failed service again.
    st.State = a == "active" || a == "reloading" ? ServiceRunning
               : a == "activating"               ? ServiceStartPending
               : a == "deactivating"             ? ServiceStopPending
                                                 : ServiceStopped;
    st.Pid = static_cast<int>(ParseLeadingInt64(props["MainPID"]));
    st.ExitCode = static_cast<uint32_t>(ParseLeadingInt64(props["ExecMainStatus"]));
    if (st.State == ServiceRunning) st.ControlsAccepted = AcceptStop | AcceptShutdown;
    return st;
  }

  Result<std::vector<ServiceConfig>> ListServices() override {
    return Unexpected(Error::New("listing services is not offered by the systemd form"));
  }

 private:
  Error write(const ServiceConfig& cfg, bool created) {
    if (auto err = WriteStateFile(unitPath(cfg.Name), SystemdUnitText(cfg)))
      return Is(err, ErrPermission) ? ErrServiceAccessDenied : err;
    // systemd must reread its unit files before enable or a later start can act on the new text.
    if (auto err = runError(run({"daemon-reload"}), "systemctl daemon-reload")) return err;
    if (created && cfg.StartType == ServiceAutoStart)
      return runError(run({"enable", unitName(cfg.Name)}), "systemctl enable");
    return {};
  }
};

}  // namespace

std::string SystemdQuote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // Backslash and quote get a backslash, while '%' and '$' are doubled, because systemd expands
    // specifiers and variables even inside quotes. parseExecStart reverses both, so the two must
    // change together.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

std::string SystemdUnitText(const ServiceConfig& cfg) {
  std::string exec;
  for (size_t i = 0; i < cfg.CommandLine.size(); ++i) {
    if (i > 0) exec += ' ';
    // The program path is always quoted; the arguments only where they need it.
    const std::string& w = cfg.CommandLine[i];
    // An empty argument has to be quoted, or it would vanish between two spaces and shift the
    // arguments after it.
    bool plain = i > 0 && !w.empty() && w.find_first_of(" \t\"'\\%$;") == std::string::npos;
    exec += plain ? w : SystemdQuote(w);
  }
  std::string t = "[Unit]\n";
  t += "Description=" + (cfg.DisplayName.empty() ? cfg.Name : cfg.DisplayName) + "\n";
  // systemd ignores keys that begin with "X-", so the description can be kept here for OpenService
  // to read back.
  if (!cfg.Description.empty()) t += "X-VornDescription=" + cfg.Description + "\n";
  t += "After=network-online.target\nWants=network-online.target\n";
  // Restarts go on without a limit, as the service manager's recovery actions do.
  t += "StartLimitIntervalSec=0\n\n";
  // With Type=notify a start is complete only when the main process sends READY=1, which SdNotify
  // can do.
  t += "[Service]\nType=notify\nNotifyAccess=main\n";
  t += "ExecStart=" + exec + "\n";
  if (!cfg.RestartDelays.empty()) {
    // Rounds up to whole seconds, with at least one: 5000 ms gives 5, 1500 ms gives 2 and 0 gives
    // 1.
    auto secs = std::max<long long>(1, (cfg.RestartDelays.front().count() + 999) / 1000);
    t += "Restart=on-failure\nRestartSec=" + std::to_string(secs) + "\n";
    // Exit code 1 follows a stopped report (a failed start or stop), which is no failure.
    t += "RestartPreventExitStatus=1\n";
  }
  t += "TimeoutStopSec=35\n";
  // WantedBy tells "enable" where to link the unit and is also the mark by which OpenService
  // recognises automatic start.
  if (cfg.StartType == ServiceAutoStart) t += "\n[Install]\nWantedBy=multi-user.target\n";
  return t;
}

Result<std::shared_ptr<ServiceManager>> ConnectSystemd() {
  if (FindInPath("systemctl").empty()) return Unexpected(Error::New("systemctl was not found"));
  return std::shared_ptr<ServiceManager>(std::make_shared<systemdServiceManager>());
}

Error SdNotify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  // A path that fills sun_path is refused too, which leaves at least one zero byte after the name.
  if (len >= sizeof addr.sun_path) return Errorf("the notify socket path %s is too long", path);
  std::memcpy(addr.sun_path, path, len);
  // A leading NUL marks an abstract socket name on Linux; '@' is only its printable form.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return SysError("socket", "", errno);
  // Counts exactly the bytes of the name. Every byte within the length belongs to an abstract
  // name, so passing the whole structure's size would address a different socket.
  const auto alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), alen);
  if (n < 0) return SysError("sendto", path, errno);
  return {};
}

}  // namespace vorn::platform
