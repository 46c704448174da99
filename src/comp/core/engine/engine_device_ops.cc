// Device, volume, level, recording and player operations: thin forwards to
// the main device proxy and the modules, the level scale, the spectra, the
// publish sinks' muxers, the play mixer's players and the network-quality
// investigators.
#include "comp/audio/sample_convert.h"
#include "comp/core/engine/engine_impl.h"
#include "comp/core/engine_log.h"

namespace AVE {

namespace {

// Modules keep peaks as raw 16-bit magnitudes; levels read 0-100.
constexpr float kLevelScale = 0.00305f;
// At most this many network-quality investigators run at a time.
constexpr int kMaxInvestigators = 5;
// Module mask bits that address the audio device.
constexpr int kDeviceModuleBits = 4 | 8;

// State codes the device proxy takes: 0 and 1 kept, any other 3.
int DeviceStateCode(int state) { return state == 0 || state == 1 ? state : 3; }

// The two video codec capability tables: this audio build has no video
// codec, so both are empty.
struct VideoCodecCapability {
  int32_t codec;
  int32_t flags;
};
// Each table holds one zero entry; GetVideoCodecCapabilityList always reports a count of 0, so
// callers read no entries.
const VideoCodecCapability kEncoderCapabilities[1] = {{0, 0}};
const VideoCodecCapability kDecoderCapabilities[1] = {{0, 0}};

}  // namespace

// Enabling the mic is the same as unmuting it.
int CEngineImpl::EnableMic(bool enable) { return MuteMic(!enable); }

int CEngineImpl::MuteMic(bool mute) {
  LogPrint("[INFO] engine -- MuteMic %d.\n", mute ? 1 : 0);
  // The mute goes both to the device proxy and to the flag in prep_'s settings.
  device_proxy_.MuteMic(mute);
  prep_.settings().mic_muted = mute;
  return 0;
}

int CEngineImpl::EnableSpk(bool enable) {
  LogPrint("[INFO] engine -- EnableSpk %d.\n", enable ? 1 : 0);
  device_proxy_.EnableSpk(enable);
  // The speaker state is given both to the device and to the mixer.
  mix_.SetSpeaker(enable);
  return 0;
}

int CEngineImpl::SetSpeakerPhoneOn(bool on) {
  LogPrint("[Info] engine -- set speakerphone on: %d.\n", on ? 1 : 0);
  return device_proxy_.SetSpeakerPhoneOn(on);
}

int CEngineImpl::SetAudioDevice(int kind, const char* id) {
  LogPrint("[Info] engine -- set audio device:%d id:%s.\n", kind,
           id != nullptr && id[0] != '\0' ? id : "NULL");
  // Only the capture and render kinds are accepted; any other kind returns -1 before reaching the
  // device.
  if (kind != kDeviceCapture && kind != kDeviceRender) return -1;
  return device_proxy_.SetAudioDevice(kind, id);
}

int CEngineImpl::EnableLoopback(bool enable) {
  LogPrint("[Info] engine -- enable loopback: %d\n", enable ? 1 : 0);
  return device_proxy_.EnableLoopback(enable);
}

int CEngineImpl::SetLoopbackVolume(int volume) {
  LogPrint("[Info] engine -- set loopback volume:%d\n", volume);
  return device_proxy_.SetLoopbackVolume(volume);
}

int CEngineImpl::EnableCaptureStereo(int value) {
  LogPrint("[INFO] device -- EnableCaptureStereo:%d.\n", value);
  device_proxy_.EnableCaptureStereo(value);
  return 0;
}

int CEngineImpl::MixSysPlayoutWithProperty(bool enable, int property) {
  // Any nonzero property is reduced to 1 before it is forwarded.
  const bool prop = property != 0;
  LogPrint("[Info] engine -- MixSysPlayoutWithProperty:%d prop:%d\n", enable ? 1 : 0,
           prop ? 1 : 0);
  return device_proxy_.MixSysPlayoutWithProperty(enable, prop ? 1 : 0);
}

int CEngineImpl::SetSystemPlayoutVolume(int volume) {
  LogPrint("[Info] engine -- SetSystemPlayoutVolume:%d\n", volume);
  int value = volume;
  // VolumeToGainQ13 takes the volume by pointer, so a copy is passed; its result is cut to
  // int16_t, and the same gain goes to both the device and the recorder.
  const int gain = static_cast<int16_t>(VolumeToGainQ13(&value));
  device_proxy_.SetSystemPlayoutVolume(gain);
  recorder_.SetSysPlayoutGain(gain);
  return 0;
}

int CEngineImpl::EnableMixEnginePlayout(bool enable) {
  LogPrint("[Info] engine -- EnableMixEnginePlayout:%d\n", enable ? 1 : 0);
  mix_.SetEnginePlayout(enable);
  enc_.settings().engine_playout = enable;
  return 0;
}

int CEngineImpl::SetMixEnginePlayoutVolume(int volume) {
  LogPrint("[Info] engine -- SetMixEnginePlayoutVolume:%d\n", volume);
  int value = volume;
  // The gain is stored only in the encoder settings; EnableMixEnginePlayout sets the matching
  // on/off flag.
  enc_.settings().engine_playout_gain = static_cast<int16_t>(VolumeToGainQ13(&value));
  return 0;
}

int CEngineImpl::OnAudioDefaultDevStateChanged(int state, const char* id, int kind) {
  LogPrint("[Info] engine -- OnAudioDefaultDevStateChanged\n");
  // Default-device kinds 0 to 2 are kept and anything else becomes 3; OnAudioDevStateChanged below
  // keeps 0 and 1 and folds the rest into 2.
  const int mapped_kind = kind >= 0 && kind <= 2 ? kind : 3;
  return device_proxy_.OnAudioDefaultDevStateChanged(DeviceStateCode(state), id, mapped_kind);
}

int CEngineImpl::OnAudioDevStateChanged(int state, const char* id, int kind) {
  LogPrint("[Info] engine -- OnAudioDevStateChanged\n");
  const int mapped_kind = kind == 0 || kind == 1 ? kind : 2;
  return device_proxy_.OnAudioDevStateChanged(DeviceStateCode(state), id, mapped_kind);
}

int CEngineImpl::PauseModule(int mask) {
  LogPrint("[Info] engine -- PauseModule:%d.\n", mask);
  if ((mask & kDeviceModuleBits) == 0) return -1;
  device_proxy_.PauseModule();
  return 0;
}

int CEngineImpl::ResumeModule(int mask) {
  LogPrint("[Info] engine -- ResumeModule\n");
  if ((mask & kDeviceModuleBits) == 0) return -1;
  device_proxy_.ResumeModule();
  return 0;
}

int CEngineImpl::QueryAudioDevice() { return device_proxy_.QueryAudioDevice(); }

void CEngineImpl::GetCurrentAudioDevice(int kind, char** out) {
  // Before start, *out is left as the caller set it.
  if (started_.load()) device_proxy_.GetCurrentAudioDevice(kind, out);
}

int CEngineImpl::SetCaptureVolume(int volume) {
  LogPrint("[Info] engine -- set capture volume: %d\n", volume);
  prep_.settings().capture_volume = volume;
  return 0;
}

int CEngineImpl::SetPlayVolume(int volume, int index) {
  LogPrint("[Info] engine -- set play volume[%d]: %d\n", index, volume);
  // The mixer checks the index and gives the result; the engine does not check it here.
  return mix_.SetInputVolume(index, volume);
}

int CEngineImpl::EnableAux(bool enable) {
  LogPrint("[Info] engine -- Auxil enable: %d\n", enable ? 1 : 0);
  aux_.settings().enabled = enable;
  return 0;
}

int CEngineImpl::SetAuxPlayVolume(int volume) {
  LogPrint("[Info] engine -- set aux local volume:%d\n", volume);
  aux_.settings().local_volume = volume;
  return 0;
}

int CEngineImpl::SetAuxPublishVolume(int volume) {
  LogPrint("[Info] engine -- set aux publish volume:%d\n", volume);
  aux_.settings().publish_volume = volume;
  return 0;
}

int CEngineImpl::SetAudioCaptureShiftOnMix(int delay_ms) {
  LogPrint("[Info] engine -- mix capture delay: %d\n", delay_ms);
  aux_.SetCaptureDelay(delay_ms);
  return 0;
}

int CEngineImpl::MuteLocalBackground(bool mute) {
  LogPrint("[INFO] engine -- MuteLocalBackground:%d.\n", mute ? 1 : 0);
  aux_.settings().mute_local_background = mute;
  return 0;
}

int CEngineImpl::MuteAudioPublish(bool mute, int index, int option) {
  (void)option;
  // option is ignored; only the publish index is checked.
  if (!IsPublishIndex(index)) return -1;
  PublishChannel& channel = publish_channels_[index];
  if (channel.encoder != nullptr) channel.encoder->SetMute(mute);
  // The sink keeps the flag; a running sink applies it at once.
  channel.sink.settings().mute = mute;
  return 0;
}

float CEngineImpl::GetCaptureSoundLevel() { return enc_.input_peak() * kLevelScale; }

void CEngineImpl::GetCaptureSoundLevelWithVAD(float* level, int* vad_state) {
  if (level != nullptr) *level = enc_.input_peak() * kLevelScale;
  // When the encoder reports false here, the level has already been written and the VAD state is
  // reported as 1.
  if (!enc_.EnableVadMode3()) {
    LogPrint("[INFO] enc -- enable GetCapSoundLevelwithVAD!\n");
    if (vad_state != nullptr) *vad_state = 1;
    return;
  }
  if (vad_state != nullptr) *vad_state = enc_.vad_state();
}

float CEngineImpl::GetRndSoundLevel(int index) {
  if (!IsPlayIndex(index)) {
    LogPrint("[ERROR] engine -- GetRndSoundLevel index[%d] out of range\n", index);
    return 0.0f;
  }
  // The level of an out-of-range index reads 0.0, the same as silence, and the error is logged.
  return play_channels_[index].jitter.play_peak() * kLevelScale;
}

void CEngineImpl::GetRndSoundLevelWithVAD(int index, float* level, int* vad_state) {
  if (!IsPlayIndex(index)) {
    LogPrint("[ERROR] engine -- GetRndSoundLevel index[%d] out of range\n", index);
    return;
  }
  CJitter& jitter = play_channels_[index].jitter;
  if (level != nullptr) *level = jitter.play_peak() * kLevelScale;
  // This follows the same rule as the capture path: a false answer from the jitter reports VAD
  // state 1.
  if (!jitter.EnableVadMode3()) {
    LogPrint("[INFO] jitter -- enable GetRndSoundLevelwithVAD!\n");
    if (vad_state != nullptr) *vad_state = 1;
    return;
  }
  if (vad_state != nullptr) *vad_state = jitter.vad_state();
}

void CEngineImpl::EnableMicVADStateMonitor(bool enable, int interval_ms) {
  CPrep::Settings& settings = prep_.settings();
  settings.mic_vad_monitor = enable;
  settings.mic_vad_interval_ms = interval_ms;
}

void CEngineImpl::GetMicVADState(int* state) {
  if (state == nullptr) return;
  const CPrep::Settings& settings = prep_.settings();
  *state = settings.mic_vad_monitor ? settings.mic_vad_state : -1;
}

void CEngineImpl::EnableExternalAudioVADStateMonitor(bool enable, int interval_ms) {
  CPrep::Settings& settings = prep_.settings();
  settings.external_vad_monitor = enable;
  settings.external_vad_interval_ms = interval_ms;
}

void CEngineImpl::GetExternalAudioVADState(int* state) {
  if (state == nullptr) return;
  const CPrep::Settings& settings = prep_.settings();
  *state = settings.external_vad_monitor ? settings.external_vad_state : -1;
}

int CEngineImpl::GetCaptureFreqSpectrum(float* values, int room, int* count) {
  return enc_.GetFreqSpectrum(values, room, count);
}

int CEngineImpl::GetFreqSpectrum(int index, float* values, int room, int* count) {
  if (!IsPlayIndex(index)) {
    LogPrint("[ERROR] engine -- GetFreqSpectrum index[%d] out of range\n", index);
    return -1;
  }
  return play_channels_[index].jitter.GetFreqSpectrum(values, room, count);
}

int CEngineImpl::StartMuxer(int stream_flags, int type, const char* path, int index, int length,
                            const void* data) {
  (void)length;
  (void)data;
  if (!IsPublishIndex(index)) return -1;
  if (!started_.load()) {
    LogPrint("[WARNING] engine -- not started\n");
    return -1;
  }
  LogPrint("[Info] engine -- StartMuxer, stream:%d, type:%d, publish index:%d, path:%s.\n",
           stream_flags, type, index, path != nullptr ? path : "");
  return publish_channels_[index].sink.StartMuxer(stream_flags, type, path);
}

int CEngineImpl::StopMuxer(int index) {
  if (!IsPublishIndex(index)) return -1;
  LogPrint("[Info] engine -- StopMuxer, publish index:%d.\n", index);
  return publish_channels_[index].sink.StopMuxer();
}

int CEngineImpl::GetMuxerStatus(MuxerStatus* out, int index) {
  if (!IsPublishIndex(index)) return -1;
  LogPrint("[Info] engine -- GetMuxerStatus, publish index:%d.\n", index);
  MuxerStatus status{nullptr, 0, 0};
  const int result =
      publish_channels_[index].sink.GetMuxerStatus(&status.path, &status.time_ms, &status.file_size);
  // On failure *out is left untouched; status starts as {nullptr, 0, 0} so the log never prints
  // garbage.
  if (result != 0) return result;
  if (out != nullptr) *out = status;
  LogPrint("[Info] engine -- muxer stat.Time:%dms, FileSize:%d, path:%s.\n", status.time_ms,
           status.file_size, status.path != nullptr ? status.path : "");
  return 0;
}

IMediaPlayer* CEngineImpl::GetMediaPlayer(int type, int index) {
  (void)type;
  // The play mixer is created lazily on the first player request and is then kept until the engine
  // ends.
  if (!play_mixer_) play_mixer_ = std::make_unique<MediaPlay::CPlayMixer>();
  void* player = play_mixer_->GetMediaPlayer(index);
  if (player == nullptr) return nullptr;
  // The aux flag for media-player audio is set only when a player was actually returned;
  // GetAudioEffectPlayer sets it unconditionally.
  aux_.settings().media_player_audio = true;
  return static_cast<IMediaPlayer*>(player);
}

void CEngineImpl::ReleaseMediaPlayer(int index) {
  if (play_mixer_) play_mixer_->ReleaseMediaPlayer(index);
}

IAudioEffectPlayer* CEngineImpl::GetAudioEffectPlayer() {
  if (!play_mixer_) play_mixer_ = std::make_unique<MediaPlay::CPlayMixer>();
  aux_.settings().media_player_audio = true;
  return static_cast<IAudioEffectPlayer*>(play_mixer_->GetEffectPlayer());
}

void CEngineImpl::ReleaseAudioEffectPlayer() {
  if (play_mixer_) play_mixer_->ReleaseEffectPlayer();
}

int CEngineImpl::GetVideoCodecCapabilityList(const void** list, int* count, bool encoder) {
  if (list != nullptr) {
    *list = encoder ? static_cast<const void*>(kEncoderCapabilities)
                    : static_cast<const void*>(kDecoderCapabilities);
  }
  if (count != nullptr) *count = 0;
  return 0;
}

namespace {

// Takes one of the investigator places, or logs and returns false when all
// are taken. Compare-and-exchange: starts racing from several threads never
// pass the limit together.
bool TakeInvestigatorPlace(std::atomic<int>* active) {
  // compare_exchange_weak reloads count when it fails, so each retry checks the limit again
  // against the newest value. Example: four active, two threads race, only one reaches five.
  int count = active->load();
  do {
    if (count >= kMaxInvestigators) {
      LogPrint("[Error] engine -- reach max net quality investigator cnt, active cnt:%d\n", count);
      return false;
    }
  } while (!active->compare_exchange_weak(count, count + 1));
  return true;
}

}  // namespace

int CEngineImpl::StartPlayNetQualityInvestigator(int a, int b, int c, int index) {
  if (!IsPlayIndex(index)) return -1;
  // The place is taken before the source is checked and is handed back on any nonzero result,
  // including a source that is not running.
  if (!TakeInvestigatorPlace(&active_investigators_)) return -1;
  CNetSrcProxy& source = play_channels_[index].source;
  const int result = source.running() ? source.StartInvestigator(a, b, c) : -1;
  if (result != 0) active_investigators_.fetch_sub(1);
  return result;
}

int CEngineImpl::StopPlayNetQualityInvestigator(int index, int a, int b) {
  (void)a;
  (void)b;
  if (!IsPlayIndex(index)) return -1;
  CNetSrcProxy& source = play_channels_[index].source;
  // Stopping returns -1 when the source is not running and releases no investigator place.
  return source.running() ? source.StopInvestigator() : -1;
}

int CEngineImpl::StartPublishNetQualityInvestigator(int a, int b, int c, int index) {
  if (!IsPublishIndex(index)) return -1;
  if (!TakeInvestigatorPlace(&active_investigators_)) return -1;
  CNetSinkProxy& sink = publish_channels_[index].sink;
  // This mirrors the play case: a failed start on a publish sink hands the place back.
  const int result = sink.running() ? sink.StartInvestigator(a, b, c) : -1;
  if (result != 0) active_investigators_.fetch_sub(1);
  return result;
}

int CEngineImpl::StopPublishNetQualityInvestigator(int index, int a, int b) {
  (void)a;
  (void)b;
  if (!IsPublishIndex(index)) return -1;
  CNetSinkProxy& sink = publish_channels_[index].sink;
  return sink.running() ? sink.StopInvestigator() : -1;
}

}  // namespace AVE
