// The families of script globals through ZeltanEngine::Run: real files in temporary folders, real
// processes, a loopback listener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "tests/servers/small_disk.h"
#include "tests/support/command.h"
#include "tests/support/wait.h"
#include "zeltan/jsapi/misc.h"
#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using testing::Engine;
using testing::Tree;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::js;

// A tool of the machine that a test needs: a failure when missing, a skip with VORN_SKIP_PEERS=1.
#define REQUIRE_TOOL(path) LOGLIB_REQUIRE_TOOL(path)

// ---- miscellaneous --------------------------------------------------------------------------

TEST(MiscFuncs, DatesNumbersSleepAndIdentifiers) {
  Tree tree;
  std::string f = tree.write("f.txt", "x");
  Engine t;
  // Each row pairs an input with the milliseconds it must give. A fraction is cut (…123.9 gives
  // …123), a text without a zone counts as UTC, and a bare date is midnight UTC; with an offset of
  // +02:00, 14:07:09.5 becomes 12:07:09.5 UTC, hence 1709640429500. In the loop over bad values
  // the 'no throw' error is raised inside the try on purpose: the catch sees that its message does
  // not match and throws it again, so a value wrongly accepted still fails the test.
  EXPECT_SCRIPT_OK(t, R"(
    const d = new Date(1700000000123);
    const rows = [
      [d, 1700000000123], [1700000000123.9, 1700000000123], ['2024-03-05T14:07:09.5+02:00', 1709640429500],
      ['2024-03-05T14:07:09Z', 1709647629000], ['2024-03-05T14:07:09', 1709647629000],
      ['2024-03-05 14:07:09', 1709647629000], ['2024-03-05', 1709596800000],
    ];
    for (const [v, ms] of rows) {
      const r = ToDate(v);
      if (!(r instanceof Date) || r.getTime() !== ms) throw Error(String(v) + ' gave ' + r.getTime());
    }
    const st = StatFileSystemObject()" +
                          js(f) + R"();
    if (Math.abs(ToDate(st.TimeStamp).getTime() - Date.now()) > 600000) throw Error('TimeStamp');
    for (const bad of [undefined, null, true, {}, 'soon', NaN, Infinity]) {
      try { ToDate(bad); throw Error('no throw for ' + String(bad)); }
      catch (e) { if (!/^ToDate: cannot convert this value to a date/.test(e.message)) throw e; }
    }
    if (NumToStrPad(-7, 3) !== '-07' || NumToStrPad('7', -3) !== '7  ') throw Error('pad');
    if (Sleep(0) !== false || Sleep(-5) !== false || Sleep(20) !== true) throw Error('sleep');
    if (ShortUID().length !== 27 || LongUID().length !== 54 || UUIDv4().length !== 36) throw Error('ids');
    if (ShortUID() === ShortUID()) throw Error('same id');
  )");
  // The list is compared whole, so it also fixes the number and order of the lines: two for each
  // of the two calls. The text '7' is logged as the number 7, after conversion.
  EXPECT_EQ(t.comments("NumToStrPad"),
            (std::vector<std::string>{"number/padding: -7/3", "number/padding: -7/3 [done]", "number/padding: 7/-3",
                                      "number/padding: 7/-3 [done]"}));
  // Of the three Sleep calls only the one for 20 milliseconds returns true; zero and negative
  // times return false without a wait.
  EXPECT_TRUE(t.has({"\"fn\":\"Sleep\"", "sleeping for 20 milliseconds"}));
  EXPECT_TRUE(t.has({"\"fn\":\"UUIDv4\"", "generating UUID v4 [done]"}));
}

// Points in time cover years 1 to 9999 as texts, numbers and Dates, past the nanosecond clock's
// 1678 to 2262.
TEST(MiscFuncs, DatesFromYearOneToYear9999) {
  Engine t;
  // The expected value comes from the script's own Date, after the text is brought into a form
  // with an explicit zone: ten characters get 'T00:00:00Z', and a space becomes 'T' with a 'Z' at
  // the end. Two rows sit on the edges of a signed 64-bit count of nanoseconds:
  // 2262-04-11T23:47:16.854Z is its last whole millisecond, and 1677-09-21T00:12:43Z lies just
  // before its first moment.
  EXPECT_SCRIPT_OK(t, R"(
    for (const text of ['0001-01-01', '0001-01-01T00:00:00Z', '1677-09-21T00:12:43Z', '1677-06-01 10:00:00',
                        '2262-04-11T23:47:16.854Z', '2262-06-01T10:00:00+02:00', '9999-12-31T23:59:59.999Z']) {
      const want = new Date(text.length === 10 ? text + 'T00:00:00Z' : text.replace(' ', 'T') + (text.includes(' ') ? 'Z' : '')).getTime();
      if (!Number.isFinite(want)) throw Error('bad row ' + text);
      if (ToDate(text).getTime() !== want) throw Error(text + ' gave ' + ToDate(text).toISOString());
      if (ToDate(want).getTime() !== want || ToDate(new Date(want)).getTime() !== want) throw Error('number/Date ' + text);
    }
    if (ToDate('0001-01-01').getUTCFullYear() !== 1) throw Error('year 1');
    if (FormatDateTime('YYYY-MM-DD HH:mm:ss', '9999-12-31T23:59:59Z') !== '9999-12-31 23:59:59') throw Error('format 9999');
    if (FormatDateTime('YYYY-MM-DD', '1677-06-01T00:00:00Z') !== '1677-06-01') throw Error('format 1677');
    // A Date is shown in the local zone: mid-year, the year is the same in every zone.
    if (FormatDateTime('YYYY', ToDate('2262-06-01T12:00:00Z')) !== '2262') throw Error('format 2262');
  )");
}

