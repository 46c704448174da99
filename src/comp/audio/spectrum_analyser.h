// CSpectrumAnalyser: the frequency spectrum of an audio module's latest
// 128 samples for the level monitors: 64 powers (bins 1-63 of a 128-point
// real transform, then the Nyquist bin), each decaying by at most 40 % per
// call (a bin below 0.6 x its previous value reads 0.6 x that value).
//
// Thread rule: the owner (the main encoder, or a play channel's jitter
// module) makes it on first use and guards it with its own lock, because its
// audio thread pushes the samples that an engine caller analyses.
#ifndef VEXO_COMP_AUDIO_SPECTRUM_ANALYSER_H_
#define VEXO_COMP_AUDIO_SPECTRUM_ANALYSER_H_

#include <cstdint>

namespace AVE {

class CFft;

class CSpectrumAnalyser {
 public:
  static constexpr int kPoints = 128;
  static constexpr int kBins = kPoints / 2 + 1;  // 65
  static constexpr int kOutputs = kPoints / 2;   // 64

  CSpectrumAnalyser();
  ~CSpectrumAnalyser();
  CSpectrumAnalyser(const CSpectrumAnalyser&) = delete;
  CSpectrumAnalyser& operator=(const CSpectrumAnalyser&) = delete;

  // Keeps the latest 128 of the samples pushed so far (mono 16-bit).
  void Push(const int16_t* samples, int count);
  // *count = 64; -2 when room is below 64; -1 without a transform; else
  // writes the 64 powers and returns 0.
  int Analyse(float* out, int room, int* count);

 private:
  CFft* fft_ = nullptr;
  int16_t samples_[kPoints] = {};
  float previous_[kOutputs] = {};
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_SPECTRUM_ANALYSER_H_
