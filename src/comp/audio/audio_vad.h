// CAudioVad: decides per audio frame whether it carries voice. A frame is
// brought to 8000 Hz mono (used unchanged when it already is) and handed to
// the voice activity detector of webrtc-audio-processing (vad_kernels.h).
// Results: 0 no voice, 100 voice; a frame the detector refuses (it takes
// 10, 20 or 30 ms only) counts as voice after the warning
// "[WARN] vad -- process error: %d\n". The last result starts at 100.
//
// IAudioVad is the two-operation detector the engine hands to the media
// services: Reset, and Update (bytes, length in bytes, rate, channels)
// giving 1 for voice and 0 otherwise. CreateAudioVad makes one with
// aggressiveness mode 0 (the pipeline's own detectors use mode 1).
//
// Thread rule: not thread-safe; each owner calls its detector from its own
// processing thread, one call at a time.
#ifndef VEXO_COMP_AUDIO_AUDIO_VAD_H_
#define VEXO_COMP_AUDIO_AUDIO_VAD_H_

#include <cstdint>

#include "comp/audio/resampler.h"

struct WebRtcVadInst;

namespace AVE {

class IAudioVad {
 public:
  // The last result back to 100 and the detector started afresh.
  virtual void Reset() = 0;
  // 1 when the frame carries voice, else 0.
  virtual int Update(const void* data, int length, int sample_rate, int channels) = 0;
  virtual ~IAudioVad() = default;
};

class CAudioVad : public IAudioVad {
 public:
  // Creates and initialises the detector (none when the library failed its
  // start-up check), mode 1, last result 100.
  CAudioVad();
  ~CAudioVad() override;
  CAudioVad(const CAudioVad&) = delete;
  CAudioVad& operator=(const CAudioVad&) = delete;

  void ResetResult() { last_result_ = 100; }
  // Passes the mode (0-3) to the detector when there is one. 0.
  int SetMode(int mode);
  // `previous` (when given) receives the last result first; returns the new
  // one (0 or 100), which becomes the last result.
  int Process(const int16_t* samples, int bytes, int rate, int channels, int* previous);

  // IAudioVad.
  void Reset() override;
  int Update(const void* data, int length, int sample_rate, int channels) override;

  int last_result() const { return last_result_; }
  bool has_detector() const { return detector_ != nullptr; }

  // Whether the library's detector behaves as declared (checked once per
  // process, on first use).
  static bool VadKernelsAgree();

 private:
  WebRtcVadInst* detector_ = nullptr;
  int last_result_ = 100;
  CResampler resampler_;
  int16_t scratch_[320];
};

// A detector for the media services: mode 0, last result 100. Null when it
// cannot be made (allocation, or a library that failed its check). The
// caller owns and deletes it.
IAudioVad* CreateAudioVad();

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_AUDIO_VAD_H_
