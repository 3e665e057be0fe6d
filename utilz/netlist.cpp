/*
 * Parses addresses, networks and host:port texts, keeps an allow list of addresses and checks
 * certificates against a pool of CAs. ParseIP is the base of the address half: ParseCIDR, Contains
 * and IsLoopbackHost work on the 16 bytes it fills in, and IsValidBinding must accept a text
 * before ParseListenAddress splits it. The list's two tables share one lock, and addLocked fills
 * them for both Add and AtomicReset. In the certificate half, DER or PEM bytes become shared X509
 * handles, which VerifyChainToCA puts into an OpenSSL store built for that one call.
 */
#include "utilz/netlist.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "utilz/listen_address.h"
#include "utilz/text.h"

namespace vorn::utilz {

namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<uint8_t, 16>& a) { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), a.begin()); }

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so a later failure
// is not blamed on a leftover; the fallback serves when the queue is empty.
std::string openSSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

bool ParseIP(std::string_view text, std::array<uint8_t, 16>& out, bool& is_v4) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out = {};
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), out.begin());
    std::memcpy(out.data() + 12, &a4, 4);
    is_v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    is_v4 = false;
    return true;
  }
  return false;
}

bool ParseCIDR(std::string_view text, IPNetwork& out) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view bitsText = text.substr(slash + 1);
  // Three digits at most keep the sum below 1000, so it cannot overflow. A leading zero is
  // refused, but a lone one is not: /08 fails and /0 passes.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) return false;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  std::array<uint8_t, 16> a{};
  bool v4 = false;
  if (!ParseIP(text.substr(0, slash), a, v4)) return false;
  // The limit depends on the family, so it waits until the address is parsed: /33 is too long for
  // IPv4 but fine for IPv6.
  if (bits > (v4 ? 32 : 128)) return false;
  IPNetwork n;
  n.v4 = v4;
  n.bits = bits;
  if (v4)
    std::copy(a.begin() + 12, a.end(), n.addr.begin());
  else
    n.addr = a;
  int total = v4 ? 4 : 16;
  for (int i = 0; i < total; ++i) {
    int keep = std::max(0, std::min(8, bits - i * 8));
    n.addr[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
  }
  // Written only after every check, so a refused text leaves the caller's network as it was.
  out = n;
  return true;
}

bool IsIPorNetwork(std::string_view text) {
  IPNetwork n;
  if (ParseCIDR(text, n)) return true;
  std::array<uint8_t, 16> a{};
  bool v4;
  return ParseIP(text, a, v4);
}

std::unique_ptr<IPNetList> NewIPNetList() { return std::make_unique<IPNetList>(); }

// Two spellings of one network make two entries, and its addresses keep matching until both are
// removed.
void IPNetList::addLocked(const std::string& item) {
  IPNetwork n;
  if (ParseCIDR(item, n)) {
    cidrs_[item] = n;
    return;
  }
  std::array<uint8_t, 16> a{};
  bool v4;
  if (ParseIP(item, a, v4)) ips_.insert(item);
}

void IPNetList::Add(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    WriterLock lock(mu_);
    addLocked(item);
  }
}

void IPNetList::AtomicReset(const std::vector<std::string>& items) {
  WriterLock lock(mu_);
  ips_.clear();
  cidrs_.clear();
  // mu_ is already held here, so the refill goes through addLocked rather than Add, which takes
  // the lock itself.
  for (const auto& item : items) addLocked(item);
}

void IPNetList::Clear() {
  WriterLock lock(mu_);
  ips_.clear();
  cidrs_.clear();
}

void IPNetList::Remove(const std::vector<std::string>& items) {
  WriterLock lock(mu_);
  for (const auto& item : items) {
    ips_.erase(item);
    cidrs_.erase(item);
  }
}

bool IPNetList::IsEmpty() const {
  ReaderLock lock(mu_);
  return ips_.empty() && cidrs_.empty();
}

bool IPNetList::Contains(std::string_view ip) const {
  std::array<uint8_t, 16> a{};
  bool v4 = false;
  if (!ParseIP(ip, a, v4)) return false;
  bool asV4 = v4 || isMapped(a);
  ReaderLock lock(mu_);
  // This compares spelling, not value: with 2001:DB8::1 listed, 2001:db8::1 is not found here and
  // can match only through a network.
  if (ips_.find(ip) != ips_.end()) return true;
  for (const auto& [text, n] : cidrs_) {
    if (n.v4 != asV4) continue;
    const uint8_t* addr = asV4 ? a.data() + 12 : a.data();
    bool in = true;
    for (int i = 0; i < (n.v4 ? 4 : 16) && in; ++i) {
      int keep = std::max(0, std::min(8, n.bits - i * 8));
      uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
      in = (addr[i] & mask) == n.addr[i];
    }
    if (in) return true;
  }
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = host.find_first_not_of(ws);
  if (b == std::string_view::npos) return false;
  host = host.substr(b, host.find_last_not_of(ws) - b + 1);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (h.empty()) return false;
  // Brackets are stripped for the address check only. The name check below still uses h, so
  // "[localhost]" is refused.
  std::string_view inner = h;
  while (!inner.empty() && (inner.front() == '[' || inner.front() == ']')) inner.remove_prefix(1);
  while (!inner.empty() && (inner.back() == '[' || inner.back() == ']')) inner.remove_suffix(1);
  std::array<uint8_t, 16> a{};
  bool v4 = false;
  if (ParseIP(inner, a, v4)) {
    if (v4 || isMapped(a)) return a[12] == 127;
    static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a == kLoop;
  }
  constexpr std::string_view suffix = ".localhost";
  // A name must have something before the suffix: "api.localhost" passes, a bare ".localhost" does
  // not.
  return h == "localhost" ||
         (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0);
}

