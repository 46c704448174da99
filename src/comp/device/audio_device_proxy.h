// CAudioDeviceProxy (module "ADevProxy"): the sound card in a channel's
// module graph. It keeps every device setting the engine makes, creates the
// real device at Initialize (the sound-card device for kind 0, the external
// device for other kinds) and replays the settings onto it, and runs every
// device operation on its own task queue "ADeviceProxy", one at a time, in
// order. The graph's ports pass through to the device, so audio flows
// between the device's threads and the neighbouring modules directly; only
// the input port's forwarders run on the caller's thread (the engine tick).
//
// Thread rules: the engine's operations (setters, Initialize, Start, Stop,
// Uninit) come from one engine thread at a time; the settings are written
// by that caller. Device operations run on the "ADeviceProxy" worker. The
// device's own threads call the request hook. A synchronous call is never
// made from the worker itself. The application calls the external device's
// in/out object on its own threads (audio_data_in_output.h).
#ifndef VEXO_COMP_DEVICE_AUDIO_DEVICE_PROXY_H_
#define VEXO_COMP_DEVICE_AUDIO_DEVICE_PROXY_H_

#include <cstdint>

#include "comp/core/engine_callback.h"
#include "comp/core/module_base.h"
#include "comp/core/task_queue.h"
#include "comp/device/audio_data_in_output.h"
#include "comp/device/device.h"

namespace AVE {

class CCaptureClock;
class CEngineContext;

// (context, channel index, device, device kind).
using DeviceCreatedCallback = CallbackOf<int, int, CDevice*, int>;
// (context, channel index, a, b).
using DeviceReleasedCallback = CallbackOf<int, int, int, int>;

// A new device for `class_name`: "CAudioDeviceExtxxx" names the external
// device, anything else the sound-card device of the backend switch. Null
// when none can be made.
CDevice* CreateAudioDevice(const char* class_name);

// Tests replace the factory (null: back to the built-in one); returns the
// previous one. Not while a proxy is initialising.
using AudioDeviceFactory = CDevice* (*)(const char* class_name);
AudioDeviceFactory SetAudioDeviceFactory(AudioDeviceFactory factory);

class CAudioDeviceProxy : public CModuleBase {
 public:
  CAudioDeviceProxy();
  // Stops the queue. Uninit must have released the device.
  ~CAudioDeviceProxy() override;

  int Create() override;
  int AttachContext(CEngineContext* context) override;
  // Forwarders to the device's input port (any index).
  ModulePort GetInputPort(int input) override;
  // Outputs 0-3; -1 for another index.
  int Connect(int output, const ModulePort* peer) override;
  // Creates the device, replays the settings and starts the queue; with
  // device kind -1 nothing. 0.
  int Initialize() override;
  // Posts the device's Start. 0.
  int Start() override;
  // Clears the paused state; runs the device's Stop and waits for it. 0.
  int Stop() override;
  // Calls the released callback, destroys the device on the worker and
  // stops the queue. 0.
  int Uninit() override;
  void OnEvent(int code, int64_t value1, int64_t value2) override;
  virtual void SetDeviceTraceCallback(DeviceTraceCallback callback);

  // Set by the engine before Initialize.
  void SetDeviceKind(int kind) { kind_ = kind; }
  void SetChannelIndex(int index) { channel_index_ = index; }
  void SetCaptureClock(CCaptureClock* clock) { capture_clock_ = clock; }
  void SetDeviceErrorCallback(DeviceErrorCallback callback) { error_callback_ = callback; }
  void SetAudioRouteCallback(AudioRouteCallback callback) { route_callback_ = callback; }
  void SetPrepCallback(PrepCallback callback) { prep_callback_ = callback; }
  void SetDeviceStartedCallback(DeviceStartedCallback callback) { started_callback_ = callback; }
  void SetCaptureVolumeCallback(CaptureVolumeCallback callback) { volume_callback_ = callback; }
  void SetCaptureVolumeQuery(CaptureVolumeQuery query) { volume_query_ = query; }
  void SetSysPlayoutCallback(SysPlayoutCallback callback);
  void SetDeviceCreatedCallback(DeviceCreatedCallback callback) { created_callback_ = callback; }
  void SetDeviceReleasedCallback(DeviceReleasedCallback callback) { released_callback_ = callback; }
  // The two pass-through values of the released callback.
  void SetReleaseArguments(int a, int b) {
    release_a_ = a;
    release_b_ = b;
  }

