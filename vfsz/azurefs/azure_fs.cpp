// azure_fs.cpp — payload, options, construction and the container operations of the Azure back end.
#include <thread>

#include "base/format.h"
#include "cloud/mime.h"
#include "cloud/util.h"
#include "utilz/json.h"
#include "utilz/url.h"
#include "vfsz/azurefs/azure_fs_impl.h"
#include "vfsz/filepipe/file_pipe.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::azurefs {

using namespace vfsz;
namespace az = cloud::azure;

// The pointer argument is not read; its type alone selects this overload. A JSON key and its
// member are tied together only here, so a new payload member needs an entry.
auto JsonFields(const AzurePayload*) {
  using utilz::Field;
  return utilz::Fields(
      Field("account_name", &AzurePayload::AccountName), Field("account_key", &AzurePayload::AccountKey),
      Field("container_name", &AzurePayload::ContainerName), Field("endpoint", &AzurePayload::Endpoint),
      Field("insecure", &AzurePayload::Insecure), Field("upload_concurrency", &AzurePayload::UploadConcurrency),
      Field("download_concurrency", &AzurePayload::DownloadConcurrency), Field("sas_token", &AzurePayload::SASToken),
      Field("encryption_pass", &AzurePayload::EncryptionPass));
}

namespace {

objectfs::Object toObject(std::string name, const az::BlobProperties& p) {
  return objectfs::Object{std::move(name), p.contentLength, p.lastModified, p.contentType, p.metadata};
}

}  // namespace

AzurePayload ValidAzurePayloadFromString(const std::string& text) {
  AzurePayload p;
  if (Error err = utilz::DecodeJSON(text, p)) {
    // A failed decode can leave some members filled, so all are reset before the defaults go in. A
    // text that decodes keeps what it says: "{}" leaves both concurrencies 0, not 3.
    p = AzurePayload{};
    p.UploadConcurrency = 3;
    p.DownloadConcurrency = 3;
  }
  return p;
}

// Either mark is enough. The content type must match exactly, while the metadata is lower-cased
// first, so "Hdi_IsFolder" = "TRUE" also counts.
bool hasDirIndicators(const std::string& contentType, const std::map<std::string, std::string>& md) {
  if (contentType == objectfs::DirContentType) return true;
  for (const auto& [k, v] : md)
    if (cloud::ToLower(k) == "hdi_isfolder" && cloud::ToLower(v) == "true") return true;
  return false;
}

// Like the setters below, it captures its value by copy, so the option can outlive the argument
// and be applied more than once. New runs options in order, and a later one overwrites an earlier
// one.
Option WithAccountName(std::string v) {
  return [v](azureFS& f) { f.accountName = v; };
}
Option WithAccountKey(std::string v) {
  return [v](azureFS& f) { f.accountKey = v; };
}
Option WithSASToken(std::string v) {
  return [v](azureFS& f) { f.sasToken = v; };
}
Option WithContainerName(std::string v) {
  return [v](azureFS& f) { f.containerName = v; };
}
Option WithEndpoint(std::string v) {
  return [v](azureFS& f) { f.endpoint = v; };
}
Option WithInsecureSkipVerify(bool v) {
  return [v](azureFS& f) { f.insecureSkipVerify = v; };
}
Option WithUploadConcurrency(int64_t v) {
  return [v](azureFS& f) { f.uploadConcurrency = v; };
}
Option WithDownloadConcurrency(int64_t v) {
  return [v](azureFS& f) { f.downloadConcurrency = v; };
}
Option WithPermissionChecker(PermissionCheckerPtr p) {
  return [p](azureFS& f) { f.permsRef() = p; };
}
Option WithLogCallback(LogCB cb) {
  return [cb](azureFS& f) { f.setLog(cb); };
}
Option WithCABundle(std::string path) {
  return [path](azureFS& f) { f.caBundle = path; };
}

// The derivation runs once, outside the lambda, so the option holds the key and its hash but not
// the pass phrase. An empty cpkKey is what headObject and doInternalBlobCopy take as "no customer
// key".
Option WithEncryption(const std::string& pass) {
  az::CPK k = az::CPKFromPassphrase(pass);
  return [k](azureFS& f) {
    f.cpkKey = k.key;
    f.cpkKeyHash = k.keySHA256;
  };
}

