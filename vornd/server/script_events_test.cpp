// script_events_test.cpp — event-handler scripts end to end: a node started by Serve from a
// configuration in a temporary folder serves two Disk VFSs (one plain, one encrypted) to a fake
// head on loopback; handlers and scripts are stored through the configuration model, and the
// head's file operations raise the events. The module registry is made once per process, so
// these tests have a binary of their own with one configuration folder for the whole suite.
#include "vornd/server/script_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "loglib/test_util.h"
#include "tests/support/wait.h"
#include "utilz/json.h"
#include "vorn-lib/proto/status.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/oplog.h"
#include "vornd/cfg/script.h"
#include "vornd/server/node_test_util.h"
#include "vornd/server/server.h"

namespace vorn::node {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using cfg::testutil::readFile;

// js quotes a text as a script string literal.
std::string js(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// One handler as a test binds it: the script's code (none: a script id that is not stored).
struct handler {
  std::string event;
  std::optional<std::string> code;
  int64_t priority = 0;
  bool async = false;
  int64_t timeoutSecs = 0;
};

class Events : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = std::make_unique<cfg::testutil::TestFolder>();
    head = std::make_unique<Head>();
    plainRoot = folder->root() + "/roots/plain";
    secretRoot = folder->root() + "/roots/secret";
    out = folder->root() + "/out";
    for (const auto& p : {plainRoot, secretRoot, out, folder->config() + "/modules"}) fs::create_directories(p);
    std::ofstream(folder->config() + "/modules/greet.js") << "module.exports = { greet: (n) => 'hello ' + n };\n";

    ASSERT_FALSE(cfg::Open());
    auto s = cfg::LoadStoredConfig();
    ASSERT_TRUE(s.has_value());
    s->bindTo = "127.0.0.1:0";
    ASSERT_FALSE(s->write());
    setIdentityKey(true);
    saveEndpoint("e1", head->addr());
    saveVFS(diskVFS("plain", plainRoot, {"e1"}));
    auto enc = diskVFS("secret", secretRoot, {"e1"});
    enc.Encrypt = true;
    ASSERT_FALSE(enc.PassPhrase.Set("pass phrase of the secret folder"));
    saveVFS(enc);
    closeConfig();

    // The dispatcher writes into lines the tests read.
    captured = std::make_shared<loglib::testing::Captured>();
    auto log =
        loglib::New("vornd", {loglib::OptSeverity(loglib::SeverityDebug), loglib::testing::captureInto(captured)});
    ASSERT_TRUE(log.has_value());
    dispatchLog = *log;
    srv = NewServer();
    srv->controllerSeam = [](ConnControllerOptions& o) { o.events = std::make_shared<scriptDispatcher>(dispatchLog); };
    ASSERT_FALSE(srv->Serve());
  }
  static void TearDownTestSuite() {
    if (srv) IgnoreError(srv->HandleStop(), "the suite is over; a failed stop is seen by the next suite's start");
    srv.reset();
    head.reset();
    dispatchLog.reset();
    closeConfig();
    folder.reset();
  }
  void SetUp() override { bind({}); }

  // bind replaces every event handler with these, storing a script for each.
  static void bind(const std::vector<handler>& hs) {
    std::vector<cfg::EventHandler> list;
    int n = 0;
    for (const auto& h : hs) {
      cfg::EventHandler e;
      e.ID = "h" + std::to_string(++n);
      e.event = h.event;
      e.script = "script-" + std::to_string(n);
      e.priority = h.priority;
      e.execTimeoutSecs = h.timeoutSecs;
      e.enabled = true;
      e.runAsync = h.async;
      if (h.code) {
        cfg::Script s;
        s.ID = e.script;
        s.Name = "script " + std::to_string(n) + ".js";
        s.Code = *h.code;
        ASSERT_FALSE(s.Save());
      } else {
        e.script = "not-stored-" + std::to_string(n);
      }
      list.push_back(e);
    }
    auto s = cfg::LoadStoredConfig();
    ASSERT_TRUE(s.has_value());
    s->eventHandlers = list;
    ASSERT_FALSE(s->write());
    (void)cfg::RefreshAndGetAtomicConfig();
  }
  static std::shared_ptr<fakehead::Tunnel> tunnel(const std::string& vfs = "plain") { return head->tunnel(vfs); }
  static std::string outFile(const std::string& name) { return out + "/" + name; }
  // dispatchLines: what the dispatcher and its engines logged so far (the writer's task hands
  // lines over a little later: read them with WaitFor).
  static std::string dispatchLines() {
    std::string out;
    for (const auto& l : captured->snapshot()) out += l;
    return out;
  }

