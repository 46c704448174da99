/*
 * Process keeps one resampler matching the last rates and channel counts and rebuilds it when any
 * of them change. ResetPeriod and NextChunk form a separate counter that spreads the fractional
 * samples of 11025 and 22050 Hz over a period of chunks.
 */
#include "comp/device/audio_converter.h"

#include <new>

#include "comp/core/engine_log.h"

namespace AVE {

namespace {

bool Awkward(int rate) { return rate == 11025 || rate == 22050; }

}  // namespace

CAudioConverterWrapper::CAudioConverterWrapper() = default;
CAudioConverterWrapper::~CAudioConverterWrapper() = default;

int CAudioConverterWrapper::Process(const int16_t* in, int in_bytes, int in_rate, int in_channels,
                                    int16_t* out, int* out_bytes, int out_rate, int out_channels) {
  const bool have = resampler_ != nullptr || arbitrary_ != nullptr;
  // After a failed build the cached parameters stay as they were and no resampler is kept, so the
  // next call tries again.
  if (!have || in_rate != in_rate_ || out_rate != out_rate_ || in_channels != in_channels_ ||
      out_channels != out_channels_) {
    resampler_.reset();
    arbitrary_.reset();
    const bool arbitrary = Awkward(in_rate) || Awkward(out_rate);
    if (arbitrary) {
      arbitrary_.reset(new (std::nothrow) CArbitraryResampler);
      if (arbitrary_ != nullptr && arbitrary_->Init(in_rate, out_rate) != 0) arbitrary_.reset();
    } else {
      resampler_.reset(new (std::nothrow) CResampler);
    }
    if (resampler_ == nullptr && arbitrary_ == nullptr) {
      if (out_bytes != nullptr) *out_bytes = 0;
      return -1;
    }
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    in_channels_ = in_channels;
    out_channels_ = out_channels;
    LogPrint(
        "[INFO] CAudioConverterWrapper Init OK. samplerate:[%d-%d], arbitrary:[%d] "
        "outSamples:[%d]\n",
        in_rate, out_rate, arbitrary ? 1 : 0, output_samples_);
  }
  if (resampler_ != nullptr) {
    return resampler_->Process(in, in_bytes, in_rate, in_channels, out, out_bytes, out_rate,
                               out_channels);
  }
  arbitrary_->SetOutputSamples(output_samples_);
  // The arbitrary resampler takes sample frames: 1764 bytes of 16-bit stereo are 441 frames. The
  // output sample count is passed on every call, so a change to it needs no rebuild.
  return arbitrary_->Process(in, in_bytes / (2 * in_channels), in_channels, out, out_bytes,
                             out_channels);
}

void CAudioConverterWrapper::ResetPeriod(int rate) {
  if (rate == 11025) {
    period_ = rate * 40 / 1000;
  } else if (rate == 22050) {
    period_ = rate * 20 / 1000;
  } else {
    period_ = rate * 10 / 1000;
  }
  left_ = period_;
}

int CAudioConverterWrapper::NextChunk(int ms, int rate, int channels, int bits, int available,
                                      int* out_samples) {
  int g = ms * rate / 1000;
  // At 11025 Hz and 10 ms, g is 110 and left_ runs 441, 331, 221, 111. The last is below 220, so
  // 111 is taken and the period restarts. Without an earlier ResetPeriod, left_ is 0, g becomes 0
  // and every call returns -1.
  if (Awkward(rate) && left_ < 2 * g) g = left_;
  const int bytes = channels * g * bits / 8;
  // A refused chunk leaves left_ unchanged, so the same size is offered again.
  if (bytes <= 0 || available < bytes) return -1;
  *out_samples = g;
  left_ -= g;
  if (left_ <= 0) left_ = period_;
  return bytes;
}

}  // namespace AVE
