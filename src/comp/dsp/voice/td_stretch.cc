/*
 * Stretches interleaved float audio in time without changing pitch, by waveform-similarity
 * overlap-add. Setters store requests under lock_, and each Push applies them, with Init
 * rebuilding the window and buffers when format or mode changes. RunSteps then repeats one step
 * while enough input waits. A step picks a segment start d by normalised cross-correlation with
 * reference_, the natural continuation of the previous segment, overlap-adds a Hann-windowed
 * 2h-frame segment into accumulator_, emits its first h frames and pulls about h x tempo input
 * frames. TDStretchSSE changes only the correlation arithmetic and keeps the same lane order.
 */
#include "comp/dsp/voice/td_stretch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "comp/core/engine_log.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace AVE {
namespace {

// The lowest finite float: any real score beats it, so the first candidate scored always becomes
// the best.
constexpr float kLowestScore = -3.4028235e38f;
// Correlations work on blocks of 16 values; h is a multiple of 16, so window lengths in values are
// too.
constexpr int kLanes = 16;

// Rounds down to a multiple of 16.
int Floor16(double v) { return static_cast<int>(v) & ~15; }

float AddLanes(const float* lanes) {
  float sum = 0;
  for (int l = 0; l < kLanes; ++l) sum += lanes[l];
  return sum;
}

}  // namespace

TDStretch::TDStretch() : FIFOProcessor(nullptr) { SetOutputPipe(&output_); }

TDStretch::~TDStretch() = default;

std::unique_ptr<TDStretch> TDStretch::Create() {
#if defined(__SSE__)
  if (__builtin_cpu_supports("sse")) return std::make_unique<TDStretchSSE>();
#endif
  return std::make_unique<TDStretch>();
}

void TDStretch::SetFormat(int sample_rate, int channels) {
  std::lock_guard<std::mutex> lock(lock_);
  // Compared with the previous request, so a repeated request neither marks a change nor logs.
  if (sample_rate == sample_rate_requested_ && channels == channels_requested_) return;
  sample_rate_requested_ = sample_rate;
  channels_requested_ = channels;
  changed_ = true;
  LogPrint("[Info] VoiceChanger -- wsola set SR:%d, channel:%d!\n", sample_rate, channels);
}

void TDStretch::RequestInit(bool flag) {
  std::lock_guard<std::mutex> lock(lock_);
  init_requested_ = flag;
  if (flag) changed_ = true;
  LogPrint("[Info] VoiceChanger -- wsola set Init:%d!\n", flag ? 1 : 0);
}

void TDStretch::SetMode(int mode) {
  std::lock_guard<std::mutex> lock(lock_);
  mode_requested_ = static_cast<int16_t>(mode);
  if (mode_requested_ != mode_) changed_ = true;
  LogPrint("[Info] VoiceChanger -- wsola set Mode:%d!\n", mode);
}

// The tempo itself is taken by RunSteps on every Push; changed_ here only leads ApplySettings to
// log.
void TDStretch::SetTempo(double tempo) {
  std::lock_guard<std::mutex> lock(lock_);
  tempo_requested_ = tempo;
  if (std::fabs(tempo - tempo_) > 1e-6) changed_ = true;
}

