/*
 * Drives one FTP control connection for scripts. Connect turns the configured settings into a
 * logged-in Conn; the listing, folder and file methods send commands over it and turn errors into
 * a false, empty or missing result. Transfers take a longer route: they build a shared pipeline
 * over the nested store, which maps the pipeline's storage calls back onto the same Conn. The
 * shared state is client_, null until a login has succeeded and again after Close, so methods that
 * need the server test it first.
 */
#include "zeltan/clients/ftpsclient/ftps_client.h"

#include <algorithm>
#include <functional>

#include "utilz/files.h"
#include "utilz/text.h"
#include "utilz/url.h"
#include "zeltan/clients/ftpsclient/ftp_conn.h"
#include "zeltan/clients/internal/listing/listing.h"
#include "zeltan/clients/transfer.h"

namespace vorn::ftpsclient {

namespace listing = clients::listing;

namespace {

constexpr const char* kClient = "FtpsClient";

// Permissions follow from the entry's kind: 0755 for a folder, 0644 for the rest. The name is a
// parameter of its own because recursive listings pass a path such as sub/c.txt where e.Name is
// just c.txt.
DirListItem itemOf(const std::string& name, const clients::StoreEntry& e) {
  uint32_t mode = e.IsDir ? vfsz::ModeDir | 0755 : 0644;
  if (e.IsLink) mode |= vfsz::ModeSymlink;
  vfsz::FileInfo fi(name, e.Size, e.ModTime, mode);
  DirListItem it = clients::FileInfoToDirListItem(fi);
  it.Name = name;
  return it;
}

bool plainFile(const clients::StoreEntry& e) { return !e.IsDir && !e.IsLink; }

// A mask that is not a valid pattern, such as a lone [, counts as no match rather than as an
// error.
bool maskMatch(const std::string& mask, const std::string& name) {
  auto m = utilz::MatchPattern(mask, name);
  return m && *m;
}

// splitNonEmpty splits at "/" and drops empty parts.
std::vector<std::string> splitNonEmpty(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound is inclusive so that the last part, which ends at the string's end and not at a
  // slash, goes through the same code. For /a//b the ends j are 0, 2, 3 and 5; the empty spans at
  // 0 and 3 are dropped, leaving a and b.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// path.Join: "/"-joined and cleaned.
std::string join(const std::string& a, const std::string& b) { return listing::JoinSlash(a, b); }

// These switches fit the pipeline to this store. UploadSetsTime must stay off because the store's
// SetTimes answers with an error. RemoteCloseCounts matters since Stor reports the server's
// closing reply through the writer's Close: ignored, a 426 after the last byte could pass for a
// good upload.
clients::Deltas ftpDeltas() {
  clients::Deltas d;
  d.Client = kClient;
  d.UploadMakesFolder = false;
  d.UploadSetsTime = false;
  d.BackupStatsTarget = false;
  d.PrunePlainFilesOnly = true;
  d.RemoveAfterFailedUpload = false;
  d.CleanRemotePath = false;
  d.RemoteCloseCounts = true;
  d.LocalMkdirNamesFolder = false;
  d.OpenRemoteText = "Retr ";
  d.StoreTexts = true;
  return d;
}

}  // namespace

// The remote side of the pipeline over the control connection.
class FtpsClient::store final : public clients::Store {
 public:
  explicit store(FtpsClient& c) : c_(c) {}
  // Looks up client_ on each call, so a reconnect is picked up without a new store. It must not be
  // null here: internalDownload and internalUpload test it before they build a pipeline.
  Conn& conn() { return *c_.client_; }

  // Stat lists the folder part and finds the entry of the last element.
  Result<clients::StoreEntry> Stat(const std::string& path) override {
    std::string clean = listing::CleanSlash(path);
    std::string dir = listing::DirSlash(clean), name = listing::BaseName(clean);
    auto l = conn().List(dir);
    if (!l) return Unexpected(l.error());
    for (const auto& e : *l)
      if (e.Name == name) return e;
    return Unexpected(Error::Wrap("file does not exist", vfsz::ErrNotExist));
  }
  Result<std::vector<clients::StoreEntry>> List(const std::string& folder) override { return conn().List(folder); }
  Result<std::unique_ptr<clients::RemoteReader>> OpenRead(const std::string& path) override {
    return conn().Retr(path);
  }
  Result<std::unique_ptr<clients::RemoteWriter>> Create(const std::string& path) override { return conn().Stor(path); }
  Error Rename(const std::string& from, const std::string& to) override { return conn().Rename(from, to); }
  Error Remove(const std::string& path) override { return conn().Cmd(250, "DELE " + path); }
  // One level: "MKD".
  Error MkdirAll(const std::string& folder) override { return conn().Cmd(257, "MKD " + folder); }
  Error SetTimes(const std::string&, TimePoint) override {
    return Error::New("setting remote times is not supported by this client");
  }

