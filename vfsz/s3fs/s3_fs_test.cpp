// s3_fs_test.cpp — the S3 back end's own rules: payload, options, construction, target URLs and
// error conversion as tables; path resolution, folders and large transfers on s3rver; signatures,
// customer-key headers, copy sources and chosen store errors against the signing recorder. The
// tree operations shared with the other object stores are tested in vfsz/objectfs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "cloud/http.h"
#include "platform/file_io.h"
#include "tests/servers/servers.h"
#include "tests/support/wait.h"
#include "utilz/json.h"
#include "vfsz/pipedfile/piped_file.h"
#include "vfsz/s3fs/s3_fs_impl.h"
#include "vfsz/vfsz/helpers.h"

namespace vorn::s3fs {
namespace {

using namespace vfsz;
namespace ts = testservers;

// Evaluates x once and keeps the Error, which is true when it holds a failure. ASSERT_FALSE
// returns from the enclosing function, so the macro fits only functions returning void: test
// bodies and SetUp, not helpers such as get or make. The do/while makes it one statement after an
// if.
#define ASSERT_OK(x)                  \
  do {                                \
    Error e_ = (x);                   \
    ASSERT_FALSE(e_) << e_.Message(); \
  } while (0)

PermissionCheckerPtr allPerms() { return NewPermissionChecker({{"/", AllPermissions()}}); }

// The standard fixes the sequence of mt19937, so the same n and seed give the same bytes on each
// run. Each draw of 32 bits is cut to its low byte.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The fallback applies to the text as a whole, not field by field: one value of the wrong type
// also drops the good access_key beside it. A text that decodes keeps 0 for a concurrency it
// leaves out, and PayloadOptions later skips that 0.
TEST(S3Options, PayloadReader) {
  const struct {
    const char* text;
    const char* region;
    int64_t up, down;
    const char* key;
  } cases[] = {
      {"", "us-east-1", 3, 3, ""},
      {"{not json", "us-east-1", 3, 3, ""},
      {R"({"access_key":"AK","insecure":"yes"})", "us-east-1", 3, 3, ""},  // wrong type: the fallback whole
      {R"({"access_key":"AK","region":"eu-west-1","upload_concurrency":5})", "eu-west-1", 5, 0, "AK"},
      {R"({"access_key":"AK"})", "", 0, 0, "AK"},  // decoded as is: no defaults filled in
  };
  for (const auto& c : cases) {
    S3Payload p = ValidS3PayloadFromString(c.text);
    EXPECT_EQ(p.Region, c.region) << c.text;
    EXPECT_EQ(p.UploadConcurrency, c.up) << c.text;
    EXPECT_EQ(p.DownloadConcurrency, c.down) << c.text;
    EXPECT_EQ(p.AccessKey, c.key) << c.text;
  }
  // Covers the fields the table has no column for, under their JSON names.
  S3Payload p = ValidS3PayloadFromString(
      R"({"access_secret":"S","endpoint":"http://h:1","legacy_path_style":true,"download_concurrency":2,"encryption_pass":"pw"})");
  EXPECT_EQ(p.AccessSecret, "S");
  EXPECT_EQ(p.Endpoint, "http://h:1");
  EXPECT_TRUE(p.LegacyPathStyle);
  EXPECT_EQ(p.DownloadConcurrency, 2);
  EXPECT_EQ(p.EncryptionPass, "pw");
}

// A value out of range falls back to 3 and is not moved to the nearest bound: 17 gives 3, not 16.
// Both ends of the range, 1 and 16, are kept.
TEST(S3Options, ConcurrencyClampAndPayloadOptions) {
  const struct {
    int64_t in, want;
  } cases[] = {{1, 1}, {16, 16}, {17, 3}, {0, 3}, {-1, 3}, {8, 8}};
  for (const auto& c : cases) {
    s3FS f;
    WithUploadConcurrency(c.in)(f);
    WithDownloadConcurrency(c.in)(f);
    EXPECT_EQ(f.uploadConcurrency, c.want) << c.in;
    EXPECT_EQ(f.downloadConcurrency, c.want) << c.in;
  }
  // A payload concurrency of 0 passes no option: the default stays; 5 passes through.
  s3FS f;
  for (auto& o : PayloadOptions(ValidS3PayloadFromString(R"({"upload_concurrency":0,"download_concurrency":5})"))) o(f);
  EXPECT_EQ(f.uploadConcurrency, 3);
  EXPECT_EQ(f.downloadConcurrency, 5);
  // Flags always; texts only when set, so an empty payload region leaves an earlier one.
  s3FS g;
  WithRegion("eu-central-1")(g);
  // Set by hand so that the payload's false has something to overwrite: if PayloadOptions left the
  // flag out when it is off, it would still be true below.
  g.insecureSkipVerify = true;
  for (auto& o : PayloadOptions(ValidS3PayloadFromString(R"({"access_key":"AK"})"))) o(g);
  EXPECT_EQ(g.region, "eu-central-1");
  EXPECT_FALSE(g.insecureSkipVerify);
  EXPECT_EQ(g.accessKey, "AK");
  // The legacy path style is passed when on; off is the back end's default.
  s3FS h;
  for (auto& o : PayloadOptions(ValidS3PayloadFromString(R"({"legacy_path_style":true})"))) o(h);
  EXPECT_TRUE(h.legacyPathStyle);
  EXPECT_FALSE(s3FS().legacyPathStyle);
}

// The host is compared without regard to case, port or surrounding blanks, and must end in an
// Amazon domain at a label boundary: "notamazonaws.com" merely ends in the same letters, and
// "amazonaws.com.evil.example" has the domain in the middle. Without a scheme no host is
// recognised, so the answer is false.
TEST(S3Options, TargetIsAmazon) {
  const struct {
    const char* endpoint;
    bool want;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"https://s3.eu-west-1.amazonaws.com", true},
      {"https://BUCKET.S3.AMAZONAWS.COM:443", true},
      {"https://s3.cn-north-1.amazonaws.com.cn", true},
      {"s3.eu-west-1.amazonaws.com", false},  // no scheme
      {"http://minio.local:9000", false},
      {"https://amazonaws.com.evil.example", false},
      {"https://notamazonaws.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(targetIsAmazon(c.endpoint), c.want) << c.endpoint;
}

TEST(S3Options, ConvertS3Error) {
  // Builds the error of an answered request: status, service code, message and URL are set apart,
  // so a row can put "404" in one of them alone.
  auto http = [](int status, const char* code, const char* msg, const char* url = "http://h/b/k") {
    return cloud::MakeHTTPError("s3", cloud::HTTPError{status, code, msg, "GET", url});
  };
  // Builds the error of a request that got no HTTP answer. It has no status or service code, and
  // its text repeats the URL, so a "404" there is mere text.
  auto cut = [](const char* url, const char* detail) {
    return Error::Typed(cloud::TransportError{56, "h", url}, std::string("GET ") + url + ": " + detail);
  };
  // The missing condition can come from the status alone (404 with no code), from the code alone
  // (400 with "NoSuchKey"), or from a NotFound error wrapped by Errorf, which is found through the
  // wrapping.
  const struct {
    Error in;
    bool notExist;
  } cases[] = {
      {http(404, "", ""), true},
      {http(400, "NoSuchBucket", "gone"), true},
      {http(400, "NoSuchKey", ""), true},
      {Errorf("head: %w", Error::New(ErrorCode::NotFound, "gone")), true},
      {http(403, "AccessDenied", "Access Denied"), false},
      {http(403, "", ""), false},
      {Error::New("connection refused"), false},
      // The answer is classified by its status and codes, never by words in its text or URL.
      {http(500, "InternalError", "request id 7404x"), false},
      {Error::New("the object does not exist"), false},
      {http(403, "", "", "http://127.0.0.1:40404/b/k"), false},
      {http(500, "InternalError", "We encountered an internal error.", "http://h/b/site/404.html"), false},
      {Errorf("stat: %w", http(403, "AccessDenied", "Access Denied", "http://h/b404/k")), false},
      {cut("http://h/b/404.html", "Recv failure: Connection reset by peer"), false},
      {cut("http://h/b/k", "The requested URL returned error: 404"), false},
  };
  for (const auto& c : cases) {
    Error out = convertS3Error(c.in);
    EXPECT_EQ(Is(out, ErrNotExist), c.notExist) << c.in.Message();
    // The text is compared just for errors that must pass unchanged; a converted one may read
    // differently.
    if (!c.notExist) {
      EXPECT_EQ(out.Message(), c.in.Message());
    }
  }
  // An empty Error means success and must stay one, so callers can convert a result without
  // testing it first.
  EXPECT_FALSE(convertS3Error({}));
}

TEST(S3Options, TargetURL) {
  // The rows fill this by position, so the order of the members is part of the table: four texts,
  // then path style and insecure, then the upload and download concurrency.
  struct Want {
    std::string bucket, endpoint, path, region;
    bool pathStyle, insecure;
    int64_t up, down;
  };
  // The settings as an earlier payload would leave them. They differ from the defaults of s3FS, so
  // a part the URL does not name shows as kept and not as reset.
  const Want base{"", "http://payload:9000", "/pp", "eu-west-1", true, true, 5, 6};
  // A path that cleans to nothing ("/..", "/./") clears the bucket path, while a URL without a
  // path keeps "/pp". "/a//b/../c/" becomes "/a/c": the empty segment goes, ".." takes "b" with
  // it, and the last slash is dropped. A concurrency that is no number is ignored and leaves 5; 0
  // and 99 are numbers out of range and become 3. Of a repeated parameter the first counts.
  const struct {
    const char* url;
    Want want;
  } cases[] = {
      {"s3://media@minio.local:9000/team/data?region=us-west-2",
       {"media", "minio.local:9000", "/team/data", "us-west-2", true, true, 5, 6}},
      {"S3://Media.Host:9000", {"Media.Host:9000", "http://payload:9000", "/pp", "eu-west-1", true, true, 5, 6}},
      {"s3://:pw@host/x", {"", "host", "/x", "eu-west-1", true, true, 5, 6}},  // empty user: empty bucket
      {"s3://b/..", {"b", "http://payload:9000", "", "eu-west-1", true, true, 5, 6}},
      {"s3://b/./", {"b", "http://payload:9000", "", "eu-west-1", true, true, 5, 6}},
      {"s3://b/a//b/../c/", {"b", "http://payload:9000", "/a/c", "eu-west-1", true, true, 5, 6}},
      {"s3://b?insecure=1&legacyPathStyle=TRUE", {"b", "http://payload:9000", "/pp", "eu-west-1", false, false, 5, 6}},
      {"s3://b?insecure=&legacyPathStyle=true&region=",
       {"b", "http://payload:9000", "/pp", "eu-west-1", true, true, 5, 6}},
      {"s3://b?uploadConcurrency=x&downloadConcurrency=12",
       {"b", "http://payload:9000", "/pp", "eu-west-1", true, true, 5, 12}},
      {"s3://b?uploadConcurrency=0&downloadConcurrency=99",
       {"b", "http://payload:9000", "/pp", "eu-west-1", true, true, 3, 3}},
      {"s3://b?region=a&region=b", {"b", "http://payload:9000", "/pp", "a", true, true, 5, 6}},
      {"gs://b/x", base},           // another back end's scheme
      {"s3://b:notaport/x", base},  // unreadable: ignored whole
      {"s3://b/%zz", base},
  };
  // Each row starts from a new object set to base, so no row sees what another URL changed.
  for (const auto& c : cases) {
    s3FS f;
    f.endpoint = base.endpoint;
    f.bucketPath() = base.path;
    f.region = base.region;
    f.legacyPathStyle = base.pathStyle;
    f.insecureSkipVerify = base.insecure;
    f.uploadConcurrency = base.up;
    f.downloadConcurrency = base.down;
    WithURL(c.url)(f);
    EXPECT_EQ(f.bucketName, c.want.bucket) << c.url;
    EXPECT_EQ(f.endpoint, c.want.endpoint) << c.url;
    EXPECT_EQ(f.bucketPath(), c.want.path) << c.url;
    EXPECT_EQ(f.region, c.want.region) << c.url;
    EXPECT_EQ(f.legacyPathStyle, c.want.pathStyle) << c.url;
    EXPECT_EQ(f.insecureSkipVerify, c.want.insecure) << c.url;
    EXPECT_EQ(f.uploadConcurrency, c.want.up) << c.url;
    EXPECT_EQ(f.downloadConcurrency, c.want.down) << c.url;
  }
}

TEST(S3New, ChecksOrderAndCompletesSettings) {
  auto keys = std::vector<Option>{WithAccessKey("AK"), WithAccessSecret("SK")};
  // Puts the two keys first and the options of the case after them, so a case can override a key,
  // and builds through New as a caller would.
  auto with = [&](std::vector<Option> more) {
    std::vector<Option> o = keys;
    o.insert(o.end(), more.begin(), more.end());
    return New(o);
  };
  EXPECT_TRUE(Is(with({}).error(), ErrPermCheckerNil));  // the checker first, even without a bucket
  EXPECT_TRUE(Is(with({WithPermissionChecker(allPerms())}).error(), ErrBucketNameEmpty));
  // A target with another scheme changes nothing, so the bucket stays empty and New reports that
  // rather than the scheme.
  EXPECT_TRUE(Is(with({WithPermissionChecker(allPerms()), WithURL("sftp://b/x")}).error(), ErrBucketNameEmpty));
  // Service and function name of each log line. Both callbacks below hold it by reference, so it
  // must outlive the back ends they are given to.
  std::vector<std::pair<std::string, std::string>> got;
  // The order matters: the empty region comes after the URL, leaving New to fill in "us-east-1",
  // and the empty pass phrase comes after the real one and must wipe the key, its hash and the
  // algorithm.
  auto fs =
      with({WithPermissionChecker(allPerms()), WithURL("s3://b/data//x/"), WithRegion(""), WithEncryption("pass"),
            WithEncryption(""),
            WithLogCallback([&](Severity, std::string_view svc, std::string_view fn, std::string_view, const Error&,
                                TimePoint, int64_t, int64_t, const LogKVs&) { got.emplace_back(svc, fn); })});
  ASSERT_TRUE(fs) << fs.error().Message();
  // Valid because New builds an s3FS. The pointer is borrowed: fs keeps ownership.
  auto* s = static_cast<s3FS*>(fs->get());
  EXPECT_EQ(s->bucketPath(), "/data/x");
  EXPECT_EQ(s->region, "us-east-1");
  EXPECT_TRUE(s->sseKey.empty() && s->sseHash.empty() && s->sseAlgo.empty());  // cleared by the later option
  EXPECT_EQ(s->SvcName(), "vfs-s3");
  // The text is bucket, "@", endpoint (empty here), bucket path and file path: "b", "", "/data/x"
  // and "/x/y.txt".
  EXPECT_EQ(*s->AbsPathInTargetFS("/x/y.txt"), "s3://b@/data/x/x/y.txt");
  // ".." cannot climb above the root: "a/.." is already "/", and the next ".." stays there.
  EXPECT_EQ(*s->AbsPathInVFS("a/../.."), "/");
  auto rel = New({WithPermissionChecker(allPerms()), WithAccessKey("AK"), WithAccessSecret("SK"), WithURL("s3://b/x")});
  EXPECT_EQ(static_cast<s3FS*>(rel->get())->bucketPath(), "/x");
  // Without keys for the whole pair the chain applies: here the environment's.
  ::setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  // An access key without its secret is not half used: "AK" is dropped and both values come from
  // the chain, as the client's "ENVKEY" shows.
  auto chained = New({WithPermissionChecker(allPerms()), WithAccessKey("AK"), WithURL("s3://b")});
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  // Asserted after the variables are unset: a failed ASSERT returns at once and would leave them
  // set for later tests.
  ASSERT_TRUE(chained);
  EXPECT_EQ(static_cast<s3FS*>(chained->get())->s3Client->config().creds.accessKey, "ENVKEY");
  // No credentials anywhere (chain addresses on a closed loopback port): New fails clearly.
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent", 1);
  ::setenv("AWS_CONFIG_FILE", "/nonexistent", 1);
  // With the environment pair unset, both files absent and both addresses refusing, no source of
  // the chain can answer.
  auto none =
      New({WithPermissionChecker(allPerms()), WithURL("s3://b"),
           WithCredentialChain({"http://127.0.0.1:1", "http://127.0.0.1:1"}),
           WithLogCallback([&](Severity, std::string_view svc, std::string_view fn, std::string_view, const Error&,
                               TimePoint, int64_t, int64_t, const LogKVs&) { got.emplace_back(svc, fn); })});
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  ::unsetenv("AWS_CONFIG_FILE");
  EXPECT_FALSE(none);
  // New reports through the log callback it was given, even though no back end comes out of it.
  EXPECT_NE(std::find(got.begin(), got.end(), std::pair<std::string, std::string>{"vfs-s3", "s3fs.New"}), got.end());
}

// ---- on s3rver ---------------------------------------------------------------------------------

ts::S3rver* gS3 = nullptr;
// Filled by StartS3rver when the server does not start; SetUp of the fixture shows it as the
// reason for the skip or failure.
std::string gS3Why;
// Holds one s3rver with the bucket "bkt" for the whole run. It owns the server, and gS3 is a
// borrowed pointer that stays null when the start failed.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    s3_ = ts::StartS3rver({"bkt"}, &gS3Why);
    gS3 = s3_.get();
  }
  // Stops the server. gS3 is not cleared, so nothing may use it after this point.
  void TearDown() override { s3_.reset(); }

 private:
  std::unique_ptr<ts::S3rver> s3_;
};
// The initialiser runs before main, so the environment is registered before the tests start,
// without a main of its own. GoogleTest takes ownership of the object.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Peers);

// Tests share one bucket. This counter, with the process id, names a folder for each of them, such
// as "f3-4711", so they do not see each other's objects.
int gFolder = 0;

// Gives each test a back end on its own folder, plus helpers that go around it: putRaw and keys
// talk to the client directly, so a test can set up and inspect keys without the code it is
// testing.
class S3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a server this fails where peers are required and skips elsewhere. Both leave SetUp
    // early, and GoogleTest then does not run the test body, so fs and s3 are not used while null.
    if (!gS3) {
      if (ts::PeersRequired()) FAIL() << gS3Why;
      GTEST_SKIP() << "s3rver unavailable: " << gS3Why;
    }
    folder = "f" + std::to_string(++gFolder) + "-" + std::to_string(::getpid());
    fs = make("s3://bkt/" + folder);
    s3 = static_cast<s3FS*>(fs.get());
  }
  // The endpoint comes before the URL, so a URL without "@endpoint" keeps the one of s3rver; the
  // extra options come last and win. A failure is recorded with EXPECT and gives null, as ASSERT
  // cannot be used in a function that returns a value.
  VirtualFSPtr make(const std::string& url, std::vector<Option> more = {}) {
    std::vector<Option> o = {WithPermissionChecker(perms),  WithAccessKey("S3RVER"),   WithAccessSecret("S3RVER"),
                             WithEndpoint(gS3->endpoint()), WithLegacyPathStyle(true), WithURL(url)};
    o.insert(o.end(), more.begin(), more.end());
    auto f = New(o);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : nullptr;
  }
  // Stores an object at a key below the test's folder with the content type given. This makes
  // layouts the tree operations would not, such as a folder without a marker or a marker with a
  // file's type.
  Error putRaw(const std::string& key, const std::string& body, const std::string& ct = "") {
    cloud::s3::PutOptions o;
    o.contentType = ct;
    return s3->s3Client->PutObject(ctx, "bkt", folder + "/" + key, body, o);
  }
  // Lists the keys below the test's folder at any depth (no delimiter), following the token until
  // it is empty. The names lose the folder and its slash. If a page fails, the error text is the
  // sole element, so a comparison fails and shows the cause.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    std::string token;
    do {
      auto p = s3->s3Client->ListObjectsV2(ctx, "bkt", folder + "/", "", 0, token);
      if (!p) return {p.error().Message()};
      for (auto& o : p->contents) out.push_back(o.key.substr(folder.size() + 1));
      token = p->nextToken;
    } while (!token.empty());
    return out;
  }
  // Reads a file to its end through fs. A failure comes back as "ERR: " and its text, so a
  // comparison with the expected content shows what went wrong.
  std::string get(const std::string& path, int64_t offset = 0) {
    auto f = fs->Open(ctx, path, offset);
    if (!f) return "ERR: " + f.error().Message();
    StringWriter w;
    CopyResult c = CopyContents(ctx, w, **f);
    IgnoreError((*f)->Close(), "the test checks the objects stored, not this close");
    return c.err ? "ERR: " + c.err.Message() : w.out;
  }

  PermissionCheckerPtr perms = allPerms();
  std::string folder;
  VirtualFSPtr fs;
  s3FS* s3 = nullptr;
  Context ctx = Background();
};

