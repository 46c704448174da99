// AVE::CNetworkConnectivityProbe: tests up to six candidate servers at once
// and reports, per candidate, when it connected and how good the link looks.
// A candidate is a URL, an address and a type:
//   0 "avertp-udp", 1 "avertp-tcp": an avertp probe session that publishes
//     (heartbeat 200 ms); begin = publish accepted; end = the session closed.
//   2 "rtmp-tcp", 3 "rtmp-udp" (QUIC): an RTMP client in probe mode, made by
//     the "rtmp-probe" factory; begin = createStream answered; end = closed.
//   4 "http-flv-tcp", 5 "http-flv-udp" (QUIC), any other type ("unknown",
//     run over TCP): a HEAD request; begin = request sent; end = closed.
// A report with an error ends the task with that error.
//
// Each task reports begin at most once (index, connect cost ms, context) and
// end at most once (index, quality 0-100, grade 0-4, context). The quality
// comes from the connect cost, corrected by the heartbeats of an avertp
// task (Quality()); a task that connected but ended with an error has
// quality 1, one that never connected quality 0. After its end the slot
// stays busy until StopTask.
//
// Threads: StartTask and StopTask run on the caller's thread under the
// probe's lock and wait for a task's transport to stop; begin, end and
// heartbeat reports run on the transports' threads (the end also inside
// StopTask, on the caller's). The notify interface is called without the
// probe's lock, and must not call StartTask or StopTask from a transport
// thread while the caller's thread is stopping that task.
#ifndef VEXO_COMP_TRANSPORT_NETWORK_CONNECTIVITY_PROBE_H_
#define VEXO_COMP_TRANSPORT_NETWORK_CONNECTIVITY_PROBE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comp/core/http_flv_client.h"
#include "comp/core/ref_obj.h"
#include "comp/transport/probe_session.h"
#include "comp/transport/rtmp_probe_client.h"

namespace AVE {

// The caller's description of one server to test.
struct NetworkProbeCandidate {
  const char* url = nullptr;
  const char* address = nullptr;
  int type = 0;
};

class INetworkConnectivityProbe {
 public:
  class INotify {
   public:
    virtual void OnTaskBegin(int index, int connect_cost, void* context) = 0;
    virtual void OnTaskEnd(int index, int quality, int grade, void* context) = 0;

   protected:
    virtual ~INotify() = default;
  };

  // The task index (0-5), or -1 for a null candidate or notify, or when all
  // six slots are busy.
  virtual int StartTask(const NetworkProbeCandidate* candidate, INotify* notify,
                        void* context) = 0;
  // Stops and frees the task in slot `index`; a negative index stops all,
  // 6 or more nothing. 0.
  virtual int StopTask(int index) = 0;

 protected:
  virtual ~INetworkConnectivityProbe() = default;
};

class CNetworkConnectivityProbe : public INetworkConnectivityProbe {
 public:
  static constexpr int kSlots = 6;
  static constexpr int kChannelBase = 300000;
  static constexpr int kHeartbeatMs = 200;

  enum Type {
    kAvertpUdp = 0,
    kAvertpTcp = 1,
    kRtmpTcp = 2,
    kRtmpQuic = 3,
    kHttpFlvTcp = 4,
    kHttpFlvQuic = 5,
  };

  CNetworkConnectivityProbe();
  // Stops every task.
  ~CNetworkConnectivityProbe() override;
  CNetworkConnectivityProbe(const CNetworkConnectivityProbe&) = delete;
  CNetworkConnectivityProbe& operator=(const CNetworkConnectivityProbe&) = delete;

  int StartTask(const NetworkProbeCandidate* candidate, INotify* notify, void* context) override;
  int StopTask(int index) override;

  // The name of a candidate type in log lines ("unknown" for others).
  static const char* TypeName(int type);

  // What a task's end works out: the quality from connect cost `cost_ms`
  // (<= 0: never connected), raised by heartbeats (more than 5 sent, at
  // least one answered, loss below 1/2, average below 1500 ms, quality
  // below 70), then 1 for an error after a connection. Also gives the loss
  // (1/256) and the average round-trip time, 0 without heartbeat data, and
  // the heartbeats counted as sent (never fewer than those answered).
  struct Outcome {
    int quality;
    int loss;
    int average_rtt;
    int sent;
  };
  static Outcome Quality(int cost_ms, int error, int heartbeats_sent, int heartbeats_acked,
                         int64_t rtt_sum_ms);

  bool busy(int index) const;

 private:
  struct Task;
  void StopSlot(int index);

  mutable CCritSec lock_;
  std::unique_ptr<Task> slots_[kSlots];
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_NETWORK_CONNECTIVITY_PROBE_H_
