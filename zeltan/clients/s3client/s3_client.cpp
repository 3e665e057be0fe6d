#include "zeltan/clients/s3client/s3_client.h"

#include <cstdlib>

#include "cloud/s3.h"
#include "cloud/s3_transfer.h"
#include "utilz/files.h"
#include "utilz/json.h"
#include "utilz/url.h"
#include "vfsz/vfsz/helpers.h"
#include "zeltan/clients/internal/listing/listing.h"
#include "zeltan/clients/transfer.h"

namespace vorn::s3client {

namespace listing = clients::listing;
namespace s3 = cloud::s3;

namespace {

// The client's own payload keys (the shared ones are read by DecodeClientPayload).
struct S3Own {
  std::string AccessKey, AccessSecret, Region, Endpoint, EncryptionPass;
  bool Insecure = false;  // accepted; certificates are always verified
  int64_t UploadConcurrency = 0, DownloadConcurrency = 0;  // accepted; the transfer manager's are fixed
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("access_key", &S3Own::AccessKey), Field("access_secret", &S3Own::AccessSecret),
                         Field("region", &S3Own::Region), Field("endpoint", &S3Own::Endpoint),
                         Field("encryption_pass", &S3Own::EncryptionPass), Field("insecure", &S3Own::Insecure),
                         Field("upload_concurrency", &S3Own::UploadConcurrency),
                         Field("download_concurrency", &S3Own::DownloadConcurrency));
  }
};

std::string fnOf(const char* m) { return std::string("S3Client.") + m; }

bool endsWith(std::string_view s, std::string_view t) { return s.size() >= t.size() && s.substr(s.size() - t.size()) == t; }

// Shell-style match of one name; a malformed mask matches nothing.
bool maskMatch(const std::string& mask, const std::string& name) {
  auto m = utilz::MatchPattern(mask, name);
  return m && *m;
}

DirListItem item(std::string name, bool dir, int64_t size, TimePoint t) {
  return DirListItem{std::move(name), dir ? "DIR" : "FILE", size, t};
}

}  // namespace

// ---- the pipeline's view of the bucket ---------------------------------------------------------

class S3Client::store final : public clients::Store {
 public:
  explicit store(S3Client& c) : c_(c) {}

  Result<clients::StoreEntry> Stat(const std::string& path) override {
    auto st = c_.Stat(path);
    if (!st) return Unexpected(Error::New("not found"));
    return clients::StoreEntry{st->Name, false, false, st->Size, st->TimeStamp};
  }
  // List: the objects directly in folder (the versions listing of pruning).
  Result<std::vector<clients::StoreEntry>> List(const std::string& folder) override {
    std::vector<clients::StoreEntry> out;
    const std::string prefix = DirKey(folder);
    std::string token;
    do {
      auto page = c_.client_->ListObjectsV2(Background(), c_.Bucket, prefix, "/", 0, token);
      if (!page) return Unexpected(page.error());
      for (const auto& o : page->contents) {
        std::string name = o.key.substr(prefix.size());
        if (name.empty() || name.find('/') != std::string::npos) continue;
        out.push_back({name, false, false, o.size, o.lastModified});
      }
      token = page->nextToken;
    } while (!token.empty());
    return out;
  }
  // OpenRead: the whole object in memory (the decrypting download reads it whole anyway).
  Result<std::unique_ptr<clients::RemoteReader>> OpenRead(const std::string& path) override {
    vfsz::StringWriter w;
    auto n = c_.client_->GetObject(Background(), c_.Bucket, ObjKey(path), 0, -1, {}, w);
    if (!n) return Unexpected(n.error());
    return std::unique_ptr<clients::RemoteReader>(new reader(std::move(w.out)));
  }
  bool CanFetchInto() const override { return true; }
  Error FetchInto(const std::string& path, int fd) override {
    auto n = s3::DownloadToFile(Background(), *c_.client_, c_.Bucket, ObjKey(path), fd);
    return n ? Error() : n.error();
  }
  Result<std::unique_ptr<clients::RemoteWriter>> Create(const std::string& path) override {
    return std::unique_ptr<clients::RemoteWriter>(new writer(*c_.client_, c_.Bucket, ObjKey(path)));
  }
  // Rename: a server-side copy, then the source's delete (a failed delete is not the rename's).
  Error Rename(const std::string& from, const std::string& to) override {
    if (Error e = c_.client_->CopyObject(Background(), c_.Bucket, ObjKey(from), ObjKey(to), {}, {})) return e;
    (void)c_.client_->DeleteObject(Background(), c_.Bucket, ObjKey(from));
    return {};
  }
  Error Remove(const std::string& path) override { return c_.client_->DeleteObject(Background(), c_.Bucket, ObjKey(path)); }
  Error MkdirAll(const std::string&) override { return {}; }  // keys need no folders
  Error SetTimes(const std::string&, TimePoint) override { return {}; }

