// The detect packet codec and the exchange logic, with golden bytes written
// from the packet format.
#include "kernel/modules/net-detect/net_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/modules/net-detect/vexodetect.pb.h"

namespace {

using VEXO::CONNECTION::VexoAppInfo;
using VEXO::CONNECTION::VexoDetectPayload;

// Each int is truncated to one char, so values 0x80..0xFF become their raw byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A response packet: type, message {1: id, 2: detail}, payload.
std::string ResponsePacket(const std::string& id, const std::string& payload, int type = 2) {
  // The message is protobuf: tag 0x0A is field 1 with the id, and tag 0x12 is field 2 with "ok".
  // The header puts the message size in byte 3, the payload size in byte 5 and the type in byte 7,
  // with the higher bytes zero. So the id and payload must stay short enough for each size to fit
  // one byte.
  std::string msg = Bytes({0x0A, static_cast<int>(id.size())}) + id + Bytes({0x12, 2}) + "ok";
  return Bytes({0xAF, 0, 0, static_cast<int>(msg.size()), 0, static_cast<int>(payload.size()), 0,
                type}) +
         msg + payload;
}

// Message size: 2 (appid) + 2 (biz_type) + 8 (env) + 5 (request_id, field 5) + 3 (payload_arg) =
// 20. The payload_arg 500 is 0x1F4, written as the varint 0xF4 0x03. The header carries 20 as the
// message size, 3 as the payload size and type 1.
TEST(DetectPacketTest, RequestBytes) {
  std::string packet;
  ASSERT_TRUE(QCNetDetectPacket::Encode({"abc", 500}, VexoAppInfo{}, "1-2", &packet));
  // appid 0, biz_type 0, env "online", request_id "1-2", payload_arg 500:
  // every field written, in field order.
  const std::string message = Bytes({0x08, 0x00, 0x10, 0x00, 0x1A, 0x06}) + "online" +
                              Bytes({0x2A, 0x03}) + "1-2" + Bytes({0x30, 0xF4, 0x03});
  EXPECT_EQ(packet, Bytes({0xAF, 0x00, 0x00, 20, 0x00, 0x03, 0x00, 0x01}) + message + "abc");
}

// The probe measures the message without a payload. Message plus payload may fill at most 2047
// bytes after the 8-byte header. One byte more is refused and leaves the output string untouched.
TEST(DetectPacketTest, RequestSizeLimit) {
  std::string probe;
  ASSERT_TRUE(QCNetDetectPacket::Encode({"", 0}, VexoAppInfo{}, "1-2", &probe));
  const size_t message = probe.size() - 8;
  std::string packet = "untouched";
  EXPECT_TRUE(QCNetDetectPacket::Encode({std::string(2047 - message, 'x'), 0}, VexoAppInfo{}, "1-2",
                                        &packet));
  EXPECT_EQ(packet.size(), 8u + 2047u);
  packet = "untouched";
  EXPECT_FALSE(QCNetDetectPacket::Encode({std::string(2048 - message, 'x'), 0}, VexoAppInfo{},
                                         "1-2", &packet));
  EXPECT_EQ(packet, "untouched");
}

// Only type 2 decodes. Neither the first two header bytes nor a message that fails to parse cause
// a failure, but input shorter than the header's sizes does.
TEST(DetectPacketTest, DecodeTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string id, payload;
  };
  const Case cases[] = {
      {"response", ResponsePacket("7-1", "echo"), true, "7-1", "echo"},
      {"empty payload", ResponsePacket("7-1", ""), true, "7-1", ""},
      {"type 1", ResponsePacket("7-1", "echo", 1), false, "", ""},
      {"type 3", ResponsePacket("7-1", "echo", 3), false, "", ""},
      {"start byte not checked",
       Bytes({0x00, 0x55, 0, 0, 0, 1, 0, 2}) + "z", true, "", "z"},
      {"message that does not parse gives empty fields",
       Bytes({0xAF, 0, 0, 2, 0, 1, 0, 2, 0x0A, 0x7F}) + "z", true, "", ""},
      {"no bytes", "", false, "", ""},
      {"head longer than the bytes", Bytes({0xAF, 0, 0, 9, 0, 0, 0, 2}), false, "", ""},
  };
  for (const Case& c : cases) {
    QCNetDetectPacket::Response r;
    EXPECT_EQ(QCNetDetectPacket::Decode(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                        c.bytes.size(), &r),
              c.ok)
        << c.name;
    // On failure `r` is not checked, since its fields are unspecified.
    if (!c.ok) continue;
    EXPECT_EQ(r.request_id, c.id) << c.name;
    EXPECT_EQ(r.payload, c.payload) << c.name;
  }
}

