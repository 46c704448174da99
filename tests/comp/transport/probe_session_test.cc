// The probe session over a fake transport on the manual clock: the test plays
// the transport's worker and the media server, and drives the probe tick by
// hand (the probe timer runs only where a test says so, with no traffic).
#include "comp/transport/probe_session.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_packet_header.h"
#include "comp/core/engine_clock.h"
#include "comp/transport/cs_conn_test_util.h"
#include "support/runtime_test_util.h"

namespace {

using avertp_server::Writer;
using vexo::test::Bytes;
using vexo::test::FakeTransport;
using vexo::test::ReceivedBuffer;
using vexo::test::ServerCmd;
using vexo::test::U32At;
using vexo::test::U64At;

constexpr uint32_t kProbeSessionId = 0x00BEEF;
constexpr char kProbeUrl[] = "avertp://media.test/live/probe";

// Reports its close from Stop, as a real transport's worker does.
class ProbeTransport : public FakeTransport {
 public:
  using FakeTransport::FakeTransport;
  int Start(const char* name) override {
    running = true;
    return FakeTransport::Start(name);
  }
  int Stop() override {
    if (running) {
      running = false;
      callbacks().on_closed.Call();
    }
    return 0;
  }
  // Filler packets (kind 0) sent so far.
  std::vector<Bytes> Fillers() const {
    std::vector<Bytes> out;
    for (const Bytes& p : sent) {
      AVE::PacketHeader h;
      if (AVE::DecodePacketHeader(p.data(), static_cast<int>(p.size()), &h) > 0 &&
          h.kind == AVE::kPacketFiller) {
        out.push_back(p);
      }
    }
    return out;
  }
  bool running = false;
};

struct ProbeEnd {
  int channel;
  int result;
  int rtt;
  int loss;
};

class ProbeSessionTest : public ::testing::Test {
 protected:
  ProbeSessionTest() { log_.Clear(); }

  void Make(const char* name, bool measuring, int channel = 300005) {
    auto transport = std::make_unique<ProbeTransport>(AVE::ClientConnKindFromName(name));
    transport_ = transport.get();
    probe_ = std::make_unique<AVE::CProbeSession>(name, true, std::move(transport));
    AVE::ProbePairs pairs;
    pairs.begin = {this, [](void* t, int channel, const char* url, int64_t user) {
                     Self(t)->begins_.push_back(std::to_string(channel) + " " + url + " " +
                                                std::to_string(user));
                   }};
    pairs.end = {this, [](void* t, int channel, const char*, int64_t, int result, const char*, int,
                          int rtt, int loss) {
                   Self(t)->ends_.push_back({channel, result, rtt, loss});
                 }};
    probe_->Setup(channel, pairs, measuring, 1000);
  }
  static ProbeSessionTest* Self(void* t) { return static_cast<ProbeSessionTest*>(t); }

  void Deliver(const Bytes& packet) {
    ReceivedBuffer buffer(packet);
    transport_->callbacks().on_data.Call(buffer.get(), 0, 0);
  }
  // Handshake up to session info 42 (with the server's version), then the
  // publish is accepted.
  void UpAndAccepted() {
    transport_->callbacks().on_connected.Call();
    auto hellos = transport_->Sent(AVE::kCmdClientHello);
    ASSERT_FALSE(hellos.empty());
    const uint64_t nonce = U64At(hellos.back(), 36);
    Writer w;
    w.U64(avertp_server::kHelloTailMagic).U64(0x55).U32(0x66).U32(0x77);
    w.U64(nonce).U32(U32At(hellos.back(), 32)).Text("test server");
    w.U32(0x7F000001).U16(5000).U8(0x21);
    Deliver(ServerCmd(AVE::kCmdServerHello, w.bytes()));
    Writer info;
    info.U64(nonce).U32(0x0A000001).U16(4000);
    Deliver(ServerCmd(AVE::kCmdSessionInfoAddr, info.bytes(), kProbeSessionId, 9));
    ASSERT_EQ(probe_->session()->conn()->state(), AVE::CCSConn::kSessionUp);
    Deliver(ServerCmd(AVE::kCmdPublishBegin, {}, kProbeSessionId, 9, 1));
  }
  // A heartbeat 2 measuring `rtt` ms with the server's uplink loss `loss`.
  void HeartBeat2(int rtt, uint8_t loss) {
    Writer w;
    w.U32(AVE::TickCountMs() - static_cast<uint32_t>(rtt)).U32(123).U8(loss).U16(7).U8(0);
    Deliver(ServerCmd(AVE::kCmdHeartBeat2, w.bytes(), kProbeSessionId, 9, 2));
  }
  // `n` probe ticks 40 ms apart.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(40);
      AVE::ProbeTick(probe_.get());
    }
  }

  vexo::test::ScopedManualClock clock_;
  vexo::test::EngineLogCapture log_;
  ProbeTransport* transport_ = nullptr;
  std::unique_ptr<AVE::CProbeSession> probe_;
  std::vector<std::string> begins_;
  std::vector<ProbeEnd> ends_;
};

