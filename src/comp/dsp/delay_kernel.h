// The delay-estimation kernel: finds the delay between a far-end signal (what
// was played) and a near-end signal (what was captured), in 4 ms blocks. The
// default kernel is the matched-filter estimator (delay_estimator2.h), fed
// one block of each end at a time. Tests may install their own kernels
// through the factory.
//
// Thread rule: a kernel is used by one thread at a time; the factory may be
// replaced only while no kernel is being created.
#ifndef VEXO_COMP_DSP_DELAY_KERNEL_H_
#define VEXO_COMP_DSP_DELAY_KERNEL_H_

#include <cstdint>
#include <memory>

namespace AVE {

class DelayKernel {
 public:
  virtual ~DelayKernel() = default;
  // 0 on success.
  virtual int Init(int rate) = 0;
  virtual void SetBufferedFarBlocks(int count) = 0;
  virtual void AddFarBlock(const int16_t* samples, int block_length) = 0;
  // The delay in blocks, or a negative value while there is no estimate.
  virtual int ProcessNearBlock(const int16_t* samples, int block_length) = 0;
};

using DelayKernelFactory = std::unique_ptr<DelayKernel> (*)();

// A new kernel from the installed factory (the default: the matched-filter
// estimator); null when none can be made.
std::unique_ptr<DelayKernel> CreateDelayKernel();
// Installs a factory (null: the default) and returns the previous one.
DelayKernelFactory SetDelayKernelFactory(DelayKernelFactory factory);

}  // namespace AVE

#endif  // VEXO_COMP_DSP_DELAY_KERNEL_H_
