// web_unit_test.cpp — the pure rules of the web server: the client-address walk over proxy
// headers, the status an error answers, query redaction in the request log, and the device trust
// token.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "orvel/errors.h"
#include "platform/sys_error.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {
namespace {

TEST(DualIPExtractor, Table) {
  struct row {
    const char* name;
    std::vector<std::string> trusted;
    std::string remote, realIP;
    std::vector<std::string> xff;
    std::string want;
  };
  const std::vector<row> rows = {
      {"no trusted proxies: headers ignored", {}, "10.0.0.1", "203.0.113.9", {"203.0.113.7"}, "10.0.0.1"},
      {"untrusted peer: X-Real-IP ignored", {"10.0.0.0/8"}, "192.0.2.5", "[2001:db8::1]", {}, "192.0.2.5"},
      {"trusted peer: X-Real-IP with brackets", {"10.0.0.0/8"}, "10.0.0.1", "[2001:db8::1]", {}, "2001:db8::1"},
      {"X-Real-IP that is no address falls to X-Forwarded-For",
       {"10.0.0.1"},
       "10.0.0.1",
       "junk",
       {"203.0.113.7"},
       "203.0.113.7"},
      {"XFF: right-most untrusted wins",
       {"10.0.0.1", "10.0.0.2"},
       "10.0.0.1",
       "",
       {"203.0.113.7, 10.0.0.2"},
       "203.0.113.7"},
      {"XFF: untrusted hop before the client", {"10.0.0.1"}, "10.0.0.1", "", {"203.0.113.7, 10.0.0.2"}, "10.0.0.2"},
      {"XFF: element that is no address gives the socket host",
       {"10.0.0.1", "10.0.0.2"},
       "10.0.0.1",
       "",
       {"203.0.113.7, bogus, 10.0.0.2"},
       "10.0.0.1"},
      {"XFF: several header values joined",
       {"10.0.0.1"},
       "10.0.0.1",
       "",
       {"198.51.100.4", "203.0.113.7"},
       "203.0.113.7"},
      {"XFF: every element trusted gives the first",
       {"10.0.0.0/8"},
       "10.0.0.1",
       "",
       {" 10.0.0.3 ", "10.0.0.2"},
       "10.0.0.3"},
      {"XFF: bracketed IPv6 in normal form", {"10.0.0.1"}, "10.0.0.1", "", {"[2001:0db8:0:0::1]"}, "2001:db8::1"},
      {"trusted peer without headers", {"10.0.0.1"}, "10.0.0.1", "", {}, "10.0.0.1"},
  };
  for (const auto& r : rows) {
    utilz::IPNetList trusted;
    trusted.Add(r.trusted);
    EXPECT_EQ(clientAddress(trusted, !trusted.IsEmpty(), r.remote, r.realIP, r.xff), r.want) << r.name;
  }
}

// The status of an error without one of its own comes from its code, through any wrap; a full
// disk is 507, a size bound 413; a status an answer carries always wins.
TEST(ErrorStatus, ByCode) {
  const Error busy = Error::New(ErrorCode::Unavailable, "the store is busy");
  struct row {
    const char* name;
    Error err;
    int want;
  };
  const row rows[] = {
      {"no code", Error::New("plain failure"), 500},
      {"internal", Error::New(ErrorCode::Internal, "broken"), 500},
      {"deadline", ErrDeadlineExceeded, 500},
      {"invalid", Error::New(ErrorCode::Invalid, "bad field"), 400},
      {"permission", orvel::ErrNoWritePermission, 403},
      {"not found", orvel::ErrDocumentMissing, 404},
      {"already exists", orvel::ErrDocumentExists, 409},
      {"unavailable", busy, 503},
      {"unavailable under a wrap without a code", Errorf("could not load: %w", busy), 503},
      {"outer code wins", WithCode(ErrorCode::Invalid, Errorf("could not load: %w", busy)), 400},
      {"size bound", ErrTooLarge, 413},
      {"store's disk full", Errorf("write: %w", orvel::ErrNoSpace), 507},
      {"host disk full", platform::SysError("write", "/cfg/x", ENOSPC), 507},
      {"host quota full", platform::SysError("write", "/cfg/x", EDQUOT), 507},
      {"answer's own status", wrapError(401, "wrong passphrase", Error::New(ErrorCode::Invalid, "x")), 401},
      {"answer's status under a wrap", Errorf("layer: %w", newHTTPError(429, "slow down")), 429},
  };
  for (const auto& r : rows) EXPECT_EQ(statusOf(r.err), r.want) << r.name << ": " << r.err.Message();

  // A catch-all that chose 507 for the store's full disk tells the administrator what to free,
  // as an explicit 500 does.
  const Error full = Errorf("write: %w", orvel::ErrNoSpace);
  for (int code : {500, httpStatusFor(full)}) {
    const Error answer = wrapError(code, "could not save admin", full);
    const HTTPError* h = As<HTTPError>(answer);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->code, 507);
    EXPECT_EQ(h->message.rfind("could not save admin: the configuration folder's disk is full", 0), 0u) << h->message;
  }
}

