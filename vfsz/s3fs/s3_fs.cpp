// s3_fs.cpp — payload, options, construction, path resolution and the bucket operations of the
// S3 back end, with its transfers: parallel ranged downloads and part-wise uploads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "cloud/mime.h"
#include "cloud/util.h"
#include "utilz/json.h"
#include "utilz/url.h"
#include "vfsz/filepipe/file_pipe.h"
#include "vfsz/s3fs/s3_fs_impl.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::s3fs {

using namespace vfsz;
namespace s3 = cloud::s3;
using objectfs::Resolved;
using objectfs::ResolveMode;

// The pointer only selects the overload for this type and is never read. The strings are the JSON
// names of the payload, so changing one breaks stored payloads.
auto JsonFields(const S3Payload*) {
  using utilz::Field;
  return utilz::Fields(Field("access_key", &S3Payload::AccessKey), Field("access_secret", &S3Payload::AccessSecret),
                       Field("region", &S3Payload::Region), Field("endpoint", &S3Payload::Endpoint),
                       Field("insecure", &S3Payload::Insecure), Field("legacy_path_style", &S3Payload::LegacyPathStyle),
                       Field("upload_concurrency", &S3Payload::UploadConcurrency),
                       Field("download_concurrency", &S3Payload::DownloadConcurrency),
                       Field("encryption_pass", &S3Payload::EncryptionPass));
}

namespace {

constexpr const char* kSvc = "vfs-s3";
constexpr const char* kDefaultRegion = "us-east-1";

// A value out of range falls back to 3 instead of the nearest bound: 16 stays 16, but 17 and 0
// both become 3.
int64_t clampConcurrency(int64_t n) { return n >= 1 && n <= 16 ? n : 3; }

// writerAt gathers what a ranged GET delivers into writes of up to 1 MiB at their offsets.
class writerAt final : public Writer {
 public:
  writerAt(filepipe::Writer& pipe, int64_t off) : pipe_(pipe), off_(off) { buf_.reserve(CopyBufferSize); }
  // Reports all of data as taken although it may only sit in the buffer, so a failed pipe write
  // shows up in the call that flushes. The error then sticks, and later calls return it without
  // touching the pipe.
  IOResult Write(std::string_view data) override {
    if (err_) return {0, err_};
    buf_.append(data);
    if (buf_.size() >= CopyBufferSize) {
      if (Error e = Flush()) return {0, e};
    }
    return {static_cast<int64_t>(data.size()), {}};
  }
  // Has to be called after the last Write, as nothing else sends a remainder smaller than
  // CopyBufferSize. The offset moves on by what the pipe took, so the next flush continues right
  // behind it.
  Error Flush() {
    if (err_ || buf_.empty()) return err_;
    IOResult r = pipe_.WriteAt(buf_, off_);
    off_ += r.n;
    buf_.clear();
    if (r.err) err_ = r.err;
    return err_;
  }

 private:
  filepipe::Writer& pipe_;
  int64_t off_;
  std::string buf_;
  Error err_;
};

}  // namespace

S3Payload ValidS3PayloadFromString(const std::string& text) {
  S3Payload p;
  if (Error err = utilz::DecodeJSON(text, p)) {
    // A failed decode may have filled some fields, so the payload is started afresh with the
    // defaults. A payload that decodes is returned as it is; its concurrencies are bounded later
    // by the options.
    p = S3Payload{};
    p.Region = kDefaultRegion;
    p.UploadConcurrency = 3;
    p.DownloadConcurrency = 3;
  }
  return p;
}

// Matches by prefix, so a type with parameters behind it, such as application/x-directory;
// charset=UTF-8, still marks a folder.
bool isDirContentType(std::string_view ct) {
  return ct.starts_with("application/x-directory") || ct.starts_with("httpd/unix-directory");
}

