// CEngineImpl: the one implementation of AVE::CEngine. It owns, inside its
// own storage, the modules of the main audio graph (device proxy, mixer,
// pre-processing, main encoder, auxiliary input, recorder), the engine
// context, the publish and play channel arrays with their modules, and the
// state behind the operations. The graph is built once at creation and never
// changes; Start and Stop initialise, start, stop and uninitialise the
// modules in list order.
//
// Thread rules: CreateEngine, DestroyEngine, the lifecycle operations (Init,
// Start, Stop, Uninit) and the channel operations (StartPlay, StopPlay,
// StartPublish, StopPublish) run on one thread at a time, the AV kit's "mt"
// (checked in debug builds); the engine starts no thread of its own. The
// transports' begin and end events arrive on the transports' threads: they
// take the engine lock for the activity lists and the jitters' delay mode,
// then (publish events) the publish channel's lock; the two locks are never
// held together. `initialised`, `started`, `playing`, `receiving`,
// `sending` and `start requested` are single bytes read from other threads.
// The channel checks (CheckPublishState, CheckPlayState) run on "mt" too:
// they alone take the modules' rate snapshots. The application hooks are
// called on the audio threads and read the stored pointers without a lock.
// Device, trace, quality, codec and free-throughput events arrive on the
// threads of the modules that saw them (engine_notify.cc) and read the
// engine lock only for the publish activity list. The audio setters run on
// any caller's thread (engine_audio_ops.cc); the spatial state is guarded by
// its own mutex.
#ifndef VEXO_COMP_CORE_ENGINE_ENGINE_IMPL_H_
#define VEXO_COMP_CORE_ENGINE_ENGINE_IMPL_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "comp/audio/audio_aux.h"
#include "comp/audio/audio_recorder.h"
#include "comp/audio/capture_clock.h"
#include "comp/audio/enc.h"
#include "comp/audio/event_tracer.h"
#include "comp/audio/jitter.h"
#include "comp/audio/mix.h"
#include "comp/audio/prep.h"
#include "comp/audio/resampler.h"
#include "comp/core/engine/engine.h"
#include "comp/core/engine/engine_hooks.h"
#include "comp/core/engine_context.h"
#include "comp/core/ref_obj.h"
#include "comp/device/audio_device_proxy.h"
#include "comp/media/generic_video_clock.h"
#include "comp/media/play_mixer.h"
#include "comp/media/video_dec_proxy.h"
#include "comp/media/video_dejitter.h"
#include "comp/transport/net_sink_proxy.h"
#include "comp/transport/net_src_proxy.h"
#include "comp/transport/network_connectivity_probe.h"
#include "platform/thread_check.h"

namespace AVE {

class CEngineImpl : public CEngine {
 public:
  // The build tag the lifecycle lines print.
  static constexpr const char* kBuildTag = "stable-0-g67cf719fc4";

  // One publish channel: local audio out to the service. The record begins
  // with the channel's capture clock (the device proxy hands the record to
  // its device as the capture clock).
  struct PublishChannel {
    CCaptureClock capture_clock;
    CCritSec lock;
    std::atomic<bool> sending{false};
    std::atomic<bool> start_requested{false};
    // Channel 0: the engine's own proxy and encoder; others own theirs.
    CAudioDeviceProxy* proxy = nullptr;
    CEnc* encoder = nullptr;
    std::unique_ptr<CAudioDeviceProxy> own_proxy;
    std::unique_ptr<CEnc> own_encoder;
    int bitrate = 48000;
    CNetSinkProxy sink;
    CEngineImpl* engine = nullptr;
    int index = 0;
  };

  // One play channel: a remote stream in.
  struct PlayChannel {
    CNetSrcProxy source;
    CVideoDeJitter vdj;
    CVideoDecProxy vdec;
    CJitter jitter;
    CResampler resampler;
    int index = 0;
    CEngineImpl* engine = nullptr;
    std::atomic<bool> playing{false};
    std::atomic<bool> receiving{false};
    int last_grade = -1;
    int last_score = -1;
  };

  // An entry of an activity list.
  struct Activity {
    int index;
    int kind;
  };

  // The engine's network probe (engine_network_probe.h); at most
  // kMaxNetworkProbes live at once.
  class CNetworkProbe;
  static constexpr size_t kMaxNetworkProbes = 3;

