/*
 * Stamps outgoing avertp packets with sequence, channel id, session id and clock, and checks and
 * routes incoming ones. OnReceivePacket checks length and version, feeds loss tracking on
 * receiving channels and session tracking on all, then routes media, requests and acknowledgements
 * to their callbacks. TrackSession records the last incoming session id, which SendPacket stamps
 * until ConfirmSession fixes one; Reset clears both for the next attempt. The release stores of
 * session_fixed_ pair with the acquire loads, so a reader that sees the flag set also sees the
 * confirmed id.
 */
#include "comp/core/cs_channel.h"

#include <strings.h>

#include <cstdlib>

#include "comp/core/cs_cmd_header.h"
#include "comp/core/cs_wire.h"
#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"

namespace AVE {
namespace {

int ModeOf(const char* name) {
  if (strncasecmp(name, "sink", 4) == 0) return CCSChannel::kModeSink;
  if (strncasecmp(name, "src", 3) == 0) return CCSChannel::kModeSource;
  return CCSChannel::kModeOther;
}

// The kind is the high nibble of byte 0; Flag1Of tests bit 1 of the same byte.
uint8_t KindOf(const uint8_t* p) { return p[0] >> 4; }
bool Flag1Of(const uint8_t* p) { return (p[0] & 0x02) != 0; }

// The length check keeps the three command bytes inside the packet.
bool IsCommand(const uint8_t* p, int length, uint32_t command) {
  return length >= kCmdNumberOffset + 3 && KindOf(p) == kPacketControl &&
         wire::GetU24(p + kCmdNumberOffset) == command;
}

}  // namespace

CCSChannel::CCSChannel(const char* name) : name_(name), mode_(ModeOf(name)) {}

void CCSChannel::ConfirmSession(uint32_t session_id) {
  session_id_.store(session_id, std::memory_order_relaxed);
  // The id is stored before the flag's release store, so an acquiring reader that sees true reads
  // this id.
  session_fixed_.store(true, std::memory_order_release);
}

void CCSChannel::Reset() {
  session_id_.store(kNoSessionId, std::memory_order_relaxed);
  next_seq_.store(0, std::memory_order_relaxed);
  single_tracker_.RequestReset();
  kind_trackers_.RequestReset();
  session_fixed_.store(false, std::memory_order_release);
  session_seen_ = false;
  last_session_id_.store(kNoSessionId, std::memory_order_relaxed);
  // Detaching lets the next connection's receive thread bind the checker.
  receive_thread_.Detach();
}

int CCSChannel::SendPacket(uint8_t* p, int length) {
  if (p == nullptr || length < kPacketHeaderSize) return -1;
  if (length >= kCmdRequestIdOffset + 4 && IsCommand(p, length, kCmdClientHello)) {
    // The hello carries no connection state: its header fields and request
    // id are random.
    const uint32_t r = static_cast<uint32_t>(std::rand()) & 0x7FFF;
    const uint32_t mixed = TickCountMs() ^ r;
    wire::PutU16(p + 2, static_cast<uint16_t>(mixed));
    p[4] = static_cast<uint8_t>(r);
    wire::PutU24(p + 5, r >> 8);
    wire::PutU32(p + kCmdRequestIdOffset, mixed & r);
  } else {
    if (header_version() == kSingleSequenceVersion) {
      // fetch_add hands out the previous value; the 16-bit atomic wraps after 65535 to 0.
      wire::PutU16(p + 2, next_seq_.fetch_add(1, std::memory_order_relaxed));
    }
    p[4] = static_cast<uint8_t>(channel_id_.load(std::memory_order_relaxed));
    const uint32_t sid = session_fixed_.load(std::memory_order_acquire)
                             ? session_id_.load(std::memory_order_relaxed)
                             : last_session_id_.load(std::memory_order_relaxed);
    // Only 24 bits fit in bytes 5-7.
    wire::PutU24(p + 5, sid & 0xFFFFFF);
  }
  // Every packet, the hello included, carries the send time in bytes 8-11.
  wire::PutU32(p + 8, TickCountMs());
  return send_.Call(p, length);
}

void CCSChannel::TrackLoss(const uint8_t* p, int length) {
  const uint16_t seq = wire::GetU16(p + 2);
  const uint32_t timestamp = wire::GetU32(p + 8);
  const uint32_t now = TickCountMs();
  if (header_version() == kSingleSequenceVersion) {
    single_tracker_.OnPacket(seq, timestamp, now);
    return;
  }
  // Media packets count by kind; byte 12 tells media apart from the side
  // packets that share the kind, so a packet without it is not counted.
  int category = -1;
  const uint8_t kind = KindOf(p);
  if (kind == kPacketFiller) {
    category = CMediaLossTracker::kFiller;
  } else if (length > 12 && !Flag1Of(p)) {
    // The top two bits of byte 12 mark media: values 0 and 3 count, 1 and 2 do not. Packets with
    // flag 1 set are never counted.
    const uint8_t top = p[12] >> 6;
    const bool media = top == 0 || top == 3;
    if (kind == kPacketAudio && media) category = CMediaLossTracker::kAudio;
    if (kind == kPacketVideo && media) category = CMediaLossTracker::kVideo;
    // Feedback counts only when it is at least 22 bytes long and byte 12 equals 1.
    if (kind == kPacketFeedback && length >= 22 && p[12] == 1) {
      category = CMediaLossTracker::kFeedback;
    }
  }
  if (category >= 0) kind_trackers_.OnPacket(seq, timestamp, category, now);
}

void CCSChannel::TrackSession(const uint8_t* p, int length) {
  if (session_fixed_.load(std::memory_order_acquire)) return;
  // A server hello's session fields are not recorded as the last session id.
  if (IsCommand(p, length, kCmdServerHello)) return;
  const uint32_t sid = wire::GetU24(p + 5);
  const uint8_t cid = p[4];
  const uint32_t last = last_session_id_.load(std::memory_order_relaxed);
  const uint32_t own_cid = channel_id_.load(std::memory_order_relaxed);
  // The warning needs an earlier packet. It compares only the low byte of the own channel id,
  // since a single byte is on the wire.
  if (session_seen_ && (sid != last || cid != (own_cid & 0xFF))) {
    LogPrintLevel(kLogWarning,
                  "[WARNING] cs_channel: session id indeterminate, sid(%d, %d), cid:(%d, %d)\n",
                  static_cast<int>(session_id_.load(std::memory_order_relaxed)),
                  static_cast<int>(sid), static_cast<int>(own_cid), static_cast<int>(cid));
  }
  session_seen_ = true;
  last_session_id_.store(sid, std::memory_order_relaxed);
}

int CCSChannel::OnReceivePacket(CDataBufferImpl* buffer, uint32_t peer_ip, uint16_t peer_port) {
  VEXO_DCHECK_RUN_ON(&receive_thread_);
  if (buffer == nullptr) return 0;
  const uint8_t* p = buffer->data[0];
  const int length = p != nullptr ? buffer->length[0] : 0;
  if (length < kPacketHeaderSize) {
    LogPrint("[WARNING] cs_channel: receive packet error [len=%d]\n", length);
    return 0;
  }
  if (p[1] != kPacketVersion) {
    LogPrint(
        "[WARNING] cs_channel: packet version error [0x%x] [len=%d] [sid=%d] [ip:port=0x%08x:%u]\n",
        p[1], length, static_cast<int>(wire::GetU24(p + 5)), peer_ip, peer_port);
    return 0;
  }
  // Loss is counted before routing, so dropped control packets shorter than 24 bytes are still
  // counted.
  if (mode_ == kModeSource) TrackLoss(p, length);
  TrackSession(p, length);

  // Media is routed before the 24-byte check, so media packets need only the 12-byte header.
  if (KindOf(p) != kPacketControl) return media_receive_.Call(buffer);
  if (length < kCmdHeadSize) {
    LogPrint("[WARNING] cs_channel: receive packet error [len=%d]\n", length);
    return 0;
  }
  // The request flag alone decides between the request and the acknowledgement receiver.
  if ((p[kCmdFlagsOffset] & kCmdFlagRequest) != 0) return request_receive_.Call(p, length);
  return ack_receive_.Call(p, length);
}

uint8_t CCSChannel::ReceiveLoss() const {
  return header_version() == kSingleSequenceVersion ? single_tracker_.loss()
                                                    : kind_trackers_.combined_loss();
}

}  // namespace AVE