TEST(MiscFuncs, ALongSleepEndsNearTheDeadline) {
  // The run's time starts before the function library is installed, and a run whose time is up by
  // then never starts its body: on a loaded machine a short limit can pass before the Sleep call.
  // The check needs a run that reached it ("sleeping for" is its first line), so a run that did
  // not is repeated with a longer limit.
  Engine t;
  // Declared outside the loop, like the start time, so that the checks below judge the last
  // attempt and not an earlier one.
  Error err;
  auto begin = std::chrono::steady_clock::now();
  for (auto limit : {1s, 4s, 16s}) {
    // A new engine for each attempt, so that the log searched below belongs to this attempt alone.
    t = Engine();
    // The clock starts again here, or the time of the failed attempts would count against the 60
    // second bound.
    begin = std::chrono::steady_clock::now();
    err = t.run("Sleep(600000); Log('after the sleep');", limit);
    if (t.has({"\"fn\":\"Sleep\"", "sleeping for 600000 milliseconds"})) break;
  }
  // An assertion and not an expectation: had no attempt reached Sleep, the timeout text below
  // would still match and prove nothing about the sleep.
  ASSERT_TRUE(t.has({"\"fn\":\"Sleep\"", "sleeping for 600000 milliseconds"})) << "no run reached the Sleep call";
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");
  // Far below the ten minutes asked for: the sleep ends with the run, not when it is over.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s) << "the sleep ends at the deadline";
  EXPECT_TRUE(t.has({"\"fn\":\"Sleep\"", "task terminated, forcefully exiting sleep cycle"}));
  // No line from Log means the script did not go on to its next statement after the interrupted
  // sleep.
  EXPECT_TRUE(t.comments("Log").empty());
}

// ---- argument conversions -------------------------------------------------------------------

// An argument that cannot be converted ends the call before the global acts: the script gets the
// conversion's exception, nothing on disk changes, nothing goes out (no connection to the listener,
// no secret or chat callback) and the global writes none of its log lines. One row per family that
// writes or reaches out. An SQL parameter that has no native form (a Symbol, a BigInt) fails the
// statement before it is sent, which ends the run as every failed statement does.
int listener(int& port);

// A value that holds itself, or one that doubles a reference until it is too big to copy, is
// refused when a native takes it, with an error the script can catch, at once and without the
// memory its copy would take.
TEST(ArgumentConversion, CyclicAndExplodingValuesAreRefusedAtOnce) {
  Tree tree;
  const std::string db = js(tree / "c.db");
  // The array holds itself twice, so a copy that merely followed references would double its work
  // at each level and not just recurse in a line.
  const std::string cyclicArray = "var v = []; v.push(v); v.push(v);";
  // Twenty references to itself: a copy without a check for cycles would branch twenty ways at
  // each level.
  const std::string cyclicObject = "var v = {}; for (var i = 0; i < 20; i++) v['k' + i] = v;";
  // There is no cycle here, so a check for cycles alone would let it through. The value is only 41
  // arrays in memory, but each level refers twice to the one below, so a full copy would hold 2^40
  // leaves, about a million million. That is why its rows expect "too large" and not "cyclic".
  const std::string doubled = "var v = ['x']; for (var i = 0; i < 40; i++) v = [v, v];";
  // Connect stands outside the try that run puts around the call, so a connection failure ends the
  // script with its own error and cannot pass for a refusal.
  const std::string sql = "var d = new SqlCli().Driver('sqlite').ConnString(" + db + "); d.Connect();";
  struct Case {
    std::string what, value, call, error;
  } cases[] = {
      {"FormatCSV of a cyclic array", cyclicArray, "FormatCSV(v)", "cyclic"},
      {"FormatCSV of a cyclic object in a row", cyclicObject, "FormatCSV([[v]])", "cyclic"},
      {"FormatCSV of a doubled array", doubled, "FormatCSV(v)", "too large"},
      {"an SQL parameter that is a cyclic object", cyclicObject + sql, "d.Query('SELECT ?', [v])", "cyclic"},
      {"SQL parameters in a cyclic array", cyclicArray + sql, "d.Exec('SELECT 1', v)", "cyclic"},
      {"an SQL parameter that is a doubled array", doubled + sql, "d.Query('SELECT ?', [v])", "too large"},
      {"a cyclic object as an HTTP object's record", cyclicObject, "new HttpCli()._meta = v", "cyclic"},
      {"a cyclic object as an SQL object's record", cyclicObject, "new SqlCli()._meta = v", "cyclic"},
  };
  for (const auto& c : cases) {
    // One engine per row, so the globals v and d of one row are not there for the next.
    Engine t;
    auto begin = std::chrono::steady_clock::now();
    // The script checks the refusal itself: caught stays null if nothing was thrown, and the
    // message must hold the row's word. The run may take 20 seconds and the check below allows 15,
    // so a value that is refused but slowly is reported too.
    Error err = t.run(c.value + "\nvar caught = null;\ntry { " + c.call +
                          "; } catch (e) { caught = e; }\n"
                          "if (!caught || !String(caught.message).includes('" +
                          c.error + "')) throw Error('not refused: ' + String(caught));\n",
                      20s);
    EXPECT_FALSE(err) << c.what << ": " << ErrorText(err);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s) << c.what;
  }
  // A body that is a cyclic object goes out in its text form (JSON cannot write it): at once.
  Engine t;
  // Unlike the rows above, this call must succeed: the cycle is never copied, since the body falls
  // back to the text that String() gives for a plain object.
  EXPECT_SCRIPT_OK(
      t, cyclicObject + "if (new HttpCli().ReqBody(v)._meta.reqBody !== '[object Object]') throw Error('body');");
}

