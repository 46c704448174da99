/*
 * These tests check BaseReport, which formats a printf-style message as "[label] module(line)
 * text" and passes the level, the module and that line to one process-wide sink. SetBaseReportSink
 * installs a sink and returns the one it replaced. The fixture installs a sink that appends to
 * reports_ and removes it in TearDown. Levels 0 to 4 reach the sink and level 5 is dropped.
 * Swapping sinks while other threads report must neither lose nor duplicate a report.
 */
#include "base/log/base_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// This holds one report, copied into strings so the text outlives the sink call.
struct Captured {
  int level;
  std::string module;
  std::string line;
};

class BaseReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this, so TearDown must remove it before the fixture is destroyed.
    SetBaseReportSink([this](int level, const char* module, const char* line) {
      reports_.push_back({level, module, line});
    });
  }
  void TearDown() override { SetBaseReportSink(nullptr); }

  std::vector<Captured> reports_;
};

TEST_F(BaseReportTest, PassesLevelsUpToTheThresholdWithTheirLabels) {
  struct Case {
    int level;
    const char* line;  // nullptr: dropped
  } cases[] = {
      {0, "[import] task(10) id 7"}, {1, "[error ] task(10) id 7"}, {2, "[warn  ] task(10) id 7"},
      {3, "[notice] task(10) id 7"}, {4, "[debug ] task(10) id 7"}, {5, nullptr},
  };
  for (const Case& c : cases) {
    reports_.clear();
    BaseReport(c.level, "task", 10, "id %d", 7);
    if (c.line == nullptr) {
      EXPECT_TRUE(reports_.empty()) << c.level;
    } else {
      ASSERT_EQ(reports_.size(), 1u) << c.level;
      EXPECT_EQ(reports_[0].level, c.level);
      EXPECT_EQ(reports_[0].module, "task");
      EXPECT_EQ(reports_[0].line, c.line);
    }
  }
}

TEST_F(BaseReportTest, NoSinkMeansNoOutput) {
  // The returned sink is the one SetUp installed, so it is non-empty.
  BaseReportSink previous = SetBaseReportSink(nullptr);
  EXPECT_TRUE(static_cast<bool>(previous));
  BaseReport(1, "Timer", 1, "SetTimer Fail, Task = NULL");
  EXPECT_TRUE(reports_.empty());
  // Restoring the previous sink brings the reports back.
  SetBaseReportSink(previous);
  BaseReport(1, "Timer", 2, "Timer not Exist [%u]", 5u);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].line, "[error ] Timer(2) Timer not Exist [5]");
}

// Reports come from every thread while a sink may be swapped.
TEST(BaseReportThreadsTest, SinkSwapsWhileThreadsReport) {
  // The counters are atomic because the sinks run on the four reporting threads.
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  SetBaseReportSink([&first](int, const char*, const char*) { ++first; });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads send 1000 reports each, which gives the 4000 that is checked at the end.
    threads.emplace_back([&go] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) BaseReport(3, "thread", i, "pass %d", i);
    });
  }
  go = true;
  // Each pass leaves the first sink installed, so reports arrive at both sinks while the swapping
  // goes on.
  for (int i = 0; i < 100; ++i) {
    SetBaseReportSink([&second](int, const char*, const char*) { ++second; });
    SetBaseReportSink([&first](int, const char*, const char*) { ++first; });
  }
  for (std::thread& thread : threads) thread.join();
  SetBaseReportSink(nullptr);
  // Every report reached exactly one of the sinks.
  EXPECT_EQ(first + second, 4000);
}

}  // namespace
