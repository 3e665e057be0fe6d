// vfs_builder_test.cpp — the option order per type, permission names, and real Disk, encrypted
// Disk and SFTP (OpenSSH on loopback) builds.
#include "vornd/server/vfs_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "platform/file_io.h"
#include "tests/servers/servers.h"
#include "utilz/url.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vornd/cfg/cfg_test_util.h"

namespace vorn::node {
namespace {

namespace ts = testservers;
using Labels = std::vector<std::string>;

// Gives the tests a definition that may list and read but not write. Tests that need other rights,
// encryption or a pass phrase change the returned copy.
cfg::VFSConfig def(std::string type, std::string target, std::string payload) {
  cfg::VFSConfig d;
  d.ID = "v1";
  d.Type = std::move(type);
  d.Target = std::move(target);
  d.TargetPayload = std::move(payload);
  d.Permissions = {"DirList", "FileGet"};
  return d;
}

TEST(VfsBuilder, OptionOrderPerType) {
  struct Row {
    const char* name;
    cfg::VFSConfig d;
    Labels want;
  };
  // Lists are compared whole, so a swapped, missing or extra option fails its row. The pairs to
  // watch are payloads that do not parse against those that parse but lack a field: S3 text that
  // is not JSON gets concurrency 3 twice, while a valid object without the fields gets no
  // concurrency option. In the SFTP rows one fixed option still follows the URL.
  const std::vector<Row> rows = {
      {"S3 payload that is not JSON: the defaults",
       def("S3", "s3://b/p?region=eu-west-1", "not json"),
       {"WithPermissionChecker", "WithRegion(us-east-1)", "WithInsecureSkipVerify(false)", "WithUploadConcurrency(3)",
        "WithDownloadConcurrency(3)", "WithURL(s3://b/p?region=eu-west-1)"}},
      {"S3 full payload, path style and encryption before the URL",
       def("S3", "s3://b",
           R"({"access_key":"AK","access_secret":"SK","region":"r1","endpoint":"http://e","insecure":true,)"
           R"("legacy_path_style":true,"upload_concurrency":5,"download_concurrency":6,"encryption_pass":"pp"})"),
       {"WithPermissionChecker", "WithAccessKey(AK)", "WithAccessSecret(set)", "WithRegion(r1)",
        "WithEndpoint(http://e)", "WithInsecureSkipVerify(true)", "WithUploadConcurrency(5)",
        "WithDownloadConcurrency(6)", "WithEncryption(set)", "WithLegacyPathStyle(true)", "WithURL(s3://b)"}},
      {"S3 payload without concurrencies leaves them out",
       def("S3", "s3://b", R"({"region":"r"})"),
       {"WithPermissionChecker", "WithRegion(r)", "WithInsecureSkipVerify(false)", "WithURL(s3://b)"}},
      {"GCP defaults",
       def("GCP", "gs://b", ""),
       {"WithPermissionChecker", "WithUploadConcurrency(3)", "WithDownloadConcurrency(3)", "WithURL(gs://b)"}},
      {"GCP full payload",
       def("GCP", "gs://b",
           R"({"project_id":"p","bucket_name":"bk","bucket_path":"f","credentials_json":"{}",)"
           R"("upload_concurrency":2,"download_concurrency":4,"encryption_pass":"pp"})"),
       {"WithPermissionChecker", "WithProjectID(p)", "WithBucketName(bk)", "WithBucketPath(f)",
        "WithCredentialsJSON(set)", "WithUploadConcurrency(2)", "WithDownloadConcurrency(4)", "WithEncryption(set)",
        "WithURL(gs://b)"}},
      {"Azure full payload",
       def("Azure", "azblob://c",
           R"({"account_name":"acc","account_key":"k","container_name":"c","endpoint":"e","insecure":true,)"
           R"("upload_concurrency":1,"download_concurrency":2,"sas_token":"sv=1","encryption_pass":"pp"})"),
       {"WithPermissionChecker", "WithAccountName(acc)", "WithAccountKey(set)", "WithSASToken(set)",
        "WithContainerName(c)", "WithEndpoint(e)", "WithInsecureSkipVerify(true)", "WithUploadConcurrency(1)",
        "WithDownloadConcurrency(2)", "WithEncryption(set)", "WithURL(azblob://c)"}},
      {"SFTP defaults",
       def("SFTP", "sftp://h/r", "{}"),
       {"WithPermissionChecker", "WithRetryInterval(1000ms)", "WithURL(sftp://h/r)", "WithAutoCreateRemotePath(true)"}},
      {"SFTP full payload",
       def("SFTP", "sftp://h/r",
           R"({"username":"u","password":"pw","private_key":"K","private_key_pass":"kp","max_retries":5,)"
           R"("retry_interval":"250ms"})"),
       {"WithPermissionChecker", "WithSftpUser(u)", "WithPassword(set)", "WithPrivateKey(set)",
        "WithPrivateKeyPassphrase(set)", "WithMaxRetries(5)", "WithRetryInterval(250ms)", "WithURL(sftp://h/r)",
        "WithAutoCreateRemotePath(true)"}},
      {"SFTP undecodable payload: three retries, one second",
       def("SFTP", "sftp://h", "]"),
       {"WithPermissionChecker", "WithMaxRetries(3)", "WithRetryInterval(1000ms)", "WithURL(sftp://h)",
        "WithAutoCreateRemotePath(true)"}},
      {"SFTP 0s is zero",
       def("SFTP", "sftp://h", R"({"retry_interval":"0s"})"),
       {"WithPermissionChecker", "WithRetryInterval(0ms)", "WithURL(sftp://h)", "WithAutoCreateRemotePath(true)"}},
      {"SFTP interval that is no duration",
       def("SFTP", "sftp://h", R"({"retry_interval":"soon"})"),
       {"WithPermissionChecker", "WithRetryInterval(1000ms)", "WithURL(sftp://h)", "WithAutoCreateRemotePath(true)"}},
      {"Disk ignores the payload",
       def("Disk", "/srv/x", R"({"encryption_pass":"p"})"),
       {"WithPermissionChecker", "WithLogCallback", "WithRoot(/srv/x)", "WithRootAutoCreate(true)"}},
  };
  for (const auto& r : rows) {
    auto got = detail::optionPlan(r.d);
    // Stops before the dereference below, which needs a value; the row name tells which entry
    // failed.
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(*got, r.want) << r.name;
  }
}

// A type no back end is registered for, wrongly cased ones included, builds nothing and says why.
TEST(VfsBuilder, UnknownTypesAreRefused) {
  // "GCS" and "Floppy" are unregistered names, "disk" and "s3" differ from registered ones in case
  // alone, and the empty type must fail in the same way instead of choosing a default.
  for (const char* type : {"disk", "s3", "GCS", "Floppy", "VORN", ""}) {
    const cfg::VFSConfig d = def(type, "/srv/x", "");
    auto plan = detail::optionPlan(d);
    ASSERT_FALSE(plan.has_value()) << type;
    EXPECT_TRUE(Is(plan.error(), vfsz::ErrUnknownVFSType)) << type;
    // The plan and the real build go through the same lookup, so both have to refuse the type.
    auto built = vfsToVfsz({}, d);
    ASSERT_FALSE(built.has_value()) << type;
    // The whole text is compared, including the list of known types and its order; registering
    // another back end means changing this line. %q puts the type in quotes, so the empty one
    // still shows up in the message.
    EXPECT_EQ(built.error().Message(),
              Sprintf("vfsz: unknown VFS type %q (known types: Disk, SFTP, S3, Azure, GCP)", type));
  }
}

TEST(VfsBuilder, PermissionNames) {
  // FileGet is 5, DirList 0 and Symlink 11. "Nope" leaves no gap and the second FileGet gives a
  // second 5, so five names become four codes.
  EXPECT_EQ(vfsPermsToVfszPerms({"FileGet", "Nope", "DirList", "FileGet", "Symlink"}), (std::vector<int>{5, 0, 5, 11}));
  EXPECT_TRUE(vfsPermsToVfszPerms({"nope"}).empty());
}

// The members are built in the order they are declared: root is derived from folder and has to
// stay below it. The entropy is set up before each test body runs, which the sealed pass phrase
// needs.
class DiskBuilds : public ::testing::Test {
 protected:
  cfg::testutil::TestFolder folder;
  cfg::testutil::WithEntropy entropy{std::string(64, 'e')};
  // The fixture makes none of these levels itself, so finding the directory after a build shows
  // that the build created it.
  std::string root = folder.root() + "/disk/missing/root";
};

TEST_F(DiskBuilds, RootIsMadeAndEachBackEndHasItsOwnChecker) {
  auto d = def("Disk", root, "");
  int logged = 0;
  // The callback counts through a reference to logged, so logged has to outlive both back ends
  // built with it.
  vfsz::LogCB cb = [&](vfsz::Severity, std::string_view, std::string_view, std::string_view, const Error&, TimePoint,
                       int64_t, int64_t, const vfsz::LogKVs&) { ++logged; };
  auto a = vfsToVfsz(cb, d);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(*a);
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_GT(logged, 0);  // the Disk back end logs through the callback ("created")
  // This second build meets a root that already exists and must succeed all the same. It goes
  // through the Builder class, so that path is covered too.
  auto b = vfsBuilder(cb).BuildVFS(d);
  ASSERT_TRUE(b.has_value() && *b);
  // Perms() is reached through the concrete Disk type; the cast gives null if the registry built
  // something else, which the next assertion catches.
  auto* la = dynamic_cast<localfs::localFS*>(a->get());
  auto* lb = dynamic_cast<localfs::localFS*>(b->get());
  ASSERT_TRUE(la && lb);
  EXPECT_NE(la->Perms(), lb->Perms());
  // Emptying the "/" entry of the first checker must stop listing there and leave the second back
  // end working. Differing pointers alone would not show that the rights behind them are separate.
  la->Perms()->AddPath("/", {});
  EXPECT_TRUE((*a)->ReadDir(Background(), "/").has_value() == false);
  EXPECT_TRUE((*b)->ReadDir(Background(), "/").has_value());
  // Reading a file needs FileGet, writing one FilePut, which this definition does not grant.
  EXPECT_FALSE((*b)->OpenFile(Background(), "/f", vfsz::OpenWriteOnly | vfsz::OpenCreate).has_value());
}

TEST_F(DiskBuilds, NoPermissionsRefuseEverything) {
  auto d = def("Disk", root, "");
  // The unknown name is skipped, which leaves the "/" entry without codes. The build still
  // succeeds; the refusal comes when an operation asks for its permission.
  d.Permissions = {"Unknown"};
  auto fs = vfsToVfsz({}, d);
  ASSERT_TRUE(fs.has_value() && *fs);
  EXPECT_FALSE((*fs)->ReadDir(Background(), "/").has_value());
}

TEST_F(DiskBuilds, EncryptedFolderAndItsPassPhrase) {
  auto d = def("Disk", root, "");
  // FilePut is added because this test writes a file, which the helper's default rights refuse.
  d.Permissions = {"DirList", "FileGet", "FilePut"};
  d.Encrypt = true;
  ASSERT_FALSE(d.PassPhrase.Set("the pass phrase"));  // sealed under the entropy
  auto fs = vfsToVfsz({}, d);
  // The condition also fails for a result that holds a null pointer. There is no error to read
  // then, hence the choice in the message.
  ASSERT_TRUE(fs.has_value() && *fs) << (fs ? "" : fs.error().Message());
  auto f = (*fs)->OpenFile(Background(), "/secret.txt", vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_FALSE((*f)->Write("plain words").err);
  ASSERT_FALSE((*f)->Close());
  // Reads the file straight from the disk, past the back end, to see the bytes as stored. A
  // missing file becomes an empty string and fails the next check.
  const std::string stored = platform::ReadFile(root + "/secret.txt").value_or(std::string());
  // Without this check an empty file would pass the search below, since it does not contain the
  // words either.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("plain words"), std::string::npos);

  // Encrypt stays on while the pass phrase is gone, so the build must fail instead of falling back
  // to storing plain files.
  d.PassPhrase.BlankOut();
  auto blank = vfsToVfsz({}, d);
  ASSERT_FALSE(blank.has_value());
  // Naming the options runs through the same descriptor call, so it fails for the same definition.
  EXPECT_FALSE(detail::optionPlan(d).has_value());
}

TEST(VfsBuilderSftp, RemoteRootIsMadeAndDetachEndsTheSession) {
  std::string why;
  auto sshd = ts::StartSshd(&why);
  if (!sshd) {
    // Where the peer servers are required, a missing sshd is a failure; elsewhere the test is
    // skipped, so machines without it still pass the suite.
    if (ts::PeersRequired()) FAIL() << "sshd did not start: " << why;
    GTEST_SKIP() << "sshd is not available: " << why;
  }
  // The fingerprint is escaped because characters such as + have a meaning of their own in a URL
  // query. The password is pasted into the JSON as it is, so it must not contain a quote or a
  // backslash.
  auto d = def("SFTP",
               "sftp://" + sshd->user + "@127.0.0.1:" + std::to_string(sshd->port) + sshd->root +
                   "/made/here?hostKeyFingerprint=" + utilz::URIEscape(sshd->hostKeySHA256),
               R"({"password":")" + sshd->password + R"(","max_retries":1})");
  auto fs = vfsBuilder().BuildVFS(d);
  ASSERT_TRUE(fs.has_value() && *fs) << (fs ? "" : fs.error().Message());
  // The server runs on this machine, so the remote directory can be checked through the local file
  // system.
  EXPECT_TRUE(std::filesystem::is_directory(sshd->root + "/made/here"));
  // Listing works before the detach, which ties the failure after it to the detach and not to the
  // set-up.
  EXPECT_TRUE((*fs)->ReadDir(Background(), "/").has_value());
  ASSERT_FALSE((*fs)->Detach());
  auto after = (*fs)->ReadDir(Background(), "/");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), sftpfs::ErrDetached)) << after.error().Message();
}

}  // namespace
}  // namespace vorn::node
