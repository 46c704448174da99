/*
 * Implements the signal builders and measures declared in the header. ToneSnrDb and ThdPlusNDb
 * share FitHarmonics, a least-squares fit solved through its normal equations by Gauss-Jordan
 * elimination, so they differ only in how many harmonic pairs are fitted and which power is
 * divided by which. LogSpectralDistanceDb runs half-overlapping frames through PowerSpectrum and
 * the in-place radix-2 Fft. CrossCorrelate, LevelDbfs and YinPitchHz work directly on the samples.
 * WriteWav16 and SoxLevel produce a file and take the sox reading of it.
 */
#include "support/audio_measures.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>

namespace vexo::test::audio {

namespace {

// Full scale in sample units. A -3.01 dBFS sine gets amplitude 32768 from SineAmplitudeForDbfs,
// and 0 dBFS gives about 46341, which ToPcm16 then saturates.
constexpr double kFullScale = 32768.0;

// Takes a power ratio, not an amplitude ratio: 100 reads 20 dB, and 0 reads -inf.
double ToDb(double ratio) { return 10.0 * std::log10(ratio); }

// Least-squares fit of DC plus cos/sin pairs at hz, 2 hz, ... (`pairs` of
// them); gives the power of each harmonic (index 0 = fundamental) and the
// mean square of what is left.
struct Fit {
  // One entry per fitted pair, (a²+b²)/2, the mean power of a sinusoid with cosine and sine
  // coefficients a and b; DC gets no entry.
  std::vector<double> harmonic_power;
  double residual_power = 0;
};

// Accumulates AᵀA and Aᵀx one row at a time instead of storing A, so memory is m² for m = 1 +
// 2·pairs (pairs 5 gives an 11×11 system). pairs must be at least 1, or harmonic_power is empty.
Fit FitHarmonics(std::span<const int16_t> x, int rate, double hz, int pairs) {
  const int m = 1 + 2 * pairs;
  std::vector<double> ata(static_cast<size_t>(m) * m, 0.0);
  std::vector<double> atb(m, 0.0);
  std::vector<double> row(m);
  // Radians per sample of the fundamental; 1000 Hz at 48000 Hz gives about 0.1309.
  const double w = 2 * std::numbers::pi * hz / rate;
  // Column 0 is DC, and columns 2k-1 and 2k hold the cosine and sine of harmonic k. Both passes
  // rebuild rows through this lambda, so the model at 76 matches the fitted columns exactly.
  auto fill_row = [&](size_t n) {
    row[0] = 1.0;
    for (int k = 1; k <= pairs; ++k) {
      row[2 * k - 1] = std::cos(k * w * static_cast<double>(n));
      row[2 * k] = std::sin(k * w * static_cast<double>(n));
    }
  };
  for (size_t n = 0; n < x.size(); ++n) {
    fill_row(n);
    for (int i = 0; i < m; ++i) {
      atb[i] += row[i] * x[n];
      for (int j = 0; j < m; ++j) ata[i * m + j] += row[i] * row[j];
    }
  }
  // Gaussian elimination with partial pivoting; atb becomes the coefficients.
  for (int c = 0; c < m; ++c) {
    int pivot = c;
    for (int r = c + 1; r < m; ++r)
      if (std::abs(ata[r * m + c]) > std::abs(ata[pivot * m + c])) pivot = r;
    if (pivot != c) {
      for (int j = 0; j < m; ++j) std::swap(ata[c * m + j], ata[pivot * m + j]);
      std::swap(atb[c], atb[pivot]);
    }
    // Eliminates above as well as below the pivot, so the matrix ends up diagonal and each
    // coefficient is atb[i] / ata[i][i]. A zero pivot (the whole remaining column is zero, as with
    // an empty input) skips the column, and 65 sets that coefficient to 0.
    for (int r = 0; r < m; ++r) {
      if (r == c || ata[c * m + c] == 0) continue;
      const double f = ata[r * m + c] / ata[c * m + c];
      for (int j = c; j < m; ++j) ata[r * m + j] -= f * ata[c * m + j];
      atb[r] -= f * atb[c];
    }
  }
  std::vector<double> coef(m, 0.0);
  for (int i = 0; i < m; ++i) coef[i] = ata[i * m + i] == 0 ? 0 : atb[i] / ata[i * m + i];

  Fit fit;
  for (int k = 1; k <= pairs; ++k) {
    const double a = coef[2 * k - 1], b = coef[2 * k];
    fit.harmonic_power.push_back((a * a + b * b) / 2);
  }
  // A second pass over the samples gives the mean square of the residual; an empty input reads 0.
  double sum = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    fill_row(n);
    double model = 0;
    for (int i = 0; i < m; ++i) model += coef[i] * row[i];
    const double r = x[n] - model;
    sum += r * r;
  }
  fit.residual_power = x.empty() ? 0 : sum / static_cast<double>(x.size());
  return fit;
}

// In-place forward DFT with the e^{-i…} sign, unscaled; the size must be a power of two.
void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // j carries the bit-reversed value of i, using a reversed carry. For n = 8, i = 1 gives j = 4
  // and i = 3 gives j = 6. Swapping only when i < j exchanges each pair once.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Butterfly stages of width 2, 4, … n, with the twiddle advanced by e^{-2πi/len} on each step.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Needs start + frame ≤ x.size(). Flooring each bin's power at 1 keeps the ratios in
// LogSpectralDistanceDb finite and makes silent bins compare as 0 dB.
std::vector<double> PowerSpectrum(std::span<const int16_t> x, size_t start, int frame) {
  std::vector<std::complex<double>> buf(frame);
  for (int i = 0; i < frame; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / frame);
    buf[i] = hann * x[start + i];
  }
  Fft(buf);
  std::vector<double> power(frame / 2 + 1);
  for (int k = 0; k <= frame / 2; ++k) power[k] = std::max(std::norm(buf[k]), 1.0);
  return power;
}

}  // namespace

