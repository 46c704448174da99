/*
 * Implements the audio backend on a PulseAudio server through a threaded main loop. PulseCore owns
 * the loop, the context, a model of the sinks and non-monitor sources kept up to date from a
 * subscription, the per-endpoint session settings and the set of open streams. PulseStream,
 * PulseEndpointVolume and PulseSession each hold a shared pointer to the core, so the core
 * outlives the backend for as long as any of them is alive. Every public call takes the main
 * loop's lock and connects on demand through EnsureConnectedLocked. Server events arrive on the
 * main loop thread and are turned into listener calls queued on the core's notifier, which
 * delivers them on its own thread.
 */
#include "platform/audio/pulse_audio_backend.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "platform/audio/audio_notifier.h"

namespace vexo::platform::audio {
namespace {

// The API's time unit: 10,000,000 ticks of 100 ns make one second.
constexpr std::int64_t k100nsPerSecond = 10'000'000;
// Interval of each started stream's wake-up timer (10 ms). It is also the size of the period used
// to pick the buffer attributes in Initialize.
constexpr pa_usec_t kPeriodUs = 10'000;
// Limit on how long EnsureConnectedLocked waits for the context to become ready before it reports
// the service as unavailable.
constexpr pa_usec_t kConnectTimeoutUs = 5 * PA_USEC_PER_SEC;
// Notifier topic for endpoint listeners. Volume and session listeners use per-endpoint topics
// built from the endpoint name.
const char kTopicEndpoints[] = "endpoints";

std::string VolumeTopic(const std::string& id) { return "volume:" + id; }
std::string SessionTopic(const std::string& id) { return "session:" + id; }

// The monotonic clock in 100 ns units. For example, 2 s and 500 ns gives 2 * 10,000,000 + 5 =
// 20,000,005.
std::int64_t MonotonicNow100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * k100nsPerSecond + ts.tv_nsec / 100;
}

// PA_VOLUME_NORM (65536) maps to 1.0. Boosted volumes above it are capped at 1.0 rather than
// reported as greater than full scale.
float VolumeToScalar(pa_volume_t volume) {
  return std::min(1.0f, static_cast<float>(volume) / static_cast<float>(PA_VOLUME_NORM));
}

// Rounds up, so that a percent set reads back as that percent.
pa_volume_t ScalarToVolume(float scalar) {
  // Out-of-range scalars are clamped. Then ceil, not round, is applied: 0.3 * 65536 = 19660.8
  // becomes 19661, and 19661 / 65536 reads back as 0.30000305. That is still 30 %, whereas
  // truncating to 19660 would read 29.99 %.
  const double clamped = std::clamp(static_cast<double>(scalar), 0.0, 1.0);
  return static_cast<pa_volume_t>(std::ceil(clamped * PA_VOLUME_NORM));
}

// Sets the loudest channel to the target while keeping the balance between channels.
pa_cvolume ScaledVolume(pa_cvolume current, float scalar) {
  const pa_volume_t target = ScalarToVolume(scalar);
  // Scaling needs a nonzero maximum to take proportions from. When every channel is at zero, all
  // channels are set to the target instead.
  if (pa_cvolume_max(&current) > PA_VOLUME_MUTED) {
    pa_cvolume_scale(&current, target);
  } else {
    pa_cvolume_set(&current, current.channels, target);
  }
  return current;
}

// Translates an AudioFormat into a sample spec, or returns false. Float formats must be 32-bit.
// Integer formats must be 8 (unsigned), 16, 24 (packed three-byte) or 32 bits, all little-endian.
// Rate and channel count must lie within the library's limits.
bool ToSampleSpec(const AudioFormat& format, pa_sample_spec* spec) {
  if (format.sample_rate <= 0 || format.sample_rate > static_cast<std::int32_t>(PA_RATE_MAX) ||
      format.channels <= 0 || format.channels > static_cast<std::int32_t>(PA_CHANNELS_MAX)) {
    return false;
  }
  if (format.is_float) {
    if (format.bits_per_sample != 32) return false;
    spec->format = PA_SAMPLE_FLOAT32LE;
  } else {
    switch (format.bits_per_sample) {
      case 8:
        spec->format = PA_SAMPLE_U8;
        break;
      case 16:
        spec->format = PA_SAMPLE_S16LE;
        break;
      case 24:
        spec->format = PA_SAMPLE_S24LE;
        break;
      case 32:
        spec->format = PA_SAMPLE_S32LE;
        break;
      default:
        return false;
    }
  }
  // Both casts are in range because of the checks at the top.
  spec->rate = static_cast<std::uint32_t>(format.sample_rate);
  spec->channels = static_cast<std::uint8_t>(format.channels);
  return true;
}

// One sink or (non-monitor) source as the server describes it.
struct Node {
  // PA_INVALID_INDEX until filled from server info. The model maps are keyed by this index, while
  // endpoints are identified by `name`.
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  Flow flow = Flow::kRender;
  bool monitor = false;  // a sink's monitor source: never an endpoint
  // Only filled for sinks. A loopback stream records from this source.
  std::string monitor_source;
  std::int32_t rate = 0;
  std::int32_t channels = 0;
  // The loudest channel's volume. The full per-channel volume is kept only in NodeQuery.
  pa_volume_t volume = PA_VOLUME_NORM;
  bool muted = false;

