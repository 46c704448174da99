/*
 * Drives one avertp stream session over its control connection. Init wires the connection's
 * callbacks and the stream command handlers. A start stops and resets the connection, then opens a
 * new one. The handlers run on the transport thread: they move result_ through the header's codes
 * and forward what the server sends to the owner's callbacks. Once the session is up the publish
 * or play command is sent, unless BuildEarlyRequest already put it into create session, in which
 * case OnEarlyReply takes the answer. Device status and metadata are taken only from a request id
 * newer than the one kept, or when they are the first since the last reset.
 */
#include "comp/transport/ave_rtp_session.h"

#include <cstring>

#include "comp/core/engine_clock.h"
#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"
#include "comp/lib_format/cmd_decoders.h"
#include "comp/lib_format/cmd_encoders.h"
#include "comp/lib_format/cmd_fields.h"

namespace AVE {

namespace {

// Every handler is registered with `this` as its context, so this cast recovers the session.
CAveRtpSession* Self(void* self) { return static_cast<CAveRtpSession*>(self); }

// Sink ability values the publisher sends after each publish begin.
constexpr int kSinkAbilityA = 5;
constexpr int kSinkAbilityB = 20;

}  // namespace

// conn_ is built from name_.c_str(). name_ is declared before conn_, so it is already constructed
// here. A null name becomes the empty string.
CAveRtpSession::CAveRtpSession(const char* name, bool use_udp)
    : name_(name != nullptr ? name : ""), conn_(name_.c_str(), use_udp) {}

CAveRtpSession::CAveRtpSession(const char* name, bool use_udp,
                               std::unique_ptr<CClientConn> transport)
    : name_(name != nullptr ? name : ""), conn_(name_.c_str(), use_udp, std::move(transport)) {}

CAveRtpSession::~CAveRtpSession() {
  // The owner is going away: the close that stopping reports reaches nobody.
  callbacks_ = AveRtpCallbacks();
  // Raised as in Start, so a close seen while stopping counts as a restart; with the callbacks
  // cleared it reaches no owner either way.
  reopening_ = true;
  conn_.transport()->Stop();
}

// Clears the per-start flags. server_version_ 0 keeps BuildEarlyRequest from producing an early
// request until session info sets a version.
int CAveRtpSession::Init(const AveRtpCallbacks& callbacks, int heartbeat_interval_ms) {
  VEXO_DCHECK_RUN_ON(&owner_thread_);
  LogPrintLevel(kLogDebug, "[DEBUG] avertp: init\n");
  callbacks_ = callbacks;
  ready_notified_ = false;
  server_version_ = 0;
  early_sent_ = false;

  // Entries either point at this session's static handlers or pass the owner's callbacks straight
  // through, which is why callbacks_ is assigned above first.
  CSConnCallbacks c;
  c.on_handshake_failed = {this, &CAveRtpSession::OnHandshakeFailed};
  c.on_server_hello = {this, &CAveRtpSession::OnServerHello};
  c.on_session_up = {this, &CAveRtpSession::OnSessionUp};
  c.on_closed = {this, &CAveRtpSession::OnClosed};
  c.on_media = callbacks_.on_media;
  c.on_heartbeat_trouble = {this, &CAveRtpSession::OnHeartbeatTrouble};
  c.heartbeat_sent = callbacks_.heartbeat_sent;
  c.heartbeat_result = callbacks_.heartbeat_result;
  c.on_session_info = {this, &CAveRtpSession::OnSessionInfo};
  c.heartbeat_flag = callbacks_.heartbeat_flag;
  c.on_grade = callbacks_.on_grade;
  c.on_session_id = callbacks_.on_session_id;
  c.on_early_reply = {this, &CAveRtpSession::OnEarlyReply};
  conn_.Init(c, heartbeat_interval_ms);

  // Both denied commands share OnDenied, which uses the command id only to pick its log line.
  CCSCmdDispatcher* d = conn_.dispatcher();
  d->Register(kCmdPublishBegin, {this, &CAveRtpSession::OnPublishBeginCmd});
  d->Register(kCmdPublishDenied, {this, &CAveRtpSession::OnDenied});
  d->Register(kCmdPlayBegin, {this, &CAveRtpSession::OnPlayBeginCmd});
  d->Register(kCmdPlayDenied, {this, &CAveRtpSession::OnDenied});
  d->Register(kCmdStreamBegin, {this, &CAveRtpSession::OnStreamBegin});
  d->Register(kCmdStreamEnd, {this, &CAveRtpSession::OnStreamEnd});
  d->Register(kCmdSinkAbility, {this, &CAveRtpSession::OnSinkAbility});
  d->Register(kCmdStreamStatus, {this, &CAveRtpSession::OnStreamStatus});
  d->Register(kCmdStreamPropertyUpdate, {this, &CAveRtpSession::OnPropertyUpdate});
  d->Register(kCmdMetadata, {this, &CAveRtpSession::OnMetadata});
  d->Register(kCmdStreamMessage, {this, &CAveRtpSession::OnStreamMessage});

  // The connection asks this provider for bytes to carry inside create session; 0 means none.
  conn_.SetEarlyRequestProvider({this, &CAveRtpSession::EarlyRequest});
  return 0;
}

// Kept for log lines and also handed to the connection.
void CAveRtpSession::SetChannelIndex(int index) {
  channel_index_ = index;
  conn_.SetChannelIndex(index);
}

int CAveRtpSession::StartPublish(const char* url, const char* host, int64_t user_value) {
  return Start(url, host, user_value, true);
}

int CAveRtpSession::StartPlay(const char* url, const char* host, int64_t user_value) {
  return Start(url, host, user_value, false);
}

// reopening_ is raised around Stop so a close reported while stopping gives 0. It is lowered
// before Open, so a later real close reports its failure code.
int CAveRtpSession::Start(const char* url, const char* host, int64_t user_value, bool publish) {
  VEXO_DCHECK_RUN_ON(&owner_thread_);
  reopening_ = true;
  conn_.transport()->Stop();
  conn_.Reset();
  reopening_ = false;
  // The transport is stopped: its next worker takes the session over.
  transport_thread_.Detach();

  // Per-run state is reset only after the old transport is stopped and before the new one is
  // opened.
  result_ = kStarting;
  ready_notified_ = false;
  early_sent_ = false;
  user_value_ = user_value;
  deny_reason_length_ = 0;
  publish_ = publish;

  // A url that fails to parse gives -1 with the old connection already stopped and result_ left at
  // 100.
  if (url_.Parse(url) != 0) return -1;
  // An explicit host overrides the url's host, but the port still comes from the url. A url naming
  // no port (0) and a null host connect to the url's host at 8123.
  const char* target = host != nullptr ? host : url_.Host().c_str();
  const int port = url_.GetPort() != 0 ? url_.GetPort() : kDefaultPort;
  return conn_.Open(target, port);
}

void CAveRtpSession::ResetDeviceStatus() {
  status_ = DeviceStatus();
  status_first_ = true;
  metadata_first_ = true;
}

// ---- publish and play requests ----

int CAveRtpSession::EncodeParams(uint8_t* buffer, int capacity) {
  // Same texts as SendStreamCommand, with a null query made empty. Only the parameters are encoded
  // here, for the early request after its 2-byte command id.
  CmdStreamTexts texts;
  texts.app = url_.App().c_str();
  texts.stream = url_.Stream().c_str();
  texts.query = url_.Query() != nullptr ? url_.Query() : "";
  if (publish_) {
    return CFmtCmdPublish::EncodeParams(buffer, capacity, texts, publish_option_a_,
                                        publish_option_b_);
  }
  // Mirrors CCmdEncPlay below: the last argument is 1 when a poster is requested, else 2.
  return CFmtCmdPlay::EncodeParams(buffer, capacity, texts, -1, 0, 0, nullptr,
                                   request_poster_ ? 1 : 2);
}

// Called from OnSessionUp only when no early request went inside create session.
void CAveRtpSession::SendStreamCommand() {
  CmdStreamTexts texts;
  texts.app = url_.App().c_str();
  texts.stream = url_.Stream().c_str();
  texts.query = url_.Query() != nullptr ? url_.Query() : "";
  if (publish_) {
    LogPrintLevel(kLogDebug, "[DEBUG] avertp: send pulish cmd\n");
    CCmdEncPublish publish(texts, publish_option_a_, publish_option_b_);
    // The server's answer to this command arrives in OnPublishResult.
    conn_.sender()->SendCmd(&publish, {this, &CAveRtpSession::OnPublishResult});
    return;
  }
  LogPrintLevel(kLogDebug, "[DEBUG] avertp: send play cmd Channel_Index:%d\n", channel_index_);
  // Only when a poster is requested and the server is below version 67 does a separate poster
  // request, with no result handler, go before play. server_version_ is still 0 before session
  // info, which counts as below 67.
  if (request_poster_ && server_version_ < 67) {
    CCmdEncRequestPoster poster(1);
    conn_.sender()->SendCmd(&poster, {});
  }
  CCmdEncPlay play(texts, -1, 0, 0, nullptr, request_poster_ ? 1 : 2);
  conn_.sender()->SendCmd(&play, {this, &CAveRtpSession::OnPlayResult});
}

// Gives 0 for a server at version 66 or below, with rtp_hs_accelerate off, with no buffer or under
// 2 bytes, or when the parameters don't fit. Otherwise it writes the command id high byte first,
// then the parameters: 30 parameter bytes give 32.
int CAveRtpSession::BuildEarlyRequest(uint8_t* buffer, int capacity) {
  if (server_version_ <= 66 || !CEngineConfig::Instance()->GetBool("rtp_hs_accelerate", false)) {
    return 0;
  }
  if (buffer == nullptr || capacity < 2) return 0;
  const uint16_t command = publish_ ? kCmdPublish : kCmdPlay;
  buffer[0] = static_cast<uint8_t>(command >> 8);
  buffer[1] = static_cast<uint8_t>(command);
  if (publish_) {
    LogPrintLevel(kLogInfo, "[INFO] avertp: send early publish, channel idx:%d\n",
                  channel_index_);
  } else {
    LogPrintLevel(kLogInfo, "[INFO] avertp: sead early play, channel idx:%d\n", channel_index_);
  }
  const int written = EncodeParams(buffer + 2, capacity - 2);
  if (written < 0) return 0;
  // Tells OnSessionUp not to send the command again; its answer then comes through OnEarlyReply.
  early_sent_ = true;
  return written + 2;
}

int CAveRtpSession::EarlyRequest(void* self, uint8_t* buffer, int capacity) {
  return Self(self)->BuildEarlyRequest(buffer, capacity);
}

// ---- connection callbacks ----

void CAveRtpSession::OnHandshakeFailed(void* self, int phase, int /*code*/) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  // A running session keeps its code. Otherwise the hello phase gives 101 and any other phase 102.
  if (s->result_ != kRunning) s->result_ = phase == kPhaseHello ? kHelloFailed : kCreateFailed;
}

