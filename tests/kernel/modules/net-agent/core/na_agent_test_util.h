// An agent under test inside the test's network namespace: the DNS world,
// fake access hubs on both transports, and recorders of every report the
// agent makes. Runs what the test asks on "ag".
#ifndef VEXO_TESTS_KERNEL_MODULES_NET_AGENT_CORE_NA_AGENT_TEST_UTIL_H_
#define VEXO_TESTS_KERNEL_MODULES_NET_AGENT_CORE_NA_AGENT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/core/na_impl.h"
#include "kernel/modules/net-agent/core/na_test_env.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"
#include "servers/accesshub/access_hub_servers.h"
#include "support/test_pki.h"

namespace natest {

inline const vexo::test::TestPki& Pki() { return vexo::test::ProcessPki(); }

// Answers every HTTP request (command 4) with status 200 and "answer to
// <body>"; requests whose body is "hold" get no answer.
inline void AnswerHttp(hubtest::AccessHubCore& core) {
  // Handles command 4 and answers on the same stream with command 5. A "hold" body gets no reply,
  // so the request stays outstanding; the tests use this to see what code the agent gives it on
  // UnInit or on network loss.
  core.SetHandler(4, [](hubtest::AccessHubCore& h, const hubtest::AccessHubCore::Received& f) {
    proto::HTTPRequest request;
    request.ParseFromString(f.plain);
    if (request.body() == "hold") return;
    proto::HTTPResponse response;
    response.set_status_code(200);
    response.set_body("answer to " + request.body());
    h.Send(f.stream, 5, response.SerializeAsString());
  });
}

// What the agent reported, in order; any thread reads it.
class Reports {
 public:
  // The agent may run these callbacks off the test thread, so each appends under mutex_. The
  // constructor of AgentUnderTest calls this on "ag", before any dispatch or connect can report.
  void Install(QCNAImpl* agent) {
    agent->SetDispatchEventCallback([this](std::shared_ptr<QCNADispatchResult> r) {
      std::lock_guard<std::mutex> lock(mutex_);
      dispatches_.push_back(r);
    });
    agent->SetSaveDispatchCallback([this](QCNAAppInfo, std::shared_ptr<QCNADispatchInfo> info) {
      std::lock_guard<std::mutex> lock(mutex_);
      saves_.push_back(info);
    });
    agent->SetConnectEventCallback([this](std::shared_ptr<QCNAConnectRecord> r) {
      std::lock_guard<std::mutex> lock(mutex_);
      connects_.push_back(r);
    });
    agent->SetDisconnectEventCallback([this](std::shared_ptr<QCNADisconnectRecord> r) {
      std::lock_guard<std::mutex> lock(mutex_);
      disconnects_.push_back(r);
    });
  }
  // Copies the list under the lock, so a test can index or iterate a snapshot while the agent
  // keeps appending. Reports that arrive later show only in the next call.
  std::vector<std::shared_ptr<QCNADispatchResult>> dispatches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dispatches_;
  }
  std::vector<std::shared_ptr<QCNADispatchInfo>> saves() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saves_;
  }
  std::vector<std::shared_ptr<QCNAConnectRecord>> connects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }
  std::vector<std::shared_ptr<QCNADisconnectRecord>> disconnects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnects_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<QCNADispatchResult>> dispatches_;
  std::vector<std::shared_ptr<QCNADispatchInfo>> saves_;
  std::vector<std::shared_ptr<QCNAConnectRecord>> connects_;
  std::vector<std::shared_ptr<QCNADisconnectRecord>> disconnects_;
};

// HTTP answers as they come.
class HttpResults {
 public:
  // Each call returns a new callback bound to this object, so the HttpResults must outlive every
  // request that could still answer into it.
  QCNAHttpCallback Callback() {
    return [this](std::shared_ptr<VEXO::CONNECTION::HttpContext> c) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(c);
    };
  }
  std::vector<std::shared_ptr<VEXO::CONNECTION::HttpContext>> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  // Polls get() until at least n answers are in, e.g. Wait(1) after a single Send. Returns
  // WaitUntil's verdict, so false means the answers never came.
  bool Wait(size_t n) {
    return vexo::test::WaitUntil([&] { return get().size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<VEXO::CONNECTION::HttpContext>> results_;
};

// Only the body varies between requests; AnswerHttp echoes it back, so a test can match each
// answer to its request.
inline QCNAHttpRequest Request(const std::string& body) {
  QCNAHttpRequest r;
  r.service = "conf";
  r.api = "/v1/get";
  r.body = body;
  return r;
}

// An agent made and started for one test (stopped and released with it).
class AgentUnderTest {
 public:
  // Init runs on the test thread, and the setup goes through OnAg so it lands on "ag" ahead of any
  // work the test posts later. The identity (appID 1400, "device-1") is what the identity-change
  // test replaces.
  AgentUnderTest() : agent_(std::make_shared<QCNAImpl>()) {
    EXPECT_EQ(agent_->Init(), 0);
    OnAg([&] {
      agent_->SetQuicRootCertificates(Pki().ca_pem);
      QCNAAppInfo app;
      app.appID = 1400;
      app.deviceID = "device-1";
      agent_->SetAppInfo(app);
      reports_.Install(agent_.get());
    });
  }
  // UnInit comes before the reset, so pending work is completed while the agent still exists and
  // reports_ is still alive.
  ~AgentUnderTest() {
    agent_->UnInit();
    agent_.reset();
  }
  AgentUnderTest(const AgentUnderTest&) = delete;
  AgentUnderTest& operator=(const AgentUnderTest&) = delete;

  // ASSERT_TRUE in a void helper returns only from this helper. The test goes on after a failed
  // run, so later checks may still run and fail.
  void OnAg(std::function<void()> fn) {
    ASSERT_TRUE(vexo::test::RunOnTask(agent_->ag_task(), std::move(fn)));
  }
  // Lets every item of "ag" due by now run.
  void Drain() { ASSERT_TRUE(vexo::test::DrainDue(agent_->ag_task())); }
  // s starts as AgentUnInit, which is what State returns if the lambda never runs.
  AgentState State() {
    AgentState s = AgentUnInit;
    OnAg([&] { s = agent_->GetState(); });
    return s;
  }
  bool WaitState(AgentState state) {
    return vexo::test::WaitUntil([&] { return State() == state; });
  }
  // The sequence counter is static, so it is shared by all agents in the process; the first
  // request gets 1001. tries becomes maxTryTimes, e.g. 2 lets a request cut by a redirect try
  // again on the new hub.
  uint32_t Send(const std::string& body, HttpResults* results, uint32_t tries = 1) {
    static uint32_t next = 1000;
    const uint32_t seq = ++next;
    QCNAHttpSendOptions options;
    options.maxTryTimes = tries;
    OnAg([&] {
      agent_->http_mgr()->SendHttpRequest(seq, GetSystemTimeMs(), Request(body),
                                          results->Callback(), options);
    });
    return seq;
  }
  // Calls made through -> run on the caller's thread, not on "ag"; the tests use it for Init and
  // UnInit.
  QCNAImpl* operator->() { return agent_.get(); }
  std::shared_ptr<QCNAImpl>& agent() { return agent_; }
  Reports& reports() { return reports_; }

 private:
  std::shared_ptr<QCNAImpl> agent_;
  // The callbacks installed on the agent capture this object. The destructor releases agent_
  // explicitly, before reports_ is destroyed.
  Reports reports_;
};

}  // namespace natest

#endif  // VEXO_TESTS_KERNEL_MODULES_NET_AGENT_CORE_NA_AGENT_TEST_UTIL_H_
