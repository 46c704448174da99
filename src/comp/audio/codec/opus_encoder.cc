/*
 * Encodes PCM into 20 ms Opus packets with libopus. Init rebuilds the encoder and derives the
 * frame size from the profile's rate and the channel count. Encode encodes an input of exactly one
 * frame directly, or gathers smaller inputs in pending_ until a frame is complete. It then emits
 * one packet, or under DTX an empty output for silence. fill_ and carried_voice_ hold the partial
 * frame between calls; Init resets them, and so does each complete frame.
 */
#include "comp/audio/codec/opus_encoder.h"

#include <opus/opus.h>

#include <cstring>
#include <string>

#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"

namespace AVE {

COpusEncoder::COpusEncoder() : CAudioEncoder(48000, 2, 960, 48000) {}

COpusEncoder::~COpusEncoder() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

int COpusEncoder::Init(int /*sample_rate*/, int channels, int bitrate) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (encoder_ != nullptr) {
    opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
  }
  const std::string profile = CEngineConfig::Instance()->GetString("audio_profile", "high");
  sample_rate_ = profile == "medium" ? 16000 : profile == "low" ? 8000 : 48000;
  channels_ = channels;
  // Frame sizes are 960 samples at 48000 Hz, 320 at 16000 and 160 at 8000; stereo at 48 kHz needs
  // 2 × 960 × 2 = 3840 bytes, exactly kBufferBytes.
  samples_per_frame_ = sample_rate_ * 20 / 1000;
  frame_bytes_ = channels_ * samples_per_frame_ * 2;
  fill_ = 0;
  carried_voice_ = 0;
  bitrate_ = ClampBitrate(bitrate, kMinBitrate, kMaxBitrate,
                          "[Warning] enc -- COpusEncoder support bitrate[6k---192k]\n");
  int error = OPUS_OK;
  // A frame must fit the gathering buffer (at most 2 channels at 48 kHz).
  if (frame_bytes_ <= 0 || frame_bytes_ > kBufferBytes) {
    error = OPUS_BAD_ARG;
  } else {
    encoder_ = opus_encoder_create(sample_rate_, channels_, OPUS_APPLICATION_AUDIO, &error);
  }
  if (error != OPUS_OK || encoder_ == nullptr) {
    LogPrint("[Error] COpusEncoder -- create encoder error: 0x%x, fs: %d, ch: %d.\n", error,
             sample_rate_, channels_);
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
    return -1;
  }
  opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate_));
  opus_encoder_ctl(encoder_, OPUS_SET_BANDWIDTH(OPUS_AUTO));
  opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(encoder_, OPUS_SET_PHASE_INVERSION_DISABLED(1));
  LogPrint("[Info] COpusEncoder -- create encoder, fs: %d, chs: %d, bps:%d\n", sample_rate_,
           channels_, bitrate_);
  EmitConfig();
  return 0;
}

int COpusEncoder::Encode(const CDataBufferImpl* buffer, bool dtx) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (encoder_ == nullptr || buffer == nullptr) return 0;
  const int length = buffer->data[0] != nullptr ? buffer->length[0] : 0;
  int64_t time = buffer->dts;
  const uint8_t* frame = buffer->data[0];
  int available = length;
  // An input of exactly one frame is encoded from the caller's buffer, and pending_ is not used.
  if (length != frame_bytes_) {
    if (length < 0 || fill_ + length > kBufferBytes) {
      LogPrint("[Warning] COpusEncoder -- input dropped, buffered: %d, input: %d\n", fill_, length);
      return 0;
    }
    // The frame starts with the bytes already gathered, so the timestamp moves earlier by
    // BytesToTime of them.
    time -= BytesToTime(fill_);
    if (length > 0) std::memcpy(pending_ + fill_, buffer->data[0], length);
    fill_ += length;
    frame = pending_;
    available = fill_;
  }
  if (available < frame_bytes_) {
    // A partial frame keeps the latest input's voice flag, so the frame it later completes can
    // count as voiced.
    carried_voice_ = buffer->active;
    return 0;
  }
  const bool voiced = buffer->active != 0 || carried_voice_ != 0;
  if (dtx && !voiced) {
    if (dtx_hangover_ > 0) {
      // The codec still sees the start of the silence, so the packet before
      // it ends cleanly; that packet is not sent.
      const int n = opus_encode(encoder_, silence_, samples_per_frame_, packet_, kBufferBytes);
      if (n <= 0) LogPrint("[Error] COpusEncoder -- vad error: 0x%x.\n", n);
      --dtx_hangover_;
    }
    EmitFrame(*buffer, time, 0, nullptr, 0);
  } else {
    // Voice re-arms one frame of hangover.
    dtx_hangover_ = 1;
    const int n = opus_encode(encoder_, reinterpret_cast<const int16_t*>(frame), samples_per_frame_,
                              packet_, kBufferBytes);
    if (n <= 0) {
      LogPrint("[Error] COpusEncoder -- encode error: 0x%x.\n", n);
    } else {
      EmitFrame(*buffer, time, voiced ? 1 : 0, packet_, n);
    }
  }
  // Reset even after an encode error, so a failed frame is dropped rather than retried.
  fill_ = 0;
  carried_voice_ = 0;
  return 0;
}

int COpusEncoder::SetBitrate(int bitrate) {
  VEXO_DCHECK_RUN_ON(&thread_);
  bitrate_ = ClampBitrate(bitrate, kMinBitrate, kMaxBitrate,
                          "[Warning] enc -- COpusEncoder support bitrate[6k---192k]\n");
  // Applied to the live encoder without rebuilding it; before Init only bitrate_ is stored.
  if (encoder_ != nullptr) opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate_));
  return 0;
}

void COpusEncoder::SetPacketLossPercent(int percent) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (encoder_ != nullptr) opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(percent));
}

void COpusEncoder::EmitConfig() {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (encoder_ == nullptr) return;
  EmitFormat(kCodecOpus, nullptr, 0);
}

}  // namespace AVE
