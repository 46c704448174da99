// The connectivity rule over link and address dump answers, fed from
// buffers laid out as the kernel sends them.
#include "platform/netlink_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/netlink_messages.h"

namespace vexo::platform::netlink {
namespace {

using netlink_test::Datagram;
using Step = ConnectivityScan::Step;

constexpr uint32_t kLinkSeq = 1;
constexpr uint32_t kAddrSeq = 2;
constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

// Each datagram goes in a heap block of exactly its size, so that a read past
// its end is caught by the address sanitizer.
Step Feed(ConnectivityScan& scan, bool address, const std::string& datagram) {
  std::vector<char> block(datagram.begin(), datagram.end());
  return address ? scan.OnAddressAnswer(block.data(), block.size(), kAddrSeq)
                 : scan.OnLinkAnswer(block.data(), block.size(), kLinkSeq);
}

struct ScanCase {
  const char* name;
  Datagram links;
  Datagram addresses;
  bool connected;
};

TEST(ConnectivityScanTest, UsableAddressOnAnUpLink) {
  const std::vector<uint8_t> v4 = {192, 0, 2, 10};
  const std::vector<uint8_t> v6(16, 0x20);
  const ScanCase cases[] = {
      {"ipv4 on eth", Datagram().Link(kLinkSeq, 2, kUpRunning),
       Datagram().Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, v4), true},
      {"global ipv6", Datagram().Link(kLinkSeq, 2, kUpRunning),
       Datagram().Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, v6), true},
      {"loopback only", Datagram().Link(kLinkSeq, 1, kUpRunning | IFF_LOOPBACK),
       Datagram().Address(kAddrSeq, 1, RT_SCOPE_UNIVERSE, v4), false},
      {"link up, not running", Datagram().Link(kLinkSeq, 2, IFF_UP),
       Datagram().Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, v4), false},
      {"address of an unknown link", Datagram().Link(kLinkSeq, 2, kUpRunning),
       Datagram().Address(kAddrSeq, 3, RT_SCOPE_UNIVERSE, v4), false},
      {"127/8", Datagram().Link(kLinkSeq, 2, kUpRunning),
       Datagram().Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, {127, 0, 0, 2}), false},
      {"169.254/16", Datagram().Link(kLinkSeq, 2, kUpRunning),
       Datagram().Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, {169, 254, 1, 1}), false},
      {"host scope", Datagram().Link(kLinkSeq, 2, kUpRunning),
       Datagram().Address(kAddrSeq, 2, RT_SCOPE_HOST, v4), false},
      {"link-local ipv6", Datagram().Link(kLinkSeq, 2, kUpRunning),
       Datagram().Address(kAddrSeq, 2, RT_SCOPE_LINK, v6), false},
      {"tentative ipv6", Datagram().Link(kLinkSeq, 2, kUpRunning),
       Datagram().Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, v6, IFA_F_TENTATIVE), false},
      {"other sequence", Datagram().Link(kLinkSeq + 5, 2, kUpRunning),
       Datagram().Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, v4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectivityScan scan;
    EXPECT_EQ(Feed(scan, false, Datagram(c.links).Done(kLinkSeq).bytes()), Step::kDone);
    EXPECT_EQ(Feed(scan, true, Datagram(c.addresses).Done(kAddrSeq).bytes()), Step::kDone);
    EXPECT_EQ(scan.connected(), c.connected);
  }
}

TEST(ConnectivityScanTest, DumpsSpanDatagramsAndErrorsFail) {
  ConnectivityScan scan;
  EXPECT_EQ(Feed(scan, false, Datagram().Link(kLinkSeq, 1, kUpRunning | IFF_LOOPBACK).bytes()),
            Step::kMore);
  EXPECT_EQ(Feed(scan, false, Datagram().Link(kLinkSeq, 2, kUpRunning).Done(kLinkSeq).bytes()),
            Step::kDone);
  EXPECT_EQ(Feed(scan, true, Datagram().Error(kAddrSeq).bytes()), Step::kFailed);
  EXPECT_EQ(Feed(scan, true, Datagram().Done(kAddrSeq + 1).bytes()), Step::kMore);
}

// A message at the end of a full 16 KiB datagram that is too short for its
// fixed header: nothing is read past the datagram.
TEST(ConnectivityScanTest, ShortMessageAtTheEndOfAFullDatagram) {
  for (uint16_t type : {RTM_NEWLINK, RTM_NEWADDR}) {
    SCOPED_TRACE(type);
    const bool address = type == RTM_NEWADDR;
    const uint32_t seq = address ? kAddrSeq : kLinkSeq;
    // One filler message up to 20 bytes before the end, then 20 bytes: the
    // header and 4 bytes of body.
    std::string datagram =
        Datagram()
            .Header(RTM_NEWROUTE, seq, 16384 - 20, std::string(16384 - 20 - 16, '\0'))
            .Header(type, seq, 20, std::string(4, '\x01'))
            .bytes();
    ASSERT_EQ(datagram.size(), 16384u);
    ConnectivityScan scan;
    if (address) Feed(scan, false, Datagram().Link(kLinkSeq, 1, kUpRunning).bytes());
    EXPECT_EQ(Feed(scan, address, datagram), Step::kMore);
    EXPECT_FALSE(scan.connected());
  }
}

// What a short message is followed by is never taken as its body, and an
// address attribute shorter than the address is not read.
TEST(ConnectivityScanTest, LengthsBoundEveryRead) {
  ConnectivityScan scan;
  // A header-only RTM_NEWLINK, then a message of another sequence whose bytes
  // would read as link 2, up and running.
  std::string link2 = Datagram().Link(kLinkSeq, 2, kUpRunning).bytes();
  EXPECT_EQ(Feed(scan, false,
                 Datagram()
                     .Header(RTM_NEWLINK, kLinkSeq, 16)
                     .Header(RTM_NEWLINK, 99, 32, link2.substr(16))
                     .bytes()),
            Step::kMore);
  EXPECT_EQ(Feed(scan, false, Datagram().Link(kLinkSeq, 3, kUpRunning).Done(kLinkSeq).bytes()),
            Step::kDone);

  const std::vector<uint8_t> v4 = {192, 0, 2, 10};
  EXPECT_EQ(Feed(scan, true, Datagram().Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, v4).bytes()),
            Step::kMore);
  EXPECT_FALSE(scan.connected()) << "link 2 came from another message's bytes";

  // Link 3: an IFA_LOCAL attribute holding 2 bytes of an IPv4 address.
  std::string body = Datagram::Bytes("\x02\x18\x00\x00\x03\x00\x00\x00", 8);  // ifaddrmsg
  body += Datagram::Bytes("\x06\x00\x02\x00\xC0\x00\x00\x00", 8);             // rtattr, 2 bytes
  EXPECT_EQ(Feed(scan, true, Datagram().Header(RTM_NEWADDR, kAddrSeq, 16 + 14, body).bytes()),
            Step::kMore);
  EXPECT_FALSE(scan.connected());

  EXPECT_EQ(Feed(scan, true,
                 Datagram().Address(kAddrSeq, 3, RT_SCOPE_UNIVERSE, v4).Done(kAddrSeq).bytes()),
            Step::kDone);
  EXPECT_TRUE(scan.connected());
}

}  // namespace
}  // namespace vexo::platform::netlink
