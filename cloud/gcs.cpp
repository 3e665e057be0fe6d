// gcs.cpp — credentials and tokens, object listings, ranged reads, resumable writes, rewrites.
#include "cloud/gcs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>

#include "base/format.h"
#include "cloud/util.h"
#include "platform/file_io.h"
#include "utilz/base64.h"
#include "utilz/json.h"
#include "utilz/text.h"
#include "utilz/url.h"

namespace vorn::cloud::gcs {

namespace {

using utilz::Field;
using utilz::Fields;

// Filled by New from the credentials document. New insists on type "service_account" and on the
// other three fields being non-empty before the client keeps any of them.
struct credDoc {
  std::string type;
  std::string client_email;
  std::string private_key;
  std::string token_uri;
  static auto JsonFields() {
    return Fields(Field("type", &credDoc::type), Field("client_email", &credDoc::client_email),
                  Field("private_key", &credDoc::private_key), Field("token_uri", &credDoc::token_uri));
  }
};

// A missing expires_in leaves 0, which storeToken turns into an expiry already in the past, so
// such a token serves one call and is not reused.
struct tokenDoc {
  std::string access_token;
  double expires_in = 0;
  static auto JsonFields() {
    return Fields(Field("access_token", &tokenDoc::access_token), Field("expires_in", &tokenDoc::expires_in));
  }
};

// The JSON API sends 64-bit numbers as decimal strings, so size is text here and toAttrs parses
// it.
struct objDoc {
  std::string name;
  std::string contentType;
  std::string size;
  std::string updated;
  std::map<std::string, std::string> metadata;
  static auto JsonFields() {
    return Fields(Field("name", &objDoc::name), Field("contentType", &objDoc::contentType),
                  Field("size", &objDoc::size), Field("updated", &objDoc::updated),
                  Field("metadata", &objDoc::metadata));
  }
};

// One page of a listing. An empty nextPageToken means there are no further pages.
struct listDoc {
  std::vector<objDoc> items;
  std::vector<std::string> prefixes;
  std::string nextPageToken;
  static auto JsonFields() {
    return Fields(Field("items", &listDoc::items), Field("prefixes", &listDoc::prefixes),
                  Field("nextPageToken", &listDoc::nextPageToken));
  }
};

struct errReason {
  std::string reason;
  static auto JsonFields() { return Fields(Field("reason", &errReason::reason)); }
};
struct errInner {
  int64_t code = 0;
  std::string message;
  std::vector<errReason> errors;
  static auto JsonFields() {
    return Fields(Field("code", &errInner::code), Field("message", &errInner::message),
                  Field("errors", &errInner::errors));
  }
};
// The error body nests as {"error":{"code":…,"message":…,"errors":[{"reason":…}]}}. call takes the
// message from the inner object and the short code from the first entry of errors.
struct errDoc {
  errInner error;
  static auto JsonFields() { return Fields(Field("error", &errDoc::error)); }
};

// The defaults matter: an answer with neither field reads as not done and without a token, which
// Copy treats as an error.
struct rewriteDoc {
  bool done = false;
  std::string rewriteToken;
  static auto JsonFields() {
    return Fields(Field("done", &rewriteDoc::done), Field("rewriteToken", &rewriteDoc::rewriteToken));
  }
};

// Base64 in the URL alphabet without padding, as a JWT requires. The bytes FB FF encode to "+/8="
// and come out as "-_8".
std::string b64url(std::string_view bytes) {
  std::string s = utilz::Base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Signs data with SHA-256 and the PEM key. New calls it once as a trial, and token calls it for
// each new assertion. The key is parsed afresh on every call and freed on both the success and the
// failure path.
Result<std::string> signRS256(const std::string& pem, std::string_view data) {
  // The BIO reads pem in place without copying it, so pem must stay alive until BIO_free. The
  // parsed key does not depend on the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!pkey) return Unexpected(Error::New("google: the private key of the credentials is not a PEM key"));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig;
  size_t len = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest signature size in len. The
  // second call below does the signing.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call sets len to the real signature length, which may be below the reported
    // maximum.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  if (!ok) return Unexpected(Error::New("google: could not sign the token request"));
  return sig;
}

// An empty key adds no headers, so callers pass their key on without testing it. Copy calls this
// twice with different prefixes, once for the destination and once for the source.
void addKey(Headers& h, const std::string& key, const char* prefix = "x-goog-encryption-") {
  if (key.size() != 32) return;
  std::string p(prefix);
  h.emplace_back(p + "algorithm", "AES256");
  h.emplace_back(p + "key", utilz::Base64Encode(key));
  h.emplace_back(p + "key-sha256", utilz::Base64Encode(SHA256(key)));
}

// An updated time that does not parse leaves the default time instead of failing the whole object.
// The prefix field stays empty, since List returns sub-folders separately.
ObjectAttrs toAttrs(const objDoc& d) {
  ObjectAttrs a;
  a.name = d.name;
  a.contentType = d.contentType;
  a.size = utilz::ParseLeadingInt64(d.size);
  if (auto t = ParseRFC3339(d.updated)) a.updated = *t;
  a.metadata = d.metadata;
  return a;
}

// The path carries no query and no endpoint: callers put endpoint_ in front, Read appends
// "?alt=media" and Copy appends the rewrite target.
std::string objectPath(const std::string& bucket, const std::string& object) {
  return "/storage/v1/b/" + utilz::URIEscape(bucket) + "/o/" + utilz::URIEscape(object);
}

// Wraps the sink so the first byte (or the end of an empty body) announces the start of the read.
class startSink final : public Writer {
 public:
  // Both arguments are kept by reference, so the wrapper must not outlive them. Read holds it on
  // the stack for a single call.
  startSink(Writer& sink, const std::function<void()>& started) : sink_(sink), started_(started) {}
  IOResult Write(std::string_view data) override {
    // The HTTP layer hands data to a sink only for a successful status, so a refused read never
    // gets as far as this announcement.
    announce();
    IOResult r = sink_.Write(data);
    // Counts what the sink accepted, not what was offered, so a short write does not inflate the
    // total.
    n += r.n;
    if (r.err) err = r.err;
    return r;
  }
  void announce() {
    if (!announced_ && started_) started_();
    announced_ = true;
  }
  int64_t n = 0;
  Error err;

 private:
  Writer& sink_;
  const std::function<void()>& started_;
  bool announced_ = false;
};

}  // namespace

bool IsNotExist(const Error& err) { return Is(err, ErrObjectNotExist); }

// Credentials are looked for in order: the options, then the file named by the environment, then
// the metadata server. A failure at one step is returned and does not fall through to the next.
Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Client> c(new Client());
  // Clients with equal HTTP settings share one pool of connections.
  c->http_ = SharedClient(o.http);
  c->endpoint_ = o.endpoint.empty() ? std::string(DefaultEndpoint) : o.endpoint;
  while (!c->endpoint_.empty() && c->endpoint_.back() == '/') c->endpoint_.pop_back();
  c->metadataHost_ = o.metadataHost.empty() ? std::string(DefaultMetadataHost) : o.metadataHost;
  std::string doc = o.credentialsJSON;
  if (doc.empty()) {
    // A variable that is set but empty counts as unset.
    if (const char* f = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); f && *f) {
      auto text = platform::ReadFile(f);
      if (!text) return Unexpected(Errorf("google: could not read the credentials file %q", f));
      doc = std::move(*text);
    }
  }
  if (doc.empty()) return c;  // the metadata server answers for the machine's account
  credDoc cd;
  if (Error err = utilz::DecodeJSON(doc, cd)) return Unexpected(Errorf("google: malformed credentials: %w", err));
  if (cd.type != "service_account")
    return Unexpected(Errorf("google: unsupported credentials type %q (a service account is needed)", cd.type));
  if (cd.client_email.empty() || cd.private_key.empty() || cd.token_uri.empty())
    return Unexpected(Error::New("google: the credentials lack client_email, private_key or token_uri"));
  // A trial signature, thrown away, makes an unusable key fail here and not at the first request.
  if (auto probe = signRS256(cd.private_key, "probe"); !probe) return Unexpected(probe.error());
  c->email_ = cd.client_email;
  c->privateKeyPEM_ = cd.private_key;
  c->tokenURI_ = cd.token_uri;
  return c;
}

