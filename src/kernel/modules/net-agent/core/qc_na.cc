/*
 * Implements the facade over one agent. GetInstance builds a single facade around a new QCNAImpl.
 * Init and UnInit call the agent directly on the caller's thread. Every other operation checks and
 * copies its arguments into a closure and sends it through PostToAgent, which runs it on "ag" only
 * while the agent still exists. Sequence numbers, send ids and start times are taken on the
 * caller's thread before posting, so the caller gets its number at once and a request's time
 * starts at the call.
 */
#include "kernel/modules/net-agent/core/qc_na.h"

#include <mutex>

#include "base/net/conn_utility.h"
#include "base/thread/vexo_clock.h"

namespace {

std::shared_ptr<QCNA>& Instance() {
  // The holder is allocated and never deleted, so it is not destroyed at exit and the facade stays
  // reachable by calls made during shutdown.
  static std::shared_ptr<QCNA>* instance = new std::shared_ptr<QCNA>();
  return *instance;
}

}  // namespace

std::shared_ptr<QCNA> QCNA::GetInstance() {
  static std::once_flag once;
  // call_once gives concurrent first callers the same facade; plain new is used because the
  // constructor is private, which std::make_shared cannot call.
  std::call_once(
      once, [] { Instance() = std::shared_ptr<QCNA>(new QCNA(std::make_shared<QCNAImpl>())); });
  return Instance();
}

QCNA::QCNA(std::shared_ptr<QCNAImpl> impl) : impl_(std::move(impl)) {}

QCNA::~QCNA() = default;

void QCNA::PostToAgent(std::function<void(QCNAImpl*)> fn) {
  if (!impl_) return;
  // The closure keeps only a weak reference, so posted work does not keep the agent alive; if the
  // agent is gone when "ag" runs it, fn is skipped and nothing reports it.
  std::weak_ptr<QCNAImpl> weak = impl_;
  impl_->Post([weak, fn = std::move(fn)] {
    if (std::shared_ptr<QCNAImpl> agent = weak.lock()) fn(agent.get());
  });
}

uint32_t QCNA::CreateProxyStream(const QCNAProxyRequest& request, uint32_t timeout_ms) {
  // Taken here rather than on "ag", so the number is returned at once and the timeout counts from
  // the call, not from when "ag" gets to it.
  const uint32_t seq = QCUtility::NextSeq();
  const uint64_t now = GetSystemTimeMs();
  PostToAgent([seq, now, request, timeout_ms](QCNAImpl* agent) {
    agent->proxy_mgr()->CreateProxyStream(seq, now, request, timeout_ms);
  });
  return seq;
}

void QCNA::CloseProxyStream(uint32_t seq) {
  // Sequence number 0 is treated as no stream: nothing is posted.
  if (seq == 0) return;
  PostToAgent([seq](QCNAImpl* agent) { agent->proxy_mgr()->CloseProxyStream(seq); });
}

int QCNA::RequestInitConfig(int type, uint32_t timeout_ms, const std::string& signature,
                            uint64_t timestamp_ms,
                            std::function<void(std::shared_ptr<QCNAConfigResult>)> callback) {
  // Always returns 0; any outcome, errors included, comes back only through the callback.
  PostToAgent([type, timeout_ms, signature, timestamp_ms, callback](QCNAImpl* agent) {
    agent->config_mgr()->GetInitConfigByAgent(
        type, timeout_ms, signature, timestamp_ms,
        [callback](uint32_t error, int32_t result_type, const std::string& content) {
          // Without a callback the request still runs on "ag"; only its result is dropped.
          if (!callback) return;
          auto result = std::make_shared<QCNAConfigResult>();
          result->error = static_cast<int>(error);
          result->type = result_type;
          result->content = content;
          callback(result);
        });
  });
  return 0;
}

int QCNA::Init() {
  // Not posted: Init runs on the caller's thread so the agent's task exists before queued work
  // runs.
  if (!impl_) return kNAErrNoAgent;
  return impl_->Init();
}

