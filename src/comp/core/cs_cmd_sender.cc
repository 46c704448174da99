/*
 * Keeps outgoing control commands in pooled slots from encoding until acknowledgement, timeout or
 * reset. SendCmd stamps the request id and sends. A slot that wants an answer goes on pending_,
 * and ArmRetry schedules a one-shot timer whose expiry, through OnRetryTimer, runs Retry. Retry
 * either resends and re-arms or gives up through Finish. OnAck and ResetAll also end in Finish,
 * which calls a pending slot's handler and returns the slot to the pool, all under lock_.
 */
#include "comp/core/cs_cmd_sender.h"

#include "comp/core/cs_cmd_header.h"
#include "comp/core/cs_wire.h"
#include "comp/core/engine_log.h"

namespace AVE {
namespace {

constexpr uint32_t kFreedRequestId = 0xFFFFFFFFu;

CCSCmdSlot* SlotOf(GenericQueue::CNodeBase* node) { return static_cast<CCSCmdSlot*>(node); }

}  // namespace

CCSCmdSender::CCSCmdSender() = default;

CCSCmdSender::~CCSCmdSender() {
  CAutoLock lock(&lock_);
  while (GenericQueue::CNodeBase* node = pending_.PopFront()) {
    CCSCmdSlot* slot = SlotOf(node);
    if (slot->timer) slot->timer->Kill();
    ReturnSlot(slot);
  }
}

void CCSCmdSender::Init(CSPacketSend send, CCSTimers* timers) {
  CAutoLock lock(&lock_);
  send_ = send;
  timers_ = timers;
  slots_.Reserve(kInitialSlots, 0, 0);
}

void CCSCmdSender::SetResend(bool resend) {
  CAutoLock lock(&lock_);
  resend_ = resend;
}

void CCSCmdSender::SetNextRequestIdForTesting(uint32_t id) {
  CAutoLock lock(&lock_);
  next_request_id_ = id;
}

int CCSCmdSender::PendingCount() {
  CAutoLock lock(&lock_);
  return pending_.Count();
}

void CCSCmdSender::ReturnSlot(CCSCmdSlot* slot) {
  slot->timer.Reset();
  slot->handler = {};
  slots_.Put(slot);
}

int CCSCmdSender::SendCmd(CS::ICmdEnc* encoder, CSCmdHandler handler) {
  CAutoLock lock(&lock_);
  CCSCmdSlot* slot = slots_.Get();
  if (slot == nullptr) {
    handler.Call(kCmdNotSent, 0, 0);
    return kCmdNotSent;
  }
  slot->sender = this;
  const int length = encoder != nullptr ? encoder->Encode(slot->packet, slot->capacity) : -1;
  // A length under 24 covers encoder failure (-1, or a null encoder) and a packet too short to
  // hold the request id written next.
  if (length < kCmdHeadSize || length > slot->capacity) {
    LogPrint("[WARNING] cs_cmd_send: cmd encode error [%d]\n", length);
    ReturnSlot(slot);
    handler.Call(kCmdNotSent, 0, 0);
    return kCmdNotSent;
  }
  slot->length = length;
  if (next_request_id_ == 0) next_request_id_ = 1;
  slot->request_id = next_request_id_++;
  wire::PutU32(slot->packet + kCmdRequestIdOffset, slot->request_id);
  const bool wants_ack = (slot->packet[kCmdFlagsOffset] & kCmdFlagAckWanted) != 0;

  // The packet goes out before the slot is kept, so a command whose send the function rejects is
  // still kept and retried when it wants an answer.
  const int result = send_.Call(slot->packet, length);
  if (!wants_ack) {
    ReturnSlot(slot);
    return result;
  }
  slot->handler = handler;
  slot->timeout_ms = kTimeoutMs;
  slot->retry_index = 0;
  slot->elapsed_ms = 0;
  pending_.PushBack(slot);
  ArmRetry(slot, kRetryDelaysMs[0]);
  return result;
}

void CCSCmdSender::ArmRetry(CCSCmdSlot* slot, int delay_ms) {
  // Without timers, ArmRetry and Retry call each other at once: the command is resent up to seven
  // times and its handler hears -4 before SendCmd returns.
  if (timers_ == nullptr || timers_->NewTimer(&slot->timer) != 0) {
    Retry(slot);  // no timer to wait on: the next step follows at once
    return;
  }
  slot->timer->Set(static_cast<uint32_t>(delay_ms), {slot, &CCSCmdSender::OnRetryTimer});
}

void CCSCmdSender::OnRetryTimer(void* context, int /*code*/) {
  CCSCmdSlot* slot = static_cast<CCSCmdSlot*>(context);
  CCSCmdSender* self = slot->sender;
  CAutoLock lock(&self->lock_);
  // A slot that was answered or reset meanwhile (and perhaps taken again by
  // a new command, with its own armed timer) is left alone.
  if (slot->list != &self->pending_ || !slot->timer || slot->timer->IsArmed()) return;
  self->Retry(slot);
}

void CCSCmdSender::Retry(CCSCmdSlot* slot) {
  slot->timer.Reset();
  slot->elapsed_ms += kRetryDelaysMs[slot->retry_index];
  slot->retry_index += 1;
  constexpr int kDelays = sizeof(kRetryDelaysMs) / sizeof(kRetryDelaysMs[0]);
  // The budget is checked after adding the wait just served. Elapsed reaches 8300 after seven
  // retries, still under 10000, so an eighth wait of 8000 ms runs and the command then finishes
  // timed out. The index limit of 10 is never reached with these values.
  if (slot->retry_index < kDelays && slot->elapsed_ms < slot->timeout_ms) {
    if (resend_) send_.Call(slot->packet, slot->length);
    ArmRetry(slot, kRetryDelaysMs[slot->retry_index]);
    return;
  }
  Finish(slot, kCmdTimedOut, 0, 0);
}

void CCSCmdSender::Finish(CCSCmdSlot* slot, int result, uint32_t value2, uint32_t value3) {
  pending_.Remove(slot);
  if (slot->timer) slot->timer->Kill();
  slot->timer.Reset();
  // The handler is called before ReturnSlot, so a handler that sends again cannot be given this
  // same slot.
  const CSCmdHandler handler = slot->handler;
  handler.Call(result, value2, value3);
  if (result < 0) slot->request_id = kFreedRequestId;
  ReturnSlot(slot);
}

int CCSCmdSender::OnAck(const uint8_t* packet, int length) {
  CAutoLock lock(&lock_);
  if (packet == nullptr || length < kCmdHeadSize) return 0;
  const uint32_t id = wire::GetU32(packet + kCmdRequestIdOffset);
  CCSCmdSlot* slot = nullptr;
  for (GenericQueue::CNodeBase* node = pending_.Front(); node != nullptr; node = node->next) {
    if (SlotOf(node)->request_id == id) {
      slot = SlotOf(node);
      break;
    }
  }
  if (slot == nullptr) {
    LogPrint("[WARNING] cs_cmd_send: no cmd found for ack [%d]\n", static_cast<int>(id));
    return 0;
  }
  // Fields missing from a short acknowledgement read as 0: a bare 24-byte ack gives result 0,
  // which counts as success.
  auto word = [&](int offset) { return length >= offset + 4 ? wire::GetU32(packet + offset) : 0u; };
  Finish(slot, static_cast<int>(word(24)), word(28), word(32));
  return 0;
}

void CCSCmdSender::ResetAll() {
  CAutoLock lock(&lock_);
  // Only what is pending now: a handler that sends again keeps its command.
  GenericQueue::CNodeList dropped;
  while (GenericQueue::CNodeBase* node = pending_.PopFront()) dropped.PushBack(node);
  while (GenericQueue::CNodeBase* node = dropped.PopFront()) {
    CCSCmdSlot* slot = SlotOf(node);
    // Finish removes the slot from pending_, so it is put back there for that one call.
    pending_.PushFront(slot);
    Finish(slot, kCmdReset, 0, 0);
  }
}

}  // namespace AVE
