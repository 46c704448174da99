/*
 * Fills and reads a MediaFormat whose audio and video fields share one union, so only the kind set
 * last says which fields hold meaning. Each setter records the kind and the codec; SetVideo also
 * sets the flag word and SetData resets it to 1.
 */
#include "comp/core/media_format.h"

#include <algorithm>
#include <cstring>

namespace AVE {

// A fresh descriptor reads as 16 kHz mono audio with 160 samples per frame, which is 10 ms.
MediaFormat::MediaFormat() : kind_(kMediaNone), codec_(0), flags_(1), reserved_(0), audio_{} {
  audio_.sample_rate = 16000;
  audio_.channels = 1;
  audio_.frame_samples = 160;
  audio_.config_count = 0;
}

int MediaFormat::SetAudio(int codec, int sample_rate, int channels, int frame_samples,
                          const uint8_t* config, int config_count) {
  kind_ = kMediaAudio;
  codec_ = codec;
  audio_.sample_rate = sample_rate;
  audio_.channels = channels;
  audio_.frame_samples = frame_samples;
  // A null pointer stores no bytes whatever the count; a count of 100 copies only the first 64.
  const int n = config != nullptr ? std::clamp(config_count, 0, kMaxConfigBytes) : 0;
  if (n > 0) std::memcpy(audio_.config, config, n);
  audio_.config_count = n;
  return 0;
}

int MediaFormat::GetAudio(int* codec, int* sample_rate, int* channels, int* frame_samples,
                          const uint8_t** config, int* config_count) const {
  if (codec != nullptr) *codec = codec_;
  if (sample_rate != nullptr) *sample_rate = audio_.sample_rate;
  if (channels != nullptr) *channels = audio_.channels;
  if (frame_samples != nullptr) *frame_samples = audio_.frame_samples;
  // The pointer stays valid only while this descriptor lives and until SetVideo overwrites the
  // shared storage.
  if (config != nullptr) *config = audio_.config;
  if (config_count != nullptr) *config_count = audio_.config_count;
  return 0;
}

int MediaFormat::SetVideo(int codec, int width, int height, const MediaRect* crop, int flag) {
  kind_ = kMediaVideo;
  codec_ = codec;
  flags_ = flag;
  video_.crop = crop != nullptr ? *crop : MediaRect{0, 0, 0, 0};
  video_.width = width;
  video_.height = height;
  // The size is mirrored into width2 and height2; GetVideo reports only width and height.
  video_.width2 = width;
  video_.height2 = height;
  return 0;
}

int MediaFormat::GetVideo(int* codec, int* width, int* height, MediaRect* crop, int* flag) const {
  // The video fields are read whatever the kind, so callers check kind() first.
  if (codec != nullptr) *codec = codec_;
  if (width != nullptr) *width = video_.width;
  if (height != nullptr) *height = video_.height;
  if (crop != nullptr) *crop = video_.crop;
  if (flag != nullptr) *flag = flags_;
  return 0;
}

int MediaFormat::SetData(int code) {
  kind_ = kMediaData;
  codec_ = code;
  flags_ = 1;
  return 0;
}

}  // namespace AVE
