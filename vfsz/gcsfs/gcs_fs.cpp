// gcs_fs.cpp — payload, options, construction and the bucket operations of the GCS back end.
#include "cloud/util.h"
#include "utilz/json.h"
#include "utilz/url.h"
#include "vfsz/gcsfs/gcs_fs_impl.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::gcsfs {

using namespace vfsz;
namespace gcs = cloud::gcs;

// The parameter has no name because only its type matters: it picks this table for GCSPayload. A
// changed key would leave its member unfilled by payloads already written with the old one.
auto JsonFields(const GCSPayload*) {
  using utilz::Field;
  return utilz::Fields(Field("project_id", &GCSPayload::ProjectID), Field("bucket_name", &GCSPayload::BucketName),
                       Field("bucket_path", &GCSPayload::BucketPath),
                       Field("credentials_json", &GCSPayload::CredentialsJSON),
                       Field("upload_concurrency", &GCSPayload::UploadConcurrency),
                       Field("download_concurrency", &GCSPayload::DownloadConcurrency),
                       Field("encryption_pass", &GCSPayload::EncryptionPass));
}

namespace {

// The braces fill Object by position, so the order here must follow its member order. The argument
// is taken by value so that its strings and metadata can be moved out.
objectfs::Object toObject(gcs::ObjectAttrs a) {
  return objectfs::Object{std::move(a.name), a.size, a.updated, std::move(a.contentType), std::move(a.metadata)};
}

}  // namespace

// Text that fails to decode yields a usable payload, not an error, so callers can't tell it from a
// sparse one.
GCSPayload ValidGCSPayloadFromString(const std::string& text) {
  GCSPayload p;
  if (Error err = utilz::DecodeJSON(text, p)) {
    // A failed decode may have filled some members already; the reset drops them before both
    // concurrencies are set to 3. A payload that decodes gets no such defaults here.
    p = GCSPayload{};
    p.UploadConcurrency = 3;
    p.DownloadConcurrency = 3;
  }
  return p;
}

// This and the options below only capture their value; the field is written when New runs them.
// They run in vector order, so a later option for the same field replaces an earlier one.
Option WithProjectID(std::string v) {
  return [v](gcsFS& f) { f.projectID = v; };
}
Option WithBucketName(std::string v) {
  return [v](gcsFS& f) { f.bucketName = v; };
}
// The path is stored as given. New normalises it after the last option has run, so a path from
// WithURL gets the same handling.
Option WithBucketPath(std::string v) {
  return [v](gcsFS& f) { f.bucketPath() = v; };
}
Option WithCredentialsJSON(std::string v) {
  return [v](gcsFS& f) { f.credentialsJSON = v; };
}
Option WithUploadConcurrency(int64_t v) {
  return [v](gcsFS& f) { f.uploadConcurrency = v; };
}
Option WithDownloadConcurrency(int64_t v) {
  return [v](gcsFS& f) { f.downloadConcurrency = v; };
}
Option WithPermissionChecker(PermissionCheckerPtr p) {
  return [p](gcsFS& f) { f.permsRef() = p; };
}
Option WithLogCallback(LogCB cb) {
  return [cb](gcsFS& f) { f.setLog(cb); };
}
Option WithEndpointOverride(std::string v) {
  return [v](gcsFS& f) { f.endpointOverride = v; };
}
Option WithMetadataHost(std::string v) {
  return [v](gcsFS& f) { f.metadataHost = v; };
}
Option WithCABundle(std::string v) {
  return [v](gcsFS& f) { f.caBundle = v; };
}

// The pass is hashed once, when the option is made, and only the digest is captured. An empty pass
// gives an empty key, not the hash of an empty string.
Option WithEncryption(const std::string& pass) {
  std::string key = pass.empty() ? std::string() : cloud::SHA256(pass);
  return [key](gcsFS& f) { f.encKey = key; };
}

