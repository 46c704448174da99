// QCNAImpl: the net agent. It keeps the SDK's single long link to the
// service's access hub: it holds the app identity, the access-hub addresses
// and the link credentials, decides when to dispatch for addresses and when
// to open a connection, keeps the list of live connections and gives the
// three request managers (HTTP requests, proxy streams, configuration
// requests) the context through which they ask for connections and
// streams. It reports dispatch results, connects and disconnects through
// callbacks, and hands new dispatch results to a save callback.
//
// Error codes handed to the managers: 5500006 reset at uninitialisation,
// 5500011 network change, 5500015 redirect.
//
// Thread rule: Init and UnInit run on the caller's thread (any thread but
// "ag" for a waiting UnInit; UnInit on "ag" returns at once and the agent
// stops shortly after). Everything else runs on the agent task "ag"
// (checked): the posted facade bodies, the timer, the connections' events,
// the managers' calls into the context and every callback. "ag-dispatch"
// runs only the dispatch race, whose result is handed back to "ag". Not
// locked, but for the start and stop of "ag".
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_CORE_NA_IMPL_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_CORE_NA_IMPL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/net_task_holder.h"
#include "base/thread/queue_runner.h"
#include "base/thread/task_base.h"
#include "base/thread/task_io.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/dns/qc_net_monitor.h"
#include "kernel/modules/net-agent/core/na_dispatch.h"
#include "kernel/modules/net-agent/na_addr_mgr.h"
#include "kernel/modules/net-agent/na_connect.h"
#include "kernel/modules/net-agent/na_context.h"
#include "kernel/modules/net-agent/na_http_req_mgr.h"
#include "kernel/modules/net-agent/na_proxy_req_mgr.h"
#include "kernel/modules/net-agent/na_req_mgr.h"
#include "platform/thread_check.h"

using QCNASaveDispatchCallback =
    std::function<void(QCNAAppInfo, std::shared_ptr<QCNADispatchInfo>)>;
using QCNADispatchEventCallback = std::function<void(std::shared_ptr<QCNADispatchResult>)>;
using QCNAConnectEventCallback = std::function<void(std::shared_ptr<QCNAConnectRecord>)>;
using QCNADisconnectEventCallback = std::function<void(std::shared_ptr<QCNADisconnectRecord>)>;

// Error codes the agent hands to its request managers.
inline constexpr int kNAErrAgentReset = 5500006;
inline constexpr int kNAErrAgentNetworkChanged = 5500011;
inline constexpr int kNAErrAgentRedirect = 5500015;

// Rand and secret that key the link streams until a dispatch result brings
// its own: settings of the agent with these defaults.
inline constexpr const char kNADefaultRand[] = "Vx7qLm2PzR9aKc4TnW8yHd3JfB6sGe5U";
inline constexpr const char kNADefaultSecret[] = "5f3c9a1e7b2d4f6a8c0e1b3d5f7a9c2e";

