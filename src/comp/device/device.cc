/*
 * Gives CDevice's default behaviour: most device operations are stubs that return 0 or -1, a few
 * store a setting on the worker thread, and the operations that take a malloc'ed id free it.
 * Derived devices share three pieces. The state event sender drops repeats per side. The
 * render-state mapping turns device states into events. The frame-rate windows let the loops call
 * CountFrame from any thread while the worker measures through GetCaptureFps or GetRenderFps, and
 * a measurement can raise OnEvent and start a watchdog timer.
 */
#include "comp/device/device.h"

#include <cstdlib>

#include "comp/core/engine_clock.h"
#include "comp/core/engine_config.h"

namespace AVE {

CDevice::CDevice() : CModuleBase("dev") {
  // Read once, when the device is constructed.
  loopback_after_prep_ = CEngineConfig::Instance()->GetBool("audio_loopback_after_prep", false);
  // MeasureFps starts these timers; the period is set here so that every start uses the same
  // value.
  capture_watchdog_.SetPeriod(20);
  render_watchdog_.SetPeriod(20);
}

CDevice::~CDevice() {
  capture_watchdog_.Stop();
  render_watchdog_.Stop();
}

int CDevice::Connect(int output, const ModulePort* peer) {
  VEXO_DCHECK_RUN_ON(&worker_);
  // The accepted range 0-3 matches outputs_[4]; a rejected call leaves the stored port unchanged.
  if (output < 0 || output > 3 || peer == nullptr) return -1;
  outputs_[output] = *peer;
  return 0;
}

int CDevice::Stop() {
  VEXO_DCHECK_RUN_ON(&worker_);
  // Stops only the watchdogs that MeasureFps may have started.
  capture_watchdog_.Stop();
  render_watchdog_.Stop();
  return 0;
}

int CDevice::SetProperty(int bits) {
  VEXO_DCHECK_RUN_ON(&worker_);
  property_bits_ = bits;
  return 0;
}

int CDevice::SetDeviceMode(int) { return 0; }
int CDevice::SetSpeakerPhoneOn(bool) { return 0; }

int CDevice::SetCaptureClock(CCaptureClock* clock) {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_clock_ = clock;
  return 0;
}

int CDevice::OnPublishBegin() { return 0; }
int CDevice::OnPublishEnd() { return 0; }
int CDevice::MixSysPlayout(bool, int) { return -1; }
int CDevice::RecordSysPlayout(int) { return -1; }
int CDevice::SetSysPlayoutGain(int) { return -1; }
void CDevice::SetSysPlayoutCallback(SysPlayoutCallback) {}
void CDevice::OnWatchdog() {}
int CDevice::OnAudioDefaultDevStateChanged(int) { return -1; }

int CDevice::OnAudioDevStateChanged(int, char* id, int) {
  // The device owns the id it receives, so even this stub frees it; std::free(nullptr) does
  // nothing.
  std::free(id);
  return -1;
}

int CDevice::Pause() { return -1; }
int CDevice::Resume() { return -1; }

int CDevice::SetCaptureMute(bool mute) {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_muted_ = mute;
  // The notify hooks are empty here; an override re-sends the side's event so that it reflects the
  // new flag.
  NotifyCaptureState();
  return 0;
}

int CDevice::DisableSpeaker(bool off) {
  VEXO_DCHECK_RUN_ON(&worker_);
  speaker_disabled_ = off;
  NotifyRenderState();
  return 0;
}

void CDevice::SendStateEvent(DeviceSideState* side, int code, int64_t detail) {
  // last_event starts at -1, so the first event on a side is sent. Sending 11, 11, 12 delivers 11
  // and then 12.
  if (code == side->last_event) return;
  side->last_event = code;
  const ModuleControl control{code, detail};
  outputs_[0].control.Call(&control);
}

void CDevice::SendRenderState(DeviceSideState* side) {
  // Other owner states send nothing and leave last_event untouched.
  if (side->owner_state != 1 || !render_events_enabled_) return;
  switch (side->device_state) {
    case 0:
    case 1:
      // States 0 and 1 count as active unless the speaker is disabled, which is reported as
      // inactive with detail 3; states without a case send nothing.
      SendStateEvent(side, speaker_disabled_ ? kEventRenderInactive : kEventRenderActive,
                     speaker_disabled_ ? 3 : 0);
      break;
    case 2:
    case 3:
      SendStateEvent(side, kEventRenderInactive, 2);
      break;
    case -1:
      SendStateEvent(side, kEventRenderInactive, -1);
      break;
    default:
      break;
  }
}

int CDevice::DisableMicDevice(bool) { return 0; }
void CDevice::SetCaptureVolumeCallback(CaptureVolumeCallback) {}
void CDevice::SetCaptureVolumeQuery(CaptureVolumeQuery) {}

int CDevice::EnableCaptureStereo(int value) {
  VEXO_DCHECK_RUN_ON(&worker_);
  capture_stereo_ = value;
  return 0;
}

CAudioLoopbackQueue* CDevice::GetLoopbackQueue() { return nullptr; }
int CDevice::EnableLoopback(bool) { return -1; }
int CDevice::SetLoopbackVolume(int) { return -1; }
int CDevice::EnableLowerCaptureSampleRate(bool) { return -1; }
int CDevice::EnforceLoopbackInSync(bool) { return -1; }

int CDevice::SetCaptureDevice(char* id) {
  // Same ownership rule as OnAudioDevStateChanged: the id is freed here.
  std::free(id);
  return -1;
}

int CDevice::SetRenderDevice(char* id) {
  std::free(id);
  return -1;
}

int CDevice::GetCaptureFps(DeviceFps* out) {
  VEXO_DCHECK_RUN_ON(&worker_);
  return MeasureFps(true, out);
}

int CDevice::GetRenderFps(DeviceFps* out) {
  VEXO_DCHECK_RUN_ON(&worker_);
  return MeasureFps(false, out);
}

void CDevice::CountFrame(bool capture) {
  FpsCounter& counter = capture ? capture_count_ : render_count_;
  // A side that had no frames since its last measurement starts its window
  // with this frame.
  if (counter.fps <= 0 && counter.frames.load() == counter.last_frames) {
    counter.last_time = TickCountMs();
  }
  // The counter is atomic so that the loops can count while the worker measures.
  ++counter.frames;
}

void CDevice::ResetFpsWindow(bool capture) {
  FpsCounter& counter = capture ? capture_count_ : render_count_;
  counter.fps = 0;
  // After this, frames equals last_frames and fps is 0, so the next CountFrame restarts the window
  // time.
  counter.last_frames = counter.frames.load();
}

int CDevice::MeasureFps(bool capture, DeviceFps* out) {
  FpsCounter& counter = capture ? capture_count_ : render_count_;
  const uint32_t now = TickCountMs();
  const int32_t elapsed = TickDiff(now, counter.last_time.load());
  const uint32_t frames = counter.frames.load();
  // A negative difference or more than 999 ms closes the window; otherwise the fps of the last
  // closed window is reported unchanged.
  if (elapsed < 0 || elapsed > 999) {
    if (elapsed > 0) {
      const int32_t diff = static_cast<int32_t>(frames - counter.last_frames);
      // For example, 30 frames over 1500 ms gives 30 / 1.5 = 20 fps. A negative elapsed time keeps
      // the previous fps.
      counter.fps = diff > 0 ? diff / (elapsed / 1000.0) : 0.0;
    }
    // Capture below 3 fps counts as low, but render at exactly 3 fps also does. For render, both
    // the event and the watchdog need channel 0.
    if (capture) {
      if (counter.fps < 3) {
        if (counter.fps <= 0) OnEvent(0, 0, 0);
        if (CaptureWatchdogWanted() && channel_index_ == 0) capture_watchdog_.Start();
      } else if (channel_index_ == 0) {
        OnEvent(2, 0, 0);
      }
    } else if (channel_index_ == 0 && counter.fps <= 3) {
      if (counter.fps <= 0) OnEvent(1, 0, 0);
      if (RenderWatchdogWanted()) render_watchdog_.Start();
    }
    // The next window starts now, from the current count.
    counter.last_frames = frames;
    counter.last_time = now;
  }
  if (out != nullptr) *out = DeviceFps{frames, counter.fps};
  return 0;
}

int CDevice::RestartDevice(int) { return 0; }
void CDevice::SetCaptureLevel(float) {}
float CDevice::GetRenderVolume() { return -2.0f; }
int CDevice::QueryDevice() { return -1; }
bool CDevice::CaptureWatchdogWanted() { return false; }
bool CDevice::RenderWatchdogWanted() { return false; }
int CDevice::OnRequest(int, int) { return 0; }
int CDevice::GetDeviceId(int, char**) { return 0; }

}  // namespace AVE
