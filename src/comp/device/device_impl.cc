#include "comp/device/device_impl.h"

#include <cstdlib>
#include <cstring>

#include "comp/core/engine_clock.h"
#include "comp/core/engine_config.h"
#include "comp/core/engine_context.h"
#include "comp/core/engine_log.h"
#include "comp/core/media_format.h"
#include "comp/device/device_strings.h"

namespace AVE {

using vexo::platform::audio::AudioFormat;
using vexo::platform::audio::AudioResult;
using vexo::platform::audio::CapturePacket;
using vexo::platform::audio::DisconnectReason;
using vexo::platform::audio::SessionState;
using vexo::platform::audio::Succeeded;

namespace {

constexpr std::int64_t kCaptureBuffer100ns = 10'000'000;  // 1 s
constexpr std::int64_t kRenderBuffer100ns = 400'000;      // 40 ms
constexpr int kMaxCpuRetries = 2;

const char* KindWord(int kind) {
  switch (kind) {
    case kDeviceCapture:
      return "capture";
    case kDeviceRender:
      return "render";
    default:
      return "loopback";
  }
}

}  // namespace

// Session events -------------------------------------------------------------

CAudioDevSessionEvents::CAudioDevSessionEvents(CDeviceImpl* device, int kind)
    : device_(device), kind_(kind) {}

void CAudioDevSessionEvents::OnSessionStateChanged(SessionState state) {
  const char* text = state == SessionState::kInactive ? "inactive"
                     : state == SessionState::kActive ? "active"
                                                      : "?????";
  LogPrint("[Info] device -- New session state = %s\n", text);
}

void CAudioDevSessionEvents::OnSessionDisconnected(DisconnectReason reason) {
  device_->OnSessionDisconnected(kind_, reason);
}

void CAudioDevSessionEvents::OnSimpleVolumeChanged(float, bool) {}

// Construction and module operations -----------------------------------------

CDeviceImpl::CDeviceImpl() {
  for (SideState* side : {&capture_state_, &render_state_}) *side = SideState();
  enumerator_ = CreateAudioDeviceEnumerator();
  mode_ = CEngineConfig::Instance()->GetInt("device_mgr_mode", 1);
}

CDeviceImpl::~CDeviceImpl() {
  // The owner may destroy the device on another thread once its worker is
  // done with it.
  worker_.Detach();
  if (started_) Stop();
  Uninit();
  CloseSide(&capture_);
  CloseSide(&render_);
  CloseSide(&loopback_);
  ReleaseAudioDeviceEnumerator(enumerator_);
}

int CDeviceImpl::AttachContext(CEngineContext* context) {
  VEXO_DCHECK_RUN_ON(&worker_);
  context_ = context;
  if (context != nullptr) context->GetTicker(&tick_);
  return 0;
}

ModulePort CDeviceImpl::GetInputPort(int) {
  ModulePort port;
  port.data = {this, &CDeviceImpl::RenderInputPush};
  port.format = {this, &CDeviceImpl::RenderInputFormat};
  port.control = {this, &CDeviceImpl::RenderInputControl};
  return port;
}

int CDeviceImpl::RenderInputPush(void*, CDataBufferImpl*) { return 0; }

int CDeviceImpl::RenderInputFormat(void* self, const MediaFormat* format) {
  auto* device = static_cast<CDeviceImpl*>(self);
  if (format == nullptr) return -1;
  int codec = 0;
  format->GetAudio(&codec, &device->render_input_rate_, &device->render_input_channels_,
                   &device->render_input_samples_, nullptr, nullptr);
  if (device->outputs_[2].format.IsSet()) {
    MediaFormat pcm;
    pcm.SetAudio(kCodecPcm16, device->render_input_rate_, device->render_input_channels_,
                 device->render_input_samples_, nullptr, 0);
    device->outputs_[2].format.Call(&pcm);
  }
  return 0;
}

int CDeviceImpl::RenderInputControl(void*, const ModuleControl*) { return 0; }

int CDeviceImpl::Initialize() {
  VEXO_DCHECK_RUN_ON(&worker_);
  LogPrint("device -- Init with property %d\n", property_bits_);
  rnd_thread_.Start("rnd_thread", kPriorityTimeCritical);
  if (HasCaptureSide()) {
    cap_thread_.Start("cap_thread", kPriorityTimeCritical);
    lb_thread_.Start("lb_thread", kPriorityTimeCritical);
  }
  CAutoLock lock(&status_lock_);
  capture_status_ = 0;
  render_status_ = 0;
  return 0;
}

int CDeviceImpl::Uninit() {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (HasCaptureSide()) {
    lb_thread_.Stop();
    cap_thread_.Stop();
  }
  rnd_thread_.Stop();
  return 0;
}

int CDeviceImpl::Start() {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_events_enabled_ = true;
  render_events_enabled_ = true;
  CEngineConfig* config = CEngineConfig::Instance();
  const std::string profile = config->GetString("audio_profile", "high");
  if (profile == "high") {
    mix_rate_ = 32000;
  } else if (profile == "medium") {
    mix_rate_ = 16000;
  } else if (profile == "low") {
    mix_rate_ = 8000;
  }
  mix_samples_ = mix_rate_ * 10 / 1000;
  sysplay_follow_render_ = config->GetBool("sysplay_volume_follow_render", false);

  if (HasCaptureSide()) RefreshList(kDeviceCapture);
  RefreshList(kDeviceRender);
  // The process-wide 1 ms timer period has no counterpart here: the stream
  // loops wake on the backend's period events.
  LogPrint("[Info] device -- timeBeginPeriod(1) has no effect here\n");

  OpenRender();
  if (HasCaptureSide()) OpenCapture();
  StartRender();
  if (HasCaptureSide()) {
    StartCapture();
    if ((mix_sys_playout_ || record_mode_ != 0) && !loopback_running_) {
      if (OpenLoopback() == 0) StartLoopback();
    }
  }

  recover_ori_volume_ = config->GetBool("recover_ori_device_volume", false);
  LogPrint("[INFO]  device -- config kConfigRecoverOriVolume: %d\n", recover_ori_volume_ ? 1 : 0);
  if (recover_ori_volume_ && capture_.volume != nullptr) {
    float volume = 0;
    if (Succeeded(capture_.volume->GetMasterVolume(&volume))) {
      saved_capture_volume_ = volume;
      LogPrint("[Info] device -- store ori cap volume:%f.\n", volume);
    } else {
      LogPrint("[Info] device --  store ori cap volume error!\n");
    }
  }
  {
    CAutoLock lock(&status_lock_);
    render_state_.owner_state = 1;
    NotifyRenderState();
  }
  started_ = true;
  return 0;
}

int CDeviceImpl::Stop() {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_events_enabled_ = false;
  render_events_enabled_ = false;
  started_ = false;
  {
    CAutoLock lock(&status_lock_);
    render_state_.owner_state = 3;
    NotifyRenderState();
  }
  CDevice::Stop();
  if (HasCaptureSide()) StopCapture();
  StopRender();
  if (recover_ori_volume_ && capture_.volume != nullptr) {
    capture_.volume->SetMasterVolume(saved_capture_volume_);
    LogPrint("[Info] device -- set cap volume:%f to Ori volume:%f.\n", current_capture_volume_,
             saved_capture_volume_);
  }
  if (HasCaptureSide()) CloseSide(&capture_);
  CloseSide(&render_);
  if (HasCaptureSide()) {
    StopLoopback();
    CloseSide(&loopback_);
  }
  LogPrint("[Info] device -- timeEndPeriod(1) has no effect here\n");
  return 0;
}

// Endpoint lists and selection ------------------------------------------------

void CDeviceImpl::RefreshList(int kind) {
  std::vector<Endpoint>& target = kind == kDeviceCapture ? capture_list_ : render_list_;
  target.clear();
  if (enumerator_ == nullptr) return;
  AudioDeviceInfo* list = nullptr;
  int count = 0;
  if (enumerator_->GetDeviceList(kind, &list, &count) != 0) return;
  for (int i = 0; i < count; ++i) {
    target.push_back(Endpoint{list[i].id ? list[i].id : "", list[i].name ? list[i].name : ""});
  }
}

int CDeviceImpl::GetDevice(int kind, StreamSide* side) {
  std::string id;
  bool fallback = false;
  const std::vector<Endpoint>& list = kind == kDeviceCapture ? capture_list_ : render_list_;
  std::optional<std::string>& selected = kind == kDeviceCapture ? capture_id_ : render_id_;
  if (kind == kDeviceLoopback) {
    if (!render_id_.has_value()) {
      LogPrint("[ERROR] device -- GetDevice Loopback no device[render device is null]\n");
      return -2;
    }
    id = *render_id_;
  } else {
    SetName(side, std::string());
    if (list.empty()) return -2;
    if (selected.has_value()) {
      id = *selected;
      std::size_t position = list.size();
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id == id) {
          position = i;
          break;
        }
      }
      fallback = position == list.size() || (position != 0 && mode_ != 3);
    } else {
      SetSelected(kind, list.front().id);
      id = list.front().id;
    }
  }

  LogPrint("[Info] device -- GetDevice step0: %u\n", TickCountMs());
  AudioBackend& audio = backend();
  LogPrint("[Info] device -- GetDevice step1: %u\n", TickCountMs());
  AudioResult result = audio.ActivateStream(id, &side->stream);
  LogPrint("[Info] device -- GetDevice step2: %u\n", TickCountMs());
  if (!Succeeded(result)) {
    LogPrint("[ERROR]device -- Activate IID_IAudioClient failed:%x.\n", ResultCode(result));
    if (fallback) {
      LogPrint(
          "[Warning] device -- the selected audio device perhaps has been removed, now take the "
          "default one[%d].\n",
          kind);
      SetSelected(kind, list.front().id);
      id = list.front().id;
      result = audio.ActivateStream(id, &side->stream);
      if (!Succeeded(result)) {
        LogPrint("[ERROR]device -- Activate IID_IAudioClient failed:%x.\n", ResultCode(result));
      }
    }
  }
  LogPrint("[Info] device -- GetDevice step3: %u\n", TickCountMs());
  if (!Succeeded(result)) {
    LogPrint("[ERROR] device -- Get MMDevice Failed: %d, 0x%8X.\n", kind, ResultCode(result));
    side->stream.reset();
    return -1;
  }
  LogPrint("[Info] device -- get the selected device done: [%d][%s]\n", kind, id.c_str());

  if (kind != kDeviceLoopback) {
    vexo::platform::audio::Endpoint endpoint;
    if (Succeeded(audio.GetEndpoint(id, &endpoint)) && !endpoint.name.empty()) {
      SetName(side, endpoint.name);
      LogPrint("[Info] device -- device name[%d][%s]\n", kind, side->name.c_str());
    } else {
      LogPrint("[Warrning] device -- cannot get device name[%d]\n", kind);
    }
  }

  // The session; one that cannot be had is no failure.
  if (Succeeded(audio.ActivateSession(id, &side->session)) && kind != kDeviceLoopback) {
    side->events = std::make_unique<CAudioDevSessionEvents>(this, kind);
    if (!Succeeded(side->session->RegisterListener(side->events.get()))) {
      LogPrint(kind == kDeviceCapture
                   ? "[Warning] device -- RegisterAudioSessionNotification for capture faild.\n"
                   : "[Warning] device -- RegisterAudioSessionNotification for render faild.\n");
      side->events.reset();
    }
  }
  return 0;
}

