/*
 * Turns an archive payload into one sealed byte string and back. Sealing encodes it as JSON,
 * compresses it with gzip and encrypts it with XChaCha20-Poly1305, under a key made from the
 * header's salt and either a passphrase or the entropy text. Opening reverses the encryption and
 * the compression and returns JSON text, which decodePayload can turn into an object. The header
 * stays readable but is authenticated with the body, so both directions must use exactly the same
 * header bytes.
 */
#include "vornd/cfg/archive.h"

#include <argon2.h>
#include <sodium.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "base/scope_exit.h"
#include "platform/os_name.h"
#include "utilz/crypto.h"
#include "vornd/cfg/component.h"
#include "vornd/cfg/state.h"
#include "vornd/shared/build_info.h"

namespace vorn::cfg {

namespace {

constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kSaltSize = 16;

// libsodium reads the key and nonce through bare pointers and takes no lengths, so the strings
// passed to it must have exactly these sizes. The tag size also fixes how much longer the body is
// than the compressed payload.
static_assert(kKeySize == 32 && kNonceSize == 24 && kTagSize == 16);

// sodiumReady initialises libsodium once per process; false when it cannot run.
bool sodiumReady() {
  // A local static is initialised once even when several threads arrive together. sodium_init
  // returns 1 if the library was already running, hence the test for zero or more.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Reads four bytes with the highest first: 00 00 01 2C gives 300. The casts to uint8_t stop bytes
// from 0x80 up being sign-extended. The caller must make sure that at + 3 lies inside b.
uint32_t readU32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

std::string bytesText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

Error cipherError() {
  return Errorf("could not initialise the archive cipher: %w", Error::New("libsodium could not be initialised"));
}

}  // namespace

// A zero time means no expiry. The comparison is strict, so the archive still counts as valid at
// the very moment of expiresAt.
bool ArchiveHeader::IsExpired() const {
  if (expiresAt.IsZero()) return false;
  return StoredTime::FromTimePoint(Clock::now()) > expiresAt;
}

// Asks whether the component is listed, not whether it has records: one with count 0 is present.
bool ArchivePayload::Has(std::string_view name) const {
  if (!components) return false;
  return std::any_of(components->begin(), components->end(), [&](const ComponentCount& c) { return c.name == name; });
}

// The result follows the registry's order, and a name in the archive that isn't registered is left
// out.
std::vector<std::string> ArchivePayload::AvailableComponents() const {
  std::vector<std::string> out;
  for (const auto& name : Components().Names())
    if (Has(name)) out.push_back(name);
  return out;
}

void ArchivePayload::addComponent(std::string_view name, int64_t count) {
  if (!components) components.emplace();
  components->push_back({std::string(name), count});
}

namespace detail {

// Encodes the typed fields and then splices in the raw members of more. With a payload text of
// {"a":[]} and a member x holding [1], the result is {"a":[],"x":[1]}. A comma precedes each added
// member, so this relies on the typed part having at least one member itself.
Result<std::string> encodePayload(const ArchivePayload& payload) {
  auto json = utilz::EncodeJSON(payload);
  if (!json || payload.more.empty()) return json;
  // The object's closing brace gives way to the further members.
  json->pop_back();
  for (const auto& [name, raw] : payload.more) {
    auto key = utilz::EncodeJSON(name);
    auto value = utilz::EncodeJSON(raw);
    if (!key) return key;
    if (!value) return value;
    *json += "," + *key + ":" + *value;
  }
  *json += "}";
  return json;
}

// Works in two passes: the first fills the typed fields, the second keeps the raw text of each
// member whose component has its own reader. If no component has one, the second pass is left out.
Error decodePayload(std::string_view json, ArchivePayload& payload) {
  if (auto err = utilz::DecodeJSON(json, payload)) return err;
  std::vector<std::shared_ptr<const ArchiveComponent>> readers;
  for (auto& c : Components().All())
    if (c->read) readers.push_back(std::move(c));
  if (readers.empty()) return {};
  // The text decoded above is valid JSON: one walk over its members takes the registered
  // components' texts and skips the rest.
  utilz::JsonReader r(json);
  if (r.Peek() != utilz::JsonReader::Kind::Object) return {};
  r.BeginObject();
  for (std::string key; r.NextMember(key);) {
    auto c = std::find_if(readers.begin(), readers.end(), [&](const auto& x) { return x->name == key; });
    if (c == readers.end()) {
      // The value has to be consumed even when it isn't wanted, or the next NextMember would start
      // in the middle of it.
      r.Skip();
      continue;
    }
    // If a member appears twice, the later text replaces the earlier one.
    payload.more[key] = utilz::RawJSON{std::string(r.RawValue())};
  }
  if (r.Err()) return r.Err();
  // The readers run only after the walk, so each finds all the raw texts in more, whatever their
  // order in the JSON. They run in registry order, and the first error ends the decoding.
  for (const auto& c : readers)
    if (payload.more.count(c->name))
      if (auto err = c->read(payload)) return err;
  return {};
}

std::string hostName() {
  // The buffer is zero-filled and gethostname is told of one byte less, so the text ends in NUL
  // even if the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

// Fills in the format and the origin only. sealCompressed adds the salt, nonce and cost figures,
// and it reads kdf, so the caller must have settled that before sealing.
ArchiveHeader newArchiveHeader(std::string_view kind, std::string_view note) {
  ArchiveHeader h;
  h.format = 1;
  h.kind = std::string(kind);
  h.schemaVersion = 1;
  h.createdAt = StoredTime::FromTimePoint(Clock::now());
  h.product = "vornd";
  h.productVersion = shared::Version.empty() ? "0.0.0" : std::string(shared::Version);
  h.sourceHostname = hostName();
  h.sourceOs = std::string(platform::OSName());
  h.note = std::string(note);
  return h;
}

// Serves both directions, so the same header and passphrase give the same key. It needs the salt
// in place, which is why sealCompressed sets it first.
Result<std::string> deriveArchiveKey(const ArchiveHeader& h, std::string_view passphrase) {
  if (h.salt.empty()) return Unexpected(ErrNotAnArchive);
  // This kind ignores the passphrase, and the archive opens only where entropyText returns the
  // same text as at sealing.
  if (h.kdf == ArchiveKDFEntropy) {
    auto entropy = entropyText();
    if (!entropy) return Unexpected(entropy.error());
    return utilz::GetHash32(bytesText(h.salt) + **entropy);
  }
  if (h.kdf != ArchiveKDFArgon2id) return Unexpected(ErrNotAnArchive);
  if (passphrase.empty()) return Unexpected(ErrPassphraseRequired);
  // When opening, these figures come from a header that hasn't been authenticated yet, so they are
  // bounded before Argon2 allocates memory by them. The product is taken in 64 bits because 65536
  // times 65536 would wrap to 0 in 32.
  if (h.kdfTime == 0 || h.kdfMemoryKiB == 0 || h.kdfThreads == 0 || h.kdfMemoryKiB > MaxArchiveKDFMemoryKiB ||
      h.kdfTime > MaxArchiveKDFTime || h.kdfThreads > MaxArchiveKDFThreads ||
      uint64_t(h.kdfTime) * h.kdfMemoryKiB > MaxArchiveKDFCostKiB)
    return Unexpected(ErrNotAnArchive);
  std::string key(kKeySize, '\0');
  int rc = argon2id_hash_raw(h.kdfTime, h.kdfMemoryKiB, h.kdfThreads, passphrase.data(), passphrase.size(),
                             h.salt.data(), h.salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return Unexpected(Errorf("could not derive the archive key: %s", argon2_error_message(rc)));
  return key;
}

Result<std::string> gzipBytes(std::string_view data) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Unexpected(Errorf("could not compress the archive payload: %w", Error::New("zlib could not start")));
  std::string out;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete.
  // Any result but Z_STREAM_END is therefore an error.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return Unexpected(Errorf("could not compress the archive payload: %w", Error::New(zError(rc))));
  out.resize(produced);
  return out;
}

// Returns at most limit bytes, and reaching the limit isn't an error here. The caller passes one
// more than it accepts: to accept 100 bytes it passes 101, and a result of 101 then means too
// large.
Result<std::string> gunzipLimited(std::string_view data, size_t limit) {
  auto fail = [](std::string_view why) {
    return Unexpected(Errorf("could not decompress the archive payload: %w", Error::New(std::string(why))));
  };
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("zlib could not start");
  // Frees zlib's state on each way out, error returns included.
  ScopeExit closer([&zs] { inflateEnd(&zs); });
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // The output grows in place; the last member's size field (the length modulo 2^32) is only a
  // hint for the first allocation, never trusted beyond the limit.
  size_t hint = 65536;
  // A gzip member has at least a 10-byte header and an 8-byte trailer; the last four bytes hold
  // the size, lowest byte first.
  if (data.size() >= 18) {
    size_t n = data.size();
    hint = std::max<size_t>(hint, uint32_t(uint8_t(data[n - 4])) | (uint32_t(uint8_t(data[n - 3])) << 8) |
                                      (uint32_t(uint8_t(data[n - 2])) << 16) | (uint32_t(uint8_t(data[n - 1])) << 24));
  }
  std::string out;
  // The extra byte leaves room over when the hint is right: a payload of 100,000 bytes gets
  // 100,001 and needs no growth.
  out.resize(std::min(hint + 1, limit));
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used >= limit) {
        out.resize(used);
        return out;
      }
      // Doubling keeps the number of reallocations small, and min keeps the buffer from passing
      // the limit.
      out.resize(std::min(limit, std::max<size_t>(used * 2, 65536)));
    }
    size_t want = out.size() - used;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    // zlib counts the space in 32 bits, so one round offers at most 1 GiB; the loop goes on with
    // the rest.
    zs.avail_out = static_cast<uInt>(std::min<size_t>(want, 1u << 30));
    size_t before = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    used += before - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        out.resize(used);
        return out;
      }
      // Another member follows: a gzip stream may be several members one after another.
      if (inflateReset(&zs) != Z_OK) return fail("zlib could not restart");
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(zs.msg ? zs.msg : zError(rc));
    // The input ran out before the stream's end: the stream was cut short.
    if (zs.avail_in == 0 && zs.avail_out != 0) return fail("unexpected EOF");
    if (rc == Z_BUF_ERROR) return fail("no progress possible");
  }
}

