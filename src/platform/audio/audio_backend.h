// The sound system seen by the engine's audio devices and device enumerators:
// endpoints (sound cards' outputs and inputs), their volumes, this process's
// audio session on an endpoint, and shared-mode capture, render and loopback
// streams. One process-wide backend is in use (GetAudioBackend); the default
// is PulseAudio (pulse_audio_backend.h), and tests install the in-memory
// device (memory_audio_backend.h).
//
// Contract common to every implementation:
// - Every call may be made from any thread and never calls back inline.
// - Listener calls (endpoint changes, volume changes, session events) arrive
//   on the backend's notification thread, one at a time, in the order the
//   changes were seen. A listener may call into the backend, and may
//   unregister itself or others, from inside its call. After Unregister
//   returns (on any other thread), the listener is not being called and will
//   not be called again. Listeners are not owned.
// - Objects handed out (streams, endpoint volumes, sessions) are owned by the
//   caller and must be destroyed before the backend. A stream is used by one
//   thread at a time (its owner's); its event is set from the backend's
//   threads.
// - Failures are AudioResult codes; nothing throws. An endpoint that vanished
//   gives kDeviceInvalidated on the objects bound to it, and kNotFound on a
//   lookup by its id.
// - Time stamps are 100 ns units on one monotonic time line (Now100ns).
#ifndef VEXO_PLATFORM_AUDIO_AUDIO_BACKEND_H_
#define VEXO_PLATFORM_AUDIO_AUDIO_BACKEND_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"

namespace vexo::platform::audio {

// Results. kClosestMatch is a success that carries a proposal (format
// support); every other non-zero value is a failure.
enum class AudioResult : std::int32_t {
  kOk = 0,
  kClosestMatch = 1,
  kFailed = -1,
  kInvalidArgument = -2,
  kNotFound = -3,            // no endpoint with that id (or no default)
  kDeviceInvalidated = -4,   // the endpoint went away while in use
  kServiceUnavailable = -5,  // the sound server cannot be reached
  kUnsupportedFormat = -6,
  kCpuUsageExceeded = -7,
  kAccessDenied = -8,
  kAlreadyInitialized = -9,
  kNotInitialized = -10,
  kWrongEndpointType = -11,  // e.g. loopback asked of a capture endpoint
  kBufferTooLarge = -12,     // more frames asked than the buffer has free
  kBufferError = -13,        // a buffer call out of order
};

// A short fixed text for logs ("unsupported format"); never null.
const char* AudioResultText(AudioResult result);

inline bool Succeeded(AudioResult result) { return static_cast<std::int32_t>(result) >= 0; }

// Flows and roles keep the numbers the engine's interfaces use.
enum class Flow : std::int32_t { kRender = 0, kCapture = 1 };
enum class Role : std::int32_t { kConsole = 0, kMultimedia = 1, kCommunications = 2 };
enum class EndpointState : std::uint32_t {
  kActive = 1,
  kDisabled = 2,
  kNotPresent = 4,
  kUnplugged = 8,
};

struct Endpoint {
  std::string id;    // stable identifier, UTF-8
  std::string name;  // friendly name, UTF-8
  Flow flow = Flow::kRender;
  EndpointState state = EndpointState::kActive;
};

// Interleaved PCM. `is_float` with 32 bits is IEEE float; otherwise signed
// integers (8-bit samples are unsigned, as in WAVE files). `extensible` marks
// the form that carries a channel mask (used for more than 2 channels and by
// mix formats).
struct AudioFormat {
  std::int32_t sample_rate = 0;
  std::int32_t channels = 0;
  std::int32_t bits_per_sample = 0;
  bool is_float = false;
  bool extensible = false;
  std::uint32_t channel_mask = 0;

