/*
 * Runs the lookups behind the DNS module: local lookups posted to the thread pool, and
 * name-service resolves and the init request, each posted to a pool task of its own, plus the init
 * race between the two. Each is single flight: the first caller creates an entry with a fresh id,
 * and later callers join it as a wait event (sync) or a callback (async). The completion finds the
 * entry by its id, removes it under the lock and releases the waiters outside the lock. Answers
 * reach the sink before waiters are released. StopAllRequest ends everything with false.
 */
#include "kernel/modules/dns/dns_rso_req.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/thread/net_task_holder.h"
#include "base/thread/task_base.h"
#include "base/thread/thread_pool.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/local_dns.h"
#include "kernel/modules/dns/vexons-request/dns_log.h"
#include "kernel/modules/dns/vexons-request/qns_addr_mgr.h"

namespace {

constexpr const char kClass[] = "QCDNSRsoReq";
constexpr uint32_t kIoTask = 2;
constexpr int kPriority = 2;

#define RSO_LOG(level, ...) DNS_LOG(level, kClass, __VA_ARGS__)

// Starts at 1, so 0 never names a lookup; the id tells a completion whether the entry it finds is
// still its own.
uint64_t NextId() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

}  // namespace

QCDNSRsoReq::QCDNSRsoReq(std::shared_ptr<QCThreadPool> pool)
    : pool_(pool ? std::move(pool) : QCThreadPool::GetInstance()),
      task_holder_(QCNetTaskHolder::GetInstance()),
      addr_mgr_(std::make_shared<QCQNSAddrMgr>()) {}

// weak_from_this() no longer locks here, so closures still queued return without starting their
// requests; StopAllRequest then releases every waiter with false.
QCDNSRsoReq::~QCDNSRsoReq() {
  addr_mgr_.reset();
  StopAllRequest();
}

// ---- settings ----

void QCDNSRsoReq::SetVexoNSParams(const QCVexoNSParams& params) {
  std::lock_guard<std::mutex> g(settings_mutex_);
  params_ = params;
}

void QCDNSRsoReq::SetResultSink(std::weak_ptr<QCDNSRsoReqSink> sink) {
  std::lock_guard<std::mutex> g(settings_mutex_);
  sink_ = std::move(sink);
}

void QCDNSRsoReq::SetStrategy(int32_t strategy) {
  std::lock_guard<std::mutex> g(settings_mutex_);
  strategy_ = strategy;
}

void QCDNSRsoReq::SetLocalDNSStatCallback(LocalStatCallback callback) {
  std::lock_guard<std::mutex> g(settings_mutex_);
  local_stat_callback_ = std::move(callback);
}

void QCDNSRsoReq::SetVexoNSInitStatCallback(TraceCallback callback) {
  std::lock_guard<std::mutex> g(settings_mutex_);
  init_stat_callback_ = std::move(callback);
}

void QCDNSRsoReq::SetVexoNSResolveStatCallback(TraceCallback callback) {
  std::lock_guard<std::mutex> g(settings_mutex_);
  resolve_stat_callback_ = std::move(callback);
}

void QCDNSRsoReq::SetVexoNSAddressCallback(AddressCallback callback) {
  // The callback is stored before the update starts, so the update's converter finds it; an empty
  // callback only clears the stored one. The 10000 is the update's timeout in ms.
  const bool start = static_cast<bool>(callback);
  {
    std::lock_guard<std::mutex> g(settings_mutex_);
    address_callback_ = std::move(callback);
  }
  if (start) AutoUpdateVexoNSAddress(10000);
}

void QCDNSRsoReq::SetServerTimeCallback(ServerTimeCallback callback) {
  std::lock_guard<std::mutex> g(settings_mutex_);
  server_time_callback_ = std::move(callback);
}

void QCDNSRsoReq::UpdateVexoNSAddress(const std::vector<QCQNSAddress>& addresses, int32_t source) {
  addr_mgr_->UpdateAddresses(addresses, source);
}

// Null when no sink was set or its owner is gone.
std::shared_ptr<QCDNSRsoReqSink> QCDNSRsoReq::sink() {
  std::lock_guard<std::mutex> g(settings_mutex_);
  return sink_.lock();
}

QCVexoNSParams QCDNSRsoReq::params() {
  std::lock_guard<std::mutex> g(settings_mutex_);
  return params_;
}

