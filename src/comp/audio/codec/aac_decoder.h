// CAacDecoder: AAC through the media library's native decoder, fed raw
// access units after SetConfig has given it the stream's
// AudioSpecificConfig. It decodes AAC-LC, HE-AAC and HE-AAC v2. When the
// configuration says one channel but the stream decodes to two (parametric
// stereo), the output is folded to mono. A lost frame is concealed by the
// last decoded frame faded out, then by silence of the same length; Reset
// clears the decoder's history before the next call. The reported delay is
// 0.
//
// Thread rule: as CAudioDecoder (one caller at a time).
#ifndef VEXO_COMP_AUDIO_CODEC_AAC_DECODER_H_
#define VEXO_COMP_AUDIO_CODEC_AAC_DECODER_H_

#include <cstdint>
#include <vector>

#include "comp/audio/codec/audio_decoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace AVE {

class CAacDecoder : public CAudioDecoder {
 public:
  CAacDecoder();
  ~CAacDecoder() override;

  // The next call starts from a cleared history.
  int Reset() override;
  // Logs "[Error] AacDecoder --  data invalid, len: %d" for no bytes; -1
  // when the decoder rejects the unit or the output does not fit the room.
  int Decode(const uint8_t* packet, int length, int16_t* out, int* out_length,
             AudioDecoderFormat* info) override;
  // -1 before any frame was decoded.
  int ConcealLostFrame(int16_t* out, int* out_length, AudioDecoderFormat* info) override;
  // The stream's AudioSpecificConfig (at least 2 bytes); its channel
  // configuration (bits 3-6 of byte 1) is the channel count asked for. -1
  // when the decoder rejects it (it then decodes nothing until a good one).
  int SetConfig(const uint8_t* config, int length) override;

 private:
  int OpenDecoder(const uint8_t* config, int length);
  void Close();
  void FlushIfPending();

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> input_;  // the unit with the padding the decoder reads past
  int configured_channels_ = 1;
  bool flush_pending_ = false;
  // The last decoded frame as produced, for concealment.
  std::vector<int16_t> last_;
  int last_rate_ = 0;
  int last_channels_ = 0;
  int concealed_ = 0;  // frames concealed since the last decoded one
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_CODEC_AAC_DECODER_H_
