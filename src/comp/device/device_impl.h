// CDeviceImpl: the sound-card device on the platform's audio backend
// (platform/audio/audio_backend.h). It opens a shared-mode capture stream,
// a render stream and, while system playout is mixed or recorded, a loopback
// stream of the render endpoint; runs each stream's loop on its command
// thread ("cap_thread", "rnd_thread", "lb_thread", time critical); keeps a
// state and a status per side; and falls back to a dummy loop where a
// stream cannot be opened, so that the engine keeps its timing.
//
// Status codes per side: 0 opened, -1 failed, -2 no endpoint, -3 access
// denied, -4 zero frames per second, -5 lost to an exclusive-mode
// application, -6 device removed, -10 sound level too low.
//
// Thread rules: operations on the device proxy's worker (checked in debug
// builds); stream loops on their command threads; the render input port on
// the engine tick; session events on the audio backend's notification
// thread. Statuses and device states change under the status lock.
#ifndef VEXO_COMP_DEVICE_DEVICE_IMPL_H_
#define VEXO_COMP_DEVICE_DEVICE_IMPL_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comp/core/engine_callback.h"
#include "comp/core/engine_thread.h"
#include "comp/core/ref_obj.h"
#include "comp/device/audio_device_enumerator.h"
#include "comp/device/device.h"
#include "platform/audio/audio_backend.h"
#include "platform/event.h"

namespace AVE {

class CDeviceImpl;
struct OpenPlan;

// The session events of the capture or render stream: a lost session goes
// to the device. Called on the audio backend's notification thread.
class CAudioDevSessionEvents final : public vexo::platform::audio::SessionListener {
 public:
  CAudioDevSessionEvents(CDeviceImpl* device, int kind);
  void OnSessionStateChanged(vexo::platform::audio::SessionState state) override;
  void OnSessionDisconnected(vexo::platform::audio::DisconnectReason reason) override;
  void OnSimpleVolumeChanged(float volume, bool muted) override;

 private:
  CDeviceImpl* const device_;
  const int kind_;
};

// Sample type codes of the device formats.
enum SampleType : int { kSampleS8 = 0, kSampleS16 = 1, kSampleFloat32 = 2, kSampleS32 = 3 };

class CDeviceImpl : public CDevice {
 public:
  // Reads "device_mgr_mode" (default 1) and creates the device enumerator.
  CDeviceImpl();
  ~CDeviceImpl() override;

  int AttachContext(CEngineContext* context) override;
  ModulePort GetInputPort(int input) override;
  int Initialize() override;
  int Start() override;
  int Stop() override;
  int Uninit() override;

  int OnPublishBegin() override;
  int OnPublishEnd() override;
  int MixSysPlayout(bool on, int property) override;
  int RecordSysPlayout(int mode) override;
  // Sets the system playout gain as SetSysPlayScale does.
  int SetSysPlayoutGain(int q13) override;
  void SetSysPlayoutCallback(SysPlayoutCallback callback) override;
  int OnAudioDefaultDevStateChanged(int kind) override;
  int DisableMicDevice(bool off) override;
  void SetCaptureVolumeCallback(CaptureVolumeCallback callback) override;
  void SetCaptureVolumeQuery(CaptureVolumeQuery query) override;
  int EnableCaptureStereo(int value) override;
  int SetCaptureDevice(char* id) override;
  int SetRenderDevice(char* id) override;
  void SetCaptureLevel(float level) override;
  float GetRenderVolume() override;
  int GetDeviceId(int kind, char** out) override;
  // System playout gain (Q13; 8191 is unity).
  int SetSysPlayScale(int q13);

  // A lost audio session of a side (backend notification thread).
  void OnSessionDisconnected(int kind, vexo::platform::audio::DisconnectReason reason);

  // For tests and the device proxy.
  int capture_status() const;
  int render_status() const;
  int capture_device_state() const;
  int render_device_state() const;
  std::string capture_name() const;
  std::string render_name() const;
  const vexo::platform::audio::AudioFormat& capture_format() const { return capture_.format; }
  const vexo::platform::audio::AudioFormat& render_format() const { return render_.format; }
  const vexo::platform::audio::AudioFormat& loopback_format() const { return loopback_.format; }
  int capture_sample_type() const { return capture_.sample_type; }
  bool loopback_running() const { return loopback_running_.load(); }
  int mix_rate() const { return mix_rate_; }
  int mix_channels() const { return mix_channels_; }
  int sys_playout_gain() const { return sys_playout_gain_.load(); }

 protected:
  void NotifyCaptureState() override;
  void NotifyRenderState() override;

 private:
  using AudioBackend = vexo::platform::audio::AudioBackend;
  using AudioFormat = vexo::platform::audio::AudioFormat;
  using AudioResult = vexo::platform::audio::AudioResult;

  // The objects of one stream.
  struct StreamSide {
    std::unique_ptr<vexo::platform::audio::AudioStream> stream;
    std::unique_ptr<vexo::platform::audio::EndpointVolume> volume;
    std::unique_ptr<vexo::platform::audio::AudioSession> session;
    std::unique_ptr<CAudioDevSessionEvents> events;
    AudioFormat format;
    int sample_type = kSampleS16;
    std::string name;  // the endpoint's friendly name
    std::vector<uint8_t> buffer;
  };

