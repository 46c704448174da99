// CNetSrcProxy (module "NetSrcProxy"): the network source of one play
// channel. Output 0 the video, output 1 the audio. Start chooses the source
// by the url's scheme; the source reports through the 16-entry event table
// the engine installs.
//
// This build's module keeps what the engine gives it, answers Start and Stop
// with 0 and receives nothing; the media transport's source replaces it in
// place.
//
// Thread rule: Start, Stop and the settings come from the engine's "mt";
// the event table is installed while the graph is built, before any Start,
// and its entries are called from the source's own threads.
#ifndef VEXO_COMP_TRANSPORT_NET_SRC_PROXY_H_
#define VEXO_COMP_TRANSPORT_NET_SRC_PROXY_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "comp/core/engine_callback.h"
#include "comp/core/module_base.h"
#include "comp/transport/net_quality.h"

namespace AVE {

// The source's events, in table order.
struct NetSrcEvents {
  // 0: (url, value 1, value 2, stream kind).
  CallbackOf<int, const char*, int, int, int> play_begin;
  // 1: (url, error, three values).
  CallbackOf<int, const char*, int, int, int, int> play_end;
  // 2: the four values of a quality grade.
  CallbackOf<int, int, int, int, int> quality_grade;
  Callback unused3;
  Callback unused4;
  // 5: 1 while the engine publishes, else 0.
  Callback publishing_query;
  Callback unused6;
  // 7, 8: (two values).
  CallbackOf<int, int, int> remote_mic;
  CallbackOf<int, int, int> remote_speaker;
  // 9: (pointer to a 64-bit value of the source).
  CallbackOf<int, int64_t*> channel_notice;
  Callback unused10;
  // 11, 12: (two values); 13: (three values).
  CallbackOf<int, int, int> notice11;
  CallbackOf<int, int, int> notice12;
  CallbackOf<int, int, int, int> redirect;
  // 14: (two values).
  CallbackOf<int, int, int> election_end;
  // 15: (five values of a codec error).
  CallbackOf<int, int, int, int, int, int> codec_error;
};
static_assert(sizeof(NetSrcEvents) == 16 * sizeof(Callback), "16 entries of {context, function}");

class CNetSrcProxy : public CModuleBase {
 public:
  // (context, three values): the real-time sequential data handler.
  using SequentialDataHandler = CallbackOf<int, int, const void*, int>;

  // The source's running figures; the video de-jitter and the jitter read them.
  struct Statistics {
    int64_t received_bytes = 0;
    int64_t received_packets = 0;
  };

  // The figures the running source gives the channel check.
  struct PlayFigures {
    double frame_rates[2] = {0, 0};
    double audio_bitrates[2] = {0, 0};
    double video_frame_rates[4] = {0, 0, 0, 0};
    double video_bitrates[2] = {0, 0};
    int video_break_count = 0;
    int rtt_ms = 0;
    int buffered_ms = 0;
    uint8_t loss = 0;
    int heartbeats[2] = {0, 0};
  };

  CNetSrcProxy() : CModuleBase("NetSrcProxy") {}

  int Connect(int output, const ModulePort* peer) override {
    if (output < 0 || output > 1 || peer == nullptr) return -1;
    outputs_[output] = *peer;
    return 0;
  }

  using CModuleBase::Start;
  // Starts receiving `url`. 0.
  int Start(const char* url, const char* stream, uint32_t sequence, const char* name,
            const unsigned char* key, int key_bits, bool source_flag, const char* params) {
    (void)stream;
    (void)sequence;
    (void)name;
    (void)key;
    (void)key_bits;
    (void)source_flag;
    (void)params;
    running_ = true;
    url_ = url != nullptr ? url : "";
    source_kind_ = KindOf(url_);
    ++starts_;
    return 0;
  }
  // Stops receiving (also at every engine stop). 0.
  int Stop() override {
    running_ = false;
    source_kind_ = 0;
    ++stops_;
    return 0;
  }

