// The access-hub message set on the wire, and what the agent derives from
// its messages.
#include "kernel/modules/net-agent/hub_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/modules/net-agent/protocol/accesshub.pb.h"
#include "servers/accesshub/hub_wire.h"

namespace {

using hubtest::Hex;
using hubtest::Unhex;

// Encodings are compared as hex against fixed strings, so any change to field numbers, wire types
// or presence handling shows up here.
TEST(HubMessagesTest, GoldenBytes) {
  proto::StreamClosed closed;
  closed.set_code(0);
  closed.set_error_msg("");
  // The expected bytes are not empty even though both fields hold default values, so fields that
  // are set are written even at their defaults.
  EXPECT_EQ(Hex(closed.SerializeAsString()), "08001200");

  proto::HBRequest hb;
  hb.set_seq(1);
  hb.set_timestamp(1000);
  EXPECT_EQ(Hex(hb.SerializeAsString()),
            "0801"
            "10e807");

  // The agent's configuration request: tx_id left out, client kind 17 last.
  proto::GetConfigRequest config;
  config.set_appid(1234);
  config.set_biz_type(0);
  config.set_env("online");
  config.set_user_id("");
  config.set_request_id("1700000000000000-7");
  config.set_client_kind(17);
  std::string bytes = Hex(config.SerializeAsString());
  // Only the head and tail of this encoding are pinned, plus two substrings, so the order of the
  // fields in between is left free.
  EXPECT_EQ(bytes.substr(0, 2), "10");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "3811");
  EXPECT_NE(bytes.find("1800"), std::string::npos);  // biz_type 0 is present
  EXPECT_NE(bytes.find("2a00"), std::string::npos);  // empty user_id is present

  proto::AccesshubDispatchResponseData ports;
  ports.add_opt_ports(8000);
  ports.add_opt_ports(8080);
  EXPECT_EQ(Hex(ports.SerializeAsString()),
            "28c03e"
            "28903f");
  proto::AccesshubDispatchResponseData packed;
  // The same repeated field in packed form must parse to the same ports as the unpacked encoding
  // above, so the reader accepts both layouts.
  ASSERT_TRUE(packed.ParseFromString(Unhex("2a04c03e903f")));
  EXPECT_EQ(std::vector<uint32_t>(packed.opt_ports().begin(), packed.opt_ports().end()),
            (std::vector<uint32_t>{8000, 8080}));

  proto::Redirect redirect;
  redirect.add_opt_ports(8000);
  EXPECT_EQ(Hex(redirect.SerializeAsString()), "20c03e");

  proto::GetAppConfigResponse negative;
  negative.set_code(-1);
  EXPECT_EQ(Hex(negative.SerializeAsString()),
            "08"
            "ffffffffffffffffff01");

  // A method that is neither post nor get is sent empty; no headers, no 11.
  proto::HTTPRequest request;
  request.set_method("");
  request.set_body("x");
  EXPECT_EQ(Hex(request.SerializeAsString()),
            "5200"
            "620178");
  // Setting request_kind only appends; the earlier parts of the expected hex stay as they were.
  request.set_request_kind(proto::REQUEST_KIND_1);
  EXPECT_EQ(Hex(request.SerializeAsString()),
            "5200"
            "620178"
            "800101");
}

TEST(HubMessagesTest, UnknownEnumValueIsKeptAfterTheKnownFields) {
  // service_type 18 is outside its enum; need_ack and data follow it.
  std::string wire = Unhex(
      "0807"
      "3012"
      "3801"
      "420161");
  proto::PCUpwardMessage up;
  ASSERT_TRUE(up.ParseFromString(wire));
  // The unknown value is not stored in service_type, which reads as its default SERVICE_OTHER. It
  // is kept as unknown data and written back after all known fields.
  EXPECT_FALSE(up.has_service_type());
  EXPECT_EQ(up.service_type(), proto::SERVICE_OTHER);
  EXPECT_EQ(up.tx_id(), 7u);
  EXPECT_TRUE(up.need_ack());
  EXPECT_EQ(Hex(up.SerializeAsString()),
            "0807"
            "3801"
            "420161"
            "3012");
}

// Every message type listed accepts an empty body, and an empty CloseConnection has no action.
TEST(HubMessagesTest, EmptyBodyIsACompleteMessageOfEveryKind) {
  proto::PCBroken broken;
  EXPECT_TRUE(broken.ParseFromString(""));
  proto::GetAppConfigResponse config;
  ASSERT_TRUE(config.ParseFromString(""));
  EXPECT_FALSE(config.has_data());
  EXPECT_EQ(config.data().tx_id(), 0u);  // answers no pending request
  proto::CloseConnection close;
  EXPECT_TRUE(close.ParseFromString(""));
  EXPECT_FALSE(close.has_action());
  // A truncated length-delimited field does not parse.
  EXPECT_FALSE(config.ParseFromString(Unhex("1205616263")));
}

