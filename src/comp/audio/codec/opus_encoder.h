// COpusEncoder: Opus through libopus, 20 ms frames. Runs at 48000 Hz
// ("audio_profile" "medium": 16000, "low": 8000) with the channels asked
// for; the application is general audio, the bandwidth automatic, in-band
// redundancy off and stereo phase inversion disabled. Bit rates
// 6000-192000 bit/s. PCM gathers in a one-frame buffer; an input of exactly
// one frame is encoded at once. With DTX, one silent frame after voice is
// still fed to the codec so that it ends the talk spurt cleanly.
//
// Thread rule: as CAudioEncoder (one thread, checked).
#ifndef VEXO_COMP_AUDIO_CODEC_OPUS_ENCODER_H_
#define VEXO_COMP_AUDIO_CODEC_OPUS_ENCODER_H_

#include <cstdint>

#include "comp/audio/codec/audio_encoder.h"

struct OpusEncoder;

namespace AVE {

class COpusEncoder : public CAudioEncoder {
 public:
  // Bytes of the gathering buffer and of the packet buffer.
  static constexpr int kBufferBytes = 3840;
  static constexpr int kMinBitrate = 6000;
  static constexpr int kMaxBitrate = 192000;

  // 48000 Hz, 2 channels, 960 samples, 48000 bit/s until Init.
  COpusEncoder();
  ~COpusEncoder() override;

  // The requested rate is ignored (see above). -1 with "[Error] COpusEncoder
  // -- create encoder error: 0x%x, fs: %d, ch: %d." when libopus refuses.
  int Init(int sample_rate, int channels, int bitrate) override;
  int Encode(const CDataBufferImpl* buffer, bool dtx) override;
  int SetBitrate(int bitrate) override;
  void SetPacketLossPercent(int percent) override;
  int GetCodecId() const override { return kEncoderOpus; }
  void EmitConfig() override;

 private:
  OpusEncoder* encoder_ = nullptr;
  uint8_t pending_[kBufferBytes];
  int fill_ = 0;
  int frame_bytes_ = 0;
  int carried_voice_ = 0;
  uint8_t packet_[kBufferBytes];
  int16_t silence_[kBufferBytes / 2] = {};
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_CODEC_OPUS_ENCODER_H_
