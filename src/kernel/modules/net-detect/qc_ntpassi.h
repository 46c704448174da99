// QCNtpassi: the SNTP exchange with one NTP server name. It resolves the
// name, sends a series of client requests to UDP port 123, turns each answer
// (or missing answer) into a sample of clock offset, round-trip delay and
// server dispersion, stops after the configured number of samples, judges
// whether the samples agree and tells its owner once.
//
// Samples: offset and rtt in seconds, dispersion in ms. The deviation of a
// valid sample is rtt * 500 + dispersion (ms); lower is better.
//
// Only datagrams from the resolved server address count; datagrams that
// arrive after the server has reported are ignored.
//
// Thread rule: made, started, stopped and destroyed on one IO task thread
// (the connection library's "net"); its timers and socket deliver there and
// the owner is called there. Start blocks that thread while the name
// resolves (at most 2000 ms).
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_QC_NTPASSI_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_QC_NTPASSI_H_

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/net/socket_interfaces.h"
#include "base/thread/task_base.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/net-detect/ntp_packet.h"

// Marks the sentinel samples (seven significant digits, on purpose not the
// largest double).
constexpr double kNtpSentinel = 1.797693e308;

struct NtpSample {
  double offset = 0;      // s
  double rtt = 0;         // s
  double dispersion = 0;  // ms

  static NtpSample Invalid() { return {kNtpSentinel, kNtpSentinel, kNtpSentinel}; }
  static NtpSample Timeout() { return {-kNtpSentinel, kNtpSentinel, kNtpSentinel}; }
  bool IsValid() const { return offset != kNtpSentinel && offset != -kNtpSentinel; }
  bool IsTimeout() const { return offset == -kNtpSentinel; }
  bool IsReply() const { return !IsTimeout(); }
  double Deviation() const { return rtt * 500.0 + dispersion; }
};

// Result codes a server reports.
enum QCNtpCode : int32_t {
  kNtpOk = 0,
  kNtpInconsistent = 1003002,   // too few valid samples, or offsets too scattered
  kNtpTooFewReplies = 1003003,  // fewer replies than asked for
  kNtpSyncTimeout = 1003004,    // the sync's overall time-out
  kNtpResolveFailed = 1003404,  // the name gave no address
};

class IQCNtpassiCallback {
 public:
  virtual ~IQCNtpassiCallback() = default;
  // Once, when the server has finished: 0 when its samples are consistent.
  virtual void OnServerDone(int32_t code) = 0;
  // A usable sample whose deviation is no worse than every earlier one.
  virtual void OnSample(double offset, double deviation) = 0;
};

class QCNtpassi : public CVEXOTimer, public CVEXOIUDPSocketSink {
 public:
  enum : uint32_t { kSendTimer = 10011, kReplyTimer = 10013 };

  QCNtpassi(std::string domain, uint32_t max_samples, uint32_t min_samples, uint32_t min_replies,
            uint32_t poll_interval_ms, uint32_t reply_timeout_ms, uint32_t good_deviation_ms);
  ~QCNtpassi() override;
  QCNtpassi(const QCNtpassi&) = delete;
  QCNtpassi& operator=(const QCNtpassi&) = delete;

  // Not owned; set before Start.
  void SetCallback(IQCNtpassiCallback* owner) { owner_ = owner; }

  // Stops, resolves the name through QCDNS and schedules the first request.
  // False ("GetAddressIP faoiled. dns is empty") when the name gives no
  // address or no socket could be made.
  bool Start();
  // Closes the socket and forgets the samples; nothing without a socket.
  void Stop();

  // After the run: whether the valid samples agree, the server's score
  // (lower is better), its offset with the deviation behind it, and a log
  // line of every sample.
  bool IsConsistent() const;
  double GetScore() const;
  double GetResult(double* deviation) const;
  void Dump() const;

  const std::string& domain() const { return domain_; }
  const std::vector<NtpSample>& samples() const { return samples_; }

 private:
  void OnTimer(uint32_t timer_id) override;
  void OnCreate(bool ok, uint16_t port, CVEXOIUDPSocket* socket) override;
  void OnRecv(const uint8_t* data, int length, const char* from_ip, uint16_t from_port,
              CVEXOIUDPSocket* socket) override;

  void SendRequest();
  void Append(const NtpSample& sample);
  // Arms the next request, or reports the end of the run.
  void Schedule(bool first);
  uint32_t RandomSpread();
  uint32_t CountValid() const;

  const std::string domain_;
  const uint32_t max_samples_;
  const uint32_t min_samples_;
  const uint32_t min_replies_;
  const uint32_t poll_interval_ms_;
  const uint32_t reply_timeout_ms_;
  const uint32_t good_deviation_ms_;

  std::string address_;
  int family_ = 2;
  std::unique_ptr<CVEXOIUDPSocket> socket_;
  IQCNtpassiCallback* owner_ = nullptr;
  NtpTimestamp t1_;
  std::vector<NtpSample> samples_;
  double best_deviation_ = kNtpSentinel;
  bool finished_ = false;
  std::minstd_rand random_;
  CVEXOTaskBase* const task_;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_QC_NTPASSI_H_
