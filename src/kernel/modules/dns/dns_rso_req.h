// QCDNSRsoReq: the request layer under the DNS module. It starts lookups of
// a domain by the local resolver (on the thread pool's shared tasks) and by
// the name service (each on an IO task of its own from the pool), joins a
// request for a domain already in flight instead of starting another, lets a
// caller wait for a request, and runs the init race between both sources. It
// also carries the four single-flight configuration requests.
//
// Results do not come back through the request functions: they reach the
// DNS module through QCDNSRsoReqSink, and statistics through the report
// callbacks; a request function only says whether the request ended in time
// (sync) or was taken (async).
//
// Every request completes exactly once: each waiter is released and each
// callback called once, with the outcome, or with a failure when the request
// cannot start or StopAllRequest ends it. The configuration requests give
// every joined callback the same result.
//
// Thread rule: any thread may call every operation. Each table has its own
// mutex and no path holds two; callbacks, the sink and the waiters' releases
// run with none of this layer's mutexes held, on the thread that completes
// the request (a pool task, a request's IO task, or the caller of
// StopAllRequest). Sync calls block their caller for at most their time-out,
// measured on the base clock. Always owned by a shared pointer.
#ifndef VEXO_KERNEL_MODULES_DNS_DNS_RSO_REQ_H_
#define VEXO_KERNEL_MODULES_DNS_DNS_RSO_REQ_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/modules/dns/dns_records.h"
#include "kernel/modules/dns/dns_wait_event.h"
#include "kernel/modules/dns/vexons-request/qns_requests.h"

class CVEXOTaskBase;
class QCNetTaskHolder;
class QCQNSAddrMgr;
class QCThreadPool;

// Where results go: the DNS module. Called on the completing thread with
// none of the layer's mutexes held.
class QCDNSRsoReqSink {
 public:
  virtual void OnLocalResolveResult(const std::string& domain,
                                    const std::vector<QCIPAddress>& ips) = 0;
  // The first two records of an init answer (HTTP and HTTPS entrances).
  virtual void OnVexoNSInitResult(const QCQNSDomainRecord& http, const QCQNSDomainRecord& https,
                                  int32_t ttl_ms) = 0;
  virtual void OnVexoNSInitOtherResult(const QCQNSDomainRecord& third,
                                       const QCQNSDomainRecord& fourth,
                                       const QCQNSDomainRecord& fifth, int32_t ttl_ms) = 0;
  virtual void OnVexoNSResolveResult(const std::string& domain, const QCQNSDomainRecord& record,
                                     int32_t ttl_ms) = 0;

 protected:
  virtual ~QCDNSRsoReqSink() = default;
};

class QCDNSRsoReq : public std::enable_shared_from_this<QCDNSRsoReq> {
 public:
  using DoneCallback = std::function<void(bool)>;
  using LocalStatCallback = std::function<void(std::shared_ptr<QCLocalDNSStat>)>;
  using TraceCallback = std::function<void(std::shared_ptr<QCQNSRequestTrace>)>;
  // (parameters, the strategy that goes with the list, the list). Values,
  // not pointers into an answer that is gone once the callback returns.
  using AddressCallback = std::function<void(const QCVexoNSParams&, int32_t strategy,
                                             const std::vector<QCQNSAddress>&)>;
  // The server's clock (seconds since 1970) from an init answer, as a value
  // to hand on; nothing here sets a clock from it. Not called for 0 (none).
  using ServerTimeCallback = std::function<void(uint64_t server_time)>;

  // Side names of the init race.
  enum RaceState : int32_t { kRaceOpen = 0, kRaceLocalFailed = 1, kRaceVexoNSFailed = 2 };

  // Lookups run on `pool` (null: the process-wide pool).
  explicit QCDNSRsoReq(std::shared_ptr<QCThreadPool> pool = nullptr);
  // Releases the address manager, then ends every request (StopAllRequest).
  ~QCDNSRsoReq();
  QCDNSRsoReq(const QCDNSRsoReq&) = delete;
  QCDNSRsoReq& operator=(const QCDNSRsoReq&) = delete;

