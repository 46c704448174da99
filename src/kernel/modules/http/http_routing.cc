// The per-client operations of the HTTP module and the decisions it takes
// for every attempt: frequency limit, address choice, outcome report and
// backup-domain probe.
#include <algorithm>
#include <cstdlib>

#include "base/log/log_writer.h"
#include "base/net/conn_utility.h"
#include "base/strings/format_string.h"
#include "base/thread/task_io.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/http/http_impl.h"

namespace {

constexpr char kModule[] = "QCHttpImpl";
// Time budget handed to the blocking DNS resolve when a plan is not limited to the cache.
constexpr uint32_t kResolveBudgetMs = 2000;
// Length of the sliding window of the frequency limit: stamps older than now minus this are
// dropped before counting.
constexpr uint64_t kFrequencyWindowMs = 60000;

void Log(const char* tag, int level, int line, const std::string& text) {
  QCWriteLog(MakeLogTags(tag), level, kModule, line, text);
}

// Tags each line with "HttpReq" and the request id in decimal, so one request's lines can be
// filtered together.
void ReqLog(uint32_t id, int level, int line, const std::string& text) {
  QCWriteLog(MakeLogTags2("HttpReq", std::to_string(id).c_str()), level, kModule, line, text);
}

// Compares only at position 0 and is case-sensitive, so only a lowercase "https" prefix counts.
bool StartsWithHttps(const std::string& url) { return url.rfind("https", 0) == 0; }

// The decimal port text of a URL; false when it is not a number in range.
bool ParsePort(const std::string& text, uint16_t* port) {
  // Capping the text at five digits keeps strtol far from overflow; the range test then rejects
  // "0" and 65536 to 99999, while "08080" is accepted as 8080.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v <= 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Strips one pair of square brackets, e.g. "[::1]" becomes "::1"; a text shorter than two
// characters or missing either bracket comes back as is.
std::string Unbracketed(const std::string& ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') return ip.substr(1, ip.size() - 2);
  return ip;
}

}  // namespace

std::string QCHttpLogUrl(const std::string& url) { return url.substr(0, url.find('?')); }

// Rebuilds the URL through libcurl's URL API with only the host changed; if the handle cannot be
// made or any parse, set or get step fails, the input URL comes back unchanged.
std::string QCHttpReplaceHost(const std::string& url, const std::string& host) {
  CURLU* u = curl_url();
  if (u == nullptr) return url;
  std::string out = url;
  char* text = nullptr;
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl itself does not support still be parsed.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
    out = text;
  }
  // text stays null when a step failed, and curl_free accepts null, so both cleanups run on every
  // path.
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

// Decides which DNS results the next attempt uses. Attempt 0 resolves the domain and switches to
// its backup domain only when the main one was not freshly reached and the backup was; the last
// allowed retry falls back to the previous result's backup IP; retries in between probe the
// previous backup domain. With max_retry_count 3, retry 1 probes the backup domain and retry 2
// takes the backup IP. Returns false only in cache-only mode when a lookup misses the cache,
// leaving out untouched.
bool QCHttpPlanRoute(uint32_t request_id, const std::string& domain, bool https,
                     uint32_t retry_count, uint32_t max_retry_count, const QCDNSResult* last,
                     bool cache_only, QCHttpRoutePlan* out) {
  std::shared_ptr<QCDNS> dns = QCDNS::GetInstance();
  // In cache-only mode the answer is whether the cache held the name; otherwise a blocking resolve
  // with the 2000 ms budget runs and always counts as success.
  auto resolve = [&](const std::string& name, QCDNSResult* r) {
    if (cache_only) return dns->ResolveFromCache(name, https, r);
    *r = dns->Resolve(name, kResolveBudgetMs, https);
    return true;
  };
  QCHttpRoutePlan plan;
  if (retry_count == 0) {
    QCDNSResult main;
    if (!resolve(domain, &main)) return false;
    // A main domain that was freshly reached is kept even when a backup domain is configured.
    if (!main.reachedFresh && !main.backupDomain.empty()) {
      QCDNSResult backup;
      if (!resolve(main.backupDomain, &backup)) return false;
      if (backup.reachedFresh) {
        ReqLog(request_id, kVexoLogInfo, __LINE__,
               FormatString("use backup domain: %s", main.backupDomain.c_str()));
        plan.useBackupDomain = true;
        plan.backDomain = main.backupDomain;
        plan.results.push_back(std::move(backup));
        *out = std::move(plan);
        return true;
      }
    }
    ReqLog(request_id, kVexoLogInfo, __LINE__,
           FormatString("use main domain:%s, detected %s", domain.c_str(),
                        main.reachedFresh ? "success" : "failed"));
    // Even a result that was not freshly reached is used, so PinAddress can still try its
    // addresses.
    plan.results.push_back(std::move(main));
    *out = std::move(plan);
    return true;
  }
  if (last == nullptr) {  // no result to go on: "no address" below
    *out = std::move(plan);
    return true;
  }
  // Reached only from retry 1 on, since retry 0 returned above; with no backup IP the plan is
  // empty and PinAddress reuses the last recorded result.
  if (retry_count + 1 == max_retry_count) {
    if (!last->backupIp.empty()) {
      plan.useBackupIp = true;
      plan.backupIpResult = *last;
    }
    *out = std::move(plan);
    return true;
  }
  // When the backup domain is absent or not freshly reached the plan stays empty, so PinAddress
  // moves on to the next address of the last recorded result.
  if (!last->backupDomain.empty()) {
    QCDNSResult r;
    if (!resolve(last->backupDomain, &r)) return false;
    if (r.reachedFresh) {
      plan.useBackupDomain = true;
      plan.backDomain = last->backupDomain;
      // The backup domain's addresses form a new list, so rotation restarts at its first entry
      // instead of carrying over the old index.
      plan.resetIndex = true;
      ReqLog(request_id, kVexoLogInfo, __LINE__,
             FormatString("use back domain: %s. detected success", last->backupDomain.c_str()));
      plan.results.push_back(std::move(r));
    }
  }
  *out = std::move(plan);
  return true;
}

namespace VEXO::CONNECTION {

// ---------------------------------------------------------------- per client

uint32_t HttpImpl::AddHeader(const std::shared_ptr<QCHttpClient>& client, const std::string& line) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  if (line.empty()) {
    Log("Config", kVexoLogError, __LINE__, "header is empty");
    return kHttpInvalidParam;
  }
  client->AddHeader(line.c_str());
  return 0;
}

uint32_t HttpImpl::SetContentType(const std::shared_ptr<QCHttpClient>& client,
                                  const std::string& type) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  if (type.empty()) {
    Log("Config", kVexoLogError, __LINE__, "content type is empty");
    return kHttpInvalidParam;
  }
  Log("Config", kVexoLogInfo, __LINE__, FormatString("set content type:%s", type.c_str()));
  client->SetContentType(type.c_str());
  return 0;
}

