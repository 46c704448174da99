// CArbitraryResampler: resampling of 16-bit PCM at any ratio of rates
// between 2000 and 96000 Hz (out to 192000 Hz), for the awkward device rates
// 11025 and 22050 Hz, whose 10 ms chunks are not whole samples. The long-run
// ratio is exact (speexdsp's rational resampler).
//
// Two modes:
// - variable: each call gives what the input makes (-1 and length 0 when
//   the output buffer could be too small for it);
// - fixed (SetOutputSamples(n), n > 0): the output goes through a FIFO that
//   starts with 16 bytes of silence, and every call hands out exactly n
//   samples per channel (silence while the FIFO holds fewer).
//
// Thread rule: not thread-safe; its owner serialises the calls.
#ifndef VEXO_COMP_AUDIO_ARBITRARY_RESAMPLER_H_
#define VEXO_COMP_AUDIO_ARBITRARY_RESAMPLER_H_

#include <cstdint>

namespace AVE {

class CArbitraryResampler {
 public:
  static constexpr int kFifoBytes = 15360;

  CArbitraryResampler();
  ~CArbitraryResampler();
  CArbitraryResampler(const CArbitraryResampler&) = delete;
  CArbitraryResampler& operator=(const CArbitraryResampler&) = delete;

  // Nothing when the rates are unchanged; -1 when either is outside
  // 2000-96000 Hz (input) or 2000-192000 Hz (output).
  int Init(int in_rate, int out_rate);
  // Samples per channel per call; -1 for variable output.
  void SetOutputSamples(int samples) { fixed_samples_ = samples; }

  // `samples` per channel of interleaved input; *out_bytes in: capacity,
  // out: bytes written. At most 2 channels on each side.
  int Process(const int16_t* in, int samples, int in_channels, int16_t* out, int* out_bytes,
              int out_channels);

 private:
  // Resamples into `out` (capacity in samples per channel); the samples per
  // channel made, or -1.
  int Resample(const int16_t* in, int samples, int in_channels, int16_t* out, int capacity,
               int out_channels);
  int Channels(int in_channels, int out_channels) const;

  struct State;
  State* state_ = nullptr;
  int in_rate_ = 0;
  int out_rate_ = 0;
  int fixed_samples_ = -1;
  uint8_t fifo_[kFifoBytes];
  int fifo_fill_ = 16;
  int16_t scratch_in_[7680];
  int16_t scratch_out_[7680];
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_ARBITRARY_RESAMPLER_H_
