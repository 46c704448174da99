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
// The render loop is the engine's clock: each time the render stream has
// room for more audio it runs one engine tick per missing 10 ms, and the
// mixer's frame comes back through the render input port, is converted to
// the device format and queued, and leaves a copy in the echo-reference
// FIFO. The capture loop cuts the device's packets into 10 ms chunks,
// converts them to the mix format, and sends each frame on output 0 with the
// echo reference of its time on output 1; the loopback loop captures the
// render endpoint's own playout for the capture frames (block 1) or the
// application. Without a render stream a dummy loop ticks the engine every
// 10 ms of the engine clock; without a capture stream a dummy loop sends
// silent frames.
//
// Thread rules: operations on the device proxy's worker (checked in debug
// builds); stream loops on their command threads; the render input port on
// the engine tick (the render thread); session and volume events on the
// audio backend's notification thread. Statuses and device states change
// under the status lock; the reference FIFOs and frame queues have their own
// locks; the counters the loops share are atomic.
#ifndef VEXO_COMP_DEVICE_DEVICE_IMPL_H_
#define VEXO_COMP_DEVICE_DEVICE_IMPL_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comp/audio/frame_queue.h"
#include "comp/audio/playout_agc.h"
#include "comp/core/data_buffer.h"
#include "comp/core/engine_callback.h"
#include "comp/core/engine_thread.h"
#include "comp/core/ref_obj.h"
#include "comp/device/audio_converter.h"
#include "comp/device/audio_device_enumerator.h"
#include "comp/device/device.h"
#include "comp/device/device_delay_estimator.h"
#include "comp/device/drift_estimator.h"
#include "comp/device/ref_frame_fifo.h"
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

// Endpoint volume and mute changes of one flow, for the device's handler.
// Called on the audio backend's notification thread.
class CDeviceVolumeEvents final : public vexo::platform::audio::VolumeListener {
 public:
  CDeviceVolumeEvents(CDeviceImpl* device, int flow) : device_(device), flow_(flow) {}
  void OnVolumeNotify(float scalar, bool muted) override;

 private:
  CDeviceImpl* const device_;
  const int flow_;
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

  // 0 no capture frames, 1 no render frames, 2 capture level check.
  void OnEvent(int code, int64_t value1, int64_t value2) override;
  // Reopens a failed side; a healthy one is left alone (logged).
  int RestartDevice(int kind) override;
  // Refreshes the endpoint list; a removed selected endpoint moves its side
  // to its dummy loop with status -6 and an error report.
  int OnAudioDevStateChanged(int kind, char* id, int reason) override;

  // An endpoint's volume or mute changed (flow 0 render, 1 capture); the
  // backend's notification thread.
  void OnEndpointVolume(int flow, float volume, bool muted);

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
  int loopback_queue_count() const { return loopback_frames_.Count(); }
  double drift() const { return drift_value_.load(); }
  int echo_ref_jumps() const { return echo_ref_.jump_total(); }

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

  struct SideState : DeviceSideState {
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
  void DummyCaptureLoop();
  void DummyRenderLoop();
  // Waits on `wake` until the base clock reaches `deadline_ms` (less than
  // 3 ms left counts as reached) or `running` is cleared.
  void WaitForClock(Semaphore* wake, uint64_t deadline_ms, const std::atomic<bool>& running);

  // Capture loop parts (capture thread).
  void ProcessCaptureChunk(const uint8_t* data, int samples);
  // 16-bit samples of a chunk of `samples` device frames (at most stereo);
  // the channel count in *channels. Mono is wanted when `want_mono` and the
  // chunk is stereo: the channel selector decides how (capture only).
  const int16_t* ChunkToS16(const StreamSide& side, const uint8_t* data, int samples,
                            bool want_mono, bool select, int16_t* scratch, int16_t* scratch2,
                            int* channels);
  int SelectChannel(const int16_t* stereo, int samples);
  // Block 1 of a capture frame from the loopback frame queue: its bytes in
  // `out` (capacity bytes), 0 when none.
  int TakeSysPlayout(int16_t* out, int capacity);
  void TrackCaptureVolume();
  void AnnounceCaptureFormat();

  // Render input (render thread, inside the tick).
  int PushRenderFrame(CDataBufferImpl* frame);
  void RouteReference(CDataBufferImpl* reference, bool to_echo, bool to_loopback);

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

