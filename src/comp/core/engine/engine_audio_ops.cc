// The audio setters: capture pre-processing, encoders and publish sinks,
// play channels and the mixer, the equaliser's band mapping, the play-stream
// alignment step and spatial audio.
//
// Setters run on the caller's thread and store into module fields that the
// audio threads read. Locks: the engine lock for a jitter's play buffer
// limits, the mixer's own lock for focus mixing, spatial_lock_ for the
// spatial state (it may be replaced while a position update runs on another
// thread).
#include <cmath>
#include <numbers>
#include <string>

#include "comp/audio/hardware_ability.h"
#include "comp/core/engine/engine_impl.h"
#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"

namespace AVE {

namespace {

// Sentinel angle meaning PlaceStream computed no direction; it lies outside the 0-359 range that
// PlaceStream produces.
constexpr int kNoAngle = -1000;
// Capacity of the fixed kept-input array in SetAudioMixMode.
constexpr int kMaxFocusInputs = 4;
constexpr int kMaxEchoTaps = 7;
constexpr int kLastCodecId = 5;
// The one event id SetEventFlag forwards to a play channel's jitter.
constexpr int kPlayEventFlag = 1001;

// A codec id 0-5 is kept; any other is logged with `unknown_line` and
// becomes 0. Channels are clamped to 1-2.
void NormaliseCodec(const char* unknown_line, int* codec, int* channels) {
  // Example: codec 7 is logged and becomes 0, while codec 3 is kept.
  if (*codec < 0 || *codec > kLastCodecId) {
    LogPrint(unknown_line, *codec);
    *codec = 0;
  }
  // Example: 0 channels becomes 1 and 6 becomes 2. Only the encoders receive the channel count.
  if (*channels < 1) *channels = 1;
  if (*channels > 2) *channels = 2;
}

}  // namespace

// Capture pre-processing.

int CEngineImpl::EnableAEC(bool enable) {
  LogPrint("[Info] engine -- enable AEC: %d\n", enable ? 1 : 0);
  prep_.settings().aec = enable;
  return 0;
}

int CEngineImpl::SetAECMode(int mode) {
  LogPrint("[Info] engine -- set Aec mode: %d\n", mode);
  // A mode outside 0-2 is refused after logging, and the stored mode keeps its previous value.
  if (mode < 0 || mode > 2) return -1;
  prep_.settings().aec_mode = mode;
  return 0;
}

int CEngineImpl::EnableNoiseSuppress(bool enable) {
  LogPrint("[Info] engine -- enable ns: %d\n", enable ? 1 : 0);
  prep_.settings().ns = enable;
  return 0;
}

int CEngineImpl::SetNoiseSuppressMode(int mode) {
  LogPrint("[Info] engine -- set ns mode: %d\n", mode);
  if (mode < 0 || mode > 2) return -1;
  prep_.settings().ns_mode = mode;
  return 0;
}

int CEngineImpl::EnableAGC(bool enable) {
  LogPrint("[Info] engine -- enable agc: %d\n", enable ? 1 : 0);
  // The request is recorded on the engine as 1 or 0 as well as being forwarded to the
  // pre-processor.
  agc_request_ = enable ? 1 : 0;
  prep_.EnableAgc(enable);
  return 0;
}

int CEngineImpl::EnableVAD(bool enable) {
  LogPrint("[Info] engine -- enable VAD:%d\n", enable ? 1 : 0);
  prep_.settings().vad = enable;
  return 0;
}

int CEngineImpl::EnableTransientNS(bool enable) {
  LogPrint("[Info] engine -- enable TransientNS:%d\n", enable ? 1 : 0);
  prep_.settings().transient_ns = enable;
  return 0;
}

int CEngineImpl::EnableReverb(bool enable, int mode) {
  LogPrint("[Info] engine -- enable Reverb: %d, mode=%d\n", enable ? 1 : 0, mode);
  prep_.settings().reverb = enable;
  prep_.settings().reverb_mode = mode;
  return 0;
}

int CEngineImpl::SetReverbParam(float room_size, float dry_wet_ratio) {
  LogPrint("[Info] engine -- Old Set Reverb Param: room_size=%f, dry_wet_ratio=%f\n", room_size,
           dry_wet_ratio);
  // Only the first two of the four reverb values are written; reverberance and damping keep
  // whatever was stored before.
  prep_.settings().reverb_config[0] = room_size;
  prep_.settings().reverb_config[1] = dry_wet_ratio;
  return 0;
}

int CEngineImpl::SetReverbConfig(const ReverbConfig* config) {
  if (config == nullptr) return -1;
  LogPrint(
      "[Info] engine -- Set Reverb Config: room_size=%f, dry_wet_ratio=%f, reverberance=%f, "
      "damping=%f\n",
      config->room_size, config->dry_wet_ratio, config->reverberance, config->damping);
  float* stored = prep_.settings().reverb_config;
  stored[0] = config->room_size;
  stored[1] = config->dry_wet_ratio;
  stored[2] = config->reverberance;
  stored[3] = config->damping;
  return 0;
}

int CEngineImpl::GetReverbParam(ReverbConfig* out) {
  if (out == nullptr) return -1;
  const float* stored = prep_.settings().reverb_config;
  out->room_size = stored[0];
  out->dry_wet_ratio = stored[1];
  out->reverberance = stored[2];
  out->damping = stored[3];
  return 0;
}

int CEngineImpl::SetAdvancedReverbConfig(bool enable, const AdvancedReverbConfig* config) {
  if (config == nullptr) return -1;
  LogPrint(
      "[Info] engine -- Set advanced Reverb Config: RoomSize:%f, PreDelay:%f, Reverberance:%f, "
      "HfDamping:%f, ToneLow:%f, Tonehigh:%f, WetGain:%f, DryGain:%f, StereoWidth:%f, "
      "WetOnly:%d\n",
      config->room_size, config->pre_delay, config->reverberance, config->hf_damping,
      config->tone_low, config->tone_high, config->wet_gain, config->dry_gain, config->stereo_width,
      config->wet_only ? 1 : 0);
  CPrep::Settings& settings = prep_.settings();
  const float values[9] = {config->room_size,  config->pre_delay, config->reverberance,
                           config->hf_damping, config->tone_low,  config->tone_high,
                           config->wet_gain,   config->dry_gain,  config->stereo_width};
  settings.advanced_reverb = enable;
  // The nine floats are stored in the struct's field order, which GetReverbConfig reads back index
  // by index.
  for (int i = 0; i < 9; ++i) settings.advanced_reverb_config[i] = values[i];
  settings.reverb_wet_only = config->wet_only;
  return 0;
}

int CEngineImpl::GetReverbConfig(AdvancedReverbConfig* out) {
  if (out == nullptr) return -1;
  const CPrep::Settings& settings = prep_.settings();
  const float* v = settings.advanced_reverb_config;
  out->room_size = v[0];
  out->pre_delay = v[1];
  out->reverberance = v[2];
  out->hf_damping = v[3];
  out->tone_low = v[4];
  out->tone_high = v[5];
  out->wet_gain = v[6];
  out->dry_gain = v[7];
  out->stereo_width = v[8];
  out->wet_only = settings.reverb_wet_only;
  return 0;
}

int CEngineImpl::SetReverbEchoConfig(const ReverbEchoConfig* config) {
  if (config == nullptr) return -1;
  LogPrint("[Info] engine -- Set Reverb Echo Config: delay num:%d, in gain:%f, out gain:%f\n",
           config->count, config->in_gain, config->out_gain);
  // The record holds seven taps: a count outside 0-7 is refused before
  // anything is copied.
  if (config->count < 0 || config->count > kMaxEchoTaps) return -1;
  CPrep::Settings& settings = prep_.settings();
  settings.echo_count = config->count;
  settings.echo_in_gain = config->in_gain;
  settings.echo_out_gain = config->out_gain;
  // Taps past count are zeroed, so none from an earlier, longer setting lingers. With count 3,
  // taps 0-2 are copied and taps 3-6 become 0.
  for (int i = 0; i < kMaxEchoTaps; ++i) {
    settings.echo_delays[i] = i < config->count ? config->delays[i] : 0;
    settings.echo_decays[i] = i < config->count ? config->decays[i] : 0.0f;
  }
  return 0;
}

int CEngineImpl::SetKeyShift(float semitones) {
  LogPrint("[Info] engine -- Set Key Shift value:[%f]\n", semitones);
  prep_.settings().key_shift = semitones;
  return 0;
}

int CEngineImpl::SetMicKeyShift(float semitones, int mode) {
  LogPrint("[Info] engine -- Set Mic Key Shift value:[%f], delay mode:[%d] force to MODE_VOICE\n",
           semitones, mode);
  prep_.settings().mic_key_shift = semitones;
  prep_.settings().mic_key_shift_mode = mode;
  return 0;
}

int CEngineImpl::SetPitchCorrect(bool enable, int mode, int tonality) {
  LogPrint("[Info] engine -- Set pitch correct, enable:%d, mode:[%d], tonal:[%d]\n", enable ? 1 : 0,
           mode, tonality);
  CPrep::Settings& settings = prep_.settings();
  settings.pitch_correct = enable;
  settings.pitch_mode = mode;
  settings.pitch_tonality = tonality;
  return 0;
}

int CEngineImpl::EnableVirtualStereoAllRound(bool enable) {
  LogPrint("[Info] engine -- enable virtual stereo All round! enable:%d\n", enable ? 1 : 0);
  prep_.settings().virtual_stereo_all_round = enable;
  return 0;
}

int CEngineImpl::EnableVirtualStereo(bool enable, int angle) {
  LogPrint("[Info] engine -- enable virtual stereo with hAngle[%d], enable:%d\n", angle,
           enable ? 1 : 0);
  prep_.settings().virtual_stereo = enable;
  prep_.settings().virtual_stereo_angle = angle;
  return 0;
}

int CEngineImpl::EnableDynamic3DStereo(bool enable, int from_angle, int to_angle) {
  LogPrint("[Info] engine -- enable dynamic 3D stereo frome hAngle[%d] to [%d], enable:%d\n",
           from_angle, to_angle, enable ? 1 : 0);
  CPrep::Settings& settings = prep_.settings();
  settings.dynamic_3d = enable;
  settings.dynamic_3d_from = from_angle;
  settings.dynamic_3d_to = to_angle;
  return 0;
}

int CEngineImpl::SetAudioEqualizerGain(float gain, int band) {
  // 30 and up address the 30-band equaliser, 10-29 the 20-band one, below
  // 10 the 10-band one.
  int bands = 10;
  // Examples: band 35 becomes band 5 of the 30-band equaliser, band 12 becomes band 2 of the
  // 20-band one, and band 4 stays band 4 of the 10-band one. The result is whatever the
  // pre-processor returns.
  if (band >= 30) {
    band -= 30;
    bands = 30;
  } else if (band >= 10) {
    band -= 10;
    bands = 20;
  }
  LogPrint("[Info] engine -- Set band index: %d, eq gain:[%f], bands:%d\n", band, gain, bands);
  return prep_.SetEqualizerGain(gain, band, bands);
}

// Encoders and publish sinks.

int CEngineImpl::SetAudioCodecId(int codec, int channels) {
  LogPrint("[Info] engine -- SetAudioCodecId:%d\n", codec);
  NormaliseCodec("[Info] engine -- SetAudioCodecId, unknown id(%d) and alert to ENC_TYPE_HE_AAC\n",
                 &codec, &channels);
  // Every publish sink stores the codec for its next start; a sink already running also switches
  // at once.
  for (unsigned k = 0; k < publish_count_; ++k) {
    CNetSinkProxy& sink = publish_channels_[k].sink;
    sink.settings().codec_id = codec;
    if (sink.running()) sink.UpdateCodec(codec);
  }
  // Publish channel 1's encoder, when present, is given the codec alongside the main encoder enc_.
  // The call returns 0 whatever these encoder calls report.
  if (publish_count_ > 1 && publish_channels_[1].encoder != nullptr) {
    publish_channels_[1].encoder->SetCodec(codec, channels);
  }
  enc_.SetCodec(codec, channels);
  return 0;
}

int CEngineImpl::SetAudioCodec(int codec, int channels, int index) {
  if (!IsPublishIndex(index)) return -1;
  LogPrint("[Info] engine -- SetAudioCodec:%d chn:%d index:%d\n", codec, channels, index);
  NormaliseCodec("[Info] engine -- SetAudioCodec, unknown id(%d) and alert to ENC_TYPE_HE_AAC\n",
                 &codec, &channels);
  PublishChannel& channel = publish_channels_[index];
  channel.sink.settings().codec_id = codec;
  if (channel.sink.running()) channel.sink.UpdateCodec(codec);
  // The sink has already taken the codec even when this channel has no encoder and the call
  // returns -1.
  if (channel.encoder == nullptr) return -1;
  return channel.encoder->SetCodec(codec, channels);
}

int CEngineImpl::SetAudioFramesPerPkt(int frames) {
  LogPrint("[Info] engine -- SetAudioFramesPerPkt %d\n", frames);
  // Touches publish channel 0 only, with no index argument.
  CNetSinkProxy& sink = publish_channels_[0].sink;
  sink.settings().frames_per_packet = frames;
  if (sink.running()) sink.UpdateFramesPerPacket(frames);
  return 0;
}

int CEngineImpl::EnableDTX(bool enable) {
  LogPrint("[Info] engine -- enable dtx:%d\n", enable ? 1 : 0);
  enc_.settings().dtx = enable;
  return 0;
}

int CEngineImpl::EnableBandwidthEst(bool enable, int index) {
  if (!IsPublishIndex(index)) return -1;
  LogPrint("[Info] engine -- enable BandwidthEst: %d, chn: %d\n", enable ? 1 : 0, index);
  // Estimation stays on whatever the caller asks: the sinks rely on it.
  publish_channels_[index].sink.settings().bandwidth_estimation = true;
  return 0;
}

int CEngineImpl::EnableTrafficControl(bool enable, int flags, int index) {
  if (!IsPublishIndex(index)) return -1;
  LogPrint("[Info] engine -- enable traffic control[%d]: %d[%d]\n", index, enable ? 1 : 0, flags);
  NetSinkSettings& settings = publish_channels_[index].sink.settings();
  // Only the low three flag bits are kept: 13 (binary 1101) is stored as 5.
  settings.traffic_control_flags = flags & 7;
  settings.traffic_control = enable;
  return 0;
}

int CEngineImpl::EnableViewerTrafficControl(bool enable, int index) {
  if (!IsPublishIndex(index)) return -1;
  LogPrint("[Info] engine -- enable viewer traffic control[%d]:%d\n", index, enable ? 1 : 0);
  publish_channels_[index].sink.settings().viewer_traffic_control = enable;
  return 0;
}

int CEngineImpl::SetPublishEncryptKey(const unsigned char* key, int bits, int index) {
  if (!IsPublishIndex(index)) return -1;
  return publish_channels_[index].sink.SetEncryptKey(key, bits);
}

int CEngineImpl::SetPublishTimeOffset(int64_t offset, int index) {
  if (!IsPublishIndex(index)) return -1;
  NetSinkSettings& settings = publish_channels_[index].sink.settings();
  settings.publish_time_offset = offset;
  // Marks the offset as supplied, so a stored offset of 0 can be told from none.
  settings.publish_time_offset_set = true;
  // Publish channel 0 also hands the offset, multiplied by 10000, to the pre-processor: an offset
  // of 3 becomes 30000.
  if (index == 0) prep_.SetPublishTimeOffset(true, offset * 10000);
  return 0;
}

int CEngineImpl::SetStreamAlignmentProperty(int value, int index, int option) {
  (void)option;
  if (!IsPublishIndex(index)) return -1;
  CNetSinkProxy& sink = publish_channels_[index].sink;
  // The value is truncated to one byte: 300 is stored as 44.
  sink.settings().stream_alignment = static_cast<uint8_t>(value);
  if (sink.running()) sink.UpdateStreamAlignment(static_cast<uint8_t>(value));
  return 0;
}

int CEngineImpl::SetPublishStreamOption(int value, int index) {
  if (!IsPublishIndex(index)) return -1;
  CNetSinkProxy& sink = publish_channels_[index].sink;
  // When the sink is not running the option is dropped and the call still returns 0; the same
  // holds for user data below.
  if (sink.running()) sink.SetOption(value);
  return 0;
}

int CEngineImpl::SendPublishUserData(const unsigned char* data, int length, int index) {
  if (!IsPublishIndex(index)) return -1;
  CNetSinkProxy& sink = publish_channels_[index].sink;
  if (sink.running()) sink.SendUserData(data, length);
  return 0;
}

int CEngineImpl::SetMediaSideFlags(bool start, bool ignored, int index, int packet_type,
                                   int send_type) {
  (void)ignored;
  if (!IsPublishIndex(index)) return -1;
  // The sink always receives true for its second flag, whatever the caller passed.
  publish_channels_[index].sink.SetSideInfoFlags(start, true, packet_type, send_type);
  return 0;
}

int CEngineImpl::SendMediaSideInfo(const unsigned char* data, int length, bool flag, int index) {
  if (!IsPublishIndex(index)) return -1;
  return publish_channels_[index].sink.SendMediaSideInfo(data, length, flag);
}

int CEngineImpl::SendMediaSideInfoInnerDirectly(const unsigned char* data, int length, int index) {
  if (!IsPublishIndex(index)) return -1;
  return publish_channels_[index].sink.SendMediaSideInfoInner(data, length);
}

// Play channels and the mixer.

int CEngineImpl::SetPlayBufferLimit(int min_ms, int max_ms, int index) {
  if (!IsPlayIndex(index)) return -1;
  LogPrint("[Info] engine -- play buffer limit[%d-%d]\n", min_ms, max_ms);
  // Play buffer limits are changed under the engine lock.
  CAutoLock lock(&engine_lock_);
  return play_channels_[index].jitter.SetPlayBufferLimit(min_ms, max_ms, false);
}

int CEngineImpl::UpdatePlayDecryptKey(const unsigned char* key, int bits, int index) {
  if (!IsPlayIndex(index)) return -1;
  return play_channels_[index].source.SetDecryptKey(key, bits);
}

int CEngineImpl::ActivateAudioPlayStream(int index, bool active) {
  if (!IsPlayIndex(index)) {
    LogPrint("[Error] engine -- ActivateAudioPlayStream, play channels >= maxchannels(%d).\n",
             index);
    return -1;
  }
  LogPrint("[Info] engine -- ActivateAudioPlayStream, channel[%d], active:%d.\n", index,
           active ? 1 : 0);
  play_channels_[index].source.SetAudioReceive(active);
  return 0;
}

int CEngineImpl::ActivateVideoPlayStream(int index, bool active, int layer) {
  if (!IsPlayIndex(index)) {
    LogPrint("[Error] engine -- ActivateVideoPlayStream, play channels >= maxchannels(%d).\n",
             index);
    return -1;
  }
  LogPrint("[Info] engine -- ActivateVideoPlayStream, channel[%d], active:%d, layer:%d.\n", index,
           active ? 1 : 0, layer);
  // Layers 0 and 1 pass through unchanged, and any other layer, 2 for example, is sent as 255.
  play_channels_[index].source.SetVideoReceive(active, layer == 0 || layer == 1 ? layer : 255);
  return 0;
}

int CEngineImpl::EnableRequestPoster(bool enable) {
  LogPrint("[Info] engine -- EnableRequestPoster: %d\n", enable ? 1 : 0);
  for (unsigned w = 0; w < play_count_; ++w) play_channels_[w].source.SetRequestPoster(enable);
  return 0;
}

int CEngineImpl::EnablePlayVirtualStereo(bool enable, int angle, int index) {
  LogPrint("[Info] engine -- enable Play virtual stereo[%d] with hAngle[%d], enable:%d\n", index,
           angle, enable ? 1 : 0);
  // The index is validated by the mixer having an input there, not by the play channel count; the
  // log names the valid mixer range.
  if (mix_.input(index) == nullptr) {
    LogPrint("[ERROR] Mix set VirtualStereo error index:%d in [0, %d]\n", index,
             mix_.InputCount() - 1);
    return -1;
  }
  return mix_.SetInputVirtualStereo(index, enable, angle);
}

int CEngineImpl::SetAudioMixMode(int mode, const int* inputs, int count) {
  // A null list or a negative count is treated as an empty list, and the log line is built from it
  // before the mode is checked.
  if (inputs == nullptr || count < 0) count = 0;
  std::string line = "[Info] engine -- audio mix mode:" + std::to_string(mode) + "[";
  for (int i = 0; i < count; ++i) line += std::to_string(inputs[i]) + ",";
  LogPrint("%s]\n", line.c_str());
  if (mode != 0 && mode != 1) return -1;
  // Focus mode takes at most four inputs, the size of kept; a longer list is refused outright, not
  // truncated.
  if (mode == 1 && count > kMaxFocusInputs) return -1;
  int kept[kMaxFocusInputs] = {0, 0, 0, 0};
  int kept_count = 0;
  // Out-of-range inputs are dropped silently. With 4 mixer inputs, the list {0, 7, 2} keeps {0, 2}
  // and kept_count is 2. Mode 0 passes an empty list with focus off.
  for (int i = 0; mode == 1 && i < count; ++i) {
    if (inputs[i] >= 0 && inputs[i] < mix_.InputCount()) kept[kept_count++] = inputs[i];
  }
  mix_.SetFocus(mode == 1, kept, kept_count);
  return 0;
}

int CEngineImpl::SetEventFlag(int event, int index, bool enable) {
  // Disabling is a no-op that returns 0 before the index is checked. An enabled event other than
  // kPlayEventFlag is accepted with 0 and no effect.
  if (!enable) return 0;
  if (!IsPlayIndex(index)) {
    LogPrint("[ERROR] engine -- set event flag channel index is invalid.\n");
    return -1;
  }
  if (event == kPlayEventFlag) play_channels_[index].jitter.SetEventFlag(true);
  return 0;
}

int CEngineImpl::SetPlayStreamsAlignmentProperty(bool enable) {
  align_play_streams_ = enable;
  LogPrint("[Info] engine -- %s play streams alignment.\n", enable ? "Enable" : "Disable");
  return 0;
}

int CEngineImpl::AlignPlayStreams(void* context) {
  auto* engine = static_cast<CEngineImpl*>(context);
  // A callback taking the engine as its context. It does nothing unless
  // SetPlayStreamsAlignmentProperty has turned alignment on.
  if (!engine->align_play_streams_.load()) return 0;
  // The figures record is function-static and reset at each call, so calls must not overlap.
  static CJitter::AlignmentFigures figures;
  figures = CJitter::AlignmentFigures();
  // First every channel adds its figures, then each channel aligns to the combined result. Merging
  // the two loops would make early channels align to partial figures.
  for (unsigned w = 0; w < engine->play_count_; ++w) {
    engine->play_channels_[w].jitter.ContributeAlignment(&figures);
  }
  for (unsigned w = 0; w < engine->play_count_; ++w) {
    engine->play_channels_[w].jitter.Align(figures);
  }
  return 0;
}

int CEngineImpl::EnableUltraLowLatency(bool enable) {
  // The process-wide config stores the setting for jitters made later. Live jitters are updated
  // only while the engine is initialised.
  CEngineConfig::Instance()->SetUltraLowLatency(enable ? 1 : 0);
  if (initialised_.load()) {
    for (unsigned w = 0; w < play_count_; ++w) play_channels_[w].jitter.SetUltraLowLatency(enable);
  }
  return 0;
}

int CEngineImpl::EnableHardwareCodec(int flags) {
  // Only the low byte of flags is tested: 0x100 counts as off.
  CHardwareAbilityImpl::Instance()->EnableHardwareCodec((flags & 0xff) != 0);
  return 0;
}

// Spatial audio.

struct EngineAudio {
  // Every play channel's mixer input back to plain: virtual stereo off at
  // angle 90, gain 1.0.
  static void ResetSpatialInputs(CEngineImpl* engine) {
    for (unsigned w = 0; w < engine->play_count_; ++w) {
      const int index = static_cast<int>(w);
      // When the mixer refuses an index, its gain is left untouched and the loop moves on to the
      // next channel.
      if (engine->mix_.SetInputVirtualStereo(index, false, 90) != 0) {
        LogPrint("[ERROR] Mix set VirtualStereo error index:%d in [0, %d]\n", index,
                 engine->mix_.InputCount() - 1);
        continue;
      }
      // 8191 is unity gain in the Q13 scale used by Apply.
      engine->mix_.SetInputGainQ13(index, 8191);
    }
  }

