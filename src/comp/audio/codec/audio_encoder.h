// CAudioEncoder: the interface of a publish channel's audio encoder. The
// encoder module creates one with CreateAudioEncoder, installs its three
// callbacks, calls Init once and then feeds it 16-bit PCM data buffers
// (normally 10 ms each). The encoder cuts the PCM into codec frames and hands
// one data buffer per frame to the data callback, stamped with the time of
// the frame's first sample (100 ns units, dts and pts) and carrying the
// input's properties and voice flag (`active`). With discontinuous
// transmission (DTX) on, silent frames leave as empty buffers (no payload,
// voice flag 0). The codec's MediaFormat goes to the format callback at Init
// and on ResendConfig(0).
//
// Output buffers point into the encoder's own packet buffer: they are valid
// only during the data callback.
//
// Codec ids: 0 and 1 AAC (0 was the high-efficiency profile; both produce
// AAC-LC here), 2 SILK (not available in this build), 4 Opus, 5 MP3.
//
// Thread rule: one thread (the encoder module's encode thread) calls every
// operation; checked in debug builds. The callbacks run on that thread.
#ifndef VEXO_COMP_AUDIO_CODEC_AUDIO_ENCODER_H_
#define VEXO_COMP_AUDIO_CODEC_AUDIO_ENCODER_H_

#include <cstdint>
#include <vector>

#include "comp/core/data_buffer.h"
#include "comp/core/engine_callback.h"
#include "comp/core/media_format.h"
#include "comp/core/module_base.h"
#include "platform/thread_check.h"

namespace AVE {

enum AudioEncoderId : int {
  kEncoderHeAac = 0,
  kEncoderAacLc = 1,
  kEncoderSilk = 2,
  kEncoderOpus = 4,
  kEncoderMp3 = 5,
};

class CAudioEncoder {
 public:
  using DataCallback = CallbackOf<int, CDataBufferImpl*>;
  using FormatCallback = CallbackOf<int, const MediaFormat*>;
  using EventCallback = CallbackOf<int, const ModuleControl*>;

  virtual ~CAudioEncoder() = default;
  CAudioEncoder(const CAudioEncoder&) = delete;
  CAudioEncoder& operator=(const CAudioEncoder&) = delete;

  // Opens the codec (the codec picks its own rate and channels from the ones
  // asked for), computes the frame sizes and ends with EmitConfig. 0, or -1
  // when the codec could not be opened: the encoder then has no codec state,
  // Encode does nothing and no format is emitted.
  virtual int Init(int sample_rate, int channels, int bitrate) = 0;
  // Appends the buffer's PCM (at the encoder's rate and channels) and emits
  // one output per complete codec frame. Nothing without codec state or
  // buffer. 0.
  virtual int Encode(const CDataBufferImpl* buffer, bool dtx) = 0;
  // 0 calls EmitConfig; any other value does nothing.
  virtual void ResendConfig(int flag);
  // Clamps to the codec's range (with the codec's warning) and applies the
  // rate. 0.
  virtual int SetBitrate(int bitrate) = 0;
  // The expected packet loss for codecs that can use it; others ignore it.
  virtual void SetPacketLossPercent(int percent);
  // Forgets the buffered PCM and returns its byte count (codecs whose frames
  // span inputs); 0 for the others.
  virtual int DropPendingInput();
  virtual int GetCodecId() const = 0;
  // Sends the codec's MediaFormat to the format callback (nothing without
  // codec state).
  virtual void EmitConfig() = 0;

  void SetDataCallback(DataCallback callback) { data_callback_ = callback; }
  void SetFormatCallback(FormatCallback callback) { format_callback_ = callback; }
  // Kept for the encoder module; the encoders do not call it.
  void SetEventCallback(EventCallback callback) { event_callback_ = callback; }

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  int samples_per_frame() const { return samples_per_frame_; }
  int bitrate() const { return bitrate_; }

 protected:
  CAudioEncoder(int sample_rate, int channels, int samples_per_frame, int bitrate)
      : sample_rate_(sample_rate),
        channels_(channels),
        samples_per_frame_(samples_per_frame),
        bitrate_(bitrate) {}

  // One output to the data callback: the input's properties, `time` as dts
  // and pts, `voice` as the voice flag and `bytes` (null and 0: an empty
  // frame) as payload.
  void EmitFrame(const CDataBufferImpl& input, int64_t time, int voice, const uint8_t* bytes,
                 int count);
  // The format callback with an audio format of this encoder's fields.
  void EmitFormat(int codec, const uint8_t* config, int config_count);
  // `bitrate` clamped to [low, high]; a value outside logs `warning`.
  static int ClampBitrate(int bitrate, int low, int high, const char* warning);
  // 100 ns units of `bytes` of interleaved PCM at this encoder's format.
  int64_t BytesToTime(int64_t bytes) const;

  int sample_rate_;
  int channels_;
  int samples_per_frame_;
  int bitrate_;
  int dtx_hangover_ = 0;
  DataCallback data_callback_;
  FormatCallback format_callback_;
  EventCallback event_callback_;
  vexo::platform::ThreadChecker thread_;
};

// Encoders whose frames do not line up with the 10 ms inputs (AAC, MP3): the
// PCM gathers in a buffer from which every complete frame is encoded, the
// first frame stamped with the time of the first buffered sample and each
// next one a frame duration later. The voice flag of PCM left over for the
// next call is carried over.
class CFrameGatheringEncoder : public CAudioEncoder {
 public:
  int DropPendingInput() override;

 protected:
  CFrameGatheringEncoder(int sample_rate, int channels, int samples_per_frame, int bitrate,
                         int capacity)
      : CAudioEncoder(sample_rate, channels, samples_per_frame, bitrate), pending_(capacity) {}

  // Appends `buffer` (whole, or in pieces of the free space when
  // `in_pieces`) and calls EncodeFrame for each complete frame. Without
  // `in_pieces` an input that does not fit logs `overflow_log` (buffered and
  // input bytes) and is dropped.
  void Gather(const CDataBufferImpl& buffer, bool dtx, bool in_pieces, const char* overflow_log);
  // One frame of frame_bytes_ at `pcm`: applies DTX and emits.
  virtual void EncodeFrame(const int16_t* pcm, const CDataBufferImpl& input, int64_t time,
                           bool voiced, bool dtx) = 0;
  // Sets the frame size (samples per frame must be known) and forgets the
  // buffered PCM.
  void SetFrameLayout();

  std::vector<uint8_t> pending_;
  int fill_ = 0;
  int frame_bytes_ = 0;
  int64_t frame_duration_ = 0;  // 100 ns units
  int carried_voice_ = 0;
};

// Creates the encoder for a codec id, logging "[INFO] AudioEncoder ---
// Create audio encoder:%d."; ids without an encoder (negative, 2, 3, above 5)
// log "[ERROR] AudioEncoder --- Create audio encoder failed:%d." and give
// null. The caller owns the result.
CAudioEncoder* CreateAudioEncoder(int codec_id);

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_CODEC_AUDIO_ENCODER_H_