  std::atomic<int> mix_rate_{32000};
  std::atomic<int> mix_channels_{1};
  std::atomic<int> mix_samples_{320};
  int render_input_rate_ = 16000;
  int render_input_channels_ = 1;
  int render_input_samples_ = 160;

  std::optional<std::string> capture_id_;
  std::optional<std::string> render_id_;
  std::vector<Endpoint> capture_list_;
  std::vector<Endpoint> render_list_;

  bool started_ = false;
  std::atomic<bool> mix_sys_playout_{false};
  std::atomic<int> mix_property_{0};
  std::atomic<int> sys_playout_gain_{8191};
  bool sysplay_follow_render_ = false;
  std::atomic<float> render_volume_{-2.0f};
  std::atomic<int> record_mode_{0};
  SysPlayoutCallback sysplay_callback_;
  CaptureVolumeCallback capture_volume_callback_;
  CaptureVolumeQuery capture_volume_query_;
  std::atomic<float> current_capture_volume_{0.0f};
  float saved_capture_volume_ = 0.0f;
  bool recover_ori_volume_ = false;
  std::atomic<int> requested_channels_{1};
  std::atomic<int> stereo_changes_{0};
  std::atomic<bool> mic_disabled_{false};

  mutable CCritSec status_lock_;
  SideState capture_state_;
  SideState render_state_;
  int capture_status_ = 0;
  int render_status_ = 0;

  CAudioDeviceEnumerator* enumerator_ = nullptr;
  int mode_ = 1;
  std::atomic<float> capture_level_{0.0f};
  int low_level_warnings_ = 0;

  // Timing shared by the loops.
  CRefFrameFifo echo_ref_{0};
  CRefFrameFifo loopback_ref_{1};
  CFrameQueue delay_ref_queue_;  // render -> capture: reference for the delay estimator
  CFrameQueue loopback_frames_;  // loopback -> capture: system playout frames
  std::atomic<int64_t> render_clock_offset_{0};
  std::atomic<bool> estimator_needs_reset_{false};
  std::atomic<int> drift_warmup_{0};
  std::atomic<double> drift_value_{0.0};
  std::atomic<bool> announce_format_{false};
  std::atomic<int> stereo_changes_seen_{0};

  // Render side (render thread).
  CAudioConverterWrapper render_to_device_;
  CAudioConverterWrapper render_to_ref_;
  // Written on the render thread only; the capture thread reads it for its
  // periodic log line.
  std::atomic<int64_t> render_sample_clock_{0};
  int64_t total_render_bytes_ = 0;
  int64_t last_render_play_time_ = 0;
  uint32_t render_underruns_ = 0;
  bool render_first_frame_ = false;
  std::unique_ptr<CDeviceVolumeEvents> render_volume_events_;
  std::atomic<bool> render_volume_registered_{false};

  // Capture side (capture thread).
  CAudioConverterWrapper capture_to_mix_;
  DeviceDelayEsitmator delay_estimator_;
  CDriftEstimator drift_;
  CDataFrame capture_frame_;
  CDataFrame echo_out_;
  int64_t capture_sample_clock_ = 0;
  int64_t capture_buffer_time_ = 0;
  int64_t own_capture_time_ = 0;  // the media clock without a capture clock
  int64_t reference_time_ = 0;
  int64_t correction_ = 0;
  int64_t gap_ = 0;
  bool correction_active_ = false;
  bool capture_first_chunk_ = false;
  bool trusted_packet_times_ = true;
  int volume_chunks_ = 0;
  float reported_capture_volume_ = 0.0f;
  std::atomic<bool> endpoint_muted_{false};
  std::unique_ptr<CDeviceVolumeEvents> capture_volume_events_;
  struct ChannelSelector {
    int preferred = -1;
    bool decided = false;
    int chunks = 0;
    int chosen = -1;
    int64_t default_sum = 0;
    int64_t alternative_sum = 0;
    int default_max = 0;
    int alternative_max = 0;
  } selector_;

  // Loopback side (loopback thread).
  CAudioConverterWrapper loopback_to_mix_;
  CPlayoutAgc sysplay_agc_;
  CDataFrame loopback_ref_out_;
  int64_t loopback_buffer_time_ = 0;

};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_DEVICE_IMPL_H_