  // The endpoint id is the server-side name. The description stands in as the display name.
  Endpoint ToEndpoint(EndpointState state = EndpointState::kActive) const {
    return Endpoint{name, description, flow, state};
  }
};

Node FromSink(const pa_sink_info& info) {
  Node node;
  node.index = info.index;
  node.name = info.name ? info.name : "";
  // A missing description falls back to the name, so the display name is never empty when the name
  // is set.
  node.description = info.description ? info.description : node.name;
  node.flow = Flow::kRender;
  node.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
  node.rate = static_cast<std::int32_t>(info.sample_spec.rate);
  node.channels = info.sample_spec.channels;
  node.volume = pa_cvolume_max(&info.volume);
  node.muted = info.mute != 0;
  return node;
}

Node FromSource(const pa_source_info& info) {
  Node node;
  node.index = info.index;
  node.name = info.name ? info.name : "";
  node.description = info.description ? info.description : node.name;
  node.flow = Flow::kCapture;
  // A source that monitors a sink reports that sink's index here. Such a source is marked and then
  // filtered out of every list and lookup.
  node.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  node.rate = static_cast<std::int32_t>(info.sample_spec.rate);
  node.channels = info.sample_spec.channels;
  node.volume = pa_cvolume_max(&info.volume);
  node.muted = info.mute != 0;
  return node;
}

// Result slot for a single by-name lookup. `volume` keeps every channel, so SetMasterVolume can
// rescale it without losing the balance.
struct NodeQuery {
  bool found = false;
  Node node;
  pa_cvolume volume{};
};

struct ListQuery {
  std::vector<Node> nodes;
};

// `found` stays false when the server-info callback was given no info. ServerDefaultsLocked turns
// that into kFailed.
struct ServerQuery {
  bool found = false;
  std::string default_sink;
  std::string default_source;
};

// Filled by SuccessCb when a set operation finishes. It stays false if the callback never ran.
struct SuccessQuery {
  bool success = false;
};

void SinkInfoCb(pa_context*, const pa_sink_info* info, int eol, void* data) {
  // List callbacks are called once more with eol set and no info to mark the end. That call
  // carries nothing to record.
  if (eol != 0 || info == nullptr) return;
  auto* query = static_cast<NodeQuery*>(data);
  query->found = true;
  query->node = FromSink(*info);
  query->volume = info->volume;
}

void SourceInfoCb(pa_context*, const pa_source_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  auto* query = static_cast<NodeQuery*>(data);
  query->found = true;
  query->node = FromSource(*info);
  query->volume = info->volume;
}

void SinkListCb(pa_context*, const pa_sink_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  // Entries are appended in the order the server sends them, which becomes the enumeration order.
  static_cast<ListQuery*>(data)->nodes.push_back(FromSink(*info));
}

void SourceListCb(pa_context*, const pa_source_info* info, int eol, void* data) {
  if (eol != 0 || info == nullptr) return;
  static_cast<ListQuery*>(data)->nodes.push_back(FromSource(*info));
}

void ServerInfoCb(pa_context*, const pa_server_info* info, void* data) {
  auto* query = static_cast<ServerQuery*>(data);
  if (info == nullptr) return;
  query->found = true;
  query->default_sink = info->default_sink_name ? info->default_sink_name : "";
  query->default_source = info->default_source_name ? info->default_source_name : "";
}

void SuccessCb(pa_context*, int success, void* data) {
  static_cast<SuccessQuery*>(data)->success = success != 0;
}

class PulseStream;

// The connection: main loop, context, the model of sinks and sources kept
// from the subscription, and the sessions. Every member is guarded by the
// main loop's lock (callbacks of the main loop hold it).
class PulseCore {
 public:
  // If the loop cannot be created or started, mainloop_ stays null. Every later connection attempt
  // then returns kServiceUnavailable.
  explicit PulseCore(std::string server) : server_(std::move(server)) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ != nullptr) {
      pa_threaded_mainloop_set_name(mainloop_, "pulse_main");
      if (pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
      }
    }
  }

  // Tears down the context under the lock, then stops the loop outside it. Stopping joins the loop
  // thread, which needs the lock to finish any callback it is running.
  ~PulseCore() {
    if (mainloop_ == nullptr) return;
    Lock();
    DropContextLocked();
    Unlock();
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  }

  void Lock() { pa_threaded_mainloop_lock(mainloop_); }
  void Unlock() { pa_threaded_mainloop_unlock(mainloop_); }

  // RAII holder of the main loop lock. It is used by every public entry point of the stream,
  // volume and session objects.
  class Locked {
   public:
    explicit Locked(PulseCore& core) : core_(core) { core_.Lock(); }
    ~Locked() { core_.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    PulseCore& core_;
  };

  pa_context* context() { return context_; }
  pa_threaded_mainloop* mainloop() { return mainloop_; }
  AudioNotifier& notifier() { return notifier_; }

  // Connects lazily and reconnects after a lost connection. Preconditions: called with the lock
  // held, and never from the main loop thread, because it waits on the loop. On success the
  // subscription is active and the model is loaded. On any failure the context is dropped, so the
  // next call starts over.
  AudioResult EnsureConnectedLocked() {
    if (mainloop_ == nullptr) return AudioResult::kServiceUnavailable;
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
      return AudioResult::kOk;
    }
    // Clears any failed or half-connected context before making a fresh one.
    DropContextLocked();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "vexo");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), "vexo", props);
    pa_proplist_free(props);
    if (context_ == nullptr) return AudioResult::kServiceUnavailable;
    pa_context_set_state_callback(context_, &PulseCore::ContextStateCb, this);
    // An empty server string means the library's default server. NOAUTOSPAWN keeps the client from
    // starting a server of its own.
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      DropContextLocked();
      return AudioResult::kServiceUnavailable;
    }
    bool timed_out = false;
    // Lives on this stack frame. The timer is freed before the function returns, so TimeoutCb can
    // never reach a dead TimeoutArg.
    TimeoutArg timeout{this, &timed_out};
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeoutUs,
                                                 &PulseCore::TimeoutCb, &timeout);
    pa_context_state_t state;
    // pa_threaded_mainloop_wait releases the lock while it sleeps. ContextStateCb and TimeoutCb
    // wake it. The loop ends on READY, on a failed or terminated state, or after five seconds.
    while (true) {
      state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || timed_out) break;
      pa_threaded_mainloop_wait(mainloop_);
    }
    if (timer != nullptr) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
    if (state != PA_CONTEXT_READY) {
      DropContextLocked();
      return AudioResult::kServiceUnavailable;
    }
    // The subscription callback is installed before subscribing, so no event is missed between the
    // two.
    pa_context_set_subscribe_callback(context_, &PulseCore::SubscribeCb, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
        PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    if (!AwaitLocked(pa_context_subscribe(context_, mask, nullptr, nullptr))) {
      DropContextLocked();
      return AudioResult::kServiceUnavailable;
    }
    // Taking the first snapshot here gives the subscription events a baseline to compare against.
    // If it fails, loaded_ stays false and default-change notifications are suppressed until the
    // next reconnect.
    LoadModelLocked();
    return AudioResult::kOk;
  }

  // Runs `op` to its end. False when it could not be issued or was
  // cancelled (the connection ended).
  bool AwaitLocked(pa_operation* op) {
    // Waits until the operation has finished or been cancelled. Called with the lock held and
    // never on the loop thread; callbacks on that thread issue operations and unref them without
    // waiting. A null op means the request could not be sent.
    if (op == nullptr) return false;
    pa_operation_set_state_callback(op, &PulseCore::OperationStateCb, mainloop_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      pa_threaded_mainloop_wait(mainloop_);
    }
    // DONE means the server answered. The operation's own callback has already stored the answer
    // in the caller's query struct before the state changes.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // Maps the context's last error to an AudioResult. A context that is missing or not ready counts
  // as a lost service, whatever errno says.
  AudioResult LastErrorLocked() {
    if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return AudioResult::kServiceUnavailable;
    }
    switch (pa_context_errno(context_)) {
      case PA_ERR_NOENTITY:
        return AudioResult::kNotFound;
      case PA_ERR_ACCESS:
        return AudioResult::kAccessDenied;
      case PA_ERR_NOTSUPPORTED:
      case PA_ERR_INVALID:
        return AudioResult::kUnsupportedFormat;
      case PA_ERR_CONNECTIONTERMINATED:
        return AudioResult::kServiceUnavailable;
      default:
        return AudioResult::kFailed;
    }
  }

  // Distinguishes "no such node" (kNotFound) from a lost connection (kServiceUnavailable). A name
  // that belongs to a monitor source is treated as not found.
  AudioResult QueryNodeLocked(const std::string& name, Flow flow, NodeQuery* query) {
    pa_operation* op =
        flow == Flow::kRender
            ? pa_context_get_sink_info_by_name(context_, name.c_str(), &SinkInfoCb, query)
            : pa_context_get_source_info_by_name(context_, name.c_str(), &SourceInfoCb, query);
    if (!AwaitLocked(op)) return AudioResult::kServiceUnavailable;
    if (!query->found || query->node.monitor) return AudioResult::kNotFound;
    return AudioResult::kOk;
  }

  // A sink or a non-monitor source by name.
  AudioResult LookupLocked(const std::string& id, Node* out) {
    // Sinks are tried before sources, so a name shared by both resolves to the sink. A kNotFound
    // on sinks moves on to sources, while any other error stops the search.
    if (id.empty()) return AudioResult::kNotFound;
    AudioResult result = EnsureConnectedLocked();
    if (result != AudioResult::kOk) return result;
    for (Flow flow : {Flow::kRender, Flow::kCapture}) {
      NodeQuery query;
      result = QueryNodeLocked(id, flow, &query);
      if (result == AudioResult::kOk) {
        *out = query.node;
        return result;
      }
      if (result != AudioResult::kNotFound) return result;
    }
    return AudioResult::kNotFound;
  }

  // Sinks, or sources without the monitors, in the server's order.
  AudioResult ListLocked(Flow flow, std::vector<Node>* out) {
    // Only replaces `out` once the whole list has arrived. A failed list leaves the caller's
    // vector untouched.
    ListQuery query;
    pa_operation* op = flow == Flow::kRender
                           ? pa_context_get_sink_info_list(context_, &SinkListCb, &query)
                           : pa_context_get_source_info_list(context_, &SourceListCb, &query);
    if (!AwaitLocked(op)) return AudioResult::kServiceUnavailable;
    out->clear();
    for (Node& node : query.nodes) {
      if (!node.monitor) out->push_back(std::move(node));
    }
    return AudioResult::kOk;
  }

  AudioResult ServerDefaultsLocked(ServerQuery* query) {
    // Asks the server for its current default sink and source names.
    if (!AwaitLocked(pa_context_get_server_info(context_, &ServerInfoCb, query))) {
      return AudioResult::kServiceUnavailable;
    }
    return query->found ? AudioResult::kOk : AudioResult::kFailed;
  }

  // The default capture endpoint for a server default source: itself unless
  // it is a monitor (or unknown), then the first real source.
  static std::string CaptureDefault(const std::string& server_default,
                                    const std::vector<Node>& sources) {
    // `sources` never contains monitors, so a server default that is a monitor falls through to
    // the first real source. For example, if the default is a sink's monitor and the sources are
    // mic1 and mic2, the result is mic1. With no sources the result is empty.
    for (const Node& node : sources) {
      if (node.name == server_default) return node.name;
    }
    return sources.empty() ? std::string() : sources.front().name;
  }

  // Sessions --------------------------------------------------------------

  struct SessionSettings {
    // Process-local volume and mute for the endpoint's session. They are applied to each of its
    // non-loopback streams as a sink-input or source-output volume. An entry is created with these
    // defaults on first access.
    float volume = 1.0f;
    bool muted = false;
    // A disconnect was reported and no stream opened there since: the other
    // streams of the session that end with it add nothing.
    bool lost = false;
  };

  // Inserts a default entry on first access, so a getter never fails for an unseen id.
  SessionSettings& SessionLocked(const std::string& id) { return sessions_[id]; }

  // Only non-loopback streams register here. This set is how subscription events and session
  // setters find streams by server index or endpoint.
  void AddStreamLocked(PulseStream* stream) { streams_.insert(stream); }
  void RemoveStreamLocked(PulseStream* stream) { streams_.erase(stream); }
  const std::set<PulseStream*>& StreamsLocked() const { return streams_; }

  // Values are copied into the lambda because delivery happens later on the notifier thread, after
  // the lock has been released.
  void NotifySessionVolume(const std::string& id, const SessionSettings& settings) {
    const float volume = settings.volume;
    const bool muted = settings.muted;
    notifier_.Notify(SessionTopic(id), [volume, muted](void* listener) {
      static_cast<SessionListener*>(listener)->OnSimpleVolumeChanged(volume, muted);
    });
  }

  void NotifySessionState(const std::string& id, SessionState state) {
    notifier_.Notify(SessionTopic(id), [state](void* listener) {
      static_cast<SessionListener*>(listener)->OnSessionStateChanged(state);
    });
  }

  void NotifySessionDisconnected(const std::string& id, DisconnectReason reason) {
    notifier_.Notify(SessionTopic(id), [reason](void* listener) {
      static_cast<SessionListener*>(listener)->OnSessionDisconnected(reason);
    });
  }

 private:
  struct TimeoutArg {
    PulseCore* core;
    bool* fired;
  };

  // Only wakes EnsureConnectedLocked's wait loop, which rereads the state itself.
  static void ContextStateCb(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<PulseCore*>(data)->mainloop_, 0);
  }

  // `data` is the main loop rather than the core, so AwaitLocked can install this callback with no
  // other state.
  static void OperationStateCb(pa_operation*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
  }

  // Sets the flag that EnsureConnectedLocked's loop checks, then wakes it.
  static void TimeoutCb(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* arg = static_cast<TimeoutArg*>(data);
    *arg->fired = true;
    pa_threaded_mainloop_signal(arg->core->mainloop_, 0);
  }

  // Callbacks are cleared before disconnecting, so the state changes caused by the disconnect do
  // not run against a context that is being dropped. Clearing loaded_ stops default recomputation
  // until a fresh model has been loaded.
  void DropContextLocked() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    // Disconnect is only valid on a context that has not already failed or terminated.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    loaded_ = false;
  }

  // Takes the server's view as the starting point of the notifications.
  void LoadModelLocked() {
    // All three queries must succeed before anything is replaced. On failure the old maps are left
    // as they were and loaded_ stays false.
    std::vector<Node> sinks;
    std::vector<Node> sources;
    ServerQuery server;
    if (ListLocked(Flow::kRender, &sinks) != AudioResult::kOk ||
        ListLocked(Flow::kCapture, &sources) != AudioResult::kOk ||
        ServerDefaultsLocked(&server) != AudioResult::kOk) {
      return;
    }
    sinks_.clear();
    sources_.clear();
    for (Node& node : sinks) sinks_[node.index] = std::move(node);
    for (Node& node : sources) sources_[node.index] = std::move(node);
    server_default_sink_ = server.default_sink;
    server_default_source_ = server.default_source;
    // The effective defaults start equal to the server's. That way the first
    // RecomputeDefaultsLocked after loading only notifies on a real change.
    default_sink_ = server.default_sink;
    default_source_ = CaptureDefault(server.default_source, ModelSources());
    loaded_ = true;
  }

  // Copies the source map into a vector in index order for CaptureDefault. With no monitors in the
  // map, the fallback is the lowest-index real source.
  std::vector<Node> ModelSources() const {
    std::vector<Node> out;
    for (const auto& entry : sources_) out.push_back(entry.second);
    return out;
  }

  void NotifyEndpoints(std::function<void(EndpointListener*)> call) {
    notifier_.Notify(kTopicEndpoints, [call = std::move(call)](void* listener) {
      call(static_cast<EndpointListener*>(listener));
    });
  }

  // Compares the effective defaults with the last ones reported, and notifies each flow that
  // changed under Role::kConsole only. Before a model is loaded there is no baseline, so nothing
  // is reported.
  void RecomputeDefaultsLocked() {
    if (!loaded_) return;
    const std::string sink = server_default_sink_;
    const std::string source = CaptureDefault(server_default_source_, ModelSources());
    if (sink != default_sink_) {
      default_sink_ = sink;
      NotifyEndpoints([sink](EndpointListener* listener) {
        listener->OnDefaultEndpointChanged(Flow::kRender, Role::kConsole, sink);
      });
    }
    if (source != default_source_) {
      default_source_ = source;
      NotifyEndpoints([source](EndpointListener* listener) {
        listener->OnDefaultEndpointChanged(Flow::kCapture, Role::kConsole, source);
      });
    }
  }

  // Subscription (main loop thread) ---------------------------------------

  static void SubscribeCb(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                          void* data) {
    // Runs on the main loop thread, which already holds the lock.
    static_cast<PulseCore*>(data)->OnSubscription(type, index);
  }

  void OnSubscription(pa_subscription_event_type_t type, std::uint32_t index);

  // Answer to the by-index query issued from OnSubscription. It feeds the model.
  static void NodeEventSinkCb(pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseCore*>(data)->OnNodeInfo(FromSink(*info));
  }

  static void NodeEventSourceCb(pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseCore*>(data)->OnNodeInfo(FromSource(*info));
  }

  // A server change may move the defaults. The capture default is derived again, because a server
  // default that is a monitor maps to a real source.
  static void ServerEventCb(pa_context*, const pa_server_info* info, void* data) {
    if (info == nullptr) return;
    auto* core = static_cast<PulseCore*>(data);
    core->server_default_sink_ = info->default_sink_name ? info->default_sink_name : "";
    core->server_default_source_ = info->default_source_name ? info->default_source_name : "";
    core->RecomputeDefaultsLocked();
  }

  // Monitors never enter the model. An index not yet in the model is announced as added and then
  // as active, after which the defaults are rechecked. For a known index only volume or mute
  // changes are reported; a changed description is updated silently.
  void OnNodeInfo(const Node& node) {
    if (node.monitor) return;
    std::map<std::uint32_t, Node>& model = node.flow == Flow::kRender ? sinks_ : sources_;
    auto it = model.find(node.index);
    if (it == model.end()) {
      model[node.index] = node;
      const Endpoint endpoint = node.ToEndpoint();
      NotifyEndpoints([endpoint](EndpointListener* listener) {
        listener->OnEndpointAdded(endpoint);
        listener->OnEndpointStateChanged(endpoint);
      });
      RecomputeDefaultsLocked();
      return;
    }
    // Compared against the stored node before it is overwritten, which is why the order of these
    // two lines matters.
    const bool volume_changed = it->second.volume != node.volume || it->second.muted != node.muted;
    it->second = node;
    if (volume_changed) {
      const float scalar = VolumeToScalar(node.volume);
      const bool muted = node.muted;
      // Volume listeners subscribe by endpoint name, so the topic is built from the name and not
      // from the index.
      notifier_.Notify(VolumeTopic(node.name), [scalar, muted](void* listener) {
        static_cast<VolumeListener*>(listener)->OnVolumeNotify(scalar, muted);
      });
    }
  }

  // Removal events carry only an index and the node can no longer be queried, so the stored copy
  // supplies the endpoint reported as not present. Unknown indexes, such as removed monitors, are
  // ignored.
  void OnNodeRemoved(std::map<std::uint32_t, Node>& model, std::uint32_t index) {
    auto it = model.find(index);
    if (it == model.end()) return;
    const Endpoint endpoint = it->second.ToEndpoint(EndpointState::kNotPresent);
    model.erase(it);
    NotifyEndpoints([endpoint](EndpointListener* listener) {
      listener->OnEndpointRemoved(endpoint);
      listener->OnEndpointStateChanged(endpoint);
    });
    RecomputeDefaultsLocked();
  }

  // Answer for a changed sink input that belongs to one of this process's streams. It becomes a
  // possible session volume notification.
  static void SinkInputEventCb(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseCore*>(data)->OnStreamVolume(info->index, false, info->volume,
                                                  info->mute != 0);
  }

  static void SourceOutputEventCb(pa_context*, const pa_source_output_info* info, int eol,
                                  void* data) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseCore*>(data)->OnStreamVolume(info->index, true, info->volume, info->mute != 0);
  }

  void OnStreamVolume(std::uint32_t index, bool capture, const pa_cvolume& volume, bool muted);

  // Server address as given. Empty selects the default server.
  const std::string server_;
  // Declared first so that it is destroyed last: the main loop's callbacks
  // queue into it until the loop stops.
  AudioNotifier notifier_{"audio_notify"};
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  // True only between a successful LoadModelLocked and the next DropContextLocked.
  bool loaded_ = false;
  std::map<std::uint32_t, Node> sinks_;
  std::map<std::uint32_t, Node> sources_;
  std::string server_default_sink_;
  std::string server_default_source_;
  // The defaults last reported to listeners. The server_default_* fields hold the raw server
  // values.
  std::string default_sink_;
  std::string default_source_;
  std::map<std::string, SessionSettings> sessions_;
  // Raw pointers. Each stream removes itself in its destructor while holding the lock, so
  // iterating this set under the lock sees only live streams.
  std::set<PulseStream*> streams_;
};

