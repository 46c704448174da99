// The application hooks of the engine interface (engine.h): the callback
// interfaces the layers above implement, the channel statistics records that
// CheckPublishState and CheckPlayState fill, and the process-wide audio
// encrypt/decrypt hook.
//
// Thread rule: the engine calls the hooks from its audio threads (device,
// mixer, encoder, auxiliary input, jitter) and its transport threads without
// an engine lock; an implementation guards its own state. The setters store
// the pointers without a lock: clear a hook before destroying its object.
#ifndef VEXO_COMP_CORE_ENGINE_ENGINE_HOOKS_H_
#define VEXO_COMP_CORE_ENGINE_ENGINE_HOOKS_H_

#include <cstdint>

#include "comp/core/engine/engine.h"

namespace AVE {

// Auxiliary pull, second form: the buffer and the four request fields, then
// the side-data buffer with its length and third field; all of them may be
// filled.
class CEngine::CAuxCallback2 {
 public:
  virtual void OnAuxCallback(unsigned char* data, int* length, int* sample_rate, int* channels,
                             int* extra, unsigned char* side_data, int* side_length,
                             int* side_extra) = 0;

 protected:
  virtual ~CAuxCallback2() = default;
};

// The recorder's six values, unchanged.
class CEngine::CAudioRecordCallback {
 public:
  virtual void OnRecordAudioData(int source, const void* data, int length, int sample_rate,
                                 int channels, int value) = 0;

 protected:
  virtual ~CAudioRecordCallback() = default;
};

// The pre-processing module's three latency values, unchanged.
class CEngine::CAudioDeviceLatencyCallback {
 public:
  virtual void OnAudioDeviceLatency(int value1, int value2, int value3) = 0;

 protected:
  virtual ~CAudioDeviceLatencyCallback() = default;
};

// A publish sink's muxer event, its values unchanged.
class CEngine::CMuxerCallback {
 public:
  virtual void OnMuxerEvent(int value1, int value2, int value3) = 0;

 protected:
  virtual ~CMuxerCallback() = default;
};

// The channel layer's statistics records. Rates are per second, bit rates
// in kbit/s, levels 0-100; `plr` is a loss byte (x / 256).
struct PublishStatistics {
  // Capture frame rate (device), encoded frame rate.
  double af[2];
  double ab;
  double asnd[2];
  int32_t mute;
  double vf[4];
  double vb[2];
  int32_t rtt;
  uint8_t plr;
  int32_t hb[2];
  int32_t bw;
  // The device's capture frame count; the encoder's frame and byte counters
  // and its int.
  uint32_t capture_frames;
  int64_t frames;
  int64_t bytes;
  int32_t encoder_value;
  // a grade, b previous grade (both -1 until the sink grades), c score.
  QualityGrade quality;
};

struct PlayStatistics {
  // Render frame rate (device), decoded frame rate, then the source's two.
  double af[4];
  double ab[2];
  double asnd;
  double avol;
  int32_t abc;
  int32_t amos;
  double vf[4];
  double vb[2];
  int32_t vbc;
  // Total delay: half the round trip plus the source's buffered ms.
  int32_t td;
  int32_t rtt;
  int32_t buffered_ms;
  uint8_t plr;
  int32_t hb[2];
  uint32_t render_frames;
  // The jitter's figures: decoded frames, distribution score, play quality
  // score with its events, stalls and stall ms, counter B and its rate.
  int32_t decoded_frames;
  int32_t distribution_score;
  int32_t quality_score;
  int32_t quality_events;
  int32_t quality_stalls;
  int32_t quality_stall_ms;
  int32_t counter_b;
  double rate_b;
  int32_t score;
  // -1 until graded.
  int64_t grade_time;
  int32_t grade;
  // For CDN streams: a grade, b previous grade, c score.
  QualityGrade quality;
};

// The process-wide audio encrypt/decrypt hook: (context, the encoder's or
// jitter's six values). A null function switches it off. The engine wires it
// into its encoder and jitters only when it is registered before the engine
// is created.
using AudioCryptFunction = int (*)(void* context, int kind, const void* in, int in_length,
                                   void* out, int* out_length, int value);
void SetAudioEncryptDecryptHook(AudioCryptFunction function, void* context);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_ENGINE_HOOKS_H_