void CAveRtpSession::OnServerHello(void* self) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  // A new server hello restarts the device status and metadata history, so the next of each is
  // taken whatever its request id.
  s->ResetDeviceStatus();
}

void CAveRtpSession::OnSessionUp(void* self) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  // on_ready fires once per start. Only Init and Start clear ready_notified_, so a later session
  // up on the same run does not repeat it.
  if (!s->ready_notified_) {
    s->callbacks_.on_ready.Call(s->url_text(), s->user_value_);
    s->ready_notified_ = true;
  }
  if (s->early_sent_) return;  // the request travelled inside create session
  // On the early path result_ stays 100 here and becomes 0 when the early reply's begin is
  // handled.
  s->result_ = kRunning;
  s->ResetDeviceStatus();
  s->SendStreamCommand();
}

void CAveRtpSession::OnClosed(void* self) {
  CAveRtpSession* s = Self(self);
  // Reports 0 while reopening_ is set, 109 for a running session, else result_ as it stands (100
  // if nothing else set it). The reason is picked from result_ before that override, and
  // deny_reason_length_ goes in every case.
  if (s->callbacks_.on_closed.IsSet()) {
    int code = s->result_;
    const char* reason = code == kDenied ? s->deny_reason_ : nullptr;
    if (s->reopening_) {
      code = 0;
    } else if (code == kRunning) {
      code = kClosedRunning;
    }
    s->callbacks_.on_closed.Call(s->url_text(), s->user_value_, code, reason,
                                 s->deny_reason_length_);
  }
  // Reset after the report so the next session takes the first status and metadata it sees.
  s->ResetDeviceStatus();
}

