#include "comp/dsp/delay_kernel.h"

#include <atomic>

namespace AVE {

namespace {

class NoEstimateKernel final : public DelayKernel {
 public:
  int Init(int) override { return 0; }
  void SetBufferedFarBlocks(int) override {}
  void AddFarBlock(const int16_t*, int) override {}
  int ProcessNearBlock(const int16_t*, int) override { return -1; }
};

std::atomic<DelayKernelFactory> g_factory{nullptr};

}  // namespace

std::unique_ptr<DelayKernel> CreateDelayKernel() {
  DelayKernelFactory factory = g_factory.load();
  if (factory != nullptr) return factory();
  return std::make_unique<NoEstimateKernel>();
}

DelayKernelFactory SetDelayKernelFactory(DelayKernelFactory factory) {
  return g_factory.exchange(factory);
}

}  // namespace AVE
