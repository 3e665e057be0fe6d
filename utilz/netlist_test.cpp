/*
 * Checks the address list, the text checks, the listener binding and the certificate check, mostly
 * through tables of inputs and expected results. The first list test is one sequence: each step
 * works on what the step before left in the list, so its order matters. Another runs a reader
 * thread against repeated resets. The certificate test has a shell script make its files in a
 * temporary directory and then tries them against different pools.
 */
#include "utilz/netlist.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "utilz/listen_address.h"
#include "utilz/test_util.h"

namespace vorn::utilz {
namespace {

using testing::ReadFile;
using testsupport::TempDir;

TEST(IPNetList, AddContainsRemove) {
  auto l = NewIPNetList();
  EXPECT_TRUE(l->IsEmpty());
  EXPECT_FALSE(l->Contains("10.0.0.1"));

  l->Add({"10.0.0.1", "not an address", "192.168.0.0/16", "10.1.2.3/8", "2001:DB8::1", "2001:db8:1::/48"});
  EXPECT_FALSE(l->IsEmpty());
  struct Case {
    std::string ip;
    bool want;
  };
  std::vector<Case> cases = {
      {"10.0.0.1", true},
      {"10.200.1.1", true},
      {"::ffff:10.200.1.1", true},
      {"10.200.1.1:443", false},
      {"192.168.5.5", true},
      {"192.169.0.1", false},
      {"2001:DB8::1", true},
      {"2001:db8::1", false},
      {"2001:db8:1:ff::9", true},
      {"2001:DB8:1::5", true},
      {"10.0.0.0/8", false},
      {" 10.0.0.1", false},
      {"", false},
      {"[::1]", false},
      {"::ffff:c0a8:0101", true},
  };
  for (const auto& c : cases) EXPECT_EQ(l->Contains(c.ip), c.want) << c.ip;

  l->Remove({"10.0.0.0/8"});  // another text of the network removes nothing
  EXPECT_TRUE(l->Contains("10.9.9.9"));
  l->Remove({"10.1.2.3/8", "10.0.0.1"});
  EXPECT_FALSE(l->Contains("10.9.9.9"));
  EXPECT_FALSE(l->Contains("10.0.0.1"));

  l->AtomicReset({"fe80::/10"});
  EXPECT_TRUE(l->Contains("fe80::1"));
  EXPECT_FALSE(l->Contains("192.168.1.1"));
  l->Clear();
  EXPECT_TRUE(l->IsEmpty());

  // An IPv6 network never holds an IPv4 address, not even ::/0.
  l->Add({"::/0"});
  EXPECT_FALSE(l->Contains("1.2.3.4"));
  EXPECT_TRUE(l->Contains("::2"));
}

TEST(IPNetList, ReadersDuringReset) {
  IPNetList l;
  l.Add({"10.0.0.0/8"});
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop) {
      if (!l.Contains("10.1.1.1")) ++misses;
    }
  });
  for (int i = 0; i < 2000; ++i) l.AtomicReset({"10.0.0.0/8", "192.168.0.0/16"});
  // The reader loops until it sees stop, so join would never return without this; misses is read
  // only once the thread has ended.
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

// Puts each text through all three checks, showing where they disagree: "[::1]" is a loopback host
// but neither an address nor a binding.
TEST(AddressChecks, Table) {
  struct Case {
    std::string text;
    bool ipOrNet, loopback, binding;
  };
  // "::1:7993" counts as an address because it is valid IPv6 as a whole, and for the same reason
  // it is no binding without brackets. "host:abc" is a binding since the port's digits are not
  // looked at there.
  std::vector<Case> cases = {
      {"192.168.001.1", false, false, false},
      {" 10.0.0.1", false, false, false},
      {"::1", true, true, false},
      {"fe80::/10", true, false, false},
      {"10.0.0.0/33", false, false, false},
      {"1.2.3.4/08", false, false, false},
      {"::ffff:1.2.3.4", true, false, false},
      {"fe80::1%eth0", false, false, false},
      {"LOCALHOST.", false, true, false},
      {"api.localhost", false, true, false},
      {"[::1]", false, true, false},
      {"127.9.9.9", true, true, false},
      {"::ffff:127.0.0.1", true, true, false},
      {"localhost.example", false, false, false},
      {"", false, false, false},
      {"localhost:8080", false, false, true},
      {":7993", false, false, true},
      {"0.0.0.0:7993", false, false, true},
      {"[::]:7993", false, false, true},
      {"host:abc", false, false, true},
      {"localhost", false, true, false},
      {"::1:7993", true, false, false},
      {"[::1:7993", false, false, false},
      {"[::1]]:7993", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPorNetwork(c.text), c.ipOrNet) << c.text;
    EXPECT_EQ(IsLoopbackHost(c.text), c.loopback) << c.text;
    EXPECT_EQ(IsValidBinding(c.text), c.binding) << c.text;
  }
}

