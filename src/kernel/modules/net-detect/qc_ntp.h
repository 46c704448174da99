// QCNtp: the network time sync service. A caller hands in NTP server names,
// tuning values and a result callback; one QCNtpassi runs per distinct name,
// every improving sample is passed on as a provisional result, and one final
// result ends the sync: an offset in seconds (to add to the local wall clock)
// with its deviation in ms, or an error code (QCNtpCode).
//
// Thread rule: QCNtp's operations may be called on any thread; they only post
// tasks to the connection library's "net" thread and change its user bits.
// All state of QCNtpImpl and of its servers lives on "net" (checked), where
// the callback runs; the callback must not block it. Tasks are served in
// posting order, so a stop posted before a start runs before it.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_QC_NTP_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_QC_NTP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread/net_task_holder.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/net-detect/qc_ntpassi.h"

struct QCNtpConfig {
  uint32_t uMaxSamples = 8;         // most samples per server
  uint32_t uMinSamples = 8;         // samples a server takes before it may finish
  uint32_t uMinReplies = 5;         // replies, and valid samples, a server needs
  uint32_t uPollIntervalMs = 1000;  // base of the spacing between requests
  uint32_t uReplyTimeoutMs = 2000;  // wait for one reply
  uint32_t uSyncTimeoutMs = 30000;  // whole sync; 0 = none
  uint32_t uEnoughServers = 10;     // consistent servers that end the sync early
  uint32_t uGoodDeviationMs = 50;   // a server below this deviation is taken alone
};

struct QCNtpResult {
  int32_t error = 0;          // 0 or a QCNtpCode
  double offset = 0;          // s; 0 with an error
  double maxDeviation = 0;    // ms
  bool bFinished = false;     // false: provisional
};

using QCNtpCallback = std::function<void(const QCNtpResult&)>;

class QCNtpImpl : public IQCNtpassiCallback, public CVEXOTimer {
 public:
  enum : uint32_t { kSyncTimer = 4444 };

  QCNtpImpl();
  ~QCNtpImpl() override;
  QCNtpImpl(const QCNtpImpl&) = delete;
  QCNtpImpl& operator=(const QCNtpImpl&) = delete;

  void SetSelf(const std::weak_ptr<QCNtpImpl>& self) { self_ = self; }

  int Init();
  void Uninit();
  void StartNTPSync(const std::vector<std::string>& servers, const QCNtpConfig& config,
                    QCNtpCallback callback);
  void StopNTPSync();

 private:
  static void DoStart(const std::weak_ptr<QCNtpImpl>& weak, QCNtpCallback callback,
                      QCNtpConfig config, std::vector<std::string> servers);
  static void DoStop(const std::weak_ptr<QCNtpImpl>& weak);
  void Start(QCNtpCallback callback, const QCNtpConfig& config,
             const std::vector<std::string>& servers);
  void Stop();
  void Finish(int32_t default_error);
  bool Choose(double* offset, double* deviation) const;
  void CheckThread() const;

  void OnServerDone(int32_t code) override;
  void OnSample(double offset, double deviation) override;
  void OnTimer(uint32_t timer_id) override;

  std::weak_ptr<QCNtpImpl> self_;
  std::vector<std::shared_ptr<QCNtpassi>> servers_;
  std::shared_ptr<QCNetTaskHolder> holder_;
  int32_t finished_ = 0;
  int32_t consistent_ = 0;
  int32_t last_error_ = 0;
  int32_t enough_servers_ = 0;
  int32_t good_deviation_ms_ = 0;
  double best_deviation_ = kNtpSentinel;
  QCNtpCallback callback_;
};

class QCNtp {
 public:
  // Made on first use and kept for the life of the process.
  static std::shared_ptr<QCNtp> GetInstance();

  // Registers the service as a user of "net"; 0.
  int Init() { return impl_->Init(); }
  // Stops any sync and leaves "net" (which stops when no user is left).
  void Uninit() { impl_->Uninit(); }
  // Cancels a running sync (without a final result for it) and starts one.
  void StartNTPSync(const std::vector<std::string>& servers, const QCNtpConfig& config,
                    QCNtpCallback callback) {
    impl_->StartNTPSync(servers, config, std::move(callback));
  }
  // Ends a running sync; its callback is not called any more.
  void StopNTPSync() { impl_->StopNTPSync(); }

 private:
  QCNtp();
  std::shared_ptr<QCNtpImpl> impl_;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_QC_NTP_H_
