// The application's side of the external audio device: the frame record it
// pushes and pulls (AudioFrame), the interface it calls (IAudioDataInOutput)
// and the object behind that interface (CAudioDataInOutput), which the
// device proxy embeds and binds to its external device once that device is
// initialised. Start and stop requests made before a device is bound are
// remembered and replayed at binding.
//
// Thread rule: any application thread may call the interface. Capture
// calls run under the capture lock, pulls under the render lock and
// reference pushes under the reference lock; BindDevice (the proxy's worker)
// takes all three, in the order capture, render, reference. No lock is held
// by the caller when it enters.
#ifndef VEXO_COMP_DEVICE_AUDIO_DATA_IN_OUTPUT_H_
#define VEXO_COMP_DEVICE_AUDIO_DATA_IN_OUTPUT_H_

#include <cstdint>

#include "comp/core/ref_obj.h"

namespace AVE {

class CAudioDeviceExtxxx;

// Frame types of AudioFrame::frameType.
enum AudioFrameType : int32_t {
  kFrameTypePcm = 0x1001,        // 16-bit PCM of any length
  kFrameTypePcm10ms = 0x1002,    // 16-bit PCM of exactly 10 ms
  kFrameTypeAacStream = 0x1003,  // AAC access units after their configuration
  kFrameTypeEncoded = 0x100A,    // a stream of the codec with that media code
};

// One frame crossing the interface; the bytes belong to the application.
struct AudioFrame {
  int32_t frameType;
  int32_t samples;  // per channel (AAC: per access unit)
  int32_t bytesPerSample;
  int32_t channels;
  int32_t sampleRate;
  double timeStamp;
  int32_t configLength;  // AAC: configuration bytes at the buffer's start
  int32_t bufferLength;  // bytes at `buffer`
  uint8_t* buffer;
};

class IAudioDataInOutput {
 public:
  virtual void StartCapture() = 0;
  virtual void StopCapture() = 0;
  virtual void StartRender() = 0;
  virtual void StopRender() = 0;
  // Pushes captured audio; false when refused.
  virtual bool OnRecordAudioFrame(AudioFrame* frame) = 0;
  // Fills `frame` (samples, channels and rate given, buffer and its length
  // the application's) with the audio to play; false when refused.
  virtual bool OnPlaybackAudioFrame(AudioFrame* frame) = 0;
  // Pushes the audio that was actually played (the echo reference).
  virtual void OnReferenceAudioFrame(AudioFrame* frame) = 0;
  virtual ~IAudioDataInOutput() = default;
};

class CAudioDataInOutput final : public IAudioDataInOutput {
 public:
  CAudioDataInOutput() = default;
  ~CAudioDataInOutput() override = default;
  CAudioDataInOutput(const CAudioDataInOutput&) = delete;
  CAudioDataInOutput& operator=(const CAudioDataInOutput&) = delete;

  // Binds `device` (null unbinds); a bound device gets the wanted start
  // render, then the wanted start capture.
  void BindDevice(CAudioDeviceExtxxx* device);

  void StartCapture() override;
  void StopCapture() override;
  void StartRender() override;
  void StopRender() override;
  // False without a device.
  bool OnRecordAudioFrame(AudioFrame* frame) override;
  bool OnPlaybackAudioFrame(AudioFrame* frame) override;
  void OnReferenceAudioFrame(AudioFrame* frame) override;

 private:
  CCritSec capture_lock_;
  CCritSec render_lock_;
  CCritSec reference_lock_;
  bool capture_wanted_ = false;  // under capture_lock_
  bool render_wanted_ = false;   // under render_lock_
  CAudioDeviceExtxxx* device_ = nullptr;
};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_AUDIO_DATA_IN_OUTPUT_H_
