// QCNetTrace: the network trace service. Given a URL, candidate addresses
// and port lists, it runs up to four steps in a fixed order and hands one
// report to the caller: an HTTP request to the URL through a candidate
// address; on success, TCP and then UDP echo probes to the address that
// request used, then an ICMP traceroute to it when forced; after a
// transport failure of the HTTP request while the network is up, the
// traceroute alone. The report's code is 0 when the steps ran to their end,
// kNetTraceNothingToProbe when there was nothing to probe (or a step had
// nothing it could start), kNetTraceNoNetwork when the network monitor
// reported the network gone, and kDetectProbeTimeout when the whole trace
// outlived kNetTraceTimeoutMs (a step waiting for a result that never
// comes).
//
// Thread rule: QCNetTrace's operations may be called on any thread; they
// only log, post tasks to the connection library's "net" thread (normal
// list, posting order) and change its user bits. All state of
// QCNetTraceImpl, its probe managers and its traceroute lives on "net"
// (checked); the report callback runs there and must not block it. The
// network monitor's delegate runs on the monitor's thread and only posts.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_QC_NET_TRACE_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_QC_NET_TRACE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread/net_task_holder.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/net-detect/qc_net_trace_mgr.h"
#include "kernel/modules/net-detect/qc_trace_route.h"

enum QCNetTraceCode : int32_t {
  kNetTraceOk = 0,
  kNetTraceNothingToProbe = 1002001,
  kNetTraceNoNetwork = 1002002,
};

// The whole trace's time-out, ms.
constexpr uint32_t kNetTraceTimeoutMs = 60000;

struct QCNetTraceConfig {
  int32_t bForceTraceroute = 0;  // 1: the traceroute follows the UDP step
  uint32_t uMaxHttpTimeout = 6000;  // carried, not used
  uint32_t uMaxTcpTimeout = 6000;   // ms
  uint32_t uMaxUdpTimeout = 6000;   // ms
  std::string strHttpUrl;
  std::vector<std::pair<std::string, std::string>> vecHttpTargets;  // first: the address
  std::vector<int32_t> vecUdpPorts;
  std::vector<int32_t> vecTcpPorts;
};

struct QCHttpTraceResult {
  int32_t code = 0;
  std::string ip;
  int32_t port = 0;
  int64_t start_time = 0;   // ms since 1970
  int64_t finish_time = 0;
  std::vector<VEXO::CONNECTION::VexoDetectSample> data_list;
  std::string url;
};

struct QCProbeTraceResult {
  int32_t code = 0;
  std::string ip;
  int32_t port = 0;
  int64_t start_time = 0;
  int64_t finish_time = 0;
  int32_t connect_time = 0;  // ms; 0 for UDP
  std::vector<VEXO::CONNECTION::VexoDetectSample> data_list;
};

struct QCRouteHop {
  int32_t ttl = 0;
  int32_t rtt = -1;        // ms; -1 without answer
  std::string ip = "*";    // "*" without answer
};

struct QCRouteTraceResult {
  int32_t code = 0;  // 0 or a QCTraceRouteCode
  int32_t time = 0;  // ms from the traceroute's start to its end
  std::vector<QCRouteHop> hops;
};

struct QCNetTraceResult {
  int32_t code = 0;
  std::optional<QCHttpTraceResult> pHttp;
  std::optional<std::vector<QCProbeTraceResult>> pTcp;
  std::optional<std::vector<QCProbeTraceResult>> pUdp;
  std::optional<QCRouteTraceResult> pRoute;
};

using QCNetTraceCallback = std::function<void(const QCNetTraceResult&)>;

class IQCTraceRouteTaskCallback {
 public:
  virtual ~IQCTraceRouteTaskCallback() = default;
  virtual void OnTraceRouteResult(int32_t code, const std::vector<QCRouteHop>& hops,
                                  int32_t time_ms) = 0;
};

// One traceroute of the trace: 30 hops, one probe per TTL, 2000 ms each.
// Thread rule: "net" only, like the traceroute it wraps; it reports once,
// as the last thing it does, and may be released from inside the report.
class QCTraceRouteTask : public IQCTraceRouteCallback {
 public:
  explicit QCTraceRouteTask(IQCTraceRouteTaskCallback* owner) : owner_(owner) {}
  ~QCTraceRouteTask() override = default;
  QCTraceRouteTask(const QCTraceRouteTask&) = delete;
  QCTraceRouteTask& operator=(const QCTraceRouteTask&) = delete;