  // Engine operations: each stores its setting, then, with a device, posts
  // the device operation (returning at once unless said otherwise).
  // Kind 1 capture, 0 render; an empty or null id selects the default.
  int SetAudioDevice(int kind, const char* id);
  int EnableMicDevice(bool enable);
  int EnableSpk(bool enable);
  int SetSpeakerPhoneOn(bool on);
  int MuteMic(bool mute);
  int EnableLoopback(bool on);
  int SetLoopbackVolume(int volume);
  int EnableCaptureStereo(int value);
  int MixSysPlayoutWithProperty(bool on, int property);
  int SetSystemPlayoutVolume(int q13);
  int OnAudioDefaultDevStateChanged(int kind, const char* id, int role);
  // A null id posts nothing.
  int OnAudioDevStateChanged(int kind, const char* id, int reason);
  // Waits for the device's Pause.
  int PauseModule();
  int ResumeModule();
  // Waits and returns the device's result (0 without a device).
  int SetAudioDeviceMode(int value);
  int QueryAudioDevice();
  // Waits until the device has written a heap copy of the id to *out
  // (freeing what *out held). Without a device: 0, *out untouched.
  int GetCurrentAudioDevice(int kind, char** out);
  // Bit 3 records the system playout in mode 2, else bit 4 in mode 1.
  int EnableAudioRecord(int mask);
  // 2 restarts the microphone, 3 the speaker.
  int TraceInterruptionInvokeTask(int type);
  int OnPublishBegin();
  int OnPublishEnd();
  // The channel checks' device calls, each run on the worker while the
  // caller waits; without a device nothing runs (0, *out untouched; the
  // render volume -2).
  int SetCaptureLevel(float level);
  int GetCaptureFps(DeviceFps* out);
  int GetRenderFps(DeviceFps* out);
  float GetRenderVolume();

  // The application's side of the external device: bound to the device
  // while one exists (kinds other than 0), remembering start requests
  // before that. Any thread.
  CAudioDataInOutput* GetAudioDataInOutput() { return &in_out_; }

  CDevice* device() const { return device_; }
  int kind() const { return kind_; }
  bool started() const { return started_; }
  CTaskQueue& queue() { return queue_; }

 private:
  // Posts fn(device, args...) on the worker, or runs nothing without a
  // device; `wait` waits for it and returns its result.
  template <typename... Params, typename... Args>
  int Forward(bool wait, int (*fn)(CAudioDeviceProxy*, Params...), Args&&... args) {
    if (device_ == nullptr) return 0;
    if (wait) return queue_.SendCall(this, fn, std::forward<Args>(args)...);
    queue_.PostCall(this, fn, std::forward<Args>(args)...);
    return 0;
  }

  static int RequestHook(void* self, int a, int b);
  static int PushForward(void* self, CDataBufferImpl* buffer);
  static int FormatForward(void* self, const MediaFormat* format);
  static int ControlForward(void* self, const ModuleControl* control);
  // Replays the settings onto a new device (caller's thread).
  void ConfigureDevice();

  ModulePort outputs_[4];
  ModulePort device_input_;
  CEngineContext* context_ = nullptr;
  CDevice* device_ = nullptr;
  bool started_ = false;
  int kind_ = -1;

  // Settings replayed onto a new device.
  int device_mode_ = 1;
  char* render_id_ = nullptr;
  char* capture_id_ = nullptr;
  int capture_stereo_ = 0;
  bool loopback_ = false;
  int loopback_volume_ = 60;
  bool speakerphone_ = true;
  bool running_ = true;
  bool capture_muted_ = false;
  bool speaker_disabled_ = false;
  bool mic_disabled_ = false;
  int channel_index_ = 0;
  CCaptureClock* capture_clock_ = nullptr;
  DeviceErrorCallback error_callback_;
  AudioRouteCallback route_callback_;
  PrepCallback prep_callback_;
  DeviceStartedCallback started_callback_;
  DeviceTraceCallback trace_callback_;
  CaptureVolumeCallback volume_callback_;
  CaptureVolumeQuery volume_query_;
  bool mix_sys_playout_ = false;
  int mix_property_ = 0;
  int16_t sys_playout_gain_ = 8191;
  int record_mode_ = 0;
  SysPlayoutCallback sysplay_callback_;

  DeviceCreatedCallback created_callback_;
  DeviceReleasedCallback released_callback_;
  int release_a_ = 0;
  int release_b_ = 0;
  CAudioDataInOutput in_out_;
  CTaskQueue queue_;
};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_AUDIO_DEVICE_PROXY_H_
