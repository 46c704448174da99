/*
 * Runs the audio engine's lifecycle. CreateEngine builds the engine and runs its create step, and
 * DestroyEngine runs the destroy step before deleting it. Init, Start, Stop and Uninit move the
 * atomic flags `initialised_` and `started_` and refuse calls made out of order. Start and Stop
 * drive every module in `modules_` in list order and reset the per-channel state. The device
 * working mode is picked at Start from two static decision tables, then picked again when the mic
 * switch or the mode override changes while the engine is started.
 */
#include "comp/core/engine/engine_impl.h"

#include <mutex>
#include <new>

extern "C" {
#include <libavutil/log.h>
}

#include "comp/audio/hardware_ability.h"
#include "comp/core/engine/engine_process.h"
#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"

namespace AVE {

// The override is set to 0, outside the 1–8 range SetAudioDeviceMode accepts, before anything
// reads it. The event tracer is then registered with the context as a service.
CEngineImpl::CEngineImpl() {
  modules_.reserve(16);
  CEngineConfig::Instance()->SetAudioDeviceModeOverride(0);
  LogPrint("[INFO] engine -- audio engine\n");
  event_tracer_.Reset(new CEventTracer());
  context_.AddService(event_tracer_.Get());
}

// After DestroyStep both pointers are null, so these deletes do nothing and there is no double
// free.
CEngineImpl::~CEngineImpl() {
  // A failed create step leaves its arrays to the destructor.
  delete[] play_channels_;
  delete[] publish_channels_;
}

CEngine* CreateEngine() {
  // Returns null both when allocation fails and when CreateStep fails. In the second case
  // DestroyStep is not run; only the destructor runs.
  auto* engine = new (std::nothrow) CEngineImpl();
  if (engine == nullptr) {
    LogPrint("[ERROR] engine -- CreateEngine Failed: ENOMEM.\n");
    return nullptr;
  }
  if (engine->CreateStep() != 0) {
    delete engine;
    return nullptr;
  }
  // The video, evs, aac and quic values printed here are fixed literals, not queried.
  LogPrint("[INFO] engine -- CreateEngine (%s): [%p] video:%d evs:%d, aac:%d, quic: %d\n",
           CEngineImpl::kBuildTag, static_cast<void*>(engine), 0, 0, 1, 1);
  return engine;
}

void DestroyEngine(CEngine* engine) {
  LogPrint("[INFO] engine -- DestroyEngine (%s): [%p]\n", CEngineImpl::kBuildTag,
           static_cast<void*>(engine));
  // Logging comes before the null check, so a null engine is logged and then ignored.
  if (engine == nullptr) return;
  // Assumes the engine came from CreateEngine, since CEngineImpl is the only implementation.
  auto* impl = static_cast<CEngineImpl*>(engine);
  impl->DestroyStep();
  delete impl;
}

void CEngineImpl::DestroyStep() {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  LogPrint("[INFO] engine -- destroy\n");
  DestroyNetworkProbes();
  modules_.clear();
  video_clock_.reset();
  // Starts at 1 because channel 0 uses the engine's own proxy and encoder. The raw pointers are
  // cleared before the owned objects are reset, so no pointer to a freed object is left behind.
  for (unsigned k = 1; k < publish_count_; ++k) {
    PublishChannel& channel = publish_channels_[k];
    channel.proxy = nullptr;
    channel.encoder = nullptr;
    channel.own_proxy.reset();
    channel.own_encoder.reset();
  }
  ResetProcessCaptureSettings();
  CHardwareAbilityImpl::Release();
  play_mixer_.reset();
  LogPrint("[INFO] engine -- destroy: done\n");
  // The counts are zeroed before the arrays are freed, so publish_channel and play_channel return
  // null from here on.
  play_count_ = 0;
  delete[] play_channels_;
  play_channels_ = nullptr;
  publish_count_ = 0;
  delete[] publish_channels_;
  publish_channels_ = nullptr;
  CEngineConfig::Instance()->SetConfig("support_apple_callkit=false");
}

int CEngineImpl::Init() {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  // Calling Init again is harmless and returns 0.
  if (initialised_.load()) {
    LogPrint("[WARNING] engine -- already initialized\n");
    return 0;
  }
  // FFmpeg 5 registers its codecs by itself; only the log level is set.
  av_log_set_level(AV_LOG_QUIET);
  // OpenSSL 3 initialises itself on first use; the step stays once per process.
  static std::once_flag tls_once;
  std::call_once(tls_once, [] { LogPrint("[INFO] engine -- init openssl\n"); });
  initialised_ = true;
  return 0;
}

int CEngineImpl::Start(int feature) {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  LogPrint("[INFO] engine -- starting engine (%s)\n", kBuildTag);
  // A repeated Start succeeds without doing anything. Start before Init fails with -1.
  if (started_.load()) {
    LogPrint("[WARNING] engine -- already started\n");
    return 0;
  }
  if (!initialised_.load()) {
    LogPrint("[WARNING] engine -- not initialized\n");
    return -1;
  }
  AssignAudioSources();
  CEngineConfig* config = CEngineConfig::Instance();
  // The config key overrides the caller's feature and forces 1.
  if (config->GetBool("start_engine_viewer", false)) feature = 1;
  LogPrint("[INFO] engine -- feature: %d.\n", feature);
  ApplyStartDeviceMode(feature);
  // Every module is initialised before any module is started.
  for (CModuleBase* module : modules_) {
    LogPrint("[INFO] engine -- initializing module [%s]\n", module->GetName());
    module->Initialize();
  }
  LogPrint("[INFO] engine -- start context\n");
  for (CModuleBase* module : modules_) {
    LogPrint("[INFO] engine -- starting module [%s]\n", module->GetName());
    module->Start();
  }
  const int max_cache = config->GetInt("play_buffer_max_cache_interval_ms", 5000);
  for (unsigned w = 0; w < play_count_; ++w) {
    PlayChannel& channel = play_channels_[w];
    // Each play channel restarts in low-delay mode with a cache limit that defaults to 5000 ms.
    // The playing, receiving, sending and start-requested flags are all cleared.
    channel.jitter.SetDelayMode(CJitter::kLowDelay, 0);
    channel.jitter.SetMaxCacheInterval(max_cache);
    channel.playing = false;
    channel.receiving = false;
  }
  for (unsigned k = 0; k < publish_count_; ++k) {
    publish_channels_[k].sending = false;
    publish_channels_[k].start_requested = false;
  }
  LogPrint("[INFO] engine -- started\n");
  started_ = true;
  return 0;
}

int CEngineImpl::Stop() {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  LogPrint("[INFO] engine -- stopping (%s)\n", kBuildTag);
  if (!started_.load()) {
    LogPrint("[WARNING] engine -- not started\n");
    return -1;
  }
  // Stop is not reversed: modules are stopped and then uninitialised in the same list order Start
  // used.
  if (!initialised_.load()) {
    LogPrint("[WARNING] engine -- not initialized\n");
    return -1;
  }
  if (play_mixer_) play_mixer_->StopAllPlayers();
  for (CModuleBase* module : modules_) {
    LogPrint("[INFO] engine -- stopping module [%s]\n", module->GetName());
    module->Stop();
  }
  LogPrint("[INFO] engine -- stop context\n");
  for (CModuleBase* module : modules_) {
    LogPrint("[INFO] engine -- uninit module [%s]\n", module->GetName());
    module->Uninit();
  }
  aux_capture_source_ = nullptr;
  {
    // The transports' threads write these lists, so they are cleared under the engine lock.
    CAutoLock lock(&engine_lock_);
    publish_activity_.clear();
    play_activity_.clear();
  }
  publishing_ = false;
  LogPrint("[INFO] engine -- stopped\n");
  started_ = false;
  return 0;
}

int CEngineImpl::Uninit() {
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  LogPrint("[INFO] engine -- uninit\n");
  // Uninit is refused while the engine is started. Calling it twice fails with -1 the second time.
  if (started_.load()) {
    LogPrint("[WARNING] engine -- started\n");
    return -1;
  }
  if (initialised_.load()) {
    initialised_ = false;
    return 0;
  }
  LogPrint("[WARNING] engine -- not initialized\n");
  return -1;
}

int CEngineImpl::SetStreamNotify(IStreamNotify* notify) {
  // This is an atomic store with no lock, and null is accepted.
  notify_ = notify;
  return 0;
}

void CEngineImpl::AssignAudioSources() {
  const ProcessCaptureSettings settings = GetProcessCaptureSettings();
  for (unsigned k = 0; k < publish_count_; ++k) {
    int code = 4;
    if (k == 0) {
      // For example, with no factory for 0 and external_main set, the code is 4; with neither, it
      // is 0. Channels from 2 onward keep 4.
      code = HasMediaCaptureFactory(0) ? 3 : settings.external_main ? 4 : 0;
    } else if (k == 1) {
      // aux_source 0 gives 1, 2 gives 2, and any other value gives 4.
      code = settings.aux_source == 0 ? 1 : settings.aux_source == 2 ? 2 : 4;
    }
    if (publish_channels_[k].proxy != nullptr) publish_channels_[k].proxy->SetDeviceKind(code);
    LogPrint("[Info] engine -- audio source[%d] %d\n", static_cast<int>(k), code);
    // Only channel 0 sets prep's kind: 2 when its code is 4, otherwise 0.
    if (k == 0) prep_.SetCaptureSourceKind(code == 4 ? 2 : 0);
  }
}

// Traces: with the mic off the result is 1 whatever `a` is; a=8 with f=1 gives 3; a=8 with f=0
// gives 0; a=9 with f=0 gives 1.
int CEngineImpl::StartDeviceMode(int a, int f, bool mic_enabled) {
  if (!mic_enabled) return 1;
  if (a == 4) return 0;
  if (a == 7) return 2;
  if (f != 0) return a == 8 ? 3 : 1;
  if (a == 2 || a == 3 || a == 6) return 2;
  if (a == 1 || a == 5 || a == 8) return 0;
  return 1;
}

int CEngineImpl::ReevaluatedDeviceMode(int a, int current, bool publish, bool play,
                                       bool mic_enabled) {
  if (!mic_enabled) return 1;
  // Traces: a=3, current=1, publishing and not playing gives 2, while playing as well gives 0. Not
  // publishing, a=8 gives 3 and a=2 gives 1.
  const bool low = current == 0 || current == 2;
  if (a == 1 && low) return 0;
  if (a == 6 && low) return 2;
  if (a == 4) return 0;
  if (a == 7) return 2;
  if (publish) {
    if (a == 1 || a == 4 || a == 5 || a == 8 || (a == 3 && play)) return 0;
    return 2;
  }
  return a == 8 ? 3 : 1;
}

void CEngineImpl::ApplyStartDeviceMode(int feature) {
  const int a = CEngineConfig::Instance()->GetAudioDeviceMode();
  // Reads the mic switch once at Start. Later changes go through ReevaluateDeviceMode.
  const int mode = StartDeviceMode(a, feature, mic_enabled_.load());
  prep_.SetAecDetailLog(true);
  // The proxy has no device yet: it replays the value onto the one it makes.
  device_proxy_.SetAudioDeviceMode(mode);
  device_mode_ = mode;
}

void CEngineImpl::ReevaluateDeviceMode() {
  const int a = CEngineConfig::Instance()->GetAudioDeviceMode();
  const bool publish = publish_count_ > 0 && publish_channels_[0].start_requested.load();
  bool play = false;
  // `play` is true if any play channel is playing.
  for (unsigned w = 0; w < play_count_; ++w) play = play || play_channels_[w].playing.load();
  const int current = device_mode_.load();
  const int mode = ReevaluatedDeviceMode(a, current, publish, play, mic_enabled_.load());
  // An unchanged mode leaves the proxy untouched.
  if (mode == current) return;
  // A stopping proxy queue refuses the call; the device then missed the
  // change and the playout loopback must start over.
  if (device_proxy_.SetAudioDeviceMode(mode) != 0) {
    ResyncPlayoutLoopback();
    aux_.Flush();
  }
  // The new mode is stored even when the proxy refused it.
  device_mode_ = mode;
}

void CEngineImpl::ResyncPlayoutLoopback() {
  LogPrint("[Info] force resync the playout loopback.\n");
  CEnc::PlayoutLoopback& loopback = enc_.playout_loopback();
  // An inactive loopback is left as it is; only the log line is written.
  if (!loopback.active) return;
  loopback.active = false;
  loopback.queued_frames = 0;
  loopback.counter = 0;
  for (int64_t& stat : loopback.stats) stat = 0;
  loopback.last_timestamp = -1;
  loopback.last_sequence = -1;
}

int CEngineImpl::EnableMicDevice(bool enable) {
  LogPrint("[INFO] engine -- EnableMicDevice %d.\n", enable ? 1 : 0);
  mic_enabled_ = enable;
  device_proxy_.EnableMicDevice(enable);
  // Before Start the switch is only stored; Start applies it through ApplyStartDeviceMode.
  if (started_.load()) ReevaluateDeviceMode();
  return 0;
}

int CEngineImpl::SetAudioDeviceMode(int mode) {
  // Values outside 1–8 are rejected without changing the config.
  if (mode < 1 || mode > 8) {
    LogPrint("[WARNNING] engine -- SetAudioDeviceMode mode:%d is invalid.\n", mode);
    return -1;
  }
  LogPrint("[INFO] engine -- SetAudioDeviceMode value:%d.\n", mode);
  CEngineConfig::Instance()->SetAudioDeviceModeOverride(mode);
  if (started_.load()) ReevaluateDeviceMode();
  return 0;
}

int CEngineImpl::SetAudioBitrate(int bitrate, int index) {
  if (!IsPublishIndex(index)) return -1;
  LogPrint("[Info] engine -- set audio bitrate: %d, chn: %d\n", bitrate, index);
  PublishChannel& channel = publish_channels_[index];
  channel.bitrate = bitrate;
  NetSinkSettings& settings = channel.sink.settings();
  // Above 64000 the sink sends one frame per packet, and lowering the bitrate later does not undo
  // this. For example, 96000 sets 1, while 32000 leaves frames_per_packet unchanged.
  if (bitrate > 64000) {
    settings.frames_per_packet = 1;
    if (channel.sink.running()) channel.sink.UpdateFramesPerPacket(1);
  }
  settings.bitrate = bitrate;
  // Stored settings take effect when the sink runs; a running sink and an existing encoder are
  // updated at once.
  if (channel.sink.running()) channel.sink.UpdateBitrate(bitrate);
  if (channel.encoder != nullptr) channel.encoder->SetBitrate(bitrate);
  return 0;
}

std::vector<CEngineImpl::Activity> CEngineImpl::PlayActivities() {
  CAutoLock lock(&engine_lock_);
  // Returns a copy made under the lock, so callers can walk it without holding the lock.
  return play_activity_;
}

std::vector<CEngineImpl::Activity> CEngineImpl::PublishActivities() {
  CAutoLock lock(&engine_lock_);
  return publish_activity_;
}

}  // namespace AVE
