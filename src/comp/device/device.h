// CDevice: the interface of every engine audio device, a pipeline module
// (name "dev") with device operations for selection, volumes, stereo,
// system-playout capture, state changes and restarts. Implementations: the
// sound-card device (CDeviceImpl, device_impl.h) and the devices fed by the
// application or other backends. This class gives each operation's default
// (a stub result where a device does not support it).
//
// Outputs: 0 captured audio (10 ms frames at the mix format; its format call
// announces the capture format, its control call receives the device state
// events 9 capture active, 10 capture inactive, 11 render active, 12 render
// inactive); 1 the echo reference of each captured frame; 2 every render
// input frame as received, with the render input format; 3 not connected.
//
// Kinds: 1 capture, 0 render, 2 loopback.
//
// Thread rule: the device proxy creates the device and is the only caller of
// its operations, one at a time on its worker (checked in debug builds);
// the render input port runs on the engine tick. The callbacks set here are
// called from the device's own threads as each operation says.
#ifndef VEXO_COMP_DEVICE_DEVICE_H_
#define VEXO_COMP_DEVICE_DEVICE_H_

#include <atomic>
#include <cstdint>

#include "comp/core/engine_callback.h"
#include "comp/core/engine_timer.h"
#include "comp/core/module_base.h"
#include "platform/thread_check.h"

namespace AVE {

class CCaptureClock;
class CAudioLoopbackQueue;
class CDataBufferImpl;

// Device kinds of the operations that take one.
enum DeviceKind : int { kDeviceRender = 0, kDeviceCapture = 1, kDeviceLoopback = 2 };

// Device state event codes (output 0's control call).
enum DeviceEventCode : int {
  kEventCaptureActive = 9,
  kEventCaptureInactive = 10,
  kEventRenderActive = 11,
  kEventRenderInactive = 12,
};

// (context, text, code, 0).
using DeviceErrorCallback = CallbackOf<int, const char*, int, int>;
// (context, route code).
using AudioRouteCallback = CallbackOf<int, int>;
// (context, suggestion to enable pre-processing).
using PrepCallback = CallbackOf<int, int>;
// (context, 0, side: 0 capture, 1 render, 0).
using DeviceStartedCallback = CallbackOf<int, int, int, int>;
// (context, 1 capture or 0 render).
using DeviceTraceCallback = CallbackOf<int, int>;
// (context, capture endpoint volume 0.0-1.0).
using CaptureVolumeCallback = CallbackOf<int, float>;
// (context, in/out volume): 0 with the wanted volume written, else nothing.
using CaptureVolumeQuery = CallbackOf<int, float*>;
// (context, a buffer of system playout at the mix format).
using SysPlayoutCallback = CallbackOf<int, CDataBufferImpl*>;
// (context, two integers): the proxy's request hook.
using DeviceRequestHook = CallbackOf<int, int, int>;

// The state record of a device side: owner state (1 in use, 3 otherwise),
// device state (0 started, 1 first data, 3 stopped, -1 failed) and the last
// event code sent on that side (sent once per change).
struct DeviceSideState {
  int owner_state = 3;
  int device_state = 3;
  int last_event = -1;
};

struct DeviceFps {
  uint32_t frames;
  double fps;
};

class CDevice : public CModuleBase {
 public:
  // Reads "audio_loopback_after_prep" (default false).
  CDevice();
  // Stops both watchdog timers.
  ~CDevice() override;

  // Stores outputs 0-3; -1 for another output.
  int Connect(int output, const ModulePort* peer) override;
  // Stops the watchdog timers.
  int Stop() override;

