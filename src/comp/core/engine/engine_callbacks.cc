// Application callbacks and external audio paths: the hook setters, the
// handlers the modules call from their audio threads (counted for the
// device-trace line), the external processing hooks with their format
// checks, media side information, muxer events, and the capture source of
// publish channel 1.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "comp/core/engine/engine_impl.h"
#include "comp/core/engine/engine_process.h"
#include "comp/core/engine/media_side_info.h"
#include "comp/core/engine_log.h"
#include "comp/device/audio_data_in_output.h"

namespace AVE {

namespace {

// The play audio data path resamples into this many bytes per call.
constexpr int kPlayAudioDataBytes = 3840;

// Holds the one process-wide encrypt/decrypt hook that every engine shares. The mutex guards the
// pair so a reader never sees a function from one call with the context from another.
struct CryptHookState {
  std::mutex lock;
  AudioCryptFunction function = nullptr;
  void* context = nullptr;
};

// The state is created on the first call and never freed. Function-local static initialisation
// makes that first creation thread-safe. Because it is never destroyed, callers during static
// destruction still find a live object.
CryptHookState& CryptHook() {
  static CryptHookState* state = new CryptHookState();
  return *state;
}

// Turns a pointer into an unsigned value so the setters can print it with %x.
unsigned Hex(const void* pointer) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer));
}

// A processing format's fields, all 0 for a null record.
ProcessFormat FormatOf(const ProcessFormat* format) {
  // A null record yields {0, 0, 0, 0}. FormatAccepted passes that record, because 0 is accepted
  // for rate, channels and samples alike.
  return format != nullptr ? *format : ProcessFormat{0, 0, 0, 0};
}

// Logs the first field that the external processing hooks refuse.
bool FormatAccepted(const ProcessFormat& format) {
  // Zero means "not specified" and is accepted. Any other rate must be one of the six listed, so
  // 22050 is refused and logged.
  const int rate = format.sample_rate;
  if (rate != 0 && rate != 8000 && rate != 16000 && rate != 32000 && rate != 44100 &&
      rate != 48000) {
    LogPrint("[ERROR] engine -- ExtAudioProcSet sample rate %d\n", rate);
    return false;
  }
  // Channels may only be 0, 1 or 2; a negative count is refused as well.
  if (format.channels < 0 || format.channels > 2) {
    LogPrint("[ERROR] engine -- ExtAudioProcSet channel %d.\n", format.channels);
    return false;
  }
  // Zero samples is accepted. Any other count must lie in 80..3200, so 40 is refused while 80 and
  // 3200 pass.
  if (format.samples != 0 && (format.samples < 80 || format.samples > 3200)) {
    LogPrint("[ERROR] engine -- ExtAudioProcSet samples %d.\n", format.samples);
    return false;
  }
  return true;
}

// Rate, channels and samples with 0 rates as 48000 and 0 channels as 1.
void DefaultedFormat(const ProcessFormat& format, int out[3]) {
  // Example: {0, 0, 160} becomes {48000, 1, 160}. Samples are copied as given, so 0 stays 0.
  out[0] = format.sample_rate != 0 ? format.sample_rate : 48000;
  out[1] = format.channels != 0 ? format.channels : 1;
  out[2] = format.samples;
}

// Builds a PCM frame that points at the caller's bytes without owning them, so the frame is valid
// only while that buffer is. The sample count is frames per channel: 1920 bytes of 16-bit stereo
// gives 1920 / (2*2) = 480. A zero channel count or sample width gives 0 samples instead of
// dividing by zero.
AudioFrame PcmFrame(const void* data, int length, int bytes_per_sample, int channels, int rate) {
  AudioFrame frame{};
  frame.frameType = kFrameTypePcm;
  const int unit = channels * bytes_per_sample;
  frame.samples = unit > 0 ? length / unit : 0;
  frame.bytesPerSample = bytes_per_sample;
  frame.channels = channels;
  frame.sampleRate = rate;
  frame.timeStamp = 0.0;
  frame.configLength = 0;
  frame.bufferLength = length;
  frame.buffer = static_cast<uint8_t*>(const_cast<void*>(data));
  return frame;
}

}  // namespace

// Changes the shared hook for every engine. OnCrypt reads it on each call, so a later null stops
// encryption but still leaves the module hooks wired.
void SetAudioEncryptDecryptHook(AudioCryptFunction function, void* context) {
  CryptHookState& state = CryptHook();
  std::lock_guard<std::mutex> lock(state.lock);
  state.function = function;
  state.context = context;
}