// A stream on one sink or source. Its members are guarded by the main
// loop's lock.
class PulseStream final : public AudioStream {
 public:
  // Only stores the core and a copy of the node. The server stream is created in Initialize.
  PulseStream(std::shared_ptr<PulseCore> core, Node node)
      : core_(std::move(core)), node_(std::move(node)) {}

  // closing_ is set first, so the state callback that fires on disconnect does not report the
  // session as lost. Every callback is then cleared, so nothing else calls into this object once
  // it is gone.
  ~PulseStream() override {
    PulseCore::Locked lock(*core_);
    closing_ = true;
    StopTimerLocked();
    if (stream_ != nullptr) {
      // Erasing a stream that was never added, such as a loopback stream, has no effect.
      core_->RemoveStreamLocked(this);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

  // Reports 32-bit float at the node's rate and channel count whatever the server's own sample
  // format is. node_ is a const copy, so no lock is taken.
  AudioResult GetMixFormat(AudioFormat* out) override {
    if (out == nullptr) return AudioResult::kInvalidArgument;
    out->sample_rate = node_.rate;
    out->channels = node_.channels;
    out->bits_per_sample = 32;
    out->is_float = true;
    out->extensible = true;
    out->channel_mask = DefaultChannelMask(node_.channels);
    return AudioResult::kOk;
  }

  // Formats ToSampleSpec accepts are supported as asked. Otherwise the same rate and channels as
  // 16-bit PCM are offered as the closest match. For example, 48000 Hz stereo 64-bit float gives
  // kClosestMatch with 48000 Hz stereo 16-bit PCM. A rate or channel count out of range gives
  // kUnsupportedFormat.
  AudioResult IsFormatSupported(const AudioFormat& format, AudioFormat* closest) override {
    pa_sample_spec spec;
    if (ToSampleSpec(format, &spec)) return AudioResult::kOk;
    AudioFormat pcm16 = format;
    pcm16.bits_per_sample = 16;
    pcm16.is_float = false;
    if (!ToSampleSpec(pcm16, &spec)) return AudioResult::kUnsupportedFormat;
    if (closest != nullptr) *closest = pcm16;
    return AudioResult::kClosestMatch;
  }

  // Can succeed only once per object; a later call returns kAlreadyInitialized. A failed attempt
  // leaves stream_ null, so it can be retried.
  AudioResult Initialize(const AudioFormat& format, std::uint32_t flags,
                         std::int64_t buffer_duration_100ns) override {
    PulseCore::Locked lock(*core_);
    if (stream_ != nullptr) return AudioResult::kAlreadyInitialized;
    AudioResult result = core_->EnsureConnectedLocked();
    if (result != AudioResult::kOk) return result;
    // Loopback records from the monitor of a render endpoint, so it requires a sink.
    loopback_ = (flags & kStreamLoopback) != 0;
    if (loopback_ && node_.flow != Flow::kRender) return AudioResult::kWrongEndpointType;
    capture_ = loopback_ || node_.flow == Flow::kCapture;
    pa_sample_spec spec;
    if (!ToSampleSpec(format, &spec)) return AudioResult::kUnsupportedFormat;
    pa_channel_map map;
    // Tries the channel layout that matches the mask-based format first. Counts it cannot describe
    // fall back to the library's default layout, extended to that count.
    if (pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX) == nullptr) {
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    const char* name = loopback_ ? "vexo loopback" : capture_ ? "vexo capture" : "vexo render";
    stream_ = pa_stream_new(core_->context(), name, &spec, &map);
    if (stream_ == nullptr) return core_->LastErrorLocked();
    pa_stream_set_state_callback(stream_, &PulseStream::StateCb, this);
    // Capture and loopback wake the client on data to read or on overflow. Render wakes it on room
    // to write or on underflow. The same DataCb serves both data callbacks because their
    // signatures match.
    if (capture_) {
      pa_stream_set_read_callback(stream_, &PulseStream::DataCb, this);
      pa_stream_set_overflow_callback(stream_, &PulseStream::OverflowCb, this);
    } else {
      pa_stream_set_write_callback(stream_, &PulseStream::DataCb, this);
      pa_stream_set_underflow_callback(stream_, &PulseStream::NotifyCb, this);
    }

    format_ = format;
    frame_bytes_ = static_cast<std::uint32_t>(format.BlockAlign());
    // One 10 ms period. For example, 48000 Hz stereo float with an 8-byte frame gives 480 frames,
    // or 3840 bytes.
    const std::uint32_t period_bytes =
        frame_bytes_ * static_cast<std::uint32_t>(std::max(1, format.sample_rate / 100));
    // The asked duration converted to frames. For example, 200,000 (20 ms) at 48000 Hz gives
    // 200,000 * 48000 / 10,000,000 = 960 frames. Zero means no preference.
    const std::uint64_t asked_frames = buffer_duration_100ns > 0
                                           ? static_cast<std::uint64_t>(buffer_duration_100ns) *
                                                 static_cast<std::uint64_t>(format.sample_rate) /
                                                 k100nsPerSecond
                                           : 0;
    pa_buffer_attr attr;
    // (uint32_t)-1 asks the server for its default value for each field. Only the fields set below
    // differ from it.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // CORKED keeps data from flowing until Start. DONT_MOVE makes the server end the stream
    // instead of moving it when its device goes away, which StateCb reports as device removed.
    const auto stream_flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    int rv;
    if (capture_) {
      if (asked_frames > 0) {
        // The record queue is never smaller than one period.
        attr.maxlength = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(asked_frames * frame_bytes_, period_bytes));
      }
      attr.fragsize = period_bytes;
      const std::string& device = loopback_ ? node_.monitor_source : node_.name;
      rv = pa_stream_connect_record(stream_, device.c_str(), &attr, stream_flags);
    } else {
      // At least two periods of playback buffer. With no asked duration at 48000 Hz stereo float
      // that is 7680 bytes (960 frames), before the server adjusts it.
      attr.tlength = static_cast<std::uint32_t>(
          std::max<std::uint64_t>(asked_frames * frame_bytes_, 2ull * period_bytes));
      attr.minreq = period_bytes;
      // Playback starts at Start and runs on through an underrun (as a
      // sound card does), rather than waiting for the buffer to fill again.
      attr.prebuf = 0;
      rv = pa_stream_connect_playback(stream_, node_.name.c_str(), &attr, stream_flags, nullptr,
                                      nullptr);
    }
    // StateCb signals the loop on each state change. The wait ends at READY or at failure.
    if (rv == 0) {
      while (pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
        pa_threaded_mainloop_wait(core_->mainloop());
      }
    }
    if (rv != 0 || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      result = core_->LastErrorLocked();
      // A device that vanished during the connect becomes kDeviceInvalidated. An errno of zero
      // still counts as a failure, because the stream did not become ready.
      if (result == AudioResult::kNotFound) result = AudioResult::kDeviceInvalidated;
      if (result == AudioResult::kOk) result = AudioResult::kFailed;
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
      return result;
    }
    // Reads the attributes the server actually granted, which may differ from the ones asked for.
    const pa_buffer_attr* actual = pa_stream_get_buffer_attr(stream_);
    std::uint32_t buffer_bytes = capture_ ? actual->maxlength : actual->tlength;
    // Without an asked duration the capture buffer is capped at one second. For example, 48000 Hz
    // stereo float is 384,000 bytes per second, so buffer_bytes becomes at most 384,000 and
    // buffer_frames_ at most 48,000.
    if (capture_ && asked_frames == 0) {
      // The server's default record queue is far larger than anyone reads
      // ahead; report one second.
      buffer_bytes = std::min<std::uint32_t>(buffer_bytes, format.BytesPerSecond());
    }
    buffer_frames_ = buffer_bytes / frame_bytes_;
    // Loopback streams belong to no session. Other streams join the session, clear its lost flag
    // so a later disconnect is reported again, and take on its current volume and mute.
    if (!loopback_) {
      core_->AddStreamLocked(this);
      core_->SessionLocked(node_.name).lost = false;
      ApplySessionLocked();
    }
    return AudioResult::kOk;
  }

  // The event is set on each data, underflow or overflow callback, on each 10 ms timer tick, on
  // Start and on stream failure.
  AudioResult SetEventHandle(Event* event) override {
    PulseCore::Locked lock(*core_);
    if (stream_ == nullptr) return AudioResult::kNotInitialized;
    event_ = event;
    return AudioResult::kOk;
  }

  // Frames fixed at Initialize from the granted attributes.
  AudioResult GetBufferSize(std::uint32_t* frames) override {
    PulseCore::Locked lock(*core_);
    if (frames == nullptr) return AudioResult::kInvalidArgument;
    if (stream_ == nullptr) return AudioResult::kNotInitialized;
    *frames = buffer_frames_;
    return AudioResult::kOk;
  }

  AudioResult GetCurrentPadding(std::uint32_t* frames) override {
    PulseCore::Locked lock(*core_);
    if (frames == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    // For capture, padding counts the frames waiting to be read, including a fragment that has
    // been peeked but not yet released.
    if (capture_) {
      const std::size_t readable = pa_stream_readable_size(stream_);
      if (readable == static_cast<std::size_t>(-1)) return core_->LastErrorLocked();
      *frames = static_cast<std::uint32_t>((readable + (peeked_ ? peek_bytes_ : 0)) / frame_bytes_);
    } else {
      const std::size_t writable = pa_stream_writable_size(stream_);
      if (writable == static_cast<std::size_t>(-1)) return core_->LastErrorLocked();
      *frames = buffer_frames_ - FreeFramesLocked(writable);
    }
    return AudioResult::kOk;
  }

  AudioResult Start() override {
    PulseCore::Locked lock(*core_);
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    // Starting a stream that is already started succeeds without doing anything.
    if (started_) return AudioResult::kOk;
    if (!core_->AwaitLocked(pa_stream_cork(stream_, 0, nullptr, nullptr))) {
      return core_->LastErrorLocked();
    }
    started_ = true;
    // The timer wakes the client every 10 ms even while the server sends no data callbacks. The
    // immediate signal lets a waiting client fill the first buffer straight away.
    timer_ = pa_context_rttime_new(pa_stream_get_context(stream_), pa_rtclock_now() + kPeriodUs,
                                   &PulseStream::PeriodCb, this);
    SignalLocked();
    if (!loopback_) core_->NotifySessionState(node_.name, SessionState::kActive);
    return AudioResult::kOk;
  }

  AudioResult Stop() override {
    PulseCore::Locked lock(*core_);
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    if (!started_) return AudioResult::kOk;
    // The timer is stopped and started_ cleared before the cork is awaited, so these steps happen
    // even when corking fails.
    StopTimerLocked();
    started_ = false;
    if (!core_->AwaitLocked(pa_stream_cork(stream_, 1, nullptr, nullptr))) {
      return core_->LastErrorLocked();
    }
    if (!loopback_) core_->NotifySessionState(node_.name, SessionState::kInactive);
    return AudioResult::kOk;
  }

  AudioResult Reset() override {
    PulseCore::Locked lock(*core_);
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    // Only a stopped stream may be reset.
    if (started_) return AudioResult::kFailed;
    // A held peek is given back before the flush, so no pointer into the discarded data stays in
    // use.
    if (peeked_) DropPeekLocked();
    if (!core_->AwaitLocked(pa_stream_flush(stream_, nullptr, nullptr))) {
      return core_->LastErrorLocked();
    }
    return AudioResult::kOk;
  }

  AudioResult GetNextPacketSize(std::uint32_t* frames) override {
    PulseCore::Locked lock(*core_);
    if (frames == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = PeekLocked();
    if (result != AudioResult::kOk) return result;
    *frames = peeked_ ? static_cast<std::uint32_t>(peek_bytes_ / frame_bytes_) : 0;
    return AudioResult::kOk;
  }

  AudioResult GetCaptureBuffer(CapturePacket* packet) override {
    PulseCore::Locked lock(*core_);
    if (packet == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = PeekLocked();
    if (result != AudioResult::kOk) return result;
    *packet = CapturePacket{};
    if (!peeked_) return AudioResult::kOk;
    packet->frames = static_cast<std::uint32_t>(peek_bytes_ / frame_bytes_);
    // A peek that gives a size with no data marks a hole in the stream. It is handed out as
    // silence, and unsigned 8-bit silence is 0x80.
    if (peek_data_ == nullptr) {
      zeros_.assign(peek_bytes_, format_.bits_per_sample == 8 ? 0x80 : 0);
      packet->data = zeros_.data();
      packet->flags |= kPacketSilent;
    } else {
      packet->data = static_cast<std::uint8_t*>(const_cast<void*>(peek_data_));
    }
    // After an overflow, only the next packet handed out carries the discontinuity flag.
    if (overflowed_) {
      packet->flags |= kPacketDiscontinuity;
      overflowed_ = false;
    }
    // Position in frames counts every frame released so far.
    packet->device_position = frames_read_;
    pa_usec_t latency = 0;
    int negative = 0;
    const std::int64_t now = MonotonicNow100ns();
    if (pa_stream_get_latency(stream_, &latency, &negative) == 0 && !negative) {
      // The capture time is now minus the stream latency. Latency is in µs, so multiplying by 10
      // gives 100 ns units; for example, 5000 µs of latency places the packet 50,000 ticks before
      // now. A negative or unknown latency falls back to now.
      packet->time_100ns = now - static_cast<std::int64_t>(latency) * 10;
    } else {
      packet->time_100ns = now;
    }
    return AudioResult::kOk;
  }

  AudioResult ReleaseCaptureBuffer(std::uint32_t frames) override {
    PulseCore::Locked lock(*core_);
    if (!capture_) return AudioResult::kWrongEndpointType;
    // Releasing zero frames is a no-op. Otherwise the whole peeked packet must be released at
    // once; a partial count is rejected and the packet is kept.
    if (frames == 0) return AudioResult::kOk;
    if (!peeked_) return AudioResult::kBufferError;
    if (frames != peek_bytes_ / frame_bytes_) return AudioResult::kInvalidArgument;
    frames_read_ += frames;
    DropPeekLocked();
    return AudioResult::kOk;
  }

  AudioResult GetRenderBuffer(std::uint32_t frames, std::uint8_t** data) override {
    PulseCore::Locked lock(*core_);
    if (data == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    if (capture_) return AudioResult::kWrongEndpointType;
    // Only one render buffer can be held at a time. It must be released before another is
    // requested.
    if (render_buffer_out_) return AudioResult::kBufferError;
    const std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1)) return core_->LastErrorLocked();
    // A request larger than the free space is refused. The client is expected to check
    // GetCurrentPadding first.
    if (frames > FreeFramesLocked(writable)) return AudioResult::kBufferTooLarge;
    // The client writes into scratch_. Nothing goes to the server until ReleaseRenderBuffer.
    scratch_.resize(static_cast<std::size_t>(frames) * frame_bytes_);
    *data = scratch_.data();
    reserved_frames_ = frames;
    render_buffer_out_ = true;
    return AudioResult::kOk;
  }

  AudioResult ReleaseRenderBuffer(std::uint32_t frames, std::uint32_t flags) override {
    PulseCore::Locked lock(*core_);
    if (!render_buffer_out_) return AudioResult::kBufferError;
    if (frames > reserved_frames_) return AudioResult::kInvalidArgument;
    // The buffer is handed back before the usability check, so a stream that failed meanwhile does
    // not leave it stuck as held.
    render_buffer_out_ = false;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    if (frames == 0) return AudioResult::kOk;
    const std::size_t bytes = static_cast<std::size_t>(frames) * frame_bytes_;
    if ((flags & kBufferSilent) != 0) {
      std::memset(scratch_.data(), format_.bits_per_sample == 8 ? 0x80 : 0, bytes);
    }
    // With no free callback the library copies the data, so scratch_ can be reused right away.
    // Relative seek appends after the data already written.
    if (pa_stream_write(stream_, scratch_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return core_->LastErrorLocked();
    }
    return AudioResult::kOk;
  }

  // The clock counts in frames, so its frequency is the sample rate.
  AudioResult GetClockFrequency(std::uint64_t* frequency) override {
    PulseCore::Locked lock(*core_);
    if (frequency == nullptr) return AudioResult::kInvalidArgument;
    if (stream_ == nullptr) return AudioResult::kNotInitialized;
    *frequency = static_cast<std::uint64_t>(format_.sample_rate);
    return AudioResult::kOk;
  }

  AudioResult GetClockPosition(std::uint64_t* position, std::int64_t* time_100ns) override {
    PulseCore::Locked lock(*core_);
    if (position == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    pa_usec_t usec = 0;
    // Before the first timing update the server has played nothing yet.
    if (pa_stream_get_time(stream_, &usec) != 0) usec = 0;
    *position = static_cast<std::uint64_t>(usec) * static_cast<std::uint64_t>(format_.sample_rate) /
                PA_USEC_PER_SEC;
    if (time_100ns != nullptr) *time_100ns = MonotonicNow100ns();
    return AudioResult::kOk;
  }

  // Main loop side ---------------------------------------------------------

  const std::string& endpoint_id() const { return node_.name; }
  bool capture() const { return capture_; }
  // Index of the sink input or source output on the server. PA_INVALID_INDEX before Initialize, so
  // it never matches a subscription event.
  std::uint32_t ServerIndexLocked() const {
    return stream_ != nullptr ? pa_stream_get_index(stream_) : PA_INVALID_INDEX;
  }

  // Pushes the session's volume, equal on every channel, and its mute to the server stream. Each
  // operation is awaited in turn and its result ignored. Because it waits, it must run with the
  // lock held and off the main loop thread.
  void ApplySessionLocked() {
    if (stream_ == nullptr) return;
    const PulseCore::SessionSettings& settings = core_->SessionLocked(node_.name);
    pa_cvolume volume;
    pa_cvolume_set(&volume, static_cast<std::uint8_t>(format_.channels),
                   ScalarToVolume(settings.volume));
    const std::uint32_t index = pa_stream_get_index(stream_);
    pa_context* context = core_->context();
    pa_operation* op;
    if (capture_) {
      op = pa_context_set_source_output_volume(context, index, &volume, nullptr, nullptr);
      core_->AwaitLocked(op);
      op = pa_context_set_source_output_mute(context, index, settings.muted, nullptr, nullptr);
    } else {
      op = pa_context_set_sink_input_volume(context, index, &volume, nullptr, nullptr);
      core_->AwaitLocked(op);
      op = pa_context_set_sink_input_mute(context, index, settings.muted, nullptr, nullptr);
    }
    core_->AwaitLocked(op);
  }

 private:
  // A stream that failed after becoming ready reports kServiceUnavailable when the whole
  // connection went down, and kDeviceInvalidated when only its device went away.
  AudioResult UsableLocked() {
    if (stream_ == nullptr) return AudioResult::kNotInitialized;
    if (failed_)
      return lost_reason_ == DisconnectReason::kServerShutdown ? AudioResult::kServiceUnavailable
                                                               : AudioResult::kDeviceInvalidated;
    return AudioResult::kOk;
  }

  // Writable bytes in whole frames, capped at the buffer size so padding cannot go negative.
  std::uint32_t FreeFramesLocked(std::size_t writable) const {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(writable / frame_bytes_, buffer_frames_));
  }

  AudioResult PeekLocked() {
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    if (!capture_) return AudioResult::kWrongEndpointType;
    // An unreleased peek is reused; peeking again would skip it.
    if (peeked_) return AudioResult::kOk;
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return core_->LastErrorLocked();
    if (bytes == 0) return AudioResult::kOk;
    // A fragment smaller than one frame is given back at once and nothing is reported.
    if (bytes < frame_bytes_) {
      // Less than a frame cannot be handed out; it is dropped.
      pa_stream_drop(stream_);
      return AudioResult::kOk;
    }
    peeked_ = true;
    peek_data_ = data;
    // The fragment is cut down to whole frames. For example, 1003 bytes with 8-byte frames gives
    // 1000 bytes (125 frames); the 3 leftover bytes go with the fragment when it is dropped.
    peek_bytes_ = bytes - bytes % frame_bytes_;
    return AudioResult::kOk;
  }

  // Hands the fragment back to the server and clears the peek state, including the pointer that
  // was valid only until this drop.
  void DropPeekLocked() {
    pa_stream_drop(stream_);
    peeked_ = false;
    peek_data_ = nullptr;
    peek_bytes_ = 0;
  }

  void SignalLocked() {
    if (event_ != nullptr) event_->Set();
  }

  void StopTimerLocked() {
    if (timer_ == nullptr) return;
    pa_threaded_mainloop_get_api(core_->mainloop())->time_free(timer_);
    timer_ = nullptr;
  }

  // All stream and timer callbacks run on the main loop thread, which holds the lock, so they may
  // touch Locked state directly.
  static void DataCb(pa_stream*, std::size_t, void* data) {
    static_cast<PulseStream*>(data)->SignalLocked();
  }

  static void NotifyCb(pa_stream*, void* data) { static_cast<PulseStream*>(data)->SignalLocked(); }

  static void OverflowCb(pa_stream*, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->overflowed_ = true;
    self->SignalLocked();
  }

  // Re-arms itself every 10 ms until StopTimerLocked frees it.
  static void PeriodCb(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->SignalLocked();
    pa_context_rttime_restart(pa_stream_get_context(self->stream_), event,
                              pa_rtclock_now() + kPeriodUs);
  }

  // ready_ confines failure handling to streams that have been connected. A failure during
  // Initialize is handled by Initialize itself, and closing_ suppresses the handling during
  // destruction.
  static void StateCb(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) self->ready_ = true;
    if (!PA_STREAM_IS_GOOD(state) && self->ready_ && !self->closing_ && !self->failed_) {
      // With PA_STREAM_DONT_MOVE the server ends the stream when its sink or
      // source goes away; a connection that ends takes every stream with it.
      self->failed_ = true;
      pa_context* context = pa_stream_get_context(stream);
      // If the context is still ready, only the device went away. Otherwise the connection took
      // every stream with it.
      self->lost_reason_ = pa_context_get_state(context) == PA_CONTEXT_READY
                               ? DisconnectReason::kDeviceRemoved
                               : DisconnectReason::kServerShutdown;
      self->StopTimerLocked();
      self->started_ = false;
      PulseCore::SessionSettings& session = self->core_->SessionLocked(self->node_.name);
      // session.lost is shared by all streams of an endpoint, so only the first stream to fail
      // reports the disconnect. Initialize clears it again.
      if (!self->loopback_ && !session.lost) {
        session.lost = true;
        self->core_->NotifySessionDisconnected(self->node_.name, self->lost_reason_);
      }
      // Wakes a client waiting on the event, so its next call sees the error.
      self->SignalLocked();
    }
    // Always wakes the wait loop in Initialize, whatever the state.
    pa_threaded_mainloop_signal(self->core_->mainloop(), 0);
  }

  std::shared_ptr<PulseCore> core_;
  const Node node_;
  pa_stream* stream_ = nullptr;
  AudioFormat format_;
  // Set from BlockAlign at Initialize. It starts at 1 so divisions before then do not divide by
  // zero.
  std::uint32_t frame_bytes_ = 1;
  // Buffer size in frames as granted by the server; for capture without an asked duration it is at
  // most one second.
  std::uint32_t buffer_frames_ = 0;
  bool capture_ = false;
  bool loopback_ = false;
  bool ready_ = false;
  bool started_ = false;
  bool failed_ = false;
  bool closing_ = false;
  // Read only while failed_ is set.
  DisconnectReason lost_reason_ = DisconnectReason::kDeviceRemoved;
  Event* event_ = nullptr;
  pa_time_event* timer_ = nullptr;
  // Capture: the fragment peeked and not yet dropped.
  bool peeked_ = false;
  const void* peek_data_ = nullptr;
  std::size_t peek_bytes_ = 0;
  bool overflowed_ = false;
  // Frames released through ReleaseCaptureBuffer. It is used as the device position.
  std::uint64_t frames_read_ = 0;
  // Silence handed out for holes in the capture data. It lives until the next packet.
  std::vector<std::uint8_t> zeros_;
  // Render: the buffer handed out by GetRenderBuffer.
  std::vector<std::uint8_t> scratch_;
  // Frames granted by the last GetRenderBuffer. It is the upper limit for ReleaseRenderBuffer.
  std::uint32_t reserved_frames_ = 0;
  bool render_buffer_out_ = false;
};

void PulseCore::OnSubscription(pa_subscription_event_type_t type, std::uint32_t index) {
  // The event word holds the facility (what changed) and the kind (new, change or remove).
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  pa_operation* op = nullptr;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      // A removed node can no longer be queried, so it is handled from the model directly. New and
      // changed nodes are queried by index, and the answer arrives in OnNodeInfo.
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        OnNodeRemoved(sinks_, index);
      } else {
        op = pa_context_get_sink_info_by_index(context_, index, &NodeEventSinkCb, this);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        OnNodeRemoved(sources_, index);
      } else {
        op = pa_context_get_source_info_by_index(context_, index, &NodeEventSourceCb, this);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      op = pa_context_get_server_info(context_, &ServerEventCb, this);
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: {
      // Only volume or mute changes on this process's own streams are followed; other clients'
      // streams are ignored.
      if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) break;
      const bool capture = facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT;
      for (PulseStream* stream : streams_) {
        if (stream->capture() != capture || stream->ServerIndexLocked() != index) continue;
        op = capture
                 ? pa_context_get_source_output_info(context_, index, &SourceOutputEventCb, this)
                 : pa_context_get_sink_input_info(context_, index, &SinkInputEventCb, this);
        // Server indexes are unique per facility, so the first match is the only one.
        break;
      }
      break;
    }
    default:
      break;
  }
  // This runs on the loop thread, where waiting would block the loop itself. The operation is
  // released right away, and its callback still runs when the answer arrives.
  if (op != nullptr) pa_operation_unref(op);
}

// Turns a server-side volume or mute change on one of this process's streams into a session volume
// notification.
void PulseCore::OnStreamVolume(std::uint32_t index, bool capture, const pa_cvolume& volume,
                               bool muted) {
  for (PulseStream* stream : streams_) {
    if (stream->capture() != capture || stream->ServerIndexLocked() != index) continue;
    SessionSettings& settings = sessions_[stream->endpoint_id()];
    const pa_volume_t now = pa_cvolume_max(&volume);
    // Skips the echo of ApplySessionLocked. That function set every channel to
    // ScalarToVolume(settings.volume), so for a session at 0.3 the event reports 19661 and
    // compares equal. An outside change to 32768 instead stores 0.5 and notifies.
    if (now == ScalarToVolume(settings.volume) && muted == settings.muted) return;
    settings.volume = VolumeToScalar(now);
    settings.muted = muted;
    NotifySessionVolume(stream->endpoint_id(), settings);
    return;
  }
}

class PulseEndpointVolume final : public EndpointVolume {
 public:
  PulseEndpointVolume(std::shared_ptr<PulseCore> core, Node node)
      : core_(std::move(core)), node_(std::move(node)) {}

