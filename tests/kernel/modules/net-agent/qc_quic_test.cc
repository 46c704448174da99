// The QUIC connection wrapper: its table from the library's connection
// events to the sink's calls (entry points driven directly), and a real
// connection to the QUIC test server (echo) for streams and Disconnect.
#include "kernel/modules/net-agent/qc_quic.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/link_test_util.h"
#include "servers/quic/quic_test_server.h"
#include "support/test_pki.h"

namespace {

using vexo::test::WaitUntil;

// Sink calls as text: "connected 1 0", "close 25", "stream-close 4 0",
// "data 4 ping".
class QuicSinkRecorder : public QCQuicEventSink {
 public:
  // Each sink call becomes one line of text, in the order the wrapper made the calls, so a case
  // can compare the whole sequence at once.
  void OnConnected(bool ok, uint32_t error) override {
    Add("connected " + std::to_string(ok) + " " + std::to_string(error));
  }
  void OnConnectClose(uint32_t error) override { Add("close " + std::to_string(error)); }
  void OnStreamClose(uint32_t stream_id, uint32_t error) override {
    Add("stream-close " + std::to_string(stream_id) + " " + std::to_string(error));
  }
  void OnStreamData(uint32_t stream_id, const std::string& data) override {
    Add("data " + std::to_string(stream_id) + " " + data);
  }
  // Returns a copy under the lock, so the test thread can poll while "ag" is still appending.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Sink calls come in on the "ag" task while the test thread reads them, hence the mutex on both
  // paths.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class QCQuicTest : public linktest::AgentTaskFixture {
 protected:
  // The wrapper is created and bound to the sink on "ag", and also destroyed there in TearDown, so
  // it lives only on that task.
  void SetUp() override {
    OnAg([this] {
      quic_ = QCQuic::Create(&runner_, ag_.get());
      quic_->SetSink(&sink_);
    });
  }
  void TearDown() override {
    OnAg([this] { quic_.reset(); });
  }
  // Runs the library's connection callback as its worker would and lets
  // the posted work run.
  void Event(int32_t event, int32_t reason, uint64_t conn_id = 7) {
    // The wrapper goes in as the callback's raw user pointer, as the library would pass it;
    // SettleTask then waits until the work the callback posted to "ag" has run.
    QCQuic::HandleConnectEventCallback(nullptr, conn_id, event, reason, quic_.get());
    ASSERT_TRUE(vexo::test::SettleTask(ag_.get()));
  }

