// Packet arrival traces for the jitter buffer's tests and benches: a small
// text format and a seeded generator of network behaviour (Gaussian jitter,
// stalls that release a burst, loss, reordering, a step in the delay). The
// transport's network-emulation runs record real traces in the same format.
//
// Format: one packet per line, "arrival_ms timestamp_ms size", in arrival
// order; blank lines and lines starting with '#' are ignored. Timestamps are
// the sender's packet times (32-bit ms, as on the wire); arrival times are
// the receiver's clock in ms from the start of the trace.
//
// Thread rule: plain functions without shared state; any thread.
#ifndef VEXO_TESTS_SUPPORT_JITTER_TRACE_H_
#define VEXO_TESTS_SUPPORT_JITTER_TRACE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::test::jitter {

struct TracePacket {
  int64_t arrival_ms = 0;
  uint32_t timestamp_ms = 0;
  int size = 0;
};

// The text form of a trace (with a header comment).
std::string WriteTrace(std::span<const TracePacket> trace);
// Parses the text form; nothing on a malformed line.
std::optional<std::vector<TracePacket>> ReadTrace(std::string_view text);

// What the generated network does. Packet i is sent at first_timestamp_ms
// + i x packet_ms (the trace's clock starts at the first send) and arrives
// after base_delay_ms plus:
// - Gaussian jitter of sigma jitter_ms (the delay never drops below 0);
// - from packet step_at on, step_ms more (a route change);
// - every burst_every packets a stall of burst_ms: the packets sent during
//   it arrive together when it ends;
// and is lost with probability `loss`, or arrives after its successor with
// probability `reorder` (the two swap arrival times).
struct TraceSpec {
  uint32_t seed = 1;
  int packets = 1500;
  int packet_ms = 20;
  int size = 60;
  uint32_t first_timestamp_ms = 1000;
  double base_delay_ms = 40;
  double jitter_ms = 0;
  double loss = 0;
  double reorder = 0;
  int burst_every = 0;
  int burst_ms = 0;
  int step_at = -1;
  int step_ms = 0;
};

// The trace of `spec`, sorted by arrival (stable for equal arrivals); the
// same spec gives the same trace.
std::vector<TracePacket> MakeTrace(const TraceSpec& spec);

// The one-way delay of each packet relative to the smallest in the trace
// (arrival - send time - minimum), in trace order.
std::vector<int64_t> RelativeDelays(std::span<const TracePacket> trace,
                                    uint32_t first_timestamp_ms);

}  // namespace vexo::test::jitter

#endif  // VEXO_TESTS_SUPPORT_JITTER_TRACE_H_
