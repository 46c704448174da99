// QCQuicLink: the link to an access hub over one QUIC connection (through
// QCQuic), each link stream being one QUIC stream. Besides carrying frames it
// sends its own heartbeats, tunes the QUIC client's ping and idle time-outs
// from the hub's configuration reply, watches heartbeat and idle time-outs
// on the base clock, and keeps finished streams open in an unused list from
// which the next exchange takes its stream; unused streams are closed 60 s
// after they were recycled.
//
// Head mode 0 (what the launcher uses): the 10-byte access-hub frame, with
// heartbeats, the configuration request and the QUIC time-outs at connect.
// Head mode 1: the 8-byte dispatch frame without any of those.
//
// OnConnectClose codes: the QUIC close reason as QCQuic reports it, 1001
// heartbeat time-out, 1002 idle time-out, 1003 the hub sent a frame longer
// than the link frame's cap.
//
// Thread rule: made, used and destroyed on the agent's task thread "ag"
// (checked), where QCQuic delivers its events and the timers and posted
// frame tasks run; not locked. Owned by std::shared_ptr (Create); posted
// tasks and streams hold weak references and do nothing once it is gone.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_QUIC_LINK_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_QUIC_LINK_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/thread/queue_runner.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/net-agent/link.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/qc_quic.h"
#include "platform/thread_check.h"

enum QCQuicLinkCloseCode : uint32_t {
  kQuicLinkHeartbeatTimeout = 1001,
  kQuicLinkIdleTimeout = 1002,
  kQuicLinkFrameTooLong = 1003,
};

// Error of GetStream, CreateStream and IsStreamFull without a connected link;
// 5200000 plus the QUIC client's code when it refuses a stream.
inline constexpr uint32_t kQuicLinkErrorNotConnected = 5003002;
inline constexpr uint32_t kQuicLinkErrorStreamBase = 5200000;

class QCQuicLink : public QCLink,
                   public QCQuicEventSink,
                   public CVEXOTimer,
                   public std::enable_shared_from_this<QCQuicLink> {
 public:
  static constexpr uint32_t kHousekeepingTimerId = 2000001;
  static constexpr uint32_t kHeartbeatTimerId = 2000005;
  static constexpr uint32_t kHousekeepingMs = 5000;
  static constexpr uint64_t kUnusedStreamAgeMs = 60000;
  static constexpr uint32_t kQuicPingIntervalS = 10;
  static constexpr uint32_t kQuicIdleTimeoutS = 30;

  // `runner` is not owned and must outlive the link; `task` ("ag") is
  // referenced for the link's life. `head_mode` is 0 or 1.
  static std::shared_ptr<QCQuicLink> Create(VEXO::BASE::CVexoQueueRunner* runner,
                                            CVEXOTaskBase* task, int head_mode = 0);
  ~QCQuicLink() override;
  QCQuicLink(const QCQuicLink&) = delete;
  QCQuicLink& operator=(const QCQuicLink&) = delete;

  // PEM roots the hub's certificate must chain to (empty: the system store);
  // taken by the next Connect.
  void SetRootCertificates(const std::string& pem);

  // QCLink.
  void SetDelegate(QCLinkDelegate* delegate) override;
  void SetSecretAndRand(const std::string& secret, const std::string& rand) override;
  void SetAppInfo(const QCNAAppInfo& info) override;
  uint32_t GetLinkState() override;
  uint64_t GetLinkID() override;
  bool Connect(const std::string& host, uint32_t port) override;
  void Disconnect() override;
  std::shared_ptr<QCLinkStream> GetStream(uint32_t& error) override;
  std::shared_ptr<QCLinkStream> CreateStream(uint32_t& error) override;
  bool IsStreamFull(uint32_t& error) override;
  bool SendStreamData(uint32_t stream_id, uint16_t command, const std::string& body,
                      uint8_t cipher_flags, uint8_t pad_count) override;
  void CloseStream(uint32_t stream_id) override;
  void RecycleStream(uint32_t stream_id) override;
  void RecvLinkCloseStreamData(uint32_t stream_id, const std::string& body) override;
  void HandleHeartbeatRsp(uint32_t stream_id) override;
  void HandleConfigRsp(uint32_t stream_id, const std::string& body) override;
  void SetLastRecvTime(uint64_t now_ms) override;

  // QCQuicEventSink.
  void OnConnected(bool ok, uint32_t error) override;
  void OnConnectClose(uint32_t error) override;
  void OnStreamClose(uint32_t stream_id, uint32_t error) override;
  void OnStreamData(uint32_t stream_id, const std::string& data) override;

  // CVEXOTimer.
  void OnTimer(uint32_t timer_id) override;

  // For tests: settings in force and the stream lists.
  uint32_t heartbeat_interval_s() const { return hb_interval_s_; }
  uint32_t heartbeat_timeout_s() const { return hb_timeout_s_; }
  uint32_t quic_ping_interval_s() const { return quic_ping_s_; }
  uint32_t quic_idle_timeout_s() const { return quic_idle_s_; }
  size_t used_count() const { return used_.size(); }
  size_t unused_count() const { return unused_.size(); }

 private:
  QCQuicLink(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task, int head_mode);

  bool SendHeartBeatData();
  bool SendConfigData();
  void UpdateHeartbeat(uint32_t interval_s, uint32_t timeout_s);
  void HandleStreamFrame(uint32_t stream_id, const std::string& frame);
  void PurgeUnusedStreams();
  void NotifyAllStreamClose();
  void RecycleUsed(uint32_t stream_id);
  void Reset();

  const int head_mode_;
  VEXO::BASE::CVexoQueueRunner* const runner_;
  CVEXOTaskBase* const task_;
  std::string secret_;
  std::string rand_;
  std::string root_certs_;
  QCLinkDelegate* delegate_ = nullptr;
  std::shared_ptr<QCQuic> quic_;
  uint32_t state_ = kLinkNotConnected;
  std::map<uint32_t, std::shared_ptr<QCLinkStream>> used_;
  std::deque<std::shared_ptr<QCLinkStream>> unused_;  // newest last
  std::map<uint32_t, LinkFrameCutter> cutters_;       // per QUIC stream
  uint64_t idle_clock_ms_ = 0;  // monotonic
  uint64_t hb_clock_ms_ = 0;    // monotonic
  uint32_t hb_interval_s_;
  uint32_t hb_timeout_s_;
  QCNAAppInfo app_;
  uint32_t quic_ping_s_ = kQuicPingIntervalS;
  uint32_t quic_idle_s_ = kQuicIdleTimeoutS;
  vexo::platform::ThreadChecker thread_;  // "ag", bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_QUIC_LINK_H_
