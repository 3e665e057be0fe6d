// s3.cpp — Signature Version 4, the credential chain and the S3 object calls.
#include "cloud/s3.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "base/format.h"
#include "base/hex.h"
#include "cloud/util.h"
#include "utilz/base64.h"
#include "utilz/json.h"
#include "utilz/text.h"
#include "utilz/url.h"

namespace vorn::cloud::s3 {

namespace {

// Carries out S3 object operations over HTTP. Each operation fills a Call, and S3Client::call
// builds the URL from it, signs it with SignV4, sends it and turns answers outside 2xx into typed
// errors. The signing keys are cached under credMu_ and refreshed through cfg_.provider;
// ResolveCredentials is the chain that finds keys in the environment, files or metadata endpoints.
// A multipart upload runs in order: create, upload the parts, then complete with their ETags, or
// abort. With checksums on, CRC-32 values go out with uploads and are compared after whole-object
// reads.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The authority and escaped path of a URL.
void splitURL(const std::string& url, std::string& host, std::string& path, std::string& query) {
  auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  host = rest.substr(0, slash);
  std::string p = slash == std::string::npos ? "/" : rest.substr(slash);
  auto q = p.find('?');
  path = p.substr(0, q);
  query = q == std::string::npos ? "" : p.substr(q + 1);
}

// The prefix is a parameter because a copy may name two keys: one for the new object, and one,
// under the copy-source prefix, that lets the store decrypt the source. The key and its MD5 are
// expected in Base64 already, as SSECFromPassphrase makes them.
void addSSE(Headers& h, const SSEC& s, const char* prefix = "x-amz-server-side-encryption-customer-") {
  if (s.empty()) return;
  std::string p(prefix);
  h.emplace_back(p + "algorithm", s.algo);
  h.emplace_back(p + "key", s.key);
  h.emplace_back(p + "key-MD5", s.keyMD5);
}

// The JSON document that both the container and the instance endpoint answer with. The field names
// are the JSON keys, so renaming one here means keeping its string in JsonFields.
struct credDoc {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string Token;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("AccessKeyId", &credDoc::AccessKeyId),
                         Field("SecretAccessKey", &credDoc::SecretAccessKey), Field("Token", &credDoc::Token));
  }
};

// One section of an INI file ("[name]" or "[profile name]").
std::map<std::string, std::string> iniSection(const std::string& file, const std::string& name, bool config) {
  // A file that cannot be opened gives an empty map, which the caller treats like a missing
  // profile.
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line, current;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      current = trim(t.substr(1, t.size() - 2));
      // In the config file "[profile dev]" becomes "dev", while "[default]" has no such prefix and
      // stays as it is. The credentials file uses bare names, so config is false there.
      if (config && current.starts_with("profile ")) current = trim(current.substr(8));
      continue;
    }
    auto eq = t.find('=');
    // The split is at the first "=", so a secret such as "ab=cd" keeps its own. A key that appears
    // twice keeps its last value.
    if (current == name && eq != std::string::npos) out[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  return out;
}

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

Result<Credentials> fromJSONAnswer(const Result<Response>& r, std::string_view what) {
  if (!r) return Unexpected(Errorf("%s: %w", what, r.error()));
  if (!r->OK()) return Unexpected(Errorf("%s: status %d", what, r->status));
  credDoc d;
  // An answer that decodes but has no access key id is refused as well, since an empty access key
  // is what S3Client::credentials reads as "none yet".
  if (Error e = utilz::DecodeJSON(r->body, d); e || d.AccessKeyId.empty())
    return Unexpected(Errorf("%s: malformed credentials", what));
  return Credentials{d.AccessKeyId, d.SecretAccessKey, d.Token};
}

}  // namespace