// Registers this engine's static handlers with its modules. Most pass `this` as the context. The
// publish proxy's created/released callbacks and the muxer path callback pass the channel instead,
// so each PublishChannel's engine field must point back here, and the channel arrays must not move
// after wiring.
void CEngineImpl::WireApplicationHooks() {
  mix_.SetPlayAudioDataHook({this, &CEngineImpl::OnPlayAudioData});
  aux_.SetAppPullHook({this, &CEngineImpl::OnAuxPull});
  aux_.SetMediaPlayerPullHook({this, &CEngineImpl::OnMediaPlayerPull});
  recorder_.SetRecordHook({this, &CEngineImpl::OnRecord});
  // The crypt hook is sampled once here. If SetAudioEncryptDecryptHook is first called after
  // wiring, enc_ and the jitter buffers never get OnCrypt.
  bool crypt = false;
  {
    CryptHookState& state = CryptHook();
    std::lock_guard<std::mutex> lock(state.lock);
    crypt = state.function != nullptr;
  }
  if (crypt) enc_.SetCryptHook({this, &CEngineImpl::OnCrypt});
  for (unsigned w = 0; w < play_count_; ++w) {
    PlayChannel& channel = play_channels_[w];
    channel.vdec.SetSideInfoHandler({this, &CEngineImpl::OnMediaSideInfo});
    channel.vdec.SetVolumesHandler({this, &CEngineImpl::OnVolumes});
    channel.source.SetSequentialDataHandler({this, &CEngineImpl::OnSequentialData});
    if (crypt) channel.jitter.SetCryptHook({this, &CEngineImpl::OnCrypt});
  }
  for (unsigned k = 0; k < publish_count_; ++k) {
    PublishChannel& channel = publish_channels_[k];
    channel.proxy->SetDeviceCreatedCallback({&channel, &CEngineImpl::OnDeviceCreated});
    channel.proxy->SetDeviceReleasedCallback({&channel, &CEngineImpl::OnDeviceReleased});
    channel.proxy->SetDeviceTraceCallback({this, &CEngineImpl::OnDeviceTrace});
    channel.sink.events().muxer_event = {this, &CEngineImpl::OnMuxerEvent};
    channel.sink.events().muxer_path = {&channel, &CEngineImpl::OnMuxerPath};
  }
}

// Setters.

int CEngineImpl::SetAuxCallback(AuxCallback callback) {
  // Setters like this one only store the pointer and always return 0. The matching handler loads
  // it on every call, so null simply turns the callback off.
  LogPrint("[Info] engine -- Auxil callback:%x.\n", Hex(reinterpret_cast<void*>(callback)));
  aux_callback_ = callback;
  return 0;
}

int CEngineImpl::SetAuxCallback2(CAuxCallback2* callback) {
  LogPrint("[Info] engine -- Auxil callback2:%x.\n", Hex(callback));
  aux_callback2_ = callback;
  return 0;
}

int CEngineImpl::SetAudioRecordCallback(CAudioRecordCallback* callback) {
  record_callback_ = callback;
  return 0;
}

int CEngineImpl::SetMediaSideCallback(MediaSideCallback callback) {
  LogPrint("[Info] SideInfo -- SetMediaSideCallback: 0x%x\n",
           Hex(reinterpret_cast<void*>(callback)));
  media_side_callback_ = callback;
  return 0;
}

int CEngineImpl::SetMediaSideCallback2(MediaSideCallback2 callback) {
  LogPrint("[Info] SideInfo -- SetMediaSideCallback2: 0x%x\n",
           Hex(reinterpret_cast<void*>(callback)));
  media_side_callback2_ = callback;
  return 0;
}

int CEngineImpl::SetMuxerCallback(CMuxerCallback* callback) {
  LogPrint("[Info] engine -- set muxer callback:%x.\n", Hex(callback));
  muxer_callback_ = callback;
  return 0;
}

int CEngineImpl::SetMuxerPathCallback(MuxerPathCallback callback) {
  LogPrint("[Info] engine -- set muxer path callback:%x.\n",
           Hex(reinterpret_cast<void*>(callback)));
  muxer_path_callback_ = callback;
  return 0;
}

int CEngineImpl::SetVolumesMixedPlayStreamCallback(VolumesCallback callback) {
  volumes_callback_ = callback;
  return 0;
}