Option WithURL(const std::string& target) {
  return [target](gcsFS& f) {
    auto u = utilz::ParseURL(target);
    // A target that doesn't parse or has another scheme changes nothing, so the fields keep what
    // earlier options set. If none set a bucket, New then fails with ErrBucketNameEmpty.
    if (!u || u->scheme != "gs") return;
    if (!u->host.empty()) f.bucketName = u->host;
    if (auto p = utilz::URLPrefixPath(u->path)) f.bucketPath() = *p;
    if (auto n = utilz::URLQueryInt(*u, "uploadConcurrency")) f.uploadConcurrency = *n;
    if (auto n = utilz::URLQueryInt(*u, "downloadConcurrency")) f.downloadConcurrency = *n;
  };
}

// The profile holds the settings and log names that the shared objectFS base works from. The store
// stays empty here because the bucket isn't known until the options have run; makeGCSClient fills
// it in.
gcsFS::gcsFS()
    : objectFS(objectfs::Profile{
          .name = "vfs-gcs",
          .dirSvc = "vfs-gcs-dir",
          .remoteKey = "gcsAbsPath",
          .objKey = "cleanPathInGCS",
          .tag = "GCS",
          .store = "",
          .opSvc = "vfs-base",
          .readerSvc = "",
          .does =
              {
                  .folderSearchAllPages = false,
                  .listPageSize = 0,
                  .treeSizeUnderCaller = true,
                  .rmdirListsFlat = false,
                  .removeAllPageByPage = false,
                  .removeOfVanishedFails = false,
                  .dirObjectSizes = false,
                  .prefixesCarryListTime = false,
                  .listErrorNamesPrefix = false,
                  .renameMode = objectfs::RenameMode::WholeListing,
                  .renamePageSize = 0,
                  .renameUnderCaller = true,
              },
          .logs =
              {
                  .resolveSvc = "",
                  .statKey = "",
                  .storeKey = "bucket",
                  .probeStep = "Objects",
                  .dirReaderFn = "NewGCSDirReader",
                  .folderSearchStep = "listObjects",
                  .copyStep = "CopyObject",
                  .deleteStep = "DeleteObject",
                  .importFileStep = "IsFile",
                  .importMkdirStep = "MkdirAll",
                  .copyMkdirStep = "MkdirAll",
                  .downloadStep = "download",
                  .uploadStep = "upload",
                  .transferOk = SevTrace,
                  .transferFailed = SevTrace,
                  .timed = false,
                  .resolveDetail = false,
                  .pathPairs = false,
                  .outcomeSteps = false,
                  .reportsExistingDir = false,
                  .reportsRmdirRefusal = true,
                  .dirReaderInfo = false,
              },
      }) {}

// Transfers are stopped here and not left to the base destructor, which runs only after the
// members of gcsFS are destroyed and its overrides can no longer be called.
gcsFS::~gcsFS() { stopTransfers(); }

// Options run first, then the checks, the path clean-up and the client, since each step reads what
// the one before has settled. On an error return the half-built object is destroyed, so its
// destructor must cope without a client.
Result<VirtualFSPtr> New(std::vector<Option> opts) {
  auto fs = std::make_shared<gcsFS>();
  for (auto& o : opts) o(*fs);
  Error err;
  // The bucket is tested first, so when the checker is missing too, the caller sees
  // ErrBucketNameEmpty.
  if (fs->bucketName.empty())
    err = ErrBucketNameEmpty;
  else if (!fs->permsRef())
    err = ErrPermCheckerNil;
  if (err) {
    fs->Log(SevError, "vfs-base", "gcsfs.New", "validateOptions", err, {}, 0, 0, {});
    return Unexpected(err);
  }
  // A path that isn't empty ends up with a leading slash and the root becomes empty: "films" turns
  // into "/films" and "/" into "". This lets urlOf and others join paths without doubling the
  // slash.
  if (std::string& bp = fs->bucketPath(); !bp.empty()) {
    bp = CleanPath(bp);
    if (bp[0] != '/') bp.insert(bp.begin(), '/');
    if (bp == "/") bp.clear();
  }
  if (Error e = fs->makeGCSClient()) {
    fs->Log(SevError, "vfs-base", "gcsfs.New", "makeGCSClient", e, {}, 0, 0, {});
    return Unexpected(e);
  }
  return std::static_pointer_cast<VirtualFS>(fs);
}