TEST_F(S3rverTest, ResolutionTable) {
  ASSERT_OK(putRaw("file", "12345"));
  ASSERT_OK(putRaw("marker/", "", objectfs::DirContentType));
  ASSERT_OK(putRaw("implied/x", "x"));
  ASSERT_OK(putRaw("both", "123"));
  ASSERT_OK(putRaw("both/y", "y"));
  ASSERT_OK(putRaw("typed", "", "application/x-directory; charset=binary"));
  ASSERT_OK(putRaw("octet/", "abcd", "application/octet-stream"));
  // Missing stands for a not-found error; the loop checks that the error is that one and no other
  // failure.
  enum Out { File, Dir, Missing };
  // The columns are the answers by kind. "/both" has an object at "both" and another below
  // "both/": the file key is tried first, so any and file give the file, while dir skips that key
  // and finds the folder.
  const struct {
    const char* path;
    Out any, file, dir;
  } cases[] = {
      {"/file", File, File, Missing},
      {"/marker", Dir, Missing, Dir},
      {"/implied", Dir, Missing, Dir},
      {"/both", File, File, Dir},
      {"/nothing", Missing, Missing, Missing},
      {"/typed", Dir, Dir, Missing},    // a content type marks a folder whatever the kind
      {"/octet", File, Missing, File},  // a marker key with a file's content type is a file
  };
  for (const auto& c : cases) {
    const Out want[] = {c.any, c.file, c.dir};
    // The cast relies on the order of ResolveMode: 0 any, 1 file, 2 folder, the same as the
    // columns in want.
    for (int kind = 0; kind < 3; ++kind) {
      auto r = s3->resolvePath(c.path, static_cast<objectfs::ResolveMode>(kind), {});
      Out got = r.err ? Missing : r.info->IsDir() ? Dir : File;
      if (r.err) {
        EXPECT_TRUE(Is(r.err, ErrNotExist)) << c.path << " " << kind << ": " << r.err.Message();
      }
      EXPECT_EQ(got, want[kind]) << c.path << " kind " << kind;
    }
  }
  auto implied = fs->Stat(ctx, "implied");  // the name as passed, the time of the answer
  ASSERT_TRUE(implied);
  EXPECT_EQ((*implied)->Name(), "implied");
  EXPECT_LE(std::chrono::abs(Clock::now() - (*implied)->ModTime()), std::chrono::minutes(1));
  EXPECT_EQ((*fs->Stat(ctx, "/octet"))->Size(), 4);
  // A pattern in the last part of the path is cut off and the folder before it answers.
  EXPECT_EQ((*fs->Stat(ctx, "/marker/*.txt"))->Name(), "/marker");
  // The root answers without a request, even for a bucket that does not exist.
  auto missing = make("s3://nobucket");
  auto root = missing->Stat(ctx, "/");
  ASSERT_TRUE(root);
  EXPECT_TRUE((*root)->IsDir());
  // Below the root a request is needed, and the store's answer for the absent bucket counts as not
  // existing.
  EXPECT_TRUE(Is(missing->Stat(ctx, "/x").error(), ErrNotExist));
  // "/typed" has an object at its plain key, but its content type makes it a folder, so the file
  // operations refuse it.
  EXPECT_TRUE(Is(fs->Remove(ctx, "/typed"), ErrNotFile));
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/typed", OpenCopyTarget).error(), ErrNotFile));
  // There is no object at the key "implied" itself, just one below it, so there is no file to
  // remove.
  EXPECT_TRUE(Is(fs->Remove(ctx, "/implied"), ErrNotExist));
  EXPECT_FALSE(dynamic_cast<Prober*>(fs.get())->Probe(ctx));
  EXPECT_TRUE(dynamic_cast<Prober*>(missing.get())->Probe(ctx));  // the store's error, unconverted
}

