// CEngineImpl::CNetworkProbe: the engine's network probe (operations 184
// and 185). Start opens one measuring probe session (CProbeSession) over UDP,
// named "src" for a downlink and "sink" for an uplink measurement, with
// heartbeats every second; the connect cost is the time from Start until the
// server accepts the publish. The end report carries the averages of the
// once-a-second samples, graded.
//
// Threads: SetNotify, Start, Stop, GetResult and GetId from the caller's
// thread, one at a time; Start and Stop wait for the previous session's
// transport to stop. The begin and end handlers run on the session's
// transport thread (the end also inside Stop) and call the notify under the
// probe's lock, which SetNotify takes too.
#ifndef VEXO_COMP_CORE_ENGINE_ENGINE_NETWORK_PROBE_H_
#define VEXO_COMP_CORE_ENGINE_ENGINE_NETWORK_PROBE_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "comp/core/engine/engine_impl.h"
#include "comp/core/engine/network_probe.h"
#include "comp/core/ref_obj.h"
#include "comp/transport/probe_session.h"

namespace AVE {

class CEngineImpl::CNetworkProbe : public INetworkProbe {
 public:
  static constexpr int kHeartbeatMs = 1000;

  explicit CNetworkProbe(int id) : id_(id) {}
  // Stops a running measurement.
  ~CNetworkProbe() override;
  CNetworkProbe(const CNetworkProbe&) = delete;
  CNetworkProbe& operator=(const CNetworkProbe&) = delete;

  void SetNotify(INotify* notify) override;
  int Start(const char* url, const char* address, int64_t user_value, int bitrate,
            bool download) override;
  int Stop() override;
  void GetResult(NetworkProbeResult* out) override;
  int GetId() override { return id_; }

  // The current session (null when stopped); for tests.
  CProbeSession* session() { return session_.get(); }
  bool running() const { return running_.load(); }
  int connect_cost() const { return connect_cost_.load(); }

 private:
  static void OnBegin(void* self, int channel, const char* url, int64_t user);
  static void OnEnd(void* self, int channel, const char* url, int64_t user, int result,
                    const char* reason, int reason_length, int average_rtt, int average_loss);
  void DropSession();

  CCritSec lock_;
  INotify* notify_ = nullptr;
  std::unique_ptr<CProbeSession> session_;
  uint32_t start_time_ = 0;
  std::atomic<int> connect_cost_{-1};
  std::atomic<bool> running_{false};
  const int id_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_ENGINE_NETWORK_PROBE_H_
