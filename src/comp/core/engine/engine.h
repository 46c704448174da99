// AVE::CEngine: the media engine's whole public surface, an abstract class
// of 218 operations in fixed slot order (engine_slots.h lists them), and the
// stream notification interface through which the engine reports channel
// and device events. One implementation exists (engine_impl.h); the AV kit
// makes it with CreateEngine and drives it only through this interface:
//   CreateEngine -> Init -> { Start ... Stop }* -> Uninit -> DestroyEngine.
//
// Conventions of the operations: results are 0 for success and -1 for a
// rejected index, state or argument, or the result of the module or
// transport that did the work; every channel index is compared with the
// channel count before use (a negative one is rejected too); booleans are
// one byte; pointers handed in (the notification, callbacks) are not owned
// and must stay alive until replaced or until the engine is destroyed.
//
// Thread rules: the lifecycle and channel operations run on the AV kit's
// main task thread "mt", one at a time; settings may come from any thread
// and are plain stores into the modules. Notifications are raised on the
// module and transport threads that saw the event; the receiver re-posts
// them to its own thread.
#ifndef VEXO_COMP_CORE_ENGINE_ENGINE_H_
#define VEXO_COMP_CORE_ENGINE_ENGINE_H_

#include <cstdint>

#include "comp/core/engine/engine_slots.h"

namespace AVE {

class IAudioDataInOutput;
struct AudioFrame;
class IMediaPlayer;
class IAudioEffectPlayer;
class INetworkProbe;
class INetworkConnectivityProbe;
class IDecodedFrameHook;
class IMediaCaptureFactory;
class IVideoFilterFactory;
// The channel layer's statistics records, filled by CheckPublishState and
// CheckPlayState.
struct PublishStatistics;
struct PlayStatistics;

class CEngine;

// A quality grade as the sink or source reports it.
struct QualityGrade {
  int32_t a;
  int32_t b;
  int32_t c;
  uint8_t d;
};

// A codec error of an encoder (is_publish 1) or a play channel (0).
struct CodecError {
  uint8_t first;
  int32_t second;
  uint8_t is_publish;
  int32_t third;
  uint8_t fourth;
};

// A delayed device restart handed out through OnInvokeTask and run by
// TraceInterruptionInvokeTask. Types: 2 microphone, 3 speaker, 4 camera.
struct InvokeTask {
  int32_t type;
  int32_t delay_ms;
  CEngine* engine;
  int32_t parameter;
};

// Reverb settings: the four-float form, the advanced form, the echo taps.
struct ReverbConfig {
  float room_size;
  float dry_wet_ratio;
  float reverberance;
  float damping;
};
struct AdvancedReverbConfig {
  float room_size;
  float pre_delay;
  float reverberance;
  float hf_damping;
  float tone_low;
  float tone_high;
  float wet_gain;
  float dry_gain;
  float stereo_width;
  bool wet_only;
};
struct ReverbEchoConfig {
  int32_t count;
  float in_gain;
  float out_gain;
  int32_t delays[7];
  float decays[7];
};

// A recording's status.
struct MuxerStatus {
  const char* path;
  int32_t time_ms;
  int32_t file_size;
};

// The format of an external processing hook: a value passed on unread,
// sample rate, channels, samples per call.
struct ProcessFormat {
  int32_t reserved;
  int32_t sample_rate;
  int32_t channels;
  int32_t samples;
};

class CEngine {
 public:
  using INetworkProbe = AVE::INetworkProbe;

