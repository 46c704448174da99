// The enumerator on the sound-card backend (platform/audio/audio_backend.h),
// with its three notification objects: the endpoint notification client,
// the endpoint-volume callback and the session events object.
//
// Thread rules: as CAudioDeviceEnumerator (any thread). The notification
// objects are called on the backend's notification thread only (checked in
// debug builds); the notification client keeps the flow and name of the
// latest notification, touched on that thread alone.
#ifndef VEXO_COMP_DEVICE_AUDIO_DEVICE_ENUMERATOR_IMPL_H_
#define VEXO_COMP_DEVICE_AUDIO_DEVICE_ENUMERATOR_IMPL_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "comp/core/ref_obj.h"
#include "comp/device/audio_device_enumerator.h"
#include "platform/audio/audio_backend.h"
#include "platform/thread_check.h"

namespace AVE {

class CAudioDeviceEnumeratorImpl;

// Endpoint notifications: looks the device up, logs it and passes state and
// default changes to the enumerator's bound callbacks.
class CMMNotificationClient final : public vexo::platform::audio::EndpointListener {
 public:
  explicit CMMNotificationClient(CAudioDeviceEnumeratorImpl* owner);

  void OnEndpointAdded(const vexo::platform::audio::Endpoint& endpoint) override;
  void OnEndpointRemoved(const vexo::platform::audio::Endpoint& endpoint) override;
  void OnEndpointStateChanged(const vexo::platform::audio::Endpoint& endpoint) override;
  void OnDefaultEndpointChanged(vexo::platform::audio::Flow flow, vexo::platform::audio::Role role,
                                const std::string& id) override;

 private:
  // Takes the flow and name of the device a notification names: from the
  // notification itself, or looked up by id (a device that cannot be found
  // keeps the previous flow and reads "null device").
  void LookUp(const std::string& id, const vexo::platform::audio::Endpoint* known);

  CAudioDeviceEnumeratorImpl* const owner_;
  int flow_ = 0;
  std::string name_ = "null device";
  vexo::platform::ThreadChecker notify_thread_;
};

// Endpoint volume changes of the flow it watches.
class CAudioEndpointVolumeNotify final : public vexo::platform::audio::VolumeListener {
 public:
  CAudioEndpointVolumeNotify(CAudioDeviceEnumeratorImpl* owner, int flow);
  void OnVolumeNotify(float scalar, bool muted) override;

 private:
  CAudioDeviceEnumeratorImpl* const owner_;
  const int flow_;
};

// Session events of the render session; only the volume change acts.
class CAudioEnumSessionEvents final : public vexo::platform::audio::SessionListener {
 public:
  explicit CAudioEnumSessionEvents(CAudioDeviceEnumeratorImpl* owner);
  void OnSessionStateChanged(vexo::platform::audio::SessionState state) override;
  void OnSessionDisconnected(vexo::platform::audio::DisconnectReason reason) override;
  void OnSimpleVolumeChanged(float volume, bool muted) override;

 private:
  CAudioDeviceEnumeratorImpl* const owner_;
};

class CAudioDeviceEnumeratorImpl final : public CAudioDeviceEnumerator {
 public:
  // Reads "device_mgr_mode" (default 1), then enumerates capture and render.
  CAudioDeviceEnumeratorImpl();
  ~CAudioDeviceEnumeratorImpl() override;

  int GetDeviceList(int flow, AudioDeviceInfo** list, int* count) override;
  int SetDeviceCallbacks(DeviceStateCallback state_callback,
                         DefaultDeviceCallback default_callback) override;
  int GetMicrophoneVolume(const char* device_id, int* volume) override;
  int SetMicrophoneVolume(const char* device_id, unsigned volume) override;
  int GetSpeakerVolume(const char* device_id, int* volume) override;
  int SetSpeakerVolume(const char* device_id, unsigned volume) override;
  int GetSpeakerSimpleVolume(const char* device_id, int* volume) override;
  int SetSpeakerSimpleVolume(const char* device_id, unsigned volume) override;
  int GetSpeakerMute(const char* device_id, bool* mute) override;
  int SetSpeakerMute(const char* device_id, bool mute) override;
  int GetSpeakerSimpleMute(const char* device_id, bool* mute) override;
  int SetSpeakerSimpleMute(const char* device_id, bool mute) override;
  int GetMicrophoneMute(const char* device_id, bool* mute) override;
  int SetMicrophoneMute(const char* device_id, bool mute) override;
  int GetDefaultDeviceId(int flow, char** device_id) override;
  int SetAudioVolumeNotify(int flow, const char* device_id, VolumeNotifyCallback callback,
                           void* context) override;