class DetectorTest : public ::testing::Test {
 protected:
  // The detector keeps any partial packet between calls, so a response can arrive over several
  // feeds.
  QCNetDetector::RecvResult Feed(const std::string& bytes) {
    return d_.OnRecvData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  QCNetDetector d_;
};

// ConsumeSend reports the bytes still unsent. Consuming size-2 leaves 2, then consuming 2 leaves
// 0. Each built packet gets a fresh awaited id, and there is no third payload to build.
TEST_F(DetectorTest, BuildsOnePacketAtATimeUnderNewIds) {
  d_.SetPayloads({{"one", 1}, {"two", 2}});
  ASSERT_TRUE(d_.BuildNext());
  const std::string first_id = d_.awaited_id();
  const std::string first = d_.SendBuffer();
  proto_detect::DetectRequest m;
  // The message lies between the 8-byte header and the payload, and its length is taken from
  // header byte 3.
  ASSERT_TRUE(m.ParseFromString(first.substr(8, static_cast<uint8_t>(first[3]))));
  EXPECT_EQ(m.request_id(), first_id);
  EXPECT_EQ(m.payload_arg(), 1u);
  EXPECT_EQ(m.env(), "online");
  EXPECT_EQ(first.substr(first.size() - 3), "one");
  EXPECT_EQ(d_.ConsumeSend(first.size() - 2), 2u);
  EXPECT_EQ(d_.ConsumeSend(2), 0u);
  ASSERT_TRUE(d_.BuildNext());
  EXPECT_NE(d_.awaited_id(), first_id);
  EXPECT_FALSE(d_.BuildNext());
}

// The refused payload is not skipped, so every later BuildNext fails the same way and nothing is
// ever sent.
TEST_F(DetectorTest, OversizedPayloadStaysQueued) {
  d_.SetPayloads({{std::string(2040, 'x'), 0}});
  EXPECT_FALSE(d_.BuildNext());
  EXPECT_TRUE(d_.SendBuffer().empty());
  EXPECT_FALSE(d_.BuildNext());
}

// Covers packets split at every byte, two packets in one read, a wrong id and a wrong type. Reset
// clears the awaited id, so even the right id then counts as wrong.
TEST_F(DetectorTest, ReceiveTable) {
  d_.SetPayloads({{"p", 0}});
  ASSERT_TRUE(d_.BuildNext());
  const std::string id = d_.awaited_id();
  const std::string whole = ResponsePacket(id, "echo");

  // Split anywhere: nothing until the last byte.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    QCNetDetector::RecvResult r = Feed(whole.substr(0, cut));
    EXPECT_FALSE(r.matched) << cut;
    EXPECT_EQ(r.code, 0) << cut;
    r = Feed(whole.substr(cut));
    EXPECT_TRUE(r.matched) << cut;
    EXPECT_EQ(r.echo, "echo") << cut;
    EXPECT_EQ(r.detail, "ok") << cut;
  }
  // Two packets in one read: one per call.
  QCNetDetector::RecvResult r = Feed(whole + whole);
  EXPECT_TRUE(r.matched);
  // An empty feed still returns the second packet left over from the previous read.
  r = Feed("");
  EXPECT_TRUE(r.matched);
  r = Feed("");
  EXPECT_FALSE(r.matched);

  EXPECT_EQ(Feed(ResponsePacket("other-1", "echo")).code, kDetectWrongRequest);
  EXPECT_EQ(Feed(ResponsePacket(id, "echo", 1)).code, kDetectNotResponse);
  d_.Reset();
  EXPECT_EQ(Feed(ResponsePacket(id, "echo")).code, kDetectWrongRequest);
}

}  // namespace
