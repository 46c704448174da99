/*
 * Exercises the command layer. CCSCmdSender numbers, sends, resends and times out commands on a
 * CCSTimers queue. CCSCmdReceiver acknowledges incoming requests, answers repeats from a ring of
 * recent acknowledgements, and passes new ones to CCSCmdDispatcher, which maps command numbers to
 * handlers. FakeCmd supplies fixed byte images, and handlers record Answer entries stamped with
 * elapsed ms. RunFor plays the transport thread by running due timers and advancing the manual
 * clock to each next deadline. The last test wires everything through a CCSChannel, so packets
 * arrive routed and leave stamped.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_channel.h"
#include "comp/core/cs_cmd_dispatcher.h"
#include "comp/core/cs_cmd_receiver.h"
#include "comp/core/cs_cmd_sender.h"
#include "comp/core/cs_test_util.h"
#include "comp/core/cs_timers.h"
#include "comp/core/engine_clock.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::Bytes;
using vexo::test::CsControl;
using vexo::test::ReceivedBuffer;
using vexo::test::SentPackets;
using vexo::test::U24At;
using vexo::test::U32At;

// A command written by hand: head with `flags` and `command`, 4 payload bytes.
class FakeCmd : public AVE::CS::ICmdEnc {
 public:
  // The image is a 24-byte control head plus four 0xEE bytes, resized to length. 28 keeps it
  // whole, 20 cuts into the head, and 1300 makes it long enough to fail.
  FakeCmd(uint8_t flags, uint32_t command, int length = 28)
      : packet_(CsControl(flags, command, 0, Bytes(4, 0xEE), 0)), length_(length) {
    packet_.resize(static_cast<size_t>(length), 0);
  }
  int Encode(uint8_t* buffer, int capacity) override {
    // Returning -1 when the buffer is short lets a long command fail for lack of room, which the
    // sender must treat as not sent.
    if (capacity < length_) return -1;
    for (int i = 0; i < length_; ++i) buffer[i] = packet_[static_cast<size_t>(i)];
    return length_;
  }

 private:
  Bytes packet_;
  int length_;
};

// Records one handler call: the handler's name, the result code, the two values from the
// acknowledgement, and the ms since start_ at the moment of the call.
struct Answer {
  std::string name;
  int result;
  uint32_t value2;
  uint32_t value3;
  uint32_t at;
};

class CsCmdSenderTest : public ::testing::Test {
 protected:
  CsCmdSenderTest() {
    log_.Clear();
    start_ = AVE::TickCountMs();
    // When the timers call their wake hook, woken_ makes RunFor poll the queue again before it
    // advances the clock.
    timers_.SetWake({&woken_, [](void* w) {
                       *static_cast<bool*>(w) = true;
                       return 0;
                     }});
    sender_.Init({this, &CsCmdSenderTest::Send}, &timers_);
  }

  // Every call is counted, but bytes are kept only while record_ is set, so the allocation test
  // does not grow sends_.
  static int Send(void* self, uint8_t* p, int n) {
    auto* t = static_cast<CsCmdSenderTest*>(self);
    ++t->send_count_;
    if (!t->record_) return n;
    t->sends_.push_back({Bytes(p, p + n), AVE::TickCountMs() - t->start_});
    return n;
  }
  AVE::CSCmdHandler Handler(const std::string& name) {
    // Each pair lives in its own heap block owned by names_, so the context pointer handed to the
    // sender stays valid when names_ grows.
    names_.push_back(std::make_unique<std::pair<CsCmdSenderTest*, std::string>>(this, name));
    return {names_.back().get(), [](void* c, int result, uint32_t v2, uint32_t v3) {
              auto* tag = static_cast<std::pair<CsCmdSenderTest*, std::string>*>(c);
              tag->first->answers_.push_back(
                  {tag->second, result, v2, v3, AVE::TickCountMs() - tag->first->start_});
            }};
  }
  // Runs the timers as the transport's thread does until `ms` have passed.
  void RunFor(uint32_t ms) {
    const uint32_t until = AVE::TickCountMs() + ms;
    while (AVE::TickDiff(until, AVE::TickCountMs()) > 0) {
      // RunDue fires due timers and returns the ms until the next one.
      int wait = timers_.RunDue();
      // A wake means the queue changed, so it is polled again at the same clock value.
      if (std::exchange(woken_, false)) continue;
      const int32_t left = AVE::TickDiff(until, AVE::TickCountMs());
      // Clamping stops the clock exactly at until, so consecutive RunFor calls add up to exact
      // times such as 16000 + 300.
      if (wait > left) wait = left;
      clock_.Advance(static_cast<uint64_t>(wait));
    }
    // A final pass fires timers that fall due exactly at until.
    timers_.RunDue();
  }
  std::vector<uint32_t> SendTimes() const {
    std::vector<uint32_t> times;
    for (const auto& s : sends_) times.push_back(s.second);
    return times;
  }

  vexo::test::ScopedManualClock clock_;
  vexo::test::EngineLogCapture log_;
  AVE::CCSTimers timers_;
  AVE::CCSCmdSender sender_;
  uint32_t start_ = 0;
  bool woken_ = false;
  bool record_ = true;
  int send_count_ = 0;
  std::vector<std::pair<Bytes, uint32_t>> sends_;
  std::vector<Answer> answers_;
  std::vector<std::unique_ptr<std::pair<CsCmdSenderTest*, std::string>>> names_;
};

// Both transports share the same 16300 ms deadline, and only UDP resends. The gaps between sends
// grow 100, 200, 500, 500, 1000, 2000 and 4000 ms, with nothing sent from 8300 until the timeout.
TEST_F(CsCmdSenderTest, UnansweredCommandIsResentThenTimesOut) {
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    sends_.clear();
    answers_.clear();
    // start_ is reset for each transport, so send times and the answer time are relative to that
    // round's first send.
    start_ = AVE::TickCountMs();
    sender_.SetResend(udp);
    FakeCmd publish(3, 101);
    EXPECT_EQ(sender_.SendCmd(&publish, Handler("publish")), 28);
    // At 16000 ms the command is still pending; the extra 300 ms crosses the deadline.
    RunFor(16000);
    EXPECT_TRUE(answers_.empty());
    RunFor(300);
    if (udp) {
      EXPECT_EQ(SendTimes(), (std::vector<uint32_t>{0, 100, 300, 800, 1300, 2300, 4300, 8300}));
    } else {
      EXPECT_EQ(SendTimes(), (std::vector<uint32_t>{0}));
    }
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0].result, AVE::kCmdTimedOut);
    EXPECT_EQ(answers_[0].at, 16300u);
    EXPECT_EQ(sender_.PendingCount(), 0);
    // Each resend is the same command under the same request id.
    for (const auto& s : sends_) EXPECT_EQ(s.first, sends_[0].first);
  }
  // A long idle run shows the timed-out command left no timer that could answer again.
  RunFor(60000);
  EXPECT_EQ(answers_.size(), 1u);
}

TEST_F(CsCmdSenderTest, RequestIdsSkipZero) {
  FakeCmd beat(2, 55);
  // These flags-2 commands are sent with empty handlers; nothing waits for them.
  for (int i = 0; i < 3; ++i) sender_.SendCmd(&beat, {});
  sender_.SetNextRequestIdForTesting(0xFFFFFFFE);
  for (int i = 0; i < 3; ++i) sender_.SendCmd(&beat, {});
  std::vector<uint32_t> ids;
  for (const auto& s : sends_) ids.push_back(U32At(s.first, 16));
  // Ids run 1, 2, 3, then after 0xFFFFFFFF wrap to 1 rather than 0.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 0xFFFFFFFE, 0xFFFFFFFF, 1}));
  EXPECT_EQ(sender_.PendingCount(), 0) << "unacknowledged commands are not kept";
}

// Acknowledgements are matched by request id, not arrival order: play holds id 1 and ability holds
// id 2.
TEST_F(CsCmdSenderTest, AcknowledgementsAnswerTheirCommandOnce) {
  FakeCmd play(3, 111);
  FakeCmd ability(3, 701);
  sender_.SendCmd(&play, Handler("play"));
  sender_.SendCmd(&ability, Handler("ability"));
  ASSERT_EQ(sender_.PendingCount(), 2);
  clock_.Advance(40);

  // The payload is three big-endian 32-bit words: result, value2 and value3. Here they are 0, 7
  // and 9 for request 2.
  const Bytes ack2 = CsControl(0, 200, 2, {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 9});
  EXPECT_EQ(sender_.OnAck(ack2.data(), static_cast<int>(ack2.size())), 0);
  // Only six payload bytes are present. The result 0xFFFFFFFE reads as -2, and value2, which has
  // only two bytes, is read as 0.
  const Bytes ack1_short = CsControl(0, 200, 1, {0xFF, 0xFF, 0xFF, 0xFE, 0, 0});
  sender_.OnAck(ack1_short.data(), static_cast<int>(ack1_short.size()));
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[0].name, "ability");
  EXPECT_EQ(answers_[0].result, 0);
  EXPECT_EQ(answers_[0].value2, 7u);
  EXPECT_EQ(answers_[0].value3, 9u);
  EXPECT_EQ(answers_[1].name, "play");
  EXPECT_EQ(answers_[1].result, -2) << "the server's own result code";
  EXPECT_EQ(answers_[1].value2, 0u) << "cut short: read as 0";

  // A second acknowledgement for id 2 finds nothing pending, so it only logs.
  sender_.OnAck(ack2.data(), static_cast<int>(ack2.size()));
  EXPECT_EQ(log_.Count("[WARNING] cs_cmd_send: no cmd found for ack [2]"), 1);
  EXPECT_EQ(answers_.size(), 2u);
  // Running past every resend and timeout time shows that answered commands leave no timers.
  RunFor(20000);
  EXPECT_EQ(sends_.size(), 2u) << "answered commands are not resent";
  EXPECT_EQ(answers_.size(), 2u);
}

// ResetAll answers pending commands with kCmdReset in send order. c uses flags 2, so it was never
// pending and gets no answer.
TEST_F(CsCmdSenderTest, ResetAnswersEveryPendingCommand) {
  FakeCmd a(3, 101), b(3, 750), c(2, 55);
  sender_.SendCmd(&a, Handler("a"));
  sender_.SendCmd(&b, Handler("b"));
  sender_.SendCmd(&c, Handler("c"));
  // 150 ms lets resends fire first, so the reset must also cancel timers that have already run
  // once.
  RunFor(150);
  sender_.ResetAll();
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[0].name, "a");
  EXPECT_EQ(answers_[0].result, AVE::kCmdReset);
  EXPECT_EQ(answers_[1].name, "b");
  EXPECT_EQ(answers_[1].result, AVE::kCmdReset);
  const size_t sent = sends_.size();
  RunFor(20000);
  EXPECT_EQ(sends_.size(), sent);
  EXPECT_EQ(answers_.size(), 2u);
  // The ids go on after a reset.
  sender_.SendCmd(&c, {});
  // a, b and c took ids 1 to 3, so the counter survives the reset and gives 4.
  EXPECT_EQ(U32At(sends_.back().first, 16), 4u);
}

// A command whose encoding fails is answered at once with kCmdNotSent. It never reaches the send
// callback and leaves nothing pending.
TEST_F(CsCmdSenderTest, ACommandThatCannotBeEncodedNeverGoesOut) {
  FakeCmd too_big(3, 111, 1300);
  FakeCmd no_head(3, 111, 20);
  for (FakeCmd* cmd : {&too_big, &no_head}) {
    answers_.clear();
    EXPECT_EQ(sender_.SendCmd(cmd, Handler("bad")), AVE::kCmdNotSent);
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0].result, AVE::kCmdNotSent);
  }
  EXPECT_TRUE(sends_.empty());
  EXPECT_EQ(sender_.PendingCount(), 0);
  FakeCmd good(2, 55);
  sender_.SendCmd(&good, {});
  // Failed encodes do not advance the id counter, so the first good command still gets id 1.
  EXPECT_EQ(U32At(sends_.back().first, 16), 1u) << "no request id was spent";
}

TEST_F(CsCmdSenderTest, SteadySendingAllocatesNothing) {
  FakeCmd cmd(3, 604);
  for (int i = 0; i < 20; ++i) sender_.SendCmd(&cmd, {});  // grows the pools
  sender_.ResetAll();
  // Recording is turned off so the fixture's own vector cannot allocate inside the counted
  // section.
  record_ = false;
  send_count_ = 0;
  ASSERT_TRUE(vexo::test::AllocationCounter::Works());
  vexo::test::AllocationCounter counter;
  for (int i = 0; i < 10; ++i) sender_.SendCmd(&cmd, {});
  // Three passes of running due timers and jumping the clock by the returned wait; the count below
  // expects every command to be resent twice.
  for (int i = 0; i < 3; ++i) clock_.Advance(static_cast<uint64_t>(timers_.RunDue()));
  sender_.ResetAll();
  EXPECT_EQ(counter.Allocations(), 0);
  EXPECT_EQ(send_count_, 30) << "sent, and resent twice";
}

// The receiver with a recording dispatcher behind it.
class CsCmdReceiverTest : public ::testing::Test {
 protected:
  CsCmdReceiverTest() {
    log_.Clear();
    // Acknowledgements go to SentPackets, and new requests go to the dispatcher.
    receiver_.Init({&sent_, &SentPackets::SendMutable},
                   {&dispatcher_, &AVE::CCSCmdDispatcher::DispatchTo});
    for (uint32_t command : {21u, 66u, 601u, 604u}) {
      // Commands 21, 66, 601 and 604 share one handler, which records the request id from bytes 16
      // to 19 and answers code 500.
      dispatcher_.Register(command, {this, [](void* self, const uint8_t* p, int) {
                                       auto* t = static_cast<CsCmdReceiverTest*>(self);
                                       t->dispatched_.push_back(U32At(Bytes(p, p + 20), 16));
                                       return AVE::CSCmdResult{500, 0};
                                     }});
    }
  }
  int Request(uint8_t flags, uint32_t command, uint32_t id) {
    // Builds a 28-byte request: the 24-byte head plus four zero payload bytes.
    const Bytes p = CsControl(flags, command, id, Bytes(4, 0));
    return receiver_.OnRequest(p.data(), static_cast<int>(p.size()));
  }

  vexo::test::EngineLogCapture log_;
  SentPackets sent_;
  AVE::CCSCmdDispatcher dispatcher_;
  AVE::CCSCmdReceiver receiver_;
  std::vector<uint32_t> dispatched_;
};

TEST_F(CsCmdReceiverTest, AcknowledgesBeforeDispatching) {
  // The handler's 500 is returned to the caller, while the acknowledgement carries result 0.
  EXPECT_EQ(Request(3, 601, 5), 500);
  ASSERT_EQ(sent_.packets.size(), 1u);
  // The acknowledgement is 36 bytes: byte 0 is 0x10, version 0x21, zeros where a channel would
  // stamp, command 200 in bytes 12 to 15, request id 5 in bytes 16 to 19, and a 12-byte zero
  // payload.
  const Bytes expected = {0x10, 0x21, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0, 0,
                          0,    5,    0x27, 0x10, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0, 0};
  EXPECT_EQ(sent_.packets[0], expected) << "result 0, whatever the handler answered";
  EXPECT_EQ(dispatched_, (std::vector<uint32_t>{5}));
  EXPECT_EQ(Request(2, 66, 6), 500);
  EXPECT_EQ(sent_.packets.size(), 1u) << "flags 2 asks for no acknowledgement";

  // No handler: 501, logged, and still acknowledged.
  EXPECT_EQ(Request(3, 999, 7), 501);
  EXPECT_EQ(log_.Count("[WARNING] cs-cmd-disp: un-handled command [999]"), 1);
  ASSERT_EQ(sent_.packets.size(), 2u);
  EXPECT_EQ(U32At(sent_.packets[1], 16), 7u);
  EXPECT_EQ(receiver_.highest_request_id(), 7u);
  Bytes short_request = CsControl(3, 601, 8);
  // A claimed length of 23 is one byte short of the head, so the request is refused with -1.
  EXPECT_EQ(receiver_.OnRequest(short_request.data(), 23), -1);
}

// The ring keeps the last 32 acknowledgements sent. A repeat found there gets the same stored
// bytes and returns 0 without dispatching.
TEST_F(CsCmdReceiverTest, RepeatsAreAnsweredFromTheRingWhileItHoldsThem) {
  Request(3, 604, 10);
  ASSERT_EQ(dispatched_.size(), 1u);
  // The same request again: answered from the ring, not dispatched.
  EXPECT_EQ(Request(3, 604, 10), 0);
  EXPECT_EQ(dispatched_.size(), 1u);
  ASSERT_EQ(sent_.packets.size(), 2u);
  EXPECT_EQ(sent_.packets[1], sent_.packets[0]);

  // 31 newer acknowledgements still leave it in the ring; the 32nd pushes it out.
  for (uint32_t id = 11; id <= 41; ++id) Request(3, 601, id);
  EXPECT_EQ(Request(3, 604, 10), 0);
  EXPECT_EQ(dispatched_.size(), 32u);
  // This 33rd acknowledgement evicts id 10, so its repeat is dispatched and acknowledged anew.
  Request(3, 601, 42);
  EXPECT_EQ(Request(3, 604, 10), 500);
  EXPECT_EQ(dispatched_.size(), 34u) << "dispatched again";
  EXPECT_EQ(dispatched_.back(), 10u);

  // A repeat that asks for no acknowledgement left nothing to answer from.
  const size_t before = dispatched_.size();
  // Flags 2 requests are never acknowledged and so never enter the ring; each copy is dispatched.
  Request(2, 66, 43);
  Request(2, 66, 43);
  Request(2, 66, 43);
  EXPECT_EQ(dispatched_.size(), before + 3);

  // A server hello is dispatched every time and does not move the highest id.
  Request(3, 21, 100);
  Request(3, 21, 100);
  Request(3, 21, 1);
  EXPECT_EQ(dispatched_.size(), before + 6);
  EXPECT_EQ(receiver_.highest_request_id(), 43u);

  // A reset forgets everything.
  receiver_.Reset();
  // Id 41 was in the ring before Reset but now counts as new.
  Request(3, 601, 41);
  EXPECT_EQ(dispatched_.size(), before + 7);
}

// The dispatcher holds at most 18 commands, and registering an existing command swaps its handler
// in place.
TEST(CsCmdDispatcherTest, RegisterReplacesAndKeepsTheLimit) {
  AVE::CCSCmdDispatcher d;
  int hits[3] = {};
  auto handler = [](int* hit) {
    return AVE::CSCmdRequestHandler{hit, [](void* h, const uint8_t*, int) {
                                      ++*static_cast<int*>(h);
                                      return AVE::CSCmdResult{0, 7};
                                    }};
  };
  for (uint32_t c = 1; c <= 18; ++c) EXPECT_EQ(d.Register(c, handler(&hits[0])), 0);
  EXPECT_EQ(d.Register(19, handler(&hits[0])), -1) << "18 at most";
  // Command 5 now reaches hits[1], while hits[0] stays at 0.
  EXPECT_EQ(d.Register(5, handler(&hits[1])), 0) << "replacing needs no new room";
  EXPECT_EQ(d.Count(), 18);
  const Bytes five = CsControl(3, 5, 1);
  const AVE::CSCmdResult r = d.Dispatch(five.data(), static_cast<int>(five.size()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value, 7);
  EXPECT_EQ(hits[1], 1);
  EXPECT_EQ(hits[0], 0);
  const Bytes eighteen = CsControl(3, 18, 1);
  d.Dispatch(eighteen.data(), static_cast<int>(eighteen.size()));
  EXPECT_EQ(hits[0], 1) << "the moved entry still answers";
  // With only 20 bytes there is no full command head, so the code is 500 instead of the handler's
  // 0.
  EXPECT_EQ(d.Dispatch(five.data(), 20).code, 500);
}

// The pieces wired as a connection wires them: requests and acknowledgements
// arrive through the channel, answers leave through it stamped.
TEST(CsCmdExchangeTest, ThroughTheChannel) {
  vexo::test::ScopedManualClock clock;
  AVE::CCSChannel channel("src-cs-channel");
  AVE::CCSTimers timers;
  AVE::CCSCmdSender sender;
  AVE::CCSCmdReceiver receiver;
  AVE::CCSCmdDispatcher dispatcher;
  SentPackets wire;
  channel.SetChannelId(1);
  channel.SetSend({&wire, &SentPackets::Send});
  // Sender and receiver both send through the channel, so their packets get channel id, session id
  // and timestamp.
  auto channel_send = [](void* c, uint8_t* p, int n) {
    return static_cast<AVE::CCSChannel*>(c)->SendPacket(p, n);
  };
  sender.Init({&channel, channel_send}, &timers);
  receiver.Init({&channel, channel_send}, {&dispatcher, &AVE::CCSCmdDispatcher::DispatchTo});
  channel.SetRequestReceive({&receiver, [](void* r, const uint8_t* p, int n) {
                               return static_cast<AVE::CCSCmdReceiver*>(r)->OnRequest(p, n);
                             }});
  channel.SetAckReceive({&sender, [](void* s, const uint8_t* p, int n) {
                           return static_cast<AVE::CCSCmdSender*>(s)->OnAck(p, n);
                         }});
  int begins = 0;
  dispatcher.Register(601, {&begins, [](void* b, const uint8_t*, int) {
                              ++*static_cast<int*>(b);
                              return AVE::CSCmdResult{};
                            }});
  // Confirming first makes every outgoing packet carry 0x4242.
  channel.ConfirmSession(0x4242);

  FakeCmd play(3, 111);
  int result = 99;
  sender.SendCmd(&play, {&result, [](void* r, int code, uint32_t, uint32_t) {
                           *static_cast<int*>(r) = code;
                         }});
  ASSERT_EQ(wire.packets.size(), 1u);
  EXPECT_EQ(U24At(wire.packets[0], 5), 0x4242u);
  // The id the sender chose is read back from the wire to build the matching acknowledgement.
  const uint32_t id = U32At(wire.packets[0], 16);

  ReceivedBuffer ack(CsControl(0, 200, id, Bytes(12, 0), 0x4242));
  // The channel routes this flags-0 control to the sender's OnAck, which calls the handler with
  // code 0.
  channel.OnReceivePacket(ack.get(), 0, 0);
  EXPECT_EQ(result, 0);
  ReceivedBuffer begin(CsControl(3, 601, 1, {}, 0x4242));
  // The flags-3 request reaches the receiver, which acknowledges through the channel and then
  // dispatches. The handler's default result makes the return 0.
  EXPECT_EQ(channel.OnReceivePacket(begin.get(), 0, 0), 0);
  EXPECT_EQ(begins, 1);
  ASSERT_EQ(wire.packets.size(), 2u);
  // Bytes 13 to 15 are the low 24 bits of the command field, which is 200 for an acknowledgement.
  EXPECT_EQ(U24At(wire.packets[1], 13), 200u);
  EXPECT_EQ(U24At(wire.packets[1], 5), 0x4242u) << "the acknowledgement is stamped too";
  EXPECT_EQ(U32At(wire.packets[1], 8), AVE::TickCountMs());
}

}  // namespace
