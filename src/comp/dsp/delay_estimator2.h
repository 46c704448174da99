// DelayEstimator2: delay between a render (far) and a capture (near) signal
// from a bank of three normalised-LMS matched filters on both signals
// decimated to 4000 Hz. Its unit is the sub-block: 16 samples at 4000 Hz
// (4 ms), i.e. 32, 64 or 128 samples at 8000, 16000 or 32000 Hz; every
// FeedFar and Process call takes exactly one sub-block.
//
// The render buffer counts its sub-blocks like the binary estimator's
// history: MoveFar lets one sub-block of time pass, FeedFar fills, GetOffset
// tells how far the render side runs ahead (> 0) or behind (< 0) and
// ShiftHistory re-synchronises (restarting the filters and the histogram).
// The filters' winning lags go into a histogram of the last 125 choices; a
// lag that holds more than 20 of them (more than 5 before the first such
// one) becomes the delay, in sub-blocks minus 2 (0 for lags up to 2).
//
// Used by the echo canceller's alignment (kind 2) and by the audio device's
// delay estimator (through the delay-estimation kernel).
//
// Thread rule: one estimator is used by one thread at a time, the first one
// that calls it (checked in debug builds).
#ifndef VEXO_COMP_DSP_DELAY_ESTIMATOR2_H_
#define VEXO_COMP_DSP_DELAY_ESTIMATOR2_H_

#include <cstdint>

namespace AVE {

struct DelayEstimator2;

// Null when memory runs out. Logs the creation with the vector path in use.
DelayEstimator2* DelayEstimator2_Create(int channel);
void DelayEstimator2_Free(DelayEstimator2* estimator);
// Rates 8000, 16000 or 32000 (another rate leaves it uninitialised, -1);
// -1 for null.
int DelayEstimator2_Init(DelayEstimator2* estimator, int rate);
// One sub-block of time passes with `pending` render sub-blocks waiting.
// 1 moved, 0 not (no render data left), -1 null.
int DelayEstimator2_MoveFar(DelayEstimator2* estimator, int pending);
// One render sub-block in. 1 while room remains, 0 when full, -1 for null
// input, a count other than one sub-block, or before Init.
int DelayEstimator2_FeedFar(DelayEstimator2* estimator, const int16_t* block, int count);
// One capture sub-block: the delay in sub-blocks, -2 before the first
// estimate, -1 for null input, a count other than one sub-block, or before
// Init.
int DelayEstimator2_Process(DelayEstimator2* estimator, const int16_t* block, int count);
// 0 with the render offset and the last (pending - empty) value; -1 null.
int DelayEstimator2_GetOffset(const DelayEstimator2* estimator, int* offset, int* last_offset);
// Re-synchronises by *blocks sub-blocks. 0, -1 null.
int DelayEstimator2_ShiftHistory(DelayEstimator2* estimator, int* blocks);

// For tests: whether the last estimate changed the delay, and the filters'
// current step limit.
bool DelayEstimator2_Changed(const DelayEstimator2* estimator);
float DelayEstimator2_StepLimit(const DelayEstimator2* estimator);

}  // namespace AVE

#endif  // VEXO_COMP_DSP_DELAY_ESTIMATOR2_H_