// Counts the waiters on the domain's lookup in flight (sync events plus async callbacks), 0 when
// there is none. An async caller that passed an empty callback is not counted.
size_t QCDNSRsoReq::JoinedForTest(const std::string& domain, bool local) {
  if (local) {
    std::lock_guard<std::mutex> g(local_mutex_);
    auto it = local_.find(domain);
    return it == local_.end() ? 0 : it->second.events.size() + it->second.callbacks.size();
  }
  std::lock_guard<std::mutex> g(ns_mutex_);
  auto it = ns_.find(domain);
  return it == ns_.end() ? 0 : it->second.events.size() + it->second.callbacks.size();
}

// ---- waiting ----

std::shared_ptr<QCDNSWaitEvent> QCDNSRsoReq::Join(Waiters* w, bool sync, DoneCallback* callback) {
  // A sync caller gets its own event; an async caller leaves its callback, if any, and gets null
  // back, meaning it does not wait.
  if (sync) {
    auto event = std::make_shared<QCDNSWaitEvent>();
    w->events.push_back(event);
    return event;
  }
  if (*callback) w->callbacks.push_back(std::move(*callback));
  return nullptr;
}

// deadline_ms is a monotonic time, not a length. On timeout the event stays in the list and the
// later completion sets it with no one waiting. True means only that the lookup ended, not that it
// found ips.
bool QCDNSRsoReq::Wait(const std::shared_ptr<QCDNSWaitEvent>& event, uint64_t deadline_ms,
                       const char* late, const std::string& domain, int level) {
  if (event->WaitDeadline(deadline_ms)) return true;
  DnsLog(level, kClass, __LINE__, late, domain.c_str());
  return false;
}

// Events are set before callbacks run; every caller calls this outside the map locks, so a
// callback may start a new lookup for the same domain.
void QCDNSRsoReq::Release(Waiters* w, bool outcome) {
  for (const std::shared_ptr<QCDNSWaitEvent>& e : w->events) e->Set();
  for (DoneCallback& c : w->callbacks) c(outcome);
}

// With a null task there is nothing to hand back. Otherwise the request's deletion is queued
// behind whatever the task still holds, and then the task goes back to the pool.
void QCDNSRsoReq::ReleaseTask(CVEXOTaskBase* task, std::shared_ptr<QCQNSReq> request) {
  if (task == nullptr) return;
  if (request) {
    // Deleted on its own task, after whatever the task still has queued.
    task_holder_->AsyncRun([request = std::move(request)]() mutable { request.reset(); }, task,
                           kPriority);
  }
  pool_->DetachTaskBase(task);
  task->Release();  // the reference GetTaskBase gave us
}

// ---- local lookups ----

bool QCDNSRsoReq::LocalDNSResolve(const std::string& domain, uint32_t timeout_ms, bool sync,
                                  DoneCallback callback) {
  // Taken before the lock, so time spent waiting for it counts. Example: a 2000 ms timeout at
  // monotonic 10000 gives a deadline of 12000.
  const uint64_t deadline = GetMonotonicMs() + timeout_ms;
  RSO_LOG(kVexoLogInfo, "domain:%s, timeout:%d, sync:%d", domain.c_str(),
          static_cast<int>(timeout_ms), sync ? 1 : 0);
  std::shared_ptr<QCDNSWaitEvent> event;
  uint64_t start_id = 0;
  {
    std::lock_guard<std::mutex> g(local_mutex_);
    auto it = local_.find(domain);
    // Only the first caller gets a nonzero start_id and starts the lookup; later callers just
    // join.
    if (it == local_.end()) {
      it = local_.emplace(domain, Waiters{}).first;
      it->second.id = start_id = NextId();
    } else if (!sync) {
      RSO_LOG(kVexoLogInfo, "already have a request. domain:%s", domain.c_str());
    }
    event = Join(&it->second, sync, &callback);
  }
  if (start_id != 0) {
    std::weak_ptr<QCDNSRsoReq> weak = weak_from_this();
    const uint32_t posted = pool_->Post([weak, domain, start_id] {
      if (std::shared_ptr<QCDNSRsoReq> self = weak.lock()) self->RunLocalLookup(domain, start_id);
    });
    if (posted == 0) {
      // A pool that takes no work: the lookup ends here, failed, and leaves
      // no entry behind.
      RSO_LOG(kVexoLogError, "post to pool fail. domain:%s", domain.c_str());
      // This releases every waiter that has joined, this caller's event and callback included, so
      // a sync caller returns false without waiting.
      CompleteLocal(domain, start_id, false);
      return false;
    }
  }
  if (!event) return true;
  return Wait(event, deadline, "not finish in time. domain:%s", domain, kVexoLogWarning);
}