// An option is a closure that New applies to the fresh s3FS. When two options set the same field,
// the later one wins.
Option WithPermissionChecker(PermissionCheckerPtr p) {
  return [p](s3FS& f) { f.permsRef() = p; };
}
Option WithInsecureSkipVerify(bool v) {
  return [v](s3FS& f) { f.insecureSkipVerify = v; };
}
Option WithAccessKey(std::string v) {
  return [v](s3FS& f) { f.accessKey = v; };
}
Option WithAccessSecret(std::string v) {
  return [v](s3FS& f) { f.accessSecret = v; };
}
Option WithEndpoint(std::string v) {
  return [v](s3FS& f) { f.endpoint = v; };
}
Option WithRegion(std::string v) {
  return [v](s3FS& f) { f.region = v; };
}
Option WithUploadConcurrency(int64_t v) {
  return [v](s3FS& f) { f.uploadConcurrency = clampConcurrency(v); };
}
Option WithDownloadConcurrency(int64_t v) {
  return [v](s3FS& f) { f.downloadConcurrency = clampConcurrency(v); };
}
Option WithLegacyPathStyle(bool v) {
  return [v](s3FS& f) { f.legacyPathStyle = v; };
}
Option WithLogCallback(LogCB cb) {
  return [cb](s3FS& f) { f.setLog(cb); };
}
Option WithCredentialChain(s3::ChainSettings c) {
  return [c](s3FS& f) { f.chain = c; };
}

// The key is derived once, when the option is made, and the closure carries the result instead of
// the passphrase. An empty key also clears the algorithm, so the three fields agree.
Option WithEncryption(const std::string& pass) {
  s3::SSEC k = s3::SSECFromPassphrase(pass);
  return [k](s3FS& f) {
    f.sseKey = k.key;
    f.sseHash = k.keyMD5;
    f.sseAlgo = k.empty() ? "" : k.algo;
  };
}

Option WithURL(const std::string& target) {
  return [target](s3FS& f) {
    auto u = utilz::ParseURL(target);
    // A target that does not parse or has another scheme changes nothing. If no other option named
    // a bucket, New then fails with ErrBucketNameEmpty.
    if (!u || u->scheme != "s3") return;
    utilz::URLNameAndEndpoint(*u, f.bucketName, f.endpoint);
    if (auto p = utilz::URLPrefixPath(u->path)) f.bucketPath() = *p;
    // Query values are set only when present, so a parameter missing from the URL keeps what an
    // earlier option gave.
    if (auto v = u->QueryValue("region")) f.region = *v;
    if (auto v = u->QueryValue("legacyPathStyle")) f.legacyPathStyle = utilz::URLFlag(*v);
    // The URL's concurrencies obey the same bounds as the options: no transfer runs with none.
    if (auto n = utilz::URLQueryInt(*u, "uploadConcurrency")) f.uploadConcurrency = clampConcurrency(*n);
    if (auto n = utilz::URLQueryInt(*u, "downloadConcurrency")) f.downloadConcurrency = clampConcurrency(*n);
    if (auto v = u->QueryValue("insecure")) f.insecureSkipVerify = utilz::URLFlag(*v);
  };
}

// Empty strings add no option and leave the back end's own value in place. The labels end up in a
// readable plan, so the access secret and the encryption pass appear there only as "(set)".
void AddPayloadOptions(vfsz::OptionPlan<Option>& plan, const S3Payload& p) {
  if (!p.AccessKey.empty()) plan.add("WithAccessKey(" + p.AccessKey + ")", WithAccessKey(p.AccessKey));
  if (!p.AccessSecret.empty()) plan.add("WithAccessSecret(set)", WithAccessSecret(p.AccessSecret));
  if (!p.Region.empty()) plan.add("WithRegion(" + p.Region + ")", WithRegion(p.Region));
  if (!p.Endpoint.empty()) plan.add("WithEndpoint(" + p.Endpoint + ")", WithEndpoint(p.Endpoint));
  // Added for false as well, so the plan states the setting either way.
  plan.add(Sprintf("WithInsecureSkipVerify(%v)", p.Insecure), WithInsecureSkipVerify(p.Insecure));
  plan.addConcurrency(p.UploadConcurrency, p.DownloadConcurrency, WithUploadConcurrency, WithDownloadConcurrency);
  if (!p.EncryptionPass.empty()) plan.add("WithEncryption(set)", WithEncryption(p.EncryptionPass));
  // Off is the back end's default, so only an on path style is passed.
  if (p.LegacyPathStyle) plan.add("WithLegacyPathStyle(true)", WithLegacyPathStyle(true));
}

