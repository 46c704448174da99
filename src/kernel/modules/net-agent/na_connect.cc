/*
 * Launches and keeps one access-hub link by racing a QUIC link against a multi-TCP link. Start
 * picks the first type from the address manager's hint. A success drops the other link and hands
 * the connect record to the sink. A failure steps the address manager to the next node and posts a
 * retry, whose delay grows with the failure count. Posted retries hold weak references and do
 * nothing once a link is connected or no launch is running. The disconnect record is made on
 * success and holds the address that later closes and hub actions are reported against.
 */
#include "kernel/modules/net-agent/na_connect.h"

#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/mtcp_link.h"
#include "kernel/modules/net-agent/na_log.h"
#include "kernel/modules/net-agent/quic_link.h"

namespace {
constexpr const char kClass[] = "QCNAConnect";
}  // namespace

std::shared_ptr<QCNAConnect> QCNAConnect::Create(QCNAAddrMgr* addr_mgr, const std::string& secret,
                                                 const std::string& rand,
                                                 VEXO::BASE::CVexoQueueRunner* runner,
                                                 CVEXOTaskBase* task) {
  return std::shared_ptr<QCNAConnect>(new QCNAConnect(addr_mgr, secret, rand, runner, task));
}

QCNAConnect::QCNAConnect(QCNAAddrMgr* addr_mgr, const std::string& secret, const std::string& rand,
                         VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task)
    : addr_mgr_(addr_mgr), secret_(secret), rand_(rand), runner_(runner), task_(task) {
  // The task is referenced for this object's life and released in the destructor; every posted
  // connect and release runs on it.
  if (task_ != nullptr) task_->AddRef();
}

// Links are detached before being disconnected so their callbacks cannot reach this object, and
// their final release is posted to the runner rather than done inside this call.
QCNAConnect::~QCNAConnect() {
  VEXO_DCHECK_RUN_ON(&thread_);
  sink_ = nullptr;
  connected_link_.reset();
  if (quic_link_) {
    quic_link_->SetDelegate(nullptr);
    quic_link_->Disconnect();
    ReleaseLater(std::move(quic_link_));
  }
  if (mtcp_link_) {
    mtcp_link_->SetDelegate(nullptr);
    mtcp_link_->Disconnect();
    ReleaseLater(std::move(mtcp_link_));
  }
  if (task_ != nullptr) task_->Release();
}

// Delay by consecutive failures: none up to 10, then 100 ms for each failure above 10 (11 gives
// 100 ms, 20 gives 1000 ms, 30 gives 2000 ms), and 2000 ms from 31 on.
uint64_t QCNAConnect::ReconnectDelayMs(uint32_t failures) {
  if (failures <= 10) return 0;
  if (failures <= 30) return static_cast<uint64_t>(failures) * 100 - 1000;
  return 2000;
}

void QCNAConnect::SetSink(QCNAConnectSink* sink) {
  VEXO_DCHECK_RUN_ON(&thread_);
  sink_ = sink;
}

void QCNAConnect::SetAppInfo(const QCNAAppInfo& info) {
  VEXO_DCHECK_RUN_ON(&thread_);
  app_info_ = info;
}

void QCNAConnect::SetQuicRootCertificates(const std::string& pem) {
  VEXO_DCHECK_RUN_ON(&thread_);
  quic_roots_ = pem;
}

void QCNAConnect::ReleaseLater(std::shared_ptr<QCLink> link) {
  if (!link) return;
  // The lambda holds the link until the posted task runs and resets it.
  runner_->AsyncRun([link]() mutable { link.reset(); }, task_, 2);
}

bool QCNAConnect::Start() {
  VEXO_DCHECK_RUN_ON(&thread_);
  // With no hint the QUIC path is taken. The multi-TCP hint starts multi-TCP alone. The both hint
  // starts QUIC now and multi-TCP after kLaunchOtherDelayMs, and clears launch_mtcp_pending_ so a
  // QUIC failure does not launch a second multi-TCP link. Otherwise QUIC starts alone and
  // multi-TCP is added on its first failure.
  uint32_t type = addr_mgr_->GetLinkType();
  if (type == kNALinkUnknown) type = kNALinkQuicWorked;
  connect_record_ = std::make_shared<QCNAConnectRecord>();
  connect_record_->startMs = GetSystemTimeMs();
  launch_mtcp_pending_ = true;
  if (type == kNALinkMtcpWorked) {
    ConnectMtcp();
  } else if (type == kNALinkBoth) {
    ConnectQuic();
    PostConnect(kLaunchOtherDelayMs, /*quic=*/false, /*then_quic_if_none=*/false);
    launch_mtcp_pending_ = false;
  } else {
    ConnectQuic();
  }
  return true;
}

