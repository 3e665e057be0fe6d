/*
 * Turns a release package from a download into a staged program, with a check at each hand-over.
 * FetchReleaseChecked picks an entry from the signed index, downloads the archive to a temporary
 * file and compares its hash, then verifies the package inside and matches its manifest to the
 * entry. Opening walks the archive once, keeping the manifest and signature in memory and the
 * wanted files on disk, and leaves them unjudged until a Verifier has run. Package owns the
 * extracted files, so a caller must stage from BinaryPath before closing or dropping it. Stage
 * installs the program beside older versions and then prunes them.
 */
#include "vornd/update/relz/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/format.h"
#include "base/hex.h"
#include "base/io.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/crypto.h"
#include "utilz/text.h"

namespace vorn::relz {

namespace fs = std::filesystem;

// An empty TMPDIR counts as unset, so the result is never an empty folder name.
std::string TempFolder() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

namespace {

// Compares without regard to ASCII case, so "AB12" equals "ab12"; it is used on hex digests. The
// cast to unsigned char is needed because std::tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// makeTemp creates an empty file "<prefix><random><suffix>" in the temporary folder (mode 0600).
Result<std::pair<platform::UniqueFd, std::string>> makeTemp(std::string prefix, const std::string& suffix) {
  // An entry name may hold folders: "lib/a" becomes "lib_a", so the file lands directly in the
  // temporary folder and needs no subfolder.
  std::replace(prefix.begin(), prefix.end(), '/', '_');
  std::string tmpl = TempFolder() + "/" + prefix + "XXXXXX" + suffix;
  // mkstemps rewrites the six X characters in tmpl itself and leaves the suffix alone, which is
  // why it needs the suffix length: 4 for ".bin". Afterwards tmpl holds the real name.
  platform::UniqueFd fd(::mkstemps(tmpl.data(), static_cast<int>(suffix.size())));
  if (!fd) return Unexpected(platform::SysError("open", tmpl, errno));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  // The caller owns both halves. Closing the descriptor does not remove the file, so each failure
  // path of a caller must also unlink the name.
  return std::make_pair(std::move(fd), std::move(tmpl));
}

// libarchive may have no message to give; the fallback keeps a null pointer out of the string.
Error archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return Error::New(s ? s : "archive read failed");
}

// entryReader reads the data of the archive's current entry.
class entryReader final : public Reader {
 public:
  explicit entryReader(struct archive* a) : a_(a) {}
  IOResult Read(std::span<char> buf) override {
    // An empty buffer must not reach the archive: a count of 0 would be taken below for the end of
    // the entry.
    if (buf.empty()) return {0, {}};
    la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return {0, archiveError(a_)};
    if (n == 0) return {0, ErrEOF};
    return {static_cast<int64_t>(n), {}};
  }

 private:
  struct archive* a_;
};

// limitReader passes on what src yields up to limit bytes; a read that takes it past the limit is
// ErrTooLarge, and its bytes are not handed out.
class limitReader final : public Reader {
 public:
  // left_ counts down and may reach exactly 0: with a limit of 10, reads of 6 and 4 pass, and one
  // further byte makes it -1. Once negative it stays so, and later reads keep failing.
  limitReader(Reader& src, int64_t limit) : src_(src), left_(limit) {}
  IOResult Read(std::span<char> buf) override {
    IOResult r = src_.Read(buf);
    left_ -= std::max<int64_t>(r.n, 0);
    if (left_ < 0) return {0, ErrTooLarge};
    return r;
  }

