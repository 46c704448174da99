/*
 * Computes a frame rate from a ring of frame times. Add appends each time, drops those more than
 * the window older than it, and derives the rate from the count left and the span; a long gap or
 * Reset empties the ring.
 */
#include "comp/transport/frame_rate_counter.h"

#include "comp/core/engine_log.h"

namespace AVE {

namespace {
constexpr uint32_t kWindowMs = 1000;
constexpr uint32_t kGapMs = 500;
constexpr uint32_t kLogEveryMs = 3000;
}  // namespace

CFrameRateCounter::CFrameRateCounter(const char* name, int channel)
    : name_(name != nullptr ? name : ""), channel_(channel), times_(64) {}

void CFrameRateCounter::Reset() {
  rate_ = -1.0f;
  head_ = 0;
  count_ = 0;
  last_log_ = 0;
  if (!name_.empty()) {
    LogPrint("[INFO] %s -- chnIdx:%d frame rate counter reset.\n", name_.c_str(), channel_);
  }
}

void CFrameRateCounter::PopFront() {
  head_ = (head_ + 1) % times_.size();
  --count_;
}

void CFrameRateCounter::Add(uint32_t now) {
  // The signed difference keeps the test right across a wrap of the 32-bit clock.
  if (count_ > 0 && static_cast<int32_t>(now - newest_) > static_cast<int32_t>(kGapMs)) {
    if (!name_.empty()) {
      LogPrint("[INFO] %s -- chnIdx:%d last time:%d now:%d.\n", name_.c_str(), channel_,
               static_cast<int>(newest_), static_cast<int>(now));
    }
    Reset();
  }
  // A full ring doubles and is unrolled so head_ is 0 again; for example, 64 times become slots
  // 0-63 of 128.
  if (count_ == times_.size()) {  // grow the ring, oldest first
    std::vector<uint32_t> grown(times_.size() * 2);
    for (size_t i = 0; i < count_; ++i) grown[i] = times_[(head_ + i) % times_.size()];
    times_.swap(grown);
    head_ = 0;
  }
  times_[(head_ + count_) % times_.size()] = now;
  ++count_;
  newest_ = now;
  bool dropped = false;
  uint32_t t = Oldest();
  while (count_ > 0 && static_cast<int32_t>(now - Oldest()) > static_cast<int32_t>(kWindowMs)) {
    t = Oldest();
    dropped = true;
    PopFront();
  }
  // When times were dropped, t is the last one dropped, so the span covers the full window. For
  // example, 30 times left after dropping one at now - 1010 give 30 * 1000 / 1010, about 29.7.
  if (!dropped) t = Oldest();
  const int32_t span = static_cast<int32_t>(now - t);
  // A span of 500 ms or less keeps the previous rate.
  if (span > static_cast<int32_t>(kGapMs)) {
    rate_ = static_cast<float>(count_) * 1000.0f / static_cast<float>(span);
  }
  if (!name_.empty() && now - last_log_ >= kLogEveryMs) {
    last_log_ = now;
    LogPrint("[INFO] %s -- chnIdx:%d fps:%.2f\n", name_.c_str(), channel_, rate_);
  }
}

}  // namespace AVE
