/*
 * Keeps the detection service's bookkeeping on the "net" task. Each Start call checks its
 * arguments on the caller's thread, draws a sequence number and posts AdmitProbe or AdmitHttp,
 * which put an Entry in its kind's table and start the detector it owns. The completion that
 * CompletionFor binds to the kind and key leads to Complete, which checks the seq, builds the
 * result, calls the callback, may hand out a report and erases the entry. StopDetect and Clear end
 * detections by dropping entries, which releases the table's hold on their detectors.
 */
#include "kernel/modules/net-detect/qc_net_detect.h"

#include <utility>

#include "base/log/conn_log.h"
#include "base/net/conn_utility.h"
#include "base/thread/task_io.h"
#include "kernel/modules/http/qc_http.h"
#include "kernel/modules/net-detect/net_detect_http.h"
#include "kernel/modules/net-detect/net_detect_tcp.h"
#include "kernel/modules/net-detect/net_detect_udp.h"
#include "platform/thread_check.h"

using VEXO::CONNECTION::VexoDetectReportInfo;
using VEXO::CONNECTION::VexoHttpDetectRequest;
using VEXO::CONNECTION::VexoNetDetectRequest;
using VEXO::CONNECTION::VexoNetDetectResult;

#define DETECT_LOG(level, ...) ConnLogf(level, "QCNetDetectImpl", "NetDetect", __LINE__, __VA_ARGS__)

namespace {

// "example.org" and 443 give "example.org:443"; HttpKey also uses this format for resolved HTTP
// requests.
std::string ProbeKey(const std::string& target, uint32_t port) {
  return target + ":" + std::to_string(port);
}

// Without resolve, two requests for the same URL count as repeats even when their ip or port
// differ.
std::string HttpKey(const VexoHttpDetectRequest& request) {
  return request.resolve ? ProbeKey(request.url, request.port) : request.url;
}

}  // namespace

QCNetDetectImpl::QCNetDetectImpl() : holder_(QCNetTaskHolder::GetInstance()) {}

QCNetDetectImpl::~QCNetDetectImpl() = default;

// Checks only in DCHECK builds; otherwise this does nothing.
void QCNetDetectImpl::CheckThread() const {
#if VEXO_DCHECK_IS_ON()
  CVEXOTaskBase* net = holder_->GetNetTask();
  VEXO_DCHECK_RUN_ON(net);
#endif
}

void QCNetDetectImpl::Post(std::function<void(QCNetDetectImpl*)> fn) {
  // Weak, so a task that runs after the impl is gone is skipped instead of touching freed memory.
  std::weak_ptr<QCNetDetectImpl> weak = self_;
  holder_->AsyncRun(
      [weak, fn = std::move(fn)] {
        if (std::shared_ptr<QCNetDetectImpl> self = weak.lock()) fn(self.get());
      },
      holder_->GetNetTask(), 2);
}

int QCNetDetectImpl::Init() {
  DETECT_LOG(kConnLogInfo, "init");
  holder_->AddUser(QCNetTaskHolder::kNetDetect);
  return 0;
}

void QCNetDetectImpl::Uninit() {
  DETECT_LOG(kConnLogInfo, "uninit");
  // Clear runs later on "net", after every task posted before it, because posts keep their order.
  Post([](QCNetDetectImpl* self) {
    DETECT_LOG(kConnLogInfo, "uninit exec");
    self->Clear();
  });
  holder_->RemoveUser(QCNetTaskHolder::kNetDetect);
}

void QCNetDetectImpl::Clear() {
  CheckThread();
  // Moved out first: a detector going away must not find a half-cleared table.
  Table tcp = std::move(tcp_);
  Table http = std::move(http_);
  Table udp = std::move(udp_);
  // A moved-from std::map is valid but unspecified, so the clear calls guarantee empty tables. The
  // moved-out tables are destroyed at return, ending their detectors.
  tcp_.clear();
  http_.clear();
  udp_.clear();
  report_callback_ = nullptr;
}

