// Audio measures for tests of the audio pipeline: signals made in code
// (tones, harmonics, white noise) and the figures the tests judge them by
// (tone SNR and THD+N, cross-correlation delay and peak, level in dBFS,
// log-spectral distance, YIN pitch). Signals are mono 16-bit PCM; full scale
// is 32768, so a full-scale sine reads -3.01 dB RMS, as sox's "stats" reads
// it. Each measure is checked once against an independent reading in
// tests/comp/audio/audio_measures_test.cc (sox, known shifts, known tones,
// harmonics added at known levels).
//
// Thread rule: plain functions without shared state; any thread.
#ifndef VEXO_TESTS_SUPPORT_AUDIO_MEASURES_H_
#define VEXO_TESTS_SUPPORT_AUDIO_MEASURES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexo::test::audio {

// ---- Signals (in sample units, not yet rounded) -------------------------

// amplitude * sin(2 pi hz n / rate + phase) for n in [0, samples).
std::vector<double> Tone(int rate, double hz, int samples, double amplitude, double phase = 0);

// Gaussian white noise of the given RMS; the same seed gives the same noise.
std::vector<double> WhiteNoise(int samples, double rms, uint32_t seed);

// Adds `what` to `to` sample by sample over the shorter of the two.
void Add(std::vector<double>& to, std::span<const double> what);

// The amplitude of a sine whose RMS level is `dbfs`.
double SineAmplitudeForDbfs(double dbfs);

// Rounds to the nearest integer and saturates to -32768..32767.
std::vector<int16_t> ToPcm16(std::span<const double> samples);

// `samples` moved later by `shift` samples (earlier when negative): the
// freed places are 0 and the length stays the same.
std::vector<int16_t> Shifted(std::span<const int16_t> samples, int shift);

// ---- Measures ---------------------------------------------------------------

// Signal-to-noise ratio of a tone of known frequency in dB: the power of the
// fundamental over the power left after a least-squares fit of DC, the
// fundamental and its harmonics below half the rate (at most `harmonics`
// of them, the fundamental included). Harmonics therefore do not count as
// noise.
double ToneSnrDb(std::span<const int16_t> samples, int rate, double hz, int harmonics = 5);

// Total harmonic distortion plus noise in dB relative to the fundamental:
// the power left after fitting DC and the fundamental alone, over the
// fundamental's power. A clean tone with a 2nd harmonic 40 dB down reads -40.
double ThdPlusNDb(std::span<const int16_t> samples, int rate, double hz);

struct DelayPeak {
  int delay = 0;    // `delayed` is `reference` this many samples later
  double peak = 0;  // normalised correlation at that lag, at most 1
};
// The lag in [-max_lag, max_lag] at which `delayed` best matches
// `reference`, with the correlation over the overlapping samples normalised
// by their energies (an exact shifted copy reads 1).
DelayPeak CrossCorrelate(std::span<const int16_t> reference, std::span<const int16_t> delayed,
                         int max_lag);

struct Level {
  double rms_dbfs = 0;   // 20 log10(RMS / 32768); -inf for silence
  double peak_dbfs = 0;  // 20 log10(max |x| / 32768)
};
Level LevelDbfs(std::span<const int16_t> samples);

// Log-spectral distance in dB between two signals of the same length: per
// frame (Hann window of `frame` samples, a power of two, hop frame / 2) the
// RMS over the bins 0..frame/2 of 10 log10 of the power ratio, averaged over
// the frames. Bin powers are floored at 1 (one sample unit squared), so
// silence against silence reads 0. A copy scaled by g reads |20 log10 g|.
double LogSpectralDistanceDb(std::span<const int16_t> a, std::span<const int16_t> b,
                             int frame = 512);

// Fundamental frequency in Hz by YIN (cumulative mean normalised difference,
// absolute threshold, parabolic interpolation) over the first samples of
// `samples` (the window is 2048 samples or what the longest period leaves);
// 0 when no lag between rate/max_hz and rate/min_hz falls below the
// threshold (no pitch).
double YinPitchHz(std::span<const int16_t> samples, int rate, double min_hz = 50,
                  double max_hz = 1000, double threshold = 0.1);

// ---- Files and the independent reading ----------------------------------

// Writes a 16-bit PCM WAV file (interleaved when channels > 1). False on a
// write error.
bool WriteWav16(const std::string& path, std::span<const int16_t> samples, int rate, int channels);

// Runs `sox <path> -n stats` and reads its "RMS lev dB" and "Pk lev dB" of
// the overall column; nothing when sox fails or prints neither.
std::optional<Level> SoxLevel(const std::string& path);

}  // namespace vexo::test::audio

#endif  // VEXO_TESTS_SUPPORT_AUDIO_MEASURES_H_
