// channel_binding.h — proving the node's id-key over the head's TLS key instead of sending it.
//
// On a link to an automatic-TLS head the node never sends its id-key. Every call carries
// "id-key-binding" = MAC(id-key, binding label ‖ H), and the head answers the link call with
// "id-key-binding-confirm" = MAC(id-key, confirmation label ‖ H), where H is the SHA-256 digest
// of the DER SubjectPublicKeyInfo of the leaf certificate the head presented on that very
// connection and MAC is HMAC-SHA-256 written in URL-safe base64 without padding (43 characters).
// A head that holds the same id-key computes the same texts; a party in the middle, which must
// present its own key, cannot. Node and heads share the constants below.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace vorn::vornlib {

// Header keys of the link's calls.
inline constexpr std::string_view kIDKeyHeader = "id-key";
inline constexpr std::string_view kBindingHeader = "id-key-binding";
inline constexpr std::string_view kBindingConfirmHeader = "id-key-binding-confirm";

// The MAC labels (23 and 31 ASCII characters).
inline constexpr std::string_view kBindingLabel = "vorn link id-key bind 1";
inline constexpr std::string_view kBindingConfirmLabel = "vorn link id-key bind confirm 1";
static_assert(kBindingLabel.size() == 23 && kBindingConfirmLabel.size() == 31);

// The DNS name an automatic-TLS head lists among its certificate's subject alternative names
// (under the top-level domain reserved for invalid names, so no real host can own it). Compared
// exactly, case included.
inline constexpr std::string_view kAutoTLSServerName = "autotls.vorn-head.invalid";

// SPKIHashOfCertDER gives the 32-byte SHA-256 digest of a DER certificate's SubjectPublicKeyInfo.
[[nodiscard]] Result<std::string> SPKIHashOfCertDER(std::string_view der);

// ChannelBindingMAC is the value of "id-key-binding"; ChannelBindingConfirmMAC the value a head
// answers in "id-key-binding-confirm".
[[nodiscard]] std::string ChannelBindingMAC(std::string_view idKey, std::string_view spkiHash);
[[nodiscard]] std::string ChannelBindingConfirmMAC(std::string_view idKey, std::string_view spkiHash);

// VerifyChannelBindingConfirm is true when got equals the confirmation MAC. A length mismatch
// returns at once; otherwise every byte is compared before deciding (no early exit).
[[nodiscard]] bool VerifyChannelBindingConfirm(std::string_view got, std::string_view idKey, std::string_view spkiHash);

// FirstMD gives the first value of key (looked up in lower case), or the empty string.
[[nodiscard]] std::string FirstMD(const Metadata& md, std::string_view key);

}  // namespace vorn::vornlib