uint32_t QCNA::SendProxyData(uint32_t seq, const std::string& data, const QCNAProxySendInfo& info) {
  // Refused synchronously, before anything is posted; the send id is made here so each accepted
  // call carries its own id.
  if (seq == 0 || data.empty()) return kNAErrProxySendRefused;
  const uint64_t tx_id = QCUtility::MakeSeqId();
  PostToAgent([seq, data, tx_id, info](QCNAImpl* agent) {
    agent->proxy_mgr()->SendProxyData(seq, data, tx_id, info);
  });
  return 0;
}

void QCNA::SetAppInfo(const QCNAAppInfo& info) {
  PostToAgent([info](QCNAImpl* agent) { agent->SetAppInfo(info); });
}

void QCNA::SetCachedDispatchInfo(const QCNADispatchInfo* info) {
  // The info is copied now, and null becomes have=false with an empty info, so the caller's object
  // need not outlive this call.
  const bool have = info != nullptr;
  QCNADispatchInfo copy = have ? *info : QCNADispatchInfo();
  PostToAgent([have, copy](QCNAImpl* agent) { agent->SetCachedDispatchInfo(have, copy); });
}

void QCNA::SetSaveDispatchCallback(QCNASaveDispatchCallback callback) {
  PostToAgent([callback](QCNAImpl* agent) { agent->SetSaveDispatchCallback(callback); });
}

void QCNA::SetAgentDomainList(const std::vector<std::string>& domains) {
  PostToAgent([domains](QCNAImpl* agent) { agent->SetAgentDomainList(domains); });
}

void QCNA::SetAgentDefaultDomain(const std::string& domain) {
  PostToAgent([domain](QCNAImpl* agent) { agent->SetAgentDefaultDomain(domain); });
}

void QCNA::SetProxyServicesConnectCallback(QCNAProxyReqMgr::ConnectEventCallback callback) {
  PostToAgent([callback](QCNAImpl* agent) { agent->SetProxyServicesConnectCallback(callback); });
}

void QCNA::SetDispatchEventCallback(QCNADispatchEventCallback callback) {
  PostToAgent([callback](QCNAImpl* agent) { agent->SetDispatchEventCallback(callback); });
}

void QCNA::SetConnectEventCallback(QCNAConnectEventCallback callback) {
  PostToAgent([callback](QCNAImpl* agent) { agent->SetConnectEventCallback(callback); });
}

void QCNA::SetDisconnectEventCallback(QCNADisconnectEventCallback callback) {
  PostToAgent([callback](QCNAImpl* agent) { agent->SetDisconnectEventCallback(callback); });
}

void QCNA::SetProxyRequestEventCallback(QCNAProxyReqMgr::RequestEventCallback callback) {
  PostToAgent([callback](QCNAImpl* agent) { agent->SetProxyRequestEventCallback(callback); });
}

void QCNA::SetUserID(const std::string& user_id) {
  PostToAgent([user_id](QCNAImpl* agent) { agent->SetUserID(user_id); });
}

uint32_t QCNA::SendHttpRequest(const QCNAHttpRequest& request, QCNAHttpCallback callback,
                               QCNAHttpSendOptions options) {
  // Returns 0 without posting, so the callback never fires for a rejected request.
  if (!callback || request.service.empty() || request.api.empty()) return 0;
  const uint32_t seq = QCUtility::NextSeq();
  const uint64_t now = GetSystemTimeMs();
  PostToAgent([seq, now, request, callback, options](QCNAImpl* agent) {
    agent->http_mgr()->SendHttpRequest(seq, now, request, callback, options);
  });
  return seq;
}

void QCNA::UnInit() {
  // Called directly, not posted, so the caller waits for "ag" to stop (unless already on "ag").
  if (impl_) impl_->UnInit();
}

void QCNA::SetDefaultCredentials(const std::string& rand, const std::string& secret) {
  PostToAgent([rand, secret](QCNAImpl* agent) { agent->SetDefaultCredentials(rand, secret); });
}

void QCNA::SetQuicRootCertificates(const std::string& pem) {
  PostToAgent([pem](QCNAImpl* agent) { agent->SetQuicRootCertificates(pem); });
}