void QCDNSRsoReq::RunLocalLookup(const std::string& domain, uint64_t id) {
  QCLocalDNSLookup(domain, [&](const std::vector<QCIPAddress>& ips,
                               std::shared_ptr<QCLocalDNSStat> stat) {
    RSO_LOG(kVexoLogInfo, "domain:%s, ip count:%d", domain.c_str(), static_cast<int>(ips.size()));
    // The ips reach the sink before CompleteLocal wakes the waiters, so a woken sync caller finds
    // them in the cache. The outcome is whether any ip came back.
    if (std::shared_ptr<QCDNSRsoReqSink> s = sink()) s->OnLocalResolveResult(domain, ips);
    LocalStatCallback report;
    {
      std::lock_guard<std::mutex> g(settings_mutex_);
      report = local_stat_callback_;
    }
    if (report && stat) report(stat);
    CompleteLocal(domain, id, !ips.empty());
  });
}

void QCDNSRsoReq::CompleteLocal(const std::string& domain, uint64_t id, bool outcome) {
  Waiters done;
  {
    std::lock_guard<std::mutex> g(local_mutex_);
    auto it = local_.find(domain);
    // A missing entry or another id means this lookup was already ended (by StopAllRequest or the
    // failed post), and the domain may have a newer lookup whose waiters must be left alone.
    if (it == local_.end() || it->second.id != id) return;
    done = std::move(it->second);
    local_.erase(it);
  }
  Release(&done, outcome);
}

// ---- name-service requests ----

bool QCDNSRsoReq::VexoNSResolve(const std::string& domain, uint32_t timeout_ms, bool sync,
                                DoneCallback callback) {
  const uint64_t deadline = GetMonotonicMs() + timeout_ms;
  RSO_LOG(kVexoLogInfo, "domain:%s, timeout:%d, sync:%d", domain.c_str(),
          static_cast<int>(timeout_ms), sync ? 1 : 0);
  const QCNAAppInfo head = ToAppInfo(params());
  std::shared_ptr<QCDNSWaitEvent> event;
  {
    std::lock_guard<std::mutex> g(ns_mutex_);
    auto it = ns_.find(domain);
    if (it == ns_.end()) {
      CVEXOTaskBase* task = pool_->GetTaskBase(kIoTask);
      // goto leaves the lock's scope, so the guard unlocks before no_task runs.
      if (task == nullptr) goto no_task;
      NSEntry entry;
      entry.id = NextId();
      entry.task = task;
      auto request = std::make_shared<QCQNSRsoReq>(addr_mgr_, head);
      entry.request = request;
      std::weak_ptr<QCDNSRsoReq> weak = weak_from_this();
      const uint64_t id = entry.id;
      // Posted before the entry is emplaced. This is harmless: the completion takes ns_mutex_, so
      // it cannot look before the entry is in the map. The closure holds only weak references, so
      // a request the entry has dropped is not started.
      task_holder_->AsyncRun(
          // Weak: a posted closure may be destroyed on the posting thread,
          // and the request must go on its task.
          [weak, weak_request = std::weak_ptr<QCQNSRsoReq>(request), domain, timeout_ms, id] {
            std::shared_ptr<QCQNSRsoReq> request = weak_request.lock();
            if (!weak.lock() || !request) return;
            request->Start(domain, timeout_ms,
                           [weak, domain, id](const std::shared_ptr<QNSResolveResult>& r,
                                              const std::shared_ptr<QCQNSRequestTrace>& trace) {
                             std::shared_ptr<QCDNSRsoReq> self = weak.lock();
                             if (!self) return;
                             bool ok = false;
                             if (r) {
                               if (auto s = self->sink()) {
                                 s->OnVexoNSResolveResult(domain, r->address, r->ttlMs);
                               }
                               // A null answer skips the sink and counts as failure; otherwise
                               // success means at least one ip.
                               ok = !r->address.ips.empty();
                             }
                             TraceCallback report;
                             {
                               std::lock_guard<std::mutex> g(self->settings_mutex_);
                               report = self->resolve_stat_callback_;
                             }
                             if (report && trace) report(trace);
                             self->CompleteVexoNS(domain, id, ok);
                           });
          },
          task, kPriority);
      it = ns_.emplace(domain, std::move(entry)).first;
    } else if (!sync) {
      RSO_LOG(kVexoLogInfo, "already have a request");
    }
    event = Join(&it->second, sync, &callback);
  }
  if (!event) return true;
  return Wait(event, deadline, "not finish in time", domain, kVexoLogWarning);
no_task:
  RSO_LOG(kVexoLogError, "get task from pool fail");
  // Only an async caller hears of the failure through its callback; a sync caller reads false.
  if (!sync && callback) callback(false);
  return false;
}

