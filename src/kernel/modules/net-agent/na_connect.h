// QCNAConnect: brings one link to the access hub up and watches it. It asks
// the address manager for addresses, starts a QUIC link first and falls back
// to, or races, a multi-TCP link according to what worked last, retries
// failed attempts after a delay that grows with the failures, keeps the
// first link that comes up and drops the other, and tells its sink (the
// agent) that the connect succeeded, was stopped, or that the established
// link closed. It records every attempt for the agent's reports and is the
// agent's way to the connected link's streams. A QCNAConnect is not
// restarted: the agent makes a new one for each connect.
//
// Thread rule: made, used and destroyed on the agent task "ag" (checked);
// the links' events, the posted retries and the sink calls run there. Not
// locked. Owned by std::shared_ptr (Create); posted closures hold weak
// references and do nothing once it is gone.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_CONNECT_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_CONNECT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread/queue_runner.h"
#include "base/thread/task_base.h"
#include "kernel/modules/net-agent/link.h"
#include "kernel/modules/net-agent/link_stream.h"
#include "kernel/modules/net-agent/na_addr_mgr.h"
#include "kernel/modules/net-agent/na_records.h"
#include "platform/thread_check.h"

class QCQuicLink;
class QCMTCPLink;

// Codes of the connect and disconnect records.
enum QCNAConnectCode : uint32_t {
  kNAConnStopped = 5000001,         // attempt or connection stopped
  kNAConnRefusedToStart = 5000002,  // the link's Connect did not start
  kNAConnActionBase = 5000010,      // + the hub's connect action
  kNAConnQuicBase = 5200000,        // + the QUIC link's error
  kNAConnQuicHeartbeat = 5201001,
  kNAConnMtcpBase = 5300000,  // + the multi-TCP link's close reason
  kNAConnMtcpFailed = 5300001,
  kNAConnMtcpHeartbeat = 5300003,
  kNAConnNoLink = 5003001,  // a stream operation without a connected link
};

// One connect attempt. Times are wall-clock ms.
struct QCNAConnectAttempt {
  uint64_t startMs = 0;
  uint64_t endMs = 0;
  uint32_t type = 0;  // 1 QUIC, 2 multi-TCP
  uint32_t error = 0;
  std::string ip;
  uint32_t port = 0;
};

// The connect of one QCNAConnect (the agent's connect report).
struct QCNAConnectRecord {
  uint64_t startMs = 0;
  uint64_t endMs = 0;
  uint32_t code = 0;  // 0 or 5000001
  uint64_t linkId = 0;
  // In the order they ended: every successful attempt, at most 10 failed.
  std::vector<std::shared_ptr<QCNAConnectAttempt>> attempts;
};

// The established link (the agent's disconnect report).
struct QCNADisconnectRecord {
  uint32_t code = 0;
  uint64_t connectMs = 0;
  uint64_t closeMs = 0;
  uint64_t linkId = 0;
  std::string ip;
  uint32_t port = 0;
};

class QCNAConnect;

// Implemented by the agent; called on "ag", inline.
class QCNAConnectSink {
 public:
  virtual void OnConnectSuccess(QCNAConnect* connection,
                                std::shared_ptr<QCNAConnectRecord> connect_record) = 0;
  // Either record may be empty.
  virtual void OnConnectAbort(QCNAConnect* connection,
                              std::shared_ptr<QCNAConnectRecord> connect_record,
                              std::shared_ptr<QCNADisconnectRecord> disconnect_record) = 0;
  virtual void OnConnectClosed(QCNAConnect* connection,
                               std::shared_ptr<QCNADisconnectRecord> disconnect_record) = 0;
  virtual void OnUpdateMaxTimeout(QCNAConnect* connection, uint32_t seconds) = 0;

 protected:
  ~QCNAConnectSink() = default;
};

class QCNAConnect : public QCLinkDelegate, public std::enable_shared_from_this<QCNAConnect> {
 public:
  static constexpr uint64_t kLaunchOtherDelayMs = 200;
  static constexpr uint64_t kRefusedRetryDelayMs = 2000;
  static constexpr size_t kMaxFailedAttempts = 10;