uint32_t HttpImpl::SetUserAgent(const std::shared_ptr<QCHttpClient>& client,
                                const std::string& agent) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  if (agent.empty()) {
    Log("Config", kVexoLogError, __LINE__, "user agent is empty");
    return kHttpInvalidParam;
  }
  Log("Config", kVexoLogInfo, __LINE__, FormatString("set user agent:%s", agent.c_str()));
  client->SetUserAgent(agent);
  return 0;
}

uint32_t HttpImpl::SetMaxSendSpeed(const std::shared_ptr<QCHttpClient>& client, int32_t speed) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  // The cast makes a negative speed print as a large number, e.g. -1 as 4294967295; the client
  // receives the signed value unchanged.
  Log("Config", kVexoLogInfo, __LINE__,
      FormatString("set max send speed large:%u", static_cast<uint32_t>(speed)));
  client->SetMaxSendSpeed(speed);
  return 0;
}

uint32_t HttpImpl::SetVerifyCert(const std::shared_ptr<QCHttpClient>& client, bool verify) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  // One flag drives both peer and host verification; they cannot be set apart here.
  client->SetVerifyPeer(verify);
  client->SetVerifyHost(verify);
  return 0;
}

uint32_t HttpImpl::AddFormData(const std::shared_ptr<QCHttpClient>& client, const std::string& name,
                               const std::string& data) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  if (name.empty()) {
    Log("HttpPost", kVexoLogError, __LINE__, "part name is empty");
    return kHttpInvalidParam;
  }
  if (data.empty()) {
    Log("HttpPost", kVexoLogError, __LINE__, "data is empty");
    return kHttpInvalidParam;
  }
  client->AddFormData(name, data);
  return 0;
}

