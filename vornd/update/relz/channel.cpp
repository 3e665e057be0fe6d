/*
 * Turns a base address into one chosen release: FetchIndex downloads the index and its signature
 * through fetchCapped, VerifyIndex checks and decodes them, and SelectNamed picks an entry from
 * the result. The keys come from ResolveKeys, which reads its sources with ParseKeyList. Both
 * downloads run through httpGet, which hands a Transfer on its own stack to the libcurl callback
 * onBody, and onBody passes each piece to the caller's sink. Failures come back as Error values,
 * and an abort raised in the callback takes precedence over libcurl's own message.
 */
#include "vornd/update/relz/channel.h"

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "platform/file_io.h"
#include "utilz/crypto.h"
#include "utilz/text.h"
#include "utilz/tls_roots.h"

namespace vorn::relz {

// ParseKeyList reads this text like a release.pub file, so each explanatory line must keep its
// leading "#"; without it the words would be taken as keys, split at their commas.
const std::string_view BuiltinKeyset =
    R"(# Release-signing public keyset of the node: Ed25519 keys in standard base64, one key per line.
# Every update package and every channel index the node accepts must verify against one of these
# keys. The private halves stay on an offline release workstation.
#
# Rotating a key: add the new public key as a further line, ship a release signed with the current
# key so that every node trusts both, sign the next release with the new key, and drop the old
# line once no node that trusts only it remains.
+tzLUVb8ttCX1rDby5kkwsNDmSEYVjl58vvgQ09rkpw=
)";

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The text "a, b", then "#c", then ",d" on three lines gives a, b and d. A "#" counts only at the
// start of a trimmed line; after a key it stays part of that item. Keys are not checked here, so a
// malformed one shows up only when a signature is verified.
Keyset ParseKeyList(std::string_view text) {
  Keyset out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end is the stop value: pos equal to text.size() still runs once more, for the
    // empty piece after a final newline. The comma loop below ends the same way.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = utilz::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    size_t p = 0;
    while (p <= line.size()) {
      size_t c = line.find(',', p);
      std::string_view item = line.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p);
      p = c == std::string_view::npos ? line.size() + 1 : c + 1;
      item = utilz::TrimSpace(item);
      if (!item.empty()) out.emplace_back(item);
    }
  }
  return out;
}

// A source counts only if it yields a key. A variable that is set but holds just blanks or "#"
// lines falls through to release.pub, and a file that cannot be read or holds no key falls through
// to the built-in text.
Keyset ResolveKeys(const std::string& folder, const std::string& envName, std::string_view builtin) {
  if (const char* v = std::getenv(envName.c_str())) {
    Keyset k = ParseKeyList(v);
    if (!k.empty()) return k;
  }
  if (!folder.empty()) {
    if (auto text = platform::ReadFile((std::filesystem::path(folder) / "release.pub").string())) {
      Keyset k = ParseKeyList(*text);
      if (!k.empty()) return k;
    }
  }
  return ParseKeyList(builtin);
}

Error verifyWithKeyset(const Keyset& keys, std::string_view message, std::string_view signature) {
  // Without this test an empty set would skip the loop and return the empty last, which means
  // success.
  if (keys.empty()) return Error::New("no release public key configured; refusing to verify");
  Error last;
  for (const auto& k : keys) {
    last = utilz::Ed25519VerifyBytesB64(k, message, signature);
    if (!last) return {};
  }
  return last;
}

Result<ChannelIndex> VerifyIndex(const Keyset& keys, std::string_view index, std::string_view sig) {
  // The signature covers the bytes as downloaded, so index must arrive here unchanged; even a
  // trimmed newline would make it fail.
  if (Error err = verifyWithKeyset(keys, index, sig))
    return Unexpected(Errorf("channel index signature is not valid: %w", err));
  ChannelIndex idx;
  if (Error err = utilz::DecodeJSON(index, idx)) return Unexpected(Errorf("decode channel index: %w", err));
  if (idx.formatVersion != kIndexFormat)
    return Unexpected(Errorf("channel index format %d is not supported (want %d)", idx.formatVersion, kIndexFormat));
  return idx;
}