void QCDNSRsoReq::CompleteVexoNS(const std::string& domain, uint64_t id, bool outcome) {
  NSEntry done;
  {
    std::lock_guard<std::mutex> g(ns_mutex_);
    auto it = ns_.find(domain);
    if (it == ns_.end() || it->second.id != id) return;
    done = std::move(it->second);
    ns_.erase(it);
  }
  ReleaseTask(done.task, std::move(done.request));
  Release(&done, outcome);
}

bool QCDNSRsoReq::VexoNSInitResolve(uint32_t timeout_ms, bool unify_dispatch, bool sync,
                                    DoneCallback callback) {
  const uint64_t deadline = GetMonotonicMs() + timeout_ms;
  RSO_LOG(kVexoLogInfo, "timeout:%d, unifyDispatch:%d, sync:%d", static_cast<int>(timeout_ms),
          unify_dispatch ? 1 : 0, sync ? 1 : 0);
  const QCNAAppInfo head = ToAppInfo(params());
  std::shared_ptr<QCDNSWaitEvent> event;
  {
    std::lock_guard<std::mutex> g(ns_mutex_);
    // One entry for the whole layer instead of one per domain. A call made while the init request
    // is in flight joins it, whatever its unify_dispatch.
    if (!init_) {
      CVEXOTaskBase* task = pool_->GetTaskBase(kIoTask);
      if (task == nullptr) goto no_task;
      init_ = std::make_unique<NSEntry>();
      init_->id = NextId();
      init_->task = task;
      auto request = std::make_shared<QCQNSInitReq>(addr_mgr_, head);
      init_->request = request;
      std::weak_ptr<QCDNSRsoReq> weak = weak_from_this();
      const uint64_t id = init_->id;
      task_holder_->AsyncRun(
          [weak, weak_request = std::weak_ptr<QCQNSInitReq>(request), timeout_ms, unify_dispatch,
           id] {
            std::shared_ptr<QCQNSInitReq> request = weak_request.lock();
            if (!weak.lock() || !request) return;
            request->Start(
                timeout_ms, unify_dispatch,
                [weak, id](const std::shared_ptr<QNSEntrancesResult>& r,
                           const std::shared_ptr<QCQNSRequestTrace>& trace) {
                  std::shared_ptr<QCDNSRsoReq> self = weak.lock();
                  if (!self) return;
                  bool ok = false;
                  if (r) {
                    // Only kQNSOk counts as success, yet any answer that came still feeds the
                    // sink, the address manager and the callbacks, even with a failing code. Both
                    // groups of records carry serviceTtlMs.
                    ok = r->code == kQNSOk;
                    if (auto s = self->sink()) {
                      s->OnVexoNSInitResult(r->serviceHttp, r->serviceHttps, r->serviceTtlMs);
                      s->OnVexoNSInitOtherResult(r->dispatchHttp, r->dispatchHttps, r->dispatchQuic,
                                                 r->serviceTtlMs);
                    }
                    if (self->addr_mgr_) {
                      self->addr_mgr_->UpdateAddresses(r->nsAddrs, QCQNSAddrMgr::kService);
                    }
                    AddressCallback addresses;
                    ServerTimeCallback server_time;
                    QCVexoNSParams params;
                    {
                      std::lock_guard<std::mutex> g(self->settings_mutex_);
                      addresses = self->address_callback_;
                      server_time = self->server_time_callback_;
                      params = self->params_;
                    }
                    if (addresses) addresses(params, r->strategy, r->nsAddrs);
                    // A server time of 0 is not passed on.
                    if (server_time && r->serverTime != 0) server_time(r->serverTime);
                  }
                  TraceCallback report;
                  {
                    std::lock_guard<std::mutex> g(self->settings_mutex_);
                    report = self->init_stat_callback_;
                  }
                  if (report && trace) report(trace);
                  self->CompleteInit(id, ok);
                });
          },
          task, kPriority);
    } else if (!sync) {
      RSO_LOG(kVexoLogInfo, "already have a request");
    }
    event = Join(init_.get(), sync, &callback);
  }
  if (!event) return true;
  return Wait(event, deadline, "not finish in time", std::string(), kVexoLogInfo);
no_task:
  RSO_LOG(kVexoLogError, "get task from pool fail");
  if (!sync && callback) callback(false);
  return false;
}