  CEngineImpl();
  ~CEngineImpl() override;
  CEngineImpl(const CEngineImpl&) = delete;
  CEngineImpl& operator=(const CEngineImpl&) = delete;

  // The create step: channels, modules, graph, default channel settings.
  // 0, or -1 when a channel array cannot be allocated.
  int CreateStep();
  // The destroy step, run by DestroyEngine before the object goes.
  void DestroyStep();

#define VEXO_ENGINE_DECLARE_WORK(slot, ret, name, params, kind, value) \
  VEXO_ENGINE_DECLARE_##kind(ret, name, params)
#define VEXO_ENGINE_DECLARE_Work(ret, name, params) ret name params override;
#define VEXO_ENGINE_DECLARE_Later(ret, name, params) ret name params override;
#define VEXO_ENGINE_DECLARE_Ret(ret, name, params) ret name params override;
#define VEXO_ENGINE_DECLARE_Void(ret, name, params) ret name params override;
#define VEXO_ENGINE_DECLARE_Pub(ret, name, params) ret name params override;
#define VEXO_ENGINE_DECLARE_Play(ret, name, params) ret name params override;
  VEXO_ENGINE_SLOTS(VEXO_ENGINE_DECLARE_WORK)
#undef VEXO_ENGINE_DECLARE_WORK
#undef VEXO_ENGINE_DECLARE_Work
#undef VEXO_ENGINE_DECLARE_Later
#undef VEXO_ENGINE_DECLARE_Ret
#undef VEXO_ENGINE_DECLARE_Void
#undef VEXO_ENGINE_DECLARE_Pub
#undef VEXO_ENGINE_DECLARE_Play

  // The device working mode for Start: audio device mode `a`, feature `f`.
  static int StartDeviceMode(int a, int f, bool mic_enabled);
  // The device working mode on re-evaluation, from the current mode,
  // publish channel 0's `start requested` and whether any channel plays.
  static int ReevaluatedDeviceMode(int a, int current, bool publish, bool play, bool mic_enabled);

  // Read access for the engine's tests and the layers that inspect it.
  bool initialised() const { return initialised_.load(); }
  bool started() const { return started_.load(); }
  bool publishing() const { return publishing_.load(); }
  int device_working_mode() const { return device_mode_.load(); }
  unsigned publish_channel_count() const { return publish_count_; }
  unsigned play_channel_count() const { return play_count_; }
  PublishChannel* publish_channel(unsigned index) {
    return index < publish_count_ ? &publish_channels_[index] : nullptr;
  }
  PlayChannel* play_channel(unsigned index) {
    return index < play_count_ ? &play_channels_[index] : nullptr;
  }
  const std::vector<CModuleBase*>& modules() const { return modules_; }
  CAudioDeviceProxy& device_proxy() { return device_proxy_; }
  CMix& mixer() { return mix_; }
  CPrep& prep() { return prep_; }
  CEnc& encoder() { return enc_; }
  CAux& aux() { return aux_; }
  AudioRecorder& recorder() { return recorder_; }
  CEngineContext& context() { return context_; }
  CGenericVideoClock* video_clock() const { return video_clock_.get(); }
  CEventTracer* event_tracer() const { return event_tracer_.Get(); }
  IStreamNotify* stream_notify() const { return notify_.load(); }
  std::vector<Activity> PlayActivities();
  std::vector<Activity> PublishActivities();
  MediaPlay::CPlayMixer* play_mixer() const { return play_mixer_.get(); }
  int active_investigators() const { return active_investigators_.load(); }

  // The application hooks' entered/returned counters, in the order of the
  // device-trace line: record, play audio data, pre-processing,
  // post-processing, encrypt/decrypt; then the encoder-side processing.
  enum HookCounter { kRecordHook, kPcmHook, kPrepHook, kPostpHook, kCryptHook, kEncpHook };
  struct HookCount {
    std::atomic<uint32_t> entered{0};
    std::atomic<uint32_t> returned{0};
  };
  const HookCount& hook_count(HookCounter which) const { return hook_counts_[which]; }
  // The device-trace line for the capture (1) or render (0) side.
  static int OnDeviceTrace(void* engine, int capture);