Option WithURL(const std::string& target) {
  return [target](azureFS& f) {
    auto u = utilz::ParseURL(target);
    // A text that does not parse or has another scheme leaves every setting as earlier options put
    // it.
    if (!u || u->scheme != "azblob") return;
    utilz::URLNameAndEndpoint(*u, f.containerName, f.endpoint);
    if (auto p = utilz::URLPrefixPath(u->path)) f.containerPath() = *p;
    if (auto v = u->QueryValue("accountName")) f.accountName = *v;
    if (auto v = u->QueryValue("insecure")) f.insecureSkipVerify = utilz::URLFlag(*v);
    // A value that is not a number is ignored: "uploadConcurrency=x" keeps the earlier setting.
    if (auto n = utilz::URLQueryInt(*u, "uploadConcurrency")) f.uploadConcurrency = *n;
    if (auto n = utilz::URLQueryInt(*u, "downloadConcurrency")) f.downloadConcurrency = *n;
  };
}

// The profile fixes how the shared object tree behaves and logs for this store. Its store name
// stays empty here because the container is not known until the options have run; makeAzureClient
// fills it in.
azureFS::azureFS()
    : objectFS(objectfs::Profile{
          .name = "vfs-azure",
          .dirSvc = "vfs-azure-dir",
          .remoteKey = "azureAbsPath",
          .objKey = "cleanPathInAzure",
          .tag = "Azure",
          .store = "",
          .opSvc = "vfs-base",
          .readerSvc = "",
          .does =
              {
                  .folderSearchAllPages = true,
                  .listPageSize = 5000,
                  .treeSizeUnderCaller = false,
                  .rmdirListsFlat = true,
                  .removeAllPageByPage = true,
                  .removeOfVanishedFails = true,
                  .dirObjectSizes = true,
                  .prefixesCarryListTime = false,
                  .listErrorNamesPrefix = true,
                  .renameMode = objectfs::RenameMode::PageByPage,
                  .renamePageSize = 2,
                  .renameUnderCaller = false,
              },
          .logs =
              {
                  .resolveSvc = "vfs-azure",
                  .statKey = "azBlobAbsPath",
                  .storeKey = "container",
                  .probeStep = "NewListBlobsHierarchyPager",
                  .dirReaderFn = "NewAzureFsDirReader",
                  .folderSearchStep = "flatPager",
                  .copyStep = "doInternalBlobCopy",
                  .deleteStep = "Delete",
                  .importFileStep = "IsDir",
                  .importMkdirStep = "os.MkdirAll",
                  .copyMkdirStep = "targetVfs.MkdirAll",
                  .downloadStep = "DownloadStream",
                  .uploadStep = "UploadStream",
                  .transferOk = SevError,
                  .transferFailed = SevError,
                  .timed = true,
                  .resolveDetail = true,
                  .pathPairs = true,
                  .outcomeSteps = false,
                  .reportsExistingDir = true,
                  .reportsRmdirRefusal = false,
                  .dirReaderInfo = true,
              },
      }) {
  // Covers the case where no option names an endpoint; New repeats it for an option that sets an
  // empty one.
  endpoint = std::string(az::DefaultEndpointSuffix);
}

// The transfers are stopped here and not left to the base class: once this body ends, azClient is
// destroyed and calls to download or upload no longer reach this class.
azureFS::~azureFS() { stopTransfers(); }

// The steps depend on their order: options first, then the checks, then the defaults and path
// clean-up, and last the client, whose URL is built from the finished settings.
Result<VirtualFSPtr> New(std::vector<Option> opts) {
  auto fs = std::make_shared<azureFS>();
  for (auto& o : opts) o(*fs);
  Error err;
  // The first missing setting decides the error. An account key or a SAS token is enough; neither
  // is tested for its form here, so a malformed key gets past this and fails in makeAzureClient.
  if (fs->accountName.empty())
    err = ErrAccountNameEmpty;
  else if (fs->accountKey.empty() && fs->sasToken.empty())
    err = ErrAccountKeyEmpty;
  else if (fs->containerName.empty())
    err = ErrContainerNameEmpty;
  else if (!fs->permsRef())
    err = ErrPermCheckerNil;
  if (err) {
    // Logging goes through the half-built object, so a callback given as an option already
    // receives this line.
    fs->Log(SevError, "vfs-base", "azurefs.New", "validateOptions", err, {}, 0, 0, {});
    return Unexpected(err);
  }
  // Empty and "/" are left alone. Other paths are cleaned and must start with a slash, so "a/b"
  // ends up as "/a/b".
  if (std::string& cp = fs->containerPath(); !cp.empty() && cp != "/") {
    cp = CleanPath(cp);
    if (cp[0] != '/') cp.insert(cp.begin(), '/');
  }
  if (fs->endpoint.empty()) fs->endpoint = std::string(az::DefaultEndpointSuffix);
  if (Error e = fs->makeAzureClient()) {
    fs->Log(SevError, "vfs-base", "azurefs.New", "makeAzureClient", e, {}, 0, 0, {});
    return Unexpected(e);
  }
  return std::static_pointer_cast<VirtualFS>(fs);
}

