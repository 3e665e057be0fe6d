// opgp.h — OpenPGP key, encryption and signature files for scripts.
//
// Every file is ASCII-armored. A key pair is two files holding the bare key packet (version 4,
// RSA, no user ID, no self-signature): "<name>.privkey" (an unprotected secret key, created with
// mode 0600) and "<name>.pubkey". Encrypted files are armored under the block type "Message" and
// hold a message encrypted to the public key (AES-256, integrity protected, unsigned); signature
// files hold one detached document signature (SHA-256). Inputs are streamed; nothing is logged,
// and each failure is one error with a fixed text (inner reasons inserted as text only).
//
// The packet layer is written here on OpenSSL: the OpenPGP library at hand writes keys only as
// transferable keys with a user ID and self-signatures and knows only the standard "PGP MESSAGE"
// armor label, so it could produce neither the bare key files nor the "Message" armor.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace vorn::utilz::opgp {

// GenerateKeyFiles makes an RSA key of bits and writes folder/name.privkey and folder/name.pubkey.
[[nodiscard]] Error GenerateKeyFiles(const std::string& folder, const std::string& name, int bits);
// EncryptFile writes the armored encrypted form of input to output, for the key in public_key_file.
[[nodiscard]] Error EncryptFile(const std::string& input, const std::string& output,
                                const std::string& public_key_file);
// DecryptFile writes the content of an armored encrypted input to output with the private key.
[[nodiscard]] Error DecryptFile(const std::string& input, const std::string& output,
                                const std::string& private_key_file);
// SignFile writes an armored detached signature of input to output.
[[nodiscard]] Error SignFile(const std::string& input, const std::string& output, const std::string& public_key_file,
                             const std::string& private_key_file);
// VerifyFileFrom: no error when signature_file holds a valid signature of input by the key.
[[nodiscard]] Error VerifyFileFrom(const std::string& input, const std::string& signature_file,
                                   const std::string& public_key_file);

// ---- pass-phrase messages (binary, not armored) ----------------------------------------------------
// A written message is exactly: a symmetric-key encrypted session-key packet (version 4, AES-256,
// iterated and salted S2K with SHA-256 and count byte 224, carrying a random 32-byte session key),
// then an integrity-protected data packet (version 1, with the modification-detection code) holding
// one literal packet ('u', empty file name, date 0) and no compression. Reading also takes messages
// of other conforming writers: the S2K kinds 0, 1 and 3, AES-128/192/256, and ZIP, ZLIB or BZip2
// compressed data; data without an integrity code is refused.

// SymmetricWriter takes the plaintext of the literal packet; a write fails once the message is closed.
class SymmetricWriter : public Writer {
 public:
  // Close finishes the packets (integrity code included); the message is complete after it.
  [[nodiscard]] virtual Error Close() = 0;
};
// NewSymmetricWriter writes the session-key packet and the start of the data packet to out, which
// must outlive the writer; a short write of out is ErrShortWrite.
[[nodiscard]] Result<std::unique_ptr<SymmetricWriter>> NewSymmetricWriter(const std::string& passphrase, Writer& out);

// PlainReader gives the literal data, decompressed; ErrEOF at the end, once the integrity code has
// been checked.
class PlainReader : public Reader {};
// OpenSymmetric reads the packets up to the literal data from in (which must outlive the reader)
// with the pass phrase, tried once. It fails for data that is no message, a message only for public
// keys, a wrong pass phrase, and data without integrity protection.
[[nodiscard]] Result<std::unique_ptr<PlainReader>> OpenSymmetric(const std::string& passphrase, Reader& in);

}  // namespace vorn::utilz::opgp
