/*
 * Wraps libavcodec's AAC encoder behind the frame-gathering encoder. Gather cuts incoming PCM into
 * codec-sized frames and calls EncodeFrame, which applies DTX and uses EncodeOne to deinterleave,
 * scale and pass a frame to the codec. Open recreates the codec from the current rate, channels
 * and bit rate and captures its configuration bytes. Init sizes the frame buffers from the codec's
 * frame size and emits the format, and SetBitrate re-opens in place.
 */
#include "comp/audio/codec/aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cstring>

#include "comp/core/engine_log.h"

namespace AVE {

CAACEncoder::CAACEncoder(int object_type)
    : CFrameGatheringEncoder(44100, 1, 1024, 48000, kGatherBytes), object_type_(object_type) {}

CAACEncoder::~CAACEncoder() { Close(); }

void CAACEncoder::Close() {
  avcodec_free_context(&context_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

int CAACEncoder::Open() {
  Close();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  context_ = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
    Close();
    return -1;
  }
  // Planar float is the sample format given to the codec, so EncodeOne writes one plane per
  // channel.
  context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context_->sample_rate = sample_rate_;
  av_channel_layout_default(&context_->ch_layout, channels_);
  context_->bit_rate = bitrate_;
  // Low complexity only: the configuration never names another object type.
  context_->profile = FF_PROFILE_AAC_LOW;
  // The global header makes the codec put its AudioSpecificConfig in extradata, which is copied
  // into config_ below.
  context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(context_, codec, nullptr) < 0 || context_->frame_size <= 0) {
    Close();
    return -1;
  }
  frame_->nb_samples = context_->frame_size;
  frame_->format = context_->sample_fmt;
  frame_->sample_rate = sample_rate_;
  if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 ||
      av_frame_get_buffer(frame_, 0) < 0) {
    Close();
    return -1;
  }
  // Clamped to the format's room, so an oversized configuration is cut rather than written past
  // config_.
  config_count_ = std::min(std::max(context_->extradata_size, 0), MediaFormat::kMaxConfigBytes);
  if (config_count_ > 0) std::memcpy(config_, context_->extradata, config_count_);
  // Timestamps restart at 0 for each opened codec.
  next_pts_ = 0;
  return 0;
}

int CAACEncoder::Init(int sample_rate, int channels, int bitrate) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Closed first, so any failure below leaves no codec state.
  Close();
  if (channels < 1 || channels > 6) {
    LogPrint("Unsupported WAV channels %d\n", channels);
    return -1;
  }
  // Example: Init(8000, 1, 32000) opens the codec at 44100 Hz.
  sample_rate_ = sample_rate == 8000 ? 44100 : sample_rate;
  channels_ = channels;
  bitrate_ = ClampBitrate(bitrate, kMinBitrate, kMaxBitrate,
                          "[Warning] enc -- CAACEncoder support bitrate[10k---192k]\n");
  if (Open() != 0) {
    LogPrint("Unable to initialize the encoder\n");
    return -1;
  }
  // The codec decides the frame size, and the gather layout and the silent frame follow from it.
  samples_per_frame_ = context_->frame_size;
  SetFrameLayout();
  silence_.assign(static_cast<size_t>(frame_bytes_ / 2), 0);
  EmitConfig();
  return 0;
}

int CAACEncoder::Encode(const CDataBufferImpl* buffer, bool dtx) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (context_ == nullptr || buffer == nullptr) return 0;
  // Gathered in pieces, so the overflow branch never runs and the null log text is never used.
  Gather(*buffer, dtx, true, nullptr);
  return 0;
}

int CAACEncoder::EncodeOne(const int16_t* pcm) {
  // The codec may still hold the previous buffer, so this gives a writable one before filling it.
  int r = av_frame_make_writable(frame_);
  if (r < 0) return r;
  const int n = frame_->nb_samples;
  for (int c = 0; c < channels_; ++c) {
    float* dst = reinterpret_cast<float*>(frame_->data[c]);
    // Interleaved int16 becomes one float plane per channel, with 32768 mapping to 1.0.
    for (int i = 0; i < n; ++i) dst[i] = pcm[i * channels_ + c] * (1.0f / 32768.0f);
  }
  frame_->pts = next_pts_;
  // pts counts samples.
  next_pts_ += n;
  r = avcodec_send_frame(context_, frame_);
  if (r < 0) return r;
  int bytes = 0;
  bool first = true;
  while ((r = avcodec_receive_packet(context_, packet_)) == 0) {
    // One frame in gives at most one packet out; a packet too large for the
    // buffer is an error.
    if (first) bytes = packet_->size <= kPacketBytes ? packet_->size : AVERROR(ENOSPC);
    if (first && bytes > 0) std::memcpy(out_, packet_->data, bytes);
    first = false;
    av_packet_unref(packet_);
  }
  // EAGAIN means the codec wants more input, the normal end of the drain; any other code is
  // returned as an error.
  if (r != AVERROR(EAGAIN)) return r;
  return bytes;
}

void CAACEncoder::EncodeFrame(const int16_t* pcm, const CDataBufferImpl& input, int64_t time,
                              bool voiced, bool dtx) {
  if (time < 0) time = 0;
  // Silence under DTX: the first two silent frames after voice still go through the codec as
  // zeros, but every silent frame leaves as an empty buffer. Example: voice followed by three
  // silent frames feeds the codec two more frames.
  if (dtx && !voiced) {
    if (dtx_hangover_ > 0) {
      const int r = EncodeOne(silence_.data());
      if (r < 0) LogPrint("[Error] enc -- encorder error: 0x%x.\n", r);
      --dtx_hangover_;
    }
    EmitFrame(input, time, 0, nullptr, 0);
    return;
  }
  const int n = EncodeOne(pcm);
  if (n < 0) {
    LogPrint("[Error] enc -- encorder error: 0x%x.\n", n);
    return;
  }
  // Any encoded frame re-arms the two-frame hangover.
  dtx_hangover_ = 2;
  // n may be 0 while the codec holds a frame, which gives an empty payload.
  EmitFrame(input, time, voiced ? 1 : 0, out_, n);
}

int CAACEncoder::SetBitrate(int bitrate) {
  VEXO_DCHECK_RUN_ON(&thread_);
  const int applied = ClampBitrate(bitrate, kMinBitrate, kMaxBitrate,
                                   "[Warning] enc -- CAACEncoder support bitrate[10k---192k]\n");
  LogPrint("[Info] enc -- CAACEncoder set bitrate:%d---%d\n", bitrate_, applied);
  bitrate_ = applied;
  // Re-opens only when a codec is open. The gathered PCM stays, but the codec's held frame and its
  // timestamps start over.
  if (context_ != nullptr && Open() != 0) LogPrint("Unable to set aac bitrate:%d.\n", applied);
  return 0;
}

void CAACEncoder::EmitConfig() {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (context_ == nullptr) return;
  fill_ = 0;
  EmitFormat(kCodecAac, config_, config_count_);
}

}  // namespace AVE
