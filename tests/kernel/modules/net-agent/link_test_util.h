// Recorders for link tests: the link delegate's and a stream delegate's
// calls (made on the agent task, read by the test thread), and a fixture
// part that runs a link on an IO task "ag" under the manual clock.
#ifndef VEXO_TESTS_KERNEL_MODULES_NET_AGENT_LINK_TEST_UTIL_H_
#define VEXO_TESTS_KERNEL_MODULES_NET_AGENT_LINK_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/queue_runner.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/link.h"
#include "kernel/modules/net-agent/link_stream.h"
#include "support/runtime_test_util.h"

namespace linktest {

struct LinkEvent {
  enum Kind { kConnect, kClose, kAction, kMaxTimeout } kind;
  bool ok = false;
  uint32_t value = 0;  // error, close code, action or seconds
  uint64_t at_ms = 0;  // base clock when it came
};

class DelegateRecorder : public QCLinkDelegate {
 public:
  void OnConnect(QCLink*, bool ok, uint32_t error) override { Add({LinkEvent::kConnect, ok, error}); }
  void OnConnectClose(QCLink*, uint32_t code) override { Add({LinkEvent::kClose, false, code}); }
  void OnRecvConnectAction(QCLink*, uint32_t action) override {
    Add({LinkEvent::kAction, false, action});
  }
  void OnUpdateMaxTimeout(QCLink*, uint32_t seconds) override {
    Add({LinkEvent::kMaxTimeout, false, seconds});
  }
  std::vector<LinkEvent> Events(LinkEvent::Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LinkEvent> out;
    for (const LinkEvent& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  size_t Count(LinkEvent::Kind kind) const { return Events(kind).size(); }

 private:
  void Add(LinkEvent e) {
    e.at_ms = GetMonotonicMs();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }
  mutable std::mutex mutex_;
  std::vector<LinkEvent> events_;
};

class StreamRecorder : public QCLinkStreamDelegate {
 public:
  struct Data {
    uint16_t command;
    std::string body;
  };
  void OnRecvData(const std::shared_ptr<QCLinkStream>&, uint16_t command,
                  const std::string& body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.push_back({command, body});
  }
  void OnStreamClose(const std::shared_ptr<QCLinkStream>&, uint32_t action,
                     uint32_t error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closes_.push_back({action, error});
  }
  std::vector<Data> data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::vector<std::pair<uint32_t, uint32_t>> closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Data> data_;
  std::vector<std::pair<uint32_t, uint32_t>> closes_;
};

// The manual clock (installed before the task starts), the task "ag" and a
// queue runner, and a helper that runs code there.
class AgentTaskFixture : public ::testing::Test {
 public:
  void OnAg(std::function<void()> fn) { ASSERT_TRUE(vexo::test::RunOnTask(ag_.get(), std::move(fn))); }
  // Moves the clock by `ms` and lets every item due by then run.
  void Advance(uint64_t ms) {
    clock_.Advance(ms);
    ASSERT_TRUE(vexo::test::DrainDue(ag_.get()));
  }
  uint64_t Now() { return clock_.NowMs(); }

  vexo::test::ScopedManualClock clock_;
  vexo::test::IoTask ag_{"ag"};
  VEXO::BASE::CVexoQueueRunner runner_;
};

}  // namespace linktest

#endif  // VEXO_TESTS_KERNEL_MODULES_NET_AGENT_LINK_TEST_UTIL_H_
