// CNetSinkProxy (module "NetSinkProxy"): the network sink of one publish
// channel. Input 1 the encoded audio. Start chooses the sink by the url's
// scheme; the sink reports through the event entries the engine installs.
// The engine also keeps the channel's transport settings here.
//
// This build's module keeps what the engine gives it, answers Start and Stop
// with 0 and sends nothing; the media transport's sink replaces it in place.
//
// Thread rule: Start, Stop and the settings come from the engine's "mt";
// the entries are installed while the graph is built and called from the
// sink's own threads.
#ifndef VEXO_COMP_TRANSPORT_NET_SINK_PROXY_H_
#define VEXO_COMP_TRANSPORT_NET_SINK_PROXY_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "comp/core/engine_callback.h"
#include "comp/core/module_base.h"

namespace AVE {

// The sink's event entries.
struct NetSinkEvents {
  // (publish index, url, value 1, value 2).
  CallbackOf<int, int, const char*, int, int> publish_begin;
  // (publish index, url, error, three values).
  CallbackOf<int, int, const char*, int, int, int, int> publish_end;
  // (the four values of a quality grade).
  CallbackOf<int, int, int, int, int> quality_grade;
  // (two values).
  CallbackOf<int, int, int> election_end;
  // Cleared by the engine.
  Callback fifth;
  // (free throughput in percent).
  CallbackOf<int, float> free_throughput;
  // (the muxer's values); (publish index, file path).
  CallbackOf<int, int, int, int> muxer_event;
  CallbackOf<int, int, const char*> muxer_path;
};

// The per-channel settings the engine keeps in the sink.
struct NetSinkSettings {
  int channel_index = 0;
  bool traffic_control = false;
  int traffic_control_flags = 0;
  int codec_id = 0;
  int bitrate = 0;
  int frames_per_packet = 0;
  bool bandwidth_estimation = false;
  bool viewer_traffic_control = false;
  int64_t publish_time_offset = 0;
  bool publish_time_offset_set = false;
  uint8_t stream_alignment = 0;
  bool mute = false;
  // Written by the sink's free-throughput report, read by the other
  // channels' reports on their own threads.
  std::atomic<float> last_free_throughput{-1.0f};
  // A second pointer to the channel's encoder.
  void* encoder = nullptr;
};

class CNetSinkProxy : public CModuleBase {
 public:
  // (context, data, length, flag): the side-information sender.
  using SideInfoSender = CallbackOf<int, const void*, int, int>;

  // The figures the running sink computes for the channel check.
  struct PublishFigures {
    int rtt_ms = 0;
    uint8_t loss = 0;
    int heartbeats[2] = {0, 0};
    int bandwidth = 0;
    // Grade, previous grade, score.
    int grade[3] = {-1, -1, 0};
  };

  CNetSinkProxy() : CModuleBase("NetSinkProxy") {}

  ModulePort GetInputPort(int input) override {
    ModulePort port;
    if (input == 1) port.data = {this, &CNetSinkProxy::Drop};
    return port;
  }

  using CModuleBase::Start;
  // Starts sending to `url`. 0.
  int Start(const char* url, const char* stream, void* first, void* second, int value, bool flag,
            const char* params) {
    (void)stream;
    (void)first;
    (void)second;
    (void)value;
    (void)flag;
    (void)params;
    running_.on = true;
    url_ = url != nullptr ? url : "";
    ++starts_;
    return 0;
  }
  // Stops sending (also at every engine stop). 0.
  int Stop() override {
    running_ = RunningSink();
    ++stops_;
    return 0;
  }

  // The largest key the sink keeps (AES-256).
  static constexpr int kMaxKeyBytes = 32;
  // Keeps bits / 8 bytes of `key`; no key or bits <= 0 clears it. A key
  // longer than kMaxKeyBytes is refused with -1 and nothing is copied.
  // With a running sink the key is handed to it and its result returned.
  int SetEncryptKey(const unsigned char* key, int bits) {
    const int bytes = key != nullptr && bits > 0 ? bits / 8 : 0;
    if (bytes > kMaxKeyBytes) return -1;
    if (bytes > 0) std::memcpy(encrypt_key_, key, static_cast<size_t>(bytes));
    encrypt_key_length_ = bytes;
    if (running_.on) ++running_.key_handovers;
    return 0;
  }
  std::string encrypt_key() const {
    return std::string(reinterpret_cast<const char*>(encrypt_key_),
                       static_cast<size_t>(encrypt_key_length_));
  }

