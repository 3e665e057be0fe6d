// object_fs_test.cpp — the object-store tree on real peers: the Azure back end on azurite, the
// GCS back end on the GCS fake and the S3 back end on s3rver, each test run against all three.
#include "vfsz/objectfs/object_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include "platform/file_io.h"
#include "tests/servers/servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/umask.h"
#include "vfsz/azurefs/azure_fs_impl.h"
#include "vfsz/gcsfs/gcs_fs_impl.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/pipedfile/piped_file.h"
#include "vfsz/s3fs/s3_fs_impl.h"
#include "vfsz/vfsz/helpers.h"

namespace vorn::objectfs {
namespace {

using namespace vfsz;
namespace ts = testservers;

ts::Azurite* gAzurite = nullptr;
ts::GCSFake* gGCS = nullptr;
ts::S3rver* gS3 = nullptr;
std::string gAzuriteWhy, gGCSWhy, gS3Why;

class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    azurite_ = ts::StartAzurite(&gAzuriteWhy);
    gAzurite = azurite_.get();
    gcs_ = ts::StartGCSFake({"bucket1", "bucket2"}, &gGCSWhy);
    gGCS = gcs_.get();
    s3_ = ts::StartS3rver({"s3test"}, &gS3Why);
    gS3 = s3_.get();
  }
  void TearDown() override {
    azurite_.reset();
    gcs_.reset();
    s3_.reset();
  }

 private:
  std::unique_ptr<ts::Azurite> azurite_;
  std::unique_ptr<ts::GCSFake> gcs_;
  std::unique_ptr<ts::S3rver> s3_;
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Peers);

#define EXPECT_OK(x)                  \
  do {                                \
    Error e_ = (x);                   \
    EXPECT_FALSE(e_) << e_.Message(); \
  } while (0)
#define ASSERT_OK(x)                  \
  do {                                \
    Error e_ = (x);                   \
    ASSERT_FALSE(e_) << e_.Message(); \
  } while (0)

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

int gContainer = 0;

enum Store { Azure, GCS, S3 };