std::vector<double> Tone(int rate, double hz, int samples, double amplitude, double phase) {
  std::vector<double> out(samples);
  for (int n = 0; n < samples; ++n)
    out[n] = amplitude * std::sin(2 * std::numbers::pi * hz * n / rate + phase);
  return out;
}

std::vector<double> WhiteNoise(int samples, double rms, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, rms);
  std::vector<double> out(samples);
  for (auto& s : out) s = dist(gen);
  return out;
}

void Add(std::vector<double>& to, std::span<const double> what) {
  const size_t n = std::min(to.size(), what.size());
  for (size_t i = 0; i < n; ++i) to[i] += what[i];
}

double SineAmplitudeForDbfs(double dbfs) {
  return kFullScale * std::sqrt(2.0) * std::pow(10.0, dbfs / 20);
}

// std::lround rounds halves away from zero, so 32767.5 becomes 32768 and is then clamped to 32767.
std::vector<int16_t> ToPcm16(std::span<const double> samples) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<int16_t>(std::clamp(std::lround(samples[i]), -32768L, 32767L));
  return out;
}

// out[i] = samples[i - shift]: with shift 2, [a,b,c,d] becomes [0,0,a,b]. A |shift| of at least
// the length gives all zeros.
std::vector<int16_t> Shifted(std::span<const int16_t> samples, int shift) {
  const long n = static_cast<long>(samples.size());
  std::vector<int16_t> out(samples.size(), 0);
  for (long i = 0; i < n; ++i) {
    const long from = i - shift;
    if (from >= 0 && from < n) out[i] = samples[from];
  }
  return out;
}

// Counts the harmonics that lie strictly below rate/2. At 48000 Hz with hz 10000 and harmonics 5,
// pairs is 2, because 30000 is not below 24000. At least one pair is always fitted, so
// harmonic_power[0] exists. A perfect fit reads +inf.
double ToneSnrDb(std::span<const int16_t> samples, int rate, double hz, int harmonics) {
  int pairs = 0;
  while (pairs < harmonics && (pairs + 1) * hz < rate / 2.0) ++pairs;
  const Fit fit = FitHarmonics(samples, rate, hz, std::max(pairs, 1));
  return ToDb(fit.harmonic_power[0] / fit.residual_power);
}

// The harmonics fall into the residual here. A 2nd harmonic at 1% of the fundamental's amplitude
// gives a power ratio of 1e-4, which reads -40.
double ThdPlusNDb(std::span<const int16_t> samples, int rate, double hz) {
  const Fit fit = FitHarmonics(samples, rate, hz, 1);
  return ToDb(fit.residual_power / fit.harmonic_power[0]);
}

// Prefix sums of squares give each lag's overlap energy in O(1); only the dot product costs
// O(overlap). With 100 samples each, lag 3 pairs n in [0, 97) and lag -3 pairs n in [3, 100). The
// strict > keeps the most negative lag on ties. Zero energy scores 0. When no lag overlaps, the
// result is delay 0 and peak 0.
DelayPeak CrossCorrelate(std::span<const int16_t> reference, std::span<const int16_t> delayed,
                         int max_lag) {
  const long nx = static_cast<long>(reference.size());
  const long ny = static_cast<long>(delayed.size());
  std::vector<double> ex(nx + 1, 0.0), ey(ny + 1, 0.0);  // prefix sums of squares
  for (long i = 0; i < nx; ++i) ex[i + 1] = ex[i] + double(reference[i]) * reference[i];
  for (long i = 0; i < ny; ++i) ey[i + 1] = ey[i] + double(delayed[i]) * delayed[i];

  DelayPeak best{0, -std::numeric_limits<double>::infinity()};
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    // Pairs (reference[n], delayed[n + lag]).
    const long n0 = std::max(0L, -static_cast<long>(lag));
    const long n1 = std::min(nx, ny - lag);
    if (n1 <= n0) continue;
    double dot = 0;
    for (long n = n0; n < n1; ++n) dot += double(reference[n]) * delayed[n + lag];
    const double energy = (ex[n1] - ex[n0]) * (ey[n1 + lag] - ey[n0 + lag]);
    const double c = energy > 0 ? dot / std::sqrt(energy) : 0;
    if (c > best.peak) best = {lag, c};
  }
  if (best.peak == -std::numeric_limits<double>::infinity()) best.peak = 0;
  return best;
}

