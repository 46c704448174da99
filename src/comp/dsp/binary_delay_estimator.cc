/*
 * Turns 128-sample windows into 65 fixed-point magnitudes and runs the binary delay search over
 * them. Binarise keeps a separate running mean per band for far and near spectra and sets a band's
 * bit when the rescaled magnitude exceeds it. AddFarSpectrum and MoveFar fill and age the far
 * history, and Process scores every valid delay by a smoothed Q9 count of differing bits and keeps
 * the lowest. Offset reads the backlog_ average that MoveFar maintains, and ShiftHistory moves
 * history, scores and estimate together to correct it.
 */
#include "comp/dsp/binary_delay_estimator.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "comp/core/engine_log.h"
#include "comp/dsp/spl.h"

namespace AVE {

namespace {

// Square-root Hann window in Q14, rising half; sample 64 + i uses entry 64 - i.
constexpr int16_t kSqrtHann[65] = {
    0,     399,   798,   1196,  1594,  1990,  2386,  2780,  3172,  3562,  3951,  4337,  4720,
    5101,  5478,  5853,  6224,  6591,  6954,  7313,  7668,  8019,  8364,  8705,  9040,  9370,
    9695,  10013, 10326, 10633, 10933, 11227, 11514, 11795, 12068, 12335, 12594, 12845, 13089,
    13325, 13553, 13773, 13985, 14189, 14384, 14571, 14749, 14918, 15079, 15231, 15373, 15506,
    15631, 15746, 15851, 15947, 16034, 16111, 16179, 16237, 16286, 16325, 16354, 16373, 16384};

constexpr int kBands = 32;
constexpr int32_t kMeanDistanceStart = 20 << 9;  // 20 differing bits in Q9
constexpr int32_t kLevelStart = 16384;
constexpr int32_t kAcceptFloor = 8704;
constexpr int32_t kAcceptMargin = 1024;
constexpr int32_t kStandOut = 1024;
constexpr int32_t kStrongStandOut = 2816;

}  // namespace

void DelayEstimator_Spectrum(const int16_t* window, uint16_t* spectrum, int* q_domain) {
  // q brings the window's peak to the top of the 16-bit range so quiet input keeps its precision;
  // every bin comes out scaled by 2^q.
  const int q = spl::NormW16(spl::MaxAbsW16(window, 128));
  int16_t data[256];
  for (int i = 0; i < 128; ++i) {
    // The window rises to entry 64 (16384, 1.0 in Q14) at i = 64 and falls back; i = 127 uses
    // entry 1.
    const int w = i < 64 ? kSqrtHann[i] : kSqrtHann[128 - i];
    const int s = static_cast<int16_t>(window[i] * (1 << q));
    data[2 * i] = static_cast<int16_t>((s * w) >> 14);
    data[2 * i + 1] = 0;
  }
  spl::ComplexFft128(data);
  for (int k = 0; k <= 64; ++k) {
    const int32_t re = data[2 * k];
    // Bins 0 and 64 of a real input have no imaginary part, so it is dropped; the sign of the
    // others does not change the magnitude.
    const int32_t im = (k == 0 || k == 64) ? 0 : -static_cast<int32_t>(data[2 * k + 1]);
    // With one part zero the other's absolute value is the magnitude and the square root is
    // skipped; otherwise the energy is capped at INT32_MAX before the integer root.
    if (im == 0) {
      spectrum[k] = static_cast<uint16_t>(std::abs(re));
    } else if (re == 0) {
      spectrum[k] = static_cast<uint16_t>(std::abs(im));
    } else {
      const int64_t energy = static_cast<int64_t>(re) * re + static_cast<int64_t>(im) * im;
      spectrum[k] = static_cast<uint16_t>(
          spl::SqrtFloor(static_cast<int32_t>(std::min<int64_t>(energy, INT32_MAX))));
    }
  }
  *q_domain = q;
}

std::unique_ptr<BinaryDelayEstimator> BinaryDelayEstimator::Create(int spectrum_size, int history,
                                                                   int lookahead, int channel) {
  if (spectrum_size != kSpectrumSize || history != kHistory || lookahead != 0) return nullptr;
  if (!spl::SplKernelsAgree()) return nullptr;
  std::unique_ptr<BinaryDelayEstimator> estimator(new (std::nothrow) BinaryDelayEstimator(channel));
  if (estimator != nullptr) estimator->Init(16000);
  return estimator;
}

int BinaryDelayEstimator::Init(int rate) {
  VEXO_DCHECK_RUN_ON(&thread_);
  first_band_ = rate == 8000 ? 12 : 9;
  far_means_ = Means{};
  near_means_ = Means{};
  // After Init all 150 slots count as holding far data (all-zero bits), so AddFarSpectrum stores
  // nothing until MoveFar opens a slot.
  valid_count_ = kHistory;
  // Slots whose far entry has no set bits are skipped by Process's update and keep this starting
  // score.
  mean_distance_.fill(kMeanDistanceStart);
  far_bit_total_.fill(0);
  distance_.fill(0);
  far_bits_.fill(0);
  accept_level_ = kLevelStart;
  best_level_ = kLevelStart;
  estimate_ = kNoEstimate;
  backlog_ = 0;
  max_mean_ = kMeanDistanceStart;
  return 0;
}

uint32_t BinaryDelayEstimator::Binarise(const uint16_t* spectrum, int q_domain,
                                        Means* means) const {
  // Shifting by 15 - q undoes the per-window normalisation up to a common factor, so spectra with
  // different q compare: q = 15 shifts by 0, q = 0 by 15.
  const int shift = 15 - q_domain;
  // The first spectrum with any nonzero band seeds each nonzero band's mean at half its value; an
  // all-zero spectrum leaves the means unseeded for the next call.
  if (!means->initialised) {
    for (int b = 0; b < kBands; ++b) {
      const int band = first_band_ + b;
      if (spectrum[band] == 0) continue;
      means->mean[band] = static_cast<int32_t>((static_cast<int64_t>(spectrum[band]) << shift) / 2);
      means->initialised = true;
    }
  }
  uint32_t bits = 0;
  for (int b = 0; b < kBands; ++b) {
    const int band = first_band_ + b;
    const int64_t v = static_cast<int64_t>(spectrum[band]) << shift;
    int64_t mean = means->mean[band];
    // Each mean moves 1/64 of the way to the new value before the bit is decided.
    mean += (v - mean) / 64;
    means->mean[band] = static_cast<int32_t>(mean);
    if (v > mean) bits |= 1u << b;
  }
  return bits;
}

int BinaryDelayEstimator::AddFarSpectrum(const uint16_t* spectrum, int size, int q_domain) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (spectrum == nullptr || size != kSpectrumSize || q_domain < 0 || q_domain > 15) return -1;
  if (valid_count_ >= kHistory) return 0;
  const uint32_t bits = Binarise(spectrum, q_domain, &far_means_);
  ++valid_count_;
  // After the increment the slot is 150 - valid_count_: the add after one MoveFar on a full
  // history lands in slot 0, the newest.
  const int slot = kHistory - valid_count_;
  far_bits_[slot] = bits;
  far_bit_total_[slot] = std::popcount(bits);
  return valid_count_ < kHistory ? 1 : 0;
}

