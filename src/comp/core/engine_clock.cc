/*
 * Each clock starts with an installer that, on its first call, installs the plain reader and
 * returns that reader's first value. A reading is the monotonic milliseconds cut to 32 bits plus
 * the test offset.
 */
#include "comp/core/engine_clock.h"

#include "base/thread/vexo_clock.h"

namespace AVE {
namespace {

std::atomic<uint32_t> g_offset{0};

uint32_t ReadMs() {
  return static_cast<uint32_t>(GetMonotonicMs()) + g_offset.load(std::memory_order_relaxed);
}

// Built from the wrapped millisecond reading, so this 64-bit value also falls back to near zero
// whenever TickCountMs wraps.
int64_t Read100ns() { return static_cast<int64_t>(ReadMs()) * 10000; }

uint32_t InstallMs() {
  TickCountMs.Install(&ReadMs);
  return ReadMs();
}

int64_t Install100ns() {
  TickCount100ns.Install(&Read100ns);
  return Read100ns();
}

}  // namespace

TickClock<uint32_t> TickCountMs(&InstallMs);
TickClock<int64_t> TickCount100ns(&Install100ns);

void SetTickCountOffsetForTesting(uint32_t offset) {
  g_offset.store(offset, std::memory_order_relaxed);
}

}  // namespace AVE
