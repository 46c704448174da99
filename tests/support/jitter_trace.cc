/*
 * Writes, parses and generates jitter traces in the header's text format, and turns a trace into
 * relative delays. MakeTrace takes every random draw from one mt19937 seeded by the spec, in a
 * fixed order: per packet the jitter and then the loss draw, then the reorder draws over the whole
 * trace. Draws are taken only for options that are on, so turning an option on changes the values
 * of every draw after it. Loss is drawn before reordering but applied after it. The final stable
 * sort by arrival is what leaves swapped packets out of timestamp order.
 */
#include "support/jitter_trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

namespace vexo::test::jitter {

std::string WriteTrace(std::span<const TracePacket> trace) {
  std::string out = "# arrival_ms timestamp_ms size\n";
  char line[64];
  for (const TracePacket& p : trace) {
    std::snprintf(line, sizeof(line), "%lld %u %d\n", static_cast<long long>(p.arrival_ms),
                  p.timestamp_ms, p.size);
    out += line;
  }
  return out;
}

std::optional<std::vector<TracePacket>> ReadTrace(std::string_view text) {
  std::vector<TracePacket> trace;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    long long arrival = 0;
    unsigned long long timestamp = 0;
    int size = 0;
    char extra = 0;
    // The trailing %c catches any extra non-blank text, so "1 2 3 x" scans 4 fields and is
    // rejected; trailing spaces are fine.
    if (std::sscanf(line.c_str(), "%lld %llu %d %c", &arrival, &timestamp, &size, &extra) != 3 ||
        timestamp > UINT32_MAX || size < 0) {
      return std::nullopt;
    }
    trace.push_back(TracePacket{arrival, static_cast<uint32_t>(timestamp), size});
  }
  return trace;
}

std::vector<TracePacket> MakeTrace(const TraceSpec& spec) {
  std::mt19937 rng(spec.seed);
  // std::normal_distribution needs a positive sigma, so 1 stands in while jitter is off; no draw
  // is taken in that case.
  std::normal_distribution<double> jitter(0.0, spec.jitter_ms > 0 ? spec.jitter_ms : 1.0);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::vector<TracePacket> trace;
  std::vector<bool> lost;
  trace.reserve(static_cast<size_t>(spec.packets));
  for (int i = 0; i < spec.packets; ++i) {
    const double sent = static_cast<double>(i) * spec.packet_ms;
    double delay = spec.base_delay_ms;
    if (spec.jitter_ms > 0) delay += jitter(rng);
    if (spec.step_at >= 0 && i >= spec.step_at) delay += spec.step_ms;
    // Clamping the delay at 0 keeps every arrival at or after its send time.
    double arrival = sent + std::max(delay, 0.0);
    if (spec.burst_every > 0 && spec.burst_ms > 0) {
      // Stalls start at every burst_every-th packet; what is sent during one
      // waits for its end.
      const int period = spec.burst_every * spec.packet_ms;
      // With burst_every 10 and packet_ms 20 the period is 200 ms. With burst_ms 60, a packet sent
      // at 420 falls in the stall that starts at 400, so it arrives no earlier than 460 +
      // base_delay_ms. The first period never stalls.
      const double stall_start = std::floor(sent / period) * period;
      if (sent >= period && sent < stall_start + spec.burst_ms) {
        arrival = std::max(arrival, stall_start + spec.burst_ms + spec.base_delay_ms);
      }
    }
    trace.push_back(TracePacket{static_cast<int64_t>(std::llround(arrival)),
                                spec.first_timestamp_ms + static_cast<uint32_t>(i * spec.packet_ms),
                                spec.size});
    lost.push_back(spec.loss > 0 && chance(rng) < spec.loss);
  }
  for (size_t i = 0; i + 1 < trace.size(); ++i) {
    if (spec.reorder > 0 && chance(rng) < spec.reorder) {
      // Only the arrival times are exchanged. When they are equal, the bump makes the first packet
      // really arrive later.
      std::swap(trace[i].arrival_ms, trace[i + 1].arrival_ms);
      if (trace[i].arrival_ms == trace[i + 1].arrival_ms) ++trace[i].arrival_ms;
      ++i;  // a swapped pair is not swapped again
    }
  }
  std::vector<TracePacket> kept;
  kept.reserve(trace.size());
  for (size_t i = 0; i < trace.size(); ++i) {
    if (!lost[i]) kept.push_back(trace[i]);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const TracePacket& a, const TracePacket& b) {
    return a.arrival_ms < b.arrival_ms;
  });
  return kept;
}

std::vector<int64_t> RelativeDelays(std::span<const TracePacket> trace,
                                    uint32_t first_timestamp_ms) {
  std::vector<int64_t> delays;
  delays.reserve(trace.size());
  for (const TracePacket& p : trace) {
    // The subtraction is done in uint32_t, so timestamps that wrapped past 2^32 still give the
    // right send offset. Subtracting the least delay makes the smallest entry 0.
    delays.push_back(p.arrival_ms - static_cast<int64_t>(p.timestamp_ms - first_timestamp_ms));
  }
  if (delays.empty()) return delays;
  const int64_t least = *std::min_element(delays.begin(), delays.end());
  for (int64_t& d : delays) d -= least;
  return delays;
}

}  // namespace vexo::test::jitter
