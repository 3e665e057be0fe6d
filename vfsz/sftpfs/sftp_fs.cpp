// sftp_fs.cpp — payload, options, construction, host-key pinning, path resolution with its
// reconnect loop, Detach and Probe of the SFTP back end.
#include <openssl/evp.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "platform/sys_error.h"
#include "utilz/base64.h"
#include "utilz/json.h"
#include "utilz/text.h"
#include "utilz/url.h"
#include "vfsz/sftpfs/sftp_fs_impl.h"
#include "vfsz/vfsz/path.h"

namespace vorn::sftpfs {

using namespace vfsz;

// Builds an SFTP file system from options and keeps its one SSH client usable. New applies the
// options to a fresh object, and connectFirst validates them, fills the dial configuration and
// stores the first client. Path operations go through resolvePath, which maps a virtual path below
// the remote root and redials through reconnect when Stat reports a lost connection; Probe follows
// the same route with a single redial. The current client is shared state: reconnect and Detach
// change it under one mutex, while readers take their own shared pointer to it. The dial
// configuration must be filled before any redial, since reconnect reuses it as it stands.
auto JsonFields(const SftpPayload*) {
  using utilz::Field;
  return utilz::Fields(
      Field("username", &SftpPayload::Username), Field("password", &SftpPayload::Password),
      Field("private_key", &SftpPayload::PrivateKey), Field("private_key_pass", &SftpPayload::PrivateKeyPass),
      Field("max_retries", &SftpPayload::MaxRetries), Field("retry_interval", &SftpPayload::RetryInterval));
}

// Text that does not decode gives usable retry defaults instead of an error, so the caller cannot
// tell the two cases apart from the result.
SftpPayload ValidSftpPayloadFromString(const std::string& text) {
  SftpPayload p;
  if (Error err = utilz::DecodeJSON(text, p)) {
    // A failed decode may already have filled some fields; starting from a fresh payload keeps
    // half-read credentials out of the result.
    p = SftpPayload{};
    p.RetryInterval = "1s";
    p.MaxRetries = 3;
  }
  return p;
}

// Reads an optional sign followed by number-and-unit pairs and sums them in nanoseconds. "1h30m"
// adds 3.6e12 on the first pass, leaves "30m", then adds 1.8e12, giving 5.4e12. Empty text, a lone
// sign, a number without a unit and an unknown unit are errors.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const Error bad = Error::New(Sprintf("time: invalid duration %q", s));
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit, and this runs after the sign is removed, so
  // "-0" passes too.
  if (t == "0") return std::chrono::nanoseconds(0);
  if (t.empty()) return Unexpected(bad);
  long double total = 0;
  while (!t.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') v = v * 10 + (t[i++] - '0'), digits = true;
    if (i < t.size() && t[i] == '.') {
      ++i;
      // Each fraction digit weighs a tenth of the one before: ".25" adds 2 × 0.1, then 5 × 0.01.
      // Digits on either side of the point are enough, so ".5s" is valid while ".s" is not.
      long double scale = 0.1L;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') v += (t[i++] - '0') * scale, scale /= 10, digits = true;
    }
    if (!digits) return Unexpected(bad);
    // The unit runs up to the next digit or point, which is how "1h30m" splits without a
    // separator.
    size_t u = i;
    while (u < t.size() && !(t[u] >= '0' && t[u] <= '9') && t[u] != '.') ++u;
    std::string_view unit = t.substr(i, u - i);
    // Microseconds may be spelled "us" or with either Unicode character for mu, the micro sign or
    // the Greek letter.
    long double mul = 0;
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mul = 1e3L;
    else if (unit == "ms")
      mul = 1e6L;
    else if (unit == "s")
      mul = 1e9L;
    else if (unit == "m")
      mul = 60e9L;
    else if (unit == "h")
      mul = 3600e9L;
    else
      return Unexpected(bad);
    total += v * mul;
    t.remove_prefix(u);
  }
  // Keeps the sum below the int64_t maximum of about 9.22e18, because converting a larger floating
  // value is undefined. For instance, 2600000h comes to 9.36e18 and is refused. The cast that
  // follows drops any fraction of a nanosecond.
  if (total > 9.2e18L) return Unexpected(bad);
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return neg ? -ns : ns;
}