namespace {

// The checksum headers want the four CRC bytes, highest first, in Base64. For the text "123456789"
// the CRC is 0xCBF43926, so the bytes CB F4 39 26 become "y/Q5Jg==".
std::string crcText(uLong crc) {
  const char be[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                      static_cast<char>(crc)};
  return utilz::Base64Encode(std::string_view(be, 4));
}

uLong crcAdd(uLong crc, std::string_view data) {
  while (!data.empty()) {
    // zlib takes the length as a 32-bit uInt, so larger data goes in steps of at most 1 GiB; 2.5
    // GiB takes three rounds. Empty data never reaches crc32, which would return its start value
    // for a null pointer and lose the running sum.
    const uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return crc;
}

// crcWriter passes a body on and keeps its running CRC-32.
class crcWriter final : public Writer {
 public:
  explicit crcWriter(Writer& sink) : sink_(sink) {}
  IOResult Write(std::string_view data) override {
    IOResult r = sink_.Write(data);
    // Only the bytes the sink reports as taken are counted, so the sum stays in step with the sink
    // after a short or failed write.
    crc_ = crcAdd(crc_, data.substr(0, static_cast<size_t>(r.n)));
    return r;
  }
  [[nodiscard]] std::string Base64() const { return crcText(crc_); }

 private:
  Writer& sink_;
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

}  // namespace

std::string ChecksumCRC32(std::string_view data) { return crcText(crcAdd(crc32(0L, Z_NULL, 0), data)); }

SSEC SSECFromPassphrase(std::string_view pass) {
  if (pass.empty()) return {};
  // SHA-256 turns a passphrase of any length into the 32 bytes AES-256 needs. The same passphrase
  // gives the same key each time, and changing this step would make objects stored earlier
  // unreadable.
  std::string key = SHA256(pass);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest covers the raw 32 key bytes, not their Base64 text, because the store checks it
  // against the decoded key.
  EVP_Digest(key.data(), key.size(), md, &len, EVP_md5(), nullptr);
  return SSEC{"AES256", utilz::Base64Encode(key), utilz::Base64Encode(std::string(reinterpret_cast<char*>(md), len))};
}

Result<Credentials> ResolveCredentials(const Context& ctx, const ChainSettings& s, Client& http) {
  // The first source with an access key wins, and its values are not mixed with those of another
  // source: a key from the environment takes its secret and token from there too.
  if (const char* ak = std::getenv("AWS_ACCESS_KEY_ID"); ak && *ak) {
    return Credentials{ak, envOr("AWS_SECRET_ACCESS_KEY", ""), envOr("AWS_SESSION_TOKEN", "")};
  }
  const std::string home = envOr("HOME", "");
  const std::string profile = envOr("AWS_PROFILE", "default");
  auto fromFile = [&](const std::string& file, bool config) -> std::optional<Credentials> {
    // The map is not const because operator[] adds an empty string for a missing key, which also
    // serves as the value of an absent session token.
    auto sec = iniSection(file, profile, config);
    if (sec["aws_access_key_id"].empty()) return std::nullopt;
    return Credentials{sec["aws_access_key_id"], sec["aws_secret_access_key"], sec["aws_session_token"]};
  };
  if (auto c = fromFile(envOr("AWS_SHARED_CREDENTIALS_FILE", home + "/.aws/credentials"), false)) return *c;
  if (auto c = fromFile(envOr("AWS_CONFIG_FILE", home + "/.aws/config"), true)) return *c;
  const std::string rel = envOr("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "");
  const std::string full = envOr("AWS_CONTAINER_CREDENTIALS_FULL_URI", "");
  // Once either variable is set, the container endpoint decides: its failure is returned and the
  // instance service is not tried.
  if (!rel.empty() || !full.empty()) {
    Request req;
    // The full URI wins when both are set; the relative one is appended to the configured
    // container endpoint.
    req.url = full.empty() ? s.containerEndpoint + rel : full;
    if (std::string tok = envOr("AWS_CONTAINER_AUTHORIZATION_TOKEN", ""); !tok.empty())
      req.headers.emplace_back("Authorization", tok);
    return fromJSONAnswer(http.Do(ctx, req), "container credentials");
  }
  // The instance metadata service (session token first).
  Request tokReq;
  // The token is asked for with a PUT and lives 21600 seconds, that is six hours, far longer than
  // the two requests below need it.
  tokReq.method = "PUT";
  tokReq.url = s.instanceEndpoint + "/latest/api/token";
  tokReq.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  auto tok = http.Do(ctx, tokReq);
  Headers auth;
  // Failing to get a token is no error here: the next requests then go out without the header,
  // which works where the metadata service still accepts requests without a token.
  if (tok && tok->OK()) auth.emplace_back("X-aws-ec2-metadata-token", tok->body);
  Request roleReq;
  roleReq.url = s.instanceEndpoint + "/latest/meta-data/iam/security-credentials/";
  roleReq.headers = auth;
  auto role = http.Do(ctx, roleReq);
  if (!role || !role->OK() || trim(role->body).empty())
    return Unexpected(
        Error::New("no valid credentials found in the environment, the shared files or instance metadata"));
  Request credReq;
  // The role listing is plain text with one name per line. The first name completes the URL, so
  // "my-role\n" leads to ".../security-credentials/my-role".
  credReq.url = roleReq.url + trim(role->body.substr(0, role->body.find('\n')));
  credReq.headers = auth;
  return fromJSONAnswer(http.Do(ctx, credReq), "instance credentials");
}

// Method, URL and the headers to be signed must be final before this call, as a later change to
// them makes the signature invalid. Headers are appended, not replaced, so a request is meant to
// be signed once.
void SignV4(Request& req, const Credentials& c, const std::string& region, const std::string& service, TimePoint now,
            const std::string& payloadHash) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The signature needs UTC. 7:08:09 on 5 March 2024 gives the stamp "20240305T070809Z" and the
  // day "20240305"; both come from the same tm, so they cannot fall on different days around
  // midnight.
  gmtime_r(&tt, &tm);
  char stamp[32], day[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  std::string host, path, query;
  splitURL(req.url, host, path, query);
  req.headers.emplace_back("Host", host);
  req.headers.emplace_back("x-amz-date", stamp);
  req.headers.emplace_back("x-amz-content-sha256", payloadHash);
  if (!c.sessionToken.empty()) req.headers.emplace_back("x-amz-security-token", c.sessionToken);

  // The query as sent is already encoded; it only needs sorting (and "k=" for a bare key).
  std::vector<std::string> pairs;
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string p(q.substr(0, amp));
    if (p.find('=') == std::string::npos) p += "=";
    if (!p.empty()) pairs.push_back(p);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
  }
  // The store sorts the parameters before it computes its own signature, so the order in the URL
  // does not matter: "uploadId=x&partNumber=2" is signed as "partNumber=2&uploadId=x".
  std::sort(pairs.begin(), pairs.end());
  std::string canonQuery;
  for (size_t i = 0; i < pairs.size(); ++i) canonQuery += (i ? "&" : "") + pairs[i];

  // The map provides what the canonical form asks for, lower-case names in byte order, each once.
  // Of a repeated header the last value is signed.
  std::map<std::string, std::string> signedH;
  for (const auto& [k, v] : req.headers) {
    std::string lk = ToLower(k);
    // Headers outside this list, such as Cache-Control, are sent but not signed. The x-amz- rule
    // covers the checksum, encryption and copy headers the object calls add.
    if (lk == "host" || lk.starts_with("x-amz-") || lk == "content-type" || lk == "content-md5" || lk == "range")
      signedH[lk] = trim(v);
  }
  std::string canonHeaders, signedNames;
  for (const auto& [k, v] : signedH) {
    // Each header line ends in its own newline, so the further "\n" after canonHeaders below
    // yields the blank line the format requires.
    canonHeaders += k + ":" + v + "\n";
    signedNames += (signedNames.empty() ? "" : ";") + k;
  }
  const std::string canon =
      req.method + "\n" + path + "\n" + canonQuery + "\n" + canonHeaders + "\n" + signedNames + "\n" + payloadHash;
  const std::string scope = std::string(day) + "/" + region + "/" + service + "/aws4_request";
  const std::string sts = "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" + scope + "\n" + HexEncode(SHA256(canon));
  // Each HMAC result is the key of the next, which ties the signing key to the day, region and
  // service. These must be the same values, in the same order, as in the scope, or the store
  // derives another key.
  std::string k = HMACSHA256("AWS4" + c.secret, day);
  k = HMACSHA256(k, region);
  k = HMACSHA256(k, service);
  k = HMACSHA256(k, "aws4_request");
  req.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + c.accessKey + "/" + scope +
                                                ", SignedHeaders=" + signedNames +
                                                ", Signature=" + HexEncode(HMACSHA256(k, sts)));
}

Credentials S3Client::credentials(const Context& ctx) const {
  // The lock is held while the provider runs, so concurrent calls wait for one refresh instead of
  // each starting their own.
  MutexLock lock(credMu_);
  // Without credentials yet (a client made without asking the chain), the first call asks.
  if (cfg_.provider && (creds_.accessKey.empty() || Clock::now() - fetched_ >= cfg_.refreshEvery)) {
    // A failed refresh keeps the credentials already held.
    if (auto c = cfg_.provider(ctx)) creds_ = *c;
    // The time is set after a failure too, so the provider is asked again only after refreshEvery,
    // unless there is still no access key; then the next call asks.
    fetched_ = Clock::now();
  }
  return creds_;
}

Result<Response> S3Client::call(const Context& ctx, Call c) const {
  std::string base = cfg_.endpoint.empty() ? "https://s3." + cfg_.region + ".amazonaws.com" : cfg_.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url;
  if (cfg_.pathStyle || c.bucket.empty()) {
    url = base + (c.bucket.empty() ? "" : "/" + utilz::URIEscape(c.bucket));
  } else {
    auto scheme = base.find("://");
    url = base.substr(0, scheme + 3) + c.bucket + "." + base.substr(scheme + 3);
  }
  // The slash is added for an empty key too, so a listing of the bucket goes to "/" or "/b/".
  url += "/" + utilz::URIEscape(c.key, true);
  std::string q;
  // Names and values are escaped here once, and SignV4 signs the query as it finds it, without
  // escaping again.
  for (const auto& [k, v] : c.query) q += (q.empty() ? "" : "&") + utilz::URIEscape(k) + "=" + utilz::URIEscape(v);
  if (!q.empty()) url += "?" + q;
  Request req;
  req.method = c.method;
  req.url = std::move(url);
  req.headers = std::move(c.headers);
  // The body is a view, not a copy, so the caller's bytes must stay in place until this call
  // returns.
  req.body = c.body;
  req.sink = c.sink;
  // Signing comes last, when method, URL and headers are complete. The payload hash covers the
  // whole body, which is why bodies are passed in memory here and not through a Reader.
  SignV4(req, credentials(ctx), cfg_.region, "s3", Clock::now(), HexEncode(SHA256(c.body)));
  auto r = http_->Do(ctx, req);
  if (cfg_.logger) {
    cfg_.logger("DEBUG", r ? Sprintf("%s %s: %d", req.method, RedactURL(req.url), r->status)
                           : Sprintf("%s %s: %s", req.method, RedactURL(req.url), r.error().Message()));
  }
  if (!r) return r;
  if (!r->OK()) {
    XMLErrorBody xb = ParseXMLError(r->body);
    HTTPError e{r->status, xb.code, xb.message, req.method, RedactURL(req.url)};
    // An answer to HEAD has no body to parse, so a missing object would otherwise carry no service
    // code.
    if (e.code.empty() && r->status == 404) e.code = "NotFound";
    return Unexpected(MakeHTTPError("s3", std::move(e)));
  }
  return r;
}

Result<ListResult> S3Client::ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                           const std::string& delimiter, int maxKeys, const std::string& token) const {
  Call c;
  c.bucket = bucket;
  c.query = {{"list-type", "2"}};
  if (!prefix.empty()) c.query.emplace_back("prefix", prefix);
  if (!delimiter.empty()) c.query.emplace_back("delimiter", delimiter);
  // Zero or less leaves the page size to the store.
  if (maxKeys > 0) c.query.emplace_back("max-keys", std::to_string(maxKeys));
  if (!token.empty()) c.query.emplace_back("continuation-token", token);
  auto r = call(ctx, std::move(c));
  if (!r) return Unexpected(r.error());
  pugi::xml_document doc;
  if (!doc.load_buffer(r->body.data(), r->body.size())) return Unexpected(Error::New("s3: malformed listing"));
  pugi::xml_node root = doc.child("ListBucketResult");
  ListResult out;
  for (pugi::xml_node n : root.children("Contents")) {
    ObjectInfo o;
    o.key = n.child_value("Key");
    o.size = utilz::ParseLeadingInt64(n.child_value("Size"));
    if (auto t = ParseRFC3339(n.child_value("LastModified"))) o.lastModified = *t;
    o.etag = n.child_value("ETag");
    out.contents.push_back(std::move(o));
  }
  for (pugi::xml_node n : root.children("CommonPrefixes")) out.commonPrefixes.emplace_back(n.child_value("Prefix"));
  // The token is set only when more pages follow. A caller passes it back to get the next page and
  // stops when it is empty.
  if (std::string_view(root.child_value("IsTruncated")) == "true")
    out.nextToken = root.child_value("NextContinuationToken");
  return out;
}

