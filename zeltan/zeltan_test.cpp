// The engine, one run, the loop, require and the binding layer, all through ZeltanEngine::Run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/wait.h"
#include "zeltan/internal/run_config.h"
#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using testing::Engine;
using zeltan::Args;
using zeltan::List;
using zeltan::Map;
using zeltan::Null;
using zeltan::Record;
using zeltan::RecordSpec;
using zeltan::Value;
using namespace std::chrono_literals;

// Run returns at the first unset field, so with fields k to 8 cleared the error can name field k
// just when the checks come in this order. With k = 3, OnUserAgentNeeded and the five after it are
// empty; a check of OnSecretNeeded moved ahead of it would put the wrong name in the error.
TEST(ZeltanRun, MisconfigurationNamesTheFirstUnsetFieldInCheckOrder) {
  // Row k unsets field k and every later one: the error names field k.
  const char* names[] = {
      "Logger",         "OnCapabilityCheck",  "OnModuleRegistryNeeded", "OnUserAgentNeeded",  "OnScriptStarted",
      "OnSecretNeeded", "OnSMTPConfigNeeded", "OnTwilioConfigNeeded",   "OnSlackConfigNeeded"};
  for (int k = 0; k < 9; ++k) {
    Engine t;
    ZeltanEngine& e = *t.eng;
    for (int j = k; j < 9; ++j) {
      // The case numbers are positions in names, which follows the order of the checks in Run. A
      // new checked field needs its name, its case and a higher bound in both loops.
      switch (j) {
        case 0:
          e.Logger = nullptr;
          break;
        case 1:
          e.OnCapabilityCheck = nullptr;
          break;
        case 2:
          e.OnModuleRegistryNeeded = nullptr;
          break;
        case 3:
          e.OnUserAgentNeeded = nullptr;
          break;
        case 4:
          e.OnScriptStarted = nullptr;
          break;
        case 5:
          e.OnSecretNeeded = nullptr;
          break;
        case 6:
          e.OnSMTPConfigNeeded = nullptr;
          break;
        case 7:
          e.OnTwilioConfigNeeded = nullptr;
          break;
        case 8:
          e.OnSlackConfigNeeded = nullptr;
          break;
      }
    }
    Error err = e.Run(Background(), Script{"i", "n.js", "Log('x')", 5s});
    EXPECT_EQ(ErrorText(err), std::string("ZeltanEngine misconfigured: ") + names[k] + " is nil");
    // Row 0 has taken the logger away, so there is nothing to flush there. In the other rows the
    // flush comes before the lines are read, so that a line still on its way would be seen.
    if (e.Logger) e.Logger->Flush();
    EXPECT_TRUE(t.lines().empty()) << "a refused run logs nothing";
  }

  // The unchecked providers may be unset.
  Engine t;
  t.eng->OnTelegramNotify = nullptr;
  t.eng->OnVFSByNameNeeded = nullptr;
  t.eng->OnVornClientNeeded = nullptr;
  // typeof can ask for a missing global without a ReferenceError, so the script itself shows that
  // an unset VFS getter leaves VirtualFSByName undefined.
  EXPECT_SCRIPT_OK(t, "if (typeof VirtualFSByName !== 'undefined') throw Error('VirtualFSByName without a getter')");
}

// A false answer makes Run return before it builds the run's configuration. That is why the start
// callback stays uncalled and not even an exit line is logged.
TEST(ZeltanRun, CapabilityCheckRefusesBeforeAnythingRuns) {
  Engine t;
  bool started = false;
  t.eng->OnCapabilityCheck = [] { return std::pair<bool, std::string>(false, "licence expired"); };
  // The callback may write to a local by reference because Run blocks until its run is over.
  t.eng->OnScriptStarted = [&] { started = true; };
  EXPECT_EQ(ErrorText(t.run("Log('x')")), "scripting not permitted: licence expired");
  EXPECT_FALSE(started);
  EXPECT_TRUE(t.lines().empty());
}

TEST(ZeltanRun, InformationGlobalsAndTheExitLine) {
  // ExecutionTimeout gives whole seconds with the fraction cut off: the 1500 ms passed below must
  // read as 1, where rounding would give 2.
  Engine t;
  bool started = false;
  t.eng->OnScriptStarted = [&] { started = true; };
  EXPECT_FALSE(t.run(R"(
    if (ScriptID() !== 'id-1' || ScriptName() !== 'info.js') throw Error('names');
    if (ExecutionTimeout() !== 1) throw Error('timeout ' + ExecutionTimeout());
    const left = ExecutionTimeLeft();
    if (!(left > 0 && left <= 1e9)) throw Error('left ' + left);
  )",
                     1500ms, "info.js"));
  EXPECT_TRUE(started);
  // The exit line is recognised by pieces of its raw JSON text, key and value together, so a
  // renamed field fails here as much as a changed value.
  EXPECT_TRUE(t.has({"\"level\":\"info\"", "\"subsystem\":\"scripting\"", "\"fn\":\"execOne\"", "\"scriptId\":\"id-1\"",
                     "\"scriptName\":\"info.js\"", "\"latencySec\""}));

  // A limit of zero or less stands for kDefaultTimeout, 9,999,999 seconds, and not for a run that
  // is over as soon as it starts.
  Engine u;
  EXPECT_FALSE(u.run("if (ExecutionTimeout() !== 9999999) throw Error(String(ExecutionTimeout()))", 0s));
  EXPECT_FALSE(u.run("if (ExecutionTimeout() !== 9999999) throw Error('negative')", -5s));
}