Client::~Client() = default;

// Requests obtain their token through token(), which checks closed_ first, so this flag is enough
// to refuse later calls. A request that already holds its token carries on.
Error Client::Close() {
  MutexLock lk(mu_);
  closed_ = true;
  token_.clear();
  return {};
}

// Returns the cached token while it is fresh, otherwise fetches one. The lock is released before
// the network request so that a slow token server does not block other callers; several tasks may
// therefore fetch at once, and the last answer stored stays in the cache.
Result<std::string> Client::token(const Context& ctx) const {
  {
    MutexLock lk(mu_);
    if (closed_) return Unexpected(Error::New("storage: client is closed"));
    if (!token_.empty() && Clock::now() < tokenExpiry_) return token_;
  }
  Request req;
  if (email_.empty()) {
    req.url = metadataHost_ + "/computeMetadata/v1/instance/service-accounts/default/token";
    // The metadata server refuses requests that lack this header.
    req.headers = {{"Metadata-Flavor", "Google"}};
  } else {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    // JWT times are whole seconds since the epoch. The assertion lasts an hour, the longest Google
    // accepts: iat 1700000000 gives exp 1700003600.
    auto claims = utilz::EncodeJSON(std::map<std::string, utilz::JsonValue>{
        {"iss", email_}, {"scope", std::string(Scope)}, {"aud", tokenURI_}, {"iat", now}, {"exp", now + 3600}});
    if (!claims) return Unexpected(claims.error());
    // The signature covers exactly this text, so the same string is sent below and the claims are
    // not encoded a second time.
    std::string unsigned_ = b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(*claims);
    auto sig = signRS256(privateKeyPEM_, unsigned_);
    if (!sig) return Unexpected(sig.error());
    // The grant type contains colons and is escaped; the assertion uses only base64url characters
    // and dots, which are legal in a form as they are.
    std::string form = "grant_type=" + utilz::URIEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                       "&assertion=" + unsigned_ + "." + b64url(*sig);
    req.method = "POST";
    req.url = tokenURI_;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = form;
    // Goes straight to Do, because call would ask token() for a token again and recurse.
    auto r = http_->Do(ctx, req);
    return storeToken(r, "google: token request", req);
  }
  auto r = http_->Do(ctx, req);
  return storeToken(r, "google: metadata server", req);
}
// Common end of both token requests: it turns a failure into an error labelled with what, or
// caches the new token and returns it.
Result<std::string> Client::storeToken(const Result<Response>& r, std::string_view what, const Request& req) const {
  if (!r) return Unexpected(Error::Wrap(std::string(what) + ": " + r.error().Message(), r.error()));
  if (!r->OK())
    return Unexpected(
        MakeHTTPError(what, HTTPError{r->status, "", r->body.substr(0, 512), req.method, RedactURL(req.url)}));
  tokenDoc td;
  if (Error err = utilz::DecodeJSON(r->body, td); err || td.access_token.empty())
    return Unexpected(Error::New("google: malformed token answer"));
  MutexLock lk(mu_);
  token_ = td.access_token;
  // The last minute of the lifetime is given up so that a token does not expire on its way to the
  // store: 3600 seconds allow reuse for 3540.
  tokenExpiry_ = Clock::now() + std::chrono::seconds(static_cast<int64_t>(td.expires_in)) - std::chrono::seconds(60);
  return token_;
}

