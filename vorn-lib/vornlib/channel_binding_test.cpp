// The binding and confirmation texts, the confirmation check and the header lookup.
#include "vorn-lib/vornlib/channel_binding.h"

#include <gtest/gtest.h>

#include "vorn-lib/vornlib/interfaces.h"

namespace vorn::vornlib {
namespace {

// An HMAC-SHA-256 has 256 bits and each character carries 6, which gives 43 without padding.
// Changing the label, the key or the hash must each change the text.
TEST(ChannelBinding, TextsAreURLSafeAndDifferPerLabel) {
  const std::string hash(32, '\x5a');
  std::string b = ChannelBindingMAC("key-1", hash), c = ChannelBindingConfirmMAC("key-1", hash);
  EXPECT_EQ(b.size(), 43u);
  EXPECT_EQ(c.size(), 43u);
  EXPECT_NE(b, c);
  EXPECT_NE(b, ChannelBindingMAC("key-2", hash));
  EXPECT_NE(b, ChannelBindingMAC("key-1", std::string(32, '\x5b')));
  for (char ch : b + c) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << b << c;
}

TEST(ChannelBinding, ConfirmCheck) {
  const std::string hash(32, '\x01'), other(32, '\x02');
  const std::string good = ChannelBindingConfirmMAC("k", hash);
  // The bad texts reach both refusals: the 42-character and the empty one fail on length, while
  // the other three are 43 long and fail on their bytes. The last character becomes 'B' if it was
  // 'A' and 'A' otherwise, so it is sure to change.
  struct Case {
    std::string name, got;
    bool ok;
  } cases[] = {
      {"right", good, true},
      {"over another key", ChannelBindingConfirmMAC("k", other), false},
      {"binding text instead of confirmation", ChannelBindingMAC("k", hash), false},
      {"one character short", good.substr(0, good.size() - 1), false},
      {"last character changed", good.substr(0, 42) + (good[42] == 'A' ? "B" : "A"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyChannelBindingConfirm(c.got, "k", hash), c.ok) << c.name;
}

TEST(ChannelBinding, FirstMDAndStatusJSON) {
  Metadata md{{"id-key-binding-confirm", "first"}, {"id-key-binding-confirm", "second"}};
  EXPECT_EQ(FirstMD(md, "ID-Key-Binding-Confirm"), "first");
  EXPECT_EQ(FirstMD(md, "absent"), "");
  // The values are positional, and the JSON is compared as one string, so the order of the keys
  // counts as well as their values.
  ConnStatus st{true, false, "", "vfs1", "node1", "127.0.0.1:1", 2};
  EXPECT_EQ(
      EncodeConnStatus(st).value(),
      R"({"link_up":true,"linked":false,"error":"","vfs_name":"vfs1","node_id":"node1","dial_addr":"127.0.0.1:1","link_index":2})");
}

// Input that does not parse must come back as an error result.
TEST(ChannelBinding, SPKIHashOfABadCertificate) { EXPECT_FALSE(SPKIHashOfCertDER("not a certificate")); }

}  // namespace
}  // namespace vorn::vornlib