TEST(RequestLog, QueryRedaction) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a=1&b=x%20y&flag", "a=&b=&flag"},
      {"token=abc&debug", "token=&debug"},
      {"", ""},
      {"a==b", "a="},
      {"&x=1&", "&x=&"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(redactQuery(in), want) << in;
}

TEST(TrustToken, SignatureNameAndExpiry) {
  const std::string key(32, 'k');
  const int64_t now = 1'700'000'000;
  const std::string t = issueTrustToken(key, "admin", now);
  EXPECT_TRUE(verifyTrustToken(key, t, "admin", now));
  EXPECT_FALSE(verifyTrustToken(key, t, "Admin", now)) << "bound to the name byte for byte";
  EXPECT_FALSE(verifyTrustToken(std::string(32, 'x'), t, "admin", now)) << "another process key";
  EXPECT_FALSE(verifyTrustToken(key, t, "admin", now + 2592000)) << "expired";
  std::string tampered = t;
  tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifyTrustToken(key, tampered, "admin", now));
  EXPECT_FALSE(verifyTrustToken(key, "", "admin", now));
  EXPECT_FALSE(verifyTrustToken(key, "no-dot", "admin", now));
}

// The sign-in throttle keeps a bounded number of keys whatever the number of names and
// addresses tried, and an account under attack still admits its known address at once.
TEST(LoginThrottle, BoundedAndNoLockOutOfAKnownAddress) {
  loginThrottle t;
  t.succeeded("admin", "198.51.100.1");
  for (int i = 0; i < 30000; ++i) {
    const std::string ip =
        "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    t.failed(i % 2 ? "admin" : "guess-" + std::to_string(i), ip, i % 2 == 1);
  }
  EXPECT_LE(t.keys(), 3 * loginThrottle::kMaxKeys);
  EXPECT_EQ(t.blockedFor("admin", "198.51.100.1").count(), 0);
  EXPECT_EQ(t.accountGate("admin", "198.51.100.1", false).count(), 0);
  // From an address it never signed in from: one check per interval, unless a second factor comes.
  EXPECT_EQ(t.accountGate("admin", "192.0.2.1", false).count(), 0);
  EXPECT_GT(t.accountGate("admin", "192.0.2.2", false).count(), 0);
  EXPECT_EQ(t.accountGate("admin", "192.0.2.2", true).count(), 0);
  // One address past its own limit waits, for any name.
  for (int i = 0; i < 5; ++i) t.failed("admin", "192.0.2.9", true);
  EXPECT_GT(t.blockedFor("admin", "192.0.2.9").count(), 0);
  EXPECT_EQ(t.blockedFor("other", "192.0.2.9").count(), 0);
}

}  // namespace
}  // namespace vorn::web
