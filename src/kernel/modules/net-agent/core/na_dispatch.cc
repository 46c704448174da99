/*
 * Implements the two one-shot address requesters and the manager that races them. Each requester
 * asks the DNS module and posts the answer onto its task through the queue runner. It keeps only
 * weak references, so a requester released in the meantime produces no call. StartDispatchRequest
 * builds a Race holding both requesters and a fresh result record, starts both sides and arms the
 * race timer. OnLocalAnswer, OnNameServiceAnswer and OnTimer can each end the race through
 * Deliver, which clears race_ and result_ so that any later answer or timer call is ignored.
 */
#include "kernel/modules/net-agent/core/na_dispatch.h"

#include <vector>

#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/net-agent/na_log.h"
#include "kernel/modules/net-agent/na_uti.h"

namespace {
constexpr const char kMgrClass[] = "QCNADispatchMgr";
// Tag used only by the two log lines written for answers that arrive after the race has ended.
constexpr const char kUtiClass[] = "QCNAUti";
}  // namespace

// ---- local-DNS requester ----

std::shared_ptr<QCNALocalDNSDispatch> QCNALocalDNSDispatch::Create(
    VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task) {
  // Built only through this factory, so the object is always owned by a shared_ptr and
  // weak_from_this in Start yields a usable reference.
  return std::shared_ptr<QCNALocalDNSDispatch>(new QCNALocalDNSDispatch(runner, task));
}

QCNALocalDNSDispatch::QCNALocalDNSDispatch(VEXO::BASE::CVexoQueueRunner* runner,
                                           CVEXOTaskBase* task)
    : runner_(runner), task_(task) {
  // The task reference taken here is returned in the destructor, so the task outlives every
  // requester that posts to it.
  if (task_ != nullptr) task_->AddRef();
}

QCNALocalDNSDispatch::~QCNALocalDNSDispatch() {
  if (task_ != nullptr) task_->Release();
}

bool QCNALocalDNSDispatch::Start(const std::string& domain, QCNADispatchAnswer callback) {
  if (domain.empty()) return false;
  // The DNS callback may run on a DNS module thread after Start returned, so it captures a weak
  // reference and plain copies of the pointers instead of touching members.
  std::weak_ptr<QCNALocalDNSDispatch> weak = weak_from_this();
  VEXO::BASE::CVexoQueueRunner* runner = runner_;
  CVEXOTaskBase* task = task_;
  // The answer is always posted, also when the DNS module answers inline,
  // so that it never arrives before Start has returned.
  return QCDNS::GetInstance()->ResolveAsync(
      domain, [weak, runner, task, callback](std::shared_ptr<QCDNSResult> answer) {
        // Held while posting: the requester keeps the task alive.
        std::shared_ptr<QCNALocalDNSDispatch> holder = weak.lock();
        // A requester already released, for example by the manager's Race, gets nothing posted.
        if (!holder) return;
        runner->AsyncRun(
            [weak, callback, answer] {
              // Checked again on the task, because Deliver or a failed sibling may have released
              // the requester between posting and running.
              std::shared_ptr<QCNALocalDNSDispatch> self = weak.lock();
              if (!self || !callback) return;
              std::vector<QCIPAddress> addresses;
              if (answer) {
                for (const QCDNSResultIp& ip : answer->ips) addresses.push_back({ip.ip, ip.family});
              }
              // A null answer and an answer with no IPs both end here as kNAErrLocalNoAddress with
              // null info.
              if (addresses.empty()) {
                callback(kNAErrLocalNoAddress, nullptr);
                return;
              }
              auto info = std::make_shared<QCNADispatchInfo>();
              // The DNS IPs, flattened into address and family pairs above, become the dispatch
              // groups of the info.
              QCNAUti::BuildLocalDNSGroups(*info, addresses);
              callback(0, info);
            },
            task, 2);
      });
}

// ---- name-service requester ----

