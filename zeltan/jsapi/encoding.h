// encoding.h — bodies of the encoding, hashing and data-format script globals, as plain C++.
//
// Texts are UTF-8 byte sequences; digests, HMACs and Base64 work on those bytes. Hexadecimal
// output is lower case, two digits a byte. Failures answer the failure value with a debug line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "zeltan/jsapi/run_log.h"

namespace vorn::jsapi {

// InitCrypto starts the cryptography library of the globals; the engine calls it before it sets up
// its own process-exit step, so that the library's own exit step runs after the engine's workers
// have ended and their thread state can still be freed.
void InitCrypto();

// HexDecode reads hexadecimal text (either case, even length); the errors name the fault as
// "encoding/hex: invalid byte: U+0067 'g'" or "encoding/hex: odd length hex string".
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

// Digest is a running message digest chosen by its exact name: md5, sha1, sha256, sha384, sha512,
// sha3256, sha3384 or sha3512.
class Digest {
 public:
  // ByName gives the digest of that name, or nullopt for any other name.
  [[nodiscard]] static std::optional<Digest> ByName(std::string_view name);
  [[nodiscard]] static Digest SHA256();
  Digest(Digest&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  Digest& operator=(Digest&&) = delete;
  ~Digest();
  void Update(std::string_view data);
  // HexFinal ends the digest and gives it in lower-case hex.
  [[nodiscard]] std::string HexFinal();

 private:
  explicit Digest(const void* md);
  void* ctx_ = nullptr;  // EVP_MD_CTX
};

std::string base64Decode(const RunLog& log, std::string_view text);

// Digest names compared in lower case: md5, sha1, sha256, sha384, sha512, sha3256, sha3384, sha3512.
// Any other name falls back to SHA-256 with the debug line "unknown algorithm: %s".
std::string hashString(const RunLog& log, std::string_view algorithm, std::string_view data);
// HMAC with sha256 or sha512 (lower case); any other name falls back to SHA-256 with the debug
// line "unknown algorithm: %s, using sha256".
std::string hmacSign(const RunLog& log, std::string_view algorithm, std::string_view key, std::string_view message);
// hmacVerify compares in constant time; a signature that is not hex or of another length is false.
bool hmacVerify(const RunLog& log, std::string_view algorithm, std::string_view key, std::string_view message,
                std::string_view signature);

using CSVRecord = std::vector<std::string>;

// ParseCSV reads RFC 4180 records with the first byte of sep as separator ("," when empty): quoted
// fields with doubled quotes may span lines, records may differ in length, empty lines are skipped,
// CR LF ends a line like LF. A read error gives the error and no records.
[[nodiscard]] Result<std::vector<CSVRecord>> ParseCSV(std::string_view text, std::string_view sep);
std::vector<CSVRecord> parseCSV(const RunLog& log, std::string_view text, std::string_view sep);
// FormatCSV writes one line per record ending in LF; a field is quoted when it holds the separator,
// a quote, CR or LF, or begins with white space. A record of nullopt has no fields. An unusable
// separator (a quote, CR, LF) gives empty text.
[[nodiscard]] std::string FormatCSV(const std::vector<std::optional<CSVRecord>>& rows, std::string_view sep);

// The tree that ParseXML builds: one node per element and one for the document.
struct XmlNode {
  std::vector<std::pair<std::string, std::string>> attrs;              // local name -> value, first-seen order
  std::string text;                                                    // own character data, trimmed
  std::vector<std::pair<std::string, std::vector<XmlNode>>> children;  // local name -> nodes in order
};
// ParseXML reads the text strictly (entities decoded, CDATA as text, comments, processing
// instructions and the document type skipped, a declared encoding other than UTF-8 refused).
[[nodiscard]] Result<XmlNode> ParseXML(std::string_view text);
std::optional<XmlNode> parseXMLText(const RunLog& log, std::string_view text);

// tcpConnect opens and closes a TCP connection to host:port ("[host]:port" for IPv6) within
// limitMs (0: no limit of its own) and within the life of ctx (the run's context).
bool tcpConnect(const RunLog& log, const Context& ctx, const std::string& host, int64_t port, int64_t limitMs);

// FormatDateTime replaces the tokens YYYY, MM, DD, HH, mm and ss of the pattern, scanned once from
// the left, by the calendar fields of t in the local zone (local) or at the offset in seconds.
// The seconds form covers the whole range of script dates (years 1 to 9999 and beyond).
[[nodiscard]] std::string FormatDateTime(std::string_view pattern, std::chrono::sys_seconds t, bool local,
                                         int offsetSeconds);
[[nodiscard]] std::string FormatDateTime(std::string_view pattern, TimePoint t, bool local, int offsetSeconds);

}  // namespace vorn::jsapi
