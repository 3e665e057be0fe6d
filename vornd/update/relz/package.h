// package.h — release packages: download, open with hard limits, verify, and stage.
//
// A package is a gzip-compressed tar archive holding "manifest.json", "manifest.sig" (the raw
// Ed25519 signature over the manifest's exact bytes) and the program named after its component
// ("vornd"), or, in the multi-file form (format 2), every file the manifest declares. Packages are
// streamed: the download and each wanted entry go straight to disk through counting limits, and
// only the manifest and the signature (at most 1 MiB each) are held in memory. Every failure
// removes the temporary files of its call; a package that fails any check is never staged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "utilz/json.h"
#include "vornd/update/relz/channel.h"

namespace vorn::relz {

inline constexpr int kMaxEntries = 64;
inline constexpr int64_t kManifestLimit = 1048576;
inline constexpr int64_t kEntryLimit = 536870912;       // 512 MiB per extracted file
inline constexpr int64_t kExtractLimit = 2147483648LL;  // 2 GiB extracted in all

struct ManifestFile {
  std::string name;
  std::string version;
  std::string sha512;
  int64_t size = 0;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("name", &ManifestFile::name), Field("version", &ManifestFile::version, utilz::OmitEmpty),
                         Field("sha512", &ManifestFile::sha512), Field("size", &ManifestFile::size));
  }
};

struct Manifest {
  std::string name;
  std::string version;
  std::string goos;
  std::string goarch;
  std::string sha512;
  int64_t formatVersion = 0;
  std::vector<ManifestFile> files;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    return utilz::Fields(
        Field("name", &Manifest::name), Field("version", &Manifest::version), Field("goos", &Manifest::goos),
        Field("goarch", &Manifest::goarch), Field("sha512", &Manifest::sha512, OmitEmpty),
        Field("formatVersion", &Manifest::formatVersion, OmitEmpty), Field("files", &Manifest::files, OmitEmpty));
  }
};

// Package is an opened package; it owns its extracted temporary files until Close (or its end).
class Package {
 public:
  Package() = default;
  ~Package() { Close(); }
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  Manifest manifest;
  std::string manifestBytes;  // exactly as read
  std::string signature;
  std::map<std::string, std::string> extracted;  // entry name -> temporary copy
  std::vector<std::string> entries;              // every entry but the manifest pair, archive order
  bool singleBinary = false;                     // opened with one binary name

  [[nodiscard]] const std::string& BinaryPath() const { return binary_; }
  // Close deletes every extracted file and forgets the binary path.
  void Close();

 private:
  friend Result<std::unique_ptr<Package>> openPackage(const std::string&, const std::vector<std::string>&, bool);
  std::string binary_;
};

// OpenPackage opens a single-binary package, extracting only the binary.
[[nodiscard]] Result<std::unique_ptr<Package>> OpenPackage(const std::string& path, std::string_view binaryName);
// OpenPackageFiles opens a multi-file package, extracting the named files (the first counts as
// the binary).
[[nodiscard]] Result<std::unique_ptr<Package>> OpenPackageFiles(const std::string& path,
                                                                const std::vector<std::string>& names);

// Verifier checks an opened package against the release keyset.
class Verifier {
 public:
  virtual ~Verifier() = default;
  [[nodiscard]] virtual Error Verify(const Package* pkg) const = 0;
};
// NewEd25519Verifier holds the keyset (keys trimmed, empty ones dropped).
[[nodiscard]] std::unique_ptr<Verifier> NewEd25519Verifier(const Keyset& keys);

// OpenVerifiedPackage reads the package file once into a private temporary copy, opens that copy
// (extracting the binary) and verifies it: the package's binary is the very bytes that were
// checked, whatever the path serves on a later read. The copy is deleted before it returns.
[[nodiscard]] Result<std::unique_ptr<Package>> OpenVerifiedPackage(const std::string& path, std::string_view binaryName,
                                                                   const Keyset& keys);
// VerifyPackageFile opens and verifies a package file; the extracted files are always deleted.
[[nodiscard]] Result<Manifest> VerifyPackageFile(const std::string& path, std::string_view binaryName,
                                                 const Keyset& keys);

// FetchResult: the downloaded package and what the index said of it; Cleanup deletes the download.
struct FetchResult {
  std::string packagePath;
  ChannelRelease release;
  ChannelIndex index;
  std::function<void()> Cleanup;
};
// FetchReleaseChecked checks the base address, fetches and verifies the index, selects the
// release, downloads the package through the size limit, compares its hash with the signed entry,
// verifies the package and matches its manifest with the entry. No floor check is made here.
// progress, when given, follows the package download.
[[nodiscard]] Result<FetchResult> FetchReleaseChecked(std::string_view base, std::string_view component,
                                                      std::string_view channel, std::string_view goos,
                                                      std::string_view goarch, std::string_view version,
                                                      int64_t sizeLimit, const Keyset& keys,
                                                      const DownloadProgress& progress = {});
// downloadVerifiedPackage downloads url into a temporary file and checks its SHA-512.
[[nodiscard]] Result<std::string> downloadVerifiedPackage(const std::string& url, std::string_view component,
                                                          std::string_view key, std::string_view sha512,
                                                          int64_t sizeLimit, const DownloadProgress& progress = {});

// IsStageableVersion: the version parses as a semantic version and holds no path separator, so
// it can name a file in the bin folder.
[[nodiscard]] bool IsStageableVersion(std::string_view version);
// VersionedPath: <folder>/bin/<component>-<version>; refuses a version IsStageableVersion rejects
// ("version %q cannot name a staged program").
[[nodiscard]] Result<std::string> VersionedPath(const std::string& folder, std::string_view component,
                                                std::string_view version);
// Stage copies source to the versioned path through "<T>.incoming-<random>" (mode 0755; the file
// and the folder are flushed around the rename) and prunes older staged versions.
[[nodiscard]] Result<std::string> Stage(const std::string& folder, std::string_view component, std::string_view version,
                                        const std::string& source);

// TempFolder: the system temporary folder (TMPDIR, else /tmp).
[[nodiscard]] std::string TempFolder();

}  // namespace vorn::relz