// A fresh store (container or bucket folder) per test, with every right granted at "/".
class StoreTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Azure && !gAzurite) {
      if (ts::PeersRequired()) FAIL() << gAzuriteWhy;
      GTEST_SKIP() << "azurite unavailable: " << gAzuriteWhy;
    }
    if (GetParam() == GCS && !gGCS) {
      if (ts::PeersRequired()) FAIL() << gGCSWhy;
      GTEST_SKIP() << "GCS fake unavailable: " << gGCSWhy;
    }
    if (GetParam() == S3 && !gS3) {
      if (ts::PeersRequired()) FAIL() << gS3Why;
      GTEST_SKIP() << "s3rver unavailable: " << gS3Why;
    }
    perms = NewPermissionChecker({{"/", AllPermissions()}});
    store = "t" + std::to_string(++gContainer) + "-" + std::to_string(::getpid());
    fs = make();
    ASSERT_TRUE(fs);
  }

  // make builds a back end on this test's store; extra options come after the common ones.
  VirtualFSPtr make(const std::string& prefixPath = "", int endpointPort = 0, const std::string& pass = "") {
    if (GetParam() == Azure) {
      std::vector<azurefs::Option> o = {
          azurefs::WithPermissionChecker(perms),
          azurefs::WithAccountName(ts::AzuriteAccount),
          azurefs::WithAccountKey(ts::AzuriteKey),
          azurefs::WithContainerName(store),
          azurefs::WithEndpoint("blob.localhost:" + std::to_string(endpointPort ? endpointPort : gAzurite->port)),
          azurefs::WithCABundle(gAzurite->caFile),
          azurefs::WithUploadConcurrency(2),
          azurefs::WithEncryption(pass)};
      if (!prefixPath.empty())
        o.push_back(azurefs::WithURL("azblob://" + store + "@blob.localhost:" +
                                     std::to_string(endpointPort ? endpointPort : gAzurite->port) + prefixPath));
      auto fs = azurefs::New(o);
      EXPECT_TRUE(fs) << (fs ? "" : fs.error().Message());
      if (!fs) return nullptr;
      auto* az = static_cast<azurefs::azureFS*>(fs->get());
      Error e = az->azClient->CreateContainer(Background());
      if (e && cloud::ErrorStatus(e) != 409) ADD_FAILURE() << e.Message();
      return *fs;
    }
    if (GetParam() == S3) {
      // Each test works below a folder of its own in the shared bucket, named by the target URL.
      std::string ep = endpointPort ? "http://127.0.0.1:" + std::to_string(endpointPort) : gS3->endpoint();
      auto fs = s3fs::New({s3fs::WithPermissionChecker(perms), s3fs::WithAccessKey("S3RVER"),
                           s3fs::WithAccessSecret("S3RVER"), s3fs::WithEndpoint(ep), s3fs::WithLegacyPathStyle(true),
                           s3fs::WithUploadConcurrency(2), s3fs::WithEncryption(pass),
                           s3fs::WithURL("s3://s3test/" + store + prefixPath)});
      EXPECT_TRUE(fs) << (fs ? "" : fs.error().Message());
      return fs ? *fs : nullptr;
    }
    std::string ep = endpointPort ? "http://127.0.0.1:" + std::to_string(endpointPort) : gGCS->endpoint();
    // Each test works below a folder of its own in the shared bucket.
    std::vector<gcsfs::Option> o = {gcsfs::WithPermissionChecker(perms),
                                    gcsfs::WithBucketName("bucket1"),
                                    gcsfs::WithBucketPath("/" + store + prefixPath),
                                    gcsfs::WithCredentialsJSON(gGCS->credentialsJSON),
                                    gcsfs::WithEndpointOverride(ep),
                                    gcsfs::WithEncryption(pass)};
    auto fs = gcsfs::New(o);
    EXPECT_TRUE(fs) << (fs ? "" : fs.error().Message());
    return fs ? *fs : nullptr;
  }

  // keys: every object key of the store below this test's root, in listing order.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    if (GetParam() == Azure) {
      auto* az = static_cast<azurefs::azureFS*>(fs.get());
      std::string marker;
      do {
        auto p = az->azClient->ListBlobs(Background(), {"", "", 0, marker, false});
        if (!p) return {p.error().Message()};
        for (auto& b : p->blobs) out.push_back(b.name);
        marker = p->nextMarker;
      } while (!marker.empty());
      return out;
    }
    if (GetParam() == S3) {
      auto* s = static_cast<s3fs::s3FS*>(fs.get());
      std::string token;
      do {
        auto p = s->s3Client->ListObjectsV2(Background(), "s3test", store + "/", "", 0, token);
        if (!p) return {p.error().Message()};
        for (auto& o : p->contents) out.push_back(o.key.substr(store.size() + 1));
        token = p->nextToken;
      } while (!token.empty());
      return out;
    }
    auto* g = static_cast<gcsfs::gcsFS*>(fs.get());
    std::string token;
    do {
      auto p = g->gcsClient->List(Background(), "bucket1", {store + "/", "", 0, token});
      if (!p) return {p.error().Message()};
      for (auto& o : p->items) out.push_back(o.name.substr(store.size() + 1));
      token = p->nextPageToken;
    } while (!token.empty());
    return out;
  }

  Error put(const std::string& path, const std::string& data, VirtualFS* on = nullptr) {
    StringReader r(data);
    return (on ? on : fs.get())->ImportFromReader(ctx, r, path);
  }

  // get reads a whole object; a failure comes back as "ERR: " and its text.
  std::string get(const std::string& path, int64_t offset = 0, VirtualFS* on = nullptr) {
    auto f = (on ? on : fs.get())->Open(Background(), path, offset);
    if (!f) return "ERR: " + f.error().Message();
    StringWriter w;
    CopyResult c = CopyContents(ctx, w, **f);
    Error ce = (*f)->Close();
    if (c.err) return "ERR: " + c.err.Message();
    if (ce) return "ERR: " + ce.Message();
    return w.out;
  }

  PermissionCheckerPtr perms;
  std::string store;
  VirtualFSPtr fs;
  Context ctx = Background();
};

