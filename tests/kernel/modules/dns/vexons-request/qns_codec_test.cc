// The name-service codec against hand-written frames: every request kind
// encodes to the bytes below, and answers written byte by byte decode to the
// records the client relies on.
#include "kernel/modules/dns/vexons-request/qns_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/modules/dns/vexons-request/hex.h"
#include "kernel/modules/dns/vexons-request/protocol/vexons.pb.h"

namespace {

using qns_test::Hex;
using qns_test::ToHex;
using qns_test::U8;

// Builds the request head that every encoder takes; the user and device ids are moved in.
QCNAAppInfo Head(uint32_t app, int biz, int mode, std::string user, std::string device) {
  QCNAAppInfo h;
  h.appID = app;
  h.bizType = biz;
  h.mode = mode;
  h.userID = std::move(user);
  h.deviceID = std::move(device);
  return h;
}

struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  const char* frame;
};

// The four heads differ in app id, type, mode and the two ids, which are the head fields the
// encoders write into the frame.
TEST(QNSCodecTest, EveryRequestKindEncodesToItsFrame) {
  const QCNAAppInfo zero = Head(0, 0, 1, "", "");
  const QCNAAppInfo full = Head(300, 2, 5, "u", "d");
  const QCNAAppInfo test = Head(1, 0, 0, "", "dv");
  const QCNAAppInfo alpha = Head(1, 0, 2, "u", "dv");
  const EncodeCase cases[] = {
      // App id 0, empty user and device ids: every field is still present.
      {"entrances, first option", [&] { return QNSCodec::EncodeGetEntrances("r1", 1, 0, zero); },
       "AF 00 0001 0016  0A 02 7231  10 00  18 00  22 06 6F6E6C696E65  30 01  3A 00  42 00"},
      {"entrances, unified dispatch",
       [&] { return QNSCodec::EncodeGetEntrances("r1", 1, 7, zero); },
       "AF 00 0001 0016  0A 02 7231  10 00  18 00  22 06 6F6E6C696E65  30 03  3A 00  42 00"},
      {"entrances, second option only",
       [&] { return QNSCodec::EncodeGetEntrances("r1", 0, 1, zero); },
       "AF 00 0001 0016  0A 02 7231  10 00  18 00  22 06 6F6E6C696E65  30 02  3A 00  42 00"},
      // Mode 5 sends an empty env; app id 300 is a two-byte varint.
      {"resolve", [&] { return QNSCodec::EncodeResolveDomain("r1", "a.b", full); },
       "AF 00 0006 0016  0A 02 7231  10 AC02  18 02  22 00  2A 03 612E62  3A 01 75  42 01 64"},
      {"resolve, empty domain", [&] { return QNSCodec::EncodeResolveDomain("r1", "", full); },
       "AF 00 0006 0013  0A 02 7231  10 AC02  18 02  22 00  2A 00  3A 01 75  42 01 64"},
      {"detect config", [&] { return QNSCodec::EncodeGetDetectConfigAddr("r", test); },
       "AF 00 000A 0013  0A 01 72  10 01  18 00  22 04 74657374  2A 00  3A 02 6476"},
      {"ntp", [&] { return QNSCodec::EncodeGetNtpAddrs("r", test); },
       "AF 00 000C 0013  0A 01 72  10 01  18 00  22 04 74657374  2A 00  3A 02 6476"},
      // No device id in these two.
      {"dispatch", [&] { return QNSCodec::EncodeAccesshubDispatch("r", alpha); },
       "AF 00 000E 0011  0A 01 72  10 01  18 00  22 05 616C706861  2A 01 75"},
      {"server list", [&] { return QNSCodec::EncodeGetVexoNSAddrs("r", alpha); },
       "AF 00 0010 0011  0A 01 72  10 01  18 00  22 05 616C706861  2A 01 75"},
  };
  // Both sides go through ToHex, so a mismatch prints as spaced hex and the blanks in the expected
  // text do not matter.
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(ToHex(c.encode()), ToHex(Hex(c.frame))) << c.name;
  }
}

TEST(QNSCodecTest, RequestBodyLimit) {
  // 18 bytes of fields around the user id: a user id of 2040 bytes makes a
  // body of exactly 2058 bytes, one more byte is too much.
  const QCNAAppInfo fits = Head(1, 0, 0, std::string(2040, 'u'), "");
  // The frame is a 6-byte head plus the body, and the head's last two bytes hold the body length
  // big-endian, so 2058 appears as 08 0A.
  const std::string frame = QNSCodec::EncodeGetNtpAddrs("r", fits);
  ASSERT_EQ(frame.size(), 6u + 2058u);
  EXPECT_EQ(ToHex(frame.substr(0, 6)), "AF 00 00 0C 08 0A");
  EXPECT_EQ(ToHex(frame.substr(15, 7)), "74 65 73 74 2A F8 0F");  // env, then user id length 2040
  // For a body over the limit, here 2059 bytes, the encoder returns an empty string instead of a
  // frame.
  EXPECT_EQ(QNSCodec::EncodeGetNtpAddrs("r", Head(1, 0, 0, std::string(2041, 'u'), "")), "");
}

