// Runs name-service transports on an IO task the way their owner does: made
// and started on the task, deleted inside their own callback. Records every
// result. For the transport and race tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/task_io.h"
#include "kernel/modules/dns/vexons-request/qns_tcp_impl.h"
#include "kernel/modules/dns/vexons-request/qns_udp_impl.h"
#include "support/runtime_test_util.h"

namespace qns_test {

inline QCNAAppInfo TestHead() {
  QCNAAppInfo head;
  head.appID = 7;
  head.bizType = 1;
  head.mode = 0;
  head.userID = "user";
  head.deviceID = "device";
  return head;
}

// One NTP question (kind 3) over TCP or UDP.
class NtpClient {
 public:
  explicit NtpClient(CVEXOTaskBase* task) : task_(task) {}
  ~NtpClient() {
    vexo::test::RunOnTask(task_, [this] { transport_.reset(); });
  }

  // Makes the transport, sets the server and starts the request on the task.
  bool Start(bool tcp, const std::string& ip, uint16_t port, const std::string& request_id,
             uint32_t timeout_ms) {
    bool started = false;
    vexo::test::RunOnTask(task_, [&] {
      if (tcp) {
        transport_ = std::make_unique<QCQNSTCPImpl>(kQNSReqNtpAddrs, TestHead());
      } else {
        transport_ = std::make_unique<QCQNSUDPImpl>(kQNSReqNtpAddrs, TestHead());
      }
      transport_->SetServerAddress(QCIPAddress{ip, ip.find(':') == std::string::npos ? 2 : 23},
                                   port);
      started = transport_->GetNtpAddrs(
          request_id, timeout_ms, [this](const std::shared_ptr<QNSNtpAddrsResult>& r) {
            transport_.reset();  // as the owner does, inside the callback
            std::lock_guard<std::mutex> g(mutex_);
            results_.push_back(r);
          });
    });
    return started;
  }

  size_t count() {
    std::lock_guard<std::mutex> g(mutex_);
    return results_.size();
  }
  std::shared_ptr<QNSNtpAddrsResult> result(size_t i = 0) {
    std::lock_guard<std::mutex> g(mutex_);
    return i < results_.size() ? results_[i] : nullptr;
  }
  bool WaitForResult() {
    return vexo::test::WaitUntil([this] { return count() > 0; });
  }
  // Two full passes of the task's loop: what was due has been delivered.
  void Settle() {
    vexo::test::DrainDue(task_);
    vexo::test::RunOnTask(task_, [] {});
  }

 private:
  CVEXOTaskBase* task_;
  std::unique_ptr<QCQNSImplBase> transport_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<QNSNtpAddrsResult>> results_;
};

}  // namespace qns_test