  void SetVexoNSParams(const QCVexoNSParams& params);
  // Held weakly: a sink that is gone gets nothing.
  void SetResultSink(std::weak_ptr<QCDNSRsoReqSink> sink);
  void SetStrategy(int32_t strategy);
  void SetLocalDNSStatCallback(LocalStatCallback callback);
  void SetVexoNSInitStatCallback(TraceCallback callback);
  void SetVexoNSResolveStatCallback(TraceCallback callback);
  // A non-empty callback also starts AutoUpdateVexoNSAddress (10000 ms).
  void SetVexoNSAddressCallback(AddressCallback callback);
  void SetServerTimeCallback(ServerTimeCallback callback);
  // Hands the list to the address manager (QCQNSAddrMgr sources 0, 1, 2).
  void UpdateVexoNSAddress(const std::vector<QCQNSAddress>& addresses, int32_t source);

  // Requests. Sync: true when the request ended within `timeout_ms`; the
  // callback is not used. Async: the callback (may be empty) is called with
  // the outcome; true, except false when the request could not start (no
  // pool task, or a pool that takes no work), in which case the callback has
  // already been called with false.
  bool LocalDNSResolve(const std::string& domain, uint32_t timeout_ms, bool sync,
                       DoneCallback callback);
  bool VexoNSResolve(const std::string& domain, uint32_t timeout_ms, bool sync,
                     DoneCallback callback);
  bool VexoNSInitResolve(uint32_t timeout_ms, bool unify_dispatch, bool sync,
                         DoneCallback callback);
  // The init race for the flexible domain: a local lookup and the init
  // request side by side. The waiter is released when the preferred side
  // (strategy 0: local, 1: name service) succeeds, when the other side
  // succeeds and `expect_max_ms` has passed since the start, or when both
  // failed; true when that happened within `wait_max_ms`. Nothing sleeps
  // while holding a lock: a success that must wait for `expect_max_ms` only
  // sets the release time, and the waiter releases the race when it comes.
  bool InitResolve(const std::string& domain, bool enable_vexons, uint32_t wait_max_ms,
                   uint32_t expect_max_ms, int32_t strategy);
  // Ends every request: waiters are released (their waits succeed), callbacks
  // get a failure, request objects are deleted on their tasks and the tasks
  // go back to the pool.
  void StopAllRequest();

  // Single-flight configuration requests: a request of a kind in flight is
  // joined (true) and its result goes to every caller. False when nothing was
  // started: an empty callback or a time-out of 0 (network trace and NTP),
  // or no pool task.
  bool GetNetworkTraceConfig(uint32_t timeout_ms, QCNetTraceConfigCallback callback);
  bool GetNtpServerConfig(uint32_t timeout_ms, QCNtpServerConfigCallback callback);
  bool GetNetAgentAddressInfo(uint32_t timeout_ms, QCNetAgentAddressCallback callback);
  // Asks for the name service's server list; a success goes to the address
  // callback (not to the address manager).
  void AutoUpdateVexoNSAddress(uint32_t timeout_ms);

  std::shared_ptr<QCQNSAddrMgr> address_manager() const { return addr_mgr_; }
  // For tests: the waiters and callbacks joined to a domain's lookup in
  // flight, local or name service (0: none in flight).
  size_t JoinedForTest(const std::string& domain, bool local);

 private:
  using Events = std::vector<std::shared_ptr<QCDNSWaitEvent>>;
  struct Waiters {
    uint64_t id = 0;
    Events events;
    std::vector<DoneCallback> callbacks;
  };
  struct NSEntry : Waiters {
    CVEXOTaskBase* task = nullptr;
    std::shared_ptr<QCQNSReq> request;
  };
  struct RaceEntry {
    int32_t state = kRaceOpen;
    uint64_t release_at = 0;  // monotonic ms; 0: none pending
    bool released = false;
    std::shared_ptr<QCDNSWaitEvent> event = std::make_shared<QCDNSWaitEvent>();
  };
  template <typename Result>
  struct ConfigSlot {
    std::mutex mutex;
    uint64_t id = 0;  // 0: empty
    CVEXOTaskBase* task = nullptr;
    std::shared_ptr<QCQNSReq> request;
    std::vector<std::function<void(std::shared_ptr<Result>)>> callbacks;
  };
  struct AddressUpdate {};

