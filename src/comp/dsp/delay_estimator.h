// DelayEstimator: the echo canceller's far-end alignment for one channel.
// It keeps the far end that was fed (a ring of 16000 samples) and a history
// of the last 150 far blocks, and hands the canceller, for every near block,
// the far block that lies the estimated delay in the past. It also measures
// the device delay (render to capture) that the engine reads.
//
// Kinds, fixed at creation:
// - 0 (and any value other than 1 and 2): no estimation, the far block
//   consumed in this call is used as it is; no device delay.
// - 1: binary-spectrum estimation (BinaryDelayEstimator) with
//   re-synchronisation of the far history when the far end runs ahead or
//   behind. Before the first estimate the far end is taken 48 blocks back.
// - 2: matched-filter estimation (DelayEstimator2) on 4 ms sub-blocks.
//
// Blocks are 64 samples (128 at 32000 Hz, where the spectra are taken of
// the low band of a two-band split; kind 2 uses 32 at 8000 Hz).
//
// Thread rule: one estimator is driven by one thread, the first that calls
// it after creation (checked in debug builds).
#ifndef VEXO_COMP_DSP_DELAY_ESTIMATOR_H_
#define VEXO_COMP_DSP_DELAY_ESTIMATOR_H_

#include <cstdint>
#include <memory>

namespace AVE {

struct DelayEstimator;

// 0 with a new estimator in *out; -1 (nothing kept) when any part cannot be
// made. Logs "[AEC%d] DelayEstimator_Create type[%d]".
int DelayEstimator_Create(DelayEstimator** out, int channel, int kind);
// Rates 8000, 16000 or 32000; -1 for another rate or when the inner
// estimator's init fails. Everything starts over.
int DelayEstimator_Init(DelayEstimator* estimator, int rate);
// -1 for a null estimator or samples; else 0. What does not fit in the far
// ring is dropped.
int DelayEstimator_FeedFar(DelayEstimator* estimator, const int16_t* samples, int16_t count);
// The far block aligned with this near block (`count` = the block length),
// or null (an argument error: the canceller passes the near block through).
// `scratch` holds a block length of samples (kind 2 may assemble there).
const int16_t* DelayEstimator_Align(DelayEstimator* estimator, const int16_t* near, int16_t count,
                                    int16_t* scratch);
// -1 for null.
int DelayEstimator_Free(DelayEstimator* estimator);

// The device delay in ms (device delay blocks x block length x 1000 / rate),
// -1 while none is published (always for kind 0).
int DelayEstimator_DeviceDelayMs(const DelayEstimator* estimator);
// Reads and clears the flag that the used delay changed before the first
// estimate settled (for the suppressor).
bool DelayEstimator_TakeDelayChanged(DelayEstimator* estimator);
// Verbose logs of moves and re-synchronisations.
void DelayEstimator_SetVerbose(DelayEstimator* estimator, bool verbose);

// Read-outs for tests and logs.
struct DelayEstimatorState {
  int used_delay;
  int read_delay;
  int last_delay;
  int device_delay;
  int converged;
  int first_flag;
  int offset;       // the inner estimator's far offset
  int valid_slots;  // kind 1: far history slots holding data
};
DelayEstimatorState DelayEstimator_State(const DelayEstimator* estimator);

}  // namespace AVE

#endif  // VEXO_COMP_DSP_DELAY_ESTIMATOR_H_