std::vector<Option> PayloadOptions(const S3Payload& p) {
  vfsz::OptionPlan<Option> plan;
  AddPayloadOptions(plan, p);
  return std::move(plan.opts);
}

// An empty endpoint counts as Amazon, since that is where S3 requests go when no other host is
// named. The leading dot in the suffixes keeps out a host that merely ends in the same letters,
// such as notamazonaws.com.
bool targetIsAmazon(const std::string& endpoint) {
  std::string_view e = endpoint;
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
  if (e.empty()) return true;
  auto u = utilz::ParseURL(e);
  if (!u || u->scheme.empty() || u->hostname.empty()) return false;
  const std::string host = cloud::ToLower(u->hostname);
  return host.ends_with(".amazonaws.com") || host.ends_with(".amazonaws.com.cn");
}

// Folds the ways a missing object or bucket can be reported (status 404, a service code, the
// error's own code) into ErrNotExist, which callers test with Is. Other errors pass through
// unchanged, and no error stays no error.
Error convertS3Error(const Error& err) {
  if (!err) return {};
  if (Is(err, ErrNotExist)) return err;
  if (cloud::ErrorStatus(err) == 404) return ErrNotExist;
  const std::string code = cloud::ServiceCode(err);
  if (code == "NotFound" || code == "NoSuchKey" || code == "NoSuchBucket") return ErrNotExist;
  // Whatever layer heard the store say "missing" set the code; the text is never read.
  if (Code(err) == ErrorCode::NotFound) return ErrNotExist;
  return err;
}

// The profile tells the shared objectFS how this store behaves and which names its log events
// carry. The store name is empty here because the bucket is known only after the options have run;
// makeS3Client fills it in.
s3FS::s3FS()
    : objectFS(objectfs::Profile{
          .name = kSvc,
          .dirSvc = "vfs-s3fs-dir",
          .remoteKey = "s3AbsPath",
          .objKey = "s3AbsPath",
          .tag = "S3",
          .store = "",
          .opSvc = kSvc,
          .readerSvc = "vfs-s3-dir",
          .does =
              {
                  .folderSearchAllPages = false,
                  .listPageSize = 0,
                  .treeSizeUnderCaller = true,
                  .rmdirListsFlat = true,
                  .removeAllPageByPage = false,
                  .removeOfVanishedFails = false,
                  .dirObjectSizes = false,
                  .prefixesCarryListTime = true,
                  .listErrorNamesPrefix = false,
                  .renameMode = objectfs::RenameMode::PageByPage,
                  .renamePageSize = 1000,
                  .renameUnderCaller = true,
              },
          .logs =
              {
                  .resolveSvc = "",
                  .statKey = "",
                  .storeKey = "bucket",
                  .probeStep = "ListObjectsV2",
                  .dirReaderFn = "NewS3FsDirReader",
                  .folderSearchStep = "listObjects",
                  .copyStep = "CopyObject",
                  .deleteStep = "DeleteObject",
                  .importFileStep = "IsFile",
                  .importMkdirStep = "MkdirAll",
                  .copyMkdirStep = "MkdirAll",
                  .downloadStep = "download",
                  .uploadStep = "upload",
                  .transferOk = SevDebug,
                  .transferFailed = SevError,
                  .timed = false,
                  .resolveDetail = false,
                  .pathPairs = false,
                  .outcomeSteps = true,
                  .reportsExistingDir = true,
                  .reportsRmdirRefusal = true,
                  .dirReaderInfo = false,
              },
      }) {}

// Stopped here and not left to the base class: by the time the base destructor runs, s3Client,
// bucketName and the other members used by a running transfer are already gone.
s3FS::~s3FS() { stopTransfers(); }

