// probe.cpp — the prober's run, its explanation rules and the secrets it blanks out.
#include "vornd/vfsprobe/probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "cloud/gcs.h"
#include "cloud/http.h"
#include "platform/sys_error.h"
#include "utilz/text.h"
#include "utilz/url.h"
#include "utilz/utf8.h"
#include "vfsz/azurefs/azure_fs.h"
#include "vfsz/gcsfs/gcs_fs.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vfsz/vfsz/errors.h"

namespace vorn::vfsprobe {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool oneOf(const std::string& v, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* x) { return v == x; });
}

}  // namespace

Error MakeFailure(std::string stage, Error err) {
  std::string text = err.Message();
  return Error::Typed(Failure{std::move(stage)}, std::move(text), std::move(err));
}

std::string Result::JSON() const {
  nlohmann::ordered_json j;
  j["ok"] = OK;
  if (!Phase.empty()) j["phase"] = Phase;
  if (!Reason.empty()) j["reason"] = Reason;
  j["checkedAt"] = FormatRFC3339Nano(CheckedAt);
  j["durationMs"] = DurationMs;
  return j.dump();
}

// ---- the rules ----------------------------------------------------------------------------------

std::pair<std::string, std::string> classify(const Error& err, const std::string& P) {
  const std::string& T = err.Message();
  using P2 = std::pair<std::string, std::string>;
  // 1. The caller's time limit or cancellation.
  if (Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled)) {
    return P2{"connect", "the storage backend did not answer within the time limit"};
  }
  const cloud::HTTPError* he = As<cloud::HTTPError>(err);
  const std::string service = he ? he->service : std::string();
  // 2. An S3 service error with its code.
  if (he && service == "s3" && !he->code.empty()) {
    const std::string M = Sprintf("the S3 endpoint answered %s: %s", he->code, he->message);
    const std::string& c = he->code;
    if (oneOf(c, {"AccessDenied", "AllAccessDisabled", "InvalidBucketName"})) {
      return P2{"open_root", "the bucket refused the request: " + M};
    }
    if (c == "NoSuchBucket") return P2{"open_root", "the bucket does not exist: " + M};
    if (c == "PermanentRedirect") return P2{"open_root", "the bucket lives in another region or endpoint: " + M};
    if (oneOf(c, {"InvalidAccessKeyId", "SignatureDoesNotMatch", "InvalidToken", "ExpiredToken", "InvalidSecurity",
                  "RequestTimeTooSkewed", "CredentialsNotSupported", "AuthorizationHeaderMalformed"})) {
      return P2{"authenticate", M};
    }
    return P2{P, M};
  }
  // 3. An S3 answer known only by its HTTP status.
  if (he && service == "s3" && he->status > 0) {
    const std::string S = Sprintf("the S3 endpoint answered HTTP %d", he->status);
    if (he->status == 401 || he->status == 403) return P2{"authenticate", S};
    if (he->status == 404 || he->status == 301) return P2{"open_root", "the bucket refused the request: " + S};
    if (he->status < 500) return P2{P, S};
    return P2{"connect", "the storage backend is failing: " + S};
  }
  // 4. Azure Blob Storage.
  if (he && service == "azure") {
    const std::string A = Sprintf("azure storage answered HTTP %d %s", he->status, he->code);
    const std::string& c = he->code;
    if (oneOf(c, {"ResourceNotFound", "ContainerNotFound"}))
      return P2{"open_root", "the container does not exist: " + A};
    if (oneOf(c, {"AccountIsDisabled", "AuthenticationFailed", "InvalidAuthenticationInfo"})) {
      return P2{"authenticate", A};
    }
    if (oneOf(c, {"AuthorizationFailure", "AuthorizationServiceMismatch", "AuthorizationPermissionMismatch",
                  "AuthorizationResourceTypeMismatch"})) {
      return P2{"open_root", "the credential is valid but not allowed to list this container: " + A};
    }
    if (he->status == 401 || he->status == 403) return P2{"authenticate", A};
    if (he->status == 404) return P2{"open_root", "the container refused the request: " + A};
    if (he->status < 500) return P2{P, A};
    return P2{"connect", "the storage backend is failing: " + A};
  }
  // 5. The Google Cloud Storage API.
  if (he && service == "googleapi:") {
    const std::string G = Sprintf("google cloud storage answered HTTP %d: %s", he->status, he->message);
    if (he->status == 401) return P2{"authenticate", G};
    if (he->status == 403) return P2{"open_root", "the service account is not allowed to list this bucket: " + G};
    if (he->status == 404) return P2{"open_root", "the bucket does not exist: " + G};
    if (he->status < 500) return P2{P, G};
    return P2{"connect", "the storage backend is failing: " + G};
  }
  // 6. The token service refused the service account.
  if (he && service.rfind("google:", 0) == 0) {
    return P2{"authenticate", "the service account credentials were refused: " + T};
  }
  // 7.
  if (Is(err, cloud::gcs::ErrBucketNotExist)) return P2{"open_root", "the bucket does not exist"};
  // 8. A status the SFTP server answered (6 and 7 are the client's own, rule 10).
  const int64_t st = sftpfs::StatusCodeOf(err);
  if (st >= 0 && st != sftpfs::SSH_FX_NO_CONNECTION && st != sftpfs::SSH_FX_CONNECTION_LOST) {
    if (st == sftpfs::SSH_FX_NO_SUCH_FILE) return P2{"open_root", "the remote path does not exist: " + T};
    if (st == sftpfs::SSH_FX_PERMISSION_DENIED) {
      return P2{"open_root", "the SFTP server denies access to the remote path: " + T};
    }
    return P2{"open_root", "the SFTP server refused the remote path: " + T};
  }
  // 9.
  if (Is(err, sftpfs::ErrHostKeyMismatch) || Is(err, sftpfs::ErrHostKeyFingerprintInvalid) ||
      Is(err, sftpfs::ErrNoHostKeyFingerprint)) {
    return P2{"connect", "host key check failed: " + T};
  }
  // 10.
  if (Is(err, sftpfs::ErrMaxRetries) || st == sftpfs::SSH_FX_NO_CONNECTION || st == sftpfs::SSH_FX_CONNECTION_LOST ||
      Is(err, vfsz::ErrStorageEndpointUnavailable)) {
    return P2{"connect", T};
  }
  // 11, 12.
  if (contains(T, "ssh: unable to authenticate")) return P2{"authenticate", T};
  if (contains(T, "ssh: handshake failed") || contains(T, "ssh: subsystem request failed")) return P2{"connect", T};
  const cloud::TransportError* te = As<cloud::TransportError>(err);
  const sftpfs::NetOpFailure* ne = As<sftpfs::NetOpFailure>(err);
  // 13. Name resolution.
  if (const sftpfs::DNSFailure* d = As<sftpfs::DNSFailure>(err)) {
    return P2{"connect", Sprintf("host %q could not be resolved", d->Name)};
  }
  if (te && (te->curlCode == CURLE_COULDNT_RESOLVE_HOST || te->curlCode == CURLE_COULDNT_RESOLVE_PROXY)) {
    return P2{"connect", Sprintf("host %q could not be resolved", te->host)};
  }
  // 14. Time-outs of the network.
  if ((ne && ne->Timeout) || (te && te->curlCode == CURLE_OPERATION_TIMEDOUT)) return P2{"connect", "timed out: " + T};
  // 15. TLS: verification, unknown authority, host name, invalid certificate, record header.
  if (te && (te->curlCode == CURLE_PEER_FAILED_VERIFICATION || te->curlCode == CURLE_SSL_CACERT_BADFILE ||
             te->curlCode == CURLE_SSL_CERTPROBLEM || te->curlCode == CURLE_SSL_CONNECT_ERROR ||
             te->curlCode == CURLE_SSL_ISSUER_ERROR || te->curlCode == CURLE_SSL_PINNEDPUBKEYNOTMATCH ||
             te->curlCode == CURLE_SSL_INVALIDCERTSTATUS)) {
    return P2{"connect", "TLS failed: " + T};
  }
  // 16. Any other network or request failure.
  if (te || ne) return P2{"connect", T};
  // 17 to 19: the local file-system conditions.
  const int win = platform::WinCodeOf(err);
  if (Is(err, vfsz::ErrNotDir) || win == platform::ErrorPathNotFound) {
    return P2{"open_root", "the root path is not a directory: " + T};
  }
  if (Is(err, vfsz::ErrNotExist)) return P2{"open_root", "the root path does not exist: " + T};
  const platform::SysErrno* se = As<platform::SysErrno>(err);
  if (Is(err, vfsz::ErrPermission) || (se && (se->errnum == EACCES || se->errnum == EPERM))) {
    return P2{"open_root", "the root path denies access: " + T};
  }
  // 20. Credentials that could not be read at build time.
  if (P == "build") {
    const std::string L = lower(T);
    if (contains(L, "base64")) return P2{"authenticate", "the account key is not valid base64: " + T};
    if (contains(L, "failed to retrieve credentials")) return P2{"authenticate", T};
    if (contains(L, "credentials") || contains(L, "private key") || contains(L, "invalid character")) {
      return P2{"authenticate", "the credentials could not be read: " + T};
    }
  }
  return P2{P, T};
}

