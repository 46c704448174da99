/*
 * Thin wrappers over the fixed-point library routines, plus a one-time self-check. SplKernelsAgree
 * compares each routine with a plain reference on deterministic inputs and caches the verdict.
 * NormW16 is computed locally rather than through the library.
 */
#include "comp/dsp/spl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "comp/dsp/spl_kernels.h"

namespace AVE::spl {

namespace {

// A fixed test vector: a deterministic pseudo-random sequence.
void FillFixed(int16_t* out, int count, uint32_t seed, int amplitude) {
  uint32_t x = seed;
  for (int i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    // The upper 16 bits of the state are reduced modulo 2 x amplitude + 1 and shifted, giving
    // values from -amplitude to amplitude.
    out[i] = static_cast<int16_t>(static_cast<int>((x >> 16) % (2u * amplitude + 1)) - amplitude);
  }
}

bool FftAgrees() {
  int16_t in[128];
  FillFixed(in, 128, 7, 20000);
  int16_t data[256];
  for (int i = 0; i < 128; ++i) {
    data[2 * i] = in[i];
    // The imaginary parts are a halved, reversed copy of the real parts, so the two differ.
    data[2 * i + 1] = static_cast<int16_t>(-in[127 - i] / 2);
  }
  double re_in[128];
  double im_in[128];
  for (int i = 0; i < 128; ++i) {
    re_in[i] = data[2 * i];
    im_in[i] = data[2 * i + 1];
  }
  ComplexFft128(data);
  for (int k = 0; k < 128; ++k) {
    double re = 0;
    double im = 0;
    for (int n = 0; n < 128; ++n) {
      // A direct DFT with e^{-j}. It is divided by 128 below to match the halving at every stage.
      const double a = -2.0 * M_PI * n * k / 128.0;
      re += re_in[n] * std::cos(a) - im_in[n] * std::sin(a);
      im += re_in[n] * std::sin(a) + im_in[n] * std::cos(a);
    }
    // Seven roundings to 16 bits, one per stage.
    if (std::fabs(re / 128.0 - data[2 * k]) > 8.0 || std::fabs(im / 128.0 - data[2 * k + 1]) > 8.0) {
      return false;
    }
  }
  return true;
}

bool SqrtAgrees() {
  static const int32_t kValues[] = {0, 1, 2, 3, 4, 99, 100, 65535, 65536, 1000001, 2147395599,
                                    2147395600, 2147483647};
  for (int32_t v : kValues) {
    // The reference is the floor of the double-precision square root.
    const auto expected = static_cast<int32_t>(std::floor(std::sqrt(static_cast<double>(v))));
    if (SqrtFloor(v) != expected) return false;
  }
  return true;
}

bool MaxAbsAgrees() {
  int16_t v[37];
  FillFixed(v, 37, 3, 30000);
  int expected = 0;
  for (int16_t s : v) expected = std::max(expected, std::abs(static_cast<int>(s)));
  if (MaxAbsW16(v, 37) != expected) return false;
  const int16_t edge[3] = {5, -32768, 7};
  // -32768 must come out saturated to 32767, and a zero length must give 0.
  return MaxAbsW16(edge, 3) == 32767 && MaxAbsW16(edge, 0) == 0;
}

// A 1 kHz tone at 32 kHz goes to the low band, a 15 kHz tone to the high band,
// each with at least 30 dB to spare.
bool QmfAgrees() {
  for (int tone : {1000, 15000}) {
    int16_t in[320];
    for (int i = 0; i < 320; ++i) {
      in[i] = static_cast<int16_t>(10000.0 * std::sin(2.0 * M_PI * tone * i / 32000.0));
    }
    int16_t low[160];
    int16_t high[160];
    // Zeroed filter states, as a fresh split needs.
    int32_t s1[6] = {};
    int32_t s2[6] = {};
    AnalysisQmf(in, 320, low, high, s1, s2);
    double el = 0;
    double eh = 0;
    for (int i = 40; i < 160; ++i) {  // past the filters' start-up
      el += static_cast<double>(low[i]) * low[i];
      eh += static_cast<double>(high[i]) * high[i];
    }
    const double wanted = tone < 8000 ? el : eh;
    const double other = tone < 8000 ? eh : el;
    // The wanted band needs 1000 times (30 dB) the other band's energy and at least 1e9 in
    // absolute energy.
    if (wanted < 1000.0 * other || wanted < 1e9) return false;
  }
  return true;
}

}  // namespace

bool SplKernelsAgree() {
  // A function-local static, so the checks run once and later calls return the cached result.
  static const bool agree = FftAgrees() && SqrtAgrees() && MaxAbsAgrees() && QmfAgrees();
  return agree;
}

void ComplexFft128(int16_t* data) {
  // The transform expects bit-reversed input. 7 stages make 128 points, and mode 1 selects the
  // accurate rounding.
  WebRtcSpl_ComplexBitReverse(data, 7);
  WebRtcSpl_ComplexFFT(data, 7, 1);
}

int32_t SqrtFloor(int32_t value) { return WebRtcSpl_SqrtFloor(value); }

int16_t MaxAbsW16(const int16_t* samples, size_t count) {
  return WebRtcSpl_MaxAbsValueW16C(samples, count);
}

void AnalysisQmf(const int16_t* in, size_t count, int16_t* low, int16_t* high, int32_t* state1,
                 int32_t* state2) {
  WebRtcSpl_AnalysisQMF(in, count, low, high, state1, state2);
}

int NormW16(int16_t value) {
  if (value == 0) return 0;
  // Negative values are complemented, so -1 becomes 0 and gets 15. Example: 1 is shifted 14 times
  // to reach 0x4000, giving 14, while -32768 becomes 32767 and gives 0.
  int v = value < 0 ? ~static_cast<int>(value) : value;
  if (v == 0) return 15;  // -1
  int n = 0;
  while (v < 0x4000) {
    v <<= 1;
    ++n;
  }
  return n;
}

}  // namespace AVE::spl
