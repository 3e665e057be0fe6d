// azure_fs_test.cpp — payload reader, construction checks, the target URL option, the key
// derivation, and (against a recorder) the key headers and the copy-status states.
#include <gtest/gtest.h>

#include "cloud/util.h"
#include "tests/servers/servers.h"
#include "utilz/base64.h"
#include "vfsz/azurefs/azure_fs_impl.h"
#include "vfsz/gcsfs/gcs_fs_impl.h"

namespace vorn::azurefs {
namespace {

using namespace vfsz;

// Separates text that fails to decode (concurrencies 3) from text that decodes with fields absent
// (concurrencies 0). The fourth row has a good account name before a wrongly typed "insecure", and
// the name must not survive. The last row shows that keys match in any case and unknown ones are
// ignored.
TEST(AzurePayload, ReaderTable) {
  struct Row {
    const char* text;
    AzurePayload want;
  } rows[] = {
      {"", {"", "", "", "", false, 3, 3, "", ""}},
      {"{not json", {"", "", "", "", false, 3, 3, "", ""}},
      {"{}", {"", "", "", "", false, 0, 0, "", ""}},
      {R"({"account_name":"a","insecure":"yes"})", {"", "", "", "", false, 3, 3, "", ""}},
      {R"({"ACCOUNT_NAME":"a","Account_Key":"k","container_name":"c","endpoint":"e","insecure":true,
          "upload_concurrency":5,"download_concurrency":6,"sas_token":"sv=1","encryption_pass":"p","other":1})",
       {"a", "k", "c", "e", true, 5, 6, "sv=1", "p"}},
  };
  for (const auto& r : rows) {
    AzurePayload p = ValidAzurePayloadFromString(r.text);
    SCOPED_TRACE(r.text);
    EXPECT_EQ(p.AccountName, r.want.AccountName);
    EXPECT_EQ(p.AccountKey, r.want.AccountKey);
    EXPECT_EQ(p.ContainerName, r.want.ContainerName);
    EXPECT_EQ(p.Endpoint, r.want.Endpoint);
    EXPECT_EQ(p.Insecure, r.want.Insecure);
    EXPECT_EQ(p.UploadConcurrency, r.want.UploadConcurrency);
    EXPECT_EQ(p.DownloadConcurrency, r.want.DownloadConcurrency);
    EXPECT_EQ(p.SASToken, r.want.SASToken);
    EXPECT_EQ(p.EncryptionPass, r.want.EncryptionPass);
  }
}