  // The receiver of the engine's events, in slot order. The video
  // operations (4-7, 10, 15, 18) are never raised by this build.
  class IStreamNotify {
   public:
    virtual void OnPublishSuccess(const char* url, int value1, int value2, int index) = 0;
    virtual void OnPublishError(const char* url, int error, int value1, int index, int value2,
                                int value3) = 0;
    virtual void OnPlaySuccess(int index, const char* url, int value1, int value2) = 0;
    virtual void OnPlayError(int index, const char* url, int error, int value1, int value2,
                             int value3) = 0;
    virtual void OnVideoSizeChanged(int index, int width, int height) = 0;
    virtual void OnPreviewSnapshot(int index, void* image) = 0;
    virtual void OnRenderSnapshot(int index, void* image) = 0;
    virtual void OnCaptureVideoSize(int index, int width, int height) = 0;
    virtual void OnDeviceError(int channel, const char* device_name, int error) = 0;
    virtual void OnAudioRouteChanged(int route) = 0;
    virtual void OnVideoPlayBreak(int index, int value) = 0;
    virtual void OnPlayReserved11(int index, int value1, int value2) = 0;
    virtual void OnPlayReserved12(int index, int value1, int value2) = 0;
    virtual void OnHTTPRedirect(int index, int value1, int value2, int value3) = 0;
    virtual void OnPlayChannelNotice(int index, int64_t* value, void* channel) = 0;
    virtual void OnRemoteCamOperation(int index, int value1, int value2) = 0;
    virtual void OnRemoteMicOperation(int index, int value1, int value2) = 0;
    virtual void OnRemoteSpeakerOperation(int index, int value1, int value2) = 0;
    virtual void OnLocalCamOperation(int index, int value) = 0;
    virtual void OnPublishQualityGradeUpdate(const QualityGrade* grade, int index) = 0;
    virtual void OnPlayQualityGradeUpdate(const QualityGrade* grade, int index) = 0;
    virtual void OnPublishQualityElectionEnd(int value1, int value2) = 0;
    virtual void OnPlayQualityElectionEnd(int value1, int value2) = 0;
    virtual void OnPublishTraceEvent(int event, int code, int64_t value) = 0;
    virtual void OnPlayTraceEvent(int event, int code, int64_t value) = 0;
    virtual void OnInvokeTask(const InvokeTask* task) = 0;
    virtual void OnCodecError(const CodecError* error, int value) = 0;
    virtual void OnFreeThroughput(int figure) = 0;

   protected:
    virtual ~IStreamNotify() = default;
  };

  // Callback interfaces of the application hooks.
  class CAuxCallback2;
  class CAudioRecordCallback;
  class CAudioDeviceLatencyCallback;
  class CMuxerCallback;
  // Auxiliary pull, first form: (buffer, in/out length, rate, channels and a
  // fourth request field). engine_hooks.h defines the callback interfaces.
  using AuxCallback = void (*)(unsigned char* data, int* length, int* sample_rate, int* channels,
                               int* extra);
  // Play audio data: (user data, play index, frame).
  using AudioDataCallback = void (*)(void* user_data, int index, const AudioFrame* frame);
  // Media side information: (play index, data, length); second form adds the header.
  using MediaSideCallback = void (*)(int index, const unsigned char* data, int length);
  using MediaSideCallback2 = void (*)(int index, const unsigned char* payload, int length,
                                      uint32_t header);
  // Muxer path: (publish index, file path).
  using MuxerPathCallback = void (*)(int index, const char* path);
  // Mixed-play-stream volumes and real-time sequential data: three values.
  using VolumesCallback = void (*)(int value1, const void* value2, int value3);
  using SequentialDataCallback = void (*)(int value1, const void* value2, int value3);
  // External processing: (input frame, output frame); post-processing adds
  // the stream name (null for the mixed output).
  using AudioProcessCallback = void (*)(const AudioFrame* in, AudioFrame* out);
  using AudioPostProcessCallback = void (*)(const char* stream, const AudioFrame* in,
                                            AudioFrame* out);

#define VEXO_ENGINE_DECLARE_SLOT(slot, ret, name, params, kind, value) virtual ret name params = 0;
  VEXO_ENGINE_SLOTS(VEXO_ENGINE_DECLARE_SLOT)
#undef VEXO_ENGINE_DECLARE_SLOT

 protected:
  virtual ~CEngine() = default;
};

// A new engine, created but not initialised (logs its creation and its
// graph); null when it cannot be made.
CEngine* CreateEngine();
// Destroys an engine made by CreateEngine; a null engine only logs. The
// caller has stopped and uninitialised it.
void DestroyEngine(CEngine* engine);

// Process-wide settings, usable before an engine exists; read at each Start.
// Publish channel 0 captures from the external device.
void SetExternalDeviceFlag(bool external);
// The source of publish channel 1: 0 a copy of the main channel, 2 a media
// player, anything else (-1 included) external capture.
void SetAudioSrcForAuxiliaryPublishChannel(int source);
// Registers a media capture factory or a video filter factory for a publish
// channel (null clears the slot); the engine grows the tables to its
// publish channel count when it is created.
void SetMediaCaptureFactory(int channel, IMediaCaptureFactory* factory);
void SetVideoFilterFactory(int channel, IVideoFilterFactory* factory);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_ENGINE_H_
