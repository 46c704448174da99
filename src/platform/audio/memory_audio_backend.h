// Test double of AudioBackend: endpoints, volumes, sessions and streams kept
// in memory, on a clock that moves only when the test steps it. Each step
// runs every started stream's periods that fall within it: a capture stream
// receives one packet of a scripted tone per period, a render stream plays
// (consumes) one period of what was written, a loopback stream receives what
// the render streams of its endpoint played. Faults are scripted per
// endpoint. Notifications are delivered on the backend's "audio_notify"
// thread as the interface says; Flush waits for them.
//
// Any thread may call any member, scripting and observation included; the
// backend serialises them with one lock.
#ifndef VEXO_PLATFORM_AUDIO_MEMORY_AUDIO_BACKEND_H_
#define VEXO_PLATFORM_AUDIO_MEMORY_AUDIO_BACKEND_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/audio_backend.h"

namespace vexo::platform::audio {

class MemoryAudioBackend final : public AudioBackend {
 public:
  struct EndpointSpec {
    std::string id;
    std::string name;
    Flow flow = Flow::kRender;
    // The shared-mode format; streams may ask for any other PCM format
    // unless the faults say otherwise.
    AudioFormat mix_format{48000, 2, 32, true, true, 0x3};
    std::int64_t period_100ns = 100'000;
    float volume = 1.0f;
    bool muted = false;
    // Capture tone: amplitude per channel (1.0 = full scale; channels
    // beyond the list get 0.25) and frequency.
    std::vector<float> channel_amplitude;
    double tone_hz = 440.0;
  };

  // What an endpoint refuses or distorts.
  struct Faults {
    // Answer of IsFormatSupported for formats other than the mix format:
    // kOk, kClosestMatch (with `closest`, default the mix format) or
    // kUnsupportedFormat.
    AudioResult format_support = AudioResult::kOk;
    bool has_closest = false;
    AudioFormat closest;
    std::set<std::int32_t> refused_rates;  // Initialize gives kUnsupportedFormat
    int cpu_exceeded = 0;                  // the next n Initialize give kCpuUsageExceeded
    bool access_denied = false;            // Initialize gives kAccessDenied
    AudioResult initialize_error = AudioResult::kOk;
    AudioResult activate_error = AudioResult::kOk;     // ActivateStream
    AudioResult volume_error = AudioResult::kOk;       // ActivateEndpointVolume
    AudioResult session_error = AudioResult::kOk;      // ActivateSession
    AudioResult mix_format_error = AudioResult::kOk;   // GetMixFormat
    AudioResult start_error = AudioResult::kOk;        // AudioStream::Start
    AudioResult volume_read_error = AudioResult::kOk;  // Get/SetMasterVolume, mute
    std::int64_t packet_time_offset_100ns = 0;         // added to capture packet times
    std::uint32_t buffer_frames = 0;                   // 0: from the asked duration
  };

  // `start_100ns`: the clock's first reading.
  explicit MemoryAudioBackend(std::int64_t start_100ns = 1'000'000'000);
  ~MemoryAudioBackend() override;

  // Endpoints. `notify` sends added and state-changed notifications. The
  // first endpoint of a flow becomes its default.
  void AddEndpoint(const EndpointSpec& spec, bool notify = true);
  // Ends the streams on it (their sessions hear "device removed"), drops it
  // and notifies; a default moves to the first endpoint left.
  void RemoveEndpoint(const std::string& id);
  // A state other than active hides the endpoint from enumeration and ends
  // its streams as RemoveEndpoint does.
  void SetEndpointState(const std::string& id, EndpointState state);
  void SetDefaultEndpoint(Flow flow, const std::string& id, Role role = Role::kConsole);
  // A lookup of the default of (flow, role) fails with `error` (kOk clears).
  void SetDefaultEndpointError(Flow flow, Role role, AudioResult error);
  void SetEnumerateError(Flow flow, AudioResult error);
  void SetFaults(const std::string& id, const Faults& faults);

  // Changes made by someone else: they are notified as such.
  void SetEndpointVolumeExternally(const std::string& id, float scalar, bool muted);
  void SetSessionVolumeExternally(const std::string& id, float scalar, bool muted);
  // Sends a session disconnect on the endpoint; with `end_streams` its
  // streams end as well.
  void DisconnectSession(const std::string& id, DisconnectReason reason, bool end_streams);

  // Moves the clock, running the periods of started streams on the way.
  void Step(std::int64_t ms);
  void Step100ns(std::int64_t delta_100ns);

  // Waits until every notification queued so far has been delivered.
  void Flush();

  // Observation.
  std::vector<AudioFormat> InitializeAttempts(const std::string& id) const;
  // Bytes played on the endpoint since the last call, in the writers' format.
  std::vector<std::uint8_t> TakeRendered(const std::string& id);
  std::int64_t waited_ms() const;
  int StreamCount(const std::string& id) const;
  std::uint64_t Underruns(const std::string& id) const;

  // AudioBackend.
  AudioResult EnumerateEndpoints(Flow flow, std::vector<Endpoint>* out) override;
  AudioResult GetDefaultEndpoint(Flow flow, Role role, Endpoint* out) override;
  AudioResult GetEndpoint(const std::string& id, Endpoint* out) override;
  void RegisterEndpointListener(EndpointListener* listener) override;
  void UnregisterEndpointListener(EndpointListener* listener) override;
  AudioResult ActivateStream(const std::string& id, std::unique_ptr<AudioStream>* out) override;
  AudioResult ActivateEndpointVolume(const std::string& id,
                                     std::unique_ptr<EndpointVolume>* out) override;
  AudioResult ActivateSession(const std::string& id, std::unique_ptr<AudioSession>* out) override;
  std::int64_t Now100ns() override;
  // Steps the clock by `ms` (the pause passes at once) and counts it.
  void WaitMs(std::uint32_t ms) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexo::platform::audio

#endif  // VEXO_PLATFORM_AUDIO_MEMORY_AUDIO_BACKEND_H_