void TDStretch::Init(int sample_rate, int channels, int mode) {
  // Geometry is rebuilt only when format or mode differs, but the buffers are cleared every time.
  if (channels != channels_ || sample_rate != sample_rate_ || mode != mode_) {
    if (channels != channels_) {
      input_.SetChannels(channels);
      output_.SetChannels(channels);
    }
    channels_ = input_.channels();
    sample_rate_ = sample_rate;
    mode_ = static_cast<int16_t>(mode);
    // h is 10 ms rounded up, then down to a multiple of 16: 48000 Hz gives 480, and 44100 Hz gives
    // 441, then 432. From it come the window of 2h, the search region of 4h and the 5h frames a
    // step needs.
    overlap_ = sample_rate > 0 ? ((sample_rate + 99) / 100) & ~15 : 0;  // 10 ms
    win_len_ = 2 * overlap_;
    search_len_ = 4 * overlap_;
    need_ = 5 * overlap_;
    nominal_skip_ = overlap_ * tempo_;
    window_.assign(win_len_, 0.0f);
    // Hann window of 2h frames, 0 at j = 0 and 1 at j = h; w[j] + w[j + h] is exactly 1, so
    // overlap-add at hop h keeps the level of a steady input.
    for (int j = 0; j < win_len_; ++j) {
      window_[j] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / win_len_));
    }
    reference_.assign(static_cast<size_t>(win_len_) * channels_, 0.0f);
    accumulator_.assign(static_cast<size_t>(win_len_) * channels_, 0.0f);
    // One entry more than values: element k holds the sum of the first k squares, starting from 0.
    energy_sums_.assign(static_cast<size_t>(search_len_) * channels_ + 1, 0.0);
  }
  Clear();
  const double stretch = std::max(1.0, std::min(1.0 / tempo_, 1.5));
  LogPrint(
      "VoiceChanger: TDStretch Init: win Len :%d, seekWindow Len: %d, overlap Len: %d,%d,%d,  "
      "req=%d\n",
      win_len_, search_len_, overlap_, Floor16(std::ceil(stretch * overlap_)),
      Floor16(std::ceil(1.5 * overlap_)), need_);
}

void TDStretch::ApplySettings() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!changed_) return;
  if (init_requested_ || mode_requested_ != mode_ || channels_requested_ != channels_ ||
      sample_rate_requested_ != sample_rate_) {
    init_requested_ = false;
    Init(sample_rate_requested_, channels_requested_, mode_requested_);
  }
  LogPrint("[Info] VoiceChanger: wsola set ch:%d, RS:%d, mode:%d, tempo:%f\n", channels_requested_,
           sample_rate_requested_, mode_requested_, tempo_requested_);
  changed_ = false;
}

// is_beginning_ makes the next step take d = h without a search, and prime_ makes the next mode-1
// Push insert h frames of silence; next_offset_, skip_fract_ and the search history are kept.
void TDStretch::Clear() {
  VEXO_DCHECK_RUN_ON(&thread_);
  input_.Clear();
  output_.Clear();
  std::fill(reference_.begin(), reference_.end(), 0.0f);
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  is_beginning_ = true;
  prime_ = true;
}

void TDStretch::Push(const float* samples, int frames) {
  VEXO_DCHECK_RUN_ON(&thread_);
  ApplySettings();
  // overlap_ stays 0 until a format with a positive sample rate is taken, and the frames of such a
  // push are dropped.
  if (overlap_ == 0) return;  // no format yet
  if (prime_) {
    if (mode_ == 1) {
      float* silence = input_.End(overlap_);
      // Without room the call returns before storing its frames, and prime_ stays set for the next
      // Push.
      if (silence == nullptr) return;
      std::memset(silence, 0, sizeof(float) * overlap_ * channels_);
      input_.Commit(overlap_);
    }
    prime_ = false;
  }
  if (frames > 0) input_.Push(samples, frames);
  RunSteps();
}

float TDStretch::CrossCorr(const float* candidate, const float* reference, int values) const {
  float corr[kLanes] = {};
  for (int k = 0; k < values; k += kLanes) {
    for (int l = 0; l < kLanes; ++l) corr[l] += candidate[k + l] * reference[k + l];
  }
  return AddLanes(corr);
}

float TDStretchSSE::CrossCorr(const float* candidate, const float* reference, int values) const {
#if defined(__SSE__)
  __m128 c0 = _mm_setzero_ps();
  __m128 c1 = _mm_setzero_ps();
  __m128 c2 = _mm_setzero_ps();
  __m128 c3 = _mm_setzero_ps();
  // Register m, lane i holds plain lane 4m + i, and each lane adds its products in the plain
  // loop's order before AddLanes sums them the same way.
  for (int k = 0; k < values; k += kLanes) {
    const float* a = candidate + k;
    const float* b = reference + k;
    c0 = _mm_add_ps(c0, _mm_mul_ps(_mm_loadu_ps(a), _mm_loadu_ps(b)));
    c1 = _mm_add_ps(c1, _mm_mul_ps(_mm_loadu_ps(a + 4), _mm_loadu_ps(b + 4)));
    c2 = _mm_add_ps(c2, _mm_mul_ps(_mm_loadu_ps(a + 8), _mm_loadu_ps(b + 8)));
    c3 = _mm_add_ps(c3, _mm_mul_ps(_mm_loadu_ps(a + 12), _mm_loadu_ps(b + 12)));
  }
  alignas(16) float lanes[kLanes];
  _mm_store_ps(lanes, c0);
  _mm_store_ps(lanes + 4, c1);
  _mm_store_ps(lanes + 8, c2);
  _mm_store_ps(lanes + 12, c3);
  return AddLanes(lanes);
#else
  return TDStretch::CrossCorr(candidate, reference, values);
#endif
}

