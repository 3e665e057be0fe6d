// export_import_test.cpp — "vornd export" and "vornd import" as the operator runs them: refusals
// before anything is asked or sent, the offline paths over a staged configuration (while the
// stand-in service is stopped, running, and while a console node holds the databases), the
// service path through a real `vornd serve`, and the refusals of a small loopback HTTP server of
// the test, with the password typed on a pseudo-terminal. Also the offline check of the
// configuration that the installer runs ("vornd check-config") over the same staged folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/file_io.h"
#include "tests/support/wait.h"
#include "tests/webserver/node_process.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/identity.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/snapshot.h"
#include "vornd/cmd/cmd_test_util.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::onTerminal;
using testing::run;
using testing::Step;

// At 18 characters it is above the minimum of 12 that the export demands.
const std::string kPass = "a long pass phrase";

// A file that cannot be read gives an empty string, so a comparison with expected bytes fails
// instead of the helper.
std::string readFileOrEmpty(const std::string& p) { return platform::ReadFile(p).value_or(std::string()); }

// A staged node: three endpoints and an administrator; the test's own stand-in service root.
class Archives : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(node_.Stage({}, [] {
      // Three endpoints let a test delete the middle one and expect exactly one added and two
      // unchanged from the import.
      for (const char* id : {"head-1", "head-2", "head-3"}) {
        cfg::RemoteEndpoint e;
        e.ID = id;
        e.DialAddr = "127.0.0.1:1";
        ASSERT_FALSE(e.Save(true));
      }
      ASSERT_FALSE(webtest::NodeProcess::SaveAdmin("admin", "s3cret-pass"));
    }));
    dir_ = node_.root() + "/work";
    fs::create_directories(dir_);
    passFile_ = dir_ + "/pass.txt";
    // The blank lines make each use of this file check the reader as well: taking just the first
    // line would give an empty passphrase, which is refused.
    std::ofstream(passFile_) << "\n" << kPass << "\n\n";
    // VORN_CONFIG_DIR must stay the first entry, because the configuration check test replaces
    // env_[0] to point at other folders. NO_COLOR keeps the output free of escape sequences even
    // on the pseudo-terminal, so texts can be compared as they are.
    env_ = {{"VORN_CONFIG_DIR", node_.config()},
            {"VORN_STANDIN_ROOT", node_.standin()},
            {"VORN_SERVICE_ROOT", node_.root() + "/scm"},
            {"NO_COLOR", "1"}};
  }
  // Runs the real program as a separate process with this environment. The input becomes its
  // standard input, which is no terminal here; tests that need one call onTerminal instead.
  testing::Ran vornd(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), testing::vorndPath());
    return run(args, env_, input);
  }
  // endpoints gives the stored endpoint identifiers (the node must not be running).
  std::vector<std::string> endpoints() {
    std::vector<std::string> ids;
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. If the
    // load fails, the list stays empty and the caller's comparison fails.
    EXPECT_FALSE(node_.Stage({}, [&] {
      for (const auto& e : cfg::RemEndpointsLoadAll().value_or(std::vector<cfg::RemoteEndpoint>{})) ids.push_back(e.ID);
    }));
    return ids;
  }
  // Changes the stored configuration directly, so it has the same condition as endpoints: no node
  // may be holding the databases.
  void dropEndpoint(const std::string& id) {
    ASSERT_FALSE(node_.Stage({}, [&] {
      cfg::RemoteEndpoint e;
      e.ID = id;
      ASSERT_FALSE(e.Delete());
    }));
  }

  webtest::NodeProcess node_;
  std::string dir_, passFile_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(Archives, RefusalsBeforeAnythingIsAskedOrSent) {
  // "eleven char" is 11 characters long, one short of the minimum.
  std::ofstream(dir_ + "/short.txt") << "eleven char";
  std::ofstream(dir_ + "/empty.txt") << "\n";
  std::ofstream(dir_ + "/junk.vornx") << "not an archive at all";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    // Both streams are compared whole, so an unexpected prompt or summary fails a row too. The row
    // with 11 characters names port 1 as its service: had a request been attempted, a connection
    // error would stand in place of the passphrase message.
    std::string err, out;
  } rows[] = {
      {"export without --out", {"export"}, "Error: please name the file to write with --out\n", ""},
      {"11 characters, no request made",
       {"export", "-o", dir_ + "/a.vornx", "--passphrase-file", dir_ + "/short.txt", "--url", "http://127.0.0.1:1"},
       "Error: the passphrase must be at least 12 characters long\n",
       ""},
      {"empty pass phrase",
       {"export", "--out", dir_ + "/a.vornx", "--passphrase-file", dir_ + "/empty.txt"},
       "Error: a passphrase is required\n",
       ""},
      {"unreadable pass-phrase file",
       {"export", "--out", dir_ + "/a.vornx", "--passphrase-file", dir_ + "/none.txt"},
       "Error: could not read the passphrase file: open " + dir_ + "/none.txt: no such file or directory\n",
       ""},
      {"a hidden prompt reads a pipe that ended",
       {"export", "--out", dir_ + "/a.vornx"},
       "Error: could not read the input: standard input is not a terminal and ended before the answer\n",
       "Passphrase for the new archive: \n"},
      {"an unknown export component",
       {"export", "--out", dir_ + "/a.vornx", "--components", "settings,vfsconfigs"},
       "Error: unknown component \"vfsconfigs\": did you mean \"vfsConfigs\"?\n",
       ""},
      {"an unknown import component",
       {"import", "--in", dir_ + "/a.vornx", "--components", "bogus"},
       "Error: unknown component \"bogus\": the components are settings, environment, remoteEndpoints, "
       "certificates, vfsConfigs, scripts, admins, modules, ui\n",
       ""},
      {"an unknown conflict policy",
       {"import", "--in", dir_ + "/a.vornx", "--mode", "merge", "--on-conflict", "bogus"},
       "Error: unknown conflict policy \"bogus\": use --on-conflict overwrite (the archive wins) or --on-conflict "
       "skip (what exists stays)\n",
       ""},
      {"import without --in", {"import"}, "Error: please name the archive to restore with --in\n", ""},
      {"import of a missing file",
       {"import", "-i", dir_ + "/none.vornx"},
       "Error: could not read " + dir_ + "/none.vornx: open " + dir_ + "/none.vornx: no such file or directory\n",
       ""},
      {"a folder as pass-phrase file",
       {"export", "--out", dir_ + "/a.vornx", "--passphrase-file", dir_},
       "Error: could not read the passphrase file: read " + dir_ + ": is a directory\n",
       ""},
      {"import of a folder",
       {"import", "-i", dir_},
       "Error: could not read " + dir_ + ": read " + dir_ + ": is a directory\n",
       ""},
      {"import of a file that is no archive",
       {"import", "--in", dir_ + "/junk.vornx"},
       "Error: this file is not an VORN archive\n",
       ""},
  };
  for (const auto& r : rows) {
    auto got = vornd(r.args);
    EXPECT_EQ(got.code, 1) << r.name;
    EXPECT_EQ(got.err, r.err) << r.name;
    EXPECT_EQ(got.out, r.out) << r.name;
  }
  // Several rows name this file as their output, so one check after the loop covers them all: no
  // refused export may leave a file behind.
  EXPECT_FALSE(fs::exists(dir_ + "/a.vornx"));
}

