// ssh_keys.h — SSH private keys for public-key login of the script clients: PEM or OpenSSH text,
// and PuTTY ".ppk" files (versions 2 and 3) read by our own reader.
//
// The result is the one signer to offer, held as unencrypted OpenSSH private-key text in memory
// (a credential: never logged). The loaders never log; their errors carry the reader's reason.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::localutil {

// SSHKeyAuth: a public-key authentication method offering one signer.
struct SSHKeyAuth {
  std::string PrivateKey;  // OpenSSH private-key text without pass phrase
};

inline const Error ErrNotRSA = Error::Sentinel("the provided key doesn't appear to be in RSA format");

// LoadSSHKeyPEM reads a PEM (or OpenSSH) private key; with a non-empty pass phrase as encrypted.
[[nodiscard]] Result<SSHKeyAuth> LoadSSHKeyPEM(std::string_view pem, const std::string& pass);
// LoadSSHKeyFile reads path: ".ppk" (any letter case) as a PuTTY key, which must hold an RSA key;
// any other name as PEM.
[[nodiscard]] Result<SSHKeyAuth> LoadSSHKeyFile(const std::string& path, const std::string& pass);

// KeyFileExt: the lower-cased text from the last "." of the final element (after "/" or "\").
[[nodiscard]] std::string KeyFileExt(std::string_view path);

// ParsePPK decodes a PuTTY private-key file to an RSA private key in PEM (PKCS #8) form.
[[nodiscard]] Result<std::string> ParsePPK(std::string_view text, const std::string& pass);

}  // namespace vorn::localutil
