/*
 * Implements an SFTP client on top of one shared session object. Configure fills the public fields
 * from a URL and a JSON payload, Connect turns them into a dial configuration and installs the
 * session, and the remaining operations work on that session until Close drops it. Listings and
 * most folder and file operations call the session directly, while MakeDir and the transfers go
 * through the nested store, which adapts the session to the interface the shared pipeline uses.
 * Anything that reaches the store must first have passed the connected check, because the store
 * dereferences the session without testing it. Failures travel inside as Error or Result values
 * and become log lines and plain return values at the public methods.
 */
#include "zeltan/clients/sftpclient/sftp_client.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "base/hex.h"
#include "utilz/base64.h"
#include "utilz/json.h"
#include "utilz/text.h"
#include "utilz/url.h"
#include "vfsz/sftpfs/sftp_client.h"
#include "zeltan/clients/internal/listing/listing.h"
#include "zeltan/clients/transfer.h"
#include "zeltan/internal/localutil/ssh_keys.h"

namespace vorn::sftpclient {

namespace listing = clients::listing;

namespace {

constexpr const char* kClient = "SftpClient";

std::string digest(const EVP_MD* md, std::string_view blob) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(blob.data(), blob.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string removeColons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Type bits count only when the server sent permissions. Without that flag an entry is treated as
// neither directory nor link, so listings and tree walks handle it as a plain file.
bool isDirMode(const sftpfs::Attrs& a) {
  return (a.Flags & sftpfs::SSH_FILEXFER_ATTR_PERMISSIONS) && (a.Permissions & S_IFMT) == S_IFDIR;
}
bool isLinkMode(const sftpfs::Attrs& a) {
  return (a.Flags & sftpfs::SSH_FILEXFER_ATTR_PERMISSIONS) && (a.Permissions & S_IFMT) == S_IFLNK;
}
TimePoint mtimeOf(const sftpfs::Attrs& a) { return Clock::from_time_t(static_cast<time_t>(a.Mtime)); }

// Builds the list item for an entry from its SFTP attributes. Only the nine permission bits are
// carried over. The directory and link bits are mapped to the vfsz flags, and since S_IFMT holds a
// single type, an entry never gets both.
DirListItem itemOf(const std::string& name, const sftpfs::Attrs& a) {
  uint32_t mode = isDirMode(a) ? vfsz::ModeDir | (a.Permissions & 0777) : (a.Permissions & 0777);
  if (isLinkMode(a)) mode |= vfsz::ModeSymlink;
  vfsz::FileInfo fi(name, static_cast<int64_t>(a.Size), mtimeOf(a), mode);
  DirListItem it = clients::FileInfoToDirListItem(fi);
  // Set after the conversion so the item carries exactly the given text, which for walkList is a
  // name relative to the listed root rather than a bare file name.
  it.Name = name;
  return it;
}

clients::StoreEntry entryOf(const std::string& name, const sftpfs::Attrs& a) {
  return clients::StoreEntry{name, isDirMode(a), isLinkMode(a), static_cast<int64_t>(a.Size), mtimeOf(a)};
}

// The backslash counts as a wildcard character too, so a pattern containing one takes Glob's
// listing route instead of the single-path lookup.
bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// The payload's own keys; the shared keys are decoded into ClientPayload from the same text.
struct SftpOwn {
  std::string PrivateKey, PrivateKeyPass, HostKeyMD5, HostKeySHA1, HostKeySHA256;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("private_key", &SftpOwn::PrivateKey),
                         Field("private_key_pass", &SftpOwn::PrivateKeyPass),
                         Field("host_key_md5", &SftpOwn::HostKeyMD5), Field("host_key_sha1", &SftpOwn::HostKeySHA1),
                         Field("host_key_sha256", &SftpOwn::HostKeySHA256));
  }
};

// Splits "host:port" ("[v6]:port"); false when there is no port.
bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  // Searching from the right finds the port separator even when the host part has colons of its
  // own: "[::1]:2222" splits into "[::1]" and "2222".
  size_t c = addr.rfind(':');
  if (c == std::string::npos || c + 1 >= addr.size()) return false;
  std::string h = addr.substr(0, c), p = addr.substr(c + 1);
  // The checks leave one to five digits, so the parse below always has a value to dereference and
  // cannot overflow an int.
  if (!std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) || p.size() > 5) return false;
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;  // a bare IPv6 literal
  }
  // The outputs are written before the range test, so after a false result the caller must not use
  // host or port.
  host = h;
  port = static_cast<int>(*utilz::ParseInt64(p));  // five digits at most
  return port > 0 && port < 65536;
}