void QCDNSRsoReq::CompleteInit(uint64_t id, bool outcome) {
  std::unique_ptr<NSEntry> done;
  {
    std::lock_guard<std::mutex> g(ns_mutex_);
    if (!init_ || init_->id != id) return;
    done = std::move(init_);
  }
  ReleaseTask(done->task, std::move(done->request));
  Release(done.get(), outcome);
}

// ---- the init race ----

bool QCDNSRsoReq::InitResolve(const std::string& domain, bool enable_vexons, uint32_t wait_max_ms,
                              uint32_t expect_max_ms, int32_t strategy) {
  // Runs a local lookup of the domain and the init request side by side, then waits up to
  // wait_max_ms for OnRaceSide to release the race. It returns true once the race is released, by
  // a success or by both sides failing. It returns false when wait_max_ms runs out first.
  // Concurrent calls for one domain share the race entry.
  RSO_LOG(kVexoLogInfo,
          "domain:%s, enableVexoNS:%d, waitMaxTimerOut:%d, expectMaxTime:%d, strategy:%d",
          domain.c_str(), enable_vexons ? 1 : 0, static_cast<int>(wait_max_ms),
          static_cast<int>(expect_max_ms), strategy);
  const uint64_t start = GetMonotonicMs();
  std::shared_ptr<RaceEntry> entry;
  {
    std::lock_guard<std::mutex> g(race_mutex_);
    std::shared_ptr<RaceEntry>& slot = race_[domain];
    // A race whose release time passed while no one waited is ended first, so this caller waits on
    // a fresh entry.
    if (slot && slot->release_at != 0 && slot->release_at <= start) {
      // A race whose release fell due while nobody waited: it is over.
      ReleaseRaceLocked(domain, slot);
    }
    std::shared_ptr<RaceEntry>& fresh = race_[domain];
    if (!fresh) fresh = std::make_shared<RaceEntry>();
    entry = fresh;
  }

  std::weak_ptr<QCDNSRsoReq> weak = weak_from_this();
  LocalDNSResolve(domain, wait_max_ms, false,
                  [weak, domain, start, wait_max_ms, expect_max_ms, strategy](bool resolved) {
                    if (auto self = weak.lock()) {
                      self->OnRaceSide(true, domain, start, wait_max_ms, expect_max_ms, strategy,
                                       resolved);
                    }
                  });
  // enable_vexons goes in as unify_dispatch, and both sides use wait_max_ms as their own timeout.
  VexoNSInitResolve(wait_max_ms, enable_vexons, false,
                    [weak, domain, start, wait_max_ms, expect_max_ms, strategy](bool ok) {
                      if (auto self = weak.lock()) {
                        self->OnRaceSide(false, domain, start, wait_max_ms, expect_max_ms, strategy,
                                         ok);
                      }
                    });

  const uint64_t deadline = start + wait_max_ms;
  bool released = false;
  for (;;) {
    // The poke count is read before the state check and handed to WaitUntil, so a Poke from
    // OnRaceSide after the check still cuts the wait short and the loop re-reads release_at.
    const uint64_t seen = entry->event->pokes();
    uint64_t until = deadline;
    {
      std::lock_guard<std::mutex> g(race_mutex_);
      if (entry->released) {
        released = true;
        break;
      }
      if (entry->release_at != 0) {
        if (entry->release_at <= GetMonotonicMs()) {
          ReleaseRaceLocked(domain, entry);
          released = true;
          break;
        }
        // Wakes at the sooner of the deadline and the scheduled release. Example: start 1000,
        // wait_max_ms 3000, expect_max_ms 500, and the non-preferred side succeeds at 1200, so
        // release_at is 1500 and the wait ends then instead of at 4000.
        until = std::min(until, entry->release_at);
      }
    }
    if (entry->event->WaitUntil(until, seen)) {
      released = true;
      break;
    }
    if (GetMonotonicMs() >= deadline) {
      // A release that lands just as the deadline passes still counts. An unreleased entry stays
      // in race_ for the sides' late results or the next call.
      released = entry->event->IsSet();
      break;
    }
  }
  RSO_LOG(kVexoLogInfo, "wait:%llu, domain:%s",
          static_cast<unsigned long long>(GetMonotonicMs() - start), domain.c_str());
  if (!released) RSO_LOG(kVexoLogInfo, "not finish in time");
  return released;
}