int BinaryDelayEstimator::Process(const uint16_t* spectrum, int size, int q_domain) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (spectrum == nullptr || size != kSpectrumSize || q_domain < 0 || q_domain > 15) return -1;
  const uint32_t near_bits = Binarise(spectrum, q_domain, &near_means_);
  for (int j = 0; j < kHistory; ++j) {
    distance_[j] = std::popcount(near_bits ^ far_bits_[j]);
    if (far_bit_total_[j] > 0) {
      // Adaptation speeds up with the far entry's set bits: 16 bits give shift 10 (1/1024 per
      // block), 32 bits give shift 7 (1/128).
      const int shift = 13 - ((3 * far_bit_total_[j]) >> 4);
      mean_distance_[j] += ((distance_[j] << 9) - mean_distance_[j]) / (1 << shift);
    }
  }
  int32_t min_mean = kLevelStart;
  int candidate = -1;
  int32_t max_mean = 0;
  // Only valid slots compete, and min_mean starts at 16384, so a slot must average below 32
  // differing bits to become the candidate.
  for (int j = kHistory - valid_count_; j < kHistory; ++j) {
    if (mean_distance_[j] < min_mean) {
      min_mean = mean_distance_[j];
      candidate = j;
    }
    max_mean = std::max(max_mean, mean_distance_[j]);
  }
  if (valid_count_ > 0) max_mean_ = max_mean;
  // accept_level_ only falls, never below 8704, once the spread exceeds 2816: min 6000 against max
  // 10240 gives min(16384, max(7024, 8704)) = 8704.
  if (accept_level_ > kAcceptFloor && max_mean_ - min_mean > kStrongStandOut) {
    accept_level_ = std::min(accept_level_, std::max(min_mean + kAcceptMargin, kAcceptFloor));
  }
  // best_level_ rises one per block, so a new winner must beat the last winner's level plus the
  // blocks since.
  ++best_level_;
  // A candidate needs a spread above 1024; it becomes the estimate under accept_level_, and also
  // under best_level_, which then drops to its level.
  if (candidate >= 0 && max_mean_ - min_mean > kStandOut) {
    if (min_mean < accept_level_) estimate_ = candidate;
    if (min_mean < best_level_) {
      estimate_ = candidate;
      best_level_ = min_mean;
    }
  }
  return estimate_;
}

