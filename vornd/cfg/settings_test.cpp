#include <gtest/gtest.h>

#include <ctime>

#include "orvel/database.h"
#include "utilz/crypto.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/srv_config.h"

namespace vorn::cfg {
namespace {

using testutil::OpenedMain;
using testutil::TestFolder;

using testutil::jsonText;

std::string storedJSON() {
  auto coll = *MainDB()->Collection("Config");
  return *coll->GetJSON(Context(), "_CONFIG_");
}

TEST(Settings, NewAndSavedDefaults) {
  OpenedMain m;
  SrvConfig c = NewSrvConfig();
  ASSERT_FALSE(c.Save());
  std::string stored = storedJSON();
  for (
      const char* part :
      {R"("_id":"_CONFIG_","bindTo":":7993","useHttps":false,)", R"("vornIdKey":{"status":"Blank","payload":""})",
       R"("metricsAllowList":[{"ipOrNetwork":"127.0.0.1","notes":"localhost"}],"generalAllowList":[])",
       R"("jwtLifeSpan":"15m","jwtSeqUpperBound":3,)", R"("trustedProxies":null,)",
       R"("reconnectDelayMsec":1000,"opLogCleanEveryMin":10,"opLogKeepForDays":1827,"eventHandlers":[],)",
       R"("snapshotEveryHours":24,"snapshotKeep":10,"identityRetiredAt":"0001-01-01T00:00:00Z",)",
       R"("updatePolicy":{"mode":"notify","windowStart":"","windowEnd":"","baseUrl":""})",
       R"("corsCfg":{"enable":false,"origins":"*","requestHeaders":"Origin,Authorization,Content-Type,Accept,X-OTP",)",
       R"("secCfg":{"enable":false,"xssProtection":"1; mode=block","contentTypeOpts":"nosniff","frameOpts":"deny","hstsMaxAge":31536000,"hstsIncludeSubDomains":true,)",
       R"("logCfg":{"to":"file","detail":"Info","cfgToStdout":{"colorOutput":false},"cfgToFile":{"encoding":"JSON","directory":")",
       R"(","maxFileSize":"10 MB","maxFiles":1000,"gzipOnRotation":true},"cfgToSyslog":{"network":"","address":"","tag":"","marker":""}})"})
    EXPECT_NE(stored.find(part), std::string::npos) << part << "\n" << stored;
  EXPECT_EQ(c.metricsAllowList.Addresses(), std::vector<std::string>{"127.0.0.1"});
  // An empty trusted-proxy list stays an empty list, not absent.
  c.trustedProxies.emplace();
  ASSERT_FALSE(c.Save());
  EXPECT_NE(storedJSON().find(R"("trustedProxies":[])"), std::string::npos);
}

