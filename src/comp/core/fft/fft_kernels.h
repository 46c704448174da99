// The real FFT routines of webrtc-audio-processing that the FFT work object
// calls. The library exports them but installs no header, so they are
// declared here; fft.cc checks them once against a plain DFT before the
// first real kernel set is handed out (LibraryKernelsAgree).
//
// WebRtc_rdft (n, direction, a, ip, w): real DFT of n points (a power of
// two) in place on a. Direction +1: a[0] = sum x_j, a[1] = sum x_j (-1)^j,
// a[2k] = sum x_j cos(2 pi j k / n), a[2k+1] = sum x_j sin(2 pi j k / n).
// Direction -1 undoes it up to a factor n/2. ip and w are the bit-reversal
// and cosine/sine tables: ip[0] = 0 makes the routine (re)build them; ip
// needs 2 + sqrt(n/2) entries and w n/2 floats. Older releases declare ip
// as int*: tables sized and zeroed as size_t serve both declarations.
//
// aec_rdft_forward_128 / aec_rdft_inverse_128: the same transform for 128
// points, in place; aec_rdft_init sets up their process-wide tables and must
// run once before them.
//
// Threads: WebRtc_rdft touches only its arguments. aec_rdft_init writes
// process-wide state and runs once (std::call_once in fft.cc).
#ifndef VEXO_COMP_CORE_FFT_FFT_KERNELS_H_
#define VEXO_COMP_CORE_FFT_FFT_KERNELS_H_

#include <cstddef>

extern "C" {
void WebRtc_rdft(size_t n, int isgn, float* a, size_t* ip, float* w);
void aec_rdft_init(void);
void aec_rdft_forward_128(float* a);
void aec_rdft_inverse_128(float* a);
}

#endif  // VEXO_COMP_CORE_FFT_FFT_KERNELS_H_