void QCNetDetectImpl::SetReportCallback(QCNetDetectReportCallback callback) {
  // The assignment is posted because Complete reads report_callback_ on "net".
  Post([callback = std::move(callback)](QCNetDetectImpl* self) mutable {
    self->CheckThread();
    self->report_callback_ = std::move(callback);
  });
}

uint32_t QCNetDetectImpl::StartHttpDetect(const VexoHttpDetectRequest& request,
                                          QCNetDetectResultCallback callback) {
  // An empty callback is allowed here, unlike TCP and UDP; the backup-domain probe passes none.
  if (request.url.empty()) {
    DETECT_LOG(kConnLogError, "start http detect. url is empty");
    return 0;
  }
  // The number is returned before admission on "net". A repeat is therefore reported only through
  // the callback, and with a null HTTP callback it is not reported at all.
  const uint32_t seq = QCUtility::NextSeq();
  DETECT_LOG(kConnLogInfo, "start http detect. target:%s, seq:%u", request.url.c_str(), seq);
  Post([request, callback = std::move(callback), seq](QCNetDetectImpl* self) mutable {
    self->AdmitHttp(request, seq, std::move(callback));
  });
  return seq;
}

uint32_t QCNetDetectImpl::StartTcpDetect(const VexoNetDetectRequest& request,
                                         QCNetDetectResultCallback callback) {
  if (request.target.empty() || request.port == 0) {
    DETECT_LOG(kConnLogError, "start tcp detect failed. target or port invalid");
    return 0;
  }
  if (!callback) {
    DETECT_LOG(kConnLogError, "start tcp detect failed. callback is null");
    return 0;
  }
  const uint32_t seq = QCUtility::NextSeq();
  DETECT_LOG(kConnLogInfo, "start tcp detect. seq:%u, target:%s, port:%d", seq,
             request.target.c_str(), static_cast<int>(request.port));
  Post([request, callback = std::move(callback), seq](QCNetDetectImpl* self) mutable {
    self->AdmitProbe(kTcp, request, seq, std::move(callback));
  });
  return seq;
}

uint32_t QCNetDetectImpl::StartUdpDetect(const VexoNetDetectRequest& request,
                                         QCNetDetectResultCallback callback) {
  if (request.target.empty() || request.port == 0) {
    DETECT_LOG(kConnLogError, "start udp detect failed. invalid param. target:%s, port:%d",
               request.target.c_str(), static_cast<int>(request.port));
    return 0;
  }
  if (!callback) {
    DETECT_LOG(kConnLogError, "start udp detect failed. callback is nullptr");
    return 0;
  }
  const uint32_t seq = QCUtility::NextSeq();
  DETECT_LOG(kConnLogInfo, "start udp detect. target:%s, port:%d, seq:%u", request.target.c_str(),
             static_cast<int>(request.port), seq);
  Post([request, callback = std::move(callback), seq](QCNetDetectImpl* self) mutable {
    self->AdmitProbe(kUdp, request, seq, std::move(callback));
  });
  return seq;
}

// Any Kind other than kTcp or kHttp selects udp_.
QCNetDetectImpl::Table& QCNetDetectImpl::TableOf(Kind kind) {
  return kind == kTcp ? tcp_ : kind == kHttp ? http_ : udp_;
}

std::shared_ptr<QCNetDetectImpl::Entry> QCNetDetectImpl::Admit(
    Kind kind, const std::string& key, uint32_t seq, QCNetDetectResultCallback callback) {
  CheckThread();
  Table& table = TableOf(kind);
  if (table.count(key) != 0) {
    // Default value for the TCP branch; the other two branches overwrite it.
    int32_t code = kDetectTcpRepeat;
    if (kind == kHttp) {
      DETECT_LOG(kConnLogInfo, "skip repeated http detect. seq:%u, key:%s", seq, key.c_str());
      code = kDetectHttpRepeat;
    } else if (kind == kTcp) {
      DETECT_LOG(kConnLogInfo, "already have the request %s", key.c_str());
    } else {
      DETECT_LOG(kConnLogInfo, "skip repeated udp detect. seq:%u, key:%s", seq, key.c_str());
      code = kDetectUdpRepeat;
    }
    if (callback) {
      auto result = std::make_shared<VexoNetDetectResult>();
      result->seq = seq;
      result->code = code;
      callback(result);
    }
    return nullptr;
  }
  auto entry = std::make_shared<Entry>();
  entry->seq = seq;
  entry->callback = std::move(callback);
  // The key was absent, so this inserts a fresh entry and replaces nothing.
  table[key] = entry;
  return entry;
}