  static std::unique_ptr<cfg::testutil::TestFolder> folder;
  static std::unique_ptr<Head> head;
  static std::shared_ptr<nodeDaemon> srv;
  static std::shared_ptr<loglib::testing::Captured> captured;
  static loglib::LoggerPtr dispatchLog;
  static std::string plainRoot, secretRoot, out;
};
std::unique_ptr<cfg::testutil::TestFolder> Events::folder;
std::unique_ptr<Head> Events::head;
std::shared_ptr<nodeDaemon> Events::srv;
std::shared_ptr<loglib::testing::Captured> Events::captured;
loglib::LoggerPtr Events::dispatchLog;
std::string Events::plainRoot, Events::secretRoot, Events::out;

// hasLine: some line of the log holds every part.
bool hasLine(const std::string& log, const std::vector<std::string>& parts) {
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != line.npos; }))
      return true;
    at = end + 1;
  }
  return false;
}

// storedOp: the op-log record of an operation on a path, with its error text (waits for it).
struct storedOp {
  std::string src;
  std::string err;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("src", &storedOp::src), Field("err", &storedOp::err));
  }
};
std::optional<storedOp> opLogRecord(const std::string& op, const std::string& src) {
  std::optional<storedOp> found;
  (void)WaitFor([&] {
    auto page = cfg::QueryOpLog({}, {}, op, "", "", false, 0, 100);
    auto coll = cfg::detail::opLogCollection();
    if (!page || !coll) return false;
    for (const auto& r : page->records) {
      if (r.src != src) continue;
      auto raw = (*coll)->GetJSON(Context(), r.ID);
      storedOp s;
      if (raw && !utilz::DecodeJSON(*raw, s)) found = s;
      return found.has_value();
    }
    return false;
  });
  return found;
}

