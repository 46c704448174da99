/*
 * Runs HTTP requests through libcurl's multi interface, with all request state handled on the "hc"
 * task. Public calls from any thread post their work to that task. Each attempt makes a new
 * QCHttpClient and lets the request's build function configure it. When the build asks for a
 * route, the host is resolved on a pool thread and an address is pinned; the handle then joins
 * multi_. libcurl's socket and timer callbacks lead into SocketAction, which drains finished
 * transfers. Each finished transfer is measured, then either retried by posting the request again
 * or ended through Complete, which runs a request's completion once. running_table_, which maps
 * easy handles to requests, is the state every step checks.
 */
#include "kernel/modules/http/http_impl.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/common/qlogger/logger.h"
#include "base/log/log_writer.h"
#include "base/net/conn_utility.h"
#include "base/strings/format_string.h"
#include "base/thread/net_task_holder.h"
#include "base/thread/task_io.h"
#include "base/thread/thread_pool.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/qc_net_monitor.h"

namespace VEXO::CONNECTION {

namespace {

constexpr char kModule[] = "QCHttpImpl";
// This is the id of the one timer that libcurl drives. OnTimer ignores every other id.
constexpr uint32_t kCurlTimer = 100;
// Idle connections kept for reuse, as many as the event set watches.
constexpr int kPooledConnections = kFEventCapacity;

void Log(const char* tag, int level, int line, const std::string& text) {
  QCWriteLog(MakeLogTags(tag), level, kModule, line, text);
}

void ReqLog(uint32_t id, int level, int line, const std::string& text) {
  // Each line is tagged with the request id, so the lines of one request can be picked out across
  // attempts.
  QCWriteLog(MakeLogTags2("HttpReq", std::to_string(id).c_str()), level, kModule, line, text);
}

double InfoDouble(CURL* easy, CURLINFO info) {
  double v = 0;
  // The return code is not checked, so the result stays 0 when libcurl cannot give the value.
  curl_easy_getinfo(easy, info, &v);
  return v;
}

// The 64-bit forms of libcurl's sizes and speeds; -1 (unknown) stays -1.
double InfoOff(CURL* easy, CURLINFO info) {
  curl_off_t v = 0;
  curl_easy_getinfo(easy, info, &v);
  return static_cast<double>(v);
}

}  // namespace

HttpImpl::HttpImpl()
    : CVEXOTimer(false, nullptr),
      task_(new CVEXOTaskIO("hc", 10, 1)),
      holder_(QCNetTaskHolder::GetInstance()) {
  // Each global init here is paired with the global cleanup in the destructor.
  curl_global_init(CURL_GLOBAL_ALL);
  CreateMulti();
}

HttpImpl::~HttpImpl() {
  StopTimerCalls();
  task_->Shutdown();
  if (multi_ != nullptr) {
    // The callbacks are unset first, so removing the handles below reaches none of this object's
    // callbacks.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [easy, request] : running_table_) {
      if (request->inMulti) curl_multi_remove_handle(multi_, easy);
    }
  }
  running_table_.clear();
  frequency_table_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  // This drops the module's reference. TLS contexts that took the store with set1 keep their own
  // references.
  if (root_store_ != nullptr) X509_STORE_free(root_store_);
  curl_global_cleanup();
  task_->Release();
}

void HttpImpl::CreateMulti() {
  // Called at construction and again by ForceNewConnection after the old multi handle is cleaned
  // up; each call sets the callbacks and pool size anew.
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpImpl::TimerCallback);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpImpl::SocketCallback);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  // A fixed size for the pool of kept-alive connections. libcurl's default
  // (four per transfer in the multi handle at the moment one ends) shrinks
  // whenever transfers end together, before the requests that follow are
  // added, and then closes pooled connections those requests would reuse.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kPooledConnections));
}

// ---------------------------------------------------------------- any thread

int HttpImpl::Init() {
  // A second Init while running does nothing and returns 0.
  if (running_.load()) return 0;
  if (!task_->IsRunning()) task_->Start();
  SetTask(task_);
  if (!net_monitor_) net_monitor_ = QCNetMonitor::GetInstance();
  // On each network change the callback queues work on the holder, and that work dispatches
  // ForceNewConnection onto task_. The int argument is ignored.
  delegate_id_ = net_monitor_->RegisterDelegate([this](int32_t) {
    holder_->AsyncRun(
        [this] { holder_->GetQueueRunner()->Dispatch([this] { ForceNewConnection(); }, task_); },
        task_, 2);
  });
  running_.store(true);
  Log("Init", kVexoLogInfo, __LINE__, "Init http");
  return 0;
}