  // 0, or the traceroute's code when it does not start (nothing reported).
  int Start(uint32_t id, const std::string& address, bool resolve);
  void Stop();

 private:
  void OnHop(uint32_t id, uint32_t ttl, int32_t rtt, const std::string& address) override;
  void OnFinish(uint32_t id, int32_t code, const std::string& text) override;

  uint32_t id_ = 0;
  QCTraceRoute route_;
  int64_t start_time_ = 0;
  IQCTraceRouteTaskCallback* owner_;
  std::vector<QCRouteHop> hops_;
};

class QCNetTraceImpl : public IQCNetTraceMgrCallback,
                       public IQCNetTraceMgrHttpCallback,
                       public IQCTraceRouteTaskCallback,
                       public CVEXOTimer {
 public:
  enum : uint32_t { kTraceTimer = 10008 };

  QCNetTraceImpl();
  ~QCNetTraceImpl() override;
  QCNetTraceImpl(const QCNetTraceImpl&) = delete;
  QCNetTraceImpl& operator=(const QCNetTraceImpl&) = delete;

  void SetSelf(const std::weak_ptr<QCNetTraceImpl>& self) { self_ = self; }

  int Init();
  void Uninit();
  void StartNetworkTrace(const QCNetTraceConfig& config, QCNetTraceCallback callback);
  void StopNetworkTrace();

 private:
  void Post(std::function<void(QCNetTraceImpl*)> fn);
  void CheckThread() const;

  void DoInit();
  void DoStart(const QCNetTraceConfig& config, QCNetTraceCallback callback);
  void DoStop();
  void DoUninit();
  void OnNetworkState(int32_t state);

  void StartHttpStep();
  void StartTcpStep();
  void StartUdpStep();
  bool StartTraceRouteStep();
  void Finish(int32_t code);
  // Stops and releases the four steps, with a log line each.
  void StopSteps();
  // The same without log lines (a start replacing a trace).
  void ReleaseSteps();
  void StopTraceRoute();
  void FreeRecords();

  void OnProbeTraceResult(QCNetTraceMgr* manager,
                          const std::vector<VEXO::CONNECTION::VexoNetDetectResult>& list) override;
  void OnHttpTraceResult(const VEXO::CONNECTION::VexoNetDetectResult& result) override;
  void OnTraceRouteResult(int32_t code, const std::vector<QCRouteHop>& hops,
                          int32_t time_ms) override;
  void OnTimer(uint32_t timer_id) override;

  std::weak_ptr<QCNetTraceImpl> self_;
  std::string address_;
  QCNetTraceConfig config_;
  QCNetTraceCallback callback_;
  uint32_t delegate_id_ = 0;
  std::shared_ptr<QCNetTraceMgrHttp> http_;
  std::shared_ptr<QCNetTraceMgr> tcp_;
  std::shared_ptr<QCNetTraceMgr> udp_;
  std::shared_ptr<QCTraceRouteTask> route_;
  QCNetTraceResult report_;
  std::shared_ptr<QCNetTaskHolder> holder_;
};

class QCNetTrace {
 public:
  // Made on first use and kept for the life of the process.
  static std::shared_ptr<QCNetTrace> GetInstance();

  // Follows the network monitor and registers as a user of "net"; 0.
  int Init() { return impl_->Init(); }
  // Ends a running trace without a report and leaves "net".
  void Uninit() { impl_->Uninit(); }
  // Starts a trace; `callback` gets its one report on "net". A trace still
  // running is replaced: its callback is dropped uncalled.
  void StartNetworkTrace(const QCNetTraceConfig& config, QCNetTraceCallback callback) {
    impl_->StartNetworkTrace(config, std::move(callback));
  }
  // Ends a running trace without a report.
  void StopNetworkTrace() { impl_->StopNetworkTrace(); }

 private:
  QCNetTrace();
  std::shared_ptr<QCNetTraceImpl> impl_;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_QC_NET_TRACE_H_