  // Called by the notification objects (backend notification thread).
  void OnDeviceState(int flow, const std::string& id, const std::string& name, bool removed);
  void OnDefaultDevice(int flow, const std::string& id, int role);
  void DispatchVolume(int flow, int source, float volume, bool mute);

 private:
  using Backend = vexo::platform::audio::AudioBackend;
  using EndpointVolume = vexo::platform::audio::EndpointVolume;
  using AudioSession = vexo::platform::audio::AudioSession;

  struct List {
    std::vector<AudioDeviceInfo> entries;
    void Clear();
  };

  // The render endpoint cache with its notification.
  // A cache that a notification is bound to (or is being bound to) is
  // pinned: reads of other devices use their own objects and leave it.
  struct RenderCache {
    std::string id;  // empty: nothing cached
    bool pinned = false;
    std::unique_ptr<EndpointVolume> volume;
    std::unique_ptr<AudioSession> session;
    std::unique_ptr<CAudioEndpointVolumeNotify> volume_notify;
    std::unique_ptr<CAudioEnumSessionEvents> session_events;
    VolumeNotifyCallback callback = nullptr;
    void* context = nullptr;
  };

  // The capture endpoint cache with its notification.
  struct CaptureCache {
    std::string id;
    bool pinned = false;
    std::unique_ptr<EndpointVolume> volume;
    std::unique_ptr<CAudioEndpointVolumeNotify> volume_notify;
    VolumeNotifyCallback callback = nullptr;
    void* context = nullptr;
  };

  Backend& EnsureBackend();
  // The endpoint `device_id` names, or the flow's default (console role,
  // then communications). Logs and returns the backend's code on failure.
  vexo::platform::audio::AudioResult LookUp(int flow, const char* device_id,
                                            vexo::platform::audio::Endpoint* out);

  // Capture lock held. The endpoint volume to use for `device_id`: the
  // cached one, or a new one (kept in *fresh) that becomes the cache unless
  // a notification pins it. Null with the error logged on failure.
  EndpointVolume* CaptureVolumeLocked(const char* device_id,
                                      std::unique_ptr<EndpointVolume>* fresh);
  // Render lock held; as above for the speaker volume and mute.
  EndpointVolume* RenderVolumeLocked(const char* device_id, std::unique_ptr<EndpointVolume>* fresh);
  // Render lock held; this process's session on the render endpoint.
  AudioSession* RenderSessionLocked(const char* device_id, std::unique_ptr<AudioSession>* fresh);

  template <typename Object>
  using Resolver = Object* (CAudioDeviceEnumeratorImpl::*)(const char*, std::unique_ptr<Object>*);
  // Under `lock`, resolves the object for `device_id` and runs `action` on
  // it; a failed action logs `error` with its code. 0 or -1.
  template <typename Object, typename Action>
  int WithCached(CCritSec* lock, Resolver<Object> resolve, const char* device_id, const char* error,
                 Action action);

  // Stops a flow's notification and drops its cache. The listener objects
  // are unregistered outside the flow's lock, so that a notification being
  // delivered (which takes the lock) can finish.
  void StopRenderNotify();
  void StopCaptureNotify();

  std::atomic<Backend*> backend_{nullptr};
  std::unique_ptr<CMMNotificationClient> client_;
  CCritSec list_lock_;
  List capture_list_;
  List render_list_;
  std::atomic<DeviceStateCallback> state_callback_{nullptr};
  std::atomic<DefaultDeviceCallback> default_callback_{nullptr};
  int mode_ = 1;
  CCritSec render_lock_;
  CCritSec capture_lock_;
  // Serialise SetAudioVolumeNotify per flow; never taken by a notification.
  CCritSec render_notify_lock_;
  CCritSec capture_notify_lock_;
  RenderCache render_;
  CaptureCache capture_;
};

// Percent from a volume scalar: truncated for reads (0.999 gives 99),
// rounded for notifications (0.289 gives 29).
int VolumeScalarToPercent(float scalar);
int VolumeScalarToNotifiedPercent(float scalar);
// The scalar a percent sets: at most 100 (an unsigned value above it, or a
// negative one passed through it, sets 100).
float VolumePercentToScalar(unsigned percent);

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_AUDIO_DEVICE_ENUMERATOR_IMPL_H_
