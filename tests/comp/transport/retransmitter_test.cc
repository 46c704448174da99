#include "comp/transport/retransmitter.h"

#include <gtest/gtest.h>

#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_wire.h"

namespace {

using AVE::CRefDataBuffer;
using AVE::CRefPtr;
using AVE::CRetransmitter2;
using vexo::test::EngineLogCapture;

struct Sink {
  static void Resend(void* self, CRefDataBuffer* p) {
    auto* s = static_cast<Sink*>(self);
    s->sent.push_back(AVE::wire::GetU16(p->data[0] + 2));
    s->marks.push_back(p->data[0][0]);
  }
  static bool Fec(void* self) { return static_cast<Sink*>(self)->fec; }
  std::vector<uint16_t> sent;
  std::vector<uint8_t> marks;
  bool fec = false;
};

class RetransmitterTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.Clear(); }
  CRefPtr<CRefDataBuffer> Packet(uint8_t klass, uint32_t flags = 0x81) {
    CRefPtr<CRefDataBuffer> b;
    EXPECT_EQ(pool_.Allocate(&b), 0);
    EXPECT_EQ(b->Allocate(1152), 0);
    b->length[0] = 100;
    for (int i = 0; i < 100; ++i) b->data[0][i] = static_cast<uint8_t>(i);
    b->data[0][0] = static_cast<uint8_t>(klass << 4 | 0x02);  // a stale resent mark
    b->flags = flags;
    return b;
  }
  // Pushes first .. last (inclusive).
  void PushRange(CRetransmitter2& r, uint16_t first, uint16_t last, uint8_t klass = 2,
                 uint32_t flags = 0x81) {
    for (uint16_t s = first;; ++s) {
      ASSERT_EQ(r.Push(Packet(klass, flags).Get(), s, 1000u + s), 0) << s;
      if (s == last) break;
    }
  }

  EngineLogCapture log_;
  AVE::CRefDataBufferPool pool_;
  Sink sink_;
};

TEST_F(RetransmitterTest, PushStampsTheSequenceAndAcksReleaseTwoPerPush) {
  CRetransmitter2 r(256, false, &Sink::Resend, &Sink::Fec, &sink_);
  auto p = Packet(2);
  ASSERT_EQ(r.Push(p.Get(), 1, 5), 0);
  EXPECT_EQ(AVE::wire::GetU16(p->data[0] + 2), 1);
  EXPECT_EQ(p->data[0][0] & 0x02, 0);
  PushRange(r, 2, 10);
  // An ack beyond the newest is refused and changes nothing.
  r.OnAck(11);
  EXPECT_EQ(log_.Count("CRetransmitter2 -- illegal ack 11, 10"), 1);
  PushRange(r, 11, 11);
  EXPECT_EQ(r.Oldest(), 1);

  r.OnAck(6);
  const struct {
    uint16_t push;
    uint16_t oldest;
  } steps[] = {{12, 3}, {13, 5}, {14, 6}, {15, 6}};
  for (const auto& s : steps) {
    PushRange(r, s.push, s.push);
    EXPECT_EQ(r.Oldest(), s.oldest) << s.push;
  }
  // Acknowledged packets are gone for requests.
  EXPECT_EQ(r.OnRequest(5, 1, 0), 1);
  EXPECT_EQ(log_.Count("[Info] CRetransmitter2 -- NOPACKET"), 1);
}

TEST_F(RetransmitterTest, RequestsOutsideTheStore) {
  CRetransmitter2 r(256, false, &Sink::Resend, &Sink::Fec, &sink_);
  EXPECT_EQ(r.OnRequest(1, 1, 0), 1);  // nothing held: no log
  EXPECT_EQ(log_.Count("NOPACKET"), 0);
  PushRange(r, 65530, 4);  // across the wrap
  const struct {
    uint16_t seq;
    int result;
  } cases[] = {{65529, 1}, {65530, 0}, {65535, 0}, {0, 0}, {4, 0}, {5, 1}, {300, 1}};
  for (const auto& c : cases) {
    log_.Clear();
    EXPECT_EQ(r.OnRequest(c.seq, 1, 0), c.result) << c.seq;
    EXPECT_EQ(log_.Count("[Info] CRetransmitter2 -- NOPACKET"), c.result) << c.seq;
  }
  EXPECT_EQ(sink_.sent, (std::vector<uint16_t>{65530, 65535, 0, 4}));
  // Served copies carry the resent mark and their number.
  for (uint8_t m : sink_.marks) EXPECT_EQ(m, 0x22);
}

