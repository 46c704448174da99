// The engine's network probe interface (engine operations 184 and 185): one
// avertp session towards a server that measures how long the server takes
// to accept a publish, then sends (uplink) or asks for (downlink) probe
// traffic at a bit rate, and reports round-trip time, loss and a grade.
//
// Threads: the caller's thread makes the calls; INotify is called on the
// probe session's transport thread (OnPublishEnd also inside Stop).
#ifndef VEXO_COMP_CORE_ENGINE_NETWORK_PROBE_H_
#define VEXO_COMP_CORE_ENGINE_NETWORK_PROBE_H_

#include <cstdint>

namespace AVE {

struct NetworkProbeResult {
  int32_t connect_cost;  // ms, -1 before the server accepted the publish
  int32_t rtt;           // ms
  uint8_t loss;          // 1/256
  int32_t score;
  int32_t grade;  // 0 best to 4
};

class INetworkProbe {
 public:
  class INotify {
   public:
    virtual void OnPublishBegin(const char* url, int64_t user_value) = 0;
    // `result`: 0, or 100-111 for the session's failures, else -1.
    virtual void OnPublishEnd(const char* url, int result, int64_t user_value,
                              const char* reason, int reason_length,
                              const NetworkProbeResult* record) = 0;

   protected:
    virtual ~INotify() = default;
  };

  virtual void SetNotify(INotify* notify) = 0;
  // Opens a session to `url` (an avertp:// url; at `address` when not null)
  // and publishes; `bitrate` in bit/s (at most 4000000) downlink or uplink.
  // The session's start result, or -1.
  virtual int Start(const char* url, const char* address, int64_t user_value, int bitrate,
                    bool download) = 0;
  // Ends a running measurement. 0.
  virtual int Stop() = 0;
  virtual void GetResult(NetworkProbeResult* out) = 0;
  virtual int GetId() = 0;

 protected:
  virtual ~INetworkProbe() = default;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_NETWORK_PROBE_H_
