/*
 * Checks the twelve-byte packet header codec and the channel that sits between the socket and the
 * media, request and acknowledgement receivers. The fixture channel records every outgoing packet
 * in SentPackets and every handed-over packet in one vector per receiver. A manual clock and a log
 * capture make timestamps and warnings exact. Tests drive OnReceivePacket for dropping, routing,
 * session-id takeover and loss counting, and drive SendPacket for stamping channel id, session id,
 * clock and, under header version 0x21, a running sequence. The channel's name picks its mode, and
 * a sink channel keeps no loss statistics.
 */
#include "comp/core/cs_channel.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_packet_header.h"
#include "comp/core/cs_test_util.h"
#include "comp/core/engine_clock.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::Bytes;
using vexo::test::CsControl;
using vexo::test::CsHeader;
using vexo::test::ReceivedBuffer;
using vexo::test::SentPackets;
using vexo::test::U16At;
using vexo::test::U24At;
using vexo::test::U32At;

// Each case pins the wire layout. Byte 0 holds the kind in its high nibble plus flag bits, and
// byte 1 is always 0x21. Then come a big-endian 16-bit sequence, one channel-id byte, a 24-bit
// session id and a 32-bit timestamp. For example, kind 3 with both of its case's flags set gives
// 0x39, which is the bits 0x08 and 0x01 over 0x30.
TEST(CsPacketHeaderTest, WritesAndReadsTheTwelveBytes) {
  const struct {
    AVE::PacketHeader header;
    Bytes bytes;
  } cases[] = {
      {{2, false, false, 0x1234, 1, 0x123456, 0xAABBCCDD},
       {0x20, 0x21, 0x12, 0x34, 0x01, 0x12, 0x34, 0x56, 0xAA, 0xBB, 0xCC, 0xDD}},
      {{3, true, true, 0xFFFF, 0xFF, 0xFFFFFF, 1},
       {0x39, 0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}},
      {{1, false, false, 0, 0, 0, 0}, {0x10, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0, false, true, 7, 2, 0x010203, 9}, {0x01, 0x21, 0, 7, 2, 1, 2, 3, 0, 0, 0, 9}},
      {{2, true, false, 5, 0, 0, 0, true}, {0x2C, 0x21, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    uint8_t out[12];
    // Encoding and decoding must both report all 12 bytes, and decoding must give back every
    // field, so the layout is a full round trip.
    ASSERT_EQ(AVE::EncodePacketHeader(out, 12, c.header), 12);
    EXPECT_EQ(Bytes(out, out + 12), c.bytes);
    AVE::PacketHeader back;
    ASSERT_EQ(AVE::DecodePacketHeader(c.bytes.data(), 12, &back), 12);
    EXPECT_EQ(back.kind, c.header.kind);
    EXPECT_EQ(back.flag3, c.header.flag3);
    EXPECT_EQ(back.flag2, c.header.flag2);
    EXPECT_EQ(back.flag0, c.header.flag0);
    EXPECT_EQ(back.seq, c.header.seq);
    EXPECT_EQ(back.channel_id, c.header.channel_id);
    EXPECT_EQ(back.session_id, c.header.session_id);
    EXPECT_EQ(back.timestamp, c.header.timestamp);
  }
  // Only the low 24 bits of the session id go out.
  AVE::PacketHeader wide;
  // The top byte 0xAB is dropped on encode, so only 0x123456 can be read back from bytes 5 to 7.
  wide.session_id = 0xAB123456;
  uint8_t out[12];
  AVE::EncodePacketHeader(out, 12, wide);
  EXPECT_EQ(U24At(Bytes(out, out + 12), 5), 0x123456u);
  // A buffer one byte short of the header is refused with -1 in both directions instead of being
  // partly written or read.
  EXPECT_EQ(AVE::EncodePacketHeader(out, 11, wide), -1);
  EXPECT_EQ(AVE::DecodePacketHeader(out, 11, &wide), -1);
}

// A channel with recording receivers and a recording send path.
class CsChannelTest : public ::testing::Test {
 protected:
  // The name alone decides the channel's mode, so a subclass passes another name to get a sink
  // channel. Each receiver answers a distinct code (1 media, 2 request, 3 acknowledgement), so
  // OnReceivePacket's return shows which receiver a packet reached.
  explicit CsChannelTest(const char* name = "src-cs-channel") : channel_(name) {
    log_.Clear();
    channel_.SetChannelId(1);
    channel_.SetSend({&sent_, &SentPackets::Send});
    // Only the buffer's first segment, data[0] with length[0], is copied.
    channel_.SetMediaReceive({this, [](void* self, AVE::CDataBufferImpl* b) {
                                static_cast<CsChannelTest*>(self)->media_.emplace_back(
                                    b->data[0], b->data[0] + b->length[0]);
                                return 1;
                              }});
    channel_.SetRequestReceive({this, [](void* self, const uint8_t* p, int n) {
                                  static_cast<CsChannelTest*>(self)->requests_.emplace_back(p,
                                                                                            p + n);
                                  return 2;
                                }});
    channel_.SetAckReceive({this, [](void* self, const uint8_t* p, int n) {
                              static_cast<CsChannelTest*>(self)->acks_.emplace_back(p, p + n);
                              return 3;
                            }});
  }

  int Receive(Bytes bytes) {
    ReceivedBuffer buffer(std::move(bytes));
    // The version warning prints this source address and port back as ip:port.
    return channel_.OnReceivePacket(buffer.get(), 0x7F000001, 4000);
  }
  Bytes Send(Bytes packet) {
    // SendPacket must report the whole packet as sent. The recorded copy is returned because the
    // channel rewrites header fields on the way out, and those rewritten bytes are what the tests
    // inspect.
    EXPECT_EQ(channel_.SendPacket(packet.data(), static_cast<int>(packet.size())),
              static_cast<int>(packet.size()));
    return sent_.packets.empty() ? Bytes() : sent_.packets.back();
  }

  // Stamped timestamps then equal AVE::TickCountMs() exactly and move only when a test advances
  // the clock.
  vexo::test::ScopedManualClock clock_;
  vexo::test::EngineLogCapture log_;
  AVE::CCSChannel channel_;
  SentPackets sent_;
  std::vector<Bytes> media_, requests_, acks_;
};

// Each case starts from a cleared log and cleared receivers, so the counts and the single warning
// belong to that packet alone. A dropped packet returns 0 and reaches no receiver.
TEST_F(CsChannelTest, DropsAndHandsOver) {
  auto with_len = [](Bytes p, size_t n) {
    p.resize(n, 0);
    return p;
  };
  // Packets under 12 bytes and a version byte of 0x22 are dropped with a warning. Kind 2 and kind
  // 0 go to media even at 12 bytes. Kind 1 control needs its 24-byte head, so 23 bytes is dropped.
  // Control flags 2 and 3 go to requests, and flags 0 goes to acknowledgements.
  const struct {
    const char* name;
    Bytes packet;
    int result;
    size_t media, requests, acks;
    const char* warning;
  } cases[] = {
      {"11 bytes", Bytes(11, 0x20), 0, 0, 0, 0,
       "[WARNING] cs_channel: receive packet error [len=11]"},
      {"version 0x22", with_len(CsHeader(0x20, 1, 1, 5, 0, 0x22), 40), 0, 0, 0, 0,
       "[WARNING] cs_channel: packet version error [0x22] [len=40] [sid=5] "
       "[ip:port=0x7f000001:4000]"},
      {"audio of 12 bytes", CsHeader(0x20, 1, 1, 5, 0), 1, 1, 0, 0, nullptr},
      {"filler", with_len(CsHeader(0x00, 1, 1, 5, 0), 100), 1, 1, 0, 0, nullptr},
      {"control of 23 bytes", with_len(CsHeader(0x10, 1, 1, 5, 0), 23), 0, 0, 0, 0,
       "[WARNING] cs_channel: receive packet error [len=23]"},
      {"request (flags 2)", CsControl(2, 66, 1, {}, 5), 2, 0, 1, 0, nullptr},
      {"acknowledged request (flags 3)", CsControl(3, 601, 1, {}, 5), 2, 0, 1, 0, nullptr},
      {"acknowledgement (flags 0)", CsControl(0, 200, 1, Bytes(12, 0), 5), 3, 0, 0, 1, nullptr},
  };
  for (const auto& c : cases) {
    log_.Clear();
    media_.clear();
    requests_.clear();
    acks_.clear();
    EXPECT_EQ(Receive(c.packet), c.result) << c.name;
    EXPECT_EQ(media_.size(), c.media) << c.name;
    EXPECT_EQ(requests_.size(), c.requests) << c.name;
    EXPECT_EQ(acks_.size(), c.acks) << c.name;
    if (c.warning != nullptr) {
      const auto lines = log_.Lines();
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // The log capture keeps each line's trailing newline.
      EXPECT_EQ(lines[0].text, std::string(c.warning) + "\n") << c.name;
    } else {
      EXPECT_TRUE(log_.Lines().empty()) << c.name;
    }
  }
}

// At the default version 67, the channel leaves bytes 2 and 3 as written. Under 0x21 it overwrites
// them from one counter.
TEST_F(CsChannelTest, SequenceFollowsTheHeaderVersion) {
  Bytes audio = CsHeader(0x20, 0x0505, 0, 0, 0);
  audio.resize(40, 0);
  const Bytes control = CsControl(2, 55, 0, Bytes(8, 0));

  // Version 67: each writer's own numbers stay.
  EXPECT_EQ(channel_.header_version(), 67);
  // Audio keeps its 0x0505 and control keeps its own 0, so next_seq never moves.
  EXPECT_EQ(U16At(Send(audio), 2), 0x0505);
  EXPECT_EQ(U16At(Send(control), 2), 0);
  EXPECT_EQ(channel_.next_seq(), 0);

  // 0x21: one running sequence over every packet, control included.
  channel_.SetHeaderVersion(0x21);
  // The counter values 0, 1 and 2 replace the audio's 0x0505 and the control's 0 alike, leaving
  // next_seq at 3.
  EXPECT_EQ(U16At(Send(audio), 2), 0);
  EXPECT_EQ(U16At(Send(control), 2), 1);
  EXPECT_EQ(U16At(Send(audio), 2), 2);
  EXPECT_EQ(channel_.next_seq(), 3);

  // A reset restarts it; the version stays.
  channel_.Reset();
  EXPECT_EQ(U16At(Send(control), 2), 0);
  EXPECT_EQ(channel_.header_version(), 0x21);
}

// Advancing the clock first keeps the stamped timestamp nonzero, so a missing stamp would show.
TEST_F(CsChannelTest, StampsChannelSessionAndClock) {
  clock_.Advance(12345);
  const Bytes out = Send(CsControl(2, 55, 77, Bytes(8, 0), 0));
  EXPECT_EQ(out[4], 1) << "channel id";
  // No session id has been received or confirmed yet, so the placeholder is stamped.
  EXPECT_EQ(U24At(out, 5), AVE::kNoSessionId) << "no session yet";
  EXPECT_EQ(U32At(out, 8), AVE::TickCountMs());
  EXPECT_EQ(U32At(out, 16), 77u) << "request id untouched";
  // The packet is the 24-byte control head plus 8 payload bytes; the channel neither pads nor
  // trims it.
  EXPECT_EQ(out.size(), 32u);
  Bytes tiny(11, 0);
  // A packet too short for the 12-byte header cannot be stamped and is refused with -1.
  EXPECT_EQ(channel_.SendPacket(tiny.data(), 11), -1);
}

// A control with command 11 and a 33-byte payload gets randomised header fields. The earlier send
// under 0x21 moves next_seq to 1, so that the hello's effect on the counter can be checked.
TEST_F(CsChannelTest, ClientHelloCarriesRandomFields) {
  channel_.SetHeaderVersion(0x21);
  Send(CsControl(2, 55, 0));  // next_seq 1
  // Seeding rand makes the random draws repeatable across runs.
  std::srand(12345);
  clock_.Advance(777);
  for (int round = 0; round < 20; ++round) {
    // Stepping the clock each round checks the mixing against varying values of now.
    clock_.Advance(13);
    const Bytes hello = Send(CsControl(2, 11, 0, Bytes(33, 0)));
    const uint32_t now = AVE::TickCountMs();
    // r is 15 bits: its high bits are the session id, its low byte the
    // channel id; the sequence and request id mix it with the clock.
    const uint32_t r = (U24At(hello, 5) << 8) | hello[4];
    ASSERT_LT(r, 0x8000u);
    // For example, now 0x1000 with r 0x0123 would give sequence 0x1123 and request id 0x1123 &
    // 0x0123 = 0x0123.
    EXPECT_EQ(U16At(hello, 2), static_cast<uint16_t>(now ^ r));
    EXPECT_EQ(U32At(hello, 16), (now ^ r) & r);
    // The timestamp itself is not mixed with r.
    EXPECT_EQ(U32At(hello, 8), now);
  }
  EXPECT_EQ(channel_.next_seq(), 1) << "the hello takes no sequence number";
}

// Outgoing packets are stamped with the session id seen on incoming ones until ConfirmSession
// fixes it. hb is used only to read back the stamped id.
TEST_F(CsChannelTest, TakesOverTheServersSessionIdUntilConfirmed) {
  const Bytes hb = CsControl(2, 55, 0, Bytes(8, 0));
  Bytes media5 = CsHeader(0x20, 1, 1, 5, 0);
  media5.resize(30, 0);
  // The first id seen, 5 on a media packet, is taken quietly because nothing had been stamped
  // before.
  Receive(media5);
  EXPECT_EQ(U24At(Send(hb), 5), 5u);
  EXPECT_EQ(log_.Count("session id indeterminate"), 0);

  // A request carrying 6 replaces 5 and logs exactly one warning, whose figures are matched as
  // printed.
  Receive(CsControl(2, 66, 1, Bytes(9, 0), 6));
  EXPECT_EQ(U24At(Send(hb), 5), 6u);
  ASSERT_EQ(
      log_.Count("[WARNING] cs_channel: session id indeterminate, sid(16777215, 6), cid:(1, 1)"),
      1);
  EXPECT_EQ(log_.Lines().back().level, AVE::kLogWarning);

  // A server hello's ids are not taken.
  Receive(CsControl(2, 21, 1, Bytes(40, 0), 9));
  EXPECT_EQ(U24At(Send(hb), 5), 6u);

  // Once the id is confirmed, 0x777 is stamped, and later incoming ids such as 8 neither change it
  // nor log.
  channel_.ConfirmSession(0x777);
  EXPECT_EQ(U24At(Send(hb), 5), 0x777u);
  Receive(CsControl(2, 66, 2, Bytes(9, 0), 8));
  EXPECT_EQ(U24At(Send(hb), 5), 0x777u);
  EXPECT_EQ(log_.Count("session id indeterminate"), 1);

  // Reset clears both the confirmation and the id, so the placeholder is stamped again and the
  // next incoming id is taken without a warning.
  channel_.Reset();
  EXPECT_FALSE(channel_.session_fixed());
  EXPECT_EQ(U24At(Send(hb), 5), AVE::kNoSessionId);
  Receive(CsControl(2, 66, 3, Bytes(9, 0), 8));
  EXPECT_EQ(U24At(Send(hb), 5), 8u);
  EXPECT_EQ(log_.Count("session id indeterminate"), 1) << "first id after a reset is news";
}

// An audio packet as the media writers shape it: byte 12 tells media from
// side packets of the same kind.
Bytes AudioBytes(uint16_t seq, uint32_t ts, uint8_t byte12 = 0x00, uint8_t byte0 = 0x20) {
  // Channel 1 and session 5 are fixed. The packet is padded to 30 bytes, so byte 12 exists and the
  // packet is not a short one.
  Bytes p = CsHeader(byte0, seq, 1, 5, ts);
  p.push_back(byte12);
  p.resize(30, 0);
  return p;
}

TEST_F(CsChannelTest, CountsLossByKindOnAPlayer) {
  // Sequences 1, 2, 5 of audio: 3 and 4 are lost.
  Receive(AudioBytes(1, 1000));
  Receive(AudioBytes(2, 1100));
  Receive(AudioBytes(5, 1200));
  const AVE::CSeqLossTracker& audio =
      channel_.kind_trackers().tracker(AVE::CMediaLossTracker::kAudio);
  // Entries 1 to 5 are judged and 3 and 4 are lost, so ReceiveLoss is 2 * 256 / 5 = 102.
  EXPECT_EQ(audio.lost(), 2);
  EXPECT_EQ(audio.judged(), 5);
  EXPECT_EQ(channel_.ReceiveLoss(), 2 * 256 / 5);

  // Packets that are not counted: side packets (byte 12 top bits 01 or 10),
  // flag1, short feedback, feedback whose byte 12 is not 1.
  const Bytes uncounted[] = {AudioBytes(9, 1300, 0x40), AudioBytes(9, 1300, 0x80), AudioBytes(9, 1300, 0x00, 0x22),
                             Bytes(CsHeader(0x40, 9, 1, 5, 1300)), AudioBytes(9, 1300, 2, 0x40)};
  // The skipped set has byte 12 of 0x40 or 0x80, byte 0 of 0x22, a bare 12-byte header of kind 4,
  // and kind 4 with byte 12 equal to 2. None may add an audio or feedback entry.
  for (const Bytes& p : uncounted) Receive(p);
  EXPECT_EQ(audio.entry_count(), 5);
  EXPECT_EQ(channel_.kind_trackers().tracker(AVE::CMediaLossTracker::kFeedback).entry_count(), 0);
  // Only a kind-4 packet long enough to have byte 12, with byte 12 equal to 1, enters the feedback
  // tracker.
  Receive(AudioBytes(9, 1300, 1, 0x40));  // feedback of 30 bytes with byte 12 == 1
  EXPECT_EQ(channel_.kind_trackers().tracker(AVE::CMediaLossTracker::kFeedback).entry_count(), 1);

  // Header version 0x21: one window over everything; a reset clears it.
  channel_.SetHeaderVersion(0x21);
  Receive(AudioBytes(1, 2000));
  Receive(AudioBytes(4, 2100, 0x40));
  EXPECT_EQ(channel_.single_tracker().lost(), 2);
  EXPECT_GT(channel_.ReceiveLoss(), 0);
  // Reset empties the window, so sequence 10 starts a fresh one instead of being judged against 4.
  channel_.Reset();
  EXPECT_EQ(channel_.ReceiveLoss(), 0);
  Receive(AudioBytes(10, 3000));
  EXPECT_EQ(channel_.single_tracker().entry_count(), 1);
}

class CsSinkChannelTest : public CsChannelTest {
 protected:
  CsSinkChannelTest() : CsChannelTest("SINK-cs-channel") {}
};

TEST_F(CsSinkChannelTest, APublisherKeepsNoStatistics) {
  EXPECT_EQ(channel_.mode(), AVE::CCSChannel::kModeSink);
  // The gap 2 to 4 would count as loss on a source channel. Here no tracker gets entries, yet both
  // packets still reach media.
  Receive(AudioBytes(1, 1000));
  Receive(AudioBytes(5, 1200));
  EXPECT_EQ(channel_.kind_trackers().tracker(0).entry_count(), 0);
  EXPECT_EQ(media_.size(), 2u);
  // A name matching neither mode gives kModeOther, and "Src-" with a capital S still gives source
  // mode.
  EXPECT_EQ(AVE::CCSChannel("other").mode(), AVE::CCSChannel::kModeOther);
  EXPECT_EQ(AVE::CCSChannel("Src-cs-channel").mode(), AVE::CCSChannel::kModeSource);
}

}  // namespace
