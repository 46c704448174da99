// The avertp stream session against the local avertp media server on
// loopback (UDP): publish and play answered, denied, and early requests.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/engine_config.h"
#include "comp/transport/ave_rtp_session.h"
#include "comp/transport/bitrate_counter.h"
#include "servers/avertp/avertp_test_server.h"
#include "support/runtime_test_util.h"

namespace {

using avertp_server::TestServer;

// A session whose callbacks (on its transport's worker) keep what the test
// waits for.
class Owner {
 public:
  // Callbacks are context and function pairs: capture-free lambdas get this back through Self.
  // Members are declared before session_, so they are built before it and outlive it when the
  // session is torn down.
  explicit Owner(const char* name) : session_(name, true) {
    AVE::AveRtpCallbacks cb;
    // Publish and play begins share one counter. It is atomic because the worker writes it while
    // the test thread polls it.
    cb.on_publish_begin = {this, [](void* o, const char*, int64_t) { ++Self(o)->begins; }};
    cb.on_play_begin = {this, [](void* o, const char*, int64_t, uint8_t mic) {
                          Self(o)->mic = mic;
                          ++Self(o)->begins;
                        }};
    // Each close is kept as "code:reason", with a null reason written as empty, under the mutex
    // because the worker appends while the test reads.
    cb.on_closed = {this, [](void* o, const char*, int64_t, int code, const char* reason, int) {
                      std::lock_guard<std::mutex> lock(Self(o)->mutex);
                      Self(o)->closes.push_back(std::to_string(code) + ":" +
                                                (reason != nullptr ? reason : ""));
                    }};
    session_.Init(cb, 100);
  }
  static Owner* Self(void* o) { return static_cast<Owner*>(o); }
  // Returns a copy taken under the lock, so callers compare it without holding the mutex.
  std::vector<std::string> Closes() {
    std::lock_guard<std::mutex> lock(mutex);
    return closes;
  }
  AVE::CAveRtpSession& session() { return session_; }

  std::atomic<int> begins{0};
  // -1 marks that no play begin has reported a value yet.
  std::atomic<int> mic{-1};
  std::mutex mutex;
  std::vector<std::string> closes;

 private:
  AVE::CAveRtpSession session_;
};

class AveRtpSessionServerTest : public ::testing::Test {
 protected:
  // The engine configuration is one shared instance, so the destructor turns rtp_hs_accelerate
  // back off to keep one test's setting out of the next.
  AveRtpSessionServerTest() { log_.Clear(); }
  ~AveRtpSessionServerTest() override {
    AVE::CEngineConfig::Instance()->SetConfig("rtp_hs_accelerate=false");
  }
  std::string Url() { return "avertp://127.0.0.1:" + std::to_string(server_.port()) + "/live/s"; }

  vexo::test::EngineLogCapture log_;
  // Each test sets any options and calls Start itself; Url then takes the server's port.
  TestServer server_{TestServer::Transport::kUdp};
};

TEST_F(AveRtpSessionServerTest, PublishBeginThenDeniedWithItsReason) {
  ASSERT_TRUE(server_.Start());
  {
    // The block destroys the first session before the options change, so only the second session
    // meets the denial. The 701 count is polled, since it may arrive after the begin callback.
    Owner owner("sink");
    ASSERT_EQ(owner.session().StartPublish(Url().c_str(), nullptr, 0), 0);
    ASSERT_TRUE(vexo::test::WaitUntil([&] { return owner.begins.load() == 1; }));
    EXPECT_EQ(server_.core().Count(avertp_server::kPublish), 1);
    EXPECT_TRUE(vexo::test::WaitUntil([&] { return server_.core().Count(701) == 1; }));
  }
  avertp_server::Options options;
  options.publish_answer = avertp_server::kPublishDenied;
  server_.core().SetOptions(options);
  // A denied publish reports its code and reason through on_closed and never calls
  // on_publish_begin.
  Owner owner("sink");
  ASSERT_EQ(owner.session().StartPublish(Url().c_str(), nullptr, 0), 0);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return !owner.Closes().empty(); }));
  EXPECT_EQ(owner.Closes(), (std::vector<std::string>{"105:nope"}));
  EXPECT_EQ(owner.begins.load(), 0);
}