uint32_t HttpImpl::AddFormFile(const std::shared_ptr<QCHttpClient>& client, const std::string& name,
                               const std::string& remote_name, const std::string& path) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  // Fields are checked in order and only the first empty one is reported, e.g. an empty name and
  // path logs only the name.
  const char* refusal = name.empty()          ? "part name is empty"
                        : remote_name.empty() ? "remote file name is empty"
                        : path.empty()        ? "file path is empty"
                                              : nullptr;
  if (refusal != nullptr) {
    Log("HttpPost", kVexoLogError, __LINE__, refusal);
    return kHttpInvalidParam;
  }
  client->AddFormFile(name, remote_name, path);
  return 0;
}

QCHttpRequestPtr HttpImpl::FindRequest(const std::shared_ptr<QCHttpClient>& client) const {
  // Dereferences client without a null check; every caller here checks it first. A client whose
  // handle is not in running_table_ yields null.
  auto it = running_table_.find(client->easy());
  return it == running_table_.end() ? nullptr : it->second;
}

// Shared tail of HttpGet, HttpPost and HttpReq: finds the request, applies the frequency limit,
// derives domain, scheme and port, and stores the route on the request for later resolving.
// Nothing is stored on any error path.
uint32_t HttpImpl::NoteRoute(const std::shared_ptr<QCHttpClient>& client, const char* tag,
                             QCHttpPendingRoute route) {
  VEXO_DCHECK_RUN_ON(task_);
  const bool req = route.method == QCHttpPendingRoute::kReq;
  QCHttpRequestPtr request = FindRequest(client);
  if (!request) {
    Log(tag, kVexoLogError, __LINE__, req ? "not find requestInfo" : "cannot get requestInfo");
    return kHttpInvalidParam;
  }
  // Runs before the URL checks below, so a call later rejected for its domain or port still
  // records a stamp in the frequency window.
  if (IsFrequentLimited(route.url)) {
    Log(tag, kVexoLogError, __LINE__,
        FormatString(req ? "frequent limited. handle:%p" : "frequent limit. handle: %p",
                     static_cast<void*>(client->easy())));
    // Also stored as the context's httpCode, not only returned.
    request->context->httpCode = kHttpFrequencyLimited;
    return kHttpFrequencyLimited;
  }
  // Only the first attempt sets the statistics URL, so retries keep reporting the original URL.
  if (request->retryCount == 0) request->context->statistics->url = route.url;
  // The host and port; resolving waits for the build function's return.
  route.domain = QCUtility::GetBaseUrlString(route.url);
  if (route.domain.empty()) {
    ReqLog(request->requestId, kVexoLogError, __LINE__,
           FormatString("cant get domain from request url:%s", QCHttpLogUrl(route.url).c_str()));
    if (req) {
      Log(tag, kVexoLogError, __LINE__,
          FormatString("no effective url. handle:%p", static_cast<void*>(client->easy())));
    }
    return kHttpInvalidParam;
  }
  route.https = StartsWithHttps(route.url);
  const std::string port_text = QCUtility::GetUrlPort(route.url);
  if (port_text.empty()) {
    route.urlPort = route.https ? 443 : 80;
  } else if (!ParsePort(port_text, &route.urlPort)) {
    ReqLog(request->requestId, kVexoLogError, __LINE__,
           FormatString("invalid port in url:%s", QCHttpLogUrl(route.url).c_str()));
    return kHttpInvalidParam;
  }
  // Checked last: a POST without form parts returns kHttpNoFormPart after passing every URL check,
  // and still leaves no route.
  if (route.method == QCHttpPendingRoute::kPost && !client->HasFormParts()) return kHttpNoFormPart;
  request->route = std::make_shared<QCHttpPendingRoute>(std::move(route));
  return 0;
}