void TDStretch::CrossCorrPair(const float* a, const float* b, const float* reference, int values,
                              float out[2]) const {
  out[0] = CrossCorr(a, reference, values);
  out[1] = CrossCorr(b, reference, values);
}

void TDStretchSSE::CrossCorrPair(const float* a, const float* b, const float* reference, int values,
                                 float out[2]) const {
#if defined(__SSE__)
  // Two candidates at once: eight independent sums keep the adder busy.
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
  __m128 b0 = _mm_setzero_ps(), b1 = _mm_setzero_ps(), b2 = _mm_setzero_ps(), b3 = _mm_setzero_ps();
  for (int k = 0; k < values; k += kLanes) {
    const float* r = reference + k;
    const __m128 r0 = _mm_loadu_ps(r);
    const __m128 r1 = _mm_loadu_ps(r + 4);
    const __m128 r2 = _mm_loadu_ps(r + 8);
    const __m128 r3 = _mm_loadu_ps(r + 12);
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(a + k), r0));
    b0 = _mm_add_ps(b0, _mm_mul_ps(_mm_loadu_ps(b + k), r0));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(a + k + 4), r1));
    b1 = _mm_add_ps(b1, _mm_mul_ps(_mm_loadu_ps(b + k + 4), r1));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(a + k + 8), r2));
    b2 = _mm_add_ps(b2, _mm_mul_ps(_mm_loadu_ps(b + k + 8), r2));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(a + k + 12), r3));
    b3 = _mm_add_ps(b3, _mm_mul_ps(_mm_loadu_ps(b + k + 12), r3));
  }
  alignas(16) float lanes[2][kLanes];
  _mm_store_ps(lanes[0], a0);
  _mm_store_ps(lanes[0] + 4, a1);
  _mm_store_ps(lanes[0] + 8, a2);
  _mm_store_ps(lanes[0] + 12, a3);
  _mm_store_ps(lanes[1], b0);
  _mm_store_ps(lanes[1] + 4, b1);
  _mm_store_ps(lanes[1] + 8, b2);
  _mm_store_ps(lanes[1] + 12, b3);
  out[0] = AddLanes(lanes[0]);
  out[1] = AddLanes(lanes[1]);
#else
  TDStretch::CrossCorrPair(a, b, reference, values, out);
#endif
}

double TDStretch::SearchScore(const float* input, int position) const {
  const size_t values = static_cast<size_t>(win_len_) * channels_;
  return Score(position, CrossCorr(input + static_cast<size_t>(position) * channels_,
                                   reference_.data(), static_cast<int>(values)));
}

double TDStretch::Score(int position, float corr) const {
  const size_t first = static_cast<size_t>(position) * channels_;
  const size_t values = static_cast<size_t>(win_len_) * channels_;
  // The candidate window's energy is the difference of two prefix sums, so scoring a position
  // needs no extra pass over its samples.
  const double energy = energy_sums_[first + values] - energy_sums_[first];
  const float norm = energy < 1e-9 ? 1.0f : static_cast<float>(std::sqrt(energy));
  // Positions far from the middle of the region are slightly discouraged.
  const double r =
      static_cast<double>(2 * position + win_len_ - search_len_ - 1) / (search_len_ - win_len_);
  // r runs from about -1 at position 0 through 0 at h to about 1 at 2h - 1, so the factor falls
  // from 1 in the middle to about 0.75 at the edges; the +0.1 lifts the normalised correlation
  // before the factor.
  return (corr / norm + 0.1) * (1 - 0.25 * r * r);
}

