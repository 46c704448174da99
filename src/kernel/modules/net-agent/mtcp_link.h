// QCMTCPLink: the link to an access hub over one TCP connection ("mtcp").
// Every link stream shares the connection and each frame names its stream in
// the 14-byte multi-TCP head. The link sends its heartbeats and its
// configuration request, watches heartbeat and idle time-outs on the base
// clock, and reports to its delegate. There is no stream reuse: each
// exchange gets a new stream id, and a stream whose exchange ends is closed
// on the hub with a StreamClosed message.
//
// OnConnectClose codes: 2 connection closed (also when the hub sent a frame
// longer than the link frame's cap), 3 heartbeat time-out, 4 idle time-out.
//
// Thread rule: made, used and destroyed on the agent's task thread "ag"
// (checked), where the socket's events, the timers and the posted frame
// tasks run; not locked. Owned by std::shared_ptr (Create); posted tasks and
// streams hold weak references and do nothing once the link is gone.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_MTCP_LINK_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_MTCP_LINK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/thread/queue_runner.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/net-agent/link.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/qc_socket.h"
#include "platform/thread_check.h"

enum QCMTCPCloseReason : uint32_t {
  kMTCPCloseConnection = 2,
  kMTCPCloseHeartbeatTimeout = 3,
  kMTCPCloseIdleTimeout = 4,
};

// Error of GetStream, CreateStream and IsStreamFull without a connected link.
inline constexpr uint32_t kMTCPErrorNotConnected = 5003003;

class QCMTCPLink : public QCLink,
                   public QCSocketEventSink,
                   public CVEXOTimer,
                   public std::enable_shared_from_this<QCMTCPLink> {
 public:
  static constexpr uint32_t kConnectTimeoutMs = 5000;
  static constexpr uint32_t kHeartbeatTimerId = 2000003;
  static constexpr uint32_t kIdleTimerId = 2000004;
  static constexpr uint32_t kIdleCheckMs = 5000;

  // `runner` is not owned and must outlive the link; `task` ("ag") is
  // referenced for the link's life.
  static std::shared_ptr<QCMTCPLink> Create(VEXO::BASE::CVexoQueueRunner* runner,
                                            CVEXOTaskBase* task);
  ~QCMTCPLink() override;
  QCMTCPLink(const QCMTCPLink&) = delete;
  QCMTCPLink& operator=(const QCMTCPLink&) = delete;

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

  // QCSocketEventSink.
  void OnConnected(bool ok) override;
  void OnConnectClose() override;
  void OnRecv(const std::string& data) override;

  // CVEXOTimer.
  void OnTimer(uint32_t timer_id) override;

  // For tests: the heartbeat settings in force and the streams in use.
  uint32_t heartbeat_interval_s() const { return hb_interval_s_; }
  uint32_t heartbeat_timeout_s() const { return hb_timeout_s_; }
  size_t stream_count() const { return streams_.size(); }

 private:
  QCMTCPLink(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task);

  bool SendHeartBeatData();
  bool SendConfigData();
  bool SendStreamCloseData(const std::shared_ptr<QCLinkStream>& stream);
  void UpdateHeartbeatConfig(uint32_t interval_s, uint32_t timeout_s);
  void HandleStreamFrame(const std::string& frame);
  void NotifyAllStreamClose();
  void CloseWithReason(uint32_t reason);
  void Reset();

  VEXO::BASE::CVexoQueueRunner* const runner_;
  CVEXOTaskBase* const task_;
  QCLinkDelegate* delegate_ = nullptr;
  std::shared_ptr<QCSocket> socket_;
  uint32_t state_ = kLinkNotConnected;
  std::map<uint32_t, std::shared_ptr<QCLinkStream>> streams_;
  std::string secret_;
  std::string rand_;
  QCNAAppInfo app_;
  uint64_t idle_clock_ms_ = 0;  // monotonic
  uint64_t hb_clock_ms_ = 0;    // monotonic
  uint64_t link_id_ = 0;
  uint32_t hb_interval_s_;
  uint32_t hb_timeout_s_;
  LinkFrameCutter cutter_{LinkFrameForm::kMultiTcp};
  vexo::platform::ThreadChecker thread_;  // "ag", bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_MTCP_LINK_H_