int BinaryDelayEstimator::MoveFar(int pending) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (valid_count_ <= 0) {
    if (verbose_) LogPrint("[AEC%d] NoMoveFar.\n", channel_);
    return 0;
  }
  const int empty = kHistory - valid_count_;
  // The valid entries sit at empty ... H - 1; each moves one slot older and
  // the oldest drops out.
  for (int j = kHistory - 1; j > empty; --j) {
    far_bits_[j] = far_bits_[j - 1];
    far_bit_total_[j] = far_bit_total_[j - 1];
  }
  far_bits_[empty] = 0;
  far_bit_total_[empty] = 0;
  --valid_count_;
  // backlog_ is a Q9 average, weight 1/32, of waiting far blocks minus empty slots: pending 3 with
  // no empty slot moves it from 0 to 48.
  backlog_ += (((pending - empty) * 512) - backlog_) >> 5;
  return 1;
}

int BinaryDelayEstimator::Offset() const {
  VEXO_DCHECK_RUN_ON(&thread_);
  // b floors the Q9 backlog to whole blocks; the result stays within valid_count_ - 149 ...
  // valid_count_, so with 100 valid slots it lies in -49 ... 100.
  const int b = backlog_ >> 9;
  if (b > valid_count_) return valid_count_;
  return std::max(b, valid_count_ + 1 - kHistory);
}

void BinaryDelayEstimator::ShiftHistory(int s) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (s == 0) return;
  // The backlog loses the shift so that Offset does not ask for it again.
  backlog_ -= s * 512;
  const int n = std::min(std::abs(s), kHistory);
  if (s > 0) {
    for (int j = kHistory - 1; j >= n; --j) {
      far_bits_[j] = far_bits_[j - n];
      far_bit_total_[j] = far_bit_total_[j - n];
      mean_distance_[j] = mean_distance_[j - n];
    }
    for (int j = 0; j < n; ++j) {
      far_bits_[j] = 0;
      far_bit_total_[j] = 0;
      // Opened slots take the current maximum score, so they start as poor matches instead of
      // winners.
      mean_distance_[j] = max_mean_;
    }
    // valid_count_ 150 with s = 30 leaves 120; AddFarSpectrum then fills from slot 29 towards 0.
    valid_count_ = std::max(valid_count_ - s, 0);
    // No estimate stays no estimate: shifting it would invent a delay.
    if (estimate_ >= 0) estimate_ = std::min(estimate_ + s, kHistory - 1);
  } else {
    // Moving entries newer discards the newest slots first, which are the empty ones when the far
    // end runs behind; the oldest |s| slots are cleared and counted valid, at most 150.
    for (int j = 0; j < kHistory - n; ++j) {
      far_bits_[j] = far_bits_[j + n];
      far_bit_total_[j] = far_bit_total_[j + n];
      mean_distance_[j] = mean_distance_[j + n];
    }
    for (int j = kHistory - n; j < kHistory; ++j) {
      far_bits_[j] = 0;
      far_bit_total_[j] = 0;
      mean_distance_[j] = max_mean_;
    }
    valid_count_ = std::min(valid_count_ - s, kHistory);
    if (estimate_ >= 0) estimate_ = std::max(estimate_ + s, 0);
  }
}

}  // namespace AVE