class QCNAImpl : public CVEXOTimer,
                 public QCNAAddrMgrSink,
                 public QCNAConnectSink,
                 public QCNAContext,
                 public std::enable_shared_from_this<QCNAImpl> {
 public:
  static constexpr uint32_t kAgentTimerId = 3000001;
  static constexpr uint32_t kAgentTimerMs = 1000;
  static constexpr uint32_t kDispatchFailLimit = 3;
  static constexpr uint64_t kReDispatchDelayMs = 1000;

  // Owned by std::shared_ptr (the facade's).
  QCNAImpl();
  ~QCNAImpl() override;
  QCNAImpl(const QCNAImpl&) = delete;
  QCNAImpl& operator=(const QCNAImpl&) = delete;

  // Starts "ag" when it does not run, posts the init body and registers for
  // network changes. 0.
  int Init();
  // Posts the uninit body (outstanding requests fail with 5500006), stops
  // listening to network changes and stops "ag" after the work queued
  // before. Waits for the thread unless called on "ag" itself.
  void UnInit();

  // Hands `fn` to "ag" (queued in posting order, also while "ag" is not
  // running: it runs when the next Init starts it). Any thread.
  void Post(std::function<void()> fn);
  VEXO::BASE::CVexoQueueRunner* runner() { return holder_->GetQueueRunner(); }
  CVEXOTaskIO* ag_task() { return ag_task_; }

  // ---- bodies of the facade's operations, on "ag" ----
  void SetAppInfo(const QCNAAppInfo& info);
  void SetUserID(const std::string& user_id);
  void SetAgentDefaultDomain(const std::string& domain);
  void SetAgentDomainList(const std::vector<std::string>& domains);
  void SetCachedDispatchInfo(bool have_result, const QCNADispatchInfo& info);
  void SetSaveDispatchCallback(QCNASaveDispatchCallback callback);
  void SetDispatchEventCallback(QCNADispatchEventCallback callback);
  void SetConnectEventCallback(QCNAConnectEventCallback callback);
  void SetDisconnectEventCallback(QCNADisconnectEventCallback callback);
  void SetProxyServicesConnectCallback(QCNAProxyReqMgr::ConnectEventCallback callback);
  void SetProxyRequestEventCallback(QCNAProxyReqMgr::RequestEventCallback callback);
  // Credentials used before the first dispatch result brings its own.
  void SetDefaultCredentials(const std::string& rand, const std::string& secret);
  // PEM roots the hubs' QUIC certificates must chain to (empty: the
  // system store); taken by the next connection.
  void SetQuicRootCertificates(const std::string& pem);
  // The managers, made on "ag" on first use.
  QCNAHttpReqMgr* http_mgr();
  QCNAProxyReqMgr* proxy_mgr();
  QCNAReqMgr* config_mgr();

  // ---- QCNAContext ----
  void RequestConnect() override;
  void Reconnect(bool clear_old_connection) override;
  bool IsAllLinkFull(int& error) override;
  void DisconnectIfIdle() override;
  AgentState GetState() override;
  std::shared_ptr<QCLinkStream> GetStream(int& error, std::string& ip, int& port,
                                          uint64_t& link_id) override;
  std::shared_ptr<QCLinkStream> CreateStream(int& error, std::string& ip, int& port,
                                             uint64_t& link_id) override;
  std::string GetStick(int kind) override;
  QCNAAppInfo GetAppInfo() override;
  VEXO::BASE::CVexoQueueRunner* GetQueueRunner() override;
  CVEXOTaskBase* GetTask() override;
  void OnEventNetAgentAddressUpdate(int type, QCNADispatchInfoPtr info, uint32_t code,
                                    uint64_t start_ms) override;

  // ---- QCNAAddrMgrSink, QCNAConnectSink ----
  void OnAddressExhausted() override;
  void OnConnectSuccess(QCNAConnect* connection,
                        std::shared_ptr<QCNAConnectRecord> connect_record) override;
  void OnConnectAbort(QCNAConnect* connection, std::shared_ptr<QCNAConnectRecord> connect_record,
                      std::shared_ptr<QCNADisconnectRecord> disconnect_record) override;
  void OnConnectClosed(QCNAConnect* connection,
                       std::shared_ptr<QCNADisconnectRecord> disconnect_record) override;
  void OnUpdateMaxTimeout(QCNAConnect* connection, uint32_t seconds) override;

  void OnTimer(uint32_t timer_id) override;

  // For tests, on "ag".
  size_t connection_count() const { return connections_.size(); }
  bool dispatching() const { return dispatch_mgr_ != nullptr; }
  const QCNAAddrMgr* addr_mgr() const { return addr_mgr_.get(); }
  const std::string& rand() const { return rand_; }

 private:
  struct Managers;

  void InitBody();
  void UnInitAsync();
  void Reset();
  void EnsureManagers();
  void DestroyManagers();
  void OnNetTypeChange(int32_t type);

  void StartDispatch(uint32_t reason);
  bool CreateDispatchManager();
  void ReleaseDispatchManager();
  bool CheckAppInfo(const QCNAAppInfo& captured);
  void HandleDispatchResult(uint32_t reason, const std::shared_ptr<QCNADispatchResult>& result);
  void HandleDispatchSuccess(uint32_t reason, const QCNADispatchInfoPtr& info);
  void ApplyDispatchInfo(const QCNADispatchInfo& info);
  void UseFixedHosts();
  void ReDispatch(uint32_t reason);
  void LaunchConnectAfterDispatch();

  void StartConnect();
  void RemoveConnect(QCNAConnect* connection);
  void DisconnectAll();
  void DisconnectCurrentConnect(const QCNADispatchInfoPtr& info);
  void OnAddressUpdate(const QCNADispatchInfoPtr& info, uint32_t code, uint64_t start_ms);
  void SetState(AgentState state);
  // A stream of the first connection whose link is not full: a new one
  // (`fresh`) or one the link may reuse.
  std::shared_ptr<QCLinkStream> TakeStream(bool fresh, int& error, std::string& ip, int& port,
                                           uint64_t& link_id);
  bool HasPendingRequest();

  AgentState state_ = AgentUnInit;
  std::string default_domain_;
  std::vector<std::string> domain_list_;
  CVEXOTaskIO* ag_task_;
  std::shared_ptr<QCNetTaskHolder> holder_;
  uint32_t dispatch_fail_count_ = 0;
  QCNAAppInfo app_info_;
  std::string default_rand_ = kNADefaultRand;
  std::string default_secret_ = kNADefaultSecret;
  std::string rand_ = kNADefaultRand;
  std::string secret_ = kNADefaultSecret;
  bool credentials_from_dispatch_ = false;
  std::string httpstick_;
  std::string tcpstick_;
  std::string quic_roots_;
  std::shared_ptr<QCNADispatchMgr> dispatch_mgr_;
  std::unique_ptr<QCNAAddrMgr> addr_mgr_;
  CVEXOTaskBase* dispatch_task_ = nullptr;
  std::vector<std::shared_ptr<QCNAConnect>> connections_;
  std::unique_ptr<Managers> managers_;
  std::thread::id managers_thread_;
  QCNAProxyReqMgr::ConnectEventCallback proxy_connect_callback_;
  QCNAProxyReqMgr::RequestEventCallback proxy_request_callback_;
  QCNASaveDispatchCallback save_callback_;
  QCNADispatchEventCallback dispatch_callback_;
  QCNAConnectEventCallback connect_callback_;
  QCNADisconnectEventCallback disconnect_callback_;
  // Start and stop of "ag" (held while waiting for it to end: never taken
  // on "ag").
  std::mutex life_mutex_;
  // An UnInit on "ag" left the stop to a helper thread; the next Init (or the
  // helper, whichever comes first) stops "ag" before anything else.
  std::atomic<bool> stop_pending_{false};
  // The network-monitor registration (also read on "ag").
  std::mutex monitor_mutex_;
  std::shared_ptr<QCNetMonitor> net_monitor_;
  uint32_t net_monitor_id_ = 0;
  vexo::platform::ThreadChecker thread_;  // "ag"; unbound again when it stops
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_CORE_NA_IMPL_H_
