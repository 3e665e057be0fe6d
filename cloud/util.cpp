// util.cpp — digests, HTTP dates and XML error bodies of the cloud clients.
#include "cloud/util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <ctime>
#include <pugixml.hpp>

namespace vorn::cloud {

// Gives the 32 raw bytes of the digest; a caller that needs hex or base64 encodes them itself.
std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  // The buffer has room for the largest digest, and len gives the bytes really written: 32 here.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string FormatHTTPDate(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// strptime needs a terminated string, hence the copy. The pattern ends at the seconds, and timegm
// takes the fields as UTC, whatever the local zone.
Result<TimePoint> ParseHTTPDate(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return Unexpected(Error::New("malformed HTTP date " + text));
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, whatever the locale, so UTF-8 bytes stay intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A body that does not parse as XML, or has no Error element at the root, gives an empty code and
// message.
XMLErrorBody ParseXMLError(std::string_view body) {
  XMLErrorBody out;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return out;
  pugi::xml_node e = doc.child("Error");
  out.code = e.child_value("Code");
  out.message = e.child_value("Message");
  // Azure puts the first line of its message first and details after a newline.
  if (auto nl = out.message.find('\n'); nl != std::string::npos) out.message.resize(nl);
  return out;
}

}  // namespace vorn::cloud
