// cut_transfers_test.cpp — transfers cut part-way, on every back end, end to end.
//
// A link serves one VFS to the fake head through the cutting proxy of tests/servers. In the middle
// of an upload (the head has written part of the new content into an open handle) and of a
// download (the head has read part of the file), the link is cut at the proxy, or the head dies
// and a new one takes its port. Afterwards the stored file is the old one (absent when there was
// none) wherever the storage can tell a cut write from a finished one, a local folder or an SFTP
// server keeps the bytes written so far, the operations record holds the failed close of the cut
// handle, no after-callback heard of it, and the next link serves the file intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "tests/fakehead/fake_head.h"
#include "tests/servers/servers.h"
#include "utilz/url.h"
#include "vfsz/azurefs/azure_fs.h"
#include "vfsz/gcsfs/gcs_fs.h"
#include "vfsz/localfs/crypt_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vfsz/vfsz/perms.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/link_test_util.h"

namespace vorn::faults {
namespace {

using fakehead::FakeHead;
using proto::Code;
using server::testing::Running;
using server::testing::waitUntil;
namespace ts = testservers;
namespace vpb = ::com::quorvelle::vorn;
namespace fs = std::filesystem;
const std::string kSvc = "/com.quorvelle.vorn.VornService/";

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// ---- the storage peers, started once for the program ----------------------------------------

struct PeerSet {
  std::unique_ptr<ts::S3rver> s3;
  std::unique_ptr<ts::Azurite> azurite;
  std::unique_ptr<ts::GCSFake> gcs;
  std::unique_ptr<ts::Sshd> sshd;
  std::string s3Why, azureWhy, gcsWhy, sshWhy;
};
PeerSet* gPeers = nullptr;

class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    gPeers = new PeerSet;
    gPeers->s3 = ts::StartS3rver({"faults"}, &gPeers->s3Why);
    gPeers->azurite = ts::StartAzurite(&gPeers->azureWhy);
    // The node trusts azurite's private authority only through the environment, as an
    // administrator would configure it; no back end option names the bundle.
    if (gPeers->azurite) ::setenv("SSL_CERT_FILE", gPeers->azurite->caFile.c_str(), 1);
    gPeers->gcs = ts::StartGCSFake({"faults"}, &gPeers->gcsWhy);
    gPeers->sshd = ts::StartSshd(&gPeers->sshWhy);
  }
  void TearDown() override {
    delete gPeers;
    gPeers = nullptr;
  }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Peers);

enum Backend { Local, Encrypted, S3, Azure, GCS, SFTP };
enum Direction { Upload, Download };
enum CutBy { ProxyCut, HeadKilled };

const char* backendName(Backend b) {
  static const char* names[] = {"Local", "Encrypted", "S3", "Azure", "GCS", "SFTP"};
  return names[b];
}

// Whether a cut write leaves the old file in place (else the bytes written so far stay).
bool keepsOldFile(Backend b) { return b != Local && b != SFTP; }

int gStore = 0;

// A VFS of the given kind on a store (folder, prefix or container) of its own.
class Store {
 public:
  explicit Store(Backend b) : kind_(b) {}