 private:
  Reader& src_;
  int64_t left_;
};

// readSmall reads an entry into memory through limit + 1 bytes.
Error readSmall(struct archive* a, const std::string& name, std::string& out) {
  out.clear();
  entryReader in(a);
  // The reader stops at the end of the current entry, not of the archive, so this never runs into
  // the next file.
  auto data = ReadAll(in, static_cast<size_t>(kManifestLimit));
  if (!data) {
    if (Is(data.error(), ErrTooLarge))
      return Errorf("package entry %q exceeds the %d byte limit", name, kManifestLimit);
    return data.error();
  }
  out = std::move(*data);
  return {};
}

// extractEntry copies an entry into a new temporary file through the per-entry limit.
Result<std::pair<std::string, int64_t>> extractEntry(struct archive* a, const std::string& name) {
  // For the entry "vornd" the file is "vornd-upgrade-<random>.bin".
  auto tmp = makeTemp(name + "-upgrade-", ".bin");
  if (!tmp) return Unexpected(tmp.error());
  auto& [fd, path] = *tmp;
  // Closes and deletes the half-written file, then passes the error on. It holds its own copy of
  // the path.
  auto fail = [&, p = path](Error err) -> Result<std::pair<std::string, int64_t>> {
    fd.reset();
    ::unlink(p.c_str());
    return Unexpected(err);
  };
  entryReader entry(a);
  // The limit counts bytes really unpacked, so it holds whatever size the entry header states and
  // however well the data compresses.
  limitReader in(entry, kEntryLimit);
  platform::FdWriter out = platform::FdWriter::Borrow(fd.get(), path);
  IOResult copied = Copy(in, out);
  if (Is(copied.err, ErrTooLarge)) return fail(Errorf("entry exceeds the %d byte limit", kEntryLimit));
  if (copied.err) return fail(copied.err);
  // A delayed write error can show up only at close, so the file counts as complete only after
  // this succeeds. The descriptor is done with by then, and just the name is left to remove.
  if (int e = fd.Close(); e != 0) {
    ::unlink(path.c_str());
    return Unexpected(platform::SysError("close", path, e));
  }
  // The file now belongs to the caller; the byte count feeds the package-wide total.
  return std::make_pair(path, copied.n);
}

// Compares an extracted file with what the manifest states. A null size skips the size comparison,
// for the single binary form, whose manifest has no size field at its top level.
Error fileCheck(std::string_view label, const std::string& path, std::string_view want, const int64_t* size) {
  if (size != nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return Errorf("stat extracted %s: %w", label, platform::SysError("stat", path, errno));
    // The size goes first because it costs one stat, while the hash reads the whole file.
    if (static_cast<int64_t>(st.st_size) != *size)
      return Errorf("%s size %d does not match the signed manifest %d", label, static_cast<int64_t>(st.st_size), *size);
  }
  auto sum = utilz::FileSHA512(path);
  if (!sum) return Errorf("hash extracted %s: %w", label, sum.error());
  std::string got = HexEncode(*sum);
  if (!equalFold(got, want)) return Errorf("%s sha512 %s does not match the signed manifest %s", label, got, want);
  return {};
}

}  // namespace

// Can be called repeatedly: the map is emptied, so the destructor's own call after an explicit
// Close finds nothing to delete. The manifest and signature stay readable.
void Package::Close() {
  for (const auto& [name, path] : extracted) ::unlink(path.c_str());
  extracted.clear();
  binary_.clear();
}

