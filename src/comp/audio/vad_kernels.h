// The voice activity detector of webrtc-audio-processing that CAudioVad
// calls. The library exports it but installs no header, so it is declared
// here; audio_vad.cc checks it once per process (VadKernelsAgree) before the
// first detector is made, as the FFT object does with its kernels.
//
// WebRtcVad_Create () -> a new instance (malloc), or null; WebRtcVad_Free
// frees it. WebRtcVad_Init sets it up with aggressiveness mode 0 (0, or -1
// for a null instance). WebRtcVad_set_mode (0-3): 0, or -1 for another mode
// or an instance not initialised. WebRtcVad_Process (instance, rate, samples,
// count): 1 voice, 0 no voice, -1 when the rate is not 8000, 16000, 32000 or
// 48000 Hz or the count is not 10, 20 or 30 ms of it.
//
// Threads: an instance touches only its own state; one caller at a time.
#ifndef VEXO_COMP_AUDIO_VAD_KERNELS_H_
#define VEXO_COMP_AUDIO_VAD_KERNELS_H_

#include <cstddef>
#include <cstdint>

extern "C" {
struct WebRtcVadInst;
WebRtcVadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* audio_frame,
                      size_t frame_length);
}

#endif  // VEXO_COMP_AUDIO_VAD_KERNELS_H_