 private:
  FtpsClient& c_;
};

FtpsClient::FtpsClient(clients::LoggerPtr log)
    : ClientBase(std::move(log)),
      Options(std::make_shared<clients::ClientOptions>()),
      store_(std::make_unique<store>(*this)) {}

// Defined here because the header merely declares Conn and store, and unique_ptr needs the
// complete types to delete them.
FtpsClient::~FtpsClient() = default;

// Settings the URL does not carry keep their earlier values: an unknown scheme leaves TLSMode
// alone, and an empty user or password does not clear the old one. The payload step runs even when
// the URL does not parse.
FtpsClient& FtpsClient::Configure(const std::string& url, const std::optional<std::string>& payload) {
  auto u = utilz::ParseURL(url);
  if (u) {
    if (u->scheme == "ftp") TLSMode = TLS_MODE_NONE;
    if (u->scheme == "ftpes") TLSMode = TLS_MODE_EXPLICIT;
    if (u->scheme == "ftps") TLSMode = TLS_MODE_IMPLICIT;
    if (!u->hostname.empty()) {
      std::string port = !u->port.empty() ? u->port : (TLSMode == TLS_MODE_IMPLICIT ? "990" : "21");
      Host = (u->hostname.find(':') != std::string::npos ? "[" + u->hostname + "]" : u->hostname) + ":" + port;
    }
    if (u->hasUser && !u->user.empty()) User = u->user;
    if (u->hasPassword && !u->password.empty()) Pass = u->password;
    for (const auto& [k, v] : u->query) {
      if (k == "insecure") {
        if (v == "true") InsecureSkipVerify = true;
        break;
      }
    }
  }
  // Without a payload a default ClientPayload is applied, which differs from leaving Options
  // alone: the tests show UploadPolicy going back to 0 while VersionsToKeepRemote keeps its value.
  clients::ClientPayload p;
  if (payload && !payload->empty())
    IgnoreError(clients::DecodeClientPayload(*payload, p),
                "a payload that does not decode leaves the settings of the target text");
  p.ApplyToOptions(*Options);
  return *this;
}

bool FtpsClient::Connect() {
  const std::string f = "FtpsClient.Connect";
  if (Host.empty()) {
    log().Error(f, "Host is empty");
    return false;
  }
  const int64_t secs = Options->ConnectTimeoutSeconds;
  DialConfig cfg;
  cfg.Timeout = std::chrono::milliseconds((secs > 0 ? secs : 30) * 1000);
  // The last colon separates the port, so [::1]:21 splits into [::1] and 21, and the brackets come
  // off afterwards. A Host without a colon leaves the port text empty and is refused below.
  size_t colon = Host.rfind(':');
  std::string host = colon == std::string::npos ? Host : Host.substr(0, colon);
  std::string portText = colon == std::string::npos ? "" : Host.substr(colon + 1);
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits pass, so ParseInt64 below cannot fail and its result may be dereferenced
  // without a test.
  bool portOK = !portText.empty() && portText.size() <= 5 &&
                std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!portOK || (host.find(':') != std::string::npos && Host.front() != '[')) {
    log().Error(f, "dial " + Host + ": missing or malformed port in address");
    return false;
  }
  cfg.Host = host;
  cfg.Port = static_cast<int>(*utilz::ParseInt64(portText));  // five digits at most
  // The member TLSMode and the enum TLSMode share a name. Before :: the language ignores
  // variables, so TLSMode::Explicit finds the enum while the bare name reads the member.
  cfg.TLS = TLSMode == TLS_MODE_EXPLICIT ? TLSMode::Explicit
                                         : (TLSMode == TLS_MODE_IMPLICIT ? TLSMode::Implicit : TLSMode::None);
  // The name the certificate must carry: Host up to its last colon (an IPv6 literal without brackets).
  cfg.ServerName = host;
  cfg.InsecureSkipVerify = InsecureSkipVerify;
  cfg.Ctx = context();
  auto c = Conn::Dial(cfg);
  if (!c) {
    log().Error(f, "dial " + Host + ": " + c.error().Message());
    return false;
  }
  if (Error e = (*c)->Login(User, Pass)) {
    IgnoreError((*c)->Quit(), "the login error is the one logged; the goodbye only ends the session");
    log().Error(f, "login failed: " + e.Message());
    return false;
  }
  // Assigned after the login, so a failed attempt leaves an earlier connection in place.
  client_ = std::move(*c);
  log().Info(f, "connected to " + Host);
  return true;
}

// A failed REIN or QUIT is logged and turns the answer to false, but neither stops the sequence,
// and the Conn is dropped in any case. A server that refuses REIN therefore gives false after a
// clean quit. Without a connection the answer is true.
bool FtpsClient::Close() {
  if (!client_) return true;
  bool ok = true;
  if (Error e = client_->Cmd(220, "REIN")) {
    log().Error("FtpsClient.Close", "logout: " + e.Message());
    ok = false;
  }
  if (Error e = client_->Quit()) {
    log().Error("FtpsClient.Close", "quit: " + e.Message());
    ok = false;
  }
  client_.reset();
  return ok;
}

// Tests just the pointer and asks the server nothing, so a connection that has dropped still
// passes and shows up as an error of the next command.
bool FtpsClient::connected(const char* method) {
  if (client_) return true;
  log().Error(std::string(kClient) + "." + method, "not connected");
  return false;
}

bool FtpsClient::SetMode(const std::string& mode) {
  if (!connected("SetMode")) return false;
  if (Error e = client_->Cmd(200, "TYPE " + mode)) {
    log().Error("FtpsClient.SetMode", "TYPE " + mode + ": " + e.Message());
    return false;
  }
  return true;
}

namespace {
// walkFTP lists folder and visits every entry depth first in pre-order; failed listings give nothing.
void walkFTP(Conn& c, const std::string& folder,
             const std::function<void(const std::string&, const clients::StoreEntry&)>& visit) {
  // List hands back a finished vector, so the recursion and the visitor are free to use the same
  // control connection between entries. Descent depends on IsDir alone; a link marked just as a
  // link is visited but not followed.
  auto l = c.List(folder);
  if (!l) return;
  for (const auto& e : *l) {
    std::string full = join(folder, e.Name);
    visit(full, e);
    if (e.IsDir) walkFTP(c, full, visit);
  }
}
}  // namespace

std::vector<DirListItem> FtpsClient::ListDir(const std::string& folder, int64_t mode) {
  if (!connected("ListDir")) return {};
  auto l = client_->List(folder);
  if (!l) {
    log().Error("FtpsClient.ListDir", "List " + folder + ": " + l.error().Message());
    return {};
  }
  std::vector<DirListItem> out;
  for (const auto& e : *l)
    if (clients::KeepInListing(mode, e.IsDir)) out.push_back(itemOf(e.Name, e));
  return out;
}

// The filter decides what is returned, not where the walk goes: with files alone asked for,
// folders are still entered and their files come back under relative names such as sub/deep/d.txt.
std::vector<DirListItem> FtpsClient::ListDirR(const std::string& folder, int64_t mode) {
  if (!connected("ListDirR")) return {};
  std::vector<DirListItem> out;
  walkFTP(*client_, folder, [&](const std::string& full, const clients::StoreEntry& e) {
    if (clients::KeepInListing(mode, e.IsDir)) out.push_back(itemOf(listing::RelName(folder, full), e));
  });
  return out;
}

std::vector<DirListItem> FtpsClient::ListFiles(const std::string& folder, const std::string& mask) {
  if (!connected("ListFiles")) return {};
  auto l = client_->List(folder);
  if (!l) {
    log().Error("FtpsClient.ListFiles", "List " + folder + ": " + l.error().Message());
    return {};
  }
  std::vector<DirListItem> out;
  for (const auto& e : *l)
    if (plainFile(e) && maskMatch(mask, e.Name)) out.push_back(itemOf(e.Name, e));
  return out;
}

std::vector<DirListItem> FtpsClient::ListFilesR(const std::string& folder, const std::string& mask) {
  if (!connected("ListFilesR")) return {};
  std::vector<DirListItem> out;
  walkFTP(*client_, folder, [&](const std::string& full, const clients::StoreEntry& e) {
    if (plainFile(e) && maskMatch(mask, e.Name)) out.push_back(itemOf(listing::RelName(folder, full), e));
  });
  return out;
}

bool FtpsClient::MakeDir(const std::string& folder) {
  if (!connected("MakeDir")) return false;
  if (Error e = client_->Cmd(257, "MKD " + folder)) {
    log().Error("FtpsClient.MakeDir", "MakeDir " + folder + ": " + e.Message());
    return false;
  }
  return true;
}

bool FtpsClient::Rename(const std::string& oldPath, const std::string& newPath) {
  if (!connected("Rename")) return false;
  if (Error e = client_->Rename(oldPath, newPath)) {
    log().Error("FtpsClient.Rename", "rename " + oldPath + " -> " + newPath + ": " + e.Message());
    return false;
  }
  return true;
}

bool FtpsClient::RenDir(const std::string& oldPath, const std::string& newPath) { return Rename(oldPath, newPath); }

bool FtpsClient::DelDir(const std::string& folder) {
  if (!connected("DelDir")) return false;
  if (Error e = client_->Cmd(250, "RMD " + folder)) {
    log().Error("FtpsClient.DelDir", "RemoveDir " + folder + ": " + e.Message());
    return false;
  }
  return true;
}

// Collects the whole tree first and deletes afterwards, files before folders, since RMD needs an
// empty folder. A failed delete does not stop the rest, so false can mean a tree removed in part.
bool FtpsClient::DelTree(const std::string& folder) {
  if (!connected("DelTree")) return false;
  std::vector<std::string> dirs, others;
  walkFTP(*client_, folder,
          [&](const std::string& full, const clients::StoreEntry& e) { (e.IsDir ? dirs : others).push_back(full); });
  dirs.push_back(folder);
  bool ok = true;
  for (const auto& p : others) {
    if (Error e = client_->Cmd(250, "DELE " + p)) {
      log().Error("FtpsClient.DelTree", "Delete " + p + ": " + e.Message());
      ok = false;
    }
  }
  // In descending order a path comes before its own prefix, so /t/a/b is removed before /t/a, and
  // that before /t.
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  for (const auto& p : dirs) {
    if (Error e = client_->Cmd(250, "RMD " + p)) {
      log().Error("FtpsClient.DelTree", "RemoveDir " + p + ": " + e.Message());
      ok = false;
    }
  }
  return ok;
}

// Finds the entry by listing its parent folder. An absent path is an ordinary answer and logs
// nothing; the root appears in no parent listing and gives nullopt too.
std::optional<DirListItem> FtpsClient::Stat(const std::string& path) {
  if (!connected("Stat")) return std::nullopt;
  std::string clean = listing::CleanSlash(path);
  std::string dir = listing::DirSlash(clean), name = listing::BaseName(clean);
  auto l = client_->List(dir);
  if (!l) {
    log().Trace("FtpsClient.Stat", "list " + dir + ": " + l.error().Message());
    return std::nullopt;
  }
  for (const auto& e : *l)
    if (e.Name == name) return itemOf(e.Name, e);
  return std::nullopt;
}

bool FtpsClient::Delete(const std::string& path) {
  if (!connected("Delete")) return false;
  if (Error e = client_->Cmd(250, "DELE " + path)) {
    log().Error("FtpsClient.Delete", "delete " + path + ": " + e.Message());
    return false;
  }
  return true;
}

// With keepPath the part below remoteFolder is kept: for /in/sub/c.csv under /in, strip 0 gives
// local/sub/c.csv and strip 1 gives local/c.csv, while a lone a.csv with strip 1 stays a.csv.
// Without keepPath just the last element is used, so files of the same name in different folders
// share one target.
std::optional<std::string> FtpsClient::buildFTPLocalPath(const std::string& remotePath, const std::string& remoteFolder,
                                                         const std::string& local, int64_t strip, bool keepPath) {
  std::string target;
  if (keepPath) {
    std::string rel = remotePath;
    std::string prefix = remoteFolder == "/" ? "/" : remoteFolder + "/";
    if (remoteFolder != "." && rel.rfind(prefix, 0) == 0) rel = rel.substr(prefix.size());
    std::string joined = local;
    for (const auto& part : clients::StripParts(splitNonEmpty(rel), strip)) joined += "/" + part;
    target = utilz::CleanPath(joined, utilz::kHostPathStyle);
  } else {
    target = utilz::CleanPath(local + "/" + listing::BaseName(remotePath), utilz::kHostPathStyle);
  }
  // The test needs the cleaned path: a joined text such as local/../x starts with local but names
  // a place beside it.
  if (!clients::StrictlyInside(local, target)) {
    log().Error("FtpsClient.Download", "target outside the local folder: " + remotePath + " -> " + target);
    return std::nullopt;
  }
  return target;
}

bool FtpsClient::internalDownload(const std::string& pattern, const std::string& local, bool recursive, int64_t strip,
                                  bool keepPath) {
  if (!connected("Download")) return false;
  size_t k = pattern.rfind('/');
  std::string folder = k == std::string::npos ? "." : (k == 0 ? "/" : pattern.substr(0, k));
  std::string mask = k == std::string::npos ? pattern : pattern.substr(k + 1);
  auto l = client_->List(folder);
  if (!l) {
    log().Error("FtpsClient.Download", "List " + folder + ": " + l.error().Message());
    return false;
  }
  clients::Pipeline p(*store_, ftpDeltas(), *Options, log());
  bool result = true;
  auto one = [&](const std::string& full, const clients::StoreEntry& e) {
    auto target = buildFTPLocalPath(full, folder, local, strip, keepPath);
    return target && p.DownloadFile(full, *target, e.ModTime);
  };
  for (const auto& e : *l) {
    std::string full = join(folder, e.Name);
    // With recursive set a folder is entered whatever its name; the mask applies to the files
    // inside.
    if (e.IsDir && recursive) {
      // Every sub-folder is searched; a failed file never stops the walk.
      walkFTP(*client_, full, [&](const std::string& sub, const clients::StoreEntry& se) {
        if (plainFile(se) && maskMatch(mask, se.Name) && !one(sub, se)) result = false;
      });
    } else if (plainFile(e) && maskMatch(mask, e.Name)) {
      if (!one(full, e)) {
        // StopOnTransferError takes effect for files directly in the folder; failures inside the
        // walk above just set result.
        if (Options->StopOnTransferError) return false;
        result = false;
      }
    }
  }
  return result;
}

// The pipeline does the matching and reaches the server through store_. It is built anew for each
// call, from the Options of that moment.
bool FtpsClient::internalUpload(const std::string& pattern, const std::string& remote, bool recursive, int64_t strip,
                                bool keepPath) {
  if (!connected("Upload")) return false;
  clients::Pipeline p(*store_, ftpDeltas(), *Options, log());
  return p.Upload(pattern, remote, recursive, strip, keepPath);
}

bool FtpsClient::Download(const std::string& p, const std::string& l) {
  return internalDownload(p, l, false, 0, false);
}
bool FtpsClient::DownloadR(const std::string& p, const std::string& l) {
  return internalDownload(p, l, true, 0, false);
}
bool FtpsClient::DownloadWithPath(const std::string& p, const std::string& l, int64_t s) {
  return internalDownload(p, l, false, s, true);
}
bool FtpsClient::DownloadWithPathR(const std::string& p, const std::string& l, int64_t s) {
  return internalDownload(p, l, true, s, true);
}
bool FtpsClient::Upload(const std::string& p, const std::string& r) { return internalUpload(p, r, false, 0, false); }
bool FtpsClient::UploadR(const std::string& p, const std::string& r) { return internalUpload(p, r, true, 0, false); }
bool FtpsClient::UploadWithPath(const std::string& p, const std::string& r, int64_t s) {
  return internalUpload(p, r, false, s, true);
}
bool FtpsClient::UploadWithPathR(const std::string& p, const std::string& r, int64_t s) {
  return internalUpload(p, r, true, s, true);
}

}  // namespace vorn::ftpsclient
