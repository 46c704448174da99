/*
 * Decodes MP3 packets one at a time with LAME's hip decoder into interleaved 16-bit PCM. Decode
 * stores each packet in last_packet_ and then decodes it through DecodeLast. ConcealLostFrame
 * reuses DecodeLast to decode that same packet again when a frame is lost. The left_ and right_
 * arrays are scratch space for both paths.
 */
#include "comp/audio/codec/mp3_decoder.h"

#include <lame/lame.h>

#include <cstdarg>

#include "comp/core/engine_log.h"

namespace AVE {
namespace {

// The decoder's own messages would go to standard error.
void Silent(const char*, va_list) {}

}  // namespace

CMp3Decoder::CMp3Decoder() : hip_(hip_decode_init()) {
  if (hip_ != nullptr) {
    // All three hip output hooks point at Silent so the library prints nothing; when
    // hip_decode_init returned null this is skipped and every later call fails.
    hip_set_errorf(hip_, &Silent);
    hip_set_debugf(hip_, &Silent);
    hip_set_msgf(hip_, &Silent);
  }
}

CMp3Decoder::~CMp3Decoder() {
  if (hip_ != nullptr) hip_decode_exit(hip_);
}

int CMp3Decoder::Decode(const uint8_t* packet, int length, int16_t* out, int* out_length,
                        AudioDecoderFormat* info) {
  if (hip_ == nullptr || out == nullptr || out_length == nullptr) return Fail(out_length, info);
  // The room is read before Fail can change *out_length, and is written back once the packet is
  // stored.
  const int room = *out_length;
  Fail(out_length, info);
  if (packet == nullptr || length <= 0) {
    LogPrint("[Warning] CMp3Decoder -- null packet: %p, %d\n", static_cast<const void*>(packet),
             length);
    return -1;
  }
  if (last_packet_.Assign(packet, length) != 0) return -1;
  *out_length = room;
  return DecodeLast(out, out_length, info);
}

int CMp3Decoder::DecodeLast(int16_t* out, int* out_length, AudioDecoderFormat* info) {
  mp3data_struct mp3data = {};
  const int n =
      hip_decode1_headers(hip_, last_packet_.data[0], static_cast<size_t>(last_packet_.length[0]),
                          left_, right_, &mp3data);
  const int channels = mp3data.stereo;
  if (n <= 0 || n > kChannelSamples || (channels != 1 && channels != 2)) {
    return Fail(out_length, info);
  }
  // Bytes are samples per channel × channels × 2, done as a shift: 1152 stereo samples give 1152
  // << 2 = 4608.
  const int bytes = n << channels;
  if (bytes > *out_length) return Fail(out_length, info);
  for (int i = 0; i < n; ++i) {
    if (channels == 1) {
      out[i] = left_[i];
    } else {
      out[2 * i] = left_[i];
      out[2 * i + 1] = right_[i];
    }
  }
  *out_length = bytes;
  SetProduced(bytes, mp3data.samplerate, channels, 0, info);
  return 0;
}

int CMp3Decoder::ConcealLostFrame(int16_t* out, int* out_length, AudioDecoderFormat* info) {
  if (hip_ == nullptr || out == nullptr || out_length == nullptr || last_packet_.length[0] <= 0) {
    return Fail(out_length, info);
  }
  return DecodeLast(out, out_length, info);
}

int CMp3Decoder::RecoverLostPacket(const uint8_t*, int, int, int16_t*, int* out_length,
                                   AudioDecoderFormat* info) {
  return Fail(out_length, info);
}

}  // namespace AVE
