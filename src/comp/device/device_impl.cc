/*
 * Runs the platform audio streams for three sides: capture from the selected microphone, render to
 * the selected speaker, and loopback of what the render endpoint plays. The worker thread opens,
 * starts, stops and switches endpoints. Each side then runs on its own thread in a loop that waits
 * on the stream's event, moves device packets through a byte buffer and works in 10 ms chunks.
 * Render frames arrive through PushRenderFrame, which also feeds the echo references. The capture
 * loop converts chunks to the mix format, aligns them with that reference and emits them. The
 * loopback loop cancels echo in system playout and queues it for the capture mix. `status_lock_`
 * guards the shared ids, names, statuses and states. When a stream cannot start, a dummy loop
 * keeps the 10 ms pace instead.
 */
#include "comp/device/device_impl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/thread/vexo_clock.h"
#include "comp/audio/capture_clock.h"
#include "comp/audio/sample_convert.h"
#include "comp/core/engine_clock.h"
#include "comp/core/engine_config.h"
#include "comp/core/engine_context.h"
#include "comp/core/engine_log.h"
#include "comp/core/engine_timer.h"
#include "comp/core/media_format.h"
#include "comp/device/device_strings.h"
#include "comp/dsp/aec.h"
#include "platform/clock.h"

namespace AVE {

using vexo::platform::audio::AudioFormat;
using vexo::platform::audio::AudioResult;
using vexo::platform::audio::CapturePacket;
using vexo::platform::audio::DisconnectReason;
using vexo::platform::audio::SessionState;
using vexo::platform::audio::Succeeded;

namespace {

// Durations are in 100 ns units, as InitializeStream passes them to the stream: 10,000,000 × 100
// ns = 1 s, and 400,000 × 100 ns = 40 ms. Loopback asks for a duration of 0.
constexpr std::int64_t kCaptureBuffer100ns = 10'000'000;  // 1 s
constexpr std::int64_t kRenderBuffer100ns = 400'000;      // 40 ms
// Retries after a CPU-usage failure, each after a 1 s wait, so there are at most three attempts
// for that cause.
constexpr int kMaxCpuRetries = 2;

// Only used for log text; any kind other than capture or render is named loopback.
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

// Only logs the new state; unknown values print as question marks and change nothing.
void CAudioDevSessionEvents::OnSessionStateChanged(SessionState state) {
  const char* text = state == SessionState::kInactive ? "inactive"
                     : state == SessionState::kActive ? "active"
                                                      : "?????";
  LogPrint("[Info] device -- New session state = %s\n", text);
}

// The kind given at construction tells the device which side's session dropped.
void CAudioDevSessionEvents::OnSessionDisconnected(DisconnectReason reason) {
  device_->OnSessionDisconnected(kind_, reason);
}

// Session volume changes are ignored; endpoint volume reaches the device through
// CDeviceVolumeEvents instead.
void CAudioDevSessionEvents::OnSimpleVolumeChanged(float, bool) {}

// Construction and module operations -----------------------------------------

CDeviceImpl::CDeviceImpl() {
  // Both side state records start from their defaults, including owner, device state and
  // error-report counters.
  for (SideState* side : {&capture_state_, &render_state_}) *side = SideState();
  enumerator_ = CreateAudioDeviceEnumerator();
  // The mode defaults to 1. Mode 3 changes three things: endpoint fallback in GetDevice, the
  // first-error rule in ReportError, and the error raised for a low microphone level in OnEvent.
  mode_ = CEngineConfig::Instance()->GetInt("device_mgr_mode", 1);
}

CDeviceImpl::~CDeviceImpl() {
  // The owner may destroy the device on another thread once its worker is
  // done with it.
  worker_.Detach();
  // Stop must run before Uninit: the Stop* helpers Send a no-op to the loop threads to wait for
  // the loops to return, and that needs the threads still running.
  if (started_) Stop();
  Uninit();
  CloseSide(&capture_);
  CloseSide(&render_);
  CloseSide(&loopback_);
  ReleaseAudioDeviceEnumerator(enumerator_);
}

// A null context leaves `tick_` unset, and it is `tick_` that pulls render frames in RenderLoop
// and DummyRenderLoop.
int CDeviceImpl::AttachContext(CEngineContext* context) {
  VEXO_DCHECK_RUN_ON(&worker_);
  context_ = context;
  // The ticker is what RenderLoop calls to get more audio when the device buffer has room.
  if (context != nullptr) context->GetTicker(&tick_);
  return 0;
}

// The port index is ignored, so every input port leads to the render path.
ModulePort CDeviceImpl::GetInputPort(int) {
  ModulePort port;
  port.data = {this, &CDeviceImpl::RenderInputPush};
  port.format = {this, &CDeviceImpl::RenderInputFormat};
  port.control = {this, &CDeviceImpl::RenderInputControl};
  return port;
}

// Stores the input rate, channel count and samples per frame that PushRenderFrame reads when
// converting. The codec is read and discarded. A null format is rejected with -1.
int CDeviceImpl::RenderInputFormat(void* self, const MediaFormat* format) {
  auto* device = static_cast<CDeviceImpl*>(self);
  if (format == nullptr) return -1;
  int codec = 0;
  format->GetAudio(&codec, &device->render_input_rate_, &device->render_input_channels_,
                   &device->render_input_samples_, nullptr, nullptr);
  // Output 2 receives the raw render input, so its listener is told the same rate and channels as
  // 16-bit PCM.
  if (device->outputs_[2].format.IsSet()) {
    MediaFormat pcm;
    pcm.SetAudio(kCodecPcm16, device->render_input_rate_, device->render_input_channels_,
                 device->render_input_samples_, nullptr, 0);
    device->outputs_[2].format.Call(&pcm);
  }
  return 0;
}

// Control messages on the render input are accepted and ignored.
int CDeviceImpl::RenderInputControl(void*, const ModuleControl*) { return 0; }

// Must run on the worker before Start, because the loops run on the threads started here and the
// frame queues must be ready before any reference or loopback frame is pushed.
int CDeviceImpl::Initialize() {
  VEXO_DCHECK_RUN_ON(&worker_);
  LogPrint("device -- Init with property %d\n", property_bits_);
  echo_ref_.Reset();
  // Both queues are set up the same way. The delay queue carries render references to the capture
  // side. The loopback queue carries cleaned system playout to the capture mix.
  delay_ref_queue_.Init(640, 100, 100, 100, false);
  loopback_frames_.Init(640, 100, 100, 100, false);
  // The render thread is started in every case. Capture and loopback threads are started only when
  // there is a capture side, and Uninit stops them under the same test.
  rnd_thread_.Start("rnd_thread", kPriorityTimeCritical);
  if (HasCaptureSide()) {
    cap_thread_.Start("cap_thread", kPriorityTimeCritical);
    lb_thread_.Start("lb_thread", kPriorityTimeCritical);
  }
  // Statuses are reset under the lock because the loop and session-event threads read and write
  // them too.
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

// Enables state notifications and opens the sides. Render is opened and started first, then
// capture, then loopback only when system playout is mixed or recorded. The loopback's GetDevice
// reads the render selection.
int CDeviceImpl::Start() {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_events_enabled_ = true;
  render_events_enabled_ = true;
  CEngineConfig* config = CEngineConfig::Instance();
  // An unknown profile name leaves `mix_rate_` as it was.
  const std::string profile = config->GetString("audio_profile", "high");
  if (profile == "high") {
    mix_rate_ = 32000;
  } else if (profile == "medium") {
    mix_rate_ = 16000;
  } else if (profile == "low") {
    mix_rate_ = 8000;
  }
  // Samples per 10 ms chunk: 32000 Hz gives 32000 × 10 / 1000 = 320 samples.
  mix_samples_ = mix_rate_ * 10 / 1000;
  sysplay_follow_render_ = config->GetBool("sysplay_volume_follow_render", false);

  // The lists are refreshed first so GetDevice can find the stored selection or take the first
  // entry.
  if (HasCaptureSide()) RefreshList(kDeviceCapture);
  RefreshList(kDeviceRender);
  // The process-wide 1 ms timer period has no counterpart here: the stream
  // loops wake on the backend's period events.
  LogPrint("[Info] device -- timeBeginPeriod(1) has no effect here\n");

  // A failed open leaves the stream null, and the matching Start call then runs the dummy loop
  // instead of failing outright.
  OpenRender();
  if (HasCaptureSide()) OpenCapture();
  StartRender();
  if (HasCaptureSide()) {
    StartCapture();
    // The loopback is opened only if it is not already running, and only after capture has
    // started.
    if ((mix_sys_playout_ || record_mode_ != 0) && !loopback_running_) {
      if (OpenLoopback() == 0) StartLoopback();
    }
  }

  // The original capture volume is read after OpenCapture so that `capture_.volume` exists; Stop
  // writes it back.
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
    // Owner state 1 marks the render side as wanted before its state is sent on.
    CAutoLock lock(&status_lock_);
    render_state_.owner_state = 1;
    NotifyRenderState();
  }
  started_ = true;
  return 0;
}

// Clears the event flags first so NotifyCaptureState sends nothing while teardown flips the
// capture device state. Then it stops each side and closes it.
int CDeviceImpl::Stop() {
  VEXO_DCHECK_RUN_ON(&worker_);
  // NotifyCaptureState checks this flag and returns early while it is false.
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
  // The saved volume is restored before CloseSide drops the endpoint-volume interface.
  if (recover_ori_volume_ && capture_.volume != nullptr) {
    capture_.volume->SetMasterVolume(saved_capture_volume_);
    LogPrint("[Info] device -- set cap volume:%f to Ori volume:%f.\n",
             current_capture_volume_.load(), saved_capture_volume_);
  }
  // Capture and loopback streams are touched only when there is a capture side, mirroring Start.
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
  // The list is emptied even when there is no enumerator or the listing fails, so GetDevice then
  // returns -2 for that kind.
  std::vector<Endpoint>& target = kind == kDeviceCapture ? capture_list_ : render_list_;
  target.clear();
  // Without an enumerator the list stays empty.
  if (enumerator_ == nullptr) return;
  AudioDeviceInfo* list = nullptr;
  int count = 0;
  if (enumerator_->GetDeviceList(kind, &list, &count) != 0) return;
  for (int i = 0; i < count; ++i) {
    // Null id or name strings from the enumerator become empty strings.
    target.push_back(Endpoint{list[i].id ? list[i].id : "", list[i].name ? list[i].name : ""});
  }
}

// Activates the stream for the selected endpoint of `kind` and fills in its name and session.
// Returns -2 when there is no endpoint to pick, -1 when activation fails, and 0 otherwise.
int CDeviceImpl::GetDevice(int kind, StreamSide* side) {
  std::string id;
  bool fallback = false;
  const std::vector<Endpoint>& list = kind == kDeviceCapture ? capture_list_ : render_list_;
  std::optional<std::string>& selected = kind == kDeviceCapture ? capture_id_ : render_id_;
  // Loopback captures what the render endpoint plays, so it uses the render selection and has no
  // list of its own. The `list` and `selected` references point at render state for it.
  if (kind == kDeviceLoopback) {
    if (!render_id_.has_value()) {
      LogPrint("[ERROR] device -- GetDevice Loopback no device[render device is null]\n");
      return -2;
    }
    id = *render_id_;
  } else {
    SetName(side, std::string());
    // An empty list means no endpoint of this kind; the name was already cleared.
    if (list.empty()) return -2;
    // Fallback to the first entry is allowed when the selection is not in the list. Outside mode 3
    // it is also allowed when the selection is not the first entry. Example: list [A, B], selected
    // B, mode 1: position 1, so fallback is true; if B fails to activate, A is tried and stored as
    // the selection. In mode 3 the same failure returns -1.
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
      // With no selection, the first listed endpoint is taken and stored, so OpenSide can later
      // read the id.
      SetSelected(kind, list.front().id);
      id = list.front().id;
    }
  }