std::shared_ptr<QCNAVexoNSDispatch> QCNAVexoNSDispatch::Create(VEXO::BASE::CVexoQueueRunner* runner,
                                                               CVEXOTaskBase* task) {
  return std::shared_ptr<QCNAVexoNSDispatch>(new QCNAVexoNSDispatch(runner, task));
}

QCNAVexoNSDispatch::QCNAVexoNSDispatch(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task)
    : runner_(runner), task_(task) {
  if (task_ != nullptr) task_->AddRef();
}

QCNAVexoNSDispatch::~QCNAVexoNSDispatch() {
  if (task_ != nullptr) task_->Release();
}

// Unlike the local requester, there is no input check; the timeout goes straight to the DNS
// module.
bool QCNAVexoNSDispatch::Start(uint32_t timeout_ms, QCNADispatchAnswer callback) {
  std::weak_ptr<QCNAVexoNSDispatch> weak = weak_from_this();
  VEXO::BASE::CVexoQueueRunner* runner = runner_;
  CVEXOTaskBase* task = task_;
  return QCDNS::GetInstance()->GetNetAgentAddressInfo(
      timeout_ms, [weak, runner, task, callback](std::shared_ptr<QCNetAgentAddressResult> result) {
        std::shared_ptr<QCNAVexoNSDispatch> holder = weak.lock();
        if (!holder) return;
        runner->AsyncRun(
            [weak, callback, result] {
              std::shared_ptr<QCNAVexoNSDispatch> self = weak.lock();
              // A null result drops the answer entirely, so the manager then ends only through the
              // other side or the race timer.
              if (!self || !callback || !result) return;
              // The code is passed even when it is non-zero, together with an info built from
              // result->info; the manager discards that info on failure.
              callback(static_cast<uint32_t>(result->code),
                       std::make_shared<QCNADispatchInfo>(result->info));
            },
            task, 2);
      });
}

// ---- the race ----

std::shared_ptr<QCNADispatchMgr> QCNADispatchMgr::Create(const QCNAAppInfo& app_info,
                                                         VEXO::BASE::CVexoQueueRunner* runner,
                                                         CVEXOTaskBase* task) {
  return std::shared_ptr<QCNADispatchMgr>(new QCNADispatchMgr(app_info, runner, task));
}

QCNADispatchMgr::QCNADispatchMgr(const QCNAAppInfo& app_info, VEXO::BASE::CVexoQueueRunner* runner,
                                 CVEXOTaskBase* task)
    : CVEXOTimer(false, task), app_info_(app_info), runner_(runner), task_(task) {
  if (task_ != nullptr) task_->AddRef();
}

QCNADispatchMgr::~QCNADispatchMgr() {
  // Timer calls are stopped before the race is dropped, so no OnTimer can run during teardown.
  StopTimerCalls();
  race_.reset();
  result_.reset();
  if (task_ != nullptr) task_->Release();
}

void QCNADispatchMgr::StartDispatchRequest(uint32_t reason, const std::string& default_domain,
                                           ResultCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kMgrClass, "StartDispatchRequest, reason:%d, defaultDomain:%s",
         static_cast<int>(reason), default_domain.c_str());
  // While a race runs, the new request and its callback are discarded; a finished race has reset
  // race_, so the next request starts fresh.
  if (race_) return;
  callback_ = std::move(callback);
  race_ = std::make_shared<Race>();
  result_ = std::make_shared<QCNADispatchResult>();
  result_->reason = reason;
  result_->startMs = GetSystemTimeMs();
  // Both side records exist from the start; the winner later drops the loser's record, so a
  // success lists only the winning side.
  result_->localDns = std::make_shared<QCNALocalDnsRecord>();
  result_->localDns->domain = default_domain;
  result_->nameService = std::make_shared<QCNACodeRecord>();

  std::weak_ptr<QCNADispatchMgr> weak = weak_from_this();
  auto local = QCNALocalDNSDispatch::Create(runner_, task_);
  // A side whose Start returns false is never stored in race_, so the manager treats it as already
  // failed. If both refuse, only the timer ends the race, after 3000 ms with 5100009.
  if (local->Start(default_domain, [weak](uint32_t code, QCNADispatchInfoPtr info) {
        if (auto self = weak.lock()) self->OnLocalAnswer(code, std::move(info));
      })) {
    race_->local = local;
  }
  auto name_service = QCNAVexoNSDispatch::Create(runner_, task_);
  if (name_service->Start(kNameServiceTimeoutMs, [weak](uint32_t code, QCNADispatchInfoPtr info) {
        if (auto self = weak.lock()) self->OnNameServiceAnswer(code, std::move(info));
      })) {
    race_->name_service = name_service;
  }
  // Armed after both starts. Answers are always posted to this task, so none can run before this
  // call returns.
  SetTimer(kRaceTimeoutMs, kRaceTimerId, true);
}