void HttpImpl::Uninit() {
  // Stopped already: nothing to tear down (a second teardown would wait on
  // the stopped task and run at the next start).
  if (!running_.exchange(false)) return;
  // Teardown is queued on the task before the task stops. Requests still in flight end there with
  // the cancel code.
  holder_->AsyncRun([this] { Teardown(); }, task_, 2);
  if (net_monitor_) {
    net_monitor_->UnregisterDelegate(delegate_id_);
    net_monitor_.reset();
  }
  Log("Init", kVexoLogInfo, __LINE__, "stop thread");
  const uint64_t start = GetMonotonicMs();
  task_->Stop();
  Log("Init", kVexoLogInfo, __LINE__,
      FormatString("stop thread done. time comsumed:%llu",
                   static_cast<unsigned long long>(GetMonotonicMs() - start)));
}

uint32_t HttpImpl::SendRequest(QCHttpBuildFunction build, QCHttpCompletion completion,
                               const QCHttpRequestOptions& options) {
  // A request that is refused returns 0; a request that is accepted returns its id, and its
  // completion runs later on "hc".
  if (!running_.load()) return 0;
  if (!build || !completion) {
    Log("HttpReq", kVexoLogError, __LINE__, "req or rsp is nullptr");
    return 0;
  }
  const uint32_t id = QCUtility::NextSeq();
  SendRequestWithId(id, std::move(build), std::move(completion), options);
  return id;
}

bool HttpImpl::SendRequestWithId(uint32_t id, QCHttpBuildFunction build,
                                 QCHttpCompletion completion, const QCHttpRequestOptions& options) {
  // A true result only means the request was queued. Its outcome arrives through the completion.
  if (!running_.load()) return false;
  if (!build || !completion) {
    Log("HttpReq", kVexoLogError, __LINE__, "req or rsp is nullptr");
    return false;
  }
  auto request = std::make_shared<QCHttpRequestInfo>();
  request->requestId = id;
  request->options = options;
  request->build = std::move(build);
  request->completion = std::move(completion);
  request->context = std::make_shared<HttpContext>();
  request->context->requestId = id;
  request->context->statistics = std::make_shared<QCHttpStatistics>();
  PostRequest(request);
  return true;
}

void HttpImpl::SetCertTime(uint64_t server_time_s, bool trusted) {
  if (!running_.load()) return;
  holder_->AsyncRun(
      [this, server_time_s, trusted] {
        // Once a trusted time has set a non-zero offset, an untrusted time is ignored. A trusted
        // time always replaces the offset.
        if (trusted_ && cert_time_offset_ != 0 && !trusted) {
          Log("Config", kVexoLogInfo, __LINE__, "Trusted server time");
          return;
        }
        Log("Config", kVexoLogInfo, __LINE__,
            FormatString("Set cert time. time:%llu, trust:%d",
                         static_cast<unsigned long long>(server_time_s), trusted ? 1 : 0));
        trusted_ = trusted;
        const int64_t now_s = static_cast<int64_t>(GetSystemTimeMs() / 1000);
        // The offset is the server time minus the local clock. For example, server 1000 s and
        // local 990 s give +10, so GetCertCheckTime adds 10 to every later reading. A server time
        // of 0 clears the offset, which turns date checks off.
        cert_time_offset_ = server_time_s == 0 ? 0 : static_cast<int64_t>(server_time_s) - now_s;
      },
      task_, 2);
}

void HttpImpl::SetFrequentLimit(uint32_t limit) {
  if (!running_.load()) return;
  holder_->AsyncRun(
      [this, limit] {
        Log("Config", kVexoLogInfo, __LINE__,
            FormatString("[%s] set frequent limit:%u", "Config", limit));
        frequency_limit_ = limit;
      },
      task_, 2);
}

uint32_t HttpImpl::SetRootCert(const std::string& pem) {
  if (!running_.load()) return kHttpNotRunning;
  // An empty PEM is refused at once. Otherwise the text is copied into the task, so the 0 result
  // comes back before the new store exists.
  if (pem.empty()) {
    Log("Config", kVexoLogError, __LINE__, "Set root cert failed. cert is empty");
    return kHttpInvalidParam;
  }
  holder_->AsyncRun(
      [this, pem] {
        Log("Config", kVexoLogInfo, __LINE__, "Set root cert");
        root_cert_ = pem;
        RebuildRootStore();
      },
      task_, 2);
  return 0;
}