// Sends an API request with the bearer token and turns unsuccessful statuses into errors. req is
// taken by value because the header is added to it. objectCall selects whether a 404 is reported
// as a missing object or a missing bucket.
Result<Response> Client::call(const Context& ctx, Request req, bool objectCall) const {
  auto tok = token(ctx);
  if (!tok) return Unexpected(tok.error());
  req.headers.emplace_back("Authorization", "Bearer " + *tok);
  auto r = http_->Do(ctx, req);
  if (!r) return r;
  // In a resumable upload 308 means "chunk received, send more". Write needs to see it, so it is
  // not an error here.
  if (r->OK() || r->status == 308) return r;
  // This works for reads with a sink too, since the body of a failed answer is kept in the
  // response and not written to the sink.
  errDoc ed;
  IgnoreError(utilz::DecodeJSON(r->body, ed),
              "an error body that does not decode leaves the status text as the message");
  HTTPError e;
  e.status = r->status;
  e.code = ed.error.errors.empty() ? std::string() : ed.error.errors.front().reason;
  e.message = ed.error.message;
  e.method = req.method;
  e.url = RedactURL(req.url);
  Error err = MakeHTTPError("googleapi:", std::move(e));
  // The sentinel is joined with the HTTP error, so callers can test for absence with IsNotExist
  // while the status and reason are kept.
  if (r->status == 404)
    return Unexpected(
        Error::Wrap((objectCall ? ErrObjectNotExist : ErrBucketNotExist).Message() + " (" + err.Message() + ")",
                    Error::Join({objectCall ? ErrObjectNotExist : ErrBucketNotExist, err})));
  return Unexpected(err);
}