// Changes h: the salt, nonce and Argon2 costs must be in it before it is encoded, since the opener
// reads them from there and the encoded bytes are authenticated. Salt and nonce are drawn anew for
// each call, so sealing the same payload twice gives different bytes.
Result<std::string> sealCompressed(ArchiveHeader& h, std::string_view gzipped, std::string_view passphrase) {
  std::string salt = utilz::RandomBytes(kSaltSize);
  std::string nonce = utilz::RandomBytes(kNonceSize);
  h.salt.assign(salt.begin(), salt.end());
  h.nonce.assign(nonce.begin(), nonce.end());
  if (h.kdf == ArchiveKDFArgon2id) {
    h.kdfTime = ArchiveKDFTime;
    h.kdfMemoryKiB = ArchiveKDFMemoryKiB;
    h.kdfThreads = ArchiveKDFThreads;
  }
  auto key = deriveArchiveKey(h, passphrase);
  if (!key) return Unexpected(key.error());
  if (!sodiumReady()) return Unexpected(cipherError());
  auto headerJSON = utilz::EncodeJSON(h);
  if (!headerJSON) return Unexpected(Errorf("could not encode the archive header: %w", headerJSON.error()));
  if (headerJSON->size() > MaxArchiveHeaderSize)
    return Unexpected(Error::New("the archive header is implausibly large"));
  size_t total = ArchivePreambleSize + headerJSON->size() + gzipped.size() + kTagSize;
  if (total > MaxArchiveSize) return Unexpected(ErrArchiveTooLarge);
  std::string out;
  out.reserve(total);
  // splitArchive reads this layout back by fixed positions: eight bytes of magic, the version at 8
  // and 9, the header length at 10 to 13, then the header and the encrypted body. A change here
  // needs the same change there.
  out.append(ArchiveMagic);
  out.push_back(char(ArchiveFormatVersion >> 8));
  out.push_back(char(ArchiveFormatVersion & 0xff));
  uint32_t hl = static_cast<uint32_t>(headerJSON->size());
  // Writes the highest byte first, as readU32 expects: 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((hl >> shift) & 0xff));
  out.append(*headerJSON);
  size_t bodyAt = out.size();
  // Makes room for the ciphertext and its tag, so that the encryption writes straight into the
  // result.
  out.resize(total);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data() + bodyAt), &clen,
                                             reinterpret_cast<const unsigned char*>(gzipped.data()), gzipped.size(),
                                             reinterpret_cast<const unsigned char*>(headerJSON->data()),
                                             headerJSON->size(), nullptr, h.nonce.data(),
                                             reinterpret_cast<const unsigned char*>(key->data()));
  // sodium_memzero is used because the compiler may drop an ordinary clearing of a string that
  // isn't read again.
  sodium_memzero(key->data(), key->size());
  out.resize(bodyAt + clen);
  return out;
}

