// CMp3Decoder: MP3 through LAME's decoder (hip). Each packet is decoded on
// its own into at most one frame; a lost frame is concealed by decoding the
// last packet again. No redundancy to rebuild from.
//
// Thread rule: as CAudioDecoder (one caller at a time).
#ifndef VEXO_COMP_AUDIO_CODEC_MP3_DECODER_H_
#define VEXO_COMP_AUDIO_CODEC_MP3_DECODER_H_

#include <cstdint>

#include "comp/audio/codec/audio_decoder.h"
#include "comp/core/data_buffer.h"

struct hip_global_struct;

namespace AVE {

class CMp3Decoder : public CAudioDecoder {
 public:
  // Samples per channel the decoder may give for one packet.
  static constexpr int kChannelSamples = 2304;

  CMp3Decoder();
  ~CMp3Decoder() override;

  // Logs "[Warning] CMp3Decoder -- null packet: %p, %d" for no bytes; -1
  // when no frame came out or it does not fit the room.
  int Decode(const uint8_t* packet, int length, int16_t* out, int* out_length,
             AudioDecoderFormat* info) override;
  // Decodes the last packet again; -1 before any packet.
  int ConcealLostFrame(int16_t* out, int* out_length, AudioDecoderFormat* info) override;
  // Always -1 (nothing to rebuild from).
  int RecoverLostPacket(const uint8_t* later, int length, int lost_index, int16_t* out,
                        int* out_length, AudioDecoderFormat* info) override;

 private:
  int DecodeLast(int16_t* out, int* out_length, AudioDecoderFormat* info);

  hip_global_struct* hip_ = nullptr;
  CDataFrame last_packet_;
  int16_t left_[kChannelSamples];
  int16_t right_[kChannelSamples];
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_CODEC_MP3_DECODER_H_
