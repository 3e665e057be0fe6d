// s3_test.cpp — the SigV4 signer against botocore's, the key derivation, the credential chain's
// files and environment, and the object calls against s3rver.
#include "cloud/s3.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "cloud/s3_transfer.h"
#include "cloud/util.h"
#include "tests/servers/servers.h"
#include "tests/support/command.h"
#include "utilz/base64.h"
#include "utilz/url.h"
#include "vfsz/vfsz/helpers.h"

namespace vorn::cloud::s3 {
namespace {

namespace ts = testservers;

// Quotes s as a JSON string. Only the quote and the backslash get an escape, so s must hold no
// control characters; UTF-8 bytes pass unchanged.
std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// Signs each row here and has sigv4_check.py, given the same request as JSON, print the
// Authorization value to compare with. Without botocore the test is skipped, or fails if
// PeersRequired.
TEST(SigV4, MatchesBotocore) {
  if (std::system("/usr/bin/python3 -c 'import botocore' 2>/dev/null") != 0) {
    if (ts::PeersRequired()) FAIL() << "python3-botocore is missing";
    GTEST_SKIP() << "python3-botocore is missing";
  }
  const Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  // One minute before midnight UTC, so a day taken from a zone east of UTC would be the 16th. The
  // amzdate text below names the same instant and must change with it.
  const TimePoint when = std::chrono::system_clock::from_time_t(1797379140);  // 2026-12-15T23:59:00Z
  // The rows cover an encoded path with a Range header, a query whose parameters are not in sorted
  // order, a path already holding %2B that must not be encoded twice, and a parameter with an
  // empty value.
  const struct {
    const char* method;
    std::string url;
    Headers extra;
  } rows[] = {
      {"GET", "http://127.0.0.1:4568/bkt/" + utilz::URIEscape("dir/a b%+ü.txt", true), {{"Range", "bytes=1000-"}}},
      {"GET", "http://127.0.0.1:4568/bkt?list-type=2&prefix=" + utilz::URIEscape("a b/") + "&max-keys=5", {}},
      {"PUT",
       "https://bkt.s3.eu-west-1.amazonaws.com/x%2By",
       {{"x-amz-copy-source", "bkt/a%20b%25"}, {"Content-Type", "text/plain"}}},
      {"POST", "http://127.0.0.1:4568/bkt/k?uploads=", {}},
  };
  for (const auto& r : rows) {
    Request req;
    req.method = r.method;
    req.url = r.url;
    req.headers = r.extra;
    SignV4(req, c, "eu-west-1", "s3", when, std::string(UnsignedPayload));
    std::string ours, headers;
    // The script gets the headers as they stand after signing, the payload hash included.
    // x-amz-date travels as amzdate, and the URL already names the host.
    for (const auto& [k, v] : req.headers) {
      if (k == "Authorization") {
        ours = v;
      } else if (k != "x-amz-date" && k != "Host") {
        headers += (headers.empty() ? "" : ",") + jsonText(k) + ":" + jsonText(v);
      }
    }
    std::string in = "{\"method\":" + jsonText(r.method) + ",\"url\":" + jsonText(r.url) + ",\"headers\":{" + headers +
                     "},\"access\":" + jsonText(c.accessKey) + ",\"secret\":" + jsonText(c.secret) +
                     ",\"region\":\"eu-west-1\",\"amzdate\":\"20261215T235900Z\"}";
    EXPECT_EQ(ours,
              testsupport::RunProgram({"/usr/bin/python3", ts::ServersDir() + "/sigv4_check.py"}, {.input = in}).line())
        << r.url;
  }
}

// A service answer carries the coarse code of its status; the text is the same either way.
TEST(HTTPError, StatusGivesTheCode) {
  const std::pair<int, ErrorCode> rows[] = {
      {400, ErrorCode::Invalid},  {401, ErrorCode::Permission},    {403, ErrorCode::Permission},
      {404, ErrorCode::NotFound}, {409, ErrorCode::AlreadyExists}, {429, ErrorCode::ResourceExhausted},
      {500, ErrorCode::Internal}, {503, ErrorCode::Unavailable},   {504, ErrorCode::Deadline},
      {200, ErrorCode::Unknown},  {412, ErrorCode::Unknown},
  };
  for (const auto& [status, want] : rows) {
    Error e = MakeHTTPError("s3", HTTPError{status, "Code", "said", "GET", "http://h/b/k"});
    EXPECT_EQ(Code(e), want) << status;
    EXPECT_EQ(e.Message(), "s3 GET http://h/b/k: " + std::to_string(status) + " Code: said");
  }
}

TEST(SSEC, Derivation) {
  SSEC s = SSECFromPassphrase("pass phrase");
  EXPECT_EQ(s.algo, "AES256");
  EXPECT_EQ(s.key, utilz::Base64Encode(SHA256("pass phrase")));
  // Base64 turns every 3 bytes, or a last shorter group, into 4 characters: a 32-byte digest makes
  // 11 groups and 44 characters, a 16-byte MD5 makes 6 groups and 24.
  EXPECT_EQ(s.key.size(), 44u);
  EXPECT_EQ(s.keyMD5.size(), 24u);
  EXPECT_TRUE(SSECFromPassphrase("").empty());
}

TEST(Credentials, EnvironmentThenSharedFiles) {
  testsupport::TempDir d;
  std::ofstream(d.path() + "/credentials") << "[default]\naws_access_key_id = DEF\naws_secret_access_key = s1\n"
                                              "[team]\naws_access_key_id=TEAM\naws_secret_access_key=s2\n";
  // The config file names its section with the word profile in front, the credentials file uses
  // the bare name. Only this file has cfg, so that row shows that the second file is searched too.
  std::ofstream(d.path() + "/config") << "[profile cfg]\naws_access_key_id = CFG\naws_secret_access_key = s3\n";
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (d.path() + "/credentials").c_str(), 1);
  ::setenv("AWS_CONFIG_FILE", (d.path() + "/config").c_str(), 1);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  ::unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  Client http;
  ChainSettings cs;
  cs.containerEndpoint = cs.instanceEndpoint = "http://127.0.0.1:9";  // never a link-local address
  const struct {
    const char* profile;
    const char* want;
  } rows[] = {{"default", "DEF"}, {"team", "TEAM"}, {"cfg", "CFG"}, {"nobody", ""}};
  // For nobody, neither file has a section, and the failed result counts as an empty key in the
  // comparison.
  for (const auto& r : rows) {
    ::setenv("AWS_PROFILE", r.profile, 1);
    auto c = ResolveCredentials(Background(), cs, http);
    EXPECT_EQ(c ? c->accessKey : std::string(), r.want) << r.profile;
  }
  ::setenv("AWS_ACCESS_KEY_ID", "ENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "se", 1);
  ::setenv("AWS_SESSION_TOKEN", "tok", 1);
  // AWS_PROFILE still says nobody from the last row, so these values can only come from the
  // variables just set.
  auto c = ResolveCredentials(Background(), cs, http);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->accessKey, "ENV");
  EXPECT_EQ(c->sessionToken, "tok");
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                        "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"})
    ::unsetenv(v);
}

