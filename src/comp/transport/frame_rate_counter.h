// CFrameRateCounter: frames (or packets) per second over a 1000 ms window of
// their times. Add(now) files a time; the rate is count * 1000 / span once
// the window spans more than 500 ms, and -1 until then. A gap of more than
// 500 ms since the newest time starts over. With a name it logs its resets
// and, every 3 s at most, its rate.
// Threads: one thread at a time (its owner's).
#ifndef VEXO_COMP_TRANSPORT_FRAME_RATE_COUNTER_H_
#define VEXO_COMP_TRANSPORT_FRAME_RATE_COUNTER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace AVE {

class CFrameRateCounter {
 public:
  // `name` may be null: no logs.
  explicit CFrameRateCounter(const char* name = nullptr, int channel = 0);

  // Files a frame time in ms (the engine's 32-bit clock).
  void Add(uint32_t now);
  // Rate -1, no times kept.
  void Reset();
  float Rate() const { return rate_; }

 private:
  uint32_t Oldest() const { return times_[head_]; }
  void PopFront();

  std::string name_;
  int channel_;
  float rate_ = -1.0f;
  std::vector<uint32_t> times_;  // a ring: count_ times from head_
  size_t head_ = 0;
  size_t count_ = 0;
  uint32_t newest_ = 0;
  uint32_t last_log_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_FRAME_RATE_COUNTER_H_