// Applies the options, checks what cannot be defaulted, normalises the prefix and region, and
// builds the client last because it copies these settings. A failure at either check is logged and
// returned, and no half-built back end gets out.
Result<VirtualFSPtr> New(std::vector<Option> opts) {
  auto fs = std::make_shared<s3FS>();
  // The options run before validation, so a log callback given among them already hears of a
  // validation error.
  for (auto& o : opts) o(*fs);
  Error err;
  if (!fs->permsRef())
    err = ErrPermCheckerNil;
  else if (fs->bucketName.empty())
    err = ErrBucketNameEmpty;
  if (err) {
    fs->Log(SevError, kSvc, "s3fs.New", "validateOptions", err, {}, 0, 0, {});
    return Unexpected(err);
  }
  // fillInTheBlanks
  if (std::string& bp = fs->bucketPath(); !bp.empty()) {
    // The prefix ends up either empty or with a leading slash: "data" becomes "/data". A prefix
    // that means the bucket's root becomes empty, so that it adds nothing to the paths.
    bp = CleanPath(bp);
    if (bp.empty() || bp[0] != '/') bp.insert(bp.begin(), '/');
    if (bp == "/" || bp == "/.") bp.clear();
  }
  if (fs->region.empty()) fs->region = kDefaultRegion;
  if (Error e = fs->makeS3Client()) {
    fs->Log(SevError, kSvc, "s3fs.New", "makeS3Client", e, {}, 0, 0, {});
    return Unexpected(e);
  }
  return std::static_pointer_cast<VirtualFS>(fs);
}

// Turns the fields set by the options into a client. Later changes to region, endpoint or keys do
// not reach it, since the configuration is copied from them here.
Error s3FS::makeS3Client() {
  prof_.store = bucketName;
  // Loading the configuration, credentials included, has 10 s.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  cloud::Settings hs;
  hs.insecureSkipVerify = insecureSkipVerify;  // only when the payload or URL asks
  hs.connectTimeoutMs = 10000;
  hs.bufferSize = 256 * 1024;
  hs.minTLS = 12;
  // The client is held in a shared pointer, so the credential provider below can keep it for
  // renewals after this function returns.
  auto http = cloud::SharedClient(hs);
  s3::Config cfg;
  cfg.region = region;
  cfg.endpoint = endpoint;
  // A host written without a scheme (as the URL's user@host form gives it) is reached over HTTPS.
  if (!cfg.endpoint.empty() && cfg.endpoint.find("://") == std::string::npos) cfg.endpoint = "https://" + cfg.endpoint;
  cfg.pathStyle = legacyPathStyle;
  // Checksums on every operation that supports them for Amazon, only where required elsewhere
  // (none of the calls here requires one).
  cfg.checksums = targetIsAmazon(endpoint);
  // Fixed keys need both halves; with only one of them set, the credential chain is asked instead.
  if (!accessKey.empty() && !accessSecret.empty()) {
    cfg.creds = s3::Credentials{accessKey, accessSecret, ""};
  } else {
    // Only this lookup runs under the 10 s deadline. Its failure ends construction, so a back end
    // without credentials is never handed out.
    auto c = s3::ResolveCredentials(ctx, chain, *http);
    if (!c) {
      cancel();
      Log(SevError, kSvc, "makeS3Client", "targetVfs.OpenFile", c.error(), {}, 0, 0, {});
      return c.error();
    }
    cfg.creds = *c;
    // Temporary credentials of the chain are renewed while the back end lives.
    cfg.provider = [chain = chain, http](const Context& c) { return s3::ResolveCredentials(c, chain, *http); };
  }
  cancel();
  // The client's own messages reach the back end's log (sdkLogger).
  cfg.logger = [this](std::string_view cls, std::string_view msg) {
    // Messages of a class other than WARN go out at trace level. The callback holds a plain this,
    // so the s3FS must outlive the client's use of it.
    Log(cls == "WARN" ? SevWarn : SevTrace, kSvc, "sdk", cls, {}, {}, 0, 0, {LKV("message", std::string(msg))});
  };
  s3Client = std::make_shared<s3::S3Client>(std::move(cfg), http);
  return {};
}

// ---- resolution --------------------------------------------------------------------------------