TEST_F(RetransmitterTest, RepeatedRequestsAndFec) {
  // (fec, request numbers in order) -> how many sends each gives.
  const struct {
    bool fec;
    std::vector<uint8_t> numbers;
    std::vector<int> sends;
  } cases[] = {
      {true, {1, 1, 2}, {1, 0, 1}},        // FEC: a repeated first request is not served
      {false, {1, 1, 2}, {1, 1, 1}},       // without FEC it is
      {true, {1, 2, 2, 3}, {1, 1, 1, 1}},  // only n = 1 depends on FEC
      {false, {1, 3}, {1, 2}},             // a jump of two sends twice
      {false, {3, 4, 1}, {2, 1, 1}},       // a late lower number is still served
  };
  for (const auto& c : cases) {
    Sink sink;
    sink.fec = c.fec;
    CRetransmitter2 r(256, false, &Sink::Resend, &Sink::Fec, &sink);
    PushRange(r, 100, 110);
    for (size_t i = 0; i < c.numbers.size(); ++i) {
      const size_t before = sink.sent.size();
      EXPECT_EQ(r.OnRequest(105, c.numbers[i], 0), 0);
      EXPECT_EQ(static_cast<int>(sink.sent.size() - before), c.sends[i])
          << "fec " << c.fec << " request " << i;
    }
  }
}

TEST_F(RetransmitterTest, VideoRequestLimit) {
  // Request numbers 1-4 in turn for a plain and a priority (key-frame)
  // packet, by store kind and limit.
  const struct {
    bool video;
    int limit;
    uint32_t flags;
    std::vector<int> sends;
  } cases[] = {
      {true, 2, 0x81, {1, 1, 0, 0}},  {true, 2, 0xA1, {1, 1, 1, 1}}, {true, -1, 0x81, {1, 1, 1, 1}},
      {false, 2, 0x81, {1, 1, 1, 1}}, {true, 3, 0x81, {1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    Sink sink;
    CRetransmitter2 r(2048, c.video, &Sink::Resend, &Sink::Fec, &sink);
    PushRange(r, 7, 9, c.video ? 3 : 2, c.flags);
    r.SetRequestLimit(c.limit);
    for (int n = 1; n <= 4; ++n) {
      const size_t before = sink.sent.size();
      r.OnRequest(8, static_cast<uint8_t>(n), 0);
      EXPECT_EQ(static_cast<int>(sink.sent.size() - before), c.sends[n - 1])
          << "video " << c.video << " limit " << c.limit << " flags " << c.flags << " n " << n;
    }
  }
}

TEST_F(RetransmitterTest, JumpsResetAndCapacity) {
  CRetransmitter2 r(256, false, &Sink::Resend, &Sink::Fec, &sink_);
  PushRange(r, 1, 300);
  EXPECT_EQ(r.Count(), 256);
  EXPECT_EQ(r.Oldest(), 45);
  // A number that does not continue the run resets the store.
  EXPECT_EQ(r.Push(Packet(2).Get(), 302, 0), -1);
  EXPECT_EQ(r.Count(), 0);
  EXPECT_EQ(log_.Count("[Info] CRetransmitter2 -- reset"), 1);
  EXPECT_EQ(r.Push(Packet(2).Get(), 302, 0), 0);
  EXPECT_EQ(r.Oldest(), 302);

  CRetransmitter2 video(2048, true, &Sink::Resend, &Sink::Fec, &sink_);
  video.SetRequestLimit(2);
  PushRange(video, 0, 999, 3);
  EXPECT_EQ(video.Count(), 1000);
  video.SetPeerVersion(0x40);  // old peers: 512
  EXPECT_EQ(video.Capacity(), 512);
  EXPECT_EQ(video.Count(), 512);
  EXPECT_EQ(video.Oldest(), 488);
  PushRange(video, 1000, 1000, 3);
  EXPECT_EQ(video.Oldest(), 489);
  video.SetPeerVersion(0x43);
  EXPECT_EQ(video.Capacity(), 2048);
  video.Reset();
  EXPECT_EQ(video.Count(), 0);
  EXPECT_EQ(video.request_limit(), -1);
}

TEST_F(RetransmitterTest, CopiesShareOrCopyThePacketBytes) {
  CRetransmitter2 r(256, false, &Sink::Resend, &Sink::Fec, &sink_);
  // A pooled packet is shared: the store marks the very bytes it was given.
  auto shared = Packet(2);
  ASSERT_EQ(r.Push(shared.Get(), 40, 0), 0);
  // A frame (own storage) is copied.
  AVE::CDataFrame frame;
  std::vector<uint8_t> bytes(60, 0x5A);
  bytes[0] = 0x22;
  frame.Assign(bytes.data(), 60);
  ASSERT_EQ(r.Push(&frame, 41, 0), 0);
  EXPECT_EQ(frame.data[0][0], 0x20);  // the mark is cleared on the packet itself
  ASSERT_EQ(r.OnRequest(40, 1, 0), 0);
  ASSERT_EQ(r.OnRequest(41, 1, 0), 0);
  EXPECT_EQ(shared->data[0][0], 0x22);
  EXPECT_EQ(frame.data[0][0], 0x20);
  EXPECT_EQ(sink_.sent, (std::vector<uint16_t>{40, 41}));
  EXPECT_EQ(sink_.marks, (std::vector<uint8_t>{0x22, 0x22}));
}

}  // namespace
