/*
 * Runs an ICMP traceroute one probe at a time. QCICMPRoute resolves the target, owns the echo
 * socket and records the probe in flight by send time and sequence. It turns that probe's answer
 * into OnHopReply and its timer into OnSendICMPTimeout. QCTraceRoute implements these to report
 * each hop, step the TTL and end the run through End. Control loops through Start, Send, answer or
 * timeout, and NextProbe until End.
 */
#include "kernel/modules/net-detect/qc_trace_route.h"

#include "base/log/conn_log.h"
#include "base/net/socket_api.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/qc_dns.h"
#include "platform/thread_check.h"

#define ICMP_LOG(level, ...) ConnLogf(level, "QCICMPRoute", "TraceRoute", __LINE__, __VA_ARGS__)
#define TRACE_LOG(level, ...) ConnLogf(level, "QCTraceRoute", "TraceRoute", __LINE__, __VA_ARGS__)

namespace {
int64_t NowMs() { return static_cast<int64_t>(GetSystemTimeMs()); }
}  // namespace

QCICMPRoute::QCICMPRoute() : task_(GetCurrentTaskBase()) {}

QCICMPRoute::~QCICMPRoute() {
  VEXO_DCHECK_RUN_ON(task_);
  ICMP_LOG(kConnLogInfo, "destroy CICMPRoute");
  StopTimerCalls();
  CloseSocket();
}

int QCICMPRoute::Init(uint32_t id, const std::string& target, uint16_t port, bool resolve) {
  id_ = id;
  port_ = port;
  int family = kVexoFamilyIPv4;
  std::string address;
  // With resolve, the first QCDNS address is taken after waiting up to 2000 ms; otherwise the
  // system resolver's first entry is taken, after every entry is logged.
  if (resolve) {
    QCDNSResult dns = QCDNS::GetInstance()->Resolve(target, 2000, true);
    if (dns.ips.empty()) {
      ICMP_LOG(kConnLogError, "GetAddressIP fail. dns is empty");
      return kTraceRouteNoAddress;
    }
    address = dns.ips[0].ip;
    family = dns.ips[0].family;
  } else {
    ResolvedAddressList list;
    vexo::strutf8 error;
    if (!ResolveHost(target.c_str(), &list, nullptr, &error) || list.count == 0) {
      return kTraceRouteNoAddress;
    }
    for (uint32_t i = 0; i < list.count; ++i) {
      ICMP_LOG(kConnLogDebug, "getaddrinfo %s",
               list.entries[i].ip.data() ? list.entries[i].ip.data() : "");
    }
    address = list.entries[0].ip.data() ? list.entries[0].ip.data() : "";
    family = static_cast<int>(list.entries[0].family);
  }
  if (address.empty()) return kTraceRouteNoAddress;
  target_ = address;
  // Any earlier socket is closed first, which also clears the record of the probe in flight.
  CloseSocket();
  socket_.reset(CreateUDPSocketICMP());
  if (!socket_ || !socket_->Create(family)) {
    socket_.reset();
    return kTraceRouteNoSocket;
  }
  socket_->SetSink(this);
  return 0;
}

void QCICMPRoute::CloseSocket() {
  if (!socket_) return;
  socket_->SetSink(nullptr);
  socket_->Close();
  socket_.reset();
  // Zeroing send_time_ and setting outstanding_ to -1 makes OnRecvAnswer drop anything still
  // arriving.
  send_time_ = 0;
  outstanding_ = -1;
}

void QCICMPRoute::Stop() {
  VEXO_DCHECK_RUN_ON(task_);
  ClearTTL();
  KillTimer(kAllTimers);
  CloseSocket();
}

bool QCICMPRoute::Send(int length) {
  VEXO_DCHECK_RUN_ON(task_);
  if (target_.empty() || !socket_) return false;
  // Send time and sequence are recorded only after a successful send; the sequence is what
  // OnRecvAnswer matches against.
  if (socket_->Send(target_.c_str(), port_, length) <= 0) return false;
  send_time_ = NowMs();
  outstanding_ = socket_->LastSequence();
  return true;
}

bool QCICMPRoute::SetTTL(int ttl) { return socket_ && socket_->SetTTL(ttl); }

void QCICMPRoute::ArmProbeTimeout() { SetTimer(probe_timeout_ms_, kProbeTimer, true); }

void QCICMPRoute::OnRecv(const char* from_ip, uint16_t, int ttl, CVEXOIUDPSocketICMP*) {
  OnRecvICMP(from_ip ? from_ip : "", ttl);
}