int CEngineImpl::SetRealtimeSequentialDataCallback(SequentialDataCallback callback) {
  sequential_callback_ = callback;
  return 0;
}

int CEngineImpl::SetAudioDeviceLatencyCallback(CAudioDeviceLatencyCallback* callback) {
  // Refused with -1 once the engine has started. The prep module's latency hook is installed only
  // for a non-null callback; null installs an empty hook.
  if (started_.load()) {
    LogPrint("[ERROR] engine -- CAudioDeviceLatencyCallback set callback after engine start.\n");
    return -1;
  }
  latency_callback_ = callback;
  prep_.SetLatencyHook(callback != nullptr ? CPrep::LatencyHook{this, &CEngineImpl::OnLatency}
                                           : CPrep::LatencyHook{});
  return 0;
}

int CEngineImpl::SetAudioDataCallback(AudioDataCallback callback, void* user_data,
                                      int sample_rate, int channels) {
  LogPrint("[Info] engine -- SetAudioDataCallback:%p\n", reinterpret_cast<void*>(callback));
  // Uses the same lock OnPlayAudioData takes to copy the target, so that handler never sees a
  // half-updated target.
  CAutoLock lock(&audio_data_lock_);
  // Null clears the whole target, including user data and format, so OnPlayAudioData stops at its
  // callback check.
  if (callback == nullptr) {
    audio_data_ = AudioDataTarget();
    return 0;
  }
  const int rate = sample_rate;
  // A target rate of 0 means "keep the play rate". Any unlisted rate falls back to 44100, so 8000
  // is stored as 44100.
  const bool rate_kept =
      rate == 0 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
  audio_data_.callback = callback;
  audio_data_.user_data = user_data;
  audio_data_.sample_rate = rate_kept ? rate : 44100;
  // Channels 0..2 are kept, with 0 meaning "keep the play channels". Anything else, such as 6 or
  // -1, becomes mono.
  audio_data_.channels = channels >= 0 && channels <= 2 ? channels : 1;
  return 0;
}

int CEngineImpl::EnableAudioRecord(unsigned int mask, int sample_rate, int channels) {
  const int given = static_cast<int>(mask);
  int applied = given;
  int shown = given;
  // Bit 8 wins over bit 16. Applied keeps the low three bits plus that one flag, so mask 29
  // (16+8+4+1) becomes 13. When neither flag is set, recording is turned off in prep but applied
  // stays the full mask. For example, mask 37 passes 37 on and logs 5/37.
  if ((mask & 8) != 0) {
    applied = (given & 7) | 8;
    prep_.settings().record = true;
  } else if ((mask & 16) != 0) {
    applied = (given & 7) | 16;
    prep_.settings().record = true;
  } else {
    prep_.settings().record = false;
    shown = given & 7;
  }
  // The proxy derives the recording source mode (2, 1 or 0) from the bits.
  device_proxy_.EnableAudioRecord(given);
  // The recorder gets applied, while the device proxy got the unmodified mask.
  recorder_.SetSources(applied, sample_rate, channels);
  LogPrint("[INFO] engine -- AudioRecorder mask:%d/%d SR:%d CH:%d.\n", shown,
           (mask & 24) != 0 ? applied : given, sample_rate, channels);
  return 0;
}

int CEngineImpl::SetAudioPrepCallback(AudioProcessCallback callback, const ProcessFormat* format) {
  // External prep must be set before start; afterwards it is refused with -1.
  if (started_.load()) {
    LogPrint("[ERROR] engine -- CPrepExternal set callback after engine start.\n");
    return -1;
  }
  const ProcessFormat f = FormatOf(format);
  // A refused format leaves the previous callback and hook in place.
  if (!FormatAccepted(f)) return -1;
  LogPrint("[INFO] engine -- CPrepExternal set callback:0x%x SR:%d CH:%d  Samples:%d.\n",
           Hex(reinterpret_cast<void*>(callback)), f.sample_rate, f.channels, f.samples);
  prep_callback_ = callback;
  // Unlike the encp and postp setters, prep receives the raw format, so zero fields reach it
  // undefaulted. A null callback installs an empty hook but still passes the format.
  prep_.SetExternalHook(callback != nullptr
                            ? CPrep::ExternalHook{this, &CEngineImpl::OnPrepProcess}
                            : CPrep::ExternalHook{},
                        f.sample_rate, f.channels, f.samples);
  return 0;
}

