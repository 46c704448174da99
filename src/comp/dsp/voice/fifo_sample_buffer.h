// The sample pipe that the voice changer's stages pass audio through, and the
// growable interleaved float FIFO behind it.
//
// Samples are 32-bit floats at 16-bit scale (full scale is +-32768.0),
// interleaved; a frame is one sample per channel; channel counts are 1 or 2.
//
// Thread rule: a FIFO is not locked. It belongs to the stage that pushes into
// it and the stage that reads it, both on one processing thread; the debug
// thread check binds to the first thread that pushes or pulls.
#ifndef VEXO_COMP_DSP_VOICE_FIFO_SAMPLE_BUFFER_H_
#define VEXO_COMP_DSP_VOICE_FIFO_SAMPLE_BUFFER_H_

#include <cstddef>

#include "platform/thread_check.h"

namespace AVE {

// The sample-pipe interface. Frames are counted per channel set; Pull without
// a destination drops frames, the copying Pull moves at most max_frames of
// them out (the smaller of max_frames and the waiting count).
class FIFOSamplePipe {
 public:
  virtual ~FIFOSamplePipe() = default;
  // The first waiting frame (valid until the next Push, Reserve or Clear).
  virtual float* Begin() = 0;
  // Appends (and, in a processor, processes) `frames` frames.
  virtual void Push(const float* samples, int frames) = 0;
  // Removes up to `max_frames` frames without copying; returns how many.
  virtual int Pull(int max_frames) = 0;
  // Copies up to `max_frames` frames to `out` and removes them.
  virtual int Pull(float* out, int max_frames) = 0;
  virtual int Count() const = 0;
  // Nonzero when no frame waits.
  virtual int IsEmpty() const = 0;
  virtual void Clear() = 0;
  // Keeps at most `frames` frames waiting; returns the count kept.
  virtual int Truncate(int frames) = 0;
};

// A processing stage: results are read straight from its output pipe, to
// which Begin, both Pulls, Count, IsEmpty and Truncate forward. Push and
// Clear are the stage's own.
class FIFOProcessor : public FIFOSamplePipe {
 public:
  float* Begin() override { return output_->Begin(); }
  int Pull(int max_frames) override { return output_->Pull(max_frames); }
  int Pull(float* out, int max_frames) override { return output_->Pull(out, max_frames); }
  int Count() const override { return output_->Count(); }
  int IsEmpty() const override { return output_->IsEmpty(); }
  int Truncate(int frames) override { return output_->Truncate(frames); }

 protected:
  explicit FIFOProcessor(FIFOSamplePipe* output) : output_(output) {}
  void SetOutputPipe(FIFOSamplePipe* output) { output_ = output; }

 private:
  FIFOSamplePipe* output_;
};

// Where FIFO storage comes from. The default hands out 16-byte aligned heap
// blocks; tests install their own to count or refuse allocations. Allocate
// returns null when it cannot give the block.
class SampleAllocator {
 public:
  virtual ~SampleAllocator() = default;
  virtual void* Allocate(size_t bytes) = 0;
  virtual void Free(void* block) = 0;
};
// The process-wide default (thread-safe, never destroyed).
SampleAllocator* DefaultSampleAllocator();

// The interleaved float FIFO. Storage grows in 4096-byte steps and is reused:
// reading only advances a read position, and the waiting frames move to the
// front of the storage only when room is reserved. When a larger storage
// cannot be allocated, the line "FIFOSampleBuffer Couldn't allocate memory!"
// is logged and the FIFO keeps its old storage and contents: Push drops the
// frames it could not store and End returns null, so nothing is ever
// written past the storage.
class FIFOSampleBuffer : public FIFOSamplePipe {
 public:
  // Reserves room for 32 frames. `channels` other than 1 or 2 is refused as
  // in SetChannels (the FIFO stays mono). `allocator` must outlive the FIFO.
  explicit FIFOSampleBuffer(int channels = 2,
                            SampleAllocator* allocator = DefaultSampleAllocator());
  ~FIFOSampleBuffer() override;
  FIFOSampleBuffer(const FIFOSampleBuffer&) = delete;
  FIFOSampleBuffer& operator=(const FIFOSampleBuffer&) = delete;

  float* Begin() override;
  void Push(const float* samples, int frames) override;
  int Pull(int max_frames) override;
  int Pull(float* out, int max_frames) override;
  int Count() const override { return frames_; }
  int IsEmpty() const override { return frames_ == 0; }
  void Clear() override;
  int Truncate(int frames) override;

  // Counts `frames` frames that the caller wrote behind the last waiting
  // frame (through End). Never counts past the storage.
  virtual void Commit(int frames);

  // Makes room for `frames` waiting frames (see the class comment). False
  // when the storage could not grow; the FIFO is then as it was.
  bool Reserve(int frames);
  // Reserves room for Count() + slack frames and returns the place behind the
  // last waiting frame; null when that room could not be made.
  float* End(int slack);

  // Accepts 1 and 2 only (else logs "Illegal number of channels" and changes
  // nothing). The stored values stay: Count() becomes old channels x
  // Count() / new channels.
  void SetChannels(int channels);
  int channels() const { return channels_; }
  // Storage capacity in bytes, a multiple of 4096.
  size_t capacity_bytes() const { return capacity_bytes_; }

 private:
  SampleAllocator* allocator_;
  float* storage_ = nullptr;  // 16-byte aligned, capacity_bytes_ long
  size_t capacity_bytes_ = 0;
  int frames_ = 0;  // waiting frames
  int channels_ = 1;
  int read_pos_ = 0;  // frames already taken from the storage's start
  vexo::platform::ThreadChecker thread_;
};

}  // namespace AVE

#endif  // VEXO_COMP_DSP_VOICE_FIFO_SAMPLE_BUFFER_H_
