/*
 * Runs the fake server's session logic behind one mutex. Handle takes each client packet and sends
 * filler packets (kind 0) to the filler counters. It dispatches every other packet by command to a
 * per-peer Session in sessions_. Replies are built by Packet, which draws the session's next
 * sequence number and request id, and leave through Emit to the transport's send function while
 * the lock is held. Create session is checked against tokens stored by the client hello, so the
 * hello must come first. Only a session that is up gets rate replies and can become newest_, the
 * target of SendStreamCommand and SendAuthRequest.
 */
#include "servers/avertp/avertp_server_core.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace avertp_server {

namespace {

// SubjectPublicKeyInfo of an id-ecPublicKey on secp128r1, up to the 17-byte
// compressed point.
const uint8_t kSpkiPrefix[] = {0x30, 0x26, 0x30, 0x10, 0x06, 0x07, 0x2A, 0x86,
                               0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x05, 0x2B,
                               0x81, 0x04, 0x00, 0x1C, 0x03, 0x12, 0x00};

}  // namespace

// Builds a DER SubjectPublicKeyInfo by appending the 17-byte point to the fixed prefix so
// d2i_PUBKEY can parse it, turns the raw r and s halves into a DER ECDSA-Sig and verifies that
// against a 16-byte digest; a wrong key size, signature size or leading byte returns false before
// OpenSSL is touched.
bool VerifySignature(const Bytes& public_key, const Bytes& message, const Bytes& signature) {
  if (public_key.size() != 17 || signature.size() != 33 || signature[0] != 0x10) return false;
  Bytes spki(kSpkiPrefix, kSpkiPrefix + sizeof(kSpkiPrefix));
  spki.insert(spki.end(), public_key.begin(), public_key.end());
  const unsigned char* in = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Byte 0 is the 0x10 length byte, bytes 1-16 are r and bytes 17-32 are s, each big-endian;
  // ECDSA_SIG_set0 takes r and s, so freeing sig frees them too.
  BIGNUM* r = BN_bin2bn(signature.data() + 1, 16, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 17, 16, nullptr);
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  uint8_t digest[16] = {};
  // A shorter message is copied and left zero-padded (10 bytes give 10 bytes plus six zeros); a
  // longer one is cut at 16, so bytes past the 16th never change the result.
  std::memcpy(digest, message.data(), message.size() < 16 ? message.size() : 16);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // Any failed step makes ok false; the frees below run on every path.
  const bool ok = ctx != nullptr && der_length > 0 && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_length), digest, 16) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

// The 32-bit millisecond value wraps, so time differences are taken by unsigned subtraction, as
// ReplyToRate does.
uint32_t Core::NowMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Core::SetOptions(const Options& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
}

void Core::SetFillerObserver(FillerObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  filler_observer_ = std::move(observer);
}

void Core::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

// Each call uses one sequence number and, unless repeat_request_ids is set, one request id; the
// channel id is sent only once the session is up, 0 before.
Writer Core::Packet(Session* s, uint32_t command) {
  const uint32_t id = faults_.repeat_request_ids ? 1 : s->next_request_id++;
  return ServerPacket(s->next_seq++, s->up ? options_.channel_id : 0, s->session_id, NowMs(), 0x02,
                      command, id);
}

// The session is not used; the bytes go straight to the transport, still under the lock.
void Core::Emit(PeerKey peer, Session* /*s*/, Writer w) { send_(peer, w.bytes()); }