int CDeviceImpl::ChooseFormat(vexo::platform::audio::AudioStream* stream, AudioFormat* out) {
  AudioFormat mix;
  const AudioResult result = stream->GetMixFormat(&mix);
  if (!Succeeded(result)) {
    LogPrint("[Info] device -- Get mixformat failed:0x%X.\n", ResultCode(result));
    return -1;
  }
  LogPrint("[Info] device -- Mixformat ch:%d bits:%d sr:%d.\n", mix.channels, mix.bits_per_sample,
           mix.sample_rate);
  AudioFormat pcm;
  pcm.sample_rate = mix.sample_rate;
  pcm.channels = mix.channels;
  pcm.bits_per_sample = 16;
  pcm.is_float = false;
  if (mix.channels > 2) {
    pcm.extensible = true;
    pcm.channel_mask = mix.channel_mask;
  }
  AudioFormat closest;
  const AudioResult support = stream->IsFormatSupported(pcm, &closest);
  if (support == AudioResult::kOk) {
    LogPrint("[Info] device -- Set PCM-16BIT %d Channels is S_OK.\n", pcm.channels);
    *out = pcm;
  } else if (support == AudioResult::kClosestMatch) {
    LogPrint("[Info] device -- Set PCM-16BIT is S_FALSE, use colsest format.\n");
    *out = closest;
  } else {
    LogPrint("[Info] device -- Set PCM-16BIT is unsupport format, use mix format.\n");
    *out = mix;
  }
  return 0;
}