QCNetDetectCompletion QCNetDetectImpl::CompletionFor(Kind kind, const std::string& key) {
  std::weak_ptr<QCNetDetectImpl> weak = self_;
  // The HTTP completion hops to "net"; the TCP and UDP ones call Complete directly, so they must
  // already arrive on "net" to pass CheckThread.
  if (kind == kHttp) {
    // Arrives on "hc" (or inside Start): always moved to "net".
    return [weak, key](std::shared_ptr<QCNetDetectData> data) {
      if (std::shared_ptr<QCNetDetectImpl> self = weak.lock()) {
        self->Post([key, data](QCNetDetectImpl* impl) {
          // data->seq is the detector's own number; Complete drops it if the entry under the key
          // now belongs to a later detection.
          impl->Complete(kHttp, key, data->seq, data->code, data);
        });
      }
    };
  }
  return [weak, kind, key](std::shared_ptr<QCNetDetectData> data) {
    if (std::shared_ptr<QCNetDetectImpl> self = weak.lock()) {
      self->Complete(kind, key, data->seq, data->code, data);
    }
  };
}

void QCNetDetectImpl::AdmitProbe(Kind kind, const VexoNetDetectRequest& request, uint32_t seq,
                                 QCNetDetectResultCallback callback) {
  const std::string key = ProbeKey(request.target, request.port);
  std::shared_ptr<Entry> entry = Admit(kind, key, seq, std::move(callback));
  if (!entry) return;
  // UDP entries never report, even when request.report is true.
  entry->report = kind == kTcp && request.report;
  entry->reason = request.reason;
  bool started = false;
  // The admission keeps the detector alive until Start returned: a
  // completion during Start removes the entry.
  if (kind == kTcp) {
    auto detector = std::make_shared<QCNetDetectTCP>();
    entry->detector = detector;
    started = detector->Start(seq, request.target, request.port, request.resolve, request.timeout,
                              request.payloads, CompletionFor(kind, key));
  } else {
    auto detector = std::make_shared<QCNetDetectUDP>();
    entry->detector = detector;
    started = detector->Start(seq, request.target, request.port, request.resolve, request.timeout,
                              request.payloads, CompletionFor(kind, key));
  }
  // If the detector already completed during Start, the entry is gone and this Complete returns
  // without a second result. Otherwise the callback gets the seq and kDetectRefused with no data,
  // so no report is made.
  if (!started) Complete(kind, key, seq, kDetectRefused, nullptr);
}

void QCNetDetectImpl::AdmitHttp(const VexoHttpDetectRequest& request, uint32_t seq,
                                QCNetDetectResultCallback callback) {
  const std::string key = HttpKey(request);
  std::shared_ptr<Entry> entry = Admit(kHttp, key, seq, std::move(callback));
  if (!entry) return;
  entry->report = request.report;
  entry->url = request.url;
  auto detector = std::make_shared<QCNetDetectHttp>();
  entry->detector = detector;
  if (!detector->Start(seq, request.url, request.resolve, request.ip, request.port, request.body,
                       CompletionFor(kHttp, key))) {
    // As for the probes, a null record here means no report.
    Complete(kHttp, key, seq, kDetectHttpNotStarted, nullptr);
  }
}