int CEngineImpl::SetAudioPrepAfterLoopbackCallback(AudioProcessCallback callback,
                                                   const ProcessFormat* format) {
  if (started_.load()) {
    LogPrint("[ERROR] engine -- CEncpExternal set callback after engine start.\n");
    return -1;
  }
  const ProcessFormat f = FormatOf(format);
  if (!FormatAccepted(f)) return -1;
  LogPrint("[INFO] engine -- CEncpExternal set callback:0x%x SR:%d CH:%d  Samples:%d.\n",
           Hex(reinterpret_cast<void*>(callback)), f.sample_rate, f.channels, f.samples);
  encp_callback_ = callback;
  int used[3];
  // The encoder gets defaulted values: an unspecified rate is sent as 48000 and unspecified
  // channels as 1.
  DefaultedFormat(f, used);
  enc_.SetExternalProcess(
      callback != nullptr,
      callback != nullptr ? CEnc::ExternalHook{this, &CEngineImpl::OnEncpProcess}
                          : CEnc::ExternalHook{},
      used[0], used[1], used[2]);
  return 0;
}

int CEngineImpl::SetAudioPostpCallback(AudioPostProcessCallback callback,
                                       const ProcessFormat* format, const ProcessFormat* second) {
  if (started_.load()) {
    LogPrint("[ERROR] engine -- CPostpExternal set callback after engine start\n");
    return -1;
  }
  const ProcessFormat f = FormatOf(format);
  if (!FormatAccepted(f)) {
    LogPrint("[ERROR] engine -- CPostpExternal set callback set error.\n");
    return -1;
  }
  // Without a second record, the input side reuses the output format, and only the first record is
  // checked.
  const ProcessFormat g = second != nullptr ? *second : f;
  if (second != nullptr && !FormatAccepted(g)) {
    LogPrint("[ERROR] engine -- CPostpExternal set callback set2 error.\n");
    return -1;
  }
  const unsigned hex = Hex(reinterpret_cast<void*>(callback));
  if (second != nullptr) {
    LogPrint("[INFO] engine -- CPostpExternal set/set2 callback:0x%x SR:%d/%d CH:%d/%d  "
             "Samples:%d/%d.\n",
             hex, f.sample_rate, g.sample_rate, f.channels, g.channels, f.samples, g.samples);
  } else {
    LogPrint("[INFO] engine -- CPostpExternal set callback:0x%x SR:%d CH:%d  Samples:%d.\n", hex,
             f.sample_rate, f.channels, f.samples);
  }
  postp_callback_ = callback;
  int output[3];
  int input[3];
  DefaultedFormat(f, output);
  DefaultedFormat(g, input);
  // Output and input formats are defaulted independently, so a zero rate in either becomes 48000.
  mix_.SetPostpHook(callback != nullptr ? CMix::PostpHook{this, &CEngineImpl::OnPostpProcess}
                                        : CMix::PostpHook{},
                    output, input);
  // Clearing the callback also turns off postp on the output and on every play channel's input. A
  // later EnableAudioPostp would have to turn them on again.
  if (callback == nullptr) {
    mix_.SetOutputPostp(false);
    for (unsigned w = 0; w < play_count_; ++w) mix_.SetInputPostp(static_cast<int>(w), false);
  }
  return 0;
}

int CEngineImpl::EnableAudioPostp(bool enable, int index) {
  LogPrint("[INFO] engine -- CPostpExternal, index:%d bEanble:%d.\n", index, enable ? 1 : 0);
  // Any negative index selects the mixed output. Non-negative indices must name an existing play
  // channel, otherwise -1.
  if (index < 0) {
    mix_.SetOutputPostp(enable);
    return 0;
  }
  if (!IsPlayIndex(index)) {
    LogPrint("[ERROR] engine -- CPostpExternal, index:%d > max playchannel(%d).\n", index,
             static_cast<int>(play_count_));
    return -1;
  }
  mix_.SetInputPostp(index, enable);
  return 0;
}

int CEngineImpl::SetDecodedFrameHook(IDecodedFrameHook* hook) {
  // Each play channel's decoder proxy gets the hook, or loses it for null;
  // this audio build decodes no video frame to hand it.
  for (unsigned w = 0; w < play_count_; ++w) play_channels_[w].vdec.SetDecodedFrameHook(hook);
  decoded_frame_hook_ = hook;
  return 0;
}

