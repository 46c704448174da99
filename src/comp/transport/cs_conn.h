// AVE::CCSConn: the client side of one avertp control connection. It owns
// the transport (UDP, or packets framed over TCP), the packet channel, the
// command sender, receiver and dispatcher and their timers; it runs the
// handshake (client hello, server hello, create session, session info),
// keeps the session alive with three-way heartbeats, measures their round
// trip and the loss the server reports, grades the link, and answers the
// server's authentication requests. Every step is reported through
// CSConnCallbacks.
//
// Handshake: the client hello goes out when the transport connects and, over
// UDP, again at each 100 ms retry tick; create session likewise once the
// server hello matched. Over TCP nothing is re-sent. The handshake gives up
// (on_handshake_failed, phase 1 or 2) after 20 ticks without a server hello
// or 50 ticks in all without a session, and marks the transport closing.
//
// Heartbeats: every heartbeat_interval (100-1000 ms) a heartbeat 1; each
// heartbeat 2 is answered with a heartbeat 3 and measured. More than 10
// ticks without a reply report time-out at every tick; a tick more than 10 s
// after the previous one reports a frozen timer.
//
// Threads: the transport's worker runs every callback (received packets,
// connect, close, the timers), hence the handshake, heartbeats, statistics
// and quality monitor; checked in debug builds, and released by Open so that
// the next worker may take over. Init, Open, Reset and destruction come from
// the owner's thread while the transport's worker is not inside a callback
// (Open and destruction stop it first). The command sender and the timers
// have locks of their own; SendCmd through sender() works from any thread.
#ifndef VEXO_COMP_TRANSPORT_CS_CONN_H_
#define VEXO_COMP_TRANSPORT_CS_CONN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "comp/core/client_conn.h"
#include "comp/core/cs_channel.h"
#include "comp/core/cs_cmd_dispatcher.h"
#include "comp/core/cs_cmd_receiver.h"
#include "comp/core/cs_cmd_sender.h"
#include "comp/core/cs_timers.h"
#include "comp/core/engine_callback.h"
#include "comp/core/transport_auth.h"
#include "comp/transport/cs_quality_monitor.h"
#include "platform/thread_check.h"

namespace AVE {

// What the session info tells the owner.
struct CSSessionInfo {
  uint8_t server_version = 0;
  uint16_t random_low = 0;    // the low 16 bits of random_1
  char external_ip[22] = {};  // dotted text, empty when the server sent 0
  uint16_t external_port = 0;
};

enum CSHandshakePhase { kPhaseHello = 1, kPhaseCreateSession = 2 };
enum CSHeartbeatTrouble { kHbTimeout = 0, kHbFrozen = 1, kHbCongested = 2 };

// The owner's callbacks; each gets its own context first. Unset entries are
// skipped.
struct CSConnCallbacks {
  CallbackOf<void, int, int> on_handshake_failed;  // (phase, -1)
  CallbackOf<void> on_server_hello;
  CallbackOf<void> on_session_up;
  CallbackOf<void> on_closed;
  CSMediaReceive on_media;                           // media packets
  CallbackOf<void, int> on_heartbeat_trouble;        // (CSHeartbeatTrouble)
  CallbackOf<void, int, int> heartbeat_sent;         // (channel index, 1 hb1 / 0 hb3)
  CallbackOf<void, int, int, int> heartbeat_result;  // (channel index, rtt ms, loss)
  CallbackOf<void, const CSSessionInfo*> on_session_info;
  CallbackOf<uint8_t> heartbeat_flag;  // the flag byte of heartbeat 1
  CSGradeCallback on_grade;            // (key, grade, score, rtt, loss)
  CallbackOf<void, uint32_t> on_session_id;
  CallbackOf<void, uint32_t, const uint8_t*, int> on_early_reply;  // (request id, blob, length)
};

// (context, buffer, capacity) -> bytes written: the early publish or play
// request carried in create session; 0 or less for none.
using CSEarlyRequestProvider = CallbackOf<int, uint8_t*, int>;

// The last ten loss values the server reported, and their minimum.
class CLossWindow {
 public:
  static constexpr int kSize = 10;
  void Push(uint8_t value);
  void Clear() {
    count_ = 0;
    start_ = 0;
    minimum_ = 0;
  }
  int count() const { return count_; }
  uint8_t minimum() const { return minimum_; }

 private:
  uint8_t values_[kSize] = {};
  int count_ = 0;
  int start_ = 0;
  uint8_t minimum_ = 0;
};

// Heartbeat statistics. srtt, rtt_slow, rtt_fast and loss_avg are -1 until
// the first reply.
struct CSConnStats {
  int rtt_ms = 0;
  float srtt = -1;
  float rtt_var = 0;
  float rtt_dev = 0;
  float rtt_slow = -1;
  float rtt_fast = -1;
  int heartbeat_replies = 0;
  int rtt_buckets[11] = {};
  int loss_buckets[8] = {};
  uint8_t server_loss = 0;
  float loss_avg = -1;
  float loss_var = 0;
  float loss_dev = 0;
  float loss_peak = 0;
  uint32_t stats_start = 0;
  uint16_t server_delay_ms = 0;
  uint8_t downlink_loss = 0;
  CLossWindow loss_window;
};

class CCSConn {
 public:
  enum State { kIdle = 0, kHelloSent = 1, kCreateSent = 2, kSessionUp = 3 };
  static constexpr int kRetryTickMs = 100;
  static constexpr int kHelloRetries = 20;
  static constexpr int kHandshakeRetries = 50;
  static constexpr int kMissedLimit = 10;
  static constexpr uint32_t kFrozenMs = 9999;
  static constexpr uint32_t kCongestedMs = 10000;