int TDStretch::QuickSearch(const float* input) {
  // Sums of squares over the region, so that each position's energy is one
  // difference.
  const size_t region = static_cast<size_t>(search_len_) * channels_;
  double sum = 0;
  energy_sums_[0] = 0;
  for (size_t k = 0; k < region; ++k) {
    sum += static_cast<double>(input[k]) * input[k];
    energy_sums_[k + 1] = sum;
  }
  const int span = search_len_ - win_len_;  // candidate starts are below this
  int best = 2;
  int second = 2;
  double best_score = kLowestScore;
  double second_score = kLowestScore;
  const int values = win_len_ * channels_;
  // Keeps the two highest scores; a new best pushes the old best down to second.
  auto take = [&](int i, double score) {
    if (score > best_score) {
      second = best;
      second_score = best_score;
      best = i;
      best_score = score;
    } else if (score > second_score) {
      second = i;
      second_score = score;
    }
  };
  // Coarse pass every 4 frames from 4, two candidates per call, with single calls for any
  // leftover: at h = 480 (span 960) it pairs 4 and 8 up to 948 and 952, then scores 956 alone.
  int i = 4;
  for (; i + 4 < span - 3; i += 8) {
    float corr[2];
    CrossCorrPair(input + static_cast<size_t>(i) * channels_,
                  input + static_cast<size_t>(i + 4) * channels_, reference_.data(), values, corr);
    take(i, Score(i, corr[0]));
    take(i + 4, Score(i + 4, corr[1]));
  }
  for (; i < span - 3; i += 4) take(i, SearchScore(input, i));
  // Fine pass around the best and the second-best coarse positions.
  for (const int centre : {best, second}) {
    const int end = std::min(centre + 3, span);
    for (int i = std::max(0, centre - 2); i < end; ++i) {
      if (i == best) continue;
      const double score = SearchScore(input, i);
      if (score > best_score) {
        best = i;
        best_score = score;
      }
    }
  }
  best_score_ = static_cast<float>(best_score);
  return best;
}

bool TDStretch::IsSilent(const float* values, int count) const {
  // Blocks of 1 ms of values, each at most -50 dB. The first block also
  // takes the value that closes it; a shorter last block is divided by the
  // full block length.
  const int block = std::max(1, sample_rate_ / 1000);
  constexpr double kThreshold = 1e-5;       // -50 dB
  constexpr double kScale = 1.0 / 32768.0;  // exact: a power of two
  const double limit = kThreshold * block;
  double sum = 0;
  bool open = false;
  int check = block;  // blocks close at values block, 2 block, ...
  for (int j = 0; j < count; ++j) {
    const double v = values[j] * kScale;
    sum += v * v;
    open = true;
    if (j == check) {
      if (sum > limit) return false;
      sum = 0;
      open = false;
      check += block;
    }
  }
  // open means values were added since the last block closed; that partial block must also stay
  // within the limit.
  return !open || sum <= limit;
}

int TDStretch::SelectSegmentStart(const float* input) {
  int d = QuickSearch(input);
  if (mode_ != 1) return d;
  // natural is where the previous segment continues, clamped to [0, 2h]; the rules below fall back
  // to it when the search result looks unreliable.
  const int natural = std::min(2 * overlap_, std::max(0, next_offset_));
  const float best = best_score_;
  // rho compares this best score with the last one; on the first search prev_best_ is the lowest
  // float, so rho is near 0.
  const float rho = best / prev_best_;
  // Fall back when the best score is low; or when it is moderately low and fell by more than a
  // fifth after two ratios above 2; or when it is low and fell under 0.15 of the last after two
  // ratios below 1. ratio1_ and ratio2_ hold the last two rho values.
  if (best < 16384.0f || (best < 49152.0f && rho < 0.8f && ratio1_ > 2 && ratio2_ > 2) ||
      (best < 19660.8f && rho < 0.15f && ratio1_ < 1 && ratio2_ < 1)) {
    d = natural;
  }
  ratio2_ = ratio1_;
  ratio1_ = rho;
  prev_best_ = best;
  // A segment that starts in silence where the previous one continued in
  // sound (or the reverse) is not a match: take the natural position.
  const bool reference_silent = IsSilent(reference_.data(), win_len_);
  const bool candidate_silent = IsSilent(input + static_cast<size_t>(d) * channels_, overlap_);
  if (reference_silent != candidate_silent) d = natural;
  return d;
}

