/*
 * Offers folder-style operations on a flat object store, where a folder is just a name prefix,
 * sometimes with an empty marker object whose name ends in "/". Public methods check the
 * connection, turn paths into keys and call a few primitives that work on single objects or
 * listing pages; failures are logged and become false, nullopt or a shorter list. Transfers build
 * a pipeline for each call, and it reaches the container through a nested store adapter that calls
 * back into the same object. The flavour in f_ supplies log texts and small differences in
 * behaviour.
 */
#include "zeltan/clients/azureclient/blob_core.h"

#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "utilz/files.h"
#include "vfsz/vfsz/helpers.h"
#include "zeltan/clients/internal/listing/listing.h"
#include "zeltan/clients/transfer.h"

namespace vorn::azureclient {

namespace listing = clients::listing;
using listing::DirKey;
using listing::ObjKey;
using listing::ParentKey;

namespace {

bool endsWith(std::string_view s, std::string_view t) {
  // The size test has to come first, since the subtraction is unsigned and would wrap for a
  // shorter s.
  return s.size() >= t.size() && s.substr(s.size() - t.size()) == t;
}

// Shell-style match of one name; a malformed mask matches nothing.
bool maskMatch(const std::string& mask, const std::string& name) {
  auto m = utilz::MatchPattern(mask, name);
  return m && *m;
}

DirListItem item(std::string name, bool dir, int64_t size, TimePoint t) {
  return DirListItem{std::move(name), dir ? "DIR" : "FILE", size, t};
}

// The name below prefix (the whole name when it does not begin with it).
std::string below(const std::string& name, const std::string& prefix) {
  // For example "in/a/b.txt" below "in/" is "a/b.txt", and the marker "in/" itself gives an empty
  // string, which callers test for. A name shorter than the prefix compares as different and comes
  // back whole; an empty prefix leaves the name unchanged.
  return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

}  // namespace

// ---- the pipeline's view of the container -------------------------------------------------------

class BlobCore::store final : public clients::Store {
 public:
  // Keeps only a reference. The BlobCore owns this adapter through store_, so the reference stays
  // valid for as long as the adapter lives.
  explicit store(BlobCore& c) : c_(c) {}

  // Goes through the public Stat, so any failure reads as "not found" to the pipeline; the real
  // cause is left in the trace log.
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
      auto page = c_.listPage(prefix, true, token);
      // An error on a later page discards what was collected. The caller gets either the full set
      // or an error, and cannot prune versions on the strength of a partial list.
      if (!page) return Unexpected(page.error());
      for (const auto& o : page->Blobs) {
        std::string name = below(o.Name, prefix);
        // Drops the folder's own marker, whose remaining name is empty, and anything that lies
        // deeper than this folder.
        if (name.empty() || name.find('/') != std::string::npos) continue;
        out.push_back({name, false, false, o.Size, o.Time});
      }
      token = page->Next;
    } while (!token.empty());
    return out;
  }
  // OpenRead: the whole object in memory (only the decrypting download reads this way).
  Result<std::unique_ptr<clients::RemoteReader>> OpenRead(const std::string& path) override {
    vfsz::StringWriter w;
    if (Error e = c_.readTo(ObjKey(path), w)) return Unexpected(e);
    // The reader takes over the downloaded string and serves it from memory, so the request is
    // already finished when reading starts.
    return std::unique_ptr<clients::RemoteReader>(new reader(std::move(w.out)));
  }
  // FetchInto: the object written into the open local file, the client's way.
  bool CanFetchInto() const override { return true; }
  Error FetchInto(const std::string& path, int fd) override { return c_.fetchInto(ObjKey(path), fd); }
  bool CanSendFrom() const override { return true; }
  Error SendFrom(const std::string& path, vfsz::Reader& src) override { return c_.writeFrom(ObjKey(path), src); }
  // There is no open-then-write form: SendFrom is the way to write, handing a whole reader to
  // writeFrom.
  Result<std::unique_ptr<clients::RemoteWriter>> Create(const std::string&) override {
    return Unexpected(Error::New("objects are written from a reader"));
  }
  // Rename: a server-side copy, then the source's delete (a failed delete is not the rename's).
  Error Rename(const std::string& from, const std::string& to) override {
    // The copy must succeed before the source is touched, otherwise a failed copy would lose the
    // object. BlobCore::Rename differs in the second step: there a failed delete makes the call
    // fail.
    if (Error e = c_.copy(ObjKey(from), ObjKey(to))) return e;
    IgnoreError(c_.remove(ObjKey(from)), "the copy is the rename's outcome; a source left behind is not its failure");
    return {};
  }
  Error Remove(const std::string& path) override { return c_.remove(ObjKey(path)); }
  Error MkdirAll(const std::string&) override { return {}; }  // names need no folders
  // Answers success without touching the object, so callers must not expect the given time to show
  // up in later listings.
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
  BlobCore& c_;
};

