/*
 * Shared decoder plumbing: a factory that builds only the Opus decoder, and default versions of
 * the optional calls that do nothing or refuse. It also holds helpers that record each produced
 * format or zero the outputs on failure.
 */
#include "comp/audio/codec/audio_decoder.h"

#include "comp/audio/codec/opus_decoder.h"
#include "comp/core/engine_log.h"

namespace AVE {

CAudioDecoder* CAudioDecoder::Create(int id, int sample_rate, int channels) {
  LogPrint("[INFO] AudioDecoder Create audio decoder :%d samplerate:%d channel:%d.\n", id,
           sample_rate, channels);
  switch (id) {
    // Only Opus is built here; every other id falls through to null.
    case kDecoderOpus:
      return new COpusDecoder(sample_rate, channels);
    default:
      LogPrint("[ERROR] AudioDecoder Create audio decoder failed:%d.\n", id);
      return nullptr;
  }
}

int CAudioDecoder::Reset() { return 0; }

int CAudioDecoder::SetConfig(const uint8_t*, int) { return -1; }

int CAudioDecoder::RecoverLostPacket(const uint8_t*, int, int, int16_t*, int*,
                                     AudioDecoderFormat*) {
  return 1;
}

void CAudioDecoder::GetFormat(AudioDecoderFormat* info) const {
  if (info != nullptr) *info = format_;
}

void CAudioDecoder::SetProduced(int length, int sample_rate, int channels, int delay,
                                AudioDecoderFormat* info) {
  format_.length = length;
  format_.sample_rate = sample_rate;
  format_.channels = channels;
  format_.delay = delay;
  if (info != nullptr) *info = format_;
}

int CAudioDecoder::Fail(int* out_length, AudioDecoderFormat* info) {
  if (out_length != nullptr) *out_length = 0;
  // Only the length is zeroed; the rest of info stays as the caller passed it.
  if (info != nullptr) info->length = 0;
  return -1;
}

}  // namespace AVE
