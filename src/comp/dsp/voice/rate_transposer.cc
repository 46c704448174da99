/*
 * Resamples interleaved float frames by a ratio for the voice changer. Setters store requests
 * under lock_, and each Push applies them before moving input_ through the cubic kernel and the
 * anti-alias filter, with mid_ between them and the order chosen by whether the rate is below 1.
 * With the dynamic contour on, the filter is bypassed and the kernel works in chunks of about 5.5
 * ms whose rate follows a 72-step cycle. The kernel keeps its fractional read position between
 * calls, so output runs on across pushes and rate changes.
 */
#include "comp/dsp/voice/rate_transposer.h"

#include <cmath>
#include <numbers>

#include "comp/core/engine_log.h"

namespace AVE {
namespace {

constexpr int kContourSteps = 72;
// The contour counter returns to 0 here (a multiple of 72).
constexpr int kContourCounterLast = 2147471999;

// Semitones of contour step k: down to -2.79 over the first half of the
// cycle, up to +3.198 over the second.
double ContourSemitones(int k) {
  // The sine is 0 at k = 0, peaks at k = 18 (-2.79 semitones) and falls back towards 0 by k = 35;
  // the second half peaks at step 54 with +3.198.
  if (k < 36) return -2.79 * std::sin(std::numbers::pi * k / 36);
  return 3.198 * std::sin(std::numbers::pi * (k - 36) / 36);
}

}  // namespace

// Adding 1999 before dividing by 2000 rounds up, and the product is taken in long long so large
// rates cannot overflow int; 44100 Hz gives (485100 + 1999) / 2000 = 243.
int TransposerBase::ContourChunk(int sample_rate) {
  // ceil(rate x 5.5 ms) in whole numbers, so that 32000 Hz gives exactly 176.
  return static_cast<int>((static_cast<long long>(sample_rate) * 11 + 1999) / 2000);
}

double TransposerBase::ContourRate(int step, int sample_rate) {
  // Semitones to a frame ratio: -2.79 at step 18 gives about 0.851 input frames per output frame,
  // and +3.198 at step 54 about 1.203.
  double rate = std::pow(2.0, ContourSemitones(step) / 12.0);
  if (step == kContourSteps - 1) {
    // The last step pulls the cycle's mean rate back towards 1.
    rate -= sample_rate == 32000 ? 0.005 : sample_rate == 16000 ? 0.012 : 0.0093;
  }
  return rate;
}

int TransposerBase::Run(float* dst, const float* src, int frames, double rate, int* consumed) {
  if (channels_ == 1) return TransposeMono(dst, src, frames, rate, consumed);
  if (channels_ == 2) return TransposeStereo(dst, src, frames, rate, consumed);
  return TransposeMulti(dst, src, frames, rate, consumed);
}

void TransposerBase::Transpose(FIFOSampleBuffer& dst, FIFOSampleBuffer& src) {
  if (dyn_shift_) {
    TransposeContour(dst, src);
    return;
  }
  const int n = src.Count();
  if (n == 0) return;
  float* out = dst.End(static_cast<int>(n / rate_) + 8);
  if (out == nullptr) return;  // no room: the input waits
  int consumed = 0;
  // Only the frames the kernel used leave src; the tail it could not interpolate yet stays for the
  // next call.
  dst.Commit(Run(out, src.Begin(), n, rate_, &consumed));
  src.Pull(consumed);
}

void TransposerBase::TransposeContour(FIFOSampleBuffer& dst, FIFOSampleBuffer& src) {
  const int chunk = ContourChunk(sample_rate_);
  if (chunk <= 0) return;
  // A partial chunk waits for more input, and frames a chunk leaves unused stay at the front of
  // src to begin the next chunk.
  while (src.Count() >= chunk) {
    const double rate = ContourRate(counter_ % kContourSteps, sample_rate_);
    float* out = dst.End(static_cast<int>(chunk / rate) + 8);
    if (out == nullptr) return;
    int consumed = 0;
    dst.Commit(Run(out, src.Begin(), chunk, rate, &consumed));
    src.Pull(consumed);
    // The wrap value is a multiple of 72, so the step sequence runs on without a jump and the int
    // counter never overflows.
    counter_ = counter_ == kContourCounterLast ? 0 : counter_ + 1;
    if (counter_ % kContourSteps == 0) ResetFract();
  }
}

template <int kChannels>
int InterpolateCubic::Interpolate(float* dst, const float* src, int frames, double rate,
                                  int channels, int* consumed) {
  const int ch = kChannels > 0 ? kChannels : channels;
  int used = 0;
  int written = 0;
  // Each output reads frames used to used + 3, and the loop runs only while used <= frames - 5, so
  // fewer than 5 frames give no output and consume nothing.
  while (used < frames - 4) {
    const float t = static_cast<float>(fract_);
    const float t2 = t * t;
    const float t3 = t2 * t;
    // Catmull-Rom weights: they sum to 1 for every t, and t = 0 gives c1 = 1 with the others 0, so
    // the output is exactly the second frame.
    const float c0 = -0.5f * t3 + t2 - 0.5f * t;
    const float c1 = 1.5f * t3 - 2.5f * t2 + 1.0f;
    const float c2 = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
    const float c3 = 0.5f * t3 - 0.5f * t2;
    for (int c = 0; c < ch; ++c) {
      const float* s = src + c;
      *dst++ = c0 * s[0] + c1 * s[ch] + c2 * s[2 * ch] + c3 * s[3 * ch];
    }
    ++written;
    // At rate 1.5 from fract_ 0, the first output leaves fract_ at 1.5, so src moves 1 frame and
    // 0.5 is kept; the second reaches 2.0 and moves 2 frames, so two outputs use three input
    // frames.
    fract_ += rate;
    const int whole = static_cast<int>(fract_);
    fract_ -= whole;
    src += static_cast<size_t>(whole) * ch;
    used += whole;
  }
  *consumed = used;
  return written;
}

int InterpolateCubic::TransposeMono(float* dst, const float* src, int frames, double rate,
                                    int* consumed) {
  return Interpolate<1>(dst, src, frames, rate, 1, consumed);
}

int InterpolateCubic::TransposeStereo(float* dst, const float* src, int frames, double rate,
                                      int* consumed) {
  return Interpolate<2>(dst, src, frames, rate, 2, consumed);
}

int InterpolateCubic::TransposeMulti(float* dst, const float* src, int frames, double rate,
                                     int* consumed) {
  return Interpolate<0>(dst, src, frames, rate, channels(), consumed);
}

RateTransposer::RateTransposer()
    : FIFOProcessor(nullptr),
      kernel_(std::make_unique<InterpolateCubic>()),
      anti_alias_(std::make_unique<AntiAliasFilter>(16)) {
  SetOutputPipe(&output_);
}

RateTransposer::~RateTransposer() = default;

void RateTransposer::SetRate(double rate) {
  std::lock_guard<std::mutex> lock(lock_);
  // The latest request always wins, even one that returns to the rate in use
  // before an earlier request was applied.
  rate_requested_ = rate;
  if (std::fabs(rate - kernel_->rate()) > 1e-6) changed_ = true;
}

void RateTransposer::SetFormat(int sample_rate, int channels) {
  std::lock_guard<std::mutex> lock(lock_);
  sample_rate_requested_ = sample_rate;
  channels_requested_ = channels;
  if (sample_rate != kernel_->sample_rate() || channels != kernel_->channels()) {
    changed_ = true;
    LogPrint("[Info] VoiceChanger -- RateTransposer set SR:%d, ch:%d!\n", sample_rate, channels);
  }
}

void RateTransposer::RequestInit(bool flag) {
  std::lock_guard<std::mutex> lock(lock_);
  init_requested_ = flag;
  if (flag) changed_ = true;
  LogPrint("[Info] VoiceChanger -- RateTransposer set Init:%d!\n", flag ? 1 : 0);
}

void RateTransposer::SetDynShift(bool flag) {
  std::lock_guard<std::mutex> lock(lock_);
  dyn_requested_ = flag;
  if (flag != kernel_->dyn_shift()) changed_ = true;
  LogPrint("[Info] VoiceChanger -- Transposer set dyn Pitch Shift:%d!\n", flag ? 1 : 0);
}

void RateTransposer::ApplySettings() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!changed_) return;
  if (std::fabs(kernel_->rate() - rate_requested_) > 1e-6) {
    const double rate = rate_requested_;
    kernel_->SetRate(rate);
    // The cutoff is half the lower of the input and output rates, as a fraction of the rate the
    // filter runs at: rate 2 gives 0.25 before the kernel, rate 0.8 gives 0.4 after it.
    anti_alias_->SetCutoff(rate > 1 ? 0.5 / rate : 0.5 * rate);
    LogPrint("[Info] VoiceChanger: RateTransposer set rate:%f\n", rate);
  }
  if (init_requested_ || channels_requested_ != kernel_->channels() ||
      sample_rate_requested_ != kernel_->sample_rate()) {
    // SetChannels also resets the kernel's fractional position, and Clear then drops every frame
    // held in the old format.
    kernel_->SetChannels(channels_requested_);
    input_.SetChannels(channels_requested_);
    mid_.SetChannels(channels_requested_);
    output_.SetChannels(channels_requested_);
    kernel_->set_sample_rate(sample_rate_requested_);
    Clear();
    init_requested_ = false;
    LogPrint("[Info] VoiceChanger: RateTransposer set channel:%d, SR:%d\n", channels_requested_,
             sample_rate_requested_);
  }
  if (dyn_requested_ != kernel_->dyn_shift()) {
    // Toggling the contour restarts it at step 0 and position 0; the anti-alias filter runs only
    // with the contour off.
    kernel_->ResetFract();
    kernel_->set_dyn_shift(dyn_requested_);
    kernel_->reset_contour();
    use_anti_alias_ = !dyn_requested_;
    LogPrint("[Info] VoiceChanger: RateTransposer set dynShift_:%d\n", dyn_requested_ ? 1 : 0);
  }
  changed_ = false;
}

void RateTransposer::Push(const float* samples, int frames) {
  VEXO_DCHECK_RUN_ON(&thread_);
  ApplySettings();
  if (frames <= 0) return;
  input_.Push(samples, frames);
  if (!use_anti_alias_) {
    kernel_->Transpose(output_, input_);
  } else if (kernel_->rate() < 1) {
    // More output than input: resample first, then take out the images.
    kernel_->Transpose(mid_, input_);
    anti_alias_->Evaluate(output_, mid_);
  } else {
    // Less output than input: band-limit first, then resample.
    anti_alias_->Evaluate(mid_, input_);
    kernel_->Transpose(output_, mid_);
  }
}

// Only the FIFOs are cleared; the kernel's fractional position and contour counter are kept.
void RateTransposer::Clear() {
  VEXO_DCHECK_RUN_ON(&thread_);
  input_.Clear();
  mid_.Clear();
  output_.Clear();
}

}  // namespace AVE