// An empty input reads -inf for both figures. peak is an int so that |-32768| = 32768 fits, which
// reads 0 dBFS.
Level LevelDbfs(std::span<const int16_t> samples) {
  double sum = 0;
  int peak = 0;
  for (int16_t s : samples) {
    sum += double(s) * s;
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  const double rms = samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
  return {20 * std::log10(rms / kFullScale), 20 * std::log10(peak / kFullScale)};
}

// Frames start at 0, hop, 2·hop… while a whole frame fits; trailing samples are dropped. 2048
// samples with frame 512 give 7 frames. Fewer than frame samples read 0.
double LogSpectralDistanceDb(std::span<const int16_t> a, std::span<const int16_t> b, int frame) {
  const size_t n = std::min(a.size(), b.size());
  const size_t hop = static_cast<size_t>(frame) / 2;
  double total = 0;
  int frames = 0;
  for (size_t start = 0; start + frame <= n; start += hop) {
    const auto pa = PowerSpectrum(a, start, frame);
    const auto pb = PowerSpectrum(b, start, frame);
    double sum = 0;
    for (size_t k = 0; k < pa.size(); ++k) {
      const double d = ToDb(pa[k] / pb[k]);
      sum += d * d;
    }
    total += std::sqrt(sum / static_cast<double>(pa.size()));
    ++frames;
  }
  return frames == 0 ? 0 : total / frames;
}

double YinPitchHz(std::span<const int16_t> samples, int rate, double min_hz, double max_hz,
                  double threshold) {
  // At 48000 Hz with the defaults, tau_min is 48 and tau_max is 960, so the input needs more than
  // 961 samples.
  const int tau_min = std::max(2, static_cast<int>(rate / max_hz));
  const int tau_max = static_cast<int>(std::ceil(rate / min_hz));
  const int window = std::min(2048, static_cast<int>(samples.size()) - tau_max - 1);
  if (window <= 0 || tau_min >= tau_max) return 0;

  // d'(tau) for tau in [0, tau_max + 1].
  std::vector<double> cmnd(tau_max + 2, 1.0);
  double running = 0;
  for (int tau = 1; tau <= tau_max + 1; ++tau) {
    double d = 0;
    for (int j = 0; j < window; ++j) {
      const double diff = double(samples[j]) - samples[j + tau];
      d += diff * diff;
    }
    running += d;
    // d'(tau) = d(tau)·tau / Σ_{1..tau} d. A running sum of 0 (silence) gives 1, which stays at or
    // above any threshold up to 1, so silence reads 0.
    cmnd[tau] = running > 0 ? d * tau / running : 1.0;
  }
  // Takes the first lag below the threshold, then walks down to the local minimum. tau + 1 can
  // reach tau_max + 1, and cmnd holds that entry.
  for (int tau = tau_min; tau <= tau_max; ++tau) {
    if (cmnd[tau] >= threshold) continue;
    while (tau + 1 <= tau_max && cmnd[tau + 1] < cmnd[tau]) ++tau;
    const double l = cmnd[tau - 1], c = cmnd[tau], r = cmnd[tau + 1];
    const double denom = l - 2 * c + r;
    // Vertex of the parabola through the three points, clamped to ±1 sample. With l = 0.2, c =
    // 0.05 and r = 0.1, denom is 0.2 and shift is 0.25.
    const double shift = denom != 0 ? std::clamp(0.5 * (l - r) / denom, -1.0, 1.0) : 0.0;
    return rate / (tau + shift);
  }
  return 0;
}

// 44-byte header with each field written byte by byte as little-endian, so the host's byte order
// does not matter. samples counts interleaved values, and the RIFF size 36 + data is the file size
// minus 8.
bool WriteWav16(const std::string& path, std::span<const int16_t> samples, int rate, int channels) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  auto u32 = [&](uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
  };
  auto u16 = [&](uint32_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    std::fwrite(b, 1, 2, f);
  };
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + data_bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(channels * 2);
  u16(16);
  std::fwrite("data", 1, 4, f);
  u32(data_bytes);
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  // Checks the error flag before closing, and requires both the flag and fclose to succeed.
  const bool ok = std::ferror(f) == 0;
  return std::fclose(f) == 0 && ok;
}

std::optional<Level> SoxLevel(const std::string& path) {
  // 2>&1 sends sox's output on either stream into the pipe.
  const std::string command = "sox '" + path + "' -n stats 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::optional<double> rms, peak;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    double value = 0;
    // Both patterns are tried on every line; if a label repeats, the last match wins.
    if (std::sscanf(line, "RMS lev dB %lf", &value) == 1) rms = value;
    if (std::sscanf(line, "Pk lev dB %lf", &value) == 1) peak = value;
  }
  // A non-zero exit status from sox reads as nothing, even when both values were parsed.
  if (pclose(p) != 0 || !rms || !peak) return std::nullopt;
  return Level{*rms, *peak};
}

}  // namespace vexo::test::audio