// Each row is a call with a gap for one argument, run once for every bad value of its kind. After
// each run four things are compared with the state before: the folder, the count of callbacks, the
// listener's queue and the log lines of the global.
TEST(ArgumentConversion, AFailedConversionEndsTheCallBeforeItActs) {
  Tree tree;
  const std::string f = tree.write("f.txt", "data that must stay");
  // A 4x4 PNG with a stored (uncompressed) image stream: encoding it anew changes its bytes.
  std::string png;
  // Two hex digits make one byte. The number of digits must stay even: the pointer moves by two,
  // so with an odd number it would step over the terminating zero and read on.
  for (const char* h =
           "89504e470d0a1a0a0000000d4948445200000004000000040802000000269309290000003f494441547801013400cbff"
           "000ac81e0ac81e0ac81e0ac81e000ac81e0ac81e0ac81e0ac81e000ac81e0ac81e0ac81e0ac81e000ac81e0ac81e0a"
           "c81e0ac81e85030f01d53db9970000000049454e44ae426082";
       *h; h += 2)
    png.push_back(static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16)));
  const std::string p = tree.write("p.png", png);
  // This and the sql text below are pieces of script, not objects: every row that uses one builds
  // its own object when it runs.
  const std::string vfs = "new VirtualFS(VfsTypeDisk, " + js(tree.path()) + ", '')";
  const std::string db = js(tree / "t.db");
  const std::string sql = "new SqlCli().Driver('sqlite').ConnString(" + db + ")";
  {
    // The table is made by an engine of its own and before the snapshot below. Without it the
    // INSERT and SELECT rows would fail for want of a table, not because of their parameter.
    Engine setup;
    EXPECT_SCRIPT_OK(setup, "const d = " + sql + "; d.Connect(); d.Exec('CREATE TABLE t (x TEXT)'); d.Close();");
  }
  int port = 0;
  const int fd = listener(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);  // a call that reached out leaves a connection to accept
  const std::string url = js("http://127.0.0.1:" + std::to_string(port) + "/");
  // The kind picks the list of bad values for a row, and also the outcome: the first two kinds
  // must leave the run without an error, while kSqlParam must end it with one.
  enum Kind { kText, kInt, kSqlParam };
  struct Row {
    std::string call;  // @ is the argument
    Kind kind;
    std::string fn;  // the global whose log lines tell that it acted
  } rows[] = {
      {"WriteTextToFile(" + js(f) + ", @)", kText, "WriteTextToFile"},
      {"SecureErase(" + js(f) + ", @)", kInt, "SecureErase"},
      {"GzipFile(" + js(f) + ", @)", kText, "GzipFile"},
      {"Zip(" + js(f) + ", " + js(tree / "a.zip") + ", @)", kText, "Zip"},
      {"PNGResample(" + js(p) + ", @, 0)", kInt, "PNGResample"},
      {vfs + ".WriteFileAsText('/f.txt', @)", kText, ""},
      {vfs + ".Truncate('/f.txt', @)", kInt, ""},
      {"PGPEncryptFile(" + js(f) + ", " + js(tree / "f.pgp") + ", @)", kText, "PGPEncryptFile"},
      {"GeneratePGPKeys('k', " + js(tree.path()) + ", @)", kInt, "GeneratePGPKeys"},
      {"Run(@)", kText, "Run"},
      {"TcpConnect('127.0.0.1', " + std::to_string(port) + ", @)", kInt, "TcpConnect"},
      {"new HttpCli().Url(" + url + ").Do(@)", kText, ""},
      {"(() => { const d = " + sql + "; d.Connect(); return d.Exec(@); })()", kText, ""},
      {"(() => { const d = " + sql + "; d.Connect(); return d.Exec('INSERT INTO t VALUES (?)', [@]); })()", kSqlParam,
       ""},
      {"(() => { const d = " + sql +
           "; d.Connect(); return d.Query('SELECT * FROM t WHERE x = ? OR x = ?', ['a', @]); })()",
       kSqlParam, ""},
      {"GetSecret(@)", kText, ""},
      {"NotifyViaTelegramBot(@)", kText, "NotifyViaTelegramBot"},
      {"Log(@)", kText, "Log"},
  };
  // These are script source texts put in place of the argument, so 2n is a BigInt literal and not
  // a string.
  const std::vector<std::string> params = {"Symbol('s')", "2n"};
  // Taken only now, when the text file, the image and the database are all in place; anything
  // written to the folder later counts as a change.
  const auto before = testing::Snapshot(tree.path());
  Engine t;
  // One counter serves both callbacks and is not set back between calls. Once a call raises it,
  // every later call fails the check as well, so the first one reported is the one to look at.
  int outside = 0;
  // Both callbacks succeed, so a call that got this far would carry on as in real use and leave
  // its mark in the counter.
  t.eng->OnSecretNeeded = [&outside](const std::string&) -> Result<std::string> {
    ++outside;
    return std::string("secret");
  };
  t.eng->OnTelegramNotify = [&outside](const std::string&) {
    ++outside;
    return Error();
  };
  for (const auto& r : rows) {
    // The lists hold script source texts, and each is tried in turn, so a failure message names
    // both the call and the value.
    for (const auto& bad : r.kind == kText ? testing::kBadTexts : r.kind == kInt ? testing::kBadIntegers : params) {
      const std::string call = r.call + " with " + bad;
      Error err = t.run(testing::ConversionCall(r.call, bad));
      if (r.kind == kSqlParam) {
        // The parameter number is 1 for the INSERT, whose bad value is the only one, and 2 for the
        // SELECT, where the valid 'a' comes first. regex_match needs the whole text to fit, so an
        // error about the table or the connection does not pass.
        const std::regex failed(
            R"(scripting engine recovered from: sql: converting argument \$[12] type: unsupported type)");
        EXPECT_TRUE(std::regex_match(ErrorText(err), failed)) << call << ": " << ErrorText(err);
      } else {
        // No error here means that the script itself got the exception and dealt with it, as
        // opposed to the run being ended by it.
        EXPECT_FALSE(err) << call << ": " << ErrorText(err);
      }
      // Compared after every call and not once at the end, so the call that changed the folder is
      // named.
      EXPECT_EQ(testing::Snapshot(tree.path()), before) << call;
      EXPECT_EQ(outside, 0) << call;
      // It is O_NONBLOCK on the listener that makes this return -1 at once when nobody has
      // connected; the flag passed here only applies to an accepted socket. The kernel completes
      // connections on its own, so one that was opened and dropped again would still be waiting in
      // the queue.
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
      EXPECT_LT(peer, 0) << call << ": a connection reached the listener";
      if (peer >= 0) ::close(peer);
      // Rows with an empty name have no log lines to look for and rest on the folder, the counter
      // and the listener alone.
      if (!r.fn.empty()) {
        EXPECT_EQ(t.comments(r.fn), std::vector<std::string>{}) << call;
      }
    }
  }
  ::close(fd);
}

// ---- processes ------------------------------------------------------------------------------

