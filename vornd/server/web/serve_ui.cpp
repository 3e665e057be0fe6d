// serve_ui.cpp — the web application: files from the configuration folder's "ui" folder when it
// exists and holds files (looked up anew on every request), else from the tree built into the
// program; paths that name no file get the start page, so the application's own routes survive a
// reload. Text files go out in their Brotli or gzip form when the browser accepts one; those
// forms are made once (see encoded_forms.h), never while a request waits.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "cloud/mime.h"
#include "cloud/util.h"
#include "platform/file_io.h"
#include "utilz/files.h"
#include "utilz/text.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/server/web/embedded_ui.h"
#include "vornd/server/web/encoded_forms.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

namespace {

struct openedEntry {
  bool found = false;
  bool isDir = false;
  bool onDisk = false;
  std::string path;  // the file's own path (the override folder's, resolved)
  // The file's bytes: in owned for a file read from disk, in the program for the built-in tree.
  std::shared_ptr<const std::string> owned;
  std::string_view content;
  std::string_view br, gzip;       // the built-in file's encoded forms; empty when it has none
  int64_t mtime = 0;               // seconds; 0 when the tree keeps no times
  std::vector<std::string> names;  // a folder's entries, folders with a trailing "/"
};

// fileTree: the override folder on disk, or the embedded tree.
struct fileTree {
  bool onDisk = false;
  std::string root;

  openedEntry open(const std::string& rel) const {
    openedEntry e;
    if (onDisk) {
      // The resolved path must stay inside the resolved root: no symbolic link leads out.
      char rootBuf[PATH_MAX], fullBuf[PATH_MAX];
      if (!realpath(root.c_str(), rootBuf)) return e;
      const std::string full = rel.empty() ? root : root + "/" + rel;
      if (!realpath(full.c_str(), fullBuf)) return e;
      const std::string r = rootBuf, f = fullBuf;
      if (f != r && f.compare(0, r.size() + 1, r + "/") != 0) return e;
      struct stat st {};
      if (::stat(fullBuf, &st) != 0) return e;
      e.found = true;
      e.mtime = st.st_mtime;
      if (S_ISDIR(st.st_mode)) {
        e.isDir = true;
        auto list = utilz::BufferedReadDir(f);
        if (list) {
          for (auto& d : *list) e.names.push_back(utilz::DirExists(f + "/" + d.name) ? d.name + "/" : d.name);
          std::sort(e.names.begin(), e.names.end());
        }
        return e;
      }
      auto data = platform::ReadFile(fullBuf);
      if (!data) {
        e.found = false;
        return e;
      }
      e.onDisk = true;
      e.path = f;
      e.owned = std::make_shared<const std::string>(std::move(*data));
      e.content = *e.owned;
      return e;
    }
    const auto& files = embeddedUI();
    if (!rel.empty()) {
      auto it = files.find(rel);
      if (it != files.end()) {
        e.found = true;
        e.content = it->second.data;
        e.br = it->second.br;
        e.gzip = it->second.gzip;
        return e;
      }
    }
    const std::string prefix = rel.empty() ? "" : rel + "/";
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      e.found = e.isDir = true;
      std::string rest = it->first.substr(prefix.size());
      size_t slash = rest.find('/');
      std::string name = slash == std::string::npos ? rest : rest.substr(0, slash + 1);
      if (e.names.empty() || e.names.back() != name) e.names.push_back(name);
    }
    return e;
  }
};

std::string contentTypeOf(const std::string& path) {
  std::string t = cloud::ContentTypeByExtension(path);
  if (t.empty()) return "application/octet-stream";
  if ((t.rfind("text/", 0) == 0 || t == "application/javascript") && t.find("charset") == std::string::npos)
    t += "; charset=utf-8";
  return t;
}

std::string htmlEscape(std::string_view s) {
  std::string o;
  for (char ch : s) {
    switch (ch) {
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '&':
        o += "&amp;";
        break;
      case '"':
        o += "&#34;";
        break;
      case '\'':
        o += "&#39;";
        break;
      default:
        o += ch;
    }
  }
  return o;
}

std::string hrefEscape(std::string_view s) { return utilz::PercentEncode(s, "-_.~/"); }

// holdsFiles: whether a file lies anywhere below the folder. The walk stops at the first one.
bool holdsFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    if (!it->is_directory(typeErr)) return true;
  }
  return false;
}