  LogPrint("[Info] device -- GetDevice step0: %u\n", TickCountMs());
  AudioBackend& audio = backend();
  LogPrint("[Info] device -- GetDevice step1: %u\n", TickCountMs());
  // The step logs around activation record how long each step took.
  AudioResult result = audio.ActivateStream(id, &side->stream);
  LogPrint("[Info] device -- GetDevice step2: %u\n", TickCountMs());
  if (!Succeeded(result)) {
    LogPrint("[ERROR]device -- Activate IID_IAudioClient failed:%x.\n", ResultCode(result));
    // The retry happens only once, and the new selection is stored before the retry even if the
    // retry also fails.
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
  // A failed activation leaves no stream, so OpenSide closes the side and the matching Start runs
  // a dummy loop.
  if (!Succeeded(result)) {
    LogPrint("[ERROR] device -- Get MMDevice Failed: %d, 0x%8X.\n", kind, ResultCode(result));
    side->stream.reset();
    return -1;
  }
  LogPrint("[Info] device -- get the selected device done: [%d][%s]\n", kind, id.c_str());

  // Only capture and render sides get a name; ReportError puts it in the error text.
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
    // Only capture and render register for session events. If registration fails, the listener is
    // dropped so CloseSide does not try to unregister it.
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

// Picks the stream format: 16-bit integer PCM at the mix format's rate and channel count if the
// stream accepts it, else the closest match the stream proposes, else the mix format itself.
// Returns -1 only when the mix format cannot be read.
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
  // More than two channels need the extensible form to carry the speaker layout, which is taken
  // from the mix format.
  if (mix.channels > 2) {
    pcm.extensible = true;
    pcm.channel_mask = mix.channel_mask;
  }
  AudioFormat closest;
  // Any result other than OK or closest match falls back to the mix format, whose sample type
  // SampleTypeOf then checks.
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

// Maps bits per sample to a sample type. Any width other than 8, 16 or 32 bits gives -1, and
// OpenSide treats that as a failure.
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

// Initializes the stream with `side->format`, retrying some failures. Already-initialized counts
// as success. Loopback gets no retries. An unsupported format gets one retry at another rate after
// 200 ms. CPU-usage failures get up to kMaxCpuRetries retries 1 s apart. The two counters are
// separate, so both kinds of retry can occur in one call.
AudioResult CDeviceImpl::InitializeStream(int kind, StreamSide* side, std::uint32_t flags,
                                          std::int64_t duration_100ns) {
  bool format_retried = false;
  int cpu_retries = 0;
  while (true) {
    AudioResult result = side->stream->Initialize(side->format, flags, duration_100ns);
    // Already-initialized is reported as kOk so OpenSide continues as if this call had done the
    // work.
    if (Succeeded(result) || result == AudioResult::kAlreadyInitialized) return AudioResult::kOk;
    // Loopback takes the first error as final.
    if (kind == kDeviceLoopback) return result;
    if (result == AudioResult::kUnsupportedFormat && !format_retried) {
      format_retried = true;
      backend().WaitMs(200);
      LogPrint("[Warning] device -- IAudioClient initialize for %s try again: 0x%X...\n",
               KindWord(kind), ResultCode(result));
      // The changed rate stays in `side->format` and is the rate the loops later use. A rate of
      // 44100 becomes 48000, and any other rate becomes 44100; for example, 48000 is retried as
      // 44100.
      side->format.sample_rate = side->format.sample_rate == 44100 ? 48000 : 44100;
      continue;
    }
    // A CPU-usage failure keeps the format and just waits; after two retries, the third such
    // failure is returned.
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
  // One plan per stream kind. It drives OpenSide: which endpoint to activate, the stream flags,
  // the buffer duration, and the log line for each step that can fail.
  int kind;
  std::uint32_t flags;
  std::int64_t duration_100ns;
  // The format strings take the arguments OpenSide passes: a result code for init, event and
  // volume failures, the bit width for bad_bits, and channels, rate, bits and sample type for
  // format_line.
  const char* get_failed;
  const char* format_failed;
  const char* init_failed;
  const char* bad_bits;
  const char* format_line;
  const char* event_failed;
  const char* volume_failed;  // null: no endpoint volume
};

namespace {

// Capture and render streams are event driven: the stream signals the side's event when data or
// room is ready, and the loops wait on it.
constexpr std::uint32_t kEventStream =
    vexo::platform::audio::kStreamEventCallback | vexo::platform::audio::kStreamNoPersist;

// Capture asks for a 1 s buffer so packets can queue while the capture thread is busy.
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

// Loopback uses the loopback flag with a zero duration. OpenSide still gives it an event handle,
// and LoopbackLoop waits on that event.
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

// Runs the open steps in order, each only if the ones before succeeded: activate the endpoint,
// choose the format, initialize, check the sample type, set the event, fetch the endpoint volume,
// reserve the buffer. Status -2 means no endpoint, -3 means access was denied at initialize, and
// -1 is any other failure. Any failure closes the side, so its stream is null afterwards.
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
      // Access denied is kept apart as -3 so NotifyCaptureState and ReportError can pass it on.
      status = result == AudioResult::kAccessDenied ? -3 : -1;
    }
  }
  // The sample type is stored on the side because the converters in PushRenderFrame and ChunkToS16
  // branch on it.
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
      // A successful GetDevice has stored a selection for capture and render, so the id here holds
      // a value. A failed volume fetch is only logged; the side then works without volume
      // tracking.
      const std::string& id = plan.kind == kDeviceCapture ? *capture_id_ : *render_id_;
      const AudioResult result = backend().ActivateEndpointVolume(id, &side->volume);
      if (!Succeeded(result)) LogPrint(plan.volume_failed, ResultCode(result));
    }
    // Half a second of the device format.
    side->buffer.clear();
    // For example, 48 kHz stereo 16-bit is 192,000 bytes per second, so 96,000 bytes are reserved.
    side->buffer.reserve(static_cast<std::size_t>(side->format.BytesPerSecond() / 2));
  }
  // Closing on failure keeps the stream null, and the Start functions test that to choose the
  // dummy loops.
  if (status != 0) CloseSide(side);
  return status;
}

// The capture status takes OpenSide's result as is (0, -1, -2 or -3), so a later notification can
// tell access denied apart.
int CDeviceImpl::OpenCapture() {
  const int status = OpenSide(kCapturePlan, &capture_, &capture_event_);
  SetStatus(kDeviceCapture, status);
  return status;
}

// Opening leaves the render status alone; a failed start sets it.
int CDeviceImpl::OpenRender() {
  // The render result is reduced to 0 or -1 and not stored; StartRender sets the render status.
  return OpenSide(kRenderPlan, &render_, &render_event_) == 0 ? 0 : -1;
}

int CDeviceImpl::OpenLoopback() {
  return OpenSide(kLoopbackPlan, &loopback_, &loopback_event_) == 0 ? 0 : -1;
}

// The listener is unregistered before the session is released, while the session can still accept
// the call. The stream and endpoint volume go last.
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
    // State 0 (started) and state 1 (first chunk seen) mean capture is already going, so a second
    // start does nothing.
    CAutoLock lock(&status_lock_);
    if (capture_state_.device_state == 0 || capture_state_.device_state == 1) return 0;
  }
  // The capture frame-rate window restarts so OnEvent's zero-fps check measures only this run.
  ResetFpsWindow(true);
  LogPrint("[info] device -- start captrue.\n");
  // A null stream, left by a failed OpenCapture, goes straight to the dummy path below.
  if (capture_.stream != nullptr) {
    const AudioResult result = capture_.stream->Start();
    if (Succeeded(result)) {
      capture_.buffer.clear();
      echo_ref_.Reset();
      echo_ref_.SetFormat(mix_rate_, 1);
      drift_warmup_ = 0;
      capture_first_chunk_ = true;
      delay_estimator_.Reset();
      SetDeviceState(kDeviceCapture, 0);
      capture_running_ = true;
      // The loop is posted to the capture thread and runs there until `capture_running_` is
      // cleared.
      cap_thread_.Post(this, &CDeviceImpl::CaptureLoopCommand, nullptr, nullptr);
      // Setting the event lets the loop make its first pass without waiting for the device's first
      // signal.
      capture_event_.Set();
      return 0;
    }
    // A failed start sets -1; a missing stream keeps the status OpenCapture stored.
    SetStatus(kDeviceCapture, -1);
    LogPrint("[Error] device -- start capture failed:%d.\n", static_cast<int>(result));
  }
  // The dummy loop sends 10 ms silent frames so the capture output keeps its pace. The error is
  // still reported, and the call returns -1.
  LogPrint("[info] device -- start dummy captrue.\n");
  dummy_capture_running_ = true;
  cap_thread_.Post(this, &CDeviceImpl::DummyCaptureCommand, nullptr, nullptr);
  ReportError(kDeviceCapture);
  return -1;
}

// Starts the render stream and its loop. On success the render status becomes 0. On any failure,
// including a missing stream, the dummy render loop runs and the status becomes -1.
int CDeviceImpl::StartRender() {
  LogPrint("[info] device -- start render.\n");
  render_.buffer.clear();
  ResetFpsWindow(false);
  // With no stream, the default failure result sends the call down the dummy path without the
  // start-failure log.
  AudioResult result = AudioResult::kNotInitialized;
  if (render_.stream != nullptr) result = render_.stream->Start();
  if (Succeeded(result)) {
    echo_ref_.Reset();
    echo_ref_.SetFormat(mix_rate_, 1);
    total_render_bytes_ = 0;
    render_first_frame_ = true;
    SetDeviceState(kDeviceRender, 0);
    render_running_ = true;
    rnd_thread_.Post(this, &CDeviceImpl::RenderLoopCommand, nullptr, nullptr);
    render_event_.Set();
    // OpenRender leaves the render status alone, so this line and the -1 below are where it gets
    // set on start.
    SetStatus(kDeviceRender, 0);
    return 0;
  }
  if (render_.stream != nullptr) {
    LogPrint("[Error] device -- start render failed:%d.\n", static_cast<int>(result));
  }
  LogPrint("[Info] device -- start dummy render.\n");
  // The dummy loop keeps calling the ticker every 10 ms, so the engine keeps running without a
  // device.
  dummy_render_running_ = true;
  rnd_thread_.Post(this, &CDeviceImpl::DummyRenderCommand, nullptr, nullptr);
  SetStatus(kDeviceRender, -1);
  ReportError(kDeviceRender);
  return -1;
}