  // Reads the current volume from the server on each call instead of from the model.
  AudioResult GetMasterVolume(float* scalar) override {
    if (scalar == nullptr) return AudioResult::kInvalidArgument;
    PulseCore::Locked lock(*core_);
    NodeQuery query;
    AudioResult result = QueryLocked(&query);
    if (result == AudioResult::kOk) *scalar = VolumeToScalar(pa_cvolume_max(&query.volume));
    return result;
  }

  AudioResult SetMasterVolume(float scalar) override {
    PulseCore::Locked lock(*core_);
    NodeQuery query;
    AudioResult result = QueryLocked(&query);
    if (result != AudioResult::kOk) return result;
    // The current per-channel volume is read first, so the new level keeps the existing balance.
    const pa_cvolume volume = ScaledVolume(query.volume, scalar);
    SuccessQuery done;
    pa_operation* op = node_.flow == Flow::kRender
                           ? pa_context_set_sink_volume_by_name(
                                 core_->context(), node_.name.c_str(), &volume, &SuccessCb, &done)
                           : pa_context_set_source_volume_by_name(
                                 core_->context(), node_.name.c_str(), &volume, &SuccessCb, &done);
    return Finish(op, done);
  }

  AudioResult GetMute(bool* muted) override {
    if (muted == nullptr) return AudioResult::kInvalidArgument;
    PulseCore::Locked lock(*core_);
    NodeQuery query;
    AudioResult result = QueryLocked(&query);
    if (result == AudioResult::kOk) *muted = query.node.muted;
    return result;
  }

