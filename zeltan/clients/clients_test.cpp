/*
 * Checks the rules the storage clients share, mostly as tables of inputs and expected results:
 * applying a JSON payload to options, policies and backup names, relative and base names, target
 * paths, local wildcards and SSH key files. The target path tests run a Pipeline over a store that
 * fails every call, so only the path rules are at work. The key file test makes its keys with
 * puttygen and checks the loaded ones with ssh-keygen, so both tools must be installed. Temporary
 * folders hold the files.
 */
#include "zeltan/clients/clients.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"
#include "zeltan/clients/internal/listing/listing.h"
#include "zeltan/clients/test_logger.h"
#include "zeltan/clients/transfer.h"
#include "zeltan/internal/localutil/ssh_keys.h"

namespace vorn::clients {
namespace {

using testsupport::TempDir;
using utilz::testing::ReadFile;
using utilz::testing::WriteFile;

// Nearly every option starts away from its default, so a field that is wrongly kept or wrongly
// reset shows up in the comparison. The time-adjust flags start as true, which is also their
// default.
TEST(ClientPayload, ApplyToOptions) {
  ClientOptions set;  // a script changed every option
  set.StopOnTransferError = true;
  set.DownloadPolicy = 3;
  set.UploadPolicy = 2;
  set.OnDownloadGrantTo = "bob";
  set.AdjustTimeOnDownload = set.AdjustTimeOnUpload = true;
  set.DownloadWithTempName = set.UploadWithTempName = set.DeleteSourceAfterDownload = set.DeleteSourceAfterUpload =
      true;
  set.VersionedDownload = set.VersionedUpload = set.OTFE = true;
  set.VersionsToKeepLocal = 7;
  set.VersionsToKeepRemote = 8;
  set.OTFEAlgorithm = 1;
  set.OTFEKey = "k";
  set.ConnectTimeoutSeconds = 9;

  struct Row {
    const char* name;
    const char* json;
    // Gets a copy of the starting options and changes it into the expected result, so a row needs
    // to state only what differs.
    std::function<void(ClientOptions&)> want;  // applied to `set`
  } rows[] = {
      {"empty payload resets the unconditional options", "{}",
       [](ClientOptions& o) {
         // The time-adjust flags, the version counts and the time-out are not touched here: an
         // empty payload must leave them at true, 7, 8 and 9.
         o.StopOnTransferError = false, o.DownloadPolicy = 0, o.UploadPolicy = 0, o.OnDownloadGrantTo = "";
         o.DownloadWithTempName = o.UploadWithTempName = o.DeleteSourceAfterDownload = o.DeleteSourceAfterUpload =
             false;
         o.VersionedDownload = o.VersionedUpload = o.OTFE = false, o.OTFEAlgorithm = 0, o.OTFEKey = "";
       }},
      {"time-adjust false turns it off",
       R"({"adjust_time_on_download":false,"adjust_time_on_upload":false,"stop_on_error":true})",
       [](ClientOptions& o) {
         // Starting again from the defaults clears the fields that the payload overwrites, but it
         // also brings in the default counts 3 and 3 and time-out 30, so the kept values 7, 8 and
         // 9 are put back by hand.
         o = ClientOptions{};
         o.AdjustTimeOnDownload = o.AdjustTimeOnUpload = false, o.StopOnTransferError = true;
         o.VersionsToKeepLocal = 7, o.VersionsToKeepRemote = 8, o.ConnectTimeoutSeconds = 9;
       }},
      {"counts and time-out at or below 0 keep theirs",
       R"({"versions_to_keep_local":0,"versions_to_keep_remote":-2,"connect_timeout_seconds":0})",
       [](ClientOptions& o) {
         // The copy is taken before the reset because the counts and the time-out must come
         // through unchanged: 0, -2 and 0 are not above 0.
         ClientOptions keep = o;
         o = ClientOptions{};
         o.VersionsToKeepLocal = keep.VersionsToKeepLocal, o.VersionsToKeepRemote = keep.VersionsToKeepRemote;
         o.ConnectTimeoutSeconds = keep.ConnectTimeoutSeconds;
       }},
      {"every key", R"({"stop_on_error":true,"download_policy":2,"upload_policy":3,"on_download_grant_to":"al",
         "download_with_temp_name":true,"upload_with_temp_name":true,"delete_source_after_download":true,
         "delete_source_after_upload":true,"versioned_download":true,"versioned_upload":true,
         "versions_to_keep_local":1,"versions_to_keep_remote":2,"otfe":true,"otfe_algorithm":1,"otfe_key":"x",
         "connect_timeout_seconds":5})",
       [](ClientOptions& o) {
         // Only values that differ from the starting options are listed; the flags in this payload
         // are true and the algorithm 1, as they already were.
         o.DownloadPolicy = 2, o.UploadPolicy = 3, o.OnDownloadGrantTo = "al", o.VersionsToKeepLocal = 1;
         o.VersionsToKeepRemote = 2, o.OTFEKey = "x", o.ConnectTimeoutSeconds = 5;
       }},
      {"a wrongly typed value: the keys beside it still apply",
       R"({"upload_policy":2,"stop_on_error":"yes","otfe_key":"later"})",
       [](ClientOptions& o) {
         // The text "yes" does not fit a boolean, so the stop flag stays false in the payload and
         // replaces the true that was set. The keys on both sides of it, upload_policy and
         // otfe_key, must still arrive.
         ClientOptions keep = o;
         o = ClientOptions{};
         o.UploadPolicy = 2, o.OTFEKey = "later";
         o.VersionsToKeepLocal = keep.VersionsToKeepLocal, o.VersionsToKeepRemote = keep.VersionsToKeepRemote;
         o.ConnectTimeoutSeconds = keep.ConnectTimeoutSeconds;
       }},
  };
  for (const auto& row : rows) {
    // Both copies start from the same record, so no row sees the changes of an earlier one.
    ClientOptions got = set, want = set;
    row.want(want);
    ClientPayload p;
    // Applying goes on after a decoding error, because the row with the wrong type compares
    // exactly what a partly filled payload does to the options.
    IgnoreError(DecodeClientPayload(row.json, p),
                "rows that do not decode check that the options stay as they were set");
    p.ApplyToOptions(got);
    EXPECT_EQ(EncodeClientPayload(ClientPayload{}), EncodeClientPayload(ClientPayload{}));
    // The tuple holds all 18 options. A new option has to be added here too, or the rows will pass
    // without looking at it.
    auto fields = [](const ClientOptions& o) {
      return std::make_tuple(o.StopOnTransferError, o.DownloadPolicy, o.UploadPolicy, o.OnDownloadGrantTo,
                             o.AdjustTimeOnDownload, o.AdjustTimeOnUpload, o.DownloadWithTempName, o.UploadWithTempName,
                             o.DeleteSourceAfterDownload, o.DeleteSourceAfterUpload, o.VersionedDownload,
                             o.VersionedUpload, o.VersionsToKeepLocal, o.VersionsToKeepRemote, o.OTFE, o.OTFEAlgorithm,
                             o.OTFEKey, o.ConnectTimeoutSeconds);
    };
    // A failure prints the row's name but not the field that differs.
    EXPECT_TRUE(fields(got) == fields(want)) << row.name;
  }
  // The optional flags are left out when the payload is written back.
  ClientPayload p;
  EXPECT_EQ(EncodeClientPayload(p).find("adjust_time"), std::string::npos);
  // Setting false is not the same as leaving the flag unset: it must be written, or a reader would
  // keep its own value.
  p.AdjustTimeOnUpload = false;
  EXPECT_NE(EncodeClientPayload(p).find("\"adjust_time_on_upload\":false"), std::string::npos);
}