TEST(ParseListenAddress, HostsPortsAndRefusals) {
  // The refused ports fail at different steps: 65536 is one past the range, 123456 is too long,
  // and "abc" and "-1" are not all digits. "7993" and "::1:7993" already fail as bindings.
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {":7993", "0.0.0.0", 7993},    {"127.0.0.1:0", "127.0.0.1", 0}, {"[::1]:8443", "::1", 8443},
      {"0.0.0.0:", "0.0.0.0", 0},    {"host:65535", "host", 65535},   {"host:65536", nullptr, 0},
      {"127.0.0.1:abc", nullptr, 0}, {"127.0.0.1:-1", nullptr, 0},    {"127.0.0.1:123456", nullptr, 0},
      {"7993", nullptr, 0},          {"::1:7993", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseListenAddress(c.text);
    if (!c.host) {
      ASSERT_FALSE(got.has_value()) << c.text;
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(got.error().Message().rfind(std::string("listen tcp ") + c.text + ": ", 0), 0u)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST(VerifyChainToCA, OpenSSLMadeChain) {
  TempDir d;
  int rc = 0;
  rc = testsupport::RunShell(testing::TestData("make_certs.sh") + " " + d.path()).code;
  // Everything below reads the files the script makes, so the test stops here if it failed.
  ASSERT_EQ(rc, 0) << "could not make the test certificates with openssl";
  CertPool pool;
  ASSERT_TRUE(pool.AddPEM(ReadFile(d / "ca.pem")).ok());

  auto good = VerifyChainToCA(ReadFile(d / "leaf.der"), pool);
  EXPECT_TRUE(good.err.ok()) << good.err.Message();
  EXPECT_EQ(good.cert.Subject(), "CN=leaf");

  // The dates are checked before the chain, so the message is exact, and the parsed certificate
  // still comes back with the error.
  auto expired = VerifyChainToCA(ReadFile(d / "expired.der"), pool);
  EXPECT_EQ(expired.err.Message(), "peer certificate is not valid yet or has expired");
  EXPECT_TRUE(expired.cert);

  // The certificate that signed deep.der is not in this pool, and no intermediates are passed
  // along, so the chain cannot be completed.
  auto deep = VerifyChainToCA(ReadFile(d / "deep.der"), pool);
  EXPECT_EQ(deep.err.Message().rfind("peer certificate was not issued by a known CA: ", 0), 0u) << deep.err.Message();
  // A longer message than the fixed prefix proves that OpenSSL's reason was appended.
  EXPECT_GT(deep.err.Message().size(), std::string("peer certificate was not issued by a known CA: ").size());
  EXPECT_TRUE(deep.cert);

  CertPool others;
  ASSERT_TRUE(others.AddPEM(ReadFile(d / "other.pem")).ok());
  EXPECT_FALSE(VerifyChainToCA(ReadFile(d / "leaf.der"), others).err.ok());
  // An empty pool has no anchors, so even a good certificate is refused.
  EXPECT_FALSE(VerifyChainToCA(ReadFile(d / "leaf.der"), CertPool{}).err.ok());

  // The intermediate as an anchor of its own accepts what it signed.
  CertPool inter;
  ASSERT_TRUE(inter.AddPEM(ReadFile(d / "inter.pem")).ok());
  EXPECT_TRUE(VerifyChainToCA(ReadFile(d / "deep.der"), inter).err.ok());

  // Bytes that do not parse are the one failure that leaves cert empty.
  auto junk = VerifyChainToCA("not a certificate", pool);
  EXPECT_EQ(junk.err.Message().rfind("parse peer certificate: ", 0), 0u);
  EXPECT_FALSE(junk.cert);
}

}  // namespace
}  // namespace vorn::utilz
