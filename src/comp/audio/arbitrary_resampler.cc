/*
 * Converts 16-bit PCM between two sample rates through a speexdsp resampler, and handles channel
 * mismatches itself. Init only records the rates and discards the resampler. Resample builds the
 * resampler lazily, on first use or on a channel change, averaging stereo to mono or duplicating
 * mono into stereo through the scratch buffers. Process checks sizes, then writes straight out or,
 * in fixed mode, passes the output through fifo_.
 */
#include "comp/audio/arbitrary_resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>

namespace AVE {

struct CArbitraryResampler::State {
  SpeexResamplerState* speex = nullptr;
  int channels = 0;
};

CArbitraryResampler::CArbitraryResampler() { std::memset(fifo_, 0, sizeof(fifo_)); }

CArbitraryResampler::~CArbitraryResampler() {
  if (state_ != nullptr && state_->speex != nullptr) speex_resampler_destroy(state_->speex);
  delete state_;
}

int CArbitraryResampler::Init(int in_rate, int out_rate) {
  // Unchanged rates keep the running resampler and its history; a rejected pair below leaves the
  // previous rates in place.
  if (in_rate == in_rate_ && out_rate == out_rate_) return 0;
  if (in_rate < 2000 || in_rate > 96000 || out_rate < 2000 || out_rate > 192000) return -1;
  if (state_ != nullptr && state_->speex != nullptr) speex_resampler_destroy(state_->speex);
  delete state_;
  state_ = nullptr;
  in_rate_ = in_rate;
  out_rate_ = out_rate;
  return 0;
}

int CArbitraryResampler::Channels(int in_channels, int out_channels) const {
  // Speex runs stereo only when both sides are stereo; any other mix runs mono, so 2 in and 1 out
  // downmixes before resampling.
  return in_channels == 2 && out_channels == 2 ? 2 : 1;
}

int CArbitraryResampler::Resample(const int16_t* in, int samples, int in_channels, int16_t* out,
                                  int capacity, int out_channels) {
  const int channels = Channels(in_channels, out_channels);
  if (state_ == nullptr || state_->channels != channels) {
    if (state_ != nullptr && state_->speex != nullptr) speex_resampler_destroy(state_->speex);
    delete state_;
    state_ = new State;
    int error = 0;
    state_->speex = speex_resampler_init(
        static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(in_rate_),
        static_cast<spx_uint32_t>(out_rate_), SPEEX_RESAMPLER_QUALITY_VOIP, &error);
    state_->channels = channels;
    if (state_->speex == nullptr) return -1;
  }
  const int16_t* source = in;
  if (in_channels == 2 && channels == 1) {
    for (int i = 0; i < samples; ++i) {
      // Averages left and right: (1000 + -200) >> 1 = 400.
      scratch_in_[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) >> 1);
    }
    source = scratch_in_;
  }
  spx_uint32_t in_len = static_cast<spx_uint32_t>(samples);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(capacity);
  int16_t* target = out_channels == 2 && channels == 1 ? scratch_out_ : out;
  if (channels == 2) {
    speex_resampler_process_interleaved_int(state_->speex, source, &in_len, target, &out_len);
  } else {
    speex_resampler_process_int(state_->speex, 0, source, &in_len, target, &out_len);
  }
  const int made = static_cast<int>(out_len);
  if (target == scratch_out_) {
    // Each mono sample becomes an equal left/right pair, so out receives 2 x made values.
    for (int i = made - 1; i >= 0; --i) out[2 * i] = out[2 * i + 1] = scratch_out_[i];
  }
  return made;
}

int CArbitraryResampler::Process(const int16_t* in, int samples, int in_channels, int16_t* out,
                                 int* out_bytes, int out_channels) {
  if (out_bytes == nullptr || in_rate_ == 0 || in_channels < 1 || in_channels > 2 ||
      out_channels < 1 || out_channels > 2 || samples < 0 || samples > 3840) {
    if (out_bytes != nullptr) *out_bytes = 0;
    return -1;
  }
  // Most that one call can make, per channel.
  const int most = static_cast<int>(static_cast<int64_t>(samples) * out_rate_ / in_rate_) + 2;
  // scratch_out_ and made_samples hold 7680 values, which is 3840 per channel in stereo.
  if (most > 7680 / 2) {
    *out_bytes = 0;
    return -1;
  }
  const int frame_bytes = 2 * out_channels;
  if (fixed_samples_ <= 0) {
    // Variable mode requires room for the worst case, not just for what this call happens to
    // produce.
    if (*out_bytes < most * frame_bytes) {
      *out_bytes = 0;
      return -1;
    }
    const int made = Resample(in, samples, in_channels, out, most, out_channels);
    if (made < 0) {
      *out_bytes = 0;
      return -1;
    }
    *out_bytes = made * frame_bytes;
    return 0;
  }
  const int want = fixed_samples_ * frame_bytes;
  if (*out_bytes < want) {
    *out_bytes = 0;
    return -1;
  }
  int16_t made_samples[7680];
  const int made = Resample(in, samples, in_channels, made_samples, most, out_channels);
  if (made > 0) {
    // Bytes that do not fit in the FIFO's remaining space are dropped.
    const int bytes = std::min(made * frame_bytes, kFifoBytes - fifo_fill_);
    std::memcpy(fifo_ + fifo_fill_, made_samples, static_cast<size_t>(bytes));
    fifo_fill_ += bytes;
  }
  // With n = 480 stereo, want is 1920 bytes; the FIFO's initial 16 bytes put 4 stereo samples of
  // silence ahead of the data.
  if (fifo_fill_ >= want) {
    std::memcpy(out, fifo_, static_cast<size_t>(want));
    std::memmove(fifo_, fifo_ + want, static_cast<size_t>(fifo_fill_ - want));
    fifo_fill_ -= want;
  } else {
    // An underfilled FIFO keeps its bytes for the next call while this call returns silence.
    std::memset(out, 0, static_cast<size_t>(want));
  }
  *out_bytes = want;
  // The fixed length is reported even when resampling failed.
  return made < 0 ? -1 : 0;
}

}  // namespace AVE