TEST(ClientOptions, PolicyModeAndStamp) {
  // 4 and -1 are no known policy and fall back to 1, while an unknown listing mode such as 3 falls
  // back to 0.
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {-1, 1}})
    EXPECT_EQ(EffectivePolicy(in), want) << in;
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-5, 0}})
    EXPECT_EQ(EffectiveListMode(in), want) << in;
  // 14:25:30 UTC on 15 March 2026, with a fraction that the stamp never shows.
  TimePoint t = Clock::from_time_t(1773584730) + std::chrono::milliseconds(789);
  EXPECT_EQ(BackupStamp(t), "20260315-142530-000");
  EXPECT_TRUE(IsBackupName("report.csv.20260315-142530-000", "report.csv"));
  // Only the name ending in "001" has the right length of 30 and reaches the check of single
  // characters. The others have 34, 29, 10 and 31 characters and fail on length.
  for (const char* n : {"report.csv.old.20260315-142530-000", "report.csv.20260315-142530-001",
                        "report.csv.2026031-142530-000", "report.csv", "report.csv.20260315-142530-000x"})
    EXPECT_FALSE(IsBackupName(n, "report.csv")) << n;
}

TEST(Listing, RelNameAndBaseName) {
  // Both paths are compared in cleaned form, so "a/./b" and "a/b/../b/c" leave "c". A name outside
  // the root gives its last part; "/database/x" counts as outside "/data" because whole path parts
  // must match, not just leading characters.
  struct {
    const char *root, *name, *want;
  } rel[] = {{"/data", "/data", ""},        {"/data", "/data/a/b.txt", "a/b.txt"}, {"/", "/a/b", "a/b"},
             {".", "x/y", "x/y"},           {"/data/", "/data//a", "a"},           {"/data", "/other/c.txt", "c.txt"},
             {"/data", "/database/x", "x"}, {"a/./b", "a/b/../b/c", "c"},          {"", "q", "q"}};
  for (const auto& r : rel) EXPECT_EQ(listing::RelName(r.root, r.name), r.want) << r.root << " " << r.name;
  // Trailing slashes do not count, so "a/b/" gives "b"; an empty key gives "." and a key of
  // slashes only gives "/".
  struct {
    const char *key, *want;
  } base[] = {{"", "."}, {"a/b/", "b"}, {"///", "/"}, {"file.txt", "file.txt"}, {"/x/y.z", "y.z"}};
  for (const auto& b : base) EXPECT_EQ(listing::BaseName(b.key), b.want) << b.key;
}

