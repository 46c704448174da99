// The process-wide thread-local key table. Kept in its own executable: the
// test needs a table that no other code of the process has used.
#include "base/thread/vexo_thread.h"
#include "gtest/gtest.h"
#include "support/runtime_test_util.h"

namespace {

TEST(ThreadKeyTable, Holds1024KeysAndRefusesTheNext) {
  vexo::test::ReportCapture reports;
  static int values[kThreadKeyTableSize + 1];
  // Keys inserted out of order keep the table sorted.
  for (int i = 0; i < kThreadKeyTableSize; ++i) {
    uint32_t key = static_cast<uint32_t>((i * 7919) % kThreadKeyTableSize) + 100;
    ASSERT_EQ(SetThreadLocal(key, &values[i]), 0) << i;
  }
  EXPECT_FALSE(reports.Contains("out of memory!"));
  EXPECT_EQ(SetThreadLocal(5, &values[kThreadKeyTableSize]), 12);
  EXPECT_EQ(errno, 12);
  EXPECT_TRUE(reports.Contains("[error ] thread("));
  EXPECT_TRUE(reports.Contains("out of memory!"));
  EXPECT_EQ(GetThreadLocal(5), nullptr);
  // Keys already present keep working.
  for (int i = 0; i < kThreadKeyTableSize; ++i) {
    uint32_t key = static_cast<uint32_t>((i * 7919) % kThreadKeyTableSize) + 100;
    ASSERT_EQ(GetThreadLocal(key), &values[i]) << i;
    ASSERT_EQ(SetThreadLocal(key, &values[0]), 0);
  }
  // A new thread cannot get its record stored any more: its entry is not run.
  static std::atomic<int> runs{0};
  ThreadRecord* record = ThreadCreate([](void*) { runs++; }, nullptr, 1);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(ThreadJoin(record, kWaitInfinite), 0);
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