Result<ChannelIndex> FetchIndex(std::string_view base, std::string_view component, const Keyset& keys) {
  // TrimTrailingSlashes keeps the join to one slash: base "B//" and component "vornd" give
  // "B/vornd/".
  const std::string root = TrimTrailingSlashes(base) + "/" + std::string(component) + "/";
  auto index = fetchCapped(root + "channels.json", kIndexLimit);
  if (!index) return Unexpected(Errorf("fetch channel index: %w", index.error()));
  // This is a second request, so an index replaced on the server between the two fails
  // verification instead of being paired with the wrong signature.
  auto sig = fetchCapped(root + "channels.sig", kIndexLimit);
  if (!sig) return Unexpected(Errorf("fetch channel index signature: %w", sig.error()));
  return VerifyIndex(keys, *index, *sig);
}

Result<ChannelRelease> SelectNamed(const ChannelIndex& index, std::string_view channel, std::string_view name,
                                   std::string_view goos, std::string_view goarch, std::string_view version) {
  auto it = index.channels.find(std::string(channel));
  if (it == index.channels.end() || it->second.empty())
    return Unexpected(Errorf("channel %q has no releases", channel));
  // Versions are not ranked here: with an empty version the first entry matching the platform and
  // name wins, so the order in the index decides which release is current.
  for (const auto& r : it->second) {
    if (r.goos != goos || r.goarch != goarch) continue;
    if (!name.empty() && r.name != name) continue;
    if (!version.empty() && r.version != version) continue;
    return r;
  }
  const std::string what = name.empty() ? std::string("a release") : std::string(name);
  if (!version.empty())
    return Unexpected(Errorf("channel %q offers no %s version %q for %s/%s", channel, what, version, goos, goarch));
  return Unexpected(Errorf("channel %q offers no %s for %s/%s", channel, what, goos, goarch));
}

// ---- HTTP ---------------------------------------------------------------------------------------

namespace {

struct Transfer {
  CURL* h = nullptr;
  const BodySink* sink = nullptr;
  const DownloadProgress* progress = nullptr;
  bool checked = false;
  int64_t done = 0;
  int64_t length = 0;  // announced by the server; 0 when unknown
  Error err;           // set when the transfer was aborted by us
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The status is tested once, on the first piece, so the sink never sees the body of an error
  // page. The announced length is read here too and stays 0 when libcurl reports -1 for unknown.
  if (!t->checked) {
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    t->checked = true;
    if (code != 200) {
      t->err = Errorf("server responded %d", code);
      // Returning fewer bytes than were offered makes libcurl end the transfer with a write error;
      // err keeps the real reason for httpGet.
      return 0;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      t->length = static_cast<int64_t>(length);
  }
  Error err;
  if (!(*t->sink)(std::string_view(data, size * n), err)) {
    t->err = err ? err : Error::New("transfer aborted");
    return 0;
  }
  t->done += static_cast<int64_t>(size * n);
  if (t->progress && *t->progress) (*t->progress)(t->done, t->length);
  return size * n;
}

}  // namespace

Error httpGet(const std::string& url, std::chrono::seconds limit, const BodySink& sink,
              const DownloadProgress& progress) {
  static std::once_flag once;
  // Global setup must happen once, before any handle is made, even when several threads send their
  // first request together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error::New("could not start an HTTP request");
  Transfer t;
  t.h = h;
  t.sink = &sink;
  t.progress = &progress;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole request including redirects, so 30 seconds becomes 30000 ms however
  // steadily data arrives.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count() * 1000));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  utilz::UseTrustedRoots(h);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  // Checked before rc, because an abort by onBody also makes rc an error, whose text would only
  // say that writing failed.
  if (t.err) return t.err;
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return Errorf("Get %q: %s", url, why);
  }
  // A reply without a body never reaches onBody, so an empty 404 is caught only here.
  if (code != 200) return Errorf("server responded %d", code);
  return {};
}

Result<std::string> fetchCapped(const std::string& url, int64_t limit) {
  std::string body;
  Error err = httpGet(url, std::chrono::seconds(30), [&](std::string_view piece, Error& e) {
    // Tested before appending, so body never grows past the limit. With a limit of 1048576 and
    // 1048000 bytes held, a piece of 576 still fits and one of 577 aborts the transfer.
    if (static_cast<int64_t>(body.size() + piece.size()) > limit) {
      e = Errorf("response exceeds the %d byte limit", limit);
      return false;
    }
    body.append(piece);
    return true;
  });
  if (err) return Unexpected(err);
  return body;
}

}  // namespace vorn::relz
