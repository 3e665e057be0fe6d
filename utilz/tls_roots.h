// tls_roots.h — where the node's TLS clients find the certificates they trust.
//
// Every TLS client of the node (object stores, the release channel, message brokers, script
// clients) trusts one set of roots: the system's bundle, replaced by the file named in
// SSL_CERT_FILE and the hashed folder named in SSL_CERT_DIR when those are set, each on its own,
// as OpenSSL's own clients do. The variables are read at each call, so a client made later sees a
// changed environment.
#pragma once

#include <string>

namespace vorn::utilz {

// TrustedRoots names the replacements of the system's roots; an empty field keeps the system's.
struct TrustedRoots {
  std::string caFile;  // SSL_CERT_FILE
  std::string caDir;   // SSL_CERT_DIR
};

// TrustedRootsFromEnv reads SSL_CERT_FILE and SSL_CERT_DIR (an empty value counts as unset).
[[nodiscard]] TrustedRoots TrustedRootsFromEnv();

// UseTrustedRoots sets a libcurl easy handle's CA file and folder from TrustedRootsFromEnv, so
// that libcurl (which keeps a built-in bundle path of its own) follows the same rule.
void UseTrustedRoots(void* curlEasy);

}  // namespace vorn::utilz
