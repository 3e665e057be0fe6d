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

#include <string>

#include "base/error.h"

namespace vorn::utilz::opgp {

// GenerateKeyFiles makes an RSA key of bits and writes folder/name.privkey and folder/name.pubkey.
[[nodiscard]] Error GenerateKeyFiles(const std::string& folder, const std::string& name, int bits);
// EncryptFile writes the armored encrypted form of input to output, for the key in public_key_file.
[[nodiscard]] Error EncryptFile(const std::string& input, const std::string& output, const std::string& public_key_file);
// DecryptFile writes the content of an armored encrypted input to output with the private key.
[[nodiscard]] Error DecryptFile(const std::string& input, const std::string& output,
                                const std::string& private_key_file);
// SignFile writes an armored detached signature of input to output.
[[nodiscard]] Error SignFile(const std::string& input, const std::string& output, const std::string& public_key_file,
                             const std::string& private_key_file);
// VerifyFileFrom: no error when signature_file holds a valid signature of input by the key.
[[nodiscard]] Error VerifyFileFrom(const std::string& input, const std::string& signature_file,
                                   const std::string& public_key_file);

}  // namespace vorn::utilz::opgp