  // Spatial audio: the listener, the speakers and how streams are placed.
  struct SpatialState {
    float listener[3] = {0, 0, 0};
    float axes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<float> speakers;  // three per play channel
    float range = 1.0e16f;
    int flags = 0;  // bit 0 attenuate by distance, bit 1 place by angle
  };
  // The gain and angle (-1000: none) of play channel `index` in `state`.
  static void PlaceStream(const SpatialState& state, int index, float* gain, int* angle);
  // With a spatial state, applies channel `index`'s placement to its mixer
  // input (StartPlay and the position updates).
  void PlaceSpatialStream(int index);
  bool spatial_enabled();
  // The play-stream alignment step, the engine context's extra tick 2.
  static int AlignPlayStreams(void* engine);

 private:
  bool IsPublishIndex(int index) const {
    return index >= 0 && static_cast<unsigned>(index) < publish_count_;
  }
  bool IsPlayIndex(int index) const {
    return index >= 0 && static_cast<unsigned>(index) < play_count_;
  }
  int CheckPublishIndex(int index) const { return IsPublishIndex(index) ? 0 : -1; }
  int CheckPlayIndex(int index) const { return IsPlayIndex(index) ? 0 : -1; }

  // Graph building (engine_graph.cc).
  int CreatePublishChannels();
  int CreatePlayChannels();
  void BuildModuleList();
  void ConnectGraph();
  void Connect(CModuleBase* source, int output, CModuleBase* destination, int input,
               bool shortform);
  void WirePlayChannel(PlayChannel* channel);
  void WirePublishChannel(PublishChannel* channel);

  // Application hooks and external audio paths (engine_callbacks.cc).
  void WireApplicationHooks();
  template <typename F>
  auto CountedCall(HookCounter which, F&& call) {
    HookCount& count = hook_counts_[which];
    count.entered.fetch_add(1, std::memory_order_relaxed);
    struct Returned {
      HookCount& count;
      ~Returned() { count.returned.fetch_add(1, std::memory_order_relaxed); }
    } returned{count};
    return call();
  }
  static int OnRecord(void* engine, int source, const void* data, int length, int rate,
                      int channels, int value);
  static int OnLatency(void* engine, int value1, int value2, int value3);
  static int OnPlayAudioData(void* engine, int index, const void* samples, int length, int rate,
                             int channels);
  static int OnAuxPull(void* engine, CAux::PullRequest* request, CAux::SideData* side);
  static int OnMediaPlayerPull(void* engine, CAux::PlayerFrame* a, CAux::PlayerFrame* b,
                               CAux::PlayerFrame* c);
  static int OnPrepProcess(void* engine, const void* in, void* out);
  static int OnEncpProcess(void* engine, const void* in, void* out);
  static int OnPostpProcess(void* engine, int input, const void* in, void* out);
  static int OnMediaSideInfo(void* engine, int index, const void* data, int length);
  static int OnMuxerEvent(void* engine, int value1, int value2, int value3);
  static int OnMuxerPath(void* channel, int index, const char* path);
  static int OnVolumes(void* engine, int value1, const void* value2, int value3);
  static int OnSequentialData(void* engine, int value1, const void* value2, int value3);
  static int OnCrypt(void* engine, int kind, const void* in, int in_length, void* out,
                     int* out_length, int value);
  static int OnMainCopy(void* engine, const void* data, int length, int rate, int channels);
  static int OnMediaPlayerCopy(void* engine, const void* data, int length, int bits, int channels,
                               int rate);
  static int OnDeviceCreated(void* channel, int index, CDevice* device, int source);
  static int OnDeviceReleased(void* channel, int index, int a, int b);

  // Lifecycle helpers (engine_impl.cc).
  void AssignAudioSources();
  void ApplyStartDeviceMode(int feature);
  void ReevaluateDeviceMode();
  void ResyncPlayoutLoopback();

  // Channel events and the delay mode (engine_channels.cc); the delay mode
  // runs under the engine lock.
  void EvaluateDelayMode();
  static int OnPlayBegin(void* channel, const char* url, int value1, int value2, int kind);
  static int OnPlayEnd(void* channel, const char* url, int error, int value1, int value2,
                       int value3);
  static int OnPublishingQuery(void* channel);
  static int OnPublishBegin(void* channel, int index, const char* url, int value1, int value2);
  static int OnPublishEnd(void* channel, int index, const char* url, int error, int value1,
                          int value2, int value3);
  static int OnAudioDelayHint(void* channel, double delay);