bool QCNAConnect::NoNeedConnect() {
  // Connected and Stop both clear connect_record_, so a connect posted earlier becomes a no-op
  // once a link wins or the launch stops.
  if (connected_link_ || !connect_record_) {
    NA_LOG(kVexoLogInfo, kClass, "no need connect");
    return true;
  }
  return false;
}

void QCNAConnect::PostConnect(uint64_t delay_ms, bool quic, bool then_quic_if_none) {
  std::weak_ptr<QCNAConnect> weak = weak_from_this();
  runner_->DelayRun(
      [weak, quic, then_quic_if_none] {
        std::shared_ptr<QCNAConnect> self = weak.lock();
        if (!self || self->NoNeedConnect()) return;
        if (quic) {
          self->ConnectQuic();
          return;
        }
        self->ConnectMtcp();
        // After a multi-TCP retry, QUIC is started as well when no QUIC link exists, nothing is
        // connected and the launch is still running.
        if (then_quic_if_none && !self->quic_link_ && !self->connected_link_ &&
            self->connect_record_) {
          NA_LOG(kVexoLogInfo, kClass, "launch quic link");
          self->ConnectQuic();
        }
      },
      task_, delay_ms);
}

void QCNAConnect::RecordAttempt(const std::shared_ptr<QCNAConnectAttempt>& attempt) {
  if (!connect_record_ || !attempt) return;
  size_t failed = 0;
  for (const auto& a : connect_record_->attempts) {
    if (a->error != 0) ++failed;
  }
  // Successful attempts are always kept; a failed one is kept only while fewer than
  // kMaxFailedAttempts failed attempts are on the record.
  if (attempt->error == 0 || failed < kMaxFailedAttempts) {
    connect_record_->attempts.push_back(attempt);
  }
}

void QCNAConnect::DropQuic() {
  // connected_link_ is cleared first when it is this link. An attempt still open ends as
  // kNAConnStopped and is recorded, so the loser of a race shows up in the connect record.
  if (quic_link_ && connected_link_.get() == static_cast<QCLink*>(quic_link_.get())) {
    connected_link_.reset();
  }
  if (quic_link_) {
    quic_link_->SetDelegate(nullptr);
    quic_link_->Disconnect();
    ReleaseLater(std::move(quic_link_));
    quic_link_.reset();
  }
  if (quic_attempt_) {
    quic_attempt_->endMs = GetSystemTimeMs();
    quic_attempt_->error = kNAConnStopped;
    RecordAttempt(quic_attempt_);
    quic_attempt_.reset();
  }
}

void QCNAConnect::DropMtcp() {
  // Same steps as DropQuic, for the multi-TCP link and its attempt.
  if (mtcp_link_ && connected_link_.get() == static_cast<QCLink*>(mtcp_link_.get())) {
    connected_link_.reset();
  }
  if (mtcp_link_) {
    mtcp_link_->SetDelegate(nullptr);
    mtcp_link_->Disconnect();
    ReleaseLater(std::move(mtcp_link_));
    mtcp_link_.reset();
  }
  if (mtcp_attempt_) {
    mtcp_attempt_->endMs = GetSystemTimeMs();
    mtcp_attempt_->error = kNAConnStopped;
    RecordAttempt(mtcp_attempt_);
    mtcp_attempt_.reset();
  }
}

void QCNAConnect::ConnectQuic() {
  // Dropping first keeps at most one QUIC link and one open QUIC attempt.
  DropQuic();
  quic_link_ = QCQuicLink::Create(runner_, task_, 0);
  quic_link_->SetDelegate(this);
  quic_link_->SetSecretAndRand(secret_, rand_);
  quic_link_->SetAppInfo(app_info_);
  quic_link_->SetRootCertificates(quic_roots_);
  quic_attempt_ = std::make_shared<QCNAConnectAttempt>();
  quic_attempt_->startMs = GetSystemTimeMs();
  quic_attempt_->type = kNALinkQuic;
  QCNANodeAddress address = addr_mgr_->GetConnectAddress(kNALinkQuic);
  if (address.empty()) {
    NA_LOG(kVexoLogError, kClass, "quic address is invalid, ip:%s, port:%u", address.ip.c_str(),
           address.port);
    quic_attempt_.reset();
    // A node that does not parse counts as a failed address: go on with
    // the next one. An exhausted set waits for the agent's new dispatch.
    if (addr_mgr_->SkipCurrentNode(kNALinkQuic)) PostConnect(0, /*quic=*/true, false);
    return;
  }
  quic_attempt_->ip = address.ip;
  quic_attempt_->port = address.port;
  NA_LOG(kVexoLogInfo, kClass, "connect quic, ip:%s, port:%u", address.ip.c_str(), address.port);
  // A link that refuses to start counts as a failed address. It is recorded as
  // kNAConnRefusedToStart, the position steps on, and QUIC is retried after kRefusedRetryDelayMs
  // without raising the retry count.
  if (!quic_link_->Connect(address.ip, address.port)) {
    quic_attempt_->endMs = GetSystemTimeMs();
    quic_attempt_->error = kNAConnRefusedToStart;
    RecordAttempt(quic_attempt_);
    addr_mgr_->AddressConnectFailed(kNALinkQuic, address.ip, kNAAddrConnectFailed);
    quic_attempt_.reset();
    NA_LOG(kVexoLogError, kClass, "connect quic failed");
    PostConnect(kRefusedRetryDelayMs, /*quic=*/true, false);
  }
}

