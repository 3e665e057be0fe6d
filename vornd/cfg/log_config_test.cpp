/*
 * Tests the log settings from their defaults to lines actually written. The first test needs no
 * logger: it checks the defaults, the cleaning and the translation's fallbacks. The other two
 * build loggers from settings, one writing to a file and one sending to a syslog listener run as a
 * child process, and read back what arrived.
 */
#include "vornd/cfg/log_config.h"

#include <gtest/gtest.h>

#include "loglib/test_util.h"
#include "tests/servers/peers.h"
#include "vornd/cfg/cfg_test_util.h"

namespace vorn::cfg {
namespace {

using namespace std::chrono_literals;

TEST(LogSettings, DefaultsAndCleaning) {
  testutil::TestFolder t;
  LogConfig c;
  c.setDefaults();
  // Compares the whole JSON text, so a renamed, reordered or added field fails here as well as a
  // changed default.
  EXPECT_EQ(
      *utilz::EncodeJSON(c),
      R"({"to":"file","detail":"Info","cfgToStdout":{"colorOutput":false},"cfgToFile":{"encoding":"JSON","directory":")" +
          t.standin() +
          R"(/var/lib/quorvelle/vorn/log","maxFileSize":"10 MB","maxFiles":1000,"gzipOnRotation":true},"cfgToSyslog":{"network":"","address":"","tag":"","marker":""}})");

  // Each case changes the defaults in one respect, and want looks at the value after cleaning.
  struct Case {
    const char* name;
    std::function<void(LogConfig&)> set;
    std::function<bool(const LogConfig&)> want;
  } cases[] = {
      {"to File", [](LogConfig& c) { c.to = "File"; }, [](const LogConfig& c) { return c.to == "file"; }},
      {"detail debug", [](LogConfig& c) { c.detail = "debug"; }, [](const LogConfig& c) { return c.detail == "Info"; }},
      {"size ten", [](LogConfig& c) { c.cfgToFile.maxFileSize = "ten"; },
       [](const LogConfig& c) { return c.cfgToFile.maxFileSize == "10 MB"; }},
      {"size GiB", [](LogConfig& c) { c.cfgToFile.maxFileSize = "1.5 GiB"; },
       [](const LogConfig& c) { return c.cfgToFile.maxFileSize == "1.5 GiB"; }},
      {"encoding", [](LogConfig& c) { c.cfgToFile.encoding = "xml"; },
       [](const LogConfig& c) { return c.cfgToFile.encoding == "JSON"; }},
      {"no directory", [](LogConfig& c) { c.cfgToFile.directory = ""; },
       [](const LogConfig& c) { return c.cfgToFile.directory.ends_with("/var/lib/quorvelle/vorn/log"); }},
      {"max files", [](LogConfig& c) { c.cfgToFile.maxFiles = 0; },
       [](const LogConfig& c) { return c.cfgToFile.maxFiles == 1000; }},
      {"syslog TCP",
       [](LogConfig& c) {
         // Upper case is not recognised, so "TCP" becomes "udp", the fallback, and not "tcp".
         c.to = "syslog";
         c.cfgToSyslog.network = "TCP";
       },
       [](const LogConfig& c) { return c.cfgToSyslog.network == "udp"; }},
      {"stdout leaves file settings",
       [](LogConfig& c) {
         // These values would be replaced if the destination were the file; with stdout they have
         // to survive.
         c.to = "stdout";
         c.cfgToFile.maxFiles = -4;
         c.cfgToFile.maxFileSize = "x";
       },
       [](const LogConfig& c) { return c.cfgToFile.maxFiles == -4 && c.cfgToFile.maxFileSize == "x"; }},
  };
  for (const auto& k : cases) {
    LogConfig l;
    // Fresh defaults for each case, so no case sees the changes of the one before.
    l.setDefaults();
    k.set(l);
    l.sanitize();
    EXPECT_TRUE(k.want(l)) << k.name;
  }
  // Uncleaned values fall back when translated.
  EXPECT_EQ(detail::severityFromDetail("debug"), loglib::SeverityInfo);
  EXPECT_EQ(detail::severityFromDetail("Trace"), loglib::SeverityTrace);
  // 1.5 * 1024 * 1024 * 1024 is 1610612736.
  EXPECT_EQ(detail::maxFileSizeBytes("1.5 GiB"), 1610612736);
  EXPECT_EQ(detail::maxFileSizeBytes("ten"), 10485760);
  // An empty record has no known destination and takes the stderr fallback: severity, destination
  // and colour make three options.
  EXPECT_EQ(LoggerOptionsFromConfig(LogConfig{}).size(), 3u);
}

