// Access-hub messages from any body: each message type parses it or refuses
// it; a parsed message serialises, and that serialisation parses and
// serialises to the same bytes (unknown fields included). The close action
// and the dispatch result the agent derives stay within their ranges, and the
// links read a configuration reply's settings exactly when it parses.
#include <string>

#include "fuzz/fuzz_support.h"
#include "kernel/modules/net-agent/hub_messages.h"
#include "kernel/modules/net-agent/link_control.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace {

// Bodies the type refuses end the check at once. For an accepted body, the first serialisation is
// the reference, and a second parse and serialise must give it back byte for byte, so anything the
// parser keeps, unknown fields included, has to survive two passes.
template <typename Message>
void RoundTrip(const std::string& body) {
  Message first;
  if (!first.ParseFromString(body)) return;
  std::string once = first.SerializeAsString();
  Message second;
  FUZZ_CHECK(second.ParseFromString(once), "a serialised message parses: " + fuzz::Hex(body));
  FUZZ_CHECK(second.SerializeAsString() == once, "serialising is stable: " + fuzz::Hex(body));
}

// Uses only groups and opt_ports, so it works for both the redirect and the bare dispatch data.
// DispatchInfoFromHub must give one group per received group, plus one more at the back named
// "opt_ports" when any port is present. The dispatch seed, with one group and one port, must
// therefore give two groups, the last being "opt_ports".
template <typename Message>
void CheckDispatch(const std::string& body) {
  Message message;
  if (!message.ParseFromString(body)) return;
  QCNADispatchInfoPtr info = DispatchInfoFromHub(message);
  size_t groups = static_cast<size_t>(message.groups_size());
  FUZZ_CHECK(info->groups.size() == groups + (message.opt_ports_size() > 0 ? 1 : 0),
             "one group per received group, plus opt_ports");
  if (message.opt_ports_size() > 0) {
    const QCNADispatchGroup& extra = info->groups.back();
    FUZZ_CHECK(extra.group == "opt_ports", "the extra group is opt_ports");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  // The first byte picks the message family through selector % 12, and every remainder of 11 falls
  // to the default case; the rest of the input is the body each chosen type is tried on.
  uint8_t selector = in.Byte();
  std::string body = in.Rest();
  switch (selector % 12) {
    case 0:
      RoundTrip<proto::HTTPResponse>(body);
      break;
    case 1:
      RoundTrip<proto::HTTPRequestDroped>(body);
      break;
    case 2: {
      RoundTrip<proto::GetConfigResponse>(body);
      proto::GetConfigResponseData settings;
      // ParseConfigResponse must agree with a plain parse of the whole reply. When it accepts, the
      // settings it fills must serialise the same as the reply's data. When it refuses, the body
      // must be empty or not a valid GetConfigResponse, so empty is the only parseable reply it
      // may turn down.
      if (ParseConfigResponse(body, &settings)) {
        proto::GetConfigResponse whole;
        FUZZ_CHECK(whole.ParseFromString(body) &&
                       whole.data().SerializeAsString() == settings.SerializeAsString(),
                   "the link takes the reply's own data: " + fuzz::Hex(body));
      } else {
        proto::GetConfigResponse whole;
        FUZZ_CHECK(body.empty() || !whole.ParseFromString(body),
                   "only an empty or broken reply is refused: " + fuzz::Hex(body));
      }
      break;
    }
    // Several types are fed the same body, each checked on its own, so one input covers a whole
    // family of parsers.
    case 3:
      RoundTrip<proto::PCUpwardMessageAck>(body);
      RoundTrip<proto::PCEstablished>(body);
      RoundTrip<proto::PCBroken>(body);
      break;
    case 4:
      RoundTrip<proto::PCDownwardMessage>(body);
      RoundTrip<proto::PushAppConfig>(body);
      break;
    case 5:
      RoundTrip<proto::Redirect>(body);
      CheckDispatch<proto::Redirect>(body);
      break;
    case 6:
      RoundTrip<proto::GetAppConfigResponse>(body);
      break;
    case 7:
      RoundTrip<proto::AccesshubDispatchResponse>(body);
      // The whole response type is round-tripped, while the dispatch check reads the same body as
      // the bare data message. The selector-7 seed is serialised as that data message.
      CheckDispatch<proto::AccesshubDispatchResponseData>(body);
      break;
    case 8: {
      // Whatever the body holds, LinkCloseAction's result must be 0 or 2 through 5; the seed's
      // action 4 starts inside that range.
      uint32_t action = LinkCloseAction(body);
      FUZZ_CHECK(action == 0 || (action >= 2 && action <= 5), "a known close action");
      RoundTrip<proto::CloseConnection>(body);
      break;
    }
    case 9:
      RoundTrip<proto::HTTPRequest>(body);
      RoundTrip<proto::PCUpwardMessage>(body);
      break;
    case 10:
      RoundTrip<proto::GetAppConfigRequest>(body);
      RoundTrip<proto::AccesshubDispatchRequest>(body);
      RoundTrip<proto::GetIMConfigRequest>(body);
      break;
    default:
      RoundTrip<proto::HBRequest>(body);
      RoundTrip<proto::GetConfigRequest>(body);
      RoundTrip<proto::StreamClosed>(body);
      break;
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // Each seed is the selector byte followed by the serialised body, the layout the fuzz entry
  // reads back.
  auto add = [&seeds](uint8_t selector, const std::string& body) {
    seeds.Add(Writer().Byte(selector).Bytes(body));
  };
  proto::HTTPResponse response;
  response.set_status_code(200);
  proto::HTTPRequest::HTTPHeader* header = response.add_headers();
  header->set_key("Content-Type");
  header->set_value("text/plain");
  response.set_body("hello");
  add(0, response.SerializeAsString());
  proto::GetConfigResponse config;
  config.mutable_data()->set_hb_interval(5);
  config.mutable_data()->set_hb_timeout(10);
  add(2, config.SerializeAsString());
  // One group with one node of each kind, plus an opt port, so CheckDispatch starts from a body
  // that has both the per-group part and the extra group.
  proto::AccesshubDispatchResponseData dispatch;
  dispatch.set_tx_id(9);
  dispatch.set_rand("r");
  dispatch.set_secret(std::string(32, 's'));
  proto::AccesshubDispatchGroup* group = dispatch.add_groups();
  group->set_group("g");
  group->add_quic_nodes("1.2.3.4:8000");
  group->add_mtcp_nodes("[::1]:8080");
  dispatch.add_opt_ports(443);
  add(7, dispatch.SerializeAsString());
  proto::Redirect redirect;
  *redirect.add_groups() = *group;
  redirect.add_opt_ports(80);
  add(5, redirect.SerializeAsString());
  proto::CloseConnection close;
  close.set_action(4);
  add(8, close.SerializeAsString());
  proto::PCUpwardMessage up;
  up.set_service_type(proto::SERVICE_QIM);
  up.set_data("payload");
  // The bytes appended after the serialised message test how unknown data survives the round trip.
  add(9, up.SerializeAsString() + std::string("\x30\x12", 2));  // an unknown enum value
}