// Turns the session's positioned reads into a sequential stream by keeping its own offset. It
// shares ownership of the session, so the session object outlives a Close or reconnect of the
// client while a reader still exists.
class remoteReader final : public clients::RemoteReader {
 public:
  remoteReader(std::shared_ptr<sftpfs::Client> c, std::string h) : c_(std::move(c)), h_(std::move(h)) {}
  ~remoteReader() override {
    if (!closed_) IgnoreError(Close(), "a destructor has nobody to report to; the script's own close reports");
  }
  vfsz::IOResult Read(std::span<char> b) override {
    auto r = c_->ReadAt(h_, b, off_);
    // A negative count must not move the offset, since the cast to unsigned would turn it into a
    // huge jump. A short read of 100 bytes at offset 0 makes the next read start at 100.
    off_ += static_cast<uint64_t>(std::max<int64_t>(r.n, 0));
    return r;
  }
  Error Close() override {
    // Marked before the request is sent, so the destructor does not close the handle a second time
    // even when this close fails.
    closed_ = true;
    return c_->CloseHandle(h_);
  }

 private:
  std::shared_ptr<sftpfs::Client> c_;
  std::string h_;
  uint64_t off_ = 0;
  bool closed_ = false;
};

// The write counterpart of remoteReader, with the same offset and ownership rules. A caller that
// must know whether the close succeeded has to call Close itself, because the destructor drops
// that error.
class remoteWriter final : public clients::RemoteWriter {
 public:
  remoteWriter(std::shared_ptr<sftpfs::Client> c, std::string h) : c_(std::move(c)), h_(std::move(h)) {}
  ~remoteWriter() override {
    if (!closed_) IgnoreError(Close(), "a destructor has nobody to report to; the script's own close reports");
  }
  vfsz::IOResult Write(std::string_view d) override {
    auto r = c_->WriteAt(h_, d, off_);
    // Advances by the count reported as written, not by the size of the data, so after a partial
    // write the caller continues with the remaining bytes.
    off_ += static_cast<uint64_t>(std::max<int64_t>(r.n, 0));
    return r;
  }
  Error Close() override {
    closed_ = true;
    return c_->CloseHandle(h_);
  }

 private:
  std::shared_ptr<sftpfs::Client> c_;
  std::string h_;
  uint64_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string FingerprintMD5(std::string_view blob) {
  std::string d = digest(EVP_md5(), blob);
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    // The separator goes before each byte except the first, so the bytes 0x0a 0xff become "0a:ff"
    // and a full 16-byte digest gives 47 characters.
    if (i) out += ':';
    AppendHex(out, std::string_view(d).substr(i, 1));
  }
  return out;
}
std::string FingerprintSHA1(std::string_view blob) { return "SHA1:" + utilz::Base64Encode(digest(EVP_sha1(), blob)); }
std::string FingerprintSHA256(std::string_view blob) {
  return "SHA256:" + utilz::Base64Encode(digest(EVP_sha256(), blob));
}

// The remote side of the pipeline over the SFTP session.
class SftpClient::store final : public clients::Store {
 public:
  // Keeps a reference to the client rather than to a session, so one store made in the constructor
  // follows every later Connect.
  explicit store(SftpClient& c) : c_(c) {}
  sftpfs::Client& s() { return *c_.session_; }