// The store receives *this while the object is still being built. That works because its
// constructor only keeps the reference and calls nothing on it.
BlobCore::BlobCore(clients::LoggerPtr log, Flavour flavour)
    : ClientBase(std::move(log)),
      Options(std::make_shared<clients::ClientOptions>()),
      f_(std::move(flavour)),
      store_(std::make_unique<store>(*this)) {}

// Defined here, after the store class, because deleting through the unique_ptr needs the complete
// type.
BlobCore::~BlobCore() = default;

Error BlobCore::fetchInto(const std::string& name, int fd) {
  // The file is the caller's, written from where it stands.
  platform::FdWriter w = platform::FdWriter::Borrow(fd);
  return readTo(name, w);
}

// The guard that the operations run first. It logs under the given method name, so callers pass
// the name that should appear in the log.
bool BlobCore::connected(const char* method) {
  if (Connected()) return true;
  log().Error(fn(method), "not connected");
  return false;
}

// Walks the listing page by page and hands each page to the callback. An empty token means both
// "from the start" and "no more pages", hence the do-while. False is returned only when a page
// cannot be fetched; pages handed over before that stay processed. A callback that returns false
// ends the walk early, yet the answer is still true, so a caller that stops because of an error
// has to remember that itself.
template <class F>
bool BlobCore::listAll(const std::string& fn, const std::string& prefix, bool delimited, F&& page) {
  std::string token;
  do {
    auto p = listPage(prefix, delimited, token);
    if (!p) {
      log().Error(fn, "list " + prefix + ": " + p.error().Message());
      return false;
    }
    if (!page(*p)) return true;
    token = p->Next;
  } while (!token.empty());
  return true;
}

// ---- listings -----------------------------------------------------------------------------------

std::vector<DirListItem> BlobCore::ListDir(const std::string& folder, int64_t mode) {
  std::vector<DirListItem> out;
  if (!connected("ListDir")) return out;
  // Without a connection the result is an empty list, and a listing that breaks off returns the
  // rows gathered so far. The log is what tells these cases from a small or empty folder.
  const std::string prefix = DirKey(folder);
  (void)listAll(fn("ListDir"), prefix, true, [&](const BlobPage& p) {
    // Folders come from the common prefixes of the delimited listing: with prefix "in/", the entry
    // "in/a/" becomes "a". They have no size or time of their own, so both are left at zero. The
    // ".ver" folder with saved versions is hidden.
    auto dirs = [&] {
      if (mode == clients::LIST_FILES) return;
      for (const auto& cp : p.Prefixes) {
        std::string name = below(cp, prefix);
        if (!name.empty() && name.back() == '/') name.pop_back();
        if (name.empty() || name == ".ver") continue;
        out.push_back(item(name, true, 0, TimePoint{}));
      }
    };
    auto files = [&] {
      if (mode == clients::LIST_DIRS) return;
      for (const auto& o : p.Blobs) {
        if (o.Name == prefix) continue;  // the folder's own marker
        std::string name = below(o.Name, prefix);
        if (name.find('/') != std::string::npos) continue;
        out.push_back(item(name, false, o.Size, o.Time));
      }
    };
    // The order applies within one page. A folder that spans several pages yields one such pair of
    // groups for each page.
    if (f_.FilesFirst) {
      files();
      dirs();
    } else {
      dirs();
      files();
    }
    return true;
  });
  return out;
}

// Reads the undelimited listing, so names come back as paths relative to the folder. A folder gets
// a row only if it has a marker: "a/b/" gives a DIR row "a/b", while "a/b/c.txt" alone gives just
// the file. Unlike ListDir, this does not hide ".ver" folders.
std::vector<DirListItem> BlobCore::ListDirR(const std::string& folder, int64_t mode) {
  std::vector<DirListItem> out;
  if (!connected("ListDirR")) return out;
  const std::string prefix = DirKey(folder);
  (void)listAll(fn("ListDirR"), prefix, false, [&](const BlobPage& p) {
    for (const auto& o : p.Blobs) {
      std::string rel = below(o.Name, prefix);
      if (rel.empty()) continue;
      const bool dir = rel.back() == '/';
      if ((dir && mode == clients::LIST_FILES) || (!dir && mode == clients::LIST_DIRS)) continue;
      if (dir) rel.pop_back();
      out.push_back(item(rel, dir, o.Size, o.Time));
    }
    return true;
  });
  return out;
}

