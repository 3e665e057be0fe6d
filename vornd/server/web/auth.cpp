// auth.cpp — admin login and tokens: HS512 tokens bound to the client address, the token layer,
// login with password and one-time code or device trust token, refresh, logout, the revoked-token
// cache and the failed sign-in throttle.
#include <liboath/oath.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "base/format.h"
#include "base/timecalc.h"
#include "orvel/errors.h"
#include "utilz/base64.h"
#include "utilz/text.h"
#include "utilz/uid.h"
#include "utilz/utf8.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/state.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

namespace {

// Sent as refreshNotBeforeUTC with a token that has no refresh left.
constexpr int64_t kNoRefresh = -62135596800;  // the first instant of year 1
// jwtParseToken joins this into its error when the store fails, and tokenLayer looks for it to
// answer 503 instead of 401.
const Error errAccountUnread = Error::Sentinel("the token's account could not be read");
// 2592000 seconds are 30 days, counted from the sign-in that issued the token.
constexpr auto kTrustLifetime = std::chrono::seconds(2592000);
// The window slides: each failure stops counting 15 minutes after it happened, whatever came
// later.
constexpr auto kFailureWindow = std::chrono::minutes(15);
// Failures within the window: of one account from one address, from one address for any
// account, of one account from every address (past which it is under attack).
constexpr size_t kMaxPairFailures = 5;
constexpr size_t kMaxAddressFailures = 20;
constexpr size_t kMaxAccountFailures = 20;
// An account under attack admits one sign-in from its other addresses per interval.
constexpr auto kAccountInterval = std::chrono::seconds(3);
// Addresses remembered per account as having signed in.
constexpr size_t kKnownAddresses = 16;

loglib::LogEntry webLine(loglib::LogEntry&& e, std::string_view fn) {
  e.Svc("vornd-web-rest").Fn(fn);
  return std::move(e);
}

// Returns the raw digest bytes, 32 for SHA-256 and 64 for SHA-512, which may include zero bytes.
// An empty string means that the computation failed.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so a signature cannot be worked out
// from response times. It needs equal lengths, hence the size test before it.
bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Falls back to 900 seconds, a quarter of an hour, when the configured text is not a duration;
// parsed tells which of the two was returned.
std::chrono::nanoseconds tokenLifespan(const cfg::SrvConfig& s, bool& parsed) {
  auto d = ParseDuration(s.jwtLifeSpan);
  parsed = d.has_value();
  return parsed ? *d : std::chrono::seconds(900);
}

// Settings below 1 count as unset and give 3. A bound of 1 is valid and means that a token cannot
// be refreshed at all.
int64_t seqBound(const cfg::SrvConfig& s) { return s.jwtSeqUpperBound < 1 ? 3 : s.jwtSeqUpperBound; }

// currentSeqBound reads the bound from the shared settings copy without copying the document.
int64_t currentSeqBound() {
  // The loaded pointer keeps this copy of the settings alive while it is read, even if another
  // task replaces it. With no settings loaded yet, the default is the same 3 as in seqBound.
  auto s = cfg::detail::state().settings.load();
  return s ? seqBound(*s) : 3;
}

struct authTokenResponse {
  std::string token;
  int64_t refreshNotBeforeUTC = 0;
  std::string trustToken;
  static auto JsonFields() {
    using utilz::Field;
    // trustToken is left out of the answer when it is empty, so it appears just when a login has
    // issued one.
    return utilz::Fields(Field("token", &authTokenResponse::token),
                         Field("refreshNotBeforeUTC", &authTokenResponse::refreshNotBeforeUTC),
                         Field("trustToken", &authTokenResponse::trustToken, utilz::OmitEmpty));
  }
};

// basicCredentials reads "Authorization: Basic <base64 of name:password>".
bool basicCredentials(const httplib::Request& req, std::string& name, std::string& pass) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() < 6) return false;
  std::string scheme = h.substr(0, 6);
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "basic ") return false;
  auto decoded = utilz::Base64Decode(utilz::TrimSpace(std::string_view(h).substr(6)));
  if (!decoded) return false;
  // The split is at the first colon, so a password may contain colons and a name may not:
  // "alice:a:b" gives the name "alice" and the password "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  name = decoded->substr(0, colon);
  pass = decoded->substr(colon + 1);
  return true;
}

// Null means that the claim is absent, which callers can tell from one of the wrong type.
const utilz::JsonValue* member(const utilz::JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// JSON numbers arrive as doubles. The 9.0e15 limit lies just under 2^53, below which a double
// holds each whole number exactly, so the cast loses nothing. 3.0 is accepted and 1.5 is not; out
// keeps its old value on failure.
bool integral(const utilz::JsonValue* v, int64_t& out) {
  if (!v || !v->IsNumber()) return false;
  double d = v->AsNumber();
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return false;
  out = static_cast<int64_t>(d);
  return true;
}

}  // namespace