  AudioResult SetMute(bool muted) override {
    PulseCore::Locked lock(*core_);
    // Unlike SetMasterVolume, there is no lookup first. A missing node is reported through the set
    // operation's error.
    AudioResult result = core_->EnsureConnectedLocked();
    if (result != AudioResult::kOk) return result;
    SuccessQuery done;
    pa_operation* op = node_.flow == Flow::kRender
                           ? pa_context_set_sink_mute_by_name(core_->context(), node_.name.c_str(),
                                                              muted, &SuccessCb, &done)
                           : pa_context_set_source_mute_by_name(
                                 core_->context(), node_.name.c_str(), muted, &SuccessCb, &done);
    return Finish(op, done);
  }

  AudioResult RegisterListener(VolumeListener* listener) override {
    if (listener == nullptr) return AudioResult::kInvalidArgument;
    // Registration is kept even if connecting fails. Notifications start once a later call
    // connects and the subscription is active.
    core_->notifier().Register(VolumeTopic(node_.name), listener);
    // Changes reach listeners through the subscription of a live connection.
    PulseCore::Locked lock(*core_);
    return core_->EnsureConnectedLocked();
  }

  AudioResult UnregisterListener(VolumeListener* listener) override {
    if (listener == nullptr) return AudioResult::kInvalidArgument;
    core_->notifier().Unregister(VolumeTopic(node_.name), listener);
    return AudioResult::kOk;
  }

