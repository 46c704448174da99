// BinaryDelayEstimator: finds the delay, in blocks, between a far-end signal
// and a near-end signal from their binary spectra. Each 65-bin magnitude
// spectrum (DelayEstimator_Spectrum) becomes 32 bits, one per band: 1 where
// the band lies above its running mean. The estimator keeps the binary far
// spectra of the last 150 far blocks (index = delay in blocks, 0 = newest)
// and, for every near block, a smoothed count of differing bits per delay;
// the delay with the smallest smoothed count wins once it stands out.
//
// The history knows which of its slots hold far data: MoveFar lets one block
// of time pass (opening an empty slot at the newest end), AddFarSpectrum
// fills the empty slots oldest first, so far blocks that come late still land
// at the delay they belong to. Offset tells the owner how far the far end
// runs ahead (positive) or behind (negative), ShiftHistory re-synchronises.
//
// The band range of the binary spectra is set by each instance's Init from
// its rate: instances at different rates do not disturb each other.
//
// Thread rule: one instance is used by one thread at a time, the first one
// that calls it (checked in debug builds).
#ifndef VEXO_COMP_DSP_BINARY_DELAY_ESTIMATOR_H_
#define VEXO_COMP_DSP_BINARY_DELAY_ESTIMATOR_H_

#include <array>
#include <cstdint>
#include <memory>

#include "platform/thread_check.h"

namespace AVE {

// The 65 magnitudes (Q(*q_domain), unsigned 16-bit) of a 128-sample analysis
// window (previous and current 64-sample block): normalised to the top of
// the 16-bit range, square-root Hann window, 128-point fixed-point complex
// transform, |X| by integer square root. *q_domain is the normalising shift.
void DelayEstimator_Spectrum(const int16_t* window, uint16_t* spectrum, int* q_domain);

class BinaryDelayEstimator {
 public:
  static constexpr int kSpectrumSize = 65;
  static constexpr int kHistory = 150;
  static constexpr int kNoEstimate = -2;

  // Null for a spectrum size other than 65, another history or lookahead
  // than 150 and 0, or when the fixed-point kernels fail their check.
  static std::unique_ptr<BinaryDelayEstimator> Create(int spectrum_size, int history,
                                                      int lookahead, int channel);

  // Everything back to the start; the rate (8000 or above) picks the bands:
  // 12 ... 43 at 8000 Hz, 9 ... 40 above. 0.
  int Init(int rate);

  // The far spectrum of the next far block into the oldest empty slot.
  // 1 while empty slots remain, 0 when the history is full (a call on a full
  // history stores nothing), -1 for a size other than 65 or q above 15.
  int AddFarSpectrum(const uint16_t* spectrum, int size, int q_domain);
  // The near spectrum of this block against the history: the delay in
  // blocks, kNoEstimate until one stands out, -1 for bad arguments.
  int Process(const uint16_t* spectrum, int size, int q_domain);
  // One far block of time passes with `pending` far blocks waiting in the
  // owner's queue. 1 when the history moved, 0 when it holds no far data.
  int MoveFar(int pending);
  // How many blocks the far end runs ahead (> 0) or behind (< 0).
  int Offset() const;
  // Re-synchronises by s blocks: s > 0 opens s empty slots at the newest
  // end, s < 0 drops the |s| newest entries' places towards newer.
  void ShiftHistory(int s);

  void set_verbose(bool verbose) { verbose_ = verbose; }

  // Read-outs for the owner's logs and for tests.
  int estimate() const { return estimate_; }
  int valid_count() const { return valid_count_; }
  int32_t mean_distance(int delay) const { return mean_distance_[delay]; }
  uint32_t far_bits(int delay) const { return far_bits_[delay]; }
  int far_bit_total(int delay) const { return far_bit_total_[delay]; }
  int first_band() const { return first_band_; }

 private:
  explicit BinaryDelayEstimator(int channel) : channel_(channel) {}

  struct Means {
    std::array<int32_t, kSpectrumSize> mean{};
    bool initialised = false;
  };
  uint32_t Binarise(const uint16_t* spectrum, int q_domain, Means* means) const;

  vexo::platform::ThreadChecker thread_;
  const int channel_;
  bool verbose_ = false;
  int first_band_ = 9;
  Means far_means_;
  Means near_means_;
  std::array<int32_t, kHistory> mean_distance_{};
  std::array<int32_t, kHistory> far_bit_total_{};
  std::array<int32_t, kHistory> distance_{};
  std::array<uint32_t, kHistory> far_bits_{};
  int32_t accept_level_ = 16384;
  int32_t best_level_ = 16384;
  int estimate_ = kNoEstimate;
  int valid_count_ = kHistory;
  int32_t backlog_ = 0;
  int32_t max_mean_ = 10240;
};

}  // namespace AVE

#endif  // VEXO_COMP_DSP_BINARY_DELAY_ESTIMATOR_H_