std::vector<DirListItem> BlobCore::ListFiles(const std::string& folder, const std::string& mask) {
  // The listing is done by ListDir, so errors are logged under that name.
  auto all = ListDir(folder, clients::LIST_FILES);
  if (mask.empty() || mask == "*") return all;
  std::vector<DirListItem> out;
  for (auto& e : all)
    if (maskMatch(mask, e.Name)) out.push_back(std::move(e));
  return out;
}

std::vector<DirListItem> BlobCore::ListFilesR(const std::string& folder, const std::string& mask) {
  auto all = ListDirR(folder, clients::LIST_FILES);
  if (mask.empty() || mask == "*") return all;
  std::vector<DirListItem> out;
  // The mask sees the last name part while the row keeps its relative path, so "*.csv" selects
  // "a/d.csv" and returns it in that form.
  for (auto& e : all)
    if (maskMatch(mask, listing::BaseName(e.Name))) out.push_back(std::move(e));
  return out;
}

// ---- folders and objects ------------------------------------------------------------------------

bool BlobCore::MakeDir(const std::string& folder) {
  if (!connected("MakeDir")) return false;
  const std::string prefix = DirKey(folder);
  // The root needs no marker, so asking for it succeeds without a request.
  if (prefix.empty()) return true;
  // A marker is an object with no content; the trailing slash that DirKey puts on the name is what
  // makes it a folder.
  vfsz::StringReader empty("");
  if (Error e = writeFrom(prefix, empty)) {
    log().Error(fn("MakeDir"), f_.MarkerText + prefix + ": " + e.Message());
    return false;
  }
  return true;
}

// Removes only the marker. Objects below the folder stay, and they keep it visible in delimited
// listings.
bool BlobCore::DelDir(const std::string& folder) {
  if (!connected("DelDir")) return false;
  const std::string prefix = DirKey(folder);
  if (prefix.empty()) return true;
  if (Error e = remove(prefix)) {
    log().Error(fn("DelDir"), f_.DeleteText + prefix + ": " + e.Message());
    return false;
  }
  return true;
}

// Deletes each object whose name starts with the prefix, the folder's marker included; for the
// root the prefix is empty, which means the whole container. A failed delete is logged and the
// walk goes on, so false can mean that most of the tree is already gone.
bool BlobCore::DelTree(const std::string& folder) {
  if (!connected("DelTree")) return false;
  const std::string f = fn("DelTree"), prefix = DirKey(folder);
  bool result = true;
  if (!listAll(f, prefix, false, [&](const BlobPage& p) {
        for (const auto& o : p.Blobs) {
          if (Error e = remove(o.Name)) {
            log().Error(f, f_.DeleteText + o.Name + ": " + e.Message());
            result = false;
          }
        }
        return true;
      }))
    return false;
  return result;
}

bool BlobCore::RenDir(const std::string& oldPath, const std::string& newPath) {
  if (!connected("RenDir")) return false;
  const std::string f = fn("RenDir"), src = DirKey(oldPath), dst = DirKey(newPath);
  // The whole source is listed before anything is copied, so a target inside the source never
  // meets its own copies.
  std::vector<std::string> names;
  if (!listAll(f, src, false, [&](const BlobPage& p) {
        for (const auto& o : p.Blobs) names.push_back(o.Name);
        return true;
      }))
    return false;
  bool result = true;
  for (const auto& n : names) {
    // With source "d/" and target "n/d/", the object "d/e/2" goes to "n/d/e/2", and the marker
    // "d/" leaves an empty rest and so becomes "n/d/".
    const std::string target = dst + below(n, src);
    if (Error e = copy(n, target)) {
      copyFailed(f, n, target, e);
      result = false;
      // Skips the delete below, because the source is then the only copy. The remaining objects
      // are still moved and nothing is rolled back, so false may leave a folder split between both
      // places.
      continue;
    }
    // A source that stays after its copy makes the rename fail.
    if (Error e = remove(n)) {
      log().Error(f, f_.MovedDeleteText + n + ": " + e.Message());
      result = false;
    }
  }
  return result;
}

// Shared by Rename and RenDir so that both word it alike. The flavour decides whether the line
// ends with the service's message or just with "failed", as in "copy never -> x failed".
void BlobCore::copyFailed(const std::string& fn, const std::string& from, const std::string& to, const Error& e) {
  log().Error(fn, f_.CopyText + from + " -> " + to + (f_.CopyErrorShown ? ": " + e.Message() : " failed"));
}

std::optional<DirListItem> BlobCore::Stat(const std::string& path) {
  if (!connected("Stat")) return std::nullopt;
  const std::string name = ObjKey(path);
  auto p = properties(name);
  if (!p) {
    // Logged as trace and not as an error, since the pipeline also asks through here for objects
    // that may not exist.
    log().Trace(fn("Stat"), f_.StatText + name + ": " + p.error().Message());
    return std::nullopt;
  }
  return item(listing::BaseName(path), false, p->Size, p->Time);
}