int CDeviceImpl::SampleTypeOf(const AudioFormat& format) {
  switch (format.bits_per_sample) {
    case 8:
      return kSampleS8;
    case 16:
      return kSampleS16;
    case 32:
      return format.is_float ? kSampleFloat32 : kSampleS32;
    default:
      return -1;
  }
}

AudioResult CDeviceImpl::InitializeStream(int kind, StreamSide* side, std::uint32_t flags,
                                          std::int64_t duration_100ns) {
  bool format_retried = false;
  int cpu_retries = 0;
  while (true) {
    AudioResult result = side->stream->Initialize(side->format, flags, duration_100ns);
    if (Succeeded(result) || result == AudioResult::kAlreadyInitialized) return AudioResult::kOk;
    if (kind == kDeviceLoopback) return result;
    if (result == AudioResult::kUnsupportedFormat && !format_retried) {
      format_retried = true;
      backend().WaitMs(200);
      LogPrint("[Warning] device -- IAudioClient initialize for %s try again: 0x%X...\n",
               KindWord(kind), ResultCode(result));
      side->format.sample_rate = side->format.sample_rate == 44100 ? 48000 : 44100;
      continue;
    }
    if (result == AudioResult::kCpuUsageExceeded && cpu_retries < kMaxCpuRetries) {
      ++cpu_retries;
      LogPrint("[Warning] device -- IAudioClient initialize for %s try again: 0x%X...\n",
               KindWord(kind), ResultCode(result));
      backend().WaitMs(1000);
      continue;
    }
    return result;
  }
}

// Opening ---------------------------------------------------------------------

// What opening one kind of stream logs and asks for.
struct OpenPlan {
  int kind;
  std::uint32_t flags;
  std::int64_t duration_100ns;
  const char* get_failed;
  const char* format_failed;
  const char* init_failed;
  const char* bad_bits;
  const char* format_line;
  const char* event_failed;
  const char* volume_failed;  // null: no endpoint volume
};

