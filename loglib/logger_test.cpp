// Tests of the logger: construction, validation, reconfiguration and closing.
#include "loglib/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "loglib/check_options.h"
#include "loglib/file_sink.h"
#include "loglib/test_util.h"
#include "tests/support/temp_dir.h"

namespace vorn::loglib {
namespace {

using testing::Captured;
using testing::captureInto;
using testing::maskTime;

// Each name goes through New and is read back from the "service" field: "vornd install!" loses the
// space and the "!" and becomes "vorndinstall", while " !?" has nothing left and falls back to
// "log".
TEST(Logger, NamesAreSanitised) {
  struct Case {
    const char* in;
    const char* service;
  } cases[] = {{"", "log"}, {"vornd install!", "vorndinstall"}, {"a-b.c_d", "a-b.c_d"}, {" !?", "log"}};
  for (const auto& c : cases) {
    auto cap = std::make_shared<Captured>();
    auto log = New(c.in, {captureInto(cap)});
    ASSERT_TRUE(log.has_value());
    (*log)->Inf().Write();
    (*log)->Close();
    // Read only after Close, since Write returns once the writer task has taken the line, not once
    // it is written.
    auto lines = cap->snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(maskTime(lines[0]), std::string(R"({"time":"T","level":"info","service":")") + c.service + "\"}\n");
  }
}

TEST(Logger, ValidationMessages) {
  struct Case {
    std::vector<LoggerOption> opts;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({{OptSeverity(SeverityNone)}, "severity level must be set, and cannot be set to SeverityNone"});
  cases.push_back({{OptSeverity(Severity(6))}, "severity level must be set to one of the predefined values"});
  // -1 is not SeverityNone, so it passes the first check and is caught by the range check, with
  // the same message as 6 above the top severity.
  cases.push_back({{OptSeverity(Severity(-1))}, "severity level must be set to one of the predefined values"});
  cases.push_back({{OptDestination(DstFile)}, "log directory must be set when logging to file"});
  cases.push_back({{OptDestination(DstSyslog)}, "network must be set when logging to syslog"});
  // Network is checked before Address, so it has to be filled in here to reach the address
  // message.
  cases.push_back({{OptDestination(DstSyslog), OptSyslogOptions({.Network = "udp"})},
                   "address must be set when logging to syslog"});
  for (auto& c : cases) {
    auto r = New("t", c.opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(CheckOptions(c.opts).Message(), c.want);
  }
  // A failed Reconfigure leaves the logger writing as before.
  auto cap = std::make_shared<Captured>();
  auto log = New("t", {captureInto(cap)});
  ASSERT_TRUE(log.has_value());
  // Each Reconfigure changes a copy of the settings and returns at validation, so a bad severity
  // from one case cannot leak into the next and the capturing sink stays in place.
  for (auto& c : cases) {
    auto err = (*log)->Reconfigure(c.opts);
    EXPECT_EQ(err.Message(), c.want);
  }
  (*log)->Inf().Str("still", "here").Write();
  // Debug is still below the info threshold; had the rejected severity -1 been stored, this entry
  // would be enabled.
  EXPECT_FALSE((*log)->Dbg().Enabled());
  (*log)->Close();
  auto lines = cap->snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("still":"here")"), std::string::npos);
}

TEST(Logger, FlushStopsWritingUntilReconfigure) {
  auto cap = std::make_shared<Captured>();
  auto log = New("t", {captureInto(cap)});
  ASSERT_TRUE(log.has_value());
  auto& l = *log;
  l->Err().Str("n", "1").Write();
  l->Flush();
  l->Err().Str("n", "2").Write();
  l->Close();  // closing twice does nothing
  // With no options the current settings are reused, sink factory included, so the new writer
  // feeds the same capture. An Error converts to true on failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(l->Reconfigure({}));
  l->Err().Str("n", "3").Write();
  l->Close();
  auto lines = cap->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("n":"1")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("n":"3")"), std::string::npos);
}

TEST(Logger, DiscardAndThreshold) {
  auto d = NewDiscard();
  d->Inf().Str("a", "b").Write();
  EXPECT_FALSE(d->Dbg().Enabled());
  // Enabled depends on the threshold alone, so an info entry counts as enabled even though the
  // destination discards it.
  EXPECT_TRUE(d->Inf().Enabled());
  d->Close();
  auto cap = std::make_shared<Captured>();
  auto log = New("t", {OptSeverity(SeverityWarn), captureInto(cap)});
  ASSERT_TRUE(log.has_value());
  EXPECT_FALSE((*log)->Inf().Enabled());
  EXPECT_TRUE((*log)->Wrn().Enabled());
  // Options build on the stored settings: only the threshold moves, from warn to debug, and trace
  // stays just below it.
  ASSERT_FALSE((*log)->Reconfigure({OptSeverity(SeverityDebug)}));
  EXPECT_TRUE((*log)->Dbg().Enabled());
  EXPECT_FALSE((*log)->Trc().Enabled());
}

}  // namespace
}  // namespace vorn::loglib

namespace vorn::loglib {
namespace {

// Neither "a" nor "a/b" exists beforehand, so this also covers the creation of missing parent
// folders.
TEST(Logger, FileDestinationWritesJSONLinesBehindALink) {
  testsupport::TempDir dir;
  std::string logDir = dir.path() + "/a/b";
  auto log = New("vornd", {OptDestination(DstFile), OptFileOptions({.LogDir = logDir, .DirMode = 0700})});
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  (*log)->Inf().Svc("s").Str("k", "v").Write();
  (*log)->Close();
  waitBackgroundIdle();
  std::error_code ec;
  // The fixed name is a symbolic link to a file with its start time in the name, such as
  // vornd.2024-05-01T10-20-30.jsonl; reading through the link below must give the logged line.
  auto target = std::filesystem::read_symlink(logDir + "/vornd.jsonl", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(std::regex_match(target.string(), std::regex(R"(vornd\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.jsonl)")))
      << target;
  EXPECT_EQ(testing::maskTime(testing::readFile(logDir + "/vornd.jsonl")),
            R"({"time":"T","level":"info","service":"vornd","subsystem":"s","k":"v"})"
            "\n");
  // Exactly 0700 shows that DirMode reached mkdir in place of the default 0755.
  EXPECT_EQ(std::filesystem::status(logDir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The folder's parent is a regular file, so mkdirAll fails after the old destination was flushed
// but before it is replaced; the later line must still reach the old sink.
TEST(Logger, UncreatableLogDirectoryKeepsTheOldDestination) {
  testsupport::TempDir dir;
  std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  auto cap = std::make_shared<testing::Captured>();
  auto log = New("t", {testing::captureInto(cap)});
  ASSERT_TRUE(log.has_value());
  auto err = (*log)->Reconfigure({OptDestination(DstFile), OptFileOptions({.LogDir = file + "/sub"})});
  ASSERT_TRUE(err);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(err.Message().rfind("loglib: create log directory " + file + "/sub: ", 0), 0u) << err.Message();
  (*log)->Inf().Write();
  (*log)->Close();
  EXPECT_EQ(cap->snapshot().size(), 1u);
}

// CheckOptions answers as New would for a file destination and leaves nothing behind.
TEST(Logger, CheckOptionsOfFileFolders) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    std::string logDir;
    bool accepted;
  } cases[] = {
      {dir.path(), true},             // exists
      {dir.path() + "/a/b/c", true},  // missing levels below a writable folder
      {file + "/sub", false},         // below a regular file
      {file, false},                  // a regular file itself
      {file + "/sub/deeper", false},  // the file is found above missing levels
      // A folder that access() lets root write into, where mkdir still fails.
      {"/proc/vorn-nope", false},
      {"/proc/vorn-nope/deeper", false},
  };
  for (const auto& c : cases) {
    std::vector<LoggerOption> opts{OptDestination(DstFile), OptFileOptions({.LogDir = c.logDir})};
    Error checked = CheckOptions(opts);
    EXPECT_EQ(!checked, c.accepted) << c.logDir << ": " << checked.Message();
    if (c.accepted) {
      // An accepted folder may exist afterwards only if it did before: the temporary folder stays,
      // and "/a/b/c" must be gone again.
      EXPECT_EQ(c.logDir == dir.path(), ::access(c.logDir.c_str(), F_OK) == 0) << c.logDir << " was created";
      continue;
    }
    // For a rejected folder New must fail too, with the same text, so a caller of CheckOptions
    // sees the error that New would give.
    auto made = New("t", opts);
    ASSERT_FALSE(made.has_value()) << c.logDir;
    EXPECT_EQ(checked.Message(), made.error().Message());
  }
  // The loop looks only at the deepest level; a missing "/a" shows that the parents made along the
  // way were removed too.
  EXPECT_NE(::access((dir.path() + "/a").c_str(), F_OK), 0) << "the check created a folder";
}

}  // namespace
}  // namespace vorn::loglib

namespace vorn::loglib {
namespace {

// Redirects a standard stream into a file for the life of the object.
class StreamCapture {
 public:
  // The duplicate keeps the real stream reachable while dup2 puts the file under the same
  // descriptor number, which is the number the console sink writes to.
  StreamCapture(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    saved_ = ::dup(fd_);
    int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~StreamCapture() { restore(); }
  // Resetting saved_ to -1 makes a second call do nothing, so an explicit restore and the
  // destructor can both run.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_, saved_ = -1;
  std::string path_;
};

TEST(Logger, ConsoleDestinationsAndTheStderrCopy) {
  testsupport::TempDir dir;
  std::string errPath = dir.path() + "/stderr", outPath = dir.path() + "/stdout";
  {
    // The inner block ends both captures, giving the streams back before the files are read.
    StreamCapture err(2, errPath), out(1, outPath);
    auto f = New("vornd", {OptDestination(DstFile), OptFileOptions({.LogDir = dir.path(), .DebugToStderr = true})});
    ASSERT_TRUE(f.has_value());
    (*f)->Wrn().Tag("t1").Write();
    (*f)->Close();
    auto o = New("vornd", {OptDestination(DstStdout), OptColorOutput(true)});
    ASSERT_TRUE(o.has_value());
    (*o)->Inf().Write();
    (*o)->Close();
    // Closing a console destination leaves the process's stream open.
    EXPECT_EQ(::write(1, "still open\n", 11), 11);
  }
  waitBackgroundIdle();
  std::regex plain(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WRN > service="vornd" tag="t1" 
)");
  EXPECT_TRUE(std::regex_match(testing::readFile(errPath), plain)) << testing::readFile(errPath);
  // The 23 characters are a time such as "2024-05-01 10:20:30.123". The pattern must match the
  // whole file, so it also proves that the file logger wrote nothing to standard output.
  std::regex colour(
      "\x1b\\[90m[-0-9 :.]{23}\x1b\\[0m \x1b\\[32mINF\x1b\\[0m \x1b\\[36m>\x1b\\[0m "
      "\x1b\\[36mservice=\x1b\\[90m\"vornd\"\x1b\\[0m\x1b\\[0m \n"
      "still open\n");
  EXPECT_TRUE(std::regex_match(testing::readFile(outPath), colour)) << testing::readFile(outPath);
  // The same entry stays plain JSON in the file while its standard error copy has the console
  // form.
  EXPECT_NE(testing::readFile(dir.path() + "/vornd.jsonl").find(R"("level":"warn","service":"vornd","tag":"t1"})"),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::loglib