// Shared by both public openers. It makes one pass over the archive, so entries may come in any
// order and completeness is judged only after the loop. Nothing is verified here.
Result<std::unique_ptr<Package>> openPackage(const std::string& path, const std::vector<std::string>& names,
                                             bool single) {
  if (names.empty() || names.front().empty()) return Unexpected(Error::New("open package: a binary name is required"));
  // The file is opened once: the header check and the archive read the same descriptor, so what
  // is read is one file even when the name is swapped or serves something else on a second open.
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Unexpected(Errorf("open package: %w", platform::SysError("open", path, errno)));
  const int fd = file.get();
  unsigned char magic[2] = {0, 0};
  ssize_t got = ::read(fd, magic, 2);
  // A gzip stream starts with the bytes 1f 8b. Fewer than two bytes is reported as an unexpected
  // end, two wrong ones as an invalid header.
  if (got != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
    return Unexpected(
        Errorf("open package gzip: %w", got == 2 ? Error::New("gzip: invalid header") : ErrUnexpectedEOF));
  // The header check consumed two bytes that the archive reader needs again. This requires a
  // seekable file; a pipe would fail here, which is why OpenVerifiedPackage hands over a regular
  // copy.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return Unexpected(Errorf("open package: %w", platform::SysError("seek", path, errno)));

  // Declared after the descriptor, so it is destroyed first and the archive never outlives the
  // file it reads from.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  // Only gzip and tar are switched on, so libarchive does not accept its other filters and formats
  // here.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK)
    return Unexpected(Errorf("open package gzip: %w", archiveError(a.get())));

  auto pkg = std::make_unique<Package>();
  pkg->singleBinary = single;
  const std::set<std::string> wanted(names.begin(), names.end());
  bool haveManifest = false;
  int64_t total = 0;
  int count = 0;
  // Close removes whatever has been extracted so far, so a package refused at its fifth entry
  // leaves none of the first four.
  auto fail = [&](Error err) -> Result<std::unique_ptr<Package>> {
    pkg->Close();
    return Unexpected(err);
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable header, so reading goes on; other codes end the attempt.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(Errorf("read package: %w", archiveError(a.get())));
    // Counts archive members of all kinds, the manifest and signature included: 64 pass and the
    // 65th is refused before its data is read.
    if (++count > kMaxEntries) return fail(Errorf("package has more than %d entries", kMaxEntries));
    const char* raw = archive_entry_pathname(entry);
    const std::string stored = raw ? raw : "";
    std::string name = stored;
    // Tar tools often store "./vornd" for "vornd". One prefix is dropped, so both spellings match
    // the same wanted name and also collide as duplicates.
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    Error err;
    if (name == "manifest.json") {
      if (haveManifest) {
        err = Error::New("duplicate entry");
      } else if (!(err = readSmall(a.get(), name, pkg->manifestBytes))) {
        // Decoding reads the stored bytes without changing them, because the signature is checked
        // later over exactly those bytes and not over a re-encoded manifest.
        err = utilz::DecodeJSON(pkg->manifestBytes, pkg->manifest);
        haveManifest = true;
      }
    } else if (name == "manifest.sig") {
      if (!pkg->signature.empty())
        err = Error::New("duplicate entry");
      else
        err = readSmall(a.get(), name, pkg->signature);
    } else {
      // Recorded before the wanted test, so skipped files are listed too. The multi-file check
      // needs them to find entries the manifest does not declare.
      pkg->entries.push_back(name);
      if (wanted.count(name) == 0) {
        archive_read_data_skip(a.get());
      } else if (pkg->extracted.count(name) != 0) {
        err = Error::New("duplicate entry");
      } else {
        auto copy = extractEntry(a.get(), name);
        if (!copy) {
          err = copy.error();
        } else {
          // Registered before the total is tested, so that fail can delete this file as well if it
          // breaks the limit.
          pkg->extracted[name] = copy->first;
          total += copy->second;
          // Four entries at the full 512 MiB make exactly 2 GiB and pass; one more byte in a fifth
          // is refused.
          if (total > kExtractLimit) err = Errorf("extracted files exceed the %d byte limit", kExtractLimit);
        }
      }
    }
    // Reports the name as stored in the archive, with its "./" if it had one.
    if (err) return fail(Errorf("read package entry %q: %w", stored, err));
  }
  auto bin = pkg->extracted.find(names.front());
  // An empty signature entry counts as missing. Of the wanted names only the first must be present
  // here; the others are left to the Verifier.
  if (!haveManifest || pkg->signature.empty() || bin == pkg->extracted.end())
    return fail(Error::New("package is missing the manifest, signature, or binary"));
  pkg->binary_ = bin->second;
  return pkg;
}

// Sets singleBinary, without which a format 0 manifest is refused.
Result<std::unique_ptr<Package>> OpenPackage(const std::string& path, std::string_view binaryName) {
  return openPackage(path, {std::string(binaryName)}, true);
}

// Leaves singleBinary false even for one name, so such a package can pass only as format 2.
Result<std::unique_ptr<Package>> OpenPackageFiles(const std::string& path, const std::vector<std::string>& names) {
  return openPackage(path, names, false);
}

namespace {

class ed25519Verifier final : public Verifier {
 public:
  explicit ed25519Verifier(Keyset keys) : keys_(std::move(keys)) {}

  Error Verify(const Package* pkg) const override {
    if (pkg == nullptr || pkg->manifestBytes.empty()) return Error::New("no package to verify");
    // Runs before any manifest field is used; what follows relies on the manifest being the signed
    // one.
    if (Error err = verifyWithKeyset(keys_, pkg->manifestBytes, pkg->signature))
      return Errorf("manifest signature is not valid: %w", err);
    const Manifest& m = pkg->manifest;
    switch (m.formatVersion) {
      // A manifest without a formatVersion field decodes to 0, which stands for the single binary
      // form.
      case 0:
        if (!pkg->singleBinary) return Error::New("the package was not opened as a single binary package");
        if (!m.files.empty()) return Error::New("a single binary manifest must not list files");
        return fileCheck("binary", pkg->BinaryPath(), m.sha512, nullptr);
      // Also reached for a package opened by one binary name, which passes if that binary is the
      // only file listed and carried.
      case 2:
        return multi(*pkg);
      default:
        return Errorf("manifest format %d is not supported", m.formatVersion);
    }
  }

 private:
  // Compares both ways: an entry the manifest does not list is refused, and so is a listed file
  // that was not extracted. Sizes and hashes come last.
  static Error multi(const Package& pkg) {
    const Manifest& m = pkg.manifest;
    if (m.files.empty()) return Error::New("a multi file manifest lists no files");
    if (pkg.extracted.empty()) return Error::New("the package was not opened as a multi file package");
    std::set<std::string> listed;
    for (const auto& f : m.files) {
      if (f.name.empty()) return Error::New("the manifest lists a file with no name");
      // insert reports false for a name already in the set. Two records for one name could state
      // different hashes.
      if (!listed.insert(f.name).second) return Errorf("the manifest lists %q twice", f.name);
    }
    for (const auto& e : pkg.entries)
      if (listed.count(e) == 0)
        return Errorf("the package carries an entry %q the signed manifest does not declare", e);
    for (const auto& f : m.files) {
      auto it = pkg.extracted.find(f.name);
      if (it == pkg.extracted.end())
        return Errorf("the manifest lists %q, which was not extracted; open the package with every listed file name",
                      f.name);
      if (Error err = fileCheck(f.name, it->second, f.sha512, &f.size)) return err;
    }
    return {};
  }

  Keyset keys_;
};

}  // namespace

std::unique_ptr<Verifier> NewEd25519Verifier(const Keyset& keys) {
  // Blank keys are dropped, so a list of blanks ends as an empty keyset, which verifyWithKeyset
  // refuses.
  Keyset clean;
  for (const auto& k : keys) {
    std::string t(utilz::TrimSpace(k));
    if (!t.empty()) clean.push_back(std::move(t));
  }
  return std::make_unique<ed25519Verifier>(std::move(clean));
}

namespace {

// privateCopy reads the file once, through the extraction limit, into a new temporary file only
// this process can read ("<binary>-package-<random>.pkg").
Result<std::string> privateCopy(const std::string& path, std::string_view binaryName) {
  platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Unexpected(Errorf("open package: %w", platform::SysError("open", path, errno)));
  auto tmp = makeTemp(std::string(binaryName) + "-package-", ".pkg");
  if (!tmp) return Unexpected(Errorf("open package: %w", tmp.error()));
  auto& [out, copy] = *tmp;
  auto fail = [&, c = copy](Error err) -> Result<std::string> {
    in.reset();
    out.reset();
    ::unlink(c.c_str());
    return Unexpected(Errorf("open package: %w", err));
  };
  platform::FdReader file = platform::FdReader::Borrow(in.get(), path);
  // The compressed file as a whole gets the same 2 GiB bound as the extracted data, so an endless
  // source cannot fill the disk.
  limitReader src(file, kExtractLimit);
  platform::FdWriter dst = platform::FdWriter::Borrow(out.get(), copy);
  IOResult copied = Copy(src, dst);
  if (Is(copied.err, ErrTooLarge)) return fail(Errorf("package file exceeds the %d byte limit", kExtractLimit));
  if (copied.err) return fail(copied.err);
  in.reset();
  if (int e = out.Close(); e != 0) {
    ::unlink(copy.c_str());
    return Unexpected(Errorf("open package: %w", platform::SysError("close", copy, e)));
  }
  return copy;
}

}  // namespace

// On success the caller gets a package whose binary is still on disk; it stays there until Close
// or the destructor.
Result<std::unique_ptr<Package>> OpenVerifiedPackage(const std::string& path, std::string_view binaryName,
                                                     const Keyset& keys) {
  if (binaryName.empty()) return Unexpected(Error::New("open package: a binary name is required"));
  auto copy = privateCopy(path, binaryName);
  if (!copy) return Unexpected(copy.error());
  // The copy is unlinked right after this call, before the result is looked at, so both outcomes
  // remove it. The package no longer needs it: its files are extracted already.
  auto pkg = OpenPackage(*copy, binaryName);
  ::unlink(copy->c_str());
  if (!pkg) return Unexpected(pkg.error());
  if (Error err = NewEd25519Verifier(keys)->Verify(pkg->get())) {
    (*pkg)->Close();
    return Unexpected(Errorf("verify fetched package: %w", err));
  }
  return std::move(*pkg);
}

Result<Manifest> VerifyPackageFile(const std::string& path, std::string_view binaryName, const Keyset& keys) {
  auto pkg = OpenVerifiedPackage(path, binaryName, keys);
  if (!pkg) return Unexpected(pkg.error());
  // The manifest is copied out, then the package is destroyed on return and takes its extracted
  // files with it.
  return (*pkg)->manifest;
}

Result<std::string> downloadVerifiedPackage(const std::string& url, std::string_view component, std::string_view key,
                                            std::string_view sha512, int64_t sizeLimit,
                                            const DownloadProgress& progress) {
  auto tmp = makeTemp(std::string(component) + "-release-", ".pkg");
  if (!tmp) return Unexpected(Errorf("download package %s: %w", key, tmp.error()));
  auto& [fd, path] = *tmp;
  int64_t total = 0;
  Error err = httpGet(
      url, std::chrono::minutes(15),
      [&, p = path](std::string_view piece, Error& e) {
        // Counted before the piece is written, so the file never grows past the limit. A total
        // equal to sizeLimit passes.
        total += static_cast<int64_t>(piece.size());
        if (total > sizeLimit) {
          e = Errorf("download exceeds the %d byte limit", sizeLimit);
          return false;
        }
        e = platform::WriteAll(fd.get(), piece, p);
        return e.ok();
      },
      progress);
  // The descriptor is closed on all paths, but a close error is kept only when the download itself
  // went well, so the first cause is the one reported.
  if (int e = fd.Close(); e != 0 && !err) err = platform::SysError("close", path, e);
  if (err) {
    ::unlink(path.c_str());
    return Unexpected(Errorf("download package %s: %w", key, err));
  }
  // Hashes the file as it lies on disk, after closing, and not the pieces as they arrived.
  auto sum = utilz::FileSHA512(path);
  if (!sum) {
    ::unlink(path.c_str());
    return Unexpected(Errorf("hash downloaded package: %w", sum.error()));
  }
  std::string got = HexEncode(*sum);
  if (!equalFold(got, sha512)) {
    ::unlink(path.c_str());
    return Unexpected(Errorf("package sha512 %s does not match the signed index entry %s", got, sha512));
  }
  return path;
}

// The order carries the trust: the index is verified with the keys, its entry vouches for the
// archive's hash, and the package's own signature is then checked with the same keys.
Result<FetchResult> FetchReleaseChecked(std::string_view base, std::string_view component, std::string_view channel,
                                        std::string_view goos, std::string_view goarch, std::string_view version,
                                        int64_t sizeLimit, const Keyset& keys, const DownloadProgress& progress) {
  if (Error err = utilz::CheckSecureURL("release base url", base)) return Unexpected(err);
  const std::string b = TrimTrailingSlashes(utilz::TrimSpace(base));
  auto index = FetchIndex(b, component, keys);
  if (!index) return Unexpected(index.error());
  auto rel = SelectNamed(*index, channel, component, goos, goarch, version);
  if (!rel) return Unexpected(rel.error());
  // Leading slashes go for the same reason. The view points into rel, which must stay alive until
  // the address is built; messages show the key unstripped.
  std::string_view key = rel->key;
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  auto pkgPath =
      downloadVerifiedPackage(b + "/" + std::string(key), component, rel->key, rel->sha512, sizeLimit, progress);
  if (!pkgPath) return Unexpected(pkgPath.error());
  const std::string path = *pkgPath;
  auto m = VerifyPackageFile(path, component, keys);
  if (!m) {
    ::unlink(path.c_str());
    return Unexpected(m.error());
  }
  // A package can be validly signed and still be for another version or platform. The texts must
  // match exactly: "v3.2.0" is not "3.2.0".
  if (m->name != rel->name || m->version != rel->version || m->goos != rel->goos || m->goarch != rel->goarch) {
    ::unlink(path.c_str());
    return Unexpected(Errorf("package manifest (%s %s %s/%s) does not match the index entry (%s %s %s/%s)", m->name,
                             m->version, m->goos, m->goarch, rel->name, rel->version, rel->goos, rel->goarch));
  }
  FetchResult out;
  out.packagePath = path;
  out.release = *rel;
  out.index = *index;
  // Holds its own copy of the path, so it works after this function returns. Nothing calls it
  // automatically; the caller must.
  out.Cleanup = [path] { ::unlink(path.c_str()); };
  return out;
}

// ---- staging ------------------------------------------------------------------------------------

bool IsStageableVersion(std::string_view version) {
  if (version.empty() || version.find('/') != std::string_view::npos || version.find('\\') != std::string_view::npos)
    return false;
  return utilz::ParseSemVer(version).has_value();
}

Result<std::string> VersionedPath(const std::string& folder, std::string_view component, std::string_view version) {
  // The check comes before the join, so a version such as "../x" never becomes part of a path.
  if (!IsStageableVersion(version)) return Unexpected(Errorf("version %q cannot name a staged program", version));
  return (fs::path(BinDir(folder)) / (std::string(component) + "-" + std::string(version))).string();
}

namespace {

// Deletes staged versions of one component except keepName and the target of the "current" link.
// It reports no errors, so a file it cannot remove does not fail the staging.
void prune(const std::string& folder, std::string_view component, const std::string& keepName) {
  const std::string prefix = std::string(component) + "-";
  std::set<std::string> keep{keepName};
  const fs::path bin = BinDir(folder);
  std::error_code ec;
  if (fs::is_symlink(bin / "current", ec)) {
    auto target = fs::read_symlink(bin / "current", ec);
    if (!ec) {
      // Only the last path part counts, so an absolute and a relative link protect the same file.
      std::string base = target.filename().string();
      if (base.rfind(prefix, 0) == 0) keep.insert(base);
    }
  }
  std::vector<std::string> names;
  for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is still listed by name, and
    // unlinking it would remove just the link.
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  // If the listing broke off, nothing is deleted.
  if (ec) return;
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n.rfind(prefix, 0) != 0 || keep.count(n) != 0) continue;
    // The rest of the name must be a version: "vornd-3.0.0" qualifies, while
    // "vornd-release-floor.json" shares the prefix and is kept.
    if (!utilz::ParseSemVer(std::string_view(n).substr(prefix.size()))) continue;
    ::unlink((bin / n).c_str());
  }
}

}  // namespace