  // Follows links, as the SFTP stat request does, so the entry describes the target while its name
  // comes from the path asked for.
  Result<clients::StoreEntry> Stat(const std::string& path) override {
    auto a = s().Stat(path);
    if (!a) return Unexpected(a.error());
    return entryOf(listing::BaseName(path), *a);
  }
  Result<std::vector<clients::StoreEntry>> List(const std::string& folder) override {
    auto l = s().ReadDir(folder);
    if (!l) return Unexpected(l.error());
    std::vector<clients::StoreEntry> out;
    for (const auto& e : *l) out.push_back(entryOf(e.Filename, e.Attr));
    return out;
  }
  Result<std::unique_ptr<clients::RemoteReader>> OpenRead(const std::string& path) override {
    auto h = s().Open(path, sftpfs::SSH_FXF_READ);
    if (!h) return Unexpected(h.error());
    return std::unique_ptr<clients::RemoteReader>(std::make_unique<remoteReader>(c_.session_, *h));
  }
  Result<std::unique_ptr<clients::RemoteWriter>> Create(const std::string& path) override {
    // An existing file is emptied as soon as it is opened, which matches the writer's starting
    // offset of 0.
    auto h = s().Open(path, sftpfs::SSH_FXF_WRITE | sftpfs::SSH_FXF_CREAT | sftpfs::SSH_FXF_TRUNC);
    if (!h) return Unexpected(h.error());
    return std::unique_ptr<clients::RemoteWriter>(std::make_unique<remoteWriter>(c_.session_, *h));
  }
  Error Rename(const std::string& from, const std::string& to) override { return s().Rename(from, to); }
  Error Remove(const std::string& path) override { return s().Remove(path); }
  // Creates the folder and its missing parents from the top down, and succeeds when the folder
  // already exists.
  Error MkdirAll(const std::string& folder) override {
    std::string clean = listing::CleanSlash(folder);
    if (auto a = s().Stat(clean); a && isDirMode(*a)) return {};
    // Parts are appended with a leading slash, so an absolute path starts from nothing and a
    // relative one from ".". The parts x and y give "/x" then "/x/y" in the first case, and "./x"
    // then "./x/y" in the second.
    std::string cur = clean[0] == '/' ? "" : ".";
    for (const auto& part : clients::SplitParts(clean)) {
      cur += "/" + part;
      auto a = s().Stat(cur);
      if (a) {
        if (!isDirMode(*a)) return Error::New("mkdir " + cur + ": not a directory");
        continue;
      }
      // Another party may have created the folder between the Stat and the Mkdir. A failed Mkdir
      // is therefore forgiven when the path is now a directory; otherwise the Mkdir error is
      // returned, not that of the second Stat.
      if (Error e = s().Mkdir(cur)) {
        auto again = s().Stat(cur);
        if (!again || !isDirMode(*again)) return e;
      }
    }
    return {};
  }
  Error SetTimes(const std::string& path, TimePoint t) override {
    sftpfs::Attrs a;
    // Only the time flag is set, so the request leaves size and permissions alone. The access and
    // modification times travel as a pair and both get the same value, rounded down to whole
    // seconds.
    a.Flags = sftpfs::SSH_FILEXFER_ATTR_ACMODTIME;
    a.Atime = a.Mtime = static_cast<uint32_t>(Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)));
    return s().Setstat(path, a);
  }
  // Glob: a pattern without wildcards names one path (when it exists); otherwise the folder part
  // is listed (and expanded first when it holds wildcards) and names are matched one by one.
  Result<std::vector<std::string>> Glob(const std::string& pattern) override {
    if (!hasMeta(pattern)) {
      // Lstat does not follow links, so a link whose target is gone still counts as an existing
      // path. A failed lookup gives an empty list, not an error.
      if (s().Lstat(pattern)) return std::vector<std::string>{pattern};
      return std::vector<std::string>{};
    }
    size_t k = pattern.rfind('/');
    std::string dir = k == std::string::npos ? "." : (k == 0 ? "/" : pattern.substr(0, k));
    std::string name = k == std::string::npos ? pattern : pattern.substr(k + 1);
    std::vector<std::string> dirs;
    if (hasMeta(dir)) {
      auto d = Glob(dir);
      if (!d) return d;
      dirs = *d;
    } else {
      dirs.push_back(dir);
    }
    std::vector<std::string> out;
    for (const auto& folder : dirs) {
      auto a = s().Stat(folder);
      // The expanded folder part can also name plain files, which are skipped here. Folders that
      // cannot be examined or read are skipped as well, so one of them does not end the whole
      // search.
      if (!a || !isDirMode(*a)) continue;
      auto l = s().ReadDir(folder);
      if (!l) continue;
      for (const auto& e : *l) {
        auto m = utilz::MatchPattern(name, e.Filename);
        // A malformed pattern shows up only when there is a name to compare, so over empty folders
        // it yields an empty list instead of an error.
        if (!m) return Unexpected(m.error());
        if (*m)
          out.push_back(folder == "/"
                            ? "/" + e.Filename
                            : (k == std::string::npos && folder == "." ? e.Filename : folder + "/" + e.Filename));
      }
    }
    return out;
  }

 private:
  SftpClient& c_;
};