// ---------------------------------------------------------------- roots, time

void HttpImpl::RebuildRootStore() {
  VEXO_DCHECK_RUN_ON(task_);
  // The old store is released first. An empty root_cert_ therefore leaves root_store_ null, and
  // clients then keep libcurl's own CA settings.
  if (root_store_ != nullptr) X509_STORE_free(root_store_);
  root_store_ = nullptr;
  if (root_cert_.empty()) return;
  const uint64_t t0 = GetSystemTimeMs();
  BIO* bio = BIO_new_mem_buf(root_cert_.data(), static_cast<int>(root_cert_.size()));
  if (bio == nullptr) {
    Log("Config", kVexoLogError, __LINE__, "CURLSSLCtxCallback bio is null");
    return;
  }
  root_store_ = X509_STORE_new();
  const uint64_t t1 = GetSystemTimeMs();
  int count = 0;
  // Certificates are read until PEM_read_bio_X509 fails, which also happens at the end of the
  // text. X509_STORE_add_cert takes its own reference, so each certificate is freed right away. A
  // failed add stops the loop but keeps the certificates added so far.
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      Log("Config", kVexoLogInfo, __LINE__, "CURLSSLCtxCallback PEM read bio x509 return null");
      break;
    }
    const int added = X509_STORE_add_cert(root_store_, cert);
    X509_free(cert);
    if (added != 1) {
      Log("Config", kVexoLogError, __LINE__, "CURLSSLCtxCallback error adding certificate");
      break;
    }
    ++count;
  }
  BIO_free(bio);
  const uint64_t t2 = GetSystemTimeMs();
  Log("Config", kVexoLogInfo, __LINE__,
      FormatString("CURLSSLCtxCallback certificate added, ca count: %d, consume time load: %llu "
                   "ms, add: %llu ms, total: %llu ms",
                   count, static_cast<unsigned long long>(t1 - t0),
                   static_cast<unsigned long long>(t2 - t1),
                   static_cast<unsigned long long>(t2 - t0)));
}

bool HttpImpl::GetRootCert(vexo::strutf8& out) const {
  out = "";
  if (root_cert_.empty()) return false;
  out = root_cert_.c_str();
  return true;
}

