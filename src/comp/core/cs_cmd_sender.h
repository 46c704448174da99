// AVE::CCSCmdSender: sends avertp control commands with request ids and keeps
// those that want an acknowledgement until they are answered, time out or are
// reset. A kept command goes out again (over UDP) at 100, 300, 800, 1300,
// 2300, 4300 and 8300 ms after the first send; its handler hears -4 at
// 16300 ms when no acknowledgement came (over TCP it is sent once and times
// out at the same time).
//
// Handlers get (context, result, value2, value3): the acknowledgement's three
// numbers (result 0 is success), or one of the codes below with 0, 0.
// Commands that want no acknowledgement never reach their handler, except
// when they cannot be sent at all (-3).
//
// Threads: every entry point takes the sender's (re-entrant) lock, and the
// handlers and the send function are called under it: a handler may send
// again, but must not wait for another thread that needs this sender.
// SendCmd runs on any thread; OnAck on the transport's receive thread; the
// retries on the timers' thread.
#ifndef VEXO_COMP_CORE_CS_CMD_SENDER_H_
#define VEXO_COMP_CORE_CS_CMD_SENDER_H_

#include <cstdint>

#include "comp/core/cs_channel.h"
#include "comp/core/cs_cmd_enc.h"
#include "comp/core/cs_timers.h"
#include "comp/core/engine_callback.h"
#include "comp/core/obj_pool.h"
#include "comp/core/ref_obj.h"

namespace AVE {

// (context, result, value2, value3).
using CSCmdHandler = CallbackOf<void, int, uint32_t, uint32_t>;

enum CSCmdSendResult {
  kCmdReset = -2,     // the connection was reset before an answer came
  kCmdNotSent = -3,   // no slot, or the command could not be encoded
  kCmdTimedOut = -4,  // no answer within the resend budget
};

// One command in flight: its packet and its retry state.
struct CCSCmdSlot : GenericQueue::CNodeBase {
  static constexpr int kCapacity = 1200;

  CSCmdHandler handler;
  int timeout_ms = 10000;
  int retry_index = 0;
  int elapsed_ms = 0;
  CCSTimers::CTimer timer;
  class CCSCmdSender* sender = nullptr;
  uint32_t request_id = 0;
  uint8_t packet[kCapacity];
  int length = 0;
  int capacity = kCapacity;
};

class CCSCmdSender {
 public:
  // Waits between sends, by retry index.
  static constexpr int kRetryDelaysMs[10] = {100,  200,  500,  500,   1000,
                                             2000, 4000, 8000, 16000, 32000};
  static constexpr int kTimeoutMs = 10000;
  static constexpr int kInitialSlots = 10;

  CCSCmdSender();
  // Pending commands are dropped without a call to their handlers.
  ~CCSCmdSender();
  CCSCmdSender(const CCSCmdSender&) = delete;
  CCSCmdSender& operator=(const CCSCmdSender&) = delete;

  // `send` is the channel's SendPacket; `timers` run the retries and must
  // outlive the sender. Makes the first 10 slots.
  void Init(CSPacketSend send, CCSTimers* timers);
  // true over UDP: unanswered commands are sent again.
  void SetResend(bool resend);

  // Encodes the command into a slot, gives it the next request id (1, 2, ...;
  // 0 is skipped after the wrap), sends it, and keeps it when its flags ask
  // for an acknowledgement. Returns the send function's result, or -3 (the
  // handler hears -3 at once) when no slot can be had or the encoding fails;
  // such a command never reaches the wire.
  int SendCmd(CS::ICmdEnc* encoder, CSCmdHandler handler);

  // The channel's acknowledgement receiver: answers the pending command with
  // the id in bytes 16-19. An id that is not pending is logged ("no cmd found
  // for ack") and ignored. Returns 0.
  int OnAck(const uint8_t* packet, int length);

  // Every pending command's handler hears -2, oldest first.
  void ResetAll();

  int PendingCount();
  // Test hook: the next request id to give out.
  void SetNextRequestIdForTesting(uint32_t id);

 private:
  static void OnRetryTimer(void* slot, int code);
  void Retry(CCSCmdSlot* slot);
  // Arms the slot's retry with a new handle; the handle's callback may run
  // at once (-2, -3), which continues the retries from there.
  void ArmRetry(CCSCmdSlot* slot, int delay_ms);
  // Takes the slot off the pending list and answers its handler.
  void Finish(CCSCmdSlot* slot, int result, uint32_t value2, uint32_t value3);
  void ReturnSlot(CCSCmdSlot* slot);

  CCritSec lock_;
  CSPacketSend send_;
  CCSTimers* timers_ = nullptr;
  uint32_t next_request_id_ = 0;
  CObjPool<CCSCmdSlot> slots_;
  GenericQueue::CNodeList pending_;
  bool resend_ = true;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CS_CMD_SENDER_H_