std::string lowerName(std::string_view name) { return utilz::LowerText(name); }

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Decodes base64url without padding by turning it into the standard alphabet and padding it: "-_8"
// becomes "+/8=" and gives the bytes FB FF. The characters +, / and = are refused in the input, so
// the standard alphabet does not pass as a second spelling. ok is set on each path, so callers
// need not reset it.
std::string base64RawURLDecodeOr(std::string_view text, bool& ok) {
  std::string s(text);
  for (auto& ch : s) {
    if (ch == '-')
      ch = '+';
    else if (ch == '_')
      ch = '/';
    else if (ch == '+' || ch == '/' || ch == '=') {
      ok = false;
      return {};
    }
  }
  // One character left over carries 6 bits, less than a byte, so no encoder produces such a
  // length.
  if (s.size() % 4 == 1) {
    ok = false;
    return {};
  }
  while (s.size() % 4) s += '=';
  auto d = utilz::Base64Decode(s);
  ok = d.has_value();
  return ok ? *d : std::string{};
}

// Derives a key from the configured one with a fixed label, so that tokens are not signed with the
// base key itself. The result is empty while no base key is set, and callers take that as having
// no key.
std::string adminTokenKey() {
  const std::string base = cfg::GetConfirmKey();
  if (base.empty()) return {};
  return hmac(EVP_sha256(), base, "vornd admin tokens and device trust tokens");
}

std::string WebServer::Impl::tokenKey() const { return adminTokenKey(); }

std::string accountTokenKey(const cfg::Admin& a) {
  const std::string base = adminTokenKey();
  if (base.empty()) return {};
  // The stored password hash (its derived key and salt) is part of the key: a token signed before
  // the password changed no longer verifies. Saving the account with its password unchanged
  // keeps both, and so keeps its tokens.
  std::string bound = "account";
  // A zero byte goes before each part, so moving characters from one part to the next changes the
  // input. The name is lower-cased to give one key however it was typed. The salt may contain zero
  // bytes itself and therefore comes last.
  for (const std::string* part : {&a.ID, &a.Password.version, &a.Password.payload}) {
    bound += '\0';
    bound += part == &a.ID ? lowerName(a.ID) : *part;
  }
  bound += '\0';
  bound.append(a.Password.binarySalt.begin(), a.Password.binarySalt.end());
  return hmac(EVP_sha512(), base, bound);
}

// ---------------------------------------------------------------------------------------------
// Tokens

Result<std::string> signJWT(const std::string& key, const jwtCustomClaims& claims) {
  // HMAC would accept an empty key and produce a signature anyone could compute, so a missing key
  // has to be refused here.
  if (key.empty()) return Unexpected(Error::New("no token key is set"));
  auto payload = utilz::EncodeJSON(claims);
  if (!payload) return Unexpected(payload.error());
  // The signature covers the two encoded segments and the dot between them, exactly as sent, and
  // then becomes the third segment.
  std::string signing =
      utilz::Base64RawURLEncode(R"({"alg":"HS512","typ":"JWT"})") + "." + utilz::Base64RawURLEncode(*payload);
  std::string sig = hmac(EVP_sha512(), key, signing);
  if (sig.empty()) return Unexpected(Error::New("HMAC-SHA-512 failed"));
  return signing + "." + utilz::Base64RawURLEncode(sig);
}