Resolved s3FS::resolvePath(const std::string& path, ResolveMode mode, const std::vector<int>& codes) {
  // Finds out what a path is by asking the store in steps: the object itself, then the folder
  // marker with a trailing slash, then a listing below it. ResolveFile stops after the first step,
  // ResolveDir starts with the marker, and ResolveAny can go through all three.
  Resolved r;
  r.vfsPath = CleanVFSPath(path);
  // With no codes given the permission check is skipped. Otherwise it comes before any request, so
  // a refused caller learns nothing about whether the path exists.
  if (!codes.empty()) {
    if (Error e = perms->CheckPerms(r.vfsPath, codes)) {
      Log(SevError, kSvc, "resolvePath", "CheckPerms", e, {}, 0, 0, {LKV("path", path)});
      r.err = e;
      return r;
    }
  }
  r.remotePath = absVfsPathToRemoteAbsPosixPath(r.vfsPath);
  const std::string fileKey = objectfs::TrimSlashes(r.remotePath);
  const std::string dirKey = fileKey + "/";
  std::string key = mode == objectfs::ResolveDir ? dirKey : fileKey;
  // Reads key by reference when called, so each event names the key tried last and not the first
  // one.
  auto kvs = [&] { return LogKVs{LKV("posixAbsPath", r.vfsPath), LKV("s3AbsPath", key)}; };
  // A missing path is an ordinary answer during resolution and is logged at trace level as a
  // comment; other failures are logged as errors. Either way r.err carries it to the caller.
  auto fail = [&](std::string_view step, Error e) {
    if (Is(e, ErrNotExist)) {
      LogKVs k = kvs();
      k.push_back(LKV("comment", e.Message()));
      Log(SevTrace, kSvc, "resolvePath", step, {}, {}, 0, 0, k);
    } else {
      Log(SevError, kSvc, "resolvePath", step, e, {}, 0, 0, kvs());
    }
    r.err = std::move(e);
    return r;
  };
  if (r.vfsPath == "/") {
    if (mode == objectfs::ResolveFile) {
      Log(SevError, kSvc, "resolvePath", "ResolveAsFile", ErrNotFile, {}, 0, 0, kvs());
      r.err = ErrNotFile;
      return r;
    }
    // The root always exists, even when the bucket does not: no request.
    r.info = NewFileInfo(path, true, 0, Clock::now());
    return r;
  }
  // A found object is a folder only if its content type says so; the trailing slash of the key is
  // not considered here.
  auto answered = [&](const objectfs::Object& o) {
    r.info = NewFileInfo(path, isDirContentType(o.contentType), o.size, o.modTime);
    return r;
  };
  auto h = headObject(key);
  if (h) return answered(*h);
  Error e = convertS3Error(h.error());
  // Only a missing object leads on to the folder steps. A refusal or a network failure ends the
  // search, because treating it as missing would give a wrong answer.
  if (mode == objectfs::ResolveFile || !Is(e, ErrNotExist)) return fail("HeadObject", e);
  // ResolveDir already asked for dirKey above, so only ResolveAny needs this second request.
  if (mode == objectfs::ResolveAny) {
    key = dirKey;
    auto d = headObject(key);
    if (d) return answered(*d);
    Error de = convertS3Error(d.error());
    if (!Is(de, ErrNotExist)) return fail("HeadObject", de);
  }
  key = dirKey;
  // One result is enough to prove the folder. Without a delimiter it may lie at whatever depth:
  // a/b/c.txt makes "a" a folder. The slash at the end of dirKey keeps ab.txt from doing so.
  auto p = listPage(Background(), dirKey, "", 1, "");
  if (!p) return fail("ListObjectsV2", convertS3Error(p.error()));
  if (p->objects.empty()) return fail("ListObjectsV2", ErrNotExist);
  // Objects lie below the folder key: an implied folder.
  r.info = NewFileInfo(path, true, 0, Clock::now());
  return r;
}

// ---- the store ---------------------------------------------------------------------------------

Result<objectfs::Object> s3FS::headObject(const std::string& key) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto h = s3Client->HeadObject(ctx, bucketName, key, sse());
  cancel();
  if (!h) return Unexpected(h.error());
  return objectfs::Object{key, h->size, h->lastModified, h->contentType, {}};
}

