// The window state machine and its workers, without a window: the flows are recording stand-ins.
#include "vorn-setup/gui/installer_gui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vorn::gui;
using vorn::installer::InstallationResult;
using vorn::installer::ResultPtr;

namespace {

// Builds a success; its Message is not what the record shows afterwards, as the record puts the
// success text of its install type there.
ResultPtr ok(const char* msg, const char* url = "") {
  auto r = std::make_shared<InstallationResult>();
  r->Success = true;
  r->Message = msg;
  r->BrowserURL = url;
  return r;
}

// Builds a failure without touching Success, so the tests rely on a fresh result counting as not
// successful. An empty Error or Message selects a different fallback text in the record.
ResultPtr failed(vorn::Error err, std::string msg = "") {
  auto r = std::make_shared<InstallationResult>();
  r->Error = std::move(err);
  r->Message = std::move(msg);
  return r;
}

// Each row gets a fresh record, and the type changes only the wording: "update" and "repair" have
// texts of their own, while the unlisted "other" falls back to "operation".
TEST(InstallerGUI, DecisionsAndTheirTexts) {
  struct Row {
    std::string type;
    bool accept;
    InstallState state;
    std::string message;
  } rows[] = {
      {"new installation", false, StateAborted, "Installation cancelled - EULA not accepted"},
      {"update", true, StateRunning, "Initializing update..."},
      {"repair", true, StateRunning, "Initializing repair..."},
      {"upgrade", false, StateAborted, "Upgrade cancelled - EULA not accepted"},
      {"other", true, StateRunning, "Initializing operation..."},
  };
  for (const auto& r : rows) {
    std::atomic<int> redraws{0};
    auto g = InstallerGUI::NewInstaller([&] { ++redraws; }, r.type);
    EXPECT_EQ(g->GetState(), StateEula);
    EXPECT_EQ(g->GetProgress().first, "Please accept the EULA to continue...");
    if (r.accept) {
      g->AcceptEula();
    } else {
      g->DeclineEula();
    }
    EXPECT_EQ(g->GetState(), r.state) << r.type;
    EXPECT_EQ(g->GetProgress().first, r.message);
    EXPECT_GE(redraws.load(), 1);
    if (!r.accept) {
      ASSERT_TRUE(g->GetResult());
      EXPECT_FALSE(g->GetResult()->Success);
      EXPECT_FALSE(g->GetResult()->Error);
      EXPECT_EQ(g->GetResult()->Message, r.message);
    }
  }
  auto u = InstallerGUI::NewUninstaller(nullptr);
  EXPECT_EQ(u->GetState(), StateUninstallWarning);
  EXPECT_EQ(u->GetInstallType(), "uninstall");
  u->DeclineUninstallWarning();
  EXPECT_EQ(u->GetState(), StateAborted);
  EXPECT_EQ(u->GetResult()->Message, "Uninstallation cancelled by user");
}

// One record is pushed through outcome after outcome with no decision first: the setters do not
// check the state they start from, and the last outcome replaces the one before.
TEST(InstallerGUI, OutcomesAndTitles) {
  auto g = InstallerGUI::NewInstaller(nullptr, "update");
  g->UpdateProgress("step", 0.6f);
  g->SetError(vorn::Error::New("disk full"));
  EXPECT_EQ(g->GetState(), StateAborted);
  EXPECT_EQ(g->GetProgress(), std::make_pair(std::string("Update failed: disk full"), 0.6f));  // progress kept
  EXPECT_EQ(g->GetResult()->Message, "Update failed: disk full");
  g->SetError({});
  EXPECT_EQ(g->GetProgress().first, "Update failed");
  // "done" is dropped in favour of the text for "update", and progress jumps from the kept 0.6 to
  // 1.0.
  g->SetCompleted(ok("done"));
  EXPECT_EQ(g->GetState(), StateDone);
  EXPECT_EQ(g->GetProgress(), std::make_pair(std::string("Update completed successfully"), 1.0f));
  // For a failed result the order is: its own Message first, then the type's prefix with the
  // Error, as the next call shows with "Update failed: x".
  g->SetCompleted(failed(vorn::Error::New("x"), "own words"));
  EXPECT_EQ(g->GetProgress().first, "own words");
  g->SetCompleted(failed(vorn::Error::New("x")));
  EXPECT_EQ(g->GetProgress().first, "Update failed: x");

  EXPECT_EQ(InstallerStateTitle(StateEula, "update", false), "Accept EULA");
  EXPECT_EQ(InstallerStateTitle(StateRunning, "update", false), "Updating...");
  EXPECT_EQ(InstallerStateTitle(StateRunning, "uninstall", false), "Processing...");
  EXPECT_EQ(InstallerStateTitle(StateDone, "new installation", true), "Installation completed successfully");
  EXPECT_EQ(InstallerStateTitle(StateDone, "repair", false), "Repair failed");
  EXPECT_EQ(InstallerStateTitle(StateAborted, "upgrade", false), "Upgrade failed");
  EXPECT_EQ(InstallerStateTitle(StateUninstallWarning, "update", false), "Preparing...");
  EXPECT_EQ(UninstallerStateTitle(StateDone, true), "Uninstallation completed successfully");
  EXPECT_EQ(UninstallerStateTitle(StateAborted, false), "Uninstallation failed");
  EXPECT_EQ(ErrorLineText(nullptr), "Installation failed with unknown error");
  EXPECT_EQ(ErrorLineText(failed({})), "Installation failed with unknown error");
  // The Error wins over the Message here, the reverse of SetCompleted, and comes without the
  // prefix; the Message serves only when the Error is empty.
  EXPECT_EQ(ErrorLineText(failed(vorn::Error::New("boom"), "Update failed: boom")), "boom");
  EXPECT_EQ(ErrorLineText(failed({}, "cancelled")), "cancelled");
}

// The worker waits for the decision, then runs the flow once, with its reports reaching the record.
TEST(InstallerGUI, WorkerRunsTheFlowAfterTheDecision) {
  auto g = InstallerGUI::NewInstaller(nullptr, "update");
  std::atomic<int> runs{0};
  // A plain vector is enough: the worker writes it and the test reads it only after join, which
  // orders the two.
  std::vector<std::string> seenAtStart;
  std::thread worker([&] {
    g->DoInstall(vorn::Context(), [&](const vorn::Context&, vorn::installer::ProgressCallback cb) {
      ++runs;
      seenAtStart.push_back(g->GetProgress().first);
      cb("Stopping Vorn service...", 0.3f);
      return ok("Update/Repair installation completed successfully.");
    });
  });
  // The decision may come before or after the worker starts to wait; both orders must lead to one
  // run.
  g->AcceptEula();
  worker.join();
  EXPECT_EQ(runs.load(), 1);
  // AcceptEula had set "Initializing update...", so this shows that the worker writes its own
  // opening text before it calls the flow.
  EXPECT_EQ(seenAtStart, std::vector<std::string>{"Initializing installation..."});
  EXPECT_EQ(g->GetState(), StateDone);
  EXPECT_EQ(g->GetProgress(), std::make_pair(std::string("Update completed successfully"), 1.0f));

  // A failing flow: state 4 with the table's prefix; the last progress stays.
  auto f = InstallerGUI::NewUninstaller(nullptr);
  std::thread w2([&] {
    f->DoUninstall(vorn::Context(), [&](const vorn::Context&, vorn::installer::ProgressCallback cb) {
      cb("Removing installation files...", 0.9f);
      return failed(vorn::Error::New("busy"), "busy");
    });
  });
  f->AcceptUninstallWarning();
  w2.join();
  EXPECT_EQ(f->GetState(), StateAborted);
  // "uninstall" has the general texts, hence "Operation". The result's Message "busy" does not
  // replace the prefixed text, unlike "own words" above, and 0.9 is not raised to 1.
  EXPECT_EQ(f->GetProgress(), std::make_pair(std::string("Operation failed: busy"), 0.9f));

  // Declined: the worker leaves without running anything.
  auto d = InstallerGUI::NewInstaller(nullptr, "new installation");
  std::thread w3([&] {
    d->DoInstall(vorn::Context(), [&](const vorn::Context&, vorn::installer::ProgressCallback) {
      ++runs;
      return ok("");
    });
  });
  d->DeclineEula();
  w3.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(d->GetState(), StateAborted);

  // A flow that unwinds the worker: the final step records an outcome and state 3.
  auto x = InstallerGUI::NewInstaller(nullptr, "new installation");
  // Accepting first is needed: DoInstall runs on this thread, and nobody else could give the
  // decision it waits for.
  x->AcceptEula();
  EXPECT_THROW(x->DoInstall(vorn::Context(),
                            [](const vorn::Context&, vorn::installer::ProgressCallback) -> ResultPtr {
                              throw std::runtime_error("boom");
                            }),
               std::runtime_error);
  EXPECT_EQ(x->GetState(), StateDone);
  EXPECT_EQ(x->GetResult()->Message, "Installation completed with unknown status");

  // The context ends while the worker waits.
  auto [ctx, cancel] = vorn::WithCancel(vorn::Context());
  auto c = InstallerGUI::NewInstaller(nullptr, "update");
  // The init capture gives the worker its own context, since a structured binding cannot be
  // captured by name before C++20.
  std::thread w4([&, ctx = ctx] { c->DoInstall(ctx, [](const vorn::Context&, auto) { return ok(""); }); });
  cancel();
  w4.join();
  // An ended context is not a decision, so the record stays on the question screen.
  EXPECT_EQ(c->GetState(), StateEula);
}

}  // namespace