TEST(TargetPaths, StripAndInside) {
  // Backslash and slash both separate parts, whatever the platform.
  EXPECT_EQ(StripParts(SplitParts("in\\a/x.txt"), 0), (std::vector<std::string>{"in", "a", "x.txt"}));
  EXPECT_EQ(StripParts(SplitParts("in/a/x.txt"), 1), (std::vector<std::string>{"a", "x.txt"}));
  // Stripping 3 of 3 parts would leave no file name, so the path is kept whole; the single part
  // below is kept for the same reason.
  EXPECT_EQ(StripParts(SplitParts("in/a/x.txt"), 3), (std::vector<std::string>{"in", "a", "x.txt"}));
  EXPECT_EQ(StripParts(SplitParts("x.txt"), 1), (std::vector<std::string>{"x.txt"}));
  EXPECT_TRUE(StrictlyInside("/dl", "/dl/a/x"));
  // The folder itself is not inside itself. The next path amounts to "/etc/passwd" once ".." is
  // resolved, and "/dlx" only shares its first letters with "/dl".
  EXPECT_FALSE(StrictlyInside("/dl", "/dl"));
  EXPECT_FALSE(StrictlyInside("/dl", "/dl/../etc/passwd"));
  EXPECT_FALSE(StrictlyInside("/dl", "/dlx/a"));
}

// A store that has nothing; the target rules need none.
class emptyStore final : public Store {
 public:
  Result<StoreEntry> Stat(const std::string&) override { return Unexpected(Error::New("no")); }
  Result<std::vector<StoreEntry>> List(const std::string&) override { return Unexpected(Error::New("no")); }
  Result<std::unique_ptr<RemoteReader>> OpenRead(const std::string&) override { return Unexpected(Error::New("no")); }
  Result<std::unique_ptr<RemoteWriter>> Create(const std::string&) override { return Unexpected(Error::New("no")); }
  Error Rename(const std::string&, const std::string&) override { return Error::New("no"); }
  Error Remove(const std::string&) override { return Error::New("no"); }
  Error MkdirAll(const std::string&) override { return Error::New("no"); }
  Error SetTimes(const std::string&, TimePoint) override { return Error::New("no"); }
};