 private:
  AudioResult QueryLocked(NodeQuery* query) {
    AudioResult result = core_->EnsureConnectedLocked();
    if (result != AudioResult::kOk) return result;
    result = core_->QueryNodeLocked(node_.name, node_.flow, query);
    // For an object that already exists, a node that has vanished means the device is gone rather
    // than unknown.
    return result == AudioResult::kNotFound ? AudioResult::kDeviceInvalidated : result;
  }

  // The op not being run or being cancelled means the connection is lost. A server refusal is
  // mapped from errno, and a missing node becomes kDeviceInvalidated.
  AudioResult Finish(pa_operation* op, const SuccessQuery& done) {
    if (!core_->AwaitLocked(op)) return AudioResult::kServiceUnavailable;
    if (done.success) return AudioResult::kOk;
    const AudioResult error = core_->LastErrorLocked();
    return error == AudioResult::kNotFound ? AudioResult::kDeviceInvalidated : error;
  }

  std::shared_ptr<PulseCore> core_;
  const Node node_;
};

// Volume and mute are process-local settings keyed by the endpoint name. The setters store them
// and push them to every open stream of that endpoint.
class PulseSession final : public AudioSession {
 public:
  PulseSession(std::shared_ptr<PulseCore> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {}

  AudioResult GetVolume(float* scalar) override {
    if (scalar == nullptr) return AudioResult::kInvalidArgument;
    PulseCore::Locked lock(*core_);
    *scalar = core_->SessionLocked(id_).volume;
    return AudioResult::kOk;
  }

  AudioResult SetVolume(float scalar) override {
    PulseCore::Locked lock(*core_);
    PulseCore::SessionSettings& settings = core_->SessionLocked(id_);
    // Stored clamped to [0, 1], so GetVolume returns the clamped value.
    settings.volume = std::clamp(scalar, 0.0f, 1.0f);
    return ApplyLocked(settings);
  }

  AudioResult GetMute(bool* muted) override {
    if (muted == nullptr) return AudioResult::kInvalidArgument;
    PulseCore::Locked lock(*core_);
    *muted = core_->SessionLocked(id_).muted;
    return AudioResult::kOk;
  }

  AudioResult SetMute(bool muted) override {
    PulseCore::Locked lock(*core_);
    PulseCore::SessionSettings& settings = core_->SessionLocked(id_);
    settings.muted = muted;
    return ApplyLocked(settings);
  }

  AudioResult RegisterListener(SessionListener* listener) override {
    if (listener == nullptr) return AudioResult::kInvalidArgument;
    core_->notifier().Register(SessionTopic(id_), listener);
    return AudioResult::kOk;
  }

  AudioResult UnregisterListener(SessionListener* listener) override {
    if (listener == nullptr) return AudioResult::kInvalidArgument;
    core_->notifier().Unregister(SessionTopic(id_), listener);
    return AudioResult::kOk;
  }

 private:
  // Applies the settings to every registered stream of this endpoint and notifies listeners of the
  // change even when no stream is open. The result is always kOk, because failures while applying
  // are not reported.
  AudioResult ApplyLocked(const PulseCore::SessionSettings& settings) {
    for (PulseStream* stream : core_->StreamsLocked()) {
      if (stream->endpoint_id() == id_) stream->ApplySessionLocked();
    }
    core_->NotifySessionVolume(id_, settings);
    return AudioResult::kOk;
  }

  std::shared_ptr<PulseCore> core_;
  const std::string id_;
};

class PulseAudioBackend final : public AudioBackend {
 public:
  explicit PulseAudioBackend(const std::string& server)
      : core_(std::make_shared<PulseCore>(server)) {}