IAudioDataInOutput* CEngineImpl::GetIAudioDataInOutput(int index) {
  const bool flag = GetProcessCaptureSettings().external_main;
  IAudioDataInOutput* result = nullptr;
  // Index 0 is returned only when external main capture is enabled and channel 0 has no media
  // capture factory.
  if (index == 0) {
    if (flag && !HasMediaCaptureFactory(0)) result = device_proxy_.GetAudioDataInOutput();
  } else if (index == 1) {
    // Index 1 is returned only while channel 1 is not already copying the main publish or media
    // player. OnDeviceCreated sets aux_capture_source_ in those cases. It also needs at least two
    // publish channels.
    if (aux_capture_source_.load() == nullptr && publish_count_ > 1) {
      result = publish_channels_[1].proxy->GetAudioDataInOutput();
    }
  } else if (IsPublishIndex(index)) {
    // Higher indices need only a valid publish index. Every refused case returns null, which the
    // log line records as 0.
    result = publish_channels_[index].proxy->GetAudioDataInOutput();
  }
  LogPrint("[Info] engine -- GetIAudioDataInOutput,flag:%d index:%d 0x%x\n", flag ? 1 : 0, index,
           Hex(result));
  return result;
}

IAudioDataInOutput* CEngineImpl::GetAudioCaptureForAuxiliaryPublishChannel() {
  // Uses the same rule as GetIAudioDataInOutput(1): a copy source already bound to channel 1, or a
  // single publish channel, yields null.
  IAudioDataInOutput* source = aux_capture_source_.load();
  if (source == nullptr && publish_count_ > 1) {
    IAudioDataInOutput* input = publish_channels_[1].proxy->GetAudioDataInOutput();
    LogPrint("[INFO] engine -- GetAudioCaptureForAuxiliaryPublishChannel:0x%x\n", Hex(input));
    return input;
  }
  LogPrint("[INFO] engine -- GetAudioCaptureForAuxiliaryPublishChannel is NULL(%d).\n",
           source != nullptr ? 1 : 0);
  return nullptr;
}

// Handlers.

int CEngineImpl::OnRecord(void* context, int source, const void* data, int length, int rate,
                          int channels, int value) {
  // Called from the recorder's audio thread with the engine as context. A null callback returns
  // before CountedCall, so nothing is counted for it.
  auto* engine = static_cast<CEngineImpl*>(context);
  CAudioRecordCallback* callback = engine->record_callback_.load();
  if (callback == nullptr) return 0;
  // CountedCall brackets the app call under kRecordHook. OnDeviceTrace prints the entered and
  // returned counts as record1/record2.
  engine->CountedCall(kRecordHook, [&] {
    callback->OnRecordAudioData(source, data, length, rate, channels, value);
    return 0;
  });
  return 0;
}

int CEngineImpl::OnLatency(void* context, int value1, int value2, int value3) {
  auto* engine = static_cast<CEngineImpl*>(context);
  // Latency reports go straight to the app and are not counted for the trace line.
  if (CAudioDeviceLatencyCallback* callback = engine->latency_callback_.load()) {
    callback->OnAudioDeviceLatency(value1, value2, value3);
  }
  return 0;
}

int CEngineImpl::OnPlayAudioData(void* context, int index, const void* samples, int length,
                                 int rate, int channels) {
  auto* engine = static_cast<CEngineImpl*>(context);
  // Copies the target under the lock and calls the app outside it, so a slow callback never blocks
  // SetAudioDataCallback.
  AudioDataTarget target;
  {
    CAutoLock lock(&engine->audio_data_lock_);
    target = engine->audio_data_;
  }
  // Indices outside the play channels are dropped silently.
  if (target.callback == nullptr || !engine->IsPlayIndex(index)) return 0;
  // Zero target fields keep the incoming value. With a 44100 stereo target and 48000 stereo input,
  // only the rate differs, and the block is resampled.
  const int out_rate = target.sample_rate != 0 ? target.sample_rate : rate;
  const int out_channels = target.channels != 0 ? target.channels : channels;
  const void* data = samples;
  int bytes = length;
  // A 3840-byte stack buffer (1920 int16 values) that receives resampled audio for this call only.
  int16_t converted[kPlayAudioDataBytes / 2];
  if (out_rate != rate || out_channels != channels) {
    // The byte count is an in/out value: it goes in as the buffer capacity and comes back as the
    // converted length.
    bytes = kPlayAudioDataBytes;
    // A block whose result would not fit the buffer is refused: the
    // resampler writes nothing then.
    if (engine->play_channels_[index].resampler.Process(
            static_cast<const int16_t*>(samples), length, rate, channels, converted, &bytes,
            out_rate, out_channels) != 0) {
      return 0;
    }
    // Each play channel has its own resampler, so a channel's state is kept between its own
    // blocks.
    data = converted;
  }
  AudioFrame frame{};
  frame.frameType = kFrameTypePcm;
  frame.samples = 0;
  frame.bytesPerSample = out_channels * 2;
  frame.channels = out_channels;
  frame.sampleRate = out_rate;
  frame.timeStamp = 0.0;
  frame.configLength = 0;
  frame.bufferLength = bytes;
  frame.buffer = static_cast<uint8_t*>(const_cast<void*>(data));
  // Counted under kPcmHook. The frame and its buffer point at stack or caller memory, so they are
  // valid only for the duration of the app call.
  engine->CountedCall(kPcmHook, [&] {
    target.callback(target.user_data, index, &frame);
    return 0;
  });
  return 0;
}