void QCNAConnect::ConnectMtcp() {
  // Mirrors ConnectQuic for multi-TCP, without root certificates; a node that does not parse is
  // skipped in the same way.
  DropMtcp();
  mtcp_link_ = QCMTCPLink::Create(runner_, task_);
  mtcp_link_->SetDelegate(this);
  mtcp_link_->SetSecretAndRand(secret_, rand_);
  mtcp_link_->SetAppInfo(app_info_);
  mtcp_attempt_ = std::make_shared<QCNAConnectAttempt>();
  mtcp_attempt_->startMs = GetSystemTimeMs();
  mtcp_attempt_->type = kNALinkMtcp;
  QCNANodeAddress address = addr_mgr_->GetConnectAddress(kNALinkMtcp);
  if (address.empty()) {
    NA_LOG(kVexoLogError, kClass, "mtcp address is invalid, ip:%s, port:%u", address.ip.c_str(),
           address.port);
    mtcp_attempt_.reset();
    if (addr_mgr_->SkipCurrentNode(kNALinkMtcp)) PostConnect(0, /*quic=*/false, false);
    return;
  }
  mtcp_attempt_->ip = address.ip;
  mtcp_attempt_->port = address.port;
  NA_LOG(kVexoLogInfo, kClass, "connect mtcp, ip:%s, port:%u", address.ip.c_str(), address.port);
  if (!mtcp_link_->Connect(address.ip, address.port)) {
    mtcp_attempt_->endMs = GetSystemTimeMs();
    mtcp_attempt_->error = kNAConnRefusedToStart;
    RecordAttempt(mtcp_attempt_);
    addr_mgr_->AddressConnectFailed(kNALinkMtcp, address.ip, kNAAddrConnectFailed);
    mtcp_attempt_.reset();
    NA_LOG(kVexoLogInfo, kClass, "connect mtcp failed");
    PostConnect(kRefusedRetryDelayMs, /*quic=*/false, false);
  }
}

void QCNAConnect::OnConnect(QCLink* link, bool ok, uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // The self reference keeps this object alive if the sink lets go of it during the callback. A
  // link that is neither current link is ignored.
  std::shared_ptr<QCNAConnect> keep = shared_from_this();
  if (quic_link_ && link == static_cast<QCLink*>(quic_link_.get())) {
    OnQuicOutcome(ok, error);
  } else if (mtcp_link_ && link == static_cast<QCLink*>(mtcp_link_.get())) {
    OnMtcpOutcome(ok);
  }
}

void QCNAConnect::ResetAllReconnectCount() {
  NA_LOG(kVexoLogInfo, kClass, "[ResetAllReconnectCount]");
  quic_retry_count_ = 0;
  mtcp_retry_count_ = 0;
}

void QCNAConnect::Connected(uint32_t type, const std::shared_ptr<QCLink>& link,
                            const std::string& ip, uint32_t port) {
  // Both retry counts restart at 0 so the next failure run begins with no delay.
  ResetAllReconnectCount();
  const uint64_t now = GetSystemTimeMs();
  // The disconnect record keeps this link's address and id for later close reports, address
  // reports and GetConnectedAddress.
  disconnect_record_ = std::make_shared<QCNADisconnectRecord>();
  disconnect_record_->connectMs = now;
  disconnect_record_->linkId = link->GetLinkID();
  disconnect_record_->ip = ip;
  disconnect_record_->port = port;
  connected_link_ = link;
  addr_mgr_->AddressConnectSuccess(type, ip);
  // Moving the record out before the sink call turns every pending posted connect into a no-op.
  std::shared_ptr<QCNAConnectRecord> record = std::move(connect_record_);
  connect_record_.reset();
  if (record) {
    record->endMs = now;
    record->linkId = link->GetLinkID();
  }
  if (sink_ != nullptr) sink_->OnConnectSuccess(this, record);
}