// The payload has to be read before the signature can be checked, because its subject selects the
// account whose key signed the token. Until the comparison succeeds, nothing but that subject is
// used; the other claims are judged afterwards. On success the request's userID is set as well.
Result<verifiedToken> jwtParseToken(WebServer::Impl& s, Ctx& c, const std::string& token) {
  if (s.revoked && s.revoked->Has(token)) return Unexpected(Error::New("revoked token"));
  // Checked up front because the account key is derived from this one and would be empty too.
  const std::string key = s.tokenKey();
  if (key.empty()) return Unexpected(Error::New("token is unverifiable: no key to verify it"));
  // Exactly two dots are required. For "a.b.c" d1 is 1 and d2 is 3; "a.b" leaves d2 at npos, and a
  // third dot is found by the last search. When there is no dot at all, d2 takes over npos from
  // d1.
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
    return Unexpected(Error::New("token is malformed: token contains an invalid number of segments"));
  bool ok = true;
  std::string headerText = base64RawURLDecodeOr(std::string_view(token).substr(0, d1), ok);
  if (!ok) return Unexpected(Error::New("token is malformed: could not base64 decode header"));
  utilz::JsonValue header;
  if (Error e = utilz::DecodeJSON(headerText, header); e || !header.IsObject())
    return Unexpected(Error::New("token is malformed: could not JSON decode header"));
  const utilz::JsonValue* alg = member(header.AsObject(), "alg");
  const EVP_MD* md = nullptr;
  std::string algName = alg && alg->IsString() ? alg->AsString() : "";
  if (algName == "HS256")
    md = EVP_sha256();
  else if (algName == "HS384")
    md = EVP_sha384();
  else if (algName == "HS512")
    md = EVP_sha512();
  // Only the three HMAC methods set md, so "none" and the public-key methods end here, before a
  // key is used.
  if (!md) return Unexpected(Error::New(Sprintf("token is unverifiable: signing method %s is invalid", algName)));
  std::string sig = base64RawURLDecodeOr(std::string_view(token).substr(d2 + 1), ok);
  if (!ok) return Unexpected(Error::New("token signature is invalid: could not base64 decode signature"));
  std::string payloadText = base64RawURLDecodeOr(std::string_view(token).substr(d1 + 1, d2 - d1 - 1), ok);
  utilz::JsonValue payload;
  if (!ok || utilz::DecodeJSON(payloadText, payload) || !payload.IsObject())
    return Unexpected(Error::New("token is malformed: could not JSON decode claim"));
  const auto& o = payload.AsObject();
  // A token speaks for its account only while the account exists, is enabled and keeps the
  // password it was issued under: the signing key is the account's (accountTokenKey).
  const auto* subject = member(o, "sub");
  if (!subject || !subject->IsString() || subject->AsString().empty())
    return Unexpected(Error::New("token has invalid claims: no subject"));
  // Accounts are stored under lower-case names, while the subject keeps the spelling typed at
  // login.
  auto account = cfg::AdminLoad(lowerName(subject->AsString()));
  if (!account) {
    if (Is(account.error(), orvel::ErrDocumentNotFound))
      return Unexpected(Errorf("the token's account cannot be used: %w", account.error()));
    // The store could not answer: the token is not refused for that (its holder would be signed
    // out), the request is answered as a failure of the node.
    return Unexpected(Error::Wrap("the token's account could not be read: " + account.error().Message(),
                                  Error::Join({errAccountUnread, account.error()})));
  }
  if (!account->IsEnabled()) return Unexpected(Error::New("the token's account is disabled"));
  // Computed over the text before the second dot as it was received, not over a re-encoding, which
  // could differ in spacing or member order.
  if (!sameBytes(sig, hmac(md, accountTokenKey(*account), std::string_view(token).substr(0, d2))))
    return Unexpected(Error::New("token signature is invalid: signature is invalid"));
  verifiedToken v;
  v.raw = token;
  int64_t n = 0;
  const int64_t now = nowUnix();
  // Expiry counts from the exact second: a token with exp 1000 is refused at 1000. nbf works the
  // other way round, and 1000 is already valid at 1000.
  if (const auto* exp = member(o, "exp")) {
    if (!integral(exp, n)) return Unexpected(Error::New("token has invalid claims: exp is invalid"));
    v.claims.exp = n;
    if (now >= n) return Unexpected(Error::New("token has invalid claims: token is expired"));
  }
  if (const auto* nbf = member(o, "nbf")) {
    if (!integral(nbf, n)) return Unexpected(Error::New("token has invalid claims: nbf is invalid"));
    v.claims.nbf = n;
    if (now < n) return Unexpected(Error::New("token has invalid claims: token is not valid yet"));
  }
  // iat decides nothing here, so an odd value is ignored instead of refusing the token.
  if (integral(member(o, "iat"), n)) v.claims.iat = n;
  // The claim may be one string or a list; list entries that are not strings are skipped.
  if (const auto* aud = member(o, "aud")) {
    if (aud->IsString())
      v.claims.aud.push_back(aud->AsString());
    else if (aud->IsArray())
      for (const auto& a : aud->AsArray())
        if (a.IsString()) v.claims.aud.push_back(a.AsString());
  }
  // Login stores the client's address as the audience, so a token presented from a different
  // address fails here and its holder has to sign in again.
  if (std::find(v.claims.aud.begin(), v.claims.aud.end(), c.clientIP) == v.claims.aud.end())
    return Unexpected(Error::New("invalid token audience"));
  int64_t seq = 0;
  // The bound is read at each check, so lowering it also affects tokens already issued: going from
  // 3 to 2 refuses those with sequence 3.
  if (!integral(member(o, "seq"), seq) || seq < 1 || seq > currentSeqBound())
    return Unexpected(Error::New("invalid token sequence number"));
  v.claims.seq = seq;
  if (const auto* sub = member(o, "sub"); sub && sub->IsString()) v.claims.sub = sub->AsString();
  if (const auto* iss = member(o, "iss"); iss && iss->IsString()) v.claims.iss = iss->AsString();
  if (const auto* jti = member(o, "jti"); jti && jti->IsString()) v.claims.jti = jti->AsString();
  // Set only once each check has passed. The name keeps its typed case, so code comparing it with
  // stored names must lower-case it first.
  c.userID = v.claims.sub;
  return v;
}