TEST(ProcessFuncs, RunRunCaptureAndRunAsync) {
  REQUIRE_TOOL("/bin/sh");
  Engine t;
  // The printf line shows how a command line is split without a shell, as printf repeats its
  // format for each argument. Double quotes group words and are removed, and one in the middle of
  // a word starts a new argument, so --opt="d e" arrives as --opt= and d e. Single quotes group
  // too but stay in the argument. RunCapture returns standard output and standard error together,
  // even when the exit status is not zero, and cat ends at once because its input is empty.
  EXPECT_SCRIPT_OK(t, R"(
    if (Run('/bin/sh -c "exit 0"') !== true) throw Error('exit 0');
    if (Run('/bin/sh -c "exit 3"') !== false) throw Error('exit 3');
    if (Run('no-such-program-here') !== false || Run('  ') !== false) throw Error('not started');
    const out = RunCapture('printf [%s] a "b c" --opt="d e" ' + "'f g'");
    if (out !== "[a][b c][--opt=][d e]['f g']") throw Error('arguments: ' + out);
    if (RunCapture('/bin/sh -c "echo out; echo err 1>&2; exit 1"') !== 'out\nerr\n') throw Error('capture');
    if (RunCapture('/bin/sh -c "cat; echo done"') !== 'done\n') throw Error('standard input is empty');
    if (RunAsync('') !== false) throw Error('async empty');
  )");
  // An exit status other than zero is an error for Run, whose result is false; RunCapture below
  // logs the same event only at debug level, since its caller still gets the output.
  EXPECT_TRUE(t.has({"\"level\":\"error\"", "\"fn\":\"Run\"", "failed to run process: exit status 3"}));
  EXPECT_TRUE(t.has({"\"fn\":\"Run\"", "failed to run process: no command line specified"}));
  // The backslashes are part of what is searched for: the quotes around the program's name are
  // escaped inside the JSON log line.
  EXPECT_TRUE(t.has({"\"fn\":\"Run\"", "failed to run process: exec: \\\"no-such-program-here\\\""}));
  EXPECT_TRUE(t.has({"\"level\":\"debug\"", "\"fn\":\"RunCapture\"", "process exited with error: exit status 1"}));
  EXPECT_TRUE(t.has({"\"fn\":\"RunAsync\"", "failed to run async process: no command line specified"}));
  EXPECT_TRUE(t.has({"\"fn\":\"Run\"", "process run function exit [done]"}));

  // The waiter of RunAsync writes after the run, with the run's names. The logger stays open (no
  // flush): the line reaches the capture through the logger's own writer task.
  Engine u;
  // RunAsync must return true here although the program ends with status 7: the result only tells
  // that it was started, and the status shows up in the log alone.
  Error err = u.eng->Run(
      Background(),
      Script{"id-async", "a.js", "if (RunAsync('/bin/sh -c \"exit 7\"') !== true) throw Error('async')", 10s});
  EXPECT_FALSE(err) << ErrorText(err);
  // The program may end after Run has returned, so the log is polled and not read once.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return u.has(
            {"\"fn\":\"RunAsync\"", "\"scriptId\":\"id-async\"", "async process exited with error: exit status 7"});
      },
      "the waiter of the async process logged its end"));
}

// Both programs want 30 seconds, the run gets one, and the bound of ten lies between: a run that
// waited for its program would miss it by far.
TEST(ProcessFuncs, AProgramCannotHoldTheRunPastItsDeadline) {
  REQUIRE_TOOL("/bin/sleep");
  // The second call is the harder one. The shell may start sleep as a child that inherits the
  // output pipe, and then stopping the shell alone would leave the pipe open, so a capture that
  // reads to the end of the output would wait out the 30 seconds.
  for (const char* call : {"Run('sleep 30')", "RunCapture('/bin/sh -c \"echo partial; sleep 30\"')"}) {
    Engine t;
    auto begin = std::chrono::steady_clock::now();
    Error err = t.run(call, 1s);
    EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted") << call;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << call;
    EXPECT_TRUE(t.has({"\"level\":\"error\"", "the run deadline passed; the program was stopped"})) << call;
  }
  // The output so far comes back.
  jsapi::RunLog log;
  // runCapture is called directly because a script stopped at its deadline has no chance to look
  // at the result. Half a second is enough for echo and far too short for sleep, so exactly the
  // first line is expected.
  auto [ctx, cancel] = WithTimeout(Background(), 500ms);
  EXPECT_EQ(jsapi::runCapture(log, ctx, "/bin/sh -c \"echo partial; sleep 30\""), "partial\n");
  cancel();
}

// ---- encodings --------------------------------------------------------------------------------

int listener(int& port) {
  // Returns the listening socket, which the caller closes, or -1 with port left as it was.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero from the initialisation above, which lets the kernel choose a free one;
  // tests running side by side thus do not compete for a fixed number.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer, so it must be set before the call. The call
  // then fills in the port that bind was given.
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  // The address holds the port in network byte order; callers put the converted number into script
  // text.
  port = ntohs(a.sin_port);
  return fd;
}

TEST(EncodingFuncs, Base64DigestsAndHmac) {
  Engine t;
  // The Base64 decoder ignores line breaks but is otherwise strict: a missing padding character or
  // '-' from the URL alphabet gives an empty text. An algorithm name that is not known falls back
  // to sha256, which is why 'sha3-256' must equal the sha256 digest, and HmacSign with 'sha1' the
  // sha256 tag. HmacVerify accepts upper-case hex, but a tag one byte short or one that is not hex
  // gives false and no exception.
  EXPECT_SCRIPT_OK(t, R"(
    if (Base64Encode('héllo') !== 'aMOpbGxv' || Base64Decode('aMOpbGxv') !== 'héllo') throw Error('round trip');
    if (Base64Decode('aMOp\r\nbGxv') !== 'héllo') throw Error('line breaks');
    if (Base64Decode('aMOpbGx') !== '' || Base64Decode('aM-p') !== '') throw Error('strict');
    if (Base64Decode('/w==') !== '\uFFFD') throw Error('invalid UTF-8 becomes U+FFFD');
    const md5 = HashString('md5', 'abc');
    if (md5 !== '900150983cd24fb0d6963f7d28e17f72' || HashString('MD5', 'abc') !== md5) throw Error('md5');
    const sha = HashString('sha256', 'abc');
    if (HashString('sha3-256', 'abc') !== sha) throw Error('sha3 with a hyphen falls back');
    if (HashString('sha3256', '').length !== 64 || HashString('sha512', '').length !== 128) throw Error('lengths');
    const tag = HmacSign('sha256', 'key', 'The quick brown fox jumps over the lazy dog');
    if (tag !== 'f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8') throw Error('hmac ' + tag);
    if (HmacSign('sha1', 'key', 'The quick brown fox jumps over the lazy dog') !== tag) throw Error('fallback');
    if (!HmacVerify('sha256', 'key', 'The quick brown fox jumps over the lazy dog', tag.toUpperCase())) throw Error('upper');
    if (HmacVerify('sha256', 'key', 'The quick brown fox jumps over the lazy dog', tag.slice(2))) throw Error('short');
    if (HmacVerify('sha256', 'key', 'x', 'zz')) throw Error('not hex');
  )");
  EXPECT_TRUE(
      t.has({"\"level\":\"debug\"", "\"fn\":\"Base64Decode\"", "decode error: illegal base64 data at input byte"}));
  // The fallback cannot be seen in the result, so the log line is the only sign that another
  // digest was used.
  EXPECT_TRUE(t.has({"\"fn\":\"HashString\"", "unknown algorithm: sha3-256"}));
  EXPECT_TRUE(t.has({"\"fn\":\"HmacSign\"", "unknown algorithm: sha1, using sha256"}));
}

