/*
 * Tests the receive buffer's offset bookkeeping. The allocation is twice the capacity given to
 * Init, and free space is counted from the write offset to the end of the allocation. Consume
 * moves the held bytes to the front only once the read offset passes the middle, or resets to
 * empty when everything is taken. Grow doubles the capacity and moves the held bytes to the front
 * of the new allocation.
 */
#include "comp/core/recv_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

struct Offsets {
  int read, length, write, free_space;
};

Offsets Of(const AVE::CRecvBuffer& b) {
  return {b.ReadOffset(), b.Length(), b.WriteOffset(), b.FreeSpace()};
}

void ExpectOffsets(const AVE::CRecvBuffer& b, Offsets want, const char* step) {
  const Offsets got = Of(b);
  EXPECT_EQ(got.read, want.read) << step;
  EXPECT_EQ(got.length, want.length) << step;
  EXPECT_EQ(got.write, want.write) << step;
  EXPECT_EQ(got.free_space, want.free_space) << step;
}

// Writes n bytes counting on from `next` at WritePtr and commits them.
void Write(AVE::CRecvBuffer& b, int n, uint8_t* next) {
  // Values wrap at 256 because next is a byte, which is enough to tell any moved byte from its
  // neighbours.
  for (int i = 0; i < n; ++i) b.WritePtr()[i] = (*next)++;
  ASSERT_EQ(b.Commit(n), 0);
}

TEST(RecvBufferTest, ConsumingPastTheMiddleMovesTheRestToTheFront) {
  AVE::CRecvBuffer b;
  ASSERT_EQ(b.Init(10240), 0);
  // Init(10240) gives 20480 bytes of free space, twice the capacity.
  ExpectOffsets(b, {0, 0, 0, 20480}, "init");
  uint8_t next = 0;
  Write(b, 15000, &next);
  ExpectOffsets(b, {0, 15000, 15000, 5480}, "commit");
  // Reads the byte that will start the held data, so the check after Consume can prove the move
  // kept the content.
  const uint8_t first_kept = b.ReadPtr()[11000];
  ASSERT_EQ(b.Consume(11000), 0);
  // Read offset 11000 is past the middle at 10240, so the 4000 remaining bytes move to offset 0
  // and free space becomes 20480 - 4000 = 16480.
  ExpectOffsets(b, {0, 4000, 4000, 16480}, "consume past the middle");
  EXPECT_EQ(b.ReadPtr()[0], first_kept);

  ASSERT_EQ(b.Consume(1000), 0);  // before the middle: nothing moves
  ExpectOffsets(b, {1000, 3000, 4000, 16480}, "consume before the middle");
  ASSERT_EQ(b.Consume(3000), 0);  // all taken: empty again
  ExpectOffsets(b, {0, 0, 0, 20480}, "consume all");
  // Consuming from an empty buffer fails.
  EXPECT_EQ(b.Consume(1), -1);
  // One byte more than the free space fails the commit.
  EXPECT_EQ(b.Commit(20481), -1);
}

TEST(RecvBufferTest, GrowDoublesAndKeepsTheHeldBytes) {
  AVE::CRecvBuffer b;
  ASSERT_EQ(b.Init(100), 0);
  uint8_t next = 0;
  // A commit of 150 fits, because free space is twice the capacity of 100.
  Write(b, 150, &next);
  // Read offset 50 is below the middle at 100, so nothing moves yet and 100 bytes stay held.
  ASSERT_EQ(b.Consume(50), 0);
  std::vector<uint8_t> held(b.ReadPtr(), b.ReadPtr() + b.Length());
  ASSERT_EQ(b.Grow(), 0);
  EXPECT_EQ(b.Capacity(), 200);
  EXPECT_EQ(b.AllocSize(), 400);
  // After the grow the 100 held bytes start at 0, and free space is 400 - 100 = 300.
  ExpectOffsets(b, {0, 100, 100, 300}, "grow");
  EXPECT_EQ(std::vector<uint8_t>(b.ReadPtr(), b.ReadPtr() + b.Length()), held);
  b.Free();
  ExpectOffsets(b, {0, 0, 0, 0}, "free");
  // After Free there is no allocation left to double, so Grow fails.
  EXPECT_EQ(b.Grow(), -1);
}

}  // namespace
