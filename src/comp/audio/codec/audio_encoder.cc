/*
 * Shared encoder plumbing: it emits frames and formats through the installed callbacks, clamps bit
 * rates and converts bytes to time. It also keeps the gather buffer that collects PCM until whole
 * codec frames are available. A frame-gathering encoder must call SetFrameLayout once its frame
 * size is known; before that, Gather neither buffers nor encodes anything.
 */
#include "comp/audio/codec/audio_encoder.h"

#include <algorithm>
#include <cstring>

#include "comp/audio/codec/opus_encoder.h"
#include "comp/core/engine_log.h"

namespace AVE {

void CAudioEncoder::ResendConfig(int flag) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (flag == 0) EmitConfig();
}

void CAudioEncoder::SetPacketLossPercent(int) { VEXO_DCHECK_RUN_ON(&thread_); }

int CAudioEncoder::DropPendingInput() {
  VEXO_DCHECK_RUN_ON(&thread_);
  return 0;
}

void CAudioEncoder::EmitFrame(const CDataBufferImpl& input, int64_t time, int voice,
                              const uint8_t* bytes, int count) {
  CDataBufferImpl out;
  // The input's properties travel with each output; timing, the voice flag and the payload are
  // then overwritten.
  input.CopyProperties(&out);
  out.dts = time;
  out.pts = time;
  out.active = voice;
  out.data[0] = const_cast<uint8_t*>(bytes);
  out.length[0] = bytes != nullptr ? count : 0;
  data_callback_.Call(&out);
  // The payload belongs to the encoder: the header must not free it.
  out.data[0] = nullptr;
  out.length[0] = 0;
}

void CAudioEncoder::EmitFormat(int codec, const uint8_t* config, int config_count) {
  MediaFormat format;
  format.SetAudio(codec, sample_rate_, channels_, samples_per_frame_, config, config_count);
  format_callback_.Call(&format);
}

int CAudioEncoder::ClampBitrate(int bitrate, int low, int high, const char* warning) {
  if (bitrate >= low && bitrate <= high) return bitrate;
  LogPrint("%s", warning);
  return std::clamp(bitrate, low, high);
}

int64_t CAudioEncoder::BytesToTime(int64_t bytes) const {
  // Example: 48000 Hz stereo is 192000 bytes per second, so 3840 bytes give 200000 (20 ms).
  const int64_t per_second = static_cast<int64_t>(channels_) * sample_rate_ * 2;
  return per_second > 0 ? bytes * 10000000 / per_second : 0;
}

int CFrameGatheringEncoder::DropPendingInput() {
  VEXO_DCHECK_RUN_ON(&thread_);
  const int dropped = fill_;
  fill_ = 0;
  return dropped;
}

void CFrameGatheringEncoder::SetFrameLayout() {
  frame_bytes_ = samples_per_frame_ * channels_ * 2;
  // Example: 1024 samples at 44100 Hz give 232199 in integer 100 ns units.
  frame_duration_ =
      sample_rate_ > 0 ? static_cast<int64_t>(samples_per_frame_) * 10000000 / sample_rate_ : 0;
  // A frame always fits, whatever the channel count.
  if (static_cast<int>(pending_.size()) < frame_bytes_) pending_.resize(frame_bytes_);
  fill_ = 0;
  carried_voice_ = 0;
}

void CFrameGatheringEncoder::Gather(const CDataBufferImpl& buffer, bool dtx, bool in_pieces,
                                    const char* overflow_log) {
  const uint8_t* src = buffer.data[0];
  int left = src != nullptr ? std::max(buffer.length[0], 0) : 0;
  const int capacity = static_cast<int>(pending_.size());
  if (!in_pieces && fill_ + left > capacity) {
    LogPrint(overflow_log, fill_, left);
    return;
  }
  // This stamps the oldest buffered sample: 1000 bytes held at 44100 Hz mono put the first frame
  // 113378 before this buffer's dts.
  int64_t time = buffer.dts - BytesToTime(fill_);
  // A single flag covers every frame this call emits.
  const bool voiced = buffer.active != 0 || carried_voice_ != 0;
  int frames = 0;
  while (left > 0 && frame_bytes_ > 0) {
    // The pending buffer holds at least one frame, so after each shift there is free room and the
    // loop always moves on.
    const int chunk = std::min(left, capacity - fill_);
    std::memcpy(pending_.data() + fill_, src, chunk);
    fill_ += chunk;
    src += chunk;
    left -= chunk;
    int read = 0;
    while (fill_ - read >= frame_bytes_) {
      EncodeFrame(reinterpret_cast<const int16_t*>(pending_.data() + read), buffer, time, voiced,
                  dtx);
      time += frame_duration_;
      read += frame_bytes_;
      ++frames;
    }
    if (read > 0) {
      std::memmove(pending_.data(), pending_.data() + read, fill_ - read);
      fill_ -= read;
    }
  }
  // Leftover PCM belongs to this buffer and so takes its flag; when no frame was emitted, the
  // flags accumulate.
  if (frames > 0) {
    carried_voice_ = fill_ > 0 ? buffer.active : 0;
  } else {
    carried_voice_ |= buffer.active;
  }
}

CAudioEncoder* CreateAudioEncoder(int codec_id) {
  LogPrint("[INFO] AudioEncoder --- Create audio encoder:%d.\n", codec_id);
  switch (codec_id) {
    case kEncoderOpus:
      return new COpusEncoder();
    default:
      LogPrint("[ERROR] AudioEncoder --- Create audio encoder failed:%d.\n", codec_id);
      return nullptr;
  }
}

}  // namespace AVE