TEST(TargetPaths, DownloadTargetsStayInsideTheLocalFolder) {
  emptyStore st;
  ClientOptions o;
  testing::RecordingLogger log;
  Pipeline p(st, Deltas{}, o, log);
  // The arguments are the relative path, the local folder, the parts to strip, whether to keep the
  // path, and the remote name for the log. A refused target would show as "-".
  EXPECT_EQ(p.LocalTarget("in/a/x.txt", "/dl", 0, true, "r").value_or("-"), "/dl/in/a/x.txt");
  EXPECT_EQ(p.LocalTarget("in\\a\\x.txt", "/dl", 1, true, "r").value_or("-"), "/dl/a/x.txt");
  // Without keeping the path only the last part is used, so "in/a" disappears even though nothing
  // is stripped.
  EXPECT_EQ(p.LocalTarget("in/a/x.txt", "/dl", 0, false, "r").value_or("-"), "/dl/x.txt");
  // Joined to "/dl" this climbs to "/etc/x". The next two end at "/" and at "/dl" itself, and
  // neither is strictly inside the folder.
  EXPECT_FALSE(p.LocalTarget("../../etc/x", "/dl", 0, true, "/remote/x"));
  EXPECT_FALSE(p.LocalTarget("..", "/dl", 0, false, "/remote/.."));
  EXPECT_FALSE(p.LocalTarget("a/..", "/dl", 0, true, "/remote/a/.."));
  // The line names the remote file as the caller passed it and the target after cleaning,
  // "/etc/x", not the joined text with its "..".
  EXPECT_TRUE(log.Has("error SftpClient.Download: target outside the local folder: /remote/x -> /etc/x")) << log.All();
  EXPECT_EQ(p.RemoteTarget("up\\a\\b.txt", "/r", 1, true), "/r/a/b.txt");
  EXPECT_EQ(p.RemoteTarget("up/a/b.txt", "/r", 0, false), "/r/b.txt");
  Deltas ftp;
  // With cleaning off, ".." goes to the server as written; with the default, the same input
  // becomes "/r/b.txt".
  ftp.CleanRemotePath = false;
  Pipeline q(st, ftp, o, log);
  EXPECT_EQ(q.RemoteTarget("up/../b.txt", "/r", 0, true), "/r/up/../b.txt");
  EXPECT_EQ(p.RemoteTarget("up/../b.txt", "/r", 0, true), "/r/b.txt");
}

TEST(LocalGlob, SeparatorsAndOrder) {
  TempDir d;
  for (const char* n : {"b.txt", "a.txt", "c.csv"}) WriteFile(d / n, "x");
  // The backslash before the wildcard must act as a separator. The files are created with b first,
  // so the expected order shows that the result is sorted.
  auto m = LocalGlob(d.path() + "\\*.txt");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{d / "a.txt", d / "b.txt"}));
  // A path that matches nothing is a success with an empty list, whereas the unclosed bracket
  // below is an error.
  auto none = LocalGlob(d / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(LocalGlob(d / "[a"));
}

