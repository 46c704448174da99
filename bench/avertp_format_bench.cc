// The avertp packet formats beside GStreamer's RTP buffer API, interleaved
// (ours, GStreamer, ours, ...) in one run with the same sizes. One cycle is
// write + parse of one packet:
// - ours: an audio media packet (WriteAudioPacket, ParseAudioPacket and its
//   one frame read back), or a counted retransmission request of 60 entries
//   (EncodeCountedRequest, DecodeCountedRequest and every entry read back);
// - GStreamer: an RTP packet of the same total size in a buffer made once:
//   map for writing, set sequence, timestamp, SSRC and payload type, copy the
//   payload, unmap; map for reading, read the same fields and the payload,
//   unmap.
// Medians of batches in ns per cycle, and ours / GStreamer.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "comp/lib_format/audio_packet.h"
#include "comp/lib_format/feedback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 20000;
constexpr int kRtpHeader = 12;

int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Payload {
  explicit Payload(int n) : bytes(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13);
  }
  std::vector<uint8_t> bytes;
};

double AudioBatchNs(int packet_size, const Payload& frame) {
  uint8_t buffer[1152];
  AVE::AudioPacketHead head;
  head.wire_code = 2;
  head.media.rate_code = 4;
  const AVE::AudioFrameRef ref{frame.bytes.data(), packet_size - AVE::kMediaHeaderSize, true};
  uint32_t sum = 0;
  const int64_t t0 = NowNs();
  for (int i = 0; i < kBatch; ++i) {
    head.media.packet_seq = static_cast<uint16_t>(i);
    head.media.timestamp_ms = static_cast<uint32_t>(i * 20);
    const int n = AVE::WriteAudioPacket(buffer, sizeof(buffer), head, nullptr, 0, &ref, 1);
    AVE::AudioPacket p;
    AVE::ParseAudioPacket(buffer, n, &p);
    AVE::AudioBlockReader reader(p);
    const uint8_t* data = nullptr;
    int length = 0;
    reader.NextFrame(&data, &length);
    sum += p.media.packet_seq + p.media.timestamp_ms + data[0] + static_cast<uint32_t>(length);
  }
  benchmark::DoNotOptimize(sum);
  return static_cast<double>(NowNs() - t0) / kBatch;
}

double RequestBatchNs(int entries_count) {
  std::vector<AVE::RetransmitEntry> entries(static_cast<size_t>(entries_count));
  for (int i = 0; i < entries_count; ++i) {
    entries[static_cast<size_t>(i)] = {static_cast<uint16_t>(i * 3), 1, static_cast<uint16_t>(i)};
  }
  AVE::CommandPrefix prefix;
  prefix.header.kind = AVE::kPacketAudio;
  prefix.type = AVE::kAudioCommandType;
  prefix.code = AVE::kCmdRetransmitRequest;
  uint8_t buffer[1400];
  uint32_t sum = 0;
  const int64_t t0 = NowNs();
  for (int i = 0; i < kBatch; ++i) {
    entries[0].seq = static_cast<uint16_t>(i);
    const int n = AVE::EncodeCountedRequest(buffer, sizeof(buffer), prefix, entries.data(),
                                            entries_count, true, 9);
    AVE::RetransmitRequest r;
    AVE::DecodeCountedRequest(buffer, n, &r);
    for (int e = 0; e < r.count; ++e) sum += r.Entry(e).seq;
  }
  benchmark::DoNotOptimize(sum);
  return static_cast<double>(NowNs() - t0) / kBatch;
}

double RtpBatchNs(GstBuffer* rtp, const Payload& payload) {
  const guint length = static_cast<guint>(payload.bytes.size());
  uint32_t sum = 0;
  const int64_t t0 = NowNs();
  for (int i = 0; i < kBatch; ++i) {
    GstRTPBuffer w = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(rtp, GST_MAP_WRITE, &w);
    gst_rtp_buffer_set_seq(&w, static_cast<guint16>(i));
    gst_rtp_buffer_set_timestamp(&w, static_cast<guint32>(i * 960));
    gst_rtp_buffer_set_ssrc(&w, 0x01020304);
    gst_rtp_buffer_set_payload_type(&w, 111);
    std::memcpy(gst_rtp_buffer_get_payload(&w), payload.bytes.data(), length);
    gst_rtp_buffer_unmap(&w);

    GstRTPBuffer r = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(rtp, GST_MAP_READ, &r);
    const auto* data = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&r));
    sum += gst_rtp_buffer_get_seq(&r) + gst_rtp_buffer_get_timestamp(&r) +
           gst_rtp_buffer_get_ssrc(&r) + data[0] + gst_rtp_buffer_get_payload_len(&r);
    gst_rtp_buffer_unmap(&r);
  }
  benchmark::DoNotOptimize(sum);
  return static_cast<double>(NowNs() - t0) / kBatch;
}

template <typename Ours>
void SideBySide(benchmark::State& state, int packet_size, Ours ours) {
  gst_init(nullptr, nullptr);
  const Payload payload(packet_size - kRtpHeader);
  GstBuffer* rtp = gst_rtp_buffer_new_allocate(static_cast<guint>(packet_size - kRtpHeader), 0, 0);
  ours();
  RtpBatchNs(rtp, payload);  // warm-up
  std::vector<double> ours_ns, gst_ns;
  for (auto _ : state) {
    ours_ns.push_back(ours());
    gst_ns.push_back(RtpBatchNs(rtp, payload));
  }
  gst_buffer_unref(rtp);
  state.counters["bytes"] = packet_size;
  state.counters["ours_ns"] = Median(ours_ns);
  state.counters["gst_rtp_ns"] = Median(gst_ns);
  state.counters["ratio"] = Median(ours_ns) / Median(gst_ns);
}

void BM_AudioPacket_SideBySide(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const Payload frame(size);
  SideBySide(state, size, [&] { return AudioBatchNs(size, frame); });
}

void BM_CountedRequest60_SideBySide(benchmark::State& state) {
  constexpr int kEntries = 60;
  const int size = AVE::kCommandPrefixSize + 1 + kEntries * AVE::kRequestEntrySize + 1;
  SideBySide(state, size, [] { return RequestBatchNs(kEntries); });
}

BENCHMARK(BM_AudioPacket_SideBySide)->Arg(200)->Arg(1122)->Iterations(100)->UseRealTime();
BENCHMARK(BM_CountedRequest60_SideBySide)->Iterations(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
