// The Opus decoder wrapper fed packets, lost frames and rebuilds from later
// packets: nothing crashes, nothing is written beyond the caller's room and
// every output matches the format it reports. Seeds are packets of our own
// encoder (mono and stereo, several rates and bit rates).
#include "comp/audio/codec/opus_decoder.h"
#include "fuzz/audio_decoder_feed.h"

namespace {

AVE::CAudioDecoder* MakeOpus(uint8_t setup) {
  static const int kRates[] = {8000, 12000, 16000, 24000, 48000, 44100};
  return AVE::CAudioDecoder::Create(AVE::kDecoderOpus, kRates[setup % 6], 1 + ((setup >> 3) & 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FeedAudioDecoder(data, size, &MakeOpus);
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // Setup byte: rate index in the low bits, stereo in bit 3.
  seeds.Add(EncodedSeed(AVE::kEncoderOpus, 48000, 1, 48000, 100, 4));
  seeds.Add(EncodedSeed(AVE::kEncoderOpus, 48000, 2, 96000, 100, 4 | 8));
  seeds.Add(EncodedSeed(AVE::kEncoderOpus, 48000, 1, 8000, 100, 4));
  // A stereo stream into a mono decoder.
  seeds.Add(EncodedSeed(AVE::kEncoderOpus, 48000, 2, 24000, 60, 4));
}