namespace {

constexpr std::uint32_t kEventStream =
    vexo::platform::audio::kStreamEventCallback | vexo::platform::audio::kStreamNoPersist;

const OpenPlan kCapturePlan = {
    kDeviceCapture,
    kEventStream,
    kCaptureBuffer100ns,
    "[Warning] device -- get capture device failed.\n",
    "[Error] device -- get capture formate error.\n",
    "[Error] device -- IAudioClient initialize for capture failed: 0x%X.\n",
    "[Error] device -- unsupport bits in capture:%d.\n",
    "[Info] device -- InitCap use format, channels: %d  samplesPerSec: %d  bits:%d  pcmType:%d\n",
    "[Error] device -- IAudioClient SetEventHandle for capture failed: 0x%X.\n",
    "[Warning] device -- initialize capture volume faild: 0x%X.\n",
};

const OpenPlan kRenderPlan = {
    kDeviceRender,
    kEventStream,
    kRenderBuffer100ns,
    "[Warning] device -- get render device failed.\n",
    "[Error] device -- get render formate error.\n",
    "[Error] device -- IAudioClient initialize for render failed: 0x%X.\n",
    "[Error] device -- unsupport bits in render:%d.\n",
    "[Info] device -- InitRnd use original format, channels: %d  samplesPerSec: %d bits:%d "
    "pcmType:%d.\n",
    "[Error] device -- IAudioClient SetEventHandle for render failed: 0x%X.\n",
    "[Warning] device -- initialize render volume faild: 0x%X.\n",
};

const OpenPlan kLoopbackPlan = {
    kDeviceLoopback,
    vexo::platform::audio::kStreamLoopback | vexo::platform::audio::kStreamNoPersist,
    0,
    "[Warning] device -- get loopback device failed.\n",
    "[Error] device -- get loopback formate error.\n",
    "[Error] device -- IAudioClient initialize for loopback failed: 0x%X.\n",
    "[Error] device -- unsupport bits in loopback:%d.\n",
    "[Info] device -- InitLoopBack use original format, channels: %d  samplesPerSec: %d bits:%d "
    "pcmType:%d.\n",
    "[Error] device -- IAudioClient SetEventHandle for loopback failed: 0x%X.\n",
    nullptr,
};

}  // namespace

int CDeviceImpl::OpenSide(const OpenPlan& plan, StreamSide* side, vexo::platform::Event* event) {
  int status = GetDevice(plan.kind, side);
  if (status != 0) {
    LogPrint(plan.get_failed);
  } else if (ChooseFormat(side->stream.get(), &side->format) != 0) {
    LogPrint(plan.format_failed);
    status = -1;
  } else {
    const AudioResult result = InitializeStream(plan.kind, side, plan.flags, plan.duration_100ns);
    if (!Succeeded(result)) {
      LogPrint(plan.init_failed, ResultCode(result));
      status = result == AudioResult::kAccessDenied ? -3 : -1;
    }
  }
  if (status == 0) {
    side->sample_type = SampleTypeOf(side->format);
    if (side->sample_type < 0) {
      LogPrint(plan.bad_bits, side->format.bits_per_sample);
      status = -1;
    } else {
      LogPrint(plan.format_line, side->format.channels, side->format.sample_rate,
               side->format.bits_per_sample, side->sample_type);
    }
  }
  if (status == 0) {
    const AudioResult result = side->stream->SetEventHandle(event);
    if (!Succeeded(result)) {
      LogPrint(plan.event_failed, ResultCode(result));
      status = -1;
    }
  }
  if (status == 0) {
    if (plan.volume_failed != nullptr) {
      const std::string& id = plan.kind == kDeviceCapture ? *capture_id_ : *render_id_;
      const AudioResult result = backend().ActivateEndpointVolume(id, &side->volume);
      if (!Succeeded(result)) LogPrint(plan.volume_failed, ResultCode(result));
    }
    // Half a second of the device format.
    side->buffer.clear();
    side->buffer.reserve(static_cast<std::size_t>(side->format.BytesPerSecond() / 2));
  }
  if (status != 0) CloseSide(side);
  return status;
}

int CDeviceImpl::OpenCapture() {
  const int status = OpenSide(kCapturePlan, &capture_, &capture_event_);
  SetStatus(kDeviceCapture, status);
  return status;
}

// Opening leaves the render status alone; a failed start sets it.
int CDeviceImpl::OpenRender() {
  return OpenSide(kRenderPlan, &render_, &render_event_) == 0 ? 0 : -1;
}

int CDeviceImpl::OpenLoopback() {
  return OpenSide(kLoopbackPlan, &loopback_, &loopback_event_) == 0 ? 0 : -1;
}

void CDeviceImpl::CloseSide(StreamSide* side) {
  if (side->events != nullptr && side->session != nullptr) {
    side->session->UnregisterListener(side->events.get());
  }
  side->events.reset();
  side->session.reset();
  side->stream.reset();
  side->volume.reset();
}