// An interval that does not parse, the empty string included, counts as one second, so callers
// need no error path.
std::chrono::nanoseconds SftpPayload::RetryIntervalDuration() const {
  auto d = ParseDuration(RetryInterval);
  return d ? *d : std::chrono::nanoseconds(std::chrono::seconds(1));
}

// ---- options ----------------------------------------------------------------------------------

Option WithPermissionChecker(PermissionCheckerPtr p) {
  // Like the other options, the closure holds its own copy of the argument and takes effect when
  // New runs it. New runs them in list order, so a later option overrides an earlier one that sets
  // the same field.
  return [p](sftpFS& f) { f.perms = p; };
}
Option WithSftpUser(std::string v) {
  return [v](sftpFS& f) { f.sftpUser = v; };
}
Option WithPassword(std::string v) {
  return [v](sftpFS& f) { f.sftpPassword = v; };
}
Option WithPrivateKey(std::string v) {
  return [v](sftpFS& f) { f.sftpPrivateKey = v; };
}
Option WithPrivateKeyPassphrase(std::string v) {
  return [v](sftpFS& f) { f.sftpPrivateKeyPass = v; };
}
Option WithMaxRetries(int64_t n) {
  return [n](sftpFS& f) { f.maxRetries = n; };
}
Option WithRetryInterval(std::chrono::nanoseconds d) {
  return [d](sftpFS& f) { f.retryInterval = d; };
}
Option WithAutoCreateRemotePath(bool on) {
  return [on](sftpFS& f) { f.autoCreateRemotePath = on; };
}
Option WithLogCallback(LogCB cb) {
  return [cb](sftpFS& f) { f.setLog(cb); };
}
Option WithSleep(std::function<void(std::chrono::seconds)> s) {
  return [s](sftpFS& f) { f.sleep = s; };
}

Option WithURL(const std::string& target) {
  return [target](sftpFS& f) {
    auto u = utilz::ParseURL(target);
    // A target that does not parse or has another scheme changes nothing and reports nothing; a
    // host still missing then surfaces in connectFirst.
    if (!u || u->scheme != "sftp") return;
    if (!u->host.empty()) {
      f.sftpHost = u->hostname;
      if (!u->port.empty()) {
        if (auto p = utilz::URLInt(u->port)) f.sftpPort = *p;
      }
    }
    if (u->hasUser) {
      if (!u->user.empty()) f.sftpUser = u->user;
      // Tests for presence rather than content, so an explicitly empty password in the URL
      // replaces an earlier one, whereas an empty user name does not.
      if (u->hasPassword) f.sftpPassword = u->password;
    }
    if (auto p = utilz::URLPrefixPath(u->path)) f.sftpPath = *p;
    if (auto v = u->QueryValue("privateKey")) f.sftpPrivateKey = *v;
    if (auto v = u->QueryValue("privateKeyPass")) f.sftpPrivateKeyPass = *v;
    if (auto v = u->QueryValue("hostKeyFingerprint")) f.sftpHostKeyFinger = *v;
    if (auto v = u->QueryValue("maxRetries")) {
      auto n = utilz::URLInt(*v);
      // An unreadable count falls back to 3, unlike an unreadable retryInterval, which leaves the
      // earlier value alone.
      f.maxRetries = n ? *n : 3;
    }
    if (auto v = u->QueryValue("retryInterval")) {
      // The URL gives this as a plain integer of seconds, not in the unit notation that
      // ParseDuration reads.
      if (auto n = utilz::URLInt(*v)) f.retryInterval = std::chrono::seconds(*n);
    }
  };
}