fileTree getFileSystem(const loglib::LoggerPtr& log) {
  auto folder = cfg::GetConfigFolder();
  if (!folder) throw std::runtime_error("could not determine the configuration folder: " + folder.error().Message());
  const std::string ui = *folder + "/ui";
  // An override folder that holds no file at all replaces nothing: the built-in application is
  // served, so an empty folder left behind never takes every page down.
  if (utilz::DirExists(ui) && holdsFiles(ui)) {
    log->Dbg()
        .Svc("vornd-web-rest")
        .Fn("getFileSystem")
        .Str("uiRootPath", ui)
        .Comment("using custom UI root path")
        .Write();
    return {true, ui};
  }
  log->Dbg().Svc("vornd-web-rest").Fn("getFileSystem").Comment("using embedded UI root path").Write();
  return {false, ""};
}

// encodable: the media types that go out compressed when the browser accepts it: text (but not
// event streams), SVG, script, JSON and XML.
bool encodable(std::string_view type) {
  std::string t(type.substr(0, type.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return (t.rfind("text/", 0) == 0 && t != "text/event-stream") || t == "image/svg+xml" ||
         t == "application/javascript" || t == "application/json" || t == "application/xml" ||
         t == "application/xhtml+xml";
}

// acceptQ gives the weight that an Accept-Encoding header gives a coding: its own entry's q
// value, else that of "*", else 0 (not accepted). A missing q value is 1.
double acceptQ(std::string_view headerText, std::string_view coding) {
  // Coding names are compared without regard to case.
  std::string lowered(headerText);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const std::string_view header = lowered;
  double named = -1, any = -1;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view item = header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    std::string_view token = item.substr(0, item.find(';'));
    std::string_view params = token.size() < item.size() ? item.substr(token.size()) : std::string_view();
    token = utilz::TrimSpace(token);
    double q = 1;
    for (size_t at = params.find(';'); at != std::string_view::npos; at = params.find(';', at + 1)) {
      std::string_view p = utilz::TrimSpace(params.substr(at + 1, params.find(';', at + 1) - at - 1));
      if (p.size() >= 2 && p[0] == 'q' && p[1] == '=') q = std::atof(std::string(p.substr(2)).c_str());
    }
    if (token == coding)
      named = q;
    else if (token == "*")
      any = q;
  }
  return named >= 0 ? named : std::max(any, 0.0);
}

constexpr size_t kMaxEncodedFile = 16u << 20;  // larger files of the override folder go out as they are
constexpr size_t kMaxCachedBytes = 64u << 20;  // the override folder's forms kept at most (file bytes)

// formCache keeps the encoded forms of the override folder's files, by path and content: a file
// is read anew on every request, and a changed one is encoded again on its next request, an
// unchanged one never.
class formCache {
 public:
  // form gives the Brotli (brotli) or gzip form of content, the file at path; an empty text when
  // that form would not be smaller, nullptr when the file is too large to be kept.
  std::shared_ptr<const std::string> form(const std::string& path, std::string_view content, bool brotli) {
    if (content.size() > kMaxEncodedFile) return nullptr;
    std::shared_ptr<entry> en;
    {
      std::scoped_lock lk(mu_);
      auto& slot = entries_[path];
      if (!slot || slot->content != content) {
        if (slot) bytes_ -= slot->content.size();
        if (bytes_ + content.size() > kMaxCachedBytes) {
          entries_.clear();
          bytes_ = 0;
        }
        auto fresh = std::make_shared<entry>();
        fresh->content = std::string(content);
        bytes_ += content.size();
        entries_[path] = fresh;
        en = fresh;
      } else {
        en = slot;
      }
    }
    // Concurrent first requests wait for the one that makes the form.
    std::scoped_lock lk(en->mu);
    auto& f = brotli ? en->br : en->gzip;
    if (!f) f = std::make_shared<const std::string>(brotli ? BrotliForm(en->content) : GzipForm(en->content));
    return f;
  }

 private:
  struct entry {
    std::mutex mu;
    std::string content;
    std::shared_ptr<const std::string> br, gzip;  // made on first use
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<entry>> entries_;
  size_t bytes_ = 0;
};

formCache& diskForms() {
  static formCache cache;
  return cache;
}

// sendBytes answers with bytes that live in the program or in keep. They go out through a content
// provider, so the listener sends them as they are: it would otherwise compress every text answer
// itself, at Brotli's best quality, on every request.
Error sendBytes(Ctx& c, int status, const std::string& type, std::string_view bytes,
                std::shared_ptr<const std::string> keep) {
  c.res.status = status;
  if (bytes.empty()) {
    c.res.set_content(std::string(), type);
  } else {
    c.res.set_content_provider(bytes.size(), type,
                               [bytes, keep = std::move(keep)](size_t off, size_t len, httplib::DataSink& sink) {
                                 return sink.write(bytes.data() + off, len);
                               });
  }
  c.committed = true;
  return {};
}

// sendEncoded answers 200 with the whole file, in the encoding the browser prefers among those it
// accepts: Brotli, gzip (Brotli on a tie) or the file as it is.
Error sendEncoded(Ctx& c, const std::string& type, const openedEntry& e) {
  if (!encodable(type)) return sendBytes(c, 200, type, e.content, e.owned);
  c.res.set_header("Vary", "Accept-Encoding");
  const std::string accept = c.header("Accept-Encoding");
  const double qBr = acceptQ(accept, "br"), qGzip = acceptQ(accept, "gzip");
  struct choice {
    bool brotli;
    double q;
  };
  choice order[2] = {{true, qBr}, {false, qGzip}};
  if (qGzip > qBr) std::swap(order[0], order[1]);
  for (const choice& ch : order) {
    if (ch.q <= 0) continue;
    std::string_view form = ch.brotli ? e.br : e.gzip;
    std::shared_ptr<const std::string> keep;
    if (e.onDisk) {
      keep = diskForms().form(e.path, e.content, ch.brotli);
      if (keep) form = *keep;
    }
    if (form.empty()) continue;
    c.res.set_header("Content-Encoding", ch.brotli ? "br" : "gzip");
    return sendBytes(c, 200, type, form, std::move(keep));
  }
  return sendBytes(c, 200, type, e.content, e.owned);
}

Error handleVueApp(Ctx& c, const fileTree& tree) {
  openedEntry e = tree.open("index.html");
  if (!e.found || e.isDir) return c.Text(404, "Vue app not found");
  return sendEncoded(c, "text/html; charset=UTF-8", e);
}

// serveFile answers with a file's bytes, honouring If-Modified-Since and a single byte range (a
// range is always one of the file's own bytes, never of an encoded form).
Error serveFile(Ctx& c, const std::string& name, const openedEntry& e) {
  c.res.set_header("Accept-Ranges", "bytes");
  if (e.mtime > 0) {
    const auto mtime = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(e.mtime));
    c.res.set_header("Last-Modified", cloud::FormatHTTPDate(mtime));
    auto since = cloud::ParseHTTPDate(c.header("If-Modified-Since"));
    if (since && mtime <= *since) return c.NoContent(304);
  }
  const std::string type = contentTypeOf(name);
  const std::string range = c.header("Range");
  const int64_t size = static_cast<int64_t>(e.content.size());
  if (range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    int64_t start = -1, end = -1;
    bool ok = dash != std::string::npos;
    try {
      if (ok && dash == 0) {
        int64_t n = static_cast<int64_t>(std::stoll(spec.substr(1)));
        ok = n > 0;
        start = size - std::min<int64_t>(n, size);
        end = size - 1;
      } else if (ok) {
        start = std::stoll(spec.substr(0, dash));
        end = dash + 1 == spec.size() ? size - 1 : std::min<int64_t>(std::stoll(spec.substr(dash + 1)), size - 1);
        ok = start >= 0 && start < size && end >= start;
      }
    } catch (...) {
      ok = false;
    }
    if (!ok || size == 0) {
      c.res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return c.Text(416, "invalid range: failed to overlap");
    }
    c.res.set_header("Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
    return sendBytes(c, 206, type, e.content.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)),
                     e.owned);
  }
  return sendEncoded(c, type, e);
}

}  // namespace

