/*
 * Runs up to kSlots connectivity probes at once, each a Task in its own slot that opens an avertp
 * session, an RTMP client from the installed factory, or an HTTP-FLV client to one candidate. The
 * clients' callbacks lead to Begin, which records the connect cost and calls OnTaskBegin, and to
 * End, which scores the cost, error and heartbeats with Quality and calls OnTaskEnd once.
 * StartTask fills the first free slot and StopTask tears one or all slots down, both under lock_.
 * The RTMP factory is a global swapped atomically.
 */
#include "comp/transport/network_connectivity_probe.h"

#include <atomic>

#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"
#include "comp/transport/net_quality.h"

namespace AVE {

namespace {

// Null until SetRtmpProbeFactory installs one; RTMP tasks then end at once.
std::atomic<RtmpProbeFactory> g_rtmp_factory{nullptr};

}  // namespace

RtmpProbeFactory SetRtmpProbeFactory(RtmpProbeFactory factory) {
  // Returns the previous factory so the caller can restore it.
  return g_rtmp_factory.exchange(factory);
}

RtmpProbeFactory GetRtmpProbeFactory() { return g_rtmp_factory.load(); }

// One busy slot. The counters and flags are touched from the transport's
// thread and from the caller's (StopTask), hence atomic.
struct CNetworkConnectivityProbe::Task {
  std::string url;
  std::string address;
  int type = 0;
  std::unique_ptr<CProbeSession> session;
  std::unique_ptr<IRtmpProbeClient> rtmp;
  std::unique_ptr<CHttpFlvClient> flv;
  INotify* notify = nullptr;
  // Set by the first End, so every later End returns at once.
  std::atomic<bool> ended{false};
  uint32_t start_time = 0;
  // Stays -1 until Begin; Quality reads -1 as never connected.
  std::atomic<int> connect_cost{-1};
  int index = 0;
  void* context = nullptr;
  std::atomic<int> heartbeats_sent{0};
  std::atomic<int> heartbeats_acked{0};
  std::atomic<int64_t> rtt_sum{0};

  const char* address_or_null() const { return address.empty() ? nullptr : address.c_str(); }
  void Begin();
  void End(int error);
  void Start();