TEST_F(S3rverTest, FoldersTreeSizeAndRmdir) {
  ASSERT_OK(fs->Mkdir(ctx, "/t"));
  ASSERT_OK(putRaw("t/a", "12345"));
  ASSERT_OK(putRaw("t/s/b", "1234567"));
  // 5 bytes of "a" and 7 of "s/b"; the folder's marker is empty and adds nothing.
  EXPECT_EQ(*fs->TreeSize(ctx, "/t"), 12);
  EXPECT_TRUE(Is(fs->TreeSize(ctx, "/t/a").error(), ErrNotExist));  // a file resolved as a folder
  // A folder without a marker holding one object is not empty: it stays, with its object.
  ASSERT_OK(putRaw("one/x", "x"));
  EXPECT_TRUE(Is(fs->Rmdir(ctx, "/one"), ErrDirNotEmpty));
  EXPECT_EQ(get("/one/x"), "x");
  ASSERT_OK(fs->RemoveAll(ctx, "/t"));
  ASSERT_OK(fs->MkdirAll(ctx, "/m/n"));
  // RemoveAll took the marker "t/" along with the files, and MkdirAll left a marker for each level
  // of "/m/n".
  EXPECT_EQ(keys(), (std::vector<std::string>{"m/", "m/n/", "one/x"}));
  auto r = fs->ReadDir(ctx, "/m");
  ASSERT_TRUE(r);
  // The marker "m/" lies under the listed prefix too, but is the folder itself and not an entry,
  // so "n" alone is counted.
  ASSERT_EQ((*r)->Count(), 1);
  EXPECT_EQ((*r)->SvcName(), "vfs-s3-dir");
  EXPECT_TRUE((*r)->ListAll()[0]->IsDir());
  // The log lines name the S3 services and steps.
  std::set<std::string> lines;
  auto logged = make("s3://bkt/" + folder,
                     {WithLogCallback([&](Severity, std::string_view svc, std::string_view fn, std::string_view step,
                                          const Error&, TimePoint, int64_t, int64_t, const LogKVs&) {
                       lines.insert(std::string(svc) + " " + std::string(fn) + " " + std::string(step));
                     })});
  ASSERT_OK(logged->Mkdir(ctx, "/q"));
  ASSERT_TRUE(logged->TreeSize(ctx, "/m"));
  auto lr = logged->ReadDir(ctx, "/m");
  ASSERT_TRUE(lr);
  (*lr)->Sort(DirSortByName, Ascending);
  ASSERT_OK(logged->Rmdir(ctx, "/q"));
  for (const char* want :
       {"vfs-s3 Mkdir created", "vfs-s3 TreeSize sizeCalculated", "vfs-s3 Rmdir removed",
        "vfs-s3fs-dir NewS3FsDirReader done", "vfs-s3fs-dir Sort sorted", "vfs-s3 ReadDir return", "vfs-s3 sdk DEBUG"})
    EXPECT_TRUE(lines.count(want)) << want;
}