uint32_t HttpImpl::HttpGet(const std::shared_ptr<QCHttpClient>& client, const std::string& url) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  if (url.empty()) {
    Log("HttpGet", kVexoLogError, __LINE__, "url is empty");
    return kHttpInvalidParam;
  }
  QCHttpPendingRoute route;
  route.method = QCHttpPendingRoute::kGet;
  route.url = url;
  return NoteRoute(client, "HttpGet", std::move(route));
}

uint32_t HttpImpl::HttpPost(const std::shared_ptr<QCHttpClient>& client, const std::string& url) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  if (url.empty()) {
    Log("HttpPost", kVexoLogError, __LINE__, "url is empty");
    return kHttpInvalidParam;
  }
  QCHttpPendingRoute route;
  route.method = QCHttpPendingRoute::kPost;
  route.url = url;
  return NoteRoute(client, "HttpPost", std::move(route));
}

uint32_t HttpImpl::HttpReq(const std::shared_ptr<QCHttpClient>& client, const std::string& url,
                           const std::string& body) {
  if (!client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return kHttpInvalidParam;
  }
  // Unlike HttpGet and HttpPost, an empty body is refused too; the log shows the URL without its
  // query.
  if (url.empty() || body.empty()) {
    Log("HttpReq", kVexoLogError, __LINE__,
        FormatString("url or data is empty, url:%s", QCHttpLogUrl(url).c_str()));
    return kHttpInvalidParam;
  }
  QCHttpPendingRoute route;
  route.method = QCHttpPendingRoute::kReq;
  route.url = url;
  route.body = body;
  return NoteRoute(client, "HttpReq", std::move(route));
}

// ---------------------------------------------------------------- decisions

bool HttpImpl::IsFrequentLimited(const std::string& url) {
  VEXO_DCHECK_RUN_ON(task_);
  // The key drops the query, so "h/p?a=1" and "h/p?a=2" share one counter; a URL starting with '?'
  // gives an empty key and is never limited.
  const std::string key = url.substr(0, url.find('?'));
  if (key.empty()) return false;
  const uint64_t now = GetSystemTimeMs();
  auto it = frequency_table_.find(key);
  // The first request for a key is always allowed and starts its stamp list.
  if (it == frequency_table_.end()) {
    auto stamps = std::make_shared<QCHttpFrequencyStamps>();
    stamps->stamps.push_back(now);
    frequency_table_.emplace(key, std::move(stamps));
    return false;
  }
  QCHttpFrequencyStamps& entry = *it->second;
  std::deque<uint64_t>& stamps = entry.stamps;
  // Skips pruning while the clock reads under 60000 ms, where now minus the window would wrap
  // around as unsigned.
  if (now >= kFrequencyWindowMs) {
    const uint64_t oldest = now - kFrequencyWindowMs;
    if (entry.ordered) {
      // In time order the expired stamps are the front ones: the check stays
      // cheap however many requests the window holds.
      while (!stamps.empty() && stamps.front() < oldest) stamps.pop_front();
    } else {
      stamps.erase(std::remove_if(stamps.begin(), stamps.end(),
                                  [&](uint64_t t) { return t < oldest; }),
                   stamps.end());
      // Order is rechecked after the full scan so later calls can return to the cheap
      // front-popping path.
      entry.ordered = std::is_sorted(stamps.begin(), stamps.end());
    }
  }
  // Counted after pruning and before the new stamp: with limit 60, 61 requests fit in a window and
  // the 62nd is refused; a refused request adds no stamp.
  if (frequency_limit_ != 0 && stamps.size() > frequency_limit_) return true;
  // The wall clock may step back: the stamps are then no longer in order.
  if (!stamps.empty() && now < stamps.back()) entry.ordered = false;
  stamps.push_back(now);
  return false;
}

