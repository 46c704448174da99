// CMp3Encoder: MP3 through LAME, constant bit rate without bit reservoir
// (each frame decodes on its own). Runs at 44100 Hz ("audio_profile"
// "medium": 16000, "low": 8000; another profile keeps the rate asked for),
// stereo when asked for 2 channels and mono otherwise; frames of LAME's frame
// size (1152 samples, 576 at 24000 Hz and below). Bit rates 32000-192000
// bit/s; a change re-creates the LAME state and emits the format again.
// PCM gathers in a buffer of 13060 bytes; an input that does not fit is
// dropped with "[Warning] enc -- CMP3Encoder input dropped, buffered:%d,
// input:%d". Outputs carry the input buffer's voice flag; frames LAME holds
// back emit nothing.
//
// Thread rule: as CAudioEncoder (one thread, checked).
#ifndef VEXO_COMP_AUDIO_CODEC_MP3_ENCODER_H_
#define VEXO_COMP_AUDIO_CODEC_MP3_ENCODER_H_

#include <cstdint>
#include <vector>

#include "comp/audio/codec/audio_encoder.h"

struct lame_global_struct;

namespace AVE {

class CMp3Encoder : public CFrameGatheringEncoder {
 public:
  static constexpr int kGatherBytes = 13060;
  static constexpr int kPacketBytes = 9120;
  static constexpr int kMinBitrate = 32000;
  static constexpr int kMaxBitrate = 192000;

  // 44100 Hz, 1 channel, 882 samples, 48000 bit/s until Init.
  CMp3Encoder();
  ~CMp3Encoder() override;

  // -1 with "[Error] enc -- CMP3Encoder init error: %d." when LAME refuses
  // the settings.
  int Init(int sample_rate, int channels, int bitrate) override;
  int Encode(const CDataBufferImpl* buffer, bool dtx) override;
  int SetBitrate(int bitrate) override;
  int GetCodecId() const override { return kEncoderMp3; }
  void EmitConfig() override;

 private:
  void EncodeFrame(const int16_t* pcm, const CDataBufferImpl& input, int64_t time, bool voiced,
                   bool dtx) override;
  int EncodeOne(const int16_t* pcm);
  void Close();

  lame_global_struct* lame_ = nullptr;
  std::vector<int16_t> silence_;
  uint8_t out_[kPacketBytes];
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_CODEC_MP3_ENCODER_H_