int CEngineImpl::OnAuxPull(void* context, CAux::PullRequest* request, CAux::SideData* side) {
  auto* engine = static_cast<CEngineImpl*>(context);
  // The second callback takes precedence and also fills the side buffer. Only when it is unset is
  // the first form used.
  if (CAuxCallback2* second = engine->aux_callback2_.load()) {
    second->OnAuxCallback(request->data, &request->length, &request->sample_rate,
                          &request->channels, &request->extra, side->buffer, &side->length,
                          &side->extra);
    return 0;
  }
  if (AuxCallback first = engine->aux_callback_.load()) {
    first(request->data, &request->length, &request->sample_rate, &request->channels,
          &request->extra);
    // The first form has no side data, so the side length is reported as 0. With neither callback,
    // request and side are left untouched.
    side->length = 0;
  }
  return 0;
}

int CEngineImpl::OnMediaPlayerPull(void* context, CAux::PlayerFrame* a, CAux::PlayerFrame* b,
                                   CAux::PlayerFrame* c) {
  auto* engine = static_cast<CEngineImpl*>(context);
  CAux::PlayerFrame* frames[3] = {a, b, c};
  MediaPlay::CPlayMixer* mixer = engine->play_mixer_.get();
  // Without a player mixer, all three frames report zero length.
  if (mixer == nullptr) {
    for (CAux::PlayerFrame* frame : frames) frame->length = 0;
    return 0;
  }
  int* lengths[3] = {&a->length, &b->length, &c->length};
  int rate = 0;
  int channels = 0;
  int extra = 0;
  // The mixer fills the three lengths and one shared rate, channel count and extra value. That
  // shared format is copied into every frame.
  mixer->MixPlayers(lengths, &rate, &channels, &extra);
  for (CAux::PlayerFrame* frame : frames) {
    frame->sample_rate = rate;
    frame->channels = channels;
    frame->extra = extra;
  }
  return 0;
}

int CEngineImpl::OnPrepProcess(void* context, const void* in, void* out) {
  auto* engine = static_cast<CEngineImpl*>(context);
  AudioProcessCallback callback = engine->prep_callback_.load();
  // A null callback returns without touching out, so the prep module's output frame keeps whatever
  // it held.
  if (callback == nullptr) return 0;
  engine->CountedCall(kPrepHook, [&] {
    callback(static_cast<const AudioFrame*>(in), static_cast<AudioFrame*>(out));
    return 0;
  });
  return 0;
}

int CEngineImpl::OnEncpProcess(void* context, const void* in, void* out) {
  auto* engine = static_cast<CEngineImpl*>(context);
  // Same pattern as OnPrepProcess, counted under kEncpHook, which the trace line does not print.
  AudioProcessCallback callback = engine->encp_callback_.load();
  if (callback == nullptr) return 0;
  engine->CountedCall(kEncpHook, [&] {
    callback(static_cast<const AudioFrame*>(in), static_cast<AudioFrame*>(out));
    return 0;
  });
  return 0;
}