uint64_t HttpImpl::GetCertCheckTime() const {
  // An offset of 0 means no check time. A negative sum is clamped to 0, which also turns date
  // checks off in the client.
  if (cert_time_offset_ == 0) return 0;
  const int64_t t = static_cast<int64_t>(GetSystemTimeMs() / 1000) + cert_time_offset_;
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// ---------------------------------------------------------------- attempts

void HttpImpl::PostRequest(const QCHttpRequestPtr& request) {
  // Low-priority requests go to task priority 1 and all others to 2.
  const int priority = request->options.lowPriority ? 1 : 2;
  ReqLog(request->requestId, kVexoLogInfo, __LINE__, FormatString("begin. priority:%d", priority));
  // Only the first attempt records this time as the context's start time; see ExecuteRequest.
  const uint64_t queued = GetSystemTimeMs();
  holder_->AsyncRun([this, request, queued] { ExecuteRequest(request, queued); }, task_, priority);
}

void HttpImpl::ExecuteRequest(const QCHttpRequestPtr& request, uint64_t queue_time) {
  VEXO_DCHECK_RUN_ON(task_);
  // A request queued before the module stopped ends with the cancel code.
  if (!running_.load()) {
    // Queued before the module stopped: ends with the cancel code.
    request->context->httpCode = kHttpCancelled;
    Complete(request);
    return;
  }
  // Each attempt gets a new client. Assigning request->client below releases the client of the
  // previous attempt.
  auto client = std::make_shared<QCHttpClient>(force_new_);
  client->SetListener(this);
  client->Reset();
  ReqLog(request->requestId, kVexoLogInfo, __LINE__,
         FormatString("enter. handle:%p.", static_cast<void*>(client->easy())));
  // The handle is registered before build runs, so ContinueAttempt and the callbacks can find the
  // request.
  running_table_[client->easy()] = request;
  request->inMulti = false;
  // The route and effective URL of an earlier attempt are cleared. After this, only build can set
  // route, and a set route means the host must be resolved and pinned first.
  request->route.reset();
  request->effectiveUrl.clear();
  // The providers read root_cert_, root_store_ and the offset each time they are called, so a
  // later SetRootCert or SetCertTime reaches TLS contexts built afterwards.
  client->SetProviders(
      [this](std::string* pem) -> x509_store_st* {
        if (pem != nullptr) *pem = root_cert_;
        return root_store_;
      },
      [this] { return GetCertCheckTime(); });
  request->client = client;
  if (request->context->startTime == 0) request->context->startTime = queue_time;
  request->attempt = QCHttpAttempt();
  request->attempt.startTime = GetSystemTimeMs();
  // A non-zero result from build ends the request with that code, without a retry.
  const uint32_t r = request->build(request->requestId, client);
  if (r != 0) {
    ReqLog(request->requestId, kVexoLogError, __LINE__,
           FormatString("execute req failed. handle:%p, code:%u",
                        static_cast<void*>(client->easy()), r));
    running_table_.erase(client->easy());
    request->context->httpCode = r;
    Complete(request);
    return;
  }
  if (request->route) {
    RouteAttempt(request);
  } else {
    StartTransfer(request);
  }
}

void HttpImpl::RouteAttempt(const QCHttpRequestPtr& request) {
  VEXO_DCHECK_RUN_ON(task_);
  std::shared_ptr<QCHttpPendingRoute> route = request->route;
  const std::vector<QCDNSResult>& used = request->context->statistics->dnsResults;
  // The last DNS result of earlier attempts is copied, so a pool thread can read it while the
  // vector changes.
  std::shared_ptr<QCDNSResult> last =
      used.empty() ? nullptr : std::make_shared<QCDNSResult>(used.back());
  const uint32_t id = request->requestId;
  const uint32_t started = request->retryCount;
  const uint32_t max = request->options.maxRetryCount;
  QCHttpRoutePlan plan;
  // The DNS cache holds every answer: no hand-off.
  if (QCHttpPlanRoute(id, route->domain, route->https, started, max, last.get(), true, &plan)) {
    ContinueAttempt(request, plan);
    return;
  }
  // A first attempt to a host whose resolve is on its way waits for that
  // answer instead of taking a pool thread of its own: a burst of requests
  // to a new host would otherwise fill the pool with threads that wait for
  // a lookup queued behind them.
  const bool shared = started == 0 && !last;
  // For example, host "a" over https gives the key "a\nhttps", so http and https requests to the
  // same host resolve separately.
  const std::string key = route->domain + (route->https ? "\nhttps" : "\nhttp");
  if (shared) {
    auto it = resolving_.find(key);
    if (it != resolving_.end()) {
      it->second->push_back(request);
      return;
    }
  }
  auto followers = std::make_shared<std::vector<QCHttpRequestPtr>>();
  // Resolving may take the DNS module's whole budget: never on "hc".
  auto resolve = [this, request, route, last, id, started, max, shared, key, followers] {
    QCHttpRoutePlan plan;
    QCHttpPlanRoute(id, route->domain, route->https, started, max, last.get(), false, &plan);
    holder_->AsyncRun(
        [this, request, plan, shared, key, followers] {
          ContinueAttempt(request, plan);
          if (shared) ReleaseFollowers(key, followers, plan);
        },
        task_, 2);
  };
  if (QCThreadPool::GetInstance()->Post(resolve) == 0) {
    // No pool running (a start-up order fault of the host): resolve here.
    Log("HttpReq", kVexoLogWarning, __LINE__, "no thread pool, resolve on hc");
    QCHttpPlanRoute(id, route->domain, route->https, started, max, last.get(), false, &plan);
    ContinueAttempt(request, plan);
    return;
  }
  // The key is registered only after the post succeeds. First attempts to the same host that
  // arrive before the resolve ends queue behind it.
  if (shared) resolving_[key] = followers;
}

void HttpImpl::ReleaseFollowers(const std::string& key,
                                const std::shared_ptr<std::vector<QCHttpRequestPtr>>& followers,
                                const QCHttpRoutePlan& plan) {
  VEXO_DCHECK_RUN_ON(task_);
  auto it = resolving_.find(key);
  // Gone with a stop of the module, or a newer resolve of the same host.
  if (it == resolving_.end() || it->second != followers) return;
  resolving_.erase(it);
  for (const QCHttpRequestPtr& follower : *followers) {
    // Each takes the cached answer by its own plan; when the cache has none
    // (the lookup failed), the answer the resolve gave.
    std::shared_ptr<QCHttpPendingRoute> route = follower->route;
    QCHttpRoutePlan own;
    // Each follower is planned as a first attempt with no earlier result, just as its leader was.
    const bool cached = route && QCHttpPlanRoute(follower->requestId, route->domain, route->https,
                                                 0, follower->options.maxRetryCount, nullptr,
                                                 true, &own);
    ContinueAttempt(follower, cached ? own : plan);
  }
}

void HttpImpl::ContinueAttempt(const QCHttpRequestPtr& request, const QCHttpRoutePlan& plan) {
  VEXO_DCHECK_RUN_ON(task_);
  // The request may have been completed, for example by Teardown, while the resolve ran. If
  // running_table_ no longer maps the handle to this request, the plan is for an older attempt and
  // is dropped.
  if (request->done || !request->client) return;
  CURL* easy = request->client->easy();
  auto it = running_table_.find(easy);
  if (it == running_table_.end() || it->second != request) return;
  std::shared_ptr<QCHttpPendingRoute> route = request->route;
  std::string effective;
  uint32_t code = PinAddress(request, *route, plan, &effective);
  // PinAddress leaves the URL to use in effective. A zero code with no URL is turned into an
  // invalid-parameter failure.
  if (code == 0 && effective.empty()) {
    if (route->method == QCHttpPendingRoute::kReq) {
      ReqLog(request->requestId, kVexoLogError, __LINE__,
             FormatString("no effective url. handle:%p", static_cast<void*>(easy)));
    }
    code = kHttpInvalidParam;
  } else if (code != 0 && route->method == QCHttpPendingRoute::kReq) {
    ReqLog(
        request->requestId, kVexoLogError, __LINE__,
        FormatString("set ip and url failed. handle:%p,code:%u", static_cast<void*>(easy), code));
  }
  if (code == 0) {
    // The method recorded in the route decides which client call consumes the URL: kGet uses
    // SetUrl, kPost uses SetPostUrl, and kReq uses SetPostBody with the route's body.
    switch (route->method) {
      case QCHttpPendingRoute::kGet:
        code = request->client->SetUrl(effective);
        break;
      case QCHttpPendingRoute::kPost:
        code = request->client->SetPostUrl(effective);
        break;
      case QCHttpPendingRoute::kReq:
        code = request->client->SetPostBody(effective, route->body.data(),
                                            static_cast<uint32_t>(route->body.size()));
        break;
    }
  }
  if (code != 0) {
    ReqLog(request->requestId, kVexoLogError, __LINE__,
           FormatString("execute req failed. handle:%p, code:%u", static_cast<void*>(easy), code));
    // The handle is removed from the table before Complete, so later callbacks for it find
    // nothing.
    running_table_.erase(it);
    request->context->httpCode = code;
    Complete(request);
    return;
  }
  request->effectiveUrl = effective;
  StartTransfer(request);
}

void HttpImpl::StartTransfer(const QCHttpRequestPtr& request) {
  VEXO_DCHECK_RUN_ON(task_);
  CURL* easy = request->client->easy();
  const std::string url =
      request->effectiveUrl.empty() ? request->client->GetEffectiveUrl() : request->effectiveUrl;
  ReqLog(
      request->requestId, kVexoLogInfo, __LINE__,
      FormatString("start req. [param] handle:%p, currentTime:%d, url:%s", static_cast<void*>(easy),
                   static_cast<int>(running_table_.size()), QCHttpLogUrl(url).c_str()));
  request->attempt.url = url;
  // retryCount counts attempts started, so it is 1 during the first transfer. OnTransferDone
  // compares it with maxRetryCount.
  ++request->retryCount;
  // A copy of the attempt is stored here, and CollectData later fills in that entry through
  // attempts.back().
  request->context->statistics->attempts.push_back(request->attempt);
  request->inMulti = true;
  const CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) {
    request->inMulti = false;
    // A failed add ends through the normal finish path with CURLE_FAILED_INIT, so it can still be
    // retried.
    FinishTransfer(easy, CURLE_FAILED_INIT);
  }
}