 private:
  class reader final : public clients::RemoteReader {
   public:
    explicit reader(std::string data) : r_(std::move(data)) {}
    vfsz::IOResult Read(std::span<char> b) override { return r_.Read(b); }
    Error Close() override { return {}; }

   private:
    vfsz::StringReader r_;
  };
  class writer final : public clients::RemoteWriter {
   public:
    writer(const s3::S3Client& c, const std::string& bucket, const std::string& key) : w_(c, Background(), bucket, key) {}
    vfsz::IOResult Write(std::string_view d) override { return w_.Write(d); }
    Error Close() override { return w_.Close(); }

   private:
    s3::UploadWriter w_;
  };
  S3Client& c_;
};

// ---- configuration ------------------------------------------------------------------------------

S3Client::S3Client(clients::LoggerPtr log)
    : ClientBase(std::move(log)),
      Options(std::make_shared<clients::ClientOptions>()),
      chain_(std::make_shared<s3::ChainSettings>()),
      store_(std::make_unique<store>(*this)) {}

S3Client::~S3Client() = default;

void S3Client::SetChainSettings(const s3::ChainSettings& c) { *chain_ = c; }

S3Client& S3Client::Configure(const std::string& url, const std::optional<std::string>& payload) {
  auto u = utilz::ParseURL(url);
  if (u && u->scheme == "s3") {
    if (!u->host.empty()) Bucket = u->host;
    if (auto v = u->QueryValue("region")) Region = *v;
    if (auto v = u->QueryValue("endpoint")) Endpoint = *v;
    if (u->QueryValue("pathStyle") == std::optional<std::string>("true")) UsePathStyle = true;
  }
  clients::ClientPayload shared;
  S3Own own;
  if (payload && !payload->empty()) {
    (void)clients::DecodeClientPayload(*payload, shared);
    (void)utilz::DecodeJSON(*payload, own);
  }
  if (!own.AccessKey.empty()) AccessKey = own.AccessKey;
  if (!own.AccessSecret.empty()) SecretKey = own.AccessSecret;
  if (!own.Region.empty()) Region = own.Region;
  if (!own.Endpoint.empty()) Endpoint = own.Endpoint;
  if (!own.EncryptionPass.empty()) EncryptionPass = own.EncryptionPass;
  shared.ApplyToOptions(*Options);
  return *this;
}

bool S3Client::Connect() {
  const std::string f = fnOf("Connect");
  if (Bucket.empty()) {
    log().Error(f, "Bucket is empty");
    return false;
  }
  s3::Config cfg;
  // The region: the client's, else the environment's, else the service default.
  cfg.region = Region;
  for (const char* env : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (!cfg.region.empty()) break;
    if (const char* v = std::getenv(env)) cfg.region = v;
  }
  if (cfg.region.empty()) cfg.region = "us-east-1";
  cfg.endpoint = Endpoint;
  cfg.pathStyle = UsePathStyle;
  auto http = cloud::SharedClient(cloud::Settings{});
  if (!AccessKey.empty() && !SecretKey.empty()) {
    cfg.creds = s3::Credentials{AccessKey, SecretKey, ""};
  } else {
    // The chain is asked at the first request, so Connect itself sends nothing.
    cfg.provider = [chain = chain_, http](const Context& c) { return s3::ResolveCredentials(c, *chain, *http); };
  }
  client_ = std::make_shared<s3::S3Client>(std::move(cfg), http);
  log().Info(f, "S3 client ready, bucket=" + Bucket);
  return true;
}

bool S3Client::Close() {
  client_.reset();
  return true;
}

bool S3Client::connected(const char* method) {
  if (client_) return true;
  log().Error(fnOf(method), "not connected");
  return false;
}

template <class F>
bool S3Client::listAll(const std::string& fn, const std::string& prefix, bool oneLevel, F&& page) {
  std::string token;
  do {
    auto p = client_->ListObjectsV2(Background(), Bucket, prefix, oneLevel ? "/" : "", 0, token);
    if (!p) {
      log().Error(fn, "list " + prefix + ": " + p.error().Message());
      return false;
    }
    if (!page(*p)) return true;
    token = p->nextToken;
  } while (!token.empty());
  return true;
}

// ---- listings -----------------------------------------------------------------------------------

