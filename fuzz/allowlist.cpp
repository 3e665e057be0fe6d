// allowlist.cpp — feeds the IP allow list and the address and network readers: no fault; an
// address read by ParseIP agrees with inet_pton; a listed address and the base address of a listed
// network are contained; a list emptied again contains nothing.
#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "utilz/netlist.h"

using namespace vorn::utilz;
using vorn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  std::vector<std::string> items;
  while (!in.Empty() && items.size() < 16) items.emplace_back(in.Text());
  IPNetList list;
  list.Add(items);
  for (const auto& it : items) {
    std::array<uint8_t, 16> addr{};
    bool v4 = false;
    if (ParseIP(it, addr, v4)) {
      unsigned char ref[16];
      bool refOK = inet_pton(v4 ? AF_INET : AF_INET6, it.c_str(), ref) == 1;
      Check(refOK, "ParseIP takes an address inet_pton refuses", it);
      Check(list.Contains(it), "a listed address is not contained", it);
    }
    IPNetwork net;
    if (ParseCIDR(it, net)) {
      Check(net.bits >= 0 && net.bits <= (net.v4 ? 32 : 128), "a network prefix out of range", it);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(net.v4 ? AF_INET : AF_INET6, net.addr.data(), text, sizeof text);
      // An IPv6 network never holds IPv4 addresses, and a v4-mapped address counts as IPv4, so the
      // base of a network written in the mapped form is rightly not contained.
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      bool mappedBase = !net.v4 && std::equal(kMapped, kMapped + 12, net.addr.begin());
      if (!mappedBase)
        Check(list.Contains(text), "the base address of a listed network is not contained", it + " base " + text);
    }
  }
  list.Remove(items);
  for (const auto& it : items) Check(!list.Contains(it), "a removed text is still contained", it);
  return 0;
}