void Core::Handle(PeerKey peer, uint32_t ip, uint16_t port, const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fillers are recognised before ReadHead: at least 12 bytes, top nibble of byte 0 zero, byte 1
  // 0x21. They never create a session or touch the command counts.
  if (n >= 12 && (p[0] >> 4) == 0 && p[1] == 0x21) {
    OnFiller(peer, p, n);
    return;
  }
  Head head;
  if (!ReadHead(p, n, &head) || head.version != 0x21) return;
  // Any peer whose head parses gets a Session here, before any hello.
  Session& s = sessions_[peer];
  s.ip = ip;
  s.port = port;
  ++counts_[head.command];
  if (s.up) TrackSequence(&s, head.seq);
  // Flag bit 0 asks for an ack, which echoes the request id with flags 0x00 and three zero words.
  // It is sent before the duplicate check so every copy is acknowledged; a repeated id takes back
  // the count increment and returns without dispatch.
  if (head.flags & 0x01) {
    // Acknowledge every copy; act on the first only.
    Writer ack = ServerPacket(s.next_seq++, options_.channel_id, s.session_id, NowMs(), 0x00, kAck,
                              head.request_id);
    ack.U32(0).U32(0).U32(0);
    ++acks_;
    Emit(peer, &s, ack);
    if (!s.acked.insert(head.request_id).second) {
      ++duplicates_;
      --counts_[head.command];
      return;
    }
  }
  // The body starts after the 24-byte head.
  Reader r(p, n, 24);
  switch (head.command) {
    case kClientHello:
      OnClientHello(peer, &s, head, r);
      break;
    case kCreateSession:
      OnCreateSession(peer, &s, p, n, r);
      break;
    case kHeartBeat1:
      OnHeartBeat1(peer, &s, r);
      break;
    case kHeartBeat3: {
      uint32_t echo, value, send_time;
      uint8_t loss;
      if (r.U32(&echo) && r.U32(&value) && r.U32(&send_time) && r.U8(&loss)) {
        // Only the loss byte is kept, and only when all four fields read.
        last_client_loss_ = loss;
      }
      break;
    }
    case kCloseSession: {
      uint32_t send_time, code;
      std::string reason;
      if (r.U32(&send_time) && r.U32(&code) && r.Text(&reason)) last_close_reason_ = reason;
      break;
    }
    case kAuthResponse:
      OnAuthResponse(&s, r);
      break;
    case kPublish:
    case kPlay:
      OnStreamRequest(peer, &s, head.command, p, n);
      break;
    default:
      break;
  }
}

// newest_ may still name this peer; the Send methods then find no session and return false.
void Core::Forget(PeerKey peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(peer);
}

void Core::OnClientHello(PeerKey peer, Session* s, const Head& /*head*/, Reader r) {
  uint64_t magic, nonce;
  uint32_t connect_time;
  std::string name;
  if (!(r.U64(&magic) && r.U32(&connect_time) && r.U64(&nonce) && r.Text(&name))) return;
  // Counted after parsing, so only well-formed hellos use up drop_hellos.
  if (faults_.drop_hellos > 0) {
    --faults_.drop_hellos;
    return;
  }
  // A new hello starts the session over.
  const uint16_t seq = s->next_seq;
  // Sequence number, request id and address survive the reset, so the client sees one continuing
  // sequence; the tokens are derived from the hello's nonce and connect time and must come back in
  // create session.
  const uint32_t request_id = s->next_request_id;
  const uint32_t ip = s->ip;
  const uint16_t port = s->port;
  *s = Session();
  s->ip = ip;
  s->port = port;
  s->next_seq = seq;
  s->next_request_id = request_id;
  s->nonce = nonce;
  s->connect_time = connect_time;
  s->token_e = 0x1122334455667788ull ^ nonce;
  s->token_d = 0xA1B2C3D4u ^ connect_time;
  s->token_b = 0x0BADF00Du;
  Writer w = Packet(s, kServerHello);
  w.U64(options_.hello_tail ? kHelloTailMagic : kHelloPlainMagic)
      .U64(s->token_e)
      .U32(s->token_d)
      .U32(s->token_b)
      .U64(faults_.wrong_nonce ? nonce + 1 : nonce)
      .U32(faults_.wrong_connect_time ? connect_time + 1 : connect_time)
      .Text(options_.description);
  if (options_.hello_tail) w.U32(s->ip).U16(s->port).U8(options_.version);
  Emit(peer, s, w);
}

