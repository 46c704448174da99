// Helpers of the network diagnostics' tests: a locked capture of the
// connection library's log lines, and the DNS set-up every test needs (the
// connection library's pool and a scripted local resolver).
#pragma once

#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/conn_log.h"
#include "kernel/modules/dns/dns_test_util.h"
#include "kernel/modules/dns/qc_dns.h"
#include "support/runtime_test_util.h"

namespace net_detect_test {

// Lines may come from any thread; reads take a copy.
class LockedLogCapture {
 public:
  LockedLogCapture() {
    SetConnLogCaptureForTest([this](const ConnLogLine& line) {
      std::lock_guard<std::mutex> g(mutex_);
      lines_.push_back(line);
    });
  }
  ~LockedLogCapture() { SetConnLogCaptureForTest(nullptr); }
  LockedLogCapture(const LockedLogCapture&) = delete;
  LockedLogCapture& operator=(const LockedLogCapture&) = delete;

  std::vector<ConnLogLine> lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  // Lines of `tag` whose whole text matches `pattern`.
  std::vector<ConnLogLine> Matching(const std::string& tag, const std::string& pattern) const {
    std::vector<ConnLogLine> out;
    const std::regex re(pattern);
    for (const ConnLogLine& l : lines()) {
      if (l.tag == tag && std::regex_match(l.text, re)) out.push_back(l);
    }
    return out;
  }
  int Count(const std::string& tag, const std::string& pattern) const {
    return static_cast<int>(Matching(tag, pattern).size());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ConnLogLine> lines_;
};

// The process-wide QCDNS started (on a task of its own, with the pool and a
// driven network monitor) over a resolver that knows only the names given;
// stopped again at the end.
class ScopedNames {
 public:
  explicit ScopedNames(std::vector<std::pair<std::string, std::string>> names) {
    for (auto& [name, ip] : names) {
      resolver_.Set(name, {{ip, ip.find(':') == std::string::npos ? 2 : 23}});
    }
    vexo::test::RunOnTask(task_.get(), [] { QCDNS::GetInstance()->Init(); });
  }
  ~ScopedNames() {
    vexo::test::RunOnTask(task_.get(), [] { QCDNS::GetInstance()->Uninit(); });
  }
  ScopedNames(const ScopedNames&) = delete;
  ScopedNames& operator=(const ScopedNames&) = delete;

  dns_test::ScriptedResolver& resolver() { return resolver_; }

 private:
  dns_test::ScopedFakeMonitor monitor_;
  dns_test::PoolScope pool_;
  dns_test::ScriptedResolver resolver_;
  vexo::test::IoTask task_{"dns_test"};
};

}  // namespace net_detect_test
