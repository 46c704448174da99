// The HTTP module's implementation: every HTTP(S) transfer of the process on
// one libcurl multi handle, driven by the IO task thread "hc" through its
// event set (sockets) and a one-shot timer (libcurl's time-out).
//
// A request is a build function and a completion. Each attempt makes a new
// QCHttpClient on "hc" and calls the build function with it; the function
// configures the client through the facade's per-client operations (qc_http.h)
// and ends with HttpGet, HttpPost or HttpReq, which check the frequency limit
// and note the URL. The address choice then resolves the host through the
// DNS module: on "hc" when the DNS cache holds every answer it needs
// (QCDNS::ResolveFromCache), otherwise off "hc", on a pool thread
// (QCDNS::Resolve may take its whole time budget; first attempts to a host
// whose resolve is already on the pool wait for its answer instead of
// taking a thread each), and continues on "hc" in
// both cases: the attempt is pinned to one resolved
// address, a backup domain or a backup address, and only then is the handle
// added to the multi handle. When a transfer ends, its outcome goes to the
// DNS module (QCDNS::UpdateIpState), a network failure may start a probe of a
// backup domain, and the request is tried again or completed.
//
// Every request is completed exactly once, on "hc": with its result, or with
// kHttpCancelled when the module stops before it finished.
//
// Thread rule: the public operations below the "any thread" mark may be
// called from any thread and only post to "hc"; everything else (build
// functions, per-client operations, the multi handle, the tables, the timer,
// completions) runs on "hc" only, checked with VEXO_DCHECK_RUN_ON(task). No
// lock: the tables are confined to "hc"; the running flag is atomic.
#ifndef VEXO_KERNEL_MODULES_HTTP_HTTP_IMPL_H_
#define VEXO_KERNEL_MODULES_HTTP_HTTP_IMPL_H_

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings/strutf8.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/dns/dns_records.h"
#include "kernel/modules/dns/http_context.h"
#include "kernel/modules/http/http_client.h"
#include "kernel/modules/http/http_records.h"

class CVEXOTaskIO;
class QCNetTaskHolder;
class QCNetMonitor;

using QCHttpBuildFunction = std::function<uint32_t(uint32_t, std::shared_ptr<QCHttpClient>)>;
using QCHttpCompletion = std::function<void(std::shared_ptr<VEXO::CONNECTION::HttpContext>)>;

// The URL an attempt is to fetch, noted by HttpGet/HttpPost/HttpReq and
// routed once the build function returned.
struct QCHttpPendingRoute {
  enum Method { kGet, kPost, kReq };
  Method method = kGet;
  std::string url;
  std::string body;
  std::string domain;
  bool https = false;
  uint16_t urlPort = 0;
};

// What the resolving step of the address choice decided (made off "hc").
struct QCHttpRoutePlan {
  std::vector<QCDNSResult> results;  // appended to the statistics' DNS results
  bool useBackupDomain = false;
  std::string backDomain;
  bool resetIndex = false;
  // The last attempt goes to the backup ip of this result.
  bool useBackupIp = false;
  QCDNSResult backupIpResult;
};

// The accepted calls to one URL (without its query) of the last 60 s,
// wall-clock ms in call order; `ordered` is false once the clock stepped
// back and the stamps are no longer ascending.
struct QCHttpFrequencyStamps {
  std::deque<uint64_t> stamps;
  bool ordered = true;
};

struct QCHttpRequestInfo {
  uint32_t requestId = 0;
  uint32_t retryCount = 0;  // attempts started
  QCHttpRequestOptions options;
  QCHttpBuildFunction build;
  QCHttpCompletion completion;
  std::shared_ptr<QCHttpClient> client;
  uint32_t addressIndex = 0;
  std::shared_ptr<VEXO::CONNECTION::HttpContext> context;
  // Module state of the current attempt.
  QCHttpAttempt attempt;
  std::shared_ptr<QCHttpPendingRoute> route;
  std::string effectiveUrl;
  bool inMulti = false;
  bool done = false;
};
using QCHttpRequestPtr = std::shared_ptr<QCHttpRequestInfo>;