// Starting and stopping --------------------------------------------------------

int CDeviceImpl::StartCapture() {
  {
    CAutoLock lock(&status_lock_);
    if (capture_state_.device_state == 0 || capture_state_.device_state == 1) return 0;
  }
  capture_fps_ = DeviceFps{0, 0.0};
  LogPrint("[info] device -- start captrue.\n");
  if (capture_.stream != nullptr) {
    const AudioResult result = capture_.stream->Start();
    if (Succeeded(result)) {
      capture_.buffer.clear();
      SetDeviceState(kDeviceCapture, 0);
      capture_running_ = true;
      cap_thread_.Post(this, &CDeviceImpl::CaptureLoopCommand, nullptr, nullptr);
      capture_event_.Set();
      return 0;
    }
    SetStatus(kDeviceCapture, -1);
    LogPrint("[Error] device -- start capture failed:%d.\n", static_cast<int>(result));
  }
  LogPrint("[info] device -- start dummy captrue.\n");
  dummy_capture_running_ = true;
  cap_thread_.Post(this, &CDeviceImpl::DummyCaptureCommand, nullptr, nullptr);
  ReportError(kDeviceCapture);
  return -1;
}

int CDeviceImpl::StartRender() {
  LogPrint("[info] device -- start render.\n");
  render_.buffer.clear();
  render_fps_ = DeviceFps{0, 0.0};
  AudioResult result = AudioResult::kNotInitialized;
  if (render_.stream != nullptr) result = render_.stream->Start();
  if (Succeeded(result)) {
    SetDeviceState(kDeviceRender, 0);
    render_running_ = true;
    rnd_thread_.Post(this, &CDeviceImpl::RenderLoopCommand, nullptr, nullptr);
    render_event_.Set();
    SetStatus(kDeviceRender, 0);
    return 0;
  }
  if (render_.stream != nullptr) {
    LogPrint("[Error] device -- start render failed:%d.\n", static_cast<int>(result));
  }
  LogPrint("[Info] device -- start dummy render.\n");
  dummy_render_running_ = true;
  rnd_thread_.Post(this, &CDeviceImpl::DummyRenderCommand, nullptr, nullptr);
  SetStatus(kDeviceRender, -1);
  ReportError(kDeviceRender);
  return -1;
}

int CDeviceImpl::StartLoopback() {
  if (!(mix_sys_playout_ || record_mode_ != 0) || loopback_running_) return 0;
  if (loopback_.stream == nullptr) return -1;
  if (!Succeeded(loopback_.stream->Start())) {
    LogPrint("[Error] device -- start loopback failed.\n");
    return -1;
  }
  loopback_.buffer.clear();
  loopback_running_ = true;
  LogPrint("[Info] device -- start loopback.\n");
  lb_thread_.Post(this, &CDeviceImpl::LoopbackLoopCommand, nullptr, nullptr);
  return 0;
}

void CDeviceImpl::StopCapture() {
  capture_running_ = false;
  const bool dummy = dummy_capture_running_.exchange(false);
  capture_event_.Set();
  if (dummy) dummy_capture_wake_.release();
  // The loop has returned once this no-op has run behind it.
  cap_thread_.Send(this, &CDeviceImpl::NoOpCommand);
  LogPrint("[info] device -- stop captrue.\n");
  if (capture_.stream != nullptr) {
    capture_.stream->Stop();
    capture_.stream->Reset();
  }
  SetDeviceState(kDeviceCapture, 3);
}

void CDeviceImpl::StopRender() {
  render_running_ = false;
  const bool dummy = dummy_render_running_.exchange(false);
  render_event_.Set();
  if (dummy) dummy_render_wake_.release();
  rnd_thread_.Send(this, &CDeviceImpl::NoOpCommand);
  LogPrint("[info] device -- stop render.\n");
  if (render_.stream != nullptr) {
    render_.stream->Stop();
    render_.stream->Reset();
  }
  SetDeviceState(kDeviceRender, 3);
}

void CDeviceImpl::StopLoopback() {
  if (!loopback_running_) return;
  LogPrint("[Info] device -- stop loopback.\n");
  loopback_running_ = false;
  loopback_event_.Set();
  lb_thread_.Send(this, &CDeviceImpl::NoOpCommand);
  if (loopback_.stream != nullptr) {
    loopback_.stream->Stop();
    loopback_.stream->Reset();
  }
}

void CDeviceImpl::ReevaluateLoopback() {
  if (!mix_sys_playout_ && record_mode_ == 0) {
    StopLoopback();
    CloseSide(&loopback_);
  } else if (!loopback_running_) {
    if (loopback_.stream != nullptr || OpenLoopback() == 0) StartLoopback();
  }
}

// Device operations ------------------------------------------------------------

int CDeviceImpl::OnPublishBegin() {
  VEXO_DCHECK_RUN_ON(&worker_);
  CAutoLock lock(&status_lock_);
  capture_state_.last_event = -1;
  capture_state_.owner_state = 1;
  NotifyCaptureState();
  return 0;
}