void CAveRtpSession::OnHeartbeatTrouble(void* self, int reason) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  // Only a running session takes a heartbeat code: frozen gives 110, congested 111, any other
  // reason 106. The owner is told and the transport marked closing in every case.
  if (s->result_ == kRunning) {
    s->result_ = reason == kHbFrozen ? kHeartbeatFrozen
                                     : (reason == kHbCongested ? kCongested : kHeartbeatTimeout);
  }
  s->callbacks_.on_heartbeat_trouble.Call(s->url_text(), s->user_value_);
  s->conn_.transport()->MarkClosing();
}

void CAveRtpSession::OnSessionInfo(void* self, const CSSessionInfo* info) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  // Stored before the owner sees the info; BuildEarlyRequest compares it with 66 and
  // SendStreamCommand with 67.
  s->server_version_ = info->server_version;
  s->callbacks_.on_session_info.Call(info);
}

void CAveRtpSession::OnEarlyReply(void* self, uint32_t request_id, const uint8_t* blob,
                                  int length) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  // Bytes past a short blob read 0, as from the zero-filled reply area.
  EarlyReply reply;
  DecodeEarlyReply(blob, length, &reply);
  // Handled like the play begin command: sink ability first, with a null header since no command
  // header exists, then the status under the reply's request id.
  if (reply.command == kCmdPlayBegin) {
    LogPrintLevel(kLogInfo, "[INFO] avertp: recv early play begin, channel idx:%d\n",
                  s->channel_index_);
    s->callbacks_.on_sink_ability.Call(reply.ability_a, reply.ability_b, nullptr);
    DeviceStatus status;
    status.camera_state = reply.camera_state;
    status.camera_value = reply.camera_value;
    status.mic_state = reply.mic_state;
    status.mic_value = reply.mic_value;
    status.speaker_state = reply.speaker_state;
    status.speaker_value = reply.speaker_value;
    s->ApplyPlayBegin(request_id, status);
  } else if (reply.command == kCmdPublishBegin) {
    LogPrintLevel(kLogInfo, "[INFO] avertp: recv early publish begin, channel idx:%d\n",
                  s->channel_index_);
    s->OnPublishBegin();
  }
}