TEST(EncodingFuncs, CsvXmlDatesAndTcp) {
  int port = 0;
  int fd = listener(port);
  ASSERT_GE(fd, 0);
  // A port with nobody behind it: a second listener is opened to get a number and closed at once.
  // The first one is still open then, so the two numbers differ.
  int closedPort = 0;
  ::close(listener(closedPort));
  Engine t;
  // A separator of ';;' splits at a single ';', and rows may differ in length. In the XML result
  // repeated elements become an array and a single one an object, with _text and _attrs for its
  // content; an empty text gives {} but an unclosed element null. FormatDateTime keeps the zone
  // written in a text, so 14:07 at +05:30 stays 14:07. The first moment of year 1 counts as no
  // date and gives the current year, although ToDate takes it as a real date.
  EXPECT_SCRIPT_OK(t, R"(
    const rows = ParseCSV('a;b;c\nd;e\n', ';;');
    if (JSON.stringify(rows) !== '[["a","b","c"],["d","e"]]') throw Error(JSON.stringify(rows));
    if (ParseCSV('').length !== 0 || ParseCSV('a"b\n').length !== 0) throw Error('empty and bad');
    if (FormatCSV([['a', 'b,c'], [1, true, null]]) !== 'a,"b,c"\n1,true,\n') throw Error('format');
    if (FormatCSV('no rows') !== '' || FormatCSV([[1]], '"') !== '') throw Error('format failures');
    const x = ParseXML('<r><i>1</i><i>2</i><j k="v"/></r>');
    if (JSON.stringify(x) !== '{"r":{"i":[{"_text":"1"},{"_text":"2"}],"j":{"_attrs":{"k":"v"}}}}') throw Error(JSON.stringify(x));
    if (JSON.stringify(ParseXML('')) !== '{}' || ParseXML('<r>') !== null) throw Error('xml edges');
    if (FormatDateTime('YYYY-MM-DD HH:mm:ss', '2024-03-05T14:07:09Z') !== '2024-03-05 14:07:09') throw Error('date');
    if (FormatDateTime('HH:mm', '2024-03-05T14:07:09+05:30') !== '14:07') throw Error('own zone');
    if (!/^\d{4}$/.test(FormatDateTime('YYYY')) || FormatDateTime('YYYY', null) !== FormatDateTime('YYYY')) throw Error('now');
    if (FormatDateTime('YYYY', '0001-01-01T00:00:00Z') !== String(new Date().getFullYear())) throw Error('zero time');
    try { FormatDateTime('YYYY', 'next week'); throw Error('no throw'); }
    catch (e) { if (!/^FormatDateTime: the second argument is not a date/.test(e.message)) throw e; }
  )");
  // The text was a"b, so column 2 is the quote in the middle of an unquoted field.
  EXPECT_TRUE(t.has({"\"fn\":\"ParseCSV\"", "parse error: parse error on line 1, column 2: bare"}));
  EXPECT_TRUE(t.has({"\"fn\":\"ParseXML\"", "parse error: XML syntax error"}));

  Engine u;
  // Nothing accepts the connection, and nothing needs to: the kernel completes it for a listening
  // socket. The three calls also cover the timeout left out, given as zero and given as 200.
  EXPECT_SCRIPT_OK(u, "if (TcpConnect('127.0.0.1', " + std::to_string(port) +
                          ") !== true) throw Error('listener');\n"
                          "if (TcpConnect('127.0.0.1', " +
                          std::to_string(closedPort) +
                          ", 0) !== false) throw Error('closed');\n"
                          "if (TcpConnect('::1', " +
                          std::to_string(closedPort) + ", 200) !== false) throw Error('closed v6');\n");
  EXPECT_TRUE(
      u.has({"\"fn\":\"TcpConnect\"", "connection failed: 127.0.0.1:" + std::to_string(closedPort) + " [dial tcp"}));
  // An IPv6 address is put in brackets in the log, which keeps its colons apart from the one
  // before the port.
  EXPECT_TRUE(u.has({"\"fn\":\"TcpConnect\"", "connection failed: [::1]:" + std::to_string(closedPort)}));
  ::close(fd);
}

// ---- local files ------------------------------------------------------------------------------