TEST_F(AveRtpSessionServerTest, EarlyRequestsAnsweredInTheSessionInfo) {
  avertp_server::Options options;
  options.session_info = avertp_server::kSessionInfo;
  options.version = 67;
  server_.core().SetOptions(options);
  ASSERT_TRUE(server_.Start());
  // Set after the server starts but before any session is made. With session info on the server,
  // publish and play are answered as early requests, and neither the regular requests nor the 703
  // request are counted.
  AVE::CEngineConfig::Instance()->SetConfig("rtp_hs_accelerate=true");
  {
    Owner owner("sink");
    ASSERT_EQ(owner.session().StartPublish(Url().c_str(), nullptr, 0), 0);
    ASSERT_TRUE(vexo::test::WaitUntil([&] { return owner.begins.load() == 1; }));
    EXPECT_EQ(server_.core().EarlyRequests(avertp_server::kPublish), 1);
    EXPECT_EQ(server_.core().Count(avertp_server::kPublish), 0);
  }
  Owner player("src");
  ASSERT_EQ(player.session().StartPlay(Url().c_str(), nullptr, 0), 0);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return player.begins.load() == 1; }));
  EXPECT_EQ(player.mic.load(), 0);
  EXPECT_EQ(server_.core().EarlyRequests(avertp_server::kPlay), 1);
  EXPECT_EQ(server_.core().LastPlayMode(), 1);
  EXPECT_EQ(server_.core().Count(avertp_server::kPlay), 0);
  EXPECT_EQ(server_.core().Count(703), 0);
}

TEST_F(AveRtpSessionServerTest, OldServerGetsThePosterRequestThenPlay) {
  avertp_server::Options options;
  options.version = 66;
  server_.core().SetOptions(options);
  ASSERT_TRUE(server_.Start());
  // With version 66 and no acceleration, play sends the 703 request and a regular play, one each.
  Owner player("src");
  ASSERT_EQ(player.session().StartPlay(Url().c_str(), nullptr, 0), 0);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return player.begins.load() == 1; }));
  EXPECT_EQ(server_.core().Count(703), 1);
  EXPECT_EQ(server_.core().Count(avertp_server::kPlay), 1);
  EXPECT_EQ(server_.core().LastPlayMode(), 1);
}

// Fillers paced on chosen clock readings reach the server whole: 25 bytes
// per ms for one second, none above 1012 bytes; a player's rate request
// arrives with a checksum that holds.
TEST_F(AveRtpSessionServerTest, FillersAndRateRequestsReachTheServer) {
  ASSERT_TRUE(server_.Start());
  Owner owner("sink");
  ASSERT_EQ(owner.session().StartPublish(Url().c_str(), nullptr, 0), 0);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return owner.begins.load() == 1; }));
  AVE::CFillerSender sender;
  // Fillers go out on the publishing session's own channel, after its publish has begun.
  sender.channel = owner.session().conn()->channel();
  AVE::CFillerPacer pacer;
  pacer.SetSend({&sender, &AVE::SendFillerThunk});
  // 200000 / 8000 = 25 bytes per ms. Ticks run from t0 to t0 + 1000 in 40 ms steps, 26 calls,
  // earning 25000 bytes. Whatever budget is left was not sent, so expected is the bytes that went
  // out.
  pacer.SetRate(200000 / 8000);
  const uint32_t t0 = 100000;
  for (uint32_t t = 0; t <= 1000; t += 40) pacer.Tick(t0 + t);
  const int64_t expected = 25 * 1000 - pacer.budget();
  // Waiting for at least the expected count and then requiring equality catches fillers beyond
  // what the pacer sent.
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return server_.core().FillerBytes() >= expected; }));
  EXPECT_EQ(server_.core().FillerBytes(), expected);
  EXPECT_LE(server_.core().LargestFiller(), 1012);

  // The rate request carries 2000 kbps. BadRateRequests staying 0 shows its checksum held, and the
  // largest filler still reads 1012, so the request did not raise it.
  sender.rate_request_kbps = 2000;
  AVE::SendFillerPacket(&sender, AVE::kRateRequestSize);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return server_.core().LastRateRequest() == 2000; }));
  EXPECT_EQ(server_.core().LargestFiller(), 1012);
  EXPECT_EQ(server_.core().BadRateRequests(), 0);
}

}  // namespace
