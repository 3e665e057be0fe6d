/*
 * Turns private-key text in PEM, OpenSSH or PuTTY form into unencrypted key text for a login.
 * LoadSSHKeyFile picks the route by file extension: a .ppk file goes through ParsePPK, which
 * splits the file, decrypts the private part, checks the MAC and rebuilds the RSA key as PEM,
 * while other text goes straight on. Both routes end in LoadSSHKeyPEM, where libssh imports the
 * key and exports it again without a pass phrase. The only state kept between calls is the once
 * flag for libssh.
 */
#include "zeltan/internal/localutil/ssh_keys.h"

#include <argon2.h>
#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/base64.h"
#include "utilz/text.h"

namespace vorn::localutil {

namespace {

std::once_flag sshInit;

// The import does not tell a wrong pass phrase from text that is no key, so each message names
// both causes.
Error pemError(bool withPass) {
  return withPass
             ? Error::New("ssh: this private key could not be decrypted with the pass phrase, or it is no private key")
             : Error::New("ssh: this private key is passphrase protected, or it is no private key");
}

// ---- PuTTY key files ------------------------------------------------------------------------------

struct Reader {
  // Cursor over length-prefixed fields. A failed read clears ok for good, so a caller may read
  // several fields in a row and test ok once at the end.
  std::string_view s;
  size_t p = 0;
  bool ok = true;
  std::string_view str() {
    if (s.size() - p < 4) {
      ok = false;
      return {};
    }
    // The uint8_t casts matter where char is signed: a byte such as 0x80 would otherwise
    // sign-extend and spoil the length. Bytes 0, 0, 0, 7 give n = 7.
    uint32_t n = (uint32_t(uint8_t(s[p])) << 24) | (uint32_t(uint8_t(s[p + 1])) << 16) |
                 (uint32_t(uint8_t(s[p + 2])) << 8) | uint8_t(s[p + 3]);
    p += 4;
    // p stays at or below s.size(), so this subtraction cannot wrap, whereas p + n could where
    // size_t is 32 bits.
    if (s.size() - p < n) {
      ok = false;
      return {};
    }
    auto out = s.substr(p, n);
    p += n;
    return out;
  }
};

// Writes the form Reader::str reads: a big-endian 32-bit length, then the bytes. A length of 258
// becomes 0, 0, 1, 2.
void putStr(std::string& out, std::string_view v) {
  uint32_t n = static_cast<uint32_t>(v.size());
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out.append(v);
}

Result<std::string> unhex(std::string_view h) {
  auto out = HexDecode(h);
  if (!out) return Unexpected(Error::New("ppk: malformed hexadecimal value"));
  return std::move(*out);
}

// The file as read: both blobs are base64-decoded, but privateBlob is still encrypted if
// encryption says so, and mac is still hex text. Fields without a member of their own, such as the
// Argon2 settings, stay in headers.
struct PPK {
  int version = 0;
  std::string algorithm, encryption, comment, publicBlob, privateBlob, mac;
  std::map<std::string, std::string> headers;
};

// Both lambdas advance the same stream, so a blob's lines are consumed before the next header is
// looked for. A line without ": " ends the header loop without an error; the checks after it catch
// what is then absent.
Result<PPK> readPPK(std::string_view text) {
  PPK k;
  std::istringstream in{std::string(text)};
  std::string line;
  auto next = [&](std::string& key, std::string& value) -> bool {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(": ");
    if (c == std::string::npos) return false;
    key = line.substr(0, c);
    value = line.substr(c + 2);
    return true;
  };
  auto lines = [&](const std::string& count, std::string& out) -> Error {
    const int64_t n = utilz::ParseLeadingInt64(count);
    // Bounds the loop below, since the count comes from the file.
    if (n < 0 || n > 10000) return Error::New("ppk: malformed line count");
    std::string b64;
    for (int i = 0; i < n; ++i) {
      if (!std::getline(in, line)) return Error::New("ppk: unexpected end of file");
      if (!line.empty() && line.back() == '\r') line.pop_back();
      b64 += line;
    }
    auto dec = utilz::Base64Decode(b64);
    if (!dec) return Error::New("ppk: malformed base64 data");
    out = *dec;
    return {};
  };
  // The first line carries two facts: "PuTTY-User-Key-File-3: ssh-rsa" sets version 3 and
  // algorithm "ssh-rsa".
  std::string key, value;
  if (!next(key, value)) return Unexpected(Error::New("ppk: not a PuTTY private-key file"));
  if (key == "PuTTY-User-Key-File-2") {
    k.version = 2;
  } else if (key == "PuTTY-User-Key-File-3") {
    k.version = 3;
  } else {
    return Unexpected(Error::New("ppk: not a PuTTY private-key file, or of an unsupported version"));
  }
  k.algorithm = value;
  while (next(key, value)) {
    if (key == "Public-Lines") {
      if (Error e = lines(value, k.publicBlob)) return Unexpected(e);
    } else if (key == "Private-Lines") {
      if (Error e = lines(value, k.privateBlob)) return Unexpected(e);
    } else {
      k.headers[key] = value;
    }
  }
  // operator[] yields an empty string for an absent header. An absent Encryption or Private-MAC is
  // refused below; an absent Comment is accepted and enters the MAC as empty.
  k.encryption = k.headers["Encryption"];
  k.comment = k.headers["Comment"];
  k.mac = k.headers["Private-MAC"];
  if (k.publicBlob.empty() || k.privateBlob.empty() || k.mac.empty())
    return Unexpected(Error::New("ppk: the file lacks its public or private part or its MAC"));
  // Past this check, ParsePPK can treat every value other than "none" as aes256-cbc.
  if (k.encryption != "none" && k.encryption != "aes256-cbc")
    return Unexpected(Error::New("ppk: unsupported encryption " + k.encryption));
  return k;
}

std::string sha1(std::string_view a) {
  unsigned char md[20];
  SHA1(reinterpret_cast<const unsigned char*>(a.data()), a.size(), md);
  return std::string(reinterpret_cast<char*>(md), 20);
}

// Replaces data with its plaintext, and only on success. The cipher takes bare pointers, so key
// must hold at least 32 bytes and iv 16.
Error aesCBCDecrypt(std::string& data, std::string_view key, std::string_view iv) {
  if (data.size() % 16) return Error::New("ppk: the private part is not a whole number of cipher blocks");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  // Padding is switched off because the plaintext does not end in the padding OpenSSL would check
  // and strip. A wrong pass phrase therefore decrypts to garbage without an error here, and shows
  // up as a MAC mismatch in ParsePPK.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
    return Error::New("ppk: the private part could not be decrypted");
  out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  data = std::move(out);
  return {};
}

// The RSA key of the public and private blobs as PKCS #8 PEM.
Result<std::string> rsaPEM(std::string_view pub, std::string_view priv) {
  Reader pr{pub};
  pr.str();  // algorithm name
  // The fields have no tags, so the order of the declarators is the format: e before n here, then
  // d, p, q and iqmp below. Bytes after iqmp, such as fill up to a cipher block, are ignored.
  std::string_view e = pr.str(), n = pr.str();
  Reader vr{priv};
  std::string_view d = vr.str(), p = vr.str(), q = vr.str(), iqmp = vr.str();
  if (!pr.ok || !vr.ok) return Unexpected(Error::New("ppk: malformed RSA key data"));
  auto bn = [](std::string_view v) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()), nullptr);
  };
  BIGNUM *bn_n = bn(n), *bn_e = bn(e), *bn_d = bn(d), *bn_p = bn(p), *bn_q = bn(q), *bn_iqmp = bn(iqmp);
  BN_CTX* bctx = BN_CTX_new();
  BIGNUM *dp = BN_new(), *dq = BN_new(), *p1 = BN_new(), *q1 = BN_new();
  // The blobs lack the two CRT exponents, so they are derived: dp = d mod (p-1), dq = d mod (q-1).
  // With p = 5, q = 11 and d = 27 that gives 3 and 7. The null tests come first so that no
  // arithmetic runs on a failed allocation.
  bool ok = bn_n && bn_e && bn_d && bn_p && bn_q && bn_iqmp && bctx && dp && dq && p1 && q1 &&
            BN_sub(p1, bn_p, BN_value_one()) && BN_sub(q1, bn_q, BN_value_one()) && BN_mod(dp, bn_d, p1, bctx) &&
            BN_mod(dq, bn_d, q1, bctx);
  std::string out;
  if (ok) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bn_d);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn_iqmp);
    // The builder refers to the pushed numbers until this call, so they must not be freed earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    ok = params && pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
         EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    if (ok) {
      BIO* bio = BIO_new(BIO_s_mem());
      ok = bio && PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      if (ok) {
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        // data points into the BIO's own buffer, so the text is copied before BIO_free.
        out.assign(data, static_cast<size_t>(len));
      }
      BIO_free(bio);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
  }
  // Reached on success and failure alike. BN_clear_free accepts null and wipes the private numbers
  // before releasing them.
  for (BIGNUM* b : {bn_n, bn_e, bn_d, bn_p, bn_q, bn_iqmp, dp, dq, p1, q1}) BN_clear_free(b);
  BN_CTX_free(bctx);
  if (!ok) return Unexpected(Error::New("ppk: the RSA key is not valid"));
  return out;
}

}  // namespace

