// QCNetDetect: the network detection service. A caller hands in a TCP, UDP
// or HTTP detection request with a result callback and gets a sequence
// number (never 0) at once; the detection runs on the connection library's
// shared task thread "net" and the callback later receives one result.
//
// One table of running detections per kind is keyed by "target:port" (TCP,
// UDP), by "url:port" (HTTP with resolve) or by the URL alone (HTTP without
// resolve). A request whose key is running is not started: its callback
// gets {seq, kDetectTcpRepeat / kDetectUdpRepeat / kDetectHttpRepeat} at
// once and the running detection goes on. A finished TCP or HTTP detection
// whose request asks for it also hands a report record to the process-wide
// report callback. Stopping a detection drops its callback uncalled and
// closes its sockets and timers; a late HTTP answer is ignored.
//
// The service also probes backup domains for the HTTP module (an HTTP
// detection of the probe URL, resolved, without body, reported, without a
// result callback) from the moment it is made.
//
// Thread rule: every QCNetDetect operation may be called on any thread; on
// the caller's thread it touches only its arguments, the sequence counter
// and the task holder, and posts the rest to "net" (normal list, posting
// order). The tables, the detectors and the report callback live on "net"
// (checked); result and report callbacks run there and must not block it.
// The HTTP detector's completion arrives on "hc" and is posted to "net".
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_QC_NET_DETECT_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_QC_NET_DETECT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/thread/net_task_holder.h"
#include "kernel/modules/net-detect/net_detect_records.h"

namespace VEXO::CONNECTION {

// A TCP or UDP detection request.
struct VexoNetDetectRequest {
  std::string target;     // host name or address text
  bool resolve = false;   // true: through the DNS module; false: the system resolver
  uint32_t port = 0;
  uint32_t timeout = 3000;  // ms, TCP connect; UDP does not use it
  uint32_t reserved = 0;
  int32_t reason = 0;     // copied into a TCP report record
  bool report = true;     // a finished TCP detection makes a report record
  std::vector<VexoDetectPayload> payloads;  // empty: connect only (TCP) / no exchange (UDP)
};

// An HTTP detection request.
struct VexoHttpDetectRequest {
  std::string url;
  bool resolve = false;   // true: resolve the URL's host; false: send to `ip`
  std::string ip;
  uint32_t port = 0;      // part of the key with `resolve`; otherwise only logged
  uint32_t timeout = 3000;  // carried, not read
  uint32_t number = 0;      // carried, not read
  std::string text;         // carried, not read
  bool body = true;       // POST the JSON body instead of a GET
  bool report = true;     // a finished detection makes a report record
};

struct VexoNetDetectResult {
  uint32_t seq = 0;
  int32_t code = 0;
  std::string ip;         // TCP, UDP: the target as given; HTTP: the address used
  uint32_t port = 0;      // TCP, UDP: the request's port; HTTP: 443 / 80
  int64_t cost = 0;       // ms; TCP: connect time; HTTP: end - begin; UDP: 0
  std::string text1;      // never filled
  std::string text2;      // never filled
  int64_t begin = 0;      // ms since 1970
  int64_t end = 0;
  int64_t dns_begin = 0;
  int64_t dns_end = 0;
  std::vector<VexoDetectSample> samples;
};

struct VexoDetectReportInfo {
  int32_t kind = 0;       // 0 TCP, 1 HTTP
  int32_t reason = 0;     // TCP: the request's reason; HTTP: 0
  int32_t code = 0;
  std::string host;       // TCP: the key; HTTP: the URL
  std::string ip;
  uint32_t port = 0;
  int64_t begin = 0;
  int64_t end = 0;
  int64_t dns_begin = 0;
  int64_t dns_end = 0;
};

}  // namespace VEXO::CONNECTION

using QCNetDetectResultCallback =
    std::function<void(std::shared_ptr<VEXO::CONNECTION::VexoNetDetectResult>)>;
using QCNetDetectReportCallback =
    std::function<void(std::shared_ptr<VEXO::CONNECTION::VexoDetectReportInfo>)>;

class QCNetDetectImpl {
 public:
  enum Kind { kTcp = 0, kHttp = 1, kUdp = 2 };

  QCNetDetectImpl();
  ~QCNetDetectImpl();
  QCNetDetectImpl(const QCNetDetectImpl&) = delete;
  QCNetDetectImpl& operator=(const QCNetDetectImpl&) = delete;