// Erases only while the map still holds this entry, so a newer race for the domain is left alone.
void QCDNSRsoReq::ReleaseRaceLocked(const std::string& domain,
                                    const std::shared_ptr<RaceEntry>& entry) {
  entry->released = true;
  entry->event->Set();
  auto it = race_.find(domain);
  if (it != race_.end() && it->second == entry) race_.erase(it);
}

void QCDNSRsoReq::OnRaceSide(bool local, const std::string& domain, uint64_t start,
                             uint32_t wait_max_ms, uint32_t expect_max_ms, int32_t strategy,
                             bool success) {
  if (local) {
    RSO_LOG(kVexoLogInfo,
            "sources:%s, domain:%s, start:%llu, maxTimeout:%d, expectMaxTime:%d, strategy:%d, "
            "resolveSuc:%d",
            "InitResolve", domain.c_str(), static_cast<unsigned long long>(start),
            static_cast<int>(wait_max_ms), static_cast<int>(expect_max_ms), strategy,
            success ? 1 : 0);
  } else {
    RSO_LOG(kVexoLogInfo,
            "sources:%s, domain:%s, start:%llu, expectMaxTime:%d, strategy:%d, resolveSuc:%d",
            "InitResolve", domain.c_str(), static_cast<unsigned long long>(start),
            static_cast<int>(expect_max_ms), strategy, success ? 1 : 0);
  }
  std::lock_guard<std::mutex> g(race_mutex_);
  auto it = race_.find(domain);
  // No entry means the race was already released, by the other side or by StopAllRequest.
  if (it == race_.end()) {
    RSO_LOG(kVexoLogInfo, local ? "maybe vexons ok" : "maybe local dns ok");
    return;
  }
  std::shared_ptr<RaceEntry> entry = it->second;
  // The first failure is recorded; the other side's failure then ends the race, and InitResolve
  // returns true.
  if (!success) {
    const int32_t other = local ? kRaceVexoNSFailed : kRaceLocalFailed;
    if (entry->state == other) {
      ReleaseRaceLocked(domain, entry);
    } else {
      entry->state = local ? kRaceLocalFailed : kRaceVexoNSFailed;
    }
    return;
  }
  // Strategy 0 prefers the local side and 1 the name service; with any other value every success
  // waits out expect_max_ms. now < start keeps now - start from wrapping.
  const bool preferred = local ? strategy == 0 : strategy == 1;
  const uint64_t now = GetMonotonicMs();
  if (preferred || now < start || now - start >= expect_max_ms) {
    ReleaseRaceLocked(domain, entry);
    return;
  }
  // The other side won early: the waiter is released once expect_max_ms has
  // passed since the start, unless the preferred side succeeds before.
  const uint64_t at = start + expect_max_ms;
  // The earliest scheduled release wins, and Poke wakes the waiter to re-read it.
  entry->release_at = entry->release_at == 0 ? at : std::min(entry->release_at, at);
  entry->event->Poke();
}

// ---- stopping ----

void QCDNSRsoReq::StopAllRequest() {
  // Each map is swapped out under its own lock and released outside it, in order: local lookups,
  // then the name-service and init requests (tasks handed back, waiters told false), then the race
  // entries (marked released, so InitResolve returns true), then the config slots. A local lookup
  // still running reports to the sink and then finds no entry.
  std::map<std::string, Waiters> local;
  {
    std::lock_guard<std::mutex> g(local_mutex_);
    local.swap(local_);
  }
  for (auto& [domain, w] : local) Release(&w, false);

  std::map<std::string, NSEntry> ns;
  std::unique_ptr<NSEntry> init;
  {
    std::lock_guard<std::mutex> g(ns_mutex_);
    ns.swap(ns_);
    init = std::move(init_);
  }
  for (auto& [domain, e] : ns) {
    ReleaseTask(e.task, std::move(e.request));
    Release(&e, false);
  }
  if (init) {
    ReleaseTask(init->task, std::move(init->request));
    Release(init.get(), false);
  }

  std::map<std::string, std::shared_ptr<RaceEntry>> race;
  {
    std::lock_guard<std::mutex> g(race_mutex_);
    race.swap(race_);
    for (auto& [domain, e] : race) {
      e->released = true;
      e->event->Set();
    }
  }

  StopConfigRequests();
  RSO_LOG(kVexoLogInfo, "StopAllRequest");
}
