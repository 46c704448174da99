// The MP3 decoder wrapper fed packets, lost frames and resets: nothing
// crashes, nothing is written beyond the caller's room and every output
// matches the format it reports. Seeds are packets of our own encoder at
// both frame sizes, mono and stereo.
#include "comp/audio/codec/mp3_decoder.h"
#include "fuzz/audio_decoder_feed.h"

namespace {

AVE::CAudioDecoder* MakeMp3(uint8_t) {
  return AVE::CAudioDecoder::Create(AVE::kDecoderMp3, 44100, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FeedAudioDecoder(data, size, &MakeMp3);
}

void fuzz::WriteSeeds(Seeds& seeds) {
  seeds.Add(EncodedSeed(AVE::kEncoderMp3, 44100, 1, 48000, 200, 0));
  seeds.Add(EncodedSeed(AVE::kEncoderMp3, 44100, 2, 128000, 200, 0));
}