// Records the plan's results in the request statistics and pins the attempt to one address. Normal
// plans rotate through the addresses of the newest recorded result and may rewrite the URL host; a
// backup-IP plan, or a result with no addresses, falls back to its backup IP. Returns kHttpNoDnsIp
// when nothing was pinned, unless the request allows going without a DNS address.
uint32_t HttpImpl::PinAddress(const QCHttpRequestPtr& request, const QCHttpPendingRoute& route,
                              const QCHttpRoutePlan& plan, std::string* effective_url) {
  VEXO_DCHECK_RUN_ON(task_);
  std::vector<QCDNSResult>& used = request->context->statistics->dnsResults;
  // Results accumulate over attempts, so used.back() is the newest; an empty plan leaves the
  // previous attempt's result as the one to use.
  for (const QCDNSResult& r : plan.results) used.push_back(r);
  if (plan.resetIndex) request->addressIndex = 0;
  *effective_url = route.url;
  const QCDNSResult empty;
  const QCDNSResult* d = nullptr;
  if (plan.useBackupIp) {
    d = &plan.backupIpResult;
  } else {
    // With no recorded result the local empty result is used, which has no addresses and no backup
    // IP.
    const QCDNSResult& e = used.empty() ? empty : used.back();
    if (!e.ips.empty()) {
      // Post-increment rotates per attempt: with 3 addresses, index 4 picks ips[1] and leaves the
      // index at 5.
      const uint32_t i = request->addressIndex++;
      const QCDNSResultIp& entry = e.ips[i % e.ips.size()];
      ReqLog(request->requestId, kVexoLogInfo, __LINE__,
             FormatString("set domain and ip. [param] isUseBackIP:%d, isUseBackupDomain:%d, "
                          "backDomain:%s, replaceDomain:%s, domain:%s, ip:%s",
                          0, plan.useBackupDomain ? 1 : 0, plan.backDomain.c_str(),
                          entry.tag.c_str(), route.domain.c_str(), entry.ip.c_str()));
      // An entry's value in 1..65535 overrides the URL port; anything else, e.g. 0, keeps the port
      // from the URL.
      const uint16_t port = entry.value > 0 && entry.value <= 65535
                                ? static_cast<uint16_t>(entry.value)
                                : route.urlPort;
      SetIp(request, entry.ip, entry.family, port);
      // An entry tag naming another host wins over the backup domain when the URL host is
      // rewritten; otherwise the URL stays as given.
      if (!entry.tag.empty() && entry.tag != route.domain) {
        *effective_url = QCHttpReplaceHost(route.url, entry.tag);
      } else if (plan.useBackupDomain && !plan.backDomain.empty()) {
        *effective_url = QCHttpReplaceHost(route.url, plan.backDomain);
      }
      return 0;
    }
    d = &e;
  }
  // Reached for backup-IP plans and for results without addresses; the backup IP is connected on
  // the URL's port.
  if (!d->backupIp.empty()) {
    ReqLog(request->requestId, kVexoLogInfo, __LINE__,
           FormatString("set domain and ip. use backup ip:%s", d->backupIp.c_str()));
    SetIp(request, d->backupIp, 2, route.urlPort);
    return 0;
  }
  // Returns success without pinning any address.
  if (request->options.allowNoDnsIp) return 0;
  ReqLog(request->requestId, kVexoLogError, __LINE__,
         FormatString("set domain and ip. no dns ip for effectiveUrl:%s",
                      QCHttpLogUrl(*effective_url).c_str()));
  return kHttpNoDnsIp;
}