TEST(ZeltanRun, LogWritesTheFirstArgumentExactlyAtItsLevel) {
  Engine t;
  // Log returns true, takes its text from the first argument and does not read it as a format, so
  // the percent signs must come through unchanged. Without an argument it logs the word undefined.
  EXPECT_SCRIPT_OK(t, R"(
    if (Log() !== true) throw Error('result');
    Log('first', 'second');
    Log('100%d done %s');
    Log.Trace('t'); Log.Debug('d'); Log.Info('i'); Log.Warn('w'); Log.Error('e');
  )");
  auto c = t.comments("Log");
  // The leading undefined comes from the bare Log() inside the if condition, which logs before its
  // result is compared. The trace and debug entries show that this test logger filters out neither
  // level.
  std::vector<std::string> want = {"undefined", "first", "100%d done %s", "t", "d", "i", "w", "e"};
  EXPECT_EQ(c, want);
  EXPECT_TRUE(t.has({"\"level\":\"trace\"", "\"comment\":\"t\""}));
  EXPECT_TRUE(t.has({"\"level\":\"warn\"", "\"comment\":\"w\""}));
  EXPECT_TRUE(t.has({"\"level\":\"error\"", "\"comment\":\"e\""}));
}

TEST(ZeltanRun, UncaughtExceptionCarriesTheMessageAndPosition) {
  Engine t;
  // The throw stands on the second line of the source and lines count from 1, so the error has to
  // contain pos.js:2.
  Error err = t.run("let a = 1;\nthrow new TypeError('bad input');", 5s, "pos.js");
  EXPECT_NE(ErrorText(err).find("TypeError: bad input"), std::string::npos) << ErrorText(err);
  EXPECT_NE(ErrorText(err).find("pos.js:2"), std::string::npos) << ErrorText(err);
  EXPECT_TRUE(t.has({"\"level\":\"error\"", "\"fn\":\"execOne\"", "bad input"}));

  // A source that does not compile comes back through the same return value as an uncaught
  // exception, so a caller of Run needs no second path for it.
  Error syntax = t.run("let = ;", 5s, "syn.js");
  EXPECT_NE(ErrorText(syntax).find("SyntaxError"), std::string::npos) << ErrorText(syntax);
}

// Left alone, none of these sources would end. A busy loop never hands control back to the event
// loop, so the limit has to interrupt running code, while the interval returns each time and the
// loop itself has to stop. The last two put the busy loop outside the body, with a Tick queued
// behind it.
TEST(ZeltanRun, TimeOutsEndBusyLoopsAndEndlessIntervals) {
  struct Case {
    const char* what;
    const char* source;
  } cases[] = {
      {"busy loop", "for (;;) {}"},
      {"endless interval", "setInterval(() => { Tick(); }, 10);"},
      {"busy loop in a promise job",
       "Promise.resolve().then(() => { for (;;) {} }); Promise.resolve().then(() => Tick());"},
      {"busy loop in a timer", "setTimeout(() => { for (;;) {} }, 0); setTimeout(() => Tick(), 5);"},
  };
  for (const auto& c : cases) {
    Engine t;
    // The counter is shared because the script runs on a worker thread and the extension stored in
    // the engine holds it too; it is atomic because the test thread reads it.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    t.eng->AddExtension([ticks](Runtime& rt) { rt.SetFunction("Tick", [ticks](Args&) -> Value { return ++*ticks; }); });
    auto begin = std::chrono::steady_clock::now();
    Error err = t.run(c.source, 1s);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted") << c.what;
    // The margin beyond the limit is 900 ms before scaling, so an interrupt that arrives a whole
    // second late fails on an unstretched run.
    EXPECT_LT(took, 1s + testsupport::Scaled(900ms))
        << c.what << ": the run must end well under a second past its limit";
    int after = ticks->load();
    // Run has returned: nothing of the run is left to call back.
    EXPECT_EQ(ticks->load(), after) << c.what;
    // The time-out must also be in the exit line, at error level, and not just in the returned
    // error.
    EXPECT_TRUE(t.has({"\"level\":\"error\"", "\"fn\":\"execOne\"", "run loop halted"})) << c.what;
  }
}

// scriptWorkerThreads counts the threads of this process that are script workers.
size_t scriptWorkerThreads() {
  // On Linux /proc/self/task has a directory for each thread of the process, with the thread's
  // name in comm. The kernel keeps at most 15 characters of a name, so the comparison relies on
  // kWorkerThreadName fitting in that. If a thread has ended by the time its comm is opened, name
  // stays empty and is not counted.
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == internal::kWorkerThreadName) ++n;
  }
  return n;
}

// scriptWorkersSettleAt: the count of script workers comes to n. A thread that a worker starts
// (the interpreter starts its helper threads from the first worker's context) carries the worker's
// name from its start until it names itself, so one look can count it for a moment. A worker the
// pool started too many stays for its idle life (a minute), past this wait even at its longest
// stretch (20 s).
bool scriptWorkersSettleAt(size_t n) {
  // The test is for equality, so a pool with too many workers fails as surely as one with too few.
  return testsupport::WaitFor([n] { return scriptWorkerThreads() == n; }, std::chrono::seconds(2));
}