  // open builds the back end, or gives the reason it cannot run here.
  Result<vfsz::VirtualFSPtr> open() {
    auto perms = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
    const std::string name = Sprintf("c%d-%d", ++gStore, ::getpid());
    switch (kind_) {
      case Local:
      case Encrypted: {
        std::vector<localfs::Option> o = {localfs::WithRoot(dir_.path()), localfs::WithPermissionChecker(perms)};
        root_ = dir_.path();
        return kind_ == Local ? localfs::New(o) : localfs::NewCryptFS("cut pass phrase", o);
      }
      case S3:
        if (!gPeers->s3) return Unexpected(Error::New("s3rver: " + gPeers->s3Why));
        return s3fs::New({s3fs::WithPermissionChecker(perms), s3fs::WithAccessKey("S3RVER"),
                          s3fs::WithAccessSecret("S3RVER"), s3fs::WithEndpoint(gPeers->s3->endpoint()),
                          s3fs::WithLegacyPathStyle(true), s3fs::WithUploadConcurrency(2),
                          s3fs::WithURL("s3://faults/" + name)});
      case Azure: {
        if (!gPeers->azurite) return Unexpected(Error::New("azurite: " + gPeers->azureWhy));
        auto f = azurefs::New({azurefs::WithPermissionChecker(perms), azurefs::WithAccountName(ts::AzuriteAccount),
                               azurefs::WithAccountKey(ts::AzuriteKey), azurefs::WithContainerName(name),
                               azurefs::WithEndpoint(gPeers->azurite->endpoint()), azurefs::WithUploadConcurrency(2)});
        if (!f) return f;
        if (Error e = static_cast<azurefs::azureFS*>(f->get())->azClient->CreateContainer(Background()))
          return Unexpected(e);
        return f;
      }
      case GCS:
        if (!gPeers->gcs) return Unexpected(Error::New("GCS fake: " + gPeers->gcsWhy));
        return gcsfs::New({gcsfs::WithPermissionChecker(perms), gcsfs::WithBucketName("faults"),
                           gcsfs::WithBucketPath("/" + name), gcsfs::WithCredentialsJSON(gPeers->gcs->credentialsJSON),
                           gcsfs::WithEndpointOverride(gPeers->gcs->endpoint())});
      case SFTP: {
        if (!gPeers->sshd) return Unexpected(Error::New("sshd: " + gPeers->sshWhy));
        const auto& d = *gPeers->sshd;
        root_ = d.root + "/" + name;
        fs::create_directories(root_);
        if (std::system(("chown -R " + d.user + " '" + root_ + "'").c_str()) != 0)
          return Unexpected(Error::New("chown failed"));
        return sftpfs::New({sftpfs::WithPermissionChecker(perms), sftpfs::WithPassword(d.password),
                            sftpfs::WithURL(Sprintf("sftp://%s@127.0.0.1:%d%s?hostKeyFingerprint=%s", d.user, d.port,
                                                    root_, utilz::URIEscape(d.hostKeySHA256)))});
      }
    }
    return Unexpected(Error::New("unknown back end"));
  }

 private:
  Backend kind_;
  ts::TempDir dir_;
  std::string root_;
};

// ---- the link, the head and the proxy between them -------------------------------------------