void QCNAConnect::OnQuicOutcome(bool ok, uint32_t error) {
  NA_LOG(kVexoLogInfo, kClass, "OnQuicConnect, connect:%d, error:%u", ok ? 1 : 0, error);
  std::string ip;
  uint32_t port = 0;
  // A link error e becomes kNAConnQuicBase + e; a failure without an error becomes kNAConnQuicBase
  // itself. With no open attempt, ip stays empty and the address manager ignores the failure
  // report below.
  if (std::shared_ptr<QCNAConnectAttempt> attempt = std::move(quic_attempt_)) {
    quic_attempt_.reset();
    attempt->endMs = GetSystemTimeMs();
    if (error != 0) attempt->error = kNAConnQuicBase + error;
    if (!ok && attempt->error == 0) attempt->error = kNAConnQuicBase;
    RecordAttempt(attempt);
    ip = attempt->ip;
    port = attempt->port;
  }
  // On failure the count rises and QUIC is retried after ReconnectDelayMs; for example, the 12th
  // failure waits 200 ms. The first failure of a launch also posts one multi-TCP connect.
  if (ok) {
    DropMtcp();
    Connected(kNALinkQuic, quic_link_, ip, port);
    return;
  }
  ++quic_retry_count_;
  addr_mgr_->AddressConnectFailed(kNALinkQuic, ip, kNAAddrConnectFailed);
  PostConnect(ReconnectDelayMs(quic_retry_count_), /*quic=*/true, false);
  if (launch_mtcp_pending_) {
    NA_LOG(kVexoLogInfo, kClass, "launch mtcp link");
    PostConnect(kLaunchOtherDelayMs, /*quic=*/false, false);
    launch_mtcp_pending_ = false;
  }
}

void QCNAConnect::OnMtcpOutcome(bool ok) {
  NA_LOG(kVexoLogInfo, kClass, "OnMultiTCPConnect, connect:%d", ok ? 1 : 0);
  std::string ip;
  uint32_t port = 0;
  if (std::shared_ptr<QCNAConnectAttempt> attempt = std::move(mtcp_attempt_)) {
    mtcp_attempt_.reset();
    attempt->endMs = GetSystemTimeMs();
    // Multi-TCP failures carry no error detail, only kNAConnMtcpFailed.
    if (!ok) attempt->error = kNAConnMtcpFailed;
    RecordAttempt(attempt);
    ip = attempt->ip;
    port = attempt->port;
  }
  if (ok) {
    DropQuic();
    Connected(kNALinkMtcp, mtcp_link_, ip, port);
    return;
  }
  ++mtcp_retry_count_;
  addr_mgr_->AddressConnectFailed(kNALinkMtcp, ip, kNAAddrConnectFailed);
  // This retry also starts QUIC when no QUIC link is present at that time.
  PostConnect(ReconnectDelayMs(mtcp_retry_count_), /*quic=*/false, /*then_quic_if_none=*/true);
}

void QCNAConnect::OnConnectClose(QCLink* link, uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::shared_ptr<QCNAConnect> keep = shared_from_this();
  NA_LOG(kVexoLogInfo, kClass, "OnConnectClose, errorCode:%u", error);
  const bool is_quic = quic_link_ && link == static_cast<QCLink*>(quic_link_.get());
  const bool is_mtcp = mtcp_link_ && link == static_cast<QCLink*>(mtcp_link_.get());
  if (!is_quic && !is_mtcp) return;
  // A close before Connected finds no record and makes one without an address, so the heartbeat
  // report below is ignored by the address manager.
  if (!disconnect_record_) disconnect_record_ = std::make_shared<QCNADisconnectRecord>();
  disconnect_record_->closeMs = GetSystemTimeMs();
  if (is_quic) {
    disconnect_record_->code = kNAConnQuicBase + error;
    // Only the heartbeat code reports the address as failed, which steps the position and sets the
    // hint to race both types at the next Start; other closes keep the position.
    if (disconnect_record_->code == kNAConnQuicHeartbeat) {
      addr_mgr_->AddressConnectFailed(kNALinkQuic, disconnect_record_->ip, kNAAddrHeartbeatTimeout);
    }
    DropQuic();
  } else {
    disconnect_record_->code = kNAConnMtcpBase + error;
    if (disconnect_record_->code == kNAConnMtcpHeartbeat) {
      addr_mgr_->AddressConnectFailed(kNALinkMtcp, disconnect_record_->ip, kNAAddrHeartbeatTimeout);
    }
    DropMtcp();
  }
  if (sink_ != nullptr) sink_->OnConnectClosed(this, disconnect_record_);
}