// s3rver with the bucket "bkt", and cfg set to reach it path-style with its keys.
class S3rver : public ::testing::Test {
 protected:
  // FAIL and GTEST_SKIP both return from SetUp, and GoogleTest then leaves the test body out, so
  // no test runs with srv_ null.
  void SetUp() override {
    std::string why;
    srv_ = ts::StartS3rver({"bkt"}, &why);
    if (!srv_) {
      if (ts::PeersRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    cfg.endpoint = srv_->endpoint();
    cfg.pathStyle = true;
    cfg.creds = {"S3RVER", "S3RVER", ""};
  }

  std::unique_ptr<ts::S3rver> srv_;
  Config cfg;
};

// One run through the object calls in which later steps count on the objects that earlier ones
// left, so a put added or moved can change the listings checked below.
TEST_F(S3rver, ObjectCalls) {
  S3Client c(cfg, SharedClient({}));
  const Context ctx = Background();
  const std::string key = "dir/a b%+ü.txt";
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here, whereas a Result
  // is true on success.
  ASSERT_FALSE(c.PutObject(ctx, "bkt", key, "0123456789", {"text/plain", "", {}}));
  auto h = c.HeadObject(ctx, "bkt", key, {});
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->size, 10);
  EXPECT_EQ(h->contentType, "text/plain");
  vfsz::StringWriter w;
  ASSERT_TRUE(c.GetObject(ctx, "bkt", key, 4, -1, {}, w));
  EXPECT_EQ(w.out, "456789");
  // s3rver reads the copy source with decodeURI, which leaves "%2B" undecoded, so its copy source
  // here holds a space, "%" and non-ASCII text but no "+".
  const std::string copyKey = "dir/a b%ü.txt";
  ASSERT_FALSE(c.PutObject(ctx, "bkt", copyKey, "copied", {}));
  Error ce = c.CopyObject(ctx, "bkt", copyKey, "copy/" + copyKey, {}, {});
  ASSERT_FALSE(ce) << ce.Message();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c.PutObject(ctx, "bkt", "dir/f" + std::to_string(i), "x", {}));
  // All keys so far lie under dir/ or copy/, so with the delimiter they fold into common prefixes
  // and no object is listed at the top.
  auto l = c.ListObjectsV2(ctx, "bkt", "", "/", 0, "");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_NE(std::find(l->commonPrefixes.begin(), l->commonPrefixes.end(), "dir/"), l->commonPrefixes.end());
  EXPECT_TRUE(l->contents.empty());
  std::vector<std::string> keys;
  std::string token;
  // Two keys a page: the two odd names and f0 to f2 make five, in pages of 2, 2 and 1. An empty
  // token marks the last page.
  do {
    auto p = c.ListObjectsV2(ctx, "bkt", "dir/", "", 2, token);
    ASSERT_TRUE(p) << p.error().Message() << " token " << token;
    for (auto& o : p->contents) keys.push_back(o.key);
    token = p->nextToken;
  } while (!token.empty());
  EXPECT_EQ(keys.size(), 5u);
  vfsz::StringWriter copied;
  ASSERT_TRUE(c.GetObject(ctx, "bkt", "copy/" + copyKey, 0, -1, {}, copied));
  EXPECT_EQ(copied.out, "copied");
  // Multipart: two parts of 5 MiB and a short last one, read back whole.
  auto id = c.CreateMultipartUpload(ctx, "bkt", "big", {});
  ASSERT_TRUE(id) << id.error().Message();
  std::string data;
  std::vector<std::pair<int, std::string>> parts;
  // S3 wants at least 5 MiB in every part but the last. Each part is filled with a letter of its
  // own (b, c, d), so parts joined in the wrong order would show.
  for (int n = 1; n <= 3; ++n) {
    std::string part(n < 3 ? 5 << 20 : 1000, static_cast<char>('a' + n));
    auto etag = c.UploadPart(ctx, "bkt", "big", *id, n, part, {});
    ASSERT_TRUE(etag) << etag.error().Message();
    parts.emplace_back(n, *etag);
    data += part;
  }
  ASSERT_FALSE(c.CompleteMultipartUpload(ctx, "bkt", "big", *id, parts));
  vfsz::StringWriter all;
  ASSERT_TRUE(c.GetObject(ctx, "bkt", "big", 0, -1, {}, all));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 10 MiB.
  EXPECT_TRUE(all.out == data);
  ASSERT_FALSE(c.DeleteObject(ctx, "bkt", key));
  Error gone = c.HeadObject(ctx, "bkt", key, {}).error();
  EXPECT_EQ(ErrorStatus(gone), 404);
  EXPECT_EQ(Code(gone), ErrorCode::NotFound);
  // A wrong access key id: the store's own code reaches the caller.
  Config bad = cfg;
  bad.creds = {"NOSUCHKEY", "x", ""};
  Error refused = S3Client(bad, SharedClient({})).ListObjectsV2(ctx, "bkt", "", "", 0, "").error();
  EXPECT_EQ(ServiceCode(refused), "InvalidAccessKeyId") << refused.Message();
  EXPECT_EQ(ErrorStatus(refused), 403);
  EXPECT_EQ(Code(refused), ErrorCode::Permission);
}