  ~PulseAudioBackend() override {
    // Listeners may still be queued; the core (and its notifier) goes with
    // the last object made from it.
  }

  // Every listed endpoint is reported as active, since the server only lists nodes that exist.
  AudioResult EnumerateEndpoints(Flow flow, std::vector<Endpoint>* out) override {
    if (out == nullptr) return AudioResult::kInvalidArgument;
    PulseCore::Locked lock(*core_);
    AudioResult result = core_->EnsureConnectedLocked();
    if (result != AudioResult::kOk) return result;
    std::vector<Node> nodes;
    result = core_->ListLocked(flow, &nodes);
    if (result != AudioResult::kOk) return result;
    out->clear();
    for (const Node& node : nodes) out->push_back(node.ToEndpoint());
    return AudioResult::kOk;
  }

  // The role is ignored: the server has one default per flow.
  AudioResult GetDefaultEndpoint(Flow flow, Role /*role*/, Endpoint* out) override {
    if (out == nullptr) return AudioResult::kInvalidArgument;
    PulseCore::Locked lock(*core_);
    AudioResult result = core_->EnsureConnectedLocked();
    if (result != AudioResult::kOk) return result;
    ServerQuery server;
    result = core_->ServerDefaultsLocked(&server);
    if (result != AudioResult::kOk) return result;
    std::string id = server.default_sink;
    if (flow == Flow::kCapture) {
      std::vector<Node> sources;
      result = core_->ListLocked(Flow::kCapture, &sources);
      if (result != AudioResult::kOk) return result;
      id = PulseCore::CaptureDefault(server.default_source, sources);
    }
    // No default and no real source means there is no default to give.
    if (id.empty()) return AudioResult::kNotFound;
    NodeQuery query;
    // Reads the node back, so the endpoint carries its description and a default that has vanished
    // gives kNotFound.
    result = core_->QueryNodeLocked(id, flow, &query);
    if (result == AudioResult::kOk) *out = query.node.ToEndpoint();
    return result;
  }

