/*
 * Runs one client-server session over a UDP or TCP transport: the handshake, the heartbeats and
 * the link statistics. Open resets everything and starts the transport. OnConnected sends the
 * client hello and arms the retry timer. A matching server hello stores the tokens and sends
 * create-session, and session info confirms the session id and starts the heartbeat timer. Each
 * heartbeat 2 from the server is answered with a heartbeat 3 and fed into the RTT and loss
 * filters. Transport callbacks, timer ticks and command handlers run on the transport thread,
 * which debug builds check. Init must run before Open.
 */
#include "comp/transport/cs_conn.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "comp/core/cs_cmd_header.h"
#include "comp/core/ecdsa_signer.h"
#include "comp/core/engine_clock.h"
#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"
#include "comp/core/tcp_client_conn_wrapper.h"
#include "comp/core/udp_client_conn.h"
#include "comp/lib_format/cmd_decoders.h"
#include "comp/lib_format/cmd_encoders.h"

namespace AVE {

namespace {

CCSConn* Self(void* self) { return static_cast<CCSConn*>(self); }

int ModeFromName(const std::string& name) { return ClientConnKindFromName(name.c_str()); }

// UDP gets a plain UDP client connection; anything else gets the TCP wrapper, both built with the
// kind parsed from the name.
std::unique_ptr<CClientConn> MakeTransport(const std::string& name, bool use_udp) {
  const int kind = ModeFromName(name);
  if (use_udp) return std::make_unique<CUDPClientConn>(kind);
  return std::make_unique<CTCPClientConnWrapper>(kind);
}

// The dotted text of an address read big-endian from the packet, in the
// packet's byte order; empty for 0.
void DottedText(uint32_t ip, char* out, size_t size) {
  if (ip == 0) {
    out[0] = '\0';
    return;
  }
  std::snprintf(out, size, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

// The filter of one heartbeat figure: the variance is capped, and a value
// outside three deviations (at least 10) replaces the average outright.
void Filter(float x, float g, float h, float* avg, float* var, float* dev) {
  // `d` is taken against the average before this update, and the new deviation is used for the
  // limit. With g 0.4 and h 0.6, starting from avg 100 and var 100, x = 400 caps var at 5000 (dev
  // about 70.7, limit about 212), so avg becomes 400.
  const float d = x - *avg;
  *var = std::fmin(5000.0f, g * d * d + h * *var);
  *dev = std::sqrt(*var);
  const float limit = 3.0f * std::fmax(*dev, 10.0f);
  if (x > *avg + limit || x < *avg - limit) {
    *avg = x;
  } else {
    *avg = g * x + h * *avg;
  }
}

// Buckets 0-4 in 20 ms steps below 100 ms, 5-8 in 100 ms steps up to 499 ms, 9 for 500-799 ms and
// 10 above.
int RttBucket(int rtt_ms) {
  if (rtt_ms < 100) return rtt_ms / 20;
  if (rtt_ms < 500) return rtt_ms / 100 + 4;
  if (rtt_ms < 800) return 9;
  return 10;
}

// Loss is in 1/256 units, so bucket 7 starts at about half of the packets lost.
int LossBucket(int loss) {
  if (loss == 0) return 0;
  if (loss < 3) return 1;
  if (loss < 13) return 2;
  if (loss < 26) return 3;
  if (loss < 39) return 4;
  if (loss < 77) return 5;
  if (loss < 128) return 6;
  return 7;
}

constexpr const char* kByeReason = "bye";

}  // namespace

void CLossWindow::Push(uint8_t value) {
  // While the window fills, the minimum is kept incrementally and the first value seeds it.
  if (count_ < kSize) {
    values_[(start_ + count_) % kSize] = value;
    minimum_ = count_ == 0 ? value : (value < minimum_ ? value : minimum_);
    ++count_;
    return;
  }
  // Once full, the oldest value is overwritten. A full rescan follows because the evicted value
  // may have been the minimum.
  values_[start_] = value;
  start_ = (start_ + 1) % kSize;
  minimum_ = values_[0];
  for (uint8_t v : values_) minimum_ = v < minimum_ ? v : minimum_;
}

CCSConn::CCSConn(const char* name, bool use_udp)
    : CCSConn(name, use_udp,
              MakeTransport(std::string(name != nullptr ? name : "") + "-cs", use_udp)) {}

CCSConn::CCSConn(const char* name, bool use_udp, std::unique_ptr<CClientConn> transport)
    : name_(std::string(name != nullptr ? name : "") + "-cs"),
      transport_(std::move(transport)),
      use_udp_(use_udp),
      channel_((name_ + "-channel").c_str()),
      mode_(ModeFromName(name_)) {
  // Command resending is turned on only for UDP.
  sender_.SetResend(use_udp);
  timers_.NewTimer(&heartbeat_timer_);
  timers_.NewTimer(&retry_timer_);
}

CCSConn::~CCSConn() {
  // The transport is stopped first, and the thread binding dropped, so Reset can run on the
  // destroying thread. Reset still calls transport_->ClearSendQueue, so it must come before
  // transport_.reset().
  transport_->Stop();
  transport_thread_.Detach();
  Reset();
  transport_.reset();
  heartbeat_timer_.Reset();
  retry_timer_.Reset();
}

int CCSConn::Init(const CSConnCallbacks& callbacks, int heartbeat_interval_ms) {
  callbacks_ = callbacks;
  // Clamped to 100-1000 ms; for example, 50 becomes 100 and 5000 becomes 1000.
  heartbeat_interval_ms_ = heartbeat_interval_ms < 100
                               ? 100
                               : (heartbeat_interval_ms > 1000 ? 1000 : heartbeat_interval_ms);

  ClientConnCallbacks transport_callbacks;
  transport_callbacks.on_data = {this, &CCSConn::OnData};
  transport_callbacks.on_connected = {this, &CCSConn::OnConnected};
  transport_callbacks.on_closed = {this, &CCSConn::OnClosed};
  transport_callbacks.timeout_provider = {this, &CCSConn::TimeoutProvider};
  // The send-blocked notice is wired only for TCP, where it feeds congestion detection.
  if (!use_udp_) transport_callbacks.on_send_blocked = {this, &CCSConn::OnSendBlocked};
  transport_->Init(transport_callbacks);

  // Incoming packets are routed as follows: media goes to the owner's callback, requests to the
  // command receiver and acks to the command sender. Everything the channel sends goes out through
  // the transport.
  channel_.SetChannelId(1);
  channel_.SetMediaReceive(callbacks_.on_media);
  channel_.SetRequestReceive({&receiver_, [](void* r, const uint8_t* p, int n) {
                                return static_cast<CCSCmdReceiver*>(r)->OnRequest(p, n);
                              }});
  channel_.SetAckReceive({&sender_, [](void* s, const uint8_t* p, int n) {
                            return static_cast<CCSCmdSender*>(s)->OnAck(p, n);
                          }});
  channel_.SetSend({this, &CCSConn::TransportSend});
  channel_.Reset();

  // Timers are killed and stopped before the wake hook is installed, so no stale tick runs against
  // the new callbacks.
  KillTimers();
  timers_.StopAll();
  timers_.SetWake({this, &CCSConn::Wake});

  sender_.Init({this, &CCSConn::ChannelSend}, &timers_);
  receiver_.Init({this, &CCSConn::ChannelSend}, {&dispatcher_, &CCSCmdDispatcher::DispatchTo});
  receiver_.Reset();

  auth_.Init({this, &CCSConn::SendConstPacket});
  quality_.SetGradeCallback(callbacks_.on_grade);
  quality_.Reset(TickCountMs());

  // Seeds rand, which later supplies the per-open randoms and the per-connect nonce.
  std::srand(TickCountMs());

  dispatcher_.Register(kCmdServerHello, {this, &CCSConn::OnServerHello});
  // Both session info commands, with and without an address, share one handler.
  dispatcher_.Register(kCmdSessionInfoAddr, {this, &CCSConn::OnSessionInfo});
  dispatcher_.Register(kCmdSessionInfo, {this, &CCSConn::OnSessionInfo});
  dispatcher_.Register(kCmdSessionFailed, {this, &CCSConn::OnSessionFailed});
  dispatcher_.Register(kCmdHeartBeat2, {this, &CCSConn::OnHeartBeat2});
  dispatcher_.Register(kCmdAuthRequest, {this, &CCSConn::OnAuthRequest});
  return 0;
}

void CCSConn::SetChannelIndex(int index) {
  channel_index_ = index;
  transport_->SetChannelIndex(index);
  quality_.SetChannelKey(index);
}

int CCSConn::Open(const char* host, int port) {
  transport_->Stop();
  transport_thread_.Detach();
  Reset();
  channel_.SetChannelId(1);
  // Fresh randoms on every open are carried in create-session; the low 16 bits of random_1_ are
  // also reported with the session info.
  random_1_ = static_cast<uint32_t>(std::rand());
  random_2_ = static_cast<uint32_t>(std::rand());
  transport_->SetServer(host, port);
  // Mode 1 opens as a player, any other mode as a publisher.
  return transport_->Start(mode_ == 1 ? "avertp-play" : "avertp-publish");
}

void CCSConn::KillTimers() {
  if (heartbeat_timer_) heartbeat_timer_->Kill();
  if (retry_timer_) retry_timer_->Kill();
}

void CCSConn::Reset() {
  sender_.ResetAll();
  // Our own timers are killed first: a stopped tick would otherwise re-arm
  // into the stopped list and be called again at once.
  KillTimers();
  timers_.StopAll();
  channel_.Reset();
  receiver_.Reset();
  transport_->ClearSendQueue();
  quality_.Reset(TickCountMs());
  // Also restores the missed-heartbeat limit to its default.
  ResetStats();
}

void CCSConn::ResetStats() {
  stats_ = CSConnStats();
  missed_limit_ = kMissedLimit;
}

// ---- sending ----

int CCSConn::TransportSend(void* self, const uint8_t* p, int n) {
  return Self(self)->transport_->Send(p, n);
}

int CCSConn::ChannelSend(void* self, uint8_t* p, int n) {
  return Self(self)->channel_.SendPacket(p, n);
}

// The auth response is const, but the channel takes a writable buffer, so it is copied first.
// Lengths that are negative or above kMaxResponse are refused with -1.
int CCSConn::SendConstPacket(void* self, const uint8_t* p, int n) {
  uint8_t copy[CTransportAuth::kMaxResponse];
  if (n < 0 || n > static_cast<int>(sizeof(copy))) return -1;
  std::memcpy(copy, p, static_cast<size_t>(n));
  return Self(self)->channel_.SendPacket(copy, n);
}

int CCSConn::SendClientHello() {
  CCmdEncClientHello hello(connect_time_, nonce_);
  return sender_.SendCmd(&hello, {});
}

int CCSConn::SendCreateSession() {
  CreateSessionArgs args;
  args.connect_time = connect_time_;
  args.reserved = reserved_;
  args.token_d = token_d_;
  args.nonce = nonce_;
  args.token_e = token_e_;
  args.token_b = token_b_;
  args.random_1 = random_1_;
  args.random_2 = random_2_;
  args.client_protocol_version =
      static_cast<uint8_t>(CEngineConfig::Instance()->GetInt("client_protocol_version", 0));
  SignatureKey key;
  {
    std::lock_guard<std::mutex> lock(SharedSignerLock());
    const SignatureKey* shared = SharedSigner() ? SharedSigner()->GetPublicKey() : nullptr;
    if (shared != nullptr) key = *shared;
  }
  args.public_key = key.bytes;
  args.public_key_length = key.length;
  uint8_t early[CCSCmdSlot::kCapacity];
  if (early_request_.IsSet()) {
    // Room for the early request is 1343 bytes minus the client name and the key, floored at 0. A
    // result that is empty or too long is left out of the command.
    const int room = 1343 - static_cast<int>(std::strlen(kClientName)) - key.length;
    const int written = early_request_.Call(early, room < 0 ? 0 : room);
    if (written > 0 && written <= room) {
      args.early_request = early;
      args.early_request_length = written;
    }
  }
  CCmdEncCreateSession create(args);
  return sender_.SendCmd(&create, {});
}

int CCSConn::SendHeartBeat1() {
  const uint32_t send_time = TickCountMs();
  // The flag comes from the owner if it provides one; otherwise it is 0.
  const uint8_t flag = callbacks_.heartbeat_flag.IsSet() ? callbacks_.heartbeat_flag.Call() : 0;
  CCmdEncSessionHeartBeat1 hb1(send_time, 0, 0, flag);
  const int result = sender_.SendCmd(&hb1, {});
  // Quality tracking is told of every attempt, sent or not. The owner hears only of sends, with 1
  // for heartbeat 1 and 0 for heartbeat 3.
  quality_.OnHeartbeatSent(result > 0, send_time);
  if (result > 0) callbacks_.heartbeat_sent.Call(channel_index_, 1);
  return result;
}

int CCSConn::SendHeartBeat3(uint32_t send_time_echo, uint32_t server_value_echo) {
  const uint32_t now = TickCountMs();
  // Echoes the server's time and value from heartbeat 2 and adds our own time and our receive
  // loss.
  CCmdEncSessionHeartBeat3 hb3(send_time_echo, server_value_echo, now, channel_.ReceiveLoss());
  const int result = sender_.SendCmd(&hb3, {});
  quality_.OnHeartbeatSent(result > 0, now);
  if (result > 0) callbacks_.heartbeat_sent.Call(channel_index_, 0);
  return result;
}

int CCSConn::SendBye() {
  CCmdEncCloseSession bye(TickCountMs(), 0, kByeReason);
  return sender_.SendCmd(&bye, {});
}

// ---- transport callbacks ----

int CCSConn::OnData(void* self, CDataBufferImpl* buffer, uint32_t ip, uint16_t port) {
  CCSConn* c = Self(self);
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  return c->channel_.OnReceivePacket(buffer, ip, port);
}

int CCSConn::OnConnected(void* self) {
  CCSConn* c = Self(self);
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  c->state_ = kHelloSent;
  c->connect_time_ = TickCountMs();
  c->nonce_ = (static_cast<uint64_t>(static_cast<uint32_t>(std::rand())) << 32) +
              static_cast<uint32_t>(std::rand());
  c->retries_ = 0;
  c->SendClientHello();
  c->retry_timer_->Set(kRetryTickMs, {c, &CCSConn::RetryTick});
  return 0;
}

int CCSConn::OnClosed(void* self) {
  CCSConn* c = Self(self);
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  c->KillTimers();
  // The bye is sent three times before Reset clears the sender and the transport's send queue.
  for (int i = 0; i < 3; ++i) c->SendBye();
  c->callbacks_.on_closed.Call();
  c->Reset();
  return 0;
}

// The transport polls this to run due timers; RunDue's return value is passed back to it.
int CCSConn::TimeoutProvider(void* self) { return Self(self)->timers_.RunDue(); }

int CCSConn::Wake(void* self) {
  Self(self)->transport_->Wake();
  return 0;
}

int CCSConn::OnSendBlocked(void* self) {
  CCSConn* c = Self(self);
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  // The first blocked send after each heartbeat tick is ignored, because HeartbeatTick and
  // StartHeartbeat clear the flag. Later ones report congestion once the last tick is at least
  // kCongestedMs old.
  if (!c->blocked_seen_) {
    c->blocked_seen_ = true;
    return 0;
  }
  const uint32_t now = TickCountMs();
  if (TickDiff(now, c->last_tick_time_) >= static_cast<int32_t>(kCongestedMs)) {
    LogPrintLevel(kLogWarning,
                  "[WARNING] cs_conn: hb is frozen because of network congestion, %u->%u\n",
                  c->last_tick_time_, now);
    c->callbacks_.on_heartbeat_trouble.Call(kHbCongested);
  }
  return 0;
}

// ---- timers ----

void CCSConn::RetryTick(void* self, int code) {
  CCSConn* c = Self(self);
  // Stop notices from StopAll are ignored without the thread check.
  if (code == kTimerStopped) return;
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  if (c->state_ == kHelloSent) {
    if (++c->retries_ > kHelloRetries) {
      c->callbacks_.on_handshake_failed.Call(kPhaseHello, -1);
      c->transport_->MarkClosing();
      return;
    }
    // Over TCP, the retry only counts toward the limit and nothing is resent.
    if (c->use_udp_) c->SendClientHello();
  } else if (c->state_ == kCreateSent) {
    if (++c->retries_ > kHandshakeRetries) {
      c->callbacks_.on_handshake_failed.Call(kPhaseCreateSession, -1);
      c->transport_->MarkClosing();
      return;
    }
    if (c->use_udp_) c->SendCreateSession();
  } else {
    // In any other state the timer is not re-armed, so retrying ends once the session is up or
    // idle.
    return;
  }
  c->retry_timer_->Set(kRetryTickMs, {c, &CCSConn::RetryTick});
}

void CCSConn::StartHeartbeat() {
  // Killing the timer first keeps a restart from leaving two heartbeat timers armed.
  heartbeat_timer_->Kill();
  missed_heartbeats_ = 0;
  blocked_seen_ = false;
  last_tick_time_ = TickCountMs();
  quality_.Reset(last_tick_time_);
  SendHeartBeat1();
  heartbeat_timer_->Set(static_cast<uint32_t>(heartbeat_interval_ms_),
                        {this, &CCSConn::HeartbeatTick});
}

void CCSConn::HeartbeatTick(void* self, int code) {
  CCSConn* c = Self(self);
  if (code == kTimerStopped) return;
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  c->blocked_seen_ = false;
  c->SendHeartBeat1();
  c->heartbeat_timer_->Set(static_cast<uint32_t>(c->heartbeat_interval_ms_),
                           {c, &CCSConn::HeartbeatTick});
  const uint32_t now = TickCountMs();
  // This counts ticks since the last heartbeat 2, which resets it. Past the limit, a timeout is
  // reported on every tick.
  if (++c->missed_heartbeats_ > c->missed_limit_) {
    LogPrintLevel(kLogWarning, "[WARNING] cs_conn: timeout\n");
    c->callbacks_.on_heartbeat_trouble.Call(kHbTimeout);
  }
  // A gap between two ticks longer than kFrozenMs means the timer itself was held up.
  // last_tick_time_ is updated only afterwards, so the check sees the previous tick.
  if (TickDiff(now, c->last_tick_time_) > static_cast<int32_t>(kFrozenMs)) {
    LogPrintLevel(kLogWarning, "[WARNING] cs_conn: hb is frozen, %u->%u\n", c->last_tick_time_,
                  now);
    c->callbacks_.on_heartbeat_trouble.Call(kHbFrozen);
  }
  c->last_tick_time_ = now;
}

// ---- command handlers ----

void CCSConn::SessionInfoStep(uint32_t ip, uint16_t port, uint8_t version) {
  server_version_ = version;
  channel_.SetHeaderVersion(version);
  auth_.SetSessionAddress(ip, port);
  CSSessionInfo info;
  info.server_version = version;
  info.random_low = static_cast<uint16_t>(random_1_);
  DottedText(ip, info.external_ip, sizeof(info.external_ip));
  info.external_port = port;
  callbacks_.on_session_info.Call(&info);
  LogPrintLevel(kLogInfo,
                "[INFO] cs-conn: session info received, Channel_Index:%d [%s], external ip:%s, "
                "port:%u\n",
                channel_index_, name_.c_str(), info.external_ip, port);
}

CSCmdResult CCSConn::OnServerHello(void* self, const uint8_t* p, int n) {
  CCSConn* c = Self(self);
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  ServerHello hello;
  DecodeServerHello(p, n, &hello);
  // A hello that echoes a different connect time or nonce is refused and leaves the state
  // unchanged.
  if (hello.connect_time_echo != c->connect_time_ || hello.nonce_echo != c->nonce_) {
    LogPrintLevel(kLogInfo, "[INFO] cs-conn: server hello not match, Channel_Index:%d [%s]\n",
                  c->channel_index_, c->name_.c_str());
    return {kDispatchRefused, 0};
  }
  LogPrintLevel(kLogInfo, "[INFO] cs-conn: receive server hello [%s], Channel_Index:%d [%s]\n",
                hello.description, c->channel_index_, c->name_.c_str());
  // A repeated matching hello after the first is logged but neither stores tokens nor resends
  // create-session.
  if (c->state_ != kHelloSent) return {};
  c->token_e_ = hello.token_e;
  c->token_d_ = hello.token_d;
  c->token_b_ = hello.token_b;
  c->state_ = kCreateSent;
  // Servers above version 66 send the external address in the hello itself.
  if (hello.server_version > 66) {
    c->SessionInfoStep(hello.external_ip, hello.external_port, hello.server_version);
  }
  c->callbacks_.on_server_hello.Call();
  c->SendCreateSession();
  return {};
}

CSCmdResult CCSConn::OnSessionInfo(void* self, const uint8_t* p, int n) {
  CCSConn* c = Self(self);
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  // Repeats after the session is up are ignored silently.
  if (c->state_ == kSessionUp) return {};
  if (c->state_ != kCreateSent) {
    LogPrintLevel(kLogWarning, "[WARNING] cs-conn: receive session info in wrong state [%d]\n",
                  c->state_);
    return {};
  }
  PacketHeader header;
  CmdHeader cmd;
  if (DecodeCmdHead(p, n, &header, &cmd) < 0) return {};
  const bool with_address = cmd.command == kCmdSessionInfoAddr;
  // Only one of the two is decoded; both are large, so they live apart.
  SessionInfoAddr addr;
  SessionInfo info;
  const int decoded =
      with_address ? DecodeSessionInfoAddr(p, n, &addr) : DecodeSessionInfo(p, n, &info);
  if (decoded < 0) {
    LogPrintLevel(kLogWarning, "[WARNING] cs-conn: session info cmd error.\n");
    return {};
  }
  const uint64_t nonce_echo = with_address ? addr.nonce_echo : info.nonce_echo;
  if (nonce_echo != c->nonce_) {
    LogPrintLevel(kLogInfo,
                  "[INFO] cs-conn: session info received, Channel_Index:%d [%s], BUT doen't "
                  "seem to requested by us\n",
                  c->channel_index_, c->name_.c_str());
    return {kDispatchRefused, 0};
  }
  if (with_address) c->SessionInfoStep(addr.external_ip, addr.external_port, addr.server_version);

  // The session id is the low 24 bits of the header's session field.
  const uint32_t session_id = header.session_id & 0xFFFFFF;
  LogPrintLevel(kLogInfo,
                "[INFO] cs-conn: session created, session id: %d,  Channel_Index:%d [%s]\n",
                static_cast<int>(session_id), c->channel_index_, c->name_.c_str());
  c->channel_.ConfirmSession(session_id);
  c->auth_.SetSession(session_id, header.channel_id);
  c->state_ = kSessionUp;
  c->StartHeartbeat();
  c->callbacks_.on_session_id.Call(session_id);
  c->callbacks_.on_session_up.Call();
  // Only the plain session info carries an early reply.
  if (!with_address && info.early_reply_length > 0) {
    c->callbacks_.on_early_reply.Call(cmd.request_id, info.early_reply, info.early_reply_length);
  }
  return {};
}

CSCmdResult CCSConn::OnSessionFailed(void* self, const uint8_t* p, int n) {
  CCSConn* c = Self(self);
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  SessionFailed failed;
  DecodeSessionFailed(p, n, &failed);
  LogPrintLevel(kLogWarning, "[WARNING] cs-conn: session failed [%d]\n",
                static_cast<int>(failed.error_code));
  c->state_ = kIdle;
  // The handshake failure is not reported through on_handshake_failed; the transport is only
  // marked for closing.
  c->transport_->MarkClosing();
  return {};
}

CSCmdResult CCSConn::OnHeartBeat2(void* self, const uint8_t* p, int n) {
  CCSConn* c = Self(self);
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  HeartBeat2 hb;
  // A heartbeat 2 without its fixed fields is not answered or measured.
  if (DecodeHeartBeat2(p, n, &hb) < 0) return {};
  CSConnStats& s = c->stats_;
  s.server_loss = hb.uplink_loss;
  // Server delay and downlink loss keep their last reported values when this heartbeat carries
  // none.
  if (hb.has_delay) {
    s.server_delay_ms = hb.server_delay_ms;
    s.downlink_loss = hb.downlink_loss;
  }
  // The reply goes out before measuring, so its timestamps are not delayed by the filters.
  c->SendHeartBeat3(hb.send_time_echo, hb.server_value);
  const uint32_t now = TickCountMs();
  c->missed_heartbeats_ = 0;
  ++s.heartbeat_replies;
  const int rtt_ms = TickDiff(now, hb.send_time_echo);

  int loss;
  if (c->mode_ == 1) {
    loss = c->channel_.ReceiveLoss();
    const int delay = rtt_ms + s.server_delay_ms;
    // Combines two losses in 1/256 units as 1 - (1 - a)(1 - b). For example, 128 and 128 give 256
    // - 64 = 192. The result is only logged.
    const int combined = ((((s.downlink_loss - 256) * (256 - loss) + 65536) >> 8) & 0xFF);
    LogPrintLevel(kLogDebug,
                  "[DEBUG] cs_conn[%s] channel_index:%d recv HB, hb-rtt = %dms, pkt lost: %f "
                  "[%d|%.2f] ts:[%d-%d]\n",
                  c->name_.c_str(), c->channel_index_, rtt_ms, loss / 256.0,
                  delay < 65535 ? delay : 65535, combined / 256.0,
                  static_cast<int>(hb.send_time_echo), static_cast<int>(hb.server_value));
  } else {
    // A publisher measures the server-reported uplink loss and keeps it in the loss window. A
    // player uses its own receive loss.
    loss = s.server_loss;
    s.loss_window.Push(s.server_loss);
    LogPrintLevel(kLogDebug,
                  "[DEBUG] cs_conn[%s] channel_index:%d recv HB, hb-rtt = %dms, pkt lost: %f\n",
                  c->name_.c_str(), c->channel_index_, rtt_ms, loss / 256.0);
  }
  // An echo ahead of our clock measures nothing.
  if (rtt_ms < 0) return {};
  c->Measure(rtt_ms, static_cast<uint8_t>(loss), now);
  return {};
}

void CCSConn::Measure(int rtt_ms, uint8_t loss, uint32_t now) {
  CSConnStats& s = stats_;
  s.rtt_ms = rtt_ms;
  ++s.rtt_buckets[RttBucket(rtt_ms)];
  ++s.loss_buckets[LossBucket(loss)];
  // A negative smoothed RTT marks the first sample, which seeds every average with itself.
  if (s.srtt < 0) {
    s.rtt_var = 0;
    s.stats_start = now;
    s.loss_var = 0;
    s.loss_avg = loss;
    s.srtt = s.rtt_slow = s.rtt_fast = static_cast<float>(rtt_ms);
    s.loss_peak = loss;
  }
  // Smoothing is quick (new weight 0.4) for the first 10 s of statistics, then slow (0.1).
  const float h = TickDiff(now, s.stats_start) < 10000 ? 0.6f : 0.9f;
  const float g = 1.0f - h;
  // After an hour, the start is moved to 30 minutes back, so the 10 s test stays false while the
  // tick difference stays small.
  if (TickDiff(now, s.stats_start) >= 3600000) s.stats_start = now - 1800000;
  Filter(static_cast<float>(rtt_ms), g, h, &s.srtt, &s.rtt_var, &s.rtt_dev);
  Filter(static_cast<float>(loss), g, h, &s.loss_avg, &s.loss_var, &s.loss_dev);
  s.rtt_slow = 0.1f * rtt_ms + 0.9f * s.rtt_slow;
  s.rtt_fast = 0.3f * rtt_ms + 0.7f * s.rtt_fast;
  // The peak rises quickly and decays slowly. From peak 0, loss 100 gives 60; a following 0 gives
  // 57.
  const float w = loss > s.loss_peak ? 0.6f : 0.05f;
  s.loss_peak = (1.0f - w) * s.loss_peak + w * loss;
  quality_.OnHeartbeatReply(rtt_ms, loss, now);
  callbacks_.heartbeat_result.Call(channel_index_, rtt_ms, loss);
}

CSCmdResult CCSConn::OnAuthRequest(void* self, const uint8_t* p, int n) {
  CCSConn* c = Self(self);
  VEXO_DCHECK_RUN_ON(&c->transport_thread_);
  AuthRequest request;
  if (DecodeAuthRequest(p, n, &request) < 0) {
    LogPrintLevel(kLogError, "[ERROR] cs_conn[%s] channel_index:%d decode auth request error\n",
                  c->name_.c_str(), c->channel_index_);
    // A request that fails to decode is answered with -1 and not passed to auth.
    return {-1, 0};
  }
  c->auth_.OnAuthRequest(request.ip, request.port, request.token, request.token_length);
  return {};
}

}  // namespace AVE