// A before-handler's failure refuses the head's operation with the engine's own error text; the
// lowest priority runs first and its failure wins; missing scripts, asynchronous handlers and
// after-handlers never refuse.
TEST_F(Events, BeforeHandlersRefuseWithTheFirstFailure) {
  const std::string order = outFile("order");
  auto mark = [&](const std::string& tag) { return "AppendTextToFile(" + js(order) + ", " + js(tag + ",") + ");\n"; };
  struct Row {
    std::string name;
    std::vector<handler> handlers;
    int refuser;          // the handler whose error refuses; -1: the upload goes ahead
    std::string refusal;  // a part of that error's text
    std::string order;    // what the synchronous runs appended, in order
  };
  const std::vector<Row> rows = {
      {"no handler", {}, -1, "", ""},
      {"thrown error", {{"BeforeUpload", "throw new Error('uploads are closed');"}}, 0, "uploads are closed", ""},
      {"BlockOperation",
       {{"BeforeUpload", "Session.BlockOperation();"}},
       0,
       "Session.BlockOperation is not available in vornd context",
       ""},
      {"caught Session error",
       {{"BeforeUpload", "try { Session.Terminate(); } catch (e) { " + mark("caught") + "}"}},
       -1,
       "",
       "caught,"},
      {"Exit with a code", {{"BeforeUpload", "Exit(3);"}}, 0, "script called Exit(3)", ""},
      {"Exit with 0", {{"BeforeUpload", "Exit(0);"}}, -1, "", ""},
      {"time-out", {{"BeforeUpload", "while (true) {}", 0, false, 1}}, 0, "script execution timed out", ""},
      {"priorities",
       {{"BeforeUpload", mark("10") + "throw new Error('ten');", 10},
        {"BeforeUpload", mark("5") + "throw new Error('five');", 5},
        {"BeforeUpload", std::nullopt, 1},
        {"BeforeUpload", "throw new Error('async');", 0, true}},
       1,
       "five",
       "5,10,"},
      {"asynchronous failure", {{"BeforeUpload", "throw new Error('async');", 0, true}}, -1, "", ""},
      {"after-handler failure", {{"AfterUpload", "throw new Error('after');"}}, -1, "", ""},
  };
  auto t = tunnel();
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(order);
    bind(r.handlers);
    const std::string path = "/up-" + std::to_string(++n) + ".txt";
    auto h = openForWrite(t, path);
    EXPECT_EQ(readFile(order), r.order);
    if (r.refuser < 0) {
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      EXPECT_FALSE(closeHandle(t, *h));
      EXPECT_TRUE(fs::exists(plainRoot + path));
      continue;
    }
    ASSERT_FALSE(h.has_value());
    const auto st = proto::StatusOf(h.error());
    EXPECT_EQ(st.code, proto::Code::PermissionDenied);
    // The head reads the engine's error and nothing else.
    const auto& code = *r.handlers[r.refuser].code;
    const std::string id = std::to_string(r.refuser + 1);
    Error direct = newScriptEngine(loglib::NewDiscard(), nullptr, {})
                       ->Run(Background(), {"script-" + id, "script " + id + ".js", code,
                                            std::chrono::seconds(r.handlers[r.refuser].timeoutSecs)});
    EXPECT_EQ(st.message, direct.Message());
    EXPECT_NE(st.message.find(r.refusal), std::string::npos) << st.message;
    EXPECT_FALSE(fs::exists(plainRoot + path));
    auto rec = opLogRecord("OpenFile", path);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->err, "operation denied by the before-callback: " + direct.Message());
  }
  auto dispatcher = std::dynamic_pointer_cast<scriptDispatcher>(srv->connCrtl->Dispatch().events());
  ASSERT_TRUE(dispatcher);
  EXPECT_TRUE(WaitFor([&] { return dispatcher->asyncRunning() == 0; }));
  for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
           {R"("subsystem":"scriptdispatch")", R"("fn":"dispatchScriptEvent")", R"("scriptID":"not-stored-3")",
            R"("event":"BeforeUpload")", R"("comment":"script not found, skipping handler")"},
           {R"("scriptID":"script-2")", R"("event":"BeforeUpload")", R"("comment":"script failed")", "five"},
           {R"("scriptID":"script-4")", R"("comment":"async script failed")", "async"}})
    EXPECT_TRUE(WaitFor([&] { return hasLine(dispatchLines(), line); })) << line[2];
}

// A handler's script is kept between events only while it stays as stored: the event after a change
// runs the new code, and the one after a removal skips the handler.
TEST_F(Events, AChangedOrRemovedScriptIsLoadedAnew) {
  bind({{"BeforeUpload", "throw new Error('first version');"}});
  auto t = tunnel();
  auto refusal = [&](const std::string& path) {
    auto h = openForWrite(t, path);
    if (h) return std::string(closeHandle(t, *h) ? "<close failed>" : "");
    return proto::StatusOf(h.error()).message;
  };
  for (int i = 0; i < 2; ++i) EXPECT_NE(refusal("/kept-1.txt").find("first version"), std::string::npos);
  cfg::Script changed;
  changed.ID = "script-1";
  changed.Name = "script 1.js";
  changed.Code = "throw new Error('second version');";
  ASSERT_FALSE(changed.Save());
  EXPECT_NE(refusal("/kept-2.txt").find("second version"), std::string::npos);
  ASSERT_FALSE(cfg::ScriptDelete("script-1"));
  EXPECT_EQ(refusal("/kept-3.txt"), "");
  EXPECT_TRUE(fs::exists(plainRoot + "/kept-3.txt"));
}

