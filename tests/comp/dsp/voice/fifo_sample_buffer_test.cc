#include "comp/dsp/voice/fifo_sample_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "comp/core/core_test_util.h"

namespace {

using vexo::test::EngineLogCapture;

const char kAllocLine[] = "[Info] VoiceChanger: FIFOSampleBuffer Couldn't allocate memory!\n";
const char kChannelLine[] = "[Info] VoiceChanger: Error: Illegal number of channels\n";

// Counts allocations and refuses them on request.
class FifoTestAllocator : public AVE::SampleAllocator {
 public:
  void* Allocate(size_t bytes) override {
    ++allocations;
    if (refuse) return nullptr;
    return std::aligned_alloc(16, bytes);
  }
  void Free(void* block) override { std::free(block); }

  int allocations = 0;
  bool refuse = false;
};

// Frames numbered from `first`: value = frame * 10 + channel.
std::vector<float> FifoFrames(int first, int frames, int channels) {
  std::vector<float> v;
  for (int f = first; f < first + frames; ++f) {
    for (int c = 0; c < channels; ++c) v.push_back(static_cast<float>(f * 10 + c));
  }
  return v;
}

std::vector<float> FifoContents(AVE::FIFOSampleBuffer& fifo) {
  return std::vector<float>(fifo.Begin(), fifo.Begin() + fifo.Count() * fifo.channels());
}

// Every operation of the pipe against a deque of values, step by step: the
// waiting values, the count and the capacity (whole 4096-byte steps) must
// agree after each step. The steps cover reading that only advances, room
// reserved behind a read position, growth past several steps, End/Commit
// writers, truncation and clearing.
TEST(FifoSampleBufferTest, FollowsAModelThroughEveryOperation) {
  enum Op { kPush, kPull, kPullCopy, kTruncate, kClear, kEndCommit };
  struct Step {
    Op op;
    int frames;
  } const steps[] = {
      {kPush, 5}, {kPull, 2},       {kPush, 40},      {kPullCopy, 10},  {kPush, 600},
      {kPull, 1}, {kTruncate, 500}, {kTruncate, 900}, {kEndCommit, 77}, {kPullCopy, 1000},
      {kPush, 3}, {kPull, 3},       {kPull, 4},       {kPush, 2000},    {kClear, 0},
      {kPull, 1}, {kEndCommit, 9},  {kPush, 1},       {kPullCopy, 4},   {kTruncate, 0},
  };
  for (int channels : {1, 2}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    AVE::FIFOSampleBuffer fifo(channels);
    std::deque<float> model;
    int next = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE("op " + std::to_string(s.op) + " frames " + std::to_string(s.frames));
      switch (s.op) {
        case kPush: {
          const auto in = FifoFrames(next, s.frames, channels);
          next += s.frames;
          fifo.Push(in.data(), s.frames);
          model.insert(model.end(), in.begin(), in.end());
          break;
        }
        case kEndCommit: {
          const auto in = FifoFrames(next, s.frames, channels);
          next += s.frames;
          float* end = fifo.End(s.frames);
          ASSERT_NE(end, nullptr);
          std::copy(in.begin(), in.end(), end);
          fifo.Commit(s.frames);
          model.insert(model.end(), in.begin(), in.end());
          break;
        }
        case kPull:
        case kPullCopy: {
          const int expect = std::min<int>(s.frames, model.size() / channels);
          std::vector<float> out(static_cast<size_t>(s.frames) * channels, -1);
          const int got = s.op == kPull ? fifo.Pull(s.frames) : fifo.Pull(out.data(), s.frames);
          ASSERT_EQ(got, expect);
          if (s.op == kPullCopy) {
            for (int i = 0; i < got * channels; ++i) ASSERT_EQ(out[i], model[i]) << i;
          }
          model.erase(model.begin(), model.begin() + got * channels);
          break;
        }
        case kTruncate: {
          const int kept = fifo.Truncate(s.frames);
          if (s.frames * channels < static_cast<int>(model.size()))
            model.resize(s.frames * channels);
          ASSERT_EQ(kept, static_cast<int>(model.size()) / channels);
          break;
        }
        case kClear:
          fifo.Clear();
          model.clear();
          break;
      }
      ASSERT_EQ(fifo.Count() * channels, static_cast<int>(model.size()));
      ASSERT_EQ(fifo.IsEmpty() != 0, model.empty());
      ASSERT_EQ(FifoContents(fifo), std::vector<float>(model.begin(), model.end()));
      ASSERT_EQ(fifo.capacity_bytes() % 4096, 0u);
      ASSERT_GE(fifo.capacity_bytes(), model.size() * sizeof(float));
    }
  }
}