  std::int32_t BlockAlign() const { return channels * bits_per_sample / 8; }
  std::int32_t BytesPerSecond() const { return BlockAlign() * sample_rate; }
  bool operator==(const AudioFormat& other) const = default;
};

// The usual speaker mask for `channels` (front left, front right, centre, ...).
std::uint32_t DefaultChannelMask(std::int32_t channels);

// Stream flags of AudioStream::Initialize.
inline constexpr std::uint32_t kStreamEventCallback = 1u << 0;  // set the event each period
inline constexpr std::uint32_t kStreamNoPersist = 1u << 1;      // volume changes are not kept
inline constexpr std::uint32_t kStreamLoopback = 1u << 2;       // capture a render endpoint's mix

// Capture packet flags.
inline constexpr std::uint32_t kPacketDiscontinuity = 1u << 0;  // data was lost before it
inline constexpr std::uint32_t kPacketSilent = 1u << 1;         // treat the samples as silence
inline constexpr std::uint32_t kPacketTimestampError = 1u << 2;

// Render release flag: the frames are written as silence.
inline constexpr std::uint32_t kBufferSilent = 1u << 1;

struct CapturePacket {
  std::uint8_t* data = nullptr;  // valid until ReleaseCaptureBuffer
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t device_position = 0;  // frames delivered by the stream before this packet
  std::int64_t time_100ns = 0;        // when the first frame was captured (Now100ns line)
};

// A shared-mode stream on one endpoint: activated unbound, then initialised
// for capture, render or loopback (a render endpoint with kStreamLoopback).
// Destroying it closes it. Calls are made by its owner's threads, one at a
// time.
class AudioStream {
 public:
  virtual ~AudioStream() = default;

  // The endpoint's own format (shared-mode mixing format).
  virtual AudioResult GetMixFormat(AudioFormat* out) = 0;
  // kOk, kClosestMatch with `*closest` filled, or kUnsupportedFormat.
  virtual AudioResult IsFormatSupported(const AudioFormat& format, AudioFormat* closest) = 0;
  // Opens the stream stopped. buffer_duration_100ns is the buffer the caller
  // asks for (0: the endpoint's default). kAlreadyInitialized on a second
  // call; kUnsupportedFormat, kCpuUsageExceeded, kAccessDenied,
  // kDeviceInvalidated, kWrongEndpointType on refusal.
  virtual AudioResult Initialize(const AudioFormat& format, std::uint32_t flags,
                                 std::int64_t buffer_duration_100ns) = 0;
  // The auto-reset event set each period (render: room to write; capture:
  // data to read). Not owned; it must outlive the stream.
  virtual AudioResult SetEventHandle(Event* event) = 0;
  virtual AudioResult GetBufferSize(std::uint32_t* frames) = 0;
  // Render: frames queued and not yet played. Capture: frames ready to read.
  virtual AudioResult GetCurrentPadding(std::uint32_t* frames) = 0;
  virtual AudioResult Start() = 0;
  virtual AudioResult Stop() = 0;
  // Drops what is buffered; only while stopped.
  virtual AudioResult Reset() = 0;

  // Capture and loopback: frames in the next packet (0: none yet).
  virtual AudioResult GetNextPacketSize(std::uint32_t* frames) = 0;
  virtual AudioResult GetCaptureBuffer(CapturePacket* packet) = 0;
  // `frames` is 0 (keep the packet for the next call) or the packet's size.
  virtual AudioResult ReleaseCaptureBuffer(std::uint32_t frames) = 0;

  // Render: room for `frames` frames, valid until ReleaseRenderBuffer.
  virtual AudioResult GetRenderBuffer(std::uint32_t frames, std::uint8_t** data) = 0;
  virtual AudioResult ReleaseRenderBuffer(std::uint32_t frames, std::uint32_t flags) = 0;

  // Stream clock: position / frequency is seconds played (render) or
  // captured; `time_100ns` is when that position was read.
  virtual AudioResult GetClockFrequency(std::uint64_t* frequency) = 0;
  virtual AudioResult GetClockPosition(std::uint64_t* position, std::int64_t* time_100ns) = 0;
};

class VolumeListener {
 public:
  // `scalar` 0.0-1.0.
  virtual void OnVolumeNotify(float scalar, bool muted) = 0;

 protected:
  ~VolumeListener() = default;
};

// The master volume and mute of one endpoint.
class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;