bool s3FS::isNotExist(const Error& err) { return err && Is(convertS3Error(err), ErrNotExist); }

Result<objectfs::Page> s3FS::listPage(const Context& ctx, const std::string& prefix, const std::string& delimiter,
                                      int pageSize, const std::string& next) {
  auto p = s3Client->ListObjectsV2(ctx, bucketName, prefix, delimiter, pageSize, next);
  if (!p) return Unexpected(p.error());
  objectfs::Page out;
  // The content type stays empty in listed objects, which is why isDirObject below goes by the
  // name instead.
  for (auto& o : p->contents) out.objects.push_back({std::move(o.key), o.size, o.lastModified, "", {}});
  out.prefixes = std::move(p->commonPrefixes);
  out.next = std::move(p->nextToken);
  return out;
}

// A marker is an empty object. Its content type is what lets resolvePath report it as a folder
// when HeadObject finds it.
Error s3FS::writeMarker(const Context& ctx, const std::string& key) {
  s3::PutOptions o;
  o.contentType = objectfs::DirContentType;
  o.cacheControl = cacheControl;
  o.sse = sse();
  return s3Client->PutObject(ctx, bucketName, key, "", o);
}

Error s3FS::deleteObject(const Context& ctx, const std::string& key) {
  return s3Client->DeleteObject(ctx, bucketName, key);
}

bool s3FS::isDirObject(const objectfs::Object& o) { return !o.name.empty() && o.name.back() == '/'; }

Error s3FS::download(const Context& ctx, const std::string& key, int64_t offset, Writer& sink,
                     const std::function<void()>& started, int64_t* copied) {
  // Called before the request, so it says that the transfer was begun and not that the store has
  // answered.
  started();
  // An end of -1 asks for everything from the offset on, and a negative offset is read as 0. The
  // count reaches copied only when the GET succeeds.
  auto n = s3Client->GetObject(ctx, bucketName, key, offset > 0 ? offset : 0, -1, sse(), sink);
  if (!n) return n.error();
  *copied = *n;
  return {};
}

