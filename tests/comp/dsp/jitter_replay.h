// Replays an arrival trace (support/jitter_trace.h) through the jitter
// buffer on a simulated 10 ms tick, with a stand-in for the decoded side: a
// queue of decoded milliseconds that the speed control drains faster or
// slower (a stretched 20 ms packet plays 16, 10 or 24 ms). Shared by the
// jitter buffer's tests and its bench, which replays the same traces through
// the anchor's jitter buffer.
//
// Thread rule: one replay per thread; no shared state.
#ifndef VEXO_TESTS_COMP_DSP_JITTER_REPLAY_H_
#define VEXO_TESTS_COMP_DSP_JITTER_REPLAY_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "comp/dsp/jitter_buffer.h"
#include "comp/dsp/jitter_level.h"
#include "support/jitter_trace.h"

namespace vexo::test::jitter {

struct ReplayOptions {
  int lower_ms = 0;
  int upper_ms = 4000;
  int delay_mode = 0;    // 0 low (98 %), 1 high (99.8 %)
  bool steer = true;     // apply the speed decisions
  int extra_ticks = 50;  // ticks after the last arrival
};

struct ReplayStats {
  int received = 0;     // packets in the trace
  int played = 0;       // packets handed to the decoder
  int concealed = 0;    // slots played as lost
  int underflows = 0;   // 10 ms ticks with nothing to play, from the start to the last arrival
  int late = 0;         // Insert results 1 and 3 for packets older than the read slot
  int beyond = 0;       // Insert result 2
  int resets = 0;       // Insert result 4
  std::vector<int> delays_ms;    // per played packet: from arrival until it plays
  std::vector<int> target_ms;    // per tick
  std::vector<int> buffered_ms;  // per tick: ring plus decoded queue
  std::vector<int> results;      // Insert result per trace packet

  double LateLoss() const {
    return received == 0 ? 0 : 1.0 - static_cast<double>(played) / received;
  }
  double MeanDelay() const {
    if (delays_ms.empty()) return 0;
    double sum = 0;
    for (int d : delays_ms) sum += d;
    return sum / static_cast<double>(delays_ms.size());
  }
  int DelayPercentile(double p) const {
    if (delays_ms.empty()) return 0;
    std::vector<int> sorted = delays_ms;
    std::sort(sorted.begin(), sorted.end());
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
    return sorted[at];
  }
};

inline ReplayStats Replay(std::span<const TracePacket> trace, const ReplayOptions& options,
                          int packet_ms = 20) {
  ReplayStats stats;
  AVE::CJitterBuffer jb;
  AVE::CJitterSpeedControl speed;
  jb.SetFormat(16000, 1, 16 * packet_ms);
  jb.SetLevelLimits(options.lower_ms, options.upper_ms);
  jb.SetDelayMode(options.delay_mode);
  speed.SetUltraLowLatency(false);
  uint8_t payload[1500] = {};
  AVE::CDataBufferImpl packet;

  stats.received = static_cast<int>(trace.size());
  stats.results.assign(trace.size(), -1);
  size_t next = 0;
  int decoded_ms = 0;
  bool started = false;
  const int64_t end = trace.empty() ? 0 : trace.back().arrival_ms + 10 * options.extra_ticks;
  for (int64_t now = 0; now <= end; now += 10) {
    while (next < trace.size() && trace[next].arrival_ms <= now) {
      const TracePacket& p = trace[next];
      packet.dts = int64_t{p.timestamp_ms} * 10000;
      packet.pts = packet.dts;
      packet.aux = p.arrival_ms;
      packet.seq = static_cast<uint16_t>(p.timestamp_ms / static_cast<uint32_t>(packet_ms));
      packet.flags = 0x481;
      packet.data[0] = payload;
      packet.length[0] = std::min(p.size, static_cast<int>(sizeof(payload)));
      int result = jb.Insert(&packet);
      if (result == AVE::CJitterBuffer::kResetStream) {
        ++stats.resets;
        jb.Reset(false);
        jb.ResetEstimator();
        speed.Reset();
        speed.SetUltraLowLatency(false);
        started = false;
        decoded_ms = 0;
        result = jb.Insert(&packet);
      }
      if (result == 0 || result == 1) jb.UpdateArrival(p.timestamp_ms);
      if (result == 1 || (result == 3 && jb.packet_count() >= 0 &&
                          int64_t{p.timestamp_ms} * 10000 <
                              static_cast<int64_t>(jb.expected_time()))) {
        ++stats.late;
      }
      if (result == 2) ++stats.beyond;
      stats.results[next] = result;
      ++next;
    }
    jb.Tick();
    const int target = jb.GetTargetLevel();
    speed.SetTarget(target);
    stats.target_ms.push_back(target);
    if (!started && jb.GetBufferedMs() >= target) started = true;
    if (started) {
      while (decoded_ms < 10) {
        const int decision = speed.Decide(jb.GetBufferedMs() + decoded_ms);
        AVE::CJitterSlot* slot = jb.GetPacket(true);
        if (slot == nullptr) break;
        if ((slot->slotFlags & AVE::kJitterSlotLost) != 0) {
          ++stats.concealed;
        } else {
          ++stats.played;
          stats.delays_ms.push_back(static_cast<int>(now - slot->aux) + decoded_ms);
        }
        jb.ReleasePacket(slot);
        int play = packet_ms;
        if (options.steer) {
          if (decision == AVE::CJitterSpeedControl::kSpeedUp) play = packet_ms * 4 / 5;
          if (decision == AVE::CJitterSpeedControl::kSpeedUpFast) play = packet_ms / 2;
          if (decision == AVE::CJitterSpeedControl::kSlowDown) play = packet_ms * 6 / 5;
        }
        decoded_ms += play;
      }
      if (decoded_ms < 10) {
        if (next < trace.size()) ++stats.underflows;
        decoded_ms = 0;
      } else {
        decoded_ms -= 10;
      }
    }
    stats.buffered_ms.push_back(jb.GetBufferedMs() + decoded_ms);
  }
  return stats;
}

}  // namespace vexo::test::jitter

#endif  // VEXO_TESTS_COMP_DSP_JITTER_REPLAY_H_
