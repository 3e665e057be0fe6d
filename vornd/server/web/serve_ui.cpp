// serve_ui.cpp — the web application: files from the configuration folder's "ui" folder when it
// exists (looked up anew on every request), else from the tree built into the program; paths that
// name no file get the start page, so the application's own routes survive a reload.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cloud/mime.h"
#include "cloud/util.h"
#include "utilz/files.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/server/web/embedded_ui.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

namespace {

struct openedEntry {
  bool found = false;
  bool isDir = false;
  std::string content;
  int64_t mtime = 0;  // seconds; 0 when the tree keeps no times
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
      std::ifstream in(fullBuf, std::ios::binary);
      if (!in) {
        e.found = false;
        return e;
      }
      std::ostringstream ss;
      ss << in.rdbuf();
      e.content = ss.str();
      return e;
    }
    const auto& files = embeddedUI();
    if (!rel.empty()) {
      auto it = files.find(rel);
      if (it != files.end()) {
        e.found = true;
        e.content = std::string(it->second);
        return e;
      }
    }
    const std::string prefix = rel.empty() ? "" : rel + "/";
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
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
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&#34;"; break;
      case '\'': o += "&#39;"; break;
      default: o += ch;
    }
  }
  return o;
}

std::string hrefEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string o;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || std::string_view("-_.~/").find(static_cast<char>(ch)) != std::string_view::npos) o += static_cast<char>(ch);
    else {
      o += '%';
      o += hex[ch >> 4];
      o += hex[ch & 15];
    }
  }
  return o;
}

fileTree getFileSystem(const loglib::LoggerPtr& log) {
  auto folder = cfg::GetConfigFolder();
  if (!folder) throw std::runtime_error("could not determine the configuration folder: " + folder.error().Message());
  const std::string ui = *folder + "/ui";
  if (utilz::DirExists(ui)) {
    log->Dbg().Svc("vornd-web-rest").Fn("getFileSystem").Str("uiRootPath", ui).Comment("using custom UI root path").Write();
    return {true, ui};
  }
  log->Dbg().Svc("vornd-web-rest").Fn("getFileSystem").Comment("using embedded UI root path").Write();
  return {false, ""};
}

Error handleVueApp(Ctx& c, const fileTree& tree) {
  openedEntry e = tree.open("index.html");
  if (!e.found || e.isDir) return c.Text(404, "Vue app not found");
  return c.Blob(200, "text/html; charset=UTF-8", std::move(e.content));
}

// serveFile answers with a file's bytes, honouring If-Modified-Since and a single byte range.
Error serveFile(Ctx& c, const std::string& name, openedEntry& e) {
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
    c.res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
    return c.Blob(206, type, e.content.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
  }
  return c.Blob(200, type, std::move(e.content));
}

}  // namespace

Error WebServer::Impl::serveUI(Ctx& c) {
  const fileTree tree = getFileSystem(log);
  std::string rel = c.req.path;
  if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  // A path element ".." could leave the tree: refused whatever follows.
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = rel.find('/', start);
    std::string_view el = std::string_view(rel).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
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