SftpClient::SftpClient(clients::LoggerPtr log)
    : ClientBase(std::move(log)),
      Options(std::make_shared<clients::ClientOptions>()),
      store_(std::make_unique<store>(*this)) {}

// Defined here because store is an incomplete type in the header and its unique_ptr needs the full
// type. The callback goes first, so the context's end cannot abort the session while it is being
// closed.
SftpClient::~SftpClient() {
  cutOnEnd_.reset();
  if (session_) session_->Close();
}

void SftpClient::setSession(std::shared_ptr<sftpfs::Client> s) {
  // Destroying a stop_callback waits for a run in progress on another thread. Only after that may
  // the old session be released, because the callback holds a bare pointer to it.
  cutOnEnd_.reset();
  session_ = std::move(s);
  if (!session_) return;
  sftpfs::Client* raw = session_.get();
  // If the context has already ended, the callback runs during this construction and the new
  // session is aborted at once.
  cutOnEnd_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      context().Done(), std::function<void()>([raw] { raw->Abort(); }));
}

// Applies the URL first and the payload second, so a non-empty payload value wins over the same
// setting in the URL. A URL that does not parse or has another scheme is ignored, but the payload
// is still applied. Returns the client itself so that calls can be chained.
SftpClient& SftpClient::Configure(const std::string& url, const std::optional<std::string>& payload) {
  auto u = utilz::ParseURL(url);
  if (u && u->scheme == "sftp") {
    if (!u->hostname.empty()) {
      // The parsed hostname of an IPv6 address has no brackets, so they are put back before the
      // port is added: "::1" without a port becomes "[::1]:22".
      std::string h = u->hostname.find(':') != std::string::npos ? "[" + u->hostname + "]" : u->hostname;
      Host = h + ":" + (u->port.empty() ? "22" : u->port);
    }
    if (!u->user.empty()) User = u->user;
    if (u->hasPassword && !u->password.empty()) Pass = u->password;
    if (auto v = u->QueryValue("hostKeyMD5")) HostKeyMD5 = *v;
    if (auto v = u->QueryValue("hostKeySHA1")) HostKeySHA1 = *v;
    if (auto v = u->QueryValue("hostKeySHA256")) HostKeySHA256 = *v;
    if (auto v = u->QueryValue("keyFile")) KeyFile = *v;
    if (auto v = u->QueryValue("keyFilePass")) KeyFilePass = *v;
    if (auto v = u->QueryValue("hostID")) HostID = *v;
  }
  clients::ClientPayload shared;
  SftpOwn own;
  if (payload && !payload->empty()) {
    IgnoreError(clients::DecodeClientPayload(*payload, shared),
                "a payload that does not decode leaves the settings of the target text");
    IgnoreError(utilz::DecodeJSON(*payload, own),
                "a payload that does not decode leaves the settings of the target text");
  }
  // The inline key and the key file share the KeyFilePass field. A payload key therefore replaces
  // any pass phrase from the URL, even with an empty one.
  if (!own.PrivateKey.empty()) {
    PrivateKeyPEM = own.PrivateKey;
    KeyFilePass = own.PrivateKeyPass;
  }
  if (!own.HostKeyMD5.empty()) HostKeyMD5 = own.HostKeyMD5;
  if (!own.HostKeySHA1.empty()) HostKeySHA1 = own.HostKeySHA1;
  if (!own.HostKeySHA256.empty()) HostKeySHA256 = own.HostKeySHA256;
  shared.ApplyToOptions(*Options);
  return *this;
}

