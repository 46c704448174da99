/*
 * Lines far-end blocks up with near-end blocks for the echo canceller. DelayEstimator_FeedFar
 * queues far samples in a 16000-sample ring; each DelayEstimator_Align moves whole far blocks from
 * it into a 150-block history and returns the block used_delay blocks behind read_idx. Kind 0
 * returns the newest stored block, kind 1 estimates the delay with BinaryDelayEstimator on
 * windowed spectra, kind 2 with DelayEstimator2. read_idx advances with time, write_idx with each
 * stored far block, and when the far end runs too far ahead or behind, estimator history, read_idx
 * and the delays shift together. Init must precede the first Align.
 */
#include "comp/dsp/delay_estimator.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "comp/core/engine_log.h"
#include "comp/dsp/binary_delay_estimator.h"
#include "comp/dsp/delay_estimator2.h"
#include "comp/dsp/ring_buffer.h"
#include "comp/dsp/spl.h"
#include "platform/thread_check.h"

namespace AVE {

namespace {

constexpr int kHistoryBlocks = 150;
constexpr int kMaxBlock = 128;
constexpr int kFarRingSamples = 16000;
// Peak magnitude a block must exceed before the far or near silent flag clears; until both clear
// no device delay is reported.
constexpr int kSilenceLevel = 50;
constexpr int kNoEstimateDelay = 50;  // far taken 48 blocks back
// An offset above 25 blocks shifts at once in both estimating kinds; kind 1 shifts for one below
// -50 only after more than 32 consecutive calls.
constexpr int kAheadLimit = 25;
constexpr int kBehindLimit = -50;
constexpr int kBehindCalls = 32;
// From call_count 500 on, time passes every block even with no far block waiting, so late far data
// finds empty slots.
constexpr int kMoveEveryBlockFrom = 500;

// Wraps negatives too: Mod150(-1) = 149, Mod150(151) = 1.
int Mod150(int v) { return ((v % kHistoryBlocks) + kHistoryBlocks) % kHistoryBlocks; }

struct MatchedDeleter {
  void operator()(DelayEstimator2* e) const { DelayEstimator2_Free(e); }
};

}  // namespace

struct DelayEstimator {
  vexo::platform::ThreadChecker thread;
  int channel = 0;
  int kind = 0;
  bool verbose = false;
  int rate = 16000;
  std::unique_ptr<RingBuffer> far_ring;
  std::unique_ptr<BinaryDelayEstimator> binary;
  std::unique_ptr<DelayEstimator2, MatchedDeleter> matched;
  std::array<std::array<int16_t, kMaxBlock>, kHistoryBlocks> history{};
  // read_idx is the slot of the current time, write_idx the slot of the newest far block; from 149
  // both first step to slot 0.
  int read_idx = kHistoryBlocks - 1;
  int write_idx = kHistoryBlocks - 1;
  int first_flag = 1;
  int far_silent = 1;
  int near_silent = 1;
  int last_delay = 0;
  int same_delay_count = 0;
  int converged = 0;
  // Blocks behind read_idx the returned far block lies; -2 until the first estimating Align.
  int used_delay = -2;
  int read_delay = 0;
  // device_delay, device_base and device_last_raw are -1 while no held delay is known.
  int device_delay = -1;
  int device_base = -1;
  int device_last_raw = -1;
  int device_same_count = 0;
  int device_hold = 200;
  int call_count = 0;
  int block_len = 64;
  int frame_len = 80;
  alignas(32) int16_t far_window[128] = {};
  alignas(32) int16_t near_window[128] = {};
  // Far then near: the two all-pass branches of each band split.
  int32_t qmf_state[4][6] = {};
  int resync_count = 0;
  bool delay_changed = false;
};

namespace {

bool Louder(const int16_t* samples, int count) {
  return spl::MaxAbsW16(samples, static_cast<size_t>(count)) > kSilenceLevel;
}

// The signal whose spectrum is taken: the low band at 32000 Hz.
const int16_t* AnalysisSignal(DelayEstimator* d, const int16_t* block, int16_t* low,
                              int32_t* state) {
  // Other rates use the block as is; at 32000 Hz the 128 samples split into 64-sample bands, the
  // filter state kept in rows state and state + 6.
  if (d->rate != 32000) return block;
  int16_t high[64];
  spl::AnalysisQmf(block, 128, low, high, state, state + 6);
  return low;
}

void DeviceReport(DelayEstimator* d, int delay, int offset) {
  // No estimate, or a side that has never been loud, clears the device delay and its base.
  if (delay < 0 || d->far_silent || d->near_silent) {
    d->device_delay = d->device_base = d->device_last_raw = -1;
    return;
  }
  d->device_same_count = delay == d->device_last_raw ? d->device_same_count + 1 : 0;
  d->device_last_raw = delay;
  // device_delay moves only after one raw delay repeats on more than device_hold calls and differs
  // from the base by more than 5: base -1 and delay 12 give base 10 and device_delay 10 + offset.
  if (d->device_same_count > d->device_hold && std::abs(delay - 2 - d->device_base) > 5) {
    if (d->verbose) {
      LogPrint("[AEC%d] delayEstimator -- deviceDelay:%d->%d, delay:%d, offset:%d, cnt:%d\n",
               d->channel, d->device_delay, delay + offset - 2, delay, offset, d->call_count);
    }
    d->device_base = delay - 2;
    d->device_delay = delay + offset - 2;
  }
}

const int16_t* AlignFixed(DelayEstimator* d, const int16_t* /*near*/, int16_t* scratch) {
  const auto block = static_cast<size_t>(d->block_len);
  // Both indices advance together, so the newest stored far block comes back; with no full far
  // block waiting the previous one is returned again.
  if (d->far_ring->AvailableRead() >= block) {
    const void* data = nullptr;
    d->far_ring->Read(&data, scratch, block);
    d->read_idx = Mod150(d->read_idx + 1);
    d->write_idx = Mod150(d->write_idx + 1);
    std::memcpy(d->history[d->write_idx].data(), data, block * sizeof(int16_t));
  }
  d->device_base = d->device_delay = -1;
  return d->history[d->read_idx].data();
}

const int16_t* AlignBinary(DelayEstimator* d, const int16_t* near, int16_t* scratch) {
  const int b = d->block_len;
  BinaryDelayEstimator& est = *d->binary;
  ++d->call_count;
  // Whole far blocks waiting: 200 samples at block 64 give 3.
  const int pending = static_cast<int>(d->far_ring->AvailableRead()) / b;
  if (d->call_count >= kMoveEveryBlockFrom || pending > 0) {
    // MoveFar returns 1 when the history aged, so read_idx follows time and stays still while the
    // estimator holds no far data.
    d->read_idx = Mod150(d->read_idx + est.MoveFar(pending));
    const int off = est.Offset();
    bool resync = false;
    if (off < kBehindLimit) {
      if (++d->resync_count > kBehindCalls) {
        d->resync_count = 0;
        resync = true;
      }
    } else {
      d->resync_count = 0;
      resync = off > kAheadLimit;
    }
    if (resync) {
      if (d->verbose) {
        LogPrint("[AEC%d] usedDelay:%d->%d, nOffset:%d,[%d|%d]\n", d->channel, d->used_delay,
                 d->used_delay + off, off, d->read_delay, d->last_delay);
      }
      // Estimator history, read_idx and the three delays shift by the same off, so the returned
      // block stays the same far data unless a clamp to 0 ... 149 bites.
      est.ShiftHistory(off);
      d->read_idx = Mod150(d->read_idx + off);
      d->last_delay = std::clamp(d->last_delay + off, 0, kHistoryBlocks - 1);
      d->used_delay = std::clamp(d->used_delay + off, 0, kHistoryBlocks - 1);
      d->read_delay = std::clamp(d->read_delay + off, 0, kHistoryBlocks - 1);
    }
  }

  uint16_t spectrum[BinaryDelayEstimator::kSpectrumSize];
  int q = 0;
  int16_t low[64];
  // Each far block's 64 analysis samples follow the previous 64 to form the 128-sample window; the
  // raw block, 128 samples at 32000 Hz, goes into the history.
  while (d->far_ring->AvailableRead() >= static_cast<size_t>(b)) {
    const void* data = nullptr;
    d->far_ring->Read(&data, scratch, static_cast<size_t>(b));
    const auto* block = static_cast<const int16_t*>(data);
    std::memcpy(d->far_window + 64, AnalysisSignal(d, block, low, d->qmf_state[0]),
                64 * sizeof(int16_t));
    DelayEstimator_Spectrum(d->far_window, spectrum, &q);
    const int r = est.AddFarSpectrum(spectrum, BinaryDelayEstimator::kSpectrumSize, q);
    if (r < 0) return nullptr;
    d->write_idx = Mod150(d->write_idx + 1);
    std::memcpy(d->history[d->write_idx].data(), block, static_cast<size_t>(b) * sizeof(int16_t));
    std::memcpy(d->far_window, d->far_window + 64, 64 * sizeof(int16_t));
    // Stops once the estimator has no empty slot; further blocks stay in the ring and count as
    // pending on the next call.
    if (r == 0) break;
  }

  std::memcpy(d->near_window + 64, AnalysisSignal(d, near, low, d->qmf_state[2]),
              64 * sizeof(int16_t));
  DelayEstimator_Spectrum(d->near_window, spectrum, &q);
  int delay = est.Process(spectrum, BinaryDelayEstimator::kSpectrumSize, q);
  DeviceReport(d, delay, est.Offset());
  // -1 from Process means bad arguments, and the caller gets null.
  if (delay == -1) return nullptr;
  const int first_at_start = d->first_flag;
  // Without an estimate the far block is taken 48 blocks back; the first real estimate clears
  // first_flag until the next Init.
  if (delay == BinaryDelayEstimator::kNoEstimate) {
    delay = kNoEstimateDelay;
  } else {
    d->first_flag = 0;
  }
  // The repeat count restarts on any change of delay and stays 0 while no real estimate has come.
  d->same_delay_count = (delay != d->last_delay || d->first_flag) ? 0 : d->same_delay_count + 1;
  if (!d->converged) {
    d->used_delay = std::max(delay - 2, 0);
    // Before convergence used_delay tracks every delay minus 2; a delay held more than 200 calls
    // converges.
    if (d->same_delay_count > 200) d->converged = 1;
  } else if (d->same_delay_count > 96 &&
             (d->used_delay < delay - 2 || d->used_delay > delay - 1)) {
    // Once converged, a delay held over 96 calls moves used_delay only from outside delay - 2 ...
    // delay - 1: used 10 with delay 14 gives 12, with delay 12 stays 10.
    d->used_delay = std::max(delay - 2, 0);
  }
  d->last_delay = delay;
  if (d->read_delay != d->used_delay) {
    // Raised only on calls that began before any real estimate; DelayEstimator_TakeDelayChanged
    // reads and clears it.
    if (first_at_start) d->delay_changed = true;
    if (d->verbose) {
      LogPrint("[AEC%d] usedDelay:%d->%d cnt:%d\n", d->channel, d->read_delay, d->used_delay,
               d->call_count);
    }
  }
  d->read_delay = d->used_delay;
  std::memcpy(d->near_window, d->near_window + 64, 64 * sizeof(int16_t));
  // read_idx 5 with used_delay 10 reads slot Mod150(-5) = 145.
  return d->history[Mod150(d->read_idx - d->used_delay)].data();
}

// Kind 2: the canceller block is cut into sub-blocks of the matched
// filter's length (two at 8000 Hz, one otherwise).
const int16_t* AlignMatched(DelayEstimator* d, const int16_t* near, int count, int16_t* scratch) {
  const int b = d->block_len;
  const int sub_blocks = count / b;
  DelayEstimator2* est = d->matched.get();
  const int first_at_start = d->first_flag;
  bool due = false;
  const int16_t* out = nullptr;
  // call_count, time passing and resyncs advance once per sub-block.
  for (int j = 0; j < sub_blocks; ++j) {
    ++d->call_count;
    const int pending = static_cast<int>(d->far_ring->AvailableRead()) / b;
    if (d->call_count >= kMoveEveryBlockFrom || pending > 0) {
      // A DelayEstimator2_MoveFar result below 0 leaves read_idx still.
      d->read_idx = Mod150(d->read_idx + std::max(DelayEstimator2_MoveFar(est, pending), 0));
      int off = 0;
      int last_off = 0;
      DelayEstimator2_GetOffset(est, &off, &last_off);
      // A negative last offset replaces off and forces a shift; due, once set, stays set for the
      // remaining sub-blocks of this call.
      if (last_off < 0) {
        off = last_off;
        due = true;
      }
      if (off > kAheadLimit) due = true;
      if (due) {
        if (d->verbose) {
          LogPrint("[AEC%d] delayEstimator -- usedDelay:%d->%d, nOffset:%d,[%d|%d]\n", d->channel,
                   d->used_delay, d->used_delay + off, off, d->read_delay, d->last_delay);
        }
        // read_idx and the delays follow the value DelayEstimator2_ShiftHistory leaves in off.
        DelayEstimator2_ShiftHistory(est, &off);
        d->read_idx = Mod150(d->read_idx + off);
        d->used_delay = std::clamp(d->used_delay + off, 0, kHistoryBlocks - 1);
        d->read_delay = std::clamp(d->read_delay + off, 0, kHistoryBlocks - 1);
        d->last_delay = std::clamp(d->last_delay, 0, kHistoryBlocks - 1);
      }
    }
    int fed = -2;  // no far sub-block in this call
    int16_t block[kMaxBlock];
    while (d->far_ring->AvailableRead() >= static_cast<size_t>(b)) {
      const void* data = nullptr;
      d->far_ring->Read(&data, block, static_cast<size_t>(b));
      fed = DelayEstimator2_FeedFar(est, static_cast<const int16_t*>(data), b);
      d->write_idx = Mod150(d->write_idx + 1);
      std::memcpy(d->history[d->write_idx].data(), data, static_cast<size_t>(b) * sizeof(int16_t));
      // Stops at the first feed that does not return a positive value.
      if (fed <= 0) break;
    }
    int delay = d->used_delay;
    // Only a feed result of 0 runs the near sub-block through DelayEstimator2_Process; otherwise
    // the delay carries over from used_delay.
    if (fed == 0) {
      delay = DelayEstimator2_Process(est, near + j * b, b);
      int offset = 0;
      int last_off = 0;
      DelayEstimator2_GetOffset(est, &offset, &last_off);
      DeviceReport(d, delay, offset);
    }
    if (delay == -1) return nullptr;
    if (delay == -2) {
      delay = 0;
    } else {
      d->first_flag = 0;
    }
    // used_delay stays while within delay - 10 ... delay, else becomes delay - 2: used 5 with
    // delay 20 gives 18.
    if (d->used_delay > delay || d->used_delay + 10 < delay) d->used_delay = delay - 2;
    d->used_delay = std::max(d->used_delay, 0);
    d->last_delay = delay;
    if (d->read_delay != d->used_delay) {
      if (first_at_start) d->delay_changed = true;
      if (d->verbose) {
        LogPrint("[AEC%d] DelayEstimator -- usedDelay:%d->%d cnt:%d\n", d->channel, d->read_delay,
                 d->used_delay, d->call_count);
      }
    }
    d->read_delay = d->used_delay;
    const int16_t* far = d->history[Mod150(d->read_idx - d->used_delay)].data();
    // One sub-block returns a history pointer; two are copied side by side into scratch, which
    // then needs count samples.
    if (sub_blocks == 1) {
      out = far;
    } else {
      std::memcpy(scratch + j * b, far, static_cast<size_t>(b) * sizeof(int16_t));
      out = scratch;
    }
  }
  return out;
}

}  // namespace

int DelayEstimator_Create(DelayEstimator** out, int channel, int kind) {
  if (out == nullptr) return -1;
  *out = nullptr;
  LogPrint("[AEC%d] DelayEstimator_Create type[%d]\n", channel, kind);
  // *out stays null on each failure, and the unique_ptr frees the partial instance when the ring
  // or estimator cannot be made.
  std::unique_ptr<DelayEstimator> d(new (std::nothrow) DelayEstimator());
  if (d == nullptr) return -1;
  d->channel = channel;
  // Any kind other than 1 or 2 runs as kind 0.
  d->kind = (kind == 1 || kind == 2) ? kind : 0;
  if (RingBuffer::Create(&d->far_ring, kFarRingSamples, sizeof(int16_t)) != 0) return -1;
  if (d->kind == 2) {
    d->matched.reset(DelayEstimator2_Create(channel));
    if (d->matched == nullptr) return -1;
  } else {
    d->binary = BinaryDelayEstimator::Create(BinaryDelayEstimator::kSpectrumSize,
                                             BinaryDelayEstimator::kHistory, 0, channel);
    if (d->binary == nullptr) return -1;
  }
  *out = d.release();
  return 0;
}

int DelayEstimator_Init(DelayEstimator* d, int rate) {
  VEXO_DCHECK_RUN_ON(&d->thread);
  if (d->verbose) LogPrint("[AEC%d] DelayEstimator_Init\n", d->channel);
  if (rate != 8000 && rate != 16000 && rate != 32000) return -1;
  d->rate = rate;
  d->far_ring->Init();
  std::memset(d->far_window, 0, sizeof(d->far_window));
  std::memset(d->near_window, 0, sizeof(d->near_window));
  for (auto& block : d->history) block.fill(0);
  if (d->kind == 2) {
    if (DelayEstimator2_Init(d->matched.get(), rate) != 0) {
      LogPrint("[AEC%d] DelayEstimator2_Init Failed\n", d->channel);
      return -1;
    }
  } else {
    if (d->binary->Init(rate) != 0) return -1;
    d->binary->set_verbose(d->verbose);
  }
  d->read_idx = d->write_idx = kHistoryBlocks - 1;
  d->first_flag = 1;
  d->far_silent = d->near_silent = 1;
  d->last_delay = 0;
  d->same_delay_count = 0;
  d->read_delay = 0;
  d->converged = 0;
  d->used_delay = -2;
  d->call_count = 0;
  d->device_delay = d->device_base = d->device_last_raw = -1;
  d->device_same_count = 0;
  // Repeats needed before device_delay moves: 100 at 8000 Hz for kinds 0 and 1, 200 otherwise.
  d->device_hold = (rate == 8000 && d->kind != 2) ? 100 : 200;
  d->frame_len = rate == 32000 ? 160 : 80;
  // Blocks last 4 ms, except 8 ms for kinds 0 and 1 at 8000 Hz (64 samples).
  d->block_len = rate == 32000 ? 128 : (rate == 8000 && d->kind == 2 ? 32 : 64);
  std::memset(d->qmf_state, 0, sizeof(d->qmf_state));
  d->resync_count = 0;
  d->delay_changed = false;
  return 0;
}

int DelayEstimator_FeedFar(DelayEstimator* d, const int16_t* samples, int16_t count) {
  if (d == nullptr || samples == nullptr) return -1;
  VEXO_DCHECK_RUN_ON(&d->thread);
  // Empty input does nothing; far_silent clears on the first block louder than 50.
  if (count <= 0) return 0;
  if (d->far_silent && Louder(samples, count)) d->far_silent = 0;
  d->far_ring->Write(samples, static_cast<size_t>(count));
  return 0;
}

const int16_t* DelayEstimator_Align(DelayEstimator* d, const int16_t* near, int16_t count,
                                    int16_t* scratch) {
  // The near block must match the canceller block, 128 samples at 32000 Hz and 64 otherwise;
  // anything else gets null.
  if (d == nullptr || near == nullptr || scratch == nullptr ||
      count != (d->rate == 32000 ? 128 : 64)) {
    return nullptr;
  }
  VEXO_DCHECK_RUN_ON(&d->thread);
  if (d->near_silent && Louder(near, count)) d->near_silent = 0;
  switch (d->kind) {
    case 1:
      return AlignBinary(d, near, scratch);
    case 2:
      return AlignMatched(d, near, count, scratch);
    default:
      return AlignFixed(d, near, scratch);
  }
}

int DelayEstimator_Free(DelayEstimator* d) {
  if (d == nullptr) return -1;
  delete d;
  return 0;
}

int DelayEstimator_DeviceDelayMs(const DelayEstimator* d) {
  if (d == nullptr || d->device_delay < 0) return -1;
  // device_delay 20 at block 64 and 16000 Hz gives 20 * 64 * 1000 / 16000 = 80 ms.
  return d->device_delay * d->block_len * 1000 / d->rate;
}

bool DelayEstimator_TakeDelayChanged(DelayEstimator* d) {
  VEXO_DCHECK_RUN_ON(&d->thread);
  // Read-and-clear, so each change is reported once.
  const bool changed = d->delay_changed;
  d->delay_changed = false;
  return changed;
}

void DelayEstimator_SetVerbose(DelayEstimator* d, bool verbose) {
  d->verbose = verbose;
  // Kind 2 holds no binary estimator, so only the flag is set.
  if (d->binary != nullptr) d->binary->set_verbose(verbose);
}

DelayEstimatorState DelayEstimator_State(const DelayEstimator* d) {
  DelayEstimatorState s{};
  s.used_delay = d->used_delay;
  s.read_delay = d->read_delay;
  s.last_delay = d->last_delay;
  s.device_delay = d->device_delay;
  s.converged = d->converged;
  s.first_flag = d->first_flag;
  // offset stays 0 for kind 0, and valid_slots is reported only for kind 1.
  if (d->kind == 1) {
    s.offset = d->binary->Offset();
  } else if (d->kind == 2) {
    int last = 0;
    DelayEstimator2_GetOffset(d->matched.get(), &s.offset, &last);
  }
  s.valid_slots = d->kind == 1 ? d->binary->valid_count() : 0;
  return s;
}

}  // namespace AVE
