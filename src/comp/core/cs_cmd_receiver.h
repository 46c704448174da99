// AVE::CCSCmdReceiver: takes the control requests that the packet channel
// hands over, acknowledges those that ask for it (always with result 0,
// before dispatching) and dispatches each new request once. A request whose
// id is not above the highest seen is a repeat: when its acknowledgement is
// still among the last 32 it is answered again from there and not
// dispatched; otherwise it is dispatched again. Server hellos are dispatched
// every time and do not move the highest id.
//
// Threads: OnRequest runs on the transport's receive thread; Init and Reset
// while the transport is stopped or on its thread.
#ifndef VEXO_COMP_CORE_CS_CMD_RECEIVER_H_
#define VEXO_COMP_CORE_CS_CMD_RECEIVER_H_

#include <cstdint>

#include "comp/core/cs_channel.h"
#include "comp/core/cs_cmd_dispatcher.h"
#include "comp/core/cs_cmd_header.h"
#include "comp/core/engine_callback.h"

namespace AVE {

// (context, packet bytes, length) -> result: usually
// {&dispatcher, &CCSCmdDispatcher::DispatchTo}.
using CSDispatch = CallbackOf<CSCmdResult, const uint8_t*, int>;

class CCSCmdReceiver {
 public:
  static constexpr int kRingSize = 32;

  // `send` is the channel's SendPacket.
  void Init(CSPacketSend send, CSDispatch dispatch);
  // Forgets every request seen (the ring and the highest id).
  void Reset();

  // The channel's request receiver. Returns the dispatch result's code, 0
  // for a repeat answered from the ring, -1 for a packet shorter than 24
  // bytes.
  int OnRequest(const uint8_t* packet, int length);

  uint32_t highest_request_id() const { return highest_request_id_; }

 private:
  struct AckEntry {
    uint8_t packet[kCmdAckSize];
    uint32_t request_id;
  };

  int Process(const uint8_t* packet, int length, uint32_t id);
  // The newest ring entry for `id`, or null.
  AckEntry* Find(uint32_t id);

  CSPacketSend send_;
  CSDispatch dispatch_;
  AckEntry ring_[kRingSize] = {};
  int count_ = 0;
  int start_ = 0;
  int write_ = 0;
  uint32_t highest_request_id_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CS_CMD_RECEIVER_H_