// ---- command results ----

void CAveRtpSession::OnPublishResult(void* self, int result, uint32_t /*value2*/,
                                     uint32_t /*value3*/) {
  CAveRtpSession* s = Self(self);
  // A non-zero result sets 104. The transport is marked closing only when the owner has a
  // command-failed callback.
  if (result != 0) {
    s->result_ = kCommandFailed;
    if (s->callbacks_.on_command_failed.IsSet()) {
      s->callbacks_.on_command_failed.Call(s->url_text(), s->user_value_);
      s->conn_.transport()->MarkClosing();
    }
    LogPrintLevel(kLogDebug, "[DEBUG] avertp: publish cmd error [%d]\n", result);
    return;
  }
  // An accepted command sets 0 even when publish begin already did.
  s->result_ = kRunning;
  LogPrintLevel(kLogDebug, "[DEBUG] avertp: publish success\n");
}

void CAveRtpSession::OnPlayResult(void* self, int result, uint32_t /*value2*/,
                                  uint32_t /*value3*/) {
  // Same rules as OnPublishResult, for the play command.
  CAveRtpSession* s = Self(self);
  if (result != 0) {
    s->result_ = kCommandFailed;
    if (s->callbacks_.on_command_failed.IsSet()) {
      s->callbacks_.on_command_failed.Call(s->url_text(), s->user_value_);
      s->conn_.transport()->MarkClosing();
    }
    LogPrintLevel(kLogDebug, "[DEBUG] avertp: play cmd error [%d] Channel_Index:%d\n", result,
                  s->channel_index_);
    return;
  }
  s->result_ = kRunning;
  LogPrintLevel(kLogDebug, "[DEBUG] avertp: play success Channel_Index:%d\n", s->channel_index_);
}