  // What the running sink was told, for the engine's tests: the last value
  // of each operation (-1 when never told).
  struct RunningSink {
    bool on = false;
    int codec = -1;
    int bitrate = -1;
    int frames_per_packet = -1;
    int option = -1;
    int stream_alignment = -1;
    int key_handovers = 0;
    std::string user_data;
  };
  // The running sink's operations; the engine calls them only while the
  // sink runs.
  void UpdateCodec(int codec) { running_.codec = codec; }
  void UpdateBitrate(int bitrate) { running_.bitrate = bitrate; }
  void UpdateFramesPerPacket(int frames) { running_.frames_per_packet = frames; }
  void SetOption(int value) { running_.option = value; }
  void UpdateStreamAlignment(uint8_t value) { running_.stream_alignment = value; }
  void SendUserData(const unsigned char* data, int length) {
    running_.user_data.assign(
        data != nullptr && length > 0 ? reinterpret_cast<const char*>(data) : "",
        data != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
  }
  const RunningSink& running_sink() const { return running_; }

  // The side-information senders (the sink's own and the inner one). 0 and
  // the bytes kept as the last sent.
  int SendMediaSideInfo(const unsigned char* data, int length, bool flag) {
    (void)flag;
    return KeepSideInfo(data, length);
  }
  int SendMediaSideInfoInner(const unsigned char* data, int length) {
    return KeepSideInfo(data, length);
  }
  const std::string& last_side_info() const { return last_side_info_; }

  // Side-information flags: start, only-audio, packet type, send type.
  void SetSideInfoFlags(bool start, bool only_audio, int packet_type, int send_type) {
    side_flags_[0] = start;
    side_flags_[1] = only_audio;
    side_flags_[2] = packet_type;
    side_flags_[3] = send_type;
  }
  int side_info_flag(int which) const { return side_flags_[which]; }

  // Recording of the channel: 0 started; status {path, ms, bytes}, -1 when
  // not recording.
  int StartMuxer(int stream_flags, int type, const char* path) {
    (void)stream_flags;
    (void)type;
    muxer_path_ = path != nullptr ? path : "";
    muxing_ = true;
    return 0;
  }
  int StopMuxer() {
    if (!muxing_) return -1;
    muxing_ = false;
    return 0;
  }
  // {path, recorded ms, file size} of the running recording; -1 when none.
  int GetMuxerStatus(const char** path, int* time_ms, int* file_size) const {
    if (!muxing_) return -1;
    *path = muxer_path_.c_str();
    *time_ms = muxer_time_ms_;
    *file_size = muxer_size_;
    return 0;
  }
  void SetMuxerProgress(int time_ms, int file_size) {
    muxer_time_ms_ = time_ms;
    muxer_size_ = file_size;
  }
  bool muxing() const { return muxing_; }
  const std::string& muxer_path() const { return muxer_path_; }

  // Quality investigation on the running sink: -1 without one.
  int StartInvestigator(int a, int b, int c) {
    (void)a;
    (void)b;
    (void)c;
    if (!running_.on) return -1;
    investigating_ = true;
    return 0;
  }
  int StopInvestigator() {
    if (!running_.on || !investigating_) return -1;
    investigating_ = false;
    return 0;
  }

  // The sink's figures for a channel check, given the channel's frame rate
  // and its bit-rate ratio (0-1): bandwidth, loss and grade into *out.
  void ComputeFigures(float frame_rate, double ratio, PublishFigures* out) {
    last_frame_rate_ = frame_rate;
    last_ratio_ = ratio;
    *out = figures_;
  }
  void SetFigures(const PublishFigures& figures) { figures_ = figures; }
  float last_frame_rate() const { return last_frame_rate_; }
  double last_ratio() const { return last_ratio_; }

  NetSinkSettings& settings() { return settings_; }
  NetSinkEvents& events() { return events_; }
  // The sender the auxiliary input uses for side information (context: the sink).
  SideInfoSender side_info_sender() { return {this, &CNetSinkProxy::SendSideInfo}; }

  bool running() const { return running_.on; }
  const std::string& url() const { return url_; }
  int starts() const { return starts_; }
  int stops() const { return stops_; }

 private:
  static int Drop(void*, CDataBufferImpl*) { return 0; }
  static int SendSideInfo(void*, const void*, int, int) { return 0; }
  int KeepSideInfo(const unsigned char* data, int length) {
    last_side_info_.assign(data != nullptr && length > 0 ? reinterpret_cast<const char*>(data) : "",
                           data != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
    return 0;
  }

  NetSinkSettings settings_;
  NetSinkEvents events_;
  unsigned char encrypt_key_[kMaxKeyBytes] = {};
  int encrypt_key_length_ = 0;
  std::string last_side_info_;
  std::string url_;
  int side_flags_[4] = {0, 0, 0, 0};
  std::string muxer_path_;
  bool muxing_ = false;
  int muxer_time_ms_ = 0;
  int muxer_size_ = 0;
  PublishFigures figures_;
  float last_frame_rate_ = -1;
  double last_ratio_ = -1;
  std::atomic<bool> investigating_{false};
  RunningSink running_;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_NET_SINK_PROXY_H_