TEST_F(S3rverTest, MultipartWriteReadAtOffsets) {
  auto big = make("s3://bkt/" + folder, {WithUploadConcurrency(3), WithDownloadConcurrency(4)});
  // 20 MiB and 333 bytes make three parts of 8 MiB at most: two full ones and a last one of 4 MiB
  // and 333 bytes.
  const std::string data = randomBytes((20 << 20) + 333, 5);
  auto f = big->OpenFile(ctx, "/big.bin", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(f);
  // 700,000 does not divide the part size, so parts begin and end inside a write. substr shortens
  // the 30th and last write to the 671,853 bytes left.
  for (size_t off = 0; off < data.size(); off += 700000)
    ASSERT_FALSE((*f)->Write(std::string_view(data).substr(off, 700000)).err);
  // Close waits for the upload and returns its error, so the object can be looked up right after
  // it.
  ASSERT_OK((*f)->Close());
  EXPECT_EQ((*big->Stat(ctx, "/big.bin"))->Size(), static_cast<int64_t>(data.size()));
  const std::string all = get("/big.bin");
  EXPECT_EQ(all.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MiB.
  EXPECT_TRUE(all == data);
  EXPECT_TRUE(get("/big.bin", 1000) == data.substr(1000));
  auto r = fs->Open(ctx, "/big.bin", 1000);
  ASSERT_TRUE(r);
  // The file was opened at offset 1000, so this seek goes where the reader already stands and
  // succeeds; a move to 5 is refused, as the data comes through a stream.
  EXPECT_EQ(*(*r)->Seek(1000, 0), 1000);
  EXPECT_TRUE(Is((*r)->Seek(5, 0).error(), ErrOpNotSupported));
  ASSERT_OK((*r)->Close());
  // A writer closed with an error aborts the multipart upload: nothing is stored. s3rver 3.7
  // implements neither ListMultipartUploads nor AbortMultipartUpload (it keeps the parts), so
  // that no upload is left open is shown on the recorder (ACutMultipartUploadIsAborted).
  auto g = big->OpenFile(ctx, "/aborted.bin", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(g);
  // 17 MiB is two full parts and 1 MiB more, so the multipart upload is under way when the writer
  // breaks off.
  ASSERT_FALSE((*g)->Write(std::string_view(data).substr(0, 17 << 20)).err);
  // CloseWithError is called on the piped file's own type, so the handle is cast to it first.
  auto* pf = dynamic_cast<pipedfile::File*>(g->get());
  ASSERT_TRUE(pf);
  EXPECT_TRUE(pf->CloseWithError(Error::New("the source broke")));
  EXPECT_TRUE(Is(fs->Stat(ctx, "/aborted.bin").error(), ErrNotExist));
}

TEST_F(S3rverTest, FolderRenameOverThreePages) {
  // 2,500 objects, put in parallel: three pages of 1000 for the rename's listing.
  std::vector<std::thread> put;
  // The threads just count failures here; the assertion waits until they are joined.
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t)
    put.emplace_back([&, t] {
      // Thread t takes t, t + 8, t + 16 and so on, so each number is put once. Numbers divisible
      // by 5 go to "sub/": 500 objects there and 2,000 directly in "src/", which is why "o5" is
      // later read from "/dst/sub".
      for (int i = t; i < 2500; i += 8)
        if (putRaw("src/" + std::string(i % 5 == 0 ? "sub/" : "") + "o" + std::to_string(i), "d")) ++failed;
    });
  for (auto& t : put) t.join();
  ASSERT_EQ(failed, 0);
  ASSERT_OK(putRaw("src/", "", objectfs::DirContentType));
  ASSERT_OK(putRaw("src/sub/", "", objectfs::DirContentType));
  // Shares the letters "src" but not the prefix "src/", so a rename that listed without the slash
  // would move it as well.
  ASSERT_OK(putRaw("srcx", "not below the folder"));
  ASSERT_OK(fs->Rename(ctx, "/src", "/dst"));
  int moved = 0;
  for (const auto& k : keys()) {
    EXPECT_FALSE(k.starts_with("src/")) << k;
    // The two folder markers end in "/" and are left out, so the count is of the 2,500 files
    // alone.
    if (k.starts_with("dst/") && k.back() != '/') ++moved;
  }
  EXPECT_EQ(moved, 2500);
  EXPECT_EQ(get("/srcx"), "not below the folder");
  EXPECT_EQ(get("/dst/sub/o5"), "d");
}

// ---- against the recorder ----------------------------------------------------------------------

struct Recorded {
  // The path includes the query: the tests look for "list-type=2" and "uploadId=" in it to tell
  // requests apart.
  std::string method, path;
  std::map<std::string, std::string> headers;
  // The recorder's verdict on the request's signature; false unless the line says otherwise.
  bool sigOK = false;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("method", &Recorded::method), Field("path", &Recorded::path),
                         Field("headers", &Recorded::headers), Field("sigOK", &Recorded::sigOK));
  }
};

