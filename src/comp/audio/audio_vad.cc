/*
 * Classifies 16-bit PCM frames as voice or not with the WebRTC voice activity detector. That
 * detector runs only at 8000 Hz mono, so other input goes through the resampler into a fixed
 * scratch buffer first. A one-time check of the library's behaviour decides whether any detector
 * is created, and without one every frame counts as voice. Process keeps the last result, Update
 * maps it to 1 or 0, and CreateAudioVad returns only instances that own a detector.
 */
#include "comp/audio/audio_vad.h"

#include <mutex>
#include <new>

#include "comp/audio/vad_kernels.h"
#include "comp/core/engine_log.h"

namespace AVE {

namespace {

constexpr int kVadRate = 8000;

// Probes the detector with known inputs: mode 3 is accepted and mode 4 refused; 80 and 240 samples
// at 8000 Hz (10 and 30 ms) are accepted and give no voice for silence; 120 samples (15 ms) and an
// 11025 Hz rate are refused.
bool CheckVadKernels() {
  WebRtcVadInst* vad = WebRtcVad_Create();
  if (vad == nullptr) return false;
  int16_t silence[240] = {};
  const bool agree = WebRtcVad_Init(vad) == 0 && WebRtcVad_set_mode(vad, 3) == 0 &&
                     WebRtcVad_set_mode(vad, 4) == -1 &&
                     WebRtcVad_Process(vad, kVadRate, silence, 80) == 0 &&
                     WebRtcVad_Process(vad, kVadRate, silence, 240) == 0 &&
                     WebRtcVad_Process(vad, kVadRate, silence, 120) == -1 &&
                     WebRtcVad_Process(vad, 11025, silence, 110) == -1;
  WebRtcVad_Free(vad);
  return agree;
}

}  // namespace

bool CAudioVad::VadKernelsAgree() {
  // A function-local static, so the probe runs once per process, on the first call.
  static const bool agree = CheckVadKernels();
  return agree;
}

CAudioVad::CAudioVad() {
  if (!VadKernelsAgree()) return;
  detector_ = WebRtcVad_Create();
  if (detector_ == nullptr) return;
  WebRtcVad_Init(detector_);
  WebRtcVad_set_mode(detector_, 1);
}

CAudioVad::~CAudioVad() {
  if (detector_ != nullptr) WebRtcVad_Free(detector_);
}

int CAudioVad::SetMode(int mode) {
  if (detector_ != nullptr) WebRtcVad_set_mode(detector_, mode);
  return 0;
}

int CAudioVad::Process(const int16_t* samples, int bytes, int rate, int channels, int* previous) {
  if (previous != nullptr) *previous = last_result_;
  const int16_t* data = samples;
  // Example: 10 ms at 8000 Hz mono is 160 bytes, so count is 80.
  int count = bytes > 0 ? bytes / 2 : 0;
  if (rate != kVadRate || channels != 1) {
    // scratch_ holds 320 samples (640 bytes). A null input or a failed resample leaves count 0,
    // and the detector then gets an empty frame.
    int out_bytes = static_cast<int>(sizeof(scratch_));
    if (samples == nullptr ||
        resampler_.Process(samples, bytes, rate, channels, scratch_, &out_bytes, kVadRate, 1) != 0) {
      out_bytes = 0;
    }
    data = scratch_;
    count = out_bytes / 2;
  }
  int result = -1;
  if (detector_ != nullptr && data != nullptr) {
    result = WebRtcVad_Process(detector_, kVadRate, data, static_cast<size_t>(count));
  }
  // Only a clear 0 means no voice; 1, an error result or a missing detector all give 100.
  if (result == 0) {
    last_result_ = 0;
  } else {
    if (result != 1) LogPrint("[WARN] vad -- process error: %d\n", result);
    last_result_ = 100;
  }
  return last_result_;
}

void CAudioVad::Reset() {
  last_result_ = 100;
  if (detector_ != nullptr) WebRtcVad_Init(detector_);
}

int CAudioVad::Update(const void* data, int length, int sample_rate, int channels) {
  return Process(static_cast<const int16_t*>(data), length, sample_rate, channels, nullptr) != 0
             ? 1
             : 0;
}

IAudioVad* CreateAudioVad() {
  auto* vad = new (std::nothrow) CAudioVad();
  if (vad == nullptr) return nullptr;
  if (!vad->has_detector()) {
    delete vad;
    return nullptr;
  }
  // The media services' detector is the least aggressive one.
  vad->SetMode(0);
  return vad;
}

}  // namespace AVE