// An NTP answer with code 7, message "busy" and data {request id "r",
// addresses ["n1"]}.
const char kNtpBusy[] = "AF 00 000D 0011  08 07  12 04 62757379  1A 07 0A0172 12026E31";

struct HeadCase {
  const char* name;
  std::string frame;
  int32_t code;
  const char* message;
};

// Each frame is fed to DecodeNtpAddrs, and every malformed shape, from empty input to a field
// running past the declared body, must give kQNSDecodeError with "Decode Error".
TEST(QNSCodecTest, ResultOfEveryFrameShape) {
  // Server codes come back offset by 6200000: 7 becomes 6200007, and a negative -1 becomes
  // 6199999.
  const HeadCase cases[] = {
      {"empty", "", kQNSDecodeError, "Decode Error"},
      {"5 bytes", Hex("AF 00 000D 00"), kQNSDecodeError, "Decode Error"},
      {"6 bytes, empty body", Hex("AF 00 000D 0000"), kQNSDecodeError, "Decode Error"},
      {"declared body past the input", Hex("AF 00 000D 0005 0800"), kQNSDecodeError,
       "Decode Error"},
      {"body runs past its own length", Hex("AF 00 000D 0003 0A0561"), kQNSDecodeError,
       "Decode Error"},
      {"server code 7", Hex(kNtpBusy), 6200007, "busy"},
      {"negative server code (ten-byte varint)",
       Hex("AF 00 000D 000D 08 FFFFFFFFFFFFFFFFFF01 1200"), 6199999, ""},
      {"server code cancelling the base", Hex("AF 00 000D 000B 08 C0CA85FDFFFFFFFFFF01"), 6200000,
       ""},
      {"success without data", Hex("AF 00 000D 0002 0800"), 0, ""},
      {"unknown field", Hex("AF 00 000D 0004 0800 4801"), 0, ""},
      {"bytes after the frame are not read", Hex("AF 00 000D 0002 0800 FFFF"), 0, ""},
  };
  for (const HeadCase& c : cases) {
    QNSNtpAddrsResult result;
    // The code starts at 42, so a decoder that never sets it fails; the id starts non-empty to
    // show that a decode error leaves it alone.
    result.code = 42;
    std::string id = "untouched";
    QNSCodec::DecodeNtpAddrs(U8(c.frame), c.frame.size(), id, &result);
    EXPECT_EQ(result.code, c.code) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    // Only decode errors are checked for the untouched id, because a server error may still fill
    // it.
    if (c.code == kQNSDecodeError) {
      EXPECT_EQ(id, "untouched") << c.name;
    }
  }
}

TEST(QNSCodecTest, ServerErrorCopiesDataExceptForEntrancesAndServerList) {
  const std::string busy = Hex(kNtpBusy);
  std::string id;
  QNSNtpAddrsResult ntp;
  // Even with server code 7, the NTP decoder copies the data, so both the address list and the
  // request id arrive.
  QNSCodec::DecodeNtpAddrs(U8(busy), busy.size(), id, &ntp);
  EXPECT_EQ(ntp.ntpAddrs, std::vector<std::string>{"n1"});
  EXPECT_EQ(id, "r");

  // The same envelope read as an entrances answer: its data is not read.
  const std::string entrances = Hex("AF 00 0002 000F  08 07  12 04 62757379  1A 05 0A0172 1001");
  QNSEntrancesResult e;
  id = "mine";
  // For entrances the data is skipped on a server error: the id keeps "mine" and the strategy
  // stays at its default 0.
  QNSCodec::DecodeEntrances(U8(entrances), entrances.size(), id, &e);
  EXPECT_EQ(e.code, 6200007);
  EXPECT_EQ(e.message, "busy");
  EXPECT_EQ(id, "mine");
  EXPECT_EQ(e.strategy, 0);
  // A null record must be accepted without any write.
  QNSCodec::DecodeEntrances(U8(entrances), entrances.size(), id, nullptr);  // no record: no-op
}

