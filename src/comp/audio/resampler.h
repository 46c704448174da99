// CResampler: resampling of 16-bit PCM between rates of 2000-192000 Hz with
// mono/stereo conversion, one filter state per channel (speexdsp). The
// filter history carries across calls while the pair of rates stays the
// same. Each call on a whole number of 10 ms gives exactly
// out rate x samples / in rate samples per channel.
//
// Thread rule: not thread-safe; its owner serialises the calls. It works on
// fixed scratch blocks and allocates nothing after a change of rates.
#ifndef VEXO_COMP_AUDIO_RESAMPLER_H_
#define VEXO_COMP_AUDIO_RESAMPLER_H_

#include <cstdint>

namespace AVE {

class CResampler {
 public:
  // Samples per channel that one call may take or give.
  static constexpr int kScratchSamples = 3840;

  CResampler();
  ~CResampler();
  CResampler(const CResampler&) = delete;
  CResampler& operator=(const CResampler&) = delete;

  // 0 without work when the rates are the current ones; otherwise sets both
  // states up for them. -1 when either rate is refused (the current rates
  // are kept).
  int SetRates(int in_rate, int out_rate);

  // Interleaved input to interleaved output. *dst_bytes holds the capacity
  // and receives the bytes written. -1 for an output rate above 192000 Hz,
  // more than 2 channels on a side, too many samples for the scratch blocks,
  // refused rates, or too small an output (then *dst_bytes = 0).
  int Process(const int16_t* src, int src_bytes, int in_rate, int in_channels, int16_t* dst,
              int* dst_bytes, int out_rate, int out_channels);
  // The same with channel blocks (channel 2 follows channel 1); equal
  // channel counts on both sides.
  int ProcessPlanar(const int16_t* src, int src_bytes, int in_rate, int in_channels, int16_t* dst,
                    int* dst_bytes, int out_rate, int out_channels);

  int in_rate() const { return in_rate_; }
  int out_rate() const { return out_rate_; }

 private:
  // Resamples n samples of one channel with state `channel` into exactly m
  // output samples. 0, or -1 when the state is missing.
  int Run(int channel, const int16_t* in, int n, int16_t* out, int m);
  // Checks the arguments and sets the rates; the samples in (n) and out (m)
  // per channel, or -1.
  int Prepare(int src_bytes, int in_rate, int in_channels, int* dst_bytes, int out_rate,
              int out_channels, int* n, int* m);

  struct State;
  State* states_[2] = {nullptr, nullptr};
  int in_rate_ = 0;
  int out_rate_ = 0;
  int16_t scratch_a_[kScratchSamples];
  int16_t scratch_b_[kScratchSamples];
  int16_t scratch_c_[kScratchSamples];
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_RESAMPLER_H_