  vexo::platform::ThreadChecker mt_checker_;

  std::atomic<bool> initialised_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> align_play_streams_{false};

  std::vector<CModuleBase*> modules_;
  PlayChannel* play_channels_ = nullptr;
  unsigned play_count_ = 0;
  std::atomic<int> agc_request_{-1};

  CAudioDeviceProxy device_proxy_;
  CMix mix_;
  CPrep prep_;
  CEnc enc_;
  CAux aux_;
  AudioRecorder recorder_;
  CEngineContext context_;

  std::atomic<IStreamNotify*> notify_{nullptr};
  std::unique_ptr<MediaPlay::CPlayMixer> play_mixer_;

  PublishChannel* publish_channels_ = nullptr;
  unsigned publish_count_ = 0;
  std::atomic<int> active_investigators_{0};
  std::unique_ptr<CGenericVideoClock> video_clock_;

  // Read by the copy handlers on the audio threads.
  std::atomic<IAudioDataInOutput*> aux_capture_source_{nullptr};
  std::atomic<bool> aux_capture_running_{false};
  std::atomic<bool> mic_enabled_{true};
  std::atomic<int> device_mode_{1};

  CCritSec engine_lock_;
  std::vector<Activity> play_activity_;
  std::vector<Activity> publish_activity_;
  std::atomic<bool> publishing_{false};

  CRefPtr<CEventTracer> event_tracer_;

  // Application hooks (engine_callbacks.cc); pointers not owned.
  std::atomic<AuxCallback> aux_callback_{nullptr};
  std::atomic<CAuxCallback2*> aux_callback2_{nullptr};
  std::atomic<CAudioRecordCallback*> record_callback_{nullptr};
  std::atomic<CAudioDeviceLatencyCallback*> latency_callback_{nullptr};
  struct AudioDataTarget {
    AudioDataCallback callback = nullptr;
    void* user_data = nullptr;
    int sample_rate = 0;
    int channels = 0;
  };
  CCritSec audio_data_lock_;
  AudioDataTarget audio_data_;
  std::atomic<AudioProcessCallback> prep_callback_{nullptr};
  std::atomic<AudioProcessCallback> encp_callback_{nullptr};
  std::atomic<AudioPostProcessCallback> postp_callback_{nullptr};
  std::atomic<MediaSideCallback> media_side_callback_{nullptr};
  std::atomic<MediaSideCallback2> media_side_callback2_{nullptr};
  std::atomic<CMuxerCallback*> muxer_callback_{nullptr};
  std::atomic<MuxerPathCallback> muxer_path_callback_{nullptr};
  std::atomic<VolumesCallback> volumes_callback_{nullptr};
  std::atomic<SequentialDataCallback> sequential_callback_{nullptr};
  std::atomic<IDecodedFrameHook*> decoded_frame_hook_{nullptr};
  HookCount hook_counts_[6];

  // Stream notifications and engine events (engine_notify.cc): the handlers
  // the modules and transports call, installed by WireEngineEvents at the
  // create step.
  friend struct EngineEvents;
  void WireEngineEvents();
  // The free-throughput estimate, written by the sinks' reports on their
  // threads and aged by GetFreeThroughput on the caller's: each field is
  // atomic on its own.
  std::atomic<float> free_throughput_{-1.0f};
  std::atomic<bool> free_throughput_stale_{true};
  std::atomic<uint32_t> free_throughput_time_{0};

  // Audio operations (engine_audio_ops.cc). The spatial state is replaced
  // and read under spatial_lock_.
  friend struct EngineAudio;
  std::mutex spatial_lock_;
  std::unique_ptr<SpatialState> spatial_;

  // Network probes (engine_probe_ops.cc): the live ones and the next id
  // (-1, -2, ...), under probe_lock_; the connectivity probe.
  void DestroyNetworkProbes();
  CCritSec probe_lock_;
  std::vector<CNetworkProbe*> network_probes_;
  int network_probe_id_ = -1;
  CNetworkConnectivityProbe connectivity_probe_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_ENGINE_IMPL_H_
