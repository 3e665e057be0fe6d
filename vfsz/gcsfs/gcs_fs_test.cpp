// gcs_fs_test.cpp — payload reader, construction checks and the target URL option of the GCS back end.
#include <gtest/gtest.h>

#include "vfsz/gcsfs/gcs_fs_impl.h"

namespace vorn::gcsfs {
namespace {

using namespace vfsz;

// Two kinds of missing concurrency are told apart: text that does not decode, such as a cut-off
// array or a number for the bucket name, gives 3 and 3, while "{}" decodes and leaves both at 0.
// The fourth row shows that keys match in either case and unknown ones are skipped.
TEST(GCSPayload, ReaderTable) {
  const struct {
    const char* text;
    const char* bucket;
    const char* path;
    int64_t up, down;
  } rows[] = {
      {"", "", "", 3, 3},
      {"[1,2", "", "", 3, 3},
      {"{}", "", "", 0, 0},
      {R"({"Bucket_Name":"b","bucket_path":"p","upload_concurrency":4,"download_concurrency":5,"x":[]})", "b", "p", 4,
       5},
      {R"({"bucket_name":7})", "", "", 3, 3},
  };
  for (const auto& r : rows) {
    GCSPayload p = ValidGCSPayloadFromString(r.text);
    EXPECT_EQ(p.BucketName, r.bucket) << r.text;
    EXPECT_EQ(p.BucketPath, r.path) << r.text;
    EXPECT_EQ(p.UploadConcurrency, r.up) << r.text;
    EXPECT_EQ(p.DownloadConcurrency, r.down) << r.text;
  }
}

TEST(GCSNew, CheckOrderAndCredentials) {
  auto pc = NewPermissionChecker({{"/", AllPermissions()}});
  // Bucket name and checker are both missing here, and the bucket error has to win; the next line
  // leaves just the checker missing.
  EXPECT_TRUE(Is(New({}).error(), ErrBucketNameEmpty));
  EXPECT_TRUE(Is(New({WithBucketName("b")}).error(), ErrPermCheckerNil));
  // A malformed or unusable credentials document fails New itself.
  for (const char* doc : {"{", R"({"type":"service_account","client_email":"x","private_key":"nope","token_uri":"t"})",
                          R"({"type":"authorized_user"})"}) {
    auto fs = New({WithBucketName("b"), WithPermissionChecker(pc), WithCredentialsJSON(doc)});
    EXPECT_FALSE(fs) << doc;
  }
  // Default discovery reaches the metadata server only when a request needs a token.
  auto fs = New({WithBucketName("b"), WithBucketPath("a/b/"), WithPermissionChecker(pc),
                 WithMetadataHost("http://127.0.0.1:9"), WithEndpointOverride("http://127.0.0.1:9")});
  ASSERT_TRUE(fs) << fs.error().Message();
  auto* g = static_cast<gcsFS*>(fs->get());
  EXPECT_EQ(g->bucketPath(), "/a/b");
  EXPECT_EQ(*g->AbsPathInTargetFS("/x"), "gs://b/a/b/x");
  // The ".." cancels "a", the result gains a leading slash and the trailing one goes.
  EXPECT_EQ(*g->RelPath("a/../x/"), "/x");
  EXPECT_TRUE(Is(g->Truncate(Background(), "/x", 0), ErrVfsNotSupported));
  EXPECT_FALSE(g->SupportsAppend() || g->SupportsCombine());
  // An Error tests true when it is set, so Probe has to fail here while Detach below has to
  // succeed.
  EXPECT_TRUE(g->Probe(Background()));  // nothing listens there
  EXPECT_FALSE(g->Detach());
}

// Each row starts from bucket "pay", path "/pp" and concurrencies of 2. A ".." path cleans to
// empty and still replaces "/pp", whereas a URL without a path keeps it; numbers that do not parse
// keep 2. Another scheme or a bad port leaves all four settings alone.
TEST(GCSURL, OptionTable) {
  const struct {
    const char* url;
    const char* bucket;
    const char* path;
    int64_t up, down;
  } rows[] = {
      {"GS://user@Bucket:1/a/./b/?uploadConcurrency=-4&downloadConcurrency=7", "Bucket:1", "/a/b", -4, 7},
      {"gs://b2/..", "b2", "", 2, 2},
      {"gs://b3?uploadConcurrency=x&downloadConcurrency=", "b3", "/pp", 2, 2},
      {"azblob://c@e/x", "pay", "/pp", 2, 2},
      {"gs://b:x/y", "pay", "/pp", 2, 2},
  };
  for (const auto& r : rows) {
    gcsFS f;
    for (auto& o : {WithBucketName("pay"), WithBucketPath("/pp"), WithUploadConcurrency(2), WithDownloadConcurrency(2)})
      o(f);
    WithURL(r.url)(f);
    EXPECT_EQ(f.bucketName, r.bucket) << r.url;
    EXPECT_EQ(f.bucketPath(), r.path) << r.url;
    EXPECT_EQ(f.uploadConcurrency, r.up) << r.url;
    EXPECT_EQ(f.downloadConcurrency, r.down) << r.url;
  }
}

}  // namespace
}  // namespace vorn::gcsfs
