// QCNAProxyReqMgr: proxy streams over the net agent's link. A proxy stream is
// one link stream that the access hub connects through to a back-end service
// ("switch", "qpush"), so that a long signalling conversation runs inside
// the agent's link. The manager waits for the agent's dispatch and link,
// opens a stream (or takes a reusable one), carries the user's upward
// messages (PCUpwardMessage, optionally acknowledged) and hands the user what
// the hub sends on the stream: acknowledgements, the service's connected and
// broken notices, downward messages, redirects and pushed configuration.
//
// A stream whose service side broke stays open in a reuse list until the hub
// reports the service connected again; it is then taken by the next request
// for the same service, and closed when none comes within the hub's maximum
// time-out (15 s until the hub says otherwise).
//
// Streams are held by weak reference; acknowledgements still awaited are
// forgotten when their stream ends and after kAckMaxAgeMs.
//
// Thread rule: made, used and destroyed on the agent task "ag" (checked);
// every callback runs there and the user's callback object is held weakly.
// Not locked.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_PROXY_REQ_MGR_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_PROXY_REQ_MGR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kernel/modules/net-agent/link.h"
#include "kernel/modules/net-agent/na_context.h"
#include "kernel/modules/net-agent/na_req_try_info.h"
#include "platform/thread_check.h"

namespace VEXO::CONNECTION {

// Implemented by the proxy user; every call comes on "ag".
class INetAgentProxyCallback {
 public:
  virtual ~INetAgentProxyCallback() = default;
  // A stream was obtained (true, 0), or the request failed (false, error).
  virtual void OnRecvNetAgentConnect(uint32_t seq, bool is_connect, uint32_t error) = 0;
  virtual void OnRecvNetAgentProxyAck(uint32_t seq, uint64_t tx_id) = 0;
  virtual void OnRecvNetAgentProxyData(uint32_t seq, const std::string& data) = 0;
  // The stream ended: broken by the service, closed under the user, or
  // dropped by the agent.
  virtual void OnRecvNetAgentProxyClosed(uint32_t seq, uint32_t error) = 0;
  virtual void OnRecvNetAgentPushAppConfig(uint32_t seq, const std::string& data) = 0;
};

enum ProxyServicesConnectEvent {
  ProxyServicesAck = 0,
  ProxyServicesConnected = 1,
  ProxyServicesBroken = 2,
  ProxyServicesClosed = 3,
};

struct ProxyServicesConnectInfo {
  int errorCode = 0;
  int maxTimeout = 0;  // ms
  uint32_t elapse = 0;
  uint32_t from = 0;
  uint64_t timestamp = 0;  // wall-clock ms
};

}  // namespace VEXO::CONNECTION

struct QCNAProxyRequest {
  std::string service;  // "switch", "qpush", ...
  std::string userID;
  std::string targetIP;  // logged only
  int port = 0;          // logged only
  std::weak_ptr<VEXO::CONNECTION::INetAgentProxyCallback> callback;
};

struct QCNAProxySendInfo {
  std::string service;
  bool needAck = false;
};

// Codes of the proxy manager beside those of the HTTP manager.
inline constexpr uint32_t kNAErrProxyNoStream = 5500007;
inline constexpr uint32_t kNAErrProxyLinkClosed = 5500008;
inline constexpr uint32_t kNAErrProxyBroken = 5500014;

class QCNAProxyReqMgr : public QCLinkStreamDelegate {
 public:
  using ConnectEventCallback =
      std::function<void(VEXO::CONNECTION::ProxyServicesConnectEvent, uint32_t stream_id,
                         VEXO::CONNECTION::ProxyServicesConnectInfo)>;
  using RequestEventCallback = std::function<void(std::shared_ptr<QCNAReqTryList>)>;

  static constexpr int kDefaultMaxTimeoutMs = 15000;
  static constexpr uint64_t kLocalRetryDelayMs = 200;
  static constexpr uint64_t kAckMaxAgeMs = 60000;

  // `context` is not owned and outlives the manager.
  explicit QCNAProxyReqMgr(QCNAContext* context);
  // Releases everything without callbacks and without closing streams.
  ~QCNAProxyReqMgr() override;
  QCNAProxyReqMgr(const QCNAProxyReqMgr&) = delete;
  QCNAProxyReqMgr& operator=(const QCNAProxyReqMgr&) = delete;