// What the module hands the probe of a backup domain: an HTTP detection of
// `url`, resolved through the DNS module, without a body, reported, without
// a result callback.
struct QCHttpDetectTarget {
  std::string url;
};

namespace VEXO::CONNECTION {

class HttpImpl : public CVEXOTimer, public QCHttpClientListener {
 public:
  HttpImpl();
  ~HttpImpl() override;
  HttpImpl(const HttpImpl&) = delete;
  HttpImpl& operator=(const HttpImpl&) = delete;

  // --- any thread ---
  int Init();
  void Uninit();
  uint32_t SendRequest(QCHttpBuildFunction build, QCHttpCompletion completion,
                       const QCHttpRequestOptions& options);
  bool SendRequestWithId(uint32_t id, QCHttpBuildFunction build, QCHttpCompletion completion,
                         const QCHttpRequestOptions& options);
  void SetCertTime(uint64_t server_time_s, bool trusted);
  void SetFrequentLimit(uint32_t limit);
  uint32_t SetRootCert(const std::string& pem);
  bool running() const { return running_.load(); }
  CVEXOTaskIO* task() const { return task_; }

  // --- "hc" only: the per-client operations (results: QCHttpCode) ---
  uint32_t AddHeader(const std::shared_ptr<QCHttpClient>& client, const std::string& line);
  uint32_t SetContentType(const std::shared_ptr<QCHttpClient>& client, const std::string& type);
  uint32_t SetUserAgent(const std::shared_ptr<QCHttpClient>& client, const std::string& agent);
  uint32_t SetMaxSendSpeed(const std::shared_ptr<QCHttpClient>& client, int32_t speed);
  uint32_t SetVerifyCert(const std::shared_ptr<QCHttpClient>& client, bool verify);
  uint32_t AddFormData(const std::shared_ptr<QCHttpClient>& client, const std::string& name,
                       const std::string& data);
  uint32_t AddFormFile(const std::shared_ptr<QCHttpClient>& client, const std::string& name,
                       const std::string& remote_name, const std::string& path);
  uint32_t HttpGet(const std::shared_ptr<QCHttpClient>& client, const std::string& url);
  uint32_t HttpPost(const std::shared_ptr<QCHttpClient>& client, const std::string& url);
  uint32_t HttpReq(const std::shared_ptr<QCHttpClient>& client, const std::string& url,
                   const std::string& body);

  // "hc": the trusted roots and the check time the clients use.
  bool GetRootCert(vexo::strutf8& out) const;
  uint64_t GetCertCheckTime() const;

  // The frequency check (on "hc"); true: refused.
  bool IsFrequentLimited(const std::string& url);

  // For tests: the multi handle and the number of transfers in the running
  // table (read on "hc").
  CURLM* multi_for_test() const { return multi_; }
  size_t running_count_for_test() const { return running_table_.size(); }

  // Who probes a backup domain. The network detection service installs
  // itself here when it is made (the detection service builds on this
  // module, so the module cannot call it directly); until then, or after an
  // empty starter, a probe is skipped with a log line. Any thread.
  using DetectStarter = std::function<void(const QCHttpDetectTarget&)>;
  void SetDetectStarter(DetectStarter starter);

 private:
  // CVEXOTimer.
  void OnTimer(uint32_t timer_id) override;
  // QCHttpClientListener.
  void OnSocketWritable(CURL* easy, vexosocket_t socket) override;
  void OnSocketReadable(CURL* easy, vexosocket_t socket) override;
  void OnSocketError(CURL* easy, vexosocket_t socket) override;