  // `name` is the owner's ("sink" for a publisher, "src" for a player); the
  // connection is named name + "-cs". The transport is UDP when `use_udp`,
  // else the framed TCP wrapper.
  CCSConn(const char* name, bool use_udp);
  // As above over a transport made by the caller (tests).
  CCSConn(const char* name, bool use_udp, std::unique_ptr<CClientConn> transport);
  ~CCSConn();
  CCSConn(const CCSConn&) = delete;
  CCSConn& operator=(const CCSConn&) = delete;

  // Wires the transport, channel, command machinery, authentication and
  // quality monitor; the heartbeat interval is clamped to 100-1000 ms. 0.
  int Init(const CSConnCallbacks& callbacks, int heartbeat_interval_ms);
  void SetEarlyRequestProvider(CSEarlyRequestProvider provider) { early_request_ = provider; }
  void SetChannelIndex(int index);

  // Stops the transport, clears the session and connects to host:port.
  // Returns the transport's Start result.
  int Open(const char* host, int port);
  // Drops every pending command (-2) and armed timer, forgets the session
  // and the statistics. The state is left for the next connect to set.
  void Reset();

  // The commands of the connection, through the sender.
  int SendClientHello();
  int SendCreateSession();
  int SendHeartBeat1();
  int SendHeartBeat3(uint32_t send_time_echo, uint32_t server_value_echo);
  int SendBye();

  CCSCmdSender* sender() { return &sender_; }
  // The owner registers its own command handlers here during its set-up.
  CCSCmdDispatcher* dispatcher() { return &dispatcher_; }
  CCSChannel* channel() { return &channel_; }
  CClientConn* transport() { return transport_.get(); }
  const std::string& name() const { return name_; }
  int state() const { return state_; }
  int heartbeat_interval_ms() const { return heartbeat_interval_ms_; }
  uint8_t server_version() const { return server_version_; }
  int missed_heartbeats() const { return missed_heartbeats_; }
  const CSConnStats& stats() const { return stats_; }
  const CCSQualityMonitor& quality() const { return quality_; }

 private:
  // Transport callbacks.
  static int OnData(void* self, CDataBufferImpl* buffer, uint32_t ip, uint16_t port);
  static int OnConnected(void* self);
  static int OnClosed(void* self);
  static int TimeoutProvider(void* self);
  static int OnSendBlocked(void* self);
  static int Wake(void* self);
  // Timer handlers.
  static void RetryTick(void* self, int code);
  static void HeartbeatTick(void* self, int code);
  // Command handlers.
  static CSCmdResult OnServerHello(void* self, const uint8_t* p, int n);
  static CSCmdResult OnSessionInfo(void* self, const uint8_t* p, int n);
  static CSCmdResult OnSessionFailed(void* self, const uint8_t* p, int n);
  static CSCmdResult OnHeartBeat2(void* self, const uint8_t* p, int n);
  static CSCmdResult OnAuthRequest(void* self, const uint8_t* p, int n);
  // Sends through the channel (the channel stamps in place: a copy).
  static int SendConstPacket(void* self, const uint8_t* p, int n);
  static int ChannelSend(void* self, uint8_t* p, int n);
  static int TransportSend(void* self, const uint8_t* p, int n);

  void SessionInfoStep(uint32_t ip, uint16_t port, uint8_t version);
  void StartHeartbeat();
  void Measure(int rtt_ms, uint8_t loss, uint32_t now);
  void ResetStats();
  void KillTimers();

  const std::string name_;
  std::unique_ptr<CClientConn> transport_;
  const bool use_udp_;
  CCSChannel channel_;
  CCSTimers timers_;
  CCSCmdSender sender_;
  CCSCmdReceiver receiver_;
  CCSCmdDispatcher dispatcher_;
  CTransportAuth auth_;
  CCSQualityMonitor quality_;
  CSConnCallbacks callbacks_;
  CSEarlyRequestProvider early_request_;
  CCSTimers::CTimer heartbeat_timer_;
  CCSTimers::CTimer retry_timer_;
  int heartbeat_interval_ms_ = 1000;
  int missed_heartbeats_ = 0;
  int missed_limit_ = kMissedLimit;
  uint32_t last_tick_time_ = 0;
  bool blocked_seen_ = false;
  int state_ = kIdle;
  int retries_ = 0;
  uint32_t connect_time_ = 0;
  uint64_t nonce_ = 0;
  uint32_t reserved_ = 0;
  uint32_t token_d_ = 0;
  uint64_t token_e_ = 0;
  uint32_t token_b_ = 0;
  uint32_t random_1_ = 0;
  uint32_t random_2_ = 0;
  CSConnStats stats_;
  const int mode_;
  int channel_index_ = -1;
  uint8_t server_version_ = 0;
  vexo::platform::ThreadChecker transport_thread_;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_CS_CONN_H_
