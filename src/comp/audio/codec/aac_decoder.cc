/*
 * Decodes AAC access units with libavcodec into interleaved 16-bit PCM, one frame per call.
 * OpenDecoder rebuilds the codec context from the AudioSpecificConfig. Decode converts the float
 * output to int16 and keeps a copy for ConcealLostFrame. Reset only marks a flush, which the next
 * Decode or concealment performs. Concealment fades the last frame out once, then gives silence
 * until a frame decodes again.
 */
#include "comp/audio/codec/aac_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "comp/audio/sample_convert.h"
#include "comp/core/engine_log.h"

namespace AVE {

// Opens without configuration so that a decoder exists before SetConfig; if that fails, context_
// stays null and every call fails.
CAacDecoder::CAacDecoder() { OpenDecoder(nullptr, 0); }

CAacDecoder::~CAacDecoder() { Close(); }

void CAacDecoder::Close() {
  avcodec_free_context(&context_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

int CAacDecoder::OpenDecoder(const uint8_t* config, int length) {
  // Closing first lets a re-open free the previous context, frame and packet.
  Close();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  context_ = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
    Close();
    return -1;
  }
  if (length > 0) {
    // The bytes past the configuration are zeroed padding, because libavcodec reads beyond the
    // data.
    context_->extradata = static_cast<uint8_t*>(
        av_mallocz(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context_->extradata == nullptr) {
      Close();
      return -1;
    }
    std::memcpy(context_->extradata, config, length);
    context_->extradata_size = length;
  }
  if (avcodec_open2(context_, codec, nullptr) < 0) {
    Close();
    return -1;
  }
  return 0;
}

int CAacDecoder::Reset() {
  flush_pending_ = true;
  return 0;
}

void CAacDecoder::FlushIfPending() {
  if (!flush_pending_) return;
  flush_pending_ = false;
  avcodec_flush_buffers(context_);
  // The history is gone: a loss right after gives silence.
  if (!last_.empty()) concealed_ = std::max(concealed_, 1);
}

int CAacDecoder::SetConfig(const uint8_t* config, int length) {
  if (context_ == nullptr || config == nullptr || length < 2) return -1;
  // Example: byte 1 of 0x08 gives (0x08 >> 3) & 15 = 1 channel. A pending flush is dropped because
  // the re-open starts fresh anyway.
  configured_channels_ = (config[1] >> 3) & 15;
  flush_pending_ = false;
  return OpenDecoder(config, length);
}

int CAacDecoder::Decode(const uint8_t* packet, int length, int16_t* out, int* out_length,
                        AudioDecoderFormat* info) {
  if (context_ == nullptr || out == nullptr || out_length == nullptr) {
    return Fail(out_length, info);
  }
  if (packet == nullptr || length <= 0) {
    LogPrint("[Error] AacDecoder --  data invalid, len: %d\n", length);
    return Fail(out_length, info);
  }
  FlushIfPending();
  input_.assign(packet, packet + length);
  // The copy grows by zeroed padding while the packet size still reports only the real length.
  input_.resize(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet_->data = input_.data();
  packet_->size = length;
  const int sent = avcodec_send_packet(context_, packet_);
  // Detached so that packet_ never keeps a pointer into input_, which the next call may
  // reallocate.
  packet_->data = nullptr;
  packet_->size = 0;
  // One packet in, one frame out: if the decoder still waits for more input, this call fails.
  if (sent < 0 || avcodec_receive_frame(context_, frame_) < 0) return Fail(out_length, info);

  const int n = frame_->nb_samples;
  int channels = frame_->ch_layout.nb_channels;
  const auto format = static_cast<AVSampleFormat>(frame_->format);
  // Example: 1024 samples in stereo need 4096 bytes, checked against the capacity before anything
  // is written.
  int bytes = n * channels * 2;
  const bool planar = format == AV_SAMPLE_FMT_FLTP;
  if ((!planar && format != AV_SAMPLE_FMT_FLT) || channels < 1 || n <= 0 || bytes > *out_length) {
    av_frame_unref(frame_);
    return Fail(out_length, info);
  }
  for (int c = 0; c < channels; ++c) {
    const float* src = reinterpret_cast<const float*>(frame_->data[planar ? c : 0]);
    const int stride = planar ? 1 : channels;
    const int offset = planar ? 0 : c;
    for (int i = 0; i < n; ++i) {
      // Float full scale maps to int16 with clamping, so 1.0 becomes 32768 and is held at 32767.
      const float v = std::clamp(src[i * stride + offset] * 32768.0f, -32768.0f, 32767.0f);
      out[i * channels + c] = static_cast<int16_t>(std::lrint(v));
    }
  }
  const int rate = frame_->sample_rate;
  av_frame_unref(frame_);
  // Folded in place only when the configuration asked for mono.
  if (channels == 2 && configured_channels_ == 1) {
    int mono = bytes;
    DownmixStereoToMono(out, bytes, out, &mono);
    bytes = mono;
    channels = 1;
  }
  last_.assign(out, out + bytes / 2);
  last_rate_ = rate;
  last_channels_ = channels;
  concealed_ = 0;
  *out_length = bytes;
  SetProduced(bytes, rate, channels, 0, info);
  return 0;
}

int CAacDecoder::ConcealLostFrame(int16_t* out, int* out_length, AudioDecoderFormat* info) {
  if (context_ == nullptr || out == nullptr || out_length == nullptr) {
    return Fail(out_length, info);
  }
  FlushIfPending();
  const int bytes = static_cast<int>(last_.size() * 2);
  if (bytes == 0 || bytes > *out_length) return Fail(out_length, info);
  if (concealed_ == 0) {
    // last_channels_ is at least 1 here, because last_ is filled only from a decoded frame with
    // one or more channels.
    const int frames = static_cast<int>(last_.size()) / last_channels_;
    for (int i = 0; i < frames; ++i) {
      // A linear fade to zero: with 1024 frames the gains run from 1023/1024 down to 0 at the last
      // frame.
      const float gain = 1.0f - static_cast<float>(i + 1) / frames;
      for (int c = 0; c < last_channels_; ++c) {
        const int k = i * last_channels_ + c;
        out[k] = static_cast<int16_t>(std::lrint(last_[k] * gain));
      }
    }
  } else {
    std::memset(out, 0, bytes);
  }
  ++concealed_;
  *out_length = bytes;
  SetProduced(bytes, last_rate_, last_channels_, 0, info);
  return 0;
}

}  // namespace AVE
