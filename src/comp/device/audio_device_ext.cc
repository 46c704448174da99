/*
 * An external audio device through which the application pushes capture audio and pulls render
 * audio, in place of a sound card. Capture pushes are checked, then PCM is gathered into 10 ms
 * blocks, converted on channel 0, queued and delivered on "cap_thread" to outputs 0 and 3, with
 * pending reference frames sent to output 1 first; 10 ms, AAC and encoded frames go straight to
 * output 0. Render frames from the engine tick reach PushRenderFrame: they are forwarded to an
 * optional inner device, or converted to the application's format and either queued for a tick
 * loop (fetch-fast mode) or gathered directly, and PullRender drains them, padding with silence. A
 * guard thread resets the capture clock when no capture block arrives for a while. State_lock_
 * guards device states and events, while capture_lock_, render_lock_ and reference_lock_ guard
 * their own queue and accumulator.
 */
#include "comp/device/audio_device_ext.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comp/audio/capture_clock.h"
#include "comp/core/data_buffer.h"
#include "comp/core/engine_config.h"
#include "comp/core/engine_context.h"
#include "comp/core/engine_log.h"
#include "comp/core/media_format.h"
#include "comp/device/audio_device_proxy.h"

namespace AVE {

namespace {

// Time added per 10 ms capture block in 100 ns units: 100000 × 100 ns = 10 ms.
constexpr int64_t kFrame100ns = 100000;
// Largest 10 ms block: 48000 Hz stereo.
constexpr int kMaxBlockBytes = 3840;
// Room, in bytes, of the mono buffer a converted reference block is written into; it is passed to
// the resampler as the output capacity.
constexpr int kMaxReferenceBytes = 1920;
// Room, in bytes, of the buffer an engine render frame is converted into; passed to the render
// resampler as its output capacity.
constexpr int kMaxRenderBytes = 15360;
// Rate-limited errors are logged once per this many calls to RateLimited.
constexpr int kLoggedEvery = 100;
constexpr int kInnerLoggedEvery = 200;
// Fetches in a row that find at least two queued render frames before the target depth is lowered
// by one.
constexpr int kSteadyFetches = 1000;

// Bytes in 10 ms of 16-bit PCM. For example, 16000 Hz stereo gives 2 × 160 × 2 = 640, and 44100 Hz
// mono gives 441 × 2 = 882.
int Bytes10ms(int rate, int channels) { return channels * (rate * 10 / 1000) * 2; }

}  // namespace

// CByteAccumulator.

void CByteAccumulator::Resize(int capacity) {
  // A negative capacity gives an empty buffer. The bytes are zeroed and the size reset, so
  // anything buffered is dropped.
  bytes_.assign(static_cast<size_t>(std::max(capacity, 0)), 0);
  size_ = 0;
}

bool CByteAccumulator::Append(const uint8_t* bytes, int n) {
  // All or nothing: a negative count or one larger than the free space appends nothing. A zero
  // count copies nothing, so `bytes` may then be null.
  if (n < 0 || n > free_space()) return false;
  if (n > 0) std::memcpy(bytes_.data() + size_, bytes, static_cast<size_t>(n));
  size_ += n;
  return true;
}

bool CByteAccumulator::AppendSilence(int n) {
  if (n < 0 || n > free_space()) return false;
  std::memset(bytes_.data() + size_, 0, static_cast<size_t>(n));
  size_ += n;
  return true;
}

// Removes the oldest n bytes, clamped to what is buffered, and copies them out unless `out` is
// null. The rest moves to the front so data() always starts at the oldest byte; for example, size
// 900 with Take(640) leaves 260 bytes at offset 0.
void CByteAccumulator::Take(uint8_t* out, int n) {
  n = std::clamp(n, 0, size_);
  if (out != nullptr && n > 0) std::memcpy(out, bytes_.data(), static_cast<size_t>(n));
  std::memmove(bytes_.data(), bytes_.data() + n, static_cast<size_t>(size_ - n));
  size_ -= n;
}

// CAudioDeviceExtxxx.

CAudioDeviceExtxxx::CAudioDeviceExtxxx() {
  CEngineConfig* config = CEngineConfig::Instance();
  // Both switches default to true. Fetch-fast picks the queue-and-tick-loop render path, and
  // gen_ref_inner makes the device build echo references from played audio instead of taking
  // PushReference frames.
  fetch_fast_ = config->GetBool("ext_render_fetch_fast", true);
  gen_ref_inner_ = config->GetBool("ext_render_gen_ref_inner", true);
  LogPrint("[INFO] Adevice external -- config. fetch_fast:%d, gen_ref_inner:%d\n",
           fetch_fast_ ? 1 : 0, gen_ref_inner_ ? 1 : 0);
  capture_queue_.Init(0, 1, -1, kCaptureQueueFrames, true);
  reference_queue_.Init(0, 1, -1, -1, false);
  render_queue_.Init(0, 1, -1, -1, false);
  // The capture-ready event runs OnCaptureReady on cap_loop_. PushPcm sets it after queuing each
  // block.
  capture_ready_ = cap_loop_.AddEvent(&CAudioDeviceExtxxx::OnCaptureReady, this);
  // The tick thread exists for the device's whole life; a tick loop is posted to it by each
  // StartRender in fetch-fast mode.
  tick_thread_.Start("ae_device_external_rnd", kPriorityNormal);
}

CAudioDeviceExtxxx::~CAudioDeviceExtxxx() {
  // The inner device is torn down before the threads stop, because it shares this device's
  // outputs.
  if (inner_ != nullptr) {
    inner_->Uninit();
    delete inner_;
    inner_ = nullptr;
  }
  // Setting the stop flag and releasing the semaphore ends the guard's 500 ms wait early.
  guard_stop_ = true;
  guard_wake_.release();
  guard_thread_.Stop();
  cap_loop_.Stop();
  // Every tick loop still waiting ends: one release per loop that can be
  // queued behind the running one.
  render_started_ = false;
  // Both exit conditions are set before the releases, so every loop that wakes sees them and
  // returns.
  tick_quit_ = true;
  tick_wake_.release(CCmdThread::kSlots + 1);
  tick_thread_.Stop();
}

int CAudioDeviceExtxxx::AttachContext(CEngineContext* context) {
  // The context is used by Initialize for the inner device and for the ticker, so it must be
  // attached before Initialize.
  VEXO_DCHECK_RUN_ON(&worker_);
  context_ = context;
  return 0;
}

// The index is ignored: every input index maps to the same three handlers, which are static
// trampolines given this object.
ModulePort CAudioDeviceExtxxx::GetInputPort(int) {
  ModulePort port;
  port.data = {this, &CAudioDeviceExtxxx::RenderInputPush};
  port.format = {this, &CAudioDeviceExtxxx::RenderInputFormat};
  port.control = {this, &CAudioDeviceExtxxx::RenderInputControl};
  return port;
}

int CAudioDeviceExtxxx::Initialize() {
  VEXO_DCHECK_RUN_ON(&worker_);
  inner_ = nullptr;
  inner_input_ = ModulePort();
  // The inner device is created only for channel 0 and only when the config asks for it. If
  // creation fails, the device falls back to the ticker branch.
  if (channel_index_ == 0 &&
      CEngineConfig::Instance()->GetBool("ext_capture_and_inner_render", false)) {
    inner_ = CreateAudioDevice("");
  }
  if (inner_ != nullptr) {
    inner_->SetProperty(2);
    inner_->SetChannelIndex(channel_index_);
    inner_->AttachContext(context_);
    inner_->SetDeviceErrorCallback(error_callback_);
    inner_->SetAudioRouteCallback(route_callback_);
    inner_->SetDeviceStartedCallback(started_callback_);
    // The inner device reports played audio on this device's output 2 directly.
    inner_->Connect(2, &outputs_[2]);
    // The inner device's capture never reaches the graph; its events do.
    inner_output0_ = ModulePort();
    // Inner_output0_ carries only output 0's control and reserved ports, with no data handler.
    inner_output0_.control = outputs_[0].control;
    inner_output0_.reserved = outputs_[0].reserved;
    inner_->Connect(0, &inner_output0_);
    inner_->SetRequestHook(request_hook_);
    // From here on, render input is forwarded to the inner device (see PushRenderFrame,
    // RenderInputFormat, RenderInputControl).
    inner_input_ = inner_->GetInputPort(0);
    inner_->SetCaptureClock(capture_clock_);
    inner_->SetSpeakerPhoneOn(speakerphone_);
    inner_->SetDeviceMode(device_mode_);
    inner_->Initialize();
    LogPrint("[INFO] Adevice external -- create only-playing inner device.\n");
  } else if (context_ != nullptr) {
    // Without an inner device, tick_ is the engine ticker that PullRender and TickLoop call to
    // make the engine push a render frame. Without a context it stays unset.
    context_->GetTicker(&tick_);
  }
  return 0;
}

int CAudioDeviceExtxxx::Start() {
  VEXO_DCHECK_RUN_ON(&worker_);
  {
    CAutoLock lock(&capture_lock_);
    // Queues and accumulators are emptied under their own locks before cap_thread starts, so
    // leftovers from an earlier run are never delivered.
    capture_queue_.Flush();
    capture_acc_.Clear();
  }
  {
    CAutoLock lock(&reference_lock_);
    reference_queue_.Flush();
  }
  {
    CAutoLock lock(&render_lock_);
    render_acc_.Clear();
  }
  cap_loop_.Start("cap_thread");
  {
    CAutoLock lock(&state_lock_);
    capture_events_enabled_ = true;
    render_events_enabled_ = true;
  }
  guard_stop_ = false;
  // The activity count starts at zero, so a capture that has not begun lets the guard reset the
  // clock on its first pass.
  guard_activity_ = 0;
  if (guard_thread_.Start("audio-dev-cap-guard", kPriorityNormal) == 0) {
    // The guard loop is posted only if its thread started (Start returned 0).
    guard_thread_.Post(this, &CAudioDeviceExtxxx::GuardCommand, nullptr, nullptr);
  }
  if (inner_ != nullptr) inner_->Start();
  const std::string profile = CEngineConfig::Instance()->GetString("audio_profile", "high");
  {
    CAutoLock lock(&capture_lock_);
    // An unknown profile leaves target_rate_ at its previous value.
    if (profile == "high") {
      target_rate_ = 32000;
    } else if (profile == "medium") {
      target_rate_ = 16000;
    } else if (profile == "low") {
      target_rate_ = 8000;
    }
  }
  // Set last: until now PushCapture and PullRender refuse work.
  module_started_ = true;
  return 0;
}

int CAudioDeviceExtxxx::Stop() {
  VEXO_DCHECK_RUN_ON(&worker_);
  CDevice::Stop();
  {
    CAutoLock lock(&state_lock_);
    // Events are disabled before the stops that follow.
    capture_events_enabled_ = false;
    render_events_enabled_ = false;
  }
  guard_wake_.release();
  guard_stop_ = true;
  guard_thread_.Stop();
  if (inner_ != nullptr) inner_->Stop();
  {
    CAutoLock lock(&capture_lock_);
    capture_queue_.Flush();
  }
  {
    CAutoLock lock(&reference_lock_);
    reference_queue_.Flush();
  }
  cap_loop_.Stop();
  // Cleared after cap_thread has stopped, so pushes are refused only once delivery has ended;
  // StopRender then sets the render state to 3.
  module_started_ = false;
  StopRender();
  return 0;
}

int CAudioDeviceExtxxx::Uninit() {
  VEXO_DCHECK_RUN_ON(&worker_);
  if (inner_ != nullptr) {
    inner_->Uninit();
    delete inner_;
    inner_ = nullptr;
    // Clearing the inner input under render_lock_ sends later render input down the application
    // path.
    CAutoLock lock(&render_lock_);
    inner_input_ = ModulePort();
  }
  Stop();
  return 0;
}

void CAudioDeviceExtxxx::OnEvent(int code, int64_t value1, int64_t value2) {
  // Events are ignored while the device is not started. Code 1 goes only to the inner device; code
  // 0 means a zero capture frame and marks capture as failed (-1).
  if (!module_started_) return;
  if (code == 1) {
    if (inner_ != nullptr) inner_->OnEvent(code, value1, value2);
    return;
  }
  if (code != 0) return;
  ResetCaptureClock();
  LogPrint("[Info] Adevice external -- Capture frame is zero, set device error.\n");
  SetDeviceState(kDeviceCapture, -1, false);
}

int CAudioDeviceExtxxx::SetDeviceMode(int value) {
  VEXO_DCHECK_RUN_ON(&worker_);
  // Kept so that an inner device created later by Initialize receives it.
  device_mode_ = value;
  if (inner_ != nullptr) inner_->SetDeviceMode(value);
  return 0;
}

int CAudioDeviceExtxxx::SetSpeakerPhoneOn(bool on) {
  VEXO_DCHECK_RUN_ON(&worker_);
  speakerphone_ = on;
  if (inner_ != nullptr) inner_->SetSpeakerPhoneOn(on);
  return 0;
}

int CAudioDeviceExtxxx::EnableLoopback(bool on) {
  if (inner_ != nullptr) inner_->EnableLoopback(on);
  return 0;
}

int CAudioDeviceExtxxx::SetLoopbackVolume(int volume) {
  if (inner_ != nullptr) inner_->SetLoopbackVolume(volume);
  return 0;
}

int CAudioDeviceExtxxx::OnRequest(int a, int b) {
  if (inner_ != nullptr) inner_->OnRequest(a, b);
  return 0;
}

// Takes ownership of `id`: it is handed to the inner device, or released with free, so the caller
// must pass malloc-allocated memory.
int CAudioDeviceExtxxx::SetRenderDevice(char* id) {
  if (inner_ != nullptr) {
    inner_->SetRenderDevice(id);
  } else {
    std::free(id);
  }
  return 0;
}

int CAudioDeviceExtxxx::GetRenderFps(DeviceFps* out) {
  VEXO_DCHECK_RUN_ON(&worker_);
  // Uses the comma operator: the inner device's result is discarded and 0 is returned.
  if (inner_ != nullptr) return inner_->GetRenderFps(out), 0;
  return MeasureFps(false, out);
}

float CAudioDeviceExtxxx::GetRenderVolume() {
  if (module_started_ && inner_ != nullptr) return inner_->GetRenderVolume();
  // -2 marks "no inner device or not started".
  return -2.0f;
}

// States and events.

int CAudioDeviceExtxxx::capture_device_state() const {
  // State reads take state_lock_ so they agree with SetDeviceState's updates.
  CAutoLock lock(&state_lock_);
  return capture_state_.device_state;
}

int CAudioDeviceExtxxx::render_device_state() const {
  CAutoLock lock(&state_lock_);
  return render_state_.device_state;
}

int CAudioDeviceExtxxx::capture_buffered_bytes() {
  CAutoLock lock(&capture_lock_);
  return capture_acc_.size();
}

void CAudioDeviceExtxxx::SetDeviceState(int kind, int state, bool notify_always) {
  // Callers such as StartCapture already hold state_lock_, so this lock is taken recursively. A
  // repeated state sends nothing unless notify_always is set.
  CAutoLock lock(&state_lock_);
  DeviceSideState& side = kind == kDeviceCapture ? capture_state_ : render_state_;
  if (side.device_state == state && !notify_always) return;
  side.device_state = state;
  if (kind == kDeviceCapture) {
    NotifyCaptureState();
  } else {
    NotifyRenderState();
  }
}

void CAudioDeviceExtxxx::NotifyCaptureState() {
  CAutoLock lock(&state_lock_);
  DeviceSideState& side = capture_state_;
  // Events go out only after StartCapture has set owner_state to 1. StopCapture sets the device
  // state to 3 while owner_state is still 1, so that change sends the inactive event with reason
  // 2, and its later call returns here.
  if (side.owner_state != 1 || !capture_events_enabled_) return;
  switch (side.device_state) {
    case 0:
    case 1:
      // States 0 and 1 report active, or inactive with reason 3 when capture is muted.
      SendStateEvent(&side, capture_muted_ ? kEventCaptureInactive : kEventCaptureActive,
                capture_muted_ ? 3 : 0);
      break;
    case 2:
    case 3:
      SendStateEvent(&side, kEventCaptureInactive, 2);
      break;
    case -1:
      SendStateEvent(&side, kEventCaptureInactive, -1);
      break;
    default:
      break;
  }
}

void CAudioDeviceExtxxx::NotifyRenderState() {
  CAutoLock lock(&state_lock_);
  SendRenderState(&render_state_);
}

void CAudioDeviceExtxxx::ResetCaptureClock() {
  if (capture_clock_ != nullptr) capture_clock_->Reset();
}

bool CAudioDeviceExtxxx::RateAllowed(int rate) const {
  switch (rate) {
    case 8000:
    case 16000:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
      return true;
    default:
      return false;
  }
}

bool CAudioDeviceExtxxx::RateLimited(int every) {
  // One counter is shared by every log site (and reset by StartCapture). It is true on the first
  // call and on every `every`-th: with 100, calls 0, 100 and 200 log.
  return rate_limit_counter_.fetch_add(1) % every == 0;
}

// Capture and render states.

void CAudioDeviceExtxxx::StartCapture() {
  LogPrint("[INFO] Adevice external -- startCapture[%d].\n", channel_index_);
  {
    CAutoLock lock(&capture_lock_);
    capture_started_ = true;
    // An all-zero format makes the first PCM push count as a format change, because every allowed
    // rate differs from 0.
    capture_in_ = Format{0, 0, 0};
    last_frame_type_ = 0;
    aac_config_length_ = 0;
    config_sent_ = false;
    // The next delivered frame carries the format, so downstream learns it anew.
    format_changed_ = true;
    rate_limit_counter_ = 0;
  }
  {
    CAutoLock lock(&reference_lock_);
    reference_queue_.Flush();
  }
  CAutoLock lock(&state_lock_);
  capture_state_.last_event = -1;
  // Owner_state may still be 3 from a stop, which silences this change; the explicit notify after
  // owner_state becomes 1 sends the active event.
  SetDeviceState(kDeviceCapture, 1, false);
  capture_state_.owner_state = 1;
  NotifyCaptureState();
}

void CAudioDeviceExtxxx::StopCapture() {
  LogPrint("[INFO] Adevice external -- stopCapture[%d].\n", channel_index_);
  {
    CAutoLock lock(&state_lock_);
    capture_state_.last_event = -1;
    SetDeviceState(kDeviceCapture, 3, false);
    capture_state_.owner_state = 3;
    NotifyCaptureState();
  }
  CAutoLock lock(&capture_lock_);
  capture_started_ = false;
  format_changed_ = true;
  config_sent_ = false;
  // Buffered bytes and the clock are dropped, so a restart begins with fresh timestamps.
  ResetCaptureClock();
  capture_acc_.Clear();
}

void CAudioDeviceExtxxx::StartRender() {
  // Only channel 0 renders; other channels ignore render start and stop.
  if (channel_index_ != 0) return;
  LogPrint("[INFO] Adevice external -- startRender.\n");
  {
    CAutoLock lock(&render_lock_);
    render_started_ = true;
    {
      // Lock order here is render, then reference.
      CAutoLock reference(&reference_lock_);
      reference_queue_.Flush();
    }
    render_queue_.Flush();
    // The render queue's target depth starts at 0 and grows in FetchBlock on the first underrun.
    target_depth_ = 0;
    fetch_count_ = 0;
    steady_count_ = 0;
  }
  // Each start posts another TickLoop. It runs once any earlier loop on the thread has ended.
  if (fetch_fast_) tick_thread_.Post(this, &CAudioDeviceExtxxx::TickLoopCommand, nullptr, nullptr);
  CAutoLock lock(&state_lock_);
  render_state_.last_event = -1;
  SetDeviceState(kDeviceRender, 1, false);
  render_state_.owner_state = 1;
  NotifyRenderState();
}

void CAudioDeviceExtxxx::StopRender() {
  if (channel_index_ != 0) return;
  LogPrint("[INFO] Adevice external -- stopRender.\n");
  {
    CAutoLock lock(&state_lock_);
    render_state_.last_event = -1;
    SetDeviceState(kDeviceRender, 3, false);
    render_state_.owner_state = 3;
    NotifyRenderState();
  }
  CAutoLock lock(&render_lock_);
  // The exchange shows whether a loop could be waiting, so the semaphore is released only then;
  // that release wakes the loop, which sees render_started_ false and exits.
  const bool was_started = render_started_.exchange(false);
  render_acc_.Clear();
  // The tick loop waits for its next release; this one lets it see the stop.
  if (fetch_fast_ && was_started) tick_wake_.release();
}

// Capture pushes (the application's capture thread, capture lock held by
// the in/out object).

bool CAudioDeviceExtxxx::PushCapture(AudioFrame* frame) {
  // The checks run in order and the first failure refuses the frame: module started, capture
  // started, then sample count, channel count and rate.
  if (!module_started_) {
    if (RateLimited(kLoggedEvery)) LogPrint("[ERROR] Adevice external -- record module not started.\n");
    return false;
  }
  if (!capture_started_) {
    if (RateLimited(kLoggedEvery)) {
      LogPrint("[ERROR] Adevice external -- not start Capture:%d.\n", channel_index_);
    }
    return false;
  }
  if (frame->samples <= 0) {
    LogPrint("[ERROR] Adevice external -- Capture samples <= 0 \n");
    return false;
  }
  if (frame->channels != 1 && frame->channels != 2) {
    LogPrint("[ERROR] Adevice external -- Capture Channels is not equal to 1 or 2. \n");
    return false;
  }
  if (!RateAllowed(frame->sampleRate)) {
    LogPrint(
        "[ERROR] Adevice external -- Capture Sample rate is not in[8000, 16000, 24000, 32000, "
        "44100, 48000]\n");
    return false;
  }
  CAutoLock lock(&capture_lock_);
  // Switching between frame types makes the next path announce its format.
  if (frame->frameType != last_frame_type_) format_changed_ = true;
  last_frame_type_ = frame->frameType;
  {
    // A frame after a capture failure makes capture active again.
    CAutoLock state(&state_lock_);
    // Capture_lock_ is held while state_lock_ is taken, so the order is capture, then state. A
    // muted capture keeps device state 1 and is not set again on every frame.
    if (capture_state_.last_event == kEventCaptureInactive && capture_state_.device_state != 1) {
      SetDeviceState(kDeviceCapture, 1, false);
    }
  }
  switch (frame->frameType) {
    case kFrameTypePcm:
      return PushPcm(*frame);
    case kFrameTypePcm10ms:
      return Push10ms(*frame);
    case kFrameTypeAacStream:
      return PushAac(*frame);
    case kFrameTypeEncoded:
      return PushEncoded(*frame);
    default:
      LogPrint("[ERROR] Adevice external -- Audio FrameType is invalid.\n");
      return false;
  }
}

bool CAudioDeviceExtxxx::PushPcm(const AudioFrame& frame) {
  const int rate = frame.sampleRate;
  const int channels = frame.channels;
  // Bytes of 16-bit audio in the push: samples × 2 × channels.
  const int bytes = frame.samples * 2 * channels;
  const bool format_change = rate != capture_in_.rate || channels != capture_in_.channels;
  // A push longer than the accumulator cannot be cut into blocks: refused
  // before anything already accepted is dropped.
  const int capacity = format_change ? rate * channels : capture_acc_.capacity();
  if (bytes > capacity) {
    LogPrint("[ERROR] Adevice external -- Capture frame too long:%d bytes, at most %d.\n", bytes,
             capacity);
    return false;
  }
  if (format_change) {
    LogPrint("[INFO] Adevice external --  Record StateChanged, [%d,%d]->[%d,%d], stero:%d\n",
             capture_in_.rate, capture_in_.channels, rate, channels, capture_stereo_);
    capture_in_ = Format{rate, channels, Bytes10ms(rate, channels)};
    capture_acc_.Resize(rate * channels);
    capture_queue_.Flush();
    format_changed_ = true;
  }
  // Without stereo capture the output is mono; a change of output channels flushes queued blocks
  // and re-announces the format.
  const int target_channels = capture_stereo_ != 0 ? channels : 1;
  if (target_channels != target_channels_) {
    LogPrint("[INFO] Adevice external --  StreamCh changed, [%d -> %d]\n", target_channels_,
             target_channels);
    target_channels_ = target_channels;
    capture_queue_.Flush();
    format_changed_ = true;
  }
  // When the push does not fit, older buffered bytes are dropped rather than the new ones.
  if (capture_acc_.free_space() < bytes) capture_acc_.Clear();
  capture_acc_.Append(frame.buffer, bytes);

  const bool main = channel_index_ == 0;
  const int block = capture_in_.bytes_10ms;
  uint8_t converted[kMaxBlockBytes];
  while (block > 0 && capture_acc_.size() >= block) {
    // Each block advances the capture clock by 10 ms, or the device's own counter when no clock is
    // set.
    const int64_t time = capture_clock_ != nullptr ? capture_clock_->Adjust(kFrame100ns)
                                                   : (own_capture_time_ += kFrame100ns);
    // Counts produced blocks so the guard does not reset the clock while capture flows.
    ++guard_activity_;
    CountFrame(true);
    const uint8_t* data = capture_acc_.data();
    int length = block;
    int out_rate = rate;
    int out_channels = channels;
    // Only channel 0 is converted to the target rate and channels; other channels keep the pushed
    // format.
    if (main && (channels != target_channels_ || rate != target_rate_)) {
      int out_bytes = kMaxBlockBytes;
      if (capture_resampler_.Process(reinterpret_cast<const int16_t*>(data), block, rate, channels,
                                     reinterpret_cast<int16_t*>(converted), &out_bytes,
                                     target_rate_, target_channels_) != 0) {
        // A block the resampler rejects is dropped.
        capture_acc_.Take(nullptr, block);
        continue;
      }
      data = converted;
      length = out_bytes;
      out_rate = target_rate_;
      out_channels = target_channels_;
    }
    CDataFrame* out = capture_queue_.GetFreeFrame();
    if (out != nullptr && out->Assign(data, length) == 0) {
      out->flags = 0x401;
      out->active = 1;
      out->dts = time;
      out->pts = 0;
      // The format rides only on the first queued frame after a change; DeliverCapture announces
      // it when it sees the flag. If no frame was free, the flag stays set for the next block.
      if (format_changed_) {
        out->mediaFormat.codec = kCodecPcm16;
        out->mediaFormat.sampleRate = static_cast<uint32_t>(out_rate);
        out->mediaFormat.channels = static_cast<uint32_t>(out_channels);
        out->mediaFormat.frameSamples = static_cast<uint32_t>(out_rate * 10 / 1000);
        out->configLength = 0;
        out->flags |= kBufferFlagFormat;
        format_changed_ = false;
      }
      capture_queue_.Push(out);
      capture_ready_->Set();
    } else if (out != nullptr) {
      capture_queue_.ReleaseFrame(out);
    }
    // The block is consumed whether it was queued, dropped or had no free frame.
    capture_acc_.Take(nullptr, block);
  }
  return true;
}

void CAudioDeviceExtxxx::AnnounceFormat(int codec, int rate, int channels, int samples,
                                        const uint8_t* config, int config_length,
                                        bool to_output3) {
  MediaFormat format;
  format.SetAudio(codec, rate, channels, samples, config, config_length);
  outputs_[0].format.Call(&format);
  // Output 3 gets the format only when the caller asks, and only the PCM paths ask.
  if (to_output3) outputs_[3].format.Call(&format);
}

void CAudioDeviceExtxxx::SendDirect(const uint8_t* bytes, int length, int64_t time) {
  // The stack buffer only borrows the caller's bytes for this call. Direct frames are sent on the
  // pushing thread without the queue, the converter or reference delivery.
  CDataBufferImpl buffer;
  buffer.data[0] = const_cast<uint8_t*>(bytes);
  buffer.length[0] = length;
  buffer.flags = 0x401;
  buffer.active = 1;
  buffer.dts = time;
  outputs_[0].data.Call(&buffer);
}

bool CAudioDeviceExtxxx::Push10ms(const AudioFrame& frame) {
  // The sample count must equal rate / 100; for example, 44100 Hz needs 441.
  if (frame.samples != frame.sampleRate / 100) {
    LogPrint("[ERROR] Adevice external -- frame not 10ms length.\n");
    return false;
  }
  if (frame.sampleRate != capture_in_.rate || frame.channels != capture_in_.channels) {
    capture_in_ = Format{frame.sampleRate, frame.channels, Bytes10ms(frame.sampleRate, frame.channels)};
    format_changed_ = true;
  }
  if (format_changed_) {
    const int samples = frame.sampleRate * 10 / 1000;
    AnnounceFormat(kCodecPcm16, frame.sampleRate, frame.channels, samples, nullptr, 0, true);
    LogPrint(
        "[INFO] Adevice external -- TYPE_PCM_10MS index:%d set format SR:%d channels:%d "
        "samples:%d configLen:0.\n",
        channel_index_, frame.sampleRate, frame.channels, samples);
    format_changed_ = false;
  }
  CountFrame(true);
  // The timestamp is passed as is, while the AAC and encoded paths multiply theirs by 10000.
  SendDirect(frame.buffer, frame.samples * frame.channels * 2,
             static_cast<int64_t>(frame.timeStamp));
  return true;
}

bool CAudioDeviceExtxxx::PushAac(const AudioFrame& frame) {
  // Only these sample counts per AAC frame are accepted.
  switch (frame.samples) {
    case 480:
    case 512:
    case 1024:
    case 1960:
    case 2048:
      break;
    default:
      LogPrint("[ERROR] Adevice external -- Encode samples is not in[480, 512, 1024, 1960, 2048]\n");
      return false;
  }
  const int config_length = frame.configLength;
  // A configuration of 1 to 64 bytes at the start of the buffer is stored and announced when it is
  // new or has changed. A repeated one is only skipped as header.
  if (config_length >= 1 && config_length <= 64 &&
      (config_length != aac_config_length_ ||
       std::memcmp(frame.buffer, aac_config_, static_cast<size_t>(config_length)) != 0)) {
    std::memcpy(aac_config_, frame.buffer, static_cast<size_t>(config_length));
    aac_config_length_ = config_length;
    config_sent_ = true;
    AnnounceFormat(kCodecAac, frame.sampleRate, frame.channels, frame.samples, aac_config_,
                   config_length, true);
    LogPrint(
        "[INFO] Adevice external -- index:%d TYPE_AAC_STREAM set format SR:%d channels:%d "
        "samples:%d configLen:%d.\n",
        channel_index_, frame.sampleRate, frame.channels, frame.samples, config_length);
  }
  // A negative configuration length would point before the buffer.
  if (config_length >= 0 && frame.bufferLength > config_length && config_sent_) {
    CountFrame(true);
    SendDirect(frame.buffer + config_length, frame.bufferLength - config_length,
               static_cast<int64_t>(frame.timeStamp * 10000));
  } else {
    LogPrint("[ERROR] Adevice external -- skip input frame before send aac config.\n");
  }
  // A skipped frame still returns true.
  return true;
}

bool CAudioDeviceExtxxx::PushEncoded(const AudioFrame& frame) {
  // Only the rate and channels are updated. The 10 ms byte count is left as it was, and the format
  // goes to output 0 alone.
  if (frame.sampleRate != capture_in_.rate || frame.channels != capture_in_.channels) {
    capture_in_.rate = frame.sampleRate;
    capture_in_.channels = frame.channels;
    format_changed_ = true;
  }
  if (format_changed_) {
    AnnounceFormat(kCodecOpus, frame.sampleRate, frame.channels, frame.samples, nullptr, 0, false);
    format_changed_ = false;
  }
  CountFrame(true);
  SendDirect(frame.buffer, frame.bufferLength, static_cast<int64_t>(frame.timeStamp * 10000));
  return true;
}

// "cap_thread".

void CAudioDeviceExtxxx::OnCaptureReady(void* self, CEventLoop::Entry*) {
  static_cast<CAudioDeviceExtxxx*>(self)->DeliverCapture();
}

void CAudioDeviceExtxxx::DeliverCapture() {
  VEXO_DCHECK_RUN_ON(&cap_loop_);
  // Drains everything queued on each wake. The guard returns the frame to the queue's free list
  // after both outputs have taken it.
  while (CDataFrame* frame = capture_queue_.Pop()) {
    CFrameQueue::ReleaseGuard release(&capture_queue_, frame);
    // On channel 0, pending reference frames reach output 1 ahead of each capture frame.
    if (channel_index_ == 0) DeliverReference();
    if ((frame->flags & kBufferFlagFormat) != 0) {
      const int rate = static_cast<int>(frame->mediaFormat.sampleRate);
      const int channels = static_cast<int>(frame->mediaFormat.channels);
      const int samples = rate * 10 / 1000;
      AnnounceFormat(kCodecPcm16, rate, channels, samples, nullptr, 0, true);
      LogPrint(
          "[INFO] Adevice external[%d] TYPE_PCM set format SR:%d channels:%d samples:%d "
          "configLen:0.\n",
          channel_index_, rate, channels, samples);
    }
    // Output 3 receives each frame before output 0.
    outputs_[3].data.Call(frame);
    outputs_[0].data.Call(frame);
  }
}

void CAudioDeviceExtxxx::DeliverReference() {
  // The target rate is read once per drain, so a change applies from the next drain.
  const int target_rate = target_rate_.load();
  uint8_t mono[kMaxReferenceBytes];
  while (CDataFrame* frame = reference_queue_.Pop()) {
    CFrameQueue::ReleaseGuard release(&reference_queue_, frame);
    const int rate = static_cast<int>(frame->mediaFormat.sampleRate);
    const int channels = static_cast<int>(frame->mediaFormat.channels);
    // Frames already in the target rate and mono pass through unchanged; the rest are converted to
    // mono at the target rate, and frames the resampler rejects are dropped.
    if (rate == target_rate && channels == 1) {
      outputs_[1].data.Call(frame);
      continue;
    }
    int bytes = kMaxReferenceBytes;
    if (reference_resampler_.Process(reinterpret_cast<const int16_t*>(frame->data[0]),
                                     frame->length[0], rate, channels,
                                     reinterpret_cast<int16_t*>(mono), &bytes, target_rate,
                                     1) != 0) {
      continue;
    }
    CDataBufferImpl buffer;
    frame->CopyProperties(&buffer);
    // The converted copy carries the source's properties but not the format flag.
    buffer.flags &= ~kBufferFlagFormat;
    buffer.data[0] = mono;
    buffer.length[0] = bytes;
    outputs_[1].data.Call(&buffer);
  }
}

// Render input (the engine tick).

int CAudioDeviceExtxxx::RenderInputFormat(void* self, const MediaFormat* format) {
  auto* device = static_cast<CAudioDeviceExtxxx*>(self);
  // A null format is refused. Otherwise the engine's rate, channels and samples are recorded under
  // render_lock_, the codec is ignored, and the format is passed on to the inner input.
  if (format == nullptr) return -1;
  CAutoLock lock(&device->render_lock_);
  int codec = 0;
  format->GetAudio(&codec, &device->engine_rate_, &device->engine_channels_,
                   &device->engine_samples_, nullptr, nullptr);
  device->inner_input_.format.Call(format);
  return 0;
}

int CAudioDeviceExtxxx::RenderInputControl(void* self, const ModuleControl* control) {
  auto* device = static_cast<CAudioDeviceExtxxx*>(self);
  // Render controls go only to the inner device's input.
  return device->inner_input_.control.Call(control);
}

int CAudioDeviceExtxxx::RenderInputPush(void* self, CDataBufferImpl* frame) {
  if (frame == nullptr) return -1;
  return static_cast<CAudioDeviceExtxxx*>(self)->PushRenderFrame(frame);
}

void CAudioDeviceExtxxx::QueueReference(const uint8_t* bytes, int length, int rate, int channels,
                                        int64_t time) {
  // A missing free frame or a failed copy drops the reference silently.
  CDataFrame* frame = reference_queue_.GetFreeFrame();
  if (frame == nullptr) return;
  if (frame->Assign(bytes, length) != 0) {
    reference_queue_.ReleaseFrame(frame);
    return;
  }
  frame->dts = time;
  frame->flags = 0x100;
  frame->mediaFormat.codec = kCodecPcm16;
  frame->mediaFormat.sampleRate = static_cast<uint32_t>(rate);
  frame->mediaFormat.channels = static_cast<uint32_t>(channels);
  reference_queue_.Push(frame);
}

int CAudioDeviceExtxxx::PushRenderFrame(CDataBufferImpl* frame) {
  CAutoLock lock(&render_lock_);
  // With an inner device, the frame plays there; while capture runs and the reference queue is
  // below its limit, a copy flagged with the engine format becomes a reference.
  if (inner_input_.data.IsSet()) {
    inner_input_.data.Call(frame);
    if (capture_started_ && reference_queue_.Count() < kReferenceQueueLimit) {
      CDataFrame* copy = reference_queue_.GetFreeFrame();
      if (copy != nullptr && copy->CopyFromBuffer(*frame) == 0) {
        copy->flags |= kBufferFlagFormat;
        copy->mediaFormat.sampleRate = static_cast<uint32_t>(engine_rate_);
        copy->mediaFormat.channels = static_cast<uint32_t>(engine_channels_);
        reference_queue_.Push(copy);
      } else if (copy != nullptr) {
        reference_queue_.ReleaseFrame(copy);
      }
    }
    return 0;
  }
  const uint8_t* data = frame->data[0];
  int length = frame->length[0];
  uint8_t converted[kMaxRenderBytes];
  // Frames are converted from the engine's format to the one the application last pulled; a frame
  // the resampler rejects returns -1 and reaches no output.
  if (engine_rate_ != app_rate_ || engine_channels_ != app_channels_) {
    int bytes = kMaxRenderBytes;
    if (render_resampler_.Process(reinterpret_cast<const int16_t*>(data), length, engine_rate_,
                                  engine_channels_, reinterpret_cast<int16_t*>(converted), &bytes,
                                  app_rate_, app_channels_) != 0) {
      return -1;
    }
    data = converted;
    length = bytes;
  }
  if (fetch_fast_) {
    CDataFrame* out = render_queue_.GetFreeFrame();
    if (out != nullptr && out->Assign(data, length) == 0) {
      out->dts = frame->dts;
      out->pts = frame->pts;
      // Queued frames keep the application format they were made for, so FetchBlock can skip
      // frames left from an earlier format.
      out->mediaFormat.sampleRate = static_cast<uint32_t>(app_rate_);
      out->mediaFormat.channels = static_cast<uint32_t>(app_channels_);
      render_queue_.Push(out);
    } else if (out != nullptr) {
      render_queue_.ReleaseFrame(out);
    }
  } else {
    // Without fetch-fast, the frame goes straight into the render accumulator; a frame larger than
    // the free space is not appended.
    render_acc_.Append(data, length);
    if (capture_device_state() == 1 && gen_ref_inner_ &&
        reference_queue_.Count() < kReferenceQueueLimit) {
      QueueReference(data, length, app_rate_, app_channels_, frame->pts);
    }
  }
  // Output 2 receives what is played, after conversion.
  if (outputs_[2].data.IsSet()) {
    CDataBufferImpl played;
    played.data[0] = const_cast<uint8_t*>(data);
    played.length[0] = length;
    played.dts = frame->dts;
    played.pts = frame->pts;
    outputs_[2].data.Call(&played);
  }
  return 0;
}

// Render pulls (the application's render thread, render lock held by the
// in/out object).

bool CAudioDeviceExtxxx::PullRender(AudioFrame* frame) {
  if (channel_index_ != 0) {
    if (RateLimited(kLoggedEvery)) LogPrint("[ERROR] Adevice external -- play back render not started.\n");
    return false;
  }
  if (!module_started_) {
    if (RateLimited(kLoggedEvery)) LogPrint("[ERROR] Adevice external -- play back module not started.\n");
    return false;
  }
  CAutoLock lock(&render_lock_);
  if (inner_ != nullptr) {
    // With an inner device the application gets an empty frame, because playback happens inside
    // the inner device.
    frame->samples = 0;
    frame->configLength = 0;
    frame->bufferLength = 0;
    if (RateLimited(kInnerLoggedEvery)) LogPrint("[ERROR] Adevice external -- inner device Render.\n");
    return false;
  }
  if (!render_started_) {
    if (RateLimited(kLoggedEvery)) LogPrint("[ERROR] Adevice external -- not start Render.\n");
    return false;
  }
  if (frame->samples <= 0) {
    LogPrint("[ERROR] Adevice external -- Render samples <= 0 \n");
    return false;
  }
  if (frame->channels != 1 && frame->channels != 2) {
    LogPrint("[ERROR] Adevice external -- Render Channels is not equal to 1 or 2. \n");
    return false;
  }
  if (!RateAllowed(frame->sampleRate)) {
    LogPrint(
        "[ERROR] Adevice external -- Render Sample rate is not in[8000, 16000, 24000, 32000, "
        "44100, 48000]\n");
    return false;
  }
  const int rate = frame->sampleRate;
  const int channels = frame->channels;
  // Computed in 64 bits so a huge sample count cannot overflow before the checks. For example,
  // 48000 Hz stereo with 960 samples (20 ms) wants 3840 bytes in 1920-byte blocks.
  const int64_t wanted64 = static_cast<int64_t>(frame->samples) * 2 * channels;
  const int block = Bytes10ms(rate, channels);
  // Never more than the application's buffer holds, and never more than the
  // accumulator can gather (it must take one more block while short).
  if (frame->buffer == nullptr || wanted64 > frame->bufferLength) {
    LogPrint("[ERROR] Adevice external -- Render buffer too short:%d bytes for %lld.\n",
             frame->bufferLength, static_cast<long long>(wanted64));
    return false;
  }
  if (wanted64 > render_acc_.capacity() - block) {
    LogPrint("[ERROR] Adevice external -- Render frame too long:%lld bytes, at most %d.\n",
             static_cast<long long>(wanted64), render_acc_.capacity() - block);
    return false;
  }
  const int wanted = static_cast<int>(wanted64);
  if (rate != app_rate_ || channels != app_channels_) {
    LogPrint("[INFO] Adevice external --  play StateChanged, [%d,%d]->[%d,%d]\n", app_rate_,
             app_channels_, rate, channels);
    app_rate_ = rate;
    app_channels_ = channels;
    // A new application format drops buffered audio in the old format, and output 2 is told the
    // new format.
    render_acc_.Clear();
    if (outputs_[2].format.IsSet()) {
      MediaFormat pcm;
      pcm.SetAudio(kCodecPcm16, rate, channels, rate * 10 / 1000, nullptr, 0);
      outputs_[2].format.Call(&pcm);
    }
  }
  // Each pass adds roughly 10 ms, either by FetchBlock or by a synchronous engine tick that
  // re-enters PushRenderFrame under this render lock. For example, wanting 3840 with 1000
  // buffered: a tick adds 1920 (2920), a tick that brings nothing adds 1920 of silence (4840), and
  // Take leaves 1000.
  while (render_acc_.size() < wanted) {
    const int before = render_acc_.size();
    CountFrame(false);
    if (fetch_fast_) {
      FetchBlock();
    } else {
      tick_.Call();
    }
    // A tick that brought no frame plays 10 ms of silence rather than
    // holding the application's thread.
    if (render_acc_.size() == before && !render_acc_.AppendSilence(block)) return false;
  }
  frame->frameType = kFrameTypePcm;
  frame->configLength = 0;
  frame->bufferLength = wanted;
  frame->bytesPerSample = 2;
  render_acc_.Take(frame->buffer, wanted);
  return true;
}

void CAudioDeviceExtxxx::FetchBlock() {
  // Until ten fetches have run, the target depth is capped at 3, and after that at 20.
  const int ceiling = fetch_count_ < 10 ? 3 : 20;
  ++fetch_count_;
  const int queued = render_queue_.Count();
  const bool ticking = tick_running_.load() > 0;
  // The tick loop is woken only while the queue is at or below the target depth, which keeps it
  // that many frames ahead of playback.
  if (queued <= target_depth_ && ticking) tick_wake_.release();
  const int before = render_acc_.size();
  bool appended = false;
  // Frames in another format are discarded; the first matching frame is appended and the scan
  // stops.
  while (CDataFrame* frame = render_queue_.Pop()) {
    CFrameQueue::ReleaseGuard release(&render_queue_, frame);
    if (static_cast<int>(frame->mediaFormat.sampleRate) == app_rate_ &&
        static_cast<int>(frame->mediaFormat.channels) == app_channels_) {
      appended = render_acc_.Append(frame->data[0], frame->length[0]);
      break;
    }
  }
  if (!appended) {
    render_acc_.AppendSilence(Bytes10ms(app_rate_, app_channels_));
    if (ticking) {
      // An underrun plays 10 ms of silence and, while a loop runs, deepens the target by one
      // within 1 to the ceiling; the first underrun takes 0 to 1.
      target_depth_ = std::clamp(target_depth_ + 1, 1, ceiling);
      LogPrint("[Info] Adevice external --  rnd queue empty[%d]\n", target_depth_.load());
    }
  }
  // The reference is built from every byte just appended, silence included, and carries time 0.
  if (capture_device_state() == 1 && gen_ref_inner_ &&
      reference_queue_.Count() < kReferenceQueueLimit && render_acc_.size() > before) {
    QueueReference(render_acc_.data() + before, render_acc_.size() - before, app_rate_,
                   app_channels_, 0);
  }
  // The count of queued frames taken before popping decides steadiness. More than 1000 fetches in
  // a row with at least two queued lower the depth by one, to no less than 1.
  if (queued < 2) {
    steady_count_ = 0;
  } else if (++steady_count_ > kSteadyFetches) {
    target_depth_ = std::clamp(target_depth_ - 1, 1, ceiling);
    steady_count_ = 0;
    LogPrint("[Info] Adevice external --  rnd queue adj[%d][%d]\n", target_depth_.load(),
             kSteadyFetches);
  }
}

int CAudioDeviceExtxxx::TickLoopCommand(void* self) {
  static_cast<CAudioDeviceExtxxx*>(self)->TickLoop();
  return 0;
}

void CAudioDeviceExtxxx::TickLoop() {
  VEXO_DCHECK_RUN_ON(&tick_thread_);
  LogPrint("Adevice external --  TickLoop start !\n");
  // The running count tells FetchBlock that a loop is waiting for its release.
  ++tick_running_;
  // Each release from FetchBlock allows exactly one engine tick, which pushes a frame through
  // PushRenderFrame into render_queue_.
  tick_wake_.acquire();
  while (render_started_ && !tick_quit_) {
    tick_.Call();
    tick_wake_.acquire();
  }
  --tick_running_;
  LogPrint("Adevice external -- TickLoop stopped !\n");
}

// Reference pushes (the application's thread, reference lock held by the
// in/out object).

void CAudioDeviceExtxxx::PushReference(AudioFrame* frame) {
  // Application references are used only when the device does not build its own and capture is
  // active; only PCM is accepted.
  if (gen_ref_inner_ || capture_device_state() != 1) return;
  if (frame->channels != 1 && frame->channels != 2) {
    LogPrint("[ERROR] Adevice external -- Ref Channels is not equal to 1 or 2. \n");
    return;
  }
  if (!RateAllowed(frame->sampleRate)) {
    LogPrint(
        "[ERROR] Adevice external -- Ref Sample rate is not in[8000, 16000, 24000, 32000, 44100, "
        "48000]\n");
    return;
  }
  if (frame->frameType != kFrameTypePcm) {
    LogPrint("[ERROR] Adevice external -- Ref just support pcm.\n");
    return;
  }
  CAutoLock lock(&reference_lock_);
  const int rate = frame->sampleRate;
  const int channels = frame->channels;
  if (rate != reference_in_.rate || channels != reference_in_.channels) {
    LogPrint("[INFO] Adevice external -- ref format changed! [%d,%d]->[%d,%d] params:[%d,%d,%d]\n",
             reference_in_.rate, reference_in_.channels, rate, channels, frame->samples,
             frame->bufferLength, frame->bytesPerSample);
    reference_in_ = Format{rate, channels, Bytes10ms(rate, channels)};
    // The accumulator is sized to 500 ms of the new format (rate × channels bytes), and queued
    // references in the old format are dropped.
    reference_acc_.Resize(rate * channels);
    reference_queue_.Flush();
  }
  // A queue above its limit refuses the whole push.
  if (reference_queue_.Count() > kReferenceQueueLimit) {
    LogPrint("[WARN] Adevice external -- ref queue size is out of range!\n");
    return;
  }
  const int bytes = frame->samples * 2 * channels;
  if (bytes <= 0) return;
  if (reference_acc_.free_space() < bytes) {
    // A long push makes room for itself.
    if (reference_acc_.capacity() < bytes) {
      reference_acc_.Resize(bytes);
    } else {
      reference_acc_.Clear();
    }
  }
  reference_acc_.Append(frame->buffer, bytes);
  const int block = reference_in_.bytes_10ms;
  // The buffered bytes are cut into 10 ms blocks queued with time 0; a shorter remainder waits for
  // the next push.
  while (block > 0 && reference_acc_.size() >= block) {
    QueueReference(reference_acc_.data(), block, rate, channels, 0);
    reference_acc_.Take(nullptr, block);
  }
}

// The capture guard.

int CAudioDeviceExtxxx::GuardCommand(void* self) {
  static_cast<CAudioDeviceExtxxx*>(self)->GuardLoop();
  return 0;
}

void CAudioDeviceExtxxx::GuardLoop() {
  VEXO_DCHECK_RUN_ON(&guard_thread_);
  while (!guard_stop_) {
    (void)guard_wake_.try_acquire_for(std::chrono::milliseconds(500));
    if (guard_stop_) break;
    // The activity count is read and cleared together; a window with no capture block resets the
    // clock, so after pushes stop it is reset within about one to two waits.
    if (guard_activity_.exchange(0) == 0) ResetCaptureClock();
  }
}

}  // namespace AVE