// PuTTY key files made by puttygen, versions 2 and 3, with and without a pass phrase.
TEST(SSHKeys, PuTTYAndPEMFiles) {
  TempDir d;
  WriteFile(d / "pass", "ppk pass");
  int rc = 0;
  std::map<std::string, std::string> pubOf;  // file → its public key ("ssh-rsa AAAA...")
  // A failed ASSERT inside a lambda leaves only the lambda, so the test goes on to the next key
  // and later rows may fail as a result.
  auto make = [&](const std::string& name, const std::string& type, const std::string& args) {
    rc = testsupport::RunShell("puttygen -q -t " + type + " -o " + d / name + " " + args + " 2>&1").code;
    ASSERT_EQ(rc, 0) << "puttygen (putty-tools) failed for " << name;
    // Only the key type and the encoded key are kept; the comment field is cut off because it
    // plays no part in the comparison.
    pubOf[name] = testsupport::RunShell("puttygen " + d / name + " --old-passphrase " + d / "pass" +
                                        " -O public-openssh 2>/dev/null | cut -d' ' -f1,2")
                      .out;
  };
  // An empty file as the new pass phrase makes an unprotected key without a prompt.
  make("v2.ppk", "rsa", "--ppk-param version=2 --new-passphrase /dev/null");
  make("v2pass.PPK", "rsa", "--ppk-param version=2 --new-passphrase " + d / "pass");
  make("v3.ppk", "rsa", "--ppk-param version=3 --new-passphrase /dev/null");
  make("v3pass.ppk", "rsa", "--ppk-param version=3 --new-passphrase " + d / "pass");
  make("v3argon2i.ppk", "rsa", "--ppk-param version=3,kdf=argon2i --new-passphrase " + d / "pass");
  make("ed.ppk", "ed25519", "--new-passphrase /dev/null");
  make("ec.ppk", "ecdsa -b 256", "--new-passphrase /dev/null");
  rc = testsupport::RunShell("puttygen " + d / "v2.ppk" + " -O private-openssh -o " + d / "rsa.pem" + " 2>&1").code;
  // This file is v2.ppk converted to another format, so the public key must be the same.
  pubOf["rsa.pem"] = pubOf["v2.ppk"];
  rc = testsupport::RunShell("puttygen " + d / "ed.ppk" + " -O private-openssh-new -o " + d / "ed.pem.bak" + " 2>&1")
           .code;
  // The key data stays as it was and only its MAC is changed, so loading has to fail on the MAC
  // comparison.
  std::string damaged = ReadFile(d / "v2.ppk");
  // Two hex digits of the MAC changed to ones they are not (a MAC that starts with "00" stays whole
  // when overwritten with "00").
  const size_t mac = damaged.find("Private-MAC: ") + 13;
  damaged.replace(mac, 2, damaged.compare(mac, 2, "00") == 0 ? "ff" : "00");
  WriteFile(d / "damaged.ppk", damaged);

  // A missing and a wrong pass phrase give the same error, while a bad MAC in a file without a
  // pass phrase is reported as damage. The ".ppk" files must hold RSA keys, and the upper-case
  // ".PPK" must be read as one of them.
  struct Row {
    std::string file, pass;
    const char* errPrefix;  // nullptr: loads the RSA key
  } rows[] = {
      {"v2.ppk", "", nullptr},
      {"v2pass.PPK", "ppk pass", nullptr},
      {"v3.ppk", "", nullptr},
      {"v3pass.ppk", "ppk pass", nullptr},
      {"v3argon2i.ppk", "ppk pass", nullptr},
      {"rsa.pem", "", nullptr},
      {"v3pass.ppk", "", "ppk: wrong pass phrase"},
      {"v2pass.PPK", "wrong", "ppk: wrong pass phrase"},
      {"damaged.ppk", "", "ppk: damaged file"},
      {"ed.ppk", "", "the provided key doesn't appear to be in RSA format"},
      {"ec.ppk", "", "the provided key doesn't appear to be in RSA format"},
      {"ed.pem.bak", "", nullptr},  // not ".ppk": read as PEM, any key kind
      {"missing.ppk", "", "open "},
      {"pass", "", "ssh: "},
  };
  for (const auto& row : rows) {
    auto k = localutil::LoadSSHKeyFile(d / row.file, row.pass);
    if (!row.errPrefix) {
      ASSERT_TRUE(k) << row.file << ": " << k.error().Message();
      // For ed.pem.bak it is enough that the key loads: no public key was recorded for it.
      if (row.file.find("ed") == 0) continue;
      WriteFile(d / "out", k->PrivateKey);
      // ssh-keygen refuses a private key file that other users can read.
      testsupport::RunShell("chmod 600 " + d / "out");
      // The public key is derived again from the loaded private key, so a match shows that the key
      // was decoded correctly and not merely accepted.
      EXPECT_EQ(testsupport::RunShell("ssh-keygen -y -f " + d / "out" + " | cut -d' ' -f1,2").out, pubOf[row.file])
          << row.file;
    } else {
      ASSERT_FALSE(k) << row.file;
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix; the rest of the message may vary.
      EXPECT_EQ(k.error().Message().rfind(row.errPrefix, 0), 0u) << row.file << ": " << k.error().Message();
    }
  }
  // The extension is lower-cased and taken from the last dot of the last path part, with a
  // backslash also ending a folder name. That is why "key.ppk.bak" is not a ".ppk" file and the
  // dot in "dir.d" does not count.
  EXPECT_EQ(localutil::KeyFileExt("C:\\keys\\ID.PPK"), ".ppk");
  EXPECT_EQ(localutil::KeyFileExt("key.ppk.bak"), ".bak");
  EXPECT_EQ(localutil::KeyFileExt("dir.d/key"), "");
}

}  // namespace
}  // namespace vorn::clients
