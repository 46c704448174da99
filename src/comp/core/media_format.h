// MediaFormat: the value with which engine modules tell each other what a
// stream of frames holds: audio (codec, sample rate, channels, samples per
// frame, codec configuration bytes), video (codec, size, crop rectangle) or a
// data stream (its data code). Plain data, copied by value; no thread rule.
#ifndef VEXO_COMP_CORE_MEDIA_FORMAT_H_
#define VEXO_COMP_CORE_MEDIA_FORMAT_H_

#include <cstdint>

namespace AVE {

// Codec codes the engine's own code acts on. Other codes: audio 0x1005,
// 0x1007-0x1009 (announced by the media transport's source, no codec here);
// video 0x200D-0x2013; data 0x3000-0x3002.
enum MediaCodec : int {
  kCodecPcm16 = 0x1001,  // signed 16-bit samples, interleaved
  kCodecSilk = 0x1002,
  kCodecAac = 0x1003,  // the configuration bytes carry the codec's configuration
  kCodecOpus = 0x100A,
  kCodecMp3 = 0x100B,
};

enum MediaKind : int { kMediaNone = 0, kMediaAudio = 1, kMediaVideo = 2, kMediaData = 3 };

struct MediaRect {
  int left;
  int top;
  int right;
  int bottom;
};

class MediaFormat {
 public:
  static constexpr int kMaxConfigBytes = 64;

  // Kind 0, codec 0, flag word 1, 16000 Hz, 1 channel, 160 samples per
  // frame, no configuration bytes.
  MediaFormat();

  // Kind audio with the five values; copies at most 64 configuration bytes
  // (null and 0 for none; a negative count stores none). The flag word is
  // left as it is. Returns 0.
  int SetAudio(int codec, int sample_rate, int channels, int frame_samples, const uint8_t* config,
               int config_count);
  // Reads the audio fields back; `config` and `config_count` may be null
  // together. *config points into this descriptor. Returns 0.
  int GetAudio(int* codec, int* sample_rate, int* channels, int* frame_samples,
               const uint8_t** config, int* config_count) const;

  // Kind video: codec, size, crop rectangle (null: all zero) and flag word.
  // Overwrites the audio fields, which share their storage. Returns 0.
  int SetVideo(int codec, int width, int height, const MediaRect* crop, int flag);
  // `flag` may be null. Returns 0.
  int GetVideo(int* codec, int* width, int* height, MediaRect* crop, int* flag) const;

  // Kind data with `code` as its codec code and flag word 1; the audio or
  // video fields are left as they are. Returns 0.
  int SetData(int code);

  int kind() const { return kind_; }
  int codec() const { return codec_; }
  int flags() const { return flags_; }

 private:
  struct Audio {
    int sample_rate;
    int channels;
    int frame_samples;
    uint8_t config[kMaxConfigBytes];
    int config_count;
  };
  struct Video {
    MediaRect crop;
    int width;
    int height;
    int width2;
    int height2;
  };

  int kind_;
  int codec_;
  int flags_;
  int reserved_;
  union {
    Audio audio_;
    Video video_;
  };
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_MEDIA_FORMAT_H_