// ---- host keys --------------------------------------------------------------------------------

namespace {

// Returns the raw digest bytes, not hex; n receives the real length, such as 32 for SHA-256 or 16
// for MD5, since the buffer is sized for the largest digest.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Produces the form OpenSSH prints, Base64 without its "=" padding. A 32-byte digest encodes to 44
// characters, one of them padding, so the result is 7 + 43 = 50 characters long.
std::string FingerprintSHA256(std::string_view blob) {
  std::string b64 = utilz::Base64Encode(digest(EVP_sha256(), blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// Gives colon-separated hex without an "MD5:" prefix; the matcher strips that prefix from the pin
// before comparing.
std::string FingerprintMD5(std::string_view blob) {
  std::string d = digest(EVP_md5(), blob);
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out.push_back(':');
    AppendHex(out, std::string_view(d).substr(i, 1));
  }
  return out;
}

// The first value says whether the key matches, the second whether the pin had a recognised form.
// The callback needs both to tell a wrong key from a malformed pin.
std::pair<bool, bool> hostKeyFingerprintMatches(const std::string& fingerprint, std::string_view blob) {
  std::string fp(utilz::TrimSpace(fingerprint));
  if (fp.size() >= 7 && upper(fp.substr(0, 7)) == "SHA256:") {
    // Only the prefix is normalised for case; the Base64 part is case-sensitive and must be
    // compared as written.
    std::string want = "SHA256:" + fp.substr(7);
    std::string have = FingerprintSHA256(blob);
    if (want.size() != have.size()) return {false, true};
    unsigned char acc = 0;
    // Differences are accumulated over the full length without an early exit, so the loop's work
    // does not depend on where the first mismatch lies. The length check above keeps have[i] in
    // range.
    for (size_t i = 0; i < want.size(); ++i) acc |= static_cast<unsigned char>(want[i] ^ have[i]);
    return {acc == 0, true};
  }
  std::string u = upper(fp);
  if (u.rfind("MD5:", 0) == 0) u = u.substr(4);
  // A colon is what marks the MD5 form once the optional prefix is gone. Hex digits compare
  // without regard to case, since both sides are upper-cased.
  if (u.find(':') == std::string::npos) return {false, false};
  return {u == upper(FingerprintMD5(blob)), true};
}

// A blank pin gives an empty function, which connectFirst tests for; a non-blank pin is judged
// during the handshake, so a malformed one shows up as a failed dial.
std::function<Error(std::string_view)> hostKeyCallbackForFingerprint(const std::string& fingerprint) {
  if (utilz::TrimSpace(fingerprint).empty()) return nullptr;
  return [fingerprint](std::string_view blob) -> Error {
    auto [match, known] = hostKeyFingerprintMatches(fingerprint, blob);
    if (match) return {};
    return known ? ErrHostKeyMismatch : ErrHostKeyFingerprintInvalid;
  };
}

// Status 7 comes from a client whose connection broke or was closed, status 6 from this code when
// there is no client. Errors without an SftpStatus yield -1 and are not treated as lost
// connections.
bool isConnLost(const Error& err) {
  int64_t c = StatusCodeOf(err);
  return c == SSH_FX_CONNECTION_LOST || c == SSH_FX_NO_CONNECTION;
}

// ---- construction -----------------------------------------------------------------------------

void sftpFS::log(Severity sev, std::string_view fn, std::string_view step, const Error& err, const LogKVs& kvs,
                 TimePoint start, int64_t bytesRead, int64_t bytesWritten) {
  Log(sev, "vfs-sftp", fn, step, err, start, bytesRead, bytesWritten, kvs);
}

sftpFS::~sftpFS() { closeSshSftp(); }

// The returned pointer keeps that client object alive even if a reconnection stores another one
// meanwhile, so take it once and use the same copy throughout an operation.
ClientPtr sftpFS::client() const { return cli_.load(); }

// An IPv6 host needs brackets to separate it from the port: host "::1" with port 0 gives
// "[::1]:22". sftpDial passes the host without them, as Client::Dial expects.
std::string sftpFS::dialAddr() const {
  int64_t port = sftpPort == 0 ? 22 : sftpPort;
  if (sftpHost.find(':') != std::string::npos) return "[" + sftpHost + "]:" + std::to_string(port);
  return sftpHost + ":" + std::to_string(port);
}

Result<ClientPtr> sftpFS::sftpDial() {
  return Client::Dial(sftpHost, static_cast<int>(sftpPort == 0 ? 22 : sftpPort), sshCliCfg);
}

Result<VirtualFSPtr> New(std::vector<Option> opts) {
  // Shared ownership is required from the start, because Probe calls shared_from_this.
  auto f = std::make_shared<sftpFS>();
  for (auto& o : opts) o(*f);
  if (Error err = f->connectFirst()) return Unexpected(err);
  return std::static_pointer_cast<VirtualFS>(f);
}

// Checks the options before touching the network and reports the first problem found. The
// configuration it builds stays in sshCliCfg for later redials.
Error sftpFS::connectFirst() {
  const char* fn = "sftpfs.New";
  Error verr;
  if (!perms)
    verr = ErrPermCheckerNil;
  else if (sftpHost.empty())
    verr = ErrSftpHostNotSet;
  else if (sftpUser.empty())
    verr = ErrSftpUserNotSet;
  else if (sftpPassword.empty() && sftpPrivateKey.empty())
    verr = ErrNoCredentials;
  if (verr) {
    log(SevError, fn, "validateOptions", verr, {});
    return verr;
  }
  if (sftpPort == 0) sftpPort = 22;
  sshCliCfg = DialConfig{};
  sshCliCfg.User = sftpUser;
  sshCliCfg.Password = sftpPassword;
  sshCliCfg.HostKeyCheck = hostKeyCallbackForFingerprint(sftpHostKeyFinger);
  // Client takes every host key when no check is set, so this check must be in place before the
  // dial.
  if (!sshCliCfg.HostKeyCheck) {
    // An unpinned server is refused; the error names the key it presents, for pinning it.
    sshCliCfg.HostKeyCheck = [](std::string_view blob) -> Error {
      std::string presented = FingerprintSHA256(blob);
      // The text has to be built before the next statement moves the fingerprint away.
      std::string text = Sprintf("%s; the server presents %s", ErrNoHostKeyFingerprint.Message(), presented);
      return Error::Typed(vfsz::PresentedHostKey{std::move(presented)}, std::move(text), ErrNoHostKeyFingerprint);
    };
  }
  if (!sftpPrivateKey.empty()) {
    // Reading the key here makes a bad key or pass phrase fail before any connection is opened.
    if (Error err = CheckPrivateKey(sftpPrivateKey, sftpPrivateKeyPass)) {
      log(SevError, fn, "signerFromPrivateKey", err, {});
      return err;
    }
    sshCliCfg.PrivateKey = sftpPrivateKey;
    sshCliCfg.PrivateKeyPass = sftpPrivateKeyPass;
  }
  sshCliCfg.ConnectTimeout = std::chrono::seconds(10);
  // A server that accepts the connection and then stays silent must not hold the caller forever.
  sshCliCfg.HandshakeTimeout = std::chrono::seconds(10);
  auto c = sftpDial();
  if (!c) {
    log(SevError, fn, "sftpDial", c.error(), {});
    return c.error();
  }
  // Stored before the remote folder is created, because closeSshSftp on the failure path finds the
  // client through cli_.
  cli_.store(*c);
  if (autoCreateRemotePath && !sftpPath.empty()) {
    if (Error err = mkdirChain(*c, sftpPath)) {
      log(SevError, fn, "cli.MkdirAll", err, {});
      closeSshSftp();
      return err;
    }
  }
  sweepOwnTemps(*c);
  log(SevDebug, fn, "success", {},
      {LKV("host", sftpHost), LKV("port", sftpPort), LKV("username", sftpUser),
       LKV("virtualMountpoint", virtualMountPoint), LKV("remotePath", sftpPath)});
  return {};
}

// ---- paths and recovery -----------------------------------------------------------------------

std::string sftpFS::localToRemotePath(const std::string& cleaned) const {
  const std::string vfsPath = CleanVFSPath(cleaned);  // never above the remote root
  std::string r = sftpPath.empty() ? vfsPath : JoinPath(sftpPath, vfsPath);
  // Guarantees an absolute remote path: a relative join such as "data/a" becomes "/data/a", and
  // "." becomes "/".
  if (r.empty() || r[0] != '/') r = "/" + (r == "." ? std::string() : r);
  return r;
}

// Adds an ENOENT system error to a "no such file" status, passing the original along as the cause.
// Other errors, and those that already carry a system error, come back unchanged.
Error missingPath(const Error& err) {
  if (StatusCodeOf(err) != SSH_FX_NO_SUCH_FILE || As<platform::SysErrno>(err)) return err;
  return Error::Typed(platform::SysErrno{ENOENT, platform::ErrorFileNotFound}, ErrNotExist.Message(), err);
}

// Checks permissions, then stats the remote path, redialling while the connection is lost. Empty
// codes skip the permission check. After that check the remote path is filled in even on failure,
// so a caller can still use the name of a missing file.
Resolved sftpFS::resolvePath(const std::string& path, const std::vector<int>& codes) {
  const char* fn = "resolvePath";
  std::string cleaned = CleanVFSPath(path);
  if (!codes.empty()) {
    if (Error err = perms->CheckPerms(cleaned, codes)) {
      log(SevError, fn, "CheckPerms", err, {LKV("name", path)});
      return {{}, nullptr, err};
    }
  }
  std::string remote = localToRemotePath(cleaned);
  for (int64_t counter = 0;;) {
    ClientPtr c = client();
    Result<Attrs> st =
        c ? c->Stat(remote) : Result<Attrs>(Unexpected(StatusError(SSH_FX_NO_CONNECTION, "no connection")));
    if (st) {
      log(SevDebug, fn, "resolved", {}, {LKV("name", path), LKV("result", remote)});
      return {remote, InfoFromAttrs(BaseOf(remote), *st), {}};
    }
    Error err = st.error();
    // With maxRetries 3, lost connections lead to waits of 0, 1, 2 and 3 seconds, each followed by
    // a redial; if the fifth Stat fails too, the answer is ErrMaxRetries.
    if (maxRetries < counter) {
      log(SevError, fn, "Stat", ErrMaxRetries, {LKV("name", path)});
      return {remote, nullptr, ErrMaxRetries};
    }
    // Other failures are the server's answer and would not change on a new connection, so they end
    // the loop. A missing file is an ordinary result and is not logged as an error.
    if (!isConnLost(err)) {
      if (!Is(err, ErrNotExist)) log(SevError, fn, "os.IsNotExist", err, {LKV("name", path)});
      return {remote, nullptr, missingPath(err)};
    }
    auto wait = std::chrono::seconds(counter);
    if (wait.count() > 0) {
      log(SevWarn, fn, "retryCycle", err, {LKV("backoffDelay", FormatDuration(wait))});
    }
    if (sleep)
      sleep(wait);
    else
      std::this_thread::sleep_for(wait);
    ++counter;
    log(SevWarn, fn, "retryCycle", err, {LKV("attempts", counter)});
    // Passing the client that failed lets reconnect notice that another task has already replaced
    // it. A failed redial ends the loop at once, whatever retries remain.
    if (Error rerr = reconnect(c)) {
      log(SevError, fn, "reconnect", rerr, {LKV("name", path)});
      return {remote, nullptr, rerr};
    }
  }
}

Error sftpFS::reconnect(const ClientPtr& failed) {
  // Held across the dial, so tasks that lose the same connection queue here and the later ones
  // find the new client instead of dialling again.
  std::scoped_lock lk(reconnMu_);
  if (detached_.load()) return ErrDetached;
  // Another task replaced the pair that failed for us: retry on the new one.
  if (failed && client() != failed && client() && !client()->Lost()) return {};
  // If the dial below fails, the closed client remains stored; its requests fail with status 7, so
  // a later resolvePath tries to reconnect again.
  closeSshSftp();
  auto c = sftpDial();
  if (!c) {
    log(SevError, "reconnect", "sftpDial", c.error(), {});
    return c.error();
  }
  cli_.store(*c);
  log(SevDebug, "reconnect", "success", {}, {});
  return {};
}

void sftpFS::closeSshSftp() {
  // The pair stays in place, closed, until a reconnection replaces it.
  if (ClientPtr c = client()) c->Close();
}

Error sftpFS::Detach() {
  // The flag is set before waiting for the lock. A reconnection already under way finishes and its
  // client is closed below, while one that gets the lock later sees the flag and refuses to dial.
  detached_.store(true);
  std::scoped_lock lk(reconnMu_);
  closeSshSftp();
  return {};
}

// Stats the remote root and requires it to be a folder, answering the context's error if ctx ends
// first.
Error sftpFS::Probe(const Context& ctx) {
  const char* fn = "Probe";
  const std::string remote = localToRemotePath("/");
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<FileInfoPtr>> answer;
  };
  // Held jointly with the background task, which may still write its answer after a cancelled
  // Probe has returned.
  auto sh = std::make_shared<Shared>();
  auto self = std::static_pointer_cast<sftpFS>(shared_from_this());
  // The check runs apart so that a cancelled Probe returns at once; it ends with its Stat.
  probes_.Go([self, sh, remote](std::stop_token) {
    // Records which client the Stat used, because reconnect needs that one to decide whether it
    // was already replaced.
    ClientPtr used;
    auto stat = [&]() -> Result<FileInfoPtr> {
      used = self->client();
      if (!used) return Unexpected(StatusError(SSH_FX_NO_CONNECTION, "no connection"));
      auto st = used->Stat(remote);
      if (!st) return Unexpected(st.error());
      return InfoFromAttrs(BaseOf(remote), *st);
    };
    Result<FileInfoPtr> ans = stat();
    // One redial and one more Stat, without the waits of resolvePath; a detached file system keeps
    // its first error.
    if (!ans && isConnLost(ans.error()) && !self->detached_.load()) {
      self->log(SevWarn, "Probe", "reconnect", ans.error(), {LKV("remotePath", remote)});
      if (Error rerr = self->reconnect(used))
        ans = Unexpected(rerr);
      else
        ans = stat();
    }
    std::scoped_lock lk(sh->mu);
    sh->answer = std::move(ans);
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh->mu);
  std::stop_token tok = ctx.Done();
  // Wakes on the answer or on the context's stop request. If both have happened, the answer wins,
  // since the code below tests for it first.
  sh->cv.wait(lk, tok, [&] { return sh->answer.has_value(); });
  if (!sh->answer) {
    Error cerr = ctx.Err();
    log(SevError, fn, "Stat", cerr, {LKV("remotePath", remote)});
    return cerr;
  }
  const Result<FileInfoPtr>& ans = *sh->answer;
  Error err = ans ? Error{} : ans.error();
  if (ans && *ans && !(*ans)->IsDir()) err = ErrNotDir;
  log(err ? SevError : SevDebug, fn, "Stat", err, {LKV("remotePath", remote)});
  return err;
}

}  // namespace vorn::sftpfs
