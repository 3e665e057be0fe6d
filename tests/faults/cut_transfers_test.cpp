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

#include "tests/faults/cut_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "utilz/url.h"
#include "vfsz/azurefs/azure_fs_impl.h"
#include "vfsz/gcsfs/gcs_fs.h"
#include "vfsz/localfs/crypt_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/link_test_util.h"

namespace vorn::faults {

PeerSet* gPeers = nullptr;

namespace {

using proto::Code;
using server::testing::Running;
using testsupport::WaitFor;
namespace fs = std::filesystem;

// ---- the storage peers, started once for the program ----------------------------------------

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

// A VFS of the given kind on a store (folder, prefix or container) of its own.
class Store {
 public:
  explicit Store(Backend b) : kind_(b) {}

  // open builds the back end, or gives the reason it cannot run here.
  Result<vfsz::VirtualFSPtr> open() {
    auto perms = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
    const std::string name = storeName();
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
  testsupport::TempDir dir_;
  std::string root_;
};

// ---- the link, the head and the proxy between them -------------------------------------------

class Cuts : public ::testing::TestWithParam<std::tuple<Backend, Direction, CutBy>>, protected HeadLink {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>(backend());
    auto v = store_->open();
    if (!v) {
      if (ts::PeersRequired()) FAIL() << v.error().Message();
      GTEST_SKIP() << v.error().Message();
    }
    vfs_ = *v;
    ASSERT_NO_FATAL_FAILURE(startHead());
    auto opts = server::testing::baseOptions(proxyAddress());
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
    waitTunnel();
  }
  void TearDown() override {
    link_.reset();
    stopHead();
  }

  Backend backend() const { return std::get<0>(GetParam()); }
  void cut() { HeadLink::cut(std::get<2>(GetParam())); }

  // The records of handle id, waited for until one of them is there.
  std::vector<server::FsOpRecord> recordsOf(const std::string& id) {
    (void)WaitFor([&] {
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
  std::unique_ptr<Running> link_;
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
      auto h = startUpload(path, fresh);
      ASSERT_TRUE(h) << ErrorText(h ? Error() : h.error());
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
    if (keepsOldFile(b)) {
      EXPECT_EQ(missing("/new.bin"), "");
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
  return std::string(backendName(b)) + (dir == Upload ? "Upload" : "Download") +
         (by == ProxyCut ? "LinkCut" : "HeadKilled");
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
