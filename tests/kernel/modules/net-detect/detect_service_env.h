// Set-up of the detection service's and the network trace's tests: nginx on
// this process's own loopback address at port 80 (an HTTP detection always
// goes to the URL scheme's default port) with /ping (200 "pong"), /missing
// (404), /slow (answers after 3 s) and /echo (a POST echo proxied to an
// in-process backend); the HTTP module over the DNS module with a scripted
// resolver and a driven network monitor; the detection service started; and
// a collector of results.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/modules/http/http_test_util.h"
#include "kernel/modules/net-detect/net_detect_test_util.h"
#include "kernel/modules/net-detect/qc_net_detect.h"
#include "servers/http/echo_backend.h"
#include "servers/http/nginx_server.h"
#include "support/runtime_test_util.h"

namespace detect_service_test {

using DetectResult = std::shared_ptr<VEXO::CONNECTION::VexoNetDetectResult>;

// Port 80 needs root (CI runs as root).
inline bool CanServePort80() { return geteuid() == 0; }

// nginx and its echo backend, shared by a test suite.
class DetectNginx {
 public:
  bool Start() {
    if (!backend_.ok()) return false;
    http_test::NginxOptions options;
    options.http_addresses = {"127.0.0.1"};
    options.echo_module = true;
    return nginx_.Start("    listen " + address() + ":80;\n" +
                            "    location = /ping { return 200 pong; }\n"
                            "    location = /slow { echo_sleep 3; echo slow; }\n"
                            "    location = /echo { proxy_pass http://127.0.0.1:" +
                            std::to_string(backend_.port()) + "; }\n",
                        options);
  }
  // The loopback address of this process that nginx serves on port 80.
  static std::string address() { return http_module_test::ProcessAddress(); }
  static std::string Url(const std::string& path, const std::string& host = "") {
    return "http://" + (host.empty() ? address() : host) + path;
  }
  http_test::NginxServer& nginx() { return nginx_; }
  http_test::EchoBackend& backend() { return backend_; }

 private:
  http_test::EchoBackend backend_;
  http_test::NginxServer nginx_;
};

// The HTTP module and the DNS module (http_test_util.h) with the detection
// service initialised, and the connection library's log lines.
class DetectEnv {
 public:
  DetectEnv() { QCNetDetect::GetInstance()->Init(); }
  // "net" stops when its last user leaves, after the uninit task ran.
  ~DetectEnv() { QCNetDetect::GetInstance()->Uninit(); }
  DetectEnv(const DetectEnv&) = delete;
  DetectEnv& operator=(const DetectEnv&) = delete;

  http_module_test::HttpEnv& http() { return http_; }
  net_detect_test::LockedLogCapture& log() { return log_; }

 private:
  net_detect_test::LockedLogCapture log_;
  http_module_test::HttpEnv http_;
};

// DetectResults handed to a callback, kept across threads.
class DetectResults {
 public:
  QCNetDetectResultCallback Callback() {
    return [this](DetectResult r) {
      std::lock_guard<std::mutex> g(mutex_);
      list_.push_back(std::move(r));
    };
  }
  std::vector<DetectResult> list() {
    std::lock_guard<std::mutex> g(mutex_);
    return list_;
  }
  size_t size() { return list().size(); }
  bool WaitFor(size_t n, int timeout_ms = 15000) {
    return vexo::test::WaitUntil([&] { return size() >= n; }, timeout_ms);
  }
  // The result of `seq`, or null.
  DetectResult Of(uint32_t seq) {
    for (const DetectResult& r : list()) {
      if (r->seq == seq) return r;
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<DetectResult> list_;
};

// Lets every task already queued on "net" and "hc" run.
inline void SettleNetAndHc() {
  vexo::test::Settle(QCNetTaskHolder::GetInstance()->GetNetTask());
  vexo::test::Settle(QCHttp::GetInstance()->impl()->task());
  vexo::test::Settle(QCNetTaskHolder::GetInstance()->GetNetTask());
}

}  // namespace detect_service_test