Error azureFS::makeAzureClient() {
  // The constructor ran before the options, so this is the first point where the profile can learn
  // the container name.
  prof_.store = containerName;
  std::string url = Sprintf("https://%s.%s/%s", accountName, endpoint, containerName);
  cloud::Settings hs;
  hs.caBundle = caBundle;
  // The server certificate is verified whatever "insecure" says.
  auto http = cloud::SharedClient(hs);
  // A SAS token takes precedence: when both are set, the account key is not used. The token
  // becomes part of the container URL, so blob URLs built from it carry the signature too.
  if (!sasToken.empty()) {
    url += (url.find('?') == std::string::npos ? "?" : "&") + sasToken;
    auto c = az::ContainerClient::NewWithSAS(url, http);
    if (!c) {
      // A failure in this branch is logged twice, here and by New; the shared key branch below
      // leaves logging to New.
      Log(SevError, "vfs-azure", "makeAzureClient", "NewClientWithNoCredential", c.error(), {}, 0, 0, {});
      return c.error();
    }
    azClient = *c;
    return {};
  }
  auto c = az::ContainerClient::NewWithSharedKey(url, accountName, accountKey, http);
  if (!c) return c.error();
  azClient = *c;
  return {};
}

Result<objectfs::Object> azureFS::headObject(const std::string& key) {
  // The method receives no context from its caller, so it sets its own limit. The 30 seconds cover
  // both reads below together, not each one.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto p = azClient->GetProperties(ctx, key, cpk());
  // A blob stored without a customer key is refused when the key is sent, so the read is repeated
  // without it. That lets plain blobs be looked up even when encryption is configured.
  if (!p && !cpkKey.empty() && cloud::ServiceCode(p.error()) == "BlobDoesNotUseCustomerSpecifiedEncryption")
    p = azClient->GetProperties(ctx, key, {});
  cancel();
  if (!p) {
    Log(SevError, "vfs-azure", "headObject", "GetProperties", p.error(), {}, 0, 0, {LKV("key", key)});
    return Unexpected(p.error());
  }
  Log(SevDebug, "vfs-azure", "headObject", "done", {}, {}, 0, 0, {LKV("key", key)});
  return toObject(key, *p);
}

// Accepts the service's own not-found errors as well as the general ErrNotExist; an empty error is
// not "missing".
bool azureFS::isNotExist(const Error& err) {
  if (!err) return false;
  return az::IsNotFound(err) || Is(err, ErrNotExist);
}

// Fetches one page per call. The caller passes the returned next back in to continue where this
// page ended.
Result<objectfs::Page> azureFS::listPage(const Context& ctx, const std::string& prefix, const std::string& delimiter,
                                         int pageSize, const std::string& next) {
  az::ListOptions o;
  o.prefix = prefix;
  o.delimiter = delimiter;
  o.maxResults = pageSize;
  o.marker = next;
  // The metadata has to come with the listing, since isDirObject looks for "hdi_isfolder" there;
  // without it, a folder marked only by metadata would look like a file.
  o.metadata = true;
  auto p = azClient->ListBlobs(ctx, o);
  if (!p) return Unexpected(p.error());
  objectfs::Page out;
  for (auto& b : p->blobs)
    out.objects.push_back(
        {std::move(b.name), b.contentLength, b.lastModified, std::move(b.contentType), std::move(b.metadata)});
  out.prefixes = std::move(p->prefixes);
  out.next = std::move(p->nextMarker);
  return out;
}

// A folder is an empty blob with both marks that hasDirIndicators accepts. upload sets the same
// pair for a directory marker, so the two places must stay in step.
Error azureFS::writeMarker(const Context& ctx, const std::string& key) {
  az::UploadOptions o;
  o.contentType = objectfs::DirContentType;
  o.metadata = {{"hdi_isfolder", "true"}};
  o.cpk = cpk();
  return azClient->PutBlob(ctx, key, "", o);
}

Error azureFS::deleteObject(const Context& ctx, const std::string& key) { return azClient->Delete(ctx, key); }

bool azureFS::isDirObject(const objectfs::Object& o) { return hasDirIndicators(o.contentType, o.metadata); }

// copied is written on success only; after a failure the caller's value is unchanged.
Error azureFS::download(const Context& ctx, const std::string& key, int64_t offset, Writer& sink,
                        const std::function<void()>&, int64_t* copied) {
  auto n = azClient->Download(ctx, key, offset, cpk(), sink);
  if (!n) return n.error();
  *copied = *n;
  return {};
}

