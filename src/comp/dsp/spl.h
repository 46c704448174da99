// The fixed-point signal-processing routines of the echo delay estimation,
// over webrtc-audio-processing's library (spl_kernels.h).
//
// Threads: all functions are safe from any thread; SplKernelsAgree runs its
// check once per process.
#ifndef VEXO_COMP_DSP_SPL_H_
#define VEXO_COMP_DSP_SPL_H_

#include <cstddef>
#include <cstdint>

namespace AVE::spl {

// True when the library's routines give the expected results on fixed
// vectors (checked once, then cached). The estimators refuse to be made
// otherwise.
bool SplKernelsAgree();

// 128-point complex transform of 128 interleaved (re, im) values in natural
// order, in place: bit reversal, then 7 radix-2 stages in accurate mode
// (the DFT / 128 with e^{-j}: bin k of the output is sum x_n e^{-2 pi j n k / 128} / 128).
void ComplexFft128(int16_t* data);
int32_t SqrtFloor(int32_t value);
int16_t MaxAbsW16(const int16_t* samples, size_t count);
// Two-band split of `count` (even, at most 640) samples into count / 2 each.
void AnalysisQmf(const int16_t* in, size_t count, int16_t* low, int16_t* high, int32_t* state1,
                 int32_t* state2);

// Leading sign bits of a 16-bit value minus one (0 for 0): the left shifts
// that keep it within 16 bits.
int NormW16(int16_t value);

}  // namespace AVE::spl

#endif  // VEXO_COMP_DSP_SPL_H_