void TDStretch::RefreshReference(const float* input) {
  const size_t width = channels_;
  // After the pull, frame d + h of the old buffer sits at next_offset_. Example: d = 0, h = 480
  // and skip 600 give -120, so 120 frames were saved and the other 840 come from the new start.
  if (next_offset_ >= 0) {
    std::memcpy(reference_.data(), input + next_offset_ * width, sizeof(float) * win_len_ * width);
    return;
  }
  // The first -next_offset_ frames were saved by the previous step.
  const int saved = -next_offset_;
  if (saved < win_len_) {
    std::memcpy(reference_.data() + saved * width, input,
                sizeof(float) * (win_len_ - saved) * width);
  }
}

// Unlike this mono form, the stereo form below keeps full float sums, with no clamping or
// truncation.
void TDStretch::OverlapMono(const float* input, int offset) {
  const float* in = input + offset;
  float* acc = accumulator_.data();
  const float* w = window_.data();
  for (int j = 0; j < win_len_; ++j) {
    const float sum = acc[j] + w[j] * in[j];
    // Stored as a whole 16-bit value, truncated toward zero.
    acc[j] = sum >= 32767.0f ? 32767.0f : sum <= -32768.0f ? -32768.0f : std::trunc(sum);
  }
}

void TDStretch::OverlapStereo(const float* input, int offset) {
  const float* in = input + 2 * offset;
  float* acc = accumulator_.data();
  const float* w = window_.data();
  for (int j = 0; j < win_len_; ++j) {
    acc[2 * j] += w[j] * in[2 * j];
    acc[2 * j + 1] += w[j] * in[2 * j + 1];
  }
}

void TDStretch::RunSteps() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (std::fabs(tempo_requested_ - tempo_) > 1e-6) {
      tempo_ = tempo_requested_;
      nominal_skip_ = overlap_ * tempo_;
    }
  }
  const int h = overlap_;
  const size_t width = channels_;
  // A step runs only with 5h frames waiting, and the checks below may still break to wait for
  // more.
  while (input_.Count() >= need_) {
    const float* in = input_.Begin();
    int d;
    if (is_beginning_) {
      d = h;
    } else {
      if (input_.Count() < next_offset_ + win_len_) break;
      RefreshReference(in);
      d = SelectSegmentStart(in);
      // A break here leaves the ratio history already advanced by the search, and the search runs
      // again when more input arrives.
      if (input_.Count() < win_len_ + h + d) break;
    }
    float* out = output_.End(h);
    if (out == nullptr) break;  // no room: the input waits
    is_beginning_ = false;
    if (channels_ == 2) {
      OverlapStereo(in, d);
    } else {
      OverlapMono(in, d);
    }
    // The first h frames are finished: hand them on and shift the rest.
    std::memcpy(out, accumulator_.data(), sizeof(float) * h * width);
    output_.Commit(h);
    std::memmove(accumulator_.data(), accumulator_.data() + h * width,
                 sizeof(float) * (win_len_ - h) * width);
    std::fill(accumulator_.begin() + (win_len_ - h) * width, accumulator_.end(), 0.0f);

    // The fraction carries, so skips average h x tempo: h = 432 at tempo 0.8 is 345.6, giving
    // skips 345, 346, 345, 346 and 346.
    const double advance = nominal_skip_ + skip_fract_;
    const int skip = static_cast<int>(advance);
    skip_fract_ = advance - skip;
    next_offset_ = d + h - skip;
    if (next_offset_ < 0) {
      // The next reference begins beyond the frames kept: save its start.
      const int saved = std::min(-next_offset_, win_len_);
      std::memcpy(reference_.data(), in + (d + h) * width, sizeof(float) * saved * width);
    }
    input_.Pull(skip);
  }
}

}  // namespace AVE