  AudioResult GetEndpoint(const std::string& id, Endpoint* out) override {
    if (out == nullptr) return AudioResult::kInvalidArgument;
    PulseCore::Locked lock(*core_);
    Node node;
    AudioResult result = core_->LookupLocked(id, &node);
    if (result == AudioResult::kOk) *out = node.ToEndpoint();
    return result;
  }

  void RegisterEndpointListener(EndpointListener* listener) override {
    core_->notifier().Register(kTopicEndpoints, listener);
    PulseCore::Locked lock(*core_);
    // Connecting here starts the subscription that produces endpoint events. A connection failure
    // is not reported to the caller.
    core_->EnsureConnectedLocked();
  }

  void UnregisterEndpointListener(EndpointListener* listener) override {
    core_->notifier().Unregister(kTopicEndpoints, listener);
  }

  // Only checks that the endpoint exists. The server stream is made at Initialize.
  AudioResult ActivateStream(const std::string& id, std::unique_ptr<AudioStream>* out) override {
    if (out == nullptr) return AudioResult::kInvalidArgument;
    Node node;
    AudioResult result = Lookup(id, &node);
    if (result == AudioResult::kOk) *out = std::make_unique<PulseStream>(core_, std::move(node));
    return result;
  }

  AudioResult ActivateEndpointVolume(const std::string& id,
                                     std::unique_ptr<EndpointVolume>* out) override {
    if (out == nullptr) return AudioResult::kInvalidArgument;
    Node node;
    AudioResult result = Lookup(id, &node);
    if (result == AudioResult::kOk) {
      *out = std::make_unique<PulseEndpointVolume>(core_, std::move(node));
    }
    return result;
  }

  AudioResult ActivateSession(const std::string& id, std::unique_ptr<AudioSession>* out) override {
    if (out == nullptr) return AudioResult::kInvalidArgument;
    Node node;
    AudioResult result = Lookup(id, &node);
    // The session is keyed by the resolved node name, the same key the streams use.
    if (result == AudioResult::kOk) *out = std::make_unique<PulseSession>(core_, node.name);
    return result;
  }

  std::int64_t Now100ns() override { return MonotonicNow100ns(); }

  void WaitMs(std::uint32_t ms) override {
    // Nothing else holds `pause`, so the wait ends only when `ms` runs out.
    Event pause(false, false);
    pause.Wait(ms);
  }

 private:
  AudioResult Lookup(const std::string& id, Node* node) {
    PulseCore::Locked lock(*core_);
    return core_->LookupLocked(id, node);
  }

  std::shared_ptr<PulseCore> core_;
};

}  // namespace

// An empty `server` connects to the library's default server. A main loop that could not start
// shows up later as kServiceUnavailable from each call that needs a connection.
std::unique_ptr<AudioBackend> CreatePulseAudioBackend(const std::string& server) {
  return std::make_unique<PulseAudioBackend>(server);
}

}  // namespace vexo::platform::audio