// ---- server commands ----

void CAveRtpSession::OnPublishBegin() {
  // Marks the session running, sends metadata with all three values 0, tells the owner, then sends
  // sink ability 5/20. Both the publish begin command and the early reply come here.
  result_ = kRunning;
  LogPrintLevel(kLogInfo, "[Info] cs_conn: send video target resolution: [%dx%d]\n", 0, 0);
  CCmdEncMetadata metadata(0, 0, 0);
  conn_.sender()->SendCmd(&metadata, {});
  callbacks_.on_publish_begin.Call(url_text(), user_value_);
  CCmdEncSinkAbility ability(kSinkAbilityA, kSinkAbilityB);
  conn_.sender()->SendCmd(&ability, {});
}

CSCmdResult CAveRtpSession::OnPublishBeginCmd(void* self, const uint8_t* /*p*/, int /*n*/) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  s->OnPublishBegin();
  return {};
}

// on_play_begin fires for every play begin. The status is kept and reported only when it is the
// first since a reset or TickDiff puts its request id above the kept one.
void CAveRtpSession::ApplyPlayBegin(uint32_t request_id, const DeviceStatus& status) {
  result_ = kRunning;
  callbacks_.on_play_begin.Call(url_text(), user_value_, status.mic_state);
  if (!status_first_ && TickDiff(request_id, last_status_request_id_) <= 0) return;
  status_ = status;
  last_status_request_id_ = request_id;
  status_first_ = false;
  ReportDeviceStatus(0);
}

// The last argument is 0 for play begin and 1 for stream status.
void CAveRtpSession::ReportDeviceStatus(int origin) {
  callbacks_.on_device_status.Call(status_.camera_state, status_.mic_state, status_.camera_value,
                                   status_.mic_value, status_.speaker_state, status_.speaker_value,
                                   origin);
}

CSCmdResult CAveRtpSession::OnPlayBeginCmd(void* self, const uint8_t* p, int n) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  LogPrintLevel(kLogInfo, "[INFO] avertp: play begin Channel_Index:%d\n", s->channel_index_);
  DeviceStatusCmd cmd;
  DecodePlayBegin(p, n, &cmd);
  s->ApplyPlayBegin(cmd.cmd.request_id, cmd.status);
  return {};
}

// Decoding starts from the kept status, so fields the decoder leaves alone keep their values. The
// result is stored only when the header decodes, the id passes the freshness rule of
// ApplyPlayBegin and the body decodes to more than 0.
CSCmdResult CAveRtpSession::OnStreamStatus(void* self, const uint8_t* p, int n) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  PacketHeader header;
  CmdHeader cmd;
  if (DecodeCmdHead(p, n, &header, &cmd) >= 0 &&
      (s->status_first_ || TickDiff(cmd.request_id, s->last_status_request_id_) > 0)) {
    DeviceStatusCmd decoded;
    decoded.status = s->status_;
    if (DecodeStreamStatus(p, n, &decoded) > 0) {
      s->status_ = decoded.status;
      s->last_status_request_id_ = cmd.request_id;
      s->status_first_ = false;
    }
  }
  // The owner hears the kept status even for a stale or undecodable command, so it can get an
  // unchanged status.
  s->ReportDeviceStatus(1);
  return {};
}