TEST(ZeltanRun, RunsBeyondTheWorkerLimitEndWithTheBusyErrorAndAddNoThreads) {
  // The test first fills the pool with as many blocked runs as it has workers, then asks for five
  // more, and at the end lets go and checks that the pool still serves runs.
  const size_t limit = internal::MaxScriptWorkers();
  std::mutex mu;
  std::condition_variable cv;
  size_t holding = 0;
  bool release = false;
  Engine t;
  // Hold keeps its run's worker until the test lets go.
  t.eng->AddExtension([&](Runtime& rt) {
    rt.SetFunction("Hold", [&](Args&) -> Value {
      // The wait gives the mutex up while it sleeps, so the other holders can enter and count
      // themselves. The notify wakes the test thread, which is waiting for holding to reach the
      // limit.
      std::unique_lock lk(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      return true;
    });
  });
  // The vector gets its full size before the threads start: each thread writes its own element, so
  // no lock is needed and nothing may move the elements meanwhile.
  std::vector<Error> held(limit);
  std::vector<std::thread> holders;
  for (size_t i = 0; i < limit; ++i)
    holders.emplace_back([&, i] { held[i] = t.eng->Run(Background(), Script{"h", "hold.js", "Hold()", 60s}); });
  {
    std::unique_lock lk(mu);
    // Without this wait the extra runs could start while a worker is still free, and would then
    // succeed instead of being refused.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return holding == limit; })) << holding << " of " << limit << " held";
  }

  // Every worker is held: runs beyond them, one by one and several at once, get the busy error at
  // their deadline, and no thread is started for them.
  EXPECT_TRUE(scriptWorkersSettleAt(limit)) << scriptWorkerThreads() << " script worker threads";
  // This call blocks the test for its 200 ms, which makes it the single refused run; the four
  // after it wait together for 300 ms.
  Error alone = t.eng->Run(Background(), Script{"x", "extra.js", "Log('ran')", 200ms});
  std::vector<Error> extra(4);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < extra.size(); ++i)
    callers.emplace_back([&, i] { extra[i] = t.eng->Run(Background(), Script{"x", "extra.js", "Log('ran')", 300ms}); });
  for (auto& c : callers) c.join();
  // The lone result is added after the joins because push_back may move the elements that the
  // callers write to.
  extra.push_back(alone);
  // The message ends with the limit itself: with a limit of 8 it would read "(all 8 busy)" after
  // the fixed text.
  for (const auto& err : extra)
    EXPECT_EQ(ErrorText(err), std::string(internal::kNoWorkerText) + " (all " + std::to_string(limit) + " busy)");
  EXPECT_TRUE(scriptWorkersSettleAt(limit)) << scriptWorkerThreads() << " script worker threads";

  {
    std::scoped_lock lk(mu);
    // The flag is set under the mutex that guards the wait. A holder that has just found it false
    // is then already asleep when the notify comes, and cannot miss it.
    release = true;
  }
  cv.notify_all();
  for (auto& h : holders) h.join();
  for (const auto& err : held) EXPECT_FALSE(err) << ErrorText(err);
  // The log is settled before it is read, so that a line from a run that should have been refused
  // could not arrive after the check.
  t.settle();
  EXPECT_TRUE(t.comments("Log").empty()) << "a refused run must not have run";
  EXPECT_FALSE(t.run("Log('after')")) << "the pool serves runs again once workers are free";
}

