// A link whose every operation does nothing (connected, no streams, sends
// accepted); tests and benchmarks override the operations they watch.
#ifndef VEXO_TESTS_KERNEL_MODULES_NET_AGENT_LINK_STUB_H_
#define VEXO_TESTS_KERNEL_MODULES_NET_AGENT_LINK_STUB_H_

#include <memory>
#include <string>

#include "kernel/modules/net-agent/link.h"

// Every override is a no-op or a fixed answer: state connected, link id 1, Connect succeeds, no
// streams, never full and sends accepted. Subclasses replace only what they record.
class QCLinkStub : public QCLink {
 public:
  virtual ~QCLinkStub() = default;
  void SetDelegate(QCLinkDelegate*) override {}
  void SetSecretAndRand(const std::string&, const std::string&) override {}
  void SetAppInfo(const QCNAAppInfo&) override {}
  uint32_t GetLinkState() override { return kLinkConnected; }
  uint64_t GetLinkID() override { return 1; }
  bool Connect(const std::string&, uint32_t) override { return true; }
  void Disconnect() override {}
  // Both return null and leave the error out-parameter untouched, so callers keep whatever value
  // they stored in it.
  std::shared_ptr<QCLinkStream> GetStream(uint32_t&) override { return nullptr; }
  std::shared_ptr<QCLinkStream> CreateStream(uint32_t&) override { return nullptr; }
  bool IsStreamFull(uint32_t&) override { return false; }
  // Accepting every send lets streams built on the stub send freely unless a subclass overrides
  // this, as FakeLink does.
  bool SendStreamData(uint32_t, uint16_t, const std::string&, uint8_t, uint8_t) override {
    return true;
  }
  void CloseStream(uint32_t) override {}
  void RecycleStream(uint32_t) override {}
  void RecvLinkCloseStreamData(uint32_t, const std::string&) override {}
  void HandleHeartbeatRsp(uint32_t) override {}
  void HandleConfigRsp(uint32_t, const std::string&) override {}
  void SetLastRecvTime(uint64_t) override {}
};

#endif  // VEXO_TESTS_KERNEL_MODULES_NET_AGENT_LINK_STUB_H_