// After-events see their own operation: the path, the second path of a rename only, the VFS,
// the head's user and session, and the link's back end; a handle that a dropped tunnel closed
// raises nothing.
TEST_F(Events, AfterEventsSeeTheirOperation) {
  const std::string seen = outFile("seen");
  fs::remove(seen);
  auto recorder = [&](const std::string& event) {
    return "const v = GetCurrentVFS();\n"
           "const body = " +
           js(event) +
           " === 'AfterUpload' ? v.ReadFileAsText(CtxRelPath(), 0, 0, FromStart).Data() : '';\n"
           "AppendTextToFile(" +
           js(seen) + ", [" + js(event) +
           ", CtxRelPath(), Session.GetRelTargetPath(), Session.GetProtocol(), Session.GetCurrentVFSName(),"
           " Session.GetUserID(), Session.GetID(), v === null ? 'none' : 'vfs', body].join('|') + '\\n');\n";
  };
  std::vector<handler> hs;
  for (const char* ev :
       {"AfterUpload", "AfterDownload", "AfterMakeDir", "AfterRename", "AfterListDir", "AfterDelete", "AfterDeleteDir"})
    hs.push_back({ev, recorder(ev)});
  bind(hs);

  auto t = tunnel();
  ASSERT_FALSE(upload(t, "/a.txt", "uploaded words"));
  ASSERT_TRUE(download(t, "/a.txt").has_value());
  vpb::MakeDirRequest mk;
  mk.set_path("/d");
  mk.set_user("user-2");
  ASSERT_TRUE(call<vpb::MakeDirResponse>(t, "Mkdir", mk).has_value());
  vpb::RenameRequest mv;
  mv.set_old_path("/a.txt");
  mv.set_new_path("/d/b.txt");
  mv.set_sess("sess-2");
  ASSERT_TRUE(call<vpb::RenameResponse>(t, "Rename", mv).has_value());
  ASSERT_TRUE(listNames(t, "/d").has_value());
  vpb::RemoveRequest rm;
  rm.set_path("/d/b.txt");
  ASSERT_TRUE(call<vpb::RemoveResponse>(t, "Remove", rm).has_value());
  rm.set_path("/d");
  ASSERT_TRUE(call<vpb::RemoveResponse>(t, "Rmdir", rm).has_value());

  // A handle left open when the tunnel drops is forgotten without an event.
  auto held = openForWrite(t, "/held.txt");
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(srv->connCrtl->Dispatch().openHandleIsWrite(*held).first);
  t->End();
  EXPECT_TRUE(t->WaitDone());  // so that later tests take the node's next tunnel
  EXPECT_TRUE(WaitFor([&] { return !srv->connCrtl->Dispatch().openHandleIsWrite(*held).first; }));

  EXPECT_EQ(readFile(seen),
            "AfterUpload|/a.txt||VORN|plain|user-1|sess-1|vfs|uploaded words\n"
            "AfterDownload|/a.txt||VORN|plain|||vfs|\n"
            "AfterMakeDir|/d||VORN|plain|user-2||vfs|\n"
            "AfterRename|/a.txt|/d/b.txt|VORN|plain||sess-2|vfs|\n"
            "AfterListDir|/d||VORN|plain|||vfs|\n"
            "AfterDelete|/d/b.txt||VORN|plain|||vfs|\n"
            "AfterDeleteDir|/d||VORN|plain|||vfs|\n");
}

// Listing filters: each run's hidden names are file-name patterns taken from the head's answer;
// a malformed one hides nothing, names given outside a filter run go nowhere, and a failing
// filter refuses the listing.
TEST_F(Events, ListingFiltersHideWhatScriptsName) {
  fs::create_directories(plainRoot + "/list");
  for (const char* f : {"a.tmp", "b.tmp", "keep.txt", "secret.txt", "7", "["})
    std::ofstream(plainRoot + "/list/" + f) << f;
  bind({{"BeforeSendDirListToClient", "Session.RemoveFromDirList('*.tmp'); Session.RemoveFromDirList();", 1},
        {"BeforeSendDirListToClient", "Session.RemoveFromListDir('secret.txt'); Session.RemoveFromDirList(7);", 2},
        {"BeforeSendDirListToClient", "Session.RemoveFromDirList('[');", 3},
        {"BeforeSendDirListToClient", std::nullopt, 4},
        {"BeforeListDir", "Session.RemoveFromDirList('keep.txt');"}});
  auto t = tunnel();
  auto names = listNames(t, "/list");
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"[", "keep.txt"}));

  bind({{"BeforeSendDirListToClient", "Session.RemoveFromDirList('keep.txt'); throw new Error('no listing today');"}});
  names = listNames(t, "/list");
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(proto::StatusOf(names.error()).code, proto::Code::PermissionDenied);
  EXPECT_NE(names.error().Message().find("no listing today"), std::string::npos);
  EXPECT_TRUE(WaitFor([] {
    return hasLine(dispatchLines(), {R"("fn":"dispatchDirFilterEvent")", R"("comment":"dir-filter script failed")"});
  }));
}