// In a process of its own, so that no earlier test has started the pool: WarmUp starts exactly one
// worker before any run, returns without waiting for its context, and the first run is served by
// that worker; a second WarmUp adds nothing.
TEST(ZeltanRun, WarmUpStartsOneWorkerThatTheFirstRunUses) {
  // In this style the child process executes the test binary afresh and runs just this test, so it
  // begins without a pool. A plain fork would inherit whatever state earlier tests had left in
  // memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The findings are folded into the exit code, 0 when all four hold, because a failed EXPECT
  // inside the child would not be counted in the parent. _Exit leaves without running static
  // destructors, while worker threads are still alive.
  EXPECT_EXIT(
      {
        const bool noneBefore = scriptWorkerThreads() == 0;
        WarmUp();
        WarmUp();
        const bool oneAfter = scriptWorkersSettleAt(1);
        Engine t;
        Error err = t.run("if (ScriptName() != 'test.js') throw new Error('wrong script')");
        const bool stillOne = scriptWorkersSettleAt(1);
        std::_Exit(noneBefore && oneAfter && !err && stillOne ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ZeltanRun, CancellingTheCallerContextEndsTheRunAsATimeOut) {
  Engine t;
  // The thread below copies cancel under a new name because C++17 does not let a lambda capture a
  // structured binding directly.
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel comes once the script has logged that it enters its loop.
  std::thread canceller([c = cancel, &t] {
    // Waiting for the logged line makes sure the cancel hits running script code. A cancel before
    // the start could end the run without the loop ever being interrupted.
    EXPECT_TRUE(testsupport::Eventually([&] { return t.has({"entering the loop"}); }, "the script runs"));
    c();
  });
  // The run's own limit is 60 s, far longer than the cancel should need, yet the error has the
  // time-out's text: a caller cannot tell the two apart by the message.
  Error err = t.eng->Run(ctx, Script{"i", "c.js", "Log('entering the loop'); for(;;){}", 60s});
  canceller.join();
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");
}

TEST(ZeltanRun, QueuedCallbacksRunAfterTheBodyAndTheirExceptionsAreDropped) {
  Engine t;
  // The order comes from the queues. The body runs to its end, then the promise jobs in the order
  // they were queued, so job comes before async, and then the immediate, ahead of the timers
  // although their calls came first.
  EXPECT_SCRIPT_OK(t, R"(
    setTimeout(() => { Log('timer'); throw new Error('dropped'); }, 30);
    setTimeout((a, b) => Log('args ' + a + b), 10, 'x', 'y');
    setImmediate(() => Log('immediate'));
    const gone = setTimeout(() => Log('cleared'), 1); clearTimeout(gone);
    let n = 0; const iv = setInterval(() => { Log('tick ' + (++n)); if (n === 2) clearInterval(iv); }, 1);
    Promise.resolve().then(() => Log('job'));
    (async () => { await null; Log('async'); })();
    Log('body');
  )");
  auto c = t.comments("Log");
  // The size is asserted first because the next lines index the vector. From immediate on, the
  // order depends on timer delays, so the remaining entries are counted rather than placed.
  ASSERT_GE(c.size(), 7u);
  EXPECT_EQ(c[0], "body");
  EXPECT_EQ(c[1], "job");
  EXPECT_EQ(c[2], "async");
  EXPECT_EQ(c[3], "immediate");
  // This callback throws after it has logged, and the run still counts as a success.
  EXPECT_EQ(std::count(c.begin(), c.end(), "timer"), 1);
  EXPECT_EQ(std::count(c.begin(), c.end(), "args xy"), 1);
  // The interval clears itself on its second tick, which makes the sum 2. Without that it would
  // keep the event loop busy until the time limit.
  EXPECT_EQ(std::count(c.begin(), c.end(), "tick 1") + std::count(c.begin(), c.end(), "tick 2"), 2);
  EXPECT_EQ(std::count(c.begin(), c.end(), "cleared"), 0);
}

// Exit has to pass through a try block with both catch and finally, and through the built-in
// forEach, without any more of the body being run. Timers queued earlier are not dropped, so
// "queued before" is the one line expected from Log.
TEST(ZeltanRun, ExitEndsTheRunUncatchably) {
  struct Case {
    const char* call;
    const char* err;
  } cases[] = {
      {"Exit()", ""},
      {"Exit(0)", ""},
      {"Exit(null)", ""},
      {"Exit(undefined)", ""},
      {"Exit(2)", "script called Exit(2)"},
      {"Exit(2.9)", "script called Exit(2)"},
  };
  // No argument, null, undefined and 0 all mean success. Any fraction is cut off before the code
  // is used, so 2.9 is reported as 2.
  for (const auto& c : cases) {
    Engine t;
    std::string src = std::string(
                          "setTimeout(() => Log('queued before'), 1);\n"
                          "try { [1].forEach(() => ") +
                      c.call +
                      "); Log('after'); } catch (e) { Log('caught'); } "
                      "finally { Log('finally'); }\nLog('end');";
    Error err = t.run(src);
    // The table writes an empty string for success, while ErrorText gives <nil> when there is no
    // error.
    EXPECT_EQ(ErrorText(err), *c.err ? c.err : "<nil>") << c.call;
    std::vector<std::string> want = {"queued before"};
    EXPECT_EQ(t.comments("Log"), want) << c.call;
    // A code other than 0 also logs its message under the function name Exit; the log of the
    // successful rows is not checked for one.
    if (*c.err) {
      EXPECT_EQ(t.comments("Exit"), std::vector<std::string>{c.err});
    }
  }
}

TEST(ZeltanRun, ExitInACallbackGivesTheResultAndLaterCallbacksStillRun) {
  Engine t;
  // Here Exit ends just the callback it is called in. The first one fixes the result, so the
  // Exit(4) at 20 ms changes nothing, and the timer at 40 ms still gets to log.
  Error err = t.run(R"(
    setTimeout(() => { Exit(3); Log('not reached'); }, 1);
    setTimeout(() => { Exit(4); }, 20);
    setTimeout(() => Log('later'), 40);
  )");
  EXPECT_EQ(ErrorText(err), "script called Exit(3)");
  EXPECT_EQ(t.comments("Log"), std::vector<std::string>{"later"});

  Engine u;
  // The body throws before the timer can fire, so its error is there first and Exit(5) does not
  // replace it.
  Error thrown = u.run("setTimeout(() => Exit(5), 1); throw new Error('body failed');");
  EXPECT_NE(ErrorText(thrown).find("body failed"), std::string::npos) << "the body's error stays";
}

// Exit and the failures that unwind the run end it the same way wherever they happen: in the body,
// a timer callback, a promise job or an async function after an await. Nothing after them runs,
// and a code left behind by one does not relabel a later, unrelated exception.
TEST(ZeltanRun, UnwindingEndsGiveOneResultFromTheBodyTimersPromiseJobsAndAsyncFunctions) {
  struct Ender {
    const char* call;
    const char* err;
  } enders[] = {
      {"Exit(5)", "script called Exit(5)"},
      {"Exit(0)", "<nil>"},
      {"new VirtualFS(VfsTypeDisk, '', '')", "scripting engine recovered from: vfsz: invalid argument: target"},
      {"new SqlCli().Driver('oracle').Connect()",
       "scripting engine recovered from: sql: the \"oracle\" driver is not available in this build"},
  };
  // The @ marks where the ending call goes. Each shape wraps it in a try with a Log on both ways
  // out, so an empty log proves that the end could be neither caught nor passed over.
  const std::pair<const char*, const char*> places[] = {
      {"body", "try { @; Log('after'); } catch (e) { Log('caught'); }"},
      {"timer", "setTimeout(() => { try { @; Log('after'); } catch (e) { Log('caught'); } }, 1);"},
      {"promise job", "Promise.resolve().then(() => { try { @; Log('after'); } catch (e) { Log('caught'); } });"},
      {"async function", "(async () => { await null; try { @; Log('after'); } catch (e) { Log('caught'); } })();"},
  };
  // Four endings in four places make 16 runs, each on a new engine so that the log holds the lines
  // of a single run.
  for (const auto& e : enders) {
    for (const auto& [where, shape] : places) {
      std::string src = shape;
      src.replace(src.find('@'), 1, e.call);
      Engine t;
      Error err = t.run(src);
      EXPECT_EQ(ErrorText(err), e.err) << e.call << " in a " << where;
      EXPECT_TRUE(t.comments("Log").empty()) << e.call << " in a " << where;
    }
  }
  // A refusal from async code is not lost behind a later callback that throws.
  Engine t;
  // Exit(7) comes from a promise job, before the timer at 5 ms throws. The later exception must
  // neither replace the result nor be reported in its stead.
  Error err = t.run("(async () => { await null; Exit(7); })(); setTimeout(() => { throw new Error('late'); }, 5);");
  EXPECT_EQ(ErrorText(err), "script called Exit(7)");
  // Exit(0) leaves no error behind, so the later Exit(8) still sets the result. Compare Exit(3)
  // followed by Exit(4), where the first one stays.
  err = t.run("(async () => { await null; Exit(0); })(); setTimeout(() => Exit(8), 5);");
  EXPECT_EQ(ErrorText(err), "script called Exit(8)");
}

TEST(ZeltanRun, ExtensionsRunAfterTheLibraryAndMayReplaceItsGlobals) {
  Engine t;
  t.eng->AddExtension(
      [](Runtime& rt) { rt.SetFunction("Log", [](Args& a) -> Value { return "replaced " + a.Text(0); }); });
  // An empty extension can be added without harm, since Run leaves it out when it copies the list.
  // The one after it must still run.
  t.eng->AddExtension(nullptr);
  // By the time an extension runs, the library's names are already there, GetSecret among them.
  // That is what lets the first extension replace Log instead of being overwritten by it.
  t.eng->AddExtension([](Runtime& rt) {
    EXPECT_TRUE(rt.Has("Log"));
    EXPECT_TRUE(rt.Has("GetSecret"));
    rt.Set("HostValue", Value(int64_t{42}));
  });
  EXPECT_SCRIPT_OK(t, "if (Log('x') !== 'replaced x' || HostValue !== 42) throw Error('extension')");
  // The replacement returns text and writes nothing, so a line here would mean that the library's
  // Log was still the one called.
  EXPECT_TRUE(t.comments("Log").empty());
}

// The library's globals are made on the global object when a script first reaches them; each way
// of reaching one must see a plain own, enumerable, writable and deletable property.
TEST(ZeltanRun, LibraryGlobalsAreOwnPropertiesOfTheGlobalHoweverReached) {
  Engine t;
  t.eng->AddExtension([](Runtime& rt) {
    rt.Set("HostMap", Value(Map{{"Get", Value(zeltan::NativeFn([](Args&) -> Value { return "got"; }))}}));
  });
  // Each source checks itself and throws on a mismatch, so the run's error is the verdict. In the
  // listing case the filter keeps the wanted names in the order of Object.keys, so other globals
  // may lie between them without failing it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"listing in install order",
       "const k = Object.keys(globalThis); const want = ['ScriptID', 'ScriptName', 'ExecutionTimeout',"
       " 'ExecutionTimeLeft', 'Log', 'SendMail', 'JPEGResample', 'ListDir', 'HttpCli', 'SqlCli', 'VfsTypeDisk',"
       " 'GeneratePGPKeys', 'Exit', 'NeverOverwrite', 'GetSecret', 'Base64Encode', 'FormatDateTime', 'HostMap'];"
       " const seen = k.filter(n => want.includes(n)).join(); if (seen !== want.join()) throw Error(seen);"
       " if (k.indexOf('require') > k.indexOf('ScriptID')) throw Error('require after the library');"},
      {"for-in",
       "let n = 0; for (const k in this) if (k === 'SqlCli' || k === 'LIST_DIRS') ++n; if (n !== 2) throw Error(n);"},
      {"own names", "if (!Object.getOwnPropertyNames(globalThis).includes('FromEnd')) throw Error('missing');"},
      {"typeof",
       "if (typeof Log !== 'function' || typeof Log.Warn !== 'function' || typeof FromEnd !== 'number' ||"
       " typeof SortAsc !== 'string' || typeof HttpCli !== 'function' || typeof HostMap.Get !== 'function')"
       " throw Error('typeof'); if (typeof NoSuchGlobal !== 'undefined') throw Error('absent');"},
      {"in and hasOwnProperty",
       "if (!('SortAsc' in globalThis) || !globalThis.hasOwnProperty('GetSecret') ||"
       " 'NoSuchGlobal' in globalThis) throw Error('in');"},
      {"descriptor",
       "const d = Object.getOwnPropertyDescriptor(globalThis, 'ExtractName');"
       " if (!d || !d.enumerable || !d.writable || !d.configurable || d.value.name !== 'ExtractName')"
       " throw Error(JSON.stringify(d));"},
      {"delete before use",
       "if (!delete globalThis.ExtractName || typeof ExtractName !== 'undefined') throw Error('kept');"
       " let threw = false; try { ExtractName('a/b'); } catch (e) { threw = e instanceof ReferenceError; }"
       " if (!threw) throw Error('no ReferenceError');"},
      {"assign before use", "ExtractExt = 5; if (ExtractExt !== 5) throw Error('not assigned');"},
      {"var and function over a global",
       "var ShortUID = 'mine'; function UUIDv4() { return 'u'; }"
       " if (ShortUID !== 'mine' || UUIDv4() !== 'u') throw Error('declarations');"},
      {"let shadows a global",
       "let LongUID = 1; if (LongUID !== 1 || typeof globalThis.LongUID !== 'function') throw Error('let');"},
      {"calls", "if (Base64Encode('a') !== 'YQ==' || HostMap.Get() !== 'got') throw Error('calls');"},
  };
  // The cases share one engine although some delete or overwrite globals. That works because each
  // run gets a fresh global object; a change that outlived its run could upset the cases after it.
  for (const auto& [what, src] : cases) {
    Error err = t.run(src);
    EXPECT_FALSE(err) << what << ": " << ErrorText(err);
  }
  EXPECT_SCRIPT_OK(
      t, "if (typeof ExtractName !== 'function' || ExtractExt === 5) throw Error('a later run saw the change');");
}

TEST(ZeltanRun, GetSecretAnswersTheSecretOrEmptyTextWithAnErrorLine) {
  Engine t;
  // The default provider answers with an error. The script does not see it: GetSecret returns
  // empty text, the error's message goes to the log, and the script carries on.
  EXPECT_SCRIPT_OK(t, "if (GetSecret('db') !== '') throw Error('default')");
  EXPECT_EQ(t.comments("GetSecret"), std::vector<std::string>{"secret provider not configured"});

  Engine u;
  u.eng->OnSecretNeeded = [](const std::string& n) -> Result<std::string> { return "s3cr3t-" + n; };
  EXPECT_SCRIPT_OK(u, "if (GetSecret('db') !== 's3cr3t-db') throw Error('provider')");
  // Whole lines are searched, not just comments, so a secret in any other field would be found as
  // well.
  for (const auto& l : u.lines()) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << "the secret is never logged";
}

TEST(ZeltanRun, EightRunsAtOnceKeepTheirGlobalsApart) {
  Engine t;
  // Each run marks the global object and Array.prototype with its own ID, then spins for 150 ms so
  // that the runs overlap, and checks that both marks are still its own. The prototype matters
  // because sharing the built-ins alone would already leak state between scripts.
  const std::string src = R"(
    if (typeof leaked !== 'undefined' || [].polluted !== undefined) throw Error('state of another run');
    globalThis.leaked = ScriptID(); Array.prototype.polluted = ScriptID();
    let until = Date.now() + 150; while (Date.now() < until) {}
    if (leaked !== ScriptID() || [].polluted !== ScriptID()) throw Error('changed by another run');
  )";
  std::vector<std::thread> threads;
  // Eight results exist before the threads start, so thread k can write errs[k] without a lock.
  std::vector<Error> errs(8);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      errs[k] = t.eng->Run(Background(), Script{"run" + std::to_string(k), "p.js", src, 20s});
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << ErrorText(e);
  // The same source refuses to start on a leftover mark, so running it once more also tests what
  // the earlier runs left on their workers.
  EXPECT_FALSE(t.run(src)) << "a later run starts clean";
}