TEST(FileFuncs, InspectReadWriteHashSplit) {
  Tree tree;
  const std::string& dir = tree.path();
  std::string crlf;
  // Ten lines that end in CR LF, except the last, which has no line end at all. Split by three
  // they give 3 + 3 + 3 + 1, so four files, and the script checks that every line in the pieces it
  // reads ends in a plain LF, the last one included.
  for (int k = 1; k <= 10; ++k) crlf += "line" + std::to_string(k) + (k < 10 ? "\r\n" : "");
  tree.write("lines.txt", crlf);
  // The digit at each offset equals the offset, so a wrong range shows at once: two bytes from
  // offset 8 are '8' and '9', in hex 3839.
  tree.write("ten.bin", "0123456789");
  tree.write("empty", "");
  // Just the PNG signature and some filler, no real image: it is enough for FileType to answer
  // image/png.
  tree.write("img.png", "\x89PNG\r\n\x1a\n....");
  // The split functions do not create their target folder; the call with '/missing' expects -1 for
  // that.
  fs::create_directories(dir + "/out");
  Engine t;
  std::string D = js(dir);
  // ReadFileAsHex without a range reads one byte at offset 0. A range that runs past the end gives
  // an empty text, not the part that exists: 5 bytes from offset 8 of 10 are refused. FileExists
  // is false for a folder, while WaitForFile accepts one. The split functions return the number of
  // pieces, so 10 bytes by 5 give 2, by 20 give 1 and an empty file gives 0, while -1 stands for
  // failure.
  EXPECT_SCRIPT_OK(t, "const D = " + D + ";\n" + R"(
    if (!WriteTextToFile(D + '/t.txt', 'héllo') || !AppendTextToFile(D + '/t.txt', ' more')) throw Error('write');
    if (ReadTextFile(D + '/t.txt') !== 'héllo more' || ReadTextFile(D + '/none') !== '') throw Error('read');
    if (WriteTextToFile(D + '/no/such/dir.txt', 'x')) throw Error('missing folder');
    if (!FileExists(D + '/t.txt') || FileExists(D) || FileExists(D + '/a?b')) throw Error('FileExists');
    if (!DirExists('.') || !DirExists(D) || DirExists(D + '/t.txt')) throw Error('DirExists');
    const types = [FileType(D + '/empty'), FileType(D), FileType(D + '/t.txt'), FileType(D + '/img.png'), FileType(D + '/none')];
    if (JSON.stringify(types) !== '["unknown","unknown","unknown","image/png","unknown"]') throw Error(JSON.stringify(types));
    if (ReadFileAsHex(D + '/ten.bin') !== '30' || ReadFileAsHex(D + '/ten.bin', 8, 2) !== '3839') throw Error('hex');
    if (ReadFileAsHex(D + '/ten.bin', 10) !== '' || ReadFileAsHex(D + '/ten.bin', 8, 5) !== '') throw Error('hex edges');
    if (HashFile('md5', D + '/empty') !== 'd41d8cd98f00b204e9800998ecf8427e') throw Error('md5 of nothing');
    const sha = HashFile('sha256', D + '/ten.bin');
    if (HashFile('SHA256', D + '/ten.bin') !== sha || HashFile('sha3-256', D + '/ten.bin') !== sha) throw Error('fallback');
    if (HashFile('md5', D) !== '') throw Error('folder');
    if (FileSizeOf(D + '/ten.bin') !== 10 || FileSizeOf(D + '/none') !== -1 || FileAgeSecs(D + '/none') !== -1) throw Error('size');
    if (!(FileAgeSecs(D + '/ten.bin') >= 0)) throw Error('age');
    if (!WaitForFile(D, 10000) || WaitForFile(D + '/none', 0)) throw Error('wait');
    const st = StatFileSystemObject(D + '/ten.bin');
    if (st.Name !== 'ten.bin' || st.Type !== 'FILE' || st.Size !== 10 || !(st.TimeStamp instanceof Date)) throw Error('stat');
    if (StatFileSystemObject(D).Type !== 'DIR' || StatFileSystemObject(D + '/none') !== null) throw Error('stat edges');
    if (SplitFileByLines(D + '/lines.txt', 3, D + '/out') !== 4) throw Error('by lines');
    if (ReadTextFile(D + '/out/lines_0001.txt') !== 'line1\nline2\nline3\n') throw Error('LF ends');
    if (ReadTextFile(D + '/out/lines_0004.txt') !== 'line10\n') throw Error('last line');
    if (SplitFileByLines(D + '/lines.txt', 0, D + '/out') !== -1 || SplitFileByLines(D + '/none', 3, D + '/out') !== -1) throw Error('lines bad');
    if (SplitFileBySize(D + '/ten.bin', 5, D + '/out') !== 2 || ReadTextFile(D + '/out/ten_0002.bin') !== '56789') throw Error('by size');
    if (SplitFileBySize(D + '/ten.bin', 20, D + '/out') !== 1 || SplitFileBySize(D + '/empty', 5, D + '/out') !== 0) throw Error('size edges');
    if (SplitFileBySize(D + '/ten.bin', 5, D + '/missing') !== -1) throw Error('no folder');
    const a = GetTempFileName(), b = GetTempFileName();
    if (a === b || ExtractPath(a) !== ExtractPath(b) || FileExists(a) || !/\/kebro$/.test(ExtractPath(a))) throw Error('temp');
    if (FileExists() !== false || FileExists(undefined) !== false) throw Error('the path "undefined"');
  )");
  EXPECT_TRUE(t.has({"\"level\":\"error\"", "\"fn\":\"ReadFileAsHex\"", "failed to read file:"}));
  // HashFile was given the folder itself, and reports it in the same words as a file that is
  // missing.
  EXPECT_TRUE(t.has({"\"fn\":\"HashFile\"", "file not found: " + dir}));
  EXPECT_TRUE(t.has({"\"fn\":\"FileType\"", "cannot read first 261 bytes of file"}));
  EXPECT_TRUE(t.has({"\"fn\":\"SplitFileByLines\"", "linesPerChunk must be > 0"}));
  EXPECT_TRUE(t.has({"\"fn\":\"WriteTextToFile\"", "failed to write text file: " + dir + "/no/such/dir.txt ["}));
}