std::string deviceTrustSign(const std::string& key, std::string_view text) {
  return utilz::Base64RawURLEncode(hmac(EVP_sha256(), key, text));
}

// The payload is the name and the expiry second joined by a bar. For "alice" at second 1000 it is
// "alice|2593000", encoded, then a dot and the signature of the encoded form.
std::string issueTrustToken(const std::string& key, const std::string& name, int64_t nowSec) {
  std::string payload = utilz::Base64RawURLEncode(Sprintf("%s|%d", name, nowSec + kTrustLifetime.count()));
  return payload + "." + deviceTrustSign(key, payload);
}

// The signature is compared before the payload is decoded, so the parsing below works on text this
// node signed. The name must match as typed: a token issued to "Alice" does not serve "alice", and
// that sign-in is asked for a code again.
bool verifyTrustToken(const std::string& key, const std::string& token, const std::string& name, int64_t nowSec) {
  if (token.empty() || key.empty()) return false;
  size_t dot = token.find('.');
  if (dot == std::string::npos) return false;
  std::string_view payload = std::string_view(token).substr(0, dot);
  if (!sameBytes(std::string_view(token).substr(dot + 1), deviceTrustSign(key, payload))) return false;
  bool ok = true;
  std::string decoded = base64RawURLDecodeOr(payload, ok);
  if (!ok) return false;
  size_t bar = decoded.find('|');
  if (bar == std::string::npos || decoded.substr(0, bar) != name) return false;
  std::string num = decoded.substr(bar + 1);
  // Allows digits with an optional leading minus, at most 19 characters, the length of the largest
  // 64-bit value. ParseInt64 still has the last word on the range.
  if (num.empty() || num.size() > 19 || num.find_first_not_of("0123456789", num[0] == '-' ? 1 : 0) != std::string::npos)
    return false;
  auto expiry = utilz::ParseInt64(num);
  return expiry && nowSec < *expiry;
}

// ---------------------------------------------------------------------------------------------
// One-time codes

bool WebServer::Impl::validOTP(const std::string& account, const std::string& secret, const std::string& code) {
  // The library needs initialising once per process before use; call_once covers sign-ins that
  // arrive together.
  static std::once_flag once;
  std::call_once(once, [] { oath_init(); });
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos) return false;
  char* raw = nullptr;
  size_t rawLen = 0;
  if (oath_base32_decode(secret.data(), secret.size(), &raw, &rawLen) != OATH_OK || !raw) return false;
  int pos = 0;
  uint64_t step = 0;
  // Steps last 30 seconds from the Unix epoch, and a window of 1 also accepts the step before and
  // the one after, for clocks that are slightly off. At second 59 the current step is 1, so codes
  // of steps 0, 1 and 2 match. step receives the one that did.
  const int rc = oath_totp_validate3(raw, rawLen, std::time(nullptr), 30, 0, 1, &pos, &step, code.c_str());
  // The decoded secret is wiped before its memory is released, on the failing path as well, since
  // rc is examined only afterwards.
  OPENSSL_cleanse(raw, rawLen);
  free(raw);
  if (rc < 0) return false;
  // A code works once: after step 100 is accepted, steps 100 and 99 are refused and 101 is fine.
  // Test and update share one lock, so two requests with the same code cannot both pass.
  std::scoped_lock lk(otpMu);
  auto it = lastOTPStep.find(account);
  if (it != lastOTPStep.end() && step <= it->second) return false;
  lastOTPStep[account] = step;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Revoked tokens

revokedCache::revokedCache(loglib::LoggerPtr log) : log_(std::move(log)) {
  // The thread starts in the constructor body, when the members it uses exist. The predicate is
  // always false, so the wait ends after a second, for a sweep, or at once when a stop is
  // requested.
  task_ = std::jthread([this](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      std::unique_lock lk(m);
      cv.wait_for(lk, st, std::chrono::seconds(1), [] { return false; });
      if (st.stop_requested()) break;
      evict();
    }
  });
}

revokedCache::~revokedCache() { Stop(); }

void revokedCache::Stop() {
  // After the join the thread is no longer joinable, so a second call, such as the destructor's
  // after an explicit Stop, does nothing.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void revokedCache::Insert(const std::string& token, std::chrono::nanoseconds ttl) {
  {
    std::scoped_lock lk(mu_);
    // Expiry is kept on the steady clock, so setting the system time neither shortens nor extends
    // a revocation. Inserting a token again replaces its expiry.
    entries_[token] = std::chrono::steady_clock::now() + ttl;
  }
  webLine(log_->Dbg(), "revokedJwtCache").Tag("Inserted").Str("jwt", token).Write();
}