int CDeviceImpl::OnPublishEnd() {
  VEXO_DCHECK_RUN_ON(&worker_);
  CAutoLock lock(&status_lock_);
  capture_state_.owner_state = 3;
  NotifyCaptureState();
  return 0;
}

int CDeviceImpl::MixSysPlayout(bool on, int property) {
  VEXO_DCHECK_RUN_ON(&worker_);
  mix_property_ = property;
  if (on == mix_sys_playout_ || !HasCaptureSide()) return 0;
  LogPrint("[Info] device -- MixSysPlayout %d[%d].\n", on ? 1 : 0, property);
  mix_sys_playout_ = on;
  if (started_) ReevaluateLoopback();
  return 0;
}

int CDeviceImpl::RecordSysPlayout(int mode) {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (mode == record_mode_) return 0;
  record_mode_ = mode;
  LogPrint("[Info] device -- RecordSysPlayout %d.\n", mode);
  if (started_ && HasCaptureSide()) ReevaluateLoopback();
  return 0;
}

int CDeviceImpl::SetSysPlayoutGain(int q13) { return SetSysPlayScale(q13); }

int CDeviceImpl::SetSysPlayScale(int q13) {
  sys_playout_gain_ = q13;
  LogPrint("[Info] device -- set sysplay scale:%d\n", q13);
  return 0;
}

void CDeviceImpl::SetSysPlayoutCallback(SysPlayoutCallback callback) {
  VEXO_DCHECK_RUN_ON(&worker_);
  sysplay_callback_ = callback;
}

int CDeviceImpl::OnAudioDefaultDevStateChanged(int kind) {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (!started_) return -1;
  if (kind == kDeviceCapture && !HasCaptureSide()) return 0;
  if (kind == kDeviceCapture || kind == kDeviceRender) RefreshList(kind);
  return 0;
}

int CDeviceImpl::DisableMicDevice(bool off) {
  VEXO_DCHECK_RUN_ON(&worker_);
  CAutoLock lock(&status_lock_);
  mic_disabled_ = off;
  NotifyCaptureState();
  return 0;
}

void CDeviceImpl::SetCaptureVolumeCallback(CaptureVolumeCallback callback) {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_volume_callback_ = callback;
}

void CDeviceImpl::SetCaptureVolumeQuery(CaptureVolumeQuery query) {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_volume_query_ = query;
}

int CDeviceImpl::EnableCaptureStereo(int value) {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_stereo_ = value;
  const int channels = value != 0 ? 2 : 1;
  if (channels != mix_channels_) {
    // The capture loop applies it at its next packet.
    requested_channels_ = channels;
    ++stereo_changes_;
  }
  LogPrint("[Info] device -- EnableCaptureStereo %d\n", value);
  return 0;
}

int CDeviceImpl::SetCaptureDevice(char* id) {
  VEXO_DCHECK_RUN_ON(&worker_);
  std::optional<std::string> wanted;
  if (id != nullptr) wanted = std::string(id);
  std::free(id);
  if (!HasCaptureSide()) return 0;
  if (capture_running_ && wanted == capture_id_) return 0;
  SetSelected(kDeviceCapture, wanted);
  if (wanted.has_value()) {
    LogPrint("[Info] device -- Set capture device:[%s]\n", wanted->c_str());
  } else {
    LogPrint("[Info] device -- Set capture device: null\n");
  }
  if (!started_) return 0;
  SetName(&capture_, std::string());
  {
    CAutoLock lock(&status_lock_);
    capture_state_.error_report = 0;
  }
  capture_events_enabled_ = false;
  render_events_enabled_ = false;
  StopCapture();
  CloseSide(&capture_);
  capture_events_enabled_ = true;
  render_events_enabled_ = true;
  OpenCapture();
  StartCapture();
  return 0;
}

int CDeviceImpl::SetRenderDevice(char* id) {
  VEXO_DCHECK_RUN_ON(&worker_);
  std::optional<std::string> wanted;
  if (id != nullptr) wanted = std::string(id);
  std::free(id);
  if (render_running_ && wanted == render_id_) return 0;
  SetSelected(kDeviceRender, wanted);
  if (wanted.has_value()) {
    LogPrint("[Info] device -- Set render device:[%s]\n", wanted->c_str());
  } else {
    LogPrint("[Info] device -- Set render device: null\n");
  }
  if (!started_) return 0;
  SetName(&render_, std::string());
  {
    CAutoLock lock(&status_lock_);
    render_state_.error_report = 0;
  }
  StopRender();
  CloseSide(&render_);
  OpenRender();
  StartRender();
  if (mix_sys_playout_ || record_mode_ != 0) {
    // The loopback follows the render endpoint.
    StopLoopback();
    CloseSide(&loopback_);
    if (HasCaptureSide() && OpenLoopback() == 0) StartLoopback();
  }
  return 0;
}

void CDeviceImpl::SetCaptureLevel(float level) { capture_level_ = level; }

