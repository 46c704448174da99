// Helpers of the voice stage tests: feeding a stage in blocks of given
// sizes and reading all it produced, and conversions between the stages'
// float samples and the 16-bit PCM that the audio measures read.
#ifndef VEXO_TESTS_COMP_DSP_VOICE_VOICE_TEST_UTIL_H_
#define VEXO_TESTS_COMP_DSP_VOICE_VOICE_TEST_UTIL_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "comp/dsp/voice/fifo_sample_buffer.h"

namespace vexo::test::voice {

inline std::vector<float> ToFloat(std::span<const double> x) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(std::round(x[i]));
  return out;
}

inline std::vector<int16_t> ToPcm(std::span<const float> x) {
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = std::round(x[i]);
    out[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
  return out;
}

// One channel of interleaved frames.
inline std::vector<float> Channel(std::span<const float> x, int channels, int channel) {
  std::vector<float> out;
  for (size_t i = channel; i < x.size(); i += channels) out.push_back(x[i]);
  return out;
}

// Pushes `input` (interleaved) into `stage` in blocks whose frame counts
// cycle through `blocks`, pulling everything after each push; returns all
// frames pulled.
inline std::vector<float> Feed(AVE::FIFOSamplePipe& stage, std::span<const float> input,
                               int channels, std::span<const int> blocks) {
  std::vector<float> out;
  const int frames = static_cast<int>(input.size()) / channels;
  size_t b = 0;
  for (int at = 0; at < frames;) {
    const int n = std::min(blocks[b++ % blocks.size()], frames - at);
    stage.Push(input.data() + static_cast<size_t>(at) * channels, n);
    at += n;
    const int ready = stage.Count();
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(ready) * channels);
    stage.Pull(out.data() + old, ready);
  }
  return out;
}

}  // namespace vexo::test::voice

#endif  // VEXO_TESTS_COMP_DSP_VOICE_VOICE_TEST_UTIL_H_
