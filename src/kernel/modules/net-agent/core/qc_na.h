// QCNA: the entry through which the rest of the SDK uses the net agent (one
// per process). The connection centre and the cloud-settings adapter set the
// agent up, hand it a stored dispatch result, install the report callbacks
// and send HTTP requests through it; the start-up configuration requester
// asks for configuration; the room transport opens, uses and closes proxy
// streams.
//
// Every operation but GetInstance, Init and UnInit checks and copies its
// arguments and posts the work to the agent's task "ag", where it runs in
// posting order (work posted while "ag" is not running waits for the next
// Init and runs before that Init's own start-up). Results come back through
// the callbacks, on "ag"; a request the facade accepted completes once.
//
// Thread rule: any thread may call every operation; the facade holds no
// lock and keeps no state of its own besides the agent.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_CORE_QC_NA_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_CORE_QC_NA_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/core/na_impl.h"

// What RequestInitConfig delivers.
struct QCNAConfigResult {
  int error = 0;
  int type = 0;
  std::string content;
};

inline constexpr int kNAErrNoAgent = 1102001;
inline constexpr uint32_t kNAErrProxySendRefused = 5002001;

class QCNA {
 public:
  // The process-wide facade, built once (also under concurrent first calls).
  static std::shared_ptr<QCNA> GetInstance();
  virtual ~QCNA();
  QCNA(const QCNA&) = delete;
  QCNA& operator=(const QCNA&) = delete;

  // Returns the stream's sequence number at once (never 0).
  uint32_t CreateProxyStream(const QCNAProxyRequest& request, uint32_t timeout_ms);
  // 0 does nothing.
  void CloseProxyStream(uint32_t seq);
  // `type` 1 init, 2 bypass. 0; the callback (when set) gets the result.
  int RequestInitConfig(int type, uint32_t timeout_ms, const std::string& signature,
                        uint64_t timestamp_ms,
                        std::function<void(std::shared_ptr<QCNAConfigResult>)> callback);
  // 0, or 1102001 without an agent.
  int Init();
  // 5002001 for sequence number 0 or empty data; else 0 and the data is
  // queued on "ag".
  uint32_t SendProxyData(uint32_t seq, const std::string& data, const QCNAProxySendInfo& info);
  void SetAppInfo(const QCNAAppInfo& info);
  // Null: there is no stored result (the agent dispatches).
  void SetCachedDispatchInfo(const QCNADispatchInfo* info);
  void SetSaveDispatchCallback(QCNASaveDispatchCallback callback);
  void SetAgentDomainList(const std::vector<std::string>& domains);
  void SetAgentDefaultDomain(const std::string& domain);
  void SetProxyServicesConnectCallback(QCNAProxyReqMgr::ConnectEventCallback callback);
  void SetDispatchEventCallback(QCNADispatchEventCallback callback);
  void SetConnectEventCallback(QCNAConnectEventCallback callback);
  void SetDisconnectEventCallback(QCNADisconnectEventCallback callback);
  void SetProxyRequestEventCallback(QCNAProxyReqMgr::RequestEventCallback callback);
  void SetUserID(const std::string& user_id);
  // 0 (nothing sent, no callback) for an empty callback, service or api;
  // else the request's sequence number.
  uint32_t SendHttpRequest(const QCNAHttpRequest& request, QCNAHttpCallback callback,
                           QCNAHttpSendOptions options);
  // Waits for "ag" to stop unless called on it.
  void UnInit();

  // Settings: the rand and secret that key the link before the first
  // dispatch result, and the QUIC trust roots of the hubs (empty: the
  // system store).
  void SetDefaultCredentials(const std::string& rand, const std::string& secret);
  void SetQuicRootCertificates(const std::string& pem);

  // The agent, for tests.
  std::shared_ptr<QCNAImpl> impl() const { return impl_; }

 private:
  explicit QCNA(std::shared_ptr<QCNAImpl> impl);
  // Posts `fn(agent)` to "ag"; nothing without an agent.
  void PostToAgent(std::function<void(QCNAImpl*)> fn);

  std::shared_ptr<QCNAImpl> impl_;
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_CORE_QC_NA_H_