// Compares the expiry itself and does not rely on the sweep, which may run up to about a second
// late and merely frees memory.
bool revokedCache::Has(const std::string& token) {
  std::scoped_lock lk(mu_);
  auto it = entries_.find(token);
  return it != entries_.end() && it->second > std::chrono::steady_clock::now();
}

void revokedCache::evict() {
  // Collects the removed tokens so that the log lines are written after the lock is released and
  // lookups do not wait for the log.
  std::vector<std::string> gone;
  {
    std::scoped_lock lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second <= now) {
        gone.push_back(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& t : gone) webLine(log_->Dbg(), "revokedJwtCache").Tag("Evicted").Str("jwt", t).Write();
}

void WebServer::initRevokedJWTCache(const loglib::LoggerPtr& log) {
  // Stops the old cache's thread before replacing it. The new cache starts empty; earlier entries
  // are not carried over.
  if (impl_->revoked) impl_->revoked->Stop();
  impl_->revoked = std::make_shared<revokedCache>(log ? log : impl_->log);
}

// ---------------------------------------------------------------------------------------------
// Failed sign-ins

namespace {

// waitFor: zero while fewer than limit failures lie within the window (dropping the older ones),
// else the time until the oldest counted one leaves it (at least a second).
std::chrono::seconds waitFor(std::vector<std::chrono::steady_clock::time_point>& v,
                             std::chrono::steady_clock::time_point now, size_t limit) {
  std::erase_if(v, [&](auto t) { return t + kFailureWindow <= now; });
  if (v.size() < limit) return std::chrono::seconds(0);
  // v must be in order of time, which holds because failures are appended. With limit 5 and
  // failures at minutes 0 to 5, the entry at index 6 - 5 = 1 decides: it leaves at minute 16,
  // after which four remain. Asked at minute 6, the answer is 600 seconds.
  auto left = std::chrono::ceil<std::chrono::seconds>(v[v.size() - limit] + kFailureWindow - now);
  return std::max(left, std::chrono::seconds(1));
}

std::string pairKey(const std::string& name, const std::string& ip) { return name + '\n' + ip; }

// Together with the template below, this lets makeRoom read the failures of both map types: plain
// lists for pairs and addresses, account records for names.
const std::vector<std::chrono::steady_clock::time_point>& failuresOf(
    const std::vector<std::chrono::steady_clock::time_point>& v) {
  return v;
}
template <class A>
const std::vector<std::chrono::steady_clock::time_point>& failuresOf(const A& a) {
  return a.failures;
}

}  // namespace

template <class V>
void loginThrottle::makeRoom(std::map<std::string, V>& m, std::chrono::steady_clock::time_point now) {
  // Called under mu_ just before a new key goes in, which keeps each map at kMaxKeys or fewer. The
  // first pass drops keys whose last failure has left the window, but spares accounts with
  // remembered addresses; the second pass, taken only if that was not enough, spares nobody.
  if (m.size() < kMaxKeys) return;
  std::erase_if(m, [&](const auto& kv) {
    const auto& f = failuresOf(kv.second);
    if constexpr (std::is_same_v<V, account>) {
      if (!kv.second.knownGood.empty()) return false;
    }
    return f.empty() || f.back() + kFailureWindow <= now;
  });
  if (m.size() < kMaxKeys) return;
  // Still full: the tenth whose last failure is oldest goes at once, so that a flood of new keys
  // costs one such pass per thousand of them.
  using entry = std::pair<std::chrono::steady_clock::time_point, typename std::map<std::string, V>::iterator>;
  std::vector<entry> byAge;
  byAge.reserve(m.size());
  for (auto it = m.begin(); it != m.end(); ++it) {
    const auto& f = failuresOf(it->second);
    // An account without failures gets the clock's zero point and so ranks as the oldest.
    byAge.emplace_back(f.empty() ? std::chrono::steady_clock::time_point{} : f.back(), it);
  }
  const size_t drop = std::max<size_t>(1, kMaxKeys / 10);
  // Only the set of the oldest entries is needed, not their order, so a partial selection replaces
  // a full sort. Erasing from a map leaves iterators to other elements valid, which the loop below
  // depends on.
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<ptrdiff_t>(drop - 1), byAge.end(),
                   [](const entry& a, const entry& b) { return a.first < b.first; });
  for (size_t i = 0; i < drop; ++i) m.erase(byAge[i].second);
}

// Returns the longer of the two waits, zero if neither limit is reached. It uses find, so asking
// about a new name or address adds no key.
std::chrono::seconds loginThrottle::blockedFor(const std::string& name, const std::string& ip) {
  std::scoped_lock lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  std::chrono::seconds a(0), b(0);
  if (auto it = byPair_.find(pairKey(name, ip)); it != byPair_.end()) a = waitFor(it->second, now, kMaxPairFailures);
  if (auto it = byIP_.find(ip); it != byIP_.end()) b = waitFor(it->second, now, kMaxAddressFailures);
  return std::max(a, b);
}