  struct SideState {
    int owner_state = 3;   // 1 in use, 3 otherwise
    int device_state = 3;  // 0 started, 1 first data, 3 stopped, -1 failed
    int last_event = -1;
    int error_report = 0;  // 0 none sent, 1 first sent, 2 repeated
  };

  struct Endpoint {
    std::string id;
    std::string name;
  };

  AudioBackend& backend() { return vexo::platform::audio::GetAudioBackend(); }
  void RefreshList(int kind);
  // Selects the endpoint of `kind` and activates its stream (and, for
  // capture and render, its session with events). 0; -2 without an
  // endpoint; -1 on failure with everything released.
  int GetDevice(int kind, StreamSide* side);
  int ChooseFormat(vexo::platform::audio::AudioStream* stream, AudioFormat* out);
  // Initialises with the retries for a refused format and for exceeded CPU.
  AudioResult InitializeStream(int kind, StreamSide* side, std::uint32_t flags,
                               std::int64_t duration_100ns);
  static int SampleTypeOf(const AudioFormat& format);

  // Opens a stream of the plan's kind with `event` as its period event;
  // the side's status code (0, -1, -2, -3), everything released on failure.
  int OpenSide(const OpenPlan& plan, StreamSide* side, vexo::platform::Event* event);
  int OpenCapture();
  int OpenRender();
  int OpenLoopback();
  int StartCapture();
  int StartRender();
  int StartLoopback();
  void StopCapture();
  void StopRender();
  void StopLoopback();
  void CloseSide(StreamSide* side);
  // Opens and starts the loopback when system playout is mixed or recorded,
  // else stops and closes it.
  void ReevaluateLoopback();

  // The selection and the endpoint names are read by error reports on other
  // threads: they change under the status lock.
  void SetSelected(int kind, std::optional<std::string> id);
  void SetName(StreamSide* side, std::string name);
  void SetStatus(int kind, int status);
  // Sets a side's device state and notifies.
  void SetDeviceState(int kind, int state);
  // Moves the side to -1 and hands the error to the device error callback.
  void ReportError(int kind);
  void SendEvent(SideState* side, int code, int64_t detail);

  // Stream loops (each one long command on its thread).
  static int CaptureLoopCommand(void* self);
  static int RenderLoopCommand(void* self);
  static int LoopbackLoopCommand(void* self);
  static int DummyCaptureCommand(void* self);
  static int DummyRenderCommand(void* self);
  static int NoOpCommand(void* self);
  void CaptureLoop();
  void RenderLoop();
  void LoopbackLoop();

  static int RenderInputPush(void* self, CDataBufferImpl* frame);
  static int RenderInputFormat(void* self, const MediaFormat* format);
  static int RenderInputControl(void* self, const ModuleControl* control);

  CEngineContext* context_ = nullptr;
  Callback tick_;

  CCmdThread cap_thread_;
  CCmdThread rnd_thread_;
  CCmdThread lb_thread_;
  vexo::platform::Event capture_event_{false, false};
  vexo::platform::Event render_event_{false, false};
  vexo::platform::Event loopback_event_{false, false};
  Semaphore dummy_capture_wake_{0};
  Semaphore dummy_render_wake_{0};
  std::atomic<bool> capture_running_{false};
  std::atomic<bool> render_running_{false};
  std::atomic<bool> loopback_running_{false};
  std::atomic<bool> dummy_capture_running_{false};
  std::atomic<bool> dummy_render_running_{false};

  StreamSide capture_;
  StreamSide render_;
  StreamSide loopback_;

  int mix_rate_ = 32000;
  int mix_channels_ = 1;
  int mix_samples_ = 320;
  int render_input_rate_ = 16000;
  int render_input_channels_ = 1;
  int render_input_samples_ = 160;

  std::optional<std::string> capture_id_;
  std::optional<std::string> render_id_;
  std::vector<Endpoint> capture_list_;
  std::vector<Endpoint> render_list_;

  bool started_ = false;
  bool mix_sys_playout_ = false;
  int mix_property_ = 0;
  std::atomic<int> sys_playout_gain_{8191};
  bool sysplay_follow_render_ = false;
  std::atomic<float> render_volume_{-2.0f};
  int record_mode_ = 0;
  SysPlayoutCallback sysplay_callback_;
  CaptureVolumeCallback capture_volume_callback_;
  CaptureVolumeQuery capture_volume_query_;
  float current_capture_volume_ = 0.0f;
  float saved_capture_volume_ = 0.0f;
  bool recover_ori_volume_ = false;
  int requested_channels_ = 1;
  std::atomic<int> stereo_changes_{0};
  bool mic_disabled_ = false;

  mutable CCritSec status_lock_;
  SideState capture_state_;
  SideState render_state_;
  int capture_status_ = 0;
  int render_status_ = 0;

  CAudioDeviceEnumerator* enumerator_ = nullptr;
  int mode_ = 1;
  float capture_level_ = 0.0f;
};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_DEVICE_IMPL_H_
