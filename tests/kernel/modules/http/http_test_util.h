// Helpers of the HTTP module's tests: nginx on loopback addresses with the
// test CA's certificate, the DNS module and the network monitor set up for
// one test, and a blocking request helper.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/dns/dns_test_util.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/http/qc_http.h"
#include "servers/http/nginx_server.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"
#include "support/test_pki.h"

namespace http_module_test {

using Context = std::shared_ptr<VEXO::CONNECTION::HttpContext>;

// A loopback address of this process alone, for a listener on port 80.
inline std::string ProcessAddress() {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127.1." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + pid % 250);
}

// Whether this machine (or container) has an IPv6 loopback to listen on.
inline bool HasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// The DNS module (scripted local resolver only), the pool, a driven network
// monitor and the HTTP module, for one test.
class HttpEnv {
 public:
  HttpEnv() {
    vexo::test::RunOnTask(dns_task_.get(), [this] { dns_->Init(); });
    dns_->EnableVexoNS(false);
    dns_->SetStrategy(0);
    http_->Init();
  }
  ~HttpEnv() {
    http_->Uninit();
    vexo::test::RunOnTask(dns_task_.get(), [this] { dns_->Uninit(); });
  }
  HttpEnv(const HttpEnv&) = delete;
  HttpEnv& operator=(const HttpEnv&) = delete;

  QCHttp* http() { return http_.get(); }
  QCDNS* dns() { return dns_.get(); }
  dns_test::ScriptedResolver& resolver() { return resolver_; }
  dns_test::ScopedFakeMonitor& monitor() { return monitor_; }
  vexo::test::QCCaptureLogger& log() { return log_; }

 private:
  vexo::test::QCCaptureLogger log_;
  dns_test::ScopedFakeMonitor monitor_;
  dns_test::PoolScope pool_;
  dns_test::ScriptedResolver resolver_;
  vexo::test::IoTask dns_task_{"dns_http"};
  std::shared_ptr<QCDNS> dns_ = QCDNS::GetInstance();
  std::shared_ptr<QCHttp> http_ = QCHttp::GetInstance();
};

// One request in flight: its id, its completions and the context.
struct Pending {
  uint32_t id = 0;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<Context>> promise = std::make_shared<std::promise<Context>>();
  std::shared_future<Context> future = promise->get_future().share();

  // The context, or null after 20 s.
  Context Wait() const {
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return nullptr;
    return future.get();
  }
};

inline Pending Send(QCHttpBuildFunction build, QCHttpRequestOptions options = {}) {
  Pending p;
  auto calls = p.calls;
  auto promise = p.promise;
  p.id = QCHttp::GetInstance()->SendRequest(
      std::move(build),
      [calls, promise](Context c) {
        if (calls->fetch_add(1) == 0) promise->set_value(c);
      },
      options);
  return p;
}

inline QCHttpBuildFunction Get(const std::string& url) {
  return [url](uint32_t, std::shared_ptr<QCHttpClient> client) {
    return QCHttp::GetInstance()->HttpGet(client, url);
  };
}

inline Context Fetch(const std::string& url, QCHttpRequestOptions options = {}) {
  return Send(Get(url), options).Wait();
}

// Runs on "hc" and waits for it.
inline void OnHc(std::function<void()> fn) {
  vexo::test::RunOnTask(QCHttp::GetInstance()->impl()->task(), std::move(fn));
}

}  // namespace http_module_test
