/*
 * Buffers mono capture and reference samples and feeds them to the delay kernel in 4 ms blocks,
 * keeping the kernel's latest estimate in blocks. Update smooths the time-stamp gap and compares
 * it with that estimate, returning a correction in 100 ns. Init must succeed with a supported rate
 * before the feed calls do anything. Reset makes the inputs ignored again until the next Init.
 */
#include "comp/device/device_delay_estimator.h"

#include "comp/core/engine_log.h"

namespace AVE {

// The kernel may be null; Init then fails, and the feeds stay ignored.
DeviceDelayEsitmator::DeviceDelayEsitmator() : kernel_(CreateDelayKernel()) {
  // A second of samples each: the buffers never grow on the capture thread.
  capture_.reserve(48000);
  reference_.reserve(48000);
}

void DeviceDelayEsitmator::Reset() {
  initialised_ = false;
  smoothed_gap_ = 0;
}

int DeviceDelayEsitmator::Init(int rate) {
  LogPrint("[Info] device -- DelayEsitmator Init! sample_rate:%d channels:%d\n", rate, 1);
  if (kernel_ == nullptr) {
    LogPrint("[Info] device -- DelayEsitmator Init Failed ! NULL PTR\n");
    return -1;
  }
  if (rate != 8000 && rate != 16000 && rate != 32000) {
    LogPrint("[Info] device -- DelayEsitmator Init Failed ! unsupport samplerate:%d\n", rate);
    return -1;
  }
  // Clearing the buffers and the estimate keeps a re-initialisation from mixing samples of two
  // rates.
  initialised_ = false;
  correction_ = 0;
  not_estimated_ = true;
  delay_blocks_ = 0;
  capture_.clear();
  reference_.clear();
  rate_ = rate;
  // Samples per 4 ms block: at 16000 Hz, 16 * 4 = 64.
  block_ = rate / 1000 * 4;
  const int result = kernel_->Init(rate);
  if (result != 0) {
    LogPrint("[Info] device -- DelayEsitmator Init failed!\n");
  } else {
    initialised_ = true;
    LogPrint("[Info] device -- DelayEsitmator Init Success, sampleRate:%d!\n", rate);
  }
  return result;
}

void DeviceDelayEsitmator::FeedReference(const CDataBufferImpl& frame) {
  if (!initialised_ || frame.data[0] == nullptr) return;
  const auto* samples = reinterpret_cast<const int16_t*>(frame.data[0]);
  // The length is in bytes, hence / 2 for int16 samples.
  reference_.insert(reference_.end(), samples, samples + frame.length[0] / 2);
}

void DeviceDelayEsitmator::FeedCapture(const CDataBufferImpl& frame, int, int channels) {
  if (!initialised_ || frame.data[0] == nullptr) return;
  const auto* samples = reinterpret_cast<const int16_t*>(frame.data[0]);
  const int count = frame.length[0] / 2;
  if (channels == 2) {
    // At most 4096 bytes of mono per frame.
    const int frames = std::min(count / 2, 2048);
    for (int i = 0; i < frames; ++i) {
      // The sum is computed in int, so it cannot overflow: 100 and -50 average to 25.
      capture_.push_back(static_cast<int16_t>((samples[2 * i] + samples[2 * i + 1]) >> 1));
    }
  } else {
    capture_.insert(capture_.end(), samples, samples + count);
  }
  const size_t block = static_cast<size_t>(block_);
  size_t done = 0;
  // Both streams advance together, block by block. At 16000 Hz with 160 capture and 200 reference
  // samples, two blocks run, done becomes 128, and 32 and 72 samples are left for the next call.
  while (capture_.size() - done >= block && reference_.size() - done >= block) {
    kernel_->SetBufferedFarBlocks(static_cast<int>((reference_.size() - done) / block));
    kernel_->AddFarBlock(reference_.data() + done, block_);
    const int estimate = kernel_->ProcessNearBlock(capture_.data() + done, block_);
    done += block;
    // A negative result carries no estimate; the previous one stays.
    if (estimate >= 0) {
      not_estimated_ = false;
      delay_blocks_ = estimate;
    }
  }
  capture_.erase(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(done));
  reference_.erase(reference_.begin(), reference_.begin() + static_cast<std::ptrdiff_t>(done));
}

int64_t DeviceDelayEsitmator::Update(int64_t gap, bool* active) {
  if (gap == 0) {
    smoothed_gap_ = 0;
  } else {
    // A falling gap is followed faster. With a smoothed gap of 1000 and a new gap of 500: 0.6*1000
    // + 0.4*500 = 800.
    const float w = gap < smoothed_gap_ ? 0.4f : 0.2f;
    smoothed_gap_ = static_cast<int64_t>((1.0f - w) * static_cast<float>(smoothed_gap_) +
                                         w * static_cast<float>(gap));
  }
  // Until the first estimate arrives, correction_ is kept but 0 is returned.
  if (not_estimated_) {
    *active = false;
    return 0;
  }
  const int64_t used = EstimatedDelay();
  const int64_t diff = used - smoothed_gap_;
  // Becomes active when the estimate is more than 5 ms below the smoothed gap or more than 80 ms
  // above it. Once active, it stays active while diff < 0 or diff > 80 ms, and leaves only for 0
  // to 80 ms.
  if ((*active && diff < 0) || diff < -50'000 || diff > 800'000) {
    if (!*active) {
      LogPrint(
          "[Info] device -- DeviceDelayEsitmator update_cap_ts changed 0->1 ! [%lld,%lld,%lld]\n",
          static_cast<long long>(smoothed_gap_), static_cast<long long>(diff),
          static_cast<long long>(used));
      *active = true;
    }
  } else if (*active) {
    LogPrint(
        "[Info] device -- DeviceDelayEsitmator update_cap_ts changed 1->0 ! [%lld,%lld,%lld]\n",
        static_cast<long long>(smoothed_gap_), static_cast<long long>(diff),
        static_cast<long long>(used));
    *active = false;
  }
  int64_t correction = correction_;
  if (!*active) {
    correction = 0;
  } else if (used > 800'000) {
    // Keeps 20 ms of margin. With correction_ 800,000 and used 1,100,000, c is 900,000, which lies
    // within 80 ms above correction_, so nothing changes.
    const int64_t c = used - 200'000;
    if (!(correction_ <= c && c <= correction_ + 800'000)) correction = c;
  } else if (used < 0 && (used < correction_ || used > correction_ + 50'000)) {
    correction = used;
  }
  if (correction != correction_) {
    correction_ = correction;
    LogPrint(
        "[Info] device -- DeviceDelayEsitmator changed qpc_delay:%lld used_delay:%lld, "
        "qpc_delta_avg_:%lld, diff:%lld!\n",
        static_cast<long long>(correction_), static_cast<long long>(used),
        static_cast<long long>(smoothed_gap_), static_cast<long long>(diff));
  }
  return correction_;
}

}  // namespace AVE