  // The largest key the source keeps (AES-256).
  static constexpr int kMaxKeyBytes = 32;
  // Keeps bits / 8 bytes of `key`; no key or bits <= 0 clears it. A key
  // longer than kMaxKeyBytes is refused with -1 and nothing is copied.
  // With a running source the key is handed to it and its result returned.
  int SetDecryptKey(const unsigned char* key, int bits) {
    const int bytes = key != nullptr && bits > 0 ? bits / 8 : 0;
    if (bytes > kMaxKeyBytes) return -1;
    if (bytes > 0) std::memcpy(decrypt_key_, key, static_cast<size_t>(bytes));
    decrypt_key_length_ = bytes;
    if (running_) ++key_handovers_;
    return 0;
  }
  std::string decrypt_key() const {
    return std::string(reinterpret_cast<const char*>(decrypt_key_),
                       static_cast<size_t>(decrypt_key_length_));
  }
  // Keys handed to a running source.
  int key_handovers() const { return key_handovers_; }

  // Receive switches; the video layer is 0, 1 or 255.
  void SetAudioReceive(bool on) { audio_receive_ = on; }
  void SetVideoReceive(bool on, int layer) {
    video_receive_ = on;
    video_layer_ = layer;
  }
  bool audio_receive() const { return audio_receive_; }
  bool video_receive() const { return video_receive_; }
  int video_layer() const { return video_layer_; }
  void SetRequestPoster(bool on) { request_poster_ = on; }
  bool request_poster() const { return request_poster_; }
  void SetStreamName(const char* name) { stream_name_ = name != nullptr ? name : ""; }
  const std::string& stream_name() const { return stream_name_; }
  // The kind of the running source: 1 RTMP or HTTP-FLV, 2 avertp, 3 file; 0 none.
  int source_kind() const { return source_kind_; }
  // Quality investigation on the running source: -1 without one.
  int StartInvestigator(int a, int b, int c) {
    (void)a;
    (void)b;
    (void)c;
    if (!running_) return -1;
    investigating_ = true;
    return 0;
  }
  int StopInvestigator() {
    if (!running_ || !investigating_) return -1;
    investigating_ = false;
    return 0;
  }

  // The running source's figures (all 0 in this build until set).
  const PlayFigures& figures() const { return figures_; }
  void SetFigures(const PlayFigures& figures) { figures_ = figures; }
  // The stream's play score from the source's rates and the previous score
  // into *score; returns its grade. This build's source has no rates and
  // answers the neutral score (100) until a score is set.
  int PlayScore(int previous_score, int* score) const {
    (void)previous_score;
    *score = play_score_;
    return NetQuality::Grade(play_score_);
  }
  void SetPlayScore(int score) { play_score_ = score; }

  void SetChannelIndex(int index) { channel_index_ = index; }
  int channel_index() const { return channel_index_; }
  void SetEvents(const NetSrcEvents& events) { events_ = events; }
  const NetSrcEvents& events() const { return events_; }
  void SetSequentialDataHandler(SequentialDataHandler handler) { sequential_data_ = handler; }
  SequentialDataHandler sequential_data_handler() const { return sequential_data_; }
  Statistics* statistics() { return &statistics_; }

  bool running() const { return running_; }
  const std::string& url() const { return url_; }
  int starts() const { return starts_; }
  int stops() const { return stops_; }

 private:
  static int KindOf(const std::string& url) {
    auto has = [&url](const char* scheme) { return url.compare(0, std::strlen(scheme), scheme) == 0; };
    if (has("rtmp://") || has("http://") || has("https://")) return 1;
    if (has("avertp://")) return 2;
    return 3;
  }

  ModulePort outputs_[2];
  NetSrcEvents events_;
  PlayFigures figures_;
  int play_score_ = 100;
  SequentialDataHandler sequential_data_;
  Statistics statistics_;
  unsigned char decrypt_key_[kMaxKeyBytes] = {};
  int decrypt_key_length_ = 0;
  int key_handovers_ = 0;
  std::string url_;
  int channel_index_ = 0;
  bool audio_receive_ = true;
  bool video_receive_ = true;
  int video_layer_ = 0;
  bool request_poster_ = false;
  std::string stream_name_;
  int source_kind_ = 0;
  bool investigating_ = false;
  bool running_ = false;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_NET_SRC_PROXY_H_