TEST(ZeltanRun, NestedRunsFromAHostCallbackDoNotWaitForAWorker) {
  Engine t;
  // A host callback that runs another script blocks its worker; the pool grows for the inner run.
  auto plain = NewZeltanEngine(t.eng->Logger);
  // The inner run uses an engine of its own with the default callbacks, so it cannot come back
  // into this one. The outer script waits inside GetSecret meanwhile and keeps its worker
  // occupied.
  t.eng->OnSecretNeeded = [plain](const std::string&) -> Result<std::string> {
    Error e = plain->Run(Background(), Script{"inner", "inner.js", "Log('inner')", 10s});
    return e ? ErrorText(e) : "inner ok";
  };
  // A failure of the inner run would arrive here as the secret's text, so the comparison covers
  // its outcome too.
  EXPECT_SCRIPT_OK(t, "if (GetSecret('x') !== 'inner ok') throw Error('nested')");
}

// A task on a script worker runs its scripts on that worker's own thread, one after the other and
// each as clean as on any worker; a script that runs another from a host callback still gets
// another worker for it, so the inner run neither waits for itself nor shares the context.
TEST(ZeltanRun, RunsOfATaskOnAScriptWorkerUseThatWorkerAndStayApart) {
  Engine t;
  auto where = std::make_shared<std::vector<std::thread::id>>();
  // Extensions run on the thread that executes the script, so each run of this engine records
  // where it took place. The vector needs no lock: these runs follow one another, and the inner
  // runs use the other engine, which lacks this extension.
  t.eng->AddExtension([where](Runtime&) { where->push_back(std::this_thread::get_id()); });
  auto plain = NewZeltanEngine(t.eng->Logger);
  t.eng->OnSecretNeeded = [plain](const std::string&) -> Result<std::string> {
    Error e = plain->Run(Background(), Script{"inner", "inner.js", "globalThis.inner = 1", 10s});
    return e ? ErrorText(e) : "inner ok";
  };
  struct Outcome {
    std::thread::id task;
    std::vector<Error> errs;
  };
  std::promise<Outcome> done;
  // The task is a named variable because RunOnScriptWorker takes it by reference and moves from it
  // only on success, which allows the same task to be offered again after a refusal.
  std::function<void()> task = [&] {
    Outcome o;
    o.task = std::this_thread::get_id();
    for (const char* src : {
             "globalThis.leaked = 1; Array.prototype.polluted = 1;",
             "if (typeof leaked !== 'undefined' || [].polluted !== undefined) throw Error('state of the last run')",
             "if (GetSecret('x') !== 'inner ok' || typeof inner !== 'undefined') throw Error('nested')",
         })
      o.errs.push_back(t.eng->Run(Background(), Script{"id-1", "w.js", src, 10s}));
    done.set_value(std::move(o));
  };
  // A worker is idle once the run before has ended and its garbage is collected; until then the
  // task is refused and left as it was.
  ASSERT_FALSE(t.run(";"));
  where->clear();
  // The run just above left its own entry in where, hence the clear; with it the count below would
  // be 4 instead of 3. Polling stops at the first accepted offer, so the task runs once.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (RunOnScriptWorker(task)) return true;
    EXPECT_TRUE(task) << "a refused task is left to its caller";
    return false;
  }));
  // This blocks until the task has set its outcome, so its references to locals stay valid while
  // it works, and where can be read afterwards.
  Outcome o = done.get_future().get();
  for (const auto& e : o.errs) EXPECT_FALSE(e) << ErrorText(e);
  ASSERT_EQ(where->size(), 3u);
  for (const auto& id : *where) EXPECT_EQ(id, o.task) << "every run of the task on the task's own thread";
  // Comparing with the task's own thread would also pass if the task had run inline in the caller,
  // and this rules that out.
  EXPECT_NE(o.task, std::this_thread::get_id());
}

