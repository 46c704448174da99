// The configuration requests of QCDNSRsoReq: network-trace configuration,
// NTP servers, the net agent's dispatch information and the name service's
// own server list, each single-flight in a slot of its own.
#include <utility>

#include "base/thread/net_task_holder.h"
#include "base/thread/thread_pool.h"
#include "kernel/modules/dns/dns_rso_req.h"
#include "kernel/modules/dns/vexons-request/dns_log.h"

namespace {

constexpr const char kClass[] = "QCDNSRsoReq";
// The task kind asked of the pool by GetTaskBase, and the priority given to every AsyncRun post.
constexpr uint32_t kIoTask = 2;
constexpr int kPriority = 2;

// Counts up from 1, so no request id is ever 0 and slot.id == 0 marks an idle slot; one counter
// serves all four slots.
uint64_t NextSlotId() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

}  // namespace

// Single flight per slot. If a request is in flight, the callback joins the slot and true returns
// without a new request. Otherwise a pool task is taken (if there is none, false returns and the
// callback is dropped), the slot keeps the new request, and its start is posted to that task.
// Every joined callback later gets the same converted result from CompleteConfig, or the failure
// from StopConfig.
template <typename Req, typename Result, typename Answer>
bool QCDNSRsoReq::StartConfig(
    ConfigSlot<Result>& slot, uint32_t timeout_ms,
    std::function<void(std::shared_ptr<Result>)> callback, const char* busy_log,
    const char* no_task_log, const char* start_log,
    std::function<std::shared_ptr<Result>(const std::shared_ptr<Answer>&)> convert) {
  const QCNAAppInfo head = ToAppInfo(params());
  // No strong reference here: once posted, the request is the task's to
  // delete.
  std::weak_ptr<Req> weak_request;
  CVEXOTaskBase* task = nullptr;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(slot.mutex);
    if (slot.id != 0) {
      DNS_LOG(kVexoLogWarning, kClass, "%s", busy_log);
      if (callback) slot.callbacks.push_back(std::move(callback));
      return true;
    }
    task = pool_->GetTaskBase(kIoTask);
    if (task == nullptr) {
      DNS_LOG(kVexoLogError, kClass, "%s", no_task_log);
      return false;
    }
    if (start_log != nullptr) DNS_LOG(kVexoLogInfo, kClass, "%s", start_log);
    auto request = std::make_shared<Req>(addr_mgr_, head);
    weak_request = request;
    // A nonzero id marks the slot busy; the posted closure and the completion compare against it
    // to tell their own request from a stopped or newer one.
    slot.id = id = NextSlotId();
    slot.task = task;
    slot.request = std::move(request);
    if (callback) slot.callbacks.push_back(std::move(callback));
  }
  std::weak_ptr<QCDNSRsoReq> weak = weak_from_this();
  // The closure captures the slot by reference but touches it only after self locks, so the slot's
  // owner is alive whenever it does.
  task_holder_->AsyncRun(
      // Weak: a posted closure may be destroyed on the posting thread, and the
      // request must go on its task.
      [weak, weak_request, timeout_ms, id, &slot, convert] {
        std::shared_ptr<QCDNSRsoReq> self = weak.lock();
        std::shared_ptr<Req> request = weak_request.lock();
        if (!self || !request) return;
        {
          // A request that StopAllRequest ended before it began is not asked.
          std::lock_guard<std::mutex> g(slot.mutex);
          if (slot.id != id) return;
        }
        // convert must accept a null answer; each converter below maps null to its kind's
        // no-response code.
        request->Start(timeout_ms,
                       [weak, id, &slot, convert](const std::shared_ptr<Answer>& answer,
                                                  const std::shared_ptr<QCQNSRequestTrace>&) {
                         if (std::shared_ptr<QCDNSRsoReq> layer = weak.lock()) {
                           layer->CompleteConfig(slot, id, convert(answer));
                         }
                       });
      },
      task, kPriority);
  return true;
}

// Takes the callbacks, task and request out of the slot and clears it under the lock, then works
// outside it. A callback can therefore start the next request on the same slot without deadlocking
// on the non-recursive slot mutex. A stale id means the slot was stopped or reused, and the result
// is dropped.
template <typename Result>
void QCDNSRsoReq::CompleteConfig(ConfigSlot<Result>& slot, uint64_t id,
                                 const std::shared_ptr<Result>& result) {
  std::vector<std::function<void(std::shared_ptr<Result>)>> callbacks;
  CVEXOTaskBase* task = nullptr;
  std::shared_ptr<QCQNSReq> request;
  {
    std::lock_guard<std::mutex> g(slot.mutex);
    if (slot.id != id) return;  // ended by StopAllRequest
    callbacks.swap(slot.callbacks);
    task = slot.task;
    request = std::move(slot.request);
    slot.id = 0;
    slot.task = nullptr;
  }
  ReleaseTask(task, std::move(request));
  for (auto& c : callbacks) c(result);
}

// Ends the slot whatever its id: every joined callback gets `failure`, and a later completion of
// the old request finds the id cleared. On an idle slot nothing runs, because there are no
// callbacks and ReleaseTask returns at once for a null task.
template <typename Result>
void QCDNSRsoReq::StopConfig(ConfigSlot<Result>& slot, const std::shared_ptr<Result>& failure) {
  std::vector<std::function<void(std::shared_ptr<Result>)>> callbacks;
  CVEXOTaskBase* task = nullptr;
  std::shared_ptr<QCQNSReq> request;
  {
    std::lock_guard<std::mutex> g(slot.mutex);
    callbacks.swap(slot.callbacks);
    task = slot.task;
    request = std::move(slot.request);
    slot.id = 0;
    slot.task = nullptr;
  }
  ReleaseTask(task, std::move(request));
  for (auto& c : callbacks) c(failure);
}

