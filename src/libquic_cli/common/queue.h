// Bounded command queues through which caller threads hand work to a
// context's worker thread. Each queue has its own lock, held only for a push
// or a pop; callers of Push, PushFront, Pop and PopN may be on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libquic_cli/common/semaphore.h"

namespace quic {

enum ClientCmdType : int {
  CMD_CLOSE = 1,
  CMD_CREATE_STREAM = 2,
  CMD_CLOSE_STREAM = 3,
  CMD_SEND = 4,
  CMD_UPDATE_TIMEOUTS = 6,
};

// Shared between a caller waiting in CreateStream and the worker: the caller
// may give up (the loop has stopped, or its wait ran out) while the command
// is still queued, so the answer lives as long as either side holds it.
// Exactly one of Claim (the worker, before it opens a stream) and Withdraw
// (the caller, giving up) succeeds, so a stream is never opened for a caller
// that has stopped waiting.
struct CreateStreamRequest {
  Semaphore done;
  int result = 1;  // 1: not connected, until the worker answers
  uint32_t stream_id = 0;

  bool Claim() { return TakeOver(kClaimed); }
  bool Withdraw() { return TakeOver(kWithdrawn); }

 private:
  enum : int { kPending, kClaimed, kWithdrawn };
  bool TakeOver(int to) {
    int expected = kPending;
    return state_.compare_exchange_strong(expected, to);
  }
  std::atomic<int> state_{kPending};
};

struct ClientCmd {
  int type = 0;
  uint32_t stream_id = 0;
  std::string data;  // CMD_SEND: the caller's bytes, copied
  int32_t ping = 0;  // CMD_UPDATE_TIMEOUTS
  int32_t idle = 0;
  std::shared_ptr<CreateStreamRequest> create;  // CMD_CREATE_STREAM
  Semaphore* semaphore = nullptr;               // released once handled, or null

  // Releases whoever waits on this command without handling it.
  void Release() {
    if (semaphore != nullptr) semaphore->Release();
    if (create) create->done.Release();
  }
};

class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void SetCapacity(int32_t capacity);
  int32_t capacity() const;
  size_t size() const;

  // Refuses (false, WARNING "queue -- push overflow: ") when the queue already
  // holds `capacity` commands.
  bool Push(ClientCmd cmd);
  // Never refuses; logs "queue -- push front overflow: " at or over capacity.
  bool PushFront(ClientCmd cmd);
  bool Pop(ClientCmd* out);
  // Moves up to `n` commands to the back of `out`; true when the queue was
  // not empty.
  bool PopN(size_t n, std::vector<ClientCmd>* out);

 private:
  mutable std::mutex mutex_;
  int32_t capacity_ = 0;
  std::deque<ClientCmd> commands_;
};

}  // namespace quic
