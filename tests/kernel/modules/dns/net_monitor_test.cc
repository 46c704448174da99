#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/test_netns.h"
#include "kernel/modules/dns/qc_net_monitor.h"
#include "kernel/modules/dns/qc_net_monitor_linux.h"

namespace {

// A platform monitor driven by the test: Init reports `initial`, Fire
// reports a connectivity event, DNS servers come from `dns`.
class FakeMonitor : public QCNetMonitorBase {
 public:
  int Init() override {
    ++inits;
    Report(initial);
    return 0;
  }
  int Start() override {
    ++starts;
    return 0;
  }
  int Stop() override {
    ++stops;
    return 0;
  }
  int Uninit() override { return 0; }
  bool GetDnsServers(std::list<std::string>* out) override {
    out->insert(out->end(), dns.begin(), dns.end());
    return true;
  }
  void Fire(int32_t state) { Report(state); }

  int32_t initial = 1;
  std::list<std::string> dns{"10.0.0.1", "10.0.0.2"};
  int inits = 0, starts = 0, stops = 0;
};

class NetMonitorImplTest : public ::testing::Test {
 protected:
  NetMonitorImplTest()
      : impl_([this](const std::string&) {
          last_ = std::make_shared<FakeMonitor>();
          ++created_;
          return last_;
        }) {}

  std::shared_ptr<FakeMonitor> last_;
  int created_ = 0;
  QCNetMonitorImpl impl_;
};

TEST_F(NetMonitorImplTest, EmptyCallbackStartsNothing) {
  EXPECT_EQ(impl_.RegisterDelegate(nullptr), 0u);
  EXPECT_EQ(created_, 0);
  EXPECT_EQ(impl_.GetNetState(), 32);
}

TEST_F(NetMonitorImplTest, FirstRegistrationReportsAtOnceLaterOnesDoNot) {
  std::vector<int> a, b;
  uint32_t ida = impl_.RegisterDelegate([&](int32_t s) { a.push_back(s); });
  EXPECT_NE(ida, 0u);
  EXPECT_EQ(a, std::vector<int>{1});  // before RegisterDelegate returned
  EXPECT_EQ(impl_.GetNetState(), 1);
  uint32_t idb = impl_.RegisterDelegate([&](int32_t s) { b.push_back(s); });
  EXPECT_GT(idb, ida);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(created_, 1);
  EXPECT_EQ(last_->starts, 1);
}

TEST_F(NetMonitorImplTest, LastUnregistrationStopsAndNextRegistrationCreatesAnew) {
  uint32_t id = impl_.RegisterDelegate([](int32_t) {});
  auto first = last_;
  impl_.UnregisterDelegate(12345);  // unknown id: nothing changes
  EXPECT_EQ(first->stops, 0);
  impl_.UnregisterDelegate(id);
  EXPECT_EQ(first->stops, 1);
  first->Fire(0);  // a stopped monitor no longer changes the state
  EXPECT_EQ(impl_.GetNetState(), 1);
  impl_.RegisterDelegate([](int32_t) {});
  EXPECT_EQ(created_, 2);
  EXPECT_NE(last_, first);
}

TEST_F(NetMonitorImplTest, DnsServerChangesWhileConnected) {
  std::vector<std::pair<uint32_t, int>> calls;
  uint32_t id1 = impl_.RegisterDelegate([&](int32_t s) { calls.push_back({1, s}); });
  uint32_t id2 = impl_.RegisterDelegate([&](int32_t s) { calls.push_back({2, s}); });
  ASSERT_LT(id1, id2);
  calls.clear();

  last_->Fire(1);  // same state, same servers
  last_->Fire(1);
  EXPECT_TRUE(calls.empty());

  last_->dns = {"10.0.0.2", "10.0.0.1"};  // order does not matter
  last_->Fire(1);
  EXPECT_TRUE(calls.empty());

  last_->dns = {"10.0.0.1", "10.0.0.3"};  // a server not seen before
  last_->Fire(1);
  EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, int>>{{1, 1}, {2, 1}}));  // ascending ids
  calls.clear();

  last_->dns = {"10.0.0.1"};  // a different count
  last_->Fire(1);
  EXPECT_EQ(calls.size(), 2u);
  calls.clear();

  last_->dns.clear();  // an empty fresh list never counts as a change
  last_->Fire(1);
  EXPECT_TRUE(calls.empty());
}