  // `addr_mgr` and `runner` are not owned and outlive the object; `task`
  // ("ag") is referenced for its life.
  static std::shared_ptr<QCNAConnect> Create(QCNAAddrMgr* addr_mgr, const std::string& secret,
                                             const std::string& rand,
                                             VEXO::BASE::CVexoQueueRunner* runner,
                                             CVEXOTaskBase* task);
  ~QCNAConnect() override;
  QCNAConnect(const QCNAConnect&) = delete;
  QCNAConnect& operator=(const QCNAConnect&) = delete;

  // Delay before the retry that follows the n-th failed connect of one link
  // type: 0 up to 10, n * 100 - 1000 ms from 11 to 30, 2000 ms above.
  static uint64_t ReconnectDelayMs(uint32_t failures);

  void SetSink(QCNAConnectSink* sink);
  void SetAppInfo(const QCNAAppInfo& info);
  // PEM roots the hub's QUIC certificate must chain to (empty: the system
  // store); given to every QUIC link made afterwards.
  void SetQuicRootCertificates(const std::string& pem);
  // Begins the connect; true.
  bool Start();
  // Drops both links and reports OnConnectAbort (inline).
  void Stop();
  // The connected link's streams; without one `error` is 5003001.
  std::shared_ptr<QCLinkStream> CreateStream(int& error);
  std::shared_ptr<QCLinkStream> GetStream(int& error);
  bool IsStreamFull(int& error);
  // Address and link id of the link that came up; outputs untouched before.
  void GetConnectedAddress(std::string& ip, int& port, uint64_t& link_id);

  // QCLinkDelegate.
  void OnConnect(QCLink* link, bool ok, uint32_t error) override;
  void OnConnectClose(QCLink* link, uint32_t error) override;
  void OnRecvConnectAction(QCLink* link, uint32_t action) override;
  void OnUpdateMaxTimeout(QCLink* link, uint32_t seconds) override;

  // For tests.
  std::shared_ptr<QCNAConnectRecord> connect_record() const { return connect_record_; }
  std::shared_ptr<QCNADisconnectRecord> disconnect_record() const { return disconnect_record_; }
  bool has_quic_link() const { return quic_link_ != nullptr; }
  bool has_mtcp_link() const { return mtcp_link_ != nullptr; }
  bool connected() const { return connected_link_ != nullptr; }

 private:
  QCNAConnect(QCNAAddrMgr* addr_mgr, const std::string& secret, const std::string& rand,
              VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task);

  void ConnectQuic();
  void ConnectMtcp();
  // Posts `step` after `delay_ms`, behind the no-need test.
  void PostConnect(uint64_t delay_ms, bool quic, bool then_quic_if_none);
  bool NoNeedConnect();
  void DropQuic();
  void DropMtcp();
  void RecordAttempt(const std::shared_ptr<QCNAConnectAttempt>& attempt);
  void OnQuicOutcome(bool ok, uint32_t error);
  void OnMtcpOutcome(bool ok);
  void Connected(uint32_t type, const std::shared_ptr<QCLink>& link, const std::string& ip,
                 uint32_t port);
  void ResetAllReconnectCount();
  // Releases `link` on a later turn of "ag" (it may be calling us now).
  void ReleaseLater(std::shared_ptr<QCLink> link);

  std::shared_ptr<QCQuicLink> quic_link_;
  std::shared_ptr<QCNAConnectAttempt> quic_attempt_;
  uint32_t quic_retry_count_ = 0;
  std::shared_ptr<QCMTCPLink> mtcp_link_;
  std::shared_ptr<QCNAConnectAttempt> mtcp_attempt_;
  uint32_t mtcp_retry_count_ = 0;
  std::shared_ptr<QCNAConnectRecord> connect_record_;
  std::shared_ptr<QCNADisconnectRecord> disconnect_record_;
  std::shared_ptr<QCLink> connected_link_;
  bool launch_mtcp_pending_ = true;
  QCNAAddrMgr* const addr_mgr_;
  QCNAConnectSink* sink_ = nullptr;
  const std::string secret_;
  const std::string rand_;
  VEXO::BASE::CVexoQueueRunner* const runner_;
  CVEXOTaskBase* const task_;
  QCNAAppInfo app_info_;
  std::string quic_roots_;
  vexo::platform::ThreadChecker thread_;  // "ag", bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_CONNECT_H_
