// CAudioDecoder: the interface of a play channel's audio decoder, used by the
// jitter buffer's decoder stage. Every decoder takes packets from the
// network (outside bytes: any content must be safe), produces interleaved
// 16-bit PCM and describes what it produced in an AudioDecoderFormat, which
// every producing call updates and GetFormat returns.
//
// Common arguments: `out` with `*out_length` holding its capacity in bytes on
// entry and the bytes produced on return (0 on failure); `info`, when given,
// receives the format of the call. Results: 0 success, -1 failure, unless an
// operation says otherwise. No call writes beyond the capacity.
//
// Decoder ids: 1 AAC, 3 SILK (not available in this build), 8 Opus, 9 MP3.
//
// Thread rule: one caller at a time (the jitter module calls under its
// lock, from more than one thread); a decoder holds no lock of its own.
#ifndef VEXO_COMP_AUDIO_CODEC_AUDIO_DECODER_H_
#define VEXO_COMP_AUDIO_CODEC_AUDIO_DECODER_H_

#include <cstdint>

namespace AVE {

enum AudioDecoderId : int {
  kDecoderAac = 1,
  kDecoderSilk = 3,
  kDecoderOpus = 8,
  kDecoderMp3 = 9,
};

// What the last producing call produced (16 bytes).
struct AudioDecoderFormat {
  int32_t length = 0;       // bytes of PCM
  int32_t sample_rate = 0;  // Hz
  int32_t channels = 0;     // 1 or 2
  int32_t delay = 0;        // decoder delay in ms
};
static_assert(sizeof(AudioDecoderFormat) == 16);

class CAudioDecoder {
 public:
  // Logs "[INFO] AudioDecoder Create audio decoder :%d samplerate:%d
  // channel:%d." and builds the decoder of `id`; other ids log "[ERROR]
  // AudioDecoder Create audio decoder failed:%d." and give null. An Opus
  // decoder whose library instance could not be made is still returned
  // (its calls then fail). The caller owns the result.
  static CAudioDecoder* Create(int id, int sample_rate, int channels);

  virtual ~CAudioDecoder() = default;
  CAudioDecoder(const CAudioDecoder&) = delete;
  CAudioDecoder& operator=(const CAudioDecoder&) = delete;

  // After an interruption of the stream (underrun, stream reset). Base: 0.
  virtual int Reset();
  // Decodes one packet.
  virtual int Decode(const uint8_t* packet, int length, int16_t* out, int* out_length,
                     AudioDecoderFormat* info) = 0;
  // Produces audio in place of a lost packet.
  virtual int ConcealLostFrame(int16_t* out, int* out_length, AudioDecoderFormat* info) = 0;
  // Codec configuration bytes from the stream's format. Base: -1.
  virtual int SetConfig(const uint8_t* config, int length);
  // Rebuilds a lost packet from redundancy carried in a later one. 0 when
  // rebuilt, 1 when the decoder (or the packet) offers none, -1 on failure.
  // Base: 1.
  virtual int RecoverLostPacket(const uint8_t* later, int length, int lost_index, int16_t* out,
                                int* out_length, AudioDecoderFormat* info);
  // Copies the last call's format.
  void GetFormat(AudioDecoderFormat* info) const;

 protected:
  CAudioDecoder() = default;
  // Stores the format of a call that produced audio and hands it out.
  void SetProduced(int length, int sample_rate, int channels, int delay, AudioDecoderFormat* info);
  // A failed call: nothing produced.
  static int Fail(int* out_length, AudioDecoderFormat* info);

  AudioDecoderFormat format_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_CODEC_AUDIO_DECODER_H_
