// Name-service answers out of received bytes: every decoder over any frame,
// and requests encoded from any head. A decoder's result is always one of
// its outcomes (success has no message, a short frame is a decoding
// failure), and nothing it reads lies outside the frame; an
// encoded request is a whole frame within the body limit.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kernel/modules/dns/vexons-request/protocol/vexons.pb.h"
#include "kernel/modules/dns/vexons-request/qns_codec.h"

namespace {

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// All seven decoders run over the same frame with the request id "mine", and the head part of each
// result is kept for the shared checks at the end.
void DecodeAll(const std::string& frame) {
  const uint8_t* data = U8(frame);
  const size_t size = frame.size();
  std::string id = "mine";
  std::vector<QNSResultHead> heads;
  {
    QNSEntrancesResult r;
    QNSCodec::DecodeEntrances(data, size, id, &r);
    // When decoding fails, no entrance address may be left in the result.
    FUZZ_CHECK(r.code == kQNSOk || r.nsAddrs.empty(), "entrances copied on failure");
    heads.push_back(r);
  }
  {
    QNSResolveResult r;
    QNSCodec::DecodeResolveDomain(data, size, id, &r);
    // The lifetime must be a multiple of 1000 whatever the outcome, including 0.
    FUZZ_CHECK(r.ttlMs % 1000 == 0, "lifetime in whole seconds");
    heads.push_back(r);
  }
  {
    QNSDetectConfigResult r;
    QNSCodec::DecodeDetectConfigAddr(data, size, id, &r);
    heads.push_back(r);
  }
  {
    QNSNtpAddrsResult r;
    QNSCodec::DecodeNtpAddrs(data, size, id, &r);
    heads.push_back(r);
  }
  {
    QNSDispatchResult r;
    QNSCodec::DecodeAccesshubDispatch(data, size, id, &r);
    heads.push_back(r);
  }
  {
    QNSServerAddrsResult r;
    QNSCodec::DecodeVexoNSAddrs(data, size, id, &r);
    for (const QCQNSAddress& a : r.nsAddrs) {
      // Each server entry must have transport 0 or 1, and family 2 or 23.
      FUZZ_CHECK(a.transport == 0 || a.transport == 1, "transport of a server entry");
      FUZZ_CHECK(a.family == 2 || a.family == 23, "family of a server entry");
    }
    heads.push_back(r);
  }
  {
    QNSResultHead head;
    std::vector<QCQNSAddress> list;
    // The redirect decoder fills a separate head and address list instead of one result object.
    QNSCodec::DecodeRedirect(data, size, id, &head, list);
    heads.push_back(head);
  }
  for (const QNSResultHead& h : heads) {
    FUZZ_CHECK(h.code != kQNSOk || h.message.empty(), "success with a message");
    // A frame no longer than kQNSFrameHeadSize, including a bare head, must be a decoding error
    // for every decoder.
    if (size <= kQNSFrameHeadSize) FUZZ_CHECK(h.code == kQNSDecodeError, "short frame decoded");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  // The first byte is consumed on both paths; only a value that is 0 mod 4 selects the encoding
  // path.
  if (in.Byte() % 4 == 0) {
    // A request from any head; it must read back as one whole frame.
    QCNAAppInfo head;
    head.appID = in.U32();
    head.bizType = static_cast<int>(in.U32());
    // The mode ranges from -1 to 254.
    head.mode = static_cast<int>(in.Byte()) - 1;
    // The user id may be up to 2999 bytes; an encoder that gives back an empty frame is skipped
    // below, not checked.
    head.userID = in.Bytes(in.U16() % 3000);
    head.deviceID = in.ShortText();
    const std::string id = in.ShortText();
    // Elements of a braced initializer list are evaluated in order, so the four encoders draw from
    // the reader one after another.
    const std::string frames[] = {
        QNSCodec::EncodeGetEntrances(id, in.Byte(), in.Byte(), head),
        QNSCodec::EncodeResolveDomain(id, in.ShortText(), head),
        QNSCodec::EncodeGetNtpAddrs(id, head),
        QNSCodec::EncodeAccesshubDispatch(id, head),
    };
    for (const std::string& f : frames) {
      if (f.empty()) continue;
      uint16_t command = 0;
      uint16_t body = 0;
      FUZZ_CHECK(QNSCodec::ReadHead(U8(f), f.size(), &command, &body), "head");
      // The body must fit the request limit, and the frame must be exactly the head plus that body
      // length.
      FUZZ_CHECK(body <= kQNSMaxRequestBody && f.size() == kQNSFrameHeadSize + body,
                 "frame length " + std::to_string(f.size()));
      // Each encoded request is also fed to every decoder.
      DecodeAll(f);
    }
    return 0;
  }
  DecodeAll(in.Rest());
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  proto_vexons::AccesshubDispatchResponseData data;
  data.set_request_id("r");
  auto* group = data.add_groups();
  group->set_group("g");
  group->add_quic_nodes("a:1");
  group->add_mtcp_nodes("[::1]:2");
  data.add_opt_ports(8000);
  auto* udp = data.add_ns_addrs()->mutable_udp();
  udp->add_ipv4("1.2.3.4");
  udp->set_port(53);
  proto_vexons::AccesshubDispatchResponse answer;
  answer.set_code(0);
  *answer.mutable_data() = data;
  const std::string body = answer.SerializeAsString();
  // The last two head bytes carry the body length, high byte first.
  std::string frame = {static_cast<char>(0xAF), 0, 0, 15, static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size() & 0xFF)};
  seeds.Add(Writer().Byte(1).Bytes(frame + body));
  proto_vexons::Redirect redirect;
  redirect.set_code(5);
  redirect.set_message("m");
  redirect.mutable_data()->set_request_id("r");
  *redirect.mutable_data()->add_ns_addrs() = data.ns_addrs(0);
  const std::string rbody = redirect.SerializeAsString();
  // Byte 3 of the same head changes from 15 to 3 for the redirect frame, and the length bytes are
  // rewritten for its body.
  frame[3] = 3;
  frame[4] = static_cast<char>(rbody.size() >> 8);
  frame[5] = static_cast<char>(rbody.size() & 0xFF);
  seeds.Add(Writer().Byte(1).Bytes(frame + rbody));
  // Byte 0 selects the encoding path. The fields follow in the order the reader takes them: appID
  // 7, bizType 1, mode byte 2 (so mode 1), a five-byte user id, device "dev", id "id".
  seeds.Add(Writer().Byte(0).U32(7).U32(1).Byte(2).U16(5).Bytes("user!").ShortText("dev").ShortText(
      "id"));
}