Result<ObjectInfo> S3Client::HeadObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                        const SSEC& sse) const {
  Call c;
  c.method = "HEAD";
  c.bucket = bucket;
  c.key = key;
  addSSE(c.headers, sse);
  auto r = call(ctx, std::move(c));
  if (!r) return Unexpected(r.error());
  ObjectInfo o;
  o.key = key;
  // HEAD returns no body, so the size comes from the Content-Length header, which tells what a GET
  // would send.
  o.size = utilz::ParseLeadingInt64(r->Header("content-length"));
  o.contentType = r->Header("content-type");
  // This header uses the HTTP date format, whereas listings carry RFC 3339 times; hence the
  // different parser.
  if (auto t = ParseHTTPDate(r->Header("last-modified"))) o.lastModified = *t;
  o.etag = r->Header("etag");
  return o;
}

Result<int64_t> S3Client::GetObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                    int64_t start, int64_t end, const SSEC& sse, Writer& sink) const {
  Call c;
  c.bucket = bucket;
  c.key = key;
  // Both ends are inclusive and a negative end means up to the last byte: 0 and 99 ask for
  // "bytes=0-99", 100 and -1 for "bytes=100-". Start 0 with end -1 sends no Range at all.
  if (start > 0 || end >= 0)
    c.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-" + (end >= 0 ? std::to_string(end) : ""));
  addSSE(c.headers, sse);
  // A stored checksum covers the complete object, so it cannot be compared with the bytes of a
  // range.
  const bool whole = start <= 0 && end < 0;
  if (cfg_.checksums && whole) c.headers.emplace_back("x-amz-checksum-mode", "ENABLED");
  // The CRC-32 of what arrives is kept only where it is checked: whole objects with checksums on.
  const bool check = cfg_.checksums && whole;
  crcWriter crc(sink);
  // Data passes through the counter, then the CRC writer when checking, then the caller's sink. By
  // the time a mismatch can be noticed the sink already has the bytes, so on an error the caller
  // must discard what it received.
  CountingWriter cw(check ? static_cast<Writer&>(crc) : sink);
  c.sink = &cw;
  auto r = call(ctx, std::move(c));
  if (!r) return Unexpected(r.error());
  // A stored checksum of the whole object (not one of parts, "...-N") must match what arrived.
  if (const std::string want = r->Header("x-amz-checksum-crc32");
      check && !want.empty() && want.find('-') == std::string::npos && want != crc.Base64())
    return Unexpected(Errorf("s3: checksum mismatch reading %q: stored %s, received %s", key, want, crc.Base64()));
  return cw.n;
}