TEST_F(ProbeSessionTest, UplinkProbePacesFillersAndReportsTheSampleAverages) {
  Make("sink", false);
  probe_->SetBitrate(200000, false);
  EXPECT_EQ(probe_->pacer().rate(), 25);
  EXPECT_EQ(probe_->upload_kbps(), 200);
  ASSERT_EQ(probe_->Start(kProbeUrl, nullptr, 9), 0);
  UpAndAccepted();
  EXPECT_EQ(begins_, (std::vector<std::string>{"300005 avertp://media.test/live/probe 9"}));
  EXPECT_EQ(log_.Count("[Info] ave_rtp_sink: protocol version[2.1]"), 1);
  EXPECT_FALSE(probe_->timer_running());

  // 25 bytes/ms at 40 ms a tick: the first tick is the time base, then one
  // 1000-byte filler a tick. Every 25th tick takes one sample of the
  // connection's last round-trip time and the server's uplink loss.
  HeartBeat2(30, 64);
  Ticks(25);
  HeartBeat2(50, 0);
  Ticks(25);
  const auto fillers = transport_->Fillers();
  ASSERT_EQ(fillers.size(), 49u);
  for (const Bytes& f : fillers) ASSERT_EQ(f.size(), 1012u);
  EXPECT_EQ(probe_->samples(), 2);
  EXPECT_EQ(probe_->AverageRtt(), 40);
  EXPECT_EQ(probe_->AverageLoss(), 32);

  transport_->Stop();
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].channel, 300005);
  EXPECT_EQ(ends_[0].result, AVE::CAveRtpSession::kClosedRunning);
  EXPECT_EQ(ends_[0].rtt, 40);
  EXPECT_EQ(ends_[0].loss, 32);
}

TEST_F(ProbeSessionTest, DownlinkProbeAsksForItsRateEveryTick) {
  Make("src", false, -2);
  probe_->SetBitrate(2000000, true);
  EXPECT_EQ(probe_->download_kbps(), 2000);
  EXPECT_EQ(probe_->pacer().rate(), 0);
  ASSERT_EQ(probe_->Start(kProbeUrl, nullptr, 0), 0);
  UpAndAccepted();
  Ticks(3);
  const auto fillers = transport_->Fillers();
  ASSERT_EQ(fillers.size(), 3u);
  for (const Bytes& f : fillers) {
    ASSERT_EQ(f.size(), 21u);
    EXPECT_EQ(f[12], 1);
    EXPECT_EQ(U32At(f, 13), 2000u);
    Bytes zeroed(f.begin() + 12, f.end());
    for (int i = 5; i < 9; ++i) zeroed[i] = 0;
    EXPECT_EQ(U32At(f, 17), XXH32(zeroed.data(), zeroed.size(), 0));
  }
}

TEST_F(ProbeSessionTest, RatesAreCappedAndOnlyAvertpUrlsStart) {
  Make("sink", false);
  probe_->SetBitrate(8000000, false);
  EXPECT_EQ(probe_->upload_kbps(), 4000);
  EXPECT_EQ(probe_->pacer().rate(), 500);
  probe_->SetBitrate(8000000, true);
  EXPECT_EQ(probe_->download_kbps(), 4000);
  EXPECT_EQ(probe_->upload_kbps(), 0);
  EXPECT_EQ(probe_->pacer().rate(), 0);

  struct Case {
    const char* url;
    int result;
  } const cases[] = {
      {nullptr, -1},
      {"rtmp://media.test/live/probe", -1},
      {"http://media.test/avertp/probe", -1},
      {"AVERTP://media.test/live/probe", 0},
      {"avertp://media.test:9000/live/probe", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url != nullptr ? c.url : "null");
    EXPECT_EQ(probe_->Start(c.url, nullptr, 0), c.result);
  }
}

TEST_F(ProbeSessionTest, MeasuringProbeTimesFromAcceptToTearDown) {
  Make("sink", true);
  probe_->SetBitrate(0, false);  // no traffic from the timer's thread
  ASSERT_EQ(probe_->Start(kProbeUrl, nullptr, 0), 0);
  EXPECT_FALSE(probe_->timer_running());
  UpAndAccepted();
  EXPECT_TRUE(probe_->timer_running());
  probe_->TearDown();
  EXPECT_FALSE(probe_->timer_running());
  ASSERT_EQ(ends_.size(), 1u);
  // A teardown is a restart for the session: result 0; no samples and no
  // rate give averages of 0.
  EXPECT_EQ(ends_[0].result, 0);
  EXPECT_EQ(ends_[0].rtt, 0);
  EXPECT_EQ(ends_[0].loss, 0);
}

}  // namespace