std::chrono::seconds loginThrottle::accountGate(const std::string& name, const std::string& ip, bool bypass) {
  std::scoped_lock lk(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end() || bypass) return std::chrono::seconds(0);
  account& a = it->second;
  // An address that has signed in to this account before is let through, so its owner is not
  // locked out by failures from elsewhere.
  if (std::find(a.knownGood.begin(), a.knownGood.end(), ip) != a.knownGood.end()) return std::chrono::seconds(0);
  const auto now = std::chrono::steady_clock::now();
  if (waitFor(a.failures, now, kMaxAccountFailures).count() == 0) return std::chrono::seconds(0);
  // Under attack: one sign-in of the account from the other addresses per interval.
  if (a.lastAdmitted + kAccountInterval <= now) {
    // The slot is taken here, before the password is looked at, so it is spent whether or not the
    // sign-in succeeds. After an admission at second 10, a request at 11 waits 2 seconds and one
    // at 13 is admitted.
    a.lastAdmitted = now;
    return std::chrono::seconds(0);
  }
  return std::max(std::chrono::ceil<std::chrono::seconds>(a.lastAdmitted + kAccountInterval - now),
                  std::chrono::seconds(1));
}

// One failure is recorded under up to three keys: the pair, the address and, for an existing
// account, the name. Room is made only for a new key and before it is inserted, so the key being
// written cannot be the one dropped.
void loginThrottle::failed(const std::string& name, const std::string& ip, bool knownAccount) {
  std::scoped_lock lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  const std::string pk = pairKey(name, ip);
  if (!byPair_.count(pk)) makeRoom(byPair_, now);
  byPair_[pk].push_back(now);
  if (!byIP_.count(ip)) makeRoom(byIP_, now);
  byIP_[ip].push_back(now);
  // Accounts that do not exist are not kept: a guessed name costs no key of its own here.
  if (knownAccount && !name.empty()) {
    if (!byName_.count(name)) makeRoom(byName_, now);
    auto& f = byName_[name].failures;
    f.push_back(now);
    // The window's failures beyond the limit tell nothing more.
    if (f.size() > 4 * kMaxAccountFailures) f.erase(f.begin(), f.end() - static_cast<ptrdiff_t>(kMaxAccountFailures));
  }
  // Lists longer than 80 are cut to the latest 20. waitFor looks at no more than the last 5 of a
  // pair or 20 of an address, so the cut does not change its answer.
  for (auto* v : {&byPair_[pk], &byIP_[ip]})
    if (v->size() > 4 * kMaxAddressFailures)
      v->erase(v->begin(), v->end() - static_cast<ptrdiff_t>(kMaxAddressFailures));
}

// Clears the failures of this pair alone. Those of the address and of the account stay, so signing
// in to one account does not wipe out the guesses made at others.
void loginThrottle::succeeded(const std::string& name, const std::string& ip) {
  std::scoped_lock lk(mu_);
  byPair_.erase(pairKey(name, ip));
  if (!byName_.count(name)) makeRoom(byName_, std::chrono::steady_clock::now());
  auto& good = byName_[name].knownGood;
  // Removing the address before appending it keeps the list free of duplicates and ordered by last
  // use, so the front entry dropped beyond 16 is the one unused for longest.
  std::erase(good, ip);
  good.push_back(ip);
  if (good.size() > kKnownAddresses) good.erase(good.begin());
}

// Sums the keys of the three maps, so one address can count several times: a first failure for an
// existing account adds 3.
size_t loginThrottle::keys() {
  std::scoped_lock lk(mu_);
  return byPair_.size() + byIP_.size() + byName_.size();
}

// ---------------------------------------------------------------------------------------------
// The token layer and the three handlers

Layer WebServer::Impl::tokenLayer() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Ctx& c) -> Error {
      // Login has to pass without a token, since that is where one is obtained. The test is on the
      // prefix, so a route added under this path is exempt as well.
      if (c.routePath.rfind("/api/v1/login", 0) == 0) return next(c);
      std::vector<std::string> tokens;
      // A request may carry several Authorization headers; each Bearer value is collected and
      // those of other schemes are passed over. The length test drops a header with nothing after
      // the scheme.
      const size_t n = c.req.get_header_value_count("Authorization");
      for (size_t i = 0; i < n; ++i) {
        std::string v = c.req.get_header_value("Authorization", i);
        if (v.size() > 7 && strncasecmp(v.c_str(), "Bearer ", 7) == 0) tokens.push_back(v.substr(7));
      }
      if (tokens.empty()) return newHTTPError(401, "missing or malformed jwt");
      Error last;
      // The first token that verifies decides the request. If none does, the error of the last one
      // is reported.
      for (const auto& t : tokens) {
        auto v = jwtParseToken(*this, c, t);
        if (v) {
          c.user = std::make_shared<const verifiedToken>(std::move(*v));
          return next(c);
        }
        last = v.error();
      }
      // A store failure says nothing about the token, so the client gets a 503 and can keep the
      // token and try again instead of signing in anew.
      if (Is(last, errAccountUnread)) return wrapError(503, "the sign-in could not be checked, please try again", last);
      return wrapError(401, "invalid or expired jwt", last);
    };
  };
}

