// AVE::CAveRtpSession: the stream layer over one avertp control connection.
// It parses an avertp:// url, opens the connection to its host (port 8123
// when the url names none) and, once the session is up, asks the server to
// publish or to play the url's stream; it handles the server's answers
// (publish begin 102 / denied 103, play begin 112 / denied 113), stream
// begin and end, relayed device status, stream properties, sink ability and
// metadata, and reports all of it through AveRtpCallbacks. Towards a server
// that announces a version above 66, and with "rtp_hs_accelerate" set, the
// publish or play request travels inside create session and its answer
// inside the session info.
//
// Result codes (result()): 100 starting; 0 running; 101 / 102 the handshake
// gave up before the server hello / the session info; 104 the publish or
// play command failed; 105 denied (deny_reason() holds the server's text);
// 106 heartbeat time-out, 110 heartbeat timer frozen, 111 congestion; the
// close callback reports 109 for a session closed while running, 0 for one
// being restarted.
//
// Threads: Init, StartPublish and StartPlay run on the owner's thread
// (checked); a start stops the transport first, then hands the session to the
// next transport worker. Every handler runs on the connection's transport
// thread (checked). The session takes no lock of its own.
#ifndef VEXO_COMP_TRANSPORT_AVE_RTP_SESSION_H_
#define VEXO_COMP_TRANSPORT_AVE_RTP_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "comp/core/cs_cmd_dispatcher.h"
#include "comp/core/cs_cmd_header.h"
#include "comp/core/cs_packet_header.h"
#include "comp/core/engine_callback.h"
#include "comp/core/url.h"
#include "comp/lib_format/cmd_params.h"
#include "comp/transport/cs_conn.h"
#include "platform/thread_check.h"

namespace AVE {

// The owner's callbacks, each with its context first; unset entries are
// skipped. `url` is the url text, `user` the value given to the start.
struct AveRtpCallbacks {
  CallbackOf<void, const char*, int64_t> on_ready;          // 0: first session up
  CallbackOf<void, const char*, int64_t> on_publish_begin;  // 1
  CallbackOf<void, const char*, int64_t, uint8_t> on_play_begin;  // 2: mic_state
  // 3: (url, user, result code, reason text or null, reason length)
  CallbackOf<void, const char*, int64_t, int, const char*, int> on_closed;
  CallbackOf<void, const char*, int64_t> on_command_failed;     // 4
  CallbackOf<void, const char*, int64_t> on_heartbeat_trouble;  // 5
  CSMediaReceive on_media;                                      // 6
  CallbackOf<void, const char*, int64_t> on_stream_begin;       // 7
  CallbackOf<void, const char*, int64_t> on_stream_end;         // 8
  // 9: (ability_a, ability_b, command header; null for the early reply)
  CallbackOf<void, uint8_t, uint8_t, const CmdHeader*> on_sink_ability;
  // 10: (camera_state, mic_state, camera_value, mic_value, speaker_state,
  // speaker_value, origin: 0 play begin, 1 stream status)
  CallbackOf<void, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, int> on_device_status;
  // 11: (value, packet header, command header)
  CallbackOf<void, uint8_t, const PacketHeader*, const CmdHeader*> on_property_update;
  // 12: (result record, packet bytes, length)
  CallbackOf<void, CSCmdResult*, const uint8_t*, int> on_stream_message;
  CallbackOf<void, int, int> heartbeat_sent;         // 13
  CallbackOf<void, int, int, int> heartbeat_result;  // 14
  CallbackOf<void, const CSSessionInfo*> on_session_info;  // 15
  CallbackOf<uint8_t> heartbeat_flag;                // 16
  CallbackOf<void, uint32_t, uint32_t> on_metadata;  // 17: (value_1, value_2)
  CSGradeCallback on_grade;                          // 18
  CallbackOf<void, uint32_t> on_session_id;          // 19
};

class CAveRtpSession {
 public:
  static constexpr int kDefaultPort = 8123;
  static constexpr int kDenyReasonSize = 512;

  enum Result {
    kRunning = 0,
    kStarting = 100,
    kHelloFailed = 101,
    kCreateFailed = 102,
    kCommandFailed = 104,
    kDenied = 105,
    kHeartbeatTimeout = 106,
    kClosedRunning = 109,
    kHeartbeatFrozen = 110,
    kCongested = 111,
  };

  // `name` is "sink" (publisher), "src" (player) or the probe's; the
  // connection is named name + "-cs".
  CAveRtpSession(const char* name, bool use_udp);
  // As above over a transport made by the caller (tests).
  CAveRtpSession(const char* name, bool use_udp, std::unique_ptr<CClientConn> transport);
  // Stops the transport without reporting to the owner.
  ~CAveRtpSession();
  CAveRtpSession(const CAveRtpSession&) = delete;
  CAveRtpSession& operator=(const CAveRtpSession&) = delete;

