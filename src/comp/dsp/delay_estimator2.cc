/*
 * Estimates the render-to-capture delay by decimating both signals to 4000 Hz and running three
 * normalised-LMS filters of 768 taps, offset 672 samples apart, over a ring of decimated render
 * samples. FeedFar decimates one render sub-block into the ring and points the read position at
 * it. Process decimates one capture sub-block, adapts every filter against it, picks a winning lag
 * and votes it into a 125-entry histogram whose mode becomes the delay. MoveFar, GetOffset and
 * ShiftHistory keep a sub-block count (fill) and a smoothed offset that the caller uses to
 * re-synchronise. FeedFar and Process accept data only after a successful Init.
 */
#include "comp/dsp/delay_estimator2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <vector>

#include "comp/core/engine_log.h"
#include "platform/thread_check.h"

namespace AVE {

namespace {

constexpr int kSubBlock = 16;
constexpr int kFilters = 3;
// Filter n spans lags 672n to 672n + 767, so neighbouring filters overlap by 96 samples and the
// bank covers lags 0 to 2111 at 4000 Hz.
constexpr int kTaps = 48 * kSubBlock;             // 768
constexpr int kAlignmentShift = 42 * kSubBlock;  // 672
// 2128 is 133 sub-blocks, so a position that is a multiple of 16 always has a whole sub-block
// before the wrap.
constexpr int kBufferSize = kFilters * kAlignmentShift + 7 * kSubBlock;  // 2128
constexpr int kCapacity = kFilters * 42 + 7;                             // 133 sub-blocks
constexpr int kMaxLag = kTaps + 2 * kAlignmentShift;                     // 2112
constexpr int kRecord = 125;
constexpr float kExcitationLimit = 20.f;
// A filter adapts only when its 768-sample render window holds more than 768 x 20 x 20 = 307200 of
// energy, an RMS above 20.
constexpr float kRenderEnergyThreshold = kTaps * kExcitationLimit * kExcitationLimit;
constexpr float kSmoothing = 0.7f;
constexpr float kMatchingThreshold = 0.2f;
constexpr float kStepLimitStart = 1e-5f;
constexpr float kStepLimitAfterEstimate = 5e-8f;
// Votes a lag needs: more than 5 until some lag has once had more than 20, then more than 20.
constexpr int kThresholdInitial = 5;
constexpr int kThresholdConverged = 20;

struct Section {
  float b0, b1, b2, a1, a2;
};
using Sections = std::array<Section, 3>;

constexpr Sections kFactor2 = {{{1.833204627f, 2.937891722f, 1.833204627f, -0.780534685f, 0.340175807f},
                                {0.044083148f, 0.02714652f, 0.044083148f, -0.28466934f, 0.81151396f},
                                {0.757076383f, -1.514152765f, 0.757076383f, 1.454243541f, 0.57406193f}}};
constexpr Sections kFactor4 = {{{0.701482654f, 0.360419929f, 0.701482654f, -1.442708254f, 0.592135549f},
                                {0.032444287f, -0.031058436f, 0.032444287f, -1.424040318f, 0.871981502f},
                                {0.870330751f, -1.740661502f, 0.870330751f, -1.723776221f, 0.757546961f}}};
constexpr Sections kFactor8 = {{{0.420156777f, -0.363301456f, 0.420156777f, -1.731647611f, 0.772069037f},
                                {0.029468438f, -0.049941804f, 0.029468438f, -1.810577154f, 0.92967999f},
                                {0.932932138f, -1.865864277f, 0.932932138f, -1.861361146f, 0.870367467f}}};

// Three cascaded direct-form-II biquads. Reset picks the coefficient set for the factor and clears
// the state, which otherwise carries over between calls so consecutive sub-blocks join without a
// restart.
struct Decimator {
  Sections coefficients{};
  float w1[3] = {};
  float w2[3] = {};
  int factor = 2;

