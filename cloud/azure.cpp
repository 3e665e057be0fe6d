// azure.cpp — Shared Key signing, listings, properties, streamed downloads and block uploads.
#include "cloud/azure.h"

#include <algorithm>
#include <deque>
#include <future>
#include <pugixml.hpp>

#include "base/format.h"
#include "cloud/util.h"
#include "utilz/base64.h"
#include "utilz/url.h"

namespace vorn::cloud::azure {

namespace {

// The escaped path of a URL ("/container" of https://host/container?x).
std::string urlPath(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// An empty key adds no headers, so callers pass their CPK on without testing it first.
void addCPK(Headers& h, const CPK& cpk) {
  if (cpk.empty()) return;
  h.emplace_back("x-ms-encryption-key", cpk.key);
  h.emplace_back("x-ms-encryption-key-sha256", cpk.keySHA256);
  h.emplace_back("x-ms-encryption-algorithm", "AES256");
}

void addMetadata(Headers& h, const Metadata& md) {
  for (const auto& [k, v] : md) h.emplace_back("x-ms-meta-" + k, v);
}

Metadata metadataFromHeaders(const Response& r) {
  Metadata md;
  // The prefix is 10 characters long, so "x-ms-meta-owner" is stored under "owner". The comparison
  // is case-sensitive, as is the map key that results.
  for (const auto& [k, v] : r.headers)
    if (k.starts_with("x-ms-meta-")) md[k.substr(10)] = v;
  return md;
}

// Reads leading digits and stops at the first other character: "512 bytes" gives 512, while an
// empty text, which is what an absent XML element yields, gives 0.
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

CPK CPKFromPassphrase(std::string_view pass) {
  if (pass.empty()) return {};
  // k holds the raw digest, not text. The second hash must run over these raw bytes, not over
  // their base64 form, because the service checks it against the decoded key.
  std::string k = SHA256(pass);
  return CPK{utilz::Base64Encode(k), utilz::Base64Encode(SHA256(k))};
}

bool IsNotFound(const Error& err) { return ErrorStatus(err) == 404; }

Result<std::shared_ptr<ContainerClient>> ContainerClient::NewWithSAS(std::string containerURL, ClientPtr http) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<ContainerClient> c(new ContainerClient());
  auto q = containerURL.find('?');
  // Without a "?" q is npos, and substr(0, npos) keeps the whole URL. The signature is split off
  // because call() has to put the blob path and its own query parameters in front of it.
  c->base_ = containerURL.substr(0, q);
  c->sas_ = q == std::string::npos ? std::string() : containerURL.substr(q + 1);
  c->http_ = std::move(http);
  c->pathPrefix_ = urlPath(c->base_);
  return c;
}

Result<std::shared_ptr<ContainerClient>> ContainerClient::NewWithSharedKey(std::string containerURL,
                                                                           std::string account, std::string keyBase64,
                                                                           ClientPtr http) {
  auto key = utilz::Base64Decode(keyBase64);
  if (!key) return Unexpected(Errorf("decode account key: %w", key.error()));
  std::shared_ptr<ContainerClient> c(new ContainerClient());
  // Any query is dropped and sas_ stays empty, so a client made here does not send a signature
  // query next to its Authorization header. A non-empty key_ is what switches signing on in
  // call().
  c->base_ = containerURL.substr(0, containerURL.find('?'));
  c->account_ = std::move(account);
  c->key_ = std::move(*key);
  c->http_ = std::move(http);
  c->pathPrefix_ = urlPath(c->base_);
  return c;
}

std::string ContainerClient::BlobURL(std::string_view blob) const {
  // The blob name has to be escaped with the same arguments as in call(), so that both address the
  // same blob. For a shared-key client sas_ is empty and the URL carries no authorisation.
  std::string u = base_ + "/" + utilz::URIEscape(blob, true);
  if (!sas_.empty()) u += "?" + sas_;
  return u;
}

// Every request of the class passes through here: it builds the URL, signs if there is a key,
// sends, and turns an answer that is not OK into an HTTPError. Call is taken by value because
// headers are added to it; its body, reader and sink are only borrowed and must live until the
// return.
Result<Response> ContainerClient::call(const Context& ctx, Call c) const {
  std::string path = pathPrefix_;
  std::string url = base_;
  // path and url grow by the same escaped text, since the signature covers the path as it is sent.
  // With an empty blob both stay at the container.
  if (!c.blob.empty()) {
    std::string esc = "/" + utilz::URIEscape(c.blob, true);
    path += esc;
    url += esc;
  }
  std::string q;
  for (const auto& [k, v] : c.query) {
    q += q.empty() ? "" : "&";
    q += utilz::URIEscape(k) + "=" + utilz::URIEscape(v);
  }
  // The stored signature is already escaped and goes in unchanged; escaping it again would alter
  // it.
  if (!sas_.empty()) q += (q.empty() ? "" : "&") + sas_;
  if (!q.empty()) url += "?" + q;

  // Both headers must be in place before the signing block, which covers all x-ms-* headers.
  c.headers.emplace_back("x-ms-version", std::string(APIVersion));
  c.headers.emplace_back("x-ms-date", FormatHTTPDate(Clock::now()));
  if (!key_.empty()) {
    std::map<std::string, std::string> std_;  // the standard headers that are signed
    std::map<std::string, std::string> ms;    // x-ms-* headers, sorted by lower-case name
    for (const auto& [k, v] : c.headers) {
      std::string lk = ToLower(k);
      if (lk.starts_with("x-ms-"))
        ms[lk] = v;
      else
        std_[lk] = v;
    }
    // A zero length is signed as an empty line, not as "0", as the Shared Key rules ask for this
    // service version.
    int64_t len = c.bodyReader ? c.bodyLength : static_cast<int64_t>(c.body.size());
    auto h = [&](const char* name) {
      auto it = std_.find(name);
      return it == std_.end() ? std::string() : it->second;
    };
    // The method and eleven header values, one a line in a fixed order. An absent header still
    // takes its empty line, otherwise the later values would shift and the signature would not
    // match. The date line is normally empty because x-ms-date carries the time.
    std::string sts = c.method + "\n" + h("content-encoding") + "\n" + h("content-language") + "\n" +
                      (len > 0 ? std::to_string(len) : std::string()) + "\n" + h("content-md5") + "\n" +
                      h("content-type") + "\n" + h("date") + "\n" + h("if-modified-since") + "\n" + h("if-match") +
                      "\n" + h("if-none-match") + "\n" + h("if-unmodified-since") + "\n" + h("range") + "\n";
    for (const auto& [k, v] : ms) sts += k + ":" + v + "\n";
    sts += "/" + account_ + path;
    std::map<std::string, std::vector<std::string>> params;
    // Parameters are signed unescaped and sorted by lower-case name, whatever their order in the
    // URL. For putBlock the query is comp, blockid, but the signed text ends in
    // "\nblockid:<id>\ncomp:block". Repeated names share one line, with their sorted values joined
    // by commas.
    for (const auto& [k, v] : c.query) params[ToLower(k)].push_back(v);
    for (auto& [k, vs] : params) {
      std::sort(vs.begin(), vs.end());
      sts += "\n" + k + ":";
      for (size_t i = 0; i < vs.size(); ++i) sts += (i ? "," : "") + vs[i];
    }
    c.headers.emplace_back("Authorization", "SharedKey " + account_ + ":" + utilz::Base64Encode(HMACSHA256(key_, sts)));
  }
  Request req;
  req.method = c.method;
  req.url = std::move(url);
  req.headers = std::move(c.headers);
  req.body = c.body;
  req.bodyReader = c.bodyReader;
  // Without a reader the length is -1 and the request uses body instead.
  req.bodyLength = c.bodyReader ? c.bodyLength : -1;
  req.sink = c.sink;
  auto r = http_->Do(ctx, req);
  // A transport failure goes back as it came, with no service status; Download relies on this to
  // tell a broken transfer from a refusal.
  if (!r) return r;
  if (!r->OK()) {
    XMLErrorBody xb = ParseXMLError(r->body);
    HTTPError e;
    e.status = r->status;
    // The header comes first because the answer to a HEAD request has no XML body to read a code
    // from.
    e.code = r->Header("x-ms-error-code");
    if (e.code.empty()) e.code = xb.code;
    e.message = xb.message;
    e.method = req.method;
    // The URL may hold the shared access signature, which must not end up in error texts.
    e.url = RedactURL(req.url);
    return Unexpected(MakeHTTPError("azure", std::move(e)));
  }
  return r;
}

// Fetches a single page. To walk a whole container the caller passes nextMarker back as marker
// until it comes back empty.
Result<ListPage> ContainerClient::ListBlobs(const Context& ctx, const ListOptions& o) const {
  Call c;
  c.method = "GET";
  c.query = {{"restype", "container"}, {"comp", "list"}};
  if (!o.prefix.empty()) c.query.emplace_back("prefix", o.prefix);
  if (!o.delimiter.empty()) c.query.emplace_back("delimiter", o.delimiter);
  if (o.maxResults > 0) c.query.emplace_back("maxresults", std::to_string(o.maxResults));
  if (!o.marker.empty()) c.query.emplace_back("marker", o.marker);
  if (o.metadata) c.query.emplace_back("include", "metadata");
  auto r = call(ctx, std::move(c));
  if (!r) return Unexpected(r.error());
  pugi::xml_document doc;
  if (!doc.load_buffer(r->body.data(), r->body.size())) return Unexpected(Error::New("azure: malformed blob listing"));
  pugi::xml_node root = doc.child("EnumerationResults");
  ListPage page;
  // pugixml gives an empty string for a missing element, so an absent NextMarker reads as the last
  // page and absent properties need no checks below.
  page.nextMarker = root.child_value("NextMarker");
  for (pugi::xml_node n : root.child("Blobs").children()) {
    if (std::string_view(n.name()) == "BlobPrefix") {
      page.prefixes.emplace_back(n.child_value("Name"));
      continue;
    }
    if (std::string_view(n.name()) != "Blob") continue;
    BlobItem b;
    b.name = n.child_value("Name");
    pugi::xml_node p = n.child("Properties");
    b.contentLength = toInt(p.child_value("Content-Length"));
    b.contentType = p.child_value("Content-Type");
    // A date that does not parse leaves lastModified at its default value and does not fail the
    // listing.
    if (auto t = ParseHTTPDate(p.child_value("Last-Modified"))) b.lastModified = *t;
    for (pugi::xml_node m : n.child("Metadata").children()) b.metadata[m.name()] = m.child_value();
    page.blobs.push_back(std::move(b));
  }
  return page;
}

Result<BlobProperties> ContainerClient::GetProperties(const Context& ctx, std::string_view blob, const CPK& cpk) const {
  Call c;
  c.method = "HEAD";
  c.blob = std::string(blob);
  addCPK(c.headers, cpk);
  auto r = call(ctx, std::move(c));
  if (!r) return Unexpected(r.error());
  BlobProperties p;
  p.contentLength = toInt(r->Header("content-length"));
  p.contentType = r->Header("content-type");
  if (auto t = ParseHTTPDate(r->Header("last-modified"))) p.lastModified = *t;
  p.metadata = metadataFromHeaders(*r);
  p.copyStatus = r->Header("x-ms-copy-status");
  p.etag = r->Header("etag");
  return p;
}

Result<int64_t> ContainerClient::Download(const Context& ctx, std::string_view blob, int64_t offset, const CPK& cpk,
                                          Writer& sink) const {
  // pos is the absolute position in the blob of the next byte wanted. From offset 100, if 40 bytes
  // arrive before a break, the next request asks for "bytes=140-"; 60 more then give a result of
  // 100.
  int64_t pos = offset;
  std::string etag;
  for (int attempt = 0;; ++attempt) {
    Call c;
    c.method = "GET";
    c.blob = std::string(blob);
    if (pos > 0) c.headers.emplace_back("Range", "bytes=" + std::to_string(pos) + "-");
    if (!etag.empty()) c.headers.emplace_back("If-Match", etag);
    addCPK(c.headers, cpk);
    // A fresh counter for each attempt, so that n holds this attempt's bytes alone and err shows
    // whether the sink itself failed.
    CountingWriter cw(sink);
    c.sink = &cw;
    auto r = call(ctx, std::move(c));
    // Must run before the result is looked at: a failed attempt may have delivered bytes, and
    // without counting them the next request would write them to the sink twice.
    pos += cw.n;
    if (r) return pos - offset;
    // Only a broken transfer is asked for again: not a service answer, a failed sink or an ended
    // context.
    if (cw.err || ErrorStatus(r.error()) != 0 || ctx.Err() || attempt >= 3) return Unexpected(r.error());
    if (etag.empty()) {
      auto props = GetProperties(ctx, blob, cpk);
      if (props) etag = props->etag;
    }
  }
}

// Stores one uncommitted block. It stays invisible until Upload names its id in the block list.
Error ContainerClient::putBlock(const Context& ctx, std::string_view blob, const std::string& id, std::string_view data,
                                const CPK& cpk) const {
  Call c;
  c.method = "PUT";
  c.blob = std::string(blob);
  c.query = {{"comp", "block"}, {"blockid", id}};
  c.body = data;
  addCPK(c.headers, cpk);
  auto r = call(ctx, std::move(c));
  return r ? Error{} : r.error();
}

Error ContainerClient::PutBlob(const Context& ctx, std::string_view blob, std::string_view data,
                               const UploadOptions& o) const {
  Call c;
  c.method = "PUT";
  c.blob = std::string(blob);
  c.body = data;
  // The service requires the blob type on a single put. The content type below uses the x-ms-blob-
  // form, which sets the stored property of the blob.
  c.headers.emplace_back("x-ms-blob-type", "BlockBlob");
  if (!o.contentType.empty()) c.headers.emplace_back("x-ms-blob-content-type", o.contentType);
  addMetadata(c.headers, o.metadata);
  addCPK(c.headers, o.cpk);
  auto r = call(ctx, std::move(c));
  return r ? Error{} : r.error();
}

// Reads the stream on the calling thread, one block at a time, and sends blocks from parallel
// tasks. Up to concurrency blocks are in flight while one more is being read, so the defaults hold
// at most about 5 MiB of block data.
Result<int64_t> ContainerClient::Upload(const Context& ctx, std::string_view blob, Reader& src,
                                        const UploadOptions& o) const {
  const size_t blockSize = static_cast<size_t>(o.blockSize > 0 ? o.blockSize : 1 << 20);
  const size_t inFlight = static_cast<size_t>(o.concurrency > 0 ? o.concurrency : DefaultUploadConcurrency);
  int64_t total = 0;
  std::vector<std::string> ids;
  std::deque<std::future<Error>> running;
  Error failed;
  // Waits for the oldest tasks until no more than keep are left. The first error in block order is
  // kept and later ones are dropped.
  auto settle = [&](size_t keep) {
    while (running.size() > keep) {
      Error e = running.front().get();
      running.pop_front();
      if (e && !failed) failed = e;
    }
  };
  for (;;) {
    std::string buf(blockSize, '\0');
    IOResult r = ReadFill(src, std::span<char>(buf.data(), buf.size()));
    total += r.n;
    const bool end = Is(r.err, ErrEOF);
    if (r.err && !end) {
      // The tasks borrow ctx, blob and o from the caller, so they are waited for before returning.
      settle(0);
      return Unexpected(r.err);
    }
    buf.resize(static_cast<size_t>(r.n));
    if (ids.empty() && end) {
      // The whole stream fits one block: one put, committed at once.
      if (Error e = PutBlob(ctx, blob, buf, o)) return Unexpected(e);
      return total;
    }
    // The end may show up only on a read that yields nothing; such an empty buffer must not become
    // a block.
    if (!buf.empty()) {
      char name[32];
      // The zero padding gives ids of equal length, which the service demands of all blocks in a
      // blob. The buffer fits even a 20-digit number: 11 + 20 characters and the terminator make
      // 32.
      std::snprintf(name, sizeof name, "vorn-block-%08zu", ids.size());
      std::string id = utilz::Base64Encode(name);
      ids.push_back(id);
      // Leaves room for the task about to start: with a limit of 4 it waits until 3 are running.
      settle(inFlight - 1);
      if (failed) break;
      // The closure owns the block's bytes, so the loop can go on with a new buffer; putBlock sees
      // only a view of them.
      running.push_back(std::async(std::launch::async, [this, &ctx, blob, id, data = std::move(buf), &o]() {
        return putBlock(ctx, blob, id, data, o.cpk);
      }));
    }
    if (end) break;
  }
  // All blocks must have arrived before the commit, and a failure in any of them returns without
  // committing.
  settle(0);
  if (failed) return Unexpected(failed);
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // The order of ids is the order of the stream, so it does not matter in which order the tasks
  // finished. Base64 text needs no XML escaping.
  for (const auto& id : ids) xml += "<Latest>" + id + "</Latest>";
  xml += "</BlockList>";
  Call c;
  c.method = "PUT";
  c.blob = std::string(blob);
  c.query = {{"comp", "blocklist"}};
  c.body = xml;
  // The content type and metadata go with the commit, since the single blocks do not carry them.
  if (!o.contentType.empty()) c.headers.emplace_back("x-ms-blob-content-type", o.contentType);
  addMetadata(c.headers, o.metadata);
  addCPK(c.headers, o.cpk);
  auto r = call(ctx, std::move(c));
  if (!r) return Unexpected(r.error());
  return total;
}

// Returns once the copy is accepted, which may be before it is done. On "pending" the caller can
// follow progress through copyStatus from GetProperties.
Result<std::string> ContainerClient::StartCopyFromURL(const Context& ctx, std::string_view blob,
                                                      const std::string& sourceURL) const {
  Call c;
  c.method = "PUT";
  c.blob = std::string(blob);
  c.headers.emplace_back("x-ms-copy-source", sourceURL);
  auto r = call(ctx, std::move(c));
  if (!r) return Unexpected(r.error());
  return r->Header("x-ms-copy-status");
}

Error ContainerClient::CopyFromURL(const Context& ctx, std::string_view blob, const std::string& sourceURL) const {
  Call c;
  c.method = "PUT";
  c.blob = std::string(blob);
  c.headers.emplace_back("x-ms-copy-source", sourceURL);
  // This header is what separates the call from StartCopyFromURL: the service finishes the copy
  // before it answers.
  c.headers.emplace_back("x-ms-requires-sync", "true");
  auto r = call(ctx, std::move(c));
  if (!r) return r.error();
  // An answer without the status header gives an empty string here and so counts as a failure too.
  if (std::string st = r->Header("x-ms-copy-status"); st != "success")
    return Errorf("azure: synchronous copy ended with status %q", st);
  return {};
}

Result<std::string> ServiceSAS(std::string_view account, std::string_view keyBase64, std::string_view container,
                               std::string_view blob, std::string_view permissions, TimePoint expiry) {
  auto key = utilz::Base64Decode(keyBase64);
  if (!key) return Unexpected(Errorf("decode account key: %w", key.error()));
  const std::string version(APIVersion), resource = blob.empty() ? "c" : "b", se = FormatRFC3339(expiry);
  // The signed resource uses the plain, unescaped names: blob "a/b" in container "c" of account
  // "x" gives "/blob/x/c/a/b".
  std::string canonical = "/blob/" + std::string(account) + "/" + std::string(container);
  if (!blob.empty()) canonical += "/" + std::string(blob);
  // Permissions, start, expiry, resource, identifier, IP, protocol, version, resource kind, snapshot,
  // encryption scope and the five response headers, one a line.
  const std::string sts = std::string(permissions) + "\n\n" + se + "\n" + canonical + "\n\n\n\n" + version + "\n" +
                          resource + "\n\n\n\n\n\n\n";
  const std::string sig = utilz::Base64Encode(HMACSHA256(*key, sts));
  // The values signed above must reappear here unchanged, as the service rebuilds the text from
  // them. Only the query form is escaped: the expiry contains ":" and base64 can contain "+", "/"
  // and "=".
  return "sv=" + version + "&se=" + utilz::URIEscape(se) + "&sr=" + resource + "&sp=" + std::string(permissions) +
         "&sig=" + utilz::URIEscape(sig);
}

// Deleting a blob that does not exist gives the service's 404 as an error; callers that accept
// this can test it with IsNotFound.
Error ContainerClient::Delete(const Context& ctx, std::string_view blob) const {
  Call c;
  c.method = "DELETE";
  c.blob = std::string(blob);
  auto r = call(ctx, std::move(c));
  return r ? Error{} : r.error();
}

Error ContainerClient::CreateContainer(const Context& ctx) const {
  Call c;
  c.method = "PUT";
  // No blob is set, so the request addresses the container URL itself.
  c.query = {{"restype", "container"}};
  auto r = call(ctx, std::move(c));
  return r ? Error{} : r.error();
}

}  // namespace vorn::cloud::azure