void QCNetDetectImpl::Complete(Kind kind, const std::string& key, uint32_t seq, int32_t code,
                               std::shared_ptr<QCNetDetectData> data) {
  CheckThread();
  Table& table = TableOf(kind);
  auto it = table.find(key);
  // Gone (stopped, uninitialised, completed), or a later detection of the
  // same key: not this one's result.
  if (it == table.end() || it->second->seq != seq) return;
  std::shared_ptr<Entry> entry = it->second;
  if (kind == kHttp) {
    DETECT_LOG(kConnLogInfo, "Notify HTTP Detect Result. detectUrl:%s, error:%d",
               entry->url.c_str(), code);
  } else if (kind == kTcp) {
    DETECT_LOG(kConnLogInfo, "notify tcp detect result. key:%s, error:%d", key.c_str(), code);
  } else {
    DETECT_LOG(kConnLogInfo, "notify udp detect result. key %s, error %d", key.c_str(), code);
  }
  auto result = std::make_shared<VexoNetDetectResult>();
  result->seq = seq;
  result->code = code;
  if (data) {
    result->ip = data->ip;
    result->port = data->port;
    result->begin = data->begin;
    result->end = data->end;
    result->dns_begin = data->dns_begin;
    result->dns_end = data->dns_end;
    // Moved out of the shared record, so its samples are empty afterwards.
    result->samples = std::move(data->samples);
    // begin 1000 and end 1250 give an HTTP cost of 250 ms.
    result->cost = kind == kTcp ? static_cast<int64_t>(data->connect_time)
                   : kind == kHttp ? data->end - data->begin
                                   : 0;
  }
  if (entry->callback) entry->callback(result);
  // A detection that never ran has no data and is never reported.
  if (entry->report && report_callback_ && data) {
    auto report = std::make_shared<VexoDetectReportInfo>();
    // UDP entries have report false, so only TCP (0) and HTTP (1) arrive here.
    report->kind = kind == kTcp ? 0 : 1;
    report->reason = kind == kTcp ? entry->reason : 0;
    report->code = code;
    report->host = kind == kTcp ? key : entry->url;
    report->ip = result->ip;
    report->port = result->port;
    report->begin = result->begin;
    report->end = result->end;
    report->dns_begin = result->dns_begin;
    report->dns_end = result->dns_end;
    report_callback_(report);
  }
  // The callback may have stopped or restarted detections: remove this one
  // only if it is still there.
  auto again = table.find(key);
  if (again != table.end() && again->second == entry) table.erase(again);
}

void QCNetDetectImpl::StopDetect(Kind kind, uint32_t seq) {
  // The tables are keyed by target, so a stop searches linearly for the first entry with this seq.
  // A seq that is not found does nothing.
  Post([kind, seq](QCNetDetectImpl* self) {
    self->CheckThread();
    Table& table = self->TableOf(kind);
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second->seq == seq) {
        // Held until the table is consistent again: the detector closes its
        // sockets and timers when it goes.
        std::shared_ptr<Entry> entry = it->second;
        table.erase(it);
        return;
      }
    }
  });
}

QCNetDetect::QCNetDetect() : impl_(std::make_shared<QCNetDetectImpl>()) {
  // Must come before any Post or CompletionFor, since both lock self_.
  impl_->SetSelf(impl_);
  // The HTTP module probes its backup domains through this service.
  std::weak_ptr<QCNetDetectImpl> weak = impl_;
  // The weak capture keeps the HTTP module's starter from keeping the impl alive, and makes it do
  // nothing once the impl is gone.
  QCHttp::GetInstance()->impl()->SetDetectStarter([weak](const QCHttpDetectTarget& target) {
    std::shared_ptr<QCNetDetectImpl> impl = weak.lock();
    if (!impl) return;
    VexoHttpDetectRequest request;
    request.url = target.url;
    request.resolve = true;
    request.body = false;
    request.report = true;
    // The returned number is discarded, so these probes cannot be stopped individually; only
    // repeats and Uninit affect them.
    impl->StartHttpDetect(request, nullptr);
  });
}

std::shared_ptr<QCNetDetect> QCNetDetect::GetInstance() {
  // A heap-allocated shared_ptr that is never freed, so the instance outlives static destruction.
  // Function-local static initialisation is thread-safe in C++11.
  static auto* instance = new std::shared_ptr<QCNetDetect>(new QCNetDetect());
  return *instance;
}
