// otfe.h — on-the-fly encryption of the files that the script clients move.
//
// Two formats, each one function per direction that reads a whole stream and writes the result:
// - the AES-256-GCM file: salt (16 random bytes) ‖ nonce (12 random bytes) ‖ ciphertext ‖ tag (16),
//   the key PBKDF2-HMAC-SHA-256 of the pass phrase with the salt, 200,000 rounds, 32 bytes; no
//   additional data. The file is 44 bytes longer than the plaintext. Not streamed: both whole
//   texts are held in memory.
// - a binary symmetric OpenPGP message (see utilz/opgp/opgp.h for its exact packets).
// Errors read "otfe <aes|pgp> <encrypt|decrypt>: <step>: <cause>". Nothing is logged. What was
// already written stays in the output: callers write to a memory buffer and use it only on success.
#pragma once

#include <string>

#include "base/error.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::otfe {

inline constexpr int kPBKDF2Rounds = 200000;

[[nodiscard]] Error AES256GCMEncrypt(const std::string& pass, vfsz::Reader& in, vfsz::Writer& out);
[[nodiscard]] Error AES256GCMDecrypt(const std::string& pass, vfsz::Reader& in, vfsz::Writer& out);
[[nodiscard]] Error OpenPGPEncrypt(const std::string& pass, vfsz::Reader& in, vfsz::Writer& out);
[[nodiscard]] Error OpenPGPDecrypt(const std::string& pass, vfsz::Reader& in, vfsz::Writer& out);

// WriteAll writes the whole text or gives the failure (ErrShortWrite when the writer took less).
[[nodiscard]] Error WriteAll(vfsz::Writer& out, std::string_view data);

}  // namespace vorn::otfe