TEST(Settings, CleaningTable) {
  OpenedMain m;
  struct Case {
    const char* name;
    std::function<void(SrvConfig&)> set;
    std::function<bool(const SrvConfig&)> want;
  } cases[] = {
      {"bindTo without colon", [](SrvConfig& c) { c.bindTo = "7993"; },
       [](const SrvConfig& c) { return c.bindTo == ":7993"; }},
      {"bracketed IPv6", [](SrvConfig& c) { c.bindTo = "[::1]:8443"; },
       [](const SrvConfig& c) { return c.bindTo == "[::1]:8443"; }},
      {"empty port", [](SrvConfig& c) { c.bindTo = "0.0.0.0:"; },
       [](const SrvConfig& c) { return c.bindTo == "0.0.0.0:"; }},
      {"bad duration", [](SrvConfig& c) { c.jwtLifeSpan = "15 minutes"; },
       [](const SrvConfig& c) { return c.jwtLifeSpan == "15m"; }},
      {"good duration", [](SrvConfig& c) { c.jwtLifeSpan = "1h30m"; },
       [](const SrvConfig& c) { return c.jwtLifeSpan == "1h30m"; }},
      {"seq bound", [](SrvConfig& c) { c.jwtSeqUpperBound = 0; },
       [](const SrvConfig& c) { return c.jwtSeqUpperBound == 3; }},
      {"delay 49", [](SrvConfig& c) { c.reconnectDelayMsec = 49; },
       [](const SrvConfig& c) { return c.reconnectDelayMsec == 1000; }},
      {"delay 50", [](SrvConfig& c) { c.reconnectDelayMsec = 50; },
       [](const SrvConfig& c) { return c.reconnectDelayMsec == 50; }},
      {"oplog period", [](SrvConfig& c) { c.opLogCleanEveryMin = -1; },
       [](const SrvConfig& c) { return c.opLogCleanEveryMin == 10; }},
      {"oplog days", [](SrvConfig& c) { c.opLogKeepForDays = 0; },
       [](const SrvConfig& c) { return c.opLogKeepForDays == 1827; }},
      {"snapshot hours high", [](SrvConfig& c) { c.snapshotEveryHours = 500; },
       [](const SrvConfig& c) { return c.snapshotEveryHours == 336; }},
      {"snapshot hours low", [](SrvConfig& c) { c.snapshotEveryHours = -3; },
       [](const SrvConfig& c) { return c.snapshotEveryHours == 0; }},
      {"snapshot keep 0", [](SrvConfig& c) { c.snapshotKeep = 0; },
       [](const SrvConfig& c) { return c.snapshotKeep == 1; }},
      {"snapshot keep 101", [](SrvConfig& c) { c.snapshotKeep = 101; },
       [](const SrvConfig& c) { return c.snapshotKeep == 100; }},
      {"csp self only", [](SrvConfig& c) { c.secCfg.csp = "default-src 'self'"; },
       [](const SrvConfig& c) { return c.secCfg.csp.size() > 100; }},
      {"csp own", [](SrvConfig& c) { c.secCfg.csp = "default-src 'none'"; },
       [](const SrvConfig& c) { return c.secCfg.csp == "default-src 'none'"; }},
      {"hsts", [](SrvConfig& c) { c.secCfg.hstsMaxAge = -5; },
       [](const SrvConfig& c) { return c.secCfg.hstsMaxAge == 0; }},
      {"cors", [](SrvConfig& c) { c.corsCfg = CORSConfig{}; },
       [](const SrvConfig& c) { return c.corsCfg.origins == "*" && c.corsCfg.maxAgeSeconds == 15; }},
      {"mode AUTO", [](SrvConfig& c) { c.updatePolicy.mode = "  AUTO "; },
       [](const SrvConfig& c) { return c.updatePolicy.mode == "auto"; }},
      {"mode other", [](SrvConfig& c) { c.updatePolicy.mode = "later"; },
       [](const SrvConfig& c) { return c.updatePolicy.mode == "notify"; }},
      {"half window", [](SrvConfig& c) { c.updatePolicy.windowStart = " 2:00 "; },
       [](const SrvConfig& c) { return c.updatePolicy.windowStart.empty() && c.updatePolicy.windowEnd.empty(); }},
      {"base url", [](SrvConfig& c) { c.updatePolicy.baseUrl = " https://u.example/x// "; },
       [](const SrvConfig& c) { return c.updatePolicy.baseUrl == "https://u.example/x"; }},
      {"log to", [](SrvConfig& c) { c.logCfg.to = "File"; }, [](const SrvConfig& c) { return c.logCfg.to == "file"; }},
  };
  for (const auto& c : cases) {
    SrvConfig s = NewSrvConfig();
    c.set(s);
    ASSERT_FALSE(s.Save()) << c.name;
    auto back = LoadStoredConfig();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(c.want(*back)) << c.name;
  }
}

TEST(Settings, UpdatePolicyChecks) {
  struct Case {
    const char* start;
    const char* end;
    const char* url;
    const char* want;  // the error text, "" for none
  } cases[] = {
      {"2:00", "04:30", "", ""},
      {"02:0", "04:00", "", R"({"updatePolicy.windowStart":"must be a time of day as HH:MM on a 24 hour clock"})"},
      {"01:00", "24:00", "", R"({"updatePolicy.windowEnd":"must be a time of day as HH:MM on a 24 hour clock"})"},
      {"", "", "http://updates.example.com",
       R"x({"updatePolicy.baseUrl":"update base url must use https (only a loopback host may use http)"})x"},
      {"", "", "http://127.0.0.1:8080", ""},
  };
  for (const auto& c : cases) {
    UpdatePolicy p{"notify", c.start, c.end, c.url};
    p.sanitize();
    Error err = p.validate();
    EXPECT_EQ(err.Message(), c.want) << c.start << " " << c.end << " " << c.url;
    if (err) {
      EXPECT_NE(As<ValidationError>(Errorf("saving: %w", err)), nullptr);
    }
  }
  // A refused policy stores nothing.
  OpenedMain m;
  SrvConfig s = NewSrvConfig();
  s.updatePolicy.windowStart = "25:00";
  s.updatePolicy.windowEnd = "01:00";
  EXPECT_TRUE(s.Save());
  EXPECT_TRUE(Is(LoadStoredConfig().error(), orvel::ErrDocumentNotFound));
}

