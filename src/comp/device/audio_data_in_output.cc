/*
 * Forwards the interface's calls to the bound device. Each path runs under its own lock, so
 * capture, playback and reference pushes do not wait on each other. Start and stop flags are kept
 * under those locks for BindDevice to replay.
 */
#include "comp/device/audio_data_in_output.h"

#include "comp/device/audio_device_ext.h"

namespace AVE {

void CAudioDataInOutput::BindDevice(CAudioDeviceExtxxx* device) {
  // Holding all three locks keeps every forwarding call off the device while the pointer changes.
  CAutoLock capture(&capture_lock_);
  CAutoLock render(&render_lock_);
  CAutoLock reference(&reference_lock_);
  device_ = device;
  if (device_ == nullptr) return;
  if (render_wanted_) device_->StartRender();
  if (capture_wanted_) device_->StartCapture();
}

void CAudioDataInOutput::StartCapture() {
  CAutoLock lock(&capture_lock_);
  // Set even without a device, so a later BindDevice replays the latest request.
  capture_wanted_ = true;
  if (device_ != nullptr) device_->StartCapture();
}

void CAudioDataInOutput::StopCapture() {
  CAutoLock lock(&capture_lock_);
  capture_wanted_ = false;
  if (device_ != nullptr) device_->StopCapture();
}

void CAudioDataInOutput::StartRender() {
  CAutoLock lock(&render_lock_);
  render_wanted_ = true;
  if (device_ != nullptr) device_->StartRender();
}

void CAudioDataInOutput::StopRender() {
  CAutoLock lock(&render_lock_);
  render_wanted_ = false;
  if (device_ != nullptr) device_->StopRender();
}

bool CAudioDataInOutput::OnRecordAudioFrame(AudioFrame* frame) {
  CAutoLock lock(&capture_lock_);
  if (device_ == nullptr || frame == nullptr) return false;
  return device_->PushCapture(frame);
}

bool CAudioDataInOutput::OnPlaybackAudioFrame(AudioFrame* frame) {
  CAutoLock lock(&render_lock_);
  if (device_ == nullptr || frame == nullptr) return false;
  return device_->PullRender(frame);
}

void CAudioDataInOutput::OnReferenceAudioFrame(AudioFrame* frame) {
  CAutoLock lock(&reference_lock_);
  if (device_ != nullptr && frame != nullptr) device_->PushReference(frame);
}

}  // namespace AVE