std::vector<DirListItem> S3Client::ListDir(const std::string& folder, int64_t mode) {
  std::vector<DirListItem> out;
  if (!connected("ListDir")) return out;
  const std::string prefix = DirKey(folder);
  (void)listAll(fnOf("ListDir"), prefix, true, [&](const s3::ListResult& p) {
    // Within a page the folders come first.
    if (mode != clients::LIST_FILES) {
      for (const auto& cp : p.commonPrefixes) {
        std::string name = cp.substr(std::min(prefix.size(), cp.size()));
        if (!name.empty() && name.back() == '/') name.pop_back();
        if (name.empty() || name == ".ver") continue;
        out.push_back(item(name, true, 0, TimePoint{}));
      }
    }
    if (mode != clients::LIST_DIRS) {
      for (const auto& o : p.contents) {
        if (o.key == prefix) continue;
        std::string name = o.key.substr(std::min(prefix.size(), o.key.size()));
        if (name.find('/') != std::string::npos) continue;
        out.push_back(item(name, false, o.size, o.lastModified));
      }
    }
    return true;
  });
  return out;
}

std::vector<DirListItem> S3Client::ListDirR(const std::string& folder, int64_t mode) {
  std::vector<DirListItem> out;
  if (!connected("ListDirR")) return out;
  const std::string prefix = DirKey(folder);
  (void)listAll(fnOf("ListDirR"), prefix, false, [&](const s3::ListResult& p) {
    for (const auto& o : p.contents) {
      std::string rel = o.key.substr(std::min(prefix.size(), o.key.size()));
      if (rel.empty()) continue;
      const bool dir = rel.back() == '/';
      if ((dir && mode == clients::LIST_FILES) || (!dir && mode == clients::LIST_DIRS)) continue;
      if (dir) rel.pop_back();
      out.push_back(item(rel, dir, o.size, o.lastModified));
    }
    return true;
  });
  return out;
}

std::vector<DirListItem> S3Client::ListFiles(const std::string& folder, const std::string& mask) {
  auto all = ListDir(folder, clients::LIST_FILES);
  if (mask.empty() || mask == "*") return all;
  std::vector<DirListItem> out;
  for (auto& e : all)
    if (maskMatch(mask, e.Name)) out.push_back(std::move(e));
  return out;
}

std::vector<DirListItem> S3Client::ListFilesR(const std::string& folder, const std::string& mask) {
  auto all = ListDirR(folder, clients::LIST_FILES);
  if (mask.empty() || mask == "*") return all;
  std::vector<DirListItem> out;
  for (auto& e : all)
    if (maskMatch(mask, listing::BaseName(e.Name))) out.push_back(std::move(e));
  return out;
}

// ---- folders and objects ------------------------------------------------------------------------

bool S3Client::MakeDir(const std::string& folder) {
  if (!connected("MakeDir")) return false;
  const std::string key = DirKey(folder);
  if (key.empty()) return true;
  if (Error e = client_->PutObject(Background(), Bucket, key, {}, {})) {
    log().Error(fnOf("MakeDir"), "PutObject " + key + ": " + e.Message());
    return false;
  }
  return true;
}

bool S3Client::DelDir(const std::string& folder) {
  if (!connected("DelDir")) return false;
  const std::string key = DirKey(folder);
  if (key.empty()) return true;
  if (Error e = client_->DeleteObject(Background(), Bucket, key)) {
    log().Error(fnOf("DelDir"), "DeleteObject " + key + ": " + e.Message());
    return false;
  }
  return true;
}

bool S3Client::DelTree(const std::string& folder) {
  if (!connected("DelTree")) return false;
  const std::string f = fnOf("DelTree"), prefix = DirKey(folder);
  bool result = true;
  if (!listAll(f, prefix, false, [&](const s3::ListResult& p) {
        for (const auto& o : p.contents) {
          if (Error e = client_->DeleteObject(Background(), Bucket, o.key)) {
            log().Error(f, "DeleteObject " + o.key + ": " + e.Message());
            result = false;
          }
        }
        return true;
      }))
    return false;
  return result;
}

bool S3Client::RenDir(const std::string& oldPath, const std::string& newPath) {
  if (!connected("RenDir")) return false;
  const std::string f = fnOf("RenDir"), src = DirKey(oldPath), dst = DirKey(newPath);
  // The whole source is listed before anything is copied, so a destination inside the source never
  // meets its own copies.
  std::vector<std::string> keys;
  if (!listAll(f, src, false, [&](const s3::ListResult& p) {
        for (const auto& o : p.contents) keys.push_back(o.key);
        return true;
      }))
    return false;
  bool result = true;
  for (const auto& k : keys) {
    const std::string newKey = dst + k.substr(src.size());
    if (Error e = client_->CopyObject(Background(), Bucket, k, newKey, {}, {})) {
      log().Error(f, "CopyObject " + k + " -> " + newKey + ": " + e.Message());
      result = false;
      continue;
    }
    // A source that stays after its copy makes the rename fail.
    if (Error e = client_->DeleteObject(Background(), Bucket, k)) {
      log().Error(f, "DeleteObject " + k + ": " + e.Message());
      result = false;
    }
  }
  return result;
}