void WebServer::Impl::addAuthRoutes(int group) {
  // Login with name and password, and a second factor unless the account has none or the browser
  // shows a device trust token for this name.
  router.Add(
      "GET", "/api/v1/login",
      [this](Ctx& c) -> Error {
        std::string name, pass;
        const bool haveCreds = basicCredentials(c.req, name, pass);
        // The lower-case form is used for the store and the throttle, so changing the case of a
        // name does not give a fresh set of attempts. The typed form goes into the tokens.
        const std::string account = lowerName(name);
        // Runs before the account is loaded or a password is checked. A request turned away here
        // is not recorded as a failure, so retrying does not prolong the wait.
        if (auto wait = throttle.blockedFor(account, c.clientIP); wait.count() > 0) {
          c.res.set_header("Retry-After", std::to_string(wait.count()));
          return c.Msg(429, "Too many failed sign-in attempts, please try again later", "error");
        }
        // Each refusal gives the same answer, so the caller cannot tell an unknown name from a
        // wrong password or a disabled account; the details go to the log. Pass false when no
        // account is known, so the name gets no key of its own.
        auto refuse = [&](bool knownAccount = true) {
          throttle.failed(account, c.clientIP, knownAccount);
          return c.Msg(401, "Unauthorized", "error");
        };
        if (!haveCreds || name.empty()) return refuse(false);
        auto admin = cfg::AdminLoad(account);
        if (!admin) return refuse(false);
        const std::string key = tokenKey();
        const int64_t now = nowUnix();
        const bool trusted = verifyTrustToken(key, c.header("X-Trust-Token"), name, now);
        // A guess at an account under attack needs a one-time code as well (or a device that
        // signed in with one), so such sign-ins pass the account's own limit.
        const bool secondFactor =
            trusted || (admin->AuthenticatorType != "NoAuthenticator" && !c.header("X-OTP").empty());
        if (auto wait = throttle.accountGate(account, c.clientIP, secondFactor); wait.count() > 0) {
          c.res.set_header("Retry-After", std::to_string(wait.count()));
          return c.Msg(429, "Too many failed sign-in attempts, please try again later", "error");
        }
        if (admin->Status != "Enabled") {
          webLine(log->Wrn(), "getLogin")
              .Tag("account-disabled")
              .Str("admin", name)
              .Str("srcIP", c.clientIP)
              .Comment("login refused, the account is disabled")
              .Write();
          return refuse();
        }
        if (!admin->IsLoginAllowedFrom(c.clientIP)) {
          webLine(log->Wrn(), "getLogin")
              .Tag("allowlist")
              .Str("admin", name)
              .Str("srcIP", c.clientIP)
              .Comment("login refused, the source address is not on the account allow list")
              .Write();
          return refuse();
        }
        if (!admin->Password.Check(pass)) return refuse();
        bool issueTrust = false;
        if (admin->AuthenticatorType != "NoAuthenticator" && !trusted) {
          const std::string otp = c.header("X-OTP");
          // Comes after the password check, so the request for a code is seen only by someone who
          // knows the password. It is not counted as a failure, being the normal first step of a
          // two-factor login.
          if (otp.empty()) return c.Msg(428, "Two-factor authentication code required", "error");
          auto secret = admin->AuthenticatorSecret.Get();
          if (!secret) return c.Msg(500, "Authentication error", "error");
          if (!validOTP(account, *secret, otp)) {
            throttle.failed(account, c.clientIP, true);
            return c.Msg(401, "Invalid two-factor authentication code", "error");
          }
          // Reached only after a code was accepted in this request. A browser that skipped the
          // code with its trust token gets no new one, so the 30 days are not extended by use.
          issueTrust = strcasecmp(c.header("X-Trust-Device").c_str(), "true") == 0;
        }
        const cfg::SrvConfig settings = cfg::GetAtomicConfig();
        bool parsed = false;
        const auto life = tokenLifespan(settings, parsed);
        jwtCustomClaims cl;
        cl.seq = 1;
        cl.iss = "quorvelle_vornd";
        cl.sub = name;
        cl.aud = {c.clientIP};
        cl.exp = now + std::chrono::duration_cast<std::chrono::seconds>(life).count();
        cl.nbf = now;
        cl.iat = now;
        cl.jti = utilz::UID();
        // Signed with the key bound to the account's password, the same one jwtParseToken derives
        // again when it checks the token.
        auto signedText = signJWT(accountTokenKey(*admin), cl);
        if (!signedText) return wrapError(500, "could not sign JWT, token.SignedString failed", signedText.error());
        authTokenResponse out;
        out.token = *signedText;
        // With now at 1000 and a lifetime of 900 seconds this gives 1780, two minutes before
        // expiry. A bound of 1 leaves no refresh for the first token, hence the marker value.
        out.refreshNotBeforeUTC = seqBound(settings) > 1
                                      ? now + std::chrono::duration_cast<std::chrono::seconds>(life).count() - 120
                                      : kNoRefresh;
        if (issueTrust) out.trustToken = issueTrustToken(key, name, now);
        // Placed after signing, so the address is remembered and the pair's failures are cleared
        // only for a login that really yields a token.
        throttle.succeeded(account, c.clientIP);
        return c.JSON(200, out);
      },
      group);

  router.Add(
      "GET", "/api/v1/logout",
      [this](Ctx& c) -> Error {
        if (c.user && c.user->claims.exp) {
          // The token stays revoked until its own expiry plus a minute; after that the expiry
          // check refuses it anyway. With 300 seconds left it is kept for 360.
          const auto left = std::chrono::system_clock::from_time_t(*c.user->claims.exp) -
                            std::chrono::system_clock::now() + std::chrono::seconds(60);
          if (left.count() > 0 && revoked) revoked->Insert(c.user->raw, left);
        }
        return c.Msg(200, "Logout successful", "info");
      },
      group);

  router.Add(
      "GET", "/api/v1/jwt/refresh",
      [this](Ctx& c) -> Error {
        const cfg::SrvConfig settings = cfg::GetAtomicConfig();
        // Relies on the token layer having set c.user for this route.
        const auto& old = c.user->claims;
        // With a bound of 3, a login's token has sequence 1 and can be refreshed to 2 and then 3;
        // the third cannot be refreshed, and the user signs in again.
        if (old.seq >= seqBound(settings)) return c.Msg(403, "Token refresh not allowed", "error");
        const auto remaining =
            std::chrono::system_clock::from_time_t(old.exp.value_or(0)) - std::chrono::system_clock::now();
        // A refresh is accepted in the token's last 60 seconds. With 100 seconds left the answer
        // is 425 and a wait of 40.
        if (remaining > std::chrono::seconds(60)) {
          const int64_t n =
              std::chrono::duration_cast<std::chrono::seconds>(remaining - std::chrono::seconds(60)).count();
          c.res.set_header("Retry-After", std::to_string(n));
          return c.Msg(425, Sprintf("Too early, please try again in %d seconds", n), "warning");
        }
        // The account is loaded afresh, which also applies its current address allow list, so a
        // change to that list takes effect at the next refresh at the latest.
        auto admin = cfg::AdminLoad(lowerName(old.sub));
        if (!admin || admin->Status != "Enabled" || !admin->IsLoginAllowedFrom(c.clientIP)) {
          webLine(log->Wrn(), "getJwtRefresh")
              .Tag("account-check")
              .Str("admin", old.sub)
              .Str("srcIP", c.clientIP)
              .Comment("token refresh refused, the account is gone, disabled, or not allowed from this address")
              .Write();
          return c.Msg(403, "Token refresh not allowed", "error");
        }
        // The old token is revoked, so the new one replaces it instead of adding a second valid
        // token.
        if (revoked) revoked->Insert(c.user->raw, remaining + std::chrono::seconds(60));
        bool parsed = false;
        const auto life = tokenLifespan(settings, parsed);
        const int64_t now = nowUnix();
        // Issuer, subject and audience carry over, so the new token stays bound to the same name
        // and address; sequence, times and identifier are renewed.
        jwtCustomClaims cl = old;
        cl.seq = old.seq + 1;
        cl.exp = now + std::chrono::duration_cast<std::chrono::seconds>(life).count();
        cl.nbf = now;
        cl.iat = now;
        cl.jti = utilz::UID();
        auto signedText = signJWT(accountTokenKey(*admin), cl);
        if (!signedText) return signedText.error();
        authTokenResponse out;
        out.token = *signedText;
        // Judged by the new sequence: with a bound of 3, the token with sequence 3 gets the marker
        // that no refresh follows.
        out.refreshNotBeforeUTC = cl.seq < seqBound(settings)
                                      ? now + std::chrono::duration_cast<std::chrono::seconds>(life).count() - 120
                                      : kNoRefresh;
        return c.JSON(200, out);
      },
      group);
}

}  // namespace vorn::web