// Returns Host unchanged when it already splits into host and port. A bare "example.org" becomes
// "example.org:22", and the literal "::1" gets brackets first, giving "[::1]:22".
std::string SftpClient::DialAddress() const {
  std::string h;
  int p = 0;
  if (splitHostPort(Host, h, p)) return Host;
  return (Host.find(':') != std::string::npos && Host.front() != '[' ? "[" + Host + "]" : Host) + ":22";
}

// Loads the credentials, prepares the host key check and dials. The new session is installed only
// after the dial succeeds, so a failed attempt leaves an earlier session in place and usable.
bool SftpClient::Connect() {
  const std::string f = "SftpClient.Connect";
  if (Host.empty()) {
    log().Error(f, "Host is empty");
    return false;
  }
  const std::string addr = DialAddress();
  std::string host;
  int port = 0;
  if (!splitHostPort(addr, host, port)) {
    log().Error(f, "SSH dial failed: address " + addr + ": invalid port");
    return false;
  }
  sftpfs::DialConfig cfg;
  cfg.User = User;
  // Exactly one way to log in: the inline key, else the key file, else the password.
  bool haveKey = false;
  if (!PrivateKeyPEM.empty()) {
    // A key that fails to load is logged but does not end the attempt. Login moves on to the key
    // file and then to the password, so an error line here can be followed by a successful
    // connection.
    auto k = localutil::LoadSSHKeyPEM(PrivateKeyPEM, KeyFilePass);
    if (k) {
      cfg.PrivateKey = k->PrivateKey;
      haveKey = true;
    } else {
      log().Error(f, "failed to parse inline private key: " + k.error().Message());
    }
  }
  if (!haveKey && !KeyFile.empty()) {
    auto k = localutil::LoadSSHKeyFile(KeyFile, KeyFilePass);
    if (k) {
      cfg.PrivateKey = k->PrivateKey;
      haveKey = true;
    } else {
      log().Error(f, "failed to load key file: " + k.error().Message());
    }
  }
  if (!haveKey) {
    cfg.Password = Pass;
    cfg.PasswordAlways = true;
  }
  // Only the first configured kind of fingerprint is checked.
  const bool skip = InsecureSkipVerify;
  const std::string md5 = HostKeyMD5, sha1 = HostKeySHA1, sha256 = HostKeySHA256;
  // Captures copies, so changing the client's fields later does not alter this check. With
  // InsecureSkipVerify set every host key is accepted; otherwise a missing fingerprint setting
  // refuses the connection.
  cfg.HostKeyCheck = [skip, md5, sha1, sha256, addr](std::string_view blob) -> Error {
    if (skip) return {};
    if (!md5.empty()) {
      std::string got = FingerprintMD5(blob);
      // The MD5 setting may use upper case and may omit the colons, so "AA:BB" and "aabb" are
      // equal here. It must be bare hex, since a prefix would stay in the comparison.
      if (lower(removeColons(md5)) != removeColons(got))
        return Error::New(Sprintf("host key MD5 mismatch: got %s want %s", got, md5));
      return {};
    }
    if (!sha1.empty()) {
      std::string got = FingerprintSHA1(blob);
      // Compared exactly, unlike MD5: the setting needs the "SHA1:" prefix, the same letter case
      // and the base64 padding. The SHA256 branch follows the same rule with its own prefix.
      if (got != sha1) return Error::New(Sprintf("host key SHA1 mismatch: got %s want %s", got, sha1));
      return {};
    }
    if (!sha256.empty()) {
      std::string got = FingerprintSHA256(blob);
      if (got != sha256) return Error::New(Sprintf("host key SHA256 mismatch: got %s want %s", got, sha256));
      return {};
    }
    return Error::New(Sprintf("no host key fingerprint configured; refusing connection to %s", addr));
  };
  clients::Logger& lg = log();
  cfg.Banner = [&lg, f](std::string_view b) { lg.Debug(f, "banner: " + std::string(utilz::TrimSpace(b))); };
  cfg.KexMethods = kKexMethods;
  // A time-out of 0 or less sets no limit of the client's own; the context still bounds the dial.
  const int64_t secs = Options->ConnectTimeoutSeconds;
  // The same limit goes into two separate settings, one for connecting and one for the handshake:
  // 30 seconds puts 30000 ms in each.
  cfg.ConnectTimeout = secs > 0 ? std::chrono::milliseconds(secs * 1000) : std::chrono::milliseconds(0);
  cfg.HandshakeTimeout = secs > 0 ? std::chrono::milliseconds(secs * 1000) : std::chrono::milliseconds(0);
  cfg.Ctx = context();
  auto c = sftpfs::Client::Dial(host, port, cfg);
  if (!c) {
    const std::string& m = c.error().Message();
    // Separates a failure to start SFTP from the other dial failures, so the log shows which stage
    // to look at.
    if (Is(c.error(), sftpfs::ErrSFTPStart)) {
      log().Error(f, "SFTP subsystem failed: " + m);
    } else {
      log().Error(f, "SSH dial failed: " + m);
    }
    return false;
  }
  setSession(*c);  // a connection made before is replaced, not closed
  log().Info(f, "connected to " + addr);
  return true;
}