  QuicSinkRecorder sink_;
  std::shared_ptr<QCQuic> quic_;
};

// Read off the rows: 0 then 1 gives one successful connect; 0 then 2 or a lone 3 gives a failed
// connect carrying the reason, and each repeated 3 is reported again; after a connect, 2 gives one
// close and a second 2 or a second 1 adds nothing; 1 then 2 gives a close alone, and a lone 2
// gives nothing.
TEST_F(QCQuicTest, ConnectionEventsGiveAtMostOneConnectAndOneClose) {
  struct Case {
    std::vector<std::pair<int32_t, int32_t>> events;  // event, reason
    std::vector<std::string> calls;
  } cases[] = {
      {{{0, 0}, {1, 0}}, {"connected 1 0"}},
      {{{0, 0}, {2, 25}}, {"connected 0 25"}},
      {{{3, 1}}, {"connected 0 1"}},
      {{{3, 1}, {3, 1}}, {"connected 0 1", "connected 0 1"}},
      {{{0, 0}, {1, 0}, {2, 25}, {2, 25}}, {"connected 1 0", "close 25"}},
      {{{0, 0}, {1, 0}, {1, 0}}, {"connected 1 0"}},
      {{{1, 0}, {2, 3}}, {"close 3"}},
      {{{2, 3}}, {}},
  };
  for (const Case& c : cases) {
    // A fresh wrapper and sink per row, so no state carries over from the previous row's events.
    QuicSinkRecorder sink;
    OnAg([&] {
      quic_ = QCQuic::Create(&runner_, ag_.get());
      quic_->SetSink(&sink);
    });
    for (auto [event, reason] : c.events) Event(event, reason);
    EXPECT_EQ(sink.calls(), c.calls);
    uint64_t conn_id = 0;
    OnAg([&] {
      conn_id = quic_->GetConnId();
      quic_.reset();
    });
    // Every row stores the callback's default connection id 7, whatever the events were.
    EXPECT_EQ(conn_id, 7u);
  }
}

TEST_F(QCQuicTest, EventsWithoutSinkUpdateTheConnectionIdOnly) {
  // Without a sink the events 0 and 1 below reach no one, yet the connection id 11 they carry is
  // still stored.
  OnAg([&] { quic_->SetSink(nullptr); });
  Event(0, 0, 11);
  Event(1, 0, 11);
  OnAg([&] {
    EXPECT_EQ(quic_->GetConnId(), 11u);
    quic_->SetSink(&sink_);
  });
  // lastEvent is still the initial 3, not 1: a close reaches nobody.
  Event(2, 5, 11);
  EXPECT_TRUE(sink_.calls().empty());
}

TEST_F(QCQuicTest, StreamCallbacksAndAWrapperThatIsGone) {
  const uint8_t bytes[] = {'h', 'i'};
  // The receive callback returns the byte count it was given, 2 here and 0 for the empty buffer,
  // which produces no data call at all.
  EXPECT_EQ(QCQuic::HandleStreamRecvCallback(nullptr, 7, 4, bytes, 2, quic_.get()), 2);
  EXPECT_EQ(QCQuic::HandleStreamRecvCallback(nullptr, 7, 4, bytes, 0, quic_.get()), 0);
  // Of the two stream events for stream 8, only one produces a sink call, the single "stream-close
  // 8 0" checked below.
  EXPECT_EQ(QCQuic::HandleStreamEventCallback(nullptr, 7, 8, 0, 0, quic_.get()), 0);
  EXPECT_EQ(QCQuic::HandleStreamEventCallback(nullptr, 7, 8, 1, 0, quic_.get()), 0);
  ASSERT_TRUE(vexo::test::SettleTask(ag_.get()));
  EXPECT_EQ(sink_.calls(), (std::vector<std::string>{"data 4 hi", "stream-close 8 0"}));

  // Work posted for a wrapper that has no owner any more does nothing.
  OnAg([&] {
    QCQuic* raw = quic_.get();
    // keep holds the last owner, so raw stays valid while the callback runs and posts its work;
    // dropping keep right after means the owner is gone before that posted work runs.
    std::shared_ptr<QCQuic> keep = quic_;
    quic_.reset();
    QCQuic::HandleConnectEventCallback(nullptr, 7, 0, 0, raw);
    keep.reset();
  });
  ASSERT_TRUE(vexo::test::SettleTask(ag_.get()));
  // Still only the two calls from before: the posted connect event found no wrapper and made no
  // call.
  EXPECT_EQ(sink_.calls().size(), 2u);
}

using vexo::test::ProcessPki;

TEST_F(QCQuicTest, EchoOverARealConnectionAndNothingAfterDisconnect) {
  quic_test::QuicTestServer::Options options;
  options.cert_file = ProcessPki().server_cert_file;
  options.key_file = ProcessPki().server_key_file;
  quic_test::QuicTestServer server(options);
  ASSERT_TRUE(server.Start());
  OnAg([&] {
    // An empty host is rejected at once; the roots are set only after this, before the connect
    // that is expected to succeed.
    EXPECT_FALSE(quic_->Connect("", server.port()));
    quic_->SetRootCertificates(ProcessPki().ca_pem);
    EXPECT_TRUE(quic_->Connect("127.0.0.1", server.port()));
  });
  ASSERT_TRUE(WaitUntil([&] { return !sink_.calls().empty(); }));
  ASSERT_EQ(sink_.calls()[0], "connected 1 0");
  uint32_t id = 0;
  OnAg([&] {
    EXPECT_NE(quic_->GetConnId(), 0u);
    // On success CreateStream returns 0 and writes a nonzero stream id, which the echo reply is
    // then matched against.
    EXPECT_EQ(quic_->CreateStream(id), 0);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(quic_->SendStream(id, "ping"));
    EXPECT_EQ(quic_->SetTimeout(10, 30), 0);
  });
  ASSERT_TRUE(WaitUntil([&] { return sink_.calls().size() == 2; }));
  EXPECT_EQ(sink_.calls()[1], "data " + std::to_string(id) + " ping");

  OnAg([&] {
    // After Disconnect the connection id is 0, SetTimeout and CreateStream return -1 and
    // SendStream fails.
    quic_->Disconnect();
    EXPECT_EQ(quic_->GetConnId(), 0u);
    EXPECT_EQ(quic_->SetTimeout(10, 30), -1);
    EXPECT_FALSE(quic_->SendStream(id, "late"));
    uint32_t none = 0;
    EXPECT_EQ(quic_->CreateStream(none), -1);
  });
  // A close from the server after the local Disconnect must add no sink call, which the count of 2
  // checks.
  server.CloseAll(5, true, "bye");
  ASSERT_TRUE(vexo::test::SettleTask(ag_.get()));
  EXPECT_EQ(sink_.calls().size(), 2u);
}

}  // namespace