// Each of the first four rows is stopped by a different check in New. The fifth passes them all
// and fails later, when the client is made from a key that is not Base64.
TEST(AzureNew, CheckOrder) {
  auto pc = NewPermissionChecker({{"/", AllPermissions()}});
  const std::string key = utilz::Base64Encode("0123456789abcdef");
  struct Row {
    std::vector<Option> opts;
    Error want;
  };
  // The position of a row matters: the loop treats indexes 0 to 3 as validation failures and the
  // rest as client failures, so a new row must respect that split.
  std::vector<Row> rows;
  rows.push_back({{}, ErrAccountNameEmpty});
  rows.push_back({{WithAccountName("a"), WithContainerName("c"), WithPermissionChecker(pc)}, ErrAccountKeyEmpty});
  rows.push_back({{WithAccountName("a"), WithSASToken("sv=1"), WithPermissionChecker(pc)}, ErrContainerNameEmpty});
  rows.push_back({{WithAccountName("a"), WithSASToken("sv=1"), WithContainerName("c")}, ErrPermCheckerNil});
  // The wanted error is only a filler; for this row the loop compares the log, not the error.
  rows.push_back(
      {{WithAccountName("a"), WithAccountKey("not base64!"), WithContainerName("c"), WithPermissionChecker(pc)},
       Error::New("any")});
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> logged;
    // The callback travels as an ordinary option, which works because New applies all options
    // before it checks them. It writes to logged by reference, and logged is declared before fs,
    // so it outlives it.
    rows[i].opts.insert(rows[i].opts.begin(),
                        WithLogCallback([&](Severity, std::string_view svc, std::string_view fn, std::string_view step,
                                            const Error&, TimePoint, int64_t, int64_t, const LogKVs&) {
                          logged.push_back(std::string(svc) + "/" + std::string(fn) + "/" + std::string(step));
                        }));
    auto fs = New(rows[i].opts);
    ASSERT_FALSE(fs) << i;
    if (i < 4) {
      EXPECT_TRUE(Is(fs.error(), rows[i].want)) << i << ": " << fs.error().Message();
      // Comparing the whole list also proves that nothing else was logged.
      EXPECT_EQ(logged, (std::vector<std::string>{"vfs-base/azurefs.New/validateOptions"}));
    } else {
      EXPECT_EQ(logged, (std::vector<std::string>{"vfs-base/azurefs.New/makeAzureClient"}));
    }
  }
  // Key and signature together: the signature is used; no request is made by New.
  auto fs = New({WithAccountName("acct"), WithAccountKey(key), WithSASToken("?sv=x&sig=y"), WithContainerName("c"),
                 WithEndpoint(""), WithPermissionChecker(pc)});
  ASSERT_TRUE(fs);
  // The downcast is valid because New creates an azureFS and returns it as its base.
  auto* az = static_cast<azureFS*>(fs->get());
  // WithEndpoint("") wiped the constructor's default, so this value can only come from New filling
  // it in again.
  EXPECT_EQ(az->endpoint, "blob.core.windows.net");
  // The token is appended unchanged, so its own "?" follows the one makeAzureClient adds. The blob
  // name goes before the query.
  EXPECT_EQ(az->azClient->BlobURL("b"), "https://acct.blob.core.windows.net/c/b??sv=x&sig=y");
  EXPECT_EQ(az->Name(), "vfs-azure");
  EXPECT_EQ(az->SvcName(), "vfs-base");
  EXPECT_TRUE(Is(az->Chmod(Background(), "/x", 0644), ErrVfsNotSupported));
  EXPECT_FALSE(az->SupportsAppend() || az->SupportsCombine());
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here and in
  // the copy checks further down.
  EXPECT_FALSE(az->Detach());
  EXPECT_EQ(*az->AbsPathInTargetFS("/x"), "azblob://c@blob.core.windows.net/x");
}