  void Reset(int f) {
    factor = f;
    coefficients = f == 2 ? kFactor2 : f == 4 ? kFactor4 : kFactor8;
    std::fill(std::begin(w1), std::end(w1), 0.f);
    std::fill(std::begin(w2), std::end(w2), 0.f);
  }
  // factor * 16 samples in, the output at the last sample of each group out.
  void Run(const int16_t* in, float* out) {
    for (int i = 0; i < kSubBlock; ++i) {
      float y = 0;
      for (int k = 0; k < factor; ++k) {
        float x = in[i * factor + k];
        for (int s = 0; s < 3; ++s) {
          const Section& c = coefficients[s];
          const float w = x - c.a1 * w1[s] - c.a2 * w2[s];
          x = c.b0 * w + c.b1 * w1[s] + c.b2 * w2[s];
          w2[s] = w1[s];
          w1[s] = w;
        }
        // Only the output at the last input of each group of `factor` samples is kept, which is
        // the downsampling.
        y = x;
      }
      out[i] = y;
    }
  }
};

struct LagEstimate {
  float accuracy = 0;
  bool reliable = false;
  int lag = 0;
  bool updated = false;
  float peak = 0;
};

// Also maps negative values into [0, 2128); for example, Wrap(-16) is 2112.
int Wrap(int v) { return ((v % kBufferSize) + kBufferSize) % kBufferSize; }

}  // namespace

// write and read move down by 16 per sub-block, and each sub-block is stored reversed, so reading
// upward from read goes back in time. fill counts ring sub-blocks from 133, backlog is last_offset
// smoothed in 1/512 units, and delay stays -2 until the first estimate.
struct DelayEstimator2 {
  vexo::platform::ThreadChecker thread;
  int channel = 0;
  bool initialised = false;
  int internal_rate = 4000;
  int factor = 1;
  Decimator far_decimator;
  Decimator near_decimator;
  std::vector<float> buffer = std::vector<float>(kBufferSize, 0.f);
  int write = 0;
  int read = 0;
  float far_sub_block[kSubBlock] = {};
  float near_sub_block[kSubBlock] = {};
  std::array<std::vector<float>, kFilters> h{std::vector<float>(kTaps), std::vector<float>(kTaps),
                                             std::vector<float>(kTaps)};
  std::array<float, kFilters> error_energy{};
  float capture_energy = 0;
  float step_limit = kStepLimitStart;
  std::array<LagEstimate, kFilters> estimates{};
  std::vector<int> histogram = std::vector<int>(kMaxLag + 1, 0);
  std::array<int, kRecord> record{};
  int record_count = 0;
  int record_pos = 0;
  int last_chosen = -1;
  bool significant = false;
  int fill = kCapacity;
  int backlog = 0;
  int last_offset = 0;
  int delay = -2;
  bool changed = false;
};

namespace {

// Clears filters, energies and votes and restores the large step limit; ShiftHistory keeps
// `significant` so the 20-vote threshold survives a re-synchronisation.
void ResetChain(DelayEstimator2* e, bool keep_significant) {
  std::fill(e->histogram.begin(), e->histogram.end(), 0);
  e->record.fill(0);
  e->record_count = 0;
  e->record_pos = 0;
  e->last_chosen = -1;
  if (!keep_significant) e->significant = false;
  e->estimates.fill(LagEstimate{});
  for (auto& filter : e->h) std::fill(filter.begin(), filter.end(), 0.f);
  e->error_energy.fill(0.f);
  e->capture_energy = 0;
  e->step_limit = kStepLimitStart;
}

void UpdateFilters(DelayEstimator2* e) {
  const float* y = e->near_sub_block;
  float y2 = 0;
  for (float v : e->near_sub_block) y2 += v * v;
  e->capture_energy = 0.995f * e->capture_energy + 0.005f * y2;
  const float* x = e->buffer.data();
  for (int n = 0; n < kFilters; ++n) {
    const int shift = kAlignmentShift * n;
    float* h = e->h[n].data();
    float error_sum = 0;
    bool updated = false;
    // Near sample i (0 is the oldest) is paired with the render sample at the same place in the
    // sub-block at read. That is read + 15 for i = 0, and start steps down one per i. Tap k then
    // sees the sample k steps earlier, plus the filter's shift.
    int start = Wrap(e->read + shift + kSubBlock - 1);
    for (int i = 0; i < kSubBlock; ++i) {
      float x2 = 0;
      float s = 0;
      for (int k = 0, p = start; k < kTaps; ++k, p = p + 1 == kBufferSize ? 0 : p + 1) {
        x2 += x[p] * x[p];
        s += h[k] * x[p];
      }
      const float err = std::clamp(y[i] - s, -32768.f, 32767.f);
      error_sum += err * err;
      // NLMS step, skipped for a quiet render window or a near sample close to full scale. The
      // gain err / x2 is clamped to the step limit and scaled by 0.7.
      if (x2 > kRenderEnergyThreshold && std::fabs(y[i]) < 32000.f) {
        const float g = std::clamp(err / x2, -e->step_limit, e->step_limit);
        const float step = kSmoothing * g;
        for (int k = 0, p = start; k < kTaps; ++k, p = p + 1 == kBufferSize ? 0 : p + 1) {
          h[k] += step * x[p];
        }
        updated = true;
      }
      start = start == 0 ? kBufferSize - 1 : start - 1;
    }
    e->error_energy[n] = 0.995f * e->error_energy[n] + 0.005f * error_sum;
    int peak = 0;
    for (int k = 1; k < kTaps; ++k) {
      if (std::fabs(h[k]) > std::fabs(h[peak])) peak = k;
    }
    // A peak in the first 3 or last 10 taps is never reliable. Otherwise the filter must remove at
    // least 80 % of the capture energy, either smoothed or within this sub-block.
    const bool reliable =
        peak >= 3 && peak < kTaps - 10 &&
        (e->error_energy[n] < kMatchingThreshold * e->capture_energy ||
         kMatchingThreshold * y2 > error_sum);
    e->estimates[n] = LagEstimate{e->capture_energy - e->error_energy[n], reliable, shift + peak,
                                  updated, std::fabs(h[peak])};
  }
}

// The aggregated lag, or -1 when none results this time.
int Aggregate(DelayEstimator2* e) {
  int chosen = -1;
  for (int n = 0; n < kFilters; ++n) {
    const LagEstimate& l = e->estimates[n];
    // Only filters that are reliable and adapted in this call compete, and the highest accuracy
    // wins.
    if (l.reliable && l.updated && (chosen < 0 || l.accuracy > e->estimates[chosen].accuracy)) {
      chosen = n;
    }
  }
  if (chosen < 0) return -1;
  // The winner changes from the previous one only if the new accuracy is at least 1.1 times the
  // old, or the old peak is not larger.
  if (e->last_chosen >= 0 && e->last_chosen != chosen) {
    const LagEstimate& previous = e->estimates[e->last_chosen];
    const LagEstimate& now = e->estimates[chosen];
    if (previous.accuracy * 1.1f > now.accuracy && previous.peak > now.peak) {
      chosen = e->last_chosen;
    }
  }
  const int lag = e->estimates[chosen].lag;
  // Ring of the last 125 lags. Once it is full, the oldest vote leaves the histogram before the
  // new one enters.
  if (e->record_count == kRecord) {
    --e->histogram[e->record[e->record_pos]];
  } else {
    ++e->record_count;
  }
  e->record[e->record_pos] = lag;
  e->record_pos = (e->record_pos + 1) % kRecord;
  ++e->histogram[lag];
  int candidate = 0;
  // Strict > keeps the smallest lag on a tie.
  for (int l = 1; l <= kMaxLag; ++l) {
    if (e->histogram[l] > e->histogram[candidate]) candidate = l;
  }
  const int count = e->histogram[candidate];
  e->significant = e->significant || count > kThresholdConverged;
  if (count > kThresholdConverged || (count > kThresholdInitial && !e->significant)) {
    e->last_chosen = chosen;
    return candidate;
  }
  return -1;
}

// One sub-block at the input rate is required, for example 64 samples at 16000 Hz.
bool SubBlockCall(const DelayEstimator2* e, const int16_t* block, int count) {
  return e->initialised && block != nullptr && count == kSubBlock * e->factor;
}

}  // namespace

DelayEstimator2* DelayEstimator2_Create(int channel) {
  auto* e = new (std::nothrow) DelayEstimator2();
  if (e == nullptr) return nullptr;
  e->channel = channel;
  // Only the plain path is built.
  LogPrint("[INFO] delayEstimator[%d] optimizeation[%d] --  created!!\n", channel, 0);
  return e;
}

void DelayEstimator2_Free(DelayEstimator2* e) { delete e; }

int DelayEstimator2_Init(DelayEstimator2* e, int rate) {
  if (e == nullptr) {
    LogPrint("[INFO] delayEstimator --  init handle is NULL\n");
    return -1;
  }
  VEXO_DCHECK_RUN_ON(&e->thread);
  LogPrint("[INFO] delayEstimator[%d] --  Init sample_rate:%d \n", e->channel, rate);
  // Cleared first, so a rejected rate leaves FeedFar and Process refusing until a later Init
  // succeeds.
  e->initialised = false;
  e->internal_rate = rate;
  const int factor = rate / 4000;
  if (rate % 4000 != 0 || (factor != 2 && factor != 4 && factor != 8)) return -1;
  e->factor = factor;
  e->far_decimator.Reset(factor);
  e->near_decimator.Reset(factor);
  // The ring counts as full, 133 sub-blocks of zeros, from the start.
  e->fill = kCapacity;
  std::fill(e->buffer.begin(), e->buffer.end(), 0.f);
  e->write = 0;
  e->read = 0;
  ResetChain(e, false);
  e->delay = -2;
  e->changed = false;
  e->backlog = 0;
  e->last_offset = 0;
  e->initialised = true;
  return 0;
}

int DelayEstimator2_MoveFar(DelayEstimator2* e, int pending) {
  if (e == nullptr) return -1;
  VEXO_DCHECK_RUN_ON(&e->thread);
  // No counted render sub-block is left, so nothing moves.
  if (e->fill <= 0) return 0;
  // last_offset is fed-minus-moved sub-blocks plus those pending. backlog follows it in 1/512
  // units, closing 1/32 of the gap per call: from 0 with last_offset 2 it becomes 1024 >> 5 = 32.
  e->last_offset = e->fill - kCapacity + pending;
  e->read = Wrap(e->read - kSubBlock);
  --e->fill;
  e->backlog += ((e->last_offset * 512) - e->backlog) >> 5;
  return 1;
}

int DelayEstimator2_FeedFar(DelayEstimator2* e, const int16_t* block, int count) {
  if (e == nullptr || !SubBlockCall(e, block, count)) return -1;
  VEXO_DCHECK_RUN_ON(&e->thread);
  e->far_decimator.Run(block, e->far_sub_block);
  ++e->fill;
  // read jumps to the new sub-block, dropping earlier MoveFar steps. The reversed copy puts the
  // newest decimated sample at buffer[write].
  e->write = Wrap(e->write - kSubBlock);
  e->read = e->write;
  for (int k = 0; k < kSubBlock; ++k) e->buffer[e->write + k] = e->far_sub_block[kSubBlock - 1 - k];
  return e->fill < kCapacity ? 1 : 0;
}

int DelayEstimator2_Process(DelayEstimator2* e, const int16_t* block, int count) {
  if (e == nullptr || !SubBlockCall(e, block, count)) return -1;
  VEXO_DCHECK_RUN_ON(&e->thread);
  e->near_decimator.Run(block, e->near_sub_block);
  UpdateFilters(e);
  const int lag = Aggregate(e);
  if (lag >= 0) {
    // From the first estimate on, the step limit is 200 times smaller until ResetChain restores
    // it.
    e->step_limit = kStepLimitAfterEstimate;
    // Lag in decimated samples becomes sub-blocks minus 2, floored at 0: lag 100 gives 6 and then
    // 4, and any lag up to 47 gives 0.
    int d = lag / kSubBlock;
    d = d <= 2 ? 0 : d - 2;
    e->changed = d != e->delay;
    e->delay = d;
  }
  // Without a new estimate, the previous delay (or -2) comes back and `changed` keeps its value.
  return e->delay;
}

int DelayEstimator2_GetOffset(const DelayEstimator2* e, int* offset, int* last_offset) {
  if (e == nullptr || offset == nullptr || last_offset == nullptr) return -1;
  VEXO_DCHECK_RUN_ON(&e->thread);
  // The smoothed backlog in sub-blocks, clamped to [fill - 132, fill]. For example, fill 133 and
  // backlog 1536 give 3.
  const int b = e->backlog >> 9;
  *offset = b > e->fill ? e->fill : std::max(b, e->fill + 1 - kCapacity);
  *last_offset = e->last_offset;
  return 0;
}

int DelayEstimator2_ShiftHistory(DelayEstimator2* e, int* blocks) {
  if (e == nullptr || blocks == nullptr) return -1;
  VEXO_DCHECK_RUN_ON(&e->thread);
  // read moves s sub-blocks the way writing goes and fill drops by s. The filters and votes start
  // over.
  const int s = *blocks;
  e->read = Wrap(e->read - kSubBlock * s);
  e->fill -= s;
  // No estimate stays no estimate: shifting it would invent a delay.
  if (e->delay >= 0) e->delay = std::clamp(e->delay + s, 0, kCapacity - 1);
  ResetChain(e, true);
  // The just-corrected s is also taken out of backlog and last_offset, each in its own units.
  e->backlog -= 512 * s;
  e->last_offset -= s;
  return 0;
}

bool DelayEstimator2_Changed(const DelayEstimator2* e) { return e->changed; }
float DelayEstimator2_StepLimit(const DelayEstimator2* e) { return e->step_limit; }

}  // namespace AVE
