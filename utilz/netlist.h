// netlist.h — IP allow lists and address checks.
//
// An IP address is IPv4 in dotted-decimal form (a part with a leading zero refused) or IPv6 in
// any RFC 4291 form; no blanks, brackets, zone or port. A CIDR network is an address, "/" and a
// prefix length. IPNetList keeps single addresses by their text as added and networks parsed.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

struct x509_st;

namespace vorn::utilz {

// A parsed network: the address with its host bits cleared and the prefix length.
struct IPNetwork {
  bool v4 = false;
  std::array<uint8_t, 16> addr{};  // v4 networks use the first 4 bytes
  int bits = 0;
};

// IPNetList is a set of single addresses and networks, safe for any number of tasks: Contains and
// IsEmpty read under a shared lock, the changes take the exclusive lock.
class IPNetList {
 public:
  IPNetList() = default;

  // Add adds each text: a network, else an address, else it is skipped without a report. The
  // lock is taken once per text, so a reader may see a batch half added.
  void Add(const std::vector<std::string>& items);
  // AtomicReset replaces the whole content under one hold of the lock.
  void AtomicReset(const std::vector<std::string>& items);
  void Clear();
  // Remove deletes each text from both tables by its exact text.
  void Remove(const std::vector<std::string>& items);
  [[nodiscard]] bool IsEmpty() const;
  // Contains: the text is an address that is listed by its exact text, or lies in a listed network
  // (an IPv4-mapped IPv6 address counts as its IPv4 address).
  [[nodiscard]] bool Contains(std::string_view ip) const;

 private:
  void addLocked(const std::string& item) REQUIRES(mu_);
  mutable SharedMutex mu_;
  std::set<std::string, std::less<>> ips_ GUARDED_BY(mu_);  // single addresses, keyed by their text as added
  std::map<std::string, IPNetwork> cidrs_ GUARDED_BY(mu_);  // networks, keyed by their text as added
};

// NewIPNetList gives an empty list.
[[nodiscard]] std::unique_ptr<IPNetList> NewIPNetList();

// ParseIP reads an address into 16 bytes (IPv4 as IPv4-mapped IPv6); false when it is none.
[[nodiscard]] bool ParseIP(std::string_view text, std::array<uint8_t, 16>& out, bool& is_v4);
// ParseCIDR reads a network; false when the text is none.
[[nodiscard]] bool ParseCIDR(std::string_view text, IPNetwork& out);

[[nodiscard]] bool IsIPorNetwork(std::string_view text);
// IsLoopbackHost: 127.0.0.0/8, ::1 or IPv4-mapped 127.0.0.0/8 (brackets allowed), or the name
// "localhost" or one ending in ".localhost"; trimmed, one trailing "." dropped, any case.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);
// IsValidBinding: the text splits into a host and a port at its last colon; a host holding colons
// must be bracketed ("[::1]:7993"); the host may be empty; the port is not checked to be a number.
[[nodiscard]] bool IsValidBinding(std::string_view text);

// A parsed X.509 certificate.
class Certificate {
 public:
  Certificate() = default;
  explicit Certificate(std::shared_ptr<x509_st> x) : x509_(std::move(x)) {}
  // ParseDER reads one DER certificate (trailing bytes refused).
  static Result<Certificate> ParseDER(std::string_view der);
  // ParsePEM reads every certificate of a PEM text.
  static Result<std::vector<Certificate>> ParsePEM(std::string_view pem);
  explicit operator bool() const noexcept { return x509_ != nullptr; }
  // Subject in the one-line RFC 2253 form ("CN=node,O=Example").
  [[nodiscard]] std::string Subject() const;
  [[nodiscard]] std::string DER() const;
  x509_st* get() const noexcept { return x509_.get(); }

 private:
  std::shared_ptr<x509_st> x509_;
};

// A set of trusted CA certificates. Every certificate in it is a trust anchor.
class CertPool {
 public:
  void Add(const Certificate& c) { certs_.push_back(c); }
  // AddPEM adds every certificate of a PEM text.
  [[nodiscard]] Error AddPEM(std::string_view pem);
  const std::vector<Certificate>& Certs() const noexcept { return certs_; }

 private:
  std::vector<Certificate> certs_;
};

struct VerifiedCert {
  Certificate cert;  // set whenever the bytes parsed, also alongside an error
  Error err;
};

// VerifyChainToCA parses a DER certificate, checks that now lies in its validity period and that
// it chains directly to a certificate of the pool (any key usage, no host name; the system's
// trust store is never consulted). Failures: "parse peer certificate: %w" (no certificate),
// "peer certificate is not valid yet or has expired", "peer certificate was not issued by a known
// CA: %w" (both with the parsed certificate).
[[nodiscard]] VerifiedCert VerifyChainToCA(std::string_view der, const CertPool& pool);

}  // namespace vorn::utilz