  static int SocketCallback(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int TimerCallback(CURLM* multi, long timeout_ms, void* self);
  void CreateMulti();
  void SocketAction(CURL* easy, curl_socket_t s, int mask);
  void Drain();
  void FinishTransfer(CURL* easy, int code);
  void OnTransferDone(int code, const QCHttpRequestPtr& request);
  void CollectData(int code, const QCHttpRequestPtr& request);
  void Complete(const QCHttpRequestPtr& request);
  void ForceNewConnection();
  void Teardown();

  void PostRequest(const QCHttpRequestPtr& request);
  void ExecuteRequest(const QCHttpRequestPtr& request, uint64_t queue_time);
  QCHttpRequestPtr FindRequest(const std::shared_ptr<QCHttpClient>& client) const;
  uint32_t NoteRoute(const std::shared_ptr<QCHttpClient>& client, const char* tag,
                     QCHttpPendingRoute route);
  void RouteAttempt(const QCHttpRequestPtr& request);
  void ContinueAttempt(const QCHttpRequestPtr& request, const QCHttpRoutePlan& plan);
  // The first attempts that waited for the resolve behind `followers`
  // continue, on the cached answer or else on that resolve's `plan`.
  void ReleaseFollowers(const std::string& key,
                        const std::shared_ptr<std::vector<QCHttpRequestPtr>>& followers,
                        const QCHttpRoutePlan& plan);
  void StartTransfer(const QCHttpRequestPtr& request);
  // Steps 6 to 8 of the address choice: pins the client; the code and the
  // effective URL.
  uint32_t PinAddress(const QCHttpRequestPtr& request, const QCHttpPendingRoute& route,
                      const QCHttpRoutePlan& plan, std::string* effective_url);
  void SetIp(const QCHttpRequestPtr& request, const std::string& ip, int32_t family, uint16_t port);
  void UpdateDnsResult(int code, const QCHttpRequestPtr& request);
  void RebuildRootStore();

  CVEXOTaskIO* task_;
  std::shared_ptr<QCNetTaskHolder> holder_;
  CURLM* multi_ = nullptr;
  std::map<CURL*, QCHttpRequestPtr> running_table_;
  std::map<std::string, std::shared_ptr<QCHttpFrequencyStamps>> frequency_table_;
  // First attempts waiting for a resolve on the pool, by host and scheme
  // (one resolve per host at a time).
  std::map<std::string, std::shared_ptr<std::vector<QCHttpRequestPtr>>> resolving_;
  std::string root_cert_;
  struct x509_store_st* root_store_ = nullptr;
  std::atomic<bool> running_{false};
  bool force_new_ = false;
  uint32_t frequency_limit_ = 60;
  int64_t cert_time_offset_ = 0;
  bool trusted_ = false;
  std::vector<CURL*> failed_sockets_;  // handles whose socket could not be watched
  std::shared_ptr<QCNetMonitor> net_monitor_;
  uint32_t delegate_id_ = 0;
  std::mutex detect_lock_;
  DetectStarter detect_starter_;  // under detect_lock_
};

}  // namespace VEXO::CONNECTION

using QCHttpImpl = VEXO::CONNECTION::HttpImpl;

// Resolving step of the address choice, for the attempt after `retry_count`
// started ones; `last` is the statistics' last DNS result (null: none). With
// `cache_only` it reads only the DNS cache (QCDNS::ResolveFromCache), never
// blocks, and returns false, leaving `out` alone, when an answer it needs is
// not there. Otherwise it calls QCDNS::Resolve, which may block up to 2000 ms
// per resolve (so it runs on a pool thread), and returns true. Any thread.
bool QCHttpPlanRoute(uint32_t request_id, const std::string& domain, bool https,
                     uint32_t retry_count, uint32_t max_retry_count, const QCDNSResult* last,
                     bool cache_only, QCHttpRoutePlan* out);

// `url` with its host part replaced by `host` (libcurl's URL parser); `url`
// unchanged when it does not parse. Any thread.
std::string QCHttpReplaceHost(const std::string& url, const std::string& host);

// The URL as logged: without its query. Any thread.
std::string QCHttpLogUrl(const std::string& url);

#endif  // VEXO_KERNEL_MODULES_HTTP_HTTP_IMPL_H_