TEST(QNSCodecTest, ServerListsKeepTransportFamilyAndOrder) {
  // ns_addrs: tcp {ipv4 a, b; ipv6 c; port 53}, an entry without a member,
  // udp {ipv4 d; port 5}.
  const std::string frame =
      Hex("AF 00 0011 001F  1A 1D  0A 01 72"
          "  12 0D 0A 0B 0A0161 0A0162 120163 1835"
          "  12 00"
          "  12 07 12 05 0A0164 1805");
  QNSServerAddrsResult result;
  std::string id;
  QNSCodec::DecodeVexoNSAddrs(U8(frame), frame.size(), id, &result);
  ASSERT_EQ(result.code, 0);
  EXPECT_EQ(id, "r");
  // Three entries give four addresses: the memberless entry adds nothing, and each ip becomes its
  // own address sharing its entry's transport and port.
  ASSERT_EQ(result.nsAddrs.size(), 4u);
  // In this table transport 0 is TCP and 1 is UDP, and family is 2 for ipv4 strings and 23 for
  // ipv6; order follows the entries, with ipv4 before ipv6 within one.
  const QCQNSAddress want[] = {{0, "a", 2, 53}, {0, "b", 2, 53}, {0, "c", 23, 53}, {1, "d", 2, 5}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(result.nsAddrs[i].transport, want[i].transport) << i;
    EXPECT_EQ(result.nsAddrs[i].ip, want[i].ip) << i;
    EXPECT_EQ(result.nsAddrs[i].family, want[i].family) << i;
    EXPECT_EQ(result.nsAddrs[i].port, want[i].port) << i;
  }
}

struct DispatchCase {
  const char* name;
  std::string frame;
  std::vector<std::string> quic;  // nodes of the "opt_ports" group
  std::vector<std::string> mtcp;
};