  static Task* Of(void* task) { return static_cast<Task*>(task); }
  // avertp pairs.
  static void OnSessionBegin(void* t, int, const char*, int64_t) { Of(t)->Begin(); }
  // The session's end result becomes the task's error.
  static void OnSessionEnd(void* t, int, const char*, int64_t, int result, const char*, int, int,
                           int) {
    Of(t)->End(result);
  }
  // Only heartbeats reported with a non-zero flag count as sent.
  static void OnHeartbeatSent(void* t, int, int flag) {
    if (flag != 0) ++Of(t)->heartbeats_sent;
  }
  static void OnHeartbeatResult(void* t, int, int rtt_ms, int) {
    ++Of(t)->heartbeats_acked;
    Of(t)->rtt_sum += rtt_ms;
  }
  // An error ends the task with that error, a sent request counts as the connection, and a close
  // without error ends it with 0.
  static int OnFlvState(void* t, int state, int error, const char*, void*) {
    if (error != 0) {
      Of(t)->End(error);
    } else if (state == CHttpFlvClient::kRequestSent) {
      Of(t)->Begin();
    } else if (state == CHttpFlvClient::kClosed) {
      Of(t)->End(0);
    }
    return 0;
  }
  static void OnRtmpState(void* t, int state, int error) {
    if (error != 0) {
      Of(t)->End(error);
    } else if (state == IRtmpProbeClient::kStateStreamCreated) {
      Of(t)->Begin();
    } else if (state == IRtmpProbeClient::kStateClosed) {
      Of(t)->End(0);
    }
  }
};

const char* CNetworkConnectivityProbe::TypeName(int type) {
  switch (type) {
    case kAvertpUdp: return "avertp-udp";
    case kAvertpTcp: return "avertp-tcp";
    case kRtmpTcp: return "rtmp-tcp";
    case kRtmpQuic: return "rtmp-udp";
    case kHttpFlvTcp: return "http-flv-tcp";
    case kHttpFlvQuic: return "http-flv-udp";
    default: return "unknown";
  }
}

CNetworkConnectivityProbe::Outcome CNetworkConnectivityProbe::Quality(int cost_ms, int error,
                                                                      int heartbeats_sent,
                                                                      int heartbeats_acked,
                                                                      int64_t rtt_sum_ms) {
  // Loss and average RTT stay 0 unless enough heartbeats came back.
  Outcome out{0, 0, 0, heartbeats_sent};
  // A cost of -1 means the task never connected; a connect inside the same
  // millisecond (0) is the best there is, not a failure.
  const bool connected = cost_ms >= 0;
  double q = 0;
  if (connected) {
    const double c = cost_ms;
    // Cost maps to quality as follows: 0 ms gives 100, 1000 ms gives 80, 3000 ms gives 70 and 5000
    // ms gives 60. Beyond that it falls with the square, so 10000 ms gives 15.
    if (c > 5000) {
      q = (5000.0 / c) * (5000.0 / c) * 60;
    } else if (c > 3000) {
      q = 70 - 10 * (c - 3000) / 2000;
    } else if (c > 1000) {
      q = 80 - 10 * (c - 1000) / 2000;
    } else {
      q = 100 - 20 * c / 1000;
    }
  }
  int quality = static_cast<int>(q);
  // With more than five sent and at least one answered, loss is the unanswered share in 256ths, so
  // 10 sent and 8 acked give 51. A link with loss under 128 and RTT under 1500 ms then has a low
  // connect quality lifted into 70-74.
  if (heartbeats_sent > 5 && heartbeats_acked >= 1) {
    int sent = heartbeats_sent;
    // Acks beyond the sent count would give a negative loss, so sent is raised to match them.
    if (sent < heartbeats_acked) sent = heartbeats_acked;
    out.sent = sent;
    out.loss = ((sent - heartbeats_acked) * 256) / sent;
    out.average_rtt = static_cast<int>(rtt_sum_ms / heartbeats_acked);
    if (out.loss < 128 && out.average_rtt < 1500 && quality < 70) {
      quality = static_cast<int>(quality * 5.0 / 70 + 70);
    }
  }
  // No connection always scores 0, and any error 1, whatever the heartbeats.
  if (!connected) {
    quality = 0;
  } else if (error != 0) {
    quality = 1;
  }
  out.quality = quality;
  return out;
}

void CNetworkConnectivityProbe::Task::Begin() {
  // The connect cost is the tick difference between now and start_time.
  const int cost = TickDiff(TickCountMs(), start_time);
  connect_cost = cost;
  LogPrint("[Info] connectivity probe -- task[%d] candidate %s/%s probe begin connect_cost:%d\n",
           index, address.c_str(), TypeName(type), cost);
  notify->OnTaskBegin(index, cost, context);
}

void CNetworkConnectivityProbe::Task::End(int error) {
  // Only the first caller goes on; an error followed by a close reports once.
  if (ended.exchange(true)) return;
  const Outcome o = Quality(connect_cost.load(), error, heartbeats_sent.load(),
                            heartbeats_acked.load(), rtt_sum.load());
  LogPrint(
      "[Info] connectivity probe -- task[%d] candidate %s/%s probe end error:%d, hb:%d/%d, "
      "avg_rtt:%d plr:%.2f, quality:%d\n",
      index, address.c_str(), TypeName(type), error, heartbeats_acked.load(), o.sent,
      o.average_rtt, o.loss / 256.0, o.quality);
  notify->OnTaskEnd(index, o.quality, NetQuality::Grade(o.quality), context);
}

void CNetworkConnectivityProbe::Task::Start() {
  LogPrint("[Info] connectivity probe -- start task[%d] candidate %s %s/%s probe\n", index,
           url.c_str(), address.c_str(), TypeName(type));
  start_time = TickCountMs();
  // Reset before the client starts so Begin and End see this run's state.
  connect_cost = -1;
  ended = false;
  switch (type) {
    case kAvertpUdp:
    case kAvertpTcp: {
      session = std::make_unique<CProbeSession>("sink", type == kAvertpUdp);
      ProbePairs pairs;
      pairs.begin = {this, &Task::OnSessionBegin};
      pairs.end = {this, &Task::OnSessionEnd};
      pairs.heartbeat_sent = {this, &Task::OnHeartbeatSent};
      pairs.heartbeat_result = {this, &Task::OnHeartbeatResult};
      // Each slot uses its own channel, kChannelBase plus its index.
      session->Setup(kChannelBase + index, pairs, false, kHeartbeatMs);
      session->Start(url.c_str(), address_or_null(), 0);
      break;
    }
    case kRtmpTcp:
    case kRtmpQuic: {
      RtmpProbeFactory factory = GetRtmpProbeFactory();
      if (factory != nullptr) {
        rtmp = factory("rtmp-probe", type == kRtmpQuic, {this, &Task::OnRtmpState});
      }
      // Without a factory or a client, the task ends inside StartTask with error -1 and quality 0,
      // so OnTaskEnd runs while lock_ is held and before the index is returned.
      if (!rtmp) {
        // No RTMP client in this build: the candidate cannot be reached.
        LogPrint("[Warning] connectivity probe -- task[%d] no rtmp client\n", index);
        End(-1);
        break;
      }
      rtmp->StartPlay(url.c_str(), address_or_null(), true);
      break;
    }
    // Every other type, including an unknown one, probes with HTTP-FLV, over QUIC only for
    // kHttpFlvQuic.
    default:
      flv = std::make_unique<CHttpFlvClient>(type == kHttpFlvQuic);
      flv->SetStateCallback({this, &Task::OnFlvState});
      flv->Start(url.c_str(), address.c_str(), nullptr, true);
      break;
  }
}

CNetworkConnectivityProbe::CNetworkConnectivityProbe() = default;

// Destruction stops every slot.
CNetworkConnectivityProbe::~CNetworkConnectivityProbe() { StopTask(-1); }

int CNetworkConnectivityProbe::StartTask(const NetworkProbeCandidate* candidate, INotify* notify,
                                         void* context) {
  if (candidate == nullptr || notify == nullptr) return -1;
  CAutoLock lock(&lock_);
  int index = 0;
  while (index < kSlots && slots_[index]) ++index;
  if (index == kSlots) return -1;
  auto task = std::make_unique<Task>();
  task->url = candidate->url != nullptr ? candidate->url : "";
  task->address = candidate->address != nullptr ? candidate->address : "";
  task->type = candidate->type;
  task->notify = notify;
  task->context = context;
  task->index = index;
  slots_[index] = std::move(task);
  slots_[index]->Start();
  return index;
}

int CNetworkConnectivityProbe::StopTask(int index) {
  // An index past the slots is ignored, and a negative one stops them all.
  if (index >= kSlots) return 0;
  CAutoLock lock(&lock_);
  if (index < 0) {
    for (int i = 0; i < kSlots; ++i) StopSlot(i);
  } else {
    StopSlot(index);
  }
  return 0;
}

void CNetworkConnectivityProbe::StopSlot(int index) {
  std::unique_ptr<Task>& task = slots_[index];
  if (!task) return;
  LogPrint("[Info] connectivity probe -- stop task[%d]\n", index);
  // Each client is stopped and freed before the task, since the clients hold the task as their
  // callback context.
  if (task->session) {
    task->session->TearDown();
    task->session.reset();
  }
  if (task->rtmp) {
    task->rtmp->Stop();
    task->rtmp.reset();
  }
  if (task->flv) {
    task->flv->Stop();
    task->flv.reset();
  }
  task.reset();
}

// A task that has ended still occupies its slot until StopTask frees it.
bool CNetworkConnectivityProbe::busy(int index) const {
  CAutoLock lock(&lock_);
  return index >= 0 && index < kSlots && slots_[index] != nullptr;
}

}  // namespace AVE