// May be called repeatedly: without a session it does nothing and still returns true.
bool SftpClient::Close() {
  if (session_) {
    // The callback is dropped before the session closes, so the context's end cannot call Abort in
    // the middle of an orderly close.
    cutOnEnd_.reset();
    session_->Close();
    setSession(nullptr);
  }
  return true;
}

// The guard each remote operation runs first. It tests only that a session object is set, so a
// session whose connection was cut still passes and the following request has to report the
// failure.
bool SftpClient::connected(const char* method) {
  if (session_) return true;
  log().Error(std::string(kClient) + "." + method, "not connected");
  return false;
}

// An empty result can mean an empty folder, nothing kept by the mode, or a failure; only the log
// tells them apart.
std::vector<DirListItem> SftpClient::ListDir(const std::string& folder, int64_t mode) {
  if (!connected("ListDir")) return {};
  auto l = session_->ReadDir(folder);
  if (!l) {
    log().Error("SftpClient.ListDir", "ReadDir " + folder + ": " + l.error().Message());
    return {};
  }
  std::vector<DirListItem> out;
  for (const auto& e : *l)
    if (clients::KeepInListing(mode, isDirMode(e.Attr))) out.push_back(itemOf(e.Filename, e.Attr));
  return out;
}

// Walks the tree depth first and lists a folder before its contents. The keep callback decides
// only what is returned, not where the walk goes, so files inside a rejected folder are still
// found.
std::vector<DirListItem> SftpClient::walkList(const std::string& folder,
                                              const std::function<bool(const DirListItem&, bool)>& keep) {
  std::vector<DirListItem> out;
  // Held in a std::function so that the lambda can call itself through the captured reference.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    auto l = session_->ReadDir(dir);
    // A folder that cannot be read contributes nothing, and the walk goes on with its siblings.
    if (!l) return;
    for (const auto& e : *l) {
      std::string p = listing::JoinSlash(dir, e.Filename);
      DirListItem it = itemOf(listing::RelName(folder, p), e.Attr);
      bool isDir = isDirMode(e.Attr);
      if (keep(it, isDir)) out.push_back(it);
      // Entries marked as links are not directories by mode, so the walk does not enter them and
      // cannot loop through a link to a parent.
      if (isDir) walk(p);
    }
  };
  walk(folder);
  return out;
}

