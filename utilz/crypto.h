// crypto.h — random values, the secret-at-rest cipher, Ed25519 checks and file digests.
//
// The cipher seals a text with AES-256-GCM under the SHA-256 digest of a key text; its output is
// standard base64 of nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes). A failing system random
// source is never replaced by a predictable value: MustRandom stops the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::utilz {

// MustRandom fills buf from the system's cryptographic random source, or stops the process with
// "utilz: the getrandom system call failed, refusing to substitute a predictable value: <reason>".
void MustRandom(std::span<uint8_t> buf);
// RandomBytes gives n bytes from MustRandom.
[[nodiscard]] std::string RandomBytes(size_t n);
// RandomString gives the first n characters of the base64 text of n random bytes (never "=").
[[nodiscard]] std::string RandomString(size_t n);

// RandIntRange gives a uniform integer in [min, max) from the process-wide generator (seeded
// unpredictably, not for secrets); max <= min is a programming error that stops the process.
[[nodiscard]] int64_t RandIntRange(int64_t min, int64_t max);
[[nodiscard]] std::chrono::minutes RandMinuteRange(int64_t min, int64_t max);
[[nodiscard]] std::chrono::seconds RandSecondRange(int64_t min, int64_t max);

// GetHash32 is the SHA-256 digest of the text's bytes (the cipher's key).
[[nodiscard]] std::string GetHash32(std::string_view text);

// EncryptString seals plain under key; a failing random source is returned as the error.
[[nodiscard]] Result<std::string> EncryptString(std::string_view plain, std::string_view key);
// DecryptString opens a text of EncryptString: the base64 decoder's error, "malformed ciphertext"
// when fewer than 12 bytes, or "cipher: message authentication failed"; never partial text.
[[nodiscard]] Result<std::string> DecryptString(std::string_view sealed, std::string_view key);

// Ed25519VerifyBytes checks a pure Ed25519 signature: "invalid ed25519 public key size" for a key
// that is not 32 bytes, "invalid signature" for any other failure.
[[nodiscard]] Error Ed25519VerifyBytes(std::string_view public_key, std::string_view message,
                                       std::string_view signature);
// Ed25519VerifyBytesB64 decodes the key from standard base64 first.
[[nodiscard]] Error Ed25519VerifyBytesB64(std::string_view public_key_b64, std::string_view message,
                                          std::string_view signature);

// FileSHA512 streams the file through SHA-512 and gives the 64 raw digest bytes. An open failure
// gives "SHA-512 of %s with error: %w"; a read failure is returned unchanged.
[[nodiscard]] Result<std::string> FileSHA512(const std::string& path);

}  // namespace vorn::utilz
