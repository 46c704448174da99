/*
 * Wraps the matched-filter estimator as a DelayKernel and creates kernels through a factory
 * pointer that can be swapped atomically. With no factory installed, each kernel owns a fresh
 * channel-0 estimator and frees it on destruction.
 */
#include "comp/dsp/delay_kernel.h"

#include <atomic>

#include "comp/dsp/delay_estimator2.h"

namespace AVE {

namespace {

class MatchedFilterKernel final : public DelayKernel {
 public:
  explicit MatchedFilterKernel(DelayEstimator2* estimator) : estimator_(estimator) {}
  ~MatchedFilterKernel() override { DelayEstimator2_Free(estimator_); }
  MatchedFilterKernel(const MatchedFilterKernel&) = delete;
  MatchedFilterKernel& operator=(const MatchedFilterKernel&) = delete;

  int Init(int rate) override { return DelayEstimator2_Init(estimator_, rate); }
  // Each call lets one render sub-block of time pass with `count` pending. The estimator's result
  // codes are not passed on.
  void SetBufferedFarBlocks(int count) override { DelayEstimator2_MoveFar(estimator_, count); }
  void AddFarBlock(const int16_t* samples, int block_length) override {
    DelayEstimator2_FeedFar(estimator_, samples, block_length);
  }
  int ProcessNearBlock(const int16_t* samples, int block_length) override {
    return DelayEstimator2_Process(estimator_, samples, block_length);
  }

 private:
  DelayEstimator2* const estimator_;
};

std::atomic<DelayKernelFactory> g_factory{nullptr};

}  // namespace

std::unique_ptr<DelayKernel> CreateDelayKernel() {
  DelayKernelFactory factory = g_factory.load();
  if (factory != nullptr) return factory();
  DelayEstimator2* estimator = DelayEstimator2_Create(0);
  if (estimator == nullptr) return nullptr;
  return std::make_unique<MatchedFilterKernel>(estimator);
}

DelayKernelFactory SetDelayKernelFactory(DelayKernelFactory factory) {
  // The previous factory is returned so it can be put back.
  return g_factory.exchange(factory);
}

}  // namespace AVE