Result<int64_t> azureFS::upload(const Context& ctx, const std::string& key, Reader& src, bool dirMarker,
                                const std::string& path) {
  az::UploadOptions o;
  // Blocks of 1 MiB (1,048,576 bytes).
  o.blockSize = 1 << 20;
  o.concurrency = uploadConcurrency;
  o.cpk = cpk();
  if (dirMarker) {
    o.contentType = objectfs::DirContentType;
    o.metadata = {{"hdi_isfolder", "true"}};
  } else {
    // The type follows from the extension in path, not from the content or the key.
    o.contentType = cloud::ContentTypeByExtension(path);
  }
  return azClient->Upload(ctx, key, src, o);
}

Error azureFS::copyObject(const Context& ctx, const std::string& srcKey, const std::string& dstKey) {
  return doInternalBlobCopy(ctx, srcKey, dstKey);
}

// Returns only when the copy has ended, so a caller may delete the source after success. With a
// customer key it takes the client-side route, because the copy request below passes no key, while
// a download and an upload can.
Error azureFS::doInternalBlobCopy(const Context& ctx, const std::string& src, const std::string& dst) {
  if (!cpkKey.empty()) return doClientSideBlobCopy(ctx, src, dst);
  auto st = azClient->StartCopyFromURL(ctx, dst, azClient->BlobURL(src));
  if (!st) return st.error();
  std::string status = *st;
  // Each server-side copy waits these 20 ms, even one already reported as finished. A pending one
  // is first polled about 120 ms after the reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Counts failed polls over the whole wait and is not reset by a good one: failures at polls 1, 4
  // and 7 end the copy at the seventh.
  int failures = 0;
  while (status == "pending") {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto p = azClient->GetProperties(ctx, dst, {});
    if (!p) {
      // A cancelled context gives up at the first failed poll, without using the remaining tries.
      if (ctx.Err() || ++failures >= 3) return p.error();
      continue;
    }
    status = p->copyStatus;
  }
  // Whatever is neither "pending" nor "success" is a failure, an empty status included, and the
  // status goes into the message.
  if (status == "success") return {};
  return Errorf(objectfs::CopyFailedFormat, status);
}

// Streams the blob through a pipe: a second thread downloads into the writer while this thread
// uploads from the reader. Each side closes its end with its result, so a failure on one side also
// ends the other.
Error azureFS::doClientSideBlobCopy(const Context& ctx, const std::string& src, const std::string& dst) {
  // Read first because the upload creates a new blob: content type and metadata are carried over
  // by hand, and folder marks would be lost without them.
  auto props = azClient->GetProperties(ctx, src, cpk());
  if (!props) {
    Log(SevError, "vfs-azure", "doClientSideBlobCopy", "GetProperties", props.error(), {}, 0, 0, {LKV("source", src)});
    return props.error();
  }
  auto pipe = filepipe::New();
  if (!pipe) return pipe.error();
  std::shared_ptr<filepipe::Writer> w(std::move(pipe->writer));
  pipe->reader->ReleaseConsumed();
  Error downErr;
  // The lambda uses this function's locals by reference, and destroying a joinable std::thread
  // ends the program. No return may therefore be added between here and the join.
  std::thread down([&] {
    auto n = azClient->Download(ctx, src, 0, cpk(), *w);
    downErr = n ? Error{} : n.error();
    IgnoreError(w->CloseWithError(downErr),
                "closing a pipe end cannot fail; it hands the download's error to the upload");
  });
  az::UploadOptions o;
  o.blockSize = 1 << 20;
  o.concurrency = uploadConcurrency;
  o.cpk = cpk();
  o.contentType = props->contentType;
  o.metadata = props->metadata;
  auto up = azClient->Upload(ctx, dst, *pipe->reader, o);
  // Has to come before the join: if the upload stopped early, the download could otherwise wait on
  // a pipe nobody reads.
  IgnoreError(pipe->reader->CloseWithError(up ? Error{} : up.error()),
              "closing a pipe end cannot fail; it hands the upload's error to the download");
  // downErr is written by the other thread and may be read only after this.
  down.join();
  // Checked before the upload's result, since a broken download is handed through the pipe and
  // makes the upload fail as a consequence.
  if (downErr) {
    Log(SevError, "vfs-azure", "doClientSideBlobCopy", "DownloadStream", downErr, {}, 0, 0, {LKV("source", src)});
    return downErr;
  }
  if (!up) {
    Log(SevError, "vfs-azure", "doClientSideBlobCopy", "UploadStream", up.error(), {}, 0, 0,
        {LKV("source", src), LKV("target", dst)});
    return up.error();
  }
  return {};
}

std::string azureFS::urlOf(const std::string& remotePath) {
  return "azblob://" + containerName + "@" + endpoint + remotePath;
}

}  // namespace vorn::azurefs
