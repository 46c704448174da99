/*
 * Process and ProcessPlanar both follow the same steps. Prepare turns the byte count into n input
 * and m output samples per channel and checks the capacity. SetRates builds the speexdsp states
 * for a new pair of rates. Run then resamples each channel separately. Mono work always uses state
 * 0. State 1 carries only the second channel of stereo-to-stereo, so each channel keeps its own
 * filter history across calls.
 */
#include "comp/audio/resampler.h"

#include <speex/speex_resampler.h>

#include <cstring>

namespace AVE {

struct CResampler::State {
  SpeexResamplerState* speex = nullptr;
};

namespace {

constexpr int kMinRate = 2000;
constexpr int kMaxRate = 192000;

}  // namespace

CResampler::CResampler() = default;

CResampler::~CResampler() {
  for (State*& state : states_) {
    if (state != nullptr && state->speex != nullptr) speex_resampler_destroy(state->speex);
    delete state;
    state = nullptr;
  }
}

int CResampler::SetRates(int in_rate, int out_rate) {
  // The states_[0] check makes the first call build states even though in_rate_ and out_rate_
  // start at 0, which could match nothing valid anyway.
  if (in_rate == in_rate_ && out_rate == out_rate_ && states_[0] != nullptr) return 0;
  if (in_rate < kMinRate || in_rate > kMaxRate || out_rate < kMinRate || out_rate > kMaxRate) {
    return -1;
  }
  // Both new states are made before any old one is touched, so a failed init leaves the current
  // rates and states in use.
  SpeexResamplerState* made[2] = {nullptr, nullptr};
  for (SpeexResamplerState*& speex : made) {
    int error = 0;
    speex = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate),
                                 static_cast<spx_uint32_t>(out_rate), SPEEX_RESAMPLER_QUALITY_VOIP,
                                 &error);
    if (speex == nullptr || error != RESAMPLER_ERR_SUCCESS) {
      for (SpeexResamplerState* other : made) {
        if (other != nullptr) speex_resampler_destroy(other);
      }
      return -1;
    }
  }
  // State objects are created once and kept; only their speexdsp state is swapped when the rates
  // change.
  for (int c = 0; c < 2; ++c) {
    if (states_[c] == nullptr) states_[c] = new State;
    if (states_[c]->speex != nullptr) speex_resampler_destroy(states_[c]->speex);
    states_[c]->speex = made[c];
  }
  in_rate_ = in_rate;
  out_rate_ = out_rate;
  return 0;
}

int CResampler::Run(int channel, const int16_t* in, int n, int16_t* out, int m) {
  State* state = states_[channel];
  if (state == nullptr || state->speex == nullptr) return -1;
  // With equal rates Prepare has already made m equal to n, so a plain copy of n samples fills the
  // output exactly.
  if (in_rate_ == out_rate_) {
    std::memcpy(out, in, static_cast<size_t>(n) * 2);
    return 0;
  }
  spx_uint32_t in_len = static_cast<spx_uint32_t>(n);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(m);
  if (speex_resampler_process_int(state->speex, 0, in, &in_len, out, &out_len) !=
      RESAMPLER_ERR_SUCCESS) {
    return -1;
  }
  // The filter's phase can leave the last sample of a call for the next
  // one; the call still answers m samples.
  const int16_t last = out_len > 0 ? out[out_len - 1] : 0;
  // When speexdsp gives no samples at all, last is 0 and the whole output becomes silence.
  for (spx_uint32_t i = out_len; i < static_cast<spx_uint32_t>(m); ++i) out[i] = last;
  return 0;
}

int CResampler::Prepare(int src_bytes, int in_rate, int in_channels, int* dst_bytes, int out_rate,
                        int out_channels, int* n, int* m) {
  if (dst_bytes == nullptr) return -1;
  if (static_cast<unsigned>(out_rate) > static_cast<unsigned>(kMaxRate) || in_channels < 1 ||
      in_channels > 2 || out_channels < 1 || out_channels > 2 || in_rate <= 0 || src_bytes < 0) {
    return -1;
  }
  *n = src_bytes / (2 * in_channels);
  *m = static_cast<int>(static_cast<int64_t>(out_rate) * *n / in_rate);
  // For example, 1920 bytes of 48000 Hz stereo give n = 1920 / 4 = 480; at 16000 Hz, m = 16000 ×
  // 480 / 48000 = 160, and stereo output needs 160 × 2 × 2 = 640 bytes.
  const int need = *m * 2 * out_channels;
  if (*dst_bytes < need) {
    *dst_bytes = 0;
    return -1;
  }
  // The limit covers both n and m, because the scratch blocks hold either side. 20 ms at 192000 Hz
  // is 3840 samples and just fits.
  if (*n > kScratchSamples || *m > kScratchSamples) {
    *dst_bytes = 0;
    return -1;
  }
  *dst_bytes = need;
  return 0;
}

int CResampler::Process(const int16_t* src, int src_bytes, int in_rate, int in_channels,
                        int16_t* dst, int* dst_bytes, int out_rate, int out_channels) {
  int n = 0;
  int m = 0;
  if (Prepare(src_bytes, in_rate, in_channels, dst_bytes, out_rate, out_channels, &n, &m) != 0) {
    return -1;
  }
  if (SetRates(in_rate, out_rate) != 0) {
    *dst_bytes = 0;
    return -1;
  }
  int result = 0;
  if (in_channels == 1 && out_channels == 1) {
    result = Run(0, src, n, dst, m);
  } else if (in_channels == 2 && out_channels == 1) {
    // The >> 1 average rounds towards minus infinity; the sum is computed in int, so it cannot
    // overflow.
    for (int i = 0; i < n; ++i)
      scratch_a_[i] = static_cast<int16_t>((src[2 * i] + src[2 * i + 1]) >> 1);
    result = Run(0, scratch_a_, n, dst, m);
  } else if (in_channels == 1 && out_channels == 2) {
    // Resamples into scratch first and then writes each output sample to both the left and right
    // slots.
    result = Run(0, src, n, scratch_a_, m);
    for (int i = m - 1; i >= 0; --i) dst[2 * i] = dst[2 * i + 1] = scratch_a_[i];
  } else {
    for (int i = 0; i < n; ++i) {
      scratch_a_[i] = src[2 * i];
      scratch_b_[i] = src[2 * i + 1];
    }
    // Each Run returns 0 or -1, so OR-ing them gives -1 if either channel fails; both still run.
    result = Run(0, scratch_a_, n, scratch_c_, m) | Run(1, scratch_b_, n, scratch_a_, m);
    for (int i = 0; i < m; ++i) {
      dst[2 * i] = scratch_c_[i];
      dst[2 * i + 1] = scratch_a_[i];
    }
  }
  return result;
}

int CResampler::ProcessPlanar(const int16_t* src, int src_bytes, int in_rate, int in_channels,
                              int16_t* dst, int* dst_bytes, int out_rate, int out_channels) {
  if (in_channels != out_channels) {
    if (dst_bytes != nullptr) *dst_bytes = 0;
    return -1;
  }
  int n = 0;
  int m = 0;
  if (Prepare(src_bytes, in_rate, in_channels, dst_bytes, out_rate, out_channels, &n, &m) != 0) {
    return -1;
  }
  if (SetRates(in_rate, out_rate) != 0) {
    *dst_bytes = 0;
    return -1;
  }
  int result = Run(0, src, n, dst, m);
  // In the planar layout, the second channel starts n samples into src and is written m samples
  // into dst.
  if (in_channels == 2) result |= Run(1, src + n, n, dst + m, m);
  return result;
}

}  // namespace AVE
