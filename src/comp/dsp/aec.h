// The two-channel echo canceller that the device's loopback loop runs over
// the system playout. This build carries no cancellation filter yet: Aec_Init
// leaves the canceller uninitialised and Aec_Process copies the near end
// through, as an uninitialised canceller does.
//
// Thread rule: one canceller is used by one thread at a time (its creator's).
#ifndef VEXO_COMP_DSP_AEC_H_
#define VEXO_COMP_DSP_AEC_H_

#include <cstdint>

namespace AVE {

struct AecInstance;

// A canceller with the given delay-estimator type; null when memory runs out.
AecInstance* Aec_Create(int delay_estimator_type);
// Rates 8000, 16000 or 32000 Hz, at most 2 channels. -1 here: no filter.
int Aec_Init(AecInstance* aec, int rate, int rate2, int rate3, int channels);
int Aec_SetPostProcessParam(AecInstance* aec, int value);
// The far end (the engine's own playout). 0.
int Aec_FeedFarEnd(AecInstance* aec, const int16_t* samples, int count);
// Near-end channel planes in, the cleaned channel planes (one after the
// other) out; *out_length in: capacity in samples, out: samples written.
// -1 when the output is too small.
int Aec_Process(AecInstance* aec, const int16_t* const* near_planes, int samples_per_channel,
                int channels, int16_t* out, int* out_length, int flag_a, int flag_b);
void Aec_Free(AecInstance* aec);

}  // namespace AVE

#endif  // VEXO_COMP_DSP_AEC_H_