std::vector<DirListItem> SftpClient::ListDirR(const std::string& folder, int64_t mode) {
  if (!connected("ListDirR")) return {};
  return walkList(folder, [mode](const DirListItem&, bool isDir) { return clients::KeepInListing(mode, isDir); });
}

std::vector<DirListItem> SftpClient::ListFiles(const std::string& folder, const std::string& mask) {
  if (!connected("ListFiles")) return {};
  auto l = session_->ReadDir(folder);
  if (!l) {
    log().Error("SftpClient.ListFiles", "ReadDir " + folder + ": " + l.error().Message());
    return {};
  }
  std::vector<DirListItem> out;
  for (const auto& e : *l) {
    // A malformed mask makes the match fail for each name, so the result is an empty list rather
    // than an error.
    auto m = utilz::MatchPattern(mask, e.Filename);
    if (!isDirMode(e.Attr) && m && *m) out.push_back(itemOf(e.Filename, e.Attr));
  }
  return out;
}

std::vector<DirListItem> SftpClient::ListFilesR(const std::string& folder, const std::string& mask) {
  if (!connected("ListFilesR")) return {};
  return walkList(folder, [&mask](const DirListItem& it, bool isDir) {
    // The item's name can contain folders at this point, so the mask is applied to the last part
    // only.
    auto m = utilz::MatchPattern(mask, listing::BaseName(it.Name));
    return !isDir && m && *m;
  });
}

bool SftpClient::MakeDir(const std::string& folder) {
  if (!connected("MakeDir")) return false;
  if (Error e = store_->MkdirAll(folder)) {
    log().Error("SftpClient.MakeDir", "MkdirAll " + folder + ": " + e.Message());
    return false;
  }
  return true;
}

bool SftpClient::RenDir(const std::string& oldPath, const std::string& newPath) {
  if (!connected("RenDir")) return false;
  if (Error e = session_->Rename(oldPath, newPath)) {
    log().Error("SftpClient.RenDir", "rename " + oldPath + " -> " + newPath + ": " + e.Message());
    return false;
  }
  return true;
}

bool SftpClient::Rename(const std::string& oldPath, const std::string& newPath) {
  if (!connected("Rename")) return false;
  if (Error e = session_->Rename(oldPath, newPath)) {
    log().Error("SftpClient.Rename", "rename " + oldPath + " -> " + newPath + ": " + e.Message());
    return false;
  }
  return true;
}

// Removes a single folder with the SFTP rmdir request, which fails when the folder is not empty.
// DelTree handles folders with contents.
bool SftpClient::DelDir(const std::string& folder) {
  if (!connected("DelDir")) return false;
  if (Error e = session_->Rmdir(folder)) {
    log().Error("SftpClient.DelDir", "RemoveDirectory " + folder + ": " + e.Message());
    return false;
  }
  return true;
}

bool SftpClient::Delete(const std::string& path) {
  if (!connected("Delete")) return false;
  Error e = session_->Remove(path);
  if (!e) return true;
  // Tries the path as a folder once removing it as a file has failed. An Error tests true on
  // failure, so the negation means success. If both fail, the error logged below is the one from
  // the file attempt.
  if (!session_->Rmdir(path)) return true;
  log().Error("SftpClient.Delete", "delete " + path + ": " + e.Message());
  return false;
}

