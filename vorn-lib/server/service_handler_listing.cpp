// service_handler_listing.cpp — listing a folder: the entries on the wire, the listing filter of
// the callbacks, and the size a listing's record counts as sent.
#include <chrono>
#include <string>
#include <vector>

#include "base/utf8_text.h"
#include "vfsz/vfsz/path.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/service_handler_internal.h"
#include "vorn-lib/server/trace.h"

namespace vorn::server {

namespace {

size_t uvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
size_t svarintLen(int64_t v) { return uvarintLen((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }

}  // namespace

proto::FileInfo toWire(const vfsz::FileInformation& fi) {
  proto::FileInfo w;
  w.set_name(fi.Name());
  w.set_size(fi.Size());
  w.set_mode(fi.Mode());
  w.set_mod_time(std::chrono::floor<std::chrono::seconds>(fi.ModTime().time_since_epoch()).count());
  w.set_is_dir(fi.IsDir());
  return w;
}

Result<proto::ReadDirResponse> serviceHandler::ReadDir(const Context& ctx, const proto::ReadDirRequest& req) {
  callTrace tr(*log_, "ReadDir");
  const auto start = SteadyClock::now();
  const auto wallStart = std::chrono::system_clock::now();
  if (Error err = before("ReadDir", req.sess(), req.user(), req.path(), "")) return Unexpected(err);
  auto dr = vfs_->ReadDir(ctx, req.path());
  recordArgs a{"ReadDir", req.sess(), req.user(), req.path(), "", ""};
  a.recv = static_cast<int64_t>(req.path().size());
  a.start = start;
  if (!dr) return Unexpected(failPath("ReadDir", req.path(), dr.error(), std::move(a)));
  std::vector<vfsz::FileInfoPtr> all = (*dr)->ListAll();
  std::vector<proto::FileInfo> entries;
  entries.reserve(all.size());
  for (const auto& fi : all) {
    // A name on the wire is UTF-8 text, and the head refuses a whole answer that holds one that
    // is not: such an entry is left out, so that the rest of the folder lists.
    if (!IsValidUTF8(fi->Name())) {
      log_->Wrn()
          .Svc("vorn-srv")
          .Fn("ReadDir")
          .Tag("nameNotUTF8")
          .Str("path", req.path())
          .Str("name", EscapeInvalidUTF8(fi->Name()))
          .Comment("an entry whose name is not valid UTF-8 is left out of the listing")
          .Write();
      continue;
    }
    entries.push_back(toWire(*fi));
  }
  if (cb_) {
    a.taken = SteadyClock::now() - start;
    a.sent = listingSize(entries);
    startRecord(std::move(a));
  }
  std::vector<proto::FileInfo> kept;
  const std::vector<proto::FileInfo>* out = &entries;
  if (cbDirFilter_) {
    auto patterns =
        cbDirFilter_(FsOpBeforeRecord{"ReadDir", req.sess(), req.user(), vfsName_, req.path(), "", vfs_, ""});
    if (!patterns)
      return Unexpected(recordDenied("ReadDir", req.sess(), req.user(), req.path(), "", "", ErrDeniedByListingFilter,
                                     patterns.error()));
    if (!patterns->empty()) {
      std::vector<std::string> malformed;
      kept = filterDirEntries(entries, *patterns, &malformed);
      out = &kept;
      // A pattern that does not parse hides nothing; the administrator hears why, once a listing.
      for (const auto& p : malformed) {
        log_->Wrn()
            .Svc("vorn-srv")
            .Fn("ReadDir")
            .Tag("dirFilter")
            .Str("path", req.path())
            .Str("pattern", p)
            .Error(vfsz::ErrBadPattern)
            .Write();
      }
    }
  }
  after("ReadDir", req.sess(), req.user(), req.path(), "", "", 0, 0, SteadyClock::now() - start);
  log_->Inf()
      .Svc("vorn-srv")
      .Fn("ReadDir")
      .Tag("done")
      .Str("path", req.path())
      .Num("items", static_cast<int64_t>(entries.size()))
      .Latsh(wallStart)
      .Write();
  proto::ReadDirResponse resp;
  resp.mutable_entries()->Reserve(static_cast<int>(out->size()));
  for (const auto& e : *out) *resp.add_entries() = e;
  return resp;
}

std::vector<proto::FileInfo> filterDirEntries(const std::vector<proto::FileInfo>& entries,
                                              const std::vector<std::string>& patterns,
                                              std::vector<std::string>* malformed) {
  std::vector<proto::FileInfo> kept;
  kept.reserve(entries.size());
  std::vector<bool> bad(patterns.size(), false);
  for (const auto& e : entries) {
    bool drop = false;
    for (size_t i = 0; i < patterns.size(); ++i) {
      auto m = vfsz::Match(patterns[i], e.name());
      if (!m) bad[i] = true;
      if (m && *m) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.push_back(e);
  }
  if (malformed) {
    for (size_t i = 0; i < patterns.size(); ++i)
      if (bad[i]) malformed->push_back(patterns[i]);
  }
  return kept;
}

int64_t listingSize(const std::vector<proto::FileInfo>& entries) {
  // The type description: the list type, then the entry type with its five field names and kinds.
  static const size_t kTypes = [] {
    size_t n = 0;
    const char* names[] = {"Name", "Size", "Mode", "ModTime", "IsDir"};
    n += 1 + uvarintLen(12) + 12;  // "[]FileInfo" list type with its element id
    n += 1 + uvarintLen(8) + 8;    // "FileInfo" entry type
    for (const char* f : names)
      n += 1 + uvarintLen(std::char_traits<char>::length(f)) + std::char_traits<char>::length(f) + 1;
    return n + 1;
  }();
  size_t n = kTypes + uvarintLen(entries.size());
  for (const auto& e : entries) {
    if (!e.name().empty()) n += 1 + uvarintLen(e.name().size()) + e.name().size();
    if (e.size() != 0) n += 1 + svarintLen(e.size());
    if (e.mode() != 0) n += 1 + uvarintLen(e.mode());
    if (e.mod_time() != 0) n += 1 + svarintLen(e.mod_time());
    if (e.is_dir()) n += 2;
    n += 1;  // end of the entry
  }
  return static_cast<int64_t>(n);
}

}  // namespace vorn::server