float CDeviceImpl::GetRenderVolume() {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (!started_ || render_.volume == nullptr) return -2.0f;
  float volume = 0;
  if (!Succeeded(render_.volume->GetMasterVolume(&volume))) return -2.0f;
  return static_cast<float>((static_cast<double>(volume) + 0.005) * 100.0);
}

int CDeviceImpl::GetDeviceId(int kind, char** out) {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (out == nullptr) return -1;
  std::free(*out);
  *out = nullptr;
  const std::optional<std::string>* selected = kind == kDeviceCapture  ? &capture_id_
                                               : kind == kDeviceRender ? &render_id_
                                                                       : nullptr;
  if (selected == nullptr || !selected->has_value()) return -1;
  *out = CopyToHeap(**selected);
  return *out != nullptr ? 0 : -1;
}

// States, statuses and error reports ---------------------------------------------

std::string CDeviceImpl::capture_name() const {
  CAutoLock lock(&status_lock_);
  return capture_.name;
}

std::string CDeviceImpl::render_name() const {
  CAutoLock lock(&status_lock_);
  return render_.name;
}

int CDeviceImpl::capture_status() const {
  CAutoLock lock(&status_lock_);
  return capture_status_;
}

int CDeviceImpl::render_status() const {
  CAutoLock lock(&status_lock_);
  return render_status_;
}

int CDeviceImpl::capture_device_state() const {
  CAutoLock lock(&status_lock_);
  return capture_state_.device_state;
}

int CDeviceImpl::render_device_state() const {
  CAutoLock lock(&status_lock_);
  return render_state_.device_state;
}

void CDeviceImpl::SetSelected(int kind, std::optional<std::string> id) {
  CAutoLock lock(&status_lock_);
  (kind == kDeviceCapture ? capture_id_ : render_id_) = std::move(id);
}

void CDeviceImpl::SetName(StreamSide* side, std::string name) {
  CAutoLock lock(&status_lock_);
  side->name = std::move(name);
}

void CDeviceImpl::SetStatus(int kind, int status) {
  CAutoLock lock(&status_lock_);
  (kind == kDeviceCapture ? capture_status_ : render_status_) = status;
}

void CDeviceImpl::SetDeviceState(int kind, int state) {
  CAutoLock lock(&status_lock_);
  if (kind == kDeviceCapture) {
    capture_state_.device_state = state;
    NotifyCaptureState();
  } else {
    render_state_.device_state = state;
    NotifyRenderState();
  }
}

void CDeviceImpl::SendEvent(SideState* side, int code, int64_t detail) {
  if (code == side->last_event) return;
  side->last_event = code;
  const ModuleControl control{code, detail};
  outputs_[0].control.Call(&control);
}

void CDeviceImpl::NotifyCaptureState() {
  CAutoLock lock(&status_lock_);
  SideState& side = capture_state_;
  if (side.owner_state != 1 || !capture_events_enabled_) return;
  switch (side.device_state) {
    case 0:
    case 1:
      if (mic_disabled_) {
        SendEvent(&side, kEventCaptureInactive, 2);
      } else if (capture_muted_) {
        SendEvent(&side, kEventCaptureInactive, 3);
      } else {
        SendEvent(&side, kEventCaptureActive, 0);
      }
      break;
    case 3:
      SendEvent(&side, kEventCaptureInactive, capture_status_ == -6 ? -6 : 2);
      break;
    case -1:
      SendEvent(&side, kEventCaptureInactive,
                capture_status_ == -3 || capture_status_ == -6 ? capture_status_ : -1);
      break;
    default:
      break;
  }
}

void CDeviceImpl::NotifyRenderState() {
  CAutoLock lock(&status_lock_);
  SideState& side = render_state_;
  if (side.owner_state != 1 || !render_events_enabled_) return;
  switch (side.device_state) {
    case 0:
    case 1:
      SendEvent(&side, speaker_disabled_ ? kEventRenderInactive : kEventRenderActive,
                speaker_disabled_ ? 3 : 0);
      break;
    case 2:
    case 3:
      SendEvent(&side, kEventRenderInactive, 2);
      break;
    case -1:
      SendEvent(&side, kEventRenderInactive, -1);
      break;
    default:
      break;
  }
}

void CDeviceImpl::ReportError(int kind) {
  const bool capture = kind == kDeviceCapture;
  std::string text;
  int code;
  {
    CAutoLock lock(&status_lock_);
    SideState& state = capture ? capture_state_ : render_state_;
    if (state.device_state != -1) {
      state.device_state = -1;
      if (capture) {
        NotifyCaptureState();
      } else {
        NotifyRenderState();
      }
    }
    if (!error_callback_.IsSet()) return;
    const int status = capture ? capture_status_ : render_status_;
    LogPrint(capture ? "[ERROR] device -- cap error:%d\n" : "[ERROR] device -- rnd error:%d\n",
             status);
    const std::optional<std::string>& id = capture ? capture_id_ : render_id_;
    const std::string& name = capture ? capture_.name : render_.name;
    text = capture ? "microphone###" : "speaker###";
    if (id.has_value()) text += *id + "###" + (name.empty() ? "unknown" : name);
    // Outside mode 3 the first ordinary error after a reset goes out as 0;
    // access denied and device removed always carry their status.
    code = status;
    if (mode_ != 3) {
      if (code == -3 || code == -6) {
        state.error_report = 2;
      } else if (state.error_report == 0) {
        code = 0;
        state.error_report = 1;
      } else {
        state.error_report = 2;
      }
    }
  }
  error_callback_.Call(text.c_str(), code, 0);
}

