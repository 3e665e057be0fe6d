// tls_roots.cpp — the trusted roots from the environment, and their use on a libcurl handle.
#include "utilz/tls_roots.h"

#include <curl/curl.h>

#include <cstdlib>

namespace vorn::utilz {

namespace {
std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

TrustedRoots TrustedRootsFromEnv() { return {envOf("SSL_CERT_FILE"), envOf("SSL_CERT_DIR")}; }

void UseTrustedRoots(void* curlEasy) {
  // libcurl copies the strings it is given.
  const TrustedRoots t = TrustedRootsFromEnv();
  if (!t.caFile.empty()) curl_easy_setopt(static_cast<CURL*>(curlEasy), CURLOPT_CAINFO, t.caFile.c_str());
  if (!t.caDir.empty()) curl_easy_setopt(static_cast<CURL*>(curlEasy), CURLOPT_CAPATH, t.caDir.c_str());
}

}  // namespace vorn::utilz
