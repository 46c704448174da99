/*
 * Tracks incoming control requests by id. OnRequest decides whether a request is new or a repeat.
 * Process builds and sends the acknowledgement into a ring of the last 32, then dispatches. Find
 * searches that ring, newest first, for a repeat's stored acknowledgement.
 */
#include "comp/core/cs_cmd_receiver.h"

#include "comp/core/cs_wire.h"

namespace AVE {

void CCSCmdReceiver::Init(CSPacketSend send, CSDispatch dispatch) {
  send_ = send;
  dispatch_ = dispatch;
  Reset();
}

void CCSCmdReceiver::Reset() {
  count_ = 0;
  start_ = 0;
  write_ = 0;
  highest_request_id_ = 0;
}

CCSCmdReceiver::AckEntry* CCSCmdReceiver::Find(uint32_t id) {
  // The walk starts at the newest entry, so when an id was acknowledged more than once the latest
  // copy is the one found.
  for (int i = count_ - 1; i >= 0; --i) {
    AckEntry& entry = ring_[(start_ + i) % kRingSize];
    if (entry.request_id == id) return &entry;
  }
  return nullptr;
}

int CCSCmdReceiver::OnRequest(const uint8_t* packet, int length) {
  if (packet == nullptr || length < kCmdHeadSize) return -1;
  const uint32_t id = wire::GetU32(packet + kCmdRequestIdOffset);
  const uint32_t command = wire::GetU24(packet + kCmdNumberOffset);
  if (id > highest_request_id_) {
    if (command != kCmdServerHello) highest_request_id_ = id;
    return Process(packet, length, id);
  }
  if (command != kCmdServerHello) {
    if (AckEntry* entry = Find(id)) {
      send_.Call(entry->packet, kCmdAckSize);
      return 0;
    }
  }
  return Process(packet, length, id);
}

int CCSCmdReceiver::Process(const uint8_t* packet, int length, uint32_t id) {
  if ((packet[kCmdFlagsOffset] & kCmdFlagAckWanted) != 0) {
    AckEntry& entry = ring_[write_];
    // When the ring is full, the write position has caught up with the oldest entry, which is
    // overwritten here, so start_ moves on with it.
    write_ = (write_ + 1) % kRingSize;
    if (count_ == kRingSize)
      start_ = (start_ + 1) % kRingSize;
    else
      ++count_;
    EncodeCmdHead(entry.packet, kCmdAckSize, 0, kCmdAck);
    wire::PutU32(entry.packet + kCmdRequestIdOffset, id);
    for (int i = kCmdHeadSize; i < kCmdAckSize; ++i) entry.packet[i] = 0;
    entry.request_id = id;
    send_.Call(entry.packet, kCmdAckSize);
  }
  return dispatch_.Call(packet, length).code;
}

}  // namespace AVE