bool BlobCore::Rename(const std::string& oldPath, const std::string& newPath) {
  if (!connected("Rename")) return false;
  const std::string f = fn("Rename"), src = ObjKey(oldPath), dst = ObjKey(newPath);
  if (Error e = copy(src, dst)) {
    copyFailed(f, src, dst, e);
    return false;
  }
  // The copy already exists when this fails, so false here means that the object is present under
  // both names.
  if (Error e = remove(src)) {
    log().Error(f, f_.MovedDeleteText + src + ": " + e.Message());
    return false;
  }
  return true;
}

bool BlobCore::Delete(const std::string& path) {
  if (!connected("Delete")) return false;
  const std::string name = ObjKey(path);
  if (Error e = remove(name)) {
    log().Error(fn("Delete"), f_.DeleteText + name + ": " + e.Message());
    return false;
  }
  return true;
}

// ---- transfers ----------------------------------------------------------------------------------

bool BlobCore::internalDownload(const std::string& pattern, const std::string& local, bool recursive, int64_t strip,
                                bool keepPath) {
  if (!connected("Download")) return false;
  clients::Deltas d = clients::ObjectStoreDeltas(f_.Client, remoteLogPrefix());
  d.BackupStatsTarget = false;
  d.OpenRemoteText = "download ";
  clients::Pipeline p(*store_, std::move(d), *Options, log());
  const std::string prefix = DirKey(ParentKey(pattern)), mask = listing::BaseName(pattern);
  bool result = true, stop = false;
  // A delimited listing spares a non-recursive download the deeper names. A flavour without it
  // receives all of them, and the check for "/" in rel below drops them.
  const bool listed = listAll(fn("Download"), prefix, !recursive && f_.DelimitedDownload, [&](const BlobPage& page) {
    for (const auto& o : page.Blobs) {
      if (endsWith(o.Name, "/")) continue;  // a folder marker
      const std::string rel = below(o.Name, prefix);
      if (!recursive && rel.find('/') != std::string::npos) continue;
      if (!maskMatch(mask, listing::BaseName(o.Name))) continue;
      auto target = p.LocalTarget(rel, local, strip, keepPath, o.Name);
      // A name for which no local target can be given, such as one leading outside the local
      // folder, counts as a failure just like a download that breaks.
      if (!target || !p.DownloadFile(o.Name, *target, o.Time)) {
        result = false;
        if (Options->StopOnTransferError) {
          stop = true;
          // Ends the walk before the next object. Since listAll answers true for an early end, the
          // failure has to travel in result and stop. Without StopOnTransferError the loop carries
          // on and only the final answer is false.
          return false;
        }
      }
    }
    return true;
  });
  return listed && !stop && result;
}

bool BlobCore::internalUpload(const std::string& pattern, const std::string& remote, bool recursive, int64_t strip,
                              bool keepPath) {
  if (!connected("Upload")) return false;
  clients::Deltas d = clients::ObjectStoreDeltas(f_.Client, remoteLogPrefix());
  d.BackupStatsTarget = false;  // the backup's copy fails by itself when there is nothing yet
  clients::Pipeline p(*store_, std::move(d), *Options, log());
  // Matching local files, policies, versions and temporary names are the pipeline's work; it comes
  // back to this object through store_ for each access to the container.
  return p.Upload(pattern, remote, recursive, strip, keepPath);
}

// The variants differ only in arguments: an R at the end turns recursion on, and WithPath keeps
// the folder part of the name after dropping s leading folders. The plain forms put files directly
// into the target. The upload variants below follow the same scheme.
bool BlobCore::Download(const std::string& p, const std::string& l) { return internalDownload(p, l, false, 0, false); }
bool BlobCore::DownloadR(const std::string& p, const std::string& l) { return internalDownload(p, l, true, 0, false); }
bool BlobCore::DownloadWithPath(const std::string& p, const std::string& l, int64_t s) {
  return internalDownload(p, l, false, s, true);
}
bool BlobCore::DownloadWithPathR(const std::string& p, const std::string& l, int64_t s) {
  return internalDownload(p, l, true, s, true);
}
bool BlobCore::Upload(const std::string& p, const std::string& r) { return internalUpload(p, r, false, 0, false); }
bool BlobCore::UploadR(const std::string& p, const std::string& r) { return internalUpload(p, r, true, 0, false); }
bool BlobCore::UploadWithPath(const std::string& p, const std::string& r, int64_t s) {
  return internalUpload(p, r, false, s, true);
}
bool BlobCore::UploadWithPathR(const std::string& p, const std::string& r, int64_t s) {
  return internalUpload(p, r, true, s, true);
}

}  // namespace vorn::azureclient