  virtual AudioResult GetMasterVolume(float* scalar) = 0;
  // `scalar` is clamped to 0.0-1.0.
  virtual AudioResult SetMasterVolume(float scalar) = 0;
  virtual AudioResult GetMute(bool* muted) = 0;
  virtual AudioResult SetMute(bool muted) = 0;
  // Every change of the endpoint's volume or mute, by anyone.
  virtual AudioResult RegisterListener(VolumeListener* listener) = 0;
  virtual AudioResult UnregisterListener(VolumeListener* listener) = 0;
};

enum class SessionState : std::int32_t { kInactive = 0, kActive = 1, kExpired = 2 };

enum class DisconnectReason : std::int32_t {
  kDeviceRemoved = 0,
  kServerShutdown = 1,
  kFormatChanged = 2,
  kSessionLoggedOff = 3,
  kSessionDisconnected = 4,
  kExclusiveModeOverride = 5,
};

class SessionListener {
 public:
  virtual void OnSessionStateChanged(SessionState state) = 0;
  // The session's streams ended and cannot be used again.
  virtual void OnSessionDisconnected(DisconnectReason reason) = 0;
  virtual void OnSimpleVolumeChanged(float volume, bool muted) = 0;

 protected:
  ~SessionListener() = default;
};

// This process's audio session on one endpoint: its own volume and mute
// (applied to its streams there) and the session events.
class AudioSession {
 public:
  virtual ~AudioSession() = default;

  virtual AudioResult GetVolume(float* scalar) = 0;
  virtual AudioResult SetVolume(float scalar) = 0;
  virtual AudioResult GetMute(bool* muted) = 0;
  virtual AudioResult SetMute(bool muted) = 0;
  virtual AudioResult RegisterListener(SessionListener* listener) = 0;
  virtual AudioResult UnregisterListener(SessionListener* listener) = 0;
};

class EndpointListener {
 public:
  virtual void OnEndpointAdded(const Endpoint& endpoint) = 0;
  virtual void OnEndpointRemoved(const Endpoint& endpoint) = 0;
  // `endpoint.state` is the new state.
  virtual void OnEndpointStateChanged(const Endpoint& endpoint) = 0;
  // `id` is empty when the flow has no endpoint left.
  virtual void OnDefaultEndpointChanged(Flow flow, Role role, const std::string& id) = 0;

 protected:
  ~EndpointListener() = default;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // The active endpoints of `flow`, in the backend's stable order.
  virtual AudioResult EnumerateEndpoints(Flow flow, std::vector<Endpoint>* out) = 0;
  // kNotFound when the flow has no endpoint.
  virtual AudioResult GetDefaultEndpoint(Flow flow, Role role, Endpoint* out) = 0;
  virtual AudioResult GetEndpoint(const std::string& id, Endpoint* out) = 0;

  virtual void RegisterEndpointListener(EndpointListener* listener) = 0;
  virtual void UnregisterEndpointListener(EndpointListener* listener) = 0;

  virtual AudioResult ActivateStream(const std::string& id, std::unique_ptr<AudioStream>* out) = 0;
  virtual AudioResult ActivateEndpointVolume(const std::string& id,
                                             std::unique_ptr<EndpointVolume>* out) = 0;
  virtual AudioResult ActivateSession(const std::string& id,
                                      std::unique_ptr<AudioSession>* out) = 0;

  // Now on the time line of stream time stamps, in 100 ns units.
  virtual std::int64_t Now100ns() = 0;
  // Lets `ms` milliseconds of the backend's time pass before returning
  // (retry pauses of the devices).
  virtual void WaitMs(std::uint32_t ms) = 0;
};

// The backend in use: the one installed, else the process's PulseAudio
// backend on the default server (created on first use). Any thread.
AudioBackend& GetAudioBackend();

// Installs `backend` (null: back to the default) and returns the one it
// replaces (null for the default). Not owned; it must outlive every object
// made from it. Install it before creating the devices under test.
AudioBackend* SetAudioBackend(AudioBackend* backend);

}  // namespace vexo::platform::audio

#endif  // VEXO_PLATFORM_AUDIO_AUDIO_BACKEND_H_
