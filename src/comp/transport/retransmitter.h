// AVE::CRetransmitter2: the sender's store of sent avertp packets for
// automatic repeat requests, one per stream kind (audio 256 packets, video
// 2048, user data 512).
//
// Push stores a copy of each packet as it goes out (sharing its bytes when
// its storage allows, else copying them) under the packet's 16-bit sequence
// number, which it writes into bytes 2-3; the copies form one run of
// consecutive numbers, oldest first. A number that does not continue the run
// resets the store. An acknowledgement lets later pushes release up to two of
// the oldest copies before the acknowledged number each. A request names a
// number and how many times the receiver asked for it (its request number);
// the store marks the copy as re-sent (bit 0x02 of byte 0) and hands it to
// the resend callback:
//   - a request number 2 or more above the last one served resends at once
//     and records it; one above records it; one not above is not served
//     when it is 1 and FEC currently protects the stream;
//   - then it resends unless this is a video store with a request limit
//     (2 while the receiver reports overuse on a poor link) below the request
//     number and the packet is not a priority one (a key-frame packet, buffer
//     flag 0x20).
// So a jump of two or more request numbers sends the copy twice.
//
// Sequence numbers compare with wrap-around (a difference read as signed
// 16-bit).
//
// Threads: no lock and no thread of its own; its owner serialises every call
// (the sink sends from its packet path and applies feedback under its
// feedback lock). The callbacks run on the caller's thread.
#ifndef VEXO_COMP_TRANSPORT_RETRANSMITTER_H_
#define VEXO_COMP_TRANSPORT_RETRANSMITTER_H_

#include <cstdint>

#include "comp/core/data_buffer.h"
#include "comp/core/ref_buffer_ring.h"

namespace AVE {

class CRetransmitter2 {
 public:
  // The buffer flag of a priority (key-frame) packet.
  static constexpr uint32_t kPriorityFlag = 0x20;

  // The stored copy to send again; the callee may stamp its header.
  using ResendFn = void (*)(void* context, CRefDataBuffer* packet);
  // Whether FEC currently protects the stream.
  using FecActiveFn = bool (*)(void* context);

  CRetransmitter2(int capacity, bool video, ResendFn resend, FecActiveFn fec_active, void* context);
  // Releases every copy.
  ~CRetransmitter2();
  CRetransmitter2(const CRetransmitter2&) = delete;
  CRetransmitter2& operator=(const CRetransmitter2&) = delete;

  // Writes `seq` into bytes 2-3 of the packet (plane 0, at least 4 bytes),
  // clears bit 0x02 of byte 0, records `seq` and a last request number 0 in
  // the packet, and stores a copy. 0 when stored; -1 when `seq` does not
  // continue the held run (the store is reset: every copy released, the
  // request limit cleared, "[Info] CRetransmitter2 -- reset") or no copy can
  // be had.
  int Push(CDataBufferImpl* packet, uint16_t seq, uint32_t time_ms);

  // An acknowledged number; one after the newest held copy is logged
  // ("CRetransmitter2 -- illegal ack %d, %d") and ignored.
  void OnAck(uint16_t seq);

  // A request record. 1 when no copy of `seq` is held ("[Info]
  // CRetransmitter2 -- NOPACKET" when others are); 0 otherwise, resent or
  // not. The credit is not used.
  int OnRequest(uint16_t seq, uint8_t request_number, uint16_t credit);

  // Capacity min(ring capacity, 512) for a peer version of 0x40 or lower,
  // else the ring capacity; forgets the acknowledgement.
  void SetPeerVersion(uint8_t version);
  // -1 = no limit.
  void SetRequestLimit(int limit) { request_limit_ = limit; }

  // Releases every copy and clears the request limit; logs "[Info]
  // CRetransmitter2 -- reset".
  void Reset();

  int Count() const { return ring_.Count(); }
  int Capacity() const { return capacity_; }
  int RingCapacity() const { return ring_.Capacity(); }
  // The oldest held number (Count() > 0).
  uint16_t Oldest() const { return ring_.At(0)->seq2; }
  int request_limit() const { return request_limit_; }

 private:
  void ReleaseAll();

  CRefBufferRing ring_;
  int capacity_;
  const bool video_;
  ResendFn resend_;
  FecActiveFn fec_active_;
  void* context_;
  uint16_t ack_ = 0;
  bool has_ack_ = false;
  int request_limit_ = -1;
  CRefDataBufferPool pool_;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_RETRANSMITTER_H_
