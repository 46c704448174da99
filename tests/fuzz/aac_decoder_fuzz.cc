// The AAC decoder wrapper fed configurations, access units, lost frames and
// resets: nothing crashes, nothing is written beyond the caller's room and
// every output matches the format it reports. Seeds are the configuration
// and access units of our own encoder (mono and stereo).
extern "C" {
#include <libavutil/log.h>
}

#include "comp/audio/codec/aac_decoder.h"
#include "fuzz/audio_decoder_feed.h"

namespace {

AVE::CAudioDecoder* MakeAac(uint8_t) {
  av_log_set_level(AV_LOG_QUIET);
  return AVE::CAudioDecoder::Create(AVE::kDecoderAac, 44100, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FeedAudioDecoder(data, size, &MakeAac);
}

void fuzz::WriteSeeds(Seeds& seeds) {
  seeds.Add(EncodedSeed(AVE::kEncoderAacLc, 44100, 1, 48000, 150, 0));
  seeds.Add(EncodedSeed(AVE::kEncoderAacLc, 48000, 2, 96000, 150, 0));
  seeds.Add(EncodedSeed(AVE::kEncoderHeAac, 16000, 1, 24000, 300, 0));
}
