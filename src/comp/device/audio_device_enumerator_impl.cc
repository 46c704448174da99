/*
 * Implements the enumerator on top of the platform audio backend. GetDeviceList enumerates a
 * flow's endpoints, drops unusable ones (and, in device manager mode 3, excluded ones), moves the
 * default first and keeps heap copies in the flow's list under the list lock. Its first call also
 * registers a CMMNotificationClient, whose device events reach the stored callbacks through
 * OnDeviceState and OnDefaultDevice. Volume and mute calls go through WithCached, which, under the
 * flow's lock, resolves an endpoint volume or render session from a per-flow cache keyed by
 * endpoint id. SetAudioVolumeNotify pins that cache and registers listener objects that feed
 * DispatchVolume, which passes percentages to the user's callback.
 */
#include "comp/device/audio_device_enumerator_impl.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"
#include "comp/device/device_backend.h"
#include "comp/device/device_strings.h"

namespace AVE {

using vexo::platform::audio::AudioResult;
using vexo::platform::audio::Endpoint;
using vexo::platform::audio::EndpointState;
using vexo::platform::audio::Flow;
using vexo::platform::audio::Role;
using vexo::platform::audio::Succeeded;

namespace {

// Flow codes of the public interface; they are cast straight to the backend's Flow, so the two
// numberings must stay equal.
constexpr int kRender = 0;
constexpr int kCapture = 1;

// Friendly-name prefixes left out of the lists in device manager mode 3.
const char* const kCaptureExclusions[] = {"Line In",  "DigitalIn",  "Stereo Mix",
                                          "线路输入", "立体声混音", "立體聲混音"};
// Both tables are matched only against the start of an endpoint's friendly name, and only when
// mode_ is 3.
const char* const kRenderExclusions[] = {"Realtek Digital Output"};

// Byte-wise, case-sensitive prefix test, so UTF-8 prefixes match only identical byte sequences.
// Example: "Stereo Mix (HD Audio)" with prefix "Stereo Mix" gives true; "stereo mix" gives false.
bool StartsWith(const std::string& name, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return name.size() >= length && name.compare(0, length, prefix) == 0;
}

// Keeps 0 and 1 and folds every other value into 2, as the callback types promise; for example -1
// or 7 both become 2.
int MapFlow(int flow) { return flow == kRender || flow == kCapture ? flow : 2; }

// Used only for the state-change log line; a value outside the four enumerators falls through to
// the question marks.
const char* StateText(EndpointState state) {
  switch (state) {
    case EndpointState::kActive:
      return "ACTIVE";
    case EndpointState::kDisabled:
      return "DISABLED";
    case EndpointState::kNotPresent:
      return "NOTPRESENT";
    case EndpointState::kUnplugged:
      return "UNPLUGGED";
  }
  return "?????";
}

}  // namespace

// Truncates toward zero, so 0.5 gives 50 and 0.999 gives 99. A scalar a hair below an exact
// percent drops one point.
int VolumeScalarToPercent(float scalar) { return static_cast<int>(scalar * 100.0f); }

// Adds half a percent in double before truncating, so notifications round to the nearest percent:
// 0.494 gives 49.9 then 49, and 0.496 gives 50.1 then 50.
int VolumeScalarToNotifiedPercent(float scalar) {
  return static_cast<int>((static_cast<double>(scalar) + 0.005) * 100.0);
}

// Clamps first, so 150 becomes 1.0 and 37 becomes 0.37; being unsigned, no negative percent can
// arrive.
float VolumePercentToScalar(unsigned percent) {
  if (percent > 100) percent = 100;
  return static_cast<float>(percent) / 100.0f;
}

// Notification objects -------------------------------------------------------

CMMNotificationClient::CMMNotificationClient(CAudioDeviceEnumeratorImpl* owner) : owner_(owner) {}

// Fills name_ and flow_ for one endpoint, copying `known` when given and otherwise asking the
// backend by id. With an empty id or a failed query, flow_ keeps whatever an earlier notification
// left there.
void CMMNotificationClient::LookUp(const std::string& id, const Endpoint* known) {
  Endpoint endpoint;
  bool found = known != nullptr;
  if (known != nullptr) {
    endpoint = *known;
  } else if (!id.empty()) {
    found = Succeeded(vexo::platform::audio::GetAudioBackend().GetEndpoint(id, &endpoint));
  }
  // flow_ is member state shared by all notifications, and it changes only on a successful lookup.
  if (found) flow_ = static_cast<int>(endpoint.flow);
  // An empty friendly name is logged and reported just like a failed lookup.
  name_ = found && !endpoint.name.empty() ? endpoint.name : "null device";
  LogPrint("[Info] device -- Device name: [%s] Endpoint ID string: [%s]\n, Device type: %d\n",
           name_.c_str(), id.empty() ? "null ID" : id.c_str(), flow_);
}

// Added and removed events only log. The owner hears about device changes only through
// OnEndpointStateChanged.
void CMMNotificationClient::OnEndpointAdded(const Endpoint& endpoint) {
  VEXO_DCHECK_RUN_ON(&notify_thread_);
  LookUp(endpoint.id, &endpoint);
  LogPrint("[Info] device -- Added device\n");
}

void CMMNotificationClient::OnEndpointRemoved(const Endpoint& endpoint) {
  VEXO_DCHECK_RUN_ON(&notify_thread_);
  LookUp(endpoint.id, &endpoint);
  LogPrint("[Info] device -- Removed device\n");
}

void CMMNotificationClient::OnEndpointStateChanged(const Endpoint& endpoint) {
  VEXO_DCHECK_RUN_ON(&notify_thread_);
  LookUp(endpoint.id, &endpoint);
  LogPrint("[Info] device -- New device state is DEVICE_STATE_%s (0x%8.8x)\n",
           StateText(endpoint.state), static_cast<unsigned>(endpoint.state));
  // Every state other than active counts as removed, so disabled, not-present and unplugged all
  // report true. flow_ here comes from the endpoint copied just above.
  owner_->OnDeviceState(flow_, endpoint.id, name_, endpoint.state != EndpointState::kActive);
}

// The id may be empty when the flow has no default. LookUp here serves only the log, because the
// flow and role passed to the owner are the ones given, not flow_.
void CMMNotificationClient::OnDefaultEndpointChanged(Flow flow, Role role, const std::string& id) {
  VEXO_DCHECK_RUN_ON(&notify_thread_);
  LookUp(id, nullptr);
  static const char* const kFlows[] = {"eRender", "eCapture"};
  static const char* const kRoles[] = {"eConsole", "eMultimedia", "eCommunications"};
  const int flow_code = static_cast<int>(flow);
  const int role_code = static_cast<int>(role);
  // Codes outside the two tables print as question marks rather than indexing past them.
  LogPrint("[Info] device -- New default device: flow = %s, role = %s\n",
           flow_code >= 0 && flow_code < 2 ? kFlows[flow_code] : "?????",
           role_code >= 0 && role_code < 3 ? kRoles[role_code] : "?????");
  // Raw codes are passed on; OnDefaultDevice maps out-of-range ones before the user sees them.
  owner_->OnDefaultDevice(flow_code, id, role_code);
}

CAudioEndpointVolumeNotify::CAudioEndpointVolumeNotify(CAudioDeviceEnumeratorImpl* owner, int flow)
    : owner_(owner), flow_(flow) {}

// Source 0: the endpoint's master volume for the flow fixed at construction.
void CAudioEndpointVolumeNotify::OnVolumeNotify(float scalar, bool muted) {
  owner_->DispatchVolume(flow_, 0, scalar, muted);
}

CAudioEnumSessionEvents::CAudioEnumSessionEvents(CAudioDeviceEnumeratorImpl* owner)
    : owner_(owner) {}

// Session state and disconnect events are accepted and ignored; only volume changes are forwarded.
void CAudioEnumSessionEvents::OnSessionStateChanged(vexo::platform::audio::SessionState) {}

void CAudioEnumSessionEvents::OnSessionDisconnected(vexo::platform::audio::DisconnectReason) {}

// Source 1: session listeners are only registered for render, so the flow is always render.
void CAudioEnumSessionEvents::OnSimpleVolumeChanged(float volume, bool muted) {
  owner_->DispatchVolume(kRender, 1, volume, muted);
}

// Enumerator -----------------------------------------------------------------

void CAudioDeviceEnumeratorImpl::List::Clear() {
  // Releases every id and name string. Pointers an earlier GetDeviceList handed out become invalid
  // here.
  for (AudioDeviceInfo& entry : entries) {
    SafeFree(entry.id);
    SafeFree(entry.name);
  }
  entries.clear();
}

// mode_ must be read before the enumerations below, because it decides the filtering. Capture is
// enumerated before render; the results are discarded, so a failure just leaves that flow's list
// empty. The first call also registers the endpoint listener.
CAudioDeviceEnumeratorImpl::CAudioDeviceEnumeratorImpl() {
  mode_ = CEngineConfig::Instance()->GetInt("device_mgr_mode", 1);
  AudioDeviceInfo* list = nullptr;
  int count = 0;
  GetDeviceList(kCapture, &list, &count);
  GetDeviceList(kRender, &list, &count);
}

CAudioDeviceEnumeratorImpl::~CAudioDeviceEnumeratorImpl() {
  {
    // The lists are freed under the list lock so no concurrent GetDeviceList or GetDefaultDeviceId
    // reads them mid-free.
    CAutoLock lock(&list_lock_);
    capture_list_.Clear();
    render_list_.Clear();
  }
  // client_ is non-null only if some GetDeviceList got past the flow check, which is why the
  // unregister is conditional.
  if (client_ != nullptr) EnsureBackend().UnregisterEndpointListener(client_.get());
  // Each Stop call moves its cache out and unregisters any volume and session listeners, then
  // releases the cached objects.
  StopCaptureNotify();
  StopRenderNotify();
}

// Resolves the backend once and caches the pointer. The release store pairs with the acquire load,
// so a thread that sees the pointer sees it fully set.
CAudioDeviceEnumeratorImpl::Backend& CAudioDeviceEnumeratorImpl::EnsureBackend() {
  Backend* backend = backend_.load(std::memory_order_acquire);
  if (backend == nullptr) {
    backend = &vexo::platform::audio::GetAudioBackend();
    backend_.store(backend, std::memory_order_release);
  }
  return *backend;
}

// Outputs are reset first, so every failure path leaves a null array and count 0.
int CAudioDeviceEnumeratorImpl::GetDeviceList(int flow, AudioDeviceInfo** list, int* count) {
  if (list != nullptr) *list = nullptr;
  if (count != nullptr) *count = 0;
  if (flow != kRender && flow != kCapture) return -1;
  CAutoLock lock(&list_lock_);
  const char* const* exclusions = nullptr;
  std::size_t exclusion_count = 0;
  // Outside mode 3, exclusion_count stays 0 and the prefix loop below never runs.
  if (mode_ == 3) {
    exclusions = flow == kCapture ? kCaptureExclusions : kRenderExclusions;
    exclusion_count =
        flow == kCapture ? std::size(kCaptureExclusions) : std::size(kRenderExclusions);
  }
  List& target = flow == kCapture ? capture_list_ : render_list_;
  // Cleared before enumerating, so a failure below leaves this flow's list empty rather than
  // stale.
  target.Clear();

  Backend& backend = EnsureBackend();
  // The endpoint listener is created and registered once, under the list lock, by whichever call
  // comes first.
  if (client_ == nullptr) {
    client_ = std::make_unique<CMMNotificationClient>(this);
    backend.RegisterEndpointListener(client_.get());
  }
  std::vector<Endpoint> endpoints;
  AudioResult result = backend.EnumerateEndpoints(static_cast<Flow>(flow), &endpoints);
  if (!Succeeded(result)) {
    LogPrint("[ERROR] AudioDeviceEnum -- cannot get DeviceCollection 0x%8x.\n", ResultCode(result));
    return -1;
  }
  // No endpoints is a success with a null array and count 0.
  if (endpoints.empty()) return 0;

  Endpoint default_endpoint;
  // Tries the console default, then the communications default, stopping at the first success.
  // `result` keeps the last attempt's outcome, which default_failed reads below.
  for (Role role : {Role::kConsole, Role::kCommunications}) {
    result = backend.GetDefaultEndpoint(static_cast<Flow>(flow), role, &default_endpoint);
    if (Succeeded(result)) break;
    LogPrint("[ERROR] AudioDeviceEnum -- GetDefaultDevice error 0x%8x.\n", ResultCode(result));
  }
  const bool default_failed = !Succeeded(result);
  // With no default, default_id is empty. Endpoints with empty ids are never kept, so it matches
  // nothing.
  const std::string default_id = default_failed ? std::string() : default_endpoint.id;

  std::vector<const Endpoint*> kept;
  std::vector<const Endpoint*> put_aside;
  int default_position = -1;
  for (const Endpoint& endpoint : endpoints) {
    bool excluded = false;
    for (std::size_t i = 0; i < exclusion_count && !excluded; ++i) {
      excluded = StartsWith(endpoint.name, exclusions[i]);
    }
    // An endpoint is kept only with a non-empty id and name and no matching exclusion prefix.
    // default_position is its index among the kept entries, not among all endpoints.
    if (!endpoint.id.empty() && !endpoint.name.empty() && !excluded) {
      if (endpoint.id == default_id) default_position = static_cast<int>(kept.size());
      kept.push_back(&endpoint);
      continue;
    }
    LogPrint("[INFO] AudioDeviceEnum -- remove device |%s|%s|\n", endpoint.id.c_str(),
             endpoint.name.c_str());
    // Only the first two rejected endpoints, in enumeration order, are remembered as a fallback.
    if (put_aside.size() < 2) put_aside.push_back(&endpoint);
  }
  if (!kept.empty()) {
    if (default_position < 0) {
      LogPrint("[INFO] AudioDeviceEnum -- default device is blacklisted.\n");
    } else {
      // A swap, not a rotation: kept [A, B, C] with default C becomes [C, B, A]. Only the first
      // and the default's slot change.
      std::swap(kept[0], kept[static_cast<std::size_t>(default_position)]);
    }
  } else {
    LogPrint("[INFO] AudioDeviceEnum -- add device in black list:%d.\n",
             static_cast<int>(put_aside.size()));
    // When everything was filtered out, up to two rejected endpoints with ids are listed instead,
    // empty names included, with no default reordering. For example, in mode 3 a capture flow
    // whose only endpoint is named "Stereo Mix" still lists it.
    for (const Endpoint* endpoint : put_aside) {
      if (!endpoint->id.empty()) kept.push_back(endpoint);
    }
  }
  // A failed default lookup fails the whole call after filtering, leaving the list empty and the
  // outputs null and 0, even though endpoints exist.
  if (default_failed) return -1;

  for (const Endpoint* endpoint : kept) {
    // The heap copies belong to target and are freed by the next Clear of this flow.
    target.entries.push_back(AudioDeviceInfo{CopyToHeap(endpoint->id), CopyToHeap(endpoint->name)});
    LogPrint("[Info] AudioDeviceEnum -- |%s|%s|%s|\n", flow == kCapture ? "cap" : "rnd",
             endpoint->id.c_str(), endpoint->name.c_str());
  }
  // Points into the vector owned by the list, valid until that flow's list is next cleared.
  if (list != nullptr) *list = target.entries.empty() ? nullptr : target.entries.data();
  if (count != nullptr) *count = static_cast<int>(target.entries.size());
  return 0;
}

int CAudioDeviceEnumeratorImpl::SetDeviceCallbacks(DeviceStateCallback state_callback,
                                                   DefaultDeviceCallback default_callback) {
  // Two separate atomic stores, so a notification arriving between them can see the new state
  // callback with the old default callback.
  state_callback_.store(state_callback);
  default_callback_.store(default_callback);
  return 0;
}

// With an explicit id, the endpoint is looked up by id whatever its flow; `flow` serves only the
// default lookup and the log. A null id tries the console default, then communications.
AudioResult CAudioDeviceEnumeratorImpl::LookUp(int flow, const char* device_id, Endpoint* out) {
  Backend& backend = EnsureBackend();
  AudioResult result;
  if (device_id != nullptr) {
    result = backend.GetEndpoint(device_id, out);
  } else {
    result = backend.GetDefaultEndpoint(static_cast<Flow>(flow), Role::kConsole, out);
    if (!Succeeded(result)) {
      result = backend.GetDefaultEndpoint(static_cast<Flow>(flow), Role::kCommunications, out);
    }
  }
  if (!Succeeded(result)) {
    LogPrint("[ERROR] AudioDeviceEnum -- GetDevice failed: %d 0x%X [%s].\n", flow,
             ResultCode(result), device_id != nullptr ? device_id : "");
  }
  return result;
}

// The caller holds capture_lock_. The cache is reused only for an explicit id equal to the cached
// one, so a null id always resolves the current default anew.
CAudioDeviceEnumeratorImpl::EndpointVolume* CAudioDeviceEnumeratorImpl::CaptureVolumeLocked(
    const char* device_id, std::unique_ptr<EndpointVolume>* fresh) {
  if (!capture_.id.empty() && device_id != nullptr && capture_.id == device_id &&
      capture_.volume != nullptr) {
    return capture_.volume.get();
  }
  Endpoint endpoint;
  if (!Succeeded(LookUp(kCapture, device_id, &endpoint))) return nullptr;
  std::unique_ptr<EndpointVolume> volume;
  const AudioResult result = EnsureBackend().ActivateEndpointVolume(endpoint.id, &volume);
  if (!Succeeded(result)) {
    LogPrint("[ERROR] AudioDeviceEnum -- GetCapEndpointVolume init failed: 0x%X [%s].\n",
             ResultCode(result), device_id != nullptr ? device_id : "");
    return nullptr;
  }
  // While notification is bound, a different device gets its own object through `fresh`; the
  // caller releases it when the call ends.
  if (capture_.pinned && !capture_.id.empty()) {
    // The notification stays bound to its device; this call uses its own.
    *fresh = std::move(volume);
    return fresh->get();
  }
  // Otherwise the new endpoint replaces the cache, dropping the previous volume object.
  capture_.id = endpoint.id;
  capture_.volume = std::move(volume);
  return capture_.volume.get();
}

// Like CaptureVolumeLocked, but the render cache holds a volume and a session for the same
// endpoint, so it is replaced only as a pair.
CAudioDeviceEnumeratorImpl::EndpointVolume* CAudioDeviceEnumeratorImpl::RenderVolumeLocked(
    const char* device_id, std::unique_ptr<EndpointVolume>* fresh) {
  if (!render_.id.empty() && device_id != nullptr && render_.id == device_id &&
      render_.volume != nullptr) {
    return render_.volume.get();
  }
  Endpoint endpoint;
  if (!Succeeded(LookUp(kRender, device_id, &endpoint))) return nullptr;
  std::unique_ptr<EndpointVolume> volume;
  AudioResult result = EnsureBackend().ActivateEndpointVolume(endpoint.id, &volume);
  if (!Succeeded(result)) {
    LogPrint("[ERROR] AudioDeviceEnum -- GetRndEndpointVolume init failed: 0x%X.\n",
             ResultCode(result));
    return nullptr;
  }
  if (render_.pinned && !render_.id.empty()) {
    *fresh = std::move(volume);
    return fresh->get();
  }
  // The old pair is dropped before the session is activated, so a session failure leaves an empty
  // cache with no id.
  render_.id.clear();
  render_.volume.reset();
  render_.session.reset();
  std::unique_ptr<AudioSession> session;
  result = EnsureBackend().ActivateSession(endpoint.id, &session);
  if (!Succeeded(result)) {
    // The cache stays empty, but the volume already obtained serves the call.
    LogPrint("[ERROR] AudioDeviceEnum -- GetRndEndpointVolume mgr init failed: 0x%X.\n",
             ResultCode(result));
    *fresh = std::move(volume);
    return fresh->get();
  }
  render_.id = endpoint.id;
  render_.volume = std::move(volume);
  render_.session = std::move(session);
  return render_.volume.get();
}

// Mirror of RenderVolumeLocked with the roles swapped: the session is what the call needs, and the
// volume is activated only to fill the pair.
CAudioDeviceEnumeratorImpl::AudioSession* CAudioDeviceEnumeratorImpl::RenderSessionLocked(
    const char* device_id, std::unique_ptr<AudioSession>* fresh) {
  if (!render_.id.empty() && device_id != nullptr && render_.id == device_id &&
      render_.session != nullptr) {
    return render_.session.get();
  }
  Endpoint endpoint;
  if (!Succeeded(LookUp(kRender, device_id, &endpoint))) return nullptr;
  std::unique_ptr<AudioSession> session;
  AudioResult result = EnsureBackend().ActivateSession(endpoint.id, &session);
  if (!Succeeded(result)) {
    LogPrint("[ERROR] AudioDeviceEnum -- GetRndSimpleVolume mgr init failed: 0x%x.\n",
             ResultCode(result));
    return nullptr;
  }
  if (render_.pinned && !render_.id.empty()) {
    *fresh = std::move(session);
    return fresh->get();
  }
  // As in RenderVolumeLocked, the old pair goes first, so a failed volume activation leaves the
  // cache empty while the session still serves the call.
  render_.id.clear();
  render_.volume.reset();
  render_.session.reset();
  std::unique_ptr<EndpointVolume> volume;
  result = EnsureBackend().ActivateEndpointVolume(endpoint.id, &volume);
  if (!Succeeded(result)) {
    LogPrint("[ERROR] AudioDeviceEnum -- GetRndSimpleVolume Endpoint init failed: 0x%x.\n",
             ResultCode(result));
    *fresh = std::move(session);
    return fresh->get();
  }
  render_.id = endpoint.id;
  render_.volume = std::move(volume);
  render_.session = std::move(session);
  return render_.session.get();
}

// The lock is held across both resolving and acting, so no other call of the same flow can replace
// the cached object in use. `fresh` owns any uncached object and releases it on return.
template <typename Object, typename Action>
int CAudioDeviceEnumeratorImpl::WithCached(CCritSec* lock, Resolver<Object> resolve,
                                           const char* device_id, const char* error,
                                           Action action) {
  CAutoLock guard(lock);
  std::unique_ptr<Object> fresh;
  Object* object = (this->*resolve)(device_id, &fresh);
  // Resolution failures are logged by LookUp or the resolver, so only -1 is returned here.
  if (object == nullptr) return -1;
  const AudioResult result = action(object);
  if (!Succeeded(result)) {
    // `error` is a format with one %X for the backend's code.
    LogPrint(error, ResultCode(result));
    return -1;
  }
  return 0;
}

// The output is written only after the backend call succeeds; a null output fails before any lock
// is taken.
int CAudioDeviceEnumeratorImpl::GetMicrophoneVolume(const char* device_id, int* volume) {
  if (volume == nullptr) return -1;
  float scalar = 0;
  if (WithCached(&capture_lock_, &CAudioDeviceEnumeratorImpl::CaptureVolumeLocked, device_id,
                 "[Error] AudioDeviceEnum -- cap GetMicrophoneVolume failed: 0x%X.\n",
                 [&](EndpointVolume* endpoint) { return endpoint->GetMasterVolume(&scalar); }) !=
      0) {
    return -1;
  }
  *volume = VolumeScalarToPercent(scalar);
  return 0;
}

int CAudioDeviceEnumeratorImpl::SetMicrophoneVolume(const char* device_id, unsigned volume) {
  return WithCached(&capture_lock_, &CAudioDeviceEnumeratorImpl::CaptureVolumeLocked, device_id,
                    "[Error] AudioDeviceEnum -- SetMicrophoneVolume failed: 0x%X.\n",
                    [&](EndpointVolume* endpoint) {
                      return endpoint->SetMasterVolume(VolumePercentToScalar(volume));
                    });
}

int CAudioDeviceEnumeratorImpl::GetSpeakerVolume(const char* device_id, int* volume) {
  if (volume == nullptr) return -1;
  float scalar = 0;
  if (WithCached(&render_lock_, &CAudioDeviceEnumeratorImpl::RenderVolumeLocked, device_id,
                 "[Error] AudioDeviceEnum -- GetSpeakerVolume failed: 0x%X.\n",
                 [&](EndpointVolume* endpoint) { return endpoint->GetMasterVolume(&scalar); }) !=
      0) {
    return -1;
  }
  *volume = VolumeScalarToPercent(scalar);
  return 0;
}

int CAudioDeviceEnumeratorImpl::SetSpeakerVolume(const char* device_id, unsigned volume) {
  return WithCached(&render_lock_, &CAudioDeviceEnumeratorImpl::RenderVolumeLocked, device_id,
                    "[Error] AudioDeviceEnum -- SetSpeakerVolume failed: 0x%X.\n",
                    [&](EndpointVolume* endpoint) {
                      return endpoint->SetMasterVolume(VolumePercentToScalar(volume));
                    });
}

// Simple variants act on this process's session on the render endpoint, not on the endpoint's
// master volume.
int CAudioDeviceEnumeratorImpl::GetSpeakerSimpleVolume(const char* device_id, int* volume) {
  if (volume == nullptr) return -1;
  float scalar = 0;
  if (WithCached(&render_lock_, &CAudioDeviceEnumeratorImpl::RenderSessionLocked, device_id,
                 "[Error] AudioDeviceEnum -- GetSpeakerSimpleVolume failed 0x%X.\n",
                 [&](AudioSession* session) { return session->GetVolume(&scalar); }) != 0) {
    return -1;
  }
  *volume = VolumeScalarToPercent(scalar);
  return 0;
}

int CAudioDeviceEnumeratorImpl::SetSpeakerSimpleVolume(const char* device_id, unsigned volume) {
  return WithCached(
      &render_lock_, &CAudioDeviceEnumeratorImpl::RenderSessionLocked, device_id,
      "[Error] AudioDeviceEnum -- SetSpeakerSimpleVolume failed 0x%X.\n",
      [&](AudioSession* session) { return session->SetVolume(VolumePercentToScalar(volume)); });
}

int CAudioDeviceEnumeratorImpl::GetSpeakerMute(const char* device_id, bool* mute) {
  if (mute == nullptr) return -1;
  bool muted = false;
  if (WithCached(&render_lock_, &CAudioDeviceEnumeratorImpl::RenderVolumeLocked, device_id,
                 "[Error] AudioDeviceEnum -- GetSpeakerMute failed 0x%X.\n",
                 [&](EndpointVolume* endpoint) { return endpoint->GetMute(&muted); }) != 0) {
    return -1;
  }
  LogPrint("[Info] AudioDeviceEnum -- GetSpeakerMute state:%d.\n", muted ? 1 : 0);
  *mute = muted;
  return 0;
}

int CAudioDeviceEnumeratorImpl::SetSpeakerMute(const char* device_id, bool mute) {
  return WithCached(&render_lock_, &CAudioDeviceEnumeratorImpl::RenderVolumeLocked, device_id,
                    "[Error] AudioDeviceEnum -- SetSpeakerMute failed 0x%X.\n",
                    [&](EndpointVolume* endpoint) { return endpoint->SetMute(mute); });
}

int CAudioDeviceEnumeratorImpl::GetSpeakerSimpleMute(const char* device_id, bool* mute) {
  if (mute == nullptr) return -1;
  bool muted = false;
  if (WithCached(&render_lock_, &CAudioDeviceEnumeratorImpl::RenderSessionLocked, device_id,
                 "[Error] AudioDeviceEnum -- GetSpeakerSimpleMute failed 0x%X.\n",
                 [&](AudioSession* session) { return session->GetMute(&muted); }) != 0) {
    return -1;
  }
  LogPrint("[Info] AudioDeviceEnum -- GetSpeakerSimpleMute state:%d.\n", muted ? 1 : 0);
  *mute = muted;
  return 0;
}

int CAudioDeviceEnumeratorImpl::SetSpeakerSimpleMute(const char* device_id, bool mute) {
  return WithCached(&render_lock_, &CAudioDeviceEnumeratorImpl::RenderSessionLocked, device_id,
                    "[Error] AudioDeviceEnum -- SetSpeakerSimpleMute failed 0x%X.\n",
                    [&](AudioSession* session) { return session->SetMute(mute); });
}

int CAudioDeviceEnumeratorImpl::GetMicrophoneMute(const char* device_id, bool* mute) {
  if (mute == nullptr) return -1;
  bool muted = false;
  if (WithCached(&capture_lock_, &CAudioDeviceEnumeratorImpl::CaptureVolumeLocked, device_id,
                 "[Error] AudioDeviceEnum -- GetMicrphoneMute failed 0x%X.\n",
                 [&](EndpointVolume* endpoint) { return endpoint->GetMute(&muted); }) != 0) {
    return -1;
  }
  LogPrint("[Info] AudioDeviceEnum -- GetMicrphoneMute state:%d.\n", muted ? 1 : 0);
  *mute = muted;
  return 0;
}

int CAudioDeviceEnumeratorImpl::SetMicrophoneMute(const char* device_id, bool mute) {
  return WithCached(&capture_lock_, &CAudioDeviceEnumeratorImpl::CaptureVolumeLocked, device_id,
                    "[Error] AudioDeviceEnum -- SetMircphoneMute failed 0x%X.\n",
                    [&](EndpointVolume* endpoint) { return endpoint->SetMute(mute); });
}

// The caller owns the returned string and frees it.
int CAudioDeviceEnumeratorImpl::GetDefaultDeviceId(int flow, char** device_id) {
  if (flow != kRender && flow != kCapture) return -1;
  if (device_id == nullptr) return -1;
  if (mode_ == 3) {
    // The default as the filtered list has it: the first entry.
    CAutoLock lock(&list_lock_);
    // In mode 3 the answer is the filtered list's first entry. That is the backend default only if
    // the default survived filtering; otherwise it is the first kept or fallback entry.
    const List& list = flow == kCapture ? capture_list_ : render_list_;
    *device_id = list.entries.empty() ? nullptr : CopyToHeap(list.entries.front().id);
    return *device_id != nullptr ? 0 : -1;
  }
  Endpoint endpoint;
  // Outside mode 3 the backend is asked directly: console default, then communications.
  if (!Succeeded(LookUp(flow, nullptr, &endpoint))) return -1;
  *device_id = CopyToHeap(endpoint.id);
  // A failed copy gives -1.
  return *device_id != nullptr ? 0 : -1;
}

// The whole cache is moved out and reset under the lock, which also unpins it and clears the
// callback, so DispatchVolume stops calling the user. Unregistering happens after the lock is
// released, so it never waits while holding render_lock_, which DispatchVolume takes on the
// notification thread. `old` is destroyed on return, after unregistering.
void CAudioDeviceEnumeratorImpl::StopRenderNotify() {
  RenderCache old;
  {
    CAutoLock lock(&render_lock_);
    old = std::move(render_);
    render_ = RenderCache();
  }
  if (old.volume_notify != nullptr && old.volume != nullptr) {
    old.volume->UnregisterListener(old.volume_notify.get());
  }
  if (old.session_events != nullptr && old.session != nullptr) {
    old.session->UnregisterListener(old.session_events.get());
  }
}

// Same order as StopRenderNotify; capture has no session listener.
void CAudioDeviceEnumeratorImpl::StopCaptureNotify() {
  CaptureCache old;
  {
    CAutoLock lock(&capture_lock_);
    old = std::move(capture_);
    capture_ = CaptureCache();
  }
  if (old.volume_notify != nullptr && old.volume != nullptr) {
    old.volume->UnregisterListener(old.volume_notify.get());
  }
}

int CAudioDeviceEnumeratorImpl::SetAudioVolumeNotify(int flow, const char* device_id,
                                                     VolumeNotifyCallback callback, void* context) {
  if (flow != kRender && flow != kCapture) return -1;
  // The notify locks serialise starts and stops of one flow, so two SetAudioVolumeNotify calls
  // cannot interleave their stop, resolve and register steps.
  CAutoLock serial(flow == kRender ? &render_notify_lock_ : &capture_notify_lock_);
  if (flow == kCapture) {
    // Stopping first empties the cache and unpins it. The lookup below therefore always stores
    // into the cache rather than returning a fresh object.
    StopCaptureNotify();
    if (callback == nullptr) return 0;
    EndpointVolume* volume;
    {
      CAutoLock lock(&capture_lock_);
      std::unique_ptr<EndpointVolume> fresh;
      volume = CaptureVolumeLocked(device_id, &fresh);
      // On failure nothing is pinned, and the cache stays as the lookup left it.
      if (volume == nullptr) return -1;
      // Pinned from here on, so that no other call replaces what is being
      // registered with.
      capture_.pinned = true;
    }
    auto notify = std::make_unique<CAudioEndpointVolumeNotify>(this, kCapture);
    // Registered outside capture_lock_; the pin keeps `volume` alive in the cache meanwhile.
    // Notifications arriving before the callback is stored find it null and are dropped.
    const AudioResult result = volume->RegisterListener(notify.get());
    if (!Succeeded(result)) {
      LogPrint("[Error] AudioDeviceEnum -- cap RegisterControlChangeNotify failed 0x%X.\n",
               ResultCode(result));
      // The listener was never stored in the cache, so this only unpins and drops the cached
      // volume.
      StopCaptureNotify();
      return -1;
    }
    CAutoLock lock(&capture_lock_);
    capture_.volume_notify = std::move(notify);
    capture_.callback = callback;
    capture_.context = context;
    return 0;
  }

  StopRenderNotify();
  if (callback == nullptr) return 0;
  EndpointVolume* volume;
  AudioSession* session;
  {
    CAutoLock lock(&render_lock_);
    std::unique_ptr<EndpointVolume> fresh;
    volume = RenderVolumeLocked(device_id, &fresh);
    if (volume == nullptr) return -1;
    // Notification needs both objects in the cache. `fresh` is set only when the session could not
    // be activated, and the early return leaves the cache unpinned.
    if (fresh != nullptr || render_.session == nullptr) return -1;  // not cached whole
    session = render_.session.get();
    render_.pinned = true;
  }
  auto notify = std::make_unique<CAudioEndpointVolumeNotify>(this, kRender);
  AudioResult result = volume->RegisterListener(notify.get());
  if (!Succeeded(result)) {
    LogPrint("[Error] AudioDeviceEnum -- rnd RegisterControlChangeNotify failed 0x%X.\n",
             ResultCode(result));
    StopRenderNotify();
    return -1;
  }
  auto events = std::make_unique<CAudioEnumSessionEvents>(this);
  result = session->RegisterListener(events.get());
  if (!Succeeded(result)) {
    LogPrint("[Error] AudioDeviceEnum -- rnd RegisterAudioSessionNotification failed 0x%X.\n",
             ResultCode(result));
    // notify is not in render_ yet, so StopRenderNotify would not unregister it; it is undone here
    // before being destroyed.
    volume->UnregisterListener(notify.get());
    StopRenderNotify();
    return -1;
  }
  // The callback is installed last, under the render lock, so DispatchVolume sees either no
  // callback or the complete set.
  CAutoLock lock(&render_lock_);
  render_.volume_notify = std::move(notify);
  render_.session_events = std::move(events);
  render_.callback = callback;
  render_.context = context;
  return 0;
}

// Runs on the notification thread. The user's callback is called with the flow's lock held and
// receives the id the cache is bound to. Flows other than 0 and 1 are ignored.
void CAudioDeviceEnumeratorImpl::DispatchVolume(int flow, int source, float volume, bool mute) {
  const int percent = VolumeScalarToNotifiedPercent(volume);
  if (flow == kRender) {
    CAutoLock lock(&render_lock_);
    if (render_.callback != nullptr) {
      render_.callback(kRender, render_.id.c_str(), source, percent, mute, render_.context);
    }
  } else if (flow == kCapture) {
    CAutoLock lock(&capture_lock_);
    if (capture_.callback != nullptr) {
      capture_.callback(kCapture, capture_.id.c_str(), source, percent, mute, capture_.context);
    }
  }
}

void CAudioDeviceEnumeratorImpl::OnDeviceState(int flow, const std::string& id,
                                               const std::string& name, bool removed) {
  // Loaded once, so a concurrent SetDeviceCallbacks cannot null it between the check and the call.
  DeviceStateCallback callback = state_callback_.load();
  if (callback != nullptr) callback(MapFlow(flow), id.c_str(), name.c_str(), removed);
}

void CAudioDeviceEnumeratorImpl::OnDefaultDevice(int flow, const std::string& id, int role) {
  DefaultDeviceCallback callback = default_callback_.load();
  if (callback == nullptr) return;
  // Roles outside 0 to 2 become 3, so 5 gives 3. An empty id is passed as null, meaning the flow
  // has no default.
  const int mapped_role = role >= 0 && role <= 2 ? role : 3;
  callback(MapFlow(flow), id.empty() ? nullptr : id.c_str(), mapped_role);
}

// Factory ---------------------------------------------------------------------

CAudioDeviceEnumerator* CreateAudioDeviceEnumerator() {
  // The build is rejected unless the configured backend is the sound-card one.
  static_assert(kDeviceBackend == DeviceBackend::kSoundCard,
                "only the sound-card backend is built");
  // nothrow new gives null on allocation failure. The constructor already enumerates both flows
  // and registers the endpoint listener.
  return new (std::nothrow) CAudioDeviceEnumeratorImpl();
}

int ReleaseAudioDeviceEnumerator(CAudioDeviceEnumerator* enumerator) {
  // The virtual destructor of the interface runs the implementation's teardown; deleting null does
  // nothing.
  delete enumerator;
  return 0;
}

}  // namespace AVE