class Cuts : public ::testing::TestWithParam<std::tuple<Backend, Direction, CutBy>> {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>(backend());
    auto v = store_->open();
    if (!v) {
      if (ts::PeersRequired()) FAIL() << v.error().Message();
      GTEST_SKIP() << v.error().Message();
    }
    vfs_ = *v;
    headPort_ = ts::FreeLoopbackPort();
    fakehead::Options ho;
    ho.port = headPort_;
    head_ = FakeHead::Start(ho).value();
    std::string why;
    proxy_ = ts::StartCutProxy(headPort_, 0, 0, &why);
    ASSERT_TRUE(proxy_) << why;
    auto opts = server::testing::baseOptions("127.0.0.1:" + std::to_string(proxy_->port));
    opts.push_back(server::WithVFS("vfs-cut", vfs_));
    opts.push_back(server::WithFsOpCallback([this](server::FsOpRecord r) {
      std::scoped_lock lk(mu_);
      records_.push_back(std::move(r));
    }));
    opts.push_back(server::WithFsOpAfterCallback([this](server::FsOpAfterRecord r) {
      std::scoped_lock lk(mu_);
      afters_.push_back(std::move(r));
    }));
    link_ = std::make_unique<Running>(opts);
    ASSERT_TRUE(link_->linked());
    tunnel_ = head_->WaitTunnel().value();
  }
  void TearDown() override {
    link_.reset();
    proxy_.reset();
    head_.reset();
  }

  Backend backend() const { return std::get<0>(GetParam()); }

  template <class Resp>
  Result<Resp> call(const std::string& method, const google::protobuf::Message& req) {
    return tunnel_->UnaryCall<Resp>(kSvc + method, req);
  }
  Result<std::string> openFile(const std::string& path) {
    vpb::OpenFileRequest r;
    r.set_path(path);
    r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
    r.set_sess("s1");
    auto h = call<vpb::OpenFileResponse>("OpenFile", r);
    if (!h) return Unexpected(h.error());
    return h->file_handle();
  }
  Result<std::string> open(const std::string& path) {
    vpb::OpenRequest r;
    r.set_path(path);
    r.set_sess("s1");
    auto h = call<vpb::OpenFileResponse>("Open", r);
    if (!h) return Unexpected(h.error());
    return h->file_handle();
  }
  Error write(const std::string& id, const std::string& data) {
    vpb::WriteRequest w;
    w.set_file_handle(id);
    w.set_data(data);
    auto r = call<vpb::WriteResponse>("Write", w);
    return r ? Error() : r.error();
  }
  Result<vpb::ReadResponse> read(const std::string& id, uint32_t size) {
    vpb::ReadRequest r;
    r.set_file_handle(id);
    r.set_size(size);
    return call<vpb::ReadResponse>("Read", r);
  }
  Error close(const std::string& id) {
    vpb::CloseRequest r;
    r.set_file_handle(id);
    auto c = call<vpb::CloseResponse>("Close", r);
    return c ? Error() : c.error();
  }
  // put stores a file through the link.
  void put(const std::string& path, const std::string& data) {
    auto h = openFile(path);
    ASSERT_TRUE(h) << ErrorText(h ? Error() : h.error());
    for (size_t off = 0; off < data.size(); off += 1 << 20) ASSERT_FALSE(write(*h, data.substr(off, 1 << 20)));
    ASSERT_FALSE(close(*h));
  }
  // get reads a whole file through the link; the text of the failure when it cannot.
  std::string get(const std::string& path) {
    auto h = open(path);
    if (!h) return "<" + h.error().Message() + ">";
    std::string out;
    for (;;) {
      auto part = read(*h, 1 << 20);
      if (!part) {
        (void)close(*h);
        return "<" + part.error().Message() + ">";
      }
      out += part->data();
      if (part->eof() || part->data().empty()) break;
    }
    (void)close(*h);
    return out;
  }

  // cut ends the link's connection as the row says and waits for the next tunnel.
  void cut() {
    if (std::get<2>(GetParam()) == ProxyCut) {
      proxy_->CutAll();
    } else {
      head_.reset();
      fakehead::Options ho;
      ho.port = headPort_;
      auto h = FakeHead::Start(ho);
      ASSERT_TRUE(h) << h.error().Message();
      head_ = std::move(*h);
    }
    auto t = head_->WaitTunnel(std::chrono::seconds(60));
    ASSERT_TRUE(t) << t.error().Message();
    tunnel_ = *t;
  }

  // The records of handle id, waited for until one of them is there.
  std::vector<server::FsOpRecord> recordsOf(const std::string& id) {
    waitUntil([&] {
      std::scoped_lock lk(mu_);
      for (const auto& r : records_)
        if (r.Handle == id && r.Op == "Close") return true;
      return false;
    });
    std::scoped_lock lk(mu_);
    std::vector<server::FsOpRecord> out;
    for (const auto& r : records_)
      if (r.Handle == id && r.Op == "Close") out.push_back(r);
    return out;
  }
  bool afterHeardOf(const std::string& id) {
    std::scoped_lock lk(mu_);
    for (const auto& a : afters_)
      if (a.Handle == id && a.Op == "Close") return true;
    return false;
  }

  std::unique_ptr<Store> store_;
  vfsz::VirtualFSPtr vfs_;
  int headPort_ = 0;
  std::unique_ptr<FakeHead> head_;
  std::unique_ptr<ts::CutProxy> proxy_;
  std::unique_ptr<Running> link_;
  std::shared_ptr<fakehead::Tunnel> tunnel_;
  std::mutex mu_;  // guards the records, written by the link's callbacks
  std::vector<server::FsOpRecord> records_;
  std::vector<server::FsOpAfterRecord> afters_;
};