TEST(FifoSampleBufferTest, GrowsInWholeStepsAndReusesItsStorage) {
  FifoTestAllocator heap;
  AVE::FIFOSampleBuffer fifo(2, &heap);
  EXPECT_EQ(fifo.capacity_bytes(), 4096u);  // room for 32 frames, rounded up
  EXPECT_EQ(heap.allocations, 1);
  // 513 stereo frames need 4104 bytes: the next whole step is 8192.
  const auto in = FifoFrames(0, 513, 2);
  fifo.Push(in.data(), 513);
  EXPECT_EQ(fifo.capacity_bytes(), 8192u);
  EXPECT_EQ(heap.allocations, 2);

  // Steady use (a 10 ms block in, the same out, the reader lagging) keeps
  // the storage: no allocation at all.
  const int before = heap.allocations;
  for (int block = 0; block < 1000; ++block) {
    fifo.Push(in.data(), 320);
    std::vector<float> out(640);
    ASSERT_EQ(fifo.Pull(out.data(), 320), 320);
  }
  EXPECT_EQ(heap.allocations, before);
  EXPECT_EQ(fifo.Count(), 513);
}

// A failed allocation leaves storage and contents as they were; nothing is
// written past the old storage (AddressSanitizer would stop the test), and
// the next successful allocation carries the contents over.
TEST(FifoSampleBufferTest, FailedGrowthKeepsStorageAndContents) {
  EngineLogCapture log;
  log.Clear();
  FifoTestAllocator heap;
  AVE::FIFOSampleBuffer fifo(2, &heap);
  const auto first = FifoFrames(0, 30, 2);
  fifo.Push(first.data(), 30);
  fifo.Pull(4);  // a read position that a move would have to undo
  const float* storage = fifo.Begin();
  const size_t capacity = fifo.capacity_bytes();

  heap.refuse = true;
  const auto big = FifoFrames(30, 5000, 2);
  fifo.Push(big.data(), 5000);
  EXPECT_EQ(fifo.End(5000), nullptr);
  fifo.Commit(5000);  // a writer that ignored the null: counts only what fits
  EXPECT_EQ(log.Count(kAllocLine), 2);
  EXPECT_EQ(fifo.capacity_bytes(), capacity);
  EXPECT_LE(fifo.Count() * 2 * sizeof(float), capacity);
  fifo.Truncate(26);
  EXPECT_EQ(FifoContents(fifo), FifoFrames(4, 26, 2));
  EXPECT_EQ(fifo.Begin(), storage);

  heap.refuse = false;
  fifo.Push(big.data(), 5000);
  EXPECT_EQ(fifo.Count(), 5026);
  auto expect = FifoFrames(4, 26, 2);
  expect.insert(expect.end(), big.begin(), big.end());
  EXPECT_EQ(FifoContents(fifo), expect);
}

TEST(FifoSampleBufferTest, ChannelChangesKeepTheStoredValues) {
  EngineLogCapture log;
  log.Clear();
  AVE::FIFOSampleBuffer fifo(2);
  const auto in = FifoFrames(0, 12, 2);
  fifo.Push(in.data(), 12);
  fifo.Pull(2);  // 10 stereo frames wait behind a read position

  fifo.SetChannels(3);
  EXPECT_EQ(log.Count(kChannelLine), 1);
  EXPECT_EQ(fifo.channels(), 2);
  EXPECT_EQ(fifo.Count(), 10);

  fifo.SetChannels(1);
  EXPECT_EQ(fifo.channels(), 1);
  EXPECT_EQ(fifo.Count(), 20);
  const std::vector<float> values(in.begin() + 4, in.end());
  EXPECT_EQ(FifoContents(fifo), values);

  fifo.SetChannels(2);
  EXPECT_EQ(fifo.Count(), 10);
  EXPECT_EQ(FifoContents(fifo), values);
}

}  // namespace
