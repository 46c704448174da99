// The audio backend on a PulseAudio server (libpulse with its threaded main
// loop). How the backend's terms map:
// - Render endpoints are sinks, capture endpoints the sources that are not
//   monitors; an endpoint's id is the sink or source name (stable across
//   server restarts), its friendly name the description. A loopback stream
//   on a render endpoint records that sink's monitor.
// - The default endpoint of a flow is the server's default sink or source
//   (when the default source is a monitor, the first real source); PulseAudio
//   has one default for every role. A change is reported once, as the
//   console role.
// - Endpoint volume is the sink or source volume (its loudest channel, with
//   100 % = 1.0; values above 100 % read as 1.0); setting it keeps the
//   channel balance and rounds up, so a percent set reads back the same.
// - The session of an endpoint is the volume and mute that this backend
//   applies to its own streams there (sink inputs and source outputs);
//   changes made to those streams from outside are reported as session
//   volume changes.
// - Streams never follow another endpoint: a stream whose sink or source goes
//   away ends, and its session hears "device removed" (the server ending
//   gives "server shut down"). Streams open corked and run while started; the
//   event is set every period (10 ms) while started and whenever the server
//   asks for or hands over data.
// - A capture packet's time is now minus the stream's latency reported by
//   the server. Now100ns reads CLOCK_MONOTONIC.
// Notifications come from the server's subscription and are delivered on
// the backend's "audio_notify" thread.
#ifndef VEXO_PLATFORM_AUDIO_PULSE_AUDIO_BACKEND_H_
#define VEXO_PLATFORM_AUDIO_PULSE_AUDIO_BACKEND_H_

#include <memory>
#include <string>

#include "platform/audio/audio_backend.h"

namespace vexo::platform::audio {

// Connects to `server` ("unix:/path/to/socket"; empty: the default server of
// the environment, never spawning one). Never null. While the server cannot
// be reached calls fail with kServiceUnavailable; each call tries to connect
// again (waiting at most 5 s for an answer).
std::unique_ptr<AudioBackend> CreatePulseAudioBackend(const std::string& server);

}  // namespace vexo::platform::audio

#endif  // VEXO_PLATFORM_AUDIO_PULSE_AUDIO_BACKEND_H_