// ---- require --------------------------------------------------------------------------------

TEST(ZeltanRequire, FilesByPathWithCachingCyclesAndJSON) {
  testing::Tree tree;
  // The two modules require each other. a sets early and loads b, and b gets a's exports as they
  // are at that moment, with late still missing, so seenA becomes "a-early/undefined". This works
  // only if './a.js' and the '/a' used below lead to one cached module; otherwise a would be
  // evaluated again.
  tree.write("lib/a.js",
             "exports.early = 'a-early'; const b = require('./b'); exports.fromB = b.seenA; exports.late = 'a-late';");
  tree.write("lib/b.js",
             "const a = require('./a.js'); exports.seenA = a.early + '/' + String(a.late); exports.dir = __dirname;");
  tree.write("lib/conf.json", R"({"port": 7993})");
  // The module counts its own evaluations in a global. Two requires must leave loads at 1, and the
  // second must still return the exported function.
  tree.write("lib/counter.js",
             "globalThis.loads = (globalThis.loads || 0) + 1; module.exports = function () { return 'fn'; };");
  Engine t;
  std::string lib = tree / "lib";
  EXPECT_SCRIPT_OK(
      t, "const a = require('" + lib +
             "/a');\n"
             "if (a.fromB !== 'a-early/undefined') throw Error('cycle gives partial exports: ' + a.fromB);\n"
             "if (require('" +
             lib + "/b').dir !== '" + lib +
             "') throw Error('__dirname');\n"
             "if (require('" +
             lib +
             "/conf.json').port !== 7993) throw Error('json');\n"
             "require('" +
             lib + "/counter'); if (require('" + lib +
             "/counter')() !== 'fn' || loads !== 1) throw Error('cache');\n"
             "try { require('" +
             lib +
             "/missing'); throw Error('no'); } catch (e) { if (!/Cannot find module/.test(e.message)) throw e; }\n");
}

