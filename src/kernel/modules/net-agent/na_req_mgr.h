// QCNAReqMgr: configuration exchanges with the access hub over the net
// agent's link: the start-up configuration ("init" kind 1, "bypass" kind 2),
// the IM configuration (kind 4), and, after the first connect since the
// agent's init, one refresh of the QUIC access-hub addresses. Each exchange
// takes a link stream, sends one message and ends with the hub's answer
// (found by its transaction id), the stream's close, its time-out or an
// agent event.
//
// Every configuration request completes exactly once, on "ag": 0 or 5700000
// plus the hub's code (with the answer's content); 1100001 when the agent is
// not initialised; 5500013 time-out; 5500004 the link closed under it;
// 5200000 + e the transport closed its stream; 5500011 network change (sent
// requests; waiting "init" and "bypass" requests survive it); 5500015 the
// agent dropped its link; 5500006 reset. Streams are held by weak reference
// and recycled or closed once their exchange ends.
//
// Thread rule: made, used and destroyed on the agent task "ag" (checked).
// Not locked.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_REQ_MGR_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_REQ_MGR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kernel/modules/net-agent/link.h"
#include "kernel/modules/net-agent/na_context.h"
#include "platform/thread_check.h"

// Kinds of configuration request.
enum QCNAConfigType : int32_t {
  kNAConfigInit = 1,
  kNAConfigBypass = 2,
  kNAConfigRefresh = 3,  // the QUIC address refresh (internal)
  kNAConfigIM = 4,
};

inline constexpr uint32_t kNAErrConfigBase = 5700000;

using QCNAConfigCallback =
    std::function<void(uint32_t error, int32_t type, const std::string& content)>;

class QCNAReqMgr : public QCLinkStreamDelegate {
 public:
  static constexpr uint64_t kRefreshTimeoutMs = 10000;

  // `context` is not owned and outlives the manager.
  explicit QCNAReqMgr(QCNAContext* context);
  // Drops every request and the refresh without callbacks.
  ~QCNAReqMgr() override;
  QCNAReqMgr(const QCNAReqMgr&) = delete;
  QCNAReqMgr& operator=(const QCNAReqMgr&) = delete;

  // Accepts a request of kind 1, 2 or 4 carrying the caller's time stamp and
  // signature unchanged. False, with the callback called at once with
  // 1100001, while the agent is not initialised.
  bool GetInitConfigByAgent(int32_t type, uint32_t timeout_ms, const std::string& signature,
                            uint64_t timestamp, QCNAConfigCallback callback);
  void HandleDispatchSuccess();
  // A link connected: refreshes the QUIC addresses unless that already
  // succeeded since the last ClearRefreshMark, then sends waiting requests.
  void HandleConnectSuccess();
  void CheckTimeout();
  void DropCurrent(uint32_t error);
  void OnNetworkChanged();
  void Reset();
  bool HasRequest() const { return !requests_.empty(); }
  void ClearRefreshMark() { refreshed_ = false; }
  bool refreshed() const { return refreshed_; }

  // QCLinkStreamDelegate.
  void OnRecvData(const std::shared_ptr<QCLinkStream>& stream, uint16_t command,
                  const std::string& body) override;
  void OnStreamClose(const std::shared_ptr<QCLinkStream>& stream, uint32_t action,
                     uint32_t error) override;

 private:
  struct Request {
    uint64_t start_mono_ms = 0;
    uint32_t timeout_ms = 10000;
    int32_t type = 0;
    bool sent = false;
    QCNAConfigCallback callback;
    std::string signature;
    uint64_t timestamp = 0;
  };
  using RequestPtr = std::shared_ptr<Request>;
  struct Refresh {
    uint64_t tx_id = 0;
    uint64_t start_ms = 0;       // wall clock, for the address-update event
    uint64_t start_mono_ms = 0;  // for its time-out
  };

  void HandleBusinessRequest(uint64_t tx_id, const RequestPtr& request);
  // Sends `command` with `body` on a new exchange under `tx_id`.
  bool SendOnStream(uint64_t tx_id, uint16_t command, const std::string& body, const char* what);
  bool StartConfigRequest(uint64_t tx_id, const RequestPtr& request);
  bool AutoRefreshQuicAddress();
  void OnRecvConfig(const std::string& body, const char* what);
  void OnRecvRefresh(const std::string& body);
  // Closes the stream of exchange `tx_id`, if any.
  void RecycleLinkStream(uint64_t tx_id);
  void Finish(uint64_t tx_id, uint32_t error, const std::string& content);

  QCNAContext* const context_;
  std::map<uint64_t, std::weak_ptr<QCLinkStream>> streams_;  // by transaction id
  std::map<uint64_t, RequestPtr> requests_;
  bool refreshed_ = false;
  std::unique_ptr<Refresh> pending_refresh_;
  vexo::platform::ThreadChecker thread_;  // "ag", bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_REQ_MGR_H_