// ---------------------------------------------------------------- transfers

int HttpImpl::SocketCallback(CURL* easy, curl_socket_t s, int what, void* self, void*) {
  auto* impl = static_cast<HttpImpl*>(self);
  VEXO_DCHECK_RUN_ON(impl->task_);
  // libcurl uses CURL_POLL_NONE when it has nothing to watch yet; no event change is made.
  if (what == CURL_POLL_NONE) return 0;
  auto it = impl->running_table_.find(easy);
  if (it == impl->running_table_.end() || !it->second->client) return 0;
  QCHttpClient* client = it->second->client.get();
  if (what == CURL_POLL_REMOVE) {
    client->Unwatch();
    return 0;
  }
  // For example, CURL_POLL_IN watches read only and CURL_POLL_INOUT watches read and write.
  const int mask = what == CURL_POLL_IN    ? kFEventRead
                   : what == CURL_POLL_OUT ? kFEventWrite
                                           : (kFEventRead | kFEventWrite);
  client->SetSocket(s);
  if (!client->Watch(mask)) {
    // The event set is full (or refuses): the transfer cannot make progress.
    ReqLog(it->second->requestId, kVexoLogError, __LINE__,
           FormatString("watch socket failed. handle:%p, socket:%d", static_cast<void*>(easy),
                        static_cast<int>(s)));
    // The handle is only recorded here. SocketAction removes it after curl_multi_socket_action
    // returns, because a handle must not be removed from inside libcurl's callback.
    impl->failed_sockets_.push_back(easy);
  }
  return 0;
}