TEST_P(StoreTest, MarkersImplicitFoldersAndResolution) {
  ASSERT_OK(fs->MkdirAll(ctx, "/a/b/c"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a/", "a/b/", "a/b/c/"}));
  ASSERT_OK(fs->Mkdir(ctx, "/x/y"));  // only the marker of the last level
  EXPECT_EQ(keys(), (std::vector<std::string>{"a/", "a/b/", "a/b/c/", "x/y/"}));
  ASSERT_OK(put("/p/q/r.txt", "12345"));  // the import makes the folders' markers
  auto st = fs->Stat(ctx, "/x");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE((*st)->IsDir());
  if (GetParam() == S3)  // implied: the time of the answer
    EXPECT_LE(std::chrono::abs(Clock::now() - (*st)->ModTime()), std::chrono::minutes(1));
  else
    EXPECT_EQ((*st)->ModTime(), TimePoint{});  // implicit: the epoch
  EXPECT_EQ((*st)->Name(), "/x");
  auto f = fs->Stat(ctx, "/p/q/r.txt");
  ASSERT_TRUE(f);
  EXPECT_FALSE((*f)->IsDir());
  EXPECT_EQ((*f)->Size(), 5);
  EXPECT_TRUE(Is(fs->Stat(ctx, "/nothing").error(), ErrNotExist));
  EXPECT_EQ((*fs->Stat(ctx, "/p/*.txt"))->Name(), "/p");
  // ".." never climbs above the root, and the root needs no request.
  EXPECT_EQ(*fs->AbsPathInVFS("a/../../b"), "/b");
  EXPECT_TRUE((*fs->Stat(ctx, "/../..")).get()->IsDir());
  EXPECT_OK(fs->Mkdir(ctx, "/a"));  // exists: nothing written
  // A folder known only by its marker is no file to remove (file mode finds no object).
  EXPECT_TRUE(Is(fs->Remove(ctx, "/a"), ErrNotExist));
  EXPECT_TRUE(Is(fs->Remove(ctx, "/"), ErrNotFile));
  EXPECT_TRUE(Is(fs->Remove(ctx, "/missing"), ErrNotExist));
  auto s = fs->TreeSize(ctx, "/");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 5);
  EXPECT_TRUE(Is(fs->TreeSize(ctx, "/p/q/r.txt").error(), ErrNotExist));
}

TEST_P(StoreTest, RmdirAndRemoveAll) {
  ASSERT_OK(fs->MkdirAll(ctx, "/a/b"));
  ASSERT_OK(put("/a/x", "x"));
  ASSERT_OK(put("/a/b/y", "y"));
  EXPECT_TRUE(Is(fs->Rmdir(ctx, "/a"), ErrDirNotEmpty));
  ASSERT_OK(fs->Mkdir(ctx, "/e"));
  EXPECT_OK(fs->Rmdir(ctx, "/e"));
  EXPECT_OK(fs->Rmdir(ctx, "/never"));
  EXPECT_OK(fs->RemoveAll(ctx, "/never"));
  EXPECT_TRUE(fs->Rmdir(ctx, "/"));  // the root stays
  EXPECT_TRUE(fs->RemoveAll(ctx, "/"));
  ASSERT_OK(fs->RemoveAll(ctx, "/a"));
  EXPECT_TRUE(keys().empty()) << keys().front();
}

TEST_P(StoreTest, ReadDirPatternAndWindow) {
  for (const char* p : {"/d/1.txt", "/d/2.log", "/d/3.txt", "/d/sub/4.txt", "/d/x", "/d/x/inner"})
    ASSERT_OK(put(p, "abc"));
  ASSERT_OK(fs->Mkdir(ctx, "/d/m"));
  auto r = fs->ReadDir(ctx, "/d");
  ASSERT_TRUE(r) << r.error().Message();
  std::set<std::string> files, dirs;
  for (auto& e : (*r)->ListAll()) (e->IsDir() ? dirs : files).insert(e->Name());
  EXPECT_EQ(files, (std::set<std::string>{"1.txt", "2.log", "3.txt", "x"}));
  EXPECT_EQ(dirs, (std::set<std::string>{"sub", "x", "m"}));
  ASSERT_EQ((*r)->Count(), 7);
  (*r)->Sort(DirSortByNameDirsFirst, Ascending);
  EXPECT_EQ((*r)->ListAll().front()->Name(), "m");
  EXPECT_EQ((*r)->ListAll().back()->Name(), "x");
  EXPECT_FALSE((*r)->ListAll().back()->IsDir());
  const struct {
    int64_t skip, limit;
    size_t want;
  } window[] = {{-5, 0, 7}, {7, 0, 0}, {2, 3, 3}, {5, 3, 2}, {0, 100, 7}};
  for (const auto& w : window) EXPECT_EQ((*r)->List(w.skip, w.limit)->size(), w.want) << w.skip << "," << w.limit;
  auto txt = fs->ReadDir(ctx, "/d/*.txt");
  ASSERT_TRUE(txt);
  EXPECT_EQ((*txt)->Count(), 2);
  auto only = fs->ReadDir(ctx, "/d/m");  // a folder holding only its marker
  ASSERT_TRUE(only);
  EXPECT_EQ((*only)->Count(), 0);
  EXPECT_TRUE(Is(fs->ReadDir(ctx, "/d/1.txt").error(), ErrNotExist));
  perms->AddPath("/", {FilePut});
  EXPECT_TRUE(Is(fs->ReadDir(ctx, "/").error(), ErrPermDirList));
}

TEST_P(StoreTest, StreamsAtOffsetsAndMultiBlockUpload) {
  const std::string data = randomBytes(3 * (1 << 20) + 12345, 7);
  auto f = fs->OpenFile(ctx, "/big.bin", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(f) << f.error().Message();
  for (size_t off = 0; off < data.size(); off += 100000) {
    auto w = (*f)->Write(std::string_view(data).substr(off, 100000));
    ASSERT_FALSE(w.err) << w.err.Message();
  }
  EXPECT_TRUE(Is((*f)->Read(std::span<char>()).err, pipedfile::ErrUnableToRead));
  ASSERT_OK((*f)->Close());
  std::string all = get("/big.bin");
  EXPECT_EQ(all.size(), data.size()) << all.substr(0, 200);
  EXPECT_TRUE(all == data);
  EXPECT_TRUE(get("/big.bin", 1000) == data.substr(1000));
  // An empty upload stores an empty object; flags without a writing bit are refused.
  auto e = fs->OpenFile(ctx, "/empty", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(e);
  ASSERT_OK((*e)->Close());
  EXPECT_EQ((*fs->Stat(ctx, "/empty"))->Size(), 0);
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/empty", 0).error(), ErrOpNotSupported));
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/new", OpenWriteOnly).error(), ErrNotExist));
  EXPECT_TRUE(Is(fs->OpenFile(ctx, "/nodir/new", OpenWriteOnly | OpenCreate).error(), ErrNotExist));
  EXPECT_TRUE(Is(fs->Open(ctx, "/", 0).error(), ErrNotFile));
  EXPECT_TRUE(Is(fs->Open(ctx, "/missing", 0).error(), ErrNotExist));
  // Closing a download early ends its task.
  auto part = fs->Open(ctx, "/big.bin", 0);
  ASSERT_TRUE(part);
  char buf[10];
  EXPECT_FALSE((*part)->Read(buf).err);
  EXPECT_OK((*part)->Close());
}

TEST_P(StoreTest, TransfersEndWithTheirBackEnd) {
  const std::string data = randomBytes(3 << 20, 9);
  ASSERT_OK(put("/t.bin", data));
  // An open file keeps its back end: it reads to the end after the caller let the back end go.
  VirtualFSPtr own = make();
  auto kept = own->Open(ctx, "/t.bin", 0);
  ASSERT_TRUE(kept) << kept.error().Message();
  own.reset();
  StringWriter w;
  EXPECT_OK(CopyContents(ctx, w, **kept).err);
  EXPECT_OK((*kept)->Close());
  EXPECT_TRUE(w.out == data);
  // A back end let go while its transfers still run goes when they end, on their own thread: after
  // an early Close of a download, and after an upload's file was dropped without Close.
  own = make();
  auto early = own->Open(ctx, "/t.bin", 0);
  ASSERT_TRUE(early);
  char buf[10];
  EXPECT_FALSE((*early)->Read(buf).err);
  EXPECT_OK((*early)->Close());
  early = Unexpected(ErrNotExist);
  auto dropped = own->OpenFile(ctx, "/dropped.bin", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE((*dropped)->Write(data.substr(0, 1000)).err);
  dropped = Unexpected(ErrNotExist);
  own.reset();
  EXPECT_TRUE(get("/t.bin") == data);
}

TEST_P(StoreTest, RenamesOfFilesAndFolders) {
  ASSERT_OK(put("/a.txt", "A"));
  ASSERT_OK(fs->Rename(ctx, "/a.txt", "n/b.txt"));  // no leading "/", missing folder made
  EXPECT_EQ(get("/n/b.txt"), "A");
  EXPECT_TRUE(Is(fs->Stat(ctx, "/a.txt").error(), ErrNotExist));
  ASSERT_OK(fs->Mkdir(ctx, "/d"));
  ASSERT_OK(put("/d/x", "x"));
  ASSERT_OK(put("/d/s/y", "y"));
  ASSERT_OK(put("/e2/z", "old"));
  ASSERT_OK(fs->Rename(ctx, "/d", "/e"));
  std::set<std::string> k;
  for (auto& s : keys()) k.insert(s);
  EXPECT_TRUE(k.count("e/x") && k.count("e/s/y") && k.count("e/") && k.count("e/s/"));
  for (auto& s : k) EXPECT_FALSE(s.starts_with("d/")) << s;
  // Onto an existing object: replaced.
  ASSERT_OK(fs->Rename(ctx, "/e/x", "/e2/z"));
  EXPECT_EQ(get("/e2/z"), "x");
  // Refused before any request: onto itself, below itself, and without the right at the target.
  EXPECT_TRUE(Is(fs->Rename(ctx, "/e2/z", "/e2/../e2/z"), ErrSameObject));
  EXPECT_TRUE(Is(fs->Rename(ctx, "/e", "/e/s/deeper"), ErrIntoItself));
  perms->AddPath("/locked", {DirList, DirMake, FilePut});
  EXPECT_TRUE(Is(fs->Rename(ctx, "/e2/z", "/locked/z"), ErrPermFileRename));
  perms->AddPath("/e", {DirList, FileGet});
  EXPECT_TRUE(Is(fs->Rename(ctx, "/e/s", "/f"), ErrPermDirRename));
  EXPECT_EQ(get("/e/s/y"), "y");
}

TEST_P(StoreTest, ImportExportCopyMoveWithLocalDisk) {
  testsupport::TempDir local;  // a host folder for the local-disk VFS
  auto lfs = localfs::New({localfs::WithRoot(local.path()), localfs::WithPermissionChecker(perms)});
  ASSERT_TRUE(lfs);
  const std::string data = randomBytes(1500000, 3);
  const std::string src = local.path() + "/src.bin";
  std::ofstream(src, std::ios::binary) << data;
  EXPECT_TRUE(Is(fs->ImportFile(ctx, local.path(), "/x"), ErrNotFile));
  ASSERT_OK(fs->ImportFile(ctx, src, "/in/deep/f.bin"));
  ASSERT_OK(fs->ExportFile(ctx, "/in/deep/f.bin", local.path() + "/out/a/f.bin"));
  EXPECT_TRUE(platform::ReadFile(local.path() + "/out/a/f.bin").value_or(std::string()) == data);
  // The file gets 0666 less the process's umask, which the export leaves as it is.
  EXPECT_EQ(std::filesystem::status(local.path() + "/out/a/f.bin").permissions(),
            std::filesystem::perms(0666 & ~testsupport::CurrentUmask()));
  // A failed export leaves no local file behind.
  EXPECT_TRUE(Is(fs->ExportFile(ctx, "/nope", local.path() + "/none.bin"), ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(local.path() + "/none.bin"));
  ASSERT_OK(fs->CopyToVFS(ctx, "/in/deep/f.bin", **lfs, "/copy/f.bin"));
  EXPECT_TRUE(fs->Stat(ctx, "/in/deep/f.bin").has_value());
  ASSERT_OK(fs->MoveToVFS(ctx, "/in/deep/f.bin", **lfs, "/moved.bin"));
  EXPECT_TRUE(Is(fs->Stat(ctx, "/in/deep/f.bin").error(), ErrNotExist));
  EXPECT_EQ(std::filesystem::file_size(local.path() + "/moved.bin"), data.size());
  ASSERT_OK((*lfs)->CopyToVFS(ctx, "/moved.bin", *fs, "/back/f.bin"));
  EXPECT_TRUE(get("/back/f.bin") == data);
  // Onto itself: refused, the object intact.
  EXPECT_TRUE(Is(fs->CopyToVFS(ctx, "/back/f.bin", *fs, "/back//f.bin"), ErrSameObject));
  EXPECT_TRUE(get("/back/f.bin") == data);
  // A move whose source may not be deleted reports it; the copy is at the target.
  perms->AddPath("/back", {DirList, FileGet});
  EXPECT_TRUE(Is(fs->MoveToVFS(ctx, "/back/f.bin", **lfs, "/m2.bin"), ErrPermFileDelete));
  EXPECT_TRUE(std::filesystem::exists(local.path() + "/m2.bin"));
}

TEST_P(StoreTest, OverwriteReplacesAtCloseAndNeedsDeleteRight) {
  ASSERT_OK(put("/w/f.txt", "old"));
  perms->AddPath("/w", {DirList, FilePut, FileGet});
  StringReader r("new");
  EXPECT_TRUE(Is(fs->ImportFromReader(ctx, r, "/w/f.txt"), ErrPermFileDelete));
  EXPECT_EQ(get("/w/f.txt"), "old");
  perms->AddPath("/w", AllPermissions());
  auto f = fs->OpenFile(ctx, "/w/f.txt", OpenCopyTarget);
  ASSERT_TRUE(f);
  EXPECT_EQ(get("/w/f.txt"), "old");  // still there while the upload runs
  ASSERT_FALSE((*f)->Write("new").err);
  ASSERT_OK((*f)->Close());
  EXPECT_EQ(get("/w/f.txt"), "new");
}

TEST_P(StoreTest, ContainerPathKeepsUploadStatRight) {
  auto sub = make("/data");
  ASSERT_TRUE(sub);
  auto f = sub->OpenFile(ctx, "/u.txt", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Write("hello").err);
  ASSERT_OK((*f)->Close());
  auto st = (*f)->Stat();  // names the object through its clean VFS path
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ((*st)->Size(), 5);
  std::set<std::string> k;
  for (auto& s : keys()) k.insert(s);
  EXPECT_TRUE(k.count("data/u.txt"));
  EXPECT_EQ(get("/data/u.txt"), "hello");
  auto url = sub->AbsPathInTargetFS("/x");
  EXPECT_TRUE(url->ends_with("/data/x")) << *url;
  EXPECT_EQ(url->find("/data/data"), std::string::npos);
  EXPECT_FALSE(dynamic_cast<Prober*>(sub.get())->Probe(ctx));
}

TEST_P(StoreTest, CutTransfersFailAndKeepTheOldObject) {
  const std::string data = randomBytes(3 << 20, 11);
  ASSERT_OK(put("/c.bin", data));
  const int target = GetParam() == Azure ? gAzurite->port : GetParam() == GCS ? gGCS->port : gS3->port;
  std::string why;
  auto down = ts::StartCutProxy(target, 400000, 0, &why);
  ASSERT_TRUE(down) << why;
  auto viaDown = make("", down->port);
  auto f = viaDown->Open(ctx, "/c.bin", 0);
  if (f) {
    StringWriter w;
    CopyResult c = CopyContents(ctx, w, **f);
    IgnoreError((*f)->Close(), "the test checks the objects stored, not this close");
    ASSERT_TRUE(c.err) << "a cut download must not look like a short end of file";
    EXPECT_FALSE(Is(c.err, ErrEOF));
    EXPECT_LT(w.out.size(), data.size());
    EXPECT_TRUE(w.out == data.substr(0, w.out.size()));  // a true prefix
  }
  auto up = ts::StartCutProxy(target, 0, 600000, &why);
  ASSERT_TRUE(up) << why;
  auto viaUp = make("", up->port);
  // s3rver writes a single-request object in place while it arrives (the store itself does not),
  // so on S3 the cut overwrite is a multipart one: its parts are aborted, nothing replaces the old.
  StringReader r(randomBytes(GetParam() == S3 ? 9 << 20 : 3 << 20, 12));
  EXPECT_TRUE(viaUp->ImportFromReader(ctx, r, "/c.bin"));
  EXPECT_TRUE(get("/c.bin") == data);
}

// An import or copy whose context ends part-way stores nothing: the upload is abandoned, so an
// object keeps its old content and a new one does not appear.
TEST_P(StoreTest, AnEndedContextAbandonsImportsAndCopies) {
  ASSERT_OK(put("/k.bin", "old"));
  // Gives three chunks and ends the context with the first one.
  class cancellingSource final : public Reader {
   public:
    explicit cancellingSource(CancelFunc cancel) : cancel_(std::move(cancel)) {}
    IOResult Read(std::span<char> buf) override {
      if (reads_++ == 3) return {0, ErrEOF};
      cancel_();
      std::fill(buf.begin(), buf.end(), 'n');
      return {static_cast<int64_t>(buf.size()), {}};
    }

   private:
    CancelFunc cancel_;
    int reads_ = 0;
  };
  for (const std::string path : {"/k.bin", "/new.bin"}) {
    auto [ended, cancel] = WithCancel(Background());
    cancellingSource source(cancel);
    Error e = fs->ImportFromReader(ended, source, path);
    EXPECT_TRUE(Is(e, ErrCanceled)) << path << ": " << ErrorText(e);
  }
  EXPECT_EQ(get("/k.bin"), "old");
  EXPECT_TRUE(Is(fs->Stat(ctx, "/new.bin").error(), ErrNotExist));

  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(fs->CopyToVFS(ended, "/k.bin", *fs, "/c/copy.bin"));
  EXPECT_TRUE(Is(fs->Stat(ctx, "/c/copy.bin").error(), ErrNotExist));
  EXPECT_EQ(get("/k.bin"), "old");
}

// A copy into the store whose source fails part-way stores nothing: the target is closed as cut,
// so its upload is abandoned and an object there keeps its old content.
TEST_P(StoreTest, ACopyCutOnItsSourceStoresNothing) {
  ASSERT_OK(put("/k.bin", "old"));
  const Error broken = Error::New("the source disk went away");
  // A source whose file gives three full chunks, then fails.
  class failingSourceFS final : public BaseFS {
   public:
    explicit failingSourceFS(Error err) : err_(std::move(err)) {}
    class file final : public File {
     public:
      explicit file(Error err) : err_(std::move(err)) {}
      Error Close() override { return {}; }
      IOResult Read(std::span<char> buf) override {
        if (reads_++ == 3) return {0, err_};
        std::fill(buf.begin(), buf.end(), 'n');
        return {static_cast<int64_t>(buf.size()), {}};
      }
      IOResult ReadAt(std::span<char>, int64_t) override { return {0, err_}; }
      Result<int64_t> Seek(int64_t, int) override { return Unexpected(err_); }
      Result<FileInfoPtr> Stat() override { return Unexpected(err_); }
      IOResult Write(std::string_view) override { return {0, err_}; }
      IOResult WriteAt(std::string_view, int64_t) override { return {0, err_}; }

     private:
      Error err_;
      int reads_ = 0;
    };
    Result<FilePtr> Open(const Context&, const std::string&, int64_t) override {
      return FilePtr(std::make_shared<file>(err_));
    }
    Result<DirReaderPtr> ReadDir(const Context&, const std::string&) override { return Unexpected(err_); }
    Error RemoveAll(const Context&, const std::string&) override { return err_; }
    Result<int64_t> TreeSize(const Context&, const std::string&) override { return Unexpected(err_); }

   private:
    Error err_;
  };
  failingSourceFS source(broken);
  CopyBetweenOptions o;
  o.function = "CopyToVFS";
  for (const std::string path : {"/k.bin", "/cut/new.bin"}) {
    Error e = CopyBetweenVFS(ctx, source, "/s.bin", *fs, path, o);
    EXPECT_TRUE(Is(e, broken)) << path << ": " << ErrorText(e);
  }
  EXPECT_EQ(get("/k.bin"), "old");
  EXPECT_TRUE(Is(fs->Stat(ctx, "/cut/new.bin").error(), ErrNotExist));
}

TEST_P(StoreTest, CustomerKeyObjects) {
  // azurite refuses customer-provided keys (FeatureNotSupported); the Azure key headers are
  // checked against a recorder in the Azure back end's own tests.
  if (GetParam() == Azure) return;
  auto keyed = make("", 0, "pass phrase");
  ASSERT_OK(put("/k.txt", "secret", keyed.get()));
  EXPECT_EQ(get("/k.txt", 0, keyed.get()), "secret");
  ASSERT_OK(keyed->Rename(ctx, "/k.txt", "/k2.txt"));
  EXPECT_EQ(get("/k2.txt", 0, keyed.get()), "secret");
  EXPECT_TRUE(fs->Stat(ctx, "/k2.txt").has_value());  // properties without the key
  if (GetParam() == GCS) {
    // The fake refuses a keyed object without its key, as the store does.
    EXPECT_TRUE(get("/k2.txt").starts_with("ERR: "));
  }
}

// Copies and moves between two object stores: S3 on s3rver and Azure on azurite.
TEST(CrossStore, S3AndAzureCopyAndMove) {
  if (!gS3 || !gAzurite) {
    if (ts::PeersRequired()) FAIL() << gS3Why << gAzuriteWhy;
    GTEST_SKIP() << "peers unavailable: " << gS3Why << gAzuriteWhy;
  }
  auto perms = NewPermissionChecker({{"/", AllPermissions()}});
  auto s3 = s3fs::New({s3fs::WithPermissionChecker(perms), s3fs::WithAccessKey("S3RVER"),
                       s3fs::WithAccessSecret("S3RVER"), s3fs::WithEndpoint(gS3->endpoint()),
                       s3fs::WithLegacyPathStyle(true), s3fs::WithURL("s3://s3test/cross")});
  ASSERT_TRUE(s3);
  const std::string container = "cross" + std::to_string(::getpid());
  auto az = azurefs::New({azurefs::WithPermissionChecker(perms), azurefs::WithAccountName(ts::AzuriteAccount),
                          azurefs::WithAccountKey(ts::AzuriteKey), azurefs::WithContainerName(container),
                          azurefs::WithEndpoint(gAzurite->endpoint()), azurefs::WithCABundle(gAzurite->caFile)});
  ASSERT_TRUE(az);
  IgnoreError(static_cast<azurefs::azureFS*>(az->get())->azClient->CreateContainer(Background()),
              "the container may exist from an earlier run; the copies below need it either way");
  const std::string data = randomBytes(9 << 20, 21);  // a multipart upload on the S3 side
  const Context ctx = Background();
  StringReader in(data);
  ASSERT_OK((*s3)->ImportFromReader(ctx, in, "/a/src.bin"));
  ASSERT_OK((*s3)->CopyToVFS(ctx, "/a/src.bin", **az, "/x/copy.bin"));
  ASSERT_OK((*az)->MoveToVFS(ctx, "/x/copy.bin", **s3, "/b/back.bin"));
  EXPECT_TRUE(Is((*az)->Stat(Background(), "/x/copy.bin").error(), ErrNotExist));
  StringWriter out;
  ASSERT_OK((*s3)->ExportToWriter(ctx, "/b/back.bin", out));
  EXPECT_TRUE(out.out == data);
  ASSERT_OK((*s3)->MoveToVFS(ctx, "/b/back.bin", **az, "/y.bin"));
  EXPECT_TRUE(Is((*s3)->Stat(Background(), "/b/back.bin").error(), ErrNotExist));
  EXPECT_EQ((*(*az)->Stat(Background(), "/y.bin"))->Size(), static_cast<int64_t>(data.size()));
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Azure, GCS, S3), [](const auto& info) {
  return info.param == Azure ? "Azure" : info.param == GCS ? "GCS" : "S3";
});

}  // namespace
}  // namespace vorn::objectfs