TEST(ZeltanRequire, HostRegistryAndAFolderThatKeepsNamesInside) {
  testing::Tree tree;
  // util loads its neighbour by a relative path, so the registry has to resolve such names from
  // the folder of the requiring module.
  tree.write("modules/util.js", "module.exports = { name: 'util', up: require('./sub/up.js').v };");
  tree.write("modules/sub/up.js", "exports.v = 'up';");
  tree.write("secret.js", "exports.v = 'outside';");
  Engine t;
  std::string folder = tree / "modules";
  t.eng->OnModuleRegistryNeeded = [folder]() -> Result<ModuleRegistryPtr> { return NewFolderRegistry(folder); };
  // The names util and /util.js must give the very same exports object, so both have to end at one
  // cache entry. The file secret.js does exist one level above the folder, so "Cannot find module"
  // means the climb was refused. If a require succeeded, the "escaped" error would be caught, fail
  // the pattern and be thrown again.
  EXPECT_SCRIPT_OK(t, R"(
    const u = require('util');
    if (u.name !== 'util' || u.up !== 'up' || require('/util.js') !== u) throw Error('folder registry');
    for (const n of ['../secret.js', '../secret', './sub/../../secret.js']) {
      try { require(n); throw Error('escaped with ' + n); } catch (e) { if (!/Cannot find module/.test(e.message)) throw e; }
    }
  )");

  // A registry of the host's own, by name.
  struct Memory final : ModuleRegistry {
    Result<std::optional<ModuleSource>> Find(std::string_view name, std::string_view) override {
      if (name == "greet")
        return std::optional<ModuleSource>(ModuleSource{"greet", "module.exports = (n) => 'hi ' + n;"});
      // An empty optional says that this registry does not know the name, which is different from
      // an error.
      return std::optional<ModuleSource>();
    }
  };
  Engine u;
  u.eng->OnModuleRegistryNeeded = []() -> Result<ModuleRegistryPtr> { return std::make_shared<Memory>(); };
  EXPECT_SCRIPT_OK(u, "if (require('greet')('x') !== 'hi x') throw Error('host registry')");

  Engine v;
  // The getter's error does not end the run: a file given by its absolute path still loads.
  v.eng->OnModuleRegistryNeeded = []() -> Result<ModuleRegistryPtr> { return Unexpected(Error::New("broken")); };
  std::string path = tree.write("plain.js", "exports.ok = true;");
  EXPECT_SCRIPT_OK(v, "if (!require('" + path + "').ok) throw Error('default registry after a failing getter')");
}

// ---- the binding layer -------------------------------------------------------------------------

struct Options final : Record {
  int64_t DownloadPolicy = 0;
  bool OTFE = false;
  // Describe pairs the name a script uses with the address of a member, so an assignment in the
  // script lands in the C++ field itself and native code sees it at once.
  void Describe(RecordSpec& s) override {
    s.Int("DownloadPolicy", &DownloadPolicy);
    s.Bool("OTFE", &OTFE);
  }
};

struct Client final : Record {
  std::string Host;
  int64_t Port = 22;
  TimePoint Stamp = TimePoint(std::chrono::milliseconds(1700000000000));
  // Each Client gets its own Options, so setting the policy on one record leaves another at 0.
  std::shared_ptr<struct Options> Opts = std::make_shared<struct Options>();
  void Describe(RecordSpec& s) override {
    s.Text("Host", &Host);
    s.Int("Port", &Port);
    s.Time("Stamp", &Stamp);
    s.Nested("Options", [this] { return Opts; });
    // The method holds the record through this and pays no attention to the receiver in the
    // script, which is why it still works once it is taken off the object and called with null.
    s.Method("Where", [this](Args&) -> Value { return Host + ":" + std::to_string(Port); });
  }
};