void QCNAConnect::OnRecvConnectAction(QCLink* link, uint32_t action) {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::shared_ptr<QCNAConnect> keep = shared_from_this();
  if (action == 0) {
    NA_LOG(kVexoLogError, kClass, "recv action invalid, action:%d", static_cast<int>(action));
    return;
  }
  uint32_t type = 0;
  if (quic_link_ && link == static_cast<QCLink*>(quic_link_.get())) type = kNALinkQuic;
  if (mtcp_link_ && link == static_cast<QCLink*>(mtcp_link_.get())) type = kNALinkMtcp;
  NA_LOG(kVexoLogInfo, kClass, "OnRecvConnectAction, link type:%d, action:%d",
         static_cast<int>(type), static_cast<int>(action));
  if (type == 0) return;
  if (!disconnect_record_) disconnect_record_ = std::make_shared<QCNADisconnectRecord>();
  // Action 3 counts the address as refused and moves to the next node. Action 4 moves to the next
  // group. Any other non-zero action only drops the link. Each one then reports a close coded
  // kNAConnActionBase + action.
  if (action == 3) {
    addr_mgr_->AddressConnectFailed(type, disconnect_record_->ip, kNAAddrHubRefused);
  } else if (action == 4) {
    addr_mgr_->UseNextGroupAddress(type, disconnect_record_->ip);
  }
  if (type == kNALinkQuic) {
    DropQuic();
  } else {
    DropMtcp();
  }
  disconnect_record_->closeMs = GetSystemTimeMs();
  disconnect_record_->code = kNAConnActionBase + action;
  if (sink_ != nullptr) sink_->OnConnectClosed(this, disconnect_record_);
}

void QCNAConnect::OnUpdateMaxTimeout(QCLink*, uint32_t seconds) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (sink_ != nullptr) sink_->OnUpdateMaxTimeout(this, seconds);
}

void QCNAConnect::Stop() {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::shared_ptr<QCNAConnect> keep = shared_from_this();
  DropQuic();
  DropMtcp();
  // Launch state is reset so a later Start begins afresh.
  launch_mtcp_pending_ = true;
  quic_retry_count_ = 0;
  mtcp_retry_count_ = 0;
  const uint64_t now = GetSystemTimeMs();
  std::shared_ptr<QCNAConnectRecord> record = std::move(connect_record_);
  connect_record_.reset();
  if (record) {
    record->endMs = now;
    record->code = kNAConnStopped;
  } else if (disconnect_record_) {
    disconnect_record_->code = kNAConnStopped;
    disconnect_record_->closeMs = now;
  }
  // The sink gets the connect record when a launch was running; otherwise it gets the disconnect
  // record marked stopped, or both null when neither exists.
  std::shared_ptr<QCNADisconnectRecord> disconnect = record ? nullptr : disconnect_record_;
  if (sink_ != nullptr) sink_->OnConnectAbort(this, record, disconnect);
}

// The three stream calls forward to the connected link and pass its error through as int; with no
// link they return kNAConnNoLink.
std::shared_ptr<QCLinkStream> QCNAConnect::CreateStream(int& error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!connected_link_) {
    error = kNAConnNoLink;
    return nullptr;
  }
  uint32_t e = 0;
  std::shared_ptr<QCLinkStream> stream = connected_link_->CreateStream(e);
  error = static_cast<int>(e);
  return stream;
}

std::shared_ptr<QCLinkStream> QCNAConnect::GetStream(int& error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!connected_link_) {
    error = kNAConnNoLink;
    return nullptr;
  }
  uint32_t e = 0;
  std::shared_ptr<QCLinkStream> stream = connected_link_->GetStream(e);
  error = static_cast<int>(e);
  return stream;
}

bool QCNAConnect::IsStreamFull(int& error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!connected_link_) {
    error = kNAConnNoLink;
    return false;
  }
  uint32_t e = 0;
  bool full = connected_link_->IsStreamFull(e);
  error = static_cast<int>(e);
  return full;
}

void QCNAConnect::GetConnectedAddress(std::string& ip, int& port, uint64_t& link_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Outputs are left untouched when no link has connected. The record outlives a close, so
  // afterwards this still gives the last connected link's address and id.
  if (!disconnect_record_) return;
  ip = disconnect_record_->ip;
  port = static_cast<int>(disconnect_record_->port);
  link_id = disconnect_record_->linkId;
}
