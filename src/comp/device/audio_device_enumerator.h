// The audio device enumerator: which capture and render endpoints exist (the
// default first), which is the default, the volume and mute of an endpoint
// and of this process's session on a render endpoint, and what changes
// (endpoints coming, going or changing state, the default moving, volumes
// changed by the user). Two owners hold one each: the sound-card device for
// its whole life, and the SDK's device management behind its device
// functions.
//
// Codes: flow 0 render, 1 capture; roles 0 console, 1 multimedia,
// 2 communications; volumes in integer percent 0-100. Device ids are the
// backend's endpoint ids (UTF-8); a null id means the flow's default
// endpoint. Results are 0 for success and -1 for failure; getters leave
// their output untouched on failure.
//
// Thread rules: any thread may call any operation. Speaker operations (and
// render volume notification) are serialised by the render lock,
// microphone operations by the capture lock; GetDeviceList and
// GetDefaultDeviceId take the list lock. The callbacks run on the audio
// backend's notification thread: the device callbacks without a lock, the
// volume callbacks with their flow's lock held (they must not call this
// enumerator's operations of the same flow from another thread and wait).
#ifndef VEXO_COMP_DEVICE_AUDIO_DEVICE_ENUMERATOR_H_
#define VEXO_COMP_DEVICE_AUDIO_DEVICE_ENUMERATOR_H_

#include <cstdint>

namespace AVE {

// One endpoint of a device list: heap strings owned by the enumerator.
struct AudioDeviceInfo {
  char* id;
  char* name;
};

// (flow: 0, 1 or 2 for another value; device id; friendly name; removed:
// false when the new state is active, true for every other state).
using DeviceStateCallback = void (*)(int flow, const char* device_id, const char* name,
                                     bool removed);
// (flow: 0, 1 or 2; device id or null; role: 0, 1, 2 or 3 for another value).
using DefaultDeviceCallback = void (*)(int flow, const char* device_id, int role);
// (flow; the id of the endpoint the notification is bound to; source 0 the
// endpoint's master volume, 1 this process's session volume; volume in
// percent; mute; the caller's context).
using VolumeNotifyCallback = void (*)(int flow, const char* device_id, int source, int volume,
                                      bool mute, void* context);

class CAudioDeviceEnumerator {
 public:
  virtual ~CAudioDeviceEnumerator() = default;

  // Enumerates the active endpoints of `flow` (default first) and stores
  // them as the flow's list. The array stays owned by the enumerator and is
  // valid until the next GetDeviceList of the same flow or destruction.
  // Another flow gives -1 with a null array and count 0.
  virtual int GetDeviceList(int flow, AudioDeviceInfo** list, int* count) = 0;
  // Stores both callbacks (null allowed). 0.
  virtual int SetDeviceCallbacks(DeviceStateCallback state_callback,
                                 DefaultDeviceCallback default_callback) = 0;

  virtual int GetMicrophoneVolume(const char* device_id, int* volume) = 0;
  // Volumes above 100 set 100.
  virtual int SetMicrophoneVolume(const char* device_id, unsigned volume) = 0;
  virtual int GetSpeakerVolume(const char* device_id, int* volume) = 0;
  virtual int SetSpeakerVolume(const char* device_id, unsigned volume) = 0;
  // This process's session on the render endpoint.
  virtual int GetSpeakerSimpleVolume(const char* device_id, int* volume) = 0;
  virtual int SetSpeakerSimpleVolume(const char* device_id, unsigned volume) = 0;
  virtual int GetSpeakerMute(const char* device_id, bool* mute) = 0;
  virtual int SetSpeakerMute(const char* device_id, bool mute) = 0;
  virtual int GetSpeakerSimpleMute(const char* device_id, bool* mute) = 0;
  virtual int SetSpeakerSimpleMute(const char* device_id, bool mute) = 0;
  virtual int GetMicrophoneMute(const char* device_id, bool* mute) = 0;
  virtual int SetMicrophoneMute(const char* device_id, bool mute) = 0;

  // The default endpoint's id as a new heap string that the caller frees
  // (free); flows other than 0 and 1 give -1.
  virtual int GetDefaultDeviceId(int flow, char** device_id) = 0;

  // Flow 0 starts or stops render volume notification, flow 1 capture
  // notification, bound to `device_id` (null: the default); any other flow
  // gives -1. A null callback only stops (0). A start always stops first,
  // so a second start moves the notification.
  virtual int SetAudioVolumeNotify(int flow, const char* device_id, VolumeNotifyCallback callback,
                                   void* context) = 0;
};

// The enumerator of the engine's device backend (null when it cannot be
// made). Enumerates both flows once on construction.
CAudioDeviceEnumerator* CreateAudioDeviceEnumerator();
// Destroys an enumerator made by CreateAudioDeviceEnumerator; null is
// accepted. 0.
int ReleaseAudioDeviceEnumerator(CAudioDeviceEnumerator* enumerator);

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_AUDIO_DEVICE_ENUMERATOR_H_