int HttpImpl::TimerCallback(CURLM*, long timeout_ms, void* self) {
  auto* impl = static_cast<HttpImpl*>(self);
  // A value of -1 means libcurl wants no timeout, so every timer stops.
  if (timeout_ms < 0) {
    impl->KillTimer(kAllTimers);
  } else {
    impl->SetTimer(static_cast<uint32_t>(timeout_ms), kCurlTimer, true);
  }
  return 0;
}

void HttpImpl::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(task_);
  if (timer_id != kCurlTimer) return;
  // The timeout action lets libcurl run its own time-outs and connection steps for all handles.
  SocketAction(nullptr, CURL_SOCKET_TIMEOUT, 0);
}

void HttpImpl::OnSocketWritable(CURL* easy, vexosocket_t socket) {
  SocketAction(easy, socket, CURL_CSELECT_OUT);
}

void HttpImpl::OnSocketReadable(CURL* easy, vexosocket_t socket) {
  SocketAction(easy, socket, CURL_CSELECT_IN);
}

void HttpImpl::OnSocketError(CURL* easy, vexosocket_t socket) {
  SocketAction(easy, socket, CURL_CSELECT_ERR);
}

void HttpImpl::SocketAction(CURL* easy, curl_socket_t s, int mask) {
  VEXO_DCHECK_RUN_ON(task_);
  int still_running = 0;
  const CURLMcode rc = curl_multi_socket_action(multi_, s, mask, &still_running);
  // On a multi error, only the handle whose socket event started this call is failed. Timer calls
  // pass a null handle and fail nothing.
  if (rc != CURLM_OK && rc != CURLM_CALL_MULTI_PERFORM && easy != nullptr) {
    curl_multi_remove_handle(multi_, easy);
    FinishTransfer(easy, CURLE_FAILED_INIT);
  }
  std::vector<CURL*> failed;
  // The list is swapped out first, so entries that remove_handle's callbacks add go to a new list
  // rather than the one being walked.
  failed.swap(failed_sockets_);
  for (CURL* f : failed) {
    auto it = running_table_.find(f);
    // Handles that have already finished, or left the table, are skipped.
    if (it == running_table_.end() || !it->second->inMulti) continue;
    curl_multi_remove_handle(multi_, f);
    FinishTransfer(f, CURLE_FAILED_INIT);
  }
  Drain();
}

void HttpImpl::Drain() {
  VEXO_DCHECK_RUN_ON(task_);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The handle and result are read before the removal, because libcurl's message data does not
    // survive curl_multi_remove_handle.
    CURL* easy = msg->easy_handle;
    const int code = msg->data.result;
    curl_multi_remove_handle(multi_, easy);
    FinishTransfer(easy, code);
  }
}

void HttpImpl::FinishTransfer(CURL* easy, int code) {
  VEXO_DCHECK_RUN_ON(task_);
  auto it = running_table_.find(easy);
  if (it != running_table_.end()) {
    QCHttpRequestPtr request = it->second;
    if (request->client) request->client->Unwatch();
    request->inMulti = false;
    running_table_.erase(it);
    OnTransferDone(code, request);
  }
  // While force_new_ is set, each finished transfer queues ForceNewConnection again. The multi
  // handle is rebuilt once running_table_ is empty.
  if (force_new_) holder_->GetQueueRunner()->Dispatch([this] { ForceNewConnection(); }, task_);
}