  // Accepts a request (seq 0 is ignored); refused at once with 1100001 while
  // the agent is not initialised. `timeout_ms` bounds the wait for a stream.
  void CreateProxyStream(uint32_t seq, uint64_t begin_ms, const QCNAProxyRequest& request,
                         uint32_t timeout_ms);
  // Ends a waiting request or an open stream, without a callback.
  void CloseProxyStream(uint32_t seq);
  // One upward message on the open stream of `seq`; nothing is queued.
  void SendProxyData(uint32_t seq, const std::string& data, uint64_t tx_id,
                     const QCNAProxySendInfo& info);
  void SetProxyServicesConnectCallback(ConnectEventCallback callback);
  void SetProxyRequestEventCallback(RequestEventCallback callback);
  void SetMaxTimeout(int seconds);
  void HandleDispatchSuccess();
  void HandleConnectSuccess();
  // The agent's one-second tick.
  void CheckTimeout();
  void DropCurrent(int error);
  void OnNetworkChanged();
  void Reset();

  bool IsIdle() const { return waiting_.empty() && active_.empty(); }
  size_t reuse_count() const { return reuse_.size(); }
  size_t ack_count() const { return acks_.size(); }

  // QCLinkStreamDelegate.
  void OnRecvData(const std::shared_ptr<QCLinkStream>& stream, uint16_t command,
                  const std::string& body) override;
  void OnStreamClose(const std::shared_ptr<QCLinkStream>& stream, uint32_t action,
                     uint32_t error) override;

 private:
  struct ReqInfo {
    uint32_t seq = 0;
    QCNAProxyRequest request;
    uint32_t timeout_ms = 0;
    uint64_t begin_mono_ms = 0;
    uint64_t retry_token = 0;
    std::shared_ptr<QCNAReqTryList> tries = std::make_shared<QCNAReqTryList>();
  };
  using ReqPtr = std::shared_ptr<ReqInfo>;
  struct ActiveInfo {
    std::weak_ptr<QCLinkStream> stream;
    uint32_t seq = 0;
    std::string service;
    std::weak_ptr<VEXO::CONNECTION::INetAgentProxyCallback> callback;
  };
  struct ReuseInfo {
    std::weak_ptr<QCLinkStream> stream;
    int state = 1;  // 1 service broken, 2 re-established
    uint64_t added_mono_ms = 0;
    std::string service;
  };
  struct AckInfo {
    uint32_t seq = 0;
    uint64_t added_mono_ms = 0;
  };
  // Keys are the streams' addresses, used only to find an entry; an entry
  // whose stream is gone does not match.
  using StreamKey = const QCLinkStream*;

  bool TryStart(const ReqPtr& req);
  void HandleProxyRequest(const ReqPtr& req);
  void OpenStream(const ReqPtr& req);
  void OnReuseData(const std::shared_ptr<QCLinkStream>& stream, ReuseInfo& entry,
                   uint16_t command, const std::string& body);
  void OnActiveData(const std::shared_ptr<QCLinkStream>& stream, const ActiveInfo& entry,
                    uint16_t command, const std::string& body);
  void AddToReuse(const std::shared_ptr<QCLinkStream>& stream, const std::string& service);
  void FailWaiting(const ReqPtr& req, uint32_t code);
  void ForgetAcks(uint32_t seq);
  void DropAll(int error);
  void RaiseEvent(VEXO::CONNECTION::ProxyServicesConnectEvent event, uint32_t stream_id,
                  int error, uint32_t elapse = 0, uint32_t from = 0);
  std::shared_ptr<QCLinkStream> Live(StreamKey key, const std::weak_ptr<QCLinkStream>& weak);

  QCNAContext* const context_;
  std::map<uint32_t, ReqPtr> waiting_;
  std::map<StreamKey, ActiveInfo> active_;
  std::map<uint64_t, AckInfo> acks_;
  std::map<StreamKey, ReuseInfo> reuse_;
  int max_timeout_ms_ = kDefaultMaxTimeoutMs;
  ConnectEventCallback connect_event_callback_;
  RequestEventCallback request_event_callback_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  vexo::platform::ThreadChecker thread_;  // "ag", bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_PROXY_REQ_MGR_H_
