// Fixed-point routines of webrtc-audio-processing's signal-processing library
// that the echo delay estimation calls. The library exports them but
// installs no header, so they are declared here; spl.cc checks them once on
// fixed vectors before the first estimator is made (SplKernelsAgree).
//
// WebRtcSpl_ComplexBitReverse (data, stages): bit-reversal permutation of
//   2^stages interleaved complex int16 values (re, im, re, im ...), in place.
// WebRtcSpl_ComplexFFT (data, stages, mode): radix-2 complex transform of
//   2^stages interleaved values in bit-reversed order, in place, halving
//   with rounding at every stage (the result is the DFT / 2^stages); mode 1
//   is the accurate rounding. 0, or -1 for more than 10 stages.
// WebRtcSpl_SqrtFloor (value): the integer square root, rounded down.
// WebRtcSpl_MaxAbsValueW16C (vector, length): the largest |x| saturated to
//   32767. The exported WebRtcSpl_MaxAbsValueW16 is a function pointer that
//   an init call sets, so the plain form is called.
// WebRtcSpl_AnalysisQMF (in, length, low, high, state1, state2): splits
//   `length` samples into two bands of length / 2 with two all-pass
//   cascades; state1 and state2 hold 6 words each, zero at the start.
//
// Threads: every routine touches only its arguments.
#ifndef VEXO_COMP_DSP_SPL_KERNELS_H_
#define VEXO_COMP_DSP_SPL_KERNELS_H_

#include <cstddef>
#include <cstdint>

extern "C" {
void WebRtcSpl_ComplexBitReverse(int16_t* complex_data, int stages);
int WebRtcSpl_ComplexFFT(int16_t* vector, int stages, int mode);
int32_t WebRtcSpl_SqrtFloor(int32_t value);
int16_t WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length);
void WebRtcSpl_AnalysisQMF(const int16_t* in_data, size_t in_data_length, int16_t* low_band,
                           int16_t* high_band, int32_t* filter_state1, int32_t* filter_state2);
}

#endif  // VEXO_COMP_DSP_SPL_KERNELS_H_