void HttpImpl::OnTransferDone(int code, const QCHttpRequestPtr& request) {
  VEXO_DCHECK_RUN_ON(task_);
  CollectData(code, request);
  UpdateDnsResult(code, request);
  const QCHttpAttempt& attempt = request->context->statistics->attempts.back();
  const uint32_t status = attempt.statusCode;
  // An attempt fails on a libcurl error, or on a status outside 200–299 other than 429. For
  // example, 503 is retried, but 429 and 204 are not; they end with a status code below.
  const bool failed = code != 0 || ((status < 200 || status > 299) && status != 429);
  // For example, a maxRetryCount of 3 allows three attempts in all, and 0 allows one.
  if (running_.load() && request->retryCount < request->options.maxRetryCount && failed) {
    ReqLog(
        request->requestId, kVexoLogInfo, __LINE__,
        FormatString("retry request. [param] handle:%p, httpCode:%u, statusCode:%u, "
                     "retryCount:%d, url:%s, ip:%s",
                     static_cast<void*>(request->client->easy()), static_cast<uint32_t>(code),
                     status, static_cast<int>(request->retryCount),
                     QCHttpLogUrl(request->context->statistics->url).c_str(), attempt.ip.c_str()));
    // A retry goes back through the queue and gets a new client and, when build sets one, a new
    // route.
    PostRequest(request);
    return;
  }
  HttpContext& context = *request->context;
  if (code != 0) {
    context.httpCode = kHttpCurlBase + static_cast<uint32_t>(code);
  } else {
    context.statusCode = static_cast<int32_t>(request->client->GetResponseCode());
    // Only status 200 hands over the body, and the headers too when keepResponseHeaders is set.
    // Every other status ends with kHttpStatusBase plus the status.
    if (context.statusCode == 200) {
      if (request->options.keepResponseHeaders) {
        context.responseHeaders =
            std::make_shared<std::string>(request->client->response_headers());
      }
      context.responseBody = std::make_shared<std::string>(request->client->response_body());
      context.httpCode = 0;
    } else {
      context.httpCode = kHttpStatusBase + static_cast<uint32_t>(context.statusCode);
    }
  }
  Complete(request);
}

void HttpImpl::CollectData(int code, const QCHttpRequestPtr& request) {
  VEXO_DCHECK_RUN_ON(task_);
  QCHttpClient& client = *request->client;
  CURL* easy = client.easy();
  // This is the entry that StartTransfer pushed for the current attempt.
  QCHttpAttempt& a = request->context->statistics->attempts.back();
  a.endTime = GetSystemTimeMs();
  a.primaryIp = client.GetPrimaryIp();
  a.localIp = client.GetLocalIp();
  long local_port = 0;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port);
  a.localPort = static_cast<uint16_t>(local_port);
  a.ip = client.GetPinnedIp();
  const std::string effective = client.GetEffectiveUrl();
  if (!effective.empty()) a.url = effective;
  a.dnsTime = InfoDouble(easy, CURLINFO_NAMELOOKUP_TIME);
  a.connectTime = InfoDouble(easy, CURLINFO_CONNECT_TIME);
  // The TLS handshake time is recorded only for https URLs; other URLs get 0.
  a.appConnectTime = a.url.rfind("https", 0) == 0 ? InfoDouble(easy, CURLINFO_APPCONNECT_TIME) : 0;
  a.preTransferTime = InfoDouble(easy, CURLINFO_PRETRANSFER_TIME);
  a.startTransferTime = InfoDouble(easy, CURLINFO_STARTTRANSFER_TIME);
  a.totalTime = InfoDouble(easy, CURLINFO_TOTAL_TIME);
  a.uploadSpeed = InfoOff(easy, CURLINFO_SPEED_UPLOAD_T);
  a.downloadSpeed = InfoOff(easy, CURLINFO_SPEED_DOWNLOAD_T);
  a.uploadBytes = InfoOff(easy, CURLINFO_SIZE_UPLOAD_T);
  a.downloadBytes = InfoOff(easy, CURLINFO_SIZE_DOWNLOAD_T);
  a.uploadContentLenth = InfoOff(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T);
  a.downloadContentLenth = InfoOff(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
  a.curlCode = static_cast<uint32_t>(code);
  a.forceNewConnection = client.force_new();
  // libcurl's buffered text is replayed into the log only when the attempt failed. The buffer is
  // cleared in both cases.
  if (code != 0) {
    if (std::shared_ptr<qlogger::logbuffer> buffer = client.GetLogBuffer()) {
      if (std::shared_ptr<qlogger::logger> logger = GetQCLogger())
        logger->ReplayBuffered(buffer, 0);
    }
  } else {
    a.statusCode = static_cast<uint32_t>(client.GetResponseCode());
  }
  client.ClearLogBuffer();
  ReqLog(request->requestId, kVexoLogInfo, __LINE__,
         FormatString(
             "collect data. [param] handle:%p, forceNewConnection:%s, localIp:%s, localPort:%u, "
             "url:%s, ip:%s, statusCode: %d, uploadSpeed:%.0f, downloadSpeed:%.0f, "
             "uploadBytes:%.0f, downloadBytes:%.0f, uploadContentLenth:%.0f, "
             "downloadContentLenth:%.0f, dnsTime:%.3f, connectTime:%.3f, appConnectTime:%.3f, "
             "preTransferTime: %.3f, startTransferTime: %.3f, totalTime: %.3f, timeComsumed: "
             "%llu",
             static_cast<void*>(easy), a.forceNewConnection ? "true" : "false", a.localIp.c_str(),
             static_cast<unsigned>(a.localPort), QCHttpLogUrl(a.url).c_str(), a.ip.c_str(),
             static_cast<int>(a.statusCode), a.uploadSpeed, a.downloadSpeed, a.uploadBytes,
             a.downloadBytes, a.uploadContentLenth, a.downloadContentLenth, a.dnsTime,
             a.connectTime, a.appConnectTime, a.preTransferTime, a.startTransferTime, a.totalTime,
             static_cast<unsigned long long>(a.endTime - a.startTime)));
}