// The names are checked as spelled, "Droped" included, so renaming one of these messages fails
// here.
TEST(HubMessagesTest, TypeNames) {
  EXPECT_EQ(proto::HTTPRequest::HTTPHeader().GetTypeName(), "proto.HTTPRequest.HTTPHeader");
  EXPECT_EQ(proto::HTTPRequestDroped().GetTypeName(), "proto.HTTPRequestDroped");
  EXPECT_EQ(proto::GetIMConfigRequest().GetTypeName(), "proto.GetIMConfigRequest");
}

TEST(HubMessagesTest, AppModeAndServiceType) {
  struct {
    int mode;
    proto::AppMode wire;
  } modes[] = {{1, proto::APP_MODE_ONLINE},
               {0, proto::APP_MODE_TEST},
               {2, proto::APP_MODE_OTHER},
               {-1, proto::APP_MODE_OTHER}};
  // HubAppMode maps 1 to online and 0 to test; 2 and -1 both fall to other.
  for (const auto& c : modes) EXPECT_EQ(HubAppMode(c.mode), c.wire) << c.mode;

  struct {
    const char* name;
    proto::ServiceType type;
  } services[] = {{"qpush", proto::SERVICE_QPUSH},   {"qim", proto::SERVICE_QIM},
                  {"switch", proto::SERVICE_SWITCH}, {"ch", proto::SERVICE_OTHER},
                  {"QIM", proto::SERVICE_OTHER},     {"", proto::SERVICE_OTHER}};
  // HubServiceType matches names exactly and is case-sensitive, so "QIM", "ch" and "" all give
  // SERVICE_OTHER.
  for (const auto& c : services) EXPECT_EQ(HubServiceType(c.name), c.type) << c.name;
}

TEST(HubMessagesTest, CloseActionTable) {
  auto body = [](int action) {
    proto::CloseConnection c;
    c.set_action(action);
    return c.SerializeAsString();
  };
  struct {
    std::string body;
    uint32_t action;
  } cases[] = {{body(2), 2},      {body(3), 3},     {body(4), 5}, {body(5), 4},
               {body(1), 0},      {body(6), 0},     {body(7), 0}, {body(-4), 0},
               {"", 0},           {Unhex("1a"), 0},  // does not parse
               {Unhex("0801"), 0}};                  // no action field
  for (size_t i = 0; i < std::size(cases); ++i) {
    // LinkCloseAction does not pass the action straight through. 2 and 3 keep their value, while 4
    // and 5 swap. Every other value, an empty body, a body that does not parse, or a missing
    // action field gives 0.
    EXPECT_EQ(LinkCloseAction(cases[i].body), cases[i].action) << i;
  }
}

TEST(HubMessagesTest, DispatchInfoWithOptPorts) {
  proto::AccesshubDispatchResponseData data;
  data.set_tx_id(9);
  data.set_rand("r");
  data.set_secret("s");
  proto::AccesshubDispatchGroup* g1 = data.add_groups();
  g1->set_group("a");
  g1->add_quic_nodes("1.1.1.1:8000");
  g1->add_quic_nodes("nocolon");  // yields no host: skipped
  g1->add_mtcp_nodes("1.1.1.1:8080");
  proto::AccesshubDispatchGroup* g2 = data.add_groups();
  g2->set_group("b");
  g2->add_quic_nodes(" 2.2.2.2 :8000");
  data.add_opt_ports(443);

  QCNADispatchInfoPtr info = DispatchInfoFromHub(data);
  EXPECT_EQ(info->rand, "r");
  EXPECT_EQ(info->secret, "s");
  EXPECT_TRUE(info->httpstick.empty());
  ASSERT_EQ(info->groups.size(), 3u);
  EXPECT_EQ(info->groups[0].group, "a");
  EXPECT_EQ(info->groups[0].quic_nodes, (std::vector<std::string>{"1.1.1.1:8000", "nocolon"}));
  EXPECT_EQ(info->groups[1].group, "b");
  EXPECT_EQ(info->groups[2].group, "opt_ports");
  EXPECT_EQ(info->groups[2].quic_nodes, (std::vector<std::string>{"1.1.1.1:443", "2.2.2.2:443"}));
  EXPECT_EQ(info->groups[2].mtcp_nodes, (std::vector<std::string>{"1.1.1.1:443"}));

  // Without extra ports no group is added; a Redirect reads the same way.
  proto::Redirect redirect;
  redirect.set_secret("s2");
  *redirect.add_groups() = *g2;
  // A Redirect converts the same way; with no opt_ports, its groups are exactly the copied ones.
  QCNADispatchInfoPtr plain = DispatchInfoFromHub(redirect);
  EXPECT_EQ(plain->secret, "s2");
  ASSERT_EQ(plain->groups.size(), 1u);
  EXPECT_EQ(plain->groups[0].group, "b");
}

}  // namespace