Error WebServer::Impl::serveUI(Ctx& c) {
  const fileTree tree = getFileSystem(log);
  std::string rel = c.req.path;
  if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  // A path element ".." could leave the tree: refused whatever follows.
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = rel.find('/', start);
    std::string_view el =
        std::string_view(rel).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (el == ".." || el.find('\0') != std::string_view::npos || el.find('\\') != std::string_view::npos)
      return c.Text(400, "invalid path");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string name = rel;
  while (!name.empty() && name.back() == '/') name.pop_back();
  openedEntry e = name.empty() ? openedEntry{} : tree.open(name);
  if (!e.found) return handleVueApp(c, tree);
  const std::string& path = c.req.path;
  if (path.size() >= 11 && path.compare(path.size() - 11, 11, "/index.html") == 0) {
    c.res.set_redirect(path.substr(0, path.size() - 10), 301);
    c.committed = true;
    return {};
  }
  if (e.isDir) {
    if (path.back() != '/') {
      c.res.set_redirect(path + "/", 301);
      c.committed = true;
      return {};
    }
    openedEntry index = tree.open(name + "/index.html");
    if (index.found && !index.isDir) return serveFile(c, "index.html", index);
    std::string body = "<pre>\n";
    for (const auto& n : e.names) body += "<a href=\"" + hrefEscape(n) + "\">" + htmlEscape(n) + "</a>\n";
    body += "</pre>\n";
    return c.Blob(200, "text/html; charset=utf-8", std::move(body));
  }
  return serveFile(c, name, e);
}

}  // namespace vorn::web
