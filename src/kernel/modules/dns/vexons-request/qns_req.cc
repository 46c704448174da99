/*
 * Builds one transport per server address, starts the same question on each, and removes attempts
 * as their callbacks arrive. The question ends when `attempts_` is empty. CreateTransport picks
 * TCP or UDP and sets the server. StartAttempts lists each attempt that started, with a statistics
 * entry when `stats_` is set. OnAttemptDone calls Abort or AbortAll to shrink the list, which
 * tells the caller whether to report. Everything runs on the request's thread, checked through
 * `thread_`.
 */
#include "kernel/modules/dns/vexons-request/qns_req.h"

#include "base/net/conn_utility.h"
#include "base/thread/net_task_holder.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/vexons-request/dns_log.h"
#include "kernel/modules/dns/vexons-request/qns_tcp_impl.h"
#include "kernel/modules/dns/vexons-request/qns_udp_impl.h"

namespace {
constexpr const char kClass[] = "QCQNSReq";
}  // namespace

QCQNSReq::QCQNSReq(const std::shared_ptr<QCQNSAddrMgr>& addr_mgr, const QCNAAppInfo& head)
    : addr_mgr_(addr_mgr), head_(head), task_holder_(QCNetTaskHolder::GetInstance()) {}

QCQNSReq::~QCQNSReq() {
  VEXO_DCHECK_RUN_ON(&thread_);
  AbortAll();
}

std::unique_ptr<QCQNSImplBase> QCQNSReq::CreateTransport(QCQNSReqType kind,
                                                         const std::string& request_id,
                                                         const QCQNSAddress& address) {
  // Checking the range here keeps the uint16_t cast below exact: a port of 70000 would otherwise
  // wrap to 4464.
  if (address.ip.empty() || address.port <= 0 || address.port > 65535) {
    DNS_LOG(kVexoLogInfo, kClass, "ip:%s, port:%d", address.ip.c_str(), address.port);
    return nullptr;
  }
  std::unique_ptr<QCQNSImplBase> transport;
  if (address.transport == kQNSTransportTcp) {
    transport = std::make_unique<QCQNSTCPImpl>(kind, head_);
    DNS_LOG(kVexoLogInfo, kClass, "tcp request, id:%s, ip:%s", request_id.c_str(),
            address.ip.c_str());
  } else if (address.transport == kQNSTransportUdp) {
    transport = std::make_unique<QCQNSUDPImpl>(kind, head_);
    DNS_LOG(kVexoLogInfo, kClass, "udp request, id:%s, ip:%s", request_id.c_str(),
            address.ip.c_str());
  } else {
    return nullptr;
  }
  // The checks above rule out both cases in which SetServerAddress refuses an address (empty ip,
  // port 0).
  transport->SetServerAddress(QCIPAddress{address.ip, address.family},
                              static_cast<uint16_t>(address.port));
  return transport;
}

size_t QCQNSReq::StartAttempts(QCQNSReqType kind, const std::vector<QCQNSAddress>& addresses,
                               const AttemptStarter& start) {
  VEXO_DCHECK_RUN_ON(&thread_);
  size_t started = 0;
  for (const QCQNSAddress& address : addresses) {
    // Each attempt gets its own id, so its callback, its Abort and its statistics entry can be
    // matched to one server.
    std::string request_id = QCUtility::MakeRequestId();
    std::unique_ptr<QCQNSImplBase> transport = CreateTransport(kind, request_id, address);
    // A transport that did not start is destroyed at the end of this iteration and gets neither a
    // list entry nor a statistics entry.
    if (!transport || !start(*transport, request_id, address)) continue;
    if (stats_) stats_->stats.push_back(MakeStat(request_id, address));
    attempts_.push_back(QCQNSReqAttempt{std::move(request_id), std::move(transport)});
    ++started;
  }
  return started;
}

std::shared_ptr<QCQNSReqStats> QCQNSReq::NewStats() {
  auto stats = std::make_shared<QCQNSReqStats>();
  stats->startTime = GetSystemTimeMs();
  return stats;
}

QCQNSRequestStat QCQNSReq::MakeStat(const std::string& request_id,
                                    const QCQNSAddress& address) const {
  QCQNSRequestStat stat;
  stat.startTime = GetSystemTimeMs();
  // CreateTransport only returns a transport for TCP or UDP, so any non-TCP attempt here is UDP.
  stat.protocol = address.transport != kQNSTransportTcp ? "udp" : "tcp";
  stat.ip = address.ip;
  stat.port = static_cast<uint32_t>(address.port);
  stat.requestId = request_id;
  return stat;
}

void QCQNSReq::UpdateStat(int32_t code, const std::string& message, const std::string& request_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!stats_) return;
  for (QCQNSRequestStat& stat : stats_->stats) {
    if (stat.requestId == request_id) {
      stat.error = code;
      stat.message = message;
      stat.endTime = GetSystemTimeMs();
      return;
    }
  }
}

bool QCQNSReq::OnAttemptDone(int32_t code, std::string request_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  DNS_LOG(kVexoLogInfo, kClass, "requestId:%s, error:%d, other request:%lu", request_id.c_str(),
          code, static_cast<unsigned long>(attempts_.size()));
  // This also deletes the transport whose callback is running, so the caller must not touch that
  // transport after this call.
  if (code != kQNSOk) {
    Abort(request_id);
  } else {
    AbortAll();
  }
  // With three attempts, the first two failures each return false; the third failure empties the
  // list and returns true with its own result.
  if (!attempts_.empty()) {
    DNS_LOG(kVexoLogInfo, kClass, "waiting other request finish");
    return false;
  }
  return true;
}

void QCQNSReq::Abort(const std::string& request_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
    if (it->requestId == request_id) {
      // Out of the list first: the transport may be the one calling back.
      std::unique_ptr<QCQNSImplBase> transport = std::move(it->transport);
      attempts_.erase(it);
      transport.reset();
      return;
    }
  }
}

void QCQNSReq::AbortAll() {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Swapping first leaves `attempts_` already empty while the transports are destroyed, the same
  // order Abort keeps for one attempt.
  std::vector<QCQNSReqAttempt> attempts;
  attempts.swap(attempts_);
  attempts.clear();
}
