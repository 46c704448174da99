// The engine's clocks. TickCountMs is the engine's millisecond clock: an
// unsigned 32-bit count that wraps (about every 49.7 days); engine code takes
// differences as signed 32-bit values (TickDiff). TickCount100ns is the same
// reading times 10000, in 100-nanosecond units, as a 64-bit value.
//
// Both are process-wide function pointers bound to their reader on first
// call. The reader is the base runtime's monotonic clock (GetMonotonicMs,
// base/thread/vexo_clock.h) cut to 32 bits, so a test that installs the
// manual clock (ScopedManualClock) moves engine time too. Any thread; the
// installed reader is stateless.
#ifndef VEXO_COMP_CORE_ENGINE_CLOCK_H_
#define VEXO_COMP_CORE_ENGINE_CLOCK_H_

#include <atomic>
#include <cstdint>

namespace AVE {

// A clock called like a function, AVE::TickCountMs(), through a pointer that
// its first call installs.
template <typename T>
class TickClock {
 public:
  using Reader = T (*)();
  constexpr explicit TickClock(Reader installer) : reader_(installer) {}
  T operator()() const { return reader_.load(std::memory_order_relaxed)(); }
  void Install(Reader reader) { reader_.store(reader, std::memory_order_relaxed); }

 private:
  std::atomic<Reader> reader_;
};

extern TickClock<uint32_t> TickCountMs;
extern TickClock<int64_t> TickCount100ns;

// Signed 32-bit difference a - b of two engine clock readings; right across
// the wrap as long as they lie less than 2^31 ms apart.
inline int32_t TickDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Test hook: adds `offset` to every later TickCountMs reading (modulo 2^32),
// so that a test can start the engine clock just before its wrap.
void SetTickCountOffsetForTesting(uint32_t offset);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_CLOCK_H_