void CDeviceImpl::OnSessionDisconnected(int kind, DisconnectReason reason) {
  if (kind == kDeviceCapture && !HasCaptureSide()) return;
  static const char* const kReasons[] = {"device removed",       "server shut down",
                                         "format changed",       "user logged off",
                                         "session disconnected", "exclusive-mode override"};
  const int code = static_cast<int>(reason);
  LogPrint("[Info] device -- Audio session disconnected (device[%d]reason: %s)\n",
           kind == kDeviceCapture ? 1 : 0, code >= 0 && code <= 5 ? kReasons[code] : "?????");
  int status;
  switch (reason) {
    case DisconnectReason::kServerShutdown:
    case DisconnectReason::kFormatChanged:
      status = -1;
      break;
    case DisconnectReason::kDeviceRemoved:
      status = -6;
      break;
    case DisconnectReason::kExclusiveModeOverride:
      status = -5;
      break;
    default:
      return;
  }
  bool changed;
  {
    CAutoLock lock(&status_lock_);
    int& current = kind == kDeviceCapture ? capture_status_ : render_status_;
    changed = current != status;
    current = status;
  }
  if (!changed) return;
  ReportError(kind);
}

// Loops --------------------------------------------------------------------------

int CDeviceImpl::NoOpCommand(void*) { return 0; }

int CDeviceImpl::CaptureLoopCommand(void* self) {
  static_cast<CDeviceImpl*>(self)->CaptureLoop();
  return 0;
}

int CDeviceImpl::RenderLoopCommand(void* self) {
  static_cast<CDeviceImpl*>(self)->RenderLoop();
  return 0;
}

int CDeviceImpl::LoopbackLoopCommand(void* self) {
  static_cast<CDeviceImpl*>(self)->LoopbackLoop();
  return 0;
}

int CDeviceImpl::DummyCaptureCommand(void* self) {
  auto* device = static_cast<CDeviceImpl*>(self);
  while (device->dummy_capture_running_) device->dummy_capture_wake_.acquire();
  return 0;
}

int CDeviceImpl::DummyRenderCommand(void* self) {
  auto* device = static_cast<CDeviceImpl*>(self);
  while (device->dummy_render_running_) device->dummy_render_wake_.acquire();
  return 0;
}

// Keeps the capture stream drained while it runs.
void CDeviceImpl::CaptureLoop() {
  VEXO_DCHECK_RUN_ON(&cap_thread_);
  vexo::platform::audio::AudioStream* stream = capture_.stream.get();
  while (capture_running_) {
    capture_event_.Wait(-1);
    std::uint32_t frames = 0;
    while (capture_running_ && Succeeded(stream->GetNextPacketSize(&frames)) && frames != 0) {
      CapturePacket packet;
      if (!Succeeded(stream->GetCaptureBuffer(&packet))) break;
      stream->ReleaseCaptureBuffer(packet.frames);
    }
  }
}

// Keeps the render stream fed (with silence) while it runs.
void CDeviceImpl::RenderLoop() {
  VEXO_DCHECK_RUN_ON(&rnd_thread_);
  vexo::platform::audio::AudioStream* stream = render_.stream.get();
  std::uint32_t buffer = 0;
  stream->GetBufferSize(&buffer);
  while (render_running_) {
    render_event_.Wait(-1);
    std::uint32_t padding = 0;
    if (!render_running_ || !Succeeded(stream->GetCurrentPadding(&padding))) continue;
    std::uint8_t* data = nullptr;
    const std::uint32_t room = buffer > padding ? buffer - padding : 0;
    if (room != 0 && Succeeded(stream->GetRenderBuffer(room, &data))) {
      stream->ReleaseRenderBuffer(room, vexo::platform::audio::kBufferSilent);
    }
  }
}

// Keeps the loopback stream drained while it runs.
void CDeviceImpl::LoopbackLoop() {
  VEXO_DCHECK_RUN_ON(&lb_thread_);
  vexo::platform::audio::AudioStream* stream = loopback_.stream.get();
  while (loopback_running_) {
    loopback_event_.Wait(-1);
    std::uint32_t frames = 0;
    while (loopback_running_ && Succeeded(stream->GetNextPacketSize(&frames)) && frames != 0) {
      CapturePacket packet;
      if (!Succeeded(stream->GetCaptureBuffer(&packet))) break;
      stream->ReleaseCaptureBuffer(packet.frames);
    }
  }
}

}  // namespace AVE
