// COpusDecoder: Opus through libopus at the rate and channels it was created
// with. Concealment is 20 ms of the library's loss concealment; a lost packet
// can be rebuilt from the in-band redundancy (LBRR) of the next packet when
// that packet carries some (HasRedundancy).
//
// Thread rule: as CAudioDecoder (one caller at a time).
#ifndef VEXO_COMP_AUDIO_CODEC_OPUS_DECODER_H_
#define VEXO_COMP_AUDIO_CODEC_OPUS_DECODER_H_

#include <cstdint>

#include "comp/audio/codec/audio_decoder.h"

struct OpusDecoder;

namespace AVE {

class COpusDecoder : public CAudioDecoder {
 public:
  // The most samples per channel one packet decodes to (120 ms at 48 kHz).
  static constexpr int kMaxFrameSamples = 5760;

  // Logs "[Error] OpusDecoder -- create opus decoder failed, sr: %d, chs:
  // %d, code: %d" when libopus refuses the rate or channels; every call then
  // fails.
  COpusDecoder(int sample_rate, int channels);
  ~COpusDecoder() override;

  // Logs "[Error] OpusDecoder --  data invalid, len: %d" for no bytes and
  // "[Error] OpusDecoder --  decode failed: %d" when libopus fails.
  int Decode(const uint8_t* packet, int length, int16_t* out, int* out_length,
             AudioDecoderFormat* info) override;
  // 20 ms of concealment.
  int ConcealLostFrame(int16_t* out, int* out_length, AudioDecoderFormat* info) override;
  // 1 when `later` carries no redundancy (see HasRedundancy); otherwise
  // decodes its redundancy for one frame of `later`'s duration, or fails
  // with "[Error] OpusDecoder --  RecoverLostPacket failed: %d".
  int RecoverLostPacket(const uint8_t* later, int length, int lost_index, int16_t* out,
                        int* out_length, AudioDecoderFormat* info) override;

  // Whether an Opus packet carries in-band redundancy for the packet before
  // it: the LBRR flag of a channel of its first SILK frame is set. False for
  // CELT-only packets, packets that do not parse, frames longer than 60 ms
  // and a first frame shorter than 2 bytes.
  static bool HasRedundancy(const uint8_t* packet, int length);

  int last_frame_samples() const { return last_frame_samples_; }

 private:
  // Stores a decode result of n samples per channel.
  int Produced(int n, int* out_length, AudioDecoderFormat* info);

  int sample_rate_;
  int channels_;
  OpusDecoder* decoder_ = nullptr;
  int last_frame_samples_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_CODEC_OPUS_DECODER_H_
