// CAudioConverterWrapper: converts 16-bit PCM between a device's rate and
// channels and the mix's, through CResampler, or CArbitraryResampler when
// either rate is 11025 or 22050 Hz; it is (re)made whenever the four
// parameters change. Its chunk rule cuts a device's stream into 10 ms chunks:
// at 11025 Hz 110, 110, 110, 111 samples (441 per 40 ms), at 22050 Hz 220 and
// 221, otherwise rate / 100.
//
// Thread rule: used by one thread (the loop that owns it).
#ifndef VEXO_COMP_DEVICE_AUDIO_CONVERTER_H_
#define VEXO_COMP_DEVICE_AUDIO_CONVERTER_H_

#include <cstdint>
#include <memory>

#include "comp/audio/arbitrary_resampler.h"
#include "comp/audio/resampler.h"

namespace AVE {

class CAudioConverterWrapper {
 public:
  CAudioConverterWrapper();
  ~CAudioConverterWrapper();

  // 0, or -1 (output length 0) when the resampler cannot be made or the
  // output is too small.
  int Process(const int16_t* in, int in_bytes, int in_rate, int in_channels, int16_t* out,
              int* out_bytes, int out_rate, int out_channels);
  // Output samples per call for the arbitrary resampler (-1: variable).
  void SetOutputSamples(int samples) { output_samples_ = samples; }
  // Starts the chunk period of `rate` again.
  void ResetPeriod(int rate);
  // The bytes of the next chunk of `ms` milliseconds, with its samples in
  // *out_samples, or -1 while fewer than that are available.
  int NextChunk(int ms, int rate, int channels, int bits, int available, int* out_samples);

 private:
  std::unique_ptr<CResampler> resampler_;
  std::unique_ptr<CArbitraryResampler> arbitrary_;
  int output_samples_ = -1;
  int in_rate_ = 0;
  int out_rate_ = 0;
  int in_channels_ = 0;
  int out_channels_ = 0;
  int period_ = 0;
  int left_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_AUDIO_CONVERTER_H_
