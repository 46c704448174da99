/*
 * Exercises the C socket API: address text conversion, byte order helpers, the results for invalid
 * handles and arguments, host resolution, port queries, and how a dual-stack IPv6 receiver names
 * its senders. The dual-stack tests run their sockets inside a TestNetns that has only loopback,
 * and they add IPv6 addresses to it so that datagrams really come from them.
 */
#include "base/net/socket_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/test_netns.h"
#include "platform/net_socket.h"

#include "support/vexo_strings.h"

namespace {

using vexo::test::Text;

// Each pair of hex digits becomes one dotted byte: c6=198, 33=51, 64=100, 07=7. Only the
// 9-character form converts; 8 or 10 characters, an empty string or null give an empty text.
TEST(SocketApiTest, HexToIPv4) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C633:6407", "198.51.100.7"},  // upper case is lowered
      {"c633:6407", "198.51.100.7"},
      {"0000:0000", "0.0.0.0"},
      {"zz33:6407", "0.51.100.7"},  // a non-hex character counts as 0
      {"c633:640", ""},             // 8 characters
      {"c633:64071", ""},           // 10 characters
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(vexosocket_hex_to_ipv4(c.in)), c.out) << c.in;
  EXPECT_EQ(Text(vexosocket_hex_to_ipv4(nullptr)), "");
}

// The result is four bytes allocated by the call and freed here with std::free; text that is not a
// full dotted IPv4 address gives null, and so does null.
TEST(SocketApiTest, ParseIPv4) {
  unsigned char* a = vexosocket_parse_ipv4("198.51.100.7");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[0], 198);
  EXPECT_EQ(a[3], 7);
  std::free(a);
  EXPECT_EQ(vexosocket_parse_ipv4("::1"), nullptr);
  EXPECT_EQ(vexosocket_parse_ipv4("1.2.3"), nullptr);
  EXPECT_EQ(vexosocket_parse_ipv4(nullptr), nullptr);
}