void HttpImpl::Complete(const QCHttpRequestPtr& request) {
  VEXO_DCHECK_RUN_ON(task_);
  // The done flag lets each request complete once, even when Teardown and a late callback both
  // reach it.
  if (request->done) return;
  request->done = true;
  HttpContext& context = *request->context;
  CURL* easy = request->client ? request->client->easy() : nullptr;
  ReqLog(request->requestId, kVexoLogInfo, __LINE__,
         FormatString("finish req. [param] %s",
                      FormatString("handle:%p, httpCode:%u, statusCode:%u, maxRetryCount:%u, "
                                   "retryCount:%u",
                                   static_cast<void*>(easy), context.httpCode,
                                   static_cast<uint32_t>(context.statusCode),
                                   request->options.maxRetryCount, request->retryCount)
                          .c_str()));
  context.finishTime = GetSystemTimeMs();
  // The completion is moved out, so it can never run a second time, and its captures are released
  // once this function returns.
  QCHttpCompletion completion = std::move(request->completion);
  // The client goes here, on "hc": a pool job may hold the request longer.
  std::shared_ptr<QCHttpClient> client = std::move(request->client);
  completion(request->context);
}

void HttpImpl::ForceNewConnection() {
  VEXO_DCHECK_RUN_ON(task_);
  if (!running_table_.empty()) {
    // While transfers are running, the call only sets force_new_. New clients then use fresh
    // connections, and FinishTransfer keeps queuing this call until the table is empty.
    if (force_new_) return;
    Log("Config", kVexoLogInfo, __LINE__, "will force new connection for all new req!");
    force_new_ = true;
    return;
  }
  Log("Config", kVexoLogInfo, __LINE__,
      FormatString("cleanup multi handle. handle:%p.", static_cast<void*>(multi_)));
  // The timer belongs to the old multi handle, so it stops before that handle is cleaned up.
  KillTimer(kAllTimers);
  if (const CURLMcode rc = curl_multi_cleanup(multi_); rc != CURLM_OK) {
    Log("Config", kVexoLogError, __LINE__, FormatString("cleanup failed. handle:%d", rc));
  }
  // The new multi handle starts with an empty connection pool, so no earlier connection is reused.
  CreateMulti();
  Log("Config", kVexoLogInfo, __LINE__,
      FormatString("create multi handle. handle:%p", static_cast<void*>(multi_)));
  force_new_ = false;
}

void HttpImpl::Teardown() {
  VEXO_DCHECK_RUN_ON(task_);
  Log("Init", kVexoLogInfo, __LINE__, "Uninit http");
  std::vector<QCHttpRequestPtr> pending;
  // Requests that wait on a resolve are in running_table_ as well, so they are cancelled here. A
  // resolve that returns later finds its request already done.
  for (auto& [easy, request] : running_table_) {
    if (request->client) request->client->Unwatch();
    if (request->inMulti) curl_multi_remove_handle(multi_, easy);
    request->inMulti = false;
    pending.push_back(request);
  }
  running_table_.clear();
  frequency_table_.clear();
  resolving_.clear();
  // Every request still pending ends once, with the cancel code.
  for (const QCHttpRequestPtr& request : pending) {
    request->context->httpCode = kHttpCancelled;
    Complete(request);
  }
}

}  // namespace VEXO::CONNECTION