// Reads the recorder's log, one JSON object to a line. If the last line has no newline, nl is
// npos, the length passed to substr is more than is left, and substr stops at the end of the text.
std::vector<Recorded> parse(const std::string& lines) {
  std::vector<Recorded> out;
  size_t at = 0;
  while (at < lines.size()) {
    size_t nl = lines.find('\n', at);
    std::string line = lines.substr(at, nl - at);
    at = nl == std::string::npos ? lines.size() : nl + 1;
    if (line.empty()) continue;
    Recorded r;
    EXPECT_FALSE(utilz::DecodeJSON(line, r)) << line;
    out.push_back(std::move(r));
  }
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The recorder needs the same secret as the client below to check the signatures, so the two
    // must be changed together.
    rec = ts::StartS3Recorder("SECRET/with+chars", &why);
    if (!rec) {
      if (ts::PeersRequired()) FAIL() << why;
      GTEST_SKIP() << "recorder unavailable: " << why;
    }
    auto f = New({WithPermissionChecker(allPerms()), WithAccessKey("AKID"), WithAccessSecret("SECRET/with+chars"),
                  WithEndpoint(rec->endpoint()), WithLegacyPathStyle(true), WithEncryption("pass phrase"),
                  WithURL("s3://bkt/base")});
    ASSERT_TRUE(f) << f.error().Message();
    fs = *f;
  }
  // The whole log up to now, not just the requests since the last call.
  std::vector<Recorded> requests() { return parse(rec->Requests()); }

  std::unique_ptr<ts::S3Recorder> rec;
  VirtualFSPtr fs;
  Context ctx = Background();
  // Derived from the same pass phrase as the back end's option, so the headers can be compared
  // with it.
  const cloud::s3::SSEC key = cloud::s3::SSECFromPassphrase("pass phrase");
};