Result<ObjectAttrs> Client::Attrs(const Context& ctx, const std::string& bucket, const std::string& object) const {
  Request req;
  req.url = endpoint_ + objectPath(bucket, object);
  auto r = call(ctx, req, true);
  if (!r) return Unexpected(r.error());
  objDoc d;
  if (Error err = utilz::DecodeJSON(r->body, d)) return Unexpected(Errorf("storage: malformed object: %w", err));
  return toAttrs(d);
}

// Fetches a single page. To go on, the caller repeats the query with pageToken set to the returned
// nextPageToken.
Result<ListPage> Client::List(const Context& ctx, const std::string& bucket, const ListQuery& q) const {
  std::string url = endpoint_ + "/storage/v1/b/" + utilz::URIEscape(bucket) + "/o?";
  std::string qs;
  // Empty values are left out altogether. Prefix "a" with page size 2 gives
  // "prefix=a&maxResults=2".
  auto add = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    qs += (qs.empty() ? "" : "&") + std::string(k) + "=" + utilz::URIEscape(v);
  };
  add("prefix", q.prefix);
  add("delimiter", q.delimiter);
  if (q.pageSize > 0) add("maxResults", std::to_string(q.pageSize));
  add("pageToken", q.pageToken);
  Request req;
  req.url = url + qs;
  auto r = call(ctx, req, false);
  if (!r) return Unexpected(r.error());
  listDoc d;
  if (Error err = utilz::DecodeJSON(r->body, d)) return Unexpected(Errorf("storage: malformed listing: %w", err));
  ListPage p;
  for (const auto& o : d.items) p.items.push_back(toAttrs(o));
  p.prefixes = std::move(d.prefixes);
  p.nextPageToken = std::move(d.nextPageToken);
  return p;
}

Result<int64_t> Client::Read(const Context& ctx, const std::string& bucket, const std::string& object, int64_t offset,
                             const std::string& key, Writer& sink, const std::function<void()>& started) const {
  Request req;
  req.url = endpoint_ + objectPath(bucket, object) + "?alt=media";
  // Offset 5 asks for "bytes=5-". Offset 0 sends no range, because a range on an empty object
  // cannot be satisfied and would be refused.
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  addKey(req.headers, key);
  startSink ss(sink, started);
  req.sink = &ss;
  auto r = call(ctx, req, true);
  if (!r) return Unexpected(r.error());
  // An empty body never reaches Write, so the start is announced here; after a body with data this
  // does nothing.
  ss.announce();
  // Counts the bytes from offset on, not the object's size: a 100-byte object read from 40 gives
  // 60. After a failure partway the sink keeps what it already received, and the caller gets only
  // the error.
  return ss.n;
}