TEST_F(NetMonitorImplTest, DisconnectKeepsServersAndReconnectRefreshesWithoutComparing) {
  std::vector<int> calls;
  impl_.RegisterDelegate([&](int32_t s) { calls.push_back(s); });
  last_->Fire(0);
  EXPECT_EQ(calls, (std::vector<int>{1, 0}));
  last_->Fire(0);  // same state 0: nothing
  EXPECT_EQ(calls.size(), 2u);
  last_->dns = {"10.9.9.9"};
  last_->Fire(1);  // a change of state notifies once and refreshes the list
  EXPECT_EQ(calls, (std::vector<int>{1, 0, 1}));
  last_->Fire(1);  // the refreshed list is the kept one
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(NetMonitorImplTest, DelegateMayUnregisterItselfWhileNotified) {
  uint32_t id1 = 0;
  int second = 0;
  id1 = impl_.RegisterDelegate([&](int32_t s) {
    if (s == 0) impl_.UnregisterDelegate(id1);
  });
  impl_.RegisterDelegate([&](int32_t) { ++second; });
  last_->Fire(0);
  EXPECT_EQ(second, 1);
  last_->Fire(1);
  EXPECT_EQ(second, 2);
}

TEST(ResolvConfTest, NameserverLines) {
  std::string text =
      "# comment\n"
      "search example.test\n"
      "nameserver 192.0.2.53\n"
      "nameserver   2001:db8::53\n"  // IPv6 servers are not listed
      "nameserver 198.51.100.1 # trailing\n"
      "nameserver\n"
      "nameserver 999.1.1.1\n";
  EXPECT_EQ(ParseResolvConfServers(text), (std::list<std::string>{"192.0.2.53", "198.51.100.1"}));
}

// The real monitor inside a namespace with one veth pair: state 1 while an
// end is up with an address, 0 when the links go down.
class NetMonitorNetnsTest : public ::testing::Test {
 protected:
  vexo::test::TestNetns ns_;
};

class StateLog {
 public:
  void Add(int32_t s) {
    std::lock_guard<std::mutex> g(m_);
    states_.push_back(s);
    cv_.notify_all();
  }
  bool WaitFor(int32_t s, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] { return !states_.empty() && states_.back() == s; });
  }
  std::vector<int32_t> states() {
    std::lock_guard<std::mutex> g(m_);
    return states_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int32_t> states_;
};

TEST_F(NetMonitorNetnsTest, ReportsLinkDownAndUp) {
  ASSERT_TRUE(ns_.ok());
  ASSERT_TRUE(
      ns_.Exec("ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 "
               "&& ip link set v1 up && ip link set v0 up"));
  // The kernel marks the link running (operationally up) a moment after it is
  // set up; the first report is taken at once, so wait for that.
  bool running = false;
  for (int i = 0; i < 100 && !running; ++i) {
    running = ns_.Exec("ip link show v0 | grep -q 'state UP'");
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(running);
  std::string resolv = ::testing::TempDir() + "/resolv_" + ns_.name();
  std::ofstream(resolv) << "nameserver 192.0.2.53\n";
  ASSERT_TRUE(ns_.RunInside([&] {
    QCNetMonitorImpl impl;
    impl.SetResolvConfPath(resolv);
    StateLog log;
    uint32_t id = impl.RegisterDelegate([&](int32_t s) { log.Add(s); });
    ASSERT_NE(id, 0u);
    EXPECT_EQ(log.states(), std::vector<int32_t>{1});  // reported before the return
    EXPECT_EQ(impl.GetNetState(), 1);

    ASSERT_TRUE(ns_.Exec("ip link set v0 down && ip link set v1 down"));
    EXPECT_TRUE(log.WaitFor(0, std::chrono::seconds(5)));
    EXPECT_EQ(impl.GetNetState(), 0);

    ASSERT_TRUE(ns_.Exec("ip link set v1 up && ip link set v0 up"));
    EXPECT_TRUE(log.WaitFor(1, std::chrono::seconds(5)));
    EXPECT_EQ(impl.GetNetState(), 1);
    impl.UnregisterDelegate(id);
  }));
  std::remove(resolv.c_str());
}

TEST_F(NetMonitorNetnsTest, OnlyLoopbackIsNotConnectedAndAddressBringsIt) {
  ASSERT_TRUE(ns_.ok());
  ASSERT_TRUE(ns_.RunInside([&] {
    QCNetMonitorImpl impl;
    StateLog log;
    uint32_t id = impl.RegisterDelegate([&](int32_t s) { log.Add(s); });
    EXPECT_EQ(log.states(), std::vector<int32_t>{0});
    ASSERT_TRUE(
        ns_.Exec("ip link add v0 type veth peer name v1 && ip link set v1 up && "
                 "ip link set v0 up"));
    // Up without an address (only IPv6 link-local) is still not connected.
    ASSERT_TRUE(ns_.Exec("ip addr add 10.78.0.1/24 dev v0"));
    EXPECT_TRUE(log.WaitFor(1, std::chrono::seconds(5)));
    impl.UnregisterDelegate(id);
  }));
}

}  // namespace
