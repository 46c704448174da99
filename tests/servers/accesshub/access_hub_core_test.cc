// The fake access hub's core on its own: handlers, scripted injections,
// per-stream cipher chains and the transport streams of the QUIC form.
#include "servers/accesshub/access_hub_core.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace hubtest {
namespace {

// A 16-byte secret makes CbcChain use AES-128.
const std::string kSecret(16, 'q');
const std::string kRand = "rnd";

// The client's side, written with the hub's own primitives.
struct Client {
  explicit Client(HeadForm form) : form(form) {}
  // Builds what a client would send: the first frame on a stream gets flags 3 with kRand before
  // the ciphertext, and later frames get flags 1. Each stream has its own chain, which stays in
  // step with the hub's inbound chain for that stream.
  std::string Seal(uint32_t stream, uint16_t command, const std::string& plain) {
    auto it = out.try_emplace(stream, kSecret).first;
    HubFrame f;
    f.command = command;
    f.stream = stream;
    // The post-increment means only the first call for a stream sees 0.
    f.flags = first[stream]++ == 0 ? 3 : 1;
    std::string cipher;
    it->second.Seal(plain, &cipher, &f.pad);
    f.body = (f.flags == 3 ? kRand : "") + cipher;
    return EncodeFrame(form, f);
  }
  HeadForm form;
  std::map<uint32_t, CbcChain> out;
  std::map<uint32_t, int> first;
};

TEST(AccessHubCoreTest, DefaultHandlersAnswerOnTheSameStream) {
  AccessHubCore hub(HeadForm::kAccessHub, kSecret, kRand);
  std::map<uint32_t, std::string> sent;
  hub.SetOutput([&](uint32_t stream, const std::string& bytes) { sent[stream] += bytes; });
  hub.InstallDefaultHandlers(3, 9);
  Client client(HeadForm::kAccessHub);
  proto::HBRequest hb;
  hb.set_seq(1);
  hb.set_timestamp(2);
  // In the access-hub form, 4 and 8 are separate transport streams, each with its own chains, and
  // the reply must come back on the same one.
  ASSERT_TRUE(hub.Feed(4, client.Seal(4, 12, hb.SerializeAsString())));
  ASSERT_TRUE(hub.Feed(8, client.Seal(8, 14, "config?")));

  auto got = hub.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].had_rand && got[0].opened);
  EXPECT_EQ(got[0].stream, 4u);
  EXPECT_EQ(got[1].plain, "config?");

  FrameReader on4(HeadForm::kAccessHub), on8(HeadForm::kAccessHub);
  on4.Feed(sent[4]);
  on8.Feed(sent[8]);
  HubFrame f4, f8;
  ASSERT_EQ(on4.Next(&f4), FrameReader::Status::kFrame);
  ASSERT_EQ(on8.Next(&f8), FrameReader::Status::kFrame);
  EXPECT_EQ(f4.command, 13);
  EXPECT_EQ(f8.command, 15);
  EXPECT_EQ(f8.flags, 1);
  // A fresh chain can open f8 because it is the first message from the hub to the client on stream
  // 8, whose outbound chain starts at the secret-derived IV.
  CbcChain in8(kSecret);
  std::string plain;
  ASSERT_TRUE(in8.Open(f8.body, f8.pad, &plain));
  proto::GetConfigResponse rsp;
  ASSERT_TRUE(rsp.ParseFromString(plain));
  EXPECT_EQ(rsp.data().hb_interval(), 3u);
  EXPECT_EQ(rsp.data().hb_timeout(), 9u);
}

TEST(AccessHubCoreTest, ScriptRunsOnceInOrderAfterItsCommand) {
  AccessHubCore hub(HeadForm::kMultiTcp, kSecret, kRand);
  std::string sent;
  hub.SetOutput([&](uint32_t transport, const std::string& bytes) {
    EXPECT_EQ(transport, 0u);
    sent += bytes;
  });
  std::vector<std::string> steps;
  hub.ScriptAfter(17, [&](AccessHubCore& h, const AccessHubCore::Received& r) {
    steps.push_back("first " + r.plain);
    h.SendRaw(0, "junk");
  });
  hub.ScriptAfter(17, [&](AccessHubCore& h, const AccessHubCore::Received& r) {
    steps.push_back("second " + r.plain);
    HubFrame bad;
    bad.command = 21;
    bad.stream = r.stream;
    bad.flags = 1;
    bad.pad = 20;
    bad.body = std::string(16, 'x');
    h.SendFrame(r.stream, bad);
  });
  Client client(HeadForm::kMultiTcp);
  // All three frames use command 17 on link stream 5: the two scripted actions take the first two,
  // the third finds the queue empty, and all three are recorded.
  for (const char* body : {"a", "b", "c"}) ASSERT_TRUE(hub.Feed(0, client.Seal(5, 17, body)));
  EXPECT_EQ(steps, (std::vector<std::string>{"first a", "second b"}));
  EXPECT_EQ(hub.received_count(17), 3u);
  // "junk" comes first because the first action writes it raw; the reader below skips it, since it
  // holds no 0xAF byte and every head starts with one.
  EXPECT_EQ(sent.substr(0, 4), "junk");
  FrameReader reader(HeadForm::kMultiTcp);
  reader.Feed(sent);
  HubFrame f;
  ASSERT_EQ(reader.Next(&f), FrameReader::Status::kFrame);
  // The frame went out as given: a pad of 20 on a 16-byte body is more than CbcChain::Open
  // accepts.
  EXPECT_EQ(f.pad, 20);
  EXPECT_EQ(f.stream, 5u);
}

TEST(AccessHubCoreTest, OverlongFrameStopsTheTransportStream) {
  AccessHubCore hub(HeadForm::kMultiTcp, kSecret, kRand);
  HubFrame f;
  f.command = 4;
  f.body = std::string(10, 'b');
  // Keeps only the 14-byte multi-TCP head, with no body.
  std::string head = EncodeFrame(HeadForm::kMultiTcp, f).substr(0, 14);
  // Byte 4 is the top byte of the big-endian body length, so the declared length becomes
  // 0x7F00000A; the reader checks it before waiting for the body, so the head alone gives
  // kTooLong.
  head[4] = 0x7f;  // a body length of about 2 GiB
  EXPECT_FALSE(hub.Feed(0, head));
  // A well-formed frame that follows is still refused, because transport 0 is now marked broken.
  EXPECT_FALSE(hub.Feed(0, EncodeFrame(HeadForm::kMultiTcp, f)));
  EXPECT_TRUE(hub.received().empty());
}

}  // namespace
}  // namespace hubtest