// Opens an upload session with the object's metadata, then sends the source in chunks to the
// session's URL. One chunk is held in memory at a time.
Result<int64_t> Client::Write(const Context& ctx, const std::string& bucket, const std::string& object, Reader& src,
                              const WriteOptions& o) const {
  auto meta = utilz::EncodeJSON(std::map<std::string, utilz::JsonValue>{
      {"name", object},
      {"contentType", o.contentType.empty() ? utilz::JsonValue() : utilz::JsonValue(o.contentType)},
      {"metadata", [&] {
         utilz::JsonObject m;
         for (const auto& [k, v] : o.metadata) m.emplace(k, v);
         return m.empty() ? utilz::JsonValue() : utilz::JsonValue(std::move(m));
       }()}});
  if (!meta) return Unexpected(meta.error());
  Request start;
  start.method = "POST";
  start.url = endpoint_ + "/upload/storage/v1/b/" + utilz::URIEscape(bucket) +
              "/o?uploadType=resumable&name=" + utilz::URIEscape(object);
  start.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  addKey(start.headers, o.key);
  start.body = *meta;
  auto r = call(ctx, start, false);
  if (!r) return Unexpected(r.error());
  // Response header names are stored in lower case, so the lookup must use lower case as well.
  std::string session = r->Header("location");
  if (session.empty()) return Unexpected(Error::New("storage: the upload answer names no session"));

  // Google Cloud Storage takes chunks before the last only in multiples of 256 KiB, so a custom
  // chunkSize has to be one. The fallback is 8388608 bytes, 32 times that unit.
  const size_t chunk = static_cast<size_t>(o.chunkSize > 0 ? o.chunkSize : 8 << 20);
  std::string buf(chunk, '\0');
  int64_t sent = 0;
  for (;;) {
    IOResult rd = ReadFill(src, std::span<char>(buf.data(), buf.size()));
    // The end of the source may arrive together with data; those bytes then form the last chunk.
    const bool end = Is(rd.err, ErrEOF);
    // A failed source must not finish the upload, or a truncated object would appear. The cancel
    // uses Background() because ctx may be the very thing that ended, and Do refuses a finished
    // context.
    if (rd.err && !end) {
      Request cancel;
      cancel.method = "DELETE";
      cancel.url = session;
      IgnoreError(http_->Do(Background(), cancel),
                  "best effort: the read error is the one reported; an abandoned session expires by itself");
      return Unexpected(rd.err);
    }
    Request put;
    put.method = "PUT";
    put.url = session;
    put.body = std::string_view(buf.data(), static_cast<size_t>(rd.n));
    std::string range;
    if (end) {
      range = rd.n == 0 ? "bytes */" + std::to_string(sent)
                        : "bytes " + std::to_string(sent) + "-" + std::to_string(sent + rd.n - 1) + "/" +
                              std::to_string(sent + rd.n);
    } else {
      range = "bytes " + std::to_string(sent) + "-" + std::to_string(sent + rd.n - 1) + "/*";
    }
    put.headers = {{"Content-Range", range}};
    addKey(put.headers, o.key);
    auto pr = call(ctx, put, false);
    if (!pr) return Unexpected(pr.error());
    // Advanced only after the request, since the range above is built from the old value.
    sent += rd.n;
    if (end) {
      // After the final chunk 308 means the store still expects data, so the object does not exist
      // yet.
      if (pr->status == 308) return Unexpected(Error::New("storage: the upload was not completed by the store"));
      return sent;
    }
    // Before the end only 308 is valid; a plain success would mean the store closed the object
    // while data remained.
    if (pr->status != 308) return Unexpected(Error::New("storage: the store ended the upload early"));
  }
}

// Deleting a missing object is an error, which callers can recognise with IsNotExist.
Error Client::Delete(const Context& ctx, const std::string& bucket, const std::string& object) const {
  Request req;
  req.method = "DELETE";
  req.url = endpoint_ + objectPath(bucket, object);
  auto r = call(ctx, req, true);
  return r ? Error{} : r.error();
}

Error Client::Copy(const Context& ctx, const std::string& bucket, const std::string& src, const std::string& dst,
                   const std::string& key) const {
  // The rewrite token, not an access token; the name hides the method token() inside this
  // function.
  std::string token;
  // The store may copy only part of a large object per request. Each round repeats the same
  // request with the latest token until the answer says done.
  for (;;) {
    Request req;
    req.method = "POST";
    req.url = endpoint_ + objectPath(bucket, src) + "/rewriteTo/b/" + utilz::URIEscape(bucket) + "/o/" +
              utilz::URIEscape(dst);
    if (!token.empty()) req.url += "?rewriteToken=" + utilz::URIEscape(token);
    // The first set of headers encrypts the destination and the second lets the store decrypt the
    // source.
    addKey(req.headers, key);
    addKey(req.headers, key, "x-goog-copy-source-encryption-");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = "{}";
    auto r = call(ctx, req, true);
    if (!r) return r.error();
    rewriteDoc d;
    if (Error err = utilz::DecodeJSON(r->body, d)) return Errorf("storage: malformed rewrite answer: %w", err);
    if (d.done) return {};
    // Without a token the next round would start the copy from the beginning, possibly without
    // end.
    if (d.rewriteToken.empty()) return Error::New("storage: rewrite neither done nor resumable");
    token = d.rewriteToken;
  }
}

}  // namespace vorn::cloud::gcs