  // Registers a caller on `w` (sync: an event to wait on; async: the
  // callback) under the table's lock; returns the event or null.
  static std::shared_ptr<QCDNSWaitEvent> Join(Waiters* w, bool sync, DoneCallback* callback);
  // Waits for a sync caller until `deadline_ms` (monotonic, counted from the
  // call's start); logs `late` when the time ran out.
  static bool Wait(const std::shared_ptr<QCDNSWaitEvent>& event, uint64_t deadline_ms,
                   const char* late, const std::string& domain, int level);
  static void Release(Waiters* w, bool outcome);
  void ReleaseTask(CVEXOTaskBase* task, std::shared_ptr<QCQNSReq> request);

  void RunLocalLookup(const std::string& domain, uint64_t id);
  void CompleteLocal(const std::string& domain, uint64_t id, bool outcome);
  void CompleteVexoNS(const std::string& domain, uint64_t id, bool outcome);
  void CompleteInit(uint64_t id, bool outcome);
  void OnRaceSide(bool local, const std::string& domain, uint64_t start, uint32_t wait_max_ms,
                  uint32_t expect_max_ms, int32_t strategy, bool success);
  void ReleaseRaceLocked(const std::string& domain, const std::shared_ptr<RaceEntry>& entry);

  // Joins the slot's request in flight or starts `Req` on a pool IO task;
  // `convert` turns its answer (null: none) into the callers' result.
  template <typename Req, typename Result, typename Answer>
  bool StartConfig(ConfigSlot<Result>& slot, uint32_t timeout_ms,
                   std::function<void(std::shared_ptr<Result>)> callback, const char* busy_log,
                   const char* no_task_log, const char* start_log,
                   std::function<std::shared_ptr<Result>(const std::shared_ptr<Answer>&)> convert);
  template <typename Result>
  void CompleteConfig(ConfigSlot<Result>& slot, uint64_t id, const std::shared_ptr<Result>& result);
  template <typename Result>
  void StopConfig(ConfigSlot<Result>& slot, const std::shared_ptr<Result>& failure);
  void StopConfigRequests();

  std::shared_ptr<QCDNSRsoReqSink> sink();
  QCVexoNSParams params();

  std::mutex settings_mutex_;  // guards the callbacks, sink, parameters and strategy
  LocalStatCallback local_stat_callback_;
  TraceCallback init_stat_callback_;
  TraceCallback resolve_stat_callback_;
  AddressCallback address_callback_;
  ServerTimeCallback server_time_callback_;
  std::weak_ptr<QCDNSRsoReqSink> sink_;
  QCVexoNSParams params_;
  int32_t strategy_ = 0;

  std::mutex local_mutex_;
  std::map<std::string, Waiters> local_;
  std::mutex ns_mutex_;
  std::map<std::string, NSEntry> ns_;
  std::unique_ptr<NSEntry> init_;  // guarded by ns_mutex_
  std::mutex race_mutex_;
  std::map<std::string, std::shared_ptr<RaceEntry>> race_;

  ConfigSlot<QCNetTraceConfigResult> net_trace_slot_;
  ConfigSlot<QCNtpServerConfigResult> ntp_slot_;
  ConfigSlot<QCNetAgentAddressResult> net_agent_slot_;
  ConfigSlot<AddressUpdate> address_slot_;

  std::shared_ptr<QCThreadPool> pool_;
  std::shared_ptr<QCNetTaskHolder> task_holder_;
  std::shared_ptr<QCQNSAddrMgr> addr_mgr_;
};

#endif  // VEXO_KERNEL_MODULES_DNS_DNS_RSO_REQ_H_