bool IsValidBinding(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hp.size()) return false;
    // The first closing bracket must stand right before the last colon. "[::1]:7993" has them at 4
    // and 5; in "[::1]]:7993" the colon is at 6, so it is refused.
    if (end + 1 != i) return false;
    j = 1;
    k = end + 1;
  } else {
    if (hp.substr(0, i).find(':') != std::string_view::npos) return false;
  }
  // j and k step past the one bracket pair already matched, so another bracket found from there
  // on, even in the port, refuses the text.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  return true;
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  // Every refusal of IsValidBinding gets this wording, including "::1:7993", where the host has
  // unbracketed colons.
  if (!IsValidBinding(text)) return Unexpected(Errorf("listen tcp %s: missing port in address", text));
  const size_t colon = text.rfind(':');
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port = text.substr(colon + 1);
  ListenAddress out{host.empty() ? "0.0.0.0" : std::string(host), 0};
  if (port.empty()) return out;
  // Checking for digits first refuses signs and blanks, so "-1" ends here and the number below
  // cannot be negative.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return Unexpected(Errorf("listen tcp %s: address %s: invalid port", text, port));
  auto n = ParseInt64(port);  // five digits at most: always a number
  if (!n || *n > 65535) return Unexpected(Errorf("listen tcp %s: address %s: invalid port", text, port));
  out.port = static_cast<int>(*n);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Certificates

Result<Certificate> Certificate::ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return Unexpected(Error::New(openSSLError("malformed certificate")));
  // d2i_X509 moves p just past the certificate it read, so p short of the end means extra bytes.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return Unexpected(Error::New("x509: trailing data"));
  }
  return Certificate(std::shared_ptr<x509_st>(x, X509_free));
}

Result<std::vector<Certificate>> Certificate::ParsePEM(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so pem must stay alive until the loop is done.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<Certificate> out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    out.emplace_back(std::shared_ptr<x509_st>(x, X509_free));
  // Even the normal end of the text queues an error, as the next read finds no start line; left
  // there, it could surface in a later openSSLError.
  ERR_clear_error();
  BIO_free(bio);
  if (out.empty()) return Unexpected(Error::New("no certificate found in PEM data"));
  return out;
}

std::string Certificate::Subject() const {
  if (!x509_) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(x509_.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the copy must come before BIO_free.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

std::string Certificate::DER() const {
  if (!x509_) return "";
  // A null buf makes i2d_X509 allocate the output, which is then ours to free.
  unsigned char* buf = nullptr;
  int n = i2d_X509(x509_.get(), &buf);
  if (n <= 0) return "";
  std::string s(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return s;
}

Error CertPool::AddPEM(std::string_view pem) {
  auto certs = Certificate::ParsePEM(pem);
  // Nothing has been added at this point, so a failed call leaves the pool unchanged.
  if (!certs) return certs.error();
  for (auto& c : *certs) certs_.push_back(std::move(c));
  return {};
}

VerifiedCert VerifyChainToCA(std::string_view der, const CertPool& pool) {
  VerifiedCert out;
  auto parsed = Certificate::ParseDER(der);
  if (!parsed) {
    out.err = Errorf("parse peer certificate: %w", parsed.error());
    return out;
  }
  out.cert = *parsed;
  X509* x = out.cert.get();
  // X509_cmp_current_time gives 0 for a time it cannot read, and both comparisons count that as a
  // failure. Checking dates before the chain gives expiry its own message.
  if (X509_cmp_current_time(X509_get0_notBefore(x)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(x)) <= 0) {
    out.err = Error::New("peer certificate is not valid yet or has expired");
    return out;
  }
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to each certificate, so freeing it below leaves the pool's
  // handles valid.
  for (const auto& c : pool.Certs()) X509_STORE_add_cert(store, c.get());
  // Every pool certificate is an anchor, as for a root pool; no intermediates are offered.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::string reason;
  bool ok = false;
  if (X509_STORE_CTX_init(ctx, store, x, nullptr) == 1) {
    // The result can also be negative, so only exactly 1 counts as verified.
    ok = X509_verify_cert(ctx) == 1;
    if (!ok) reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  } else {
    reason = openSSLError("could not set up the chain check");
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  if (!ok) out.err = Errorf("peer certificate was not issued by a known CA: %w", Error::New(reason));
  return out;
}

}  // namespace vorn::utilz