Error s3FS::downloadInto(const Context& ctx, const std::string& key, int64_t offset, filepipe::Writer& pipe,
                         const std::function<void()>& started, int64_t* copied) {
  // From an offset: one open-ended ranged GET, in order.
  if (offset > 0) return objectFS::downloadInto(ctx, key, offset, pipe, started, copied);
  // From the start of the object, the parts are fetched side by side and written to the pipe at
  // their own offsets. The calling thread works along with the pool and returns only when all
  // workers have ended.
  started();
  // The size is needed up front to cut the object into ranges.
  auto h = s3Client->HeadObject(ctx, bucketName, key, sse());
  if (!h) return h.error();
  const int64_t size = h->size;
  // Rounds up: PartSize + 1 bytes make 2 parts, and an empty object makes 0. The worker count is
  // kept at 1 or more, and with 0 parts that worker returns without a GET.
  const int64_t parts = (size + PartSize - 1) / PartSize;
  const int64_t workers = std::min<int64_t>(downloadConcurrency, std::max<int64_t>(parts, 1));
  // The parts fetched side by side run ahead of the reader by up to a part each, so the store
  // keeps sending while the reader takes the bytes before theirs.
  pipe.AllowLead(workers * PartSize);
  // The derived context lets one failed part stop the others without cancelling the caller's own
  // context.
  auto [pctx, cancel] = WithCancel(ctx);
  std::atomic<int64_t> nextPart{0};
  std::atomic<int64_t> total{0};
  std::mutex mu;
  Error first;
  auto work = [&, pctx = pctx, cancel = cancel] {
    for (;;) {
      // The atomic increment gives each part to exactly one worker, and a worker that finishes
      // early simply takes the next one.
      const int64_t i = nextPart++;
      if (i >= parts || pctx.Err()) return;
      const int64_t a = i * PartSize;
      // The end of an HTTP range is inclusive, hence the - 1. With size PartSize + 10, part 1 runs
      // from PartSize to PartSize + 9, and b - a + 1 gives its 10 bytes.
      const int64_t b = std::min(size, a + PartSize) - 1;
      writerAt w(pipe, a);
      auto n = s3Client->GetObject(pctx, bucketName, key, a, b, sse(), w);
      // The remainder still in the buffer is flushed only after a GET that succeeded.
      Error e = n ? w.Flush() : n.error();
      // A part that ends early without an error would leave a gap before the next part's bytes, so
      // it is turned into a failure.
      if (!e && *n != b - a + 1) e = Errorf("s3: part at %d ended after %d of %d bytes", a, *n, b - a + 1);
      if (e) {
        std::lock_guard lock(mu);
        // Only the first error is kept: the cancel that follows makes the other workers fail too,
        // and their errors would hide the cause.
        if (!first) first = e;
        cancel();
        return;
      }
      // Counts a part only once it is complete, so bytes of a failed part are not in the total
      // even if some reached the pipe.
      total += *n;
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is a worker itself: 3 workers mean 2 new threads.
  for (int64_t i = 1; i < workers; ++i) pool.emplace_back(work);
  work();
  // The workers use this function's locals by reference, so they must all end before it returns.
  for (auto& t : pool) t.join();
  cancel();
  *copied = total;
  return first;
}

Result<int64_t> s3FS::upload(const Context& ctx, const std::string& key, Reader& src, bool dirMarker,
                             const std::string& path) {
  s3::PutOptions o;
  o.contentType = dirMarker ? std::string(objectfs::DirContentType) : cloud::ContentTypeByExtension(path);
  o.cacheControl = cacheControl;
  o.sse = sse();
  std::string buf(PartSize, '\0');
  // One part is read ahead to choose the way: a stream shorter than PartSize goes up in a single
  // request, a longer one in parts. Nothing has been sent yet if this read fails.
  IOResult r = ReadFill(src, buf);
  if (r.err && !Is(r.err, ErrEOF)) return Unexpected(r.err);
  // A stream of exactly PartSize bytes takes the multipart way and ends up as an upload with one
  // part. An empty stream is stored as an empty object.
  if (r.n < PartSize) {
    // Shorter than one part: one request.
    if (Error e = s3Client->PutObject(ctx, bucketName, key, std::string_view(buf).substr(0, r.n), o))
      return Unexpected(e);
    return r.n;
  }
  // The object's content type, cache control and encryption are set here for the whole upload; the
  // parts bring only their data and the key.
  auto id = s3Client->CreateMultipartUpload(ctx, bucketName, key, o);
  if (!id) return Unexpected(id.error());
  // Guards inflight, failed, etags, sums and spare while part threads run.
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;
  Error failed;
  std::vector<std::pair<int, std::string>> etags;
  std::map<int, std::string> sums;
  std::vector<std::thread> threads;
  int64_t total = 0;
  int part = 0;
  auto [pctx, cancel] = WithCancel(ctx);
  // Part buffers go to the part's task whole and come back emptied for the parts after it, so
  // the bytes read from the stream are never copied again.
  std::vector<std::string> spare;  // guarded by mu
  // Runs on a thread of its own for each part and owns the buffer it was given. The length n comes
  // separately because the last part usually fills only the front of the buffer.
  auto send = [&, pctx = pctx, cancel = cancel](int num, std::string data, size_t n) {
    std::string sum;
    auto etag = s3Client->UploadPart(pctx, bucketName, key, *id, num, std::string_view(data).substr(0, n), sse(), &sum);
    std::lock_guard lock(mu);
    // The buffer goes back with its full length and its old bytes. That is enough for the next
    // part, since only the bytes newly read into it are sent.
    spare.push_back(std::move(data));
    if (etag) {
      // Parts finish in whatever order the network allows, so the number is stored with each tag
      // for the sort at the end.
      etags.emplace_back(num, *etag);
      sums[num] = std::move(sum);
    } else if (!failed) {
      // The first failure is kept and cancels the parts still running, whose own errors then only
      // follow from it.
      failed = etag.error();
      cancel();
    }
    // Freed on failure as well as on success. The wake-up lets the reading loop either start the
    // next part or notice the failure.
    --inflight;
    cv.notify_all();
  };
  Error readErr;
  for (;;) {
    // Part numbers start at 1, so MaxParts itself is still allowed. The check comes before the
    // part is sent.
    if (++part > MaxParts) {
      readErr = Errorf("s3: the upload needs more than %d parts of %d bytes", MaxParts, PartSize);
      break;
    }
    {
      std::unique_lock lock(mu);
      // With a concurrency of 3, the fourth part waits here until one of the three ends. This also
      // bounds memory, as no further part is read from the stream meanwhile. A failure ends the
      // wait at once.
      cv.wait(lock, [&] { return inflight < uploadConcurrency || failed; });
      if (failed) break;
      ++inflight;
    }
    total += r.n;
    // The buffer moves into the thread, so buf must be given new storage before the next read.
    threads.emplace_back(send, part, std::move(buf), static_cast<size_t>(r.n));
    {
      std::lock_guard lock(mu);
      if (spare.empty()) {
        // With no spare at hand a new buffer of full length is made, because ReadFill fills as
        // much as the buffer's size.
        buf.assign(static_cast<size_t>(PartSize), '\0');
      } else {
        buf = std::move(spare.back());
        spare.pop_back();
      }
    }
    // Parts that went up are joined as the upload goes, so a long upload keeps no finished threads.
    while (threads.size() > static_cast<size_t>(uploadConcurrency)) {
      // Joins the oldest thread first, and waits for it if its part is still on the way.
      threads.front().join();
      threads.erase(threads.begin());
    }
    // Only the end of the data can be in r.err at this point, as other read errors left the
    // function or the loop earlier.
    if (r.err) break;  // the end of the stream after this part
    r = ReadFill(src, buf);
    if (r.err && !Is(r.err, ErrEOF)) {
      readErr = r.err;
      break;
    }
    // The stream ended exactly on a part boundary, so there is no further part to send.
    if (r.n == 0) break;
  }
  // Needed on every way out of the loop: the threads use the locals above by reference. After it,
  // failed, etags and sums can be read without the lock.
  for (auto& t : threads) t.join();
  cancel();
  // A read error or too many parts takes precedence over a failed part.
  Error err = readErr ? readErr : failed;
  if (!err) {
    // S3 wants the parts listed in ascending order. The sort goes by part number, and sums is a
    // map keyed by the same number, so tags and checksums line up.
    std::sort(etags.begin(), etags.end());
    std::vector<std::string> checksums;
    for (const auto& [n, sum] : sums) checksums.push_back(sum);
    // Only this call makes the object appear under its key; until it succeeds, a failed upload
    // leaves the earlier object as it was.
    err = s3Client->CompleteMultipartUpload(ctx, bucketName, key, *id, etags, checksums);
  }
  if (err) {
    // No parts are left behind: the upload is aborted, even when the caller's transfer ended.
    auto [actx, acancel] = WithTimeout(Background(), std::chrono::seconds(30));
    IgnoreError(s3Client->AbortMultipartUpload(actx, bucketName, key, *id),
                "best effort: the store drops an upload left incomplete by its own rules");
    acancel();
    return Unexpected(err);
  }
  return total;
}

Error s3FS::copyObject(const Context& ctx, const std::string& srcKey, const std::string& dstKey) {
  s3::PutOptions dst;  // no content type: the copy keeps the source's metadata
  dst.cacheControl = cacheControl;
  dst.sse = sse();
  // The key is passed twice: once to read the encrypted source and once, inside dst, to encrypt
  // the copy.
  Error e = s3Client->CopyObject(ctx, bucketName, srcKey, dstKey, sse(), dst);
  if (!e)
    Log(SevTrace, kSvc, "doCopyOrRenameFile", "CopyObject", {}, {}, 0, 0,
        {LKV("srcS3AbsPath", srcKey), LKV("dstS3AbsPath", dstKey)});
  return e;
}

std::string s3FS::urlOf(const std::string& remotePath) { return "s3://" + bucketName + "@" + endpoint + remotePath; }

}  // namespace vorn::s3fs
