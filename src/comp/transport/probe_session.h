// AVE::CProbeSession: an avertp stream session set up to measure a link
// rather than to carry media. Both of the engine's probes use it: the network
// probe (one session, measuring, heartbeat 1000 ms) and each avertp task of
// the connectivity probe (not measuring, heartbeat 200 ms).
//
// Set-up wires the session's owner table to the probe: publish begin ->
// the begin pair, connection closed -> the end pair, heartbeat sent and
// heartbeat result -> pairs 3 and 4, link grade -> pair 2; media packets are
// dropped; the session info logs the server's protocol version and keeps its
// random value. The session and its connection report with the probe's
// channel index.
//
// Once the server accepts the publish, a measuring probe starts its 40 ms
// probe timer, whose tick (ProbeTick) samples the connection's round-trip
// time and loss once a second and sends probe traffic: an uplink probe pays
// out filler packets through its pacer at the set rate; a downlink probe
// sends one small filler per tick that asks the server for the downlink rate.
// When the connection closes, the timer stops and the end pair gets the
// averages of the samples.
//
// Threads: Setup, SetBitrate, Start and TearDown run on the owner's thread,
// one at a time (checked); TearDown waits for the transport and the timer to
// stop. The begin and end handlers run on the connection's transport thread
// (the end also on the owner's thread inside TearDown); ProbeTick runs on
// the timer's thread, or on the caller's while the timer is not running
// (tests). The samples are written only by the tick and read by the end
// handler after the timer stopped.
#ifndef VEXO_COMP_TRANSPORT_PROBE_SESSION_H_
#define VEXO_COMP_TRANSPORT_PROBE_SESSION_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "comp/core/engine_callback.h"
#include "comp/core/engine_timer.h"
#include "comp/transport/ave_rtp_session.h"
#include "comp/transport/bitrate_counter.h"
#include "comp/transport/cs_quality_monitor.h"
#include "platform/thread_check.h"

namespace AVE {

// The probe's five callback pairs; unset pairs are skipped.
struct ProbePairs {
  // 0: (channel index, url, user value)
  CallbackOf<void, int, const char*, int64_t> begin;
  // 1: (channel index, url, user value, result, reason or null, reason
  // length, average round-trip time ms, average loss in 1/256)
  CallbackOf<void, int, const char*, int64_t, int, const char*, int, int, int> end;
  CSGradeCallback link_grade;                        // 2
  CallbackOf<void, int, int> heartbeat_sent;         // 3: (channel index, 1 hb1 / 0 hb3)
  CallbackOf<void, int, int, int> heartbeat_result;  // 4: (channel index, rtt ms, loss)
};

class CProbeSession {
 public:
  static constexpr int kTickMs = 40;
  static constexpr int kSampleTicks = 25;  // one sample a second
  static constexpr int kMaxBitrate = 4000000;
  static constexpr int kRequestPayload = 9;  // a downlink probe's filler payload

  // `name` is "sink" or "src"; the session runs over UDP when `use_udp`,
  // else over framed TCP.
  CProbeSession(const char* name, bool use_udp);
  // As above over a transport made by the caller (tests).
  CProbeSession(const char* name, bool use_udp, std::unique_ptr<CClientConn> transport);
  // Stops the timer, then the session (without reporting).
  ~CProbeSession();
  CProbeSession(const CProbeSession&) = delete;
  CProbeSession& operator=(const CProbeSession&) = delete;

  // Probe-mode set-up: channel index, pairs, measuring flag, heartbeat
  // interval (the connection clamps it to 100-1000 ms).
  void Setup(int channel_index, const ProbePairs& pairs, bool measuring,
             int heartbeat_interval_ms);
  // Target rate in bit/s, capped at 4000000: uplink -> pacer rate B / 8000
  // bytes per ms; downlink -> rate request B / 1000 kbit/s.
  void SetBitrate(int bits_per_second, bool download);
  // -1 unless `url` contains "avertp://" or "AVERTP://"; otherwise clears
  // the samples and starts a publish (whatever the direction) and returns
  // the session's result.
  int Start(const char* url, const char* address, int64_t user_value);
  // Stops the timer, stops and resets the connection with the session
  // marked as restarting (the end pair then sees result 0).
  void TearDown();

  // One probe tick at engine time `now`.
  void Tick(uint32_t now);

  // Averages of the samples so far (0 without samples; the loss also 0
  // without a rate).
  int AverageRtt() const;
  int AverageLoss() const;
  // The connection's current round-trip time and its side's loss: the local
  // receive loss for a downlink session ("src"), else the server's report.
  int CurrentRtt();
  int CurrentLoss();

  CAveRtpSession* session() { return &session_; }
  bool measuring() const { return measuring_; }
  bool download() const { return download_; }
  int channel_index() const { return channel_index_; }
  int upload_kbps() const { return upload_kbps_; }
  int download_kbps() const { return static_cast<int>(sender_.rate_request_kbps); }
  uint16_t sender_random() const { return sender_random_.load(); }
  bool timer_running() const { return timer_.IsRunning(); }
  const CFillerPacer& pacer() const { return pacer_; }
  int samples() const { return samples_.load(); }

 private:
  static void OnPublishBegin(void* self, const char* url, int64_t user);
  static void OnClosed(void* self, const char* url, int64_t user, int result, const char* reason,
                       int reason_length);
  static int DropMedia(void* self, CDataBufferImpl* buffer);
  static void OnSessionInfo(void* self, const CSSessionInfo* info);
  static int TimerTick(void* self);

  CAveRtpSession session_;
  ProbePairs pairs_;
  int channel_index_ = -1;
  bool measuring_ = false;
  bool download_ = false;
  int upload_kbps_ = 0;
  CTimer timer_{"probe-timer"};
  CFillerPacer pacer_;
  CFillerSender sender_;
  // The session info's random value, kept for the probe sender and handed
  // to it at publish begin.
  std::atomic<uint16_t> server_random_{0};
  std::atomic<uint16_t> sender_random_{0};
  // Tick state (the tick's thread); the sums and the sample count are read
  // by the owner while the timer runs.
  int ticks_ = 0;
  std::atomic<int64_t> rtt_sum_{0};
  std::atomic<int64_t> loss_sum_{0};
  std::atomic<int> samples_{0};
  vexo::platform::ThreadChecker owner_thread_;
};

// The probe's periodic tick: see CProbeSession::Tick.
void ProbeTick(CProbeSession* probe);

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_PROBE_SESSION_H_