TEST_P(Cuts, TheStoredFileIsNeverACutOne) {
  const auto [b, dir, by] = GetParam();
  const std::string old = pattern((2 << 20) + 333, 1), fresh = pattern(3 << 20, 2);
  put("/f.bin", old);
  ASSERT_EQ(get("/f.bin"), old);

  std::vector<std::string> cutIds;
  if (dir == Upload) {
    // A replacement and a new file, each with part of its content written when the link goes.
    for (const char* path : {"/f.bin", "/new.bin"}) {
      auto h = openFile(path);
      ASSERT_TRUE(h) << ErrorText(h ? Error() : h.error());
      ASSERT_FALSE(write(*h, fresh.substr(0, 1 << 20)));
      ASSERT_FALSE(write(*h, fresh.substr(1 << 20, 1 << 20)));
      cutIds.push_back(*h);
    }
  } else {
    auto h = open("/f.bin");
    ASSERT_TRUE(h) << ErrorText(h ? Error() : h.error());
    auto part = read(*h, 65536);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->data() == old.substr(0, 65536));
    cutIds.push_back(*h);
  }
  cut();

  for (const auto& id : cutIds) {
    auto recs = recordsOf(id);
    ASSERT_EQ(recs.size(), 1u) << id;
    EXPECT_TRUE(Is(recs[0].Err, server::ErrLinkDropped)) << ErrorText(recs[0].Err);
    EXPECT_EQ(recs[0].Sess, "s1");
    EXPECT_EQ(recs[0].BytesRecv, dir == Upload ? int64_t{2} << 20 : 0);
    EXPECT_EQ(recs[0].BytesSent, dir == Upload ? 0 : 65536);
    EXPECT_FALSE(afterHeardOf(id));
  }
  const std::string written = fresh.substr(0, 2 << 20);
  if (dir == Download || keepsOldFile(b)) {
    EXPECT_TRUE(get("/f.bin") == old) << "the stored file changed";
  } else {
    EXPECT_TRUE(get("/f.bin") == written) << "the bytes written before the cut are not all kept";
  }
  if (dir == Upload) {
    vpb::StatRequest st;
    st.set_path("/new.bin");
    auto s = call<vpb::StatResponse>("Stat", st);
    if (keepsOldFile(b)) {
      ASSERT_FALSE(s) << "a cut upload left a new file";
      EXPECT_EQ(proto::CodeOf(s.error()), Code::NotFound) << s.error().Message();
    } else {
      EXPECT_TRUE(get("/new.bin") == written);
    }
  }
  // The next link works as before.
  put("/f.bin", fresh);
  EXPECT_TRUE(get("/f.bin") == fresh);
}

std::string rowName(const ::testing::TestParamInfo<Cuts::ParamType>& p) {
  const auto [b, dir, by] = p.param;
  return std::string(backendName(b)) + (dir == Upload ? "Upload" : "Download") + (by == ProxyCut ? "LinkCut" : "HeadKilled");
}

INSTANTIATE_TEST_SUITE_P(Rows, Cuts,
                         ::testing::Combine(::testing::Values(Local, Encrypted, S3, Azure, GCS, SFTP),
                                            ::testing::Values(Upload, Download),
                                            ::testing::Values(ProxyCut, HeadKilled)),
                         rowName);

// A missing path of an SFTP VFS reaches the head as NotFound with the node's text, from every
// call that names one.
using SftpMissing = Cuts;
TEST_P(SftpMissing, MissingPathsAnswerNotFound) {
  auto path = [](const char* p) {
    vpb::StatRequest r;
    r.set_path(p);
    return r;
  };
  vpb::OpenRequest op;
  op.set_path("/none");
  vpb::RemoveRequest rm;
  rm.set_path("/none");
  vpb::RenameRequest rn;
  rn.set_old_path("/none");
  rn.set_new_path("/other");
  vpb::ReadDirRequest rd;
  rd.set_path("/none");
  struct Row {
    const char* name;
    Error err;
  };
  auto errOf = [](auto r) { return r ? Error() : r.error(); };
  const std::vector<Row> rows = {
      {"Stat", errOf(call<vpb::StatResponse>("Stat", path("/none")))},
      {"Lstat", errOf(call<vpb::StatResponse>("Lstat", path("/none")))},
      {"Open", errOf(call<vpb::OpenFileResponse>("Open", op))},
      {"Remove", errOf(call<vpb::RemoveResponse>("Remove", rm))},
      {"Rename", errOf(call<vpb::RenameResponse>("Rename", rn))},
      {"ReadDir", errOf(call<vpb::ReadDirResponse>("ReadDir", rd))},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(r.err) << r.name;
    EXPECT_EQ(proto::CodeOf(r.err), Code::NotFound) << r.name << ": " << r.err.Message();
    EXPECT_EQ(r.err.Message(), "file does not exist") << r.name;
  }
}
INSTANTIATE_TEST_SUITE_P(Sftp, SftpMissing, ::testing::Values(std::make_tuple(SFTP, Upload, ProxyCut)));

}  // namespace
}  // namespace vorn::faults
