/*
 * Keeps the sender's copies of sent packets in a ring that must hold consecutive sequence numbers,
 * and serves the receiver's requests from it. Push stamps each packet: seq2 holds its number,
 * attrByte the last request number served and attrWord the send time. OnAck records a point that
 * later pushes trim up to. OnRequest finds a copy by its offset from the oldest held number, then
 * decides whether to resend it now, later or not at all.
 */
#include "comp/transport/retransmitter.h"

#include "comp/core/cs_wire.h"
#include "comp/core/engine_log.h"

namespace AVE {
namespace {

constexpr int kOldPeerCapacity = 512;
constexpr uint8_t kResentMark = 0x02;

int16_t SeqDiff(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

}  // namespace

CRetransmitter2::CRetransmitter2(int capacity, bool video, ResendFn resend, FecActiveFn fec_active,
                                 void* context)
    : ring_(capacity),
      capacity_(ring_.Capacity()),
      video_(video),
      resend_(resend),
      fec_active_(fec_active),
      context_(context) {}

CRetransmitter2::~CRetransmitter2() { ring_.Clear(); }

void CRetransmitter2::ReleaseAll() {
  ring_.Clear();
  request_limit_ = -1;
  LogPrintLevel(kLogInfo, "[Info] CRetransmitter2 -- reset\n");
}

void CRetransmitter2::Reset() { ReleaseAll(); }

int CRetransmitter2::Push(CDataBufferImpl* packet, uint16_t seq, uint32_t time_ms) {
  if (packet == nullptr || packet->data[0] == nullptr || packet->length[0] < 4) return -1;
  uint8_t* bytes = packet->data[0];
  wire::PutU16(bytes + 2, seq);
  bytes[0] &= static_cast<uint8_t>(~kResentMark);
  packet->seq2 = seq;
  packet->attrByte = 0;
  packet->attrWord = time_ms;

  if (has_ack_) {
    // At most two releases per push, so trimming after an acknowledgement is spread over later
    // pushes.
    for (int i = 0; i < 2 && ring_.Count() > 0 && SeqDiff(Oldest(), ack_) < 0; ++i) {
      ring_.ReleaseOldest();
    }
  }

  // The next number must be oldest + count: oldest 100 with 5 copies expects 105, and any other
  // number resets the store.
  if (ring_.Count() > 0 && seq != static_cast<uint16_t>(Oldest() + ring_.Count())) {
    ReleaseAll();
    return -1;
  }
  CRefPtr<CRefDataBuffer> copy;
  if (pool_.Allocate(&copy) != 0 || copy->ShareOrCopyFrom(packet) < 0) return -1;
  // Keeps the count within capacity_, which SetPeerVersion may have lowered below the ring
  // capacity.
  if (ring_.Count() >= capacity_) ring_.ReleaseOldest();
  ring_.Push(copy.Get());
  return 0;
}

void CRetransmitter2::OnAck(uint16_t seq) {
  if (ring_.Count() > 0) {
    const uint16_t newest = static_cast<uint16_t>(Oldest() + ring_.Count() - 1);
    if (SeqDiff(seq, newest) > 0) {
      LogPrintLevel(kLogInfo, "CRetransmitter2 -- illegal ack %d, %d\n", seq, newest);
      return;
    }
  }
  ack_ = seq;
  has_ack_ = true;
}

int CRetransmitter2::OnRequest(uint16_t seq, uint8_t request_number, uint16_t /*credit*/) {
  if (ring_.Count() == 0) return 1;
  const int d = SeqDiff(seq, Oldest());
  if (d < 0 || d >= ring_.Count()) {
    LogPrintLevel(kLogInfo, "[Info] CRetransmitter2 -- NOPACKET\n");
    return 1;
  }
  CRefDataBuffer* copy = ring_.At(d);
  uint8_t* bytes = copy->data[0];
  // The resend callback may stamp the header, so the number is rewritten from seq2 before each
  // resend.
  wire::PutU16(bytes + 2, copy->seq2);
  bytes[0] |= kResentMark;

  // A signed 8-bit step lets request numbers wrap; last 1 and request 3 give step 2, which resends
  // here and again below.
  const int step = static_cast<int8_t>(static_cast<uint8_t>(request_number - copy->attrByte));
  if (step >= 2) {
    if (resend_ != nullptr) resend_(context_, copy);
    copy->attrByte = request_number;
  } else if (step == 1) {
    copy->attrByte = request_number;
  } else if (request_number == 1 && fec_active_ != nullptr && fec_active_(context_)) {
    return 0;
  }
  // Without a limit, or for audio and data stores, every served request resends; a limited video
  // store resends beyond the limit only priority packets.
  const bool serve = request_limit_ < 0 || !video_ || request_limit_ >= request_number ||
                     (copy->flags & kPriorityFlag) != 0;
  if (serve && resend_ != nullptr) resend_(context_, copy);
  return 0;
}

void CRetransmitter2::SetPeerVersion(uint8_t version) {
  const int full = ring_.Capacity();
  capacity_ = version <= 0x40 && full > kOldPeerCapacity ? kOldPeerCapacity : full;
  while (ring_.Count() > capacity_) ring_.ReleaseOldest();
  has_ack_ = false;
}

}  // namespace AVE