  // Keeps the callbacks, wires the connection and registers the stream
  // command handlers. 0.
  int Init(const AveRtpCallbacks& callbacks, int heartbeat_interval_ms);

  // Stops and resets the connection, parses `url` and connects to `host`
  // (the url's host when null) at the url's port or 8123. -1 for a
  // malformed url, else the connection's Open result.
  int StartPublish(const char* url, const char* host, int64_t user_value);
  int StartPlay(const char* url, const char* host, int64_t user_value);

  // The connection's early request provider: the publish or play request
  // for create session, or 0 for none.
  int BuildEarlyRequest(uint8_t* buffer, int capacity);

  void SetChannelIndex(int index);
  void SetRequestPoster(bool request) { request_poster_ = request; }
  void SetPublishOptions(int8_t option_a, int8_t option_b) {
    publish_option_a_ = option_a;
    publish_option_b_ = option_b;
  }
  // Marks a restart in progress (the close then reports 0); for owners that
  // stop the connection themselves.
  void SetReopening(bool reopening) { reopening_ = reopening; }

  CCSConn* conn() { return &conn_; }
  const std::string& name() const { return name_; }
  const CUrl& url() const { return url_; }
  bool publishing() const { return publish_; }
  int result() const { return result_; }
  const char* deny_reason() const { return deny_reason_; }
  int deny_reason_length() const { return deny_reason_length_; }
  const DeviceStatus& device_status() const { return status_; }
  uint8_t server_version() const { return server_version_; }
  bool early_sent() const { return early_sent_; }
  int channel_index() const { return channel_index_; }

 private:
  int Start(const char* url, const char* host, int64_t user_value, bool publish);
  void ResetDeviceStatus();
  void SendStreamCommand();
  int EncodeParams(uint8_t* buffer, int capacity);
  void OnPublishBegin();
  void ApplyPlayBegin(uint32_t request_id, const DeviceStatus& status);
  void ReportDeviceStatus(int origin);
  const char* url_text() const { return url_.Url().c_str(); }

  // Connection callbacks.
  static void OnHandshakeFailed(void* self, int phase, int code);
  static void OnServerHello(void* self);
  static void OnSessionUp(void* self);
  static void OnClosed(void* self);
  static void OnHeartbeatTrouble(void* self, int reason);
  static void OnSessionInfo(void* self, const CSSessionInfo* info);
  static void OnEarlyReply(void* self, uint32_t request_id, const uint8_t* blob, int length);
  static int EarlyRequest(void* self, uint8_t* buffer, int capacity);
  // Command results.
  static void OnPublishResult(void* self, int result, uint32_t value2, uint32_t value3);
  static void OnPlayResult(void* self, int result, uint32_t value2, uint32_t value3);
  // Server commands.
  static CSCmdResult OnPublishBeginCmd(void* self, const uint8_t* p, int n);
  static CSCmdResult OnDenied(void* self, const uint8_t* p, int n);
  static CSCmdResult OnPlayBeginCmd(void* self, const uint8_t* p, int n);
  static CSCmdResult OnStreamBegin(void* self, const uint8_t* p, int n);
  static CSCmdResult OnStreamEnd(void* self, const uint8_t* p, int n);
  static CSCmdResult OnSinkAbility(void* self, const uint8_t* p, int n);
  static CSCmdResult OnStreamStatus(void* self, const uint8_t* p, int n);
  static CSCmdResult OnPropertyUpdate(void* self, const uint8_t* p, int n);
  static CSCmdResult OnMetadata(void* self, const uint8_t* p, int n);
  static CSCmdResult OnStreamMessage(void* self, const uint8_t* p, int n);

  const std::string name_;
  CUrl url_;
  bool publish_ = false;
  CCSConn conn_;
  AveRtpCallbacks callbacks_;
  int64_t user_value_ = 0;
  bool reopening_ = false;
  int result_ = kStarting;
  bool request_poster_ = true;
  int channel_index_ = -1;
  char deny_reason_[kDenyReasonSize] = {};
  int deny_reason_length_ = 0;
  bool ready_notified_ = false;
  // Metadata (704).
  uint32_t metadata_value_3_ = 0;
  uint32_t metadata_value_1_ = 0;
  uint32_t metadata_value_2_ = 0;
  bool metadata_first_ = true;
  uint32_t metadata_request_id_ = 0;
  // Device status of play begin (112) and stream status (750) alike.
  DeviceStatus status_;
  bool status_first_ = true;
  uint32_t last_status_request_id_ = 0;
  int8_t publish_option_b_ = -1;
  int8_t publish_option_a_ = -1;
  uint8_t server_version_ = 0;
  bool early_sent_ = false;
  vexo::platform::ThreadChecker owner_thread_;
  vexo::platform::ThreadChecker transport_thread_;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_AVE_RTP_SESSION_H_