void QCICMPRoute::OnRecvAnswer(const char* from_ip, uint16_t port, int ttl, uint16_t sequence,
                               CVEXOIUDPSocketICMP* socket) {
  // outstanding_ is -1 when idle, which no 16-bit sequence equals.
  VEXO_DCHECK_RUN_ON(task_);
  // Only the probe in flight counts: a late answer to a probe that already
  // timed out says nothing about the current TTL.
  if (send_time_ == 0 || outstanding_ != sequence) {
    ICMP_LOG(kConnLogInfo, "ignore late icmp answer. ip = %s, seq:%u", from_ip ? from_ip : "",
             static_cast<unsigned>(sequence));
    return;
  }
  OnRecv(from_ip, port, ttl, socket);
}

void QCICMPRoute::OnRecvICMP(const std::string& from, int ttl) {
  VEXO_DCHECK_RUN_ON(task_);
  ICMP_LOG(kConnLogInfo, "recv trace route ip = %s ttl = %d", from.c_str(), ttl);
  // Both are cleared before OnHopReply, so a duplicate answer to this probe is dropped and the
  // next probe is recorded fresh.
  const int32_t rtt = static_cast<int32_t>(NowMs() - send_time_);
  send_time_ = 0;
  outstanding_ = -1;
  OnHopReply(id_, rtt, ttl, from, target_);
}

void QCICMPRoute::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(task_);
  if (timer_id != kProbeTimer) return;
  // Cleared so that an answer arriving after the time-out is not taken for the next probe.
  send_time_ = 0;
  outstanding_ = -1;
  OnSendICMPTimeout(id_, target_);
}

QCTraceRoute::~QCTraceRoute() {
  VEXO_DCHECK_RUN_ON(task_);
  TRACE_LOG(kConnLogInfo, "destroy CTraceroute");
  StopTimerCalls();
}

int QCTraceRoute::Start(uint32_t id, const std::string& target, uint16_t port, bool resolve,
                        uint32_t max_hops, uint32_t, uint32_t probes_per_ttl,
                        IQCTraceRouteCallback* receiver) {
  VEXO_DCHECK_RUN_ON(task_);
  const int init = Init(id, target, port, resolve);
  if (init != 0) return init;
  ttl_ = 1;
  probes_per_ttl_ = probes_per_ttl;
  probes_at_ttl_ = 0;
  SetTTL(1);
  if (!Send(32)) {
    // Stop closes the socket without calling any receiver.
    Stop();
    return kTraceRouteSendFailed;
  }
  ++probes_at_ttl_;
  ArmProbeTimeout();
  // receiver_ and max_hops_ are set after the first send; answers are delivered on this thread, so
  // none is handled before Start returns.
  receiver_ = receiver;
  max_hops_ = max_hops;
  return 0;
}

void QCTraceRoute::OnSendICMPTimeout(uint32_t id, const std::string& target) {
  TRACE_LOG(kConnLogInfo, "OnSendICMPTimeout. seq:%u, ipSrc:%s, localttl:%d", id, target.c_str(),
            static_cast<int>(ttl_));
  if (receiver_ != nullptr) receiver_->OnHop(id, ttl_, -1, "*");
  NextProbe(id);
}

void QCTraceRoute::OnHopReply(uint32_t id, int32_t rtt, int ttl, const std::string& from,
                              const std::string& target) {
  TRACE_LOG(kConnLogInfo, "OnRecv. destip:%s, ttl:%d, localttl:%d, rtt:%d, srcip:%s", from.c_str(),
            ttl, static_cast<int>(ttl_), rtt, target.c_str());
  // Kills the probe timer so this probe is not also reported as timed out.
  KillTimer(kAllTimers);
  // The hop is numbered by the local TTL, not by the ttl carried in the answer.
  if (receiver_ != nullptr) receiver_->OnHop(id, ttl_, rtt, from);
  if (!from.empty() && from == target) {
    End(kTraceRouteOk, "success");
    return;
  }
  NextProbe(id);
}

void QCTraceRoute::NextProbe(uint32_t) {
  // Each TTL gets probes_per_ttl_ probes. With 3, the third probe at TTL 2 moves the TTL to 3, and
  // with max_hops_ 30, the third probe at TTL 30 leads to 31 and kTraceRouteMaxHops. With 0, the
  // TTL rises on every probe.
  if (probes_at_ttl_ >= probes_per_ttl_) {
    ++ttl_;
    probes_at_ttl_ = 0;
  }
  if (ttl_ > max_hops_) {
    End(kTraceRouteMaxHops, "max jump error");
    return;
  }
  SetTTL(static_cast<int>(ttl_));
  if (!Send(32)) {
    End(kTraceRouteSendFailed, "send icmp error");
    return;
  }
  ++probes_at_ttl_;
  ArmProbeTimeout();
}

void QCTraceRoute::End(int32_t code, const char* text) {
  // id and receiver are copied before Stop and the callback because the receiver may destroy this
  // object inside OnFinish.
  const uint32_t id = id_;
  IQCTraceRouteCallback* receiver = receiver_;
  Stop();
  KillTimer(kAllTimers);
  if (receiver != nullptr) receiver->OnFinish(id, code, text);
}