// Takes the archive apart without decrypting. Each length is checked before the bytes it covers
// are read.
Result<SplitArchive> splitArchive(std::string_view a) {
  if (a.size() > MaxArchiveSize) return Unexpected(ErrArchiveTooLarge);
  if (a.size() < ArchivePreambleSize || a.substr(0, ArchiveMagic.size()) != ArchiveMagic)
    return Unexpected(ErrNotAnArchive);
  // The version is judged before the header is parsed, so an archive with a later layout is
  // reported as too new and not as damaged.
  uint16_t version = static_cast<uint16_t>((uint8_t(a[8]) << 8) | uint8_t(a[9]));
  if (version > ArchiveFormatVersion) return Unexpected(ErrArchiveTooNew);
  uint32_t hl = readU32(a, 10);
  // Comparing with what remains avoids adding to an unchecked length. The subtraction can't wrap,
  // because the size was checked against the preamble above.
  if (hl > MaxArchiveHeaderSize || hl > a.size() - ArchivePreambleSize) return Unexpected(ErrNotAnArchive);
  SplitArchive out;
  // Kept byte for byte for the authentication: encoding the parsed header again could order or
  // space it differently, and decryption would then fail.
  out.headerBytes = std::string(a.substr(ArchivePreambleSize, hl));
  if (utilz::DecodeJSON(out.headerBytes, out.header)) return Unexpected(ErrNotAnArchive);
  if (out.header.schemaVersion >= 2) return Unexpected(ErrArchiveTooNew);
  out.body = std::string(a.substr(ArchivePreambleSize + hl));
  return out;
}

}  // namespace detail