TEST(FileFuncs, ListingsInTheirOrder) {
  // The names are chosen for the order: A.TXT sorts before a because capitals come first in byte
  // order, and the upper-case ending shows that masks respect case.
  Tree tree;
  tree.write("b.txt", "b");
  tree.write("a/x.txt", "x");
  tree.write("a/y.csv", "y");
  tree.write("c/d/z.txt", "z");
  tree.write("A.TXT", "A");
  // A link to a folder is listed as a FILE and not entered, so z.txt appears once, under c/d, and
  // not again under link. This also keeps a link that points upwards from sending the listing
  // round in circles.
  fs::create_symlink(tree / "c", tree / "link");
  Engine t;
  std::string D = js(tree.path());
  // ListDirR puts a folder before its contents, and its mask filters what is listed, not what is
  // entered: a/x.txt is found although a does not match '*.txt'. The result of ListDir is sorted
  // by the script first, so its order is not tested. In a path with wildcards each '*' stands for
  // one level, which leaves out c/d/z.txt.
  EXPECT_SCRIPT_OK(t, "const D = " + D + ";\n" + R"(
    const names = (l) => l.map((i) => i.Name.slice(D.length + 1) + ':' + i.Type).join(' ');
    const r = names(ListDirR(D));
    if (r !== 'A.TXT:FILE a:DIR a/x.txt:FILE a/y.csv:FILE b.txt:FILE c:DIR c/d:DIR c/d/z.txt:FILE link:FILE') throw Error(r);
    const m = names(ListDirR(D, '*.txt'));
    if (m !== 'a/x.txt:FILE b.txt:FILE c/d/z.txt:FILE') throw Error('mask ' + m);
    const flat = ListDir(D).map((i) => i.Name.slice(D.length + 1)).sort().join(' ');
    if (flat !== 'A.TXT a b.txt c link') throw Error(flat);
    if (names(ListDir(D, '*.TXT')) !== 'A.TXT:FILE') throw Error('case-sensitive');
    if (ListDir(D, '[').length !== 0) throw Error('malformed mask');
    if (names(ListDir(D + '/*/*.txt')) !== 'a/x.txt:FILE') throw Error('pattern ' + names(ListDir(D + '/*/*.txt')));
    if (ListDir(D + '/missing').length !== 0 || ListDir(D + '/b.txt').length !== 0) throw Error('failures');
    if (ListDirR(D + '/b.txt').length !== 0) throw Error('a root that is a file');
    const it = ListDir(D, 'b.txt')[0];
    if (it.Size !== 1 || !(it.TimeStamp instanceof Date) || JSON.stringify(Object.keys(it)) !== '["Name","Type","Size","TimeStamp"]') throw Error('item');
  )");
  // A missing folder gives an empty list to the script, just as an empty folder does; only the log
  // tells them apart.
  EXPECT_TRUE(
      t.has({"\"level\":\"error\"", "\"fn\":\"ListDir\"", "failed to list directory: " + tree.path() + "/missing/ ["}));
  EXPECT_TRUE(t.has({"\"fn\":\"ListDir\"", "not a directory: " + tree.path() + "/b.txt"}));
  EXPECT_TRUE(t.has({"\"fn\":\"ListDirR\"", "recursive directory list func [done]"}));
}

TEST(FileFuncs, CopyMoveDeleteEraseAndGrant) {
  Tree tree;
  const std::string& dir = tree.path();
  tree.write("src.txt", "new content");
  tree.write("dst.txt", "old");
  // Copied onto itself below, directly and through the link. A copy that opened its destination
  // for writing first would empty the source before reading it.
  tree.write("self.txt", "keep me");
  tree.write("full/inner.txt", "i");
  tree.write("del/a.log", "a");
  tree.write("del/b/c.txt", "c");
  tree.write("del/c.log", "c");
  tree.write("erase.bin", std::string(5000, 'e'));
  tree.write("empty.bin", "");
  ::chmod((tree / "src.txt").c_str(), 0640);
  fs::create_symlink(tree / "self.txt", tree / "self.lnk");
  Engine t;
  std::string D = js(dir);
  // The statements build on each other: the folder made by the second copy is the one moved later,
  // and dst.txt is checked before DelDir removes it. The results for a missing path differ by
  // function: DelFile returns true when nothing matches, while MoveFile, DelDir, DelTree,
  // SecureErase and Chown return false. DelDir also removes a plain file but refuses a folder with
  // contents, and MakeDir succeeds on a folder that already exists but not on a file.
  EXPECT_SCRIPT_OK(t, "const D = " + D + ";\n" + R"(
    if (!CopyFile(D + '/src.txt', D + '/dst.txt') || ReadTextFile(D + '/dst.txt') !== 'new content') throw Error('replace');
    if (!CopyFile(D + '/src.txt', D + '/made/deep/c.txt') || !FileExists(D + '/made/deep/c.txt')) throw Error('parents');
    if (CopyFile(D + '/full', D + '/x')) throw Error('folder copied');
    if (!CopyFile(D + '/self.txt', D + '/self.txt') || ReadTextFile(D + '/self.txt') !== 'keep me') throw Error('onto itself');
    if (!CopyFile(D + '/self.lnk', D + '/self.txt') || ReadTextFile(D + '/self.txt') !== 'keep me') throw Error('through a link');
    if (!MoveFile(D + '/made', D + '/moved') || !DirExists(D + '/moved/deep')) throw Error('move a folder');
    if (MoveFile(D + '/none', D + '/x')) throw Error('move missing');
    if (!DelFile(D + '/nothing-here') || !DelFile(D + '/del/*.none')) throw Error('no match');
    if (DelFile(D + '/del/*')) throw Error('non-empty folder');
    if (FileExists(D + '/del/a.log') || !FileExists(D + '/del/c.log')) throw Error('stops at the first failure');
    if (!MakeDir(D + '/m/n') || !MakeDir(D + '/m/n') || MakeDir(D + '/src.txt')) throw Error('MakeDir');
    if (!DelDir(D + '/dst.txt') || FileExists(D + '/dst.txt')) throw Error('DelDir on a file');
    if (DelDir(D + '/full') || DelDir(D + '/none')) throw Error('DelDir');
    if (!DelTree(D + '/full') || DirExists(D + '/full') || DelTree(D + '/none')) throw Error('DelTree');
    if (!SecureErase(D + '/erase.bin', 3) || FileExists(D + '/erase.bin')) throw Error('erase');
    if (!SecureErase(D + '/empty.bin') || SecureErase(D + '/none')) throw Error('erase edges');
    if (Chown(D + '/none', 'nobody')) throw Error('chown missing');
  )");
  struct stat st {};
  // The old name must be gone: the folder was moved and not copied.
  ASSERT_EQ(::stat((tree / "made").c_str(), &st), -1);
  ASSERT_EQ(::stat((tree / "moved/deep/c.txt").c_str(), &st), 0);
  // src.txt was set to 0640 before the script ran. The bits must have survived both the copy and
  // the move of the folder around it; the mask removes the file type from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the copy keeps the permission bits";
  EXPECT_TRUE(
      t.has({"\"fn\":\"CopyFile\"", "failed to copy file: " + dir + "/full [" + dir + "/full is not a regular file]"}));
  EXPECT_TRUE(t.has({"\"fn\":\"DelFile\"", "failed to delete file(s): " + dir + "/del/* ["}));
  EXPECT_TRUE(t.has({"\"fn\":\"DelDir\"",
                     "failed to delete directory: " + dir + "/none [The system cannot find the path specified]"}));
  EXPECT_TRUE(t.has({"\"fn\":\"SecureErase\"",
                     "failed to securely erase file: " + dir + "/none [The system cannot find the path specified]"}));
  EXPECT_TRUE(t.has({"\"fn\":\"Chown\"",
                     "failed to change owner on file: " + dir + "/none [The system cannot find the path specified]"}));
  EXPECT_TRUE(t.has({"\"fn\":\"SecureErase\"", "file securely erased: " + dir + "/erase.bin"}));
}

