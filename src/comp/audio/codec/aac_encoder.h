// CAACEncoder: AAC-LC through the media library's native AAC encoder, raw
// access units of 1024 samples with an LC AudioSpecificConfig as the
// format's configuration bytes. Codec id 0 (asked for the high-efficiency
// profile) keeps its id, bit-rate range and log lines but produces the same
// AAC-LC stream as id 1. Runs at the rate asked for (8000 Hz becomes 44100)
// with 1-6 channels; bit rates 10000-192000 bit/s, a change re-opens the
// codec. The codec holds one frame back, so the first output of a stream
// (and of a re-opened codec) carries no bytes.
//
// Thread rule: as CAudioEncoder (one thread, checked).
#ifndef VEXO_COMP_AUDIO_CODEC_AAC_ENCODER_H_
#define VEXO_COMP_AUDIO_CODEC_AAC_ENCODER_H_

#include <cstdint>
#include <vector>

#include "comp/audio/codec/audio_encoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace AVE {

class CAACEncoder : public CFrameGatheringEncoder {
 public:
  static constexpr int kGatherBytes = 12032;
  static constexpr int kPacketBytes = 8192;
  static constexpr int kMinBitrate = 10000;
  static constexpr int kMaxBitrate = 192000;

  // Object type 5 (codec id 0) or 2 (codec id 1). 44100 Hz, 1 channel,
  // 1024 samples, 48000 bit/s until Init.
  explicit CAACEncoder(int object_type);
  ~CAACEncoder() override;

  // -1 with "Unsupported WAV channels %d" for channels outside 1-6, or with
  // "Unable to initialize the encoder" when the codec refuses the settings.
  int Init(int sample_rate, int channels, int bitrate) override;
  int Encode(const CDataBufferImpl* buffer, bool dtx) override;
  // Logs "[Info] enc -- CAACEncoder set bitrate:%d---%d" (old, new) and
  // re-opens the codec ("Unable to set aac bitrate:%d." when it fails; the
  // encoder then has no codec state).
  int SetBitrate(int bitrate) override;
  int GetCodecId() const override { return object_type_ == 5 ? kEncoderHeAac : kEncoderAacLc; }
  // Also forgets the buffered PCM.
  void EmitConfig() override;

  int object_type() const { return object_type_; }

 private:
  void EncodeFrame(const int16_t* pcm, const CDataBufferImpl& input, int64_t time, bool voiced,
                   bool dtx) override;
  // Opens the codec with the current rate, channels and bit rate. -1 when
  // it refuses (nothing open then).
  int Open();
  void Close();
  // One frame through the codec: the bytes of the packet it gave back (0
  // while it holds the frame), or a negative error.
  int EncodeOne(const int16_t* pcm);

  int object_type_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t next_pts_ = 0;
  uint8_t config_[MediaFormat::kMaxConfigBytes] = {};
  int config_count_ = 0;
  std::vector<int16_t> silence_;
  uint8_t out_[kPacketBytes];
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_CODEC_AAC_ENCODER_H_
