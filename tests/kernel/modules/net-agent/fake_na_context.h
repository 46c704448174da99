// A fake agent context for the request managers' tests: the agent's state,
// link fullness and stream refusals are the test's to choose, and its
// streams belong to a link that records what they hand to it.
#ifndef VEXO_TESTS_KERNEL_MODULES_NET_AGENT_FAKE_NA_CONTEXT_H_
#define VEXO_TESTS_KERNEL_MODULES_NET_AGENT_FAKE_NA_CONTEXT_H_

#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/link_stub.h"
#include "kernel/modules/net-agent/na_context.h"

namespace linktest {

// Records what the manager's streams hand to their link.
class RecordingLink : public QCLinkStub {
 public:
  // There is one entry per SendStreamData call, in call order, whether the send was accepted or
  // not.
  struct Sent {
    uint32_t stream;
    uint16_t command;
    std::string body;
  };
  bool SendStreamData(uint32_t stream, uint16_t command, const std::string& body, uint8_t,
                      uint8_t) override {
    sent.push_back({stream, command, body});
    // The send is recorded first and accept_sends then decides the result. This lets a test make
    // the link refuse while still seeing what was offered.
    return accept_sends;
  }
  void CloseStream(uint32_t stream) override { closed.push_back(stream); }
  void RecycleStream(uint32_t stream) override { recycled.push_back(stream); }

  bool accept_sends = true;
  std::vector<Sent> sent;
  std::vector<uint32_t> closed;
  std::vector<uint32_t> recycled;
};

// Every context query is answered from public fields the test sets beforehand, and each action the
// manager asks for is counted or recorded. runner_ and task_ are only handed back.
class FakeContext : public QCNAContext {
 public:
  FakeContext(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task)
      : runner_(runner), task_(task) {}
  void RequestConnect() override { ++connect_requests; }
  void Reconnect(bool clear) override { reconnects.push_back(clear); }
  bool IsAllLinkFull(int& error) override {
    error = full_error;
    return full;
  }
  void DisconnectIfIdle() override { ++disconnect_if_idle; }
  AgentState GetState() override { return state; }
  std::shared_ptr<QCLinkStream> GetStream(int& error, std::string& ip, int& port,
                                          uint64_t& link_id) override {
    if (stream_error != 0) {
      error = stream_error;
      return nullptr;
    }
    error = 0;
    ip = "10.0.0.1";
    port = 8080;
    link_id = 77;
    auto stream = QCLinkStream::Create(next_stream_id++, link);
    streams.push_back(stream);
    return stream;
  }
  std::shared_ptr<QCLinkStream> CreateStream(int& error, std::string& ip, int& port,
                                             uint64_t& link_id) override {
    // CreateStream behaves exactly like GetStream, so the two share the numbering and the failure
    // switch.
    return GetStream(error, ip, port, link_id);
  }
  // Kind 1 gives "http-stick"; every other kind gives "tcp-stick".
  std::string GetStick(int kind) override { return kind == 1 ? "http-stick" : "tcp-stick"; }
  QCNAAppInfo GetAppInfo() override {
    QCNAAppInfo app;
    app.appID = 99;
    app.bizType = 2;
    app.mode = 2;
    return app;
  }
  VEXO::BASE::CVexoQueueRunner* GetQueueRunner() override { return runner_; }
  CVEXOTaskBase* GetTask() override { return task_; }
  void OnEventNetAgentAddressUpdate(int type, QCNADispatchInfoPtr info, uint32_t,
                                    uint64_t) override {
    address_updates.push_back({type, info});
  }

  AgentState state = AgentConnected;
  bool full = false;
  int full_error = 0;
  int stream_error = 0;
  int connect_requests = 0;
  int disconnect_if_idle = 0;
  std::vector<bool> reconnects;
  uint32_t next_stream_id = 4;
  // Every stream shares this one link, so sent, closed and recycled mix entries from all streams,
  // told apart by stream id.
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::vector<std::shared_ptr<QCLinkStream>> streams;
  std::vector<std::pair<int, QCNADispatchInfoPtr>> address_updates;

 private:
  VEXO::BASE::CVexoQueueRunner* runner_;
  CVEXOTaskBase* task_;
};

}  // namespace linktest

#endif  // VEXO_TESTS_KERNEL_MODULES_NET_AGENT_FAKE_NA_CONTEXT_H_
