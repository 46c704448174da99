// Helpers of the DNS module's tests: a scripted local resolver that can hold
// a host's lookups until the test lets them go, the thread pool started for
// one test, and a platform network monitor the test drives.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/thread/thread_pool.h"
#include "kernel/modules/dns/local_dns.h"
#include "kernel/modules/dns/qc_net_monitor.h"
#include "support/runtime_test_util.h"

namespace dns_test {

// Installed for its lifetime. Unknown hosts resolve to nothing.
class ScriptedResolver {
 public:
  ScriptedResolver() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    previous_ = SetLocalResolveFunctionForTest(
        [state](const char* host, ResolvedAddressList* out, bool*, vexo::strutf8*) {
          std::unique_lock<std::mutex> lock(state->mutex);
          ++state->calls[host];
          state->changed.notify_all();
          state->changed.wait(lock, [&] { return state->held.count(host) == 0; });
          out->count = 0;
          for (const auto& [ip, family] : state->answers[host]) {
            out->entries[out->count].ip = ip.c_str();
            out->entries[out->count].family = static_cast<uint32_t>(family);
            ++out->count;
          }
          return true;
        });
  }
  ~ScriptedResolver() {
    OpenAll();
    SetLocalResolveFunctionForTest(previous_);
  }
  ScriptedResolver(const ScriptedResolver&) = delete;
  ScriptedResolver& operator=(const ScriptedResolver&) = delete;

  void Set(const std::string& host, std::vector<std::pair<std::string, int>> ips) {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->answers[host] = std::move(ips);
  }
  // Lookups of `host` block until Open.
  void Hold(const std::string& host) {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->held[host] = true;
  }
  void Open(const std::string& host) {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->held.erase(host);
    state_->changed.notify_all();
  }
  void OpenAll() {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->held.clear();
    state_->changed.notify_all();
  }
  int Calls(const std::string& host) {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->calls[host];
  }
  bool WaitCalls(const std::string& host, int n) {
    return vexo::test::WaitUntil([&] { return Calls(host) >= n; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<std::pair<std::string, int>>> answers;
    std::map<std::string, bool> held;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_;
  LocalResolveFunction previous_;
};

// The connection library's pool, as the connection centre starts it.
class PoolScope {
 public:
  PoolScope() { QCThreadPool::GetInstance()->Init(15, 60000); }
  ~PoolScope() { QCThreadPool::GetInstance()->UnInit(); }
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;
};

// A platform monitor that reports what the test says.
class FakeMonitor : public QCNetMonitorBase {
 public:
  int Init() override {
    Report(1);
    return 0;
  }
  void Fire(int32_t state) { Report(state); }
};

// Installs a network monitor built on a FakeMonitor as the process-wide one
// for its lifetime.
class ScopedFakeMonitor {
 public:
  ScopedFakeMonitor() {
    QCNetMonitor::SetImplForTest(std::make_shared<QCNetMonitorImpl>(
        [this](const std::string&) -> std::shared_ptr<QCNetMonitorBase> {
          std::lock_guard<std::mutex> g(mutex_);
          last_ = std::make_shared<FakeMonitor>();
          return last_;
        }));
  }
  ~ScopedFakeMonitor() { QCNetMonitor::SetImplForTest(nullptr); }
  ScopedFakeMonitor(const ScopedFakeMonitor&) = delete;
  ScopedFakeMonitor& operator=(const ScopedFakeMonitor&) = delete;

  void Fire(int32_t state) {
    std::shared_ptr<FakeMonitor> m;
    {
      std::lock_guard<std::mutex> g(mutex_);
      m = last_;
    }
    if (m) m->Fire(state);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<FakeMonitor> last_;
};

}  // namespace dns_test