std::pair<std::string, std::string> Describe(const Error& err, const cfg::VFSConfig* def) {
  if (!err) return {};
  std::string phase = "open_root";
  if (const Failure* f = As<Failure>(err); f && !f->Stage.empty()) phase = f->Stage;
  auto [p, reason] = classify(err, phase);
  reason = utilz::ScrubSubstrings(reason, "[redacted]", SecretsOf(def));
  reason = utilz::SingleLineField(reason, 400);
  if (reason.empty()) reason = "the storage backend refused without an explanation";
  return {p, reason};
}

// ---- secrets ------------------------------------------------------------------------------------

namespace {

// queryEscape escapes for a URL query: a space as "+", every byte but A-Z a-z 0-9 - _ . ~ as %XX.
std::string queryEscape(std::string_view s) { return utilz::PercentEncode(s, utilz::kURIUnreserved, true); }

// pathEscape escapes one URL path segment: a space as "%20"; letters, digits, "-_.~" and the
// sub-delimiters "$&+,;=:@" stay.
std::string pathEscape(std::string_view s) { return utilz::PercentEncode(s, "-_.~$&+,;=:@"); }

std::string trim(std::string_view s) { return std::string(utilz::TrimSpace(s)); }

// runes counts the characters (code points) of a text; bytes that are no UTF-8 count one each.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    bool valid = false;
    (void)utilz::DecodeRune(s, i, len, valid);
    i += len ? len : 1;
  }
  return n;
}

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.emplace_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> SecretsOf(const cfg::VFSConfig* def) {
  if (!def) return {};
  std::vector<std::string> raw;
  auto add = [&](const std::string& v) {
    if (!v.empty()) raw.push_back(v);
  };
  if (auto pp = def->PassPhrase.Get()) add(*pp);
  if (def->Type == "S3") {
    auto p = s3fs::ValidS3PayloadFromString(def->TargetPayload);
    add(p.AccessSecret);
    add(p.EncryptionPass);
  } else if (def->Type == "GCP") {
    auto p = gcsfs::ValidGCSPayloadFromString(def->TargetPayload);
    add(p.CredentialsJSON);
    add(p.EncryptionPass);
  } else if (def->Type == "SFTP") {
    auto p = sftpfs::ValidSftpPayloadFromString(def->TargetPayload);
    add(p.Password);
    add(p.PrivateKey);
    add(p.PrivateKeyPass);
    const std::string target = trim(def->Target);
    if (auto u = utilz::ParseURL(target)) {
      if (u->hasPassword && !u->password.empty()) add(u->password);
      // The password as written, still percent-escaped.
      size_t scheme = target.find("://");
      size_t at = scheme == std::string::npos ? std::string::npos : target.find('@', scheme + 3);
      if (at != std::string::npos) {
        std::string userinfo = target.substr(scheme + 3, at - scheme - 3);
        size_t colon = userinfo.find(':');
        if (colon != std::string::npos && colon + 1 < userinfo.size()) add(userinfo.substr(colon + 1));
      }
    }
  } else if (def->Type == "Azure") {
    auto p = azurefs::ValidAzurePayloadFromString(def->TargetPayload);
    add(p.AccountKey);
    add(p.SASToken);
    add(p.EncryptionPass);
  }

  std::vector<std::string> out;
  auto join = [&](const std::string& c) {
    if (runes(c) < 4) return;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (const std::string& v : raw) {
    join(trim(v));
    join(trim(queryEscape(v)));
    join(trim(pathEscape(v)));
    std::string_view q = v;
    if (!q.empty() && q.front() == '?') q.remove_prefix(1);
    size_t start = 0;
    while (start <= q.size()) {
      size_t amp = q.find('&', start);
      std::string_view part = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        std::string val(part.substr(eq + 1));
        join(trim(val));
        join(trim(queryEscape(val)));
        if (auto un = utilz::QueryUnescape(val)) {
          join(trim(*un));
          join(trim(queryEscape(*un)));
        }
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    try {
      auto j = nlohmann::json::parse(v);
      if (j.is_object()) {
        for (auto& [k, m] : j.items()) {
          if (!m.is_string()) continue;
          const std::string s = m.get<std::string>();
          if (runes(s) < 8) continue;
          join(trim(s));
          for (const auto& l : lines(s)) join(trim(l));
        }
      }
    } catch (const std::exception&) {
      // not a JSON document
    }
    for (const auto& l : lines(v)) {
      std::string t = trim(l);
      if (t.rfind("-----", 0) == 0) continue;
      join(t);
    }
  }
  return out;
}

// ---- running a probe ----------------------------------------------------------------------------

Error ProbeFS(const Context& ctx, const loglib::LoggerPtr& log, vfsz::VirtualFS& fs) {
  if (auto* p = dynamic_cast<vfsz::Prober*>(&fs)) return p->Probe(ctx);
  if (log) {
    log->Wrn()
        .Svc("vfsprobe")
        .Fn("ProbeFS")
        .Str("backend", fs.SvcName())
        .Comment("backend implements no Probe; falling back to a root listing, which ignores the deadline")
        .Write();
  }
  auto r = fs.ReadDir(ctx, "/");
  return r ? Error{} : r.error();
}

Runner::Runner(BuilderPtr build, loglib::LoggerPtr log, std::chrono::nanoseconds timeout,
               std::function<TimePoint()> now)
    : build_(std::move(build)),
      log_(log ? std::move(log) : loglib::NewDiscard()),
      timeout_(timeout),
      now_(std::move(now)) {}

vfsprobe::Result Runner::Probe(const Context& ctx, const cfg::VFSConfig& def) const {
  vfsprobe::Result res;
  const TimePoint start = now_();
  res.CheckedAt = start;
  auto [pctx, cancel] = WithTimeout(ctx, timeout_);
  auto built = build_->BuildVFS(def);
  if (!built) {
    std::tie(res.Phase, res.Reason) = Describe(MakeFailure("build", built.error()), &def);
  } else if (!*built) {
    res.Phase = "build";
    res.Reason = Sprintf("no storage backend is known for the type %q", def.Type);
  } else {
    vfsz::VirtualFSPtr fs = *built;
    if (Error err = ProbeFS(pctx, log_, *fs)) {
      std::tie(res.Phase, res.Reason) = Describe(MakeFailure("open_root", err), &def);
    } else {
      res.OK = true;
    }
    if (Error derr = fs->Detach()) {
      log_->Dbg().Svc("vfsprobe").Fn("Probe").Str("vfs", def.ID).Error(derr).Comment("detach after probe").Write();
    }
  }
  res.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start).count();
  if (res.OK) {
    log_->Inf()
        .Svc("vfsprobe")
        .Fn("Probe")
        .Str("vfs", def.ID)
        .Str("type", def.Type)
        .Num("latencyMs", res.DurationMs)
        .Comment("storage backend reachable")
        .Write();
  } else {
    log_->Wrn()
        .Svc("vfsprobe")
        .Fn("Probe")
        .Str("vfs", def.ID)
        .Str("type", def.Type)
        .Str("phase", res.Phase)
        .Str("reason", res.Reason)
        .Num("latencyMs", res.DurationMs)
        .Comment("storage backend probe failed")
        .Write();
  }
  cancel();
  return res;
}

}  // namespace vorn::vfsprobe