TEST_F(RecorderTest, SignaturesCustomerKeysAndCopySource) {
  // 16 bytes, so opening at offset 10 leaves the 6 bytes "abcdef".
  StringReader body("0123456789abcdef");
  ASSERT_OK(fs->ImportFromReader(ctx, body, "/dir/a b%c ü.txt"));
  auto f = fs->Open(ctx, "/dir/a b%c ü.txt", 10);
  ASSERT_TRUE(f);
  StringWriter w;
  EXPECT_FALSE(CopyContents(ctx, w, **f).err);
  EXPECT_EQ(w.out, "abcdef");
  IgnoreError((*f)->Close(), "the test checks the objects stored, not this close");
  ASSERT_OK(fs->Rename(ctx, "/dir/a b%c ü.txt", "/other/b.txt"));
  auto reqs = requests();
  ASSERT_FALSE(reqs.empty());
  bool sawCopy = false, sawRange = false, sawPut = false;
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.sigOK) << r.method << " " << r.path;
    EXPECT_EQ(r.headers.count("x-amz-checksum-crc32"), 0u) << "no checksums for a store other than Amazon's";
    const bool list = r.path.find("list-type=2") != std::string::npos;
    auto h = [&](const char* n) { return r.headers.count(n) ? r.headers.at(n) : std::string("<none>"); };
    // Listings and deletes do not read or write an object's content and go without the customer
    // key; the remaining requests must carry it.
    if (list || r.method == "DELETE") {
      EXPECT_EQ(h("x-amz-server-side-encryption-customer-key"), "<none>") << r.path;
      continue;
    }
    EXPECT_EQ(h("x-amz-server-side-encryption-customer-algorithm"), "AES256") << r.method << r.path;
    EXPECT_EQ(h("x-amz-server-side-encryption-customer-key"), key.key);
    EXPECT_EQ(h("x-amz-server-side-encryption-customer-key-md5"), key.keyMD5);
    if (h("x-amz-copy-source") != "<none>") {
      sawCopy = true;
      // The source is bucket and key, percent-encoded with the slashes kept: the space becomes
      // %20, the "%" itself %25, and "ü" its two UTF-8 bytes, %C3%BC.
      EXPECT_EQ(h("x-amz-copy-source"), "bkt/base/dir/a%20b%25c%20%C3%BC.txt");
      EXPECT_EQ(h("x-amz-metadata-directive"), "COPY");
      // A copy names the key twice, once to read the source and once, in the headers checked
      // above, to write the target.
      EXPECT_EQ(h("x-amz-copy-source-server-side-encryption-customer-key"), key.key);
      EXPECT_EQ(h("x-amz-copy-source-server-side-encryption-customer-key-md5"), key.keyMD5);
      EXPECT_EQ(h("x-amz-copy-source-server-side-encryption-customer-algorithm"), "AES256");
    } else {
      EXPECT_EQ(h("x-amz-copy-source-server-side-encryption-customer-key"), "<none>") << r.method << r.path;
    }
    if (r.method == "GET" && h("range") != "<none>") {
      sawRange = true;
      // An open at an offset asks for the rest of the object without naming its end.
      EXPECT_EQ(h("range"), "bytes=10-");
    }
    if (r.method == "PUT" && r.path.ends_with(".txt") && h("x-amz-copy-source") == "<none>") {
      sawPut = true;
      EXPECT_EQ(h("content-type"), "text/plain");
    }
  }
  // The checks above sit in branches; without these flags the test would pass even if no copy,
  // ranged read or upload had been sent.
  EXPECT_TRUE(sawCopy && sawRange && sawPut);
}

