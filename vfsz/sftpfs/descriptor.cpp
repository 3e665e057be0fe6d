// descriptor.cpp — the SFTP back end as the back-end registry knows it: type "SFTP".
#include "base/format.h"
#include "utilz/text.h"
#include "utilz/url.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vfsz/vfsz/backend.h"

namespace vorn::sftpfs {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The credentials and retries a payload sets, in the order both builds pass them; the retry
// interval always.
void payloadOptions(vfsz::OptionPlan<Option>& p, const SftpPayload& pl) {
  if (!pl.Username.empty()) p.add("WithSftpUser(" + pl.Username + ")", WithSftpUser(pl.Username));
  if (!pl.Password.empty()) p.add("WithPassword(set)", WithPassword(pl.Password));
  if (!pl.PrivateKey.empty()) p.add("WithPrivateKey(set)", WithPrivateKey(pl.PrivateKey));
  if (!pl.PrivateKeyPass.empty()) p.add("WithPrivateKeyPassphrase(set)", WithPrivateKeyPassphrase(pl.PrivateKeyPass));
  if (pl.MaxRetries != 0) p.add(Sprintf("WithMaxRetries(%d)", pl.MaxRetries), WithMaxRetries(pl.MaxRetries));
  const auto interval = pl.RetryIntervalDuration();
  p.add(Sprintf("WithRetryInterval(%dms)", std::chrono::duration_cast<std::chrono::milliseconds>(interval).count()),
        WithRetryInterval(interval));
}

// The node makes a missing remote folder; a script's build does not.
Result<vfsz::VirtualFSPtr> buildNode(const vfsz::NodeBuild& in, std::vector<std::string>* plan) {
  vfsz::OptionPlan<Option> p;
  p.add("WithPermissionChecker", WithPermissionChecker(in.checker));
  payloadOptions(p, ValidSftpPayloadFromString(in.payload));
  p.add("WithURL(" + in.target + ")", WithURL(in.target));
  p.add("WithAutoCreateRemotePath(true)", WithAutoCreateRemotePath(true));
  return p.build(plan, New);
}

Result<vfsz::VirtualFSPtr> buildScript(const vfsz::ScriptBuild& in) {
  vfsz::OptionPlan<Option> p;
  p.add("WithPermissionChecker", WithPermissionChecker(in.checker));
  p.add("WithLogCallback", WithLogCallback(in.log));
  payloadOptions(p, ValidSftpPayloadFromString(in.payload));
  p.add("", WithURL(in.target));
  return New(std::move(p.opts));
}

// The payload's credentials and the target URL's: its password, decoded and as written, and the
// private key and its pass phrase that its query may carry.
std::vector<std::string> secrets(const std::string& rawTarget, const std::string& payload) {
  const SftpPayload p = ValidSftpPayloadFromString(payload);
  std::vector<std::string> out = {p.Password, p.PrivateKey, p.PrivateKeyPass};
  const std::string target(utilz::TrimSpace(rawTarget));
  if (auto u = utilz::ParseURL(target)) {
    if (u->hasPassword && !u->password.empty()) out.push_back(u->password);
    for (const char* key : {"privateKey", "privateKeyPass"})
      if (auto v = u->QueryValue(key)) out.push_back(*v);
    size_t scheme = target.find("://");
    size_t at = scheme == std::string::npos ? std::string::npos : target.find('@', scheme + 3);
    if (at != std::string::npos) {
      std::string userinfo = target.substr(scheme + 3, at - scheme - 3);
      size_t colon = userinfo.find(':');
      if (colon != std::string::npos && colon + 1 < userinfo.size()) out.push_back(userinfo.substr(colon + 1));
    }
  }
  return out;
}

// A status the server answered (6 and 7 are the client's own: the connection), the host key
// check, the retries given up, the SSH handshake and the network under the session.
std::optional<vfsz::Explanation> explain(const Error& err, vfsz::ProbePhase) {
  using vfsz::ProbePhase;
  const std::string& T = err.Message();
  const int64_t st = StatusCodeOf(err);
  if (st >= 0 && st != SSH_FX_NO_CONNECTION && st != SSH_FX_CONNECTION_LOST) {
    if (st == SSH_FX_NO_SUCH_FILE)
      return vfsz::Explanation{ProbePhase::OpenRoot, "the remote path does not exist: " + T};
    if (st == SSH_FX_PERMISSION_DENIED) {
      return vfsz::Explanation{ProbePhase::OpenRoot, "the SFTP server denies access to the remote path: " + T};
    }
    return vfsz::Explanation{ProbePhase::OpenRoot, "the SFTP server refused the remote path: " + T};
  }
  if (Is(err, ErrHostKeyMismatch) || Is(err, ErrHostKeyFingerprintInvalid) || Is(err, ErrNoHostKeyFingerprint)) {
    return vfsz::Explanation{ProbePhase::Connect, "host key check failed: " + T};
  }
  if (Is(err, ErrMaxRetries) || st == SSH_FX_NO_CONNECTION || st == SSH_FX_CONNECTION_LOST) {
    return vfsz::Explanation{ProbePhase::Connect, T};
  }
  if (contains(T, "ssh: unable to authenticate")) return vfsz::Explanation{ProbePhase::Authenticate, T};
  if (contains(T, "ssh: handshake failed") || contains(T, "ssh: subsystem request failed")) {
    return vfsz::Explanation{ProbePhase::Connect, T};
  }
  if (const DNSFailure* d = As<DNSFailure>(err)) {
    return vfsz::Explanation{ProbePhase::Connect, Sprintf("host %q could not be resolved", d->Name)};
  }
  if (const NetOpFailure* ne = As<NetOpFailure>(err)) {
    if (ne->Timeout) return vfsz::Explanation{ProbePhase::Connect, "timed out: " + T};
    return vfsz::Explanation{ProbePhase::Connect, T};
  }
  return std::nullopt;
}

}  // namespace

vfsz::BackendDescriptor Descriptor() {
  return {.type = "SFTP",
          .payloadRequired = false,
          .hostFolder = false,
          .secrets = secrets,
          .explain = explain,
          .buildNode = buildNode,
          .buildScript = buildScript};
}

}  // namespace vorn::sftpfs