// Parses the request, checks its checksum and its echo of the hello's tokens, assigns a session id
// once, marks the session up and answers with session info 42 or 43.
void Core::OnCreateSession(PeerKey peer, Session* s, const uint8_t* p, size_t n, Reader r) {
  uint32_t connect_time, reserved, token_d, token_b, random_1, random_2, checksum;
  uint64_t nonce, token_e;
  std::string name;
  uint8_t trailer, protocol_version;
  Bytes public_key, early_request;
  if (!(r.U32(&connect_time) && r.U32(&reserved) && r.U32(&token_d) && r.U64(&nonce) &&
        r.U64(&token_e) && r.U32(&token_b) && r.U32(&random_1) && r.U32(&random_2) &&
        r.Text(&name))) {
    return;
  }
  // The checksum's offset is kept so the copy below can zero it.
  const size_t checksum_at = r.pos();
  if (!(r.U32(&checksum) && r.U8(&trailer) && r.U8(&protocol_version) && r.Blob(&public_key) &&
        r.Blob(&early_request))) {
    return;
  }
  Bytes copy(p, p + n);
  std::memset(copy.data() + checksum_at, 0, 4);
  // The checksum covers everything after the 24-byte head with its own four bytes zeroed; a
  // mismatch is dropped silently.
  if (Checksum(copy.data() + 24, n - 24) != checksum) return;
  if (nonce != s->nonce || token_e != s->token_e || token_d != s->token_d ||
      token_b != s->token_b || connect_time != s->connect_time) {
    return;
  }
  if (faults_.drop_creates > 0) {
    --faults_.drop_creates;
    return;
  }
  // Recorded before fail_session, so a test sees the protocol version and key even when the
  // session is refused.
  last_protocol_version_ = protocol_version;
  last_public_key_ = public_key;
  s->public_key = public_key;
  if (faults_.fail_session != 0) {
    Writer w = Packet(s, kSessionFailed);
    w.U32(faults_.fail_session);
    Emit(peer, s, w);
    return;
  }
  // A repeated create keeps the session's id and is not counted again; next_session_id_ 0 means
  // not yet seeded. Ids are kept to 24 bits, e.g. 0x1001, 0x1002 from the default option.
  if (s->session_id == 0) {
    if (next_session_id_ == 0) next_session_id_ = options_.first_session_id;
    s->session_id = next_session_id_++ & 0xFFFFFF;
    ++sessions_created_;
  }
  s->up = true;
  // Only plain 42 without its tail gives version 0x21, the one version TrackSequence measures.
  s->version = options_.session_info == kSessionInfoAddr && !options_.session_info_tail
                   ? 0x21
                   : options_.version;
  last_session_id_ = s->session_id;
  newest_ = peer;
  any_session_ = true;
  const uint64_t echo = faults_.wrong_nonce ? nonce + 1 : nonce;
  Writer w = Packet(s, static_cast<uint32_t>(options_.session_info));
  if (options_.session_info == kSessionInfoAddr) {
    w.U64(echo).U32(s->ip).U16(s->port);
    // The tail writes a zero placeholder and the version, then patches the checksum of the body
    // after the head into the placeholder, big-endian.
    if (options_.session_info_tail) {
      const size_t at = w.bytes().size();
      w.U32(0).U8(options_.version);
      const uint32_t sum = Checksum(w.bytes().data() + 24, w.bytes().size() - 24);
      for (int i = 0; i < 4; ++i) w.bytes()[at + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
    }
  } else {
    // In 43 the leading zero word at offset 24 is the checksum slot, filled below with the sum of
    // everything from offset 28.
    w.U32(0).U64(echo);
    Bytes blob = options_.early_reply;
    // The early request's first two bytes are its command, big-endian; for play its last byte is
    // the mode. A configured early_reply wins over EarlyReply.
    if (early_request.size() >= 2) {
      const uint16_t command = static_cast<uint16_t>(early_request[0] << 8 | early_request[1]);
      ++early_requests_[command];
      if (command == kPlay && early_request.size() > 2) last_play_mode_ = early_request.back();
      if (blob.empty()) blob = EarlyReply(command);
    }
    if (faults_.truncate_session_info) {
      // The length names more bytes than follow.
      w.U8(static_cast<uint8_t>(blob.size() + 5)).U8(0).Raw(blob);
    } else {
      w.Blob(blob);
    }
    const uint32_t sum = Checksum(w.bytes().data() + 28, w.bytes().size() - 28);
    for (int i = 0; i < 4; ++i) w.bytes()[24 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
  }
  Emit(peer, s, w);
}

// The first packet sets the base; offsets are taken modulo 65536, so a wrap is handled: base 65530
// and seq 4 give offset 10. received also counts duplicates.
void Core::TrackSequence(Session* s, uint16_t seq) {
  if (s->version != 0x21) return;
  if (!s->tracking) {
    s->tracking = true;
    s->base_seq = seq;
    s->highest = 0;
    s->received = 1;
    return;
  }
  const int offset = static_cast<uint16_t>(seq - s->base_seq);
  if (offset > s->highest) s->highest = offset;
  ++s->received;
}

// Loss is out of 256. With highest 9 and received 8: expected 10, lost 2, loss 2*256/10 = 51. More
// packets than expected give 0.
int Core::UplinkLoss(const Session& s) const {
  if (options_.uplink_loss >= 0) return options_.uplink_loss;
  if (!s.tracking || s.highest <= 0) return 0;
  const int expected = s.highest + 1;
  const int lost = expected > s.received ? expected - s.received : 0;
  const int loss = lost * 256 / expected;
  return loss > 255 ? 255 : loss;
}

void Core::OnHeartBeat1(PeerKey peer, Session* s, Reader r) {
  uint32_t send_time;
  // With stop_heartbeats the request is still counted in Handle but gets no reply.
  if (!r.U32(&send_time) || faults_.stop_heartbeats) return;
  const int loss = UplinkLoss(*s);
  last_uplink_loss_ = loss;
  Writer w = Packet(s, kHeartBeat2);
  // Echoes the client's send time, adds the server's time and the loss byte, then three zero
  // bytes.
  w.U32(send_time).U32(NowMs()).U8(static_cast<uint8_t>(loss)).U16(0).U8(0);
  Emit(peer, s, w);
}

void Core::OnAuthResponse(Session* s, Reader r) {
  uint32_t ip;
  uint16_t port;
  Bytes token, signature;
  if (!(r.U32(&ip) && r.U16(&port) && r.Blob(&token) && r.Blob(&signature))) {
    ++auth_rejected_;
    return;
  }
  Bytes message = token;
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(ip >> (8 * i)));
  message.push_back(static_cast<uint8_t>(port));
  message.push_back(static_cast<uint8_t>(port >> 8));
  if (VerifySignature(s->public_key, message, signature)) {
    ++auth_verified_;
  } else {
    ++auth_rejected_;
  }
}

Bytes Core::EarlyReply(uint16_t command) const {
  if (command == kPublish && options_.publish_answer == kPublishBegin) return {0x00, 0x66};
  if (command == kPlay && options_.play_answer == kPlayBegin) {
    // Abilities 5 and 20; camera off, microphone on with value 1, speaker on
    // with value 2.
    return {0x00, 0x70, 5, 20, 1, 0, 0, 1, 0, 2};
  }
  return {};
}

void Core::OnStreamRequest(PeerKey peer, Session* s, uint32_t command, const uint8_t* p,
                           size_t n) {
  // The play mode is the packet's last byte; n > 24 means a body exists.
  if (command == kPlay && n > 24) last_play_mode_ = p[n - 1];
  const uint32_t answer = command == kPublish ? options_.publish_answer : options_.play_answer;
  if (answer == 0) return;
  Writer w = Packet(s, answer);
  // Denials carry code 1 and the reason blob; 112 carries the raw status block; any other answer
  // has an empty body.
  if (answer == kPublishDenied || answer == kPlayDenied) {
    w.U32(1).Blob(Bytes(options_.deny_reason.begin(), options_.deny_reason.end()));
  } else if (answer == kPlayBegin) {
    w.Raw(options_.play_status);
  }
  Emit(peer, s, w);
}

void Core::OnFiller(PeerKey peer, const uint8_t* p, size_t n) {
  if (filler_observer_) filler_observer_(p, n);
  ++filler_packets_;
  // The first 12 bytes are the filler head, so only the rest counts as payload.
  filler_bytes_ += static_cast<int64_t>(n - 12);
  if (static_cast<int>(n) > largest_filler_) largest_filler_ = static_cast<int>(n);
  // A rate request is 9 bytes from offset 12: kind 1, kbit/s big-endian, then a checksum
  // big-endian over those 9 bytes with the checksum zeroed. The rate is recorded even when no up
  // session can be answered.
  if (n >= 21 && p[12] == 1) {
    Bytes request(p + 12, p + 21);
    const uint32_t sum = static_cast<uint32_t>(request[5]) << 24 | request[6] << 16 |
                         request[7] << 8 | request[8];
    std::memset(request.data() + 5, 0, 4);
    if (Checksum(request.data(), request.size()) == sum) {
      const uint32_t kbps = static_cast<uint32_t>(request[1]) << 24 | request[2] << 16 |
                            request[3] << 8 | request[4];
      last_rate_request_ = static_cast<int64_t>(kbps);
      auto it = sessions_.find(peer);
      if (it != sessions_.end() && it->second.up) ReplyToRate(peer, &it->second, kbps);
    } else {
      ++bad_rate_requests_;
    }
  }
}

// The first request only starts the clock. The gap is capped at 500 ms so a long pause cannot
// cause a burst, and a gap that is not positive adds nothing.
void Core::ReplyToRate(PeerKey peer, Session* s, uint32_t kbps) {
  const uint32_t now = NowMs();
  if (!s->rate_clock) {
    s->rate_clock = true;
    s->last_rate_ms = now;
    s->rate_budget = 0;
    return;
  }
  const int64_t gap = std::min<int64_t>(static_cast<int32_t>(now - s->last_rate_ms), 500);
  s->last_rate_ms = now;
  if (gap <= 0) return;
  // At 800 kbit/s over 100 ms the budget grows by 10000 bytes, giving ten 1000-byte fillers; less
  // than 600 left over waits for the next request, and 1500 gives one 1000-byte filler and carries
  // 500.
  s->rate_budget += static_cast<int64_t>(kbps) * gap / 8;  // kbit/s = bits per ms
  while (s->rate_budget >= 600) {
    const int64_t size = std::min<int64_t>(s->rate_budget, 1000);
    s->rate_budget -= size;
    Writer w;
    // Same 12-byte head as client fillers: kind 0, 0x21, sequence, channel, 24-bit session id,
    // time.
    w.U8(0x00).U8(0x21).U16(s->next_seq++).U8(options_.channel_id).U24(s->session_id).U32(now);
    w.Raw(Bytes(static_cast<size_t>(size), 0));
    ++s->rate_fillers;
    // A skipped filler still used its sequence number, so the client sees a gap; with N = 4 the
    // 4th, 8th and later multiples are dropped.
    if (options_.rate_reply_skip > 0 && s->rate_fillers % options_.rate_reply_skip == 0) continue;
    ++rate_reply_packets_;
    rate_reply_bytes_ += size;
    Emit(peer, s, w);
  }
}

bool Core::SendStreamCommand(uint32_t command, const Bytes& payload, uint32_t request_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!any_session_) return false;
  auto it = sessions_.find(newest_);
  if (it == sessions_.end()) return false;
  Session& s = it->second;
  Writer w = Packet(&s, command);
  // Packet already used the session's next id; a nonzero request_id then overwrites head bytes
  // 16-19, big-endian.
  if (request_id != 0) {
    Bytes& b = w.bytes();
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(request_id >> (24 - 8 * i));
  }
  w.Raw(payload);
  Emit(newest_, &s, w);
  return true;
}

