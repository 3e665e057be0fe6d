/*
 * Tests the release code from the version floor and key lookup to fetching, opening, verifying and
 * staging packages. The floor, key, selection and prune tests work on local data, while the
 * Channel fixture starts a local HTTPS server, publishes signed indexes and packages into its tree
 * and fetches them back. Many cases are tables whose rows hold the exact error text, with an empty
 * text for success. Several tests point TMPDIR at a folder of their own and require it to be empty
 * afterwards, which is how leftover temporary files are caught. An Error is true when it holds a
 * failure, so EXPECT_FALSE on one means success.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "tests/relchannel/release_channel.h"
#include "tests/support/temp_dir.h"
#include "vornd/update/relz/channel.h"
#include "vornd/update/relz/floor.h"
#include "vornd/update/relz/package.h"

namespace vorn::relz {
namespace {

namespace fs = std::filesystem;
using relchannel::EnvGuard;
using relchannel::ReadAll;
using relchannel::WriteAll;
using testsupport::TempDir;

// Sorted because directory order is unspecified, so results can be compared with a fixed list. A
// folder that cannot be read gives an empty list, so tests that expect emptiness create the folder
// first.
std::vector<std::string> listDir(const std::string& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets just the name and version, which is all the floor tests need.
ChannelRelease rel(std::string v) {
  ChannelRelease r;
  r.name = "vornd";
  r.version = std::move(v);
  return r;
}

// ---- floor -------------------------------------------------------------------------------------

TEST(Floor, FileFormAndLoad) {
  TempDir d;
  // Nothing has been saved yet: a missing file loads as a floor with zero time and no versions,
  // not as an error.
  auto empty = LoadFloor(d.path(), "vornd");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->indexPublishedOn.IsZero());
  ASSERT_FALSE(empty->Save(d.path(), "vornd"));
  // Compares the file byte for byte, so field order, spacing and the form of the zero time are all
  // fixed by this test.
  EXPECT_EQ(ReadAll(d.path() + "/bin/vornd-release-floor.json"),
            R"({"indexPublishedOn":"0001-01-01T00:00:00Z","highestVersion":{}})");
  struct stat st {};
  ASSERT_EQ(::stat((d.path() + "/bin/vornd-release-floor.json").c_str(), &st), 0);
  // The mask keeps the permission bits only; the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The floor file must be the only one, so saving leaves no temporary file beside it.
  EXPECT_EQ(listDir(d.path() + "/bin"), std::vector<std::string>{"vornd-release-floor.json"});

  Floor f;
  f.indexPublishedOn = *ParseRFC3339("2026-03-01T10:00:00.5Z");
  // Given with stable first, but expected in the file with beta first: the channels are written in
  // sorted order.
  f.highestVersion = {{"stable", "3.1.2"}, {"beta", "3.2.0-rc.1"}};
  ASSERT_FALSE(f.Save(d.path(), "vornd"));
  EXPECT_EQ(ReadAll(FloorPath(d.path(), "vornd")),
            R"({"indexPublishedOn":"2026-03-01T10:00:00.5Z","highestVersion":{"beta":"3.2.0-rc.1","stable":"3.1.2"}})");
  // The round trip must keep the half second of the time stamp as well as both channels.
  auto back = LoadFloor(d.path(), "vornd");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->indexPublishedOn, f.indexPublishedOn);
  EXPECT_EQ(back->highestVersion, f.highestVersion);

  // A file without the map reads as an empty map; a damaged one names the file to delete.
  WriteAll(FloorPath(d.path(), "vornd"), R"({"indexPublishedOn":"2026-03-01T10:00:00Z"})");
  ASSERT_TRUE(LoadFloor(d.path(), "vornd"));
  EXPECT_TRUE(LoadFloor(d.path(), "vornd")->highestVersion.empty());
  WriteAll(FloorPath(d.path(), "vornd"), "{broken");
  auto bad = LoadFloor(d.path(), "vornd");
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, since the text after it comes from the JSON
  // decoder. rfind with position 0 is a prefix test.
  EXPECT_EQ(bad.error().Message().rfind("decode release floor (delete " + FloorPath(d.path(), "vornd") +
                                            " to reset this host to a fresh install position): ",
                                        0),
            0u)
      << bad.error().Message();
}

TEST(Floor, CheckAndRaise) {
  Floor f;
  f.highestVersion["stable"] = "3.1.2";
  // An empty err means the release is allowed. 3.1.10 must pass above 3.1.2, though plain text
  // comparison would put it below.
  struct Row {
    std::string channel, version, err;
  } rows[] = {
      {"stable", "3.1.2", ""},
      {"stable", "3.1.10", ""},
      {"stable", "3.1.1",
       "release is older than a version already installed on this host: 3.1.1 is below the 3.1.2 already installed "
       "from channel \"stable\""},
      {"beta", "1.0.0", ""},  // the floor is per channel
      {"stable", "banana",
       "release is older than a version already installed on this host: cannot compare \"banana\" against the "
       "installed floor \"3.1.2\": parse version \"banana\": invalid semantic version"},
  };
  for (const auto& r : rows) {
    auto cr = rel(r.version);
    Error err = f.CheckRelease(r.channel, &cr);
    EXPECT_EQ(err.Message(), r.err) << r.version;
    // A version that cannot be compared is refused with the same error kind as an older one, so
    // callers can test for one kind.
    if (err) {
      EXPECT_TRUE(Is(err, ErrReleaseBelowFloor));
    }
  }
  EXPECT_EQ(f.CheckRelease("stable", nullptr).Message(), "no release to check");

  // The floor only rises, by version precedence, never by text.
  auto r309 = rel("3.0.9"), r3110 = rel("3.1.10"), bad = rel("x.y"), empty = rel("");
  // 3.0.9 is below the floor of 3.1.2 and must leave it unchanged.
  f.Record("stable", nullptr, &r309);
  EXPECT_EQ(f.highestVersion["stable"], "3.1.2");
  f.Record("stable", nullptr, &r3110);
  EXPECT_EQ(f.highestVersion["stable"], "3.1.10");
  // An unreadable or empty version must neither raise nor clear the floor.
  f.Record("stable", nullptr, &bad);
  f.Record("stable", nullptr, &empty);
  EXPECT_EQ(f.highestVersion["stable"], "3.1.10");
  // Channel beta has no floor yet, so the first version recorded becomes its floor, even though
  // stable already stands at 3.1.10.
  f.Record("beta", nullptr, &r309);
  EXPECT_EQ(f.highestVersion["beta"], "3.0.9");

  ChannelIndex older, newer;
  newer.publishedOn = *ParseRFC3339("2026-05-01T00:00:00Z");
  older.publishedOn = *ParseRFC3339("2026-04-01T00:00:00Z");
  // The newer index is recorded first on purpose: the older one that follows must not move the
  // time back. A null release leaves the versions out of it.
  f.Record("stable", &newer, nullptr);
  f.Record("stable", &older, nullptr);
  EXPECT_EQ(f.indexPublishedOn, newer.publishedOn);
}

// ---- keys --------------------------------------------------------------------------------------

constexpr const char* kOtherKey = "+tzLUVb8ttCX1rDby5kkwsNDmSEYVjl58vvgQ09rkpw=";

TEST(Keys, ParseAndResolveOrder) {
  // Commas and line ends both separate keys. Spaces are trimmed, the empty piece in "b,," is
  // dropped and lines starting with # are skipped.
  EXPECT_EQ(ParseKeyList("  # comment\n\n a , b,,\n#x\nc \n"), (Keyset{"a", "b", "c"}));
  // Ties the built-in keyset to the constant above, which other tests use as a key the channel did
  // not sign with.
  EXPECT_EQ(ParseKeyList(BuiltinKeyset), Keyset{kOtherKey});

  TempDir d;
  const std::string comment = "# only a comment";
  const std::string envKeys = "env1,env2";
  {
    EnvGuard g("VORN_TEST_PUBKEY", &envKeys);
    WriteAll(d.path() + "/release.pub", "file1\n");
    // Both sources hold keys here, and only those of the environment are returned: the lists are
    // not merged.
    EXPECT_EQ(ResolveKeys(d.path(), "VORN_TEST_PUBKEY", "builtin"), (Keyset{"env1", "env2"}));
  }
  {
    EnvGuard g("VORN_TEST_PUBKEY", &comment);  // a comment yields no key: the file is next
    EXPECT_EQ(ResolveKeys(d.path(), "VORN_TEST_PUBKEY", "builtin"), Keyset{"file1"});
    WriteAll(d.path() + "/release.pub", "# nothing\n");
    // Now neither the variable nor the file yields a key, so the built-in list is used.
    EXPECT_EQ(ResolveKeys(d.path(), "VORN_TEST_PUBKEY", "builtin"), Keyset{"builtin"});
    // An empty folder name must also fall through to the built-in list.
    EXPECT_EQ(ResolveKeys("", "VORN_TEST_PUBKEY", "builtin"), Keyset{"builtin"});
  }
  // No keys means failure, never a pass.
  EXPECT_EQ(verifyWithKeyset({}, "m", "s").Message(), "no release public key configured; refusing to verify");
}

// ---- the served channel ------------------------------------------------------------------------

class Channel : public ::testing::Test {
 protected:
  // Each test gets its own server, key pair and work folder. If the server cannot start, the test
  // is skipped, unless the environment requires the peers, in which case it fails.
  void SetUp() override {
    std::string why;
    ch_ = relchannel::StartReleaseChannel(&why);
    if (!ch_) {
      if (testservers::PeersRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // Lets the client trust the server's own certificate authority. The guard is a member so that
    // the setting lasts through the test body, not just through SetUp.
    ca_ = std::make_unique<EnvGuard>("SSL_CERT_FILE", &ch_->caFile);
    keys_ = {ch_->pubKey};
    bin_ = work_.path() + "/vornd.bin";
    // The content is arbitrary; the tests only compare its bytes and hash and never run it.
    WriteAll(bin_, "#!/bin/sh\necho new program\n");
  }

  // Publishes a correct package for the version and makes it the only entry of a freshly written
  // index. The entry text is returned for tests that build an index of their own.
  std::string publishGood(const std::string& version = "3.2.0") {
    relchannel::Release r;
    r.version = version;
    r.binary = bin_;
    std::string entry = ch_->Publish(r);
    ch_->WriteIndex(relchannel::ReleaseChannel::IndexText(relchannel::RFC3339Ago(60), {entry}));
    return entry;
  }

  // package writes a package from entries into the served tree and indexes it as 3.2.0.
  void publishPackage(const std::vector<relchannel::Entry>& entries) {
    const std::string key = "vornd/pkg.tar.gz";
    // The package must be built before the entry, because the entry carries the hash of the
    // finished file. With a matching hash the download check passes, and a refusal then comes from
    // opening, verifying or matching.
    ch_->BuildPackage(ch_->root.path() + "/" + key, entries);
    std::string entry = R"({"name":"vornd","version":"3.2.0","goos":"windows","goarch":"amd64","key":")" + key +
                        R"(","sha512":")" + relchannel::SHA512Hex(ch_->root.path() + "/" + key) + "\"}";
    ch_->WriteIndex(relchannel::ReleaseChannel::IndexText(relchannel::RFC3339Ago(60), {entry}));
  }

  // extra is placed just before the closing brace, so it must begin with a comma, as in
  // ,"formatVersion":3.
  std::string manifest(const std::string& extra = "") {
    return R"({"name":"vornd","version":"3.2.0","goos":"windows","goarch":"amd64","sha512":")" +
           relchannel::SHA512Hex(bin_) + "\"" + extra + "}";
  }

  // The default limit is 1 << 20, or 1048576 bytes, far above the small test packages. The empty
  // version asks for the first entry that matches the platform.
  Result<FetchResult> fetch(int64_t limit = 1 << 20) {
    return FetchReleaseChecked(ch_->base(), "vornd", "stable", "windows", "amd64", "", limit, keys_);
  }

  std::unique_ptr<relchannel::ReleaseChannel> ch_;
  // Members are destroyed in reverse order, so the guard goes before the channel whose certificate
  // file it names.
  std::unique_ptr<EnvGuard> ca_;
  TempDir work_;
  Keyset keys_;
  std::string bin_;
};

TEST_F(Channel, GoodIndexAndPackageStage) {
  publishGood();
  auto f = fetch();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->release.version, "3.2.0");
  EXPECT_EQ(f->index.formatVersion, 1);
  // The fetch verified the package but returned only the archive, with its extracted files already
  // deleted, so it is opened again to get at the binary.
  auto pkg = OpenPackage(f->packagePath, "vornd");
  ASSERT_TRUE(pkg) << pkg.error().Message();
  auto s = Stage(work_.path() + "/cfg", "vornd", "3.2.0", (*pkg)->BinaryPath());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, work_.path() + "/cfg/bin/vornd-3.2.0");
  EXPECT_EQ(ReadAll(*s), ReadAll(bin_));
  // Copied first, because Close empties the binary path and the check after it needs the old name.
  const std::string extracted = (*pkg)->BinaryPath();
  (*pkg)->Close();
  EXPECT_FALSE(fs::exists(extracted));
  // The archive is separate from the extracted files and outlives Close; only Cleanup removes it.
  f->Cleanup();
  EXPECT_FALSE(fs::exists(f->packagePath));
}

TEST_F(Channel, IndexSignatureAndFormat) {
  std::string entry = publishGood();
  const std::string text = relchannel::ReleaseChannel::IndexText(relchannel::RFC3339Ago(60), {entry});
  const std::string sig = ch_->Sign(text);
  ASSERT_EQ(sig.size(), 64u);
  std::string flipped = text;
  // Changes one bit in the middle of the text, while the signature still belongs to the unchanged
  // text.
  flipped[flipped.size() / 2] ^= 1;
  std::string reindented;
  // Adds a line break and two spaces after each comma. The JSON means the same, but the signature
  // covers bytes and not meaning, so it must fail.
  for (char c : text) reindented += c == ',' ? std::string(",\n  ") : std::string(1, c);
  struct Row {
    std::string name, index, sig, want;
  } rows[] = {
      {"flipped index byte", flipped, sig, "channel index signature is not valid: invalid signature"},
      {"re-indented after signing", reindented, sig, "channel index signature is not valid: invalid signature"},
      {"63-byte signature", text, sig.substr(0, 63), "channel index signature is not valid: invalid signature"},
      {"65-byte signature", text, sig + "x", "channel index signature is not valid: invalid signature"},
  };
  for (const auto& r : rows) {
    ch_->WriteIndex(r.index, &r.sig);
    // The doubled slash at the end of the base must do no harm: the index is still found, and the
    // expected error is about its signature.
    auto idx = FetchIndex(ch_->base() + "//", "vornd", keys_);
    ASSERT_FALSE(idx) << r.name;
    EXPECT_EQ(idx.error().Message(), r.want) << r.name;
  }
  // Key order: a bad key first and the good key second verifies; only other keys give the last error.
  ch_->WriteIndex(text, &sig);
  EXPECT_TRUE(FetchIndex(ch_->base(), "vornd", {"not-base64!", kOtherKey, ch_->pubKey}));
  auto wrong = FetchIndex(ch_->base(), "vornd", {kOtherKey, "c2hvcnQ="});
  ASSERT_FALSE(wrong);
  // The first key is well formed but did not sign, and the second has the wrong size. The message
  // is about the size, so the last key tried decides it.
  EXPECT_EQ(wrong.error().Message(), "channel index signature is not valid: invalid ed25519 public key size");

  // Format 2 is refused only after the signature verified; garbage that is signed fails decoding.
  std::string v2 = text;
  // 17 is the length of "formatVersion":1 with its quotes, so exactly that text is swapped.
  v2.replace(v2.find("\"formatVersion\":1"), 17, "\"formatVersion\":2");
  // No signature is passed, so the channel signs the new text itself, and the refusal is about the
  // format.
  ch_->WriteIndex(v2);
  EXPECT_EQ(FetchIndex(ch_->base(), "vornd", keys_).error().Message(),
            "channel index format 2 is not supported (want 1)");
  const std::string badSig = std::string(64, 'x');
  // The same format 2 text under a bad signature must report the signature, which proves that it
  // is checked before the format.
  ch_->WriteIndex(v2, &badSig);
  EXPECT_EQ(FetchIndex(ch_->base(), "vornd", keys_).error().Message(),
            "channel index signature is not valid: invalid signature");
  ch_->WriteIndex("not json");
  EXPECT_EQ(FetchIndex(ch_->base(), "vornd", keys_).error().Message().rfind("decode channel index: ", 0), 0u);

  // The 1 MiB cap: exactly the limit passes the fetch, one byte more does not.
  std::string big = text;
  // Adds a pad field before the closing brace. Its framing takes 9 characters, 8 before the value
  // and a closing quote, hence the 9 subtracted to land exactly on the limit.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kIndexLimit - text.size() - 9, 'p') + "\"");
  ASSERT_EQ(static_cast<int64_t>(big.size()), kIndexLimit);
  ch_->WriteIndex(big);
  EXPECT_TRUE(FetchIndex(ch_->base(), "vornd", keys_));
  // Two from the end is the quote that closes the pad value, so the extra p goes inside the
  // string. The JSON stays valid and only the size is wrong.
  big.insert(big.size() - 2, "p");
  ch_->WriteIndex(big);
  EXPECT_EQ(FetchIndex(ch_->base(), "vornd", keys_).error().Message(),
            "fetch channel index: response exceeds the 1048576 byte limit");
  // No index was published for this component, so the server's 404 must come through in the
  // message.
  EXPECT_EQ(FetchIndex(ch_->base(), "other", keys_).error().Message(), "fetch channel index: server responded 404");
}

TEST(Select, ExactTextFirstMatch) {
  ChannelIndex idx;
  // Builds amd64 releases, so the rows differ only in version, system and name.
  auto mk = [](std::string v, std::string goos, std::string name = "vornd") {
    ChannelRelease r;
    r.name = std::move(name);
    r.version = std::move(v);
    r.goos = std::move(goos);
    r.goarch = "amd64";
    return r;
  };
  idx.channels["stable"] = {mk("3.0.0", "linux"), mk("3.1.0", "windows"), mk("v3.2.0", "windows"),
                            mk("9.9.9", "windows", "other")};
  idx.channels["empty"] = {};
  // The linux entry is passed over and 3.1.0 wins although v3.2.0 follows: the order in the index
  // decides, not the highest version. An empty name accepts any component.
  EXPECT_EQ(SelectNamed(idx, "stable", "", "windows", "amd64", "")->version, "3.1.0");
  EXPECT_EQ(SelectNamed(idx, "stable", "other", "windows", "amd64", "")->version, "9.9.9");
  EXPECT_EQ(SelectNamed(idx, "stable", "vornd", "windows", "amd64", "v3.2.0")->version, "v3.2.0");
  // The entry is stored as v3.2.0, and the text without the v must not match it.
  EXPECT_EQ(SelectNamed(idx, "stable", "vornd", "windows", "amd64", "3.2.0").error().Message(),
            "channel \"stable\" offers no vornd version \"3.2.0\" for windows/amd64");
  EXPECT_EQ(SelectNamed(idx, "stable", "", "darwin", "arm64", "").error().Message(),
            "channel \"stable\" offers no a release for darwin/arm64");
  // A channel that exists but is empty and one that does not exist give the same message.
  EXPECT_EQ(SelectNamed(idx, "empty", "", "windows", "amd64", "").error().Message(),
            "channel \"empty\" has no releases");
  EXPECT_EQ(SelectNamed(idx, "gone", "", "windows", "amd64", "").error().Message(), "channel \"gone\" has no releases");
}

// Each row is a package with one peculiarity, indexed with its correct hash. The fetch must give
// exactly the stated error or pass, and leave no temporary file either way.
TEST_F(Channel, PackageRefusals) {
  using relchannel::FileEntry;
  using relchannel::SignatureOf;
  using relchannel::TextEntry;
  const std::string good = manifest();
  const std::string other = work_.path() + "/other.bin";
  WriteAll(other, "other bytes");
  std::vector<relchannel::Entry> many = {TextEntry("manifest.json", good), SignatureOf("manifest.sig", "manifest.json"),
                                         FileEntry("vornd", bin_)};
  // The list starts with 3 entries, so i runs from 3 to 63 and fills it to exactly 64, the highest
  // count allowed. tooMany adds the 65th.
  for (int i = static_cast<int>(many.size()); i < 64; ++i) many.push_back(TextEntry("extra" + std::to_string(i), "x"));
  auto tooMany = many;
  tooMany.push_back(TextEntry("one-more", "x"));
  // A format 2 manifest that lists the program with its true hash and size, so that only the
  // entries around it decide the outcome.
  const std::string multi =
      R"({"name":"vornd","version":"3.2.0","goos":"windows","goarch":"amd64","formatVersion":2,"files":[{"name":"vornd","sha512":")" +
      relchannel::SHA512Hex(bin_) + R"(","size":)" + std::to_string(fs::file_size(bin_)) + "}]}";
  // Most refused rows carry a valid signature, so the named check is the one that trips. The
  // version row differs from the index by just the leading v, and the undeclared readme is
  // accepted in the single binary form but refused in format 2.
  struct Row {
    std::string name;
    std::vector<relchannel::Entry> entries;
    std::string want;  // empty: fetch passes
  } rows[] = {
      {"manifest with ./ prefix",
       {TextEntry("./manifest.json", good), SignatureOf("manifest.sig", "./manifest.json"), FileEntry("./vornd", bin_)},
       ""},
      {"64 entries", many, ""},
      {"undeclared extra entry in a single binary package",
       {TextEntry("manifest.json", good), SignatureOf("manifest.sig", "manifest.json"), FileEntry("vornd", bin_),
        FileEntry("readme", other)},
       ""},
      {"65 entries", tooMany, "package has more than 64 entries"},
      {"second manifest",
       {TextEntry("manifest.json", good), SignatureOf("manifest.sig", "manifest.json"),
        TextEntry("manifest.json", good), FileEntry("vornd", bin_)},
       "read package entry \"manifest.json\": duplicate entry"},
      {"second binary",
       {TextEntry("manifest.json", good), SignatureOf("manifest.sig", "manifest.json"), FileEntry("vornd", bin_),
        FileEntry("vornd", bin_)},
       "read package entry \"vornd\": duplicate entry"},
      {"no binary",
       {TextEntry("manifest.json", good), SignatureOf("manifest.sig", "manifest.json")},
       "package is missing the manifest, signature, or binary"},
      {"manifest signed by another key",
       {TextEntry("manifest.json", good), relchannel::HexEntry("manifest.sig", std::string(128, '0')),
        FileEntry("vornd", bin_)},
       "verify fetched package: manifest signature is not valid: invalid signature"},
      {"binary differs from the manifest",
       {TextEntry("manifest.json", good), SignatureOf("manifest.sig", "manifest.json"), FileEntry("vornd", other)},
       "verify fetched package: binary sha512 " + relchannel::SHA512Hex(other) +
           " does not match the signed manifest " + relchannel::SHA512Hex(bin_)},
      {"single binary manifest listing files",
       {TextEntry("manifest.json", manifest(R"(,"files":[{"name":"vornd","sha512":"00","size":1}])")),
        SignatureOf("manifest.sig", "manifest.json"), FileEntry("vornd", bin_)},
       "verify fetched package: a single binary manifest must not list files"},
      {"manifest of another version",
       {TextEntry("manifest.json",
                  R"({"name":"vornd","version":"v3.2.0","goos":"windows","goarch":"amd64","sha512":")" +
                      relchannel::SHA512Hex(bin_) + "\"}"),
        SignatureOf("manifest.sig", "manifest.json"), FileEntry("vornd", bin_)},
       "package manifest (vornd v3.2.0 windows/amd64) does not match the index entry (vornd 3.2.0 windows/amd64)"},
      {"manifest format 3",
       {TextEntry("manifest.json", manifest(R"(,"formatVersion":3)")), SignatureOf("manifest.sig", "manifest.json"),
        FileEntry("vornd", bin_)},
       "verify fetched package: manifest format 3 is not supported"},
      {"multi-file package with an undeclared entry",
       {TextEntry("manifest.json", multi), SignatureOf("manifest.sig", "manifest.json"), FileEntry("vornd", bin_),
        FileEntry("readme", other)},
       "verify fetched package: the package carries an entry \"readme\" the signed manifest does not declare"},
  };
  const std::string tmp = work_.path() + "/tmp";
  fs::create_directories(tmp);
  // From here on the temporary files of the code under test go to this folder. The guard must stay
  // in scope for the whole test.
  EnvGuard tg("TMPDIR", &tmp);
  for (const auto& r : rows) {
    // Each round overwrites the same package path and index, so rows do not see one another's
    // files.
    publishPackage(r.entries);
    auto f = fetch();
    if (r.want.empty()) {
      ASSERT_TRUE(f) << r.name << ": " << f.error().Message();
      // After success the download belongs to the test, so it must be deleted before the folder is
      // checked. After a failure the fetch has to have done that itself.
      f->Cleanup();
    } else {
      ASSERT_FALSE(f) << r.name;
      EXPECT_EQ(f.error().Message(), r.want) << r.name;
    }
    EXPECT_TRUE(listDir(tmp).empty()) << r.name << " left temporary files";
  }

  // The multi-file form passes when every entry is declared and extracted.
  publishPackage(
      {TextEntry("manifest.json", multi), SignatureOf("manifest.sig", "manifest.json"), FileEntry("vornd", bin_)});
  auto f = fetch();
  ASSERT_TRUE(f) << f.error().Message();
  // Opened by a list of names this time; the fetch above opened the same package by its single
  // component name.
  auto pkg = OpenPackageFiles(f->packagePath, {"vornd"});
  ASSERT_TRUE(pkg);
  // The blank key must be dropped and the trailing space trimmed, or the good key would not
  // verify.
  EXPECT_FALSE(NewEd25519Verifier({" ", ch_->pubKey + " "})->Verify(pkg->get()));
  // Destroying the package deletes its extracted file; the check for an empty folder below depends
  // on that.
  pkg->reset();
  f->Cleanup();
  EXPECT_TRUE(listDir(tmp).empty());
}

TEST_F(Channel, DownloadLimitHashAndAddress) {
  publishGood();
  const std::string tmp = work_.path() + "/tmp";
  fs::create_directories(tmp);
  EnvGuard tg("TMPDIR", &tmp);
  // The exact size of the archive as published, so the two fetches below sit right on the limit
  // and one byte under what is needed.
  const int64_t size =
      static_cast<int64_t>(fs::file_size(ch_->root.path() + "/vornd/3.2.0/vornd-3.2.0-windows-amd64.tar.gz"));
  auto atLimit = fetch(size);
  ASSERT_TRUE(atLimit) << atLimit.error().Message();
  atLimit->Cleanup();
  // One byte short: the download must stop with an error and remove the partial file, as the empty
  // folder check confirms.
  auto over = fetch(size - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), Sprintf("download package vornd/3.2.0/vornd-3.2.0-windows-amd64.tar.gz: download "
                                            "exceeds the %d byte limit",
                                            size - 1));
  EXPECT_TRUE(listDir(tmp).empty());

  // A package that differs from the signed index entry is refused before it is opened.
  WriteAll(ch_->root.path() + "/vornd/3.2.0/vornd-3.2.0-windows-amd64.tar.gz", "replaced");
  // The index still carries the hash of the original package, so the replaced file fails the
  // comparison although it is well under the size limit.
  auto swapped = fetch();
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Message().rfind("package sha512 ", 0), 0u) << swapped.error().Message();
  EXPECT_TRUE(listDir(tmp).empty());

  // These addresses are refused by their form alone, so none of the rows needs a server.
  struct Row {
    std::string base, want;
  } rows[] = {
      {"http://example.com", "release base url must use https (only a loopback host may use http)"},
      {"https://user@127.0.0.1:1",
       "release base url must not carry a username or password in the URL itself; a credential in a URL is a "
       "credential in every log it reaches"},
      {"", "release base url cannot be empty"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(FetchReleaseChecked(r.base, "vornd", "stable", "windows", "amd64", "", 1 << 20, keys_).error().Message(),
              r.want);
  // http to a loopback host is allowed (the fetch then fails on the TLS-only server).
  auto plain = FetchReleaseChecked("http://127.0.0.1:" + std::to_string(ch_->port), "vornd", "stable", "windows",
                                   "amd64", "", 1 << 20, keys_);
  ASSERT_FALSE(plain);
  // The failure comes from fetching the index, which shows that the address check let the loopback
  // address through. The rest of the text depends on the connection error.
  EXPECT_EQ(plain.error().Message().rfind("fetch channel index: ", 0), 0u) << plain.error().Message();
}

// pipeServer serves each payload to one opener of a named pipe in turn, as a file that gives
// other bytes on every read would. Its end releases a writer still waiting for a reader.
class pipeServer {
 public:
  // The pipe is created before the thread starts, so it exists when the writer or the code under
  // test opens it. The payloads are moved into the thread and not shared with it.
  pipeServer(std::string path, std::vector<std::string> payloads) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    writer_ = std::thread([this, payloads = std::move(payloads)] {
      for (const auto& p : payloads) {
        if (stop_) return;
        // Opening a pipe for writing waits until someone opens it for reading. That is how each
        // payload is paired with one reader.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::string_view rest = p;
        // A pipe may take only part of a write, so the rest is sent in further rounds. Closing the
        // descriptor then gives the reader its end of file.
        while (!rest.empty()) {
          ssize_t n = ::write(fd, rest.data(), rest.size());
          if (n <= 0) break;
          rest.remove_prefix(static_cast<size_t>(n));
        }
        ::close(fd);
      }
    });
  }
  ~pipeServer() {
    // Set before the pipe is opened, so a writer that is let go finishes its current payload and
    // then sees the flag instead of waiting for yet another reader.
    stop_ = true;
    // A reader lets a writer blocked in its open go on; what it writes fits in the pipe.
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The descriptor stays open until the thread has ended, so that a released writer does not
    // lose its reader halfway through.
    writer_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string path_;
  // Atomic because the destructor sets it while the writer thread reads it.
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// A package is read once: what is verified is what is staged, whatever the path serves on a
// later read, and nothing of a package that fails is staged or left behind.
TEST_F(Channel, PackageFileIsReadOnce) {
  using relchannel::FileEntry;
  using relchannel::SignatureOf;
  using relchannel::TextEntry;
  const std::string signedPkg = work_.path() + "/signed.tar.gz", unsignedPkg = work_.path() + "/unsigned.tar.gz";
  ch_->BuildPackage(signedPkg, {TextEntry("manifest.json", manifest()), SignatureOf("manifest.sig", "manifest.json"),
                                FileEntry("vornd", bin_)});
  const std::string script = work_.path() + "/script";
  WriteAll(script, "#!/bin/sh\necho not the release\n");
  // States the script's true hash, so that package is consistent in itself and only its signature
  // is wrong.
  const std::string scriptManifest =
      R"({"name":"vornd","version":"3.2.0","goos":"windows","goarch":"amd64","sha512":")" +
      relchannel::SHA512Hex(script) + "\"}";
  ch_->BuildPackage(unsignedPkg,
                    {TextEntry("manifest.json", scriptManifest),
                     relchannel::HexEntry("manifest.sig", std::string(128, '0')), FileEntry("vornd", script)});
  const std::string tmp = work_.path() + "/tmp";
  fs::create_directories(tmp);
  EnvGuard tg("TMPDIR", &tmp);
  // payloads lists what successive openers of the path would get. Only the first may count: a
  // second read in the first row would deliver the unsigned script.
  struct Row {
    std::string name;
    std::vector<std::string> payloads;
    std::string want;  // empty: the signed program is staged
  } rows[] = {
      {"signed package first, unsigned script second", {ReadAll(signedPkg), ReadAll(unsignedPkg)}, ""},
      {"unsigned script first, signed package second",
       {ReadAll(unsignedPkg), ReadAll(signedPkg)},
       "verify fetched package: manifest signature is not valid: invalid signature"},
      {"an empty read", {""}, "open package gzip: unexpected EOF"},
  };
  for (const auto& r : rows) {
    // The row's index gives each round its own config folder and pipe, for example cfg-0 and
    // pipe-0.
    const std::string cfg = work_.path() + "/cfg-" + std::to_string(&r - rows);
    const std::string fifo = work_.path() + "/pipe-" + std::to_string(&r - rows);
    pipeServer server(fifo, r.payloads);
    // A pipe cannot be rewound, so this passes only because the package is first copied to a
    // regular file. For the empty payload that copy has no bytes, and the gzip header check
    // reports the early end.
    auto pkg = OpenVerifiedPackage(fifo, "vornd", keys_);
    if (r.want.empty()) {
      ASSERT_TRUE(pkg) << r.name << ": " << pkg.error().Message();
      // Must happen while the package is alive, since the extracted program is deleted by the
      // reset below.
      auto s = Stage(cfg, "vornd", (*pkg)->manifest.version, (*pkg)->BinaryPath());
      ASSERT_TRUE(s) << r.name << ": " << s.error().Message();
      EXPECT_EQ(ReadAll(*s), ReadAll(bin_)) << r.name;
      pkg->reset();
    } else {
      ASSERT_FALSE(pkg) << r.name;
      EXPECT_EQ(pkg.error().Message(), r.want) << r.name;
      EXPECT_FALSE(fs::exists(cfg + "/bin")) << r.name;
    }
    EXPECT_TRUE(listDir(tmp).empty()) << r.name << " left temporary files";
  }
}

TEST(Stage, PruneKeepsTheCurrentLinkAndOtherNames) {
  TempDir d;
  const std::string bin = d.path() + "/bin";
  for (const char* n : {"vornd-3.0.0", "vornd-3.1.2", "vornd-3.1.2.exe", "vornd-release-floor.json", "vornd-2.9.0",
                        "update-state.json", "other-1.0.0"})
    WriteAll(bin + "/" + n, n);
  // The link names the oldest version, so that file can survive only because of the link and not
  // because of its age.
  fs::create_symlink("vornd-2.9.0", bin + "/current");
  WriteAll(d.path() + "/src", "program");
  auto s = Stage(d.path(), "vornd", "3.2.0", d.path() + "/src");
  ASSERT_TRUE(s) << s.error().Message();
  // Just 3.0.0 and 3.1.2 are gone. The .exe file and the floor file share the prefix, but what
  // follows it is no version, and the other component is left alone.
  EXPECT_EQ(listDir(bin), (std::vector<std::string>{"current", "other-1.0.0", "update-state.json", "vornd-2.9.0",
                                                    "vornd-3.1.2.exe", "vornd-3.2.0", "vornd-release-floor.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(s->c_str(), &st), 0);
  // Checks the owner's execute bit, without which the staged program could not be started.
  EXPECT_EQ(st.st_mode & 0100, 0100u);

  // A version that is not a version, or that would leave the bin folder, names no staged file.
  for (const char* v : {"../../evil", "3.2.0/../x", "", "latest"}) {
    // The first two hold a slash, the third is empty and "latest" does not parse as a version.
    // Both functions must refuse them, since Stage builds its target through VersionedPath.
    EXPECT_FALSE(VersionedPath(d.path(), "vornd", v)) << v;
    EXPECT_FALSE(Stage(d.path(), "vornd", v, d.path() + "/src")) << v;
  }
  // The version is valid here, so the missing source file is what makes it fail.
  auto missing = Stage(d.path(), "vornd", "3.3.0", d.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("open source binary: ", 0), 0u);
  // Neither the successful staging nor the failed ones may leave a temporary file in the bin
  // folder.
  for (const auto& n : listDir(bin)) EXPECT_EQ(n.find(".incoming"), std::string::npos) << n;
}

}  // namespace
}  // namespace vorn::relz