int CDeviceImpl::StartLoopback() {
  // Loopback runs only while system playout is mixed into capture or recorded, and never twice.
  if (!(mix_sys_playout_ || record_mode_ != 0) || loopback_running_) return 0;
  // No stream means OpenLoopback failed. Loopback has no dummy loop, so it just reports -1.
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

// Stops capture in a set order: clear the run flags, wake whichever loop is waiting, wait on the
// capture thread for the loop to return, and only then stop and reset the stream. Resetting the
// stream first could pull it out from under a loop still reading packets.
void CDeviceImpl::StopCapture() {
  capture_running_ = false;
  // The flag is read and cleared in one step, so the semaphore is released only when a dummy loop
  // was running.
  const bool dummy = dummy_capture_running_.exchange(false);
  capture_event_.Set();
  // The release ends a WaitForClock wait in the dummy loop at once.
  if (dummy) dummy_capture_wake_.release();
  // The loop has returned once this no-op has run behind it.
  cap_thread_.Send(this, &CDeviceImpl::NoOpCommand);
  // Send runs the no-op on the capture thread behind the posted loop, so reaching this line means
  // the loop has returned.
  LogPrint("[info] device -- stop captrue.\n");
  // A dummy run has no stream, so there is nothing to stop.
  if (capture_.stream != nullptr) {
    capture_.stream->Stop();
    capture_.stream->Reset();
  }
  // State 3 is the stopped state; NotifyCaptureState turns it into an inactive event.
  SetDeviceState(kDeviceCapture, 3);
}

// Same order as StopCapture: clear the flags, wake the loop, wait for the render thread, then stop
// the stream.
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
  // A loopback stream that was opened but never started is left open here; ReevaluateLoopback or
  // Stop closes it.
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

// Brings the loopback in line with the two features that need it. When neither is wanted, it is
// stopped and closed. Otherwise it is started, reusing an open stream or opening a new one.
void CDeviceImpl::ReevaluateLoopback() {
  if (!mix_sys_playout_ && record_mode_ == 0) {
    StopLoopback();
    CloseSide(&loopback_);
  } else if (!loopback_running_) {
    // A stream already open is reused without reopening.
    if (loopback_.stream != nullptr || OpenLoopback() == 0) StartLoopback();
  }
}

// Device operations ------------------------------------------------------------

int CDeviceImpl::OnPublishBegin() {
  // Opens capture notifications: owner state 1 is the only owner state in which NotifyCaptureState
  // sends anything.
  VEXO_DCHECK_RUN_ON(&worker_);
  CAutoLock lock(&status_lock_);
  // The last sent event is cleared at the start of each publish.
  capture_state_.last_event = -1;
  capture_state_.owner_state = 1;
  NotifyCaptureState();
  return 0;
}

int CDeviceImpl::OnPublishEnd() {
  VEXO_DCHECK_RUN_ON(&worker_);
  CAutoLock lock(&status_lock_);
  // With owner state 3, NotifyCaptureState returns early, so this call and later ones send nothing
  // until the next publish begins.
  capture_state_.owner_state = 3;
  NotifyCaptureState();
  return 0;
}

// The property is stored even when the on flag is unchanged; its lowest bit selects the AGC over
// plain gain in LoopbackLoop.
int CDeviceImpl::MixSysPlayout(bool on, int property) {
  VEXO_DCHECK_RUN_ON(&worker_);
  mix_property_ = property;
  // Without a capture side the flag never changes, because the loopback output only reaches the
  // capture mix.
  if (on == mix_sys_playout_ || !HasCaptureSide()) return 0;
  LogPrint("[Info] device -- MixSysPlayout %d[%d].\n", on ? 1 : 0, property);
  mix_sys_playout_ = on;
  if (started_) ReevaluateLoopback();
  return 0;
}

// Mode 1 records playout after echo cancellation and gain, mode 2 records the raw converted
// playout, and 0 is off (see LoopbackLoop).
int CDeviceImpl::RecordSysPlayout(int mode) {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (mode == record_mode_) return 0;
  record_mode_ = mode;
  LogPrint("[Info] device -- RecordSysPlayout %d.\n", mode);
  if (started_ && HasCaptureSide()) ReevaluateLoopback();
  return 0;
}

// Both setters store a Q13 gain that LoopbackLoop applies as `(sample × gain) >> 13`. For example,
// gain 4096 turns 1000 into 500.
int CDeviceImpl::SetSysPlayoutGain(int q13) { return SetSysPlayScale(q13); }

// The gain is atomic because the loopback thread reads it per chunk, and OnEndpointVolume may
// overwrite it when playout follows render volume.
int CDeviceImpl::SetSysPlayScale(int q13) {
  sys_playout_gain_ = q13;
  LogPrint("[Info] device -- set sysplay scale:%d\n", q13);
  return 0;
}

// Only called on the worker; the loopback thread calls the callback.
void CDeviceImpl::SetSysPlayoutCallback(SysPlayoutCallback callback) {
  VEXO_DCHECK_RUN_ON(&worker_);
  sysplay_callback_ = callback;
}

// Only refreshes the endpoint list; open streams are not reopened here.
int CDeviceImpl::OnAudioDefaultDevStateChanged(int kind) {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (!started_) return -1;
  if (kind == kDeviceCapture && !HasCaptureSide()) return 0;
  // Loopback has no list, so a loopback kind is ignored.
  if (kind == kDeviceCapture || kind == kDeviceRender) RefreshList(kind);
  return 0;
}

// Handles the checks the engine raises. Code 0 is no capture frames, 1 is no render frames, and 2
// is the capture level check. Other codes do nothing.
void CDeviceImpl::OnEvent(int code, int64_t, int64_t) {
  switch (code) {
    // The clock reset runs even when no error follows, so the next capture frame times start
    // fresh.
    case 0: {  // no capture frames in a measurement window
      if (capture_clock_ != nullptr) capture_clock_->Reset();
      const int state = capture_device_state();
      // Only a side in state 0 or 1 can report zero fps; a stopped or already failed side is left
      // alone.
      if (state != 0 && state != 1) return;
      LogPrint("[ERROR] device -- microphone zero fps\n");
      SetStatus(kDeviceCapture, -4);
      ReportError(kDeviceCapture);
      return;
    }
    case 1: {  // no render frames
      const int state = render_device_state();
      if (state != 0 && state != 1) return;
      SetStatus(kDeviceRender, -4);
      ReportError(kDeviceRender);
      return;
    }
    case 2: {  // capture level check
      if (endpoint_muted_ || mic_disabled_) return;
      const float volume = current_capture_volume_;
      // A level below 0.002 while the endpoint volume is above 0.05 counts as too quiet.
      if (volume > 0.05f && capture_level_ < 0.002f) {
        // The post-increment logs the 1st, 5th, 9th and so on warnings, so it logs one in four.
        if (low_level_warnings_++ % 4 == 0) {
          LogPrint(
              "[Warning] device -- microphone sound level too low:%.4f mic volume:%.2f mute:%d\n",
              capture_level_.load(), volume, 0);
        }
        // Only mode 3 turns a low level into an error report with status -10.
        if (mode_ == 3) {
          SetStatus(kDeviceCapture, -10);
          ReportError(kDeviceCapture);
        }
      }
      return;
    }
    default:
      return;
  }
}

// Reopens a side only when it is in the error state -1 and the device is started. Any other kind
// value restarts render. In every case the result is 0.
int CDeviceImpl::RestartDevice(int kind) {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (kind == kDeviceCapture) {
    const int state = capture_device_state();
    // The full stop, close, open, start cycle picks the endpoint again, which may fall back to the
    // first listed one.
    if (started_ && HasCaptureSide() && state == -1) {
      StopCapture();
      CloseSide(&capture_);
      OpenCapture();
      StartCapture();
    } else {
      LogPrint("[ERROR] device -- ignore restart cap:%d|%d\n", started_ ? 1 : 0, state);
    }
    return 0;
  }
  // Any kind other than capture is handled as render here.
  const int state = render_device_state();
  if (started_ && state == -1) {
    StopRender();
    CloseSide(&render_);
    OpenRender();
    StartRender();
  } else {
    LogPrint("[ERROR] device -- ignore restart rnd:%d|%d\n", started_ ? 1 : 0, state);
  }
  return 0;
}

// Handles an endpoint added or removed. The id is heap memory owned by this call and freed right
// away. If `reason` is 1 and the id matches the current selection, the side is closed and a dummy
// loop takes over. The removal status -6 is reported once.
int CDeviceImpl::OnAudioDevStateChanged(int kind, char* id, int reason) {
  VEXO_DCHECK_RUN_ON(&worker_);
  // The id is copied before it is freed, and a null id compares as an empty string.
  const std::string removed = id != nullptr ? id : "";
  std::free(id);
  LogPrint("[Info] device -- OnAudioDevStateChanged,type:%d,reason:%d\n", kind, reason);
  if (!started_) return 0;
  if (kind == kDeviceCapture && !HasCaptureSide()) return 0;
  if (kind != kDeviceCapture && kind != kDeviceRender) return 0;
  RefreshList(kind);
  const std::optional<std::string>& selected = kind == kDeviceCapture ? capture_id_ : render_id_;
  // Only reason 1 for the selected endpoint closes the side; other changes just refresh the list.
  if (reason != 1 || !selected.has_value() || *selected != removed) return 0;
  if (kind == kDeviceCapture) {
    StopCapture();
    CloseSide(&capture_);
    LogPrint("[info] device -- start dummy captrue.\n");
    dummy_capture_running_ = true;
    cap_thread_.Post(this, &CDeviceImpl::DummyCaptureCommand, nullptr, nullptr);
  } else {
    StopRender();
    CloseSide(&render_);
    LogPrint("[Info] device -- start dummy render.\n");
    dummy_render_running_ = true;
    rnd_thread_.Post(this, &CDeviceImpl::DummyRenderCommand, nullptr, nullptr);
    // The loopback captures the render endpoint, so it is closed with it.
    StopLoopback();
    CloseSide(&loopback_);
  }
  bool changed;
  {
    // The status is compared and set under the lock, so a removal already reported as -6, for
    // example through OnSessionDisconnected, is not reported again.
    CAutoLock lock(&status_lock_);
    int& status = kind == kDeviceCapture ? capture_status_ : render_status_;
    changed = status != -6;
    status = -6;
  }
  if (changed) ReportError(kind);
  return 0;
}

// While disabled, notifications report the capture as inactive with reason 2, and
// ProcessCaptureChunk zeroes the samples.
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

// Passes the channel change to the capture thread through a counter instead of writing
// `mix_channels_` directly. The capture loop compares the counter between packets and re-announces
// the format. A value equal to the current channel count requests nothing.
int CDeviceImpl::EnableCaptureStereo(int value) {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_stereo_ = value;
  // Any non-zero value means stereo.
  const int channels = value != 0 ? 2 : 1;
  if (channels != mix_channels_) {
    // The capture loop applies it at its next packet.
    requested_channels_ = channels;
    ++stereo_changes_;
  }
  LogPrint("[Info] device -- EnableCaptureStereo %d\n", value);
  return 0;
}

// Switches the capture endpoint; the id is heap memory owned and freed here. A null id clears the
// selection, so GetDevice takes the first listed endpoint. Before Start only the selection is
// stored. The same id while capturing does nothing.
int CDeviceImpl::SetCaptureDevice(char* id) {
  VEXO_DCHECK_RUN_ON(&worker_);
  std::optional<std::string> wanted;
  if (id != nullptr) wanted = std::string(id);
  std::free(id);
  if (!HasCaptureSide()) return 0;
  // Equal optionals mean the same id, or both null.
  if (capture_running_ && wanted == capture_id_) return 0;
  SetSelected(kDeviceCapture, wanted);
  if (wanted.has_value()) {
    LogPrint("[Info] device -- Set capture device:[%s]\n", wanted->c_str());
  } else {
    LogPrint("[Info] device -- Set capture device: null\n");
  }
  if (!started_) return 0;
  // The name is cleared so an error report during the switch does not carry the old endpoint's
  // name.
  SetName(&capture_, std::string());
  {
    CAutoLock lock(&status_lock_);
    // With the counter back at 0, the first ordinary error on the new endpoint is reported as code
    // 0 outside mode 3.
    capture_state_.error_report = 0;
  }
  // Disabling events hides the stopped state caused by the switch.
  capture_events_enabled_ = false;
  render_events_enabled_ = false;
  StopCapture();
  CloseSide(&capture_);
  // Events come back before opening, so the new endpoint's started or error state is sent on.
  capture_events_enabled_ = true;
  render_events_enabled_ = true;
  OpenCapture();
  StartCapture();
  return 0;
}

// Switches the render endpoint like SetCaptureDevice, then reopens the loopback, which captures
// whatever the render selection is.
int CDeviceImpl::SetRenderDevice(char* id) {
  VEXO_DCHECK_RUN_ON(&worker_);
  std::optional<std::string> wanted;
  if (id != nullptr) wanted = std::string(id);
  std::free(id);
  // There is no capture-side check here because render always exists.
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
  // The loopback is reopened only when one of its users is on, and only with a capture side.
  if (mix_sys_playout_ || record_mode_ != 0) {
    // The loopback follows the render endpoint.
    StopLoopback();
    CloseSide(&loopback_);
    if (HasCaptureSide() && OpenLoopback() == 0) StartLoopback();
  }
  return 0;
}

// Written by the engine and read on the worker by OnEvent's level check, hence atomic.
void CDeviceImpl::SetCaptureLevel(float level) { capture_level_ = level; }

// Returns the render volume as a percent with 0.005 added before scaling. For example, 0.5 gives
// 50.5. Returns -2 when stopped or without endpoint volume.
float CDeviceImpl::GetRenderVolume() {
  VEXO_DCHECK_RUN_ON(&worker_);
  // -2 is outside the 0 to 100 range of real volumes.
  if (!started_ || render_.volume == nullptr) return -2.0f;
  // The render loop keeps the volume up to date while it hears the changes.
  float volume = render_volume_;
  // While the render loop's listener is registered, its stored value is used. Otherwise the
  // endpoint is read now, and a failed read returns -2.
  if (!render_volume_registered_ && !Succeeded(render_.volume->GetMasterVolume(&volume))) {
    return -2.0f;
  }
  return static_cast<float>((static_cast<double>(volume) + 0.005) * 100.0);
}

// Returns a heap copy of the selected id for capture or render. Whatever `*out` held is freed
// first, so it must be null or from the same allocator. Returns -1 for any other kind, for no
// selection, or when the copy fails.
int CDeviceImpl::GetDeviceId(int kind, char** out) {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (out == nullptr) return -1;
  std::free(*out);
  *out = nullptr;
  const std::optional<std::string>* selected = kind == kDeviceCapture  ? &capture_id_
                                               : kind == kDeviceRender ? &render_id_
                                                                       : nullptr;
  // No selection means GetDevice will take the first listed endpoint, so there is no id to return.
  if (selected == nullptr || !selected->has_value()) return -1;
  *out = CopyToHeap(**selected);
  return *out != nullptr ? 0 : -1;
}

// States, statuses and error reports ---------------------------------------------

std::string CDeviceImpl::capture_name() const {
  // Names, statuses and states are read under the lock because loop and event threads write them.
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

// Writes the selection under the lock because the getters and ReportError read it from other
// threads.
void CDeviceImpl::SetSelected(int kind, std::optional<std::string> id) {
  CAutoLock lock(&status_lock_);
  (kind == kDeviceCapture ? capture_id_ : render_id_) = std::move(id);
}

// The side's name is read by ReportError and the name getters on other threads.
void CDeviceImpl::SetName(StreamSide* side, std::string name) {
  CAutoLock lock(&status_lock_);
  side->name = std::move(name);
}

void CDeviceImpl::SetStatus(int kind, int status) {
  CAutoLock lock(&status_lock_);
  (kind == kDeviceCapture ? capture_status_ : render_status_) = status;
}

// Device states seen in this file: 0 started, 1 first data seen, 3 stopped, -1 error. Each change
// is sent on at once. The notify functions take the same lock again, so it must allow the same
// thread to take it twice.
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

// Turns the capture side's device state into an active or inactive event. Nothing is sent unless
// the owner has begun publishing and events are enabled.
void CDeviceImpl::NotifyCaptureState() {
  CAutoLock lock(&status_lock_);
  SideState& side = capture_state_;
  // Owner state 1 comes from OnPublishBegin; OnPublishEnd sets 3 and silences this function.
  if (side.owner_state != 1 || !capture_events_enabled_) return;
  // A running side reports inactive with reason 2 when the mic is disabled, 3 when muted in
  // software or at the endpoint, and active otherwise.
  switch (side.device_state) {
    case 0:
    case 1:
      if (mic_disabled_) {
        SendStateEvent(&side, kEventCaptureInactive, 2);
      } else if (capture_muted_ || endpoint_muted_) {
        SendStateEvent(&side, kEventCaptureInactive, 3);
      } else {
        SendStateEvent(&side, kEventCaptureActive, 0);
      }
      break;
    // A stopped side reports -6 if its endpoint was removed and 2 otherwise.
    case 3:
      SendStateEvent(&side, kEventCaptureInactive, capture_status_ == -6 ? -6 : 2);
      break;
    // An error keeps access denied (-3) and removal (-6) as reasons; any other status reads -1.
    case -1:
      SendStateEvent(&side, kEventCaptureInactive,
                capture_status_ == -3 || capture_status_ == -6 ? capture_status_ : -1);
      break;
    default:
      break;
  }
}

// Render state goes out as is; the render rules live in SendRenderState.
void CDeviceImpl::NotifyRenderState() {
  CAutoLock lock(&status_lock_);
  SendRenderState(&render_state_);
}

// Puts the side in error state -1, notifying only if it was not there already. Then, if an error
// callback is set, it reports text of the form "microphone###id###name" or "speaker###id###name"
// with a code. The callback runs after the lock is released, using text and code copied out under
// it.
void CDeviceImpl::ReportError(int kind) {
  const bool capture = kind == kDeviceCapture;
  std::string text;
  int code;
  {
    CAutoLock lock(&status_lock_);
    SideState& state = capture ? capture_state_ : render_state_;
    // The state changes only once, so repeated errors do not send repeated inactive events.
    if (state.device_state != -1) {
      state.device_state = -1;
      if (capture) {
        NotifyCaptureState();
      } else {
        NotifyRenderState();
      }
    }
    // Without a callback, an error only changes the state.
    if (!error_callback_.IsSet()) return;
    const int status = capture ? capture_status_ : render_status_;
    LogPrint(capture ? "[ERROR] device -- cap error:%d\n" : "[ERROR] device -- rnd error:%d\n",
             status);
    const std::optional<std::string>& id = capture ? capture_id_ : render_id_;
    const std::string& name = capture ? capture_.name : render_.name;
    // With no selection the text is just the side word, with no id or name.
    text = capture ? "microphone###" : "speaker###";
    if (id.has_value()) text += *id + "###" + (name.empty() ? "unknown" : name);
    // Outside mode 3 the first ordinary error after a reset goes out as 0;
    // access denied and device removed always carry their status.
    code = status;
    // Example outside mode 3: with error_report at 0, status -4 goes out as code 0 and the counter
    // becomes 1; the next -4 goes out as -4. A -6 goes out as -6 whatever the counter.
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
  // This runs whenever a callback is set, even when the state was already -1.
  error_callback_.Call(text.c_str(), code, 0);
}

// Called on the session's event thread. Turns a disconnect reason into a status and reports an
// error when that status is new for the side. Logged-off and session-disconnected reasons are only
// logged.
void CDeviceImpl::OnSessionDisconnected(int kind, DisconnectReason reason) {
  if (kind == kDeviceCapture && !HasCaptureSide()) return;
  if (kind == kDeviceCapture && capture_clock_ != nullptr) capture_clock_->Reset();
  // The names are indexed by the reason's value; values outside 0 to 5 log as question marks.
  static const char* const kReasons[] = {"device removed",       "server shut down",
                                         "format changed",       "user logged off",
                                         "session disconnected", "exclusive-mode override"};
  const int code = static_cast<int>(reason);
  LogPrint("[Info] device -- Audio session disconnected (device[%d]reason: %s)\n",
           kind == kDeviceCapture ? 1 : 0, code >= 0 && code <= 5 ? kReasons[code] : "?????");
  int status;
  // Server shutdown and format change count as ordinary errors, removal as -6, and an
  // exclusive-mode takeover as -5.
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
    // Repeating the same reason leaves the status unchanged, so no second report goes out.
    changed = current != status;
    current = status;
  }
  if (!changed) return;
  ReportError(kind);
}

// Loops --------------------------------------------------------------------------

namespace {

// 100,000 × 100 ns = 10 ms, the length of every chunk and the step of every clock in the loops.
constexpr int64_t kFrame100ns = 100'000;
// The largest output of one conversion: stack buffers of this size hold one chunk at any rate up
// to 192 kHz in the formats used.
constexpr int kConvertBytes = 15360;  // 7680 16-bit samples
constexpr int kConvertSamples = kConvertBytes / 2;
// 3840 bytes hold 1920 16-bit samples, enough for a mono 10 ms reference at the mix rates set in
// Start.
constexpr int kRefBytes = 3840;

// Wakes a clock wait when the base clock moves (a manual clock in tests).
class ClockWake final : public vexo::platform::ClockWaiter {
 public:
  // Registration lasts exactly as long as the object, so a wait's scope decides how long clock
  // changes wake it.
  explicit ClockWake(Semaphore* wake) : wake_(wake) { vexo::platform::AddClockWaiter(this); }
  ~ClockWake() { vexo::platform::RemoveClockWaiter(this); }
  void OnClockChanged() override { wake_->release(); }

 private:
  Semaphore* wake_;
};

// Appends a captured packet (silence when it says so) taken at `time` to a
// byte buffer; returns the time of the buffer's oldest sample.
int64_t AppendPacket(const CapturePacket& packet, int64_t time, const AudioFormat& format,
                     std::vector<uint8_t>* buffer) {
  // Timestamps the buffer's oldest byte: `time` dates the packet, so the bytes already buffered
  // sit earlier by their duration. Example: 48 kHz stereo 16-bit is 192,000 bytes/s, and 960
  // buffered bytes give 960 × 10^7 / 192,000 = 50,000, so oldest = time − 5 ms.
  const int64_t bytes_per_second = format.BytesPerSecond();
  // An unknown byte rate leaves the oldest time equal to the packet time.
  const int64_t oldest = bytes_per_second <= 0 ? time
                                               : time - static_cast<int64_t>(buffer->size()) *
                                                            10'000'000 / bytes_per_second;
  // Frames times bytes per frame; a silent packet still takes its full length in zeros so later
  // times stay right.
  const std::size_t bytes = static_cast<std::size_t>(packet.frames) * format.BlockAlign();
  // Null data is treated like a silent packet.
  if ((packet.flags & vexo::platform::audio::kPacketSilent) != 0 || packet.data == nullptr) {
    buffer->resize(buffer->size() + bytes, 0);
  } else {
    buffer->insert(buffer->end(), packet.data, packet.data + bytes);
  }
  return oldest;
}

}  // namespace

// Endpoint volume changes arrive on a notification thread and go on tagged with the side.
void CDeviceVolumeEvents::OnVolumeNotify(float scalar, bool muted) {
  device_->OnEndpointVolume(flow_, scalar, muted);
}

// Sent behind a loop as a barrier: when Send returns, the loop posted before it has finished.
int CDeviceImpl::NoOpCommand(void*) { return 0; }

// The loop trampolines fit the thread command signature; each runs its loop to the end on the
// calling thread.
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
  static_cast<CDeviceImpl*>(self)->DummyCaptureLoop();
  return 0;
}

int CDeviceImpl::DummyRenderCommand(void* self) {
  static_cast<CDeviceImpl*>(self)->DummyRenderLoop();
  return 0;
}

// Sleeps until `deadline_ms` on the base clock, which may be a manual clock in tests. It returns
// early when the deadline is within the scheduler's minimum wait, when the clock says no real wait
// is needed, or once `running` is false.
void CDeviceImpl::WaitForClock(Semaphore* wake, uint64_t deadline_ms,
                               const std::atomic<bool>& running) {
  // The semaphore wakes on clock changes while waiting, as well as on the stop release.
  ClockWake waker(wake);
  vexo::platform::Clock& clock = GetBaseClock();
  while (running) {
    // The unsigned difference is cast to signed, so a deadline already passed gives a negative
    // value and returns at once.
    if (static_cast<int64_t>(deadline_ms - clock.MonotonicMs()) <= TimerSchedule::kMinWaitMs) {
      return;
    }
    // A negative real wait means the clock cannot say how long to wait (for example a manual
    // clock), so the loop waits for a clock change or a stop.
    const int64_t real = clock.RealWaitMs(deadline_ms);
    if (real == 0) return;
    // After each wake the deadline is checked again, so early wakes from clock changes are
    // handled.
    if (real < 0) {
      wake->acquire();
    } else {
      (void)wake->try_acquire_for(std::chrono::milliseconds(real));
    }
  }
}

// Handles endpoint volume notifications. Render stores the volume and, when system playout follows
// render volume, also sets the playout gain. Capture stores the volume and sends a new
// notification when mute changes.
void CDeviceImpl::OnEndpointVolume(int flow, float volume, bool muted) {
  if (flow == kDeviceRender) {
    if (!sysplay_follow_render_) {
      LogPrint("[Info] device -- rnd device volume:%d/%0.f mute:%d\n",
               static_cast<int>(volume * 100), volume * 100.0, muted ? 1 : 0);
      render_volume_ = volume;
      return;
    }
    // Full volume (0.999 or more) maps straight to the top gain value.
    int gain = 0x7FFF;
    if (volume < 0.999f) {
      // Example: volume 0.5 gives (1.0 + 0.005) × 100 = 100.5, truncated to 100, and that percent
      // is passed to VolumeToGainQ13.
      int percent = static_cast<int>((2.0 * volume + 0.005) * 100);
      gain = VolumeToGainQ13(&percent);
    }
    LogPrint("[Info] device -- rnd device volume:%d/%0.f mute:%d sysplay scale:%d/%d\n",
             static_cast<int>(volume * 100), volume * 100.0, muted ? 1 : 0, gain,
             sys_playout_gain_.load());
    render_volume_ = volume;
    sys_playout_gain_ = gain;
    return;
  }
  LogPrint("[Info] device -- cap device volume:%d/%0.f, mute:%d\n", static_cast<int>(volume * 100),
           volume * 100.0, muted ? 1 : 0);
  // The capture volume is stored for OnEvent's level check and for TrackCaptureVolume to report or
  // undo.
  current_capture_volume_ = volume;
  // The mute flag is swapped in one step, so a notification goes out only when mute actually
  // changes.
  if (muted != endpoint_muted_.exchange(muted)) {
    CAutoLock lock(&status_lock_);
    NotifyCaptureState();
  }
}

// Render -------------------------------------------------------------------------

void CDeviceImpl::RenderLoop() {
  // Keeps the render stream's buffer full. On each stream event it works out the free room from
  // the padding, pulls frames through the ticker until enough bytes are buffered, and copies as
  // many whole frames as fit. Example: a 1920-frame buffer with padding 1440 has 480 free frames,
  // 10 ms at 48 kHz.
  VEXO_DCHECK_RUN_ON(&rnd_thread_);
  vexo::platform::audio::AudioStream* stream = render_.stream.get();
  const AudioFormat format = render_.format;
  // Rates above 192 kHz are refused before any stack buffer sized for them is used.
  if (format.sample_rate > 192000) {
    LogPrint("[Warning] device -- render SR > 192K.\n");
    return;
  }
  // These flags make the capture side restart its delay estimator and drift warm-up for this
  // render run.
  estimator_needs_reset_ = true;
  render_underruns_ = 0;
  drift_warmup_ = 0;
  std::uint32_t buffer_frames = 0;
  stream->GetBufferSize(&buffer_frames);
  // Registers for render volume changes, then reads the volume, then marks the stored value as
  // current for GetRenderVolume.
  if (render_.volume != nullptr) {
    render_volume_events_ = std::make_unique<CDeviceVolumeEvents>(this, kDeviceRender);
    const AudioResult result = render_.volume->RegisterListener(render_volume_events_.get());
    // Read after registering, so no change is missed, and before raising the
    // flag that tells GetRenderVolume to trust the kept value.
    float volume = 0;
    render_volume_ = Succeeded(render_.volume->GetMasterVolume(&volume)) ? volume : -2.0f;
    if (!Succeeded(result)) {
      LogPrint("[Info] device -- rnd RegisterControlChangeNotify failed 0x%X.\n",
               ResultCode(result));
      render_volume_events_.reset();
    } else {
      render_volume_registered_ = true;
    }
    bool muted = false;
    // A muted render endpoint is unmuted at the start of each run.
    if (Succeeded(render_.volume->GetMute(&muted)) && muted) render_.volume->SetMute(false);
  }
  const int frame_bytes = format.BlockAlign();
  // 40 ms at the device rate, capped at the buffer size; it is only logged.
  const std::uint32_t low_delay = std::min<std::uint32_t>(
      buffer_frames, static_cast<std::uint32_t>(format.sample_rate * 40 / 1000));
  LogPrint("[Info] device -- enter rndloop, bufsize:[%d|%d], lowDelay:%d, device volume:%.0f.\n",
           static_cast<int>(buffer_frames), static_cast<int>(low_delay), 0,
           (render_volume_.load() + 0.005) * 100);
  std::vector<uint8_t>& buffered = render_.buffer;
  // The event wakes when the device wants data, and also when StopRender sets it, so the flag is
  // checked right after the wait.
  while (render_running_) {
    render_event_.Wait(-1);
    if (!render_running_) break;
    // A failed padding read skips this wake and waits for the next event.
    std::uint32_t padding = 0;
    if (!Succeeded(stream->GetCurrentPadding(&padding))) continue;
    // Padding larger than the buffer counts as no room.
    std::uint32_t free_frames = buffer_frames > padding ? buffer_frames - padding : 0;
    std::size_t needed = static_cast<std::size_t>(free_frames) * frame_bytes;
    // Each pass tops up the buffer and hands the device what fits, until the room is filled or the
    // loop is stopped.
    while (render_running_ && free_frames > 0) {
      if (buffered.size() < needed) {
        const std::size_t before = buffered.size();
        // The ticker can append frames to `render_.buffer` through PushRenderFrame on this thread;
        // comparing the size before and after shows whether any arrived.
        tick_.Call();
        CountFrame(false);
        if (buffered.size() == before) {
          // Nothing came back from the tick (no mixer): 10 ms of silence keep
          // the engine ticking at the device's pace.
          buffered.resize(before + static_cast<std::size_t>(format.sample_rate / 100) * frame_bytes,
                          0);
        }
      }
      // Only whole frames are handed over, up to the free room.
      const std::uint32_t frames = std::min<std::uint32_t>(
          free_frames, static_cast<std::uint32_t>(buffered.size() / frame_bytes));
      std::uint8_t* data = nullptr;
      if (frames > 0 && Succeeded(stream->GetRenderBuffer(frames, &data))) {
        std::memcpy(data, buffered.data(), static_cast<std::size_t>(frames) * frame_bytes);
        stream->ReleaseRenderBuffer(frames, 0);
      }
      // Consumed bytes are dropped even when the device buffer could not be taken, so the next
      // pass sends newer audio.
      buffered.erase(buffered.begin(),
                     buffered.begin() + static_cast<std::ptrdiff_t>(frames) * frame_bytes);
      free_frames -= frames;
      needed -= static_cast<std::size_t>(frames) * frame_bytes;
    }
  }
  // Drift estimation starts over for the next run.
  drift_warmup_ = 0;
  if (render_volume_events_ != nullptr) {
    render_.volume->UnregisterListener(render_volume_events_.get());
    render_volume_registered_ = false;
    render_volume_events_.reset();
  }
}

// Stands in for a render device. It calls the ticker every 10 ms on a fixed schedule until
// stopped.
void CDeviceImpl::DummyRenderLoop() {
  VEXO_DCHECK_RUN_ON(&rnd_thread_);
  // Deadlines step from a fixed start by 10 ms, so a late wake shortens the next wait instead of
  // pushing the schedule back.
  uint64_t next = GetMonotonicMs();
  while (dummy_render_running_) {
    tick_.Call();
    CountFrame(false);
    next += 10;
    WaitForClock(&dummy_render_wake_, next, dummy_render_running_);
  }
}

// Trampoline from the input port's data call to the instance.
int CDeviceImpl::RenderInputPush(void* self, CDataBufferImpl* frame) {
  return static_cast<CDeviceImpl*>(self)->PushRenderFrame(frame);
}

// Takes one render frame: converts it to the device format and buffers it, stamps when it will
// play, and routes a mono mix-rate copy as echo reference to the capture and loopback sides.
// Frames are dropped with result 0 while render is not running.
int CDeviceImpl::PushRenderFrame(CDataBufferImpl* frame) {
  // The thread check comes after this early return, so frames that arrive while stopped are
  // dropped from any thread.
  if (!render_running_ || render_.stream == nullptr || frame == nullptr ||
      frame->data[0] == nullptr) {
    return 0;
  }
  VEXO_DCHECK_RUN_ON(&rnd_thread_);
  // Output 2 gets the frame as received, before any conversion.
  if (outputs_[2].data.IsSet()) {
    CDataBufferImpl copy;
    copy.data[0] = frame->data[0];
    copy.length[0] = frame->length[0];
    outputs_[2].data.Call(&copy);
  }
  // The first frame moves render to state 1 and fires the started callback with 1 in its second
  // argument; capture passes 0 there.
  if (render_first_frame_) {
    render_first_frame_ = false;
    SetDeviceState(kDeviceRender, 1);
    started_callback_.Call(0, 1, 0);
    CAutoLock lock(&status_lock_);
    render_state_.error_report = 0;
  }

  // To the device: its rate and at most two channels, then its sample type
  // and channel layout.
  const AudioFormat& device = render_.format;
  // The input format comes from RenderInputFormat; render_to_device_ resamples from it.
  const int in_rate = render_input_rate_;
  const int in_channels = render_input_channels_;
  // Resampling handles at most two channels; the device converters spread them over the device's
  // real channel count.
  const int out_channels = std::min(device.channels, 2);
  // Stack buffers of kConvertBytes hold one converted frame; the converters are given that limit.
  int16_t converted[kConvertSamples];
  int converted_bytes = kConvertBytes;
  if (render_to_device_.Process(reinterpret_cast<const int16_t*>(frame->data[0]), frame->length[0],
                                in_rate, in_channels, converted, &converted_bytes,
                                device.sample_rate, out_channels) != 0) {
    return -1;
  }
  // Samples per channel from 16-bit bytes. Example: 1920 bytes of stereo gives 480 samples.
  const int samples = converted_bytes / (2 * out_channels);
  uint8_t device_bytes[kConvertBytes];
  // Bytes in device format. Example: 480 samples of stereo 32-bit float (8-byte blocks) gives 3840
  // bytes.
  const int appended = samples * device.BlockAlign();
  // Mono and stereo have separate converters into the device's sample type and channel count.
  const int result = out_channels == 1
                         ? ConvertMonoToDevice(converted, samples, device.channels,
                                               render_.sample_type, device_bytes, kConvertBytes)
                         : ConvertStereoToDevice(converted, samples, device.channels,
                                                 render_.sample_type, device_bytes, kConvertBytes);
  if (result != 0) return -1;
  // The bytes join the buffer RenderLoop drains into the device.
  render_.buffer.insert(render_.buffer.end(), device_bytes, device_bytes + appended);

  // When its first sample will be played.
  std::uint64_t frequency = 0;
  // With no clock data, the play time is just now.
  std::uint64_t position = 0;
  std::int64_t position_time = backend().Now100ns();
  double latency = 0;
  // Time buffered ahead = seconds written minus seconds played, in 100 ns units. Example: 96,000
  // bytes at 48 kHz with 4-byte blocks is 0.5 s written, and a position of 0.46 s played leaves 40
  // ms, so latency is 400,000.
  if (Succeeded(render_.stream->GetClockFrequency(&frequency)) && frequency != 0 &&
      Succeeded(render_.stream->GetClockPosition(&position, &position_time))) {
    // `total_render_bytes_` does not yet include this frame, so the result dates this frame's
    // first sample.
    const double written = static_cast<double>(total_render_bytes_) /
                           (static_cast<double>(device.BlockAlign()) * device.sample_rate);
    latency = (written - static_cast<double>(position) / frequency) * 1000 * 10000;
  }
  int64_t latency_100ns = static_cast<int64_t>(latency);
  // A non-positive lead means the device has caught up with the writes; it is counted as an
  // underrun and taken as zero latency.
  if (latency_100ns <= 0) {
    ++render_underruns_;
    latency_100ns = 0;
  }
  // The presentation time is device time: the clock position's timestamp plus the lead.
  frame->pts = position_time + latency_100ns;
  // The decode time is the render sample clock, which advances 10 ms per frame.
  frame->dts = render_sample_clock_;

  // Echo references: for the capture side and for the loopback's canceller.
  const bool to_loopback = loopback_running_ && (mix_sys_playout_ || record_mode_ == 1);
  // Echo references are only useful while capture is running and in state 0 or 1.
  const int capture_state = capture_device_state();
  // Loopback needs references only when it runs the canceller: when mixing, or in record mode 1.
  const bool to_echo = capture_running_ && (capture_state == 0 || capture_state == 1);
  if (to_echo || to_loopback) {
    const int mix_rate = mix_rate_;
    // Input that is already mono at the mix rate is used as the reference as is, with its format
    // marked on the frame.
    if (in_channels == 1 && in_rate == mix_rate) {
      frame->mediaFormat.sampleRate = static_cast<uint32_t>(mix_rate);
      frame->mediaFormat.channels = 1;
      frame->flags |= kBufferFlagFormat;
      RouteReference(frame, to_echo, to_loopback);
    } else {
      // Any other input is resampled to mono at the mix rate into a 1920-sample stack buffer; the
      // wrapper carries the frame's times.
      int16_t reference[kRefBytes / 2];
      int reference_bytes = kRefBytes;
      if (render_to_ref_.Process(reinterpret_cast<const int16_t*>(frame->data[0]), frame->length[0],
                                 in_rate, in_channels, reference, &reference_bytes, mix_rate,
                                 1) == 0) {
        CDataBufferImpl wrapped;
        wrapped.data[0] = reinterpret_cast<uint8_t*>(reference);
        wrapped.length[0] = reference_bytes;
        wrapped.dts = frame->dts;
        wrapped.pts = frame->pts;
        wrapped.mediaFormat.sampleRate = static_cast<uint32_t>(mix_rate);
        wrapped.mediaFormat.channels = 1;
        wrapped.flags = 0x102;
        RouteReference(&wrapped, to_echo, to_loopback);
      }
    }
  }

  // The offset maps device times onto the render sample clock; the capture and loopback loops add
  // it to their own device times.
  render_clock_offset_ = render_sample_clock_ - frame->pts;
  last_render_play_time_ = frame->pts;
  total_render_bytes_ += appended;
  const uint32_t count = render_count_.frames.load();
  // A progress line every 1000 render frames, about every 10 s.
  if (count % 1000 == 0) {
    LogPrint("[Info] device2 -- rnd tick1 %u qpc: %lld rnd ts: %lld now: %u, %lld, %d\n", count,
             static_cast<long long>(frame->pts), static_cast<long long>(render_sample_clock_.load()),
             TickCountMs(), static_cast<long long>(latency_100ns),
             static_cast<int>(render_underruns_));
  }
  // The clock moves on by one frame after this frame's times are taken.
  render_sample_clock_ += kFrame100ns;
  return 0;
}

// Hands a mono mix-rate reference to the echo reference store and, if the loopback needs it, to
// the loopback's store. The capture's delay estimator also gets a copy once capture has produced
// its first chunk.
void CDeviceImpl::RouteReference(CDataBufferImpl* reference, bool to_echo, bool to_loopback) {
  if (to_echo) {
    echo_ref_.Push(*reference);
    // Copies go to the delay queue only after capture reaches state 1, and the queue is capped at
    // 256. ProcessCaptureChunk trims it to four anyway.
    if (capture_device_state() == 1 && delay_ref_queue_.Count() < 256) {
      CDataFrame* copy = delay_ref_queue_.GetFreeFrame();
      if (copy != nullptr) {
        if (copy->CopyFromBuffer(*reference) == 0) {
          delay_ref_queue_.Push(copy);
        } else {
          delay_ref_queue_.ReleaseFrame(copy);
        }
      }
    }
  }
  // The loopback canceller uses this reference as its far end.
  if (to_loopback) loopback_ref_.Push(*reference);
}

// Capture --------------------------------------------------------------------------

void CDeviceImpl::CaptureLoop() {
  // Reads capture packets on each stream event and cuts them into 10 ms chunks for
  // ProcessCaptureChunk. It runs until stopped or until a packet-size query fails, and then clears
  // `capture_running_` itself.
  VEXO_DCHECK_RUN_ON(&cap_thread_);
  vexo::platform::audio::AudioStream* stream = capture_.stream.get();
  const AudioFormat format = capture_.format;
  if (format.sample_rate > 192000) {
    LogPrint("[Warning] device -- capture SR > 192K.\n");
    return;
  }
  // Playout queued by an earlier run is flushed so the mix does not start with stale audio.
  loopback_frames_.Flush();
  // Channel selection starts over on each run, first assuming the preferred channel.
  selector_ = ChannelSelector();
  selector_.chosen = selector_.preferred;
  // Endpoint mute is cleared before the listener and GetMute below set it again.
  endpoint_muted_ = false;
  // The volume listener feeds OnEndpointVolume; a failed registration just leaves the volume
  // unwatched.
  if (capture_.volume != nullptr) {
    capture_volume_events_ = std::make_unique<CDeviceVolumeEvents>(this, kDeviceCapture);
    AudioResult result = capture_.volume->RegisterListener(capture_volume_events_.get());
    if (!Succeeded(result)) {
      LogPrint("[Info] device -- cap RegisterControlChangeNotify failed 0x%X.\n",
               ResultCode(result));
      capture_volume_events_.reset();
    }
    bool muted = false;
    result = capture_.volume->GetMute(&muted);
    if (Succeeded(result)) {
      LogPrint("[Info] device -- CapEndpoint mute: %d\n", muted ? 1 : 0);
      // A muted microphone is unmuted when capture starts.
      if (muted) {
        result = capture_.volume->SetMute(false);
        if (Succeeded(result)) {
          LogPrint("[Info] device -- SetMircphoneMute: %d.\n", 0);
        } else {
          LogPrint("[Warning] device -- SetMircphoneMute failed: 0x%x\n", ResultCode(result));
        }
      }
    } else {
      LogPrint("[Warning] device -- get CapEndpoint mute failed: 0x%x\n", ResultCode(result));
    }
    float volume = 0;
    // The starting volume is reported and marked as the last reported value, so TrackCaptureVolume
    // only reports changes from here.
    if (Succeeded(capture_.volume->GetMasterVolume(&volume))) {
      capture_volume_callback_.Call(volume);
      current_capture_volume_ = volume;
      reported_capture_volume_ = volume;
    }
    volume_chunks_ = 0;
  }
  // The first chunk announces the capture format to output 0.
  announce_format_ = true;
  LogPrint("[Info] device -- enter caploop, captrue device volume:%.0f.\n",
           (current_capture_volume_.load() + 0.005) * 100);
  // The chunker works from the device rate and emits chunks of `mix_samples_` at the mix rate.
  capture_to_mix_.ResetPeriod(format.sample_rate);
  capture_to_mix_.SetOutputSamples(mix_samples_);
  // The first packet is used to check whether device timestamps can be trusted.
  bool first_packet = true;
  // Trust is assumed until the first packet shows otherwise, and that choice holds for the whole
  // run.
  trusted_packet_times_ = true;
  std::vector<uint8_t>& buffered = capture_.buffer;
  bool failed = false;
  // The outer wait also ends when StopCapture sets the event.
  while (capture_running_ && !failed) {
    capture_event_.Wait(-1);
    std::uint32_t frames = 0;
    // A failed query ends the loop.
    if (!Succeeded(stream->GetNextPacketSize(&frames))) break;
    while (capture_running_ && frames != 0) {
      // Stereo changes are applied only between packets, on this thread, so the channel count
      // never changes in the middle of a chunk.
      const int changes = stereo_changes_.load();
      if (changes != stereo_changes_seen_) {
        stereo_changes_seen_ = changes;
        mix_channels_ = requested_channels_.load();
        announce_format_ = true;
      }
      CapturePacket packet;
      // A failed or empty packet ends this wake's batch but not the loop.
      if (!Succeeded(stream->GetCaptureBuffer(&packet)) || packet.frames == 0) break;
      const int64_t now = backend().Now100ns();
      if (first_packet) {
        first_packet = false;
        const int64_t difference = now - packet.time_100ns;
        // Device times more than 10 s (10^8 × 100 ns) away from now are not trusted, and the
        // arrival time is used instead.
        if (difference > 100'000'000 || difference < -100'000'000) {
          LogPrint("[Warning] device -- captrue qpc is unbelievable %lld-%lld, %lld\n",
                   static_cast<long long>(now), static_cast<long long>(packet.time_100ns),
                   static_cast<long long>(difference));
          trusted_packet_times_ = false;
        }
      }
      const int64_t packet_time = trusted_packet_times_ ? packet.time_100ns : now;
      // The buffer time always dates the oldest buffered byte, and each chunk taken advances it by
      // 10 ms.
      capture_buffer_time_ = AppendPacket(packet, packet_time, format, &buffered);
      stream->ReleaseCaptureBuffer(packet.frames);
      int samples = 0;
      int chunk;
      // NextChunk returns the byte length of the next 10 ms chunk once the buffer holds enough,
      // with its sample count in `samples`. Zero or less means wait for more.
      while ((chunk = capture_to_mix_.NextChunk(10, format.sample_rate, format.channels,
                                                format.bits_per_sample,
                                                static_cast<int>(buffered.size()), &samples)) > 0) {
        ProcessCaptureChunk(buffered.data(), samples);
        // The chunk's bytes go once processed, and the rest stay for the next chunk.
        buffered.erase(buffered.begin(), buffered.begin() + chunk);
        capture_buffer_time_ += kFrame100ns;
        // Volume tracking runs once per chunk, which sets the pace of its 101-chunk poll.
        TrackCaptureVolume();
      }
      // A failed query here ends the outer loop as well.
      if (!Succeeded(stream->GetNextPacketSize(&frames))) {
        failed = true;
        break;
      }
    }
  }
  // Capture frame timing starts over when capture next runs.
  if (capture_clock_ != nullptr) capture_clock_->Reset();
  // Cleared here too so PushRenderFrame stops feeding references after the loop ends on its own.
  capture_running_ = false;
  if (capture_volume_events_ != nullptr) {
    capture_.volume->UnregisterListener(capture_volume_events_.get());
    capture_volume_events_.reset();
  }
}

// Turns a chunk of device samples into 16-bit samples and returns a pointer to them. The pointer
// is either `data` itself or one of the scratch buffers. `*channels` ends up 1 or 2. With
// `want_mono` and `select`, stereo is reduced to the channel SelectChannel picks; without
// `select`, it is downmixed.
const int16_t* CDeviceImpl::ChunkToS16(const StreamSide& side, const uint8_t* data, int samples,
                                       bool want_mono, bool select, int16_t* scratch,
                                       int16_t* scratch2, int* channels) {
  const int device_channels = side.format.channels;
  const int16_t* out = reinterpret_cast<const int16_t*>(data);
  // 16-bit mono or stereo is used in place without copying.
  if (side.sample_type == kSampleS16 && device_channels <= 2) {
    *channels = device_channels;
  } else if (device_channels == 1) {
    // Other mono types are converted; an index of -1 means no single channel is picked.
    ConvertToS16(data, samples, 1, side.sample_type, scratch, kConvertBytes, -1);
    out = scratch;
    *channels = 1;
  } else if (want_mono && !select) {
    // Mono wanted without selection: all device channels are folded into one.
    ConvertToS16(data, samples, device_channels, side.sample_type, scratch, kConvertBytes, -1);
    out = scratch;
    *channels = 1;
  } else {
    // Otherwise the first step makes stereo 16-bit, which the channel picker below may then
    // reduce.
    ConvertToStereoS16(data, samples, device_channels, side.sample_type, scratch, kConvertBytes);
    out = scratch;
    *channels = 2;
  }
  // Mono with selection keeps the picked channel of the stereo samples, written into the second
  // scratch buffer because the first one holds the input.
  if (*channels == 2 && want_mono && select) {
    const int index = SelectChannel(out, samples);
    ConvertToS16(reinterpret_cast<const uint8_t*>(out), samples, 2, kSampleS16, scratch2,
                 kConvertBytes, index);
    out = scratch2;
    *channels = 1;
  }
  return out;
}

// Decides once per run whether the other stereo channel carries the microphone better. Peaks are
// summed per chunk. After 400 chunks, or earlier from 100 chunks when one side's largest peak
// exceeds 1.2 times its average, the decision is made. The alternative wins when its peak sum
// exceeds 1.5 times the default's.
int CDeviceImpl::SelectChannel(const int16_t* stereo, int samples) {
  ChannelSelector& s = selector_;
  // Once decided, the choice holds until CaptureLoop resets the selector.
  if (s.decided) return s.chosen;
  ++s.chunks;
  // A negative preferred channel means the default is the average of both channels, and channel 0
  // is the alternative; otherwise the alternative is the other channel.
  const int alternative = s.preferred < 0 ? 0 : (s.preferred + 1) % 2;
  int default_peak = 0;
  int alternative_peak = 0;
  // Each chunk adds its largest absolute sample per side.
  for (int i = 0; i < samples; ++i) {
    const int left = stereo[2 * i];
    const int right = stereo[2 * i + 1];
    const int value = s.preferred < 0 ? (left + right) >> 1 : stereo[2 * i + s.preferred];
    default_peak = std::max(default_peak, std::abs(value));
    alternative_peak = std::max(alternative_peak, std::abs(stereo[2 * i + alternative]));
  }
  s.default_sum += default_peak;
  s.alternative_sum += alternative_peak;
  s.default_max = std::max(s.default_max, default_peak);
  s.alternative_max = std::max(s.alternative_max, alternative_peak);
  const int64_t n = s.chunks;
  // Example: at n = 100 with a default peak sum of 50,000, a default max above 600 means one loud
  // chunk dwarfs the average, so the decision is made.
  const bool decide =
      n >= 400 ||
      (n >= 100 && (static_cast<double>(s.default_max) * n > 1.2 * s.default_sum ||
                    static_cast<double>(s.alternative_max) * n > 1.2 * s.alternative_sum));
  if (decide) {
    // Example: alternative sum 90,000 against default sum 50,000: 90,000 > 75,000, so the
    // alternative channel is chosen.
    if (static_cast<double>(s.alternative_sum) > 1.5 * s.default_sum) s.chosen = alternative;
    s.decided = true;
    LogPrint("[Info] device -- channel select: %d, [D:%d|A:%d][f:%d]\n", s.chosen,
             static_cast<int>(s.default_sum / n), static_cast<int>(s.alternative_sum / n),
             static_cast<int>(n));
  }
  return s.chosen;
}

// Takes the oldest queued loopback frame into `out`, matching the capture mix's channel count, and
// returns its byte count. It returns 0 when nothing is queued, the frame does not fit, or
// conversion fails.
int CDeviceImpl::TakeSysPlayout(int16_t* out, int capacity) {
  // A backlog of more than five frames is cut to the newest one, so the mixed playout does not
  // fall behind.
  if (loopback_frames_.Count() > 5) {
    while (loopback_frames_.Count() > 1) loopback_frames_.DropOldest();
  }
  CDataFrame* frame = loopback_frames_.Pop();
  if (frame == nullptr) return 0;
  // The guard returns the frame to the queue's pool on every return path.
  CFrameQueue::ReleaseGuard release(&loopback_frames_, frame);
  const int channels = static_cast<int>(frame->mediaFormat.channels);
  const int length = frame->length[0];
  const int mix_channels = mix_channels_;
  const auto* samples = reinterpret_cast<const int16_t*>(frame->data[0]);
  // Same channel count: copied as is, or 0 if larger than `capacity`.
  if (channels == mix_channels) {
    if (length > capacity) return 0;
    std::memcpy(out, samples, static_cast<std::size_t>(length));
    return length;
  }
  int bytes = capacity;
  // A channel mismatch is converted: stereo is downmixed to mono, and mono is upmixed to stereo.
  const int result = channels == 2 ? DownmixStereoToMono(samples, length, out, &bytes)
                                   : UpmixMonoToStereo(samples, length, out, &bytes);
  return result == 0 ? bytes : 0;
}

// Tells output 0's listener the capture format: 16-bit PCM at the mix rate, current channel count
// and samples per chunk.
void CDeviceImpl::AnnounceCaptureFormat() {
  MediaFormat pcm;
  pcm.SetAudio(kCodecPcm16, mix_rate_, mix_channels_, mix_samples_, nullptr, 0);
  LogPrint("[INFO] device -- Capture format SR:%d Chnl:%d Duration:%d\n", mix_rate_.load(),
           mix_channels_.load(), mix_samples_.load());
  outputs_[0].format.Call(&pcm);
}

// Turns one 10 ms capture chunk into a mix-format frame and emits it. It attaches system playout,
// applies mic disable, times the chunk against the render reference, and sends the matching echo
// reference first on output 1.
void CDeviceImpl::ProcessCaptureChunk(const uint8_t* data, int samples) {
  // Frame times come from the shared capture clock when present, and otherwise from a private 10
  // ms counter.
  const int64_t frame_time = capture_clock_ != nullptr ? capture_clock_->Adjust(kFrame100ns)
                                                       : (own_capture_time_ += kFrame100ns);
  // The first chunk moves capture to state 1, which also lets RouteReference start filling the
  // delay queue.
  if (capture_first_chunk_) {
    capture_first_chunk_ = false;
    SetDeviceState(kDeviceCapture, 1);
    started_callback_.Call(0, 0, 0);
    CAutoLock lock(&status_lock_);
    capture_state_.error_report = 0;
  }
  const int mix_rate = mix_rate_;
  const int mix_channels = mix_channels_;
  // Two scratch buffers: ChunkToS16 may convert into the first and then pick a channel into the
  // second.
  int16_t scratch[kConvertSamples];
  int16_t scratch2[kConvertSamples];
  int channels = 0;
  // Capture always asks for channel selection when the mix is mono.
  const int16_t* s16 =
      ChunkToS16(capture_, data, samples, mix_channels == 1, true, scratch, scratch2, &channels);

  CDataFrame& frame = capture_frame_;
  // If the frame buffer cannot be reserved, the chunk is dropped.
  if (frame.Reserve(kConvertBytes) != 0) return;
  int bytes = kConvertBytes;
  // The sample count is per channel, so the byte count is samples × 2 × channels.
  if (capture_to_mix_.Process(s16, samples * 2 * channels, capture_.format.sample_rate, channels,
                              reinterpret_cast<int16_t*>(frame.data[0]), &bytes, mix_rate,
                              mix_channels) != 0) {
    return;
  }
  frame.length[0] = bytes;
  frame.dts = frame_time;
  frame.pts = 0;
  frame.flags = 0x401;
  frame.data[1] = nullptr;
  frame.length[1] = 0;
  int16_t sys_playout[kConvertSamples];
  // System playout rides along as the frame's second plane, flagged, when mixing is on and a
  // loopback frame is ready.
  if (mix_sys_playout_) {
    const int sys_bytes = TakeSysPlayout(sys_playout, kConvertBytes);
    if (sys_bytes > 0) {
      frame.data[1] = reinterpret_cast<uint8_t*>(sys_playout);
      frame.length[1] = sys_bytes;
      frame.flags |= 0x800000;
    }
  }
  // A disabled mic still sends frames, with zeroed samples and marked inactive, so the stream
  // keeps its timing.
  if (mic_disabled_) {
    std::memset(frame.data[0], 0, static_cast<std::size_t>(bytes));
    frame.active = 0;
  } else {
    frame.active = 1;
  }
  // A format announcement and a render restart both clear the delay estimator and set it up again
  // at the mix rate; the announcement also clears the render's request.
  if (announce_format_.exchange(false)) {
    AnnounceCaptureFormat();
    estimator_needs_reset_ = false;
    delay_estimator_.Reset();
    delay_estimator_.Init(mix_rate);
  } else if (estimator_needs_reset_.exchange(false)) {
    delay_estimator_.Reset();
    delay_estimator_.Init(mix_rate);
  }

  // Reference time and the device delay.
  if (delay_ref_queue_.Count() > 4) {
    // References beyond four are stale for delay estimation and are dropped oldest first.
    LogPrint("device -- DelayEstQueue size:%d\n", delay_ref_queue_.Count());
    while (delay_ref_queue_.Count() > 4) delay_ref_queue_.DropOldest();
  }
  // With a reference, the estimator compares it with this frame and updates the correction.
  CDataFrame* reference = delay_ref_queue_.Pop();
  if (reference != nullptr) {
    CFrameQueue::ReleaseGuard release(&delay_ref_queue_, reference);
    delay_estimator_.FeedReference(*reference);
    // The reference's time is taken 10 ms before its play time.
    reference_time_ = reference->pts - kFrame100ns;
    delay_estimator_.FeedCapture(frame, mix_rate, mix_channels);
    // The gap is how far the reference runs ahead of the capture buffer's oldest sample.
    gap_ = reference_time_ - capture_buffer_time_;
    correction_ = delay_estimator_.Update(gap_, &correction_active_);
    // While correction is active it is never negative.
    if (correction_active_ && correction_ < 0) correction_ = 0;
  } else {
    // Without a reference, its time is advanced by one chunk so it stays in step.
    reference_time_ += kFrame100ns;
    gap_ = 0;
  }
  // Capture time is the reference time minus the correction while correction is active, and the
  // buffer time otherwise. Adding the render offset puts it on the render sample clock.
  const int64_t capture_time =
      (correction_active_ ? reference_time_ - correction_ : capture_buffer_time_) +
      render_clock_offset_.load();

  // The first 101 chunks (about 1 s) warm up: count 0 resets the drift estimator, and from 101 on
  // each chunk updates it.
  const int warmup = drift_warmup_.load();
  if (warmup <= 100) {
    if (warmup == 0) {
      drift_.Reset();
      drift_value_ = 0.0;
      LogPrint("[Info] device -- drift estmator rest.\n");
    }
    drift_warmup_ = warmup + 1;
  } else {
    drift_.Update(capture_sample_clock_, capture_time);
    drift_value_ = drift_.drift();
  }

  // The length is zeroed so that a lookup that finds nothing leaves 0 and output 1 is skipped.
  echo_out_.length[0] = 0;
  // The echo reference matching this chunk's time is looked up.
  echo_ref_.GetRef(capture_time, &echo_out_);
  // The echo reference goes out before the capture frame, and only for mono or stereo mixes.
  if (echo_out_.length[0] > 0 && mix_channels <= 2) outputs_[1].data.Call(&echo_out_);
  outputs_[0].data.Call(&frame);
  // The second plane pointed into this function's stack buffer, so it is cleared before the frame,
  // which is kept between chunks, outlives it.
  frame.data[1] = nullptr;
  frame.length[1] = 0;

  const uint32_t count = capture_count_.frames.load();
  if (count % 1000 == 0) {
    LogPrint(
        "[Info] device2 -- cap tick %u qpc: %lld rnd ts: %lld now: %u, drift: %f, ref jump: %d "
        "qpc:[%lld, %d, %lld, %lld, %d]\n",
        count, static_cast<long long>(capture_time), static_cast<long long>(render_sample_clock_.load()),
        TickCountMs(), drift_value_.load(), echo_ref_.jump_total(),
        static_cast<long long>(correction_ / 10000), correction_active_ ? 1 : 0,
        static_cast<long long>(gap_ / 10000),
        static_cast<long long>(delay_estimator_.EstimatedDelay() / 10000),
        trusted_packet_times_ ? 1 : 0);
  }
  // Counted for the zero-fps check in OnEvent.
  CountFrame(true);
  capture_sample_clock_ += kFrame100ns;
}

// Keeps the reported microphone volume in step. It reports rises above 0.05 that came through
// notifications, and applies a volume the query callback asks for. About every 101 chunks it polls
// the endpoint, reporting rises and undoing drops. Example: reported 0.6 and endpoint 0.4 sets the
// endpoint back to 0.6.
void CDeviceImpl::TrackCaptureVolume() {
  if (capture_.volume == nullptr) return;
  const float current = current_capture_volume_;
  // Only rises are reported between polls; drops wait for the poll, which reverts them.
  if (current > reported_capture_volume_ + 0.05f) {
    capture_volume_callback_.Call(current);
    reported_capture_volume_ = current;
  }
  // A non-zero return from the query means no volume is wanted this time.
  if (capture_volume_query_.IsSet()) {
    float wanted = reported_capture_volume_;
    if (capture_volume_query_.Call(&wanted) != 0) return;
    // Changes of 0.01 or less are ignored.
    if (std::fabs(wanted - reported_capture_volume_) > 0.01f) {
      capture_.volume->SetMasterVolume(wanted);
      reported_capture_volume_ = wanted;
      current_capture_volume_ = wanted;
    }
  }
  // The poll runs when the counter reaches 101, then starts again from 0.
  if (++volume_chunks_ > 100) {
    volume_chunks_ = 0;
    float volume = 0;
    if (!Succeeded(capture_.volume->GetMasterVolume(&volume))) return;
    if (volume > reported_capture_volume_ + 0.01f) {
      capture_volume_callback_.Call(volume);
      reported_capture_volume_ = volume;
      current_capture_volume_ = volume;
    } else if (volume < reported_capture_volume_ - 0.01f) {
      // A drop from outside is undone and not reported.
      capture_.volume->SetMasterVolume(reported_capture_volume_);
      current_capture_volume_ = reported_capture_volume_;
    }
  }
}

// Stands in for a capture device: every 10 ms it sends a silent frame at the mix format, with
// system playout attached while mixing, until stopped.
void CDeviceImpl::DummyCaptureLoop() {
  VEXO_DCHECK_RUN_ON(&cap_thread_);
  // The format goes out once here, and the flag is cleared so nothing announces it again.
  AnnounceCaptureFormat();
  announce_format_ = false;
  // Deadlines step from a fixed start, as in DummyRenderLoop.
  uint64_t next = GetMonotonicMs();
  CDataFrame& frame = capture_frame_;
  int16_t sys_playout[kRefBytes / 2];
  while (dummy_capture_running_) {
    // Recomputed each pass so stereo changes apply. Example: 32000 Hz mono gives 32000 × 1 × 10 /
    // 1000 × 2 = 640 bytes.
    const int bytes = mix_rate_ * mix_channels_ * 10 / 1000 * 2;
    if (frame.Reserve(bytes) == 0) {
      std::memset(frame.data[0], 0, static_cast<std::size_t>(bytes));
      frame.length[0] = bytes;
      // Uses the same time source as ProcessCaptureChunk, so a switch between real and dummy
      // capture keeps the times continuous.
      frame.dts = capture_clock_ != nullptr ? capture_clock_->Adjust(kFrame100ns)
                                            : (own_capture_time_ += kFrame100ns);
      frame.pts = 0;
      frame.flags = 0x401;
      frame.data[1] = nullptr;
      frame.length[1] = 0;
      if (mix_sys_playout_) {
        const int sys_bytes = TakeSysPlayout(sys_playout, kRefBytes);
        if (sys_bytes > 0) {
          frame.data[1] = reinterpret_cast<uint8_t*>(sys_playout);
          frame.length[1] = sys_bytes;
          frame.flags |= 0x800000;
        }
      }
      // The silent frame counts as active only when it may carry system playout.
      frame.active = mix_sys_playout_ ? 1 : 0;
      outputs_[0].data.Call(&frame);
      frame.data[1] = nullptr;
      frame.length[1] = 0;
    }
    CountFrame(true);
    // Counted even when the frame could not be reserved, so the fps check sees the pace.
    next += 10;
    WaitForClock(&dummy_capture_wake_, next, dummy_capture_running_);
  }
}

// Loopback -------------------------------------------------------------------------

void CDeviceImpl::LoopbackLoop() {
  // Captures what the render endpoint plays, in 10 ms chunks at the mix format. When mixing or in
  // record mode 1, it cancels the render reference out of it and applies AGC or a fixed gain. The
  // result is queued for the capture mix and/or given to the playout callback. Mix rate and
  // channels are fixed for the run.
  VEXO_DCHECK_RUN_ON(&lb_thread_);
  vexo::platform::audio::AudioStream* stream = loopback_.stream.get();
  const AudioFormat format = loopback_.format;
  // Rates above 192 kHz are refused before the fixed stack buffers are used.
  if (format.sample_rate > 192000) {
    LogPrint("[Warning] loopback -- render SR > 192K.\n");
    return;
  }
  LogPrint("[Info] device -- enter loopback loop, scale:%d.\n", sys_playout_gain_.load());
  const int mix_rate = mix_rate_;
  const int mix_channels = mix_channels_;
  // The canceller lives for one run and is freed at the end of the loop.
  AecInstance* aec = Aec_Create(0);
  Aec_Init(aec, mix_rate, mix_rate, mix_rate, mix_channels);
  Aec_SetPostProcessParam(aec, 1);
  loopback_ref_.Reset();
  loopback_ref_.SetFormat(mix_rate, 1);
  // AGC is used only if it set up; otherwise the fixed gain applies even when property bit 1 asks
  // for AGC.
  const bool agc_ready = sysplay_agc_.Init(mix_rate) == 0;
  if (agc_ready) {
    CPlayoutAgc::Config config = sysplay_agc_.GetConfig();
    config.compression_gain_db = 20;
    config.field_a = 2;
    config.field_b = 64;
    sysplay_agc_.SetConfig(config);
  }
  // When playout follows render volume, the gain starts from the render volume the render loop has
  // already read.
  if (sysplay_follow_render_ && render_volume_registered_) {
    int percent = static_cast<int>((2.0 * render_volume_.load() + 0.005) * 100);
    sys_playout_gain_ = VolumeToGainQ13(&percent);
  }
  // Without real capture, the announce flag is raised, so a capture loop started later
  // re-announces the format.
  if (!capture_running_) announce_format_ = true;
  loopback_to_mix_.ResetPeriod(format.sample_rate);
  loopback_to_mix_.SetOutputSamples(mix_samples_);
  std::vector<uint8_t>& buffered = loopback_.buffer;
  int16_t scratch[kConvertSamples];
  int16_t scratch2[kConvertSamples];
  int16_t mixed[kConvertSamples];
  int16_t planes[kConvertSamples];
  int16_t cleaned[kConvertSamples];
  while (loopback_running_) {
    loopback_event_.Wait(-1);
    if (!loopback_running_) break;
    std::uint32_t frames = 0;
    // Packets are drained until none remain or a query fails; the next event then starts a new
    // batch.
    while (loopback_running_ && Succeeded(stream->GetNextPacketSize(&frames)) && frames != 0) {
      CapturePacket packet;
      if (!Succeeded(stream->GetCaptureBuffer(&packet)) || packet.frames == 0) break;
      // Loopback packet times are used as given, with no trust check like the one in CaptureLoop.
      loopback_buffer_time_ = AppendPacket(packet, packet.time_100ns, format, &buffered);
      stream->ReleaseCaptureBuffer(packet.frames);
      int samples = 0;
      int chunk;
      // Chunks are cut as in CaptureLoop, from the device rate to `mix_samples_`.
      while ((chunk = loopback_to_mix_.NextChunk(
                  10, format.sample_rate, format.channels, format.bits_per_sample,
                  static_cast<int>(buffered.size()), &samples)) > 0) {
        int channels = 0;
        // No channel selection here: a mono mix downmixes the playout.
        const int16_t* s16 = ChunkToS16(loopback_, buffered.data(), samples, mix_channels == 1,
                                        false, scratch, scratch2, &channels);
        int mixed_bytes = kConvertBytes;
        const bool converted =
            loopback_to_mix_.Process(s16, samples * 2 * channels, format.sample_rate, channels,
                                     mixed, &mixed_bytes, mix_rate, mix_channels) == 0;
        // Output is produced only while some capture loop, real or dummy, is running to take it.
        if (converted && (capture_running_ || dummy_capture_running_)) {
          const int per_channel = mixed_bytes / (2 * mix_channels);
          // Record mode 2 gets the converted playout before echo cancellation.
          if (record_mode_ == 2 && sysplay_callback_.IsSet()) {
            CDataBufferImpl view;
            view.data[0] = reinterpret_cast<uint8_t*>(mixed);
            view.length[0] = mixed_bytes;
            view.mediaFormat.sampleRate = static_cast<uint32_t>(mix_rate);
            view.mediaFormat.channels = static_cast<uint32_t>(mix_channels);
            sysplay_callback_.Call(&view);
          }
          // The canceller runs only when its result is used: mixed into capture, or recorded in
          // mode 1.
          if (mix_sys_playout_ || record_mode_ == 1) {
            loopback_ref_out_.length[0] = 0;
            // The far-end reference is looked up at the loopback buffer time mapped onto the
            // render sample clock, the same clock the references carry.
            loopback_ref_.GetRef(loopback_buffer_time_ + render_clock_offset_.load(),
                                 &loopback_ref_out_);
            if (loopback_ref_out_.length[0] > 0) {
              Aec_FeedFarEnd(aec, reinterpret_cast<const int16_t*>(loopback_ref_out_.data[0]),
                             loopback_ref_out_.length[0] / 2);
            }
            // The canceller works on one plane per channel, so the samples are split into planes
            // first.
            const int16_t* near =
                DeinterleaveStereo(mixed, per_channel, mix_channels, planes, kConvertSamples);
            const int16_t* near_planes[2] = {near, near + per_channel};
            int cleaned_length = kConvertSamples;
            // If the canceller fails, the chunk goes on uncancelled.
            if (Aec_Process(aec, near_planes, per_channel, mix_channels, cleaned, &cleaned_length,
                            1, 0) != 0) {
              std::memcpy(cleaned, near, static_cast<std::size_t>(mixed_bytes));
            }
            int16_t* cleaned_planes[2] = {cleaned, cleaned + per_channel};
            // Property bit 1 selects the AGC. Otherwise the Q13 gain is applied unless it is 8191,
            // and results are clamped. Example: gain 16384 turns 20,000 into 40,000, clamped to
            // 32,767.
            if ((mix_property_ & 1) != 0 && agc_ready) {
              sysplay_agc_.Process(cleaned_planes, per_channel, mix_channels);
            } else if (const int gain = sys_playout_gain_; gain != 8191) {
              // Gain applies to every sample of every channel.
              for (int i = 0; i < per_channel * mix_channels; ++i) {
                const int32_t value = (static_cast<int32_t>(cleaned[i]) * gain) >> 13;
                cleaned[i] = static_cast<int16_t>(std::clamp(value, -32768, 32767));
              }
            }
            // The planes are merged back into interleaved samples for the queue and the callback.
            const int16_t* out =
                InterleaveStereo(cleaned, per_channel, mix_channels, planes, kConvertSamples);
            // The cleaned chunk is queued with the loopback buffer time for TakeSysPlayout. It is
            // dropped if the pool has no free frame.
            if (mix_sys_playout_) {
              CDataFrame* lb = loopback_frames_.GetFreeFrame();
              if (lb != nullptr) {
                // The frame keeps its own copy of the bytes, since `out` points into this loop's
                // stack buffers.
                lb->Assign(reinterpret_cast<const uint8_t*>(out), mixed_bytes);
                lb->flags = 2;
                lb->dts = 0;
                lb->pts = loopback_buffer_time_;
                lb->mediaFormat.sampleRate = static_cast<uint32_t>(mix_rate);
                lb->mediaFormat.channels = static_cast<uint32_t>(mix_channels);
                loopback_frames_.Push(lb);
              }
            }
            // Record mode 1 gets the cancelled and gain-adjusted playout.
            if (record_mode_ == 1 && sysplay_callback_.IsSet()) {
              CDataBufferImpl view;
              view.data[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(out));
              view.length[0] = mixed_bytes;
              view.mediaFormat.sampleRate = static_cast<uint32_t>(mix_rate);
              view.mediaFormat.channels = static_cast<uint32_t>(mix_channels);
              sysplay_callback_.Call(&view);
            }
          }
        }
        // The chunk is consumed even when conversion failed or nothing used it, so the buffer and
        // its time keep moving.
        buffered.erase(buffered.begin(), buffered.begin() + chunk);
        loopback_buffer_time_ += kFrame100ns;
      }
    }
  }
  // Runs only after the loop ends, so the canceller is never freed while in use.
  Aec_Free(aec);
}

}  // namespace AVE