// All rows start from the same base, so a column that shows "pay", "pay.end" or "/pp" means the
// URL left that setting alone. The first row covers an upper-case scheme and path cleaning,
// "/a//b/../c/" to "/a/c". The last two, a foreign scheme and a port that is not a number, must
// change nothing.
TEST(AzureURL, OptionTable) {
  struct Row {
    const char* url;
    const char* container;
    const char* endpoint;
    const char* path;
    const char* account;
    bool insecure;
    int64_t up;
  } rows[] = {
      {"AZBLOB://cont@Host.Example:444/a//b/../c/?accountName=acc&insecure=true&uploadConcurrency=9", "cont",
       "Host.Example:444", "/a/c", "acc", true, 9},
      {"azblob://onlyhost/", "onlyhost", "pay.end", "", "pay", true, 2},
      {"azblob://h?insecure=1&uploadConcurrency=x&accountName=", "h", "pay.end", "/pp", "pay", false, 2},
      {"azblob://h?insecure=", "h", "pay.end", "/pp", "pay", true, 2},
      {"s3://bucket/x", "paycont", "pay.end", "/pp", "pay", true, 2},
      {"azblob://h:port/x", "paycont", "pay.end", "/pp", "pay", true, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    // Built directly and not through New: options only assign members, so no valid account or
    // client is needed.
    azureFS f;
    // The payload's values first, the target last.
    for (auto& o : {WithContainerName("paycont"), WithEndpoint("pay.end"), WithAccountName("pay"),
                    WithInsecureSkipVerify(true), WithUploadConcurrency(2), WithURL("azblob://paycont/pp")})
      o(f);
    WithURL(r.url)(f);
    EXPECT_EQ(f.containerName, r.container);
    EXPECT_EQ(f.endpoint, r.endpoint);
    EXPECT_EQ(f.containerPath(), r.path);
    EXPECT_EQ(f.accountName, r.account);
    EXPECT_EQ(f.insecureSkipVerify, r.insecure);
    EXPECT_EQ(f.uploadConcurrency, r.up);
  }
}

// The same pass phrase must give the same key in both back ends. Here it is held as Base64 text,
// there as the raw digest.
TEST(AzureKeys, DerivationMatchesGCS) {
  azureFS a;
  WithEncryption("pass phrase")(a);
  const std::string k = cloud::SHA256("pass phrase");
  EXPECT_EQ(a.cpkKey, utilz::Base64Encode(k));
  // A SHA-256 digest has 32 bytes, and Base64 turns each started group of 3 into 4 characters: 11
  // groups, 44 characters.
  EXPECT_EQ(a.cpkKey.size(), 44u);
  // The hash is taken over the raw 32 bytes of the key, not over its Base64 text.
  EXPECT_EQ(a.cpkKeyHash, utilz::Base64Encode(cloud::SHA256(k)));
  gcsfs::gcsFS g;
  gcsfs::WithEncryption("pass phrase")(g);
  EXPECT_EQ(g.encKey, k);
  // Applied to an object that already has a key, to show that an empty pass phrase clears both
  // members.
  WithEncryption("")(a);
  EXPECT_TRUE(a.cpkKey.empty() && a.cpkKeyHash.empty());
}

// Against the recorder: the key headers, the property read repeated without the key, and the
// copy-status states of a server-side copy.
TEST(AzureRecorder, KeyHeadersAndCopyStates) {
  std::string why;
  auto rec = testservers::StartAzureRecorder(&why);
  // Without the recorder the test is skipped, unless the environment demands its peers, in which
  // case it fails.
  if (!rec) {
    if (testservers::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto pc = NewPermissionChecker({{"/", AllPermissions()}});
  auto make = [&](const std::string& pass) {
    // The CA file is needed because the certificate is verified in any case. The port is part of
    // the endpoint, so it ends up in the host part of the container URL.
    return New({WithAccountName("rec"), WithAccountKey(utilz::Base64Encode("k")), WithContainerName("c"),
                WithEndpoint("blob.localhost:" + std::to_string(rec->port)), WithCABundle(rec->caFile),
                WithPermissionChecker(pc), WithEncryption(pass)});
  };
  auto keyed = make("pass phrase");
  ASSERT_TRUE(keyed);
  // Exercises headObject with a key set, including its second read without the key.
  auto st = (*keyed)->Stat(Background(), "/plain.txt");
  ASSERT_TRUE(st) << st.error().Message();
  const std::string reqs = rec->Requests();
  const std::string k = utilz::Base64Encode(cloud::SHA256("pass phrase"));
  EXPECT_NE(reqs.find("\"x-ms-encryption-key\": \"" + k + "\""), std::string::npos);
  EXPECT_NE(reqs.find("\"x-ms-encryption-algorithm\": \"AES256\""), std::string::npos);
  EXPECT_NE(reqs.find("\"x-ms-encryption-key-sha256\": \"" +
                      utilz::Base64Encode(cloud::SHA256(cloud::SHA256("pass phrase"))) + "\""),
            std::string::npos);

  // No pass phrase here, since a key would send doInternalBlobCopy down the client-side route and
  // the copy status would not be looked at.
  auto plain = make("");
  ASSERT_TRUE(plain);
  auto* az = static_cast<azureFS*>(plain->get());
  const Context ctx = Background();
  EXPECT_FALSE(az->doInternalBlobCopy(ctx, "src", "dst-now"));
  EXPECT_FALSE(az->doInternalBlobCopy(ctx, "src", "dst-pending"));
  Error failed = az->doInternalBlobCopy(ctx, "src", "dst-failed");
  EXPECT_EQ(failed.Message(), "copy failed with status: failed");
  // An empty status is not "pending", so the wait ends and the copy counts as failed, with nothing
  // after the colon.
  EXPECT_EQ(az->doInternalBlobCopy(ctx, "src", "dst-empty").Message(), "copy failed with status: ");
}

}  // namespace
}  // namespace vorn::azurefs
