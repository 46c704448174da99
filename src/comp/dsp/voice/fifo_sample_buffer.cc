/*
 * Implements the interleaved float FIFO and its default allocator. Storage comes from the injected
 * SampleAllocator in 4096-byte multiples. Reads only move read_pos_ forward, and Reserve later
 * either grows the storage or moves the waiting frames to the front. Writers either copy in
 * through Push or write in place through End and then count the frames with Commit. Begin and End
 * point into the storage, so they go stale whenever Reserve reallocates or moves data.
 */
#include "comp/dsp/voice/fifo_sample_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "comp/core/engine_log.h"

namespace AVE {
namespace {

constexpr size_t kStorageStep = 4096;

class AlignedHeap : public SampleAllocator {
 public:
  void* Allocate(size_t bytes) override {
    // The nothrow aligned form returns null instead of throwing, which Reserve relies on to detect
    // failure.
    return ::operator new (bytes, std::align_val_t{16}, std::nothrow);
  }
  void Free(void* block) override { ::operator delete (block, std::align_val_t{16}); }
};

}  // namespace

SampleAllocator* DefaultSampleAllocator() {
  // A function-local static is initialised once even when first called from several threads, and
  // it is never deleted.
  static AlignedHeap* heap = new AlignedHeap;
  return heap;
}

FIFOSampleBuffer::FIFOSampleBuffer(int channels, SampleAllocator* allocator)
    : allocator_(allocator) {
  // SetChannels runs first because Reserve sizes by channels_: 32 stereo frames need 256 bytes,
  // rounded up to 4096.
  SetChannels(channels);
  Reserve(32);
}

FIFOSampleBuffer::~FIFOSampleBuffer() {
  if (storage_ != nullptr) allocator_->Free(storage_);
}

float* FIFOSampleBuffer::Begin() { return storage_ + static_cast<size_t>(read_pos_) * channels_; }

bool FIFOSampleBuffer::Reserve(int frames) {
  const size_t needed = static_cast<size_t>(frames) * channels_ * sizeof(float);
  if (needed > capacity_bytes_) {
    // Rounds up to the next step, e.g. 5000 bytes needed gives 8192.
    const size_t bytes = (needed + kStorageStep - 1) / kStorageStep * kStorageStep;
    auto* grown = static_cast<float*>(allocator_->Allocate(bytes));
    if (grown == nullptr) {
      LogPrint("[Info] VoiceChanger: FIFOSampleBuffer Couldn't allocate memory!\n");
      return false;
    }
    // Only the waiting frames are copied, starting at Begin, so the read position restarts at 0 in
    // the new storage; the old block is freed only after this copy because Begin points into it.
    if (frames_ > 0) {
      std::memcpy(grown, Begin(), static_cast<size_t>(frames_) * channels_ * sizeof(float));
    }
    if (storage_ != nullptr) allocator_->Free(storage_);
    storage_ = grown;
    capacity_bytes_ = bytes;
    read_pos_ = 0;
  } else if (read_pos_ != 0) {
    // The regions can overlap, hence memmove.
    std::memmove(storage_, Begin(), static_cast<size_t>(frames_) * channels_ * sizeof(float));
    read_pos_ = 0;
  }
  return true;
}

float* FIFOSampleBuffer::End(int slack) {
  // After Reserve succeeds read_pos_ is 0, so the end of the waiting frames is frames_ values from
  // the start.
  if (!Reserve(frames_ + slack)) return nullptr;
  return storage_ + static_cast<size_t>(frames_) * channels_;
}

void FIFOSampleBuffer::Commit(int frames) {
  // Free frames behind the waiting ones; Commit clamps to this.
  const int room =
      static_cast<int>(capacity_bytes_ / (sizeof(float) * channels_)) - read_pos_ - frames_;
  frames_ += frames < room ? frames : room;
}

void FIFOSampleBuffer::Push(const float* samples, int frames) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (frames <= 0) return;
  float* end = End(frames);
  if (end == nullptr) return;
  std::memcpy(end, samples, static_cast<size_t>(frames) * channels_ * sizeof(float));
  frames_ += frames;
}

int FIFOSampleBuffer::Pull(int max_frames) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (max_frames < 0) max_frames = 0;
  // Emptying the FIFO resets read_pos_, so the next Reserve needs no move.
  if (max_frames < frames_) {
    read_pos_ += max_frames;
    frames_ -= max_frames;
    return max_frames;
  }
  const int taken = frames_;
  frames_ = 0;
  read_pos_ = 0;
  return taken;
}

int FIFOSampleBuffer::Pull(float* out, int max_frames) {
  // Zero or negative requests copy nothing and return 0.
  const int n = max_frames < frames_ ? max_frames : frames_;
  if (n <= 0) return 0;
  std::memcpy(out, Begin(), static_cast<size_t>(n) * channels_ * sizeof(float));
  return Pull(n);
}

void FIFOSampleBuffer::Clear() {
  frames_ = 0;
  read_pos_ = 0;
}

int FIFOSampleBuffer::Truncate(int frames) {
  if (frames >= 0 && frames < frames_) frames_ = frames;
  return frames_;
}

void FIFOSampleBuffer::SetChannels(int channels) {
  if (channels != 1 && channels != 2) {
    LogPrint("[Info] VoiceChanger: Error: Illegal number of channels\n");
    return;
  }
  if (channels == channels_) return;
  // The read position is counted in frames of the old width: bring the
  // waiting values to the front first so that it need not be rescaled.
  if (read_pos_ != 0 && frames_ > 0) {
    std::memmove(storage_, Begin(), static_cast<size_t>(frames_) * channels_ * sizeof(float));
  }
  read_pos_ = 0;
  // For example, 10 stereo frames become 20 mono frames, while 5 mono frames become 2 stereo
  // frames and the odd value is dropped.
  frames_ = channels_ * frames_ / channels;
  channels_ = channels;
}

}  // namespace AVE