// The script's reach: shared modules by name from the configuration folder, the served back end,
// and an encrypted VFS by name, read and written as its heads see it.
TEST_F(Events, ScriptsReachModulesAndVFSs) {
  auto secret = tunnel("secret");
  ASSERT_FALSE(upload(secret, "/doc.txt", "sealed words"));
  ASSERT_EQ(readFile(secretRoot + "/doc.txt").find("sealed words"), std::string::npos);
  std::ofstream(plainRoot + "/served.txt") << "served words";
  const std::string result = outFile("reach");
  bind({{"BeforeMakeDir",
         "const m = require('greet');\n"
         "const s = new VirtualFSByName('name of secret');\n"
         "const doc = s.ReadFileAsText('/doc.txt', 0, 0, FromStart);\n"
         "WriteTextToFile(" +
             js(outFile("local.txt")) +
             ", 'script words');\n"
             "const w = s.ImportFile(" +
             js(outFile("local.txt")) +
             ", '/from-script.txt');\n"
             "if (!w.Ok()) throw new Error('import: ' + w.ErrorMsg());\n"
             "const served = GetCurrentVFS().ReadFileAsText('/served.txt', 0, 0, FromStart).Data();\n"
             "WriteTextToFile(" +
             js(result) + ", [m.greet('node'), doc.Data(), served].join('|'));\n"}});
  vpb::MakeDirRequest mk;
  mk.set_path("/m");
  auto made = call<vpb::MakeDirResponse>(tunnel(), "Mkdir", mk);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(readFile(result), "hello node|sealed words|served words");
  auto back = download(secret, "/from-script.txt");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, "script words");
  EXPECT_EQ(readFile(secretRoot + "/from-script.txt").find("script words"), std::string::npos);
}

// The Session object answers from the event alone; the members the node cannot give throw an
// error the script can catch.
TEST_F(Events, SessionObjectAnswersFromTheEvent) {
  const std::string result = outFile("session");
  bind({{"AfterRename",
         "const r = [];\n"
         "for (const k of Object.keys(Session)) {\n"
         "  if (k.startsWith('Remove')) continue;\n"
         "  try { r.push(k + '=' + Session[k]()); } catch (e) { r.push(k + '!' + e.message); }\n"
         "}\n"
         "r.push('CtxRelPath=' + CtxRelPath(), 'GetCurrentVFS=' + GetCurrentVFS());\n"
         "r.push(Object.keys(Session).filter(k => k.startsWith('Remove')).join(',') + ' one function: ' +\n"
         "       (Session.RemoveFromListDir === Session.RemoveFromDirList));\n"
         "Session.RemoveFromDirList('dropped');\n"
         "WriteTextToFile(" +
             js(result) + ", r.join('\\n'));\n"}});
  scriptEventContext ev{"AfterRename", "v1", "/old", "/new", "s1", "u1", nullptr};
  EXPECT_FALSE(srv->connCrtl->Dispatch().events()->dispatchScriptEvent(Background(), ev));
  const std::string na = " is not available in vornd context";
  EXPECT_EQ(readFile(result),
            "GetRelPath=/old\nGetAbsPath=/old\nGetRelTargetPath=/new\nGetAbsTargetPath=/new\n"
            "GetUserID=u1\nGetLoggedInUserID=u1\nGetID=s1\nGetCurrentVFSName=v1\nCurrentVFSID=v1\n"
            "GetProtocol=VORN\nGetVirtualSite!Session.GetVirtualSite" +
                na + "\nGetRemoteAddress!Session.GetRemoteAddress" + na + "\nGetSrvConfig!Session.GetSrvConfig" + na +
                "\nTerminate!Session.Terminate" + na + "\nBlockOperation!Session.BlockOperation" + na +
                "\nAddQuestion!Session.AddQuestion" + na +
                "\nCtxRelPath=/old\nGetCurrentVFS=null\n"
                "RemoveFromDirList,RemoveFromListDir one function: true");
}

}  // namespace
}  // namespace vorn::node