  // Applies channel `index`'s placement to its mixer input: virtual stereo
  // on at the angle when there is one, the gain in any case. The caller
  // holds spatial_lock_ and the state exists.
  static void Apply(CEngineImpl* engine, int index) {
    float gain = 1.0f;
    int angle = kNoAngle;
    CEngineImpl::PlaceStream(*engine->spatial_, index, &gain, &angle);
    // Without an angle, virtual stereo keeps its previous setting; only the gain is always
    // rewritten.
    if (angle != kNoAngle) engine->mix_.SetInputVirtualStereo(index, true, angle);
    // The gain is scaled to Q13 and truncated: 0.5 becomes 4095 (from 4095.5) and 0 mutes the
    // input.
    engine->mix_.SetInputGainQ13(index, static_cast<int>(gain * 8191.0f));
  }

  // Places every playing channel (the caller holds spatial_lock_).
  static void PlacePlaying(CEngineImpl* engine) {
    for (unsigned w = 0; w < engine->play_count_; ++w) {
      if (engine->play_channels_[w].playing.load()) Apply(engine, static_cast<int>(w));
    }
  }
};

void CEngineImpl::PlaceStream(const SpatialState& state, int index, float* gain, int* angle) {
  // Speakers are stored as x, y, z triples per play channel, so index must be below the play count
  // the vector was sized for.
  const float* speaker = &state.speakers[static_cast<size_t>(index) * 3];
  const float* a = state.axes;
  const float rx = speaker[0] - state.listener[0];
  const float ry = speaker[1] - state.listener[1];
  const float rz = speaker[2] - state.listener[2];
  // Projects the listener-to-speaker vector onto the three columns of the row-major axes matrix,
  // giving coordinates in the listener's frame.
  const float u = rx * a[0] + ry * a[3] + rz * a[6];
  const float v = rx * a[1] + ry * a[4] + rz * a[7];
  const float w = rx * a[2] + ry * a[5] + rz * a[8];
  const float d = std::sqrt(u * u + v * v + w * w);
  *gain = 1.0f;
  // With bit 1 set, gain stays 1 inside a tenth of the range, falls as near/d out to the full
  // range, and is 0 beyond it. With range 100 (near 10): d 5 gives 1, d 40 gives 0.25, d 120 gives
  // 0. A range of 0 mutes every stream.
  if (state.flags & 1) {
    const float near = state.range * 0.1f;
    *gain = d < near ? 1.0f : d < state.range ? near / d : 0.0f;
  }
  *angle = kNoAngle;
  if (state.flags & 2) {
    // With bit 2 set, a speaker straight along the listener's third axis, where u and v are both
    // near 0, gets 90. Otherwise the bearing is atan2(u, v) in degrees folded into 0-359: (u 1, v
    // 0) gives 90, (u 0, v 1) gives 0, and (u -1, v 0) gives -90, which becomes 270.
    if (u * u + v * v <= 1e-8f) {
      *angle = 90;
    } else {
      *angle = static_cast<int>(std::atan2(u, v) * 180.0 / std::numbers::pi);
      if (*angle < 0) *angle += 360;
    }
  }
}

void CEngineImpl::PlaceSpatialStream(int index) {
  std::lock_guard<std::mutex> lock(spatial_lock_);
  // Does nothing when spatial audio is off or the index is not a play channel.
  if (spatial_ && IsPlayIndex(index)) EngineAudio::Apply(this, index);
}

bool CEngineImpl::spatial_enabled() {
  // Read under the lock because another thread may create or destroy the state.
  std::lock_guard<std::mutex> lock(spatial_lock_);
  return spatial_ != nullptr;
}

int CEngineImpl::EnableSpatializer(int flags) {
  LogPrint("[Info] engine -- EnableSpatializer:%d\n", flags);
  std::lock_guard<std::mutex> lock(spatial_lock_);
  if (flags != 0) {
    if (!spatial_) {
      // Created only once; the speaker triples start at the origin, one per play channel.
      spatial_ = std::make_unique<SpatialState>();
      spatial_->speakers.assign(static_cast<size_t>(play_count_) * 3, 0.0f);
    }
    spatial_->flags = flags;
    // Flags are replaced on each call. With bit 2 set, the mixer inputs keep their current
    // placement; otherwise they are reset to plain until the next placement.
    if (flags & 2) return 0;
    EngineAudio::ResetSpatialInputs(this);
    return 0;
  }
  // Turning off an already disabled spatializer changes nothing.
  if (spatial_) {
    spatial_.reset();
    EngineAudio::ResetSpatialInputs(this);
  }
  return 0;
}

int CEngineImpl::UpdateSelfPosition(const float* position, const float* axes) {
  std::lock_guard<std::mutex> lock(spatial_lock_);
  if (!spatial_) return -1;
  if (spatial_->flags != 0) {
    // A null position or axes keeps the previous value, and every playing channel is re-placed
    // below either way.
    if (position != nullptr) {
      for (int i = 0; i < 3; ++i) spatial_->listener[i] = position[i];
    }
    if (axes != nullptr) {
      for (int i = 0; i < 9; ++i) spatial_->axes[i] = axes[i];
    }
  }
  // Channels that are not playing are skipped; UpdatePosition and PlaceSpatialStream place them
  // later.
  EngineAudio::PlacePlaying(this);
  return 0;
}

int CEngineImpl::UpdatePosition(int index, const float* position) {
  std::lock_guard<std::mutex> lock(spatial_lock_);
  if (!spatial_ || !IsPlayIndex(index)) return -1;
  // The position is stored even for a channel that is not playing, so it takes effect when that
  // channel is placed.
  if (spatial_->flags != 0 && position != nullptr) {
    float* speaker = &spatial_->speakers[static_cast<size_t>(index) * 3];
    for (int i = 0; i < 3; ++i) speaker[i] = position[i];
  }
  if (play_channels_[index].playing.load()) EngineAudio::Apply(this, index);
  return 0;
}

int CEngineImpl::UpdateAudioRange(float range) {
  std::lock_guard<std::mutex> lock(spatial_lock_);
  if (!spatial_) return -1;
  // A new range changes the distance gain of every playing channel, so all of them are re-placed.
  if (spatial_->flags != 0) spatial_->range = range;
  EngineAudio::PlacePlaying(this);
  return 0;
}

}  // namespace AVE