// Must run after the options, as it copies their fields into the client's settings; changing those
// fields later doesn't reach the client.
Error gcsFS::makeGCSClient() {
  prof_.store = bucketName;
  gcs::ClientOptions o;
  o.credentialsJSON = credentialsJSON;
  o.endpoint = endpointOverride;
  o.metadataHost = metadataHost;
  o.http.caBundle = caBundle;
  auto c = gcs::Client::New(o);
  if (!c) {
    Log(SevError, "vfs-gcs", "makeGCSClient", "NewClient", c.error(), {}, 0, 0, {});
    return c.error();
  }
  gcsClient = *c;
  Log(SevDebug, "vfs-gcs", "makeGCSClient", "done", {}, {}, 0, 0, {});
  return {};
}

// Without a client there is nothing to close, and that counts as success.
Error gcsFS::Detach() { return gcsClient ? gcsClient->Close() : Error{}; }

// No context is passed in, so the call makes its own with a limit of 30 seconds. It is cancelled
// before the result is checked, which releases it on success and failure alike.
Result<objectfs::Object> gcsFS::headObject(const std::string& key) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto a = gcsClient->Attrs(ctx, bucketName, key);
  cancel();
  if (!a) return Unexpected(a.error());
  return toObject(std::move(*a));
}

bool gcsFS::isNotExist(const Error& err) { return gcs::IsNotExist(err); }

// One call fetches one page. The token returned in next is what the caller passes back for the
// following page.
Result<objectfs::Page> gcsFS::listPage(const Context& ctx, const std::string& prefix, const std::string& delimiter,
                                       int pageSize, const std::string& next) {
  auto p = gcsClient->List(ctx, bucketName, gcs::ListQuery{prefix, delimiter, pageSize, next});
  if (!p) return Unexpected(p.error());
  objectfs::Page out;
  for (auto& a : p->items) out.objects.push_back(toObject(std::move(a)));
  out.prefixes = std::move(p->prefixes);
  out.next = std::move(p->nextPageToken);
  return out;
}

// A folder is stored as an object with no content, marked by both content type and metadata.
// isDirObject accepts either sign, so the two methods must change together.
Error gcsFS::writeMarker(const Context& ctx, const std::string& key) {
  gcs::WriteOptions o;
  o.contentType = objectfs::DirContentType;
  o.metadata = {{"vfs_isfolder", "true"}};
  o.key = key32();
  StringReader empty("");
  auto n = gcsClient->Write(ctx, bucketName, key, empty, o);
  return n ? Error{} : n.error();
}

Error gcsFS::deleteObject(const Context& ctx, const std::string& key) {
  return gcsClient->Delete(ctx, bucketName, key);
}

// One sign is enough: the content type, a trailing slash, or the metadata entry. The name is
// tested for empty first because back() on an empty string is undefined, and the metadata value
// must be exactly "true".
bool gcsFS::isDirObject(const objectfs::Object& o) {
  if (o.contentType == objectfs::DirContentType) return true;
  if (!o.name.empty() && o.name.back() == '/') return true;
  auto it = o.metadata.find("vfs_isfolder");
  return it != o.metadata.end() && it->second == "true";
}

// The count is written to copied only on success; after an error it keeps the caller's value, even
// if some bytes have already reached the sink.
Error gcsFS::download(const Context& ctx, const std::string& key, int64_t offset, Writer& sink,
                      const std::function<void()>& started, int64_t* copied) {
  auto n = gcsClient->Read(ctx, bucketName, key, offset, key32(), sink, started);
  if (!n) return n.error();
  *copied = *n;
  return {};
}

// The last two parameters are part of the shared signature and are ignored here. The result is the
// client's own count or error.
Result<int64_t> gcsFS::upload(const Context& ctx, const std::string& key, Reader& src, bool, const std::string&) {
  // The writer gets the store's defaults: no content type, metadata or chunk size of our own.
  gcs::WriteOptions o;
  o.key = key32();
  return gcsClient->Write(ctx, bucketName, key, src, o);
}

// Source and destination lie in the same bucket, and one key is passed for the whole copy.
Error gcsFS::copyObject(const Context& ctx, const std::string& srcKey, const std::string& dstKey) {
  return gcsClient->Copy(ctx, bucketName, srcKey, dstKey, key32());
}

std::string gcsFS::urlOf(const std::string& remotePath) { return "gs://" + bucketName + remotePath; }

}  // namespace vorn::gcsfs