// The MAC covers the decrypted private part, so decryption has to come first, and no key is built
// until the MAC matches.
Result<std::string> ParsePPK(std::string_view text, const std::string& pass) {
  auto k = readPPK(text);
  if (!k) return Unexpected(k.error());
  const bool encrypted = k->encryption != "none";
  std::string priv = k->privateBlob;
  std::string macKey;
  const EVP_MD* md = EVP_sha1();
  if (k->version == 2) {
    // For an unencrypted file a supplied pass phrase is dropped, as it would otherwise change the
    // MAC key and make a good file fail.
    std::string p = encrypted ? pass : std::string();
    if (encrypted) {
      // Two 20-byte digests make 40 bytes, of which the first 32 are the key. The explicit length
      // 4 keeps the zero bytes, at which a plain C string would end.
      std::string key = sha1(std::string("\0\0\0\0", 4) + p) + sha1(std::string("\0\0\0\1", 4) + p);
      if (Error e = aesCBCDecrypt(priv, std::string_view(key).substr(0, 32), std::string(16, '\0')))
        return Unexpected(e);
    }
    macKey = sha1("putty-private-key-file-mac-key" + p);
  } else {
    md = EVP_sha256();
    // An unencrypted version 3 file skips all this and is checked with an empty MAC key.
    if (encrypted) {
      const std::string& kdf = k->headers["Key-Derivation"];
      argon2_type type;
      if (kdf == "Argon2id") {
        type = Argon2_id;
      } else if (kdf == "Argon2i") {
        type = Argon2_i;
      } else if (kdf == "Argon2d") {
        type = Argon2_d;
      } else {
        return Unexpected(Error::New("ppk: unsupported key derivation " + kdf));
      }
      auto salt = unhex(k->headers["Argon2-Salt"]);
      if (!salt) return Unexpected(salt.error());
      const int64_t mem = utilz::ParseLeadingInt64(k->headers["Argon2-Memory"]),
                    passes = utilz::ParseLeadingInt64(k->headers["Argon2-Passes"]),
                    par = utilz::ParseLeadingInt64(k->headers["Argon2-Parallelism"]);
      // Checked before the casts to uint32_t. Argon2 counts memory in KiB, so the limit of 1 << 22
      // is 4 GiB.
      if (mem <= 0 || passes <= 0 || par <= 0 || mem > (int64_t{1} << 22) || passes > 1000 || par > 64)
        return Unexpected(Error::New("ppk: malformed key derivation parameters"));
      // One derivation supplies three values: bytes 0-31 are the cipher key, 32-47 the IV and
      // 48-79 the MAC key.
      unsigned char out[80];
      int rc = argon2_hash(static_cast<uint32_t>(passes), static_cast<uint32_t>(mem), static_cast<uint32_t>(par),
                           pass.data(), pass.size(), salt->data(), salt->size(), out, sizeof out, nullptr, 0, type,
                           ARGON2_VERSION_13);
      if (rc != ARGON2_OK)
        return Unexpected(Error::New(std::string("ppk: key derivation failed: ") + argon2_error_message(rc)));
      std::string o(reinterpret_cast<char*>(out), sizeof out);
      OPENSSL_cleanse(out, sizeof out);
      if (Error e = aesCBCDecrypt(priv, std::string_view(o).substr(0, 32), std::string_view(o).substr(32, 16)))
        return Unexpected(e);
      macKey = o.substr(48, 32);
    }
  }
  // Field order and length prefixes are part of what is authenticated; changing either makes valid
  // files fail.
  std::string macData;
  putStr(macData, k->algorithm);
  putStr(macData, k->encryption);
  putStr(macData, k->comment);
  putStr(macData, k->publicBlob);
  putStr(macData, priv);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(md, macKey.data(), static_cast<int>(macKey.size()), reinterpret_cast<const unsigned char*>(macData.data()),
       macData.size(), mac, &macLen);
  std::string want = k->mac;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (HexEncode(std::string_view(reinterpret_cast<const char*>(mac), macLen)) != want)
    return Unexpected(Error::New(encrypted ? "ppk: wrong pass phrase or damaged file (MAC mismatch)"
                                           : "ppk: damaged file (MAC mismatch)"));
  // Tested after the MAC, so a damaged file of another key type is reported as damaged.
  if (k->algorithm != "ssh-rsa") return Unexpected(ErrNotRSA);
  return rsaPEM(k->publicBlob, priv);
}

