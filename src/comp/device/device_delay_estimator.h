// DeviceDelayEsitmator: measures from the audio itself how long played
// reference takes to come back in the capture (4 ms blocks through the
// delay-estimation kernel, comp/dsp/delay_kernel.h), and tells the capture
// loop when to trust that measurement over the device time stamps, with the
// correction to apply. Rates 8000, 16000 and 32000 Hz only; otherwise it stays
// uninitialised and ignores its inputs.
//
// Thread rule: used by the capture thread only.
#ifndef VEXO_COMP_DEVICE_DEVICE_DELAY_ESTIMATOR_H_
#define VEXO_COMP_DEVICE_DEVICE_DELAY_ESTIMATOR_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "comp/core/data_buffer.h"
#include "comp/dsp/delay_kernel.h"

namespace AVE {

class DeviceDelayEsitmator {
 public:
  // Creates the kernel.
  DeviceDelayEsitmator();

  // Uninitialised, smoothed gap 0.
  void Reset();
  // 0 when the kernel took the rate; -1 without a kernel, for another rate,
  // or when the kernel refuses.
  int Init(int rate);
  void FeedReference(const CDataBufferImpl& frame);
  // A stereo frame is averaged to mono first.
  void FeedCapture(const CDataBufferImpl& frame, int rate, int channels);
  // The correction (100 ns) for a gap `gap_100ns` between reference time and
  // capture time; *active tells whether the correction is to be used.
  int64_t Update(int64_t gap_100ns, bool* active);
  // The kernel's last estimate in 100 ns.
  int64_t EstimatedDelay() const { return static_cast<int64_t>(delay_blocks_) * 4 * 10000; }

  bool initialised() const { return initialised_; }

 private:
  std::unique_ptr<DelayKernel> kernel_;
  std::vector<int16_t> capture_;
  std::vector<int16_t> reference_;
  int rate_ = 0;
  int block_ = 0;
  bool initialised_ = false;
  bool not_estimated_ = true;
  int delay_blocks_ = 0;
  int64_t correction_ = 0;
  int64_t smoothed_gap_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_DEVICE_DELAY_ESTIMATOR_H_