TEST(LogSettings, FileDestinationWritesUnderVornd) {
  testutil::TestFolder t;
  LogConfig c;
  c.setDefaults();
  c.cfgToFile.directory = t.root() + "/logs";
  // The empty name becomes "vornd", which is the service the written line has to show.
  auto log = detail::getLoggerFor("", c);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  (*log)->Inf().Svc("cfg").Str("k", "v").Write();
  (*log)->Close();
  // Read after Close, so the line is not still on its way to the file. The "vornd" folder was
  // added below the configured directory.
  std::string text = testutil::readFile(t.root() + "/logs/vornd/vornd.jsonl");
  EXPECT_NE(text.find(R"("service":"vornd","subsystem":"cfg","k":"v")"), std::string::npos) << text;
}

TEST(LogSettings, SyslogDestinationReachesAListener) {
  // Without the interpreter the test is skipped, or fails where the peers are required.
  if (::access("/usr/bin/python3", X_OK) != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "/usr/bin/python3 is missing";
    GTEST_SKIP() << "/usr/bin/python3 is not installed";
  }
  LogConfig c;
  c.to = "syslog";
  c.detail = "Warn";
  // The settings are not cleaned yet, so the empty network reaches the logger. Cleaning then sets
  // "udp", and the next refusal is about the address, which cleaning does not fill.
  EXPECT_EQ(detail::getLoggerFor("", c).error().Message(), "network must be set when logging to syslog");
  c.sanitize();
  EXPECT_EQ(detail::getLoggerFor("", c).error().Message(), "address must be set when logging to syslog");

  const char* src = std::getenv("VORN_SOURCE_DIR");
  std::string script = std::string(src ? src : "../..") + "/loglib/testdata/syslog_listener.py";
  loglib::testing::Child child({"/usr/bin/python3", script, "udp"});
  auto ready = child.waitLines("READY ", 1, 10s);
  ASSERT_FALSE(ready.empty());
  // The listener's READY line carries the port it listens on, so the address is known only now.
  c.cfgToSyslog.address = "127.0.0.1:" + ready[0];
  c.cfgToSyslog.tag = "vornd";
  c.cfgToSyslog.marker = "@cee: ";
  auto log = detail::getLoggerFor("", c);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  (*log)->Inf().Str("n", "dropped").Write();
  (*log)->Wrn().Str("n", "kept").Write();
  (*log)->Close();
  auto msgs = child.waitLines("MSG ", 1, 10s);
  // With detail "Warn" the info line must not be sent. Had it gone out, it would have come first
  // and failed the content checks below.
  ASSERT_EQ(msgs.size(), 1u);
  std::string m = loglib::testing::fromHex(msgs[0]);
  EXPECT_NE(m.find(R"(vornd[)"), std::string::npos) << m;
  // The marker stands directly before the JSON text of the line.
  EXPECT_NE(m.find(R"(@cee: {"time":)"), std::string::npos) << m;
  EXPECT_NE(m.find(R"("level":"warn","service":"vornd","n":"kept")"), std::string::npos) << m;
}

}  // namespace
}  // namespace vorn::cfg