// One archive goes through the whole cycle: written, an endpoint dropped, planned only, refused
// for its mode, declined, applied, and tried with a wrong passphrase. The stored endpoints are
// compared after nearly every step, because the printed text alone would not show whether
// something was written.
TEST_F(Archives, OfflineExportAndImport) {
  const std::string file = dir_ + "/node.vornx";
  auto ex = vornd({"export", "--offline", "--out", file, "--passphrase-file", passFile_, "--note", "before the move"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  EXPECT_EQ(ex.err, "");
  // Looking backwards from position 0 tests the beginning only; the time that follows differs with
  // each run.
  EXPECT_EQ(ex.out.rfind("\nWrote " + file + "\n  Created:     ", 0), 0u) << ex.out;
  // The summary counts the bytes in memory, so equality with the size on disk also shows that the
  // file was written in full.
  EXPECT_NE(ex.out.find("\n  Size:        " + std::to_string(fs::file_size(file)) + " bytes\n"), std::string::npos)
      << ex.out;
  EXPECT_NE(ex.out.find("remoteEndpoints (3)"), std::string::npos) << ex.out;
  EXPECT_NE(ex.out.find("\n  Note:        before the move\n"), std::string::npos) << ex.out;
  EXPECT_NE(
      ex.out.find("\n\n  Keep the passphrase somewhere safe: without it this file cannot be read, by anyone.\n\n"),
      std::string::npos);
  // The mask covers all permission bits, so the test fails if group or others were given access as
  // well as if the owner lacks it.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Now the archive holds one endpoint more than the node, which makes the plan below predictable.
  dropEndpoint("head-2");
  const std::vector<std::string> after = {"head-1", "head-3"};
  ASSERT_EQ(endpoints(), after);

  // The plan alone changes nothing.
  auto dry = vornd({"import", "--offline", "--in", file, "--passphrase-file", passFile_, "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("\nArchive " + file + "\n"), std::string::npos);
  EXPECT_NE(dry.out.find("\n  Planned changes\n\n"), std::string::npos) << dry.out;
  // Of the three archived endpoints head-2 is missing here and counts as added, while head-1 and
  // head-3 are the same on both sides. Removed and skipped are zero and therefore not printed.
  EXPECT_NE(dry.out.find("  remoteEndpoints:  1 added, 0 replaced, 2 unchanged\n"), std::string::npos) << dry.out;
  EXPECT_EQ(endpoints(), after);
  // A mode other than "merge" or "replace" is refused before anything is read: a mistyped "merge"
  // must not become the "replace" that removes what the archive lacks.
  for (const char* mode : {"merg", "mirror", "", "Merge"}) {
    // With --yes a mode that slipped through would be applied at once and show in the endpoints
    // checked after the loop. The empty string and "Merge" make sure that neither an empty value
    // nor another spelling is taken for a valid mode.
    auto odd = vornd({"import", "--offline", "--in", file, "--passphrase-file", passFile_, "--yes", "--mode", mode});
    EXPECT_EQ(odd.code, 1) << mode;
    EXPECT_EQ(odd.err, "Error: unknown import mode \"" + std::string(mode) +
                           "\": use --mode replace (match the archive exactly) or --mode merge (add and update only)\n")
        << mode;
    EXPECT_EQ(odd.out, "") << mode;
  }
  // Had any of the modes been taken for a restore, head-2 would be back.
  EXPECT_EQ(endpoints(), after);

  // Anything but y or yes changes nothing, and the run fails so that a script can tell.
  auto no = vornd({"import", "--offline", "--in", file, "--passphrase-file", passFile_}, "sure\n");
  EXPECT_EQ(no.code, 1) << no.err;
  EXPECT_EQ(no.err, "Error: the import was not confirmed: nothing was changed\n");
  // The answer is not echoed since it comes from a pipe, so the program's next text follows the
  // prompt on the same line.
  EXPECT_NE(no.out.find("Apply these changes? [y/N]: Nothing was changed.\n"), std::string::npos) << no.out;
  EXPECT_EQ(endpoints(), after);

  auto yes = vornd({"import", "--offline", "--in", file, "--passphrase-file", passFile_, "--yes"});
  ASSERT_EQ(yes.code, 0) << yes.err;
  // With --yes the prompt must not even be printed.
  EXPECT_EQ(yes.out.find("[y/N]"), std::string::npos);
  EXPECT_NE(yes.out.find("\n  Applied\n\n"), std::string::npos) << yes.out;
  EXPECT_NE(yes.out.find("\n  Undo:        restore snapshot "), std::string::npos) << yes.out;
  EXPECT_NE(yes.out.find("\n\n  Start the service for the restored configuration to take effect.\n\n"),
            std::string::npos);
  // The comparison includes the order: the restored head-2 is expected between the other two, not
  // at the end.
  EXPECT_EQ(endpoints(), std::vector<std::string>({"head-1", "head-2", "head-3"}));

  // A wrong pass phrase: the model's refusal, nothing changed.
  std::ofstream(dir_ + "/wrong.txt") << "not the right pass phrase";
  auto wrong = vornd({"import", "--offline", "--in", file, "--passphrase-file", dir_ + "/wrong.txt", "--yes"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "Error: could not open the archive: wrong passphrase, or the file is damaged\n");
}

// Makes an identity envelope and a snapshot with the configuration model itself, then offers each
// to the import. Both have a readable header, so the summary is printed before the refusal.
TEST_F(Archives, OtherKindsOfArchiveAreRefusedAfterTheirSummary) {
  std::string envelope, snapshotPath;
  // Both need the opened configuration, so they are made inside the staging step. Only the results
  // are carried out through the captured strings.
  ASSERT_FALSE(node_.Stage({}, [&] {
    auto snap = cfg::CreateSnapshot("for the test");
    ASSERT_TRUE(snap.has_value()) << snap.error().Message();
    snapshotPath = cfg::detail::snapshotPath(snap->id).value_or("");
    auto env = cfg::CreateIdentityEnvelope(kPass, 1);
    ASSERT_TRUE(env.has_value()) << env.error().Message();
    envelope = env->envelope;
  }));
  const std::string idFile = dir_ + "/node.vornid";
  // Binary mode matters as a rule for archive bytes: they must reach the file without any
  // translation of line ends.
  std::ofstream(idFile, std::ios::binary) << envelope;
  for (const auto& [file, kind] : {std::pair{idFile, "identity"}, std::pair{snapshotPath, "snapshot"}}) {
    // The refusal comes from the kind in the header, before the passphrase file is read, so it
    // does not matter what passphrase the snapshot was sealed with.
    auto got = vornd({"import", "--offline", "--in", file, "--passphrase-file", passFile_});
    EXPECT_EQ(got.code, 1) << kind;
    EXPECT_EQ(got.out.rfind("\nArchive " + file + "\n  Created:     ", 0), 0u) << got.out;
    EXPECT_EQ(got.err, "Error: " + file + " is a " + kind + " archive, not a configuration export\n");
  }
}

TEST_F(Archives, OfflineRefusedWhileTheNodeRuns) {
  const std::string file = dir_ + "/kept.vornx";
  // These bytes need not be an archive; they only have to be recognised afterwards as untouched.
  std::ofstream(file) << "an older archive";
  // The service of this machine runs (the stand-in, with the test node behind it).
  auto svc = [&](const char* word) { return run({testing::testNodePath(), "svc", word}, env_); };
  ASSERT_EQ(svc("install").code, 0);
  ASSERT_EQ(svc("start").code, 0);
  // The status is polled until it reads running, so the refusal below does not depend on how
  // quickly the service comes up.
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc("status").out == "[4] running\n"; }));
  auto ex = vornd({"export", "--offline", "--out", file, "--passphrase-file", passFile_});
  EXPECT_EQ(ex.code, 1);
  EXPECT_EQ(
      ex.err,
      "Error: the vornd service is running: stop it first, or leave out --offline so this command goes through the "
      "running service\n");
  auto im = vornd({"import", "--offline", "--in", file, "--passphrase-file", passFile_});
  EXPECT_EQ(im.code, 1);
  // The service has to be gone before the second half. Otherwise the service check would refuse
  // first and the opening of the held databases would never be tried.
  ASSERT_EQ(svc("remove").code, 0);
  // A failed export leaves what was at --out in place.
  EXPECT_EQ(readFileOrEmpty(file), "an older archive");

  // A node in a console holds the databases: the open is refused.
  ASSERT_FALSE(node_.Start());
  // This time the service check passes, as the node was started as a plain process, and the
  // refusal comes from the opening.
  ex = vornd({"export", "--offline", "--out", file, "--passphrase-file", passFile_});
  EXPECT_EQ(ex.code, 1);
  // Only the beginning is compared, because the rest is the reason given by the store.
  EXPECT_EQ(ex.err.rfind("Error: could not open the configuration database: ", 0), 0u) << ex.err;
  EXPECT_EQ(readFileOrEmpty(file), "an older archive");
  EXPECT_EQ(node_.Stop(), 0);
}

// contents: every file under a folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> contents(const std::string& folder) {
  // The modification time is kept beside the bytes so that a file rewritten with identical content
  // counts as a change too.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[e.path().string()] = {readFileOrEmpty(e.path().string()), e.last_write_time()};
  return out;
}

// The offline check opens the configuration read-only: it writes nothing, good or bad, and leaves
// a folder that a running node holds alone.
TEST_F(Archives, ConfigurationCheckOpensReadOnly) {
  const std::string bad = dir_ + "/bad", fresh = dir_ + "/fresh";
  // The damage is done to copies, since the first row and the last part of the test need the
  // staged configuration intact.
  fs::copy(node_.config(), bad, fs::copy_options::recursive);
  // The CURRENT file of the store names the manifest to load. Pointing it at one that is not there
  // makes the opening fail without touching other files.
  std::ofstream(bad + "/db/766f726e64/CURRENT", std::ios::trunc) << "MANIFEST-999999\n";  // the "vornd" database
  // An empty folder that exists is a different case from a missing one: the first passes the
  // check, the second fails it.
  fs::create_directories(fresh);
  // A copy whose largest table file of the main database has a damaged data block.
  const std::string torn = dir_ + "/torn";
  fs::copy(node_.config(), torn, fs::copy_options::recursive);
  std::string table;
  // Table files can be of any number and name, so the largest is chosen by comparing each with the
  // best so far.
  for (const auto& e : fs::directory_iterator(torn + "/db/766f726e64"))
    if (e.path().extension() == ".sst" && (table.empty() || e.file_size() > fs::file_size(table)))
      table = e.path().string();
  // Without a table file the damage below would have no target and the row would prove nothing.
  ASSERT_FALSE(table.empty());
  {
    std::string bytes = readFileOrEmpty(table);
    // An exclusive or with a value other than zero changes every byte it meets, and the file keeps
    // its length, so only the content can give the damage away.
    for (size_t i : {10, 11, 12}) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    std::ofstream(table, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The out field is the expected beginning of the output. The good cases give the complete line,
  // while the failing ones may stop where the store's own wording begins.
  struct Row {
    const char* name;
    std::string folder;
    int code;
    std::string out;
  } rows[] = {
      {"the staged configuration", node_.config(), 0,
       "the configuration in " + node_.config() + " opens and closes cleanly\n"},
      {"a folder no node has started on", fresh, 0,
       "the folder " + fresh + " holds no configuration yet: the node makes one at its first start\n"},
      {"a corrupt database", bad, 1,
       "configuration check failed: the vornd database in " + bad + "/db cannot be opened: "},
      {"a damaged table file", torn, 1,
       "configuration check failed: the vornd database in " + torn +
           "/db cannot be opened: could not open the store read-only: the table file " + table +
           " of the store is damaged (restore the store from a backup): Corruption: "},
      {"a missing folder", dir_ + "/none", 1,
       "configuration check failed: there is no configuration folder " + dir_ + "/none\n"},
  };
  for (const auto& r : rows) {
    // A missing folder cannot be walked, so an empty map stands for it; decltype names the map
    // type without calling the function.
    const auto before = fs::exists(r.folder) ? contents(r.folder) : decltype(contents(""))();
    auto saved = env_;
    // The first entry is VORN_CONFIG_DIR. The saved copy is put back right after the run, so the
    // other rows and the check on the running node see the normal environment.
    env_[0].second = r.folder;
    auto got = vornd({"check-config"});
    env_ = saved;
    EXPECT_EQ(got.code, r.code) << r.name << "\n" << got.out << got.err;
    EXPECT_EQ(got.out.substr(0, r.out.size()), r.out) << r.name;
    EXPECT_EQ(got.err, "") << r.name;
    // Taken again after the run, this shows that no file was added, removed or rewritten, for the
    // failing rows as well.
    EXPECT_EQ(fs::exists(r.folder) ? contents(r.folder) : decltype(contents(""))(), before)
        << r.name << " changed the folder";
  }
  // Asking about a folder that does not exist must not create it.
  EXPECT_FALSE(fs::exists(dir_ + "/none"));

  // A node holds the configuration: the check says so and does not open it.
  ASSERT_FALSE(node_.Start());
  auto held = vornd({"check-config"});
  // A running node counts as a pass, since it has already opened the same configuration.
  EXPECT_EQ(held.code, 0) << held.out;
  EXPECT_EQ(held.out, "the node is running and holds the configuration in " + node_.config() +
                          ": it opened it, so it was not opened again\n");
  EXPECT_EQ(node_.Stop(), 0);
  // After the stop the databases are free again, so this run really opens them and would notice a
  // bad shutdown.
  EXPECT_EQ(vornd({"check-config"}).code, 0) << "the node closed it cleanly after the check";
}

// Through the running node: the password is typed on a terminal and never shown.
TEST_F(Archives, ThroughTheRunningNode) {
  ASSERT_FALSE(node_.Start());
  // The two slashes at the end also test how the client joins the address with its own paths.
  const std::string url = "http://127.0.0.1:" + std::to_string(node_.port()) + "//";
  const std::string file = dir_ + "/online.vornx";
  // Each step pairs a text to wait for with the answer typed once it appears. On a terminal the
  // output and the errors arrive together in out, which is why failures print that.
  auto ex = onTerminal(
      {testing::vorndPath(), "export", "-o", file, "--url", url, "--user", "admin", "--passphrase-file", passFile_},
      env_, {{"Password: ", "s3cret-pass\n"}});
  ASSERT_EQ(ex.code, 0) << ex.out;
  EXPECT_EQ(ex.out.find("s3cret-pass"), std::string::npos) << "the password was echoed";
  EXPECT_NE(ex.out.find("Wrote " + file), std::string::npos) << ex.out;
  EXPECT_NE(ex.out.find("remoteEndpoints (3)"), std::string::npos) << ex.out;

  // The user name is asked for when --user is left out; the pass phrase twice.
  const std::string file2 = dir_ + "/online2.vornx";
  // The order of the steps is the order of the program: the passphrase is read and confirmed
  // before the client signs in, so the user name and the password come last.
  auto asked = onTerminal({testing::vorndPath(), "export", "-o", file2, "--url", url}, env_,
                          {{"Passphrase for the new archive: ", kPass + "\n"},
                           {"Confirm the passphrase: ", kPass + "\n"},
                           {"Administrator user name: ", "admin\n"},
                           {"Password: ", "s3cret-pass\n"}});
  ASSERT_EQ(asked.code, 0) << asked.out;
  EXPECT_EQ(asked.out.find(kPass), std::string::npos) << "the pass phrase was echoed";
  EXPECT_TRUE(fs::exists(file2));

  // A script hands the password over on standard input (no terminal).
  const std::string piped = dir_ + "/piped.vornx";
  auto scripted =
      vornd({"export", "-o", piped, "--url", url, "--user", "admin", "--passphrase-file", passFile_}, "s3cret-pass\n");
  ASSERT_EQ(scripted.code, 0) << scripted.out << scripted.err;
  // The line end after the prompt is written by the program, as there is no terminal on which the
  // operator pressed return.
  EXPECT_NE(scripted.out.find("Password: \n"), std::string::npos) << scripted.out;
  EXPECT_EQ(scripted.out.find("s3cret-pass"), std::string::npos) << scripted.out;
  EXPECT_TRUE(fs::exists(piped));

  // The export gets as far as the sign-in, since its flags and passphrase are valid, and has to
  // end there with the service's answer.
  auto wrong = onTerminal({testing::vorndPath(), "export", "-o", dir_ + "/x.vornx", "--url", url, "--user", "admin",
                           "--passphrase-file", passFile_},
                          env_, {{"Password: ", "not-it\n"}});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.out.find("Error: sign in failed: Unauthorized"), std::string::npos) << wrong.out;

  // What the running node holds, read through its own REST API.
  webtest::AdminSession rest(node_);
  ASSERT_TRUE(rest.signIn("admin", "s3cret-pass"));
  // Asks the node itself, because the helper that opens the stored configuration cannot be used
  // while the node holds it. The identifiers are sorted so that the order of the answer does not
  // matter.
  auto served = [&] {
    std::vector<std::string> ids;
    auto [status, list] = rest.call("GET", "/api/v1/remendpoints");
    EXPECT_EQ(status, 200);
    if (list.is_array())
      for (const auto& e : list) ids.push_back(e.value("_id", ""));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  ASSERT_EQ(rest.call("DELETE", "/api/v1/remendpoints/head-2").first, 200);
  const std::vector<std::string> after = {"head-1", "head-3"};
  ASSERT_EQ(served(), after);

  // The arguments common to all three imports. The dry run and the confirmed run copy the list and
  // add one flag, so they differ in nothing else.
  const std::vector<std::string> importArgs = {
      testing::vorndPath(), "import", "--in", file, "--url", url, "--user", "admin", "--passphrase-file", passFile_};
  auto dry = importArgs;
  dry.push_back("--dry-run");
  auto plan = onTerminal(dry, env_, {{"Password: ", "s3cret-pass\n"}});
  ASSERT_EQ(plan.code, 0) << plan.out;
  EXPECT_NE(plan.out.find("Planned changes"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("remoteEndpoints:  1 added, 0 replaced, 2 unchanged"), std::string::npos) << plan.out;
  EXPECT_EQ(served(), after);

  // Without --yes and --dry-run there is a second question, after the sign-in and the printed
  // plan.
  auto declined =
      onTerminal(importArgs, env_, {{"Password: ", "s3cret-pass\n"}, {"Apply these changes? [y/N]: ", "n\n"}});
  EXPECT_EQ(declined.code, 1) << declined.out;
  // The terminal turns each line end into a carriage return and a line feed. The exact sequence
  // also depends on the program flushing its standard output before the error is written to
  // standard error.
  EXPECT_NE(declined.out.find("Nothing was changed.\r\nError: the import was not confirmed: nothing was changed\r\n"),
            std::string::npos)
      << declined.out;
  EXPECT_EQ(served(), after);

  auto yes = importArgs;
  yes.push_back("--yes");
  auto applied = onTerminal(yes, env_, {{"Password: ", "s3cret-pass\n"}});
  ASSERT_EQ(applied.code, 0) << applied.out;
  EXPECT_NE(applied.out.find("Applied"), std::string::npos) << applied.out;
  EXPECT_NE(applied.out.find("restore snapshot "), std::string::npos) << applied.out;
  EXPECT_EQ(applied.out.find("[y/N]"), std::string::npos) << applied.out;
  // The running node must serve the restored endpoint at once, without a restart in between.
  EXPECT_EQ(served(), std::vector<std::string>({"head-1", "head-2", "head-3"}));
  EXPECT_EQ(node_.Stop(), 0);
}

// With CSRF protection on, the command line's requests carry its bearer token and pass, while a
// request that carries only what a browser would add is still refused.
TEST_F(Archives, ThroughTheRunningNodeWithCSRFProtectionOn) {
  // The setting has to be stored before the start, while no node holds the configuration.
  ASSERT_FALSE(node_.Stage([](cfg::SrvConfig& s) { s.useCSRF = true; }));
  ASSERT_FALSE(node_.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(node_.port());
  const std::string file = dir_ + "/csrf.vornx";
  auto ex = onTerminal(
      {testing::vorndPath(), "export", "-o", file, "--url", url, "--user", "admin", "--passphrase-file", passFile_},
      env_, {{"Password: ", "s3cret-pass\n"}});
  ASSERT_EQ(ex.code, 0) << ex.out;
  EXPECT_TRUE(fs::exists(file));

  webtest::AdminSession rest(node_);
  ASSERT_TRUE(rest.signIn("admin", "s3cret-pass"));
  // Deleting through the signed-in session shows that requests with the proper token still pass,
  // and gives the later import something to restore.
  ASSERT_EQ(rest.call("DELETE", "/api/v1/remendpoints/head-2").first, 200);
  auto noToken = rest.cli->Post("/api/v1/backup/export", R"({"passphrase":"a long archive pass"})", "application/json");
  // The HTTP client gives an empty result when no answer came, so this must hold before the status
  // and the body are read.
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 400);
  // The text is checked besides the status because a malformed request could be answered with 400
  // as well.
  EXPECT_NE(noToken->body.find("missing csrf token in request header"), std::string::npos) << noToken->body;

  auto applied = onTerminal({testing::vorndPath(), "import", "--in", file, "--url", url, "--user", "admin",
                             "--passphrase-file", passFile_, "--yes"},
                            env_, {{"Password: ", "s3cret-pass\n"}});
  ASSERT_EQ(applied.code, 0) << applied.out;
  EXPECT_NE(applied.out.find("Applied"), std::string::npos) << applied.out;
  auto [status, list] = rest.call("GET", "/api/v1/remendpoints");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(node_.Stop(), 0);
  // Read from the store after the stop, this shows that the import was saved and not only served
  // from memory. The extra parentheses keep the preprocessor from splitting the list at its
  // commas.
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"head-1", "head-2", "head-3"}));
}

// A node that serves HTTPS, asked over plain HTTP: the error names the address to use instead,
// and that address with --insecure works for a script (the password from standard input).
TEST_F(Archives, APlainURLToAnHttpsNodeSaysWhatToUse) {
  // The certificate is saved in the same staging step as the setting, so the node finds both at
  // its first start.
  ASSERT_FALSE(node_.Stage([](cfg::SrvConfig& s) { s.useHttps = true; },
                           [] { ASSERT_FALSE(webtest::NodeProcess::SaveSelfSignedCert("web", "node.example.net")); }));
  ASSERT_FALSE(node_.Start(true));
  const std::string hostPort = "127.0.0.1:" + std::to_string(node_.port());
  // The passphrase comes from a file and the password from the pipe, so the run needs no terminal,
  // as in a script.
  auto plain = vornd({"export", "-o", dir_ + "/x.vornx", "--url", "http://" + hostPort, "--user", "admin",
                      "--passphrase-file", passFile_},
                     "s3cret-pass\n");
  EXPECT_EQ(plain.code, 1);
  // Searched for rather than compared whole, since other text may stand before the hint. The
  // address in it must repeat the host and port that were given.
  EXPECT_NE(plain.err.find("the node serves HTTPS there: use --url https://" + hostPort +
                           " (with --insecure while its certificate is self-signed)\n"),
            std::string::npos)
      << plain.err;
  EXPECT_FALSE(fs::exists(dir_ + "/x.vornx"));
  // Follows the hint literally: the same host and port with https, and --insecure because the
  // certificate is self-signed.
  auto secure = vornd({"export", "-o", dir_ + "/x.vornx", "--url", "https://" + hostPort, "--insecure", "--user",
                       "admin", "--passphrase-file", passFile_},
                      "s3cret-pass\n");
  EXPECT_EQ(secure.code, 0) << secure.err;
  EXPECT_TRUE(fs::exists(dir_ + "/x.vornx"));
  EXPECT_EQ(node_.Stop(), 0);
}

// A node that refuses the preview with 409 and an error envelope: an empty plan, and the
// command's own refusal (the server's message is not shown).
TEST_F(Archives, PreviewRefusedWithAnEnvelope) {
  const std::string file = dir_ + "/node.vornx";
  // A real archive is needed, since the import splits the file and checks its kind before it
  // contacts any server. The node is not running, so the offline path can write it.
  ASSERT_EQ(vornd({"export", "--offline", "--out", file, "--passphrase-file", passFile_}).code, 0);
  // Only the sign-in and the preview are answered. A client that went on to the import after the
  // refusal would find no route for it.
  httplib::Server srv;
  srv.Get("/api/v1/login",
          [](const httplib::Request&, httplib::Response& a) { a.set_content(R"({"token":"t"})", "application/json"); });
  srv.Post("/api/v1/backup/preview", [](const httplib::Request&, httplib::Response& a) {
    // The body has a message but none of a report's fields, which is what makes the printed plan
    // empty.
    a.status = 409;
    a.set_content(
        R"({"message":"this archive was created by a newer version of VORN and cannot be read by this one","type":"error"})",
        "application/json");
  });
  // The system picks a free port and the number is known before the server listens, so the test
  // cannot collide with another program.
  const int port = srv.bind_to_any_port("127.0.0.1");
  // Listening blocks until the server is stopped, so it gets a thread of its own.
  std::thread t([&] { srv.listen_after_bind(); });
  ASSERT_TRUE(testsupport::Eventually([&] { return srv.is_running(); }, "the stand-in node listens"));
  auto got = onTerminal({testing::vorndPath(), "import", "--in", file, "--url",
                         "http://127.0.0.1:" + std::to_string(port), "--user", "admin", "--passphrase-file", passFile_},
                        env_, {{"Password: ", "pw\n"}});
  // Stopping ends the blocking call and lets the join return. The join has to happen before the
  // thread object is destroyed, as destroying a joinable thread terminates the process.
  srv.stop();
  t.join();
  EXPECT_EQ(got.code, 1);
  // The three line ends after the heading are its own two and the closing one of the report, with
  // no component line between them. The general refusal then follows directly.
  EXPECT_NE(got.out.find("\r\n  Planned changes\r\n\r\n\r\nError: this archive cannot be restored as requested\r\n"),
            std::string::npos)
      << got.out;
  EXPECT_EQ(got.out.find("newer version"), std::string::npos);
}

}  // namespace
}  // namespace vorn::cmd