Error S3Client::PutObject(const Context& ctx, const std::string& bucket, const std::string& key, std::string_view body,
                          const PutOptions& o) const {
  Call c;
  c.method = "PUT";
  c.bucket = bucket;
  c.key = key;
  c.body = body;
  if (!o.contentType.empty()) c.headers.emplace_back("Content-Type", o.contentType);
  if (!o.cacheControl.empty()) c.headers.emplace_back("Cache-Control", o.cacheControl);
  addSSE(c.headers, o.sse);
  if (cfg_.checksums) {
    // This lets the store compare the body with the sum and refuse a damaged upload. The header
    // must be added before call, which signs it.
    c.headers.emplace_back("x-amz-checksum-crc32", ChecksumCRC32(body));
    c.headers.emplace_back("x-amz-sdk-checksum-algorithm", "CRC32");
  }
  auto r = call(ctx, std::move(c));
  return r ? Error{} : r.error();
}

Error S3Client::CopyObject(const Context& ctx, const std::string& bucket, const std::string& srcKey,
                           const std::string& dstKey, const SSEC& srcSSE, const PutOptions& dst) const {
  Call c;
  c.method = "PUT";
  c.bucket = bucket;
  c.key = dstKey;
  c.headers.emplace_back("x-amz-copy-source", utilz::URIEscape(bucket) + "/" + utilz::URIEscape(srcKey, true));
  if (!dst.contentType.empty()) {
    c.headers.emplace_back("Content-Type", dst.contentType);
    // The store takes the new content type only with REPLACE; with COPY it would keep the
    // source's.
    c.headers.emplace_back("x-amz-metadata-directive", "REPLACE");
  } else {
    // The copy keeps the source's stored metadata, its content type included.
    c.headers.emplace_back("x-amz-metadata-directive", "COPY");
  }
  if (!dst.cacheControl.empty()) c.headers.emplace_back("Cache-Control", dst.cacheControl);
  addSSE(c.headers, dst.sse);
  // The source key may differ from the destination's, so a copy can also change an object's
  // encryption key.
  addSSE(c.headers, srcSSE, "x-amz-copy-source-server-side-encryption-customer-");
  auto r = call(ctx, std::move(c));
  if (!r) return r.error();
  // A copy can fail after its 200 answer has begun: the body then holds an error document.
  XMLErrorBody xb = ParseXMLError(r->body);
  if (!xb.code.empty())
    return MakeHTTPError("s3", HTTPError{200, xb.code, xb.message, "PUT", RedactURL(cfg_.endpoint)});
  return {};
}

