// Test support of the QUIC client library, linked only into test binaries:
// no shipped binary carries any of it.
#pragma once

#include <cstdint>

#include "libquic_cli/common/quic_clock.h"
#include "libquic_cli/libquic.h"

extern "C" {

// Turns verification of the server's certificate and host name off (0) or
// back on (nonzero) for the context's next connection. Call before
// quic_connect. 0, or -1 for a null context.
int32_t quic_ctx_set_verify_peer_for_testing(quic_context* ctx, int32_t verify);

}  // extern "C"

namespace quic_test {

// Installs a QuicManualClock as the clock of every context created while it
// lives. Create it before the contexts under test and destroy them first.
class ScopedQuicManualClock {
 public:
  ScopedQuicManualClock();
  ~ScopedQuicManualClock();
  ScopedQuicManualClock(const ScopedQuicManualClock&) = delete;
  ScopedQuicManualClock& operator=(const ScopedQuicManualClock&) = delete;

  // Moves the clock and wakes the timers and waits that read it.
  void Advance(int64_t ms) { clock_.AdvanceMillis(ms); }
  int64_t NowMs() const { return clock_.NowNanos() / 1000000; }
  quic::QuicManualClock& clock() { return clock_; }

 private:
  quic::QuicManualClock clock_;
  const quic::QuicClock* previous_;
};

// Waits until the context's worker has handled every event that was already
// due when it was called (a move of the manual clock included), and what
// those events made due in turn. False when the worker does not run or does
// not get there within `timeout_ms` of real time.
bool SettleWorker(quic_context* ctx, int timeout_ms = 5000);

}  // namespace quic_test
