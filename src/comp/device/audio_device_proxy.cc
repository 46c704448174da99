/*
 * Creates one audio device per proxy (an installed factory first, else the external device or the
 * sound-card device), wires it with the callbacks and settings the proxy has recorded, then hands
 * it to the "ADeviceProxy" task queue so later device calls go through Forward as Do* tasks. Each
 * setter stores its value in the proxy before forwarding, so ConfigureDevice can replay the same
 * state onto a device created later. Input port calls pass straight to the device input port
 * cached in ConfigureDevice. Uninit unbinds CAudioDataInOutput, uninitialises and deletes the
 * device through a SendCall task, then stops the queue.
 */
#include "comp/device/audio_device_proxy.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"
#include "comp/device/audio_device_ext.h"
#include "comp/device/device_backend.h"
#include "comp/device/device_impl.h"
#include "comp/device/device_strings.h"

namespace AVE {

namespace {

// Class name that CreateAudioDevice maps to CAudioDeviceExtxxx; Initialize passes it for every
// kind_ other than 0.
constexpr const char* kExternalDevice = "CAudioDeviceExtxxx";

// A heap copy of `id`, or null for a null or empty id.
char* CopyId(const char* id) {
  // An empty id counts as null, so SetAudioDevice stores null, forwards has=false and the device
  // receives nullptr rather than an empty string.
  if (id == nullptr || id[0] == '\0') return nullptr;
  return CopyToHeap(id);
}

// Device operations, as tasks of the worker.
int DoStart(CAudioDeviceProxy* p) { return p->device()->Start(); }
int DoStop(CAudioDeviceProxy* p) { return p->device()->Stop(); }
int DoInitialize(CAudioDeviceProxy* p) {
  const int result = p->device()->Initialize();
  // The external device takes the application's frames from here on.
  if (auto* external = dynamic_cast<CAudioDeviceExtxxx*>(p->device())) {
    // dynamic_cast gives null for CDeviceImpl or a factory-made device of another type, so only
    // the external device is bound, and only once its Initialize has run on the worker.
    p->GetAudioDataInOutput()->BindDevice(external);
  }
  return result;
}
// The id travels as a std::string copy because the task runs later; a new heap copy is made on the
// worker, or nullptr when has is false.
int DoSetCaptureDevice(CAudioDeviceProxy* p, bool has, std::string id) {
  return p->device()->SetCaptureDevice(has ? CopyToHeap(id) : nullptr);
}
int DoSetRenderDevice(CAudioDeviceProxy* p, bool has, std::string id) {
  return p->device()->SetRenderDevice(has ? CopyToHeap(id) : nullptr);
}
int DoDisableMic(CAudioDeviceProxy* p, bool off) { return p->device()->DisableMicDevice(off); }
int DoDisableSpeaker(CAudioDeviceProxy* p, bool off) { return p->device()->DisableSpeaker(off); }
int DoSpeakerPhone(CAudioDeviceProxy* p, bool on) { return p->device()->SetSpeakerPhoneOn(on); }
int DoCaptureMute(CAudioDeviceProxy* p, bool mute) { return p->device()->SetCaptureMute(mute); }
int DoEnableLoopback(CAudioDeviceProxy* p, bool on) { return p->device()->EnableLoopback(on); }
int DoLoopbackVolume(CAudioDeviceProxy* p, int v) { return p->device()->SetLoopbackVolume(v); }
int DoCaptureStereo(CAudioDeviceProxy* p, int v) { return p->device()->EnableCaptureStereo(v); }
int DoMixSysPlayout(CAudioDeviceProxy* p, bool on, int property) {
  return p->device()->MixSysPlayout(on, property);
}
int DoSysPlayoutGain(CAudioDeviceProxy* p, int q13) { return p->device()->SetSysPlayoutGain(q13); }
int DoDefaultChanged(CAudioDeviceProxy* p, int kind) {
  return p->device()->OnAudioDefaultDevStateChanged(kind);
}
// Same pattern: the caller's id is copied into the task and copied to the heap again when the task
// runs.
int DoDevStateChanged(CAudioDeviceProxy* p, int kind, std::string id, int reason) {
  return p->device()->OnAudioDevStateChanged(kind, CopyToHeap(id), reason);
}
int DoPause(CAudioDeviceProxy* p) { return p->device()->Pause(); }
int DoResume(CAudioDeviceProxy* p) { return p->device()->Resume(); }
int DoDeviceMode(CAudioDeviceProxy* p, int value) { return p->device()->SetDeviceMode(value); }
int DoQuery(CAudioDeviceProxy* p) { return p->device()->QueryDevice(); }
// Always reports 0; the result is whatever the device writes through out.
int DoGetDeviceId(CAudioDeviceProxy* p, int kind, char** out) {
  p->device()->GetDeviceId(kind, out);
  return 0;
}
int DoRecordSysPlayout(CAudioDeviceProxy* p, int mode) {
  return p->device()->RecordSysPlayout(mode);
}
int DoRestart(CAudioDeviceProxy* p, int kind) { return p->device()->RestartDevice(kind); }
int DoPublishBegin(CAudioDeviceProxy* p) { return p->device()->OnPublishBegin(); }
int DoPublishEnd(CAudioDeviceProxy* p) { return p->device()->OnPublishEnd(); }
int DoRequest(CAudioDeviceProxy* p, int a, int b) { return p->device()->OnRequest(a, b); }
int DoSetCaptureLevel(CAudioDeviceProxy* p, float level) {
  p->device()->SetCaptureLevel(level);
  return 0;
}
int DoCaptureFps(CAudioDeviceProxy* p, DeviceFps* out) { return p->device()->GetCaptureFps(out); }
int DoRenderFps(CAudioDeviceProxy* p, DeviceFps* out) { return p->device()->GetRenderFps(out); }
int DoRenderVolume(CAudioDeviceProxy* p, float* out) {
  *out = p->device()->GetRenderVolume();
  return 0;
}
int DoSysPlayoutCallback(CAudioDeviceProxy* p, SysPlayoutCallback callback) {
  p->device()->SetSysPlayoutCallback(callback);
  return 0;
}

// Process-wide; when set, it decides every CreateAudioDevice call.
std::atomic<AudioDeviceFactory> g_device_factory{nullptr};

}  // namespace

// Returns the previous factory so a caller can restore it; the atomic exchange lets it change
// while other threads create devices.
AudioDeviceFactory SetAudioDeviceFactory(AudioDeviceFactory factory) {
  return g_device_factory.exchange(factory);
}

// Null, empty or any name other than "CAudioDeviceExtxxx" gives the sound-card device;
// new(std::nothrow) turns allocation failure into a null return, which Initialize accepts without
// error.
CDevice* CreateAudioDevice(const char* class_name) {
  if (AudioDeviceFactory factory = g_device_factory.load()) return factory(class_name);
  if (class_name != nullptr && std::strcmp(class_name, kExternalDevice) == 0) {
    return new (std::nothrow) CAudioDeviceExtxxx();
  }
  // Fails the build unless the fallback CDeviceImpl matches the configured backend.
  static_assert(kDeviceBackend == DeviceBackend::kSoundCard);
  return new (std::nothrow) CDeviceImpl();
}

CAudioDeviceProxy::CAudioDeviceProxy() : CModuleBase("ADevProxy") {}

CAudioDeviceProxy::~CAudioDeviceProxy() {
  // The worker is stopped before the stored ids are freed.
  queue_.Stop();
  std::free(render_id_);
  std::free(capture_id_);
}

int CAudioDeviceProxy::Create() { return 0; }

int CAudioDeviceProxy::AttachContext(CEngineContext* context) {
  context_ = context;
  return 0;
}

// Same port for every index; each call forwards to device_input_, which is empty before
// ConfigureDevice and after Uninit.
ModulePort CAudioDeviceProxy::GetInputPort(int) {
  ModulePort port;
  port.data = {this, &CAudioDeviceProxy::PushForward};
  port.format = {this, &CAudioDeviceProxy::FormatForward};
  port.control = {this, &CAudioDeviceProxy::ControlForward};
  return port;
}

int CAudioDeviceProxy::PushForward(void* self, CDataBufferImpl* buffer) {
  return static_cast<CAudioDeviceProxy*>(self)->device_input_.data.Call(buffer);
}

int CAudioDeviceProxy::FormatForward(void* self, const MediaFormat* format) {
  return static_cast<CAudioDeviceProxy*>(self)->device_input_.format.Call(format);
}

int CAudioDeviceProxy::ControlForward(void* self, const ModuleControl* control) {
  return static_cast<CAudioDeviceProxy*>(self)->device_input_.control.Call(control);
}

// Indices 0 to 3 are accepted and stored, while ConfigureDevice connects outputs 0 to 2 to the
// device.
int CAudioDeviceProxy::Connect(int output, const ModulePort* peer) {
  if (output < 0 || output > 3 || peer == nullptr) return -1;
  outputs_[output] = *peer;
  return 0;
}

void CAudioDeviceProxy::OnEvent(int, int64_t, int64_t) {}

void CAudioDeviceProxy::SetDeviceTraceCallback(DeviceTraceCallback callback) {
  trace_callback_ = callback;
}

// Requests raised by the device are sent through Forward as DoRequest, like the proxy's own device
// operations.
int CAudioDeviceProxy::RequestHook(void* self, int a, int b) {
  auto* proxy = static_cast<CAudioDeviceProxy*>(self);
  return proxy->Forward(false, &DoRequest, a, b);
}

// Runs on the caller's thread before HandOverToWorker. Kind 0 also receives the prep, trace and
// capture-volume callbacks; other kinds do not.
void CAudioDeviceProxy::ConfigureDevice() {
  CDevice* device = device_;
  const bool inner = kind_ == 0;
  device->SetDeviceErrorCallback(error_callback_);
  device->SetAudioRouteCallback(route_callback_);
  if (inner) device->SetPrepCallback(prep_callback_);
  device->SetDeviceStartedCallback(started_callback_);
  if (inner) {
    device->SetDeviceTraceCallback(trace_callback_);
    device->SetCaptureVolumeCallback(volume_callback_);
    device->SetCaptureVolumeQuery(volume_query_);
  }
  device->SetRequestHook({this, &CAudioDeviceProxy::RequestHook});
  device->SetChannelIndex(channel_index_);
  // created_callback_ sees the device before its outputs, input port and context are set.
  created_callback_.Call(channel_index_, device, kind_);
  for (int output = 0; output < 3; ++output) device->Connect(output, &outputs_[output]);
  device_input_ = device->GetInputPort(0);
  device->SetCaptureClock(capture_clock_);
  device->AttachContext(context_);
  // Fresh heap copies leave the proxy's own render_id_ and capture_id_ in place.
  if (render_id_ != nullptr) device->SetRenderDevice(CopyToHeap(render_id_));
  if (capture_id_ != nullptr) device->SetCaptureDevice(CopyToHeap(capture_id_));
  device->DisableMicDevice(mic_disabled_);
  if (mic_disabled_) LogPrint("[WARNING] device -- disable audio device at initModule.\n");
  device->EnableCaptureStereo(capture_stereo_);
  device->EnableLoopback(loopback_);
  device->SetLoopbackVolume(loopback_volume_);
  // running_ is false after PauseModule, so a device created while paused starts paused.
  if (!running_) device->Pause();
  device->SetCaptureMute(capture_muted_);
  device->DisableSpeaker(speaker_disabled_);
  device->SetSpeakerPhoneOn(speakerphone_);
  device->SetDeviceMode(device_mode_);
  device->MixSysPlayout(mix_sys_playout_, mix_property_);
  device->SetSysPlayoutGain(sys_playout_gain_);
  device->RecordSysPlayout(record_mode_);
  device->SetSysPlayoutCallback(sysplay_callback_);
  CEngineConfig* config = CEngineConfig::Instance();
  // Both config keys are read only here, so a change applies from the next Initialize on.
  device->EnableLowerCaptureSampleRate(config->GetInt("lower_audio_cap_sample_rate", 0) != 0);
  device->EnforceLoopbackInSync(config->GetBool("enforce_audio_loopback_in_sync", false));
}

int CAudioDeviceProxy::Initialize() {
  // Kind -1 creates no device; kind 0 gets the sound-card device, any other kind the external one.
  if (kind_ == -1) return 0;
  device_ = CreateAudioDevice(kind_ != 0 ? kExternalDevice : "");
  // A failed creation still returns 0 and leaves device_ null.
  if (device_ == nullptr) return 0;
  ConfigureDevice();
  // From here on only the worker calls the device.
  device_->HandOverToWorker();
  // The queue is started only when stopped, so a second Initialize reuses the running worker;
  // DoInitialize is posted after configuration so the device's Initialize runs there.
  if (queue_.GetState() == CTaskQueue::kStopped) queue_.Start("ADeviceProxy");
  queue_.PostCall(this, &DoInitialize);
  return 0;
}

int CAudioDeviceProxy::Start() {
  Forward(false, &DoStart);
  started_ = true;
  return 0;
}

int CAudioDeviceProxy::Stop() {
  running_ = true;
  started_ = false;
  Forward(true, &DoStop);
  return 0;
}

namespace {

int DoRelease(CAudioDeviceProxy* p, CDevice** device) {
  // Unbinding first means CAudioDataInOutput no longer holds the device when it is uninitialised
  // and deleted; device_ is nulled on the worker.
  p->GetAudioDataInOutput()->BindDevice(nullptr);
  (*device)->Uninit();
  delete *device;
  *device = nullptr;
  return 0;
}

}  // namespace

int CAudioDeviceProxy::Uninit() {
  // Runs even when no device exists.
  released_callback_.Call(channel_index_, release_a_, release_b_);
  if (device_ != nullptr) {
    queue_.SendCall(this, &DoRelease, &device_);
    // Clearing the cached port makes later forwarded port calls hit an empty port instead of the
    // deleted device.
    device_input_ = ModulePort();
  }
  queue_.Stop();
  return 0;
}

void CAudioDeviceProxy::SetSysPlayoutCallback(SysPlayoutCallback callback) {
  sysplay_callback_ = callback;
  Forward(false, &DoSysPlayoutCallback, callback);
}

int CAudioDeviceProxy::SetAudioDevice(int kind, const char* id) {
  // The proxy keeps this heap copy (freed on the next call or in the destructor) for
  // ConfigureDevice; the task gets its own std::string copy.
  char* copy = CopyId(id);
  const bool has = copy != nullptr;
  const std::string text = has ? copy : "";
  if (kind == kDeviceCapture) {
    std::free(capture_id_);
    capture_id_ = copy;
    if (device_ == nullptr) {
      LogPrint("[Info] device -- DeviceProxy set cap id:%s.\n", has ? text.c_str() : "NULL");
    }
    return Forward(false, &DoSetCaptureDevice, has, text);
  }
  // Any kind other than kDeviceCapture is treated as render.
  std::free(render_id_);
  render_id_ = copy;
  if (device_ == nullptr) {
    LogPrint("[Info] device -- DeviceProxy set rnd id:%s.\n", has ? text.c_str() : "NULL");
  }
  return Forward(false, &DoSetRenderDevice, has, text);
}

int CAudioDeviceProxy::EnableMicDevice(bool enable) {
  mic_disabled_ = !enable;
  return Forward(false, &DoDisableMic, !enable);
}

int CAudioDeviceProxy::EnableSpk(bool enable) {
  speaker_disabled_ = !enable;
  return Forward(false, &DoDisableSpeaker, !enable);
}

int CAudioDeviceProxy::SetSpeakerPhoneOn(bool on) {
  speakerphone_ = on;
  return Forward(false, &DoSpeakerPhone, on);
}

int CAudioDeviceProxy::MuteMic(bool mute) {
  capture_muted_ = mute;
  return Forward(false, &DoCaptureMute, mute);
}

int CAudioDeviceProxy::EnableLoopback(bool on) {
  loopback_ = on;
  return Forward(false, &DoEnableLoopback, on);
}

int CAudioDeviceProxy::SetLoopbackVolume(int volume) {
  loopback_volume_ = volume;
  return Forward(false, &DoLoopbackVolume, volume);
}

int CAudioDeviceProxy::EnableCaptureStereo(int value) {
  capture_stereo_ = value;
  return Forward(false, &DoCaptureStereo, value);
}

int CAudioDeviceProxy::MixSysPlayoutWithProperty(bool on, int property) {
  mix_sys_playout_ = on;
  mix_property_ = property;
  return Forward(false, &DoMixSysPlayout, on, property);
}

int CAudioDeviceProxy::SetSystemPlayoutVolume(int q13) {
  // Stored truncated to int16_t for ConfigureDevice, while the live device receives the full int.
  sys_playout_gain_ = static_cast<int16_t>(q13);
  return Forward(false, &DoSysPlayoutGain, q13);
}

int CAudioDeviceProxy::OnAudioDefaultDevStateChanged(int kind, const char*, int) {
  return Forward(false, &DoDefaultChanged, kind);
}

int CAudioDeviceProxy::OnAudioDevStateChanged(int kind, const char* id, int reason) {
  // A null id is ignored with 0 and no task.
  if (id == nullptr) return 0;
  return Forward(false, &DoDevStateChanged, kind, std::string(id), reason);
}

int CAudioDeviceProxy::PauseModule() {
  // running_ records the pause so ConfigureDevice can repeat it on a new device.
  running_ = false;
  return Forward(true, &DoPause);
}

int CAudioDeviceProxy::ResumeModule() {
  running_ = true;
  return Forward(false, &DoResume);
}

int CAudioDeviceProxy::SetAudioDeviceMode(int value) {
  device_mode_ = value;
  return Forward(true, &DoDeviceMode, value);
}

int CAudioDeviceProxy::QueryAudioDevice() { return Forward(false, &DoQuery); }

int CAudioDeviceProxy::GetCurrentAudioDevice(int kind, char** out) {
  Forward(true, &DoGetDeviceId, kind, out);
  return 0;
}

int CAudioDeviceProxy::EnableAudioRecord(int mask) {
  // Bit 8 wins over bit 16: mask 24 or 8 gives mode 2, mask 16 gives 1, anything else 0.
  record_mode_ = (mask & 8) != 0 ? 2 : (mask & 16) != 0 ? 1 : 0;
  return Forward(false, &DoRecordSysPlayout, record_mode_);
}

int CAudioDeviceProxy::TraceInterruptionInvokeTask(int type) {
  // Type 2 restarts capture, type 3 render; any other type returns 0 without a task.
  if (type == 2) return Forward(false, &DoRestart, static_cast<int>(kDeviceCapture));
  if (type == 3) return Forward(false, &DoRestart, static_cast<int>(kDeviceRender));
  return 0;
}

int CAudioDeviceProxy::OnPublishBegin() { return Forward(false, &DoPublishBegin); }

int CAudioDeviceProxy::OnPublishEnd() { return Forward(false, &DoPublishEnd); }

int CAudioDeviceProxy::SetCaptureLevel(float level) {
  return Forward(true, &DoSetCaptureLevel, level);
}

int CAudioDeviceProxy::GetCaptureFps(DeviceFps* out) { return Forward(true, &DoCaptureFps, out); }

int CAudioDeviceProxy::GetRenderFps(DeviceFps* out) { return Forward(true, &DoRenderFps, out); }

float CAudioDeviceProxy::GetRenderVolume() {
  // The -2.0f is returned unchanged unless DoRenderVolume runs and writes the device's volume.
  float volume = -2.0f;
  Forward(true, &DoRenderVolume, &volume);
  return volume;
}

}  // namespace AVE
