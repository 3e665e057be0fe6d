// probe.cpp — the prober's run, its explanation rules and the secrets it blanks out.
#include "vornd/vfsprobe/probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "cloud/http.h"
#include "platform/sys_error.h"
#include "utilz/text.h"
#include "utilz/url.h"
#include "utilz/utf8.h"
#include "vfsz/backends/backends.h"
#include "vfsz/vfsz/errors.h"

namespace vorn::vfsprobe {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

Error MakeFailure(Phase stage, Error err) {
  std::string text = err.Message();
  return Error::Typed(Failure{stage}, std::move(text), std::move(err));
}

std::string Result::JSON() const {
  nlohmann::ordered_json j;
  j["ok"] = OK;
  if (Phase != vfsprobe::Phase::None) j["phase"] = PhaseText(Phase);
  if (!Reason.empty()) j["reason"] = Reason;
  j["checkedAt"] = FormatRFC3339Nano(CheckedAt);
  j["durationMs"] = DurationMs;
  if (!HostKeyFingerprint.empty()) j["hostKeyFingerprint"] = HostKeyFingerprint;
  return j.dump();
}

// ---- the rules ----------------------------------------------------------------------------------

std::pair<Phase, std::string> classify(const Error& err, Phase P) {
  const std::string& T = err.Message();
  using P2 = std::pair<Phase, std::string>;
  // 1. The caller's time limit or cancellation.
  if (Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled)) {
    return P2{Phase::Connect, "the storage backend did not answer within the time limit"};
  }
  // 2. The back ends' own answers: each descriptor reads the errors of its storage.
  for (const vfsz::BackendDescriptor* d : backends::Registry().All()) {
    if (!d->explain) continue;
    if (auto e = d->explain(err, P)) return P2{e->phase, std::move(e->reason)};
  }
  const cloud::TransportError* te = As<cloud::TransportError>(err);
  // 3. Name resolution of the cloud clients.
  if (te && (te->curlCode == CURLE_COULDNT_RESOLVE_HOST || te->curlCode == CURLE_COULDNT_RESOLVE_PROXY)) {
    return P2{Phase::Connect, Sprintf("host %q could not be resolved", te->host)};
  }
  // 4. Time-outs of the network.
  if (te && te->curlCode == CURLE_OPERATION_TIMEDOUT) return P2{Phase::Connect, "timed out: " + T};
  // 5. TLS: verification, unknown authority, host name, invalid certificate, record header.
  if (te && (te->curlCode == CURLE_PEER_FAILED_VERIFICATION || te->curlCode == CURLE_SSL_CACERT_BADFILE ||
             te->curlCode == CURLE_SSL_CERTPROBLEM || te->curlCode == CURLE_SSL_CONNECT_ERROR ||
             te->curlCode == CURLE_SSL_ISSUER_ERROR || te->curlCode == CURLE_SSL_PINNEDPUBKEYNOTMATCH ||
             te->curlCode == CURLE_SSL_INVALIDCERTSTATUS)) {
    return P2{Phase::Connect, "TLS failed: " + T};
  }
  // 6. Any other network or request failure.
  if (te) return P2{Phase::Connect, T};
  // 7 to 9: the local file-system conditions.
  const int win = platform::WinCodeOf(err);
  if (Is(err, vfsz::ErrNotDir) || win == platform::ErrorPathNotFound) {
    return P2{Phase::OpenRoot, "the root path is not a directory: " + T};
  }
  if (Is(err, vfsz::ErrNotExist)) return P2{Phase::OpenRoot, "the root path does not exist: " + T};
  const platform::SysErrno* se = As<platform::SysErrno>(err);
  if (Is(err, vfsz::ErrPermission) || (se && (se->errnum == EACCES || se->errnum == EPERM))) {
    return P2{Phase::OpenRoot, "the root path denies access: " + T};
  }
  // 10. Credentials that could not be read at build time.
  if (P == Phase::Build) {
    const std::string L = lower(T);
    if (contains(L, "base64")) return P2{Phase::Authenticate, "the account key is not valid base64: " + T};
    if (contains(L, "failed to retrieve credentials")) return P2{Phase::Authenticate, T};
    if (contains(L, "credentials") || contains(L, "private key") || contains(L, "invalid character")) {
      return P2{Phase::Authenticate, "the credentials could not be read: " + T};
    }
  }
  return P2{P, T};
}

std::pair<Phase, std::string> Describe(const Error& err, const cfg::VFSConfig* def) {
  if (!err) return {};
  Phase phase = Phase::OpenRoot;
  if (const Failure* f = As<Failure>(err); f && f->Stage != Phase::None) phase = f->Stage;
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
  if (const vfsz::BackendDescriptor* d = backends::Registry().Find(def->Type); d && d->secrets) {
    for (const std::string& v : d->secrets(def->Target, def->TargetPayload)) add(v);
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
  // A type no back end is registered for is not handed to the builder.
  vorn::Result<vfsz::VirtualFSPtr> built = vfsz::VirtualFSPtr{};
  if (backends::Registry().Find(def.Type)) built = build_->BuildVFS(def);
  if (!built) {
    std::tie(res.Phase, res.Reason) = Describe(MakeFailure(Phase::Build, built.error()), &def);
    if (const auto* key = As<vfsz::PresentedHostKey>(built.error())) res.HostKeyFingerprint = key->fingerprint;
  } else if (!*built) {
    res.Phase = Phase::Build;
    res.Reason = Sprintf("no storage backend is known for the type %q", def.Type);
  } else {
    vfsz::VirtualFSPtr fs = *built;
    if (Error err = ProbeFS(pctx, log_, *fs)) {
      std::tie(res.Phase, res.Reason) = Describe(MakeFailure(Phase::OpenRoot, err), &def);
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
        .Str("phase", PhaseText(res.Phase))
        .Str("reason", res.Reason)
        .Num("latencyMs", res.DurationMs)
        .Comment("storage backend probe failed")
        .Write();
  }
  cancel();
  return res;
}

}  // namespace vorn::vfsprobe