TEST(Settings, InWindowLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto at = [](int h, int m) {  // 2026-01-15 in Berlin is UTC+1
    return Clock::from_time_t(1768435200 + (h - 1) * 3600 + m * 60) + std::chrono::seconds(30);
  };
  struct Case {
    const char* start;
    const char* end;
    int h, m;
    bool want;
  } cases[] = {
      {"22:00", "02:00", 23, 59, true},  {"22:00", "02:00", 1, 59, true}, {"22:00", "02:00", 2, 0, false},
      {"22:00", "02:00", 21, 59, false}, {"02:00", "02:00", 2, 0, false}, {"02:00", "02:00", 14, 0, false},
      {"01:00", "bad", 14, 0, true},     {"", "", 14, 0, true},           {"9:00", "17:00", 9, 0, true},
      {"9:00", "17:00", 17, 0, false},
  };
  for (const auto& c : cases) {
    UpdatePolicy p{"auto", c.start, c.end, ""};
    EXPECT_EQ(p.InWindow(at(c.h, c.m)), c.want) << c.start << "-" << c.end << " at " << c.h << ":" << c.m;
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Settings, IdentityKeyKeptReplacedAndSealed) {
  OpenedMain m;
  SrvConfig c = NewSrvConfig();
  ASSERT_FALSE(c.Save());
  EXPECT_EQ(c.IdentityFingerprint(), "");
  EXPECT_EQ(*EnsureIdentityKey(), true);
  auto stored = *LoadStoredConfig();
  EXPECT_TRUE(stored.vornIdKey.IsEncrypted());
  std::string key = *stored.vornIdKey.Get();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(storedJSON().find(key), std::string::npos);  // never stored in clear
  std::string digest = utilz::GetHash32(key);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(digest[i]));
  EXPECT_EQ(stored.IdentityFingerprint(), std::string(hex, 64));
  EXPECT_EQ(*EnsureIdentityKey(), false);  // found: nothing written
  EXPECT_EQ(*(*LoadStoredConfig()).vornIdKey.Get(), key);

  // A document sent back redacted keeps the stored key; a new plain key replaces it, sealed.
  SrvConfig redacted = *LoadStoredConfig();
  redacted.vornIdKey.Redact();
  redacted.jwtSeqUpperBound = 7;
  ASSERT_FALSE(redacted.Save());
  EXPECT_EQ(*(*LoadStoredConfig()).vornIdKey.Get(), key);
  SrvConfig plain = *LoadConfig();
  EXPECT_TRUE(plain.vornIdKey.IsPlain());
  std::string newKey(64, 'a');
  plain.vornIdKey.payload = newKey;
  ASSERT_FALSE(plain.Save());
  auto after = *LoadStoredConfig();
  EXPECT_TRUE(after.vornIdKey.IsEncrypted());
  EXPECT_EQ(*after.vornIdKey.Get(), newKey);
  EXPECT_EQ(after.jwtSeqUpperBound, 7);

  // The link certificate's key sent in clear is sealed too.
  after.vornId.key = Secret{"Plain", "-----BEGIN PRIVATE KEY-----\nsecret\n"};
  ASSERT_FALSE(after.Save());
  EXPECT_EQ(storedJSON().find("BEGIN PRIVATE KEY"), std::string::npos);
  auto withCert = *LoadStoredConfig();
  EXPECT_TRUE(withCert.vornId.key.IsEncrypted());
  EXPECT_EQ(*withCert.vornId.key.Get(), "-----BEGIN PRIVATE KEY-----\nsecret\n");
}