// A move to another file system copies a regular file (keeping its permission bits and times,
// replacing a file at the destination) and removes the source; a folder does not move there. The
// other file system is a tmpfs of the test's own, mounted inside the scratch folder.
TEST(FileFuncs, MoveAcrossVolumes) {
  Tree tree;
  // Declared after the tree, so it is destroyed first: its mount point lies inside the tree's
  // folder.
  testservers::SmallDisk other(tree / "other", 8);
  // Mounting needs rights that not every machine gives to a test, so a failed mount skips the test
  // with its reason and does not fail it.
  if (!other.mounted()) GTEST_SKIP() << other.why;
  const std::string src = tree / "other", dst = tree / "here";
  fs::create_directories(src + "/folder");
  fs::create_directories(dst);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(src.c_str(), &a), 0);
  ASSERT_EQ(::stat(dst.c_str(), &b), 0);
  // Were both folders on one device, each move could be a plain rename, and the checks below would
  // pass without the copy ever being made.
  ASSERT_NE(a.st_dev, b.st_dev) << "the mount gives a second device";
  utilz::testing::WriteFile(src + "/f.txt", "across");
  ::chmod((src + "/f.txt").c_str(), 0600);
  // The two times differ from each other and lie well in the past, so neither a swap of the two
  // nor the time of the copy itself can pass for the right value.
  const struct timespec times[2] = {{1600000000, 0}, {1700000000, 0}};  // access, modification
  ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/f.txt").c_str(), times, 0), 0);
  utilz::testing::WriteFile(src + "/g.txt", "replaces");
  // Longer than the 8 characters that replace it, so a copy that wrote over the file without
  // cutting it would leave a tail behind.
  utilz::testing::WriteFile(dst + "/g.txt", "an older and longer text");
  Engine t;
  // f.txt is only checked for being there and not read, because its access time is compared
  // afterwards; g.txt serves for the check of contents. The folder that cannot move must stay
  // whole at the source and leave nothing at the destination.
  EXPECT_SCRIPT_OK(t, "const S = " + js(src) + ", D = " + js(dst) + ";\n" + R"(
    if (!MoveFile(S + '/f.txt', D + '/f.txt') || FileExists(S + '/f.txt') || !FileExists(D + '/f.txt')) throw Error('file');
    if (!MoveFile(S + '/g.txt', D + '/g.txt') || FileExists(S + '/g.txt') || ReadTextFile(D + '/g.txt') !== 'replaces') throw Error('replace');
    if (MoveFile(S + '/folder', D + '/folder') || !DirExists(S + '/folder') || DirExists(D + '/folder')) throw Error('folder');
  )");
  EXPECT_TRUE(t.has({"\"fn\":\"MoveFile\"", "failed to move file: " + src + "/folder [not a regular file]"}));
  EXPECT_TRUE(t.has({"\"fn\":\"MoveFile\"", "file moved: " + src + "/f.txt -> " + dst + "/f.txt"}));
  struct stat st {};
  // Asked for before the contents are read below, for the sake of the access time.
  ASSERT_EQ(::stat((dst + "/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_NE(st.st_dev, a.st_dev) << "the file was copied over, not renamed in place";
  EXPECT_EQ(utilz::testing::ReadFile(dst + "/f.txt"), "across");  // read last: a read may touch the access time
}

TEST(FileFuncs, ChownGrantsAnAccessListEntry) {
  REQUIRE_TOOL("/usr/bin/getfacl");
  Tree tree;
  std::string f = tree.write("g/file.txt", "x");
  std::string folder = tree / "g";
  struct stat before {};
  ::stat(f.c_str(), &before);
  Engine t;
  // The order matters: later.txt is written after the grant on its folder, since a default entry
  // only affects files created from then on.
  EXPECT_SCRIPT_OK(t, "if (!Chown(" + js(f) + ", 'nobody') || !Chown(" + js(folder) +
                          ", 'nobody')) throw Error('grant');\n"
                          "if (Chown(" +
                          js(f) +
                          ", 'no-such-account-zz')) throw Error('unknown account');\n"
                          "WriteTextToFile(" +
                          js(folder + "/later.txt") + ", 'y');");
  // With -p getfacl keeps the leading slash of the path and does not warn about removing it.
  auto facl = [](const std::string& p) {
    return testsupport::RunProgram({"/usr/bin/getfacl", "-p", p}, {.err = testsupport::Stderr::Discard}).out;
  };
  EXPECT_NE(facl(f).find("user:nobody:rwx"), std::string::npos) << facl(f);
  // The default entry is what new files in the folder inherit; a grant on the folder alone would
  // not reach them.
  EXPECT_NE(facl(folder).find("default:user:nobody:rwx"), std::string::npos) << facl(folder);
  // Only the entry itself is searched for. The mode a file is created with can narrow the rights
  // in effect, and getfacl then adds a remark after the entry, which this search tolerates.
  EXPECT_NE(facl(folder + "/later.txt").find("user:nobody:rwx"), std::string::npos) << "new files inherit the entry";
  struct stat after {};
  ::stat(f.c_str(), &after);
  // Despite its name, Chown adds an entry to the access list and leaves the owner alone.
  EXPECT_EQ(after.st_uid, before.st_uid) << "the owner is unchanged";
  EXPECT_TRUE(
      t.has({"\"fn\":\"Chown\"", "failed to change owner on file: " + f + " [unknown account: no-such-account-zz]"}));
}

}  // namespace
}  // namespace vorn::zeltan