int CEngineImpl::OnPostpProcess(void* context, int input, const void* in, void* out) {
  auto* engine = static_cast<CEngineImpl*>(context);
  AudioPostProcessCallback callback = engine->postp_callback_.load();
  if (callback == nullptr) return 0;
  const auto* in_frame = static_cast<const AudioFrame*>(in);
  auto* out_frame = static_cast<AudioFrame*>(out);
  const char* stream = nullptr;
  // A negative input is the mixed output and reaches the app with a null stream name. Non-negative
  // inputs must be valid play indices, otherwise the callback is skipped.
  if (input >= 0) {
    if (!engine->IsPlayIndex(input)) return 0;
    const std::string& name = engine->play_channels_[input].source.stream_name();
    if (name.empty()) {
      // No stream to name: the input plays as silence of its own length.
      out_frame->frameType = in_frame->frameType;
      out_frame->samples = in_frame->samples;
      out_frame->channels = in_frame->channels;
      out_frame->sampleRate = in_frame->sampleRate;
      // The buffer is cleared only when out has one and the input has bytes. The length is copied
      // either way.
      if (out_frame->buffer != nullptr && in_frame->bufferLength > 0) {
        std::memset(out_frame->buffer, 0, static_cast<size_t>(in_frame->bufferLength));
      }
      out_frame->bufferLength = in_frame->bufferLength;
      return 0;
    }
    // The name is borrowed from the channel's source, so the pointer is valid only during the
    // callback.
    stream = name.c_str();
  }
  engine->CountedCall(kPostpHook, [&] {
    callback(stream, in_frame, out_frame);
    return 0;
  });
  return 0;
}

int CEngineImpl::OnMediaSideInfo(void* context, int index, const void* data, int length) {
  auto* engine = static_cast<CEngineImpl*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The first form takes precedence and gets the raw bytes. The second form is tried only when the
  // first is unset.
  if (MediaSideCallback first = engine->media_side_callback_.load()) {
    first(index, bytes, length);
    return 0;
  }
  MediaSideCallback2 second = engine->media_side_callback2_.load();
  MediaSideInfoParts parts;
  // The second form splits off a 4-byte header: shorter data has none.
  if (second == nullptr || !SplitMediaSideInfo(bytes, length, &parts)) return 0;
  second(index, parts.payload, parts.length, parts.header);
  return 0;
}

int CEngineImpl::OnMuxerEvent(void* context, int value1, int value2, int value3) {
  auto* engine = static_cast<CEngineImpl*>(context);
  if (CMuxerCallback* callback = engine->muxer_callback_.load()) {
    callback->OnMuxerEvent(value1, value2, value3);
  }
  return 0;
}

int CEngineImpl::OnMuxerPath(void* context, int index, const char* path) {
  // The context is the publish channel, not the engine, as wired in WireApplicationHooks.
  auto* channel = static_cast<PublishChannel*>(context);
  // Only the log replaces a null path with an empty string; the app callback receives the path
  // unchanged.
  LogPrint("[Info] engine -- path %s\n", path != nullptr ? path : "");
  if (MuxerPathCallback callback = channel->engine->muxer_path_callback_.load()) {
    callback(index, path);
  }
  return 0;
}

// Volumes and sequential data are forwarded to the app unchanged and are not counted for the trace
// line.
int CEngineImpl::OnVolumes(void* context, int value1, const void* value2, int value3) {
  auto* engine = static_cast<CEngineImpl*>(context);
  if (VolumesCallback callback = engine->volumes_callback_.load()) {
    callback(value1, value2, value3);
  }
  return 0;
}

int CEngineImpl::OnSequentialData(void* context, int value1, const void* value2, int value3) {
  auto* engine = static_cast<CEngineImpl*>(context);
  if (SequentialDataCallback callback = engine->sequential_callback_.load()) {
    callback(value1, value2, value3);
  }
  return 0;
}

int CEngineImpl::OnCrypt(void* context, int kind, const void* in, int in_length, void* out,
                         int* out_length, int value) {
  auto* engine = static_cast<CEngineImpl*>(context);
  // Copies the function and context under the lock and calls outside it, so the app code never
  // runs while holding the shared mutex.
  AudioCryptFunction function;
  void* hook_context;
  {
    CryptHookState& state = CryptHook();
    std::lock_guard<std::mutex> lock(state.lock);
    function = state.function;
    hook_context = state.context;
  }
  if (function == nullptr) return 0;
  // Unlike the other handlers, this one returns the app function's result, and 0 when no function
  // is set.
  return engine->CountedCall(kCryptHook, [&] {
    return function(hook_context, kind, in, in_length, out, out_length, value);
  });
}

