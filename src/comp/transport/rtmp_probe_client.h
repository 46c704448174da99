// The RTMP client as the connectivity probe uses it: made by a registered
// factory under the name "rtmp-probe", started in probe mode (it goes as far
// as createStream and plays nothing) and stopped. The RTMP client itself is
// not part of this library: whoever provides it registers its factory. With
// no factory registered an RTMP candidate cannot be made.
//
// Threads: the factory and the client's StartPlay and Stop are called from
// the connectivity probe's caller, under its lock; Stop waits for the client's
// connection to stop. The state callback runs on the client's connection
// thread, and may also run inside Stop.
#ifndef VEXO_COMP_TRANSPORT_RTMP_PROBE_CLIENT_H_
#define VEXO_COMP_TRANSPORT_RTMP_PROBE_CLIENT_H_

#include <memory>

#include "comp/core/engine_callback.h"

namespace AVE {

class IRtmpProbeClient {
 public:
  // States the probe reads: 4 createStream answered, 10 closed.
  static constexpr int kStateStreamCreated = 4;
  static constexpr int kStateClosed = 10;
  // (context, state, error code; 0 none).
  using StateCallback = CallbackOf<void, int, int>;

  virtual ~IRtmpProbeClient() = default;
  // Connects to `address` (the url's host when null or empty) and plays
  // `url`; with `probe` it stops after createStream. 0 or -1.
  virtual int StartPlay(const char* url, const char* address, bool probe) = 0;
  virtual void Stop() = 0;
};

// (name, over QUIC, state callback) -> a new client, or null.
using RtmpProbeFactory = std::unique_ptr<IRtmpProbeClient> (*)(
    const char* name, bool use_quic, IRtmpProbeClient::StateCallback state);

// Registers the factory (null clears it); returns the previous one. Any
// thread.
RtmpProbeFactory SetRtmpProbeFactory(RtmpProbeFactory factory);
RtmpProbeFactory GetRtmpProbeFactory();

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_RTMP_PROBE_CLIENT_H_