bool Core::SendAuthRequest(const Bytes& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!any_session_) return false;
  auto it = sessions_.find(newest_);
  if (it == sessions_.end()) return false;
  Session& s = it->second;
  Writer w = Packet(&s, kAuthRequest);
  // The address is the one the server saw, which OnAuthResponse appends to the token before
  // checking the answer's signature.
  w.U32(s.ip).U16(s.port).Blob(token);
  Emit(newest_, &s, w);
  return true;
}

// The guard is destroyed after the return value is copied, so each getter reads under the lock.
#define LOCKED(expr)                        \
  std::lock_guard<std::mutex> lock(mutex_); \
  return expr

int Core::Count(uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  // find, not operator[], so reading a count never inserts an entry.
  auto it = counts_.find(command);
  return it == counts_.end() ? 0 : it->second;
}
int Core::Acks() { LOCKED(acks_); }
int Core::Duplicates() { LOCKED(duplicates_); }
int Core::AuthVerified() { LOCKED(auth_verified_); }
int Core::AuthRejected() { LOCKED(auth_rejected_); }
int Core::Sessions() { LOCKED(sessions_created_); }
uint32_t Core::LastSessionId() { LOCKED(last_session_id_); }
int Core::LastUplinkLoss() { LOCKED(last_uplink_loss_); }
int Core::LastClientLoss() { LOCKED(last_client_loss_); }
std::string Core::LastCloseReason() { LOCKED(last_close_reason_); }
int Core::LastCreateProtocolVersion() { LOCKED(last_protocol_version_); }
Bytes Core::LastPublicKey() { LOCKED(last_public_key_); }
int Core::EarlyRequests(uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = early_requests_.find(command);
  return it == early_requests_.end() ? 0 : it->second;
}
int Core::LastPlayMode() { LOCKED(last_play_mode_); }
int Core::FillerPackets() { LOCKED(filler_packets_); }
int64_t Core::FillerBytes() { LOCKED(filler_bytes_); }
int Core::LargestFiller() { LOCKED(largest_filler_); }
int64_t Core::LastRateRequest() { LOCKED(last_rate_request_); }
int Core::BadRateRequests() { LOCKED(bad_rate_requests_); }
int Core::RateReplyPackets() { LOCKED(rate_reply_packets_); }
int64_t Core::RateReplyBytes() { LOCKED(rate_reply_bytes_); }

#undef LOCKED

}  // namespace avertp_server