// The header is changed as well as read: afterwards it holds the salt, nonce and costs that were
// written to the archive.
Result<std::string> SealArchive(ArchiveHeader& header, const ArchivePayload& payload, std::string_view passphrase) {
  auto json = detail::encodePayload(payload);
  if (!json) return Unexpected(Errorf("could not encode the archive payload: %w", json.error()));
  auto gz = detail::gzipBytes(*json);
  if (!gz) return Unexpected(gz.error());
  return detail::sealCompressed(header, *gz, passphrase);
}

// Returns the header and the payload's JSON text. It doesn't look at the expiry time; the caller
// can ask IsExpired on the returned header.
Result<OpenedArchive> OpenArchive(std::string_view archive, std::string_view passphrase) {
  auto split = detail::splitArchive(archive);
  if (!split) return Unexpected(split.error());
  auto key = detail::deriveArchiveKey(split->header, passphrase);
  if (!key) return Unexpected(key.error());
  if (!sodiumReady()) return Unexpected(cipherError());
  // Decryption reads this many bytes through a pointer, so a nonce of another length must be
  // refused first.
  if (split->header.nonce.size() != kNonceSize) return Unexpected(ErrNotAnArchive);
  const std::string& body = split->body;
  // Without this check the subtraction below would wrap to a huge size for a body shorter than the
  // tag.
  if (body.size() < kTagSize) return Unexpected(ErrArchiveWrongKey);
  std::string plain(body.size() - kTagSize, '\0');
  unsigned long long plen = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                      reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                                      reinterpret_cast<const unsigned char*>(split->headerBytes.data()),
                                                      split->headerBytes.size(), split->header.nonce.data(),
                                                      reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  // A wrong key, a changed header and a damaged body all fail the same tag check, so they share
  // one error.
  if (rc != 0) return Unexpected(ErrArchiveWrongKey);
  plain.resize(plen);
  auto payload = detail::gunzipLimited(plain, MaxArchiveSize + 1);
  if (!payload) return Unexpected(archiveUnreadable(payload.error()));
  if (payload->size() > MaxArchiveSize) return Unexpected(ErrArchiveTooLarge);
  return OpenedArchive{std::move(split->header), std::move(*payload)};
}

}  // namespace vorn::cfg