void QCDNSRsoReq::StopConfigRequests() {
  auto net_trace = std::make_shared<QCNetTraceConfigResult>();
  net_trace->code = kDNSNetTraceNoResponse;
  StopConfig(net_trace_slot_, net_trace);
  auto ntp = std::make_shared<QCNtpServerConfigResult>();
  ntp->code = kDNSNtpNoResponse;
  StopConfig(ntp_slot_, ntp);
  auto net_agent = std::make_shared<QCNetAgentAddressResult>();
  net_agent->code = kDNSNetAgentNoResponse;
  StopConfig(net_agent_slot_, net_agent);
  // The address slot gets null, which reaches no one, because AutoUpdateVexoNSAddress queues no
  // callback.
  StopConfig(address_slot_, std::shared_ptr<AddressUpdate>());
}

bool QCDNSRsoReq::GetNetworkTraceConfig(uint32_t timeout_ms, QCNetTraceConfigCallback callback) {
  // False for an empty callback or a zero timeout; otherwise true, whether a new request started
  // or the callback joined one in flight.
  if (!callback || timeout_ms == 0) return false;
  return StartConfig<QCQNSNetTraceCfgReq, QCNetTraceConfigResult, QNSDetectConfigResult>(
      net_trace_slot_, timeout_ms, std::move(callback), "GetNetworkTraceConfig. already get config",
      "VexoNSInitResolveInner. get task from pool fail", "GetNetworkTraceConfig. start",
      [](const std::shared_ptr<QNSDetectConfigResult>& answer) {
        auto r = std::make_shared<QCNetTraceConfigResult>();
        // Example: a null answer gives code 1002001 and an empty config; otherwise the answer's
        // code and detectUrl are copied, even when the code is a failure.
        r->code = answer ? answer->code : kDNSNetTraceNoResponse;
        if (answer) r->config = answer->detectUrl;
        return r;
      });
}

bool QCDNSRsoReq::GetNtpServerConfig(uint32_t timeout_ms, QCNtpServerConfigCallback callback) {
  if (!callback || timeout_ms == 0) return false;
  return StartConfig<QCQNSNtpSerCfgReq, QCNtpServerConfigResult, QNSNtpAddrsResult>(
      ntp_slot_, timeout_ms, std::move(callback), "GetNtpServerConfig. already get config",
      "VexoNSInitResolveInner. get task from pool fail", nullptr,
      [](const std::shared_ptr<QNSNtpAddrsResult>& answer) {
        auto r = std::make_shared<QCNtpServerConfigResult>();
        r->code = answer ? answer->code : kDNSNtpNoResponse;
        if (answer) r->servers = answer->ntpAddrs;
        return r;
      });
}

bool QCDNSRsoReq::GetNetAgentAddressInfo(uint32_t timeout_ms, QCNetAgentAddressCallback callback) {
  DNS_LOG(kVexoLogInfo, kClass, "GetNetAgentAddressInfo] timeout = %d",
          static_cast<int>(timeout_ms));
  // Unlike the two calls above, neither the callback nor the timeout is checked, so an empty
  // callback still starts a request whose result no one gets.
  return StartConfig<QCQNSNaAddrReq, QCNetAgentAddressResult, QNSDispatchResult>(
      net_agent_slot_, timeout_ms, std::move(callback),
      "GetNetAgentAddressInfo] already get cover delegate",
      "GetNetAgentAddressInfo] get task from pool fail", nullptr,
      [](const std::shared_ptr<QNSDispatchResult>& answer) {
        auto r = std::make_shared<QCNetAgentAddressResult>();
        r->code = answer ? answer->code : kDNSNetAgentNoResponse;
        if (answer) r->info = answer->info;
        return r;
      });
}

void QCDNSRsoReq::AutoUpdateVexoNSAddress(uint32_t timeout_ms) {
  DNS_LOG(kVexoLogInfo, kClass, "AutoUpdateVexoNSAddress. timeout = %d",
          static_cast<int>(timeout_ms));
  std::weak_ptr<QCDNSRsoReq> weak = weak_from_this();
  // The answer is used inside the converter, which hands the server addresses to address_callback_
  // and returns no result. A call made while an update is in flight only logs.
  StartConfig<QCQNSAddrReq, AddressUpdate, QNSServerAddrsResult>(
      address_slot_, timeout_ms, nullptr, "GetNetworkTraceConfig. already get config",
      "AutoUpdateVexoNSAddress. get task from pool fail", "AutoUpdateVexoNSAddress. start",
      [weak](const std::shared_ptr<QNSServerAddrsResult>& answer) {
        std::shared_ptr<QCDNSRsoReq> self = weak.lock();
        if (!self || !answer) return std::shared_ptr<AddressUpdate>();
        DNS_LOG(kVexoLogInfo, kClass, "AutoUpdateVexoNSAddress. code:%u, ipSize:%lu",
                static_cast<unsigned>(answer->code),
                static_cast<unsigned long>(answer->nsAddrs.size()));
        // A failing code, like a null answer, leaves the address callback uncalled.
        if (answer->code != kQNSOk) return std::shared_ptr<AddressUpdate>();
        AddressCallback callback;
        QCVexoNSParams params;
        int32_t strategy;
        {
          std::lock_guard<std::mutex> g(self->settings_mutex_);
          callback = self->address_callback_;
          params = self->params_;
          strategy = self->strategy_;
        }
        if (callback) callback(params, strategy, answer->nsAddrs);
        return std::shared_ptr<AddressUpdate>();
      });
}