// The 64- and 16-bit expectations assume a little-endian host, where host-to-network reverses the
// bytes; the 32-bit pair is a round trip, which holds on either byte order.
TEST(SocketApiTest, ByteOrder) {
  EXPECT_EQ(HostToNet64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(HostToNet16(0x0102), 0x0201);
  EXPECT_EQ(NetToHost32(HostToNet32(0xdeadbeef)), 0xdeadbeefu);
}

// An invalid handle gives false or 0 rather than -1. On a valid socket, port 0 and a null buffer
// also give 0, while the value 5 as second argument, an unparsable address text and the ICMP
// receive give -1.
TEST(SocketApiTest, InvalidHandleAndBadArguments) {
  char buf[8] = {};
  EXPECT_FALSE(vexosocket_close(kVexoInvalidSocket));
  EXPECT_EQ(vexosocket_sendto(kVexoInvalidSocket, 23, "x", 1, "127.0.0.1", 1), 0);
  EXPECT_EQ(vexosocket_recvfrom(kVexoInvalidSocket, buf, 8, nullptr, nullptr), 0);
  EXPECT_EQ(vexosocket_available(kVexoInvalidSocket), 0);
  EXPECT_EQ(vexosocket_create(false, 7), kVexoInvalidSocket);
  EXPECT_EQ(vexosocket_create_icmp(7), kVexoInvalidSocket);

  vexosocket_t s = vexosocket_create(false, kVexoFamilyIPv6);
  ASSERT_TRUE(vexosocket_is_valid(s));
  EXPECT_EQ(vexosocket_sendto(s, 23, "x", 1, "127.0.0.1", 0), 0);  // port 0 sends nothing
  EXPECT_EQ(vexosocket_sendto(s, 23, nullptr, 1, "127.0.0.1", 9), 0);
  EXPECT_EQ(vexosocket_sendto(s, 5, "x", 1, "127.0.0.1", 9), -1);
  EXPECT_EQ(vexosocket_sendto_raw(s, 23, "x", 1, "not-an-address", 9), -1);
  EXPECT_EQ(vexosocket_recvfrom_icmp(s, buf, 8, nullptr, nullptr, nullptr, 5), -1);
  EXPECT_FALSE(vexosocket_connect(s, "", 80));
  EXPECT_TRUE(vexosocket_close(s));
}

TEST(SocketApiTest, ResolveHost) {
  ResolvedAddressList list;
  bool flag = false;
  vexo::strutf8 error;
  EXPECT_FALSE(ResolveHost(nullptr, &list, &flag, &error));
  EXPECT_TRUE(flag);
  EXPECT_EQ(Text(error), "domain is empty");

  flag = false;
  ASSERT_TRUE(ResolveHost("127.0.0.1", &list, &flag, &error));
  EXPECT_TRUE(flag);
  ASSERT_EQ(list.count, 1u);  // the same text from several results is taken once
  EXPECT_EQ(Text(list.entries[0].ip), "127.0.0.1");
  EXPECT_EQ(list.entries[0].family, 2u);

  // After a failure the list is emptied, even though the earlier success filled it, and an error
  // text is set; the .invalid top-level name is reserved and never resolves.
  EXPECT_FALSE(ResolveHost("no-such-host.invalid", &list, &flag, &error));
  EXPECT_EQ(list.count, 0u);
  EXPECT_GT(error.length(), 0u);
}

TEST(SocketApiTest, LocalAndPeerPortsOfAnIPv6Connection) {
  vexosocket_t listener = vexosocket_create(true, kVexoFamilyIPv6);
  ASSERT_TRUE(vexosocket_bind(listener, "::1", 0));
  namespace net = vexo::platform::net;
  ASSERT_EQ(net::Listen(listener, 4), 0);
  uint16_t port = 0;
  ASSERT_TRUE(vexosocket_get_local_port(listener, &port));
  vexosocket_t client = vexosocket_create(true, kVexoFamilyIPv6);
  net::Address to;
  ASSERT_TRUE(net::ParseAddress("::1", port, &to));
  // Connect may still be in progress, so the poll for writability waits for the handshake to end
  // before the peer port is read. That port must equal the listener's, which the system picked on
  // the bind to port 0.
  ASSERT_NE(net::Connect(client, to), net::ConnectResult::kFailed);
  net::PollEntry p{client, net::kPollOut, 0};
  ASSERT_EQ(net::Poll(&p, 1, 2000), 1);
  uint16_t peer = 0;
  EXPECT_TRUE(vexosocket_get_peer_port(client, &peer));
  EXPECT_EQ(peer, port);
  vexosocket_close(client);
  vexosocket_close(listener);
}

// Runs inside a namespace with only loopback, so that the NAT64 copy of a
// datagram has no route and no datagram can leave the machine.
class DualStackTest : public ::testing::Test {
 protected:
  // Each test gets a fresh namespace from the fixture; ok() must be checked before RunInside is
  // used.
  vexo::test::TestNetns ns_;
};

TEST_F(DualStackTest, DatagramFromIPv4PeerIsReportedAsIPv4) {
  ASSERT_TRUE(ns_.ok());
  ASSERT_TRUE(ns_.RunInside([] {
    vexosocket_t rx = vexosocket_create(false, kVexoFamilyIPv6);
    ASSERT_TRUE(vexosocket_bind(rx, "::", 0));
    uint16_t rx_port = 0;
    ASSERT_TRUE(vexosocket_get_local_port(rx, &rx_port));

    vexosocket_t tx = vexosocket_create(false, kVexoFamilyIPv4);
    ASSERT_TRUE(vexosocket_bind(tx, "127.0.0.1", 5000));
    EXPECT_EQ(vexosocket_sendto(tx, 2, "hello", 5, "127.0.0.1", rx_port), 5);

    // The dual-stack sender: the mapped copy arrives, the NAT64 one cannot
    // leave; the larger result is reported.
    vexosocket_t tx6 = vexosocket_create(false, kVexoFamilyIPv6);
    EXPECT_EQ(vexosocket_sendto(tx6, 23, "world", 5, "127.0.0.1", rx_port), 5);

    namespace net = vexo::platform::net;
    char buf[32];
    // Filled with a marker so that the checks prove recvfrom overwrote it.
    char from[kVexoAddressTextSize] = "stale";
    uint16_t from_port = 0;
    net::PollEntry p{rx, net::kPollIn, 0};
    ASSERT_EQ(net::Poll(&p, 1, 2000), 1);
    ASSERT_EQ(vexosocket_recvfrom(rx, buf, sizeof(buf), from, &from_port), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_STREQ(from, "127.0.0.1");
    EXPECT_EQ(from_port, 5000);

    ASSERT_EQ(net::Poll(&p, 1, 2000), 1);
    ASSERT_EQ(vexosocket_recvfrom(rx, buf, sizeof(buf), from, &from_port), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_STREQ(from, "127.0.0.1");
    vexosocket_close(rx);
    vexosocket_close(tx);
    vexosocket_close(tx6);
  }));
}

// Senders in the NAT64 prefix, made real by putting the addresses on the
// namespace's loopback.
TEST_F(DualStackTest, Nat64SenderTexts) {
  ASSERT_TRUE(ns_.ok());
  // nodad makes each address usable at once, without waiting for duplicate address detection.
  ASSERT_TRUE(
      ns_.Exec("ip -6 addr add 64:ff9b::c633:6407/128 dev lo nodad && "
               "ip -6 addr add 64:ff9b::c000:22b/128 dev lo nodad && "
               "ip -6 addr add 64:ff9b::1:2:3/128 dev lo nodad && "
               "ip -6 addr add 2001:db8::5/128 dev lo nodad"));
  ASSERT_TRUE(ns_.RunInside([] {
    // 64:ff9b::1:2:3 expands to 64:ff9b:0:0:0:1:2:3; its sixth group is 1, so it lies outside the
    // /96 prefix. 64:ff9b::c000:22b maps as c0=192, 00=0, 02=2, 2b=43, with the short group padded
    // to four digits.
    struct Case {
      const char* sender;
      const char* reported;
    } cases[] = {
        {"64:ff9b::c633:6407", "198.51.100.7"},
        {"64:ff9b::c000:22b", "192.0.2.43"},  // groups shorter than four digits
        {"64:ff9b::1:2:3", ""},               // outside 64:ff9b::/96: cleared
        {"2001:db8::5", "2001:db8::5"},
    };
    vexosocket_t rx = vexosocket_create(false, kVexoFamilyIPv6);
    ASSERT_TRUE(vexosocket_bind(rx, "::", 0));
    uint16_t rx_port = 0;
    ASSERT_TRUE(vexosocket_get_local_port(rx, &rx_port));
    for (const Case& c : cases) {
      vexosocket_t tx = vexosocket_create(false, kVexoFamilyIPv6);
      ASSERT_TRUE(vexosocket_bind(tx, c.sender, 0)) << c.sender;
      ASSERT_EQ(vexosocket_sendto6(tx, "x", 1, "::1", 23, rx_port), 1);
      namespace net = vexo::platform::net;
      net::PollEntry p{rx, net::kPollIn, 0};
      ASSERT_EQ(net::Poll(&p, 1, 2000), 1);
      char buf[4];
      char from[kVexoAddressTextSize] = "stale";
      ASSERT_EQ(vexosocket_recvfrom(rx, buf, sizeof(buf), from, nullptr), 1);
      // Because from starts as a marker, an expected empty text proves it was cleared and not left
      // as it was.
      EXPECT_STREQ(from, c.reported) << c.sender;
      vexosocket_close(tx);
    }
    vexosocket_close(rx);
  }));
}

}  // namespace