int CEngineImpl::OnDeviceTrace(void* context, int capture) {
  auto* engine = static_cast<CEngineImpl*>(context);
  // With false, n reads how many calls entered a hook; with true, how many returned. The trace
  // prints each pair as "1" then "2", so a gap between them shows calls still inside app code.
  auto n = [engine](HookCounter which, bool returned) {
    const HookCount& count = engine->hook_counts_[which];
    return static_cast<unsigned>(returned ? count.returned.load() : count.entered.load());
  };
  // The denc pair is kCryptHook. The capture flag selects "cap", otherwise "rnd".
  LogPrint(
      "[Warning] DeviceTrace -- %s,record1:%u 2:%u pcm1:%u 2:%u prep1:%u 2:%u postp1:%u 2:%u "
      "denc1:%u 2:%u\n",
      capture != 0 ? "cap" : "rnd", n(kRecordHook, false), n(kRecordHook, true),
      n(kPcmHook, false), n(kPcmHook, true), n(kPrepHook, false), n(kPrepHook, true),
      n(kPostpHook, false), n(kPostpHook, true), n(kCryptHook, false), n(kCryptHook, true));
  return 0;
}

// Publish channel 1's capture source.

int CEngineImpl::OnMainCopy(void* context, const void* data, int length, int rate, int channels) {
  // Forwards main publish audio to channel 1's capture source. The data is treated as 16-bit PCM.
  auto* engine = static_cast<CEngineImpl*>(context);
  IAudioDataInOutput* source = engine->aux_capture_source_.load();
  if (source == nullptr) return 0;
  AudioFrame frame = PcmFrame(data, length, 2, channels, rate);
  source->OnRecordAudioFrame(&frame);
  return 0;
}

int CEngineImpl::OnMediaPlayerCopy(void* context, const void* data, int length, int bits,
                                   int channels, int rate) {
  auto* engine = static_cast<CEngineImpl*>(context);
  IAudioDataInOutput* source = engine->aux_capture_source_.load();
  // Also requires the capture to be running and a non-empty buffer, so an idle or null block is
  // dropped.
  if (source == nullptr || !engine->aux_capture_running_.load() || data == nullptr ||
      length <= 0) {
    return 0;
  }
  // The width is given in bits, so 16 becomes 2 bytes per sample.
  AudioFrame frame = PcmFrame(data, length, bits / 8, channels, rate);
  source->OnRecordAudioFrame(&frame);
  return 0;
}

int CEngineImpl::OnDeviceCreated(void* context, int index, CDevice* device, int source) {
  auto* channel = static_cast<PublishChannel*>(context);
  CEngineImpl* engine = channel->engine;
  // Device 0 hands its loopback queue to the encoder, or clears it when no device was created.
  if (index == 0) {
    engine->enc_.SetLoopbackQueue(device != nullptr ? device->GetLoopbackQueue() : nullptr);
    if (source == 3) {
      LogPrint("[Info] engine -- device[0] be used for MEDIA_CAPTURE_FACTORY\n");
    } else {
      LogPrint("[Info] engine -- device[0] be used for %s\n",
               source == 0 ? "INNER_DEVICE" : "EXTERNAL_CAPTRUE");
    }
  } else if (index == 1) {
    // Sources 1 and 2 bind channel 1's capture source and install one of two copy hooks. Any other
    // source leaves both unset, so channel 1 stays available through GetIAudioDataInOutput.
    if (source == 1) {
      engine->enc_.SetCopyHook({engine, &CEngineImpl::OnMainCopy});
      engine->aux_capture_source_ = channel->proxy->GetAudioDataInOutput();
      LogPrint("[Info] engine -- device[1] be used for copying MIAN_PUBLISH_CHANNEL\n");
    } else if (source == 2) {
      engine->aux_.SetMediaPlayerCopyHook({engine, &CEngineImpl::OnMediaPlayerCopy});
      engine->aux_capture_source_ = channel->proxy->GetAudioDataInOutput();
      LogPrint("[Info] engine -- device[1] be used for MEDIA_PLAYER\n");
    } else {
      LogPrint("[Info] engine -- device[1] be used for EXTERNAL_CAPTRUE\n");
    }
  }
  return 0;
}

int CEngineImpl::OnDeviceReleased(void* context, int index, int, int) {
  auto* channel = static_cast<PublishChannel*>(context);
  CEngineImpl* engine = channel->engine;
  // Device 0 clears the loopback queue. Device 1 clears both copy hooks whichever one was
  // installed, so OnMainCopy and OnMediaPlayerCopy stop being called.
  if (index == 0) {
    engine->enc_.SetLoopbackQueue(nullptr);
  } else if (index == 1) {
    engine->enc_.SetCopyHook({});
    engine->aux_.SetMediaPlayerCopyHook({});
  }
  return 0;
}

}  // namespace AVE