  void SetSelf(const std::weak_ptr<QCNetDetectImpl>& self) { self_ = self; }

  int Init();
  void Uninit();
  void SetReportCallback(QCNetDetectReportCallback callback);
  uint32_t StartHttpDetect(const VEXO::CONNECTION::VexoHttpDetectRequest& request,
                           QCNetDetectResultCallback callback);
  uint32_t StartTcpDetect(const VEXO::CONNECTION::VexoNetDetectRequest& request,
                          QCNetDetectResultCallback callback);
  uint32_t StartUdpDetect(const VEXO::CONNECTION::VexoNetDetectRequest& request,
                          QCNetDetectResultCallback callback);
  void StopDetect(Kind kind, uint32_t seq);

 private:
  struct Entry {
    uint32_t seq = 0;
    QCNetDetectResultCallback callback;
    std::shared_ptr<void> detector;  // owned: removing the entry ends the detection
    bool report = false;
    int32_t reason = 0;
    std::string url;  // HTTP
  };
  using Table = std::map<std::string, std::shared_ptr<Entry>>;

  void Post(std::function<void(QCNetDetectImpl*)> fn);
  void CheckThread() const;
  Table& TableOf(Kind kind);
  // Puts a new entry under `key`, or answers a repeat; null for a repeat.
  std::shared_ptr<Entry> Admit(Kind kind, const std::string& key, uint32_t seq,
                               QCNetDetectResultCallback callback);
  void AdmitProbe(Kind kind, const VEXO::CONNECTION::VexoNetDetectRequest& request, uint32_t seq,
                  QCNetDetectResultCallback callback);
  void AdmitHttp(const VEXO::CONNECTION::VexoHttpDetectRequest& request, uint32_t seq,
                 QCNetDetectResultCallback callback);
  QCNetDetectCompletion CompletionFor(Kind kind, const std::string& key);
  // Ends the detection of `seq` under `key` with `code` and the detector's
  // record (null when it never ran).
  void Complete(Kind kind, const std::string& key, uint32_t seq, int32_t code,
                std::shared_ptr<QCNetDetectData> data);
  void Clear();

  std::weak_ptr<QCNetDetectImpl> self_;
  std::shared_ptr<QCNetTaskHolder> holder_;
  Table tcp_;
  Table http_;
  Table udp_;
  QCNetDetectReportCallback report_callback_;
};

class QCNetDetect {
 public:
  // Made on first use and kept for the life of the process.
  static std::shared_ptr<QCNetDetect> GetInstance();

  // Registers the service as a user of "net" ("init"); 0.
  int Init() { return impl_->Init(); }
  // Drops every detection and the report callback uncalled and leaves "net".
  void Uninit() { impl_->Uninit(); }
  void SetReportCallback(QCNetDetectReportCallback callback) {
    impl_->SetReportCallback(std::move(callback));
  }
  // The sequence number, or 0 when refused: an empty URL (HTTP; an empty
  // callback is accepted), an empty target, port 0 or an empty callback
  // (TCP, UDP).
  uint32_t StartHttpDetect(const VEXO::CONNECTION::VexoHttpDetectRequest& request,
                           QCNetDetectResultCallback callback) {
    return impl_->StartHttpDetect(request, std::move(callback));
  }
  uint32_t StartTcpDetect(const VEXO::CONNECTION::VexoNetDetectRequest& request,
                          QCNetDetectResultCallback callback) {
    return impl_->StartTcpDetect(request, std::move(callback));
  }
  uint32_t StartUdpDetect(const VEXO::CONNECTION::VexoNetDetectRequest& request,
                          QCNetDetectResultCallback callback) {
    return impl_->StartUdpDetect(request, std::move(callback));
  }
  // End the detection with that number without a result; unknown: nothing.
  void StopHttpDetect(uint32_t seq) { impl_->StopDetect(QCNetDetectImpl::kHttp, seq); }
  void StopTcpDetect(uint32_t seq) { impl_->StopDetect(QCNetDetectImpl::kTcp, seq); }
  void StopUdpDetect(uint32_t seq) { impl_->StopDetect(QCNetDetectImpl::kUdp, seq); }

 private:
  QCNetDetect();
  std::shared_ptr<QCNetDetectImpl> impl_;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_QC_NET_DETECT_H_