// The transfer manager's upload cuts writes of any size into whole parts (1 MiB and 37 bytes: ten
// parts of 100 KiB and a short one), whatever their boundaries, and sends a small object as one put.
TEST_F(S3rver, UploadWriterCutsOddWrites) {
  S3Client c(cfg, SharedClient({}));
  TransferSettings small;
  small.threshold = 300 << 10;
  small.partSize = 100 << 10;
  small.concurrency = 2;
  for (size_t size : {size_t{1000}, (size_t{1} << 20) + 37}) {
    std::string data(size, '\0');
    // The pattern repeats after 32768 bytes, which does not divide the part size of 102400, so two
    // neighbouring parts differ and a swap would show.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 7);
    const std::string key = "w" + std::to_string(size);
    UploadWriter w(c, Background(), "bkt", key, {}, small);
    // Writes of 7919 bytes do not line up with the parts. The 39th brings the buffer to 308841
    // bytes, past the threshold of 307200: three parts go out and 1641 bytes start the next
    // buffer.
    for (size_t off = 0; off < size; off += 7919) ASSERT_FALSE(w.Write(std::string_view(data).substr(off, 7919)).err);
    ASSERT_FALSE(w.Close());
    vfsz::StringWriter back;
    ASSERT_TRUE(c.GetObject(Background(), "bkt", key, 0, -1, {}, back));
    EXPECT_TRUE(back.out == data) << size;
  }
}

}  // namespace
}  // namespace vorn::cloud::s3
