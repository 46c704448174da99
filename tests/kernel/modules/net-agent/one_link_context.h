// An agent context that owns one link to a hub: the agent counts as
// connected once the link is. For tests and benchmarks of the request
// managers over a real link; runs on "ag" like the agent.
#ifndef VEXO_TESTS_KERNEL_MODULES_NET_AGENT_ONE_LINK_CONTEXT_H_
#define VEXO_TESTS_KERNEL_MODULES_NET_AGENT_ONE_LINK_CONTEXT_H_

#include <memory>
#include <string>

#include "kernel/modules/net-agent/link.h"
#include "kernel/modules/net-agent/na_context.h"

namespace linktest {

// One link, connected before the requests start.
class OneLinkContext : public QCNAContext, public QCLinkDelegate {
 public:
  OneLinkContext(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task,
                 std::shared_ptr<QCLink> link, std::string ip, int port)
      : link_(std::move(link)), runner_(runner), task_(task), ip_(std::move(ip)), port_(port) {
    link_->SetDelegate(this);
  }
  void RequestConnect() override {}
  void Reconnect(bool) override {}
  bool IsAllLinkFull(int& error) override {
    uint32_t e = 0;
    bool full = link_->IsStreamFull(e);
    error = static_cast<int>(e);
    return full;
  }
  void DisconnectIfIdle() override {}
  AgentState GetState() override { return connected ? AgentConnected : AgentConnecting; }
  std::shared_ptr<QCLinkStream> GetStream(int& error, std::string& ip, int& port,
                                          uint64_t& link_id) override {
    uint32_t e = 0;
    std::shared_ptr<QCLinkStream> stream = link_->GetStream(e);
    error = static_cast<int>(e);
    ip = ip_;
    port = port_;
    link_id = link_->GetLinkID();
    return stream;
  }
  std::shared_ptr<QCLinkStream> CreateStream(int& error, std::string& ip, int& port,
                                             uint64_t& link_id) override {
    return GetStream(error, ip, port, link_id);
  }
  std::string GetStick(int) override { return "stick"; }
  QCNAAppInfo GetAppInfo() override { return QCNAAppInfo(); }
  VEXO::BASE::CVexoQueueRunner* GetQueueRunner() override { return runner_; }
  CVEXOTaskBase* GetTask() override { return task_; }
  void OnEventNetAgentAddressUpdate(int, QCNADispatchInfoPtr, uint32_t, uint64_t) override {}

  void OnConnect(QCLink*, bool ok, uint32_t) override { connected = ok; }
  void OnConnectClose(QCLink*, uint32_t) override { connected = false; }
  void OnRecvConnectAction(QCLink*, uint32_t) override {}
  void OnUpdateMaxTimeout(QCLink*, uint32_t) override {}

  bool connected = false;  // "ag" only
  std::shared_ptr<QCLink> link_;

 private:
  VEXO::BASE::CVexoQueueRunner* runner_;
  CVEXOTaskBase* task_;
  std::string ip_;
  int port_;
};

}  // namespace linktest

#endif  // VEXO_TESTS_KERNEL_MODULES_NET_AGENT_ONE_LINK_CONTEXT_H_