TEST_F(RecorderTest, ChosenErrorsAndOverwriteWithoutDelete) {
  // A status of 0 means that the row does not check it.
  const struct {
    const char* path;
    int status;
    bool notExist;
  } cases[] = {{"/err403", 403, false}, {"/nosuchkey", 0, true}, {"/err500", 500, false}};
  for (const auto& c : cases) {
    auto st = fs->Stat(ctx, c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(Is(st.error(), ErrNotExist), c.notExist) << c.path << ": " << st.error().Message();
    if (c.status) {
      EXPECT_EQ(cloud::ErrorStatus(st.error()), c.status) << st.error().Message();
    }
  }
  // A refused upload: Close fails with the store's refusal and nothing is reported written.
  auto f = fs->OpenFile(ctx, "/toolong-name", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(f) << f.error().Message();
  IgnoreError((*f)->Write("data"), "the test checks what the close does with a write in flight");
  Error closed = (*f)->Close();
  ASSERT_TRUE(closed);
  EXPECT_EQ(cloud::ServiceCode(closed), "KeyTooLongError") << closed.Message();
  // An overwrite sends no delete before its upload: the old object stays until the new one lands.
  StringReader first("old");
  ASSERT_OK(fs->ImportFromReader(ctx, first, "/w.txt"));
  StringReader second("new");
  ASSERT_OK(fs->ImportFromReader(ctx, second, "/w.txt"));
  // The log also holds the refused upload above: at 4 bytes it went up as one PutObject, so it had
  // no multipart upload to abort with a DELETE either.
  for (const auto& r : requests()) EXPECT_NE(r.method, "DELETE") << r.path;
}

// A writer closed with an error aborts its multipart upload: nothing is stored, no upload is
// completed and the store lists no open upload afterwards.
TEST_F(RecorderTest, ACutMultipartUploadIsAborted) {
  // The recorder keeps its open multipart uploads in this file; one that is aborted disappears
  // from it.
  const std::string uploads = rec->dir.path() + "/uploads.jsonl";
  // Reads the file anew at each call. A file that cannot be read counts as empty, so the wait
  // below can start before it exists.
  auto listed = [&] { return platform::ReadFile(uploads).value_or(std::string()); };
  auto f = fs->OpenFile(ctx, "/cut.bin", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(f) << f.error().Message();
  // More than one part, since smaller data would go up as a single PutObject and leave nothing to
  // abort. The 12,345 bytes beyond it wait in the open writer.
  ASSERT_FALSE((*f)->Write(randomBytes(PartSize + 12345, 3)).err);
  // The first part went up: the upload is open.
  (void)testsupport::WaitFor([&] { return listed().find("base/cut.bin") != std::string::npos; });
  // The result of the wait is not used; this check repeats it and prints the list if the upload
  // did not show up.
  ASSERT_NE(listed().find("base/cut.bin"), std::string::npos) << listed();
  auto* pf = dynamic_cast<pipedfile::File*>(f->get());
  ASSERT_TRUE(pf);
  EXPECT_TRUE(pf->CloseWithError(Error::New("the source broke")));
  EXPECT_TRUE(Is(fs->Stat(ctx, "/cut.bin").error(), ErrNotExist));
  EXPECT_EQ(listed(), "");
  int created = 0, aborted = 0, completed = 0;
  for (const auto& r : requests()) {
    // The upload id tells the steps apart: a POST without it creates the upload, a POST with it
    // completes it, and a DELETE with it aborts it.
    const bool ofUpload = r.path.find("uploadId=") != std::string::npos;
    if (r.method == "POST") ++(ofUpload ? completed : created);
    if (r.method == "DELETE" && ofUpload) {
      ++aborted;
      EXPECT_TRUE(r.sigOK) << r.path;
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(completed, 0);
}

// The checksum mode the back end chooses for Amazon's own service, shown on the client.
TEST_F(RecorderTest, ChecksumsWhenSupported) {
  cloud::s3::Config cfg;
  cfg.endpoint = rec->endpoint();
  cfg.pathStyle = true;
  cfg.creds = {"AKID", "SECRET/with+chars", ""};
  cfg.checksums = true;
  // Built directly, because the back end sends no checksums to the recorder's endpoint, which is
  // not one of Amazon's.
  cloud::s3::S3Client c(cfg, cloud::SharedClient({}));
  ASSERT_OK(c.PutObject(ctx, "bkt", "sum/abc", "abc", {}));
  ASSERT_OK(c.PutObject(ctx, "bkt", "sum/badsum", "abc", {}));
  StringWriter w;
  // Offset 0 with length -1 reads the object to its end.
  ASSERT_TRUE(c.GetObject(ctx, "bkt", "sum/abc", 0, -1, {}, w));
  EXPECT_EQ(w.out, "abc");
  StringWriter bad;
  // For this key the recorder's answer carries a checksum that does not fit the body, so the
  // client must fail the download although the request itself succeeded.
  auto r = c.GetObject(ctx, "bkt", "sum/badsum", 0, -1, {}, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("checksum mismatch"), std::string::npos) << r.error().Message();
  // The upload id is not used; the call is made for its POST, whose header is checked below.
  auto id = c.CreateMultipartUpload(ctx, "bkt", "sum/multi", {});
  for (const auto& q : requests()) {
    EXPECT_TRUE(q.sigOK) << q.path;
    if (q.method == "PUT") {
      // Both uploads hold "abc", so they share one value: the CRC bytes 35 24 41 C2 in Base64. The
      // name "badsum" affects the answer to the GET, not what the client sends.
      EXPECT_EQ(q.headers.at("x-amz-checksum-crc32"), "NSRBwg==");  // CRC-32 of "abc", big-endian
    }
    if (q.method == "POST") {
      EXPECT_EQ(q.headers.at("x-amz-checksum-algorithm"), "CRC32");
    }
    if (q.method == "GET") {
      EXPECT_EQ(q.headers.at("x-amz-checksum-mode"), "ENABLED");
    }
  }
  EXPECT_EQ(cloud::s3::ChecksumCRC32(""), "AAAAAA==");
}

}  // namespace
}  // namespace vorn::s3fs
