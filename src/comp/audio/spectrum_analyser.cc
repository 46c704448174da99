/*
 * Keeps a sliding window of the newest 128 mono samples and turns it into 64 band powers with a
 * 128-point real transform. Push shifts samples into samples_, and Analyse transforms a float copy
 * of that window. Analyse applies a decay floor per output against previous_, which persists
 * between calls.
 */
#include "comp/audio/spectrum_analyser.h"

#include <cstring>

#include "comp/core/fft/fft.h"

namespace AVE {

namespace {

constexpr float kDecay = 0.6f;

// The power with the decay floor applied, kept as the new previous value.
float Decayed(float power, float* previous) {
  // Example: a previous value of 100 and a new power of 30 give 60, which is both stored and
  // returned.
  if (power < kDecay * *previous) power = kDecay * *previous;
  *previous = power;
  return power;
}

}  // namespace

CSpectrumAnalyser::CSpectrumAnalyser() {
  // A transform that fails Init is destroyed rather than kept.
  if (CFft::Create(&fft_) == 0 && CFft::Init(fft_, kPoints, 0) != 0) CFft::Destroy(&fft_);
}

CSpectrumAnalyser::~CSpectrumAnalyser() { CFft::Destroy(&fft_); }

void CSpectrumAnalyser::Push(const int16_t* samples, int count) {
  if (samples == nullptr || count <= 0) return;
  if (count >= kPoints) {
    // With 128 or more samples only the tail is kept: a count of 200 copies samples 72-199.
    std::memcpy(samples_, samples + (count - kPoints), sizeof(samples_));
    return;
  }
  // The window slides left by count and the new samples fill the end. With a count of 32, old
  // 32-127 move to 0-95 and the new samples fill 96-127.
  std::memmove(samples_, samples_ + count, sizeof(int16_t) * (kPoints - count));
  std::memcpy(samples_ + (kPoints - count), samples, sizeof(int16_t) * count);
}

int CSpectrumAnalyser::Analyse(float* out, int room, int* count) {
  if (count != nullptr) *count = kOutputs;
  if (room < kOutputs) return -2;
  if (fft_ == nullptr || out == nullptr) return -1;
  float a[kPoints];
  for (int i = 0; i < kPoints; ++i) a[i] = static_cast<float>(samples_[i]);
  if (CFft::Forward(a, a, kPoints, fft_) != 0) return -1;
  for (int bin = 1; bin < kOutputs; ++bin) {
    const float re = a[2 * bin];
    const float im = a[2 * bin + 1];
    // Bin b's real and imaginary parts sit at a[2b] and a[2b+1]; bin 0 is skipped, so outputs 0-62
    // hold bins 1-63.
    out[bin - 1] = Decayed(re * re + im * im, &previous_[bin - 1]);
  }
  // a[1] carries the Nyquist bin's real part alone, so its power is its square.
  out[kOutputs - 1] = Decayed(a[1] * a[1], &previous_[kOutputs - 1]);
  return 0;
}

}  // namespace AVE