void QCNADispatchMgr::OnLocalAnswer(uint32_t code, QCNADispatchInfoPtr info) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!race_) {
    NA_LOG(kVexoLogInfo, kUtiClass, "vexons dispatch may be success");
    return;
  }
  // A local success wins at once, even if the name service has not answered yet.
  if (code == 0) {
    result_->nameService.reset();
    Deliver(0, std::move(info));
    return;
  }
  result_->localDns->code = static_cast<int>(code);
  // An absent name_service means that side was never started or has already failed, so this
  // failure is the last. For example, if the name service fails first with code 7 and local then
  // fails with 1102003, the result code is 1102003.
  if (!race_->name_service) {
    Deliver(code, std::move(info));
    return;
  }
  // Dropping the local requester marks this side as finished, so a later name-service failure
  // delivers instead of waiting.
  race_->local.reset();
  NA_LOG(kVexoLogInfo, kMgrClass, "wait vexons dispatch");
}

void QCNADispatchMgr::OnNameServiceAnswer(uint32_t code, QCNADispatchInfoPtr info) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!race_) {
    NA_LOG(kVexoLogInfo, kUtiClass, "local dispatch may be success");
    return;
  }
  if (code == 0) {
    result_->localDns.reset();
    Deliver(0, std::move(info));
    return;
  }
  if (result_->nameService) result_->nameService->code = static_cast<int>(code);
  // Mirrors OnLocalAnswer: whichever side fails second supplies the delivered code.
  if (!race_->local) {
    // A failure carries no addresses.
    Deliver(code, nullptr);
    return;
  }
  race_->name_service.reset();
  NA_LOG(kVexoLogInfo, kMgrClass, "wait local dns");
}

void QCNADispatchMgr::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (timer_id != kRaceTimerId || !result_) return;
  // Each side record still present gets the timeout code, overwriting an earlier failure code of a
  // side that already lost.
  if (result_->localDns) result_->localDns->code = static_cast<int>(kNAErrDispatchTimeout);
  if (result_->nameService) result_->nameService->code = static_cast<int>(kNAErrDispatchTimeout);
  Deliver(kNAErrDispatchTimeout, nullptr);
}

void QCNADispatchMgr::Deliver(uint32_t code, QCNADispatchInfoPtr info) {
  NA_LOG(kVexoLogInfo, kMgrClass, "notify dispatch result, code:%u", code);
  // Guards against a second delivery, so the callback runs at most once per race.
  if (!race_) return;
  KillTimer(kAllTimers);
  // Releasing the Race frees both requesters, so answers still queued for them find their weak
  // references expired.
  race_.reset();
  // State is moved out before the callback, so a callback that starts a new race finds race_ and
  // result_ empty.
  std::shared_ptr<QCNADispatchResult> result = std::move(result_);
  result_.reset();
  result->code = code;
  // Info is attached only on success; every failure delivers null info whatever the sides passed.
  result->info = code == 0 ? std::move(info) : nullptr;
  result->endMs = GetSystemTimeMs();
  if (callback_) callback_(result);
}