Error S3Client::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key) const {
  Call c;
  c.method = "DELETE";
  c.bucket = bucket;
  c.key = key;
  // S3 reports success for a key that does not exist, so deleting twice is no error.
  auto r = call(ctx, std::move(c));
  return r ? Error{} : r.error();
}

Result<std::string> S3Client::CreateMultipartUpload(const Context& ctx, const std::string& bucket,
                                                    const std::string& key, const PutOptions& o) const {
  Call c;
  c.method = "POST";
  c.bucket = bucket;
  c.key = key;
  // The empty value is sent as "uploads=", the same form SignV4 signs.
  c.query = {{"uploads", ""}};
  // Content type, cache control and encryption belong to the finished object and are fixed here;
  // CompleteMultipartUpload does not send them again.
  if (!o.contentType.empty()) c.headers.emplace_back("Content-Type", o.contentType);
  if (!o.cacheControl.empty()) c.headers.emplace_back("Cache-Control", o.cacheControl);
  addSSE(c.headers, o.sse);
  if (cfg_.checksums) c.headers.emplace_back("x-amz-checksum-algorithm", "CRC32");
  auto r = call(ctx, std::move(c));
  if (!r) return Unexpected(r.error());
  pugi::xml_document doc;
  doc.load_buffer(r->body.data(), r->body.size());
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  // pugixml returns empty text for a missing node, so an empty body or another document ends here
  // as well.
  if (id.empty()) return Unexpected(Error::New("s3: the store named no upload id"));
  return id;
}

