/*
 * Decodes Opus packets with one libopus decoder created for a fixed rate and channel count.
 * Decode, ConcealLostFrame and RecoverLostPacket each check the room in bytes against samples × 2
 * × channels. They report success through Produced, which writes the byte count and the format,
 * and every failure goes through Fail. HasRedundancy reads the packet's SILK header, so
 * RecoverLostPacket asks libopus for in-band redundancy only when the packet has some.
 */
#include "comp/audio/codec/opus_decoder.h"

#include <opus/opus.h>

#include <algorithm>

#include "comp/core/engine_log.h"

namespace AVE {

COpusDecoder::COpusDecoder(int sample_rate, int channels)
    : sample_rate_(sample_rate), channels_(channels) {
  int error = OPUS_OK;
  decoder_ = opus_decoder_create(sample_rate, channels, &error);
  if (error != OPUS_OK || decoder_ == nullptr) {
    LogPrint("[Error] OpusDecoder -- create opus decoder failed, sr: %d, chs: %d, code: %d\n",
             sample_rate, channels, error);
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
  }
}

COpusDecoder::~COpusDecoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

int COpusDecoder::Produced(int n, int* out_length, AudioDecoderFormat* info) {
  const int bytes = n * 2 * channels_;
  *out_length = bytes;
  SetProduced(bytes, sample_rate_, channels_, 0, info);
  return 0;
}

int COpusDecoder::Decode(const uint8_t* packet, int length, int16_t* out, int* out_length,
                         AudioDecoderFormat* info) {
  if (decoder_ == nullptr || out == nullptr || out_length == nullptr) {
    return Fail(out_length, info);
  }
  if (packet == nullptr || length <= 0) {
    LogPrint("[Error] OpusDecoder --  data invalid, len: %d\n", length);
    return Fail(out_length, info);
  }
  // Never more than the caller's room.
  const int room = std::min(kMaxFrameSamples, std::max(*out_length, 0) / (2 * channels_));
  const int n = opus_decode(decoder_, packet, length, out, room, 0);
  if (n <= 0) {
    LogPrint("[Error] OpusDecoder --  decode failed: %d\n", n);
    return Fail(out_length, info);
  }
  last_frame_samples_ = n;
  return Produced(n, out_length, info);
}

int COpusDecoder::ConcealLostFrame(int16_t* out, int* out_length, AudioDecoderFormat* info) {
  if (decoder_ == nullptr || out == nullptr || out_length == nullptr) {
    return Fail(out_length, info);
  }
  // 20 ms is 960 samples at 48000 Hz and 320 at 16000.
  const int samples = sample_rate_ * 20 / 1000;
  if (samples * 2 * channels_ > *out_length) return Fail(out_length, info);
  // A null packet asks libopus for loss concealment.
  const int n = opus_decode(decoder_, nullptr, 0, out, samples, 0);
  if (n <= 0) return Fail(out_length, info);
  return Produced(n, out_length, info);
}

int COpusDecoder::RecoverLostPacket(const uint8_t* later, int length, int /*lost_index*/,
                                    int16_t* out, int* out_length, AudioDecoderFormat* info) {
  if (decoder_ == nullptr || out == nullptr || out_length == nullptr) {
    return Fail(out_length, info);
  }
  // Returns 1, not a failure: nothing is written, and out_length and info are left as they were.
  if (!HasRedundancy(later, length)) return 1;
  const int samples = opus_packet_get_samples_per_frame(later, sample_rate_);
  int n = OPUS_BUFFER_TOO_SMALL;
  if (samples * 2 * channels_ <= *out_length) {
    // FEC flag 1 decodes the redundancy in `later` as the audio of the packet before it.
    n = opus_decode(decoder_, later, length, out, samples, 1);
  }
  if (n <= 0) {
    LogPrint("[Error] OpusDecoder --  RecoverLostPacket failed: %d\n", n);
    return Fail(out_length, info);
  }
  last_frame_samples_ = n;
  return Produced(n, out_length, info);
}

bool COpusDecoder::HasRedundancy(const uint8_t* packet, int length) {
  if (packet == nullptr || length <= 0) return false;
  if ((packet[0] & 0x80) != 0) return false;  // CELT only: no SILK layer
  // SILK frames (10 or 20 ms) in one Opus frame.
  const int frame = opus_packet_get_samples_per_frame(packet, 48000);
  int silk_frames = 0;
  // Duration at 48 kHz: up to 960 (20 ms) is one SILK frame, 1920 is two and 2880 is three.
  if (frame <= 960) {
    silk_frames = 1;
  } else if (frame == 1920) {
    silk_frames = 2;
  } else if (frame == 2880) {
    silk_frames = 3;
  } else {
    return false;
  }
  unsigned char toc = 0;
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  if (opus_packet_parse(packet, length, &toc, frames, sizes, nullptr) <= 0) return false;
  if (sizes[0] < 2) return false;
  const int channels = opus_packet_get_nb_channels(packet);
  if (channels <= 0) return false;
  // The first byte of a SILK frame holds, per channel, the voice-activity
  // flag of each SILK frame and then the LBRR flag.
  const uint8_t head = frames[0][0];
  for (int c = 0; c < channels && c < 2; ++c) {
    // Mono reads bit k = silk_frames, right after the voice flags, which is 0x40 for a 20 ms
    // packet. The side channel's flag comes after the mid channel's silk_frames + 1 bits and its
    // own voice flags, so 20 ms stereo checks 0x40 and then 0x10.
    const int k = c == 0 ? silk_frames : 2 * silk_frames + 1;
    if ((head & (128 >> k)) != 0) return true;
  }
  return false;
}

}  // namespace AVE