// Collects the whole tree first, then deletes files and finally folders. One failed removal does
// not stop the rest; it is logged and turns the result false.
bool SftpClient::DelTree(const std::string& folder) {
  if (!connected("DelTree")) return false;
  std::vector<std::string> dirs, files;
  // Lstat keeps a link given as the root from being followed, so the link itself is removed and
  // its target stays. When the lookup fails both lists stay empty and the result is true, so a
  // folder that does not exist counts as deleted.
  auto root = session_->Lstat(folder);
  if (root) {
    if (isDirMode(*root)) {
      dirs.push_back(folder);
      std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        auto l = session_->ReadDir(dir);
        // The contents of an unreadable folder are not collected. If it holds anything, its Rmdir
        // fails later and is logged there.
        if (!l) return;
        for (const auto& e : *l) {
          std::string p = listing::JoinSlash(dir, e.Filename);
          if (isDirMode(e.Attr)) {
            dirs.push_back(p);
            walk(p);
          } else {
            files.push_back(p);
          }
        }
      };
      walk(folder);
    } else {
      files.push_back(folder);
    }
  }
  bool ok = true;
  for (const auto& p : files) {
    if (Error e = session_->Remove(p)) {
      log().Error("SftpClient.DelTree", "Remove " + p + ": " + e.Message());
      ok = false;
    }
  }
  // Descending order puts a folder before its parent, because the parent's path is a shorter
  // prefix of it. The paths "/t", "/t/a" and "/t/a/b" are removed as "/t/a/b", "/t/a", "/t", so
  // each is empty when its turn comes.
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  for (const auto& p : dirs) {
    if (Error e = session_->Rmdir(p)) {
      log().Error("SftpClient.DelTree", "RemoveDirectory " + p + ": " + e.Message());
      ok = false;
    }
  }
  return ok;
}

std::optional<DirListItem> SftpClient::Stat(const std::string& path) {
  if (!connected("Stat")) return std::nullopt;
  auto a = session_->Stat(path);
  if (!a) {
    // Logged at trace level only, so a script can use Stat to test whether a path exists without
    // filling the log with errors.
    log().Trace("SftpClient.Stat", "stat " + path + ": " + a.error().Message());
    return std::nullopt;
  }
  return itemOf(listing::BaseName(path), *a);
}

// Shared body of the four download methods. A pipeline is built for each call from the current
// options and the store, so changed options apply from the next transfer. The guard logs under
// "SftpClient.Download" for all four variants.
bool SftpClient::internalDownload(const std::string& pattern, const std::string& local, bool recursive, int64_t strip,
                                  bool keepPath) {
  if (!connected("Download")) return false;
  clients::Pipeline p(*store_, clients::Deltas{}, *Options, log());
  return p.DownloadGlob(pattern, local, recursive, strip, keepPath);
}

// The upload counterpart, with the same pipeline per call and one common log name for its four
// variants.
bool SftpClient::internalUpload(const std::string& pattern, const std::string& remote, bool recursive, int64_t strip,
                                bool keepPath) {
  if (!connected("Upload")) return false;
  clients::Pipeline p(*store_, clients::Deltas{}, *Options, log());
  return p.Upload(pattern, remote, recursive, strip, keepPath);
}

// The four download variants differ only in fixed arguments: an R suffix turns on recursion, and
// WithPath sets keepPath and passes the caller's strip count, which is otherwise 0.
bool SftpClient::Download(const std::string& p, const std::string& l) {
  return internalDownload(p, l, false, 0, false);
}
bool SftpClient::DownloadR(const std::string& p, const std::string& l) {
  return internalDownload(p, l, true, 0, false);
}
bool SftpClient::DownloadWithPath(const std::string& p, const std::string& l, int64_t s) {
  return internalDownload(p, l, false, s, true);
}
bool SftpClient::DownloadWithPathR(const std::string& p, const std::string& l, int64_t s) {
  return internalDownload(p, l, true, s, true);
}
// The upload variants use the same argument scheme as the downloads, with the local pattern first
// and the remote folder second.
bool SftpClient::Upload(const std::string& p, const std::string& r) { return internalUpload(p, r, false, 0, false); }
bool SftpClient::UploadR(const std::string& p, const std::string& r) { return internalUpload(p, r, true, 0, false); }
bool SftpClient::UploadWithPath(const std::string& p, const std::string& r, int64_t s) {
  return internalUpload(p, r, false, s, true);
}
bool SftpClient::UploadWithPathR(const std::string& p, const std::string& r, int64_t s) {
  return internalUpload(p, r, true, s, true);
}

}  // namespace vorn::sftpclient
