// The probe managers of the network trace: QCNetTraceMgrHttp drives the HTTP
// step (one HTTP detection per candidate address of a URL; the first answer
// decides) and QCNetTraceMgr the TCP step (kind 1) or the UDP step (kind 2):
// one echo detection per port of the address the HTTP step used, handed
// back as one batch when every port answered or, at the latest, when the
// step's time-out (timer 10007) fires; a port still pending then gets an
// entry with kDetectProbeTimeout and its detection is stopped. Results are
// matched to requests by sequence number; a repeat refused by the detection
// service is forgotten without an entry.
//
// Thread rule: made, started, stopped and destroyed on the connection
// library's "net" thread (checked), where the detection results and the
// timer arrive. A manager reports to its owner once, as the last thing it
// does, so the owner may release it from inside the callback; Stop (and
// destruction) silences it.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_QC_NET_TRACE_MGR_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_QC_NET_TRACE_MGR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread/vexo_timer.h"
#include "kernel/modules/net-detect/qc_net_detect.h"

class QCNetTraceMgr;

class IQCNetTraceMgrCallback {
 public:
  virtual ~IQCNetTraceMgrCallback() = default;
  // The batch: answered ports in ascending sequence order, then the ports
  // that timed out, in ascending sequence order.
  virtual void OnProbeTraceResult(QCNetTraceMgr* manager,
                                  const std::vector<VEXO::CONNECTION::VexoNetDetectResult>& list) = 0;
};

class IQCNetTraceMgrHttpCallback {
 public:
  virtual void OnHttpTraceResult(const VEXO::CONNECTION::VexoNetDetectResult& result) = 0;

 protected:
  virtual ~IQCNetTraceMgrHttpCallback() = default;
};

// Payloads of the trace probes: (data, arg) per kind.
std::vector<VEXO::CONNECTION::VexoDetectPayload> QCNetTraceProbePayloads(int32_t kind);

class QCNetTraceMgr : public CVEXOTimer, public std::enable_shared_from_this<QCNetTraceMgr> {
 public:
  enum : uint32_t { kBatchTimer = 10007 };
  enum : int32_t { kTcp = 1, kUdp = 2 };

  QCNetTraceMgr(int32_t kind, IQCNetTraceMgrCallback* owner);
  ~QCNetTraceMgr() override;
  QCNetTraceMgr(const QCNetTraceMgr&) = delete;
  QCNetTraceMgr& operator=(const QCNetTraceMgr&) = delete;

  // Owned by a shared_ptr. True when at least one detection started (the
  // batch time-out is then armed); false when none did, and nothing is
  // reported then.
  bool Start(const std::string& address, const std::vector<int32_t>& ports, uint32_t timeout_ms);
  // Stops every pending detection and forgets the owner.
  void Stop();
  int32_t kind() const { return kind_; }

 private:
  void OnResult(std::shared_ptr<VEXO::CONNECTION::VexoNetDetectResult> result);
  void OnTimer(uint32_t timer_id) override;
  void StopDetection(uint32_t seq);
  void CheckThread() const;

  const int32_t kind_;
  std::map<uint32_t, VEXO::CONNECTION::VexoNetDetectRequest> pending_;
  std::map<uint32_t, VEXO::CONNECTION::VexoNetDetectResult> results_;
  IQCNetTraceMgrCallback* owner_;
};

class QCNetTraceMgrHttp : public std::enable_shared_from_this<QCNetTraceMgrHttp> {
 public:
  explicit QCNetTraceMgrHttp(IQCNetTraceMgrHttpCallback* owner);
  ~QCNetTraceMgrHttp();
  QCNetTraceMgrHttp(const QCNetTraceMgrHttp&) = delete;
  QCNetTraceMgrHttp& operator=(const QCNetTraceMgrHttp&) = delete;

  // Owned by a shared_ptr. One detection of `url` per candidate (the first
  // text of each pair is the address); the number started.
  size_t Start(const std::string& url,
               const std::vector<std::pair<std::string, std::string>>& candidates);
  // Stops every pending detection; nothing is reported afterwards.
  void Stop();

 private:
  void OnResult(std::shared_ptr<VEXO::CONNECTION::VexoNetDetectResult> result);
  void CheckThread() const;

  IQCNetTraceMgrHttpCallback* owner_;
  std::map<uint32_t, VEXO::CONNECTION::VexoHttpDetectRequest> pending_;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_QC_NET_TRACE_MGR_H_