// Both separators count on every platform. "C:\keys\Id.PPK" gives ".ppk", "/a.b/key" gives an
// empty string and "key." gives ".".
std::string KeyFileExt(std::string_view path) {
  size_t s = path.find_last_of("/\\");
  std::string_view base = s == std::string_view::npos ? path : path.substr(s + 1);
  size_t d = base.rfind('.');
  if (d == std::string_view::npos) return "";
  std::string ext(base.substr(d));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

Result<SSHKeyAuth> LoadSSHKeyPEM(std::string_view pem, const std::string& pass) {
  std::call_once(sshInit, [] { ssh_init(); });
  // A string_view need not end in a zero byte, which the C call below relies on.
  std::string text(pem);
  ssh_key key = nullptr;
  // An empty pass phrase is passed as null, meaning none; with no callback either, an encrypted
  // key then fails instead of prompting.
  int rc = ssh_pki_import_privkey_base64(text.c_str(), pass.empty() ? nullptr : pass.c_str(), nullptr, nullptr, &key);
  if (rc != SSH_OK || !key) {
    if (key) ssh_key_free(key);
    return Unexpected(pemError(!pass.empty()));
  }
  char* out = nullptr;
  rc = ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &out);
  ssh_key_free(key);
  if (rc != SSH_OK || !out) return Unexpected(Error::New("ssh: the private key could not be prepared for login"));
  // The text is copied into the std::string, so libssh's buffer can be released next.
  SSHKeyAuth a{out};
  ssh_string_free_char(out);
  return a;
}

Result<SSHKeyAuth> LoadSSHKeyFile(const std::string& path, const std::string& pass) {
  auto read = platform::ReadFile(path);
  if (!read) {
    // Scripts see the texts they always had: the host's own words for a file that will not open.
    const auto* se = As<platform::SysErrno>(read.error());
    if (!se || se->op != "open") return Unexpected(Error::New(Sprintf("read %s: input/output error", path)));
    return Unexpected(Error::New(Sprintf("open %s: %s", path, std::strerror(se->errnum))));
  }
  const std::string& text = *read;
  if (KeyFileExt(path) == ".ppk") {
    auto pemText = ParsePPK(text, pass);
    if (!pemText) return Unexpected(pemText.error());
    // ParsePPK has already used the pass phrase and returns unencrypted PEM, so none is passed on.
    return LoadSSHKeyPEM(*pemText, "");
  }
  return LoadSSHKeyPEM(text, pass);
}

}  // namespace vorn::localutil