  // Stores the property bits (bit 0: the device has a capture side).
  virtual int SetProperty(int bits);
  virtual int SetDeviceMode(int value);    // 0
  virtual int SetSpeakerPhoneOn(bool on);  // 0
  virtual int SetCaptureClock(CCaptureClock* clock);
  virtual int OnPublishBegin();                                     // 0
  virtual int OnPublishEnd();                                       // 0
  virtual int MixSysPlayout(bool on, int property);                 // -1
  virtual int RecordSysPlayout(int mode);                           // -1
  virtual int SetSysPlayoutGain(int q13);                           // -1
  virtual void SetSysPlayoutCallback(SysPlayoutCallback callback);  // nothing
  // Watchdog tick; nothing.
  virtual void OnWatchdog();
  virtual int OnAudioDefaultDevStateChanged(int kind);  // -1
  void SetDeviceErrorCallback(DeviceErrorCallback callback) { error_callback_ = callback; }
  void SetAudioRouteCallback(AudioRouteCallback callback) { route_callback_ = callback; }
  void SetDeviceStartedCallback(DeviceStartedCallback callback) { started_callback_ = callback; }
  void SetDeviceTraceCallback(DeviceTraceCallback callback) { trace_callback_ = callback; }
  // `id` (malloc'ed, may be null) passes to the device, which frees it. -1.
  virtual int OnAudioDevStateChanged(int kind, char* id, int reason);
  virtual int Pause();   // -1
  virtual int Resume();  // -1
  // Stores the flag and re-notifies the capture (render) state.
  virtual int SetCaptureMute(bool mute);
  virtual int DisableSpeaker(bool off);
  virtual int DisableMicDevice(bool off);                                 // nothing
  virtual void SetCaptureVolumeCallback(CaptureVolumeCallback callback);  // nothing
  virtual void SetCaptureVolumeQuery(CaptureVolumeQuery query);           // nothing
  virtual int EnableCaptureStereo(int value);                             // stores
  virtual CAudioLoopbackQueue* GetLoopbackQueue();                        // null
  virtual int EnableLoopback(bool on);                                    // -1
  virtual int SetLoopbackVolume(int volume);                              // -1
  virtual int EnableLowerCaptureSampleRate(bool on);                      // -1
  virtual int EnforceLoopbackInSync(bool on);                             // -1
  // `id` (malloc'ed, may be null) passes to the device. Base: frees it, -1.
  virtual int SetCaptureDevice(char* id);
  virtual int SetRenderDevice(char* id);
  void SetPrepCallback(PrepCallback callback) { prep_callback_ = callback; }
  // {frames counted, frames per second} of that side, measured over windows
  // of at least a second; a capture window without frames raises OnEvent(0),
  // a render one OnEvent(1), and a live capture window of channel 0 OnEvent(2).
  // 0.
  virtual int GetCaptureFps(DeviceFps* out);
  virtual int GetRenderFps(DeviceFps* out);
  virtual int RestartDevice(int kind);        // 0
  virtual void SetCaptureLevel(float level);  // nothing
  virtual float GetRenderVolume();            // -2.0
  void SetChannelIndex(int index) { channel_index_ = index; }
  virtual int QueryDevice();             // -1
  virtual bool CaptureWatchdogWanted();  // false
  virtual bool RenderWatchdogWanted();   // false
  void SetRequestHook(DeviceRequestHook hook) { request_hook_ = hook; }
  // A request the proxy forwards from the hook. 0.
  virtual int OnRequest(int a, int b);
  // Kind 1 capture, 0 render: a new copy (malloc) of the selected id in
  // *out, freeing what *out held. Base: 0 and nothing written.
  virtual int GetDeviceId(int kind, char** out);

  // The device proxy sets a new device up on its caller's thread, then hands
  // it to its worker: the next thread that calls an operation owns it.
  void HandOverToWorker() { worker_.Detach(); }

  int property_bits() const { return property_bits_; }
  int channel_index() const { return channel_index_; }

 protected:
  bool HasCaptureSide() const { return (property_bits_ & 1) != 0; }
  // Re-sends the state of a side (the state notification of the device).
  virtual void NotifyCaptureState() {}
  virtual void NotifyRenderState() {}
  // Sends {code, detail} on output 0's control call unless `code` is the last
  // one sent on that side. The caller holds its state lock.
  void SendStateEvent(DeviceSideState* side, int code, int64_t detail);
  // The render side's event for its states (the same on every device): sent
  // while the side is in use and render events are enabled.
  void SendRenderState(DeviceSideState* side);
  // Frame-rate windows: the loops count frames (any thread), the worker
  // measures.
  void CountFrame(bool capture);
  int MeasureFps(bool capture, DeviceFps* out);
  // The next counted frame starts a new window.
  void ResetFpsWindow(bool capture);

  ModulePort outputs_[4];
  CCaptureClock* capture_clock_ = nullptr;
  DeviceErrorCallback error_callback_;
  AudioRouteCallback route_callback_;
  bool loopback_after_prep_ = false;
  bool announce_capture_format_ = false;
  int capture_stereo_ = 0;
  PrepCallback prep_callback_;
  CTimer capture_watchdog_{"CTimerTrace"};
  CTimer render_watchdog_{"CTimerTrace"};
  struct FpsCounter {
    std::atomic<uint32_t> frames{0};
    std::atomic<uint32_t> last_time{0};
    uint32_t last_frames = 0;
    double fps = 0;
  };
  FpsCounter capture_count_;
  FpsCounter render_count_;
  DeviceStartedCallback started_callback_;
  DeviceTraceCallback trace_callback_;
  bool capture_muted_ = false;
  bool speaker_disabled_ = false;
  DeviceRequestHook request_hook_;
  bool capture_events_enabled_ = true;
  bool render_events_enabled_ = true;
  int channel_index_ = 0;
  int property_bits_ = 3;
  // The proxy's worker: the one thread that calls the operations.
  vexo::platform::ThreadChecker worker_;
};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_DEVICE_H_