Result<std::string> S3Client::UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                         const std::string& uploadId, int part, std::string_view body, const SSEC& sse,
                                         std::string* checksum) const {
  Call c;
  c.method = "PUT";
  c.bucket = bucket;
  c.key = key;
  c.query = {{"partNumber", std::to_string(part)}, {"uploadId", uploadId}};
  c.body = body;
  // The parts need the same customer key the upload was created with.
  addSSE(c.headers, sse);
  if (cfg_.checksums) {
    std::string sum = ChecksumCRC32(body);
    c.headers.emplace_back("x-amz-checksum-crc32", sum);
    c.headers.emplace_back("x-amz-sdk-checksum-algorithm", "CRC32");
    // The sum is handed out before the request is sent, so it is meaningful only when the call
    // succeeds. With checksums off, the caller's string is left untouched.
    if (checksum) *checksum = std::move(sum);
  }
  auto r = call(ctx, std::move(c));
  if (!r) return Unexpected(r.error());
  // The ETag has to be kept with its part number, because CompleteMultipartUpload must list both.
  return r->Header("etag");
}

Error S3Client::CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                        const std::string& uploadId,
                                        const std::vector<std::pair<int, std::string>>& parts,
                                        const std::vector<std::string>& checksums) const {
  std::string xml = "<CompleteMultipartUpload>";
  // Parts are written in the order given, and S3 expects ascending part numbers. A checksum
  // belongs to the part at the same index, not to the part number: checksums[0] goes with parts[0]
  // even if that is part 5. A short list or an empty entry just leaves the element out.
  for (size_t i = 0; i < parts.size(); ++i) {
    xml += "<Part><PartNumber>" + std::to_string(parts[i].first) + "</PartNumber><ETag>" + parts[i].second + "</ETag>";
    if (i < checksums.size() && !checksums[i].empty()) xml += "<ChecksumCRC32>" + checksums[i] + "</ChecksumCRC32>";
    xml += "</Part>";
  }
  xml += "</CompleteMultipartUpload>";
  Call c;
  c.method = "POST";
  c.bucket = bucket;
  c.key = key;
  c.query = {{"uploadId", uploadId}};
  // Call holds only a view, so xml has to outlive the call below.
  c.body = xml;
  c.headers.emplace_back("Content-Type", "application/xml");
  auto r = call(ctx, std::move(c));
  if (!r) return r.error();
  // Joining the parts can take long, and the store may send its 200 before it is done; a failure
  // then shows only as an error document in the body.
  XMLErrorBody xb = ParseXMLError(r->body);
  if (!xb.code.empty()) return MakeHTTPError("s3", HTTPError{200, xb.code, xb.message, "POST", key});
  return {};
}

Error S3Client::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                     const std::string& uploadId) const {
  Call c;
  c.method = "DELETE";
  c.bucket = bucket;
  c.key = key;
  c.query = {{"uploadId", uploadId}};
  // Until an upload is completed or aborted, S3 keeps its uploaded parts in storage, so a caller
  // that gives up should end with this call.
  auto r = call(ctx, std::move(c));
  return r ? Error{} : r.error();
}

}  // namespace vorn::cloud::s3
