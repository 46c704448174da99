// The access-hub dispatch: QCNADispatchMgr races two one-shot requesters for
// access-hub addresses, the local-DNS requester (the agent's default
// access-hub domain through the local resolver) and the name-service
// requester (an access-hub dispatch question to the service's name service).
// The first success wins at once; when one side fails the manager waits for
// the other; 3000 ms bound the whole race. The outcome, with how each side
// fared, goes to the caller's callback once per started dispatch.
//
// Thread rule: the requesters and the manager run on the dispatch task
// ("ag-dispatch", checked in the manager): Start, the answers (handed over
// from the DNS module's threads) and the timer. The manager may be
// destroyed on another thread once its task stopped. Not locked. Each is
// owned by std::shared_ptr; answers arriving for a requester or manager that
// is gone cause no call.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_CORE_NA_DISPATCH_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_CORE_NA_DISPATCH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread/queue_runner.h"
#include "base/thread/task_base.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/net-agent/na_records.h"
#include "platform/thread_check.h"

enum QCNADispatchReason : uint32_t {
  kNADispatchNoResult = 0,       // no stored dispatch result at start
  kNADispatchNetworkChange = 1,  // the network changed
  kNADispatchNoUsableNodes = 2,  // every address of a link type was tried
};

inline constexpr uint32_t kNAErrDispatchTimeout = 5100009;
inline constexpr uint32_t kNAErrLocalNoAddress = 1102003;

struct QCNALocalDnsRecord {
  int code = 0;  // 0 until the side fails
  std::string domain;
};

struct QCNACodeRecord {
  int code = 0;
};

// The record of one dispatch. Times are wall-clock ms.
struct QCNADispatchResult {
  uint32_t reason = 0;
  // 0 success; else the code of the side that failed last, or 5100009.
  uint32_t code = 0;
  uint64_t startMs = 0;
  uint64_t endMs = 0;
  QCNADispatchInfoPtr info;  // the winner's addresses; empty on failure
  std::shared_ptr<QCNALocalDnsRecord> localDns;
  std::shared_ptr<QCNACodeRecord> nameService;
  // Set only by the agent, for address updates the hub itself sends.
  std::shared_ptr<QCNACodeRecord> autoDispatch;
};

// The answer of a requester: code 0 with info, or a failure code and null.
using QCNADispatchAnswer = std::function<void(uint32_t code, QCNADispatchInfoPtr info)>;

// Resolves a domain with the local resolver; one "localdns" group per
// address (QUIC on 8000, multi-TCP on 8080), or 1102003 without addresses.
class QCNALocalDNSDispatch : public std::enable_shared_from_this<QCNALocalDNSDispatch> {
 public:
  // `runner` is not owned and outlives the requester; `task` is referenced
  // while it lives.
  static std::shared_ptr<QCNALocalDNSDispatch> Create(VEXO::BASE::CVexoQueueRunner* runner,
                                                      CVEXOTaskBase* task);
  ~QCNALocalDNSDispatch();
  QCNALocalDNSDispatch(const QCNALocalDNSDispatch&) = delete;
  QCNALocalDNSDispatch& operator=(const QCNALocalDNSDispatch&) = delete;

  // False for an empty domain or when the DNS module refused the lookup;
  // otherwise the answer comes later, posted to the task.
  bool Start(const std::string& domain, QCNADispatchAnswer callback);

 private:
  QCNALocalDNSDispatch(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task);
  VEXO::BASE::CVexoQueueRunner* const runner_;
  CVEXOTaskBase* const task_;
};

// Asks the service's name service for an access-hub dispatch; the answer
// carries the name service's result code and a copy of its dispatch info.
class QCNAVexoNSDispatch : public std::enable_shared_from_this<QCNAVexoNSDispatch> {
 public:
  static std::shared_ptr<QCNAVexoNSDispatch> Create(VEXO::BASE::CVexoQueueRunner* runner,
                                                    CVEXOTaskBase* task);
  virtual ~QCNAVexoNSDispatch();
  QCNAVexoNSDispatch(const QCNAVexoNSDispatch&) = delete;
  QCNAVexoNSDispatch& operator=(const QCNAVexoNSDispatch&) = delete;

  // False when the DNS module could not start the question.
  bool Start(uint32_t timeout_ms, QCNADispatchAnswer callback);

 private:
  QCNAVexoNSDispatch(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task);
  VEXO::BASE::CVexoQueueRunner* const runner_;
  CVEXOTaskBase* const task_;
};

class QCNADispatchMgr : public CVEXOTimer, public std::enable_shared_from_this<QCNADispatchMgr> {
 public:
  using ResultCallback = std::function<void(std::shared_ptr<QCNADispatchResult>)>;

  static constexpr uint32_t kRaceTimerId = 47512;
  static constexpr uint32_t kRaceTimeoutMs = 3000;
  static constexpr uint32_t kNameServiceTimeoutMs = 3000;

  // `runner` is not owned and outlives the manager; `task` is referenced
  // while it lives and carries the timer.
  static std::shared_ptr<QCNADispatchMgr> Create(const QCNAAppInfo& app_info,
                                                 VEXO::BASE::CVexoQueueRunner* runner,
                                                 CVEXOTaskBase* task);
  ~QCNADispatchMgr() override;
  QCNADispatchMgr(const QCNADispatchMgr&) = delete;
  QCNADispatchMgr& operator=(const QCNADispatchMgr&) = delete;

  // Starts a race; while one runs, nothing happens and `callback` is
  // dropped. The callback is called once, on the task.
  void StartDispatchRequest(uint32_t reason, const std::string& default_domain,
                            ResultCallback callback);
  void OnTimer(uint32_t timer_id) override;

  bool racing() const { return race_ != nullptr; }

 private:
  struct Race {
    std::shared_ptr<QCNALocalDNSDispatch> local;
    std::shared_ptr<QCNAVexoNSDispatch> name_service;
  };
  QCNADispatchMgr(const QCNAAppInfo& app_info, VEXO::BASE::CVexoQueueRunner* runner,
                  CVEXOTaskBase* task);
  void OnLocalAnswer(uint32_t code, QCNADispatchInfoPtr info);
  void OnNameServiceAnswer(uint32_t code, QCNADispatchInfoPtr info);
  void Deliver(uint32_t code, QCNADispatchInfoPtr info);

  const QCNAAppInfo app_info_;
  VEXO::BASE::CVexoQueueRunner* const runner_;
  CVEXOTaskBase* const task_;
  ResultCallback callback_;
  std::shared_ptr<QCNADispatchResult> result_;
  std::shared_ptr<Race> race_;
  vexo::platform::ThreadChecker thread_;  // the dispatch task, bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_CORE_NA_DISPATCH_H_