std::optional<DirListItem> S3Client::Stat(const std::string& path) {
  if (!connected("Stat")) return std::nullopt;
  const std::string key = ObjKey(path);
  auto h = client_->HeadObject(Background(), Bucket, key, {});
  if (!h) {
    log().Trace(fnOf("Stat"), "HeadObject " + key + ": " + h.error().Message());
    return std::nullopt;
  }
  return item(listing::BaseName(path), false, h->size, h->lastModified);
}

bool S3Client::Rename(const std::string& oldPath, const std::string& newPath) {
  if (!connected("Rename")) return false;
  const std::string f = fnOf("Rename"), src = ObjKey(oldPath), dst = ObjKey(newPath);
  if (Error e = client_->CopyObject(Background(), Bucket, src, dst, {}, {})) {
    log().Error(f, "CopyObject " + src + " -> " + dst + ": " + e.Message());
    return false;
  }
  if (Error e = client_->DeleteObject(Background(), Bucket, src)) {
    log().Error(f, "DeleteObject " + src + ": " + e.Message());
    return false;
  }
  return true;
}

bool S3Client::Delete(const std::string& path) {
  if (!connected("Delete")) return false;
  const std::string key = ObjKey(path);
  if (Error e = client_->DeleteObject(Background(), Bucket, key)) {
    log().Error(fnOf("Delete"), "DeleteObject " + key + ": " + e.Message());
    return false;
  }
  return true;
}

// ---- transfers ----------------------------------------------------------------------------------

namespace {

clients::Deltas s3Deltas(const std::string& bucket) {
  clients::Deltas d = clients::ObjectStoreDeltas("S3Client", "s3://" + bucket + "/");
  d.BackupStatsTarget = true;
  return d;
}

}  // namespace

bool S3Client::internalDownload(const std::string& pattern, const std::string& local, bool recursive, int64_t strip,
                                bool keepPath) {
  if (!connected("Download")) return false;
  clients::Pipeline p(*store_, s3Deltas(Bucket), *Options, log());
  const std::string prefix = DirKey(ParentKey(pattern)), mask = listing::BaseName(pattern);
  bool result = true, stop = false;
  const bool listed = listAll(fnOf("Download"), prefix, !recursive, [&](const s3::ListResult& page) {
    for (const auto& o : page.contents) {
      if (endsWith(o.key, "/") || !maskMatch(mask, listing::BaseName(o.key))) continue;
      auto target = p.LocalTarget(o.key.substr(prefix.size()), local, strip, keepPath, o.key);
      if (!target || !p.DownloadFile(o.key, *target, o.lastModified)) {
        result = false;
        if (Options->StopOnTransferError) {
          stop = true;
          return false;
        }
      }
    }
    return true;
  });
  return listed && !stop && result;
}

bool S3Client::internalUpload(const std::string& pattern, const std::string& remote, bool recursive, int64_t strip,
                              bool keepPath) {
  if (!connected("Upload")) return false;
  clients::Pipeline p(*store_, s3Deltas(Bucket), *Options, log());
  return p.Upload(pattern, remote, recursive, strip, keepPath);
}

bool S3Client::Download(const std::string& p, const std::string& l) { return internalDownload(p, l, false, 0, false); }
bool S3Client::DownloadR(const std::string& p, const std::string& l) { return internalDownload(p, l, true, 0, false); }
bool S3Client::DownloadWithPath(const std::string& p, const std::string& l, int64_t s) {
  return internalDownload(p, l, false, s, true);
}
bool S3Client::DownloadWithPathR(const std::string& p, const std::string& l, int64_t s) {
  return internalDownload(p, l, true, s, true);
}
bool S3Client::Upload(const std::string& p, const std::string& r) { return internalUpload(p, r, false, 0, false); }
bool S3Client::UploadR(const std::string& p, const std::string& r) { return internalUpload(p, r, true, 0, false); }
bool S3Client::UploadWithPath(const std::string& p, const std::string& r, int64_t s) {
  return internalUpload(p, r, false, s, true);
}
bool S3Client::UploadWithPathR(const std::string& p, const std::string& r, int64_t s) {
  return internalUpload(p, r, true, s, true);
}

}  // namespace vorn::s3client