Result<std::string> Stage(const std::string& folder, std::string_view component, std::string_view version,
                          const std::string& source) {
  if (Error err = MakeBinDir(folder)) return Unexpected(Errorf("prepare bin directory: %w", err));
  auto target = VersionedPath(folder, component, version);
  if (!target) return Unexpected(target.error());
  // Opened before the temporary target is created, so a missing source leaves no trace in the bin
  // folder.
  platform::UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return Unexpected(Errorf("open source binary: %w", platform::SysError("open", source, errno)));
  // The copy goes to "<T>.incoming-<random>" beside the target and replaces it flushed, folder
  // and all; a failed copy removes its temporary file, so nothing half-written stays in the bin folder.
  platform::AtomicOptions opts;
  opts.mode = 0755;
  opts.tempTag = ".incoming";
  platform::AtomicFile out;
  if (Error err = out.Open(*target, opts)) return Unexpected(Errorf("create staged binary: %w", err));
  platform::FdReader in(std::move(src), source);
  platform::FdWriter dst = platform::FdWriter::Borrow(out.fd(), *target);
  if (Error err = Copy(in, dst, size_t{1} << 20).err) return Unexpected(Errorf("copy binary: %w", err));
  // The data is flushed before Commit gives it the final name, so a crash cannot leave that name
  // on incomplete contents.
  if (Error err = out.Sync()) return Unexpected(Errorf("sync binary: %w", err));
  if (Error err = out.Commit()) return Unexpected(Errorf("install staged binary: %w", err));
  // Runs only after the new version is in place; a failed staging removes no older one.
  prune(folder, component, fs::path(*target).filename().string());
  return *target;
}

}  // namespace vorn::relz