// The decoder appends an "opt_ports" group after the sent one, keeping each QUIC node's host and
// giving node i port i modulo the port count. So a:1, b:2, c:3 with ports 8000 and 8080 become
// a:8000, b:8080, c:8000.
TEST(QNSCodecTest, DispatchAddsTheOptPortsGroup) {
  // data: request id "r", rand "R", secret "S", group "g" with QUIC nodes
  // a:1, b:2, c:3, then the ports.
  const std::string data_head =
      "0A0172 120152 1A0153 22 12 0A0167 1203613A31 1203623A32 1203633A33";
  // The two cases carry the same ports as separate tags and as one packed field, and both must
  // decode alike.
  const DispatchCase cases[] = {
      {"ports 8000, 8080 one tag each",
       Hex("AF 00 000F 0025 1A 23 " + data_head + " 28C03E 28903F"),
       {"a:8000", "b:8080", "c:8000"},
       {}},
      {"the same ports packed",
       Hex("AF 00 000F 0025 1A 23 " + data_head + " 2A04 C03E 903F"),
       {"a:8000", "b:8080", "c:8000"},
       {}},
  };
  for (const DispatchCase& c : cases) {
    QNSDispatchResult result;
    std::string id;
    QNSCodec::DecodeAccesshubDispatch(U8(c.frame), c.frame.size(), id, &result);
    ASSERT_EQ(result.code, 0) << c.name;
    EXPECT_EQ(id, "r");
    EXPECT_EQ(result.info.rand, "R");
    EXPECT_EQ(result.info.secret, "S");
    ASSERT_EQ(result.info.groups.size(), 2u) << c.name;
    EXPECT_EQ(result.info.groups[0].group, "g");
    EXPECT_EQ(result.info.groups[0].quic_nodes, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
    EXPECT_EQ(result.info.groups[1].group, "opt_ports");
    EXPECT_EQ(result.info.groups[1].quic_nodes, c.quic) << c.name;
    EXPECT_EQ(result.info.groups[1].mtcp_nodes, c.mtcp) << c.name;
  }

  // Nodes that all fail to split give an empty group, not a division by 0.
  const std::string bad = Hex("AF 00 000F 000F 1A 0D 22 08 120178 1203793A30 28C03E");
  QNSDispatchResult result;
  std::string id;
  QNSCodec::DecodeAccesshubDispatch(U8(bad), bad.size(), id, &result);
  ASSERT_EQ(result.code, 0);
  ASSERT_EQ(result.info.groups.size(), 2u);
  EXPECT_TRUE(result.info.groups[1].quic_nodes.empty());
  EXPECT_TRUE(result.info.groups[1].mtcp_nodes.empty());
}

TEST(QNSCodecTest, ResolveAnswerClampsItsLifetime) {
  // ipv4 1.2.3.4, ipv6 ::1, ttl 2^31-1 seconds.
  const std::string frame =
      Hex("AF 00 0007 0019 1A 17 0A0172 1207312E322E332E34 1A03 3A3A31 20 FFFFFFFF07");
  QNSResolveResult result;
  std::string id;
  QNSCodec::DecodeResolveDomain(U8(frame), frame.size(), id, &result);
  ASSERT_EQ(result.code, 0);
  ASSERT_EQ(result.address.ips.size(), 2u);
  EXPECT_EQ(result.address.ips[0].ip, "1.2.3.4");
  EXPECT_EQ(result.address.ips[0].family, 2);
  EXPECT_EQ(result.address.ips[1].ip, "::1");
  EXPECT_EQ(result.address.ips[1].family, 23);
  // 2^31-1 seconds does not fit in int32 milliseconds; 2147483000 is 2147483 whole seconds, the
  // most that fits, times 1000.
  EXPECT_EQ(result.ttlMs, 2147483000);
  // Resolve answers carry no host or port, so those stay empty and 0.
  EXPECT_TRUE(result.address.host.empty());
  EXPECT_EQ(result.address.port, 0);
}

TEST(QNSCodecTest, EntrancesAnswer) {
  // The answer is built with the generated protobuf types instead of hex, then framed by hand.
  proto_vexons::GetEntrancesResponse answer;
  auto* d = answer.mutable_data();
  d->set_request_id("r");
  d->set_strategy(1);
  auto* udp = d->add_ns_addrs()->mutable_udp();
  udp->add_ipv4("10.0.0.1");
  udp->set_port(53);
  auto* http = d->add_service_addrs()->mutable_http();
  http->set_domain("h.example");
  http->add_ipv4("10.0.0.2");
  http->set_port(80);
  d->add_service_addrs()->mutable_quic()->add_ipv4("10.0.0.9");  // skipped in the service list
  auto* https = d->add_dispatch_addrs()->mutable_https();
  https->set_domain("s.example");
  https->add_ipv6("fd00::3");
  https->set_port(443);
  auto* quic = d->add_dispatch_addrs()->mutable_quic();
  quic->add_ipv4("10.0.0.4");
  quic->set_port(8000);
  d->set_ttl(60);
  d->set_server_time(1700000000);
  std::string body = answer.SerializeAsString();
  // The head is four fixed bytes followed by the body length as two big-endian bytes, which holds
  // only for bodies under 65536 bytes.
  std::string frame = Hex("AF 00 0002") + static_cast<char>(body.size() >> 8) +
                      static_cast<char>(body.size() & 0xFF) + body;

  QNSEntrancesResult r;
  std::string id;
  QNSCodec::DecodeEntrances(U8(frame), frame.size(), id, &r);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(id, "r");
  EXPECT_EQ(r.strategy, 1);
  ASSERT_EQ(r.nsAddrs.size(), 1u);
  EXPECT_EQ(r.nsAddrs[0].transport, kQNSTransportUdp);
  EXPECT_EQ(r.serviceHttp.host, "h.example");
  EXPECT_EQ(r.serviceHttp.port, 80);
  ASSERT_EQ(r.serviceHttp.ips.size(), 1u);
  EXPECT_EQ(r.serviceHttp.ips[0].ip, "10.0.0.2");
  // No https service address was sent, so that record stays empty.
  EXPECT_TRUE(r.serviceHttps.ips.empty());
  EXPECT_EQ(r.dispatchHttps.host, "s.example");
  ASSERT_EQ(r.dispatchHttps.ips.size(), 1u);
  EXPECT_EQ(r.dispatchHttps.ips[0].family, 23);
  // The dispatch QUIC entry has no domain, so its host is empty while its port and ip still come
  // through.
  EXPECT_EQ(r.dispatchQuic.host, "");
  EXPECT_EQ(r.dispatchQuic.port, 8000);
  ASSERT_EQ(r.dispatchQuic.ips.size(), 1u);
  // ttl is in seconds in the answer and in milliseconds in the result, so 60 becomes 60000.
  EXPECT_EQ(r.serviceTtlMs, 60000);
  EXPECT_EQ(r.serverTime, 1700000000u);
}

TEST(QNSCodecTest, RedirectAndErrorTexts) {
  // Redirect: request id "r", tcp {ipv4 1.1.1.1; port 53}.
  const std::string frame = Hex("AF 00 0003 0014 1A 12 0A0172 12 0D 0A 0B 0A07312E312E312E31 1835");
  QNSResultHead head;
  std::vector<QCQNSAddress> list;
  std::string id;
  // The redirect addresses come back through the list argument, not through the head.
  QNSCodec::DecodeRedirect(U8(frame), frame.size(), id, &head, list);
  EXPECT_EQ(head.code, 0);
  EXPECT_EQ(id, "r");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ip, "1.1.1.1");
  EXPECT_EQ(list[0].port, 53);

  // Codes outside 6100001..6100005 all map to "Unknown Error", including 6100006, codes from
  // another range, and 0.
  const std::pair<int32_t, const char*> texts[] = {
      {6100001, "Decode Error"},      {6100002, "RequestId don't match"},
      {6100003, "Empty Redirect IP"}, {6100004, "request timeout"},
      {6100005, "connect timeout"},   {6100006, "Unknown Error"},
      {7000003, "Unknown Error"},     {0, "Unknown Error"},
  };
  for (const auto& [code, text] : texts) EXPECT_STREQ(QNSErrorText(code), text) << code;
}

}  // namespace
