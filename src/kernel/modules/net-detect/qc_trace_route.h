// ICMP traceroute: QCICMPRoute owns the ICMP echo socket, resolves the
// target, sends one probe at a time and times it; QCTraceRoute walks the
// time-to-live values from 1 and decides when the route is complete.
//
// A probe ends with the first answer to it (an echo reply or an ICMP error
// quoting it, from whichever address) or after the probe time-out (2000 ms),
// reported as rtt -1 and address "*". Answers to earlier probes that arrive
// late are not taken for the current one. The run ends when the target
// itself answers (0, "success"), after the maximum hop count (1002023, "max
// jump error") or when a probe cannot be sent (1002022, "send icmp error").
//
// Thread rule: made, started, stopped and destroyed on one IO task thread
// (the connection library's "net"), where the socket and the timer deliver
// and the receiver is called. The receiver may release the traceroute from
// inside OnFinish. Destroying a running traceroute closes its socket and
// timer without a report.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_QC_TRACE_ROUTE_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_QC_TRACE_ROUTE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/net/socket_interfaces.h"
#include "base/thread/task_base.h"
#include "base/thread/vexo_timer.h"

enum QCTraceRouteCode : int32_t {
  kTraceRouteOk = 0,
  kTraceRouteNoSocket = 1002020,    // the ICMP socket could not be made
  kTraceRouteNoAddress = 1002021,   // the target did not resolve
  kTraceRouteSendFailed = 1002022,  // a probe could not be sent
  kTraceRouteMaxHops = 1002023,     // the target did not answer within the maximum hops
};

class IQCTraceRouteCallback {
 public:
  virtual ~IQCTraceRouteCallback() = default;
  // One probe ended: the replier's address and the round trip in ms, or
  // "*" and -1 after the time-out.
  virtual void OnHop(uint32_t id, uint32_t ttl, int32_t rtt, const std::string& address) = 0;
  // The run ended (not called after an outside Stop).
  virtual void OnFinish(uint32_t id, int32_t code, const std::string& text) = 0;
};

class QCICMPRoute : public CVEXOTimer, public CVEXOIUDPSocketICMPSink {
 public:
  enum : uint32_t { kProbeTimer = 369123, kProbeTimeoutMs = 2000 };

  QCICMPRoute();
  ~QCICMPRoute() override;
  QCICMPRoute(const QCICMPRoute&) = delete;
  QCICMPRoute& operator=(const QCICMPRoute&) = delete;

  // An answer to the outstanding probe from `from` (the socket's receive).
  virtual void OnRecvICMP(const std::string& from, int ttl);
  // Clears the TTL, kills the timers and closes the socket. Safe when idle.
  virtual void Stop();
  virtual void OnSendICMPTimeout(uint32_t id, const std::string& target) = 0;
  virtual void OnHopReply(uint32_t id, int32_t rtt, int ttl, const std::string& from,
                          const std::string& target) = 0;
  virtual void NextProbe(uint32_t id) = 0;
  // One echo request with `length` payload bytes to the target.
  virtual bool Send(int length);
  virtual bool SetTTL(int ttl);

 protected:
  // Resolves the target and makes the socket: 0, kTraceRouteNoAddress or
  // kTraceRouteNoSocket.
  int Init(uint32_t id, const std::string& target, uint16_t port, bool resolve);
  void ArmProbeTimeout();
  // Sets the current TTL to 0 (idle).
  virtual void ClearTTL() = 0;

  uint32_t id_ = 0;
  std::string target_;
  CVEXOTaskBase* const task_;

 private:
  void OnRecv(const char* from_ip, uint16_t port, int ttl, CVEXOIUDPSocketICMP* socket) override;
  void OnRecvAnswer(const char* from_ip, uint16_t port, int ttl, uint16_t sequence,
                    CVEXOIUDPSocketICMP* socket) override;
  void OnTimer(uint32_t timer_id) override;
  void CloseSocket();

  uint16_t port_ = 0;
  uint32_t probe_timeout_ms_ = kProbeTimeoutMs;
  std::unique_ptr<CVEXOIUDPSocketICMP> socket_;
  int64_t send_time_ = 0;
  int outstanding_ = -1;  // sequence number of the probe in flight
};

class QCTraceRoute : public QCICMPRoute {
 public:
  QCTraceRoute() = default;
  ~QCTraceRoute() override;

  // Resolves `target` (through QCDNS with `resolve`, else the system
  // resolver), sends the first probe with TTL 1 and returns 0; or
  // kTraceRouteNoAddress / kTraceRouteNoSocket / kTraceRouteSendFailed
  // without a report. `probe_timeout_ms` is not applied: every probe waits
  // 2000 ms. `receiver` is not owned.
  int Start(uint32_t id, const std::string& target, uint16_t port, bool resolve,
            uint32_t max_hops, uint32_t probe_timeout_ms, uint32_t probes_per_ttl,
            IQCTraceRouteCallback* receiver);

  void OnSendICMPTimeout(uint32_t id, const std::string& target) override;
  void OnHopReply(uint32_t id, int32_t rtt, int ttl, const std::string& from,
                  const std::string& target) override;
  void NextProbe(uint32_t id) override;

 protected:
  void ClearTTL() override { ttl_ = 0; }

 private:
  // Stops and reports the end; nothing of this object is touched after.
  void End(int32_t code, const char* text);

  uint32_t max_hops_ = 30;
  uint32_t ttl_ = 0;
  uint32_t probes_per_ttl_ = 3;
  uint32_t probes_at_ttl_ = 0;
  IQCTraceRouteCallback* receiver_ = nullptr;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_QC_TRACE_ROUTE_H_