TEST(ZeltanBinding, RecordsAreLiveBothWaysAndMethodsStayBound) {
  Engine t;
  // The list keeps the records alive past the run, so that their fields can be compared from C++
  // after the script has ended.
  auto made = std::make_shared<std::vector<std::shared_ptr<Client>>>();
  t.eng->AddExtension([made](Runtime& rt) {
    rt.SetConstructor("Client", [made](Args&) {
      auto c = std::make_shared<Client>();
      made->push_back(c);
      return c;
    });
    // The cast gives null for anything that is not a Client, so the plain object {} in the script
    // gets null back instead of a policy.
    rt.SetFunction("Policy", [](Args& a) -> Value {
      auto r = std::dynamic_pointer_cast<Client>(a.RecordOf(0));
      return r ? Value(r->Opts->DownloadPolicy) : Value(Null{});
    });
  });
  // Object.keys lists the four fields and leaves out the method Where. The text '2022.7' assigned
  // to Port is converted to a number and cut to 2022, the value that Where prints and that the C++
  // side sees afterwards.
  EXPECT_SCRIPT_OK(t, R"(
    const c = new Client('ignored');
    if (JSON.stringify(Object.keys(c)) !== '["Host","Port","Stamp","Options"]') throw Error(JSON.stringify(Object.keys(c)));
    c.Host = 'h'; c.Port = '2022.7';
    c.Options.DownloadPolicy = 3;
    const where = c.Where;
    if (where.call(null) !== 'h:2022') throw Error('bound method: ' + where());
    if (Policy(c) !== 3 || Policy({}) !== null) throw Error('read back by a native');
    if (!(c.Stamp instanceof Date) || c.Stamp.getTime() !== 1700000000000) throw Error('time field');
    const d = new Client();
    if (d.Options.DownloadPolicy !== 0) throw Error('separate records');
  )");
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0]->Host, "h");
  EXPECT_EQ((*made)[0]->Port, 2022);
  EXPECT_EQ((*made)[0]->Opts->DownloadPolicy, 3);
}

TEST(ZeltanBinding, ArgumentConversionsAndResultShapes) {
  Engine t;
  t.eng->AddExtension([](Runtime& rt) {
    // The native returns four readings of its first argument at once, so one row of the script's
    // table can check the conversions against each other.
    rt.SetFunction("Conv", [](Args& a) -> Value {
      return Map{{"text", a.Text(0)}, {"int", a.Int(0)}, {"opt", a.OptText(0)}, {"present", a.Present(0)}};
    });
    rt.SetFunction("Shapes", [](Args&) -> Value {
      // The byte string gets an explicit length because its first byte is zero and would otherwise
      // end it. The literal for bad is split because "\xffb" would be read as one longer hex
      // escape.
      return Map{{"list", List{Value(int64_t{1}), Value("two"), Value(Null{})}},
                 {"bytes", zeltan::Bytes{std::string("\x00\xff", 2)}},
                 {"when", TimePoint(std::chrono::milliseconds(86400000))},
                 {"none", Null{}},
                 {"bad", std::string("a\xff"
                                     "b")}};
    });
    // Throw makes an ordinary script Error that catch can take, unlike the C++ exception in Crash,
    // which ends the whole run.
    rt.SetFunction("Boom", [](Args& a) -> Value { return a.Throw("boom: " + a.Text(0)); });
    rt.SetFunction("Crash", [](Args&) -> Value { throw std::runtime_error("native fault"); });
  });
  // A missing argument and an explicit undefined differ just in Present. Int cuts toward zero, so
  // -3.9 gives -3, turns NaN and plain text into 0, and stops at the largest int64 for 1e300. That
  // number has no exact double: the literal in the table rounds to 2 to the power 63, as does the
  // returned value, so they compare equal. The invalid byte in bad arrives as U+FFFD.
  EXPECT_SCRIPT_OK(t, R"(
    const rows = [
      [[], 'undefined', 0, '', false],
      [[undefined], 'undefined', 0, '', true],
      [[null], 'null', 0, '', true],
      [[3.9], '3.9', 3, '3.9', true],
      [[-3.9], '-3.9', -3, '-3.9', true],
      [['x'], 'x', 0, 'x', true],
      [[NaN], 'NaN', 0, 'NaN', true],
      [[1e300], '1e+300', 9223372036854775807, '1e+300', true],
    ];
    for (const [args, text, int, opt, present] of rows) {
      const r = Conv(...args);
      if (r.text !== text || r.int !== int || r.opt !== opt || r.present !== present)
        throw Error(JSON.stringify(args) + ' gave ' + JSON.stringify(r));
    }
    const s = Shapes();
    if (JSON.stringify(s.list) !== '[1,"two",null]' || JSON.stringify(s.bytes) !== '[0,255]') throw Error('lists');
    if (!(s.when instanceof Date) || s.when.toISOString() !== '1970-01-02T00:00:00.000Z') throw Error('time');
    if (s.none !== null || s.bad !== 'a\uFFFDb') throw Error('none and invalid bytes: ' + s.bad);
    try { Boom('x'); throw Error('no throw'); } catch (e) { if (!(e instanceof Error) || e.message !== 'boom: x') throw e; }
  )");
  // The C++ exception unwinds the run past the script's finally block, so nothing is logged from
  // there. Its text becomes the run's error and is also logged under the name recover.
  Error err = t.run("try { Crash(); } finally { Log('finally'); }");
  EXPECT_EQ(ErrorText(err), "scripting engine recovered from: native fault");
  EXPECT_TRUE(t.comments("Log").empty());
  EXPECT_EQ(t.comments("recover"), std::vector<std::string>{"scripting engine recovered from: native fault"});
}

}  // namespace
}  // namespace vorn::zeltan