// result_ becomes 105 and the reason is cleared before any decoding, so a header that fails to
// decode leaves an empty reason with length 512.
CSCmdResult CAveRtpSession::OnDenied(void* self, const uint8_t* p, int n) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  s->result_ = kDenied;
  std::memset(s->deny_reason_, 0, sizeof(s->deny_reason_));
  s->deny_reason_length_ = kDenyReasonSize;
  PacketHeader header;
  CmdHeader cmd;
  if (DecodeCmdHead(p, n, &header, &cmd) < 0) return {};
  // The body after the command header holds a 32-bit code, then the reason blob.
  CmdReader r(p, n, kCmdHeadSize);
  uint32_t code = 0;  // not used
  if (r.U32(&code)) {
    // A missing length gives 0, a blob longer than the buffer 0, a blob cut
    // short leaves 512.
    DecodeBlob(r.here(), r.left(), reinterpret_cast<uint8_t*>(s->deny_reason_), kDenyReasonSize,
               &s->deny_reason_length_);
  }
  // The server's text need not end in NUL: it is cut to fit with one.
  s->deny_reason_[kDenyReasonSize - 1] = '\0';
  // Publish and play denials differ only in this log line.
  if (cmd.command == kCmdPublishDenied) {
    LogPrintLevel(kLogInfo, "[INFO] avertp: publish/play denied[%s]\n", s->deny_reason_);
  } else {
    LogPrintLevel(kLogInfo, "[INFO] avertp: publish/play denied[%s] Channel_Index:%d\n",
                  s->deny_reason_, s->channel_index_);
  }
  // result_ stays 105, so OnClosed reports it together with this reason.
  s->conn_.transport()->MarkClosing();
  return {};
}

// Stream begin and end read no bytes; they only reach the owner with the url and user value.
CSCmdResult CAveRtpSession::OnStreamBegin(void* self, const uint8_t* /*p*/, int /*n*/) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  LogPrintLevel(kLogInfo, "[INFO] avertp: stream begin Channel_Index:%d\n", s->channel_index_);
  s->callbacks_.on_stream_begin.Call(s->url_text(), s->user_value_);
  return {};
}

CSCmdResult CAveRtpSession::OnStreamEnd(void* self, const uint8_t* /*p*/, int /*n*/) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  LogPrintLevel(kLogInfo, "[INFO] avertp: stream end Channel_Index:%d\n", s->channel_index_);
  s->callbacks_.on_stream_end.Call(s->url_text(), s->user_value_);
  return {};
}

CSCmdResult CAveRtpSession::OnStreamMessage(void* self, const uint8_t* p, int n) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  CSCmdResult result;
  // The owner gets a local result record to fill and the raw command bytes.
  s->callbacks_.on_stream_message.Call(&result, p, n);
  return {};
}

CSCmdResult CAveRtpSession::OnPropertyUpdate(void* self, const uint8_t* p, int n) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  StreamPropertyUpdate update;
  // Forwarded only when decoding gives more than 0.
  if (DecodeStreamPropertyUpdate(p, n, &update) > 0) {
    s->callbacks_.on_property_update.Call(update.alignment, &update.packet, &update.cmd);
  }
  return {};
}

CSCmdResult CAveRtpSession::OnSinkAbility(void* self, const uint8_t* p, int n) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  SinkAbility ability;
  // Passes the command header, where the early reply path passes null.
  if (DecodeSinkAbility(p, n, &ability) > 0) {
    s->callbacks_.on_sink_ability.Call(ability.ability_a, ability.ability_b, &ability.cmd);
  }
  return {};
}

CSCmdResult CAveRtpSession::OnMetadata(void* self, const uint8_t* p, int n) {
  CAveRtpSession* s = Self(self);
  VEXO_DCHECK_RUN_ON(&s->transport_thread_);
  Metadata metadata;
  // A decode result of 0 still counts here, while property update and sink ability need more than
  // 0.
  if (DecodeMetadata(p, n, &metadata) < 0) return {};
  // A stale metadata command reaches no callback and changes nothing.
  if (!s->metadata_first_ && TickDiff(metadata.cmd.request_id, s->metadata_request_id_) <= 0) {
    return {};
  }
  s->metadata_value_1_ = metadata.value_1;
  s->metadata_value_2_ = metadata.value_2;
  s->metadata_value_3_ = metadata.value_3;
  s->metadata_request_id_ = metadata.cmd.request_id;
  s->metadata_first_ = false;
  // All three values are kept, but only the first two go to the owner.
  s->callbacks_.on_metadata.Call(metadata.value_1, metadata.value_2);
  return {};
}

}  // namespace AVE