TEST(Settings, AtomicCopyLoadsWithoutDefaults) {
  OpenedMain m;
  auto coll = *MainDB()->Collection("Config");
  ASSERT_TRUE(coll->UpsertJSON(Context(), R"({"_id":"_CONFIG_","bindTo":":8000","opLogCleanEveryMin":5})").has_value());
  auto stored = *LoadStoredConfig();
  EXPECT_EQ(stored.opLogKeepForDays, 1827);
  EXPECT_EQ(stored.bindTo, ":8000");
  SrvConfig copy = RefreshAndGetAtomicConfig();
  EXPECT_EQ(copy.opLogKeepForDays, 0);
  EXPECT_EQ(copy.opLogCleanEveryMin, 5);
  EXPECT_EQ(GetAtomicConfig().bindTo, ":8000");
  // A failed reload keeps the copy.
  ASSERT_FALSE(coll->Delete(Context(), "_CONFIG_"));
  EXPECT_EQ(RefreshAndGetAtomicConfig().bindTo, ":8000");
  EXPECT_TRUE(Is(detail::refreshAtomicConfig().error(), orvel::ErrDocumentNotFound));
}

TEST(Settings, RetiredMarkRoundTrips) {
  OpenedMain m;
  SrvConfig c = NewSrvConfig();
  EXPECT_FALSE(c.IsIdentityRetired());
  c.identityRetiredAt = StoredTime::FromTimePoint(Clock::from_time_t(1797360595));
  ASSERT_FALSE(c.Save());
  EXPECT_NE(storedJSON().find(R"("identityRetiredAt":"2026-12-15T18:49:55Z")"), std::string::npos);
  EXPECT_TRUE((*LoadStoredConfig()).IsIdentityRetired());
}

TEST(EventHandlers, CleanCheckAndSelect) {
  EventHandler h{"   ", "BeforeUpload", "  s1 ", 0, 0, true, false};
  h.Sanitize();
  EXPECT_EQ(h.ID.size(), 27u);
  EXPECT_EQ(h.script, "s1");
  EventHandler k{" id1 ", "beforeupload", "s", 0, 0, true, false};
  k.Sanitize();
  EXPECT_EQ(k.ID, "id1");
  EXPECT_EQ(k.Validate().Message(), "unknown event type: beforeupload");
  EventHandler e{"x", "AfterRename", "  ", 0, 0, true, false};
  e.Sanitize();
  EXPECT_EQ(e.Validate().Message(), "script ID cannot be empty");
  EXPECT_FALSE(h.Validate());

  std::vector<EventHandler> list = {
      {"a", "BeforeUpload", "s", 5, 0, true, false}, {"b", "BeforeUpload", "s", -1, 0, true, false},
      {"c", "BeforeUpload", "s", 3, 0, true, false}, {"d", "BeforeUpload", "s", 0, 0, false, false},
      {"e", "AfterUpload", "s", 0, 0, true, false},
  };
  std::vector<std::string> ids;
  for (const auto& x : HandlersForEvent(list, "BeforeUpload")) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(HandlersForEvent(list, "Nope").empty());
  EXPECT_EQ(list[0].ID, "a");  // the given list is unchanged
}

TEST(Validation, ErrorTextsAndLists) {
  ValidationError v;
  v.AddError("b", "second");
  v.AddError("a", "first");
  v.AddError("b", "replaced");
  EXPECT_EQ(v.Error(), R"({"a":"first","b":"replaced"})");
  Error wrapped = Errorf("could not save: %w", v.AsError());
  ASSERT_NE(As<ValidationError>(wrapped), nullptr);
  EXPECT_EQ(As<ValidationError>(wrapped)->Errors->at("a"), "first");

  FieldChecker chk;
  chk.Check("f", false, "m1");
  chk.Check("g", true, "never");
  chk.Check("f", false, "m2");
  EXPECT_EQ(ValidatorToValidationError(chk.Failures()).Message(), R"({"f":"m1, m2"})");
  EXPECT_FALSE(ValidatorToValidationError({}));

  IPNetList l = IPNetList{}.Add("10.0.0.1", "a").Add("10.0.0.0/8", "b").Add("10.0.0.1", "c");
  EXPECT_EQ(l.Remove("10.0.0.1").Addresses(), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(l.Remove("1.1.1.1"), l);
  EXPECT_EQ(l.Len(), 3u);
  EXPECT_EQ(
      jsonText(l),
      R"([{"ipOrNetwork":"10.0.0.1","notes":"a"},{"ipOrNetwork":"10.0.0.0/8","notes":"b"},{"ipOrNetwork":"10.0.0.1","notes":"c"}])");
}

}  // namespace
}  // namespace vorn::cfg
