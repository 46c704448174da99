/*
 * Wraps a LAME encoder in the frame-gathering encoder base. Init rebuilds the LAME state from the
 * configured profile, the channels and a clamped bit rate, then sizes the silence frame and emits
 * the format. Encode passes buffers to Gather. EncodeFrame encodes one frame through EncodeOne and
 * emits its bytes, or under DTX emits an empty output for silence. SetBitrate re-runs Init, so a
 * changed rate rebuilds everything.
 */
#include "comp/audio/codec/mp3_encoder.h"

#include <lame/lame.h>

#include <string>

#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"

namespace AVE {

// 882 samples is 20 ms at 44100 Hz; Init replaces it with LAME's own frame size.
CMp3Encoder::CMp3Encoder() : CFrameGatheringEncoder(44100, 1, 882, 48000, kGatherBytes) {}

CMp3Encoder::~CMp3Encoder() { Close(); }

void CMp3Encoder::Close() {
  if (lame_ != nullptr) lame_close(lame_);
  lame_ = nullptr;
}

int CMp3Encoder::Init(int sample_rate, int channels, int bitrate) {
  VEXO_DCHECK_RUN_ON(&thread_);
  Close();
  const std::string profile = CEngineConfig::Instance()->GetString("audio_profile", "high");
  sample_rate_ = profile == "high"     ? 44100
                 : profile == "medium" ? 16000
                 : profile == "low"    ? 8000
                                       : sample_rate;
  channels_ = channels == 2 ? 2 : 1;
  bitrate_ = ClampBitrate(bitrate, kMinBitrate, kMaxBitrate,
                          "[Warning] enc -- CMP3Encoder support bitrate[32k---192k]\n");
  lame_ = lame_init();
  int r = -1;
  if (lame_ != nullptr) {
    lame_set_in_samplerate(lame_, sample_rate_);
    lame_set_out_samplerate(lame_, sample_rate_);
    lame_set_num_channels(lame_, channels_);
    lame_set_mode(lame_, channels_ == 2 ? STEREO : MONO);
    // LAME takes kbit/s, so 64000 becomes 64.
    lame_set_brate(lame_, bitrate_ / 1000);
    lame_set_quality(lame_, 5);
    lame_set_write_id3tag_automatic(lame_, 0);
    lame_set_disable_reservoir(lame_, 1);
    r = lame_init_params(lame_);
  }
  if (r < 0 || lame_get_framesize(lame_) <= 0) {
    LogPrint("[Error] enc -- CMP3Encoder init error: %d.\n", r);
    Close();
    return -1;
  }
  samples_per_frame_ = lame_get_framesize(lame_);
  SetFrameLayout();
  silence_.assign(static_cast<size_t>(frame_bytes_ / 2), 0);
  EmitConfig();
  return 0;
}

int CMp3Encoder::Encode(const CDataBufferImpl* buffer, bool dtx) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (lame_ == nullptr || buffer == nullptr) return 0;
  Gather(*buffer, dtx, false,
         "[Warning] enc -- CMP3Encoder input dropped, buffered:%d, input:%d\n");
  return 0;
}

int CMp3Encoder::EncodeOne(const int16_t* pcm) {
  if (channels_ == 2) {
    return lame_encode_buffer_interleaved(lame_, const_cast<int16_t*>(pcm), samples_per_frame_,
                                          out_, kPacketBytes);
  }
  // Mono passes the same samples as both channel arguments.
  return lame_encode_buffer(lame_, pcm, pcm, samples_per_frame_, out_, kPacketBytes);
}

void CMp3Encoder::EncodeFrame(const int16_t* pcm, const CDataBufferImpl& input, int64_t time,
                              bool voiced, bool dtx) {
  if (dtx && !voiced) {
    // Up to two silent frames after voice still go through LAME, with their output discarded,
    // before encoding stops.
    if (dtx_hangover_ > 0) {
      EncodeOne(silence_.data());
      --dtx_hangover_;
    }
    EmitFrame(input, time, 0, nullptr, 0);
    return;
  }
  const int n = EncodeOne(pcm);
  // Zero bytes means LAME held the frame back and a negative value is an error; neither case emits
  // anything.
  if (n <= 0) return;
  dtx_hangover_ = 2;
  EmitFrame(input, time, input.active, out_, n);
}

int CMp3Encoder::SetBitrate(int bitrate) {
  VEXO_DCHECK_RUN_ON(&thread_);
  const int applied = ClampBitrate(bitrate, kMinBitrate, kMaxBitrate,
                                   "[Warning] enc -- CMP3Encoder support bitrate[32k---192k]\n");
  if (applied == bitrate_) return 0;
  // Init recomputes the rate from the profile and its result is ignored; SetBitrate returns 0
  // either way.
  Init(sample_rate_, channels_, applied);
  return 0;
}

void CMp3Encoder::EmitConfig() {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (lame_ == nullptr) return;
  EmitFormat(kCodecMp3, nullptr, 0);
}

}  // namespace AVE