void HttpImpl::SetIp(const QCHttpRequestPtr& request, const std::string& ip, int32_t family,
                     uint16_t port) {
  if (!request->client) {
    Log("Init", kVexoLogError, __LINE__, "the client is null");
    return;
  }
  // An empty address or port 0 leaves the client untouched, without a log line.
  if (ip.empty() || port == 0) return;
  request->client->SetConnectTo(ip, family, port);
  // Family 23 gets a 1000 ms connect timeout, every other family 3000 ms.
  const uint32_t timeout = family == 23 ? 1000 : 3000;
  request->client->SetConnectTimeout(timeout);
  Log("Config", kVexoLogInfo, __LINE__,
      FormatString("set ip:%s, port:%d, timeout:%u", ip.c_str(), port, timeout));
}

// Reports the outcome of the newest attempt for its domain and address to the DNS module. A
// network failure on a request allowed more than one try also starts a probe of the first recorded
// backup domain that differs from the failed domain, through the starter installed by
// SetDetectStarter.
void HttpImpl::UpdateDnsResult(int code, const QCHttpRequestPtr& request) {
  VEXO_DCHECK_RUN_ON(task_);
  // Needs at least one recorded attempt; back() on an empty list is undefined.
  const QCHttpAttempt& attempt = request->context->statistics->attempts.back();
  const std::string domain = QCUtility::GetBaseUrlString(attempt.url);
  // The DNS module keys addresses by their bare text.
  const std::string ip = Unbracketed(attempt.ip);
  if (domain.empty() || ip.empty()) return;
  const bool https = StartsWithHttps(attempt.url);
  // Certificate errors are tested first, so a code counted as both is reported as a TLS failure;
  // every other code, including success, reports the address as reached.
  const int type = QCUtility::IsCertificateError(code) ? kDNSReportTlsFailure
                   : QCUtility::IsNetworkError(code)   ? kDNSReportNetworkFailure
                                                       : kDNSReportReached;
  ReqLog(request->requestId, kVexoLogInfo, __LINE__,
         FormatString("update DNS result. domain:%s, ip:%s, type:%d", domain.c_str(), ip.c_str(),
                      type));
  QCDNS::GetInstance()->UpdateIpState(domain, ip, https, type);
  if (type != kDNSReportNetworkFailure || request->options.maxRetryCount <= 1) return;
  const std::string* backup = nullptr;
  // Results are scanned in recorded order, so the earliest differing backup domain is probed.
  for (const QCDNSResult& r : request->context->statistics->dnsResults) {
    if (!r.backupDomain.empty() && r.backupDomain != domain) {
      backup = &r.backupDomain;
      break;
    }
  }
  if (backup == nullptr) {
    ReqLog(request->requestId, kVexoLogWarning, __LINE__, "no backup domain can detect");
    return;
  }
  QCHttpDetectTarget target;
  target.url = (https ? "https://" : "http://") + *backup + "/ping";
  ReqLog(request->requestId, kVexoLogInfo, __LINE__,
         FormatString("detect backup domain. url:%s", target.url.c_str()));
  // The starter is copied under the lock and called after it is released, so a starter that calls
  // SetDetectStarter does not deadlock on the non-recursive mutex.
  DetectStarter starter;
  {
    std::lock_guard<std::mutex> g(detect_lock_);
    starter = detect_starter_;
  }
  if (!starter) {
    ReqLog(request->requestId, kVexoLogWarning, __LINE__, "no detector for the backup domain");
    return;
  }
  starter(target);
}

// Locked, so it may be called from any thread; an empty starter turns the probe into a logged
// warning.
void HttpImpl::SetDetectStarter(DetectStarter starter) {
  std::lock_guard<std::mutex> g(detect_lock_);
  detect_starter_ = std::move(starter);
}

}  // namespace VEXO::CONNECTION
