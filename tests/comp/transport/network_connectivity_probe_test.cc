// The connectivity probe: its quality table, and six candidates at once
// against real peers on loopback (the avertp media server over UDP and TCP,
// nginx for HTTP-FLV, a closed port) and a scripted RTMP client behind the
// "rtmp-probe" factory.
#include "comp/transport/network_connectivity_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_cmd_header.h"
#include "comp/transport/net_quality.h"
#include "servers/avertp/avertp_test_server.h"
#include "servers/http/nginx_server.h"
#include "support/runtime_test_util.h"

namespace {

using AVE::CNetworkConnectivityProbe;

// Each row gives the inputs to Quality and the expected quality, loss and average rtt. The connect
// cost alone sets the quality, falling from 84 at 800 ms to 15 at 10 s, and answered heartbeats
// can only raise it. Six heartbeats are enough to count and five are not. average_rtt is rtt_sum
// over acked (2700 / 9 = 300, 800 / 8 = 100). An error after connecting gives 1, and never
// connecting gives 0 whatever the heartbeats did.
TEST(ConnectivityQualityTest, ConnectCostAndHeartbeatsGiveTheQuality) {
  struct Case {
    const char* name;
    int cost, error, sent, acked;
    int64_t rtt_sum;
    int quality, grade, loss, average_rtt;
  } const cases[] = {
      {"800 ms", 800, 0, 0, 0, 0, 84, 1, 0, 0},
      {"1000 ms", 1000, 0, 0, 0, 0, 80, 1, 0, 0},
      {"3000 ms", 3000, 0, 0, 0, 0, 70, 1, 0, 0},
      {"5000 ms", 5000, 0, 0, 0, 0, 60, 1, 0, 0},
      {"10000 ms", 10000, 0, 0, 0, 0, 15, 3, 0, 0},
      {"4000 ms raised by 9 of 10 heartbeats at 300 ms", 4000, 0, 10, 9, 2700, 74, 1, 25, 300},
      {"5 heartbeats are too few to count", 4000, 0, 5, 5, 1500, 65, 1, 0, 0},
      {"more answered than sent counts them as sent", 4000, 0, 6, 8, 800, 74, 1, 0, 100},
      {"half the heartbeats lost", 4000, 0, 10, 5, 500, 65, 1, 128, 100},
      {"heartbeats at 1500 ms", 4000, 0, 10, 10, 15000, 65, 1, 0, 1500},
      {"above 70 stays", 2000, 0, 10, 10, 1000, 75, 1, 0, 100},
      {"an error after connecting", 2000, 109, 10, 10, 1000, 1, 3, 0, 100},
      {"never connected, with an error", -1, 101, 0, 0, 0, 0, 4, 0, 0},
      {"never connected, heartbeats answered", -1, 105, 10, 10, 1000, 0, 4, 0, 100},
      {"connected within the millisecond", 0, 0, 0, 0, 0, 100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Names the row in any failure, since all rows share one loop.
    SCOPED_TRACE(c.name);
    const auto o = CNetworkConnectivityProbe::Quality(c.cost, c.error, c.sent, c.acked, c.rtt_sum);
    EXPECT_EQ(o.quality, c.quality);
    EXPECT_EQ(AVE::NetQuality::Grade(o.quality), c.grade);
    EXPECT_EQ(o.loss, c.loss);
    EXPECT_EQ(o.average_rtt, c.average_rtt);
  }
}

// What the probe reported, per task index.
class ConnectivityNotify : public AVE::INetworkConnectivityProbe::INotify {
 public:
  // The -1 defaults tell "never reported" apart from a real value of 0, and the counts show a
  // second begin or end.
  struct Report {
    int begins = 0;
    int connect_cost = -1;
    int ends = 0;
    int quality = -1;
    int grade = -1;
    void* context = nullptr;
  };
  // The probe calls back from its own threads, so each callback and Get take the mutex.
  void OnTaskBegin(int index, int cost, void* context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reports_[index].begins;
    reports_[index].connect_cost = cost;
    reports_[index].context = context;
  }
  void OnTaskEnd(int index, int quality, int grade, void* context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reports_[index].ends;
    reports_[index].quality = quality;
    reports_[index].grade = grade;
    reports_[index].context = context;
  }
  // Returns a copy; operator[] inserts a default Report for an index that has not reported yet, so
  // that index reads as untouched.
  Report Get(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_[index];
  }

 private:
  std::mutex mutex_;
  std::map<int, Report> reports_;
};

// The RTMP client double: reports createStream answered from a thread of
// its own once started; the QUIC one then fails with error 301; Stop
// reports the close.
class ScriptedRtmpClient : public AVE::IRtmpProbeClient {
 public:
  ScriptedRtmpClient(bool quic, StateCallback state) : quic_(quic), state_(state) {}
  ~ScriptedRtmpClient() override { Stop(); }
  // Accepts only probe starts with a URL; anything else returns -1 and starts no worker.
  int StartPlay(const char* url, const char*, bool probe) override {
    if (!probe || url == nullptr) return -1;
    // State calls come from a separate thread, as with a real client, so the probe must handle
    // callbacks off its own thread. The QUIC client follows with state 7 and code 301.
    worker_ = std::thread([this] {
      state_.Call(IRtmpProbeClient::kStateStreamCreated, 0);
      if (quic_) state_.Call(7, 301);
    });
    return 0;
  }
  // Joining first puts kStateClosed after everything the worker reported; once joined, the thread
  // is no longer joinable, so the destructor's Stop does not report the close again.
  void Stop() override {
    if (!worker_.joinable()) return;
    worker_.join();
    state_.Call(IRtmpProbeClient::kStateClosed, 0);
  }

  // The probe calls the factory from its task threads, so the record of made clients is kept under
  // made_mutex.
  static std::unique_ptr<IRtmpProbeClient> Make(const char* name, bool quic, StateCallback state) {
    std::lock_guard<std::mutex> lock(made_mutex);
    made.push_back(std::string(name) + (quic ? "/quic" : "/tcp"));
    return std::make_unique<ScriptedRtmpClient>(quic, state);
  }
  static std::mutex made_mutex;
  static std::vector<std::string> made;

 private:
  const bool quic_;
  const StateCallback state_;
  std::thread worker_;
};
std::mutex ScriptedRtmpClient::made_mutex;
std::vector<std::string> ScriptedRtmpClient::made;

// A loopback TCP port that nothing listens on.
uint16_t ClosedTcpPort() {
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads it back;
  // after close, nothing listens on that port.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class ConnectivityProbeTest : public ::testing::Test {
 protected:
  // Installs the scripted factory for every test and keeps the previous one so that the destructor
  // can restore it.
  ConnectivityProbeTest() {
    log_.Clear();
    previous_ = AVE::SetRtmpProbeFactory(&ScriptedRtmpClient::Make);
  }
  ~ConnectivityProbeTest() override { AVE::SetRtmpProbeFactory(previous_); }

  vexo::test::EngineLogCapture log_;
  AVE::RtmpProbeFactory previous_ = nullptr;
  ConnectivityNotify notify_;
};

TEST_F(ConnectivityProbeTest, SixCandidatesEachReportBeginAndEnd) {
  avertp_server::TestServer udp(avertp_server::TestServer::Transport::kUdp);
  avertp_server::TestServer tcp(avertp_server::TestServer::Transport::kTcp);
  ASSERT_TRUE(udp.Start());
  ASSERT_TRUE(tcp.Start());
  http_test::NginxServer nginx;
  std::filesystem::create_directories(nginx.www() + "/live");
  { std::ofstream(nginx.www() + "/live/s.flv") << "FLV"; }
  ASSERT_TRUE(nginx.Start(""));

  const std::string udp_url = "avertp://127.0.0.1:" + std::to_string(udp.port()) + "/live/s";
  const std::string tcp_url = "avertp://127.0.0.1:" + std::to_string(tcp.port()) + "/live/s";
  const std::string flv_url = nginx.base_url() + "/live/s.flv";
  const std::string closed_url =
      "http://127.0.0.1:" + std::to_string(ClosedTcpPort()) + "/live/s.flv";
  // The two RTMP rows differ only in the third field; the factory log shows the second one is
  // built with quic and fails.
  const AVE::NetworkProbeCandidate candidates[] = {
      {udp_url.c_str(), "", 0},
      {tcp_url.c_str(), "127.0.0.1", 1},
      {flv_url.c_str(), "", 4},
      {"rtmp://127.0.0.1/live/s", "", 2},
      {"rtmp://127.0.0.1/live/s", "", 3},
      {closed_url.c_str(), "", 7},
  };
  CNetworkConnectivityProbe probe;
  int contexts[6];
  for (int i = 0; i < 6; ++i) {
    // Slots are handed out in order, so task i lands in slot i.
    ASSERT_EQ(probe.StartTask(&candidates[i], &notify_, &contexts[i]), i);
  }
  // Six slots are all the probe has, so a seventh start is refused.
  EXPECT_EQ(probe.StartTask(&candidates[0], &notify_, nullptr), -1);  // all slots busy
  EXPECT_EQ(probe.StartTask(nullptr, &notify_, nullptr), -1);
  EXPECT_EQ(probe.StartTask(&candidates[0], nullptr, nullptr), -1);

  // Connected candidates begin; the QUIC RTMP one fails after connecting;
  // the closed port ends without a begin.
  ASSERT_TRUE(vexo::test::WaitUntil([&] {
    for (int i : {0, 1, 2, 3}) {
      if (notify_.Get(i).begins != 1) return false;
    }
    return notify_.Get(4).ends == 1 && notify_.Get(5).ends == 1;
  }));
  EXPECT_EQ(notify_.Get(4).begins, 1);
  // Same result as the "an error after connecting" row: 301 comes after StreamCreated, so the task
  // begins and then ends with quality 1.
  EXPECT_EQ(notify_.Get(4).quality, 1);
  EXPECT_EQ(notify_.Get(4).grade, 3);
  EXPECT_EQ(notify_.Get(5).begins, 0);
  // The closed port never connects, so the task ends with quality 0 and grade 4 and never reports
  // a begin.
  EXPECT_EQ(notify_.Get(5).quality, 0);
  EXPECT_EQ(notify_.Get(5).grade, 4);
  EXPECT_EQ(log_.Count("start task[5] candidate " + closed_url + " /unknown probe"), 1);
  // Each avertp probe publishes exactly once on its own server.
  EXPECT_EQ(udp.core().Count(avertp_server::kPublish), 1);
  EXPECT_EQ(tcp.core().Count(avertp_server::kPublish), 1);
  // nginx logs the request once it has answered it.
  EXPECT_TRUE(vexo::test::WaitUntil(
      [&] { return nginx.CountAccess("\"HEAD /live/s.flv HTTP/1.1\" 200") == 1; }));
  {
    std::lock_guard<std::mutex> lock(ScriptedRtmpClient::made_mutex);
    // Clears the record so that later tests in the process start from empty.
    EXPECT_EQ(ScriptedRtmpClient::made,
              (std::vector<std::string>{"rtmp-probe/tcp", "rtmp-probe/quic"}));
    ScriptedRtmpClient::made.clear();
  }

  // Stopping all ends the rest with the quality of their connect cost
  // (heartbeats may only raise it) and frees every slot.
  EXPECT_EQ(probe.StopTask(-1), 0);
  // StopTask(-1) logs a stop for all six slots, including the two tasks that had already ended.
  EXPECT_EQ(log_.Count("[Info] connectivity probe -- stop task["), 6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto r = notify_.Get(i);
    EXPECT_EQ(r.ends, 1);
    // The context given to StartTask comes back unchanged in every report.
    EXPECT_EQ(r.context, &contexts[i]);
    EXPECT_FALSE(probe.busy(i));
    if (i < 4) {
      ASSERT_GE(r.connect_cost, 0);
      const int by_cost = CNetworkConnectivityProbe::Quality(r.connect_cost, 0, 0, 0, 0).quality;
      EXPECT_GE(r.quality, by_cost);
      EXPECT_GT(r.quality, 1);
      EXPECT_EQ(r.grade, AVE::NetQuality::Grade(r.quality));
    }
  }
  // Only the four candidates that connected without error end with error 0.
  EXPECT_EQ(log_.Count("probe end error:0"), 4);
}

TEST_F(ConnectivityProbeTest, StopTaskStopsOneSlotOrAllAndIgnoresOthers) {
  avertp_server::TestServer udp(avertp_server::TestServer::Transport::kUdp);
  ASSERT_TRUE(udp.Start());
  const std::string url = "avertp://127.0.0.1:" + std::to_string(udp.port()) + "/live/s";
  const AVE::NetworkProbeCandidate candidate{url.c_str(), "", 0};
  CNetworkConnectivityProbe probe;
  ASSERT_EQ(probe.StartTask(&candidate, &notify_, nullptr), 0);
  ASSERT_EQ(probe.StartTask(&candidate, &notify_, nullptr), 1);
  ASSERT_EQ(probe.StartTask(&candidate, &notify_, nullptr), 2);
  // An index beyond the slots is ignored, still returns 0 and frees nothing.
  EXPECT_EQ(probe.StopTask(6), 0);
  EXPECT_EQ(probe.StopTask(1), 0);
  EXPECT_FALSE(probe.busy(1));
  EXPECT_TRUE(probe.busy(0));
  // The freed slot is the first free one again.
  ASSERT_EQ(probe.StartTask(&candidate, &notify_, nullptr), 1);
  // Heartbeats every 200 ms: let slot 0 see a few answered.
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return udp.core().Count(AVE::kCmdHeartBeat1) >= 8; }));
  log_.Clear();
  EXPECT_EQ(probe.StopTask(-1), 0);
  // Only the three live slots log a stop this time.
  EXPECT_EQ(log_.Count("[Info] connectivity probe -- stop task["), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(probe.busy(i));
  std::string end0;
  for (const auto& line : log_.Lines()) {
    if (line.text.find("task[0] candidate /avertp-udp probe end error:0, hb:") != std::string::npos) {
      end0 = line.text;
    }
  }
  int acked = 0, sent = 0;
  // The end line reports heartbeats as acked/sent; the parse must yield both numbers.
  ASSERT_EQ(std::sscanf(end0.substr(end0.find("hb:")).c_str(), "hb:%d/%d", &acked, &sent), 2)
      << end0;
  EXPECT_GE(acked, 1);
  EXPECT_GE(sent, acked);
}

TEST_F(ConnectivityProbeTest, WithoutAnRtmpClientTheCandidateEndsAtOnce) {
  AVE::SetRtmpProbeFactory(nullptr);
  const AVE::NetworkProbeCandidate candidate{"rtmp://127.0.0.1/live/s", "", 2};
  CNetworkConnectivityProbe probe;
  // With no factory, the RTMP task ends inside StartTask itself, so the report can be read right
  // away without waiting.
  ASSERT_EQ(probe.StartTask(&candidate, &notify_, nullptr), 0);
  const auto r = notify_.Get(0);
  EXPECT_EQ(r.begins, 0);
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.quality, 0);
  EXPECT_EQ(r.grade, 4);
  EXPECT_EQ(log_.Count("[Warning] connectivity probe -- task[0] no rtmp client"), 1);
}

}  // namespace
