/*
 * Hands out reference audio for each 10 ms read at a reader time. Push stores frames and drops the
 * oldest beyond kMaxFrames. GetRef advances an expected time by 10 ms per call and snaps it to the
 * reader when it strays. It cuts the output from the tail of the frame before and the head of the
 * first frame after that time, and sums skipped or repeated samples in jump_total_. Reset makes
 * the next GetRef that finds frames start over at the reader's time.
 */
#include "comp/device/ref_frame_fifo.h"

#include <cstdlib>
#include <cstring>

#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"

namespace AVE {

namespace {

constexpr int64_t kFrame100ns = 100'000;

}  // namespace

CRefFrameFifo::CRefFrameFifo(int id, int rate, int channels)
    : id_(id), rate_(rate), channels_(channels) {}

void CRefFrameFifo::SetFormat(int rate, int channels) {
  CAutoLock lock(&lock_);
  rate_ = rate;
  channels_ = channels;
}

int CRefFrameFifo::jump_total() const {
  CAutoLock lock(&lock_);
  return jump_total_;
}

int CRefFrameFifo::count() const {
  CAutoLock lock(&lock_);
  return frames_.Count();
}

void CRefFrameFifo::Reset() {
  CAutoLock lock(&lock_);
  restart_pending_ = true;
  while (frames_.Count() > 0) frames_.Pop(nullptr);
  expected_ = 0;
  jump_total_ = 0;
  no_ref_count_ = 0;
  have_last_read_ = false;
}

void CRefFrameFifo::DropOldestLocked() { frames_.Pop(nullptr); }

void CRefFrameFifo::Push(const CDataBufferImpl& frame) {
  CAutoLock lock(&lock_);
  // At most kMaxFrames + 1 frames are kept.
  if (frames_.Count() > kMaxFrames) DropOldestLocked();
  frames_.Push(frame);
}

void CRefFrameFifo::GetRef(int64_t time_100ns, CDataFrame* out) {
  // Reads half a frame (5 ms) ahead of the given time.
  const int64_t t = time_100ns + 50'000;
  CAutoLock lock(&lock_);
  out->length[0] = 0;
  // After Reset, calls return empty until frames arrive. expected_ then starts one frame early, so
  // the step below lands it on t.
  if (restart_pending_) {
    if (frames_.Count() == 0) return;
    expected_ = t - kFrame100ns;
    jump_total_ = 0;
    have_last_read_ = false;
    restart_pending_ = false;
  }
  expected_ += kFrame100ns;
  const int64_t delta = t - expected_;
  // expected_ may run from 40 ms ahead of t to 5 ms behind it; beyond that it snaps to t.
  if (delta <= -400'000) {
    LogPrint("[Info] device2 -- get ref move to older[%d]: %f.\n", id_,
             static_cast<double>(expected_ - t) / 10000.0);
    expected_ = t;
  } else if (delta >= 50'000) {
    LogPrint("[Info] device2 -- get ref move to newer[%d]: %f.\n", id_,
             static_cast<double>(delta) / 10000.0);
    expected_ = t;
  }

  CDataFrame* found = nullptr;
  for (CDataFrame* frame = frames_.Oldest(); frame != nullptr;) {
    CDataFrame* newer = CDataFrameFifo::Newer(frame);
    if (frame->dts > expected_) {
      found = frame;
      break;
    }
    // Frames far behind the reader are of no more use.
    if (expected_ - frame->dts > 1'000'000) DropOldestLocked();
    frame = newer;
  }

  if (found == nullptr) {
    if (frames_.Count() > 0) {
      if (no_ref_count_ != 0) {
        LogPrint("[Info] device2 -- get no ref[%d] [%lld|%lld], [ref is null %d]\n", id_,
                 static_cast<long long>(t), static_cast<long long>(expected_), no_ref_count_);
        no_ref_count_ = 0;
      }
      LogPrint("[Info] device2 -- get no ref[%d] [%lld|%lld], [%lld]\n", id_,
               static_cast<long long>(t), static_cast<long long>(expected_),
               static_cast<long long>(frames_.Newest()->dts));
    } else {
      if (no_ref_count_ == 0) {
        LogPrint("[Info] device2 -- get no ref[%d] [%lld|%lld], [ref is null %d]\n", id_,
                 static_cast<long long>(t), static_cast<long long>(expected_), no_ref_count_);
      }
      ++no_ref_count_;
    }
    // Empty output; the next call expects t + 10 ms.
    expected_ = t;
    return;
  }

  if (no_ref_count_ != 0) {
    LogPrint("[Info] device2 -- get no ref[%d] [%lld|%lld], [ref is null %d]\n", id_,
             static_cast<long long>(t), static_cast<long long>(expected_), no_ref_count_);
    no_ref_count_ = 0;
  }
  const int64_t h = found->dts;
  const int bps = bytes_per_sample_ * channels_;
  // Bytes of the window that lie before the found frame. At 16000 Hz mono with 2 bytes per sample,
  // h 3 ms past expected_ gives 48 samples, 96 bytes.
  const int64_t m = ((h - expected_) * rate_ / 10'000'000) * bps;
  const int length = found->length[0];
  CDataFrame* older = CDataFrameFifo::Older(found);
  // Window not inside the found frame: the whole frame goes out, and the next read is taken to
  // start right after it.
  if (m <= 0 || m > length) {
    out->CopyFromBuffer(*found);
    last_read_time_ = h + kFrame100ns;
    last_read_bytes_ = 0;
  } else if (older == nullptr) {
    out->CopyFromBuffer(*found);
    last_read_time_ = h;
    last_read_bytes_ = length - static_cast<int>(m);
  } else {
    const int head = static_cast<int>(m);
    if (have_last_read_) {
      // Samples between where the last read ended and where this one starts: 0 is seamless,
      // positive means skipped, negative repeated. Each 10 ms between older->dts and
      // last_read_time_ adds rate/100.
      const int jump = static_cast<int>((older->dts - last_read_time_) * rate_ / 10'000'000 +
                                        (older->length[0] - head - last_read_bytes_) / bps);
      jump_total_ += jump;
      if (std::abs(jump) > 1) {
        LogPrint("[Info] device2 -- get ref jump samples[%d]: %d[%lld|%lld], %u\n", id_, jump,
                 static_cast<long long>(h), static_cast<long long>(expected_), TickCountMs());
      }
    }
    found->CopyProperties(out);
    // When Reserve does not return 0, the output keeps the found frame's properties but stays
    // empty.
    if (out->Reserve(length) == 0) {
      // An older frame shorter than head gives all it has, so the output is shorter than length.
      const int from_older = older->length[0] >= head ? head : older->length[0];
      std::memcpy(out->data[0], older->data[0] + older->length[0] - from_older, from_older);
      std::memcpy(out->data[0] + from_older, found->data[0], length - head);
      out->length[0] = from_older + length - head;
    }
    last_read_time_ = h;
    last_read_bytes_ = length - head;
  }
  have_last_read_ = true;
}

}  // namespace AVE
